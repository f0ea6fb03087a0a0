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

#include "vekmd/md_queue.h"
#include "veksession/veksession.h"
#include "vekmodule/vekmodule.h"

namespace boost {
class thread;
}
namespace vekcppbase {
class vekdbi;
}

namespace vekcppnet {

class vekntp;
class vekbtp;

// Database-interface factory: no arguments, null on failure.
typedef vekcppbase::vekdbi* (*dbi_create_func)();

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
    size_t queued() { return m_queue.size(); }
    // The queue with its waiting rules (for tests, diagnostics and tuning).
    md_queue& queue() { return m_queue; }
    // Workers in the worker table.
    size_t worker_count() const { return m_workers.size(); }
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
        md_queue::waiter waiter;    // where it sleeps while the queue is empty
    };

    int _create_worker_thread(uint32_t n);
    void _worker_thread(vekcppbase::vekdbi* rdbi, vekcppbase::vekdbi* ldbi,
                        boost::interprocess::interprocess_semaphore* start_sem,
                        bool* start_result);
    void _event_loop(worker_state& ws);
    void _handle_event(worker_state& ws, const md_event& ev);
    void _close_event(worker_state& ws, veksession* session);
    void _session_done(worker_state& ws, veksession* session);
    void _release(veksession* session);
    // Runs a released session's released_callback, taken out of the session
    // before its release; no session is claimed then.
    void _call_released_callback(const std::function<void()>& released);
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

    // The events, their lock and who is woken when; any thread.
    md_queue m_queue;
    // Worker thread to its database interfaces; the starting and stopping
    // thread only.
    std::map<boost::thread*, std::set<vekcppbase::vekdbi*>> m_workers;
    // Module table: written before create_server, read by workers afterwards.
    std::map<std::string, md_module> m_modules;
    // One count per worker that has left its loop.
    boost::interprocess::interprocess_semaphore m_exit_sem{0};
    // Set once the start has succeeded, cleared by the stop; atomic, any
    // thread. Workers start (and may take events) before the start has set
    // it, so what makes a worker leave its loop is the queue's close, which
    // the stop makes and a start undoes before its first worker.
    std::atomic<bool> m_running{false};
};

}  // namespace vekcppnet
