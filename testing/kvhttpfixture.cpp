/*
 * Two loopback test servers built on loopback_server, which calls on_accept for each new
 * connection. http_server reads each request head with async_read_until and parses it with Beast's
 * request parser into an http_request. It stores that request under m_lock as the last one and
 * counts it. _answer then writes the reply picked by the mode and loops back to _read_request.
 * Bytes read past a head stay in a per-connection pending buffer for the next read.
 * stalled_reply_server writes a head and part of a body, then only reads.
 */
#include "testing/kvhttpfixture.h"

#include <sstream>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kvtesting {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Gives the in-class constants their out-of-class definitions, needed wherever they are odr-used.
const uint64_t http_server::body_limit;
const uint64_t http_server::header_limit;

http_server::http_server(mode m, http_reply reply) : m_mode(m), m_reply(std::move(reply)) {
    // Called after m_mode and m_reply are set, since on_accept reads them.
    start();
}

http_server::~http_server() { stop(); }

http_request http_server::last_request() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_last;
}

void http_server::on_accept(const conn_ptr& c) {
    // Each connection gets its own buffer of unread bytes.
    _read_request(c, std::make_shared<std::string>());
}

void http_server::_read_request(const conn_ptr& c, std::shared_ptr<std::string> pending) {
    boost::asio::async_read_until(
        c->sock, boost::asio::dynamic_buffer(*pending), "\r\n\r\n",
        [this, c, pending](const boost::system::error_code& ec, std::size_t head_len) {
            // Any read error, the peer closing included, ends this connection's loop.
            if (ec) {
                count_end(ec);
                return;
            }
            http_request req;
            req.head = pending->substr(0, head_len);
            // async_read_until may read past the delimiter; a pipelined request or a body shows up
            // here as extra.
            req.extra = pending->size() - head_len;
            // The leftover bytes stay at the front of pending and are searched first by the next
            // read.
            pending->erase(0, head_len);
            m_bytes_read.fetch_add(head_len);
            http::request_parser<http::empty_body> parser;
            boost::system::error_code pec;
            parser.put(boost::asio::buffer(req.head), pec);
            // If the head does not parse, the request is still recorded and counted, with only
            // head and extra filled.
            if (!pec && parser.is_header_done()) {
                const auto& msg = parser.get();
                req.method = std::string(msg.method_string());
                req.target = std::string(msg.target());
                req.version = msg.version();
                for (const auto& f : msg)
                    req.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
            }
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_last = req;
            }
            m_requests.fetch_add(1);
            _answer(c, pending);
        });
}

void http_server::_answer(const conn_ptr& c, std::shared_ptr<std::string> pending) {
    auto out = std::make_shared<std::string>();
    bool close_after = false;
    uint64_t pattern_len = 0;
    switch (m_mode) {
        case silent:
            // Keeps reading, so a further request is still counted.
            _read_request(c, pending);
            return;
        case normal: {
            http::response<http::string_body> res{static_cast<http::status>(m_reply.status), 11};
            res.body() = m_reply.body;
            // prepare_payload sets Content-Length from the body; without it the sending side is
            // shut after the write to end the body.
            if (m_reply.with_length)
                res.prepare_payload();
            else
                close_after = true;
            std::ostringstream os;
            os << res;
            *out = os.str();
            break;
        }
        case oversized_body: {
            // The header and the first body bytes go out in one write, as a
            // server's first segment often carries both.
            *out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_limit + 1) +
                   "\r\n\r\n";
            // Sizes the first write to exactly 65536 bytes. The head here is 44 bytes, so first is
            // 65492 and pattern_len is 8388609 - 65492 = 8323117.
            const std::size_t first = 65536 - out->size();
            out->append(first, 'b');
            pattern_len = body_limit + 1 - first;
            break;
        }
        case oversized_header:
            *out = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(header_limit, 'a') +
                   "\r\nContent-Length: 2\r\n\r\nok";
            break;
    }
    boost::asio::async_write(
        c->sock, boost::asio::buffer(*out),
        [this, c, out, pending, close_after, pattern_len](const boost::system::error_code& ec,
                                                          std::size_t n) {
            // Counts the bytes even when the write failed part-way.
            m_bytes_written.fetch_add(n);
            if (ec) return;
            auto next = [this, c, pending, close_after] {
                if (close_after) {
                    boost::system::error_code sec;
                    // Shutting only the send side ends an unlengthed body while the server still
                    // reads until the peer closes.
                    c->sock.shutdown(tcp::socket::shutdown_send, sec);
                    read_loop(c, nullptr);
                    return;
                }
                // Keep-alive: wait for the next request on the same connection.
                _read_request(c, pending);
            };
            if (pattern_len)
                write_pattern(c, 0, pattern_len, next);
            else
                next();
        });
}

// The head announces content_length bytes, while m_sent sets how many are actually written.
stalled_reply_server::stalled_reply_server(uint64_t content_length, uint64_t sent)
    : m_head("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n"),
      m_sent(sent) {
    start();
}

stalled_reply_server::~stalled_reply_server() { stop(); }

void stalled_reply_server::on_accept(const conn_ptr& c) {
    boost::asio::async_write(c->sock, boost::asio::buffer(m_head),
                             [this, c](const boost::system::error_code& ec, std::size_t n) {
                                 m_bytes_written.fetch_add(n);
                                 if (ec) return;
                                 // After sent pattern bytes the server only reads, so the reply
                                 // never completes.
                                 write_pattern(c, 0, m_sent, [this, c] { read_loop(c, nullptr); });
                             });
}

}  // namespace kvtesting
