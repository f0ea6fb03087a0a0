#pragma once
// Socket objects: the connection of one session. A session holds one from the
// moment its transport takes it from the pool until it is released; deleting
// the object shuts the connection down and closes it.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace vekcppnet {

class veksock {
public:
    veksock();
    virtual ~veksock();
    veksock(const veksock&) = delete;
    veksock& operator=(const veksock&) = delete;

    // Read the local (remote) address and port into the fields: 0, or the
    // networking library's error number with the fields left as they were.
    virtual int init_local_endpoint() = 0;
    virtual int init_remote_endpoint() = 0;
    // The connection by kind; null where the object has no such connection.
    virtual boost::asio::ip::tcp::socket* tcp() = 0;
    virtual boost::asio::ip::udp::socket* udp() = 0;
    virtual void* reserved1() { return nullptr; }
    virtual void* reserved2() { return nullptr; }
    virtual void* reserved3() { return nullptr; }
    virtual void* reserved4() { return nullptr; }
    virtual boost::beast::tcp_stream* tcp_stream() = 0;
    // Shut down both directions and close; errors ignored.
    virtual void close() = 0;
    // Shut down the sending direction; errors ignored.
    virtual void shutdown_send() = 0;
    virtual int reserved(void* arg1, uint32_t arg2);

    // Set once by the dispatcher's close handling after it has cancelled the
    // connection's pending operations (dispatcher workers only).
    uint8_t cancelled;
    // Endpoint texts: written once per connection before the connect or
    // accept event is posted, read by log lines afterwards.
    std::string local_ipaddr;
    std::string remote_ipaddr;
    // Host byte order; atomic, any thread.
    std::atomic<uint16_t> local_port;
    std::atomic<uint16_t> remote_port;

protected:
    // Reads one endpoint of s into ipaddr and port (local or remote).
    static int _read_endpoint(boost::asio::ip::tcp::socket& s, bool local, std::string& ipaddr,
                              std::atomic<uint16_t>& port);
    // Shuts down both directions of s and closes it, ignoring errors.
    static void _close_socket(boost::asio::ip::tcp::socket& s);
};

// A plain TCP connection.
class veksocktcp : public veksock {
public:
    // The socket is bound to ioc and not yet open.
    explicit veksocktcp(boost::asio::io_context& ioc);
    ~veksocktcp() override;

    int init_local_endpoint() override;
    int init_remote_endpoint() override;
    boost::asio::ip::tcp::socket* tcp() override { return &m_socket; }
    boost::asio::ip::udp::socket* udp() override { return nullptr; }
    boost::beast::tcp_stream* tcp_stream() override { return nullptr; }
    void close() override;
    void shutdown_send() override;

    boost::asio::ip::tcp::socket m_socket;
};

}  // namespace vekcppnet
