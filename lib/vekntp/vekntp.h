#pragma once
// The transport of one started service: its I/O-thread pool, its session
// pool, its tuning values, its listeners and accept loop, and the protocol
// that every asynchronous connect, send and receive follows (a timer, a
// per-kind flag that the completion and the time-out race for, the first
// error recorded, exactly one upcall per started operation).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "vekdbglog/vekdbglog.h"
#include "veksession/veksession.h"

namespace vekcppnet {

class vekmd;

// The transport's upcall: (session, action code 0 connect, 1 send,
// 2 receive, 3 accept); bound to the dispatcher's post.
typedef std::function<void(veksession*, int)> ntp_callback;

// Looks host and port up as a connect of the transport does (a stream
// socket, only the address families configured here), on an I/O context of
// its own: it shares nothing with any service, so a thread that may outlive
// them can call it. The endpoints land in found; the error is the result.
// Any thread.
boost::system::error_code resolve_host(const std::string& host, uint16_t port,
                                       boost::asio::ip::tcp::resolver::results_type& found);

// The endpoints of one host and port that a caller has resolved itself,
// away from the thread that connects: while the object lives, a connect to
// that host and port started on the constructing thread takes them instead
// of asking the resolver there. The window's thread, which must never wait
// on a name server, thus connects by name (the name stays the connection's
// host text, and an HTTP request's "Host") without a lookup of its own.
// Objects nest; the innermost match wins. Constructing thread only.
class resolved_host {
public:
    resolved_host(const std::string& host, uint16_t port,
                  const boost::asio::ip::tcp::resolver::results_type& endpoints);
    ~resolved_host();
    resolved_host(const resolved_host&) = delete;
    resolved_host& operator=(const resolved_host&) = delete;

    // The endpoints given for host and port on the calling thread, or null.
    static const boost::asio::ip::tcp::resolver::results_type* find(const std::string& host, uint16_t port);

private:
    std::string m_host;
    uint16_t m_port;
    boost::asio::ip::tcp::resolver::results_type m_endpoints;
    resolved_host* m_outer;
};

// A fixed number of I/O contexts, one thread each, handed out in
// round-robin order.
class io_context_pool {
public:
    // Raises std::runtime_error("io_context_pool size is 0") for size 0.
    explicit io_context_pool(uint32_t size);
    ~io_context_pool();
    io_context_pool(const io_context_pool&) = delete;
    io_context_pool& operator=(const io_context_pool&) = delete;

    // The context at the cursor; the cursor moves to its successor in one
    // atomic step (any thread).
    boost::asio::io_context& get_io_context();
    // Gives every context the descriptors its sockets and timers need
    // (Asio makes them with the context's first socket or timer: three on
    // Linux), so that none is made later on one of the pool's threads, where
    // a failure could only end the thread. 0, or -1 with the error in ec
    // (EMFILE when the process has no descriptor left). Before run.
    int make_ready(boost::system::error_code& ec);
    // Starts one thread per context (once). A thread that cannot start
    // raises boost::thread_resource_error. An exception that escapes a
    // handler is logged and the context runs on: none ends a thread.
    void run();
    // Stops every context and joins every thread that can be joined; a
    // second call does nothing more. Not from one of the pool's threads.
    void stop();
    uint32_t size() const { return static_cast<uint32_t>(m_contexts.size()); }

    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard;

    std::vector<std::shared_ptr<boost::asio::io_context>> m_contexts;
    std::vector<work_guard> m_work;
    std::vector<std::shared_ptr<boost::thread>> m_threads;  // under m_run_lock
    std::vector<uint32_t> m_next;
    std::atomic<uint32_t> m_cursor;  // atomic, any thread

private:
    std::mutex m_run_lock;  // run and stop may be reached from several places
};

// The stream through which an operation of several steps (a whole write, an
// exact or an at-least read, an HTTP message) reads or writes: a step starts
// only while the operation still holds its flag. A time-out that wins while
// the operation is between two steps finds nothing to cancel; the next step
// then ends the operation with the aborted error, as a cancel would, instead
// of running on with no timer. The operation's last handler owns the object.
template <class Stream>
class flagged_stream {
public:
    typedef typename Stream::executor_type executor_type;

    flagged_stream(Stream& stream, veksession* session, uint32_t kind, uint64_t flag)
        : m_stream(stream), m_session(session), m_kind(kind), m_flag(flag) {}

    executor_type get_executor() { return m_stream.get_executor(); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (_held())
            m_stream.async_read_some(buffers, std::forward<Handler>(handler));
        else
            _abort(std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (_held())
            m_stream.async_write_some(buffers, std::forward<Handler>(handler));
        else
            _abort(std::forward<Handler>(handler));
    }

private:
    // The session cannot go while the operation is in flight: its event,
    // made by the operation's last handler, is still to come.
    bool _held() const { return m_session->async_flags[m_kind].load() == m_flag; }
    template <class Handler>
    void _abort(Handler&& handler) {
        boost::asio::post(m_stream.get_executor(),
                          boost::beast::bind_front_handler(
                              std::forward<Handler>(handler),
                              boost::system::error_code(boost::asio::error::operation_aborted),
                              std::size_t(0)));
    }

    Stream& m_stream;
    veksession* m_session;
    uint32_t m_kind;
    uint64_t m_flag;
};

class vekntp {
public:
    // An operation's timer; the handlers own it, so a handler dropped by a
    // stopped context frees its timer too.
    typedef std::shared_ptr<boost::asio::steady_timer> op_timer;

    explicit vekntp(uint32_t io_threads);
    virtual ~vekntp();
    vekntp(const vekntp&) = delete;
    vekntp& operator=(const vekntp&) = delete;

    // Listening: addrmode 1 pairs the lists element by element, addrmode 2
    // listens on every address with every port. The empty address is
    // 127.0.0.1. Listeners set SO_REUSEADDR and SO_REUSEPORT.
    virtual int listen(const std::vector<std::string>& ipaddrs, const std::vector<uint16_t>& ports,
                       int addrmode);
    virtual int listen(const std::string& ipaddr, uint16_t port);
    // Refused ("unsupport the method").
    virtual int async_accept(uint32_t arg1, uint32_t arg2);
    // Starts one accept on every listener.
    virtual int async_accept();
    // Opens a client session; null on failure (then nothing is pending).
    virtual veksession* async_connect(const std::string& bsid, const std::string& target,
                                      const std::string& host, uint16_t port, uint64_t context,
                                      veksession* psession, bool pclosec, bool spare,
                                      session_callback connect_callback,
                                      session_callback finish_callback,
                                      session_callback close_callback, uint32_t timeout) = 0;
    virtual veksession* async_connect(const std::string& bsid, const std::string& target,
                                      const std::string& host, uint16_t port, uint64_t context,
                                      veksession* psession, bool pclosec, bool spare,
                                      session_callback connect_callback,
                                      session_callback finish_callback,
                                      session_callback close_callback);
    // Sends buflen bytes of buf.
    virtual int async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                           uint32_t buflen, uint32_t timeout) = 0;
    virtual int async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                           uint32_t buflen);
    // Receives exactly recvlen bytes into buf.
    virtual int async_recv(veksession* session, unsigned char* buf, uint32_t bufsize,
                           uint32_t recvlen, uint32_t timeout) = 0;
    virtual int async_recv(veksession* session, unsigned char* buf, uint32_t bufsize,
                           uint32_t recvlen);
    // Receives at least minlen and at most bufsize bytes into buf.
    virtual int async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                                uint32_t minlen, uint32_t timeout) = 0;
    virtual int async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                                uint32_t minlen);
    // Clears the running flag, stops and joins the I/O threads, closes and
    // deletes the listeners. Idempotent; not from an I/O thread.
    virtual void stop();

    // The session pool.
    void add_session(veksession* session);
    veksession* get_free_session();
    void get_sessions(std::vector<veksession*>& sessions);
    // Deletes the socket object (live count down once), writes the summary,
    // resets the session and queues it for reuse. A null session is ignored.
    void release_session(veksession* session);
    void release_all_sessions();
    void upcall_accepted(veksession* session);
    session_callback close_callback() const { return m_close_callback; }

    io_context_pool m_pool;
    boost::recursive_mutex m_lock;  // guards m_sessions and m_free_indices
    ntp_callback m_upcall;          // set before the first operation starts
    // Tuning values: set before the transport is used.
    uint32_t m_init_bufsize;
    uint32_t m_max_bufsize;
    uint32_t m_connect_timeout;
    uint32_t m_send_timeout;
    uint32_t m_recv_timeout;
    uint32_t m_accept_limit;
    // Live sessions by role (1 accepted, 2 connected); atomic, any thread.
    std::atomic<uint32_t> m_session_count[3];
    uint32_t m_protocol;
    std::map<std::string, std::string> m_settings;
    vekmd* m_md;
    std::vector<veksession*> m_sessions;  // under m_lock; element 0 is null
    std::deque<uint32_t> m_free_indices;  // under m_lock
    session_callback m_close_callback;
    // Listeners, in the order of the listen calls (controlling thread only).
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> m_acceptors;
    // Atomic, any thread: accept completions do nothing once it is false.
    std::atomic<bool> m_running;
    // How long the accept loop waits before it compares the live accepted
    // sessions with m_accept_limit again, in milliseconds (3 s).
    uint32_t m_accept_rearm_interval;

    // Operation and re-arm timers alive in the process; atomic, any thread.
    static std::atomic<int64_t> m_live_timers;

    // Runs between an operation's timer start and its I/O start when set
    // (tests use it to let a time-out win in between, or to throw there);
    // empty otherwise. Set before the first operation starts.
    std::function<void(veksession*, uint32_t)> m_before_io;

    // The TCP socket of a session's connection, whatever its socket object.
    static boost::asio::ip::tcp::socket* _tcp_socket(veksession* session);

protected:
    // Takes a session for a role (1 accepted, 2 connected) with a socket
    // object of the transport's kind.
    virtual veksession* _get_session(int32_t nr) = 0;
    // The common part of _get_session: sock (new, owned) is given to a pooled
    // or a new session; on failure sock is deleted and null returned.
    veksession* _take_session(int32_t nr, veksock* sock);
    // _get_session of a transport whose sessions hold a Sock: makes the socket
    // object on the next I/O context (logging "new(nothrow) <what> failed"
    // under func when it cannot) and takes a pooled session for it.
    template <class Sock>
    veksession* _get_session_with(int32_t nr, const char* func, const char* what) {
        Sock* sock = nullptr;
        try {
            sock = new (std::nothrow) Sock(m_pool.get_io_context());
        } catch (const boost::system::system_error& e) {
            // A context without its reactor, and no descriptor left for one.
            VEK_LOG(func, "new(nothrow) %s failed <%d: %s>", what, e.code().value(), e.what());
            return nullptr;
        }
        if (!sock) {
            VEK_LOG(func, "new(nothrow) %s failed", what);
            return nullptr;
        }
        return _take_session(nr, sock);
    }
    // "vekcppnet::<transport>::<op>", for log lines of the shared code.
    std::string _qname(const char* op) const;

    // The accept loop.
    int _async_accept(boost::asio::ip::tcp::acceptor* acceptor);
    // Accepts again at once while the live accepted sessions do not pass the
    // limit; otherwise, or when later is set, after the re-arm interval.
    void _accepted_wait(boost::asio::ip::tcp::acceptor* acceptor, bool later = false);
    void _accepted(boost::asio::ip::tcp::acceptor* acceptor, veksession* session,
                   const boost::system::error_code& ec);

    // Connect steps shared by the transports: argument check, session,
    // request fields, parent link and name resolution. Null on failure
    // (logged; the session is given back).
    veksession* _prepare_connect(const std::string& bsid, const std::string& target,
                                 const std::string& host, uint16_t port, uint64_t context,
                                 veksession* psession, bool pclosec,
                                 session_callback& connect_callback,
                                 session_callback& finish_callback,
                                 session_callback& close_callback, uint32_t timeout,
                                 boost::asio::ip::tcp::resolver::results_type& endpoints);
    // Undoes _prepare_connect after a later failure: the parent's counts and
    // link, then the session itself.
    void _connect_failed(veksession* session);
    // The whole connect of both transports: set-up, the operation's start
    // and the connect over every resolved endpoint. prepare (may be empty)
    // readies the connection's own state after the claim, before the I/O
    // starts. Null on failure (logged; nothing pending).
    veksession* _start_connect(const std::string& bsid, const std::string& target,
                               const std::string& host, uint16_t port, uint64_t context,
                               veksession* psession, bool pclosec,
                               session_callback& connect_callback,
                               session_callback& finish_callback,
                               session_callback& close_callback, uint32_t timeout,
                               const std::function<void(veksession*)>& prepare);
    // Connects to endpoints[index], then to the next ones in turn while the
    // attempt fails and the operation is still ours; the last result goes
    // to _connected.
    void _connect_from(veksession* session, const op_timer& timer, uint64_t flag,
                       const boost::asio::ip::tcp::resolver::results_type& endpoints,
                       std::size_t index);
    // The connect completion of both transports: on success the local
    // endpoint, then linger on with 0 seconds; then the upcall.
    void _connected(veksession* session, const op_timer& timer, uint64_t flag,
                    const boost::system::error_code& ec);
    // A receive starts: the phase's count goes back to 0 unless the new
    // bytes are to be appended.
    static void _clear_recv_len(veksession* session);
    // The argument checks of a send, an exact receive and an at-least
    // receive, the same in both transports; each failure is logged under func.
    static int _check_send(const char* func, const unsigned char* buf, uint32_t bufsize,
                           uint32_t buflen);
    static int _check_recv(const char* func, const unsigned char* buf, uint32_t bufsize,
                           uint32_t recvlen);
    static int _check_recv_some(const char* func, const unsigned char* buf, uint32_t bufsize,
                                uint32_t minlen);

    // Operation protocol. _arm: a timer on the session socket's own context
    // set to timeout seconds, the flag built and the kind claimed; -1 (logged
    // under op's name) leaves nothing behind.
    int _arm(veksession* session, uint32_t kind, uint32_t timeout, op_timer& timer, uint64_t& flag,
             const char* op);
    // Records the time-out and adds one pending operation, then starts the
    // operation's timer and I/O (_start_io) on the calling thread: the timer
    // and the socket belong to one I/O context, so their handlers never run
    // at once, and starting here spares that context's thread a wake-up for
    // every operation. 0, or -1 as _start_io.
    template <class Io>
    int _launch(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
                uint32_t timeout, uint32_t length, const char* op, Io io) {
        _record_start(session, kind, timeout);
        return _start_io(session, timer, flag, kind, timeout, length, op, io);
    }
    // Where the start of an operation stands: the session's start_state
    // holds 0 while no start is under way, else the operation's flag
    // shifted left by two (a flag is nanoseconds of uptime plus a count,
    // far below 2^62) and one of:
    // start_running: the calling thread is registering the I/O;
    // start_timed_out: meanwhile the time-out won and left the cancel to the
    //   calling thread, which alone touches the socket until it is done;
    // start_completed: meanwhile the operation completed, and its upcall is
    //   left to the calling thread.
    // A late handler of an earlier operation of the kind never takes the
    // start of a later one for its own.
    enum { start_running = 1, start_timed_out = 2, start_completed = 3 };
    static uint64_t _start_word(uint64_t flag, uint64_t step) { return (flag << 2) | step; }
    // Moves the start of the operation flag from start_running to step;
    // false when it is not under way (or has moved already).
    static bool _start_step(veksession* session, uint32_t kind, uint64_t flag, uint64_t step);
    // Starts the timer's wait with the kind's time-out handler, then the I/O
    // (io), on the calling thread, which may hold nothing of the session
    // (the user-interface thread, another session's callback). Until the
    // start is finished the operation's upcall is held back, so the session
    // cannot end and be released under the calling thread; a time-out that
    // wins meanwhile has the socket cancelled by the calling thread once the
    // I/O is registered. An exception from the start fails the operation: -1 (logged
    // under op's name), with the flag, the pending count and the timer given
    // back and no upcall to follow.
    template <class Io>
    int _start_io(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
                  uint32_t timeout, uint32_t length, const char* op, Io io) {
        session->start_state[kind].store(_start_word(flag, start_running));
        try {
            _wait(session, timer, flag, kind, timeout, length);
            if (m_before_io) m_before_io(session, kind);
            io();
        } catch (const std::exception& e) {
            _start_failed(session, timer, flag, kind, op, e.what());
            return -1;
        } catch (...) {
            _start_failed(session, timer, flag, kind, op, "unknown exception");
            return -1;
        }
        _finish_start(session, kind, flag);
        return 0;
    }
    // The start is finished: cancels the socket again when the time-out won
    // meanwhile, makes the upcall when the operation completed meanwhile.
    // The calling thread does not touch the session after it.
    void _finish_start(veksession* session, uint32_t kind, uint64_t flag);
    // The undo of a start that raised an exception.
    void _start_failed(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
                       const char* op, const char* what);
    // The operation's one upcall, the last step of its completion; left to
    // the calling thread while the start is still under way.
    void _deliver(veksession* session, uint32_t kind, uint64_t flag);
    // The stream of a session's operation of several steps; held by the
    // operation's last handler.
    template <class Stream>
    static std::shared_ptr<flagged_stream<Stream>> _flagged(Stream& stream, veksession* session,
                                                            uint32_t kind, uint64_t flag) {
        return std::make_shared<flagged_stream<Stream>>(stream, session, kind, flag);
    }
    void _record_start(veksession* session, uint32_t kind, uint32_t timeout);
    void _wait(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
               uint32_t timeout, uint32_t length);
    // Completion steps 1 and 2: claims the flag back (cancelling the timer
    // when the completion came first) and records an error, first one wins.
    void _complete(veksession* session, const op_timer& timer, uint64_t flag, uint32_t kind,
                   const boost::system::error_code& ec);
    void _sent(veksession* session, const op_timer& timer, uint64_t flag, uint32_t length,
               const boost::system::error_code& ec);
    void _connect_timeout(veksession* session, const op_timer& timer, uint64_t flag,
                          uint32_t seconds, const boost::system::error_code& ec);
    void _send_timeout(veksession* session, const op_timer& timer, uint64_t flag, uint32_t seconds,
                       uint32_t length, const boost::system::error_code& ec);
    void _recv_timeout(veksession* session, const op_timer& timer, uint64_t flag, uint32_t seconds,
                       uint32_t length, const boost::system::error_code& ec);
    // The time-out of the kind's operation flag won: 10060 with its text,
    // then every pending operation of the socket cancelled, or, while the
    // start is still under way, the cancel left to the starting thread.
    void _timed_out(veksession* session, uint32_t kind, uint64_t flag, const char* text);
    // Ends every pending operation of the session's socket (a socket that
    // cannot cancel is shut down for sending instead).
    static void _cancel_socket(veksession* session);
    // Sets linger on with 0 seconds (connect and accept).
    static boost::system::error_code _set_linger(veksession* session);

    // "vekntptcp", "vekntphttp": names the transport in shared log lines.
    std::string m_class_name;
    // How log lines name the connection's socket ("session->sock()->tcp()").
    std::string m_sock_text;
    // How log lines name the accept loop's re-arming step ("_accepted_wait").
    std::string m_accept_wait_name;
};

}  // namespace vekcppnet
