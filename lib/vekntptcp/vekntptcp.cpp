#include "vekntptcp/vekntptcp.h"

#include <new>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "veksock/veksock.h"

namespace vekcppnet {

vekntptcp::vekntptcp(uint32_t io_threads) : vekntp(io_threads) {
    m_protocol = 6;
    m_class_name = "vekntptcp";
    m_sock_text = "session->sock()->tcp()";
}

// The I/O threads end before the object starts to go away.
vekntptcp::~vekntptcp() { stop(); }

vekntp* vekntptcp_create(uint32_t io_threads) { return new (std::nothrow) vekntptcp(io_threads); }

veksession* vekntptcp::_get_session(int32_t nr) {
    veksocktcp* sock = new (std::nothrow) veksocktcp(m_pool.get_io_context());
    if (!sock) {
        VEK_LOG("vekcppnet::vekntptcp::_get_session", "new(nothrow) veksocktcp failed");
        return nullptr;
    }
    return _take_session(nr, sock);
}

veksession* vekntptcp::async_connect(const std::string& bsid, const std::string& target,
                                     const std::string& host, uint16_t port, uint64_t context,
                                     veksession* psession, bool pclosec, bool,
                                     session_callback connect_callback,
                                     session_callback finish_callback,
                                     session_callback close_callback, uint32_t timeout) {
    return _start_connect(bsid, target, host, port, context, psession, pclosec, connect_callback,
                          finish_callback, close_callback, timeout, nullptr);
}

int vekntptcp::async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                          uint32_t buflen, uint32_t timeout) {
    if (_check_send("vekcppnet::vekntptcp::async_send", buf, bufsize, buflen) != 0) return -1;
    op_timer timer;
    uint64_t flag = 0;
    if (_arm(session, veksession::kind_send, timeout, timer, flag, "async_send") != 0) return -1;
    _launch(session, timer, flag, veksession::kind_send, timeout, buflen,
            [this, session, timer, flag, buf, buflen] {
                boost::asio::async_write(
                    *session->sock()->tcp(), boost::asio::buffer(buf, buflen),
                    [this, session, timer, flag, buflen](const boost::system::error_code& ec,
                                                         std::size_t) {
                        _sent(session, timer, flag, buflen, ec);
                    });
            });
    return 0;
}

int vekntptcp::_prepare_recv(veksession* session, const char* op, uint32_t timeout,
                             op_timer& timer, uint64_t& flag) {
    if (_arm(session, veksession::kind_receive, timeout, timer, flag, op) != 0) return -1;
    _clear_recv_len(session);
    return 0;
}

int vekntptcp::async_recv(veksession* session, unsigned char* buf, uint32_t bufsize,
                          uint32_t recvlen, uint32_t timeout) {
    if (_check_recv("vekcppnet::vekntptcp::async_recv", buf, bufsize, recvlen) != 0) return -1;
    op_timer timer;
    uint64_t flag = 0;
    if (_prepare_recv(session, "async_recv", timeout, timer, flag) != 0) return -1;
    _launch(session, timer, flag, veksession::kind_receive, timeout, recvlen,
            [this, session, timer, flag, buf, recvlen] {
                boost::asio::async_read(
                    *session->sock()->tcp(), boost::asio::buffer(buf, recvlen),
                    boost::asio::transfer_exactly(recvlen),
                    [this, session, timer, flag, recvlen](const boost::system::error_code& ec,
                                                          std::size_t bytes) {
                        _received(session, timer, flag, recvlen, bytes, ec);
                    });
            });
    return 0;
}

int vekntptcp::async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                               uint32_t minlen, uint32_t timeout) {
    if (_check_recv_some("vekcppnet::vekntptcp::async_recv_some", buf, bufsize, minlen) != 0)
        return -1;
    op_timer timer;
    uint64_t flag = 0;
    if (_prepare_recv(session, "async_recv_some", timeout, timer, flag) != 0) return -1;
    // transfer_at_least asks each read for at most 65536 bytes.
    _launch(session, timer, flag, veksession::kind_receive, timeout, minlen,
            [this, session, timer, flag, buf, bufsize, minlen] {
                boost::asio::async_read(
                    *session->sock()->tcp(), boost::asio::buffer(buf, bufsize),
                    boost::asio::transfer_at_least(minlen),
                    [this, session, timer, flag, minlen](const boost::system::error_code& ec,
                                                         std::size_t bytes) {
                        _received(session, timer, flag, minlen, bytes, ec);
                    });
            });
    return 0;
}

void vekntptcp::_received(veksession* session, const op_timer& timer, uint64_t flag, uint32_t,
                          std::size_t bytes, const boost::system::error_code& ec) {
    _complete(session, timer, flag, veksession::kind_receive, ec);
    if (!ec) {
        session_buffer& rb = session->recv_buffer;
        uint32_t& len = session->recv_phase == 2 ? rb.body_len : rb.head_len;
        const uint32_t n = static_cast<uint32_t>(bytes);
        if (session->recv_append) {
            len += n;
            session->recv_append = 0;
        } else {
            len = n;
        }
    }
    m_upcall(session, veksession::na_receive);
}

}  // namespace vekcppnet
