/*
 * Implements the HTTP kind's overrides on the socket inside m_stream, using the base-class
 * helpers. The constructor sets both messages to version 11.
 */
#include "veksock/veksockhttp.h"

namespace vekcppnet {

veksockhttp::veksockhttp(boost::asio::io_context& ioc)
    : m_stream(ioc), m_response{boost::beast::http::status::ok, 11} {
    m_request.version(11);
}

veksockhttp::~veksockhttp() { close(); }

int veksockhttp::init_local_endpoint() {
    return _read_endpoint(m_stream.socket(), true, local_ipaddr, local_port);
}

int veksockhttp::init_remote_endpoint() {
    return _read_endpoint(m_stream.socket(), false, remote_ipaddr, remote_port);
}

// There is no is_open check here; _close_socket ignores the errors of an unopened socket.
void veksockhttp::close() { _close_socket(m_stream.socket()); }

void veksockhttp::shutdown_send() {
    boost::system::error_code ec;
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace vekcppnet
