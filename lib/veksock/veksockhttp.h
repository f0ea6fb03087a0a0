#pragma once
// The socket object of the HTTP transport: the stream with the request, the
// two reply forms and the read buffer of one session.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include "veksock/veksock.h"

namespace vekcppnet {

class veksockhttp : public veksock {
public:
    // The stream is bound to ioc and not yet open; the request has version 11
    // and no method, the text reply version 11 and status 200.
    explicit veksockhttp(boost::asio::io_context& ioc);
    ~veksockhttp() override;

    int init_local_endpoint() override;
    int init_remote_endpoint() override;
    boost::asio::ip::tcp::socket* tcp() override { return nullptr; }
    boost::asio::ip::udp::socket* udp() override { return nullptr; }
    boost::beast::tcp_stream* tcp_stream() override { return &m_stream; }
    void close() override;
    void shutdown_send() override;

    // The reply parser whose body goes to a file. A parser reads one message
    // only: each file receive makes a fresh one (new_response_file) before
    // it uses it.
    boost::beast::http::response_parser<boost::beast::http::file_body>& response_file() {
        return *m_response_file;
    }
    boost::beast::http::response_parser<boost::beast::http::file_body>& new_response_file() {
        m_response_file.emplace();
        return *m_response_file;
    }

    // Used by the session's I/O thread and its worker, one operation of a
    // kind at a time (the transport's per-kind flag).
    boost::beast::tcp_stream m_stream;
    boost::beast::http::request<boost::beast::http::empty_body> m_request;
    boost::optional<boost::beast::http::response_parser<boost::beast::http::file_body>>
        m_response_file;
    boost::beast::http::response<boost::beast::http::string_body> m_response;
    boost::beast::flat_buffer m_buffer;
};

}  // namespace vekcppnet
