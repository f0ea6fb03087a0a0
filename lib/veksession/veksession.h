#pragma once
// The record of one connection of a started service: role, action, error,
// send and receive buffers, counters, operation flags, peer links, callbacks,
// socket object and a log buffer of its own. Sessions live in their
// transport's pool and are reset for reuse.
//
// Fields are read and written directly by the transports, the framing, the
// dispatcher and the modules. Where an accessor carries a field's name
// (errcode, start_time, end_time, async_count, the three callbacks, md,
// module, sock) the field itself is named with the m_ prefix.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vekdbglog/vekdbglog.h"

namespace vekcppbase {
class vekdbi;
}

namespace vekcppnet {

class vekmd;
class vekmodule;
class veksock;
class veksession;

// Session callbacks: (parent, or the session itself when it has none; session).
typedef std::function<void(veksession*, veksession*)> session_callback;

// Steady-clock time in nanoseconds: session times and operation flags.
inline uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A send or receive buffer: the head starts the storage, the body follows it.
// Invariant: head_len + body_len <= size.
struct session_buffer {
    session_buffer() = default;
    ~session_buffer() { delete[] data; }
    session_buffer(const session_buffer&) = delete;
    session_buffer& operator=(const session_buffer&) = delete;

    uint32_t head_len = 0;
    uint32_t body_len = 0;
    uint32_t size = 0;
    unsigned char* data = nullptr;  // owned; null until first allocated
};

class veksession {
public:
    // Role codes (nr) and action codes (na).
    enum { nr_server = 1, nr_client = 2 };
    enum { na_connect = 0, na_send = 1, na_receive = 2, na_accept = 3, na_close = 4, na_module = 6 };
    // Operation kinds of async_flags.
    enum { kind_connect = 0, kind_send = 1, kind_receive = 2, async_kinds = 7 };
    static const uint32_t context_slots = 32;

    veksession();
    virtual ~veksession();
    veksession(const veksession&) = delete;
    veksession& operator=(const veksession&) = delete;

    // Back to the reset values: storage, md, module, pool_index, the sizes
    // and the log buffer are kept; buffer bytes are zeroed. zero_buffers
    // false leaves the bytes as they are, for a session known to have been
    // reset since it was last used (one taken from the pool's free list).
    void reset(bool zero_buffers = true);
    // New storage of size bytes for a buffer, keeping the bytes held.
    int init_send_buf(uint32_t size);
    int init_recv_buf(uint32_t size);
    // Puts buflen bytes of body (null: only the length) after the send
    // buffer's head, doubling the buffer up to max_bufsize when needed.
    int set_send_body(const unsigned char* body, uint32_t bufsize, uint32_t buflen);

    unsigned char* recv_buf() { return recv_buffer.data; }
    uint32_t recv_buflen() const { return recv_buffer.head_len + recv_buffer.body_len; }

    // Errors: the first one recorded wins, and its code and text are written
    // together under m_error_lock (I/O threads and workers record them).
    int32_t errcode() const { return m_errcode.load(); }
    // Records code and text when no error is recorded yet; true when it did.
    bool set_error(int32_t code, const std::string& text);
    // Records code and text whatever was recorded before.
    void force_error(int32_t code, const std::string& text);
    // A copy of the error text, taken under the lock.
    std::string error_text() const;

    uint64_t start_time() const { return m_start_time; }
    uint64_t end_time() const { return m_end_time; }
    int32_t async_count() const { return m_async_count.load(); }
    session_callback connect_callback() const { return m_connect_callback; }
    session_callback close_callback() const { return m_close_callback; }
    session_callback finish_callback() const { return m_finish_callback; }
    std::string na_name() const;
    std::string nr_name() const;
    // Appends a child; no lock, no count (creating thread only).
    void add_child(veksession* child);
    // One sequentially consistent compare-and-set of async_flags[kind].
    bool test_set_async_flag(uint32_t kind, uint64_t expected, uint64_t desired);
    // Writes the summary line into the current logger and flushes it (only
    // when logging is on and the logger holds lines).
    void save_dbglog();

    vekmd* md() const { return m_md; }
    vekmodule* module() const { return m_module; }
    veksock* sock() const { return m_sock; }

    // Text of a role or action code ("unknown" for codes without one).
    static const char* nr_text(int32_t nr);
    static const char* na_text(int32_t na);

    int32_t nr;                  // role; set by the transport when taken
    int32_t na;                  // action of the event being handled (worker)
    vekmd* m_md;                 // dispatcher; kept across reuse
    std::string bsid;
    std::string module_bsid;
    std::atomic<int32_t> m_errcode;  // written through set_error/force_error only
    std::string errstr;              // under m_error_lock while operations run
    uint32_t send_phase;         // bits: 1 head, 2 body
    uint32_t recv_phase;         // 1 head, 2 body
    uint8_t body_unpacked;
    uint8_t recv_append;
    uint32_t body_len_wanted;
    uint64_t m_start_time;       // steady ns; creator before the first operation
    uint64_t m_end_time;         // steady ns; worker
    session_buffer send_buffer;
    session_buffer recv_buffer;
    uint32_t init_bufsize;       // kept across reuse
    uint32_t max_bufsize;        // kept across reuse
    std::atomic<uint32_t> step;  // atomic, any thread
    std::atomic<uint64_t> na_seq;  // atomic, any thread
    std::atomic<uint64_t> context[context_slots];  // atomic, any thread
    vekcppbase::vekdbglog dbglog;  // owned, kept across reuse
    std::vector<veksession*> children;
    veksession* psession;
    std::atomic<uint32_t> child_count;  // atomic, any thread
    vekcppbase::vekdbi* rdbi;
    vekcppbase::vekdbi* ldbi;
    std::string target;
    session_callback m_connect_callback;
    session_callback m_close_callback;
    session_callback m_finish_callback;
    // Run once by the worker that releases the session, after the release:
    // the connection is closed by then and the session back in the pool
    // (perhaps already taken again), so it gets no session. For a close
    // callback that must act only once the connection is gone, such as
    // opening the connection that replaces it. Set by a close callback
    // (worker, session claimed); dropped unrun when a stop releases the
    // session.
    std::function<void()> released_callback;
    std::atomic<int32_t> m_async_count;  // atomic, any thread
    std::atomic<uint64_t> async_flags[async_kinds];  // changed only by test_set_async_flag
    // Per kind, the operation whose start is under way and how far it has
    // got (0 when none), for the thread that starts its I/O and the socket's
    // I/O thread; the transport composes it. Atomic, any thread.
    std::atomic<uint64_t> start_state[async_kinds];
    bool pclosec;
    std::string bs_note;
    std::atomic<bool> processing;  // atomic claim, any thread
    std::atomic<bool> child_lock;  // atomic claim, any thread
    vekmodule* m_module;         // owned while bound
    veksock* m_sock;             // owned by the transport
    uint32_t pool_index;         // kept across reuse
    uint64_t step_max_interval;
    std::atomic<uint32_t> circle_count;  // atomic, any thread
    uint32_t connect_timeout;
    uint32_t send_timeout;
    uint32_t recv_timeout;

private:
    int _init_buf(session_buffer& buf, uint32_t size, const char* func);

    mutable std::mutex m_error_lock;  // pairs m_errcode with errstr
};

}  // namespace vekcppnet
