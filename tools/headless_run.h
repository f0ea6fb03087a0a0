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
#include <mutex>
#include <string>

#include "util/util_test_project.h"
#include "veksession/veksession.h"

namespace kvtools {

class headless_run {
public:
    // id: the started service that opens the sessions ("netsrv.ntp.tcp").
    explicit headless_run(const std::string& id);

    // Opens the first sessions of pj (to its address and port), then tops up
    // at every session end and at least every tick, until the plan's mode
    // is satisfied: fixed count, when that many sessions have ended; fixed
    // time, when the minutes are over and no session is live. 0 then; -1
    // when a session cannot be opened at the start or limit passes first.
    // The caller starts and stops the service; the plan must be the current
    // plan of the engine.
    int run(const kelvadorin::test_project& pj, std::chrono::milliseconds tick,
            std::chrono::milliseconds limit);

    // The close callback: counts a success (error code 0, its time folded
    // into shortest, longest and total) or a failure. Dispatcher workers.
    void on_session_end(vekcppnet::veksession* parent, vekcppnet::veksession* session);

    // Atomic, any thread.
    std::atomic<uint32_t> m_succeeded{0};
    std::atomic<uint32_t> m_failed{0};
    std::atomic<uint64_t> m_min_ns{0};  // 0: no success yet
    std::atomic<uint64_t> m_max_ns{0};
    std::atomic<uint64_t> m_total_ns{0};

private:
    // One client session to the plan's target; false when the registry gives none.
    bool _open(const kelvadorin::test_project& pj);
    // The timer's top-up rule; false when a session could not be opened.
    bool _top_up(const kelvadorin::test_project& pj, bool over_time);
    uint32_t _live();

    std::string m_id;
    std::mutex m_lock;  // pairs with m_ended for the run loop's waits
    std::condition_variable m_ended;
};

}  // namespace kvtools
