#include "vekntphttp/vekntphttp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/win/kvwin.h"
#include "veksock/veksockhttp.h"

namespace vekcppnet {

namespace http = boost::beast::http;

const char* const vekntphttp::user_agent = "Boost.Beast/313";

namespace {
const char* const open_text =
    "((veksockhttp *)session->sock())->response_file().get().body().open '%s' failed <%d: %s>";

veksockhttp* http_sock(veksession* session) { return static_cast<veksockhttp*>(session->sock()); }

// The stream of a session's HTTP operation: each read or write of it starts
// only while the operation holds its flag.
typedef flagged_stream<boost::beast::tcp_stream> http_stream;

// Reads one whole reply through parser: the header alone first, then the
// rest. A body that the length field puts beyond the parser's limit must
// fail; when the header and body bytes arrive in one read, the parser of this
// library version loses that error unless the header is parsed on its own.
// Every read of both stages goes through the operation's stream, so a
// time-out between two of them ends the receive at the next.
template <class Parser, class Done>
void read_reply(const std::shared_ptr<http_stream>& stream, veksockhttp* sock, Parser& parser,
                Done done) {
    http::async_read_header(*stream, sock->m_buffer, parser,
                            [stream, sock, &parser, done](const boost::system::error_code& ec,
                                                          std::size_t n) mutable {
                                if (ec || parser.is_done()) {
                                    done(ec, n);
                                    return;
                                }
                                // The stream lives until the last read's handler.
                                http::async_read(
                                    *stream, sock->m_buffer, parser,
                                    [stream, done](const boost::system::error_code& rec,
                                                   std::size_t rn) mutable { done(rec, rn); });
                            });
}
}  // namespace

vekntphttp::vekntphttp(uint32_t io_threads) : vekntp(io_threads) {
    m_protocol = 6;
    m_class_name = "vekntphttp";
    m_sock_text = "session->sock()->tcp_stream()->tcp()";
    m_accept_wait_name = "_accept_wait";
}

// The I/O threads end before the object starts to go away.
vekntphttp::~vekntphttp() { stop(); }

vekntp* vekntphttp_create(uint32_t io_threads) { return new (std::nothrow) vekntphttp(io_threads); }

veksession* vekntphttp::_get_session(int32_t nr) {
    return _get_session_with<veksockhttp>(nr, "vekcppnet::vekntphttp::_get_session", "veksockhttp");
}

veksession* vekntphttp::async_connect(const std::string& bsid, const std::string& target,
                                      const std::string& host, uint16_t port, uint64_t context,
                                      veksession* psession, bool pclosec, bool,
                                      session_callback connect_callback,
                                      session_callback finish_callback,
                                      session_callback close_callback, uint32_t timeout) {
    // The request's target is set by each send.
    return _start_connect(bsid, target, host, port, context, psession, pclosec, connect_callback,
                          finish_callback, close_callback, timeout, [host](veksession* session) {
                              http::request<http::empty_body>& req = http_sock(session)->m_request;
                              req.method(http::verb::get);
                              req.version(11);
                              req.set(http::field::host, host);
                              req.set(http::field::user_agent, user_agent);
                          });
}

int vekntphttp::async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                           uint32_t buflen, uint32_t timeout) {
    if (_check_send("vekcppnet::vekntphttp::async_send", buf, bufsize, buflen) != 0) return -1;
    op_timer timer;
    uint64_t flag = 0;
    if (_arm(session, veksession::kind_send, timeout, timer, flag, "async_send") != 0) return -1;
    veksockhttp* sock = http_sock(session);
    sock->m_request.target(session->target);
    return _launch(session, timer, flag, veksession::kind_send, timeout, buflen, "async_send",
                   [this, session, sock, timer, flag, buflen] {
                       auto stream = _flagged(sock->m_stream, session, veksession::kind_send, flag);
                       http::async_write(*stream, sock->m_request,
                                         [this, session, timer, flag, buflen, stream](
                                             const boost::system::error_code& ec, std::size_t) {
                                             _sent(session, timer, flag, buflen, ec);
                                         });
                   });
}

int vekntphttp::async_recv(veksession* session, unsigned char* buf, uint32_t bufsize,
                           uint32_t recvlen, uint32_t timeout) {
    if (_check_recv("vekcppnet::vekntphttp::async_recv", buf, bufsize, recvlen) != 0) return -1;
    return _recv(session, buf, bufsize, recvlen, timeout, "async_recv");
}

int vekntphttp::async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                                uint32_t minlen, uint32_t timeout) {
    if (_check_recv_some("vekcppnet::vekntphttp::async_recv_some", buf, bufsize, minlen) != 0)
        return -1;
    return _recv(session, buf, bufsize, minlen, timeout, "async_recv_some");
}

int vekntphttp::_open_body_file(const std::string& target) {
    // A URL path names a file below the working directory: "/a/b.txt" is
    // "a/b.txt" there, and no step may climb out of it.
    size_t first = target.find_first_not_of('/');
    if (first == std::string::npos || target.find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    const std::string path = target.substr(first);
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (path.compare(pos, end - pos, "..") == 0 && end - pos == 2) {
            errno = EACCES;
            return -1;
        }
        pos = end + 1;
    }
    // Not truncated here: the receive truncates it once it owns the
    // operation, so a refused receive never empties a file in use.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int vekntphttp::_recv(veksession* session, unsigned char* buf, uint32_t bufsize, uint32_t length,
                      uint32_t timeout, const char* op) {
    const std::string func_op = _qname(op);
    const bool to_file = !session->target.empty();
    // The body file is opened before the operation is claimed, counted and
    // timed: a file that cannot be had leaves nothing pending.
    boost::beast::file file;
    if (to_file) {
        const int fd = _open_body_file(session->target);
        if (fd < 0) {
            const int err = errno;
            VEK_LOG(func_op.c_str(), open_text, session->target.c_str(), err,
                    kvwin::error_text(err).c_str());
            return -1;
        }
        file.native_handle(fd);
    }
    op_timer timer;
    uint64_t flag = 0;
    if (_arm(session, veksession::kind_receive, timeout, timer, flag, op) != 0) return -1;
    veksockhttp* sock = http_sock(session);
    if (to_file) {
        boost::system::error_code ec;
        if (::ftruncate(file.native_handle(), 0) != 0) {
            ec.assign(errno, boost::system::generic_category());
        } else {
            // The parser of an earlier reply is done and would read nothing:
            // this reply gets a fresh one. The claimed receive flag keeps
            // every other read off it meanwhile.
            sock->new_response_file().get().body().reset(std::move(file), ec);
        }
        if (ec) {
            // Nothing is counted or timed yet: giving the flag back is the
            // whole undo.
            VEK_LOG(func_op.c_str(), open_text, session->target.c_str(), ec.value(),
                    ec.message().c_str());
            session->test_set_async_flag(veksession::kind_receive, flag, 0);
            return -1;
        }
        sock->response_file().body_limit(std::numeric_limits<uint64_t>::max());
    }
    _clear_recv_len(session);
    // Bytes held at one time, the whole header among them, may not pass bufsize.
    sock->m_buffer.max_size(bufsize);
    auto done = [this, session, timer, flag, length, buf, bufsize, to_file](
                    const boost::system::error_code& ec, std::size_t) {
        _received(session, timer, flag, length, buf, bufsize, to_file, ec);
    };
    if (to_file) {
        return _launch(session, timer, flag, veksession::kind_receive, timeout, length, op,
                       [session, flag, sock, done] {
                           read_reply(
                               _flagged(sock->m_stream, session, veksession::kind_receive, flag),
                               sock, sock->response_file(), done);
                       });
    }
    return _launch(
        session, timer, flag, veksession::kind_receive, timeout, length, op,
        [session, flag, sock, done] {
            // The text reply's parser lives as long as the read; the message
            // moves into the socket object when it is complete.
            auto parser = std::make_shared<http::response_parser<http::string_body>>();
            read_reply(_flagged(sock->m_stream, session, veksession::kind_receive, flag), sock,
                       *parser,
                       [sock, parser, done](const boost::system::error_code& ec, std::size_t n) {
                           if (!ec) sock->m_response = parser->release();
                           done(ec, n);
                       });
        });
}

void vekntphttp::_received(veksession* session, const op_timer& timer, uint64_t flag, uint32_t,
                           unsigned char* buf, uint32_t bufsize, bool to_file,
                           const boost::system::error_code& ec) {
    _complete(session, timer, flag, veksession::kind_receive, ec);
    if (!ec) {
        veksockhttp* sock = http_sock(session);
        // The body, or after a file reply what was read past its end.
        const std::string& body = sock->m_response.body();
        const size_t n = to_file ? sock->m_buffer.size() : body.size();
        if (n > bufsize) {
            char text[96];
            std::snprintf(text, sizeof(text), "buffer size '%u' less than required '%u'", bufsize,
                          static_cast<unsigned>(n));
            session->set_error(-1, text);
        } else {
            if (n) {
                if (to_file)
                    boost::asio::buffer_copy(boost::asio::buffer(buf, n), sock->m_buffer.data());
                else
                    std::memcpy(buf, body.data(), n);
            }
            session->recv_buffer.body_len = static_cast<uint32_t>(n);
        }
    }
    _deliver(session, veksession::kind_receive, flag);
}

}  // namespace vekcppnet
