// The raw baseline: a plain Boost.Asio client that speaks the same bytes as a
// plan run by the engine (connect, send in chunks of 64000, receive exactly
// or at least, close with linger on and a zero time-out), with one I/O
// context per core and handlers that start the next operation directly. No
// timers, queues or worker threads: what it costs is what the network work
// itself costs.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench/bench_common.h"
#include "vekutil/vekutil.h"

namespace {

using boost::asio::ip::tcp;

class raw_client;

// One unit of concurrency: runs sessions one after another on its own I/O
// context until the client has none left to give out.
class slot {
public:
    slot(raw_client& owner, boost::asio::io_context& io) : m_owner(owner), m_sock(io) {}
    void start();

private:
    void _connected(const boost::system::error_code& ec);
    void _send_step();
    void _send_chunk();
    void _recv_step();
    void _recv_chunk();
    void _round_done();
    void _finish(bool ok);

    raw_client& m_owner;
    tcp::socket m_sock;
    uint64_t m_start_ns = 0;
    uint32_t m_round = 0;
    uint64_t m_remain = 0;
    unsigned char m_recv_buf[65535];  // the size of a session's receive buffer
};

class raw_client {
public:
    explicit raw_client(const kvbench::workload& w) : m_w(w) {
        m_send_buf.resize(kvbench::chunk_size);
        vekcppbase::vekutil::gen_random(m_send_buf.data(),
                                        static_cast<uint32_t>(m_send_buf.size()));
        m_endpoint = tcp::endpoint(boost::asio::ip::address_v4::loopback(), w.port);
    }

    int run() {
        const uint32_t nthreads =
            m_w.threads ? m_w.threads : std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<boost::asio::io_context>> ios;
        for (uint32_t i = 0; i < nthreads; ++i) ios.emplace_back(new boost::asio::io_context(1));
        std::vector<std::unique_ptr<slot>> slots;
        for (uint32_t i = 0; i < m_w.concurrency; ++i)
            slots.emplace_back(new slot(*this, *ios[i % nthreads]));

        const kvbench::usage u0 = kvbench::usage_now();
        for (auto& s : slots)
            if (take()) s->start();
        // A context without work returns at once; each runs until its slots
        // find nothing more to take.
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < nthreads; ++i) threads.emplace_back([&ios, i] { ios[i]->run(); });
        for (auto& t : threads) t.join();
        const kvbench::usage u1 = kvbench::usage_now();

        kvbench::print_result(u0, u1, m_ok.load(), m_failed.load(), m_session_ns.load(),
                              m_session_max.load());
        return 0;
    }

    // Claims the right to open one more session.
    bool take() { return m_started.fetch_add(1) < m_w.sessions; }
    void ended(bool ok, uint64_t ns) {
        if (ok) {
            m_ok.fetch_add(1, std::memory_order_relaxed);
            m_session_ns.fetch_add(ns, std::memory_order_relaxed);
            kvbench::fold_max(m_session_max, ns);
        } else {
            m_failed.fetch_add(1, std::memory_order_relaxed);
        }
    }

    const kvbench::workload& w() const { return m_w; }
    const tcp::endpoint& endpoint() const { return m_endpoint; }
    const unsigned char* send_buf() const { return m_send_buf.data(); }

private:
    kvbench::workload m_w;
    tcp::endpoint m_endpoint;
    std::vector<unsigned char> m_send_buf;
    std::atomic<uint64_t> m_started{0};
    std::atomic<uint64_t> m_ok{0};
    std::atomic<uint64_t> m_failed{0};
    std::atomic<uint64_t> m_session_ns{0};
    std::atomic<uint64_t> m_session_max{0};
};

void slot::start() {
    m_start_ns = kvbench::steady_ns();
    m_round = 0;
    m_sock.async_connect(m_owner.endpoint(),
                         [this](const boost::system::error_code& ec) { _connected(ec); });
}

void slot::_connected(const boost::system::error_code& ec) {
    if (ec) return _finish(false);
    boost::system::error_code oe;
    m_sock.set_option(tcp::socket::linger(true, 0), oe);
    if (oe) return _finish(false);
    _send_step();
}

void slot::_send_step() {
    m_remain = m_owner.w().send_len;
    if (m_remain == 0) return _recv_step();
    _send_chunk();
}

void slot::_send_chunk() {
    const std::size_t c = static_cast<std::size_t>(std::min<uint64_t>(m_remain, kvbench::chunk_size));
    boost::asio::async_write(m_sock, boost::asio::buffer(m_owner.send_buf(), c),
                             [this, c](const boost::system::error_code& ec, std::size_t) {
                                 if (ec) return _finish(false);
                                 m_remain -= c;
                                 if (m_remain)
                                     _send_chunk();
                                 else
                                     _recv_step();
                             });
}

void slot::_recv_step() {
    m_remain = m_owner.w().recv_len;
    if (m_remain == 0) return _round_done();
    _recv_chunk();
}

void slot::_recv_chunk() {
    const std::size_t c = static_cast<std::size_t>(std::min<uint64_t>(m_remain, kvbench::chunk_size));
    m_remain -= c;
    auto done = [this](const boost::system::error_code& ec, std::size_t) {
        if (ec) return _finish(false);
        if (m_remain)
            _recv_chunk();
        else
            _round_done();
    };
    if (m_remain == 0 && m_owner.w().recv_mode != 0)
        boost::asio::async_read(m_sock, boost::asio::buffer(m_recv_buf),
                                boost::asio::transfer_at_least(c), done);
    else
        boost::asio::async_read(m_sock, boost::asio::buffer(m_recv_buf, c), done);
}

void slot::_round_done() {
    if (++m_round < m_owner.w().rounds) return _send_step();
    _finish(true);
}

void slot::_finish(bool ok) {
    const uint64_t end = kvbench::steady_ns();
    boost::system::error_code ec;
    m_sock.close(ec);  // linger on with a zero time-out: the connection is reset
    m_owner.ended(ok, end - m_start_ns);
    if (m_owner.take()) start();
}

}  // namespace

int main(int argc, char** argv) {
    kvbench::workload w;
    std::string err;
    if (!kvbench::parse_workload(argc, argv, w, err)) {
        std::fprintf(stderr, "kvbench_raw: %s\n", err.c_str());
        return 2;
    }
    raw_client c(w);
    const int rc = c.run();
    kvbench::measure_idle(w);
    return rc;
}
