#pragma once
// A test run without a window, done as the desktop client does it: the
// plan's sessions are opened through the service registry with the load-test
// business-service id and a close callback that counts and times them, and
// the concurrency is topped up by the client's timer rules until the plan's
// mode says the run is over.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/util_netsrv.h"
#include "util/util_test_project.h"
#include "veknetsrv/veknetsrv.h"
#include "veksession/veksession.h"

namespace kvtools {

// What the client's statistics list shows of a run, read at one moment.
struct run_stats {
    double elapsed_s = 0;  // since the run started
    uint32_t live = 0;     // client sessions open now, as the transport counts them
    uint32_t opened = 0;   // sessions the run opened (one being asked for counts)
    uint32_t succeeded = 0;
    uint32_t failed = 0;
    uint64_t min_ns = 0;  // session times of the successes; 0 when none
    uint64_t max_ns = 0;
    uint64_t total_ns = 0;
};

// The failed sessions of one error code: how many, and the reason the first
// of them gave (its error text, or when it has none, as for a failure of the
// session's module, the first line the session logged).
struct failure_kind {
    int32_t errcode = 0;
    std::string errstr;      // the session's error text, as its closing log line has it
    std::string first_line;  // the message of the session's first log line ("" when none)
    uint32_t count = 0;
};

class headless_run {
public:
    // id: the started service of netsrv that opens the sessions
    // ("netsrv.ntp.tcp" of the engine's own registry).
    explicit headless_run(const std::string& id,
                          vekcppnet::veknetsrv* netsrv = kelvadorin::util_netsrv::instance());

    // Opens the first sessions of pj (to its address and port), then tops up
    // at every session end and at least every tick, until the plan's mode
    // is satisfied: fixed count, when that many sessions have ended; fixed
    // time, when the minutes are over and every session it opened has
    // ended. The sessions in flight are the run's own count (opened minus
    // ended), not the transport's, which still holds a session for a moment
    // after its end has been counted: so a top-up at a session's end sees
    // that session gone, and the plan's concurrency holds between ticks. A
    // session's end opens its replacement itself, on the dispatcher's
    // worker, so that no wake-up of the run's thread stands between the two;
    // the run's thread tops up whatever that left short. In fixed-count
    // mode the run opens at most the plan's count in all. 0 then; 1 when
    // request_stop came first; -1 when the target's name does not resolve
    // (it is looked up once, here, on the calling thread), a session cannot
    // be opened at the start, or limit passes first. The caller starts and stops the service;
    // the plan must be the current plan of the engine.
    int run(const kelvadorin::test_project& pj, std::chrono::milliseconds tick,
            std::chrono::milliseconds limit);

    // Looks a target given by name up (host, port, the endpoints found); the
    // error, if any, is the result. The system's resolver unless replaced;
    // set before run.
    typedef std::function<boost::system::error_code(const std::string& host, uint16_t port,
                                                    boost::asio::ip::tcp::resolver::results_type& found)>
        host_lookup;
    void set_host_lookup(host_lookup lookup);

    // Ends run (or the next one) at its next wake-up, which this call causes.
    // Any thread.
    void request_stop();

    // Called by run on its own thread every period while the run lasts,
    // first one period after the start. Set before run.
    void set_progress(std::function<void()> progress, std::chrono::milliseconds period);

    // The counts, times and live sessions now. Any thread.
    run_stats stats();
    // One entry per error code seen, in the order first seen. Any thread.
    std::vector<failure_kind> failures();

    // The close callback: counts a success (error code 0, its time folded
    // into shortest, longest and total) or a failure under its error code.
    // Dispatcher workers.
    void on_session_end(vekcppnet::veksession* parent, vekcppnet::veksession* session);

    // Atomic, any thread.
    std::atomic<uint32_t> m_succeeded{0};
    std::atomic<uint32_t> m_failed{0};
    std::atomic<uint64_t> m_min_ns{0};  // 0: no success yet
    std::atomic<uint64_t> m_max_ns{0};
    std::atomic<uint64_t> m_total_ns{0};
    // Sessions the run opened. Counted (reserved) before the registry is
    // asked, since the session's end may be counted on a worker before the
    // ask returns, and taken back when the registry gives none; so it is
    // never below the ends counted. Any thread, through _reserve.
    std::atomic<uint32_t> m_opened{0};

private:
    // What a run needs of its plan, fixed for the run; shared with the
    // session ends that open replacements.
    struct run_plan {
        std::string ipaddr;
        uint16_t port = 0;
        uint32_t concurrent = 0;
        bool fixed_time = false;
        uint32_t tvalue = 0;
        int64_t time_over_ns = 0;  // steady clock: the fixed time's end
        // The target's endpoints when ipaddr is a name, looked up once at the
        // start; empty for an address.
        boost::asio::ip::tcp::resolver::results_type endpoints;
    };
    // Opens the replacement of a session that is ending, when the plan
    // wants one; called by on_session_end before it counts the end.
    void _replace();
    // Counts one more session opened when the plan allows it: fewer than its
    // concurrency in flight (not counting `ending` sessions whose ends are
    // being handled), and in fixed-count mode fewer than its count opened.
    // One compare-and-swap, so threads that open at once never pass either
    // limit. Any thread.
    bool _reserve(const run_plan& p, uint32_t ending);
    // One client session to the plan's target, reserved already; false
    // (and the reservation taken back) when the registry gives none.
    bool _open(const run_plan& p);
    // The run loop's top-up; false when a session could not be opened.
    bool _top_up(const run_plan& p, bool over_time);
    uint32_t _live();
    // Sessions opened whose end has not been counted yet. The run's thread.
    uint32_t _in_flight();
    // Ends counted, successes and failures.
    uint32_t _ended();

    std::string m_id;
    vekcppnet::veknetsrv* m_netsrv;
    std::atomic<bool> m_stop{false};  // any thread
    // Steady-clock nanoseconds of the run's start, 0 before; any thread.
    std::atomic<int64_t> m_start_ns{0};
    // The plan of the run under way, null outside run; read and written
    // through std::atomic_load and std::atomic_store, any thread.
    std::shared_ptr<const run_plan> m_plan;
    host_lookup m_lookup;               // the run's thread only
    std::function<void()> m_progress;  // the run's thread only
    std::chrono::milliseconds m_progress_period{1000};
    // Pairs with m_ended for the run loop's waits, and guards m_failures.
    std::mutex m_lock;
    std::condition_variable m_ended;
    std::vector<failure_kind> m_failures;  // under m_lock
};

}  // namespace kvtools
