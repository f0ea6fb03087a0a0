/*
 * Turns the dispatcher's six events into framing and module work for one session: each handler
 * first stops on a session that already carries an error, then either drives the framing through a
 * head and a body or calls _run_module, which binds the module of the session's bsid and runs its
 * process(). Every later failure goes through _fail, so the session's error becomes -1 unless one
 * was recorded before, as the module that sets 77 keeps it.
 */
#include "vekmdgeneral/vekmdgeneral.h"

#include <new>

#include "vekbtp/vekbtp.h"
#include "vekdbglog/vekdbglog.h"
#include "vekntp/vekntp.h"
#include "veksock/veksock.h"

namespace vekcppnet {

// The lambdas capture this and call the virtual operations, so the dispatcher's handler slots
// reach whatever override the most derived class provides.
vekmdgeneral::vekmdgeneral() : m_name("vekmdgeneral") {
    m_onaccept = [this](veksession* s) { onaccept(s); };
    m_onconnect = [this](veksession* s) { onconnect(s); };
    m_onsend = [this](veksession* s) { onsend(s); };
    m_onrecv = [this](veksession* s) { onrecv(s); };
    m_onclose = [this](veksession* s) { onclose(s); };
    m_onmodule = [this](veksession* s) { onmodule(s); };
}

vekmdgeneral::~vekmdgeneral() { destroy_server(); }

vekmd* vekmdgeneral_create() { return new (std::nothrow) vekmdgeneral(); }

void vekmdgeneral::_fail(veksession* session) { session->set_error(-1, ""); }

bool vekmdgeneral::_has_error(veksession* session, const char* fn, const char* what) {
    if (session->errcode() == 0) return false;
    // The check returns true whether or not logging is enabled; without a socket the line shows an
    // empty address and port 0.
    if (vekcppbase::vekdbglog::is_enabled()) {
        veksock* sock = session->sock();
        VEK_LOG(fn, "%s '%s:%d' failed <%d: %s>", what, sock ? sock->remote_ipaddr.c_str() : "",
                sock ? static_cast<int>(sock->remote_port.load()) : 0, session->errcode(),
                session->error_text().c_str());
    }
    return true;
}

void vekmdgeneral::_run_module(veksession* session, const char* fn) {
    // When binding fails, process() is never called.
    if (create_module(session, session->bsid) != 0) {
        VEK_LOG(fn, "this->create_module failed");
        _fail(session);
        return;
    }
    if (session->module()->process(session) != 0) {
        VEK_LOG(fn, "session->module()->process failed");
        _fail(session);
    }
}

void vekmdgeneral::onconnect(veksession* session) {
    static const char* const fn = "vekcppnet::vekmdgeneral::onconnect";
    if (_has_error(session, fn, "connect")) return;
    _run_module(session, fn);
}

void vekmdgeneral::onaccept(veksession* session) {
    static const char* const fn = "vekcppnet::vekmdgeneral::onaccept";
    if (_has_error(session, fn, "accept")) return;
    // The pass-through framing reads no head: the module starts the first
    // receive itself.
    if (btp()->name == "vekbtpnone") {
        // Here the step counter is left as it is, because the module's own step runs now.
        _run_module(session, fn);
        return;
    }
    if (btp()->async_recv_head(session) != 0) {
        VEK_LOG(fn, "session->md()->btp()->async_recv_head failed");
        _fail(session);
        return;
    }
    // The accept is not a step of the module.
    session->step.fetch_sub(1);
}

void vekmdgeneral::onsend(veksession* session) {
    static const char* const fn = "vekcppnet::vekmdgeneral::onsend";
    if (_has_error(session, fn, "send to")) return;
    // Only bits 1 and 2 are cleared; any other bit means another send part is still in flight.
    // Example: 7 becomes 4 and the handler returns.
    session->send_phase &= ~3u;
    if (session->send_phase != 0) return;
    // A value of 1 in context slot 0 makes the send completion end here without calling the
    // module.
    if (session->context[0].load() == 1) return;
    _run_module(session, fn);
}

void vekmdgeneral::onrecv(veksession* session) {
    static const char* const fn = "vekcppnet::vekmdgeneral::onrecv";
    if (_has_error(session, fn, "recv from")) return;
    vekbtp* framing = btp();
    if (ntp()->m_protocol == 6) {
        if (session->recv_phase == 1) {
            if (framing->unpackaging_head(session) != 0) {
                VEK_LOG(fn, "session->md()->btp()->unpackaging_head failed");
                _fail(session);
                return;
            }
            if (session->recv_append == 1) {
                // More of the head is to come.
                if (framing->async_recv_head(session) != 0) {
                    VEK_LOG(fn, "session->md()->btp()->async_recv_head failed");
                    _fail(session);
                }
                return;
            }
            if (session->body_len_wanted != 0) {
                // As with the accept, the head's completion is not counted as a module step before
                // the body receive begins.
                session->step.fetch_sub(1);
                if (framing->async_recv_body(session) != 0) {
                    VEK_LOG(fn, "session->md()->btp()->async_recv_body failed");
                    _fail(session);
                }
                return;
            }
        } else if (session->recv_phase == 2 && session->body_unpacked == 0) {
            if (framing->unpackaging_body(session) != 0) {
                VEK_LOG(fn, "session->md()->btp()->unpackaging_body failed");
                _fail(session);
                return;
            }
        }
        _run_module(session, fn);
        return;
    }
    // A transport that delivers whole messages: the body is the tail of what
    // was received.
    if (framing->unpackaging_head(session) != 0) {
        VEK_LOG(fn, "session->md()->btp()->unpackaging_head failed");
        _fail(session);
        return;
    }
    if (session->body_len_wanted != 0) {
        // head_len first holds everything received; the announced body is split off its tail.
        // Example: 20 bytes with a body of 12 give a head of 8 and a body of 12.
        session->recv_buffer.head_len -= session->body_len_wanted;
        session->recv_buffer.body_len = session->body_len_wanted;
        // Clearing the wanted length keeps a later pass from splitting the same buffer again.
        session->body_len_wanted = 0;
        if (framing->unpackaging_body(session) != 0) {
            VEK_LOG(fn, "session->md()->btp()->unpackaging_body failed");
            _fail(session);
            return;
        }
    }
    _run_module(session, fn);
}

void vekmdgeneral::onclose(veksession*) {}

void vekmdgeneral::onmodule(veksession* session) {
    static const char* const fn = "vekcppnet::vekmdgeneral::onmodule";
    // The error check is done here without _has_error, so the line names the error code and text
    // but no peer address.
    if (session->errcode() != 0) {
        VEK_LOG(fn, "session->errcode is '%d' and session->errstr is '%s'", session->errcode(),
                session->error_text().c_str());
        return;
    }
    _run_module(session, fn);
}

}  // namespace vekcppnet
