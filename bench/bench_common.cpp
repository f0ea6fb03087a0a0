/*
 * Shared helpers for the benchmark clients: parse_workload checks "--name value" arguments into a
 * workload, and workload_args writes them back as text for the runner. usage_now and peak_rss_kb
 * read the process's wall clock, CPU time and memory. The result printers turn two usage readings
 * and the session counters into one flushed "result k=v ..." line. parse_pairs turns such a line
 * back into a map.
 */
#include "bench/bench_common.h"

#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace kvbench {

namespace {

bool to_u64(const char* text, uint64_t& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // Clear errno first so an ERANGE seen afterwards can only come from this strtoull call.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Rejects text with anything after the digits (e.g. "12x") and text that starts with '-'.
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    out = v;
    return true;
}

uint64_t tv_us(const timeval& tv) {
    // For example, 2 s and 500 µs gives 2000500.
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace

bool parse_workload(int argc, char** argv, workload& w, std::string& err) {
    // Arguments come in name/value pairs from argv[1] on. A name given twice keeps its last value.
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            err = "missing value for " + name;
            return false;
        }
        uint64_t v = 0;
        if (!to_u64(argv[i + 1], v)) {
            err = "not a number for " + name + ": " + argv[i + 1];
            return false;
        }
        // A known name whose value is out of its range falls through to the final else. For
        // example, "--port 0" is reported as out of range.
        if (name == "--port" && v > 0 && v <= 65535)
            w.port = static_cast<uint16_t>(v);
        else if (name == "--concurrency" && v > 0 && v <= 100000)
            w.concurrency = static_cast<uint32_t>(v);
        else if (name == "--sessions" && v > 0)
            w.sessions = v;
        else if (name == "--send")
            w.send_len = v;
        else if (name == "--recv")
            w.recv_len = v;
        else if (name == "--recv-mode" && v <= 1)
            w.recv_mode = static_cast<int>(v);
        else if (name == "--rounds" && v > 0 && v <= 0x7FFFFFFF)
            w.rounds = static_cast<uint32_t>(v);
        else if (name == "--threads" && v <= 1024)
            w.threads = static_cast<uint32_t>(v);
        else if (name == "--idle" && v <= 3600)
            w.idle_s = static_cast<uint32_t>(v);
        else if (name == "--headless" && v <= 1)
            w.headless = static_cast<uint32_t>(v);
        else {
            err = "unknown argument or value out of range: " + name + " " + argv[i + 1];
            return false;
        }
    }
    // port starts at 0 and 0 is rejected above, so 0 here means --port was never given.
    if (w.port == 0) {
        err = "--port is required";
        return false;
    }
    return true;
}

std::string workload_args(const workload& w) {
    std::ostringstream o;
    o << "--port " << w.port << " --concurrency " << w.concurrency << " --sessions " << w.sessions
      << " --send " << w.send_len << " --recv " << w.recv_len << " --recv-mode " << w.recv_mode
      << " --rounds " << w.rounds;
    // These three are written only when nonzero. Their defaults are 0, so parse_workload reading
    // this text back gives the same workload.
    if (w.threads) o << " --threads " << w.threads;
    if (w.idle_s) o << " --idle " << w.idle_s;
    if (w.headless) o << " --headless " << w.headless;
    return o.str();
}

uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

usage usage_now() {
    usage u;
    u.wall_ns = steady_ns();
    rusage ru;
    std::memset(&ru, 0, sizeof ru);
    // If getrusage fails, the CPU fields stay 0 and only wall_ns is set.
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        u.user_us = tv_us(ru.ru_utime);
        u.sys_us = tv_us(ru.ru_stime);
    }
    return u;
}

uint64_t peak_rss_kb() {
    rusage ru;
    std::memset(&ru, 0, sizeof ru);
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Zeroed beforehand and returned as read. On failure the result is 0.
    return static_cast<uint64_t>(ru.ru_maxrss);
}

void print_result(const result& r) {
    std::printf("result ok=%" PRIu64 " failed=%" PRIu64 " wall_ns=%" PRIu64 " user_us=%" PRIu64
                " sys_us=%" PRIu64 " maxrss_kb=%" PRIu64 " session_ns_total=%" PRIu64
                " session_ns_max=%" PRIu64 "\n",
                r.ok, r.failed, r.wall_ns, r.user_us, r.sys_us, r.maxrss_kb, r.session_ns_total,
                r.session_ns_max);
    // Flushes at once, so a runner reading a pipe sees the line without waiting for exit.
    std::fflush(stdout);
}

void print_result(const usage& u0, const usage& u1, uint64_t ok, uint64_t failed,
                  uint64_t session_ns_total, uint64_t session_ns_max) {
    result r;
    r.ok = ok;
    r.failed = failed;
    // The differences assume u1 was taken after u0.
    r.wall_ns = u1.wall_ns - u0.wall_ns;
    r.user_us = u1.user_us - u0.user_us;
    r.sys_us = u1.sys_us - u0.sys_us;
    // This is the peak at printing time, not only the peak between u0 and u1.
    r.maxrss_kb = peak_rss_kb();
    r.session_ns_total = session_ns_total;
    r.session_ns_max = session_ns_max;
    print_result(r);
}

void fold_max(std::atomic<uint64_t>& max, uint64_t v) {
    uint64_t cur = max.load(std::memory_order_relaxed);
    // On failure, compare_exchange_weak reloads cur. The loop ends once the store succeeds or
    // another thread has stored a value not below v. For example, with max 5: v 7 stores 7, but if
    // 9 lands first the loop stops with 9.
    while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void measure_idle(const workload& w) {
    if (!w.idle_s) return;
    const usage u0 = usage_now();
    std::this_thread::sleep_for(std::chrono::seconds(w.idle_s));
    const usage u1 = usage_now();
    std::printf("idle wall_ns=%" PRIu64 " cpu_us=%" PRIu64 "\n", u1.wall_ns - u0.wall_ns,
                (u1.user_us + u1.sys_us) - (u0.user_us + u0.sys_us));
    std::fflush(stdout);
}

std::map<std::string, std::string> parse_pairs(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        // Words without '=' are skipped, such as the leading "result".
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so a value may itself contain '='. A repeated key keeps
        // its last value.
        out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

}  // namespace kvbench
