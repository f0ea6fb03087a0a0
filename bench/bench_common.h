#pragma once
// What the benchmark clients share: the workload they are given on the
// command line, the measurement of the process's own cost, and the one result
// line each client prints for the runner.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace kvbench {

// Chunk size of every send and receive, as the client module moves data.
const uint32_t chunk_size = 64000;

// One run of a client: sessions to 127.0.0.1:port, each doing rounds times
// (send send_len bytes, receive recv_len bytes exactly or at least), then
// closing with a reset; concurrency sessions live at once, a new one opened as
// soon as one ends, until sessions have ended.
struct workload {
    uint16_t port = 0;
    uint32_t concurrency = 1;
    uint64_t sessions = 1;
    uint64_t send_len = 0;
    uint64_t recv_len = 0;
    int recv_mode = 0;     // 0 exactly, 1 at least (the last chunk)
    uint32_t rounds = 1;   // >= 1
    uint32_t threads = 0;  // raw client: I/O contexts; 0 = one per core
    uint32_t idle_s = 0;   // after the run, seconds of idling whose CPU time is reported
    // Engine client: 1 runs the plan through kv_plan_run's headless runner
    // (sessions opened by its run loop) instead of from the close callback.
    uint32_t headless = 0;
};

// Reads "--name value" pairs into w; false with a message on a bad argument.
bool parse_workload(int argc, char** argv, workload& w, std::string& err);
// The same arguments as text, for the runner to start a client with.
std::string workload_args(const workload& w);

// Wall clock (steady, ns) and the CPU time of the whole process (all
// threads) at one moment.
struct usage {
    uint64_t wall_ns = 0;
    uint64_t user_us = 0;
    uint64_t sys_us = 0;
};
usage usage_now();
// Peak resident memory of the process so far, KiB.
uint64_t peak_rss_kb();
uint64_t steady_ns();

// What a client reports for its run (the workload part only: set-up and
// teardown are outside wall and CPU times).
struct result {
    uint64_t ok = 0;
    uint64_t failed = 0;
    uint64_t wall_ns = 0;
    uint64_t user_us = 0;
    uint64_t sys_us = 0;
    uint64_t maxrss_kb = 0;
    uint64_t session_ns_total = 0;  // sum of the session times of the successes
    uint64_t session_ns_max = 0;    // the longest of them
};
// Prints "result ok=.. failed=.. ..." on stdout and flushes.
void print_result(const result& r);
// Prints the result of a run measured from u0 to u1, with the peak memory.
void print_result(const usage& u0, const usage& u1, uint64_t ok, uint64_t failed,
                  uint64_t session_ns_total, uint64_t session_ns_max);
// Raises max to at least v; any thread.
void fold_max(std::atomic<uint64_t>& max, uint64_t v);
// Lets the process idle for w.idle_s seconds (none: returns at once) and
// prints "idle wall_ns=.. cpu_us=.." with the CPU time it spent meanwhile.
void measure_idle(const workload& w);
// Parses a line of print_result (or any "word k=v k=v" line) into its pairs.
std::map<std::string, std::string> parse_pairs(const std::string& line);

}  // namespace kvbench
