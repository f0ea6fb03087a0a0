#pragma once
// A test run without a window, done as the desktop client does it: the
// plan's sessions are opened through the service registry with the load-test
// business-service id and a close callback that counts and times them, and
// the concurrency is topped up until the plan's mode says the run is over.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/util_netsrv.h"
#include "util/util_test_project.h"
#include "veknetsrv/veknetsrv.h"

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

// The failed sessions of one kind: one error code and one reason (the
// session's error text, or when it has none, as for a failure of the
// session's module, the first line the session logged).
struct failure_kind {
    int32_t errcode = 0;
    std::string errstr;      // the session's error text, as its closing log line has it
    std::string first_line;  // the message of the session's first log line ("" when none)
    uint32_t count = 0;
    // A kind of reasons that differ only in numbers (per-session detail, as
    // a received length), merged once several such reasons had a kind each:
    // the texts above have '#' for every number that differed.
    bool merged = false;
    // The kind of every reason beyond the most kinds kept: its texts are
    // empty and errcode 0.
    bool others = false;
    // For add_failure: the reason with one mark for each number (a run of
    // digits, or an address as %p prints it), and the numbers of a merged
    // kind ("#" where they differed).
    std::string shape;
    std::vector<std::string> numbers;
};

// Counts one failed session into kinds, in the order first seen: a session
// of the same code and the same reason counts where that one does. Reasons
// that differ only in numbers keep a kind each up to k_same_shape_kinds;
// further ones share one merged kind. Past k_most_kinds kinds, further
// reasons share the others' kind. The counts add up to the failures counted.
void add_failure(std::vector<failure_kind>& kinds, int32_t errcode, const std::string& errstr,
                 const std::string& first_line);
// The same, with the session's first line given by first_line_of, called
// only when it is needed.
void add_failure(std::vector<failure_kind>& kinds, int32_t errcode, const std::string& errstr,
                 const std::function<std::string()>& first_line_of);
const size_t k_same_shape_kinds = 3;
const size_t k_most_kinds = 20;

class headless_run {
public:
    // id: the started service of netsrv that opens the sessions
    // ("netsrv.ntp.tcp" of the engine's own registry).
    explicit headless_run(const std::string& id,
                          vekcppnet::veknetsrv* netsrv = kelvadorin::util_netsrv::instance());

    // Opens the first sessions of pj (to its address and port), then tops up
    // until the plan's mode is satisfied: fixed count, when that many
    // sessions have ended; fixed time, when the minutes are over and every
    // session it opened has ended.
    //
    // A session's replacement is opened by the worker that releases it,
    // once its connection is closed, so that no wake-up of the run's thread
    // stands between the two and the target never sees more connections of
    // the run than the plan's concurrency: the sessions that count against
    // it are those opened and not yet released. The run's thread tops up
    // whatever that left short (an open that failed), at every session end
    // and at least every tick. In fixed-count mode the run opens at most the
    // plan's count in all.
    //
    // 0 then; 1 when request_stop came first; -1 when the target's name
    // does not resolve (it is looked up once, here, on the calling thread),
    // a session cannot be opened at the start, or limit passes first. When
    // it returns, no replacement is being opened and none can be any more;
    // sessions still in flight go on until the caller stops the service,
    // which it started. The plan must be the current plan of the engine.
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
    // The kinds of the failed sessions, as add_failure counts them. Any
    // thread.
    std::vector<failure_kind> failures();

private:
    struct state;
    // The counts and the plan of the run, shared with the callbacks of its
    // sessions: those may still run after run returns, until the service
    // stops, even when this object is gone by then.
    std::shared_ptr<state> m_state;
    host_lookup m_lookup;              // the run's thread only
    std::function<void()> m_progress;  // the run's thread only
    std::chrono::milliseconds m_progress_period{1000};
};

}  // namespace kvtools
