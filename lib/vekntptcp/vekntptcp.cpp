#include "vekntptcp/vekntptcp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    return _get_session_with<veksocktcp>(nr, "vekcppnet::vekntptcp::_get_session", "veksocktcp");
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

// An operation whose bytes the socket can move at once is done on the
// calling thread, without waiting: the kernel takes the whole send or
// already holds the bytes a receive asks for. Its completion then runs here
// too (flag back, timer deleted before its wait ever started, one upcall),
// which spares the socket's I/O thread a wake-up for work already done.
// So does an operation that meets a socket error or the end of the stream:
// the kernel reports an error once, and an attempt after it would see
// something else (the end of the stream, a broken pipe). The rest (a part,
// nothing yet) goes on asynchronously, the bytes already moved counted in.
namespace {

// After a failed call: would-block and interrupted mean nothing yet; any
// other error goes into ec.
void note_error(boost::system::error_code& ec) {
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
        ec.assign(err, boost::asio::error::get_system_category());
}

// Bytes moved at once (0 when none could be yet); ec set when the socket
// reports an error.
std::size_t send_now(veksession* session, const unsigned char* buf, std::size_t len,
                     boost::system::error_code& ec) {
    const int fd = session->sock()->tcp()->native_handle();
    if (len == 0 || fd < 0) return 0;  // a socket never opened: Asio reports it
    const ssize_t n = ::send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    note_error(ec);
    return 0;
}

// Bytes read at once (0 when none are there yet); ec set when the socket
// reports an error or the stream has ended.
std::size_t recv_now(veksession* session, unsigned char* buf, std::size_t len,
                     boost::system::error_code& ec) {
    const int fd = session->sock()->tcp()->native_handle();
    if (len == 0 || fd < 0) return 0;  // a socket never opened: Asio reports it
    const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0)
        ec = boost::asio::error::eof;
    else
        note_error(ec);
    return 0;
}

// Reads while the bytes keep coming, up to len, but not past deadline (the
// operation's expiry: its wait has not started yet): a stream that is still
// arriving usually completes the read here.
std::size_t recv_all_now(veksession* session, unsigned char* buf, std::size_t len,
                         std::chrono::steady_clock::time_point deadline,
                         boost::system::error_code& ec) {
    std::size_t done = 0;
    while (done < len) {
        const std::size_t n = recv_now(session, buf + done, len - done, ec);
        if (n == 0) break;
        done += n;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return done;
}

}  // namespace

int vekntptcp::async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                          uint32_t buflen, uint32_t timeout) {
    if (_check_send("vekcppnet::vekntptcp::async_send", buf, bufsize, buflen) != 0) return -1;
    op_timer timer;
    uint64_t flag = 0;
    if (_arm(session, veksession::kind_send, timeout, timer, flag, "async_send") != 0) return -1;
    _record_start(session, veksession::kind_send, timeout);
    boost::system::error_code ec;
    const std::size_t done = send_now(session, buf, buflen, ec);
    if (ec || (done == buflen && buflen != 0)) {
        _sent(session, timer, flag, buflen, ec);
        return 0;
    }
    return _start_io(
        session, timer, flag, veksession::kind_send, timeout, buflen, "async_send", [&] {
            auto stream = _flagged(*session->sock()->tcp(), session, veksession::kind_send, flag);
            boost::asio::async_write(*stream, boost::asio::buffer(buf + done, buflen - done),
                                     [this, session, timer, flag, buflen, stream](
                                         const boost::system::error_code& wec, std::size_t) {
                                         _sent(session, timer, flag, buflen, wec);
                                     });
        });
}

int vekntptcp::_prepare_recv(veksession* session, const char* op, uint32_t timeout,
                             op_timer& timer, uint64_t& flag) {
    if (_arm(session, veksession::kind_receive, timeout, timer, flag, op) != 0) return -1;
    _clear_recv_len(session);
    _record_start(session, veksession::kind_receive, timeout);
    return 0;
}

int vekntptcp::async_recv(veksession* session, unsigned char* buf, uint32_t bufsize,
                          uint32_t recvlen, uint32_t timeout) {
    if (_check_recv("vekcppnet::vekntptcp::async_recv", buf, bufsize, recvlen) != 0) return -1;
    op_timer timer;
    uint64_t flag = 0;
    if (_prepare_recv(session, "async_recv", timeout, timer, flag) != 0) return -1;
    boost::system::error_code ec;
    const std::size_t done = recv_all_now(session, buf, recvlen, timer->expiry(), ec);
    if (ec || (done == recvlen && recvlen != 0)) {
        _received(session, timer, flag, recvlen, done, ec);
        return 0;
    }
    return _read_rest(session, timer, flag, timeout, recvlen, "async_recv", buf + done,
                      recvlen - done, done, boost::asio::transfer_exactly(recvlen - done));
}

int vekntptcp::async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                               uint32_t minlen, uint32_t timeout) {
    if (_check_recv_some("vekcppnet::vekntptcp::async_recv_some", buf, bufsize, minlen) != 0)
        return -1;
    op_timer timer;
    uint64_t flag = 0;
    if (_prepare_recv(session, "async_recv_some", timeout, timer, flag) != 0) return -1;
    // Each read asks for at most 65536 bytes, as transfer_at_least does.
    boost::system::error_code ec;
    const std::size_t done =
        minlen == 0 ? 0 : recv_now(session, buf, std::min<std::size_t>(bufsize, 65536), ec);
    if (ec || (done >= minlen && done != 0)) {
        _received(session, timer, flag, minlen, done, ec);
        return 0;
    }
    return _read_rest(session, timer, flag, timeout, minlen, "async_recv_some", buf + done,
                      bufsize - done, done, boost::asio::transfer_at_least(minlen - done));
}

template <class Condition>
int vekntptcp::_read_rest(veksession* session, const op_timer& timer, uint64_t flag,
                          uint32_t timeout, uint32_t length, const char* op, unsigned char* to,
                          std::size_t room, std::size_t done, Condition condition) {
    return _start_io(session, timer, flag, veksession::kind_receive, timeout, length, op, [&] {
        auto stream = _flagged(*session->sock()->tcp(), session, veksession::kind_receive, flag);
        boost::asio::async_read(*stream, boost::asio::buffer(to, room), condition,
                                [this, session, timer, flag, length, done, stream](
                                    const boost::system::error_code& ec, std::size_t bytes) {
                                    _received(session, timer, flag, length, done + bytes, ec);
                                });
    });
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
    _deliver(session, veksession::kind_receive, flag);
}

}  // namespace vekcppnet
