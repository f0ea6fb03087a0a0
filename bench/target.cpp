// The targets of the benchmarks in a process of their own, so that a
// client's CPU time is only its own, on 127.0.0.1 with ports the kernel
// picks:
// - echo: one listener per core on one port (port reuse lets the kernel
//   spread the connections over them), each with an I/O thread of its own
//   that serves the connections it accepted; a connection reads what
//   arrives and writes it back before it reads again. With a thread per
//   core it is never what holds the clients back; the runner shows its CPU
//   per round trip beside theirs to prove it.
// - sink and source: the single-threaded servers of testing/, for the bulk
//   transfers, where one session is all there is.
//   kvbench_target [--source-bytes N] [--echo-threads N]
// Prints "echo <port>", "sink <port>", "source <port>" and "ready", then
// answers each line "usage" on stdin with "usage user_us=.. sys_us=.." (its
// own CPU time so far) and ends at the end of its input.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "bench/bench_common.h"
#include "testing/kvnetfixtures.h"

namespace {

using boost::asio::ip::tcp;

// One echoed connection; its handlers own it, so it goes when the peer ends
// the connection (the clients close with a reset).
class echo_conn : public std::enable_shared_from_this<echo_conn> {
public:
    explicit echo_conn(boost::asio::io_context& io) : m_sock(io) {}
    tcp::socket& sock() { return m_sock; }

    void read() {
        auto self = shared_from_this();
        m_sock.async_read_some(boost::asio::buffer(m_buf),
                               [self](const boost::system::error_code& ec, std::size_t n) {
                                   if (!ec) self->write(n);
                               });
    }

private:
    void write(std::size_t n) {
        auto self = shared_from_this();
        boost::asio::async_write(m_sock, boost::asio::buffer(m_buf, n),
                                 [self](const boost::system::error_code& ec, std::size_t) {
                                     if (!ec) self->read();
                                 });
    }

    tcp::socket m_sock;
    unsigned char m_buf[65536];
};

// One listener of the shared port with its own I/O thread.
class echo_listener {
public:
    // Binds 127.0.0.1:port (0: the kernel picks one) with port reuse.
    explicit echo_listener(uint16_t port) : m_acceptor(m_io) {
        const tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), port);
        m_acceptor.open(ep.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        const int one = 1;
        if (::setsockopt(m_acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
            throw std::runtime_error("setsockopt SO_REUSEPORT failed");
        m_acceptor.bind(ep);
        m_acceptor.listen(1024);
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    void start() {
        _accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~echo_listener() {
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void _accept() {
        auto c = std::make_shared<echo_conn>(m_io);
        m_acceptor.async_accept(c->sock(), [this, c](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code oe;
                c->sock().set_option(tcp::no_delay(true), oe);
                c->read();
            }
            _accept();
        });
    }

    boost::asio::io_context m_io{1};
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t source_bytes = 1ull << 30;
    uint32_t echo_threads = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--source-bytes") == 0 && i + 1 < argc) {
            source_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--echo-threads") == 0 && i + 1 < argc) {
            echo_threads = std::max(1u, static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
        } else {
            std::fprintf(stderr, "kvbench_target: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<std::unique_ptr<echo_listener>> echo;
    try {
        echo.emplace_back(new echo_listener(0));
        for (uint32_t i = 1; i < echo_threads; ++i)
            echo.emplace_back(new echo_listener(echo.front()->port()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvbench_target: echo listener: %s\n", e.what());
        return 1;
    }
    for (auto& l : echo) l->start();
    kvtesting::sink_server sink;
    kvtesting::source_server source(source_bytes);
    std::printf("echo %u\nsink %u\nsource %u\nready\n", echo.front()->port(), sink.port(),
                source.port());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "usage") {
            const kvbench::usage u = kvbench::usage_now();
            std::printf("usage user_us=%" PRIu64 " sys_us=%" PRIu64 "\n", u.user_us, u.sys_us);
            std::fflush(stdout);
        }
    }
    return 0;
}
