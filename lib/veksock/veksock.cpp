/*
 * Implements the base-class helpers and the plain-TCP kind. _read_endpoint reads one endpoint into
 * a text field and a port field, and _close_socket shuts a socket down and closes it, swallowing
 * errors. Each veksocktcp override delegates to these helpers on m_socket.
 */
#include "veksock/veksock.h"

#include <boost/system/system_error.hpp>

namespace vekcppnet {

veksock::veksock() : cancelled(0), local_port(0), remote_port(0) {}

veksock::~veksock() = default;

int veksock::reserved(void*, uint32_t) { return 0; }

int veksock::_read_endpoint(boost::asio::ip::tcp::socket& s, bool local, std::string& ipaddr,
                            std::atomic<uint16_t>& port) {
    boost::system::error_code ec;
    // The error_code overloads report failure through ec instead of throwing.
    boost::asio::ip::tcp::endpoint ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
    if (ec) return ec.value();
    std::string text;
    try {
        // Converting the address to text may still throw; the exception is turned into the same
        // kind of error number.
        text = ep.address().to_string();
    } catch (const boost::system::system_error& e) {
        return e.code().value();
    }
    // The port comes from a second query; when that fails too, both fields
    // keep their earlier values.
    ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
    if (ec) return ec.value();
    // Both fields are written only after every query has succeeded, so a failure returns with
    // neither changed.
    ipaddr = text;
    port.store(ep.port());
    return 0;
}

void veksock::_close_socket(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    // The shutdown result is overwritten by close's result; neither is looked at.
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    s.close(ec);
}

veksocktcp::veksocktcp(boost::asio::io_context& ioc) : m_socket(ioc) {}

// A socket that never connected is not open: nothing to shut down.
veksocktcp::~veksocktcp() { close(); }

int veksocktcp::init_local_endpoint() {
    return _read_endpoint(m_socket, true, local_ipaddr, local_port);
}

int veksocktcp::init_remote_endpoint() {
    return _read_endpoint(m_socket, false, remote_ipaddr, remote_port);
}

void veksocktcp::close() {
    // The is_open check keeps an unopened socket, such as the one in a destroyed never-connected
    // object, out of _close_socket.
    if (m_socket.is_open()) _close_socket(m_socket);
}

void veksocktcp::shutdown_send() {
    if (!m_socket.is_open()) return;
    boost::system::error_code ec;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace vekcppnet
