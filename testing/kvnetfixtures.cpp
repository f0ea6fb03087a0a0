/*
 * Test network fixtures on two models. loopback_server and its subclasses run Boost.Asio on one
 * I/O thread, each on_accept chaining asynchronous reads and writes that keep a shared conn alive
 * through their handlers' captures. capped_echo_server and unaccepting_listener use plain sockets,
 * the first with a single poll loop that a pipe wakes to end. Counters are atomics read by the
 * test thread, while the lists of live connections and recorded upcalls sit under mutexes.
 */
#include "testing/kvnetfixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace kvtesting {

// Opens, binds and listens as a port-sharing listener would; the acceptor closes when it goes out
// of scope, so nothing stays held afterwards. Any error from open, bind or listen gives false.
bool can_share_port(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) return false;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    const int on = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return !ec;
}

using boost::asio::ip::tcp;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        // At the deadline cond is asked once more, so a condition that became true during the last
        // sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------- loopback_server

loopback_server::loopback_server() : m_acceptor(m_io) {}

loopback_server::~loopback_server() { stop(); }

void loopback_server::start() {
    // Port 0 lets the kernel pick a free port, read back after bind so port() is valid once start
    // returns. The first accept is queued before the thread calls run, which would otherwise find
    // no work and return at once.
    const tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    m_acceptor.open(ep.protocol());
    m_acceptor.bind(ep);
    m_acceptor.listen();
    m_port = m_acceptor.local_endpoint().port();
    _accept();
    m_thread = std::thread([this] { m_io.run(); });
}

void loopback_server::stop() {
    if (m_stopped) return;
    m_stopped = true;
    // Stopping the io_context and joining the thread first means no handler runs while the
    // acceptor and the sockets are closed below.
    m_io.stop();
    if (m_thread.joinable()) m_thread.join();
    boost::system::error_code ec;
    m_acceptor.close(ec);
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& c : m_conns) c->sock.close(ec);
    m_conns.clear();
}

void loopback_server::_accept() {
    // The conn is shared: the accept handler and each later read, write or timer handler hold
    // copies. The socket lives until the last of them is done and the conn has left m_conns.
    auto c = std::make_shared<conn>(m_io);
    m_acceptor.async_accept(c->sock, [this, c](const boost::system::error_code& ec) {
        if (ec) return;  // the listener was closed
        // Indexes count from 0 in acceptance order; source_server hands this index to delay_ms.
        c->index = m_accepted.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_conns.push_back(c);
        }
        on_accept(c);
        // The next accept is queued only after on_accept returns. Everything here runs on the
        // single I/O thread, so handlers of all connections run one at a time.
        _accept();
    });
}

void loopback_server::_forget(const conn_ptr& c) {
    std::lock_guard<std::mutex> g(m_lock);
    m_conns.remove(c);
}

// Any other error, such as an aborted operation, is counted as neither.
void loopback_server::count_end(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof)
        m_peer_closed.fetch_add(1);
    else if (ec == boost::asio::error::connection_reset)
        m_peer_reset.fetch_add(1);
}

void loopback_server::read_loop(const conn_ptr& c,
                                std::function<void(const conn_ptr&, std::size_t)> on_data) {
    // One 64 KiB buffer per connection is reused by every read, so on_data must use buf[0, n)
    // before it starts the next read on this connection.
    if (c->buf.size() < 65536) c->buf.resize(65536);
    c->sock.async_read_some(boost::asio::buffer(c->buf),
                            [this, c, on_data](const boost::system::error_code& ec, std::size_t n) {
                                if (ec) {
                                    count_end(ec);
                                    // Ended by the peer: close it now, so that
                                    // long runs do not pile up descriptors.
                                    _forget(c);
                                    return;
                                }
                                // The per-connection total is what reset_server and
                                // stalling_sink_server compare with their thresholds.
                                c->read += n;
                                m_bytes_read.fetch_add(n);
                                // With on_data set, the loop stops here and on_data must start the
                                // next read itself; the servers do it by calling on_accept again.
                                // Without on_data, reading continues at once.
                                if (on_data)
                                    on_data(c, n);
                                else
                                    read_loop(c, nullptr);
                            });
}

void loopback_server::write_pattern(const conn_ptr& c, uint64_t offset, uint64_t n,
                                    std::function<void()> done) {
    if (n == 0) {
        if (done) done();
        return;
    }
    // Chunks are at most 64 KiB. Example: n = 150000 writes 65536, then 65536, then 18928 bytes,
    // each continuing the pattern at offset + chunk.
    const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(n, 65536));
    // The pattern repeats every 251 bytes, so every chunk is a slice of one
    // table that is never written again.
    static const std::vector<unsigned char> table = [] {
        // 65536 + 251 bytes let a full chunk start at any offset % 251, from 0 to 250, and stay
        // inside the table. Example: offset 70000 starts at index 222 and ends at 65758, below
        // 65787.
        std::vector<unsigned char> t(65536 + 251);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = pattern_byte(i);
        return t;
    }();
    // Because pattern_byte repeats every 251 bytes, byte offset + k of the stream equals
    // table[offset % 251 + k]. The table is static, so it outlives every pending write.
    boost::asio::async_write(c->sock, boost::asio::buffer(table.data() + offset % 251, chunk),
                             [this, c, offset, n, chunk, done](
                                 const boost::system::error_code& ec, std::size_t written) {
                                 // Bytes are counted even on error, as written reports what went
                                 // out before it; the chain then stops and done is never called.
                                 m_bytes_written.fetch_add(written);
                                 if (ec) return;
                                 write_pattern(c, offset + chunk, n - chunk, done);
                             });
}

// ---------------------------------------------------------------- servers

echo_server::echo_server() { start(); }
echo_server::~echo_server() { stop(); }

void echo_server::on_accept(const conn_ptr& c) {
    // Each piece read goes back before the next read starts.
    std::function<void(const conn_ptr&, std::size_t)> echo = [this](const conn_ptr& cc,
                                                                     std::size_t n) {
        // The piece is copied into a vector that the write handler keeps alive, since buf is
        // reused by the next read. Calling on_accept after the write starts that read.
        auto data = std::make_shared<std::vector<unsigned char>>(cc->buf.begin(), cc->buf.begin() + n);
        boost::asio::async_write(cc->sock, boost::asio::buffer(*data),
                                 [this, cc, data](const boost::system::error_code& ec, std::size_t w) {
                                     m_bytes_written.fetch_add(w);
                                     if (ec) return;
                                     on_accept(cc);
                                 });
    };
    read_loop(c, echo);
}

sink_server::sink_server() { start(); }
sink_server::~sink_server() { stop(); }

// Passing no on_data keeps reading until the peer ends the connection.
void sink_server::on_accept(const conn_ptr& c) { read_loop(c, nullptr); }

source_server::source_server(uint64_t bytes, bool close_after,
                             std::function<uint32_t(uint64_t)> delay_ms)
    : m_bytes(bytes), m_close_after(close_after), m_delay_ms(std::move(delay_ms)) {
    start();
}
source_server::~source_server() { stop(); }

void source_server::on_accept(const conn_ptr& c) {
    // delay_ms receives the connection's acceptance index. With no function, or a result of 0, the
    // send starts at once.
    const uint32_t delay = m_delay_ms ? m_delay_ms(c->index) : 0;
    if (delay == 0) {
        _send(c);
        return;
    }
    c->timer.expires_after(std::chrono::milliseconds(delay));
    c->timer.async_wait([this, c](const boost::system::error_code& ec) {
        // A wait that ends with an error, as on cancellation, sends nothing.
        if (!ec) _send(c);
    });
}

void source_server::_send(const conn_ptr& c) {
    // The pattern starts at offset 0 on each connection. Shutting only the sending side gives the
    // peer an end of stream while reading goes on, so the peer's own close is still counted by
    // read_loop.
    write_pattern(c, 0, m_bytes, [this, c] {
        if (m_close_after) {
            boost::system::error_code ec;
            c->sock.shutdown(tcp::socket::shutdown_send, ec);
        }
        read_loop(c, nullptr);
    });
}

silent_server::silent_server() { start(); }
silent_server::~silent_server() { stop(); }

// No read is started, so the conn is held only by m_conns until stop closes it.
void silent_server::on_accept(const conn_ptr&) {}

reset_server::reset_server(uint64_t after) : m_after(after) { start(); }
reset_server::~reset_server() { stop(); }

void reset_server::on_accept(const conn_ptr& c) {
    // A threshold of 0 resets before anything is read.
    if (m_after == 0) {
        _reset(c);
        return;
    }
    std::function<void(const conn_ptr&, std::size_t)> until = [this](const conn_ptr& cc,
                                                                      std::size_t) {
        // The check uses the connection's running total, so the reset comes after the first piece
        // that reaches after; more than after may have been read by then.
        if (cc->read >= m_after)
            _reset(cc);
        else
            on_accept(cc);
    };
    read_loop(c, until);
}

void reset_server::_reset(const conn_ptr& c) {
    boost::system::error_code ec;
    // Linger on with a time-out of 0 makes close send a reset instead of an orderly end.
    c->sock.set_option(tcp::socket::linger(true, 0), ec);
    c->sock.close(ec);
}

stalling_sink_server::stalling_sink_server(uint64_t after) : m_after(after) { start(); }
stalling_sink_server::~stalling_sink_server() { stop(); }

void stalling_sink_server::on_accept(const conn_ptr& c) {
    // A small fixed receive buffer (set again on each later read, to no
    // effect): left to grow, the kernel's buffer can take tens of megabytes
    // more after the sink stops reading, and a send meant to stall finishes.
    boost::system::error_code ec;
    c->sock.set_option(boost::asio::socket_base::receive_buffer_size(65536), ec);
    std::function<void(const conn_ptr&, std::size_t)> until = [this](const conn_ptr& cc,
                                                                      std::size_t) {
        // Once read reaches after, no further read is queued. The conn stays in m_conns until
        // stop, so its socket stays open and unread.
        if (cc->read < m_after) on_accept(cc);
    };
    read_loop(c, until);
}

// ---------------------------------------------------------------- refusing_port

refusing_port::refusing_port() : m_sock(m_io) {
    const tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    // m_io is never run; it exists only because the socket needs one.
    m_sock.open(ep.protocol());
    m_sock.bind(ep);
    m_port = m_sock.local_endpoint().port();
}

// ---------------------------------------------------------------- plain listeners

namespace {
// A listening socket on 127.0.0.1 at a port the kernel picks (flags as
// socket() takes them); what for names the fixture in the error.
int listen_loopback(int flags, int backlog, uint16_t& port, const char* what) {
    // fd < 0 is checked first in the chain below, so bind is never called on a failed socket.
    // getsockname then reads back the port the kernel picked, in network byte order.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The descriptor is closed before throwing, so a failure leaves nothing open.
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string(what) + ": cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}
}  // namespace

unaccepting_listener::unaccepting_listener(int backlog) {
    m_fd = listen_loopback(0, backlog, m_port, "unaccepting_listener");
}

unaccepting_listener::~unaccepting_listener() { ::close(m_fd); }

// ---------------------------------------------------------------- capped_echo_server

capped_echo_server::capped_echo_server(uint32_t cap, bool reset_beyond_cap)
    : m_cap(cap), m_reset_beyond_cap(reset_beyond_cap) {
    // Every accept would wait for an end.
    if (cap == 0) throw std::invalid_argument("capped_echo_server: a cap of at least 1");
    // The listener is nonblocking so that the accept loop in _loop can drain it until accept4
    // fails.
    m_listener = listen_loopback(SOCK_NONBLOCK, SOMAXCONN, m_port, "capped_echo_server");
    // The pipe is made after the listener, so its failure closes the listener before throwing.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listener);
        throw std::runtime_error("capped_echo_server: cannot make its wake-up pipe");
    }
    // m_thread is the last member; it starts only once the listener and the pipe exist.
    m_thread = std::thread([this] { _loop(); });
}

capped_echo_server::~capped_echo_server() {
    const char b = 0;
    // The byte makes fds[0] readable, and _loop breaks out of its poll loop before the join.
    if (::write(m_wake[1], &b, 1) != 1) std::abort();  // the loop would never end
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// Runs only on m_thread. conns and buf are local to it, and only the atomic counters are shared
// with the test thread.
void capped_echo_server::_loop() {
    std::vector<int> conns;
    std::vector<unsigned char> buf(65536);
    // Echoes what fd holds now; false once its peer has closed or reset it.
    const auto serve = [&](int fd) {
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // A small echo fits the socket's buffer; a peer that is gone
            // shows at the next read.
            for (ssize_t done = 0; done < n;) {
                // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a failed or
                // zero-length send ends the connection.
                const ssize_t w = ::send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
                if (w <= 0) return false;
                done += w;
            }
        }
    };
    // Serves each fd given and, if it has ended, closes it, drops it from conns and lowers m_open.
    // Callers pass a copy of conns, because the erase changes the vector.
    const auto close_ended = [&](const std::vector<int>& which) {
        for (int fd : which) {
            if (serve(fd)) continue;
            ::close(fd);
            conns.erase(std::find(conns.begin(), conns.end(), fd));
            m_open.fetch_sub(1);
        }
    };
    // Waits up to 200 ms for one of the connections held to end, serving
    // them meanwhile.
    const auto await_an_end = [&] {
        const std::size_t held = conns.size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // Ends as soon as close_ended removes any connection, or once 200 ms have passed.
        while (conns.size() == held) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            std::vector<pollfd> open;
            for (int fd : conns) open.push_back({fd, POLLIN, 0});
            // On a time-out or interrupted poll it goes round again, recomputing the time left.
            if (::poll(open.data(), open.size(), static_cast<int>(left.count())) <= 0) continue;
            std::vector<int> ready;
            for (const pollfd& p : open)
                if (p.revents) ready.push_back(p.fd);
            close_ended(ready);
        }
    };
    std::vector<pollfd> fds;
    for (;;) {
        // Slot 0 is the wake pipe and slot 1 the listener; connections start at slot 2, which is
        // where the scan below begins.
        fds.assign({{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}});
        for (int fd : conns) fds.push_back({fd, POLLIN, 0});
        // Any poll error other than EINTR ends the loop, just as the wake byte does.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        std::vector<int> ready;
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents) ready.push_back(fds[i].fd);
        close_ended(ready);
        // The accept loop runs only when the listener is readable. It accepts until accept4 fails,
        // which on the nonblocking listener happens once the queue is empty.
        if (!fds[1].revents) continue;
        for (;;) {
            // Every close already sent is read before the next accept.
            close_ended(std::vector<int>(conns));
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            m_accepted.fetch_add(1);
            // A close that arrived after the pass above but before this
            // connection came first: look once more before counting it.
            close_ended(std::vector<int>(conns));
            // At cap, waits up to 200 ms for a held connection to end. Example: with cap 2 and two
            // open, if neither ends in time, the third is reset when reset_beyond_cap is set, or
            // else kept, making three open.
            if (conns.size() >= m_cap) await_an_end();
            if (conns.size() >= m_cap && m_reset_beyond_cap) {
                // The refused connection still counts in accepted but never in m_open or
                // m_most_open.
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                ::close(fd);
                m_refused.fetch_add(1);
                continue;
            }
            conns.push_back(fd);
            // m_most_open is written only by this thread, so a plain load, compare and store keeps
            // the maximum.
            const uint32_t open = m_open.fetch_add(1) + 1;
            if (open > m_most_open.load()) m_most_open.store(open);
        }
    }
    // Connections still open at the end are closed without lowering m_open.
    for (int fd : conns) ::close(fd);
}

// ---------------------------------------------------------------- upcall_recorder

void upcall_recorder::record(const void* session, int code) {
    {
        // m_events keeps the arrival order and m_counts the per-session, per-code totals. Both
        // change under one lock, so they always agree.
        std::lock_guard<std::mutex> g(m_lock);
        m_events.emplace_back(session, code);
        ++m_counts[session][code];
    }
    // wait_total rechecks the size under the lock, so notifying after it is released loses no
    // upcall.
    m_cond.notify_all();
}

bool upcall_recorder::wait_total(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    // The predicate form absorbs spurious wakeups and returns the predicate's value at the
    // deadline, so true means at least n arrived.
    return m_cond.wait_for(g, limit, [&] { return m_events.size() >= n; });
}

std::size_t upcall_recorder::total() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events.size();
}

std::size_t upcall_recorder::count(const void* session, int code) {
    std::lock_guard<std::mutex> g(m_lock);
    // An unknown session or code gives 0 without inserting anything into the maps.
    auto it = m_counts.find(session);
    if (it == m_counts.end()) return 0;
    auto jt = it->second.find(code);
    return jt == it->second.end() ? 0 : jt->second;
}

std::size_t upcall_recorder::count(const void* session) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_counts.find(session);
    if (it == m_counts.end()) return 0;
    std::size_t n = 0;
    for (auto& kv : it->second) n += kv.second;
    return n;
}

std::vector<std::pair<const void*, int>> upcall_recorder::events() {
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy taken under the lock, so later records do not change it.
    return m_events;
}

}  // namespace kvtesting
