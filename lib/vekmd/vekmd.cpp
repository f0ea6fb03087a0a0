#include "vekmd/vekmd.h"

#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include "vekbtp/vekbtp.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbi/vekdbi.h"
#include "vekntp/vekntp.h"
#include "veksock/veksock.h"
#include "vekutil/vekutil.h"

using vekcppbase::vekdbglog;
using vekcppbase::vekdbi;

namespace vekcppnet {

namespace {

// The session the calling worker holds and the events posted for it while
// it is held; workers only. Such events are queued when the claim is given
// up: queued at once, another worker would take one, find the session still
// claimed and back off for nothing.
struct held_session {
    const vekmd* md = nullptr;
    veksession* session = nullptr;
    std::vector<int32_t> deferred;
};
thread_local held_session t_held;

// Endpoint texts of a session's socket object for log lines; a session
// without one logs empty addresses and port 0.
struct endpoints {
    const char* local_ipaddr = "";
    int local_port = 0;
    const char* remote_ipaddr = "";
    int remote_port = 0;
    explicit endpoints(veksession* session) {
        veksock* sock = session->sock();
        if (!sock) return;
        local_ipaddr = sock->local_ipaddr.c_str();
        local_port = sock->local_port.load();
        remote_ipaddr = sock->remote_ipaddr.c_str();
        remote_port = sock->remote_port.load();
    }
};

}  // namespace

vekmd::vekmd() = default;

vekmd::~vekmd() { destroy_server(); }

int vekmd::create_server(const std::vector<std::string>& ipaddrs,
                         const std::vector<uint16_t>& ports, uint32_t worker_threads) {
    static const char* const fn = "vekcppnet::vekmd::create_server";
    if (m_running.load()) {
        VEK_LOG(fn, "it has been created");
        return -1;
    }
    if (!m_ntp) {
        VEK_LOG(fn, "ntp was not registered");
        return -1;
    }
    if (!m_btp) {
        VEK_LOG(fn, "btp was not registered");
        return -1;
    }
    const struct {
        const md_handler* handler;
        const char* text;
    } handlers[] = {{&m_onaccept, "onaccept was not registered"},
                    {&m_onsend, "onsend was not registered"},
                    {&m_onrecv, "onrecv was not registered"},
                    {&m_onclose, "onclose was not registered"},
                    {&m_onconnect, "onconnect was not registered"},
                    {&m_onmodule, "onmodule was not registered"}};
    for (const auto& h : handlers) {
        if (!*h.handler) {
            VEK_LOG(fn, "%s", h.text);
            return -1;
        }
    }

    // The transport's descriptors are made now, where a failure fails the
    // start, rather than on an I/O thread by its first socket or timer.
    boost::system::error_code ready;
    if (m_ntp->m_pool.make_ready(ready) != 0) {
        VEK_LOG(fn, "ntp->m_pool.make_ready failed <%d: %s>", ready.value(), ready.message().c_str());
        return -1;
    }

    // From here a failure stops what this start has started, so a failed
    // start leaves no worker or I/O thread behind.
    m_queue.open();
    if (_create_worker_thread(worker_threads) != 0) {
        VEK_LOG(fn, "this->_create_worker_thread failed");
        destroy_server();
        return -1;
    }
    m_ntp->m_md = this;
    m_ntp->m_upcall = [this](veksession* session, int na) { post(session, na); };
    if (!ipaddrs.empty() && !ports.empty()) {
        if (m_ntp->listen(ipaddrs, ports, 1) != 0) {
            VEK_LOG(fn, "ntp->listen failed");
            destroy_server();
            return -1;
        }
        if (m_ntp->async_accept() != 0) {
            VEK_LOG(fn, "ntp->async_accept failed");
            destroy_server();
            return -1;
        }
    }
    m_running.store(true);
    try {
        m_ntp->m_pool.run();
    } catch (const std::exception& e) {
        VEK_LOG(fn, "ntp->m_pool.run failed <%s>", e.what());
        destroy_server();
        return -1;
    }
    return 0;
}

int vekmd::_create_worker_thread(uint32_t n) {
    static const char* const fn = "vekcppnet::vekmd::_create_worker_thread";
    for (uint32_t i = 0; i < n; ++i) {
        vekdbi* rdbi = nullptr;
        vekdbi* ldbi = nullptr;
        if (m_rdbi_entry) {
            rdbi = m_rdbi_entry();
            if (!rdbi) {
                VEK_LOG(fn, "m_rdbi_entry failed");
                return -1;
            }
        }
        if (m_ldbi_entry) {
            ldbi = m_ldbi_entry();
            if (!ldbi) {
                VEK_LOG(fn, "m_ldbi_entry failed");
                delete rdbi;
                return -1;
            }
        }
        // Local to this start and handed to the worker by address: the worker
        // writes the result and posts the semaphore, and touches neither again.
        boost::interprocess::interprocess_semaphore start_sem(0);
        bool start_result = false;
        boost::thread* th = nullptr;
        try {
            th = new (std::nothrow)
                boost::thread(&vekmd::_worker_thread, this, rdbi, ldbi, &start_sem, &start_result);
        } catch (const std::exception& e) {
            VEK_LOG(fn, "new(nothrow) boost::thread failed, exception <%s>", e.what());
            delete rdbi;
            delete ldbi;
            return -1;
        }
        if (!th) {
            VEK_LOG(fn, "new(nothrow) boost::thread failed");
            delete rdbi;
            delete ldbi;
            return -1;
        }
        start_sem.wait();
        if (!start_result) {
            VEK_LOG(fn, "boost::thread return process failed");
            // The failed worker has run its end steps: join it before its
            // interfaces are deleted, and take its exit count so the exit
            // semaphore stays balanced with the worker table.
            th->join();
            delete th;
            m_exit_sem.wait();
            delete rdbi;
            delete ldbi;
            return -1;
        }
        m_workers[th] = std::set<vekdbi*>{rdbi, ldbi};
    }
    return 0;
}

void vekmd::_worker_thread(vekdbi* rdbi, vekdbi* ldbi,
                           boost::interprocess::interprocess_semaphore* start_sem,
                           bool* start_result) {
    static const char* const fn = "vekcppnet::vekmd::_worker_thread";
    *start_result = false;
    bool started = true;
    if (rdbi && rdbi->thread_init() != 0) {
        if (vekdbglog::is_enabled()) {
            VEK_LOG(fn, "rdbi->thread_init failed");
            vekdbglog::instance()->flush();
        }
        started = false;
    } else if (ldbi && ldbi->thread_init() != 0) {
        if (vekdbglog::is_enabled()) {
            VEK_LOG(fn, "ldbi->thread_init failed");
            vekdbglog::instance()->flush();
        }
        started = false;
    }
    if (started) {
        *start_result = true;
        start_sem->post();
        {
            std::lock_guard<std::recursive_mutex> g(vekdbi::m_class_lock);
            if (rdbi) {
                auto it = vekdbi::m_conf_map.find(m_rdbi_name);
                if (it != vekdbi::m_conf_map.end()) rdbi->m_conf = it->second;
            }
            if (ldbi) {
                auto it = vekdbi::m_conf_map.find(m_ldbi_name);
                if (it != vekdbi::m_conf_map.end()) ldbi->m_conf = it->second;
            }
        }
        worker_state ws;
        ws.rdbi = rdbi;
        ws.ldbi = ldbi;
        _event_loop(ws);
    } else {
        start_sem->post();
    }
    if (rdbi) rdbi->thread_uninit();
    if (ldbi) ldbi->thread_uninit();
    m_exit_sem.post();
    vekdbglog::release();
}

void vekmd::_event_loop(worker_state& ws) {
    static const char* const fn = "vekcppnet::vekmd::_worker_thread";
    for (;;) {
        try {
            // The queue hands out each event to exactly one worker; it says
            // no more once the stop has closed it.
            md_event ev;
            if (!m_queue.take(ws.waiter, ev)) return;
            _handle_event(ws, ev);
        } catch (const std::exception& e) {
            // Outside the handling of a claimed session: nothing of any
            // session is touched on this account.
            if (vekdbglog::is_enabled()) {
                VEK_LOG(fn, "exception without a claimed session failed <%s>", e.what());
                vekdbglog::instance()->flush();
            }
            vekdbglog::release();
        }
        if (m_queue.closed()) return;
    }
}

void vekmd::_handle_event(worker_state& ws, const md_event& ev) {
    static const char* const fn = "vekcppnet::vekmd::_worker_thread";
    veksession* session = ev.session;
    bool expected = false;
    if (!session->processing.compare_exchange_strong(expected, true)) {
        // Another worker holds the session: back off and queue the event
        // again, behind what was queued meanwhile. It keeps its count.
        _empty_circle(ws, session, 1, ev.na);
        post(session, ev.na);
        return;
    }

    // What the exception path still owes the session: before the count is
    // taken down, and after it reached 0 until the final close is queued,
    // a close event without an increment stands in for the missing step.
    bool owes_close = true;
    t_held.md = this;
    t_held.session = session;
    try {
        session->na = ev.na;
        if (!ev.bsid.empty()) session->bsid = ev.bsid;
        session->step.fetch_add(1);
        session->rdbi = ws.rdbi;
        session->ldbi = ws.ldbi;
        vekdbglog::release();
        vekdbglog::set_current(&session->dbglog);

        uint64_t t0 = steady_ns();
        switch (ev.na) {
            case 0:
                _call_connect_callback(session);
                m_onconnect(session);
                break;
            case 1: m_onsend(session); break;
            case 2: m_onrecv(session); break;
            case 3: m_onaccept(session); break;
            case 4: _close_event(ws, session); break;
            case 6: m_onmodule(session); break;
            default:
                VEK_LOG(fn, "unknown session->na '%s'", session->na_name().c_str());
                session->force_error(-1, "");
                break;
        }
        uint64_t t1 = steady_ns();
        if (t1 - t0 > session->step_max_interval) session->step_max_interval = t1 - t0;

        int32_t n = session->m_async_count.fetch_sub(1) - 1;
        if (n == -1) {
            // The final close: after the release the session may be handed
            // out again at once, so nothing here touches it any more.
            owes_close = false;
            t_held.session = nullptr;
            std::function<void()> released = std::move(session->released_callback);
            session->released_callback = nullptr;
            _release(session);
            vekdbglog::release();
            _call_released_callback(released);
            return;
        }
        if (n == 0) {
            session->m_end_time = t1;
            _session_done(ws, session);
        }
        owes_close = false;
        vekdbglog::release();
        _give_up_claim(session);
    } catch (const std::exception& e) {
        if (vekdbglog::is_enabled()) {
            VEK_LOG(fn, "exception with session %p and na %d and async_count %d failed <%s>",
                    static_cast<void*>(session), session->na, session->m_async_count.load(),
                    e.what());
            vekdbglog::instance()->flush();
        }
        // The session failed: without an error of its own it would count as
        // a success once it ends.
        session->set_error(-1, e.what());
        if (owes_close) post(session, 4);
        vekdbglog::release();
        _give_up_claim(session);
    }
}

void vekmd::_give_up_claim(veksession* session) {
    t_held.session = nullptr;
    session->processing.store(false);
    // Each deferred event carries its own count (or is the close that ends
    // the session), so the session stays unreleased until they are handled.
    // This worker takes them itself as it looks for its next event, so no
    // other worker is woken for them.
    for (int32_t na : t_held.deferred) m_queue.push(session, na);
    t_held.deferred.clear();
}

void vekmd::_release(veksession* session) {
    static const char* const fn = "vekcppnet::vekmd::_worker_thread";
    try {
        m_onclose(session);
    } catch (const std::exception& e) {
        VEK_LOG(fn, "exception with session %p and na %d and async_count %d failed <%s>",
                static_cast<void*>(session), session->na, session->m_async_count.load(), e.what());
    }
    // A module still bound here (its session end was cut short by an
    // exception) goes now, so a reused session never inherits it.
    try {
        _remove_module(session);
    } catch (const std::exception& e) {
        VEK_LOG(fn, "exception with session %p and na %d and async_count %d failed <%s>",
                static_cast<void*>(session), session->na, session->m_async_count.load(), e.what());
        delete session->module();
        session->m_module = nullptr;
    }
    m_ntp->release_session(session);
}

void vekmd::_call_released_callback(const std::function<void()>& released) {
    static const char* const fn = "vekcppnet::vekmd::_worker_thread";
    if (!released) return;
    // No session is held here any more: an exception is only logged (on
    // the thread's own logger), never turned into a close.
    try {
        released();
    } catch (const std::exception& e) {
        if (vekdbglog::is_enabled()) {
            VEK_LOG(fn, "exception in a released session's callback failed <%s>", e.what());
            vekdbglog::instance()->flush();
        }
        vekdbglog::release();
    }
}

void vekmd::_close_event(worker_state& ws, veksession* session) {
    static const char* const fn = "vekcppnet::vekmd::_worker_thread";
    // A send under way finishes before the socket is cancelled.
    if (session->async_flags[1].load() != 0 && _empty_circle(ws, session, 2, session->na)) {
        session->m_async_count.fetch_add(1);
        post(session, 4);
        return;
    }
    // Cancel once; and again on every pass while a receive is still under
    // way: the transport starts its I/O on the socket's own I/O thread, so a
    // receive started just before may reach the socket after an earlier
    // cancel and would otherwise run to its time-out.
    veksock* sock = session->sock();
    if (sock && (!sock->cancelled || session->async_flags[2].load() != 0)) {
        boost::system::error_code ec;
        // The connection's TCP socket, also where the socket object holds it
        // inside a stream (HTTP sessions), whose tcp() is null.
        if (auto* tcp = vekntp::_tcp_socket(session)) {
            tcp->cancel(ec);
            if (ec == boost::asio::error::operation_not_supported)
                sock->shutdown_send();
            else if (ec)
                VEK_LOG(fn, "session->sock()->tcp()->cancel failed <%d: %s>", ec.value(),
                        ec.message().c_str());
        }
        if (auto* udp = sock->udp()) {
            ec.clear();
            udp->cancel(ec);
            if (ec == boost::asio::error::operation_not_supported)
                sock->shutdown_send();
            else if (ec)
                VEK_LOG(fn, "session->sock()->udp()->cancel failed <%d: %s>", ec.value(),
                        ec.message().c_str());
        }
        sock->cancelled = 1;
    }
    // A receive under way was cancelled above; wait for its completion.
    if (session->async_flags[2].load() != 0 && _empty_circle(ws, session, 3, session->na)) {
        session->m_async_count.fetch_add(1);
        post(session, 4);
    }
}

void vekmd::_session_done(worker_state& ws, veksession* session) {
    _end_session(session);
    _toclose_peer_session(session);
    if (session->child_count.load() != 0 || session->psession != nullptr) {
        // A peer is still linked: try again later; over the limit the
        // session is given up and never released.
        if (_empty_circle(ws, session, 4, session->na)) {
            session->m_async_count.fetch_add(1);
            post(session, 4);
        }
        return;
    }
    post(session, 4);
}

bool vekmd::_empty_circle(worker_state& ws, veksession* session, int number, int32_t na) {
    static const char* const fn = "vekcppnet::vekmd::_worker_thread";
    if (!ws.circle_loaded) {
        ws.circle_limit = vekcppbase::vekutil::get_env_u32("empty.circle.limit.count");
        ws.circle_sleep = vekcppbase::vekutil::get_env_u32("empty.circle.sleep.time");
        ws.circle_loaded = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(ws.circle_sleep));
    uint32_t count = session->circle_count.fetch_add(1) + 1;
    if (count <= ws.circle_limit) return true;
    if (vekdbglog::is_enabled()) {
        // Circle 1 runs without the session's claim and with this worker's
        // own logger: the line goes to the session's log all the same.
        if (number == 1) {
            vekdbglog::release();
            vekdbglog::set_current(&session->dbglog);
        }
        endpoints ep(session);
        VEK_LOG(fn,
                "empty circle %d with session=%p, circle_count=%u, circle_limit=%u, "
                "circle_sleep=%u, na=%d, nr=%d, async_count=%d, step=%u, na_seq=%llu, "
                "local_ipaddr=%s, local_port=%d, remote_ipaddr=%s, remote_port=%d",
                number, static_cast<void*>(session), count, ws.circle_limit, ws.circle_sleep,
                number == 1 ? na : session->na, session->nr, session->m_async_count.load(),
                session->step.load(), static_cast<unsigned long long>(session->na_seq.load()),
                ep.local_ipaddr, ep.local_port, ep.remote_ipaddr, ep.remote_port);
        vekdbglog::instance()->flush();
        if (number == 1) vekdbglog::release();
    }
    return false;
}

void vekmd::_end_session(veksession* session) {
    _call_finish_callback(session);
    _call_close_callback(session);
    _remove_module(session);
}

void vekmd::_remove_module(veksession* session) {
    vekmodule* module = session->module();
    if (!module) return;
    module->detach(session);
    delete module;
    session->m_module = nullptr;
}

void vekmd::_call_connect_callback(veksession* session) {
    _call_callback(session, session->m_connect_callback);
}

void vekmd::_call_finish_callback(veksession* session) {
    _call_callback(session, session->m_finish_callback);
}

void vekmd::_call_close_callback(veksession* session) {
    _call_callback(session, session->m_close_callback);
}

void vekmd::_call_callback(veksession* session, session_callback& stored) {
    session_callback cb = stored;
    if (!cb) return;
    veksession* parent = session->psession;
    if (!parent) {
        cb(session, session);
    } else {
        cb(parent, session);
        // The transport added one on the parent for this callback.
        parent->m_async_count.fetch_sub(1);
    }
    stored = session_callback();
}

void vekmd::_toclose_peer_session(veksession* session) {
    static const char* const fn = "vekcppnet::vekmd::_toclose_peer_session";
    bool expected = false;
    if (!session->child_lock.compare_exchange_strong(expected, true)) return;

    // The line that tells which peer was asked to close, with this session's
    // values; relation is "parent" or "child" (this session's side).
    auto log_notify = [session](veksession* peer, const char* self_kind, const char* peer_kind) {
        if (!vekdbglog::is_enabled()) return;
        if (!session->dbglog.empty()) {
            VEK_LOG(fn, "notify %s session %p to close", peer_kind, static_cast<void*>(peer));
        }
        endpoints ep(session);
        VEK_LOG(fn,
                "_toclose_peer_session with %s session %p to notify %s session %p, nr='%s', "
                "na='%s', bsid='%s', bs_note='%s', step=%u, async_count=%d, "
                "step_max_interval=%llu, na_seq=%llu, send_buflen=%u, recv_buflen=%u, "
                "errcode=%d, errstr='%s', local_ipaddr=%s, local_port=%d, remote_ipaddr=%s, "
                "remote_port=%d",
                self_kind, static_cast<void*>(session), peer_kind, static_cast<void*>(peer),
                session->nr_name().c_str(), session->na_name().c_str(), session->bsid.c_str(),
                session->bs_note.c_str(), session->step.load(), session->m_async_count.load(),
                static_cast<unsigned long long>(session->step_max_interval),
                static_cast<unsigned long long>(session->na_seq.load()),
                session->send_buffer.head_len + session->send_buffer.body_len,
                session->recv_buffer.head_len + session->recv_buffer.body_len,
                session->errcode(), session->error_text().c_str(), ep.local_ipaddr, ep.local_port,
                ep.remote_ipaddr, ep.remote_port);
        vekdbglog::instance()->flush();
    };

    for (size_t i = 0; i < session->children.size(); ++i) {
        veksession* child = session->children[i];
        if (!child) continue;
        bool free_claim = false;
        if (!child->processing.compare_exchange_strong(free_claim, true)) continue;
        if (!session->children[i]) {
            child->processing.store(false);
            continue;
        }
        if (child->pclosec) {
            session->child_count.fetch_sub(1);
            child->m_async_count.fetch_add(1);
            child->md()->post(child, 4);
            log_notify(child, "parent", "child");
        }
        session->children[i] = nullptr;
        child->psession = nullptr;
        child->processing.store(false);
    }

    veksession* parent = session->psession;
    if (!parent) {
        session->child_lock.store(false);
        return;
    }
    bool free_claim = false;
    if (!parent->processing.compare_exchange_strong(free_claim, true)) {
        session->child_lock.store(false);
        return;
    }
    if (!session->psession) {
        parent->processing.store(false);
        session->child_lock.store(false);
        return;
    }
    for (auto& c : parent->children) {
        if (c == session) {
            c = nullptr;
            break;
        }
    }
    if (session->pclosec) {
        parent->child_count.fetch_sub(1);
        parent->m_async_count.fetch_add(1);
        parent->md()->post(parent, 4);
        log_notify(parent, "child", "parent");
    }
    session->psession = nullptr;
    parent->processing.store(false);
    session->child_lock.store(false);
}

void vekmd::post(veksession* session, int32_t na) {
    if (t_held.session == session && t_held.md == this) {
        t_held.deferred.push_back(na);
        return;
    }
    m_queue.post(session, na);
}

void vekmd::destroy_server() {
    static const char* const fn = "vekcppnet::vekmd::destroy_server";
    m_running.store(false);
    // I/O threads are joined first, so no completion is posted while the
    // workers end. Closing the queue wakes every sleeping worker, and each
    // finds it closed after its current event.
    if (m_ntp) m_ntp->stop();
    m_queue.close();
    for (auto& w : m_workers) {
        if (!w.first->joinable()) continue;
        try {
            m_exit_sem.wait();
        } catch (const boost::interprocess::interprocess_exception& e) {
            if (vekdbglog::is_enabled()) {
                VEK_LOG(fn,
                        "boost::interprocess::interprocess_semaphore::post or wait exception "
                        "<%d: %s>",
                        e.get_error_code(), e.what());
                vekdbglog::instance()->flush();
            }
        }
    }
    // Every worker has left its loop: join it, then drop its interfaces.
    for (auto& w : m_workers) {
        if (w.first->joinable()) w.first->join();
        delete w.first;
        for (vekdbi* dbi : w.second) {
            if (!dbi) continue;
            dbi->thread_uninit();
            delete dbi;
        }
    }
    m_workers.clear();
}

veksession* vekmd::create_client(const std::string& bsid, const std::string& target,
                                 const std::string& host, uint16_t port, uint64_t context,
                                 veksession* psession, bool pclosec, bool spare,
                                 session_callback connect_callback,
                                 session_callback finish_callback,
                                 session_callback close_callback) {
    static const char* const fn = "vekcppnet::vekmd::create_client";
    if (!m_ntp) {
        VEK_LOG(fn, "the server has not been created");
        return nullptr;
    }
    veksession* session =
        m_ntp->async_connect(bsid, target, host, port, context, psession, pclosec, spare,
                             connect_callback, finish_callback, close_callback);
    if (!session) VEK_LOG(fn, "ntp->async_connect failed");
    return session;
}

void vekmd::add_module(const std::string& name, const std::string& bsid, const std::string& note,
                       module_create_func create) {
    if (m_modules.count(bsid)) return;
    md_module m;
    m.name = name;
    m.bsid = bsid;
    m.note = note;
    m.create = create;
    m_modules.emplace(bsid, std::move(m));
}

int vekmd::create_module(veksession* session, const std::string& requested) {
    static const char* const fn = "vekcppnet::vekmd::create_module";
    // A copy: the caller passes the session's own bsid, which may change below.
    std::string bsid = requested;
    if (session->module()) {
        if (bsid == session->module_bsid) return 0;
        _remove_module(session);
    }
    auto it = m_modules.find(bsid);
    if (it == m_modules.end()) {
        if (!m_btp || m_btp->name != "vekbtpnone") {
            VEK_LOG(fn, "can not find module for bsid '%s'", bsid.c_str());
            return -1;
        }
        // The pass-through framing carries no id on the wire: the
        // registration with the smallest bsid serves the session.
        if (m_modules.empty()) {
            VEK_LOG(fn, "can not find module for strBsid '%s'", bsid.c_str());
            return -1;
        }
        it = m_modules.begin();
        bsid = it->first;
        session->bsid = bsid;
    }
    const md_module& entry = it->second;
    vekmodule* module =
        entry.create ? entry.create(m_btp, entry.bsid, std::string(), entry.note, std::string())
                     : nullptr;
    if (!module) {
        VEK_LOG(fn, "iter->second.create module for bsid '%s' failed", entry.bsid.c_str());
        return -1;
    }
    session->module_bsid = bsid;
    session->m_module = module;
    session->bs_note = entry.note;
    return 0;
}

}  // namespace vekcppnet
