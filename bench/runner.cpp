// Runs the benchmark scenarios, the engine client and the raw client
// alternately, each in a process of its own against targets in a third, and
// prints markdown tables of medians and ratios, and the goals they meet.
//   kvbench [--quick] [--reps N] [--only name,name] [--all] [--no-iperf]
// Scenarios run by default: short1 short5 short50 (connect, one round trip,
// close), rt1 rt10 rt50 rt100 (long sessions of round trips), idle (the
// engine's CPU time over 10 s of idling after a load). With --all or by
// name also: send recv (bulk transfers), churn (short sessions at 100).
// Also by default, engine only: headless1 headless50 (the short sessions run
// by kv_plan_run's headless runner, where each session, once released with
// its connection closed, opens its replacement and the run loop tops up the
// rest).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace {

// Directory of this executable, set by main before anything is spawned; the paths of the target,
// engine and raw binaries are all built from it.
std::string g_bin_dir;

// Resolves the /proc/self/exe link and keeps the part before the last slash, so "/opt/b/kvbench"
// gives "/opt/b". readlink does not add a terminating NUL, so one byte of the buffer is kept free
// and set here. If the link can't be read, or there is no slash, the result is ".".
std::string self_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// True when the path exists and the real user may execute it; used to detect the engine binary and
// to search PATH.
bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Splits on runs of whitespace with no quoting, so a word containing spaces becomes several words;
// blank text gives an empty vector.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// ------------------------------------------------------------ child processes

struct child {
    // A pid of -1 means no process; finish only signals and reaps when pid is positive.
    pid_t pid = -1;
    int in = -1;   // its stdin (write end), or -1
    int out = -1;  // its stdout (read end)
};

// Starts argv with its stdout on a pipe (and its stdin on one when
// want_stdin); stderr stays ours.
bool spawn(const std::vector<std::string>& argv, bool want_stdin, child& c) {
    // Both pipes are made close-on-exec, so the child keeps only the ends that dup2 copies onto fd
    // 0 and 1 (dup2 clears the flag on the copy). inp stays {-1, -1} when no stdin pipe is wanted.
    int outp[2], inp[2] = {-1, -1};
    if (pipe2(outp, O_CLOEXEC) != 0) return false;
    if (want_stdin && pipe2(inp, O_CLOEXEC) != 0) {
        close(outp[0]);
        close(outp[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) return false;
    // In the child, stdin is either the pipe or /dev/null, so a client never reads the runner's
    // terminal.
    if (pid == 0) {
        dup2(outp[1], 1);
        if (want_stdin)
            dup2(inp[0], 0);
        else {
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a full path (callers build it from
        // g_bin_dir or find_in_path). _exit on failure skips the stdio buffers copied from the
        // parent, and the parent then sees end-of-file on the pipe.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must close its copy of the write end; otherwise read_line would never see
    // end-of-file when the child exits and would wait out its whole timeout.
    close(outp[1]);
    c.pid = pid;
    c.out = outp[0];
    if (want_stdin) {
        // The child's read end of its stdin pipe is closed here, so the child sees end-of-file
        // once finish closes c.in.
        close(inp[0]);
        c.in = inp[1];
    }
    return true;
}

// Reads one line from fd within timeout_ms; false at the end or the deadline.
bool read_line(int fd, std::string& line, int timeout_ms, std::string& pending) {
    // The deadline is fixed once, so timeout_ms bounds the whole wait for this line, not each
    // read. pending holds bytes read past the last newline; callers must pass the same string on
    // every call for one fd, or those bytes are lost.
    const uint64_t deadline = kvbench::steady_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
    for (;;) {
        // A complete line already buffered is returned without polling.
        const auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        const uint64_t now = kvbench::steady_ns();
        if (now >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        // Milliseconds are rounded down and then 1 is added, so poll never gets 0 while time
        // remains: 0.4 ms left becomes a 1 ms wait.
        const int left = static_cast<int>((deadline - now) / 1000000u) + 1;
        const int r = poll(&p, 1, left);
        // An interrupted poll retries with the remaining time recomputed from the same deadline.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        // At end-of-file, a last fragment without a newline stays in pending and is never returned
        // as a line.
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// Closes stdin first, so a child waiting on it sees end-of-file. It kills only when asked, then
// blocks in waitpid until the child exits. The reset makes a second call on the same child do
// nothing.
void finish(child& c, bool kill_it) {
    if (c.in >= 0) close(c.in);
    if (kill_it && c.pid > 0) kill(c.pid, SIGKILL);
    if (c.out >= 0) close(c.out);
    if (c.pid > 0) {
        int st = 0;
        waitpid(c.pid, &st, 0);
    }
    c = child();
}

// Runs argv to its end (at most timeout_s) and returns its "result" line's
// pairs; empty when it failed.
std::map<std::string, std::string> run_client(const std::vector<std::string>& argv, int timeout_s) {
    child c;
    if (!spawn(argv, false, c)) return {};
    std::string line, pending;
    std::map<std::string, std::string> res;
    const uint64_t deadline = kvbench::steady_ns() + static_cast<uint64_t>(timeout_s) * 1000000000u;
    bool timed_out = false;
    for (;;) {
        const uint64_t now = kvbench::steady_ns();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        // The remaining time is passed in whole milliseconds. When reading stops, the clock is
        // checked again to tell a deadline from an ordinary end-of-file.
        if (!read_line(c.out, line, static_cast<int>((deadline - now) / 1000000u), pending)) {
            timed_out = kvbench::steady_ns() >= deadline;
            break;
        }
        if (line.compare(0, 7, "result ") == 0) {
            auto kv = kvbench::parse_pairs(line);
            // map::insert keeps the first value when a key appears on several result lines.
            res.insert(kv.begin(), kv.end());
        } else if (line.compare(0, 5, "idle ") == 0) {
            for (auto& kv : kvbench::parse_pairs(line)) res["idle_" + kv.first] = kv.second;
        }
    }
    if (timed_out) std::fprintf(stderr, "kvbench: %s took longer than %d s, stopped\n", argv[0].c_str(), timeout_s);
    // A client that ran past its deadline is killed before reaping; otherwise waitpid would wait
    // for it. Pairs read before the deadline are still returned.
    finish(c, timed_out);
    return res;
}

// ------------------------------------------------------------ the target process

struct target {
    // The stdin pipe carries requests to the target, and its stdout carries the replies.
    child proc;
    // start and cpu_us both read proc.out, so they share this buffer to avoid losing bytes read
    // past a line.
    std::string pending;
    // Ports by target name ("echo", "sink", "source"); main looks them up with operator[], which
    // gives 0 for a name that was never announced.
    std::map<std::string, uint16_t> ports;

    // Reads "name port" lines, each within 10 s, until "ready". Lines of any other word count are
    // ignored. It succeeds only if exactly three distinct names were announced by then.
    bool start(uint64_t source_bytes) {
        if (!spawn({g_bin_dir + "/kvbench_target", "--source-bytes", std::to_string(source_bytes)}, true, proc))
            return false;
        std::string line;
        while (read_line(proc.out, line, 10000, pending)) {
            if (line == "ready") return ports.size() == 3;
            const auto w = split_words(line);
            // atoi yields 0 for text that is not a number.
            if (w.size() == 2) ports[w[0]] = static_cast<uint16_t>(std::atoi(w[1].c_str()));
        }
        return false;
    }
    // CPU time of the target so far, µs.
    uint64_t cpu_us() {
        const char q[] = "usage\n";
        if (write(proc.in, q, sizeof q - 1) != static_cast<ssize_t>(sizeof q - 1)) return 0;
        std::string line;
        if (!read_line(proc.out, line, 10000, pending)) return 0;
        auto kv = kvbench::parse_pairs(line);
        return std::strtoull(kv["user_us"].c_str(), nullptr, 10) +
               std::strtoull(kv["sys_us"].c_str(), nullptr, 10);
    }
    // No kill: finish closes the pipes and waits in waitpid for the target to exit.
    void stop() { finish(proc, false); }
};

// ------------------------------------------------------------ scenarios

struct run_values {
    // Keys are the names that metrics_of fills in and the tables read back.
    std::map<std::string, double> metric;  // metric name -> value of this run
    // Set when the client gave no pairs, reported a failed session, or finished fewer sessions
    // than planned.
    bool failed = false;                   // a failed session or a broken run
};

// One benchmark: its workload, which target it runs against, and whether it is selected by
// default.
struct scenario {
    std::string name;     // for --only
    std::string title;    // first column
    // The key into target::ports.
    std::string target;   // echo, sink, source
    // Turned into client arguments by kvbench::workload_args, after main sets its port.
    kvbench::workload w;
    bool by_default = true;  // run without --all or --only
    // The raw client is skipped for this scenario.
    bool engine_only = false;
    // Limit for each client run, enforced by run_client.
    int timeout_s = 300;
};

// A missing key gives 0.0, and so does text that strtod can't parse.
double num(const std::map<std::string, std::string>& kv, const char* key) {
    auto it = kv.find(key);
    return it == kv.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

// Derives the metrics of one client run.
run_values metrics_of(const scenario& s, const std::map<std::string, std::string>& kv, double target_cpu_us) {
    run_values v;
    if (kv.empty()) {
        v.failed = true;
        return v;
    }
    const double ok = num(kv, "ok"), failed = num(kv, "failed");
    const double wall_s = num(kv, "wall_ns") / 1e9;
    const double cpu_us = num(kv, "user_us") + num(kv, "sys_us");
    // A run counts as failed if any session failed, or if fewer sessions succeeded than the
    // workload planned.
    v.failed = failed > 0 || ok < static_cast<double>(s.w.sessions);
    v.metric["wall_s"] = wall_s;
    v.metric["cpu_s"] = cpu_us / 1e6;
    v.metric["cpu_share"] = wall_s > 0 ? cpu_us / 1e6 / wall_s : 0;  // cores busy
    v.metric["target_cpu_share"] = wall_s > 0 ? target_cpu_us / 1e6 / wall_s : 0;
    v.metric["maxrss_mib"] = num(kv, "maxrss_kb") / 1024.0;
    v.metric["mean_session_ms"] = ok > 0 ? num(kv, "session_ns_total") / ok / 1e6 : 0;
    v.metric["max_session_ms"] = num(kv, "session_ns_max") / 1e6;
    // A session's time divided by its round trips, averaged over sessions.
    v.metric["us_per_rt"] = ok > 0 ? num(kv, "session_ns_total") / ok / s.w.rounds / 1e3 : 0;
    const double rts = ok * s.w.rounds;
    v.metric["cpu_us_per_rt"] = rts > 0 ? cpu_us / rts : 0;
    v.metric["target_cpu_us_per_rt"] = rts > 0 ? target_cpu_us / rts : 0;
    v.metric["target_cpu_us_per_session"] = ok > 0 ? target_cpu_us / ok : 0;
    // Only runs whose client printed an idle line get the idle metrics.
    if (kv.count("idle_cpu_us")) {
        v.metric["idle_cpu_ms"] = num(kv, "idle_cpu_us") / 1e3;
        v.metric["idle_s"] = num(kv, "idle_wall_ns") / 1e9;
    }
    v.metric["rt_per_s"] = wall_s > 0 ? rts / wall_s : 0;
    // Payload bytes both ways over all successful sessions and rounds. cpu_s_per_gib divides by
    // 2^30 bytes.
    const double bytes = ok * static_cast<double>(s.w.send_len + s.w.recv_len) * s.w.rounds;
    v.metric["gbit_per_s"] = wall_s > 0 ? bytes * 8 / wall_s / 1e9 : 0;
    v.metric["cpu_s_per_gib"] = bytes > 0 ? cpu_us / 1e6 / (bytes / 1073741824.0) : 0;
    v.metric["sessions_per_s"] = wall_s > 0 ? ok / wall_s : 0;
    v.metric["cpu_us_per_session"] = ok > 0 ? cpu_us / ok : 0;
    // Sessions in flight on average: the sessions' times over the run's.
    v.metric["in_flight"] = wall_s > 0 ? num(kv, "session_ns_total") / 1e9 / wall_s : 0;
    return v;
}

// Works on a copy so the caller's order is kept. With an even count it averages the two middle
// values: {3, 1, 2, 5} gives (2 + 3) / 2 = 2.5. An empty input gives NAN, which fmt prints as a
// dash.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// All runs of one scenario for each client, in the order they were made.
struct outcome {
    std::vector<run_values> engine, raw;
};

// Runs that lack the metric are skipped; a run whose client gave no pairs has none. The median is
// therefore over the runs that produced the metric, and is NAN if none did.
double med(const std::vector<run_values>& runs, const std::string& metric) {
    std::vector<double> v;
    for (auto& r : runs) {
        auto it = r.metric.find(metric);
        if (it != r.metric.end()) v.push_back(it->second);
    }
    return median(v);
}

bool any_failed(const std::vector<run_values>& runs) {
    for (auto& r : runs)
        if (r.failed) return true;
    return false;
}

// ------------------------------------------------------------ iperf3

uint16_t free_port() {
    // Binding loopback to port 0 lets the kernel pick an unused port, which is read back with
    // getsockname. The socket is then closed so iperf3 can bind that port. The result is 0 on any
    // failure, and the caller treats that as no measurement.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Falls back to "/usr/bin:/bin" when PATH is unset. Empty entries are skipped, and the first
    // directory holding an executable of that name wins.
    std::istringstream in(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
    return "";
}

// Loopback throughput from iperf3 (one stream, seconds long) under the given
// congestion control ("" for the system's default), Gbit/s; NAN without it.
double iperf3_gbit(const std::string& iperf3, const std::string& cc, int seconds) {
    const uint16_t port = free_port();
    if (!port) return NAN;
    child server;
    // -1 makes the server serve one test and then exit. --forceflush gets each line of its output
    // through the pipe as soon as it is written, so the banner can be awaited here.
    if (!spawn({iperf3, "-s", "-1", "--forceflush", "-B", "127.0.0.1", "-p", std::to_string(port)}, false, server)) return NAN;
    std::string line, pending;
    // The server prints its banner once it listens.
    bool listening = false;
    // Each line is awaited for up to 5 s. The server's end-of-file or silence ends the wait with
    // listening false.
    while (read_line(server.out, line, 5000, pending))
        if (line.find("listening") != std::string::npos) {
            listening = true;
            break;
        }
    double gbit = NAN;
    if (listening) {
        std::vector<std::string> argv = {iperf3, "-c", "127.0.0.1", "-p", std::to_string(port),
                                         "-t", std::to_string(seconds), "-J"};
        if (!cc.empty()) {
            argv.push_back("-C");
            argv.push_back(cc);
        }
        child client;
        if (spawn(argv, false, client)) {
            // The whole JSON report is collected until the client exits, allowing 10 s more than
            // the test per line.
            std::string all, l, p;
            while (read_line(client.out, l, (seconds + 10) * 1000, p)) all += l + "\n";
            finish(client, false);
            // "sum_received": { ... "bits_per_second": N ... }
            const auto at = all.find("\"sum_received\"");
            if (at != std::string::npos) {
                const auto b = all.find("\"bits_per_second\"", at);
                if (b != std::string::npos) {
                    const auto colon = all.find(':', b);
                    // strtod skips the whitespace after the colon. The first bits_per_second after
                    // "sum_received" is taken, converted from bit/s to Gbit/s.
                    gbit = std::strtod(all.c_str() + colon + 1, nullptr) / 1e9;
                }
            }
        }
    }
    // The server is killed if it never listened or no figure was parsed. Otherwise it is just
    // reaped, because -1 lets it exit after the one test.
    finish(server, !listening || std::isnan(gbit));
    return gbit;
}

// ------------------------------------------------------------ the table

std::string fmt(double v, int prec) {
    // NAN prints as an en dash, which marks a client or scenario that has no value.
    if (std::isnan(v)) return "–";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

// Returns the first line only; a missing file gives an empty string, which the header prints as
// "?".
std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

}  // namespace

// Parses options, builds the scenario list, and starts one target for all runs. It runs each
// selected scenario reps times per client and stops the target. It may then measure the loopback
// limit with iperf3, and finally prints the tables and goals from the medians.
int main(int argc, char** argv) {
    bool quick = false, no_iperf = false, all = false;
    int reps = 5;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--no-iperf")
            no_iperf = true;
        else if (a == "--all")
            all = true;
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) {
            std::istringstream in(argv[++i]);
            std::string n;
            while (std::getline(in, n, ',')) only.insert(n);
        } else {
            std::fprintf(stderr,
                         "usage: kvbench [--quick] [--reps N] [--all] [--no-iperf]\n"
                         "               [--only short1,short5,short50,headless1,headless50,rt1,rt10,rt50,"
                         "rt100,idle,send,recv,churn]\n");
            return 2;
        }
    }
    // Ignoring SIGPIPE makes a write to a child that has gone fail with EPIPE instead of ending
    // the runner; cpu_us then returns 0.
    signal(SIGPIPE, SIG_IGN);
    g_bin_dir = self_dir();
    const std::string engine_bin = g_bin_dir + "/kvbench_engine", raw_bin = g_bin_dir + "/kvbench_raw";
    // Without the engine binary only raw runs are made, and engine_only scenarios produce no
    // results at all.
    const bool have_engine = executable(engine_bin);

    // The same size is passed to the target at start with --source-bytes, as well as to the bulk
    // scenarios.
    const uint64_t bulk = quick ? (256ull << 20) : (1ull << 30);
    const char* bulk_name = quick ? "256 MiB" : "1 GiB";
    std::vector<scenario> scenarios;
    // Short sessions: connect, 100 bytes each way, close; 400 sessions per
    // unit of concurrency, the next opened as soon as one ends.
    auto short_sessions = [&](const char* name, uint32_t conc) {
        scenario s;
        s.name = name;
        s.title = "short sessions c=" + std::to_string(conc);
        s.target = "echo";
        s.w.concurrency = conc;
        // For example, short50 in a full run has 400 × 50 = 20000 sessions, and 5000 in a quick
        // run.
        s.w.sessions = static_cast<uint64_t>(quick ? 100 : 400) * conc;
        s.w.send_len = 100;
        s.w.recv_len = 100;
        scenarios.push_back(s);
    };
    // Long sessions: one per unit of concurrency, thousands of round trips
    // each, so that start-up does not count.
    auto long_sessions = [&](const char* name, uint32_t conc, uint32_t rounds) {
        scenario s;
        s.name = name;
        s.title = "round trips c=" + std::to_string(conc);
        s.target = "echo";
        s.w.concurrency = conc;
        s.w.sessions = conc;
        s.w.send_len = 100;
        s.w.recv_len = 100;
        // A quick run makes a quarter of the round trips: rt1 then has 5000 instead of 20000.
        s.w.rounds = quick ? rounds / 4 : rounds;
        scenarios.push_back(s);
    };
    short_sessions("short1", 1);
    short_sessions("short5", 5);
    short_sessions("short50", 50);
    // The same short sessions run by kv_plan_run's headless runner (tick 1 s):
    // whether it keeps the plan's concurrency between its ticks.
    for (const uint32_t conc : {1u, 50u}) {
        // The lambda appends an ordinary short scenario, whose last element is then retitled and
        // switched to the headless runner.
        short_sessions(("headless" + std::to_string(conc)).c_str(), conc);
        scenarios.back().title = "headless runner c=" + std::to_string(conc);
        scenarios.back().w.headless = 1;
        scenarios.back().engine_only = true;
    }
    long_sessions("rt1", 1, 20000);
    long_sessions("rt10", 10, 5000);
    long_sessions("rt50", 50, 2000);
    long_sessions("rt100", 100, 2000);
    {
        // A load, then the service left idle: what its workers cost once
        // the load has stopped.
        scenario s;
        s.name = "idle";
        s.title = "idle service";
        s.target = "echo";
        s.w.concurrency = 50;
        s.w.sessions = 50;
        s.w.send_len = 100;
        s.w.recv_len = 100;
        s.w.rounds = 200;
        s.w.idle_s = quick ? 3 : 10;
        s.engine_only = true;
        scenarios.push_back(s);
    }
    {
        scenario s;
        s.by_default = false;
        s.name = "send";
        s.title = std::string("bulk send ") + bulk_name;
        s.target = "sink";
        // send_len is set but concurrency and sessions are left at the workload's defaults.
        s.w.send_len = bulk;
        scenarios.push_back(s);
        s.name = "recv";
        s.title = std::string("bulk receive ") + bulk_name;
        s.target = "source";
        // The same scenario object is reused for recv, so send_len must be reset to 0 here, or
        // recv would also send the bulk.
        s.w.send_len = 0;
        s.w.recv_len = bulk;
        scenarios.push_back(s);
    }
    {
        scenario s;
        s.by_default = false;
        s.name = "churn";
        s.title = "churn c=100";
        s.target = "echo";
        s.w.concurrency = 100;
        s.w.sessions = quick ? 4000 : 20000;
        s.w.send_len = 100;
        s.w.recv_len = 100;
        scenarios.push_back(s);
    }
    auto selected = [&](const scenario& s) {
        // --only overrides both the defaults and --all: "--all --only rt1" runs just rt1.
        return only.empty() ? (all || s.by_default) : only.count(s.name) > 0;
    };

    target tg;
    if (!tg.start(bulk)) {
        std::fprintf(stderr, "kvbench: the target process did not start\n");
        // stop reaps whatever process was spawned, even after a failed start.
        tg.stop();
        return 1;
    }

    std::map<std::string, outcome> results;
    for (auto& s : scenarios) {
        if (!selected(s)) continue;
        s.w.port = tg.ports[s.target];
        // The workload's argument string is split into words to become the client's argv after the
        // binary.
        const auto args = split_words(kvbench::workload_args(s.w));
        for (int r = 0; r < reps; ++r) {
            // Alternate which client goes first, so neither always runs on a
            // machine the other has just warmed.
            const bool engine_first = r % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                const bool engine = (k == 0) == engine_first;
                if (engine && !have_engine) continue;
                if (!engine && s.engine_only) continue;
                std::vector<std::string> argv = {engine ? engine_bin : raw_bin};
                argv.insert(argv.end(), args.begin(), args.end());
                std::fprintf(stderr, "kvbench: %s, %s, run %d\n", s.title.c_str(), engine ? "engine" : "raw", r + 1);
                // Target CPU time is read right before and after the client. The difference,
                // passed to metrics_of, is what the target spent during this run.
                const uint64_t t0 = tg.cpu_us();
                const auto kv = run_client(argv, s.timeout_s);
                const uint64_t t1 = tg.cpu_us();
                run_values v = metrics_of(s, kv, static_cast<double>(t1 - t0));
                (engine ? results[s.name].engine : results[s.name].raw).push_back(v);
            }
        }
    }
    // The target is stopped before iperf3 runs, so it takes no CPU during that measurement.
    tg.stop();

    double cubic = NAN, deflt = NAN;
    const std::string iperf3 = no_iperf ? "" : find_in_path("iperf3");
    // iperf3 runs only when a bulk scenario ran, --no-iperf was not given, and iperf3 is found in
    // PATH.
    if (!iperf3.empty() && (results.count("send") || results.count("recv"))) {
        std::fprintf(stderr, "kvbench: loopback limit with iperf3\n");
        cubic = iperf3_gbit(iperf3, "cubic", quick ? 2 : 5);
        // An empty congestion-control name leaves iperf3 on the system default, which the table
        // labels with the name read from /proc.
        deflt = iperf3_gbit(iperf3, "", quick ? 2 : 5);
    }

    // ---- print
    const std::string cc = read_text("/proc/sys/net/ipv4/tcp_congestion_control");
    std::printf("Benchmarks, %s run, %d runs of each client per scenario (medians), %u cores, "
                "TCP congestion control of both clients: %s\n",
                quick ? "quick" : "full", reps, std::max(1u, std::thread::hardware_concurrency()),
                cc.empty() ? "?" : cc.c_str());

    // Median of a metric for one client of a scenario; NAN when not run.
    auto value = [&](const std::string& sname, bool engine, const std::string& metric) {
        auto it = results.find(sname);
        // NAN marks a scenario that did not run; med also gives NAN for a client with no runs.
        if (it == results.end()) return static_cast<double>(NAN);
        return med(engine ? it->second.engine : it->second.raw, metric);
    };
    auto failures = [&](const std::string& sname) {
        auto it = results.find(sname);
        std::string f;
        if (it != results.end() && any_failed(it->second.engine)) f += " (engine failures)";
        if (it != results.end() && any_failed(it->second.raw)) f += " (raw failures)";
        return f;
    };
    // A dash replaces the ratio when either median is missing or the raw one is 0.
    auto ratio = [](double e, double w) { return (std::isnan(e) || std::isnan(w) || w == 0) ? std::string("–") : fmt(e / w, 2); };
    // "engine | raw | ratio" cells of one metric.
    auto cells = [&](const std::string& sname, const std::string& metric, int prec) {
        const double e = value(sname, true, metric), w = value(sname, false, metric);
        return fmt(e, prec) + " | " + fmt(w, prec) + " | " + ratio(e, w);
    };
    // The target's CPU cost during the engine's runs, then during the raw client's runs, with no
    // ratio.
    auto target_cells = [&](const std::string& sname, const std::string& metric, int prec) {
        return fmt(value(sname, true, metric), prec) + " / " + fmt(value(sname, false, metric), prec);
    };

    bool any_long = false, any_short = false;
    for (auto& s : scenarios) {
        if (!results.count(s.name)) continue;
        // Table membership goes by name prefix: "rt" names go to the long-session table and
        // "short" names to the short-session table.
        any_long |= s.name.compare(0, 2, "rt") == 0;
        any_short |= s.name.compare(0, 5, "short") == 0;
    }
    if (any_long) {
        std::printf("\nLong sessions (one per unit of concurrency, 100 bytes each way per round trip): "
                    "engine | raw | ratio engine/raw\n\n");
        std::printf("| concurrency | round trips per session | µs per round trip | | | round trips per s | | | "
                    "CPU µs per round trip | | | target's CPU µs per round trip, engine run / raw run |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (auto& s : scenarios) {
            if (s.name.compare(0, 2, "rt") != 0 || !results.count(s.name)) continue;
            std::printf("| %u%s | %u | %s | %s | %s | %s |\n", s.w.concurrency, failures(s.name).c_str(), s.w.rounds,
                        cells(s.name, "us_per_rt", 1).c_str(), cells(s.name, "rt_per_s", 0).c_str(),
                        cells(s.name, "cpu_us_per_rt", 1).c_str(), target_cells(s.name, "target_cpu_us_per_rt", 1).c_str());
        }
    }
    if (any_short) {
        std::printf("\nShort sessions (connect, 100 bytes each way, close): engine | raw | ratio engine/raw\n\n");
        std::printf("| concurrency | sessions | mean session ms | | | longest session ms | | | sessions per s | | | "
                    "CPU µs per session | | | target's CPU µs per session, engine run / raw run |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (auto& s : scenarios) {
            if (s.name.compare(0, 5, "short") != 0 || !results.count(s.name)) continue;
            std::printf("| %u%s | %llu | %s | %s | %s | %s | %s |\n", s.w.concurrency, failures(s.name).c_str(),
                        static_cast<unsigned long long>(s.w.sessions), cells(s.name, "mean_session_ms", 3).c_str(),
                        cells(s.name, "max_session_ms", 2).c_str(), cells(s.name, "sessions_per_s", 0).c_str(),
                        cells(s.name, "cpu_us_per_session", 1).c_str(),
                        target_cells(s.name, "target_cpu_us_per_session", 1).c_str());
        }
    }
    bool any_headless = false;
    for (auto& s : scenarios) any_headless |= s.w.headless && results.count(s.name);
    if (any_headless) {
        std::printf("\nHeadless runner of kv_plan_run (the short sessions above, each released session opening the "
                    "next once its connection is closed, tick 1 s); the raw client's sessions in flight, from its "
                    "run of the same sessions, for comparison\n\n");
        std::printf("| concurrency | sessions | sessions in flight on average | of the plan's concurrency | "
                    "sessions per s | mean session ms | CPU µs per session | raw client: sessions in flight |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
        for (auto& s : scenarios) {
            if (!s.w.headless || !results.count(s.name)) continue;
            // Dividing by the plan's concurrency gives the fraction it kept busy: 45 in flight at
            // c=50 gives 0.90.
            const double f = value(s.name, true, "in_flight");
            // The raw comparison comes from the plain short scenario of the same concurrency. It
            // is a dash if that scenario did not run.
            const std::string raw = "short" + std::to_string(s.w.concurrency);
            std::printf("| %u%s | %llu | %s | %s | %s | %s | %s | %s |\n", s.w.concurrency, failures(s.name).c_str(),
                        static_cast<unsigned long long>(s.w.sessions), fmt(f, 2).c_str(),
                        fmt(f / s.w.concurrency, 2).c_str(), fmt(value(s.name, true, "sessions_per_s"), 0).c_str(),
                        fmt(value(s.name, true, "mean_session_ms"), 3).c_str(),
                        fmt(value(s.name, true, "cpu_us_per_session"), 1).c_str(),
                        fmt(value(raw, false, "in_flight"), 2).c_str());
        }
    }
    if (results.count("idle")) {
        // Only the engine runs idle, so only its medians are shown.
        std::printf("\nIdle service after a load (c=50, 200 round trips each): CPU %s ms over %s s%s\n",
                    fmt(value("idle", true, "idle_cpu_ms"), 1).c_str(), fmt(value("idle", true, "idle_s"), 1).c_str(),
                    failures("idle").c_str());
    }

    // The goals, each against the medians above.
    std::vector<std::string> goals;
    auto goal = [&](const std::string& what, double e, double limit, bool at_most) {
        // Goals whose inputs are missing are left out entirely, so the goal table lists only
        // scenarios that ran.
        if (std::isnan(e) || std::isnan(limit)) return;
        const bool met = at_most ? e <= limit : e >= limit;
        goals.push_back("| " + what + " | " + fmt(e, 3) + " | " + (at_most ? "≤ " : "≥ ") + fmt(limit, 3) + " | " +
                        (met ? "met" : "missed") + " |");
    };
    for (const char* n : {"rt1", "rt10", "rt50", "rt100"}) {
        const double e = value(n, true, "us_per_rt"), w = value(n, false, "us_per_rt");
        // A ratio of 1.3 at most: engine 130 µs against raw 100 µs is 1.30 and is met.
        goal(std::string(n) + ": µs per round trip, engine/raw", e / w, 1.3, true);
    }
    for (const char* n : {"short1", "short5"}) {
        const double e = value(n, true, "mean_session_ms"), w = value(n, false, "mean_session_ms");
        // The limit is absolute in ms. A raw mean of 0.2 ms gives a limit of 1.3 × 0.2 + 0.05 =
        // 0.31 ms.
        goal(std::string(n) + ": mean session ms, engine (limit 1.3 × raw + 0.05)", e, 1.3 * w + 0.05, true);
    }
    for (const char* n : {"rt50", "rt100"}) {
        const double e = value(n, true, "rt_per_s"), w = value(n, false, "rt_per_s");
        // The engine must reach at least three quarters of the raw client's round trips per
        // second.
        goal(std::string(n) + ": round trips per s, engine/raw", e / w, 0.75, false);
    }
    {
        const double e = value("rt100", true, "cpu_us_per_rt"), w = value("rt100", false, "cpu_us_per_rt");
        goal("rt100: CPU per round trip, engine/raw", e / w, 2.0, true);
    }
    goal("headless1: sessions in flight on average / concurrency", value("headless1", true, "in_flight"), 0.9,
         false);
    if (!goals.empty()) {
        std::printf("\n| goal | engine | limit | |\n|---|---|---|---|\n");
        for (auto& g : goals) std::printf("%s\n", g.c_str());
    }

    // The further scenarios, in the form of ratios.
    bool extras = false;
    for (const char* n : {"send", "recv", "churn"}) extras |= results.count(n) > 0;
    if (extras) {
        std::printf("\n| scenario | engine | raw | ratio engine/raw | loopback limit |\n");
        std::printf("|---|---|---|---|---|\n");
        std::string limit = "–";
        // The system-default figure is labelled with the congestion-control name from /proc and
        // appears only when both iperf3 runs gave a number.
        if (!std::isnan(cubic))
            limit = "iperf3 cubic " + fmt(cubic, 1) + (std::isnan(deflt) ? "" : ", " + cc + " " + fmt(deflt, 1));
        auto row = [&](const std::string& sname, const std::string& label, const std::string& metric, int prec,
                       const std::string& lim) {
            // Rows of scenarios that did not run are skipped.
            if (!results.count(sname)) return;
            std::printf("| %s%s | %s | %s |\n", label.c_str(), failures(sname).c_str(),
                        cells(sname, metric, prec).c_str(), lim.c_str());
        };
        // Rows follow the order of the scenario list, so send comes before recv, which comes
        // before churn.
        for (auto& s : scenarios) {
            const std::string& n = s.name;
            if (n == "send" || n == "recv") {
                row(n, s.title + ": Gbit/s", "gbit_per_s", 2, limit);
                row(n, s.title + ": CPU s per GiB", "cpu_s_per_gib", 3, "");
            } else if (n == "churn") {
                row(n, s.title + ": sessions per s", "sessions_per_s", 0, "");
                row(n, s.title + ": CPU µs per session", "cpu_us_per_session", 1, "");
                row(n, s.title + ": peak resident MiB", "maxrss_mib", 1, "");
            }
        }
    }

    // How many cores each process kept busy.
    auto busy = [&](const char* what, const char* metric) {
        // Lists every scenario that ran; for engine_only scenarios the raw value is a dash.
        std::printf("\n%s, cores busy (median, engine / raw):", what);
        for (auto& s : scenarios) {
            auto it = results.find(s.name);
            if (it == results.end()) continue;
            std::printf(" %s %s/%s;", s.name.c_str(), fmt(med(it->second.engine, metric), 2).c_str(),
                        fmt(med(it->second.raw, metric), 2).c_str());
        }
    };
    busy("Target process", "target_cpu_share");
    busy("Client", "cpu_share");
    std::printf("\n");
    // The engine columns then hold dashes, because med finds no runs for them.
    if (!have_engine) std::printf("\nThe engine client is not built yet: engine columns are empty.\n");
    return 0;
}
