#pragma once
// The dispatcher of one started service: the transport's completions become
// events on one queue, and a fixed pool of worker threads runs the handler of
// each event for its session, one worker per session at a time. It also keeps
// the service's module table and binds module instances to sessions.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/sync/interprocess_semaphore.hpp>

#include "veksession/veksession.h"
#include "vekmodule/vekmodule.h"

namespace boost {
class thread;
}
namespace vekcppbase {
class vekdbi;
}

namespace vekcppnet {

// A lock for critical sections of a few instructions: it spins while the
// holder is at work and yields the processor when the holder was put off
// it, so that a short wait never sleeps in the kernel.
class spin_lock {
public:
    void lock() {
        for (int spins = 0; m_held.exchange(true, std::memory_order_acquire);) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (++spins < 64)
                    relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

private:
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<bool> m_held{false};
};

class vekntp;
class vekbtp;

// Database-interface factory: no arguments, null on failure.
typedef vekcppbase::vekdbi* (*dbi_create_func)();

// One queued event.
struct md_event {
    veksession* session = nullptr;  // not owned
    std::string bsid;               // copied into the session when not empty
    int32_t na = 0;                 // action code: 0 connect, 1 send, 2 receive, 3 accept, 4 close, 6 module
};

// The event queue: a ring that doubles when it is full, so that steady load
// adds and takes events without allocating (and never under the queue lock).
class md_event_ring {
public:
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    void push_back(md_event&& ev) {
        if (m_size == m_slots.size()) _grow();
        m_slots[(m_head + m_size) & (m_slots.size() - 1)] = std::move(ev);
        ++m_size;
    }
    // The front event, moved out; the ring must not be empty.
    md_event pop_front() {
        md_event ev = std::move(m_slots[m_head]);
        m_head = (m_head + 1) & (m_slots.size() - 1);
        --m_size;
        return ev;
    }

private:
    void _grow() {
        std::vector<md_event> slots(m_slots.empty() ? 256 : m_slots.size() * 2);
        for (size_t i = 0; i < m_size; ++i)
            slots[i] = std::move(m_slots[(m_head + i) & (m_slots.size() - 1)]);
        m_slots.swap(slots);
        m_head = 0;
    }

    std::vector<md_event> m_slots;  // a power of two long, or empty
    size_t m_head = 0;
    size_t m_size = 0;
};

// One module registration, the value of the module table.
struct md_module {
    std::string name;
    std::string bsid;
    std::string text1;  // always empty; the factory's third argument
    std::string note;
    std::string text2;  // always empty; the factory's fifth argument
    module_create_func create = nullptr;
};

// A handler of one kind of event, bound by the derived class.
typedef std::function<void(veksession*)> md_handler;

class vekmd {
public:
    vekmd();
    // Stops the dispatcher (destroy_server), then frees the members.
    virtual ~vekmd();
    vekmd(const vekmd&) = delete;
    vekmd& operator=(const vekmd&) = delete;

    virtual void onconnect(veksession* session) = 0;
    virtual void onaccept(veksession* session) = 0;
    virtual void onsend(veksession* session) = 0;
    virtual void onrecv(veksession* session) = 0;
    virtual void onclose(veksession* session) = 0;
    virtual void onmodule(veksession* session) = 0;
    virtual std::string& name() = 0;

    // Starts the workers, attaches to the transport, opens the listeners
    // (when both lists are non-empty) and starts the I/O threads last.
    // A worker serves from its start on, also while the rest of the start
    // goes on, and leaves only in destroy_server. On a failure everything
    // started here is stopped again.
    int create_server(const std::vector<std::string>& ipaddrs, const std::vector<uint16_t>& ports,
                      uint32_t worker_threads);
    // Stops the transport (I/O threads joined, listeners closed), then ends
    // and joins every worker. Queued events are dropped without callbacks.
    // Safe to call more than once.
    void destroy_server();
    // Queues one event; any thread.
    void post(veksession* session, int32_t na);
    // Opens one client session through the transport, on the caller's thread.
    veksession* create_client(const std::string& bsid, const std::string& target,
                              const std::string& host, uint16_t port, uint64_t context,
                              veksession* psession, bool pclosec, bool spare,
                              session_callback connect_callback,
                              session_callback finish_callback,
                              session_callback close_callback);
    // The first registration of a bsid wins.
    void add_module(const std::string& name, const std::string& bsid, const std::string& note,
                    module_create_func create);
    // Binds the module of bsid to the session (worker holding the session).
    int create_module(veksession* session, const std::string& bsid);

    vekbtp* btp() const { return m_btp; }
    vekntp* ntp() const { return m_ntp; }
    bool is_running() const { return m_running.load(); }
    // Events waiting in the queue (for tests and diagnostics).
    size_t queued();
    // Workers in the worker table.
    size_t worker_count() const { return m_workers.size(); }
    // Whether a sleeping worker keeps watch over the queue (see _wake_one);
    // for tests and diagnostics.
    bool is_watching() const { return m_watching.load(); }
    const std::map<std::string, md_module>& modules() const { return m_modules; }

    // Set by the registry before create_server; read by the workers afterwards.
    vekntp* m_ntp = nullptr;  // not owned
    vekbtp* m_btp = nullptr;  // not owned
    dbi_create_func m_rdbi_entry = nullptr;
    dbi_create_func m_ldbi_entry = nullptr;
    std::string m_rdbi_name;
    std::string m_ldbi_name;

protected:
    // The six handlers; bound by the derived class's constructor.
    md_handler m_onaccept;
    md_handler m_onconnect;
    md_handler m_onrecv;
    md_handler m_onsend;
    md_handler m_onclose;
    md_handler m_onmodule;

private:
    // What one worker keeps for its whole life.
    struct worker_state {
        vekcppbase::vekdbi* rdbi = nullptr;
        vekcppbase::vekdbi* ldbi = nullptr;
        bool circle_loaded = false;
        uint32_t circle_limit = 0;  // "empty.circle.limit.count"
        uint32_t circle_sleep = 0;  // "empty.circle.sleep.time", microseconds
    };

    int _create_worker_thread(uint32_t n);
    void _worker_thread(vekcppbase::vekdbi* rdbi, vekcppbase::vekdbi* ldbi,
                        boost::interprocess::interprocess_semaphore* start_sem,
                        bool* start_result);
    void _event_loop(worker_state& ws);
    // Takes one queued event's count for the calling worker, at once or
    // after sleeping on the event semaphore; returns without one only when
    // the dispatcher stops.
    void _wait_event();
    bool _stopping() const { return m_stopping.load(); }
    bool _take_pending();
    // Adds one event to the queue and counts it, waking no one.
    void _queue(veksession* session, int32_t na);
    // Wakes one sleeping worker when the waiting events need it.
    void _wake_one();
    void _handle_event(worker_state& ws, const md_event& ev);
    void _close_event(worker_state& ws, veksession* session);
    void _session_done(worker_state& ws, veksession* session);
    void _release(veksession* session);
    // Ends the calling worker's claim on the session, then queues the events
    // posted for the session while it was held.
    void _give_up_claim(veksession* session);
    // Sleeps the back-off, counts it; true while within the limit (an
    // over-limit circle writes its line).
    bool _empty_circle(worker_state& ws, veksession* session, int number, int32_t na);

    void _end_session(veksession* session);
    void _call_connect_callback(veksession* session);
    void _call_finish_callback(veksession* session);
    void _call_close_callback(veksession* session);
    void _call_callback(veksession* session, session_callback& stored);
    void _toclose_peer_session(veksession* session);
    static void _remove_module(veksession* session);

    spin_lock m_queue_lock;
    md_event_ring m_queue;  // under m_queue_lock
    // Worker thread to its database interfaces; the starting and stopping
    // thread only.
    std::map<boost::thread*, std::set<vekcppbase::vekdbi*>> m_workers;
    // Module table: written before create_server, read by workers afterwards.
    std::map<std::string, md_module> m_modules;
    // Queued events not yet taken by a worker, and events taken since the
    // start; atomic, any thread.
    std::atomic<int64_t> m_pending{0};
    std::atomic<uint64_t> m_taken{0};
    // Workers asleep (on m_event_sem, or the watcher on m_watch_sem), and
    // whether one of them keeps watch; atomic, any thread.
    std::atomic<int32_t> m_sleeping{0};
    std::atomic<bool> m_watching{false};
    // Workers started and not yet ended, and workers inside a session
    // callback; atomic, any thread.
    std::atomic<int32_t> m_worker_total{0};
    std::atomic<int32_t> m_in_callback{0};
    // Wake-ups of sleeping workers (see _wake_one), plus the wake-ups of a
    // stop; any thread.
    boost::interprocess::interprocess_semaphore m_event_sem{0};
    // Where the watching worker sleeps: posted by the stop, and by a post
    // that needs a worker when the watcher is the only one asleep.
    boost::interprocess::interprocess_semaphore m_watch_sem{0};
    // One count per worker that has left its loop.
    boost::interprocess::interprocess_semaphore m_exit_sem{0};
    // Set once the start has succeeded, cleared by the stop; atomic, any
    // thread.
    std::atomic<bool> m_running{false};
    // Set by the stop, cleared by a start before its first worker: the one
    // thing that makes a worker leave its loop. Workers start (and may be
    // woken, or keep watch) before the start has set m_running, so "not
    // running" must not read as "stop". Read by every worker between
    // events; atomic, any thread.
    std::atomic<bool> m_stopping{false};

public:
    // Events waiting per awake worker before another worker is woken, and
    // how long a watching worker sleeps at most (see _wake_one).
    static constexpr int64_t k_backlog_per_worker = 32;
    static constexpr int32_t k_watch_ms = 2;
};

}  // namespace vekcppnet
