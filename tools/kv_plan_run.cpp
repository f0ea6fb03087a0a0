// Runs a plan file without a window, as the desktop client runs it, and
// prints the statistics: kv_plan_run <plan.kvmx> [port].
// Data files named by the plan are read relative to the working directory.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "tools/headless_run.h"
#include "tools/plan_run.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "util/util_test_project.h"
#include "vekdbglog/vekdbglog.h"

using kelvadorin::util_netsrv;

namespace {

// SIGINT and SIGTERM, taken by a thread of its own with sigwait, so that
// what they start (stopping the run) runs as ordinary code and no handler
// runs anywhere. The signals must be blocked in every thread: main blocks
// them before any thread exists, and threads inherit the mask.
class signal_waiter {
public:
    signal_waiter(const sigset_t& set, std::function<void()> on_first)
        : m_set(set), m_on_first(std::move(on_first)), m_thread([this] { _wait(); }) {}
    ~signal_waiter() { finish(); }
    signal_waiter(const signal_waiter&) = delete;
    signal_waiter& operator=(const signal_waiter&) = delete;

    // Ends the waiting thread: one of the signals sent to it alone wakes it,
    // and the flag tells it that this one is ours.
    void finish() {
        if (!m_thread.joinable()) return;
        m_done = true;
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }
    bool interrupted() const { return m_count.load() > 0; }

private:
    void _wait() {
        for (;;) {
            int sig = 0;
            if (sigwait(&m_set, &sig) != 0) continue;
            if (m_done.load()) return;
            if (m_count.fetch_add(1) == 0) {
                m_on_first();
                continue;
            }
            // A second signal while the stop still runs: leave at once.
            static const char msg[] = "kv_plan_run: interrupted again, leaving without the summary\n";
            ssize_t ignored = write(STDERR_FILENO, msg, sizeof(msg) - 1);
            (void)ignored;
            _exit(130);
        }
    }

    sigset_t m_set;
    std::function<void()> m_on_first;
    std::atomic<bool> m_done{false};      // main thread writes, waiter reads
    std::atomic<uint32_t> m_count{0};     // signals taken; waiter writes, main reads
    std::thread m_thread;                 // last: starts once the rest exists
};

// Reports a failure on stderr with the reason just logged, then writes the
// log and says how to read it. tear_down, when given, runs before the log is
// written: what a failed start still holds (descriptors among it) is given
// back first, so the log file can be opened.
int fail(const std::string& what, const std::function<void()>& tear_down = nullptr) {
    const std::string reason = kvtools::first_logged();
    if (tear_down) tear_down();
    const uint64_t lost = vekcppbase::vekdbglog::m_lost_blocks.load();
    vekcppbase::vekdbglog::instance()->flush();
    const bool written = vekcppbase::vekdbglog::m_lost_blocks.load() == lost;
    std::fprintf(stderr, "kv_plan_run: %s%s%s\n  %s%s\n", what.c_str(), reason.empty() ? "" : ": ", reason.c_str(),
                 written ? "the log has the details; " : "the details could not be written to the log ",
                 written ? kvtools::log_hint().c_str() : vekcppbase::vekdbglog::_log_path().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Every line leaves at once, into a pipe too, so nothing is lost however
    // the run ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kvtools::plan_run_args args;
    switch (kvtools::parse_plan_run_args(argc, argv, args)) {
    case kvtools::args_result::help:
        std::fputs(kvtools::plan_run_usage().c_str(), stdout);
        return 0;
    case kvtools::args_result::bad:
        std::fputs(kvtools::plan_run_usage().c_str(), stderr);
        return 2;
    case kvtools::args_result::run:
        break;
    }
    const uint64_t open_files_limit = kvtools::raise_open_files_limit();
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The logger starts first, so the loader's reasons reach the log.
    const char* const id = "netsrv.ntp.tcp";
    if (kelvadorin::util_env::init("kelvadorin.client", util_netsrv::instance()) != 0)
        return fail("start-up failed");
    // From here on an early end also tears down what the start-up registered.
    auto end_early = [](int rc) {
        util_netsrv::uninit();
        return rc;
    };
    kelvadorin::test_project pj;
    if (kelvadorin::util_test_project::load(args.plan, pj) != 0)
        return fail("cannot load plan '" + args.plan + "'", util_netsrv::uninit);
    if (args.has_port) pj.service.port = args.port;
    // Such a run opens no session: in fixed-count mode it would never end,
    // in fixed-time mode it would do nothing for its minutes.
    if (pj.option.concurrent == 0) {
        std::fprintf(stderr, "kv_plan_run: cannot run plan '%s': its concurrency is 0, so it would open no session\n",
                     args.plan.c_str());
        return end_early(1);
    }
    // A plan file may hold port 0 (the loader keeps what it reads); the
    // port argument, when given, has already replaced it.
    if (pj.service.port == 0) {
        std::fprintf(stderr, "kv_plan_run: cannot run plan '%s': its port is 0, so it names no service\n",
                     args.plan.c_str());
        return end_early(1);
    }
    kelvadorin::util_test_project::set_current_project(pj);
    const uint64_t in_use_before = kvtools::open_files_in_use(open_files_limit);
    if (util_netsrv::service_start(id, vekcppnet::session_callback()) != 0) {
        const std::string note = kvtools::start_open_files_note(kvtools::service_open_files(id), in_use_before,
                                                                open_files_limit);
        const int rc = fail("cannot start the service", util_netsrv::uninit);
        if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
        return rc;
    }
    // Counted once the service runs: its listener and I/O contexts hold theirs.
    kvtools::open_files_use use;
    use.concurrency = pj.option.concurrent;
    use.workers = vekcppnet::netsrv_registry[id].conf.worker_threads;
    use.data_files = kvtools::plan_reads_files(pj);
    const std::string too_many =
        kvtools::open_files_warning(use, kvtools::open_files_in_use(open_files_limit), open_files_limit);
    if (!too_many.empty()) std::fprintf(stderr, "%s\n", too_many.c_str());
    std::printf("plan '%s': %s:%u, concurrency %u, %s %u\n", pj.basic.name.c_str(),
                pj.service.ipaddr.c_str(), pj.service.port, pj.option.concurrent,
                pj.option.tmode == kelvadorin::tmode_fixed_time ? "minutes" : "sessions",
                pj.option.tvalue);

    kvtools::headless_run run(id);
    signal_waiter signals(stop_signals, [&run] { run.request_stop(); });
    if (isatty(STDOUT_FILENO))
        run.set_progress([&run] { std::printf("%s\n", kvtools::stats_line(run.stats()).c_str()); },
                         std::chrono::seconds(1));
    // The client's timer ticks once a second; a day bounds any plan here.
    const int rc = run.run(pj, std::chrono::seconds(1), std::chrono::hours(24));
    const std::string failed_run = rc == -1 ? kvtools::first_logged() : std::string();
    util_netsrv::service_stop(id);
    // A second signal may still end a stop that hangs; from here on not.
    signals.finish();
    util_netsrv::uninit();
    vekcppbase::vekdbglog::instance()->flush();
    // After the stop no callback runs any more: the counts are final, and
    // the sessions opened but never counted were dropped by the stop.
    kvtools::run_stats end = run.stats();
    end.live = end.opened - end.succeeded - end.failed;

    const bool interrupted = signals.interrupted();
    if (interrupted)
        std::printf("interrupted: the service is stopped; %u sessions still open were dropped "
                    "and are not counted\n",
                    end.live);
    else if (rc == -1)
        std::printf("the run ended early: %s\n", failed_run.empty() ? "see the log" : failed_run.c_str());
    std::printf("%s\n", kvtools::stats_line(end).c_str());
    for (const std::string& line : kvtools::failure_lines(run.failures())) std::printf("%s\n", line.c_str());
    // The logger drops a block whose file it cannot open (no descriptor
    // left, say): the user is told how many are missing.
    const uint64_t lost = vekcppbase::vekdbglog::m_lost_blocks.load();
    if (end.failed || rc == -1) {
        const std::string missing =
            lost == 0 ? std::string()
                      : ", but for " + std::to_string(lost) + " block" + (lost == 1 ? "" : "s") +
                            " of log lines that could not be written to it (the log file could not be opened)";
        std::printf("the sessions' own log lines are in the log%s; %s\n", missing.c_str(),
                    kvtools::log_hint().c_str());
    }
    if (interrupted) return 130;
    return rc == 0 && end.failed == 0 ? 0 : 1;
}
