#pragma once
// Loopback servers for network tests, on plain Boost.Asio: each listens on
// 127.0.0.1 with a port the kernel picks, runs its own I/O thread, counts
// what it saw and stops by itself when destroyed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kvtesting {

// Polls cond every millisecond until it holds or limit has passed; the
// result is cond's last value.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// Whether a listener that shares its port, as the framework's listeners do,
// can listen on 127.0.0.1:port now. False when a listener that does not
// share the port (another user's, or one without port reuse) holds it: for
// tests whose program listens on the configured port and cannot be given
// another, to skip with a message rather than fail.
bool can_share_port(uint16_t port);

// The byte at position i of the data a source_server sends.
inline unsigned char pattern_byte(uint64_t i) { return static_cast<unsigned char>(i % 251); }

class loopback_server {
public:
    virtual ~loopback_server();
    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    uint16_t port() const { return m_port; }
    // Closes the listener and every connection and joins the thread; a
    // second call does nothing.
    void stop();

    uint64_t accepted() const { return m_accepted.load(); }
    uint64_t bytes_read() const { return m_bytes_read.load(); }
    uint64_t bytes_written() const { return m_bytes_written.load(); }
    // Connections that ended by the peer: an orderly close or a reset.
    uint64_t peer_closed() const { return m_peer_closed.load(); }
    uint64_t peer_reset() const { return m_peer_reset.load(); }

protected:
    struct conn {
        explicit conn(boost::asio::io_context& io) : sock(io), timer(io) {}
        boost::asio::ip::tcp::socket sock;
        boost::asio::steady_timer timer;
        uint64_t index = 0;  // order of acceptance, from 0
        uint64_t read = 0;   // bytes read on this connection
        std::vector<unsigned char> buf;
    };
    typedef std::shared_ptr<conn> conn_ptr;

    loopback_server();
    // Starts listening and the I/O thread; derived constructors call it last.
    void start();
    // Called on the I/O thread for each accepted connection.
    virtual void on_accept(const conn_ptr& c) = 0;
    // Reads what arrives until the peer closes, calling on_data for each
    // piece (on_data may be empty).
    void read_loop(const conn_ptr& c, std::function<void(const conn_ptr&, std::size_t)> on_data);
    // Writes n bytes of the pattern (continuing at offset), then calls done.
    void write_pattern(const conn_ptr& c, uint64_t offset, uint64_t n, std::function<void()> done);
    // Counts a peer's close or reset for ec.
    void count_end(const boost::system::error_code& ec);

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::mutex m_lock;
    std::list<conn_ptr> m_conns;  // under m_lock; live ones closed by stop
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_bytes_read{0};
    std::atomic<uint64_t> m_bytes_written{0};
    std::atomic<uint64_t> m_peer_closed{0};
    std::atomic<uint64_t> m_peer_reset{0};

private:
    void _accept();
    // Drops a connection that its peer has ended (I/O thread).
    void _forget(const conn_ptr& c);

    uint16_t m_port = 0;
    std::thread m_thread;
    bool m_stopped = false;  // controlling thread only
};

// Sends back everything it reads.
class echo_server : public loopback_server {
public:
    echo_server();
    ~echo_server() override;

protected:
    void on_accept(const conn_ptr& c) override;
};

// Reads and discards.
class sink_server : public loopback_server {
public:
    sink_server();
    ~sink_server() override;

protected:
    void on_accept(const conn_ptr& c) override;
};

// On each connection sends bytes of the pattern, after delay_ms (given the
// connection's index; none when empty); then closes its sending side when
// close_after is set, and reads until the peer closes.
class source_server : public loopback_server {
public:
    source_server(uint64_t bytes, bool close_after = false,
                  std::function<uint32_t(uint64_t)> delay_ms = nullptr);
    ~source_server() override;

protected:
    void on_accept(const conn_ptr& c) override;

private:
    void _send(const conn_ptr& c);

    uint64_t m_bytes;
    bool m_close_after;
    std::function<uint32_t(uint64_t)> m_delay_ms;
};

// Accepts and never reads or writes; connections stay open until stop.
class silent_server : public loopback_server {
public:
    silent_server();
    ~silent_server() override;

protected:
    void on_accept(const conn_ptr& c) override;
};

// Reads until it has seen after bytes on a connection (none: at once), then
// closes it with a reset (linger on, time-out 0).
class reset_server : public loopback_server {
public:
    explicit reset_server(uint64_t after);
    ~reset_server() override;

protected:
    void on_accept(const conn_ptr& c) override;

private:
    void _reset(const conn_ptr& c);

    uint64_t m_after;
};

// Reads until it has seen after bytes on a connection, then stops reading
// and never writes: the connection stays open until stop, so a peer's send
// beyond what the buffers hold waits for good.
class stalling_sink_server : public loopback_server {
public:
    explicit stalling_sink_server(uint64_t after);
    ~stalling_sink_server() override;

protected:
    void on_accept(const conn_ptr& c) override;

private:
    uint64_t m_after;
};

// A loopback port that refuses connections: bound, never listening, so no
// one else takes the port while the object lives.
class refusing_port {
public:
    refusing_port();
    uint16_t port() const { return m_port; }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_sock;
    uint16_t m_port = 0;
};

// A loopback listener that never accepts, with a small backlog: as many
// connections as its queue holds complete (and are never read), further
// ones are never answered and wait to time out, as against a server too
// busy to accept.
class unaccepting_listener {
public:
    explicit unaccepting_listener(int backlog);
    ~unaccepting_listener();
    unaccepting_listener(const unaccepting_listener&) = delete;
    unaccepting_listener& operator=(const unaccepting_listener&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// An echo server that sees its connections as a server with a connection
// limit does: before it accepts a connection it reads every close and reset
// its peers have already sent, and a connection that would put it above cap
// is reset at once, or with reset_beyond_cap false kept and counted. Before
// it goes above cap it gives the connections it holds a moment to end: a
// close sent before the connect may still be on its way, queued on another
// CPU. It counts the most connections it held open at once. One thread with
// poll, on plain sockets; stops when destroyed.
class capped_echo_server {
public:
    explicit capped_echo_server(uint32_t cap, bool reset_beyond_cap = true);
    ~capped_echo_server();
    capped_echo_server(const capped_echo_server&) = delete;
    capped_echo_server& operator=(const capped_echo_server&) = delete;

    uint16_t port() const { return m_port; }
    // Connections accepted, the refused ones among them.
    uint64_t accepted() const { return m_accepted.load(); }
    // Connections reset because cap were open already.
    uint64_t refused() const { return m_refused.load(); }
    // The most connections open at once (refused ones not counted).
    uint32_t most_open() const { return m_most_open.load(); }
    // Connections open now.
    uint32_t open_now() const { return m_open.load(); }

private:
    void _loop();

    uint32_t m_cap;
    bool m_reset_beyond_cap;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};  // a byte on the pipe ends the loop
    uint16_t m_port = 0;
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint32_t> m_most_open{0};
    std::atomic<uint32_t> m_open{0};
    std::thread m_thread;  // last: starts once the rest exists
};

// Records every (session, action code) an upcall reports, from any thread.
class upcall_recorder {
public:
    void record(const void* session, int code);
    // Waits until at least n upcalls have arrived (false at the deadline).
    bool wait_total(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    std::size_t total();
    // Upcalls of one session with one code.
    std::size_t count(const void* session, int code);
    // Upcalls of one session, any code.
    std::size_t count(const void* session);
    std::vector<std::pair<const void*, int>> events();

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::pair<const void*, int>> m_events;
    std::map<const void*, std::map<int, std::size_t>> m_counts;
};

}  // namespace kvtesting
