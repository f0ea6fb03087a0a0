// What the desktop client's window costs while a test runs: the main dialog
// runs a plan of one-second sessions at concurrency 100 (about 100 sessions
// ending per second, each notifying the window, which refreshes its
// statistics), and meanwhile
//   - a probe thread posts a message to the dialog every 10 ms: the time
//     until the user-interface thread handles it is its responsiveness;
//   - a second probe sends the window notification every 50 ms, exactly as
//     a worker does at a session's end (WM_COPYDATA, code 1, 100 ms time-out):
//     the time it is held is what a worker is held. (Its refreshes add a
//     fifth to the sessions' own.)
// Then the headless runner runs the same plan in the same process, and the
// CPU time per session of both is printed.
//   kvbench_client_ui [--seconds N] [--concurrency N] [--no-probes]
// The echo target runs in a process of its own (kvbench_target beside this
// program), so that the CPU times are the client's only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_common.h"
#include "client/kelvadorin.client.h"
#include "client/kelvadorin.clientDlg.h"
#include "client/resource.h"
#include "platform/ui/kvui_seam.h"
#include "tools/headless_run.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "util/util_test_project.h"
#include "vekdbglog/vekdbglog.h"
#include "vekutil/vekutil.h"

// After the engine's headers: Qt's keyword macros ("slots", "signals")
// would rewrite names in them.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

extern char** environ;

namespace {

namespace seam = kvui::seam;
using vekcppbase::vekutil;

const UINT k_probe_message = WM_APP + 0x51;

// Latencies in microseconds, any thread.
class samples {
public:
    void add(uint64_t us) {
        std::lock_guard<std::mutex> g(m_lock);
        m_v.push_back(us);
    }
    // "n, median, 99th percentile, max" in ms.
    std::string summary() {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_v.empty()) return "no samples";
        std::sort(m_v.begin(), m_v.end());
        const auto at = [this](double q) { return m_v[std::min(m_v.size() - 1, size_t(q * m_v.size()))] / 1000.0; };
        char buf[160];
        std::snprintf(buf, sizeof buf, "%zu samples, median %.2f ms, p99 %.2f ms, max %.2f ms", m_v.size(), at(0.5),
                      at(0.99), m_v.back() / 1000.0);
        return buf;
    }
    uint64_t count_above(uint64_t us) {
        std::lock_guard<std::mutex> g(m_lock);
        return std::count_if(m_v.begin(), m_v.end(), [us](uint64_t v) { return v > us; });
    }

private:
    std::mutex m_lock;
    std::vector<uint64_t> m_v;
};

samples g_ui_latency;  // posted message to its handling

// The dialog, with a handler for the probe's message: the probe posts the
// steady time at which it posted.
class probe_dialog : public CkelvadorinclientDlg {
public:
    LRESULT OnProbe(WPARAM, LPARAM lParam) {
        const uint64_t posted = static_cast<uint64_t>(lParam);
        g_ui_latency.add((kvbench::steady_ns() - posted) / 1000);
        return 0;
    }
    // Counts one more success, as a session's end does.
    void count_success(uint64_t ns) { m_test_log.add_success(ns); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(probe_dialog, CkelvadorinclientDlg)
    ON_MESSAGE(k_probe_message, &probe_dialog::OnProbe)
END_MESSAGE_MAP()

// kvbench_target in a process of its own; its echo port.
struct target_process {
    pid_t pid = -1;
    int to_child = -1;
    uint16_t echo = 0;

    bool start(const std::string& exe) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string prog = exe;
        char* argv[] = {&prog[0], nullptr};
        const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        if (rc != 0) return false;
        FILE* f = fdopen(out[0], "r");
        char line[128];
        while (f && std::fgets(line, sizeof line, f)) {
            unsigned port = 0;
            if (std::sscanf(line, "echo %u", &port) == 1) echo = static_cast<uint16_t>(port);
            if (std::strncmp(line, "ready", 5) == 0) break;
        }
        return echo != 0;
    }
    ~target_process() {
        if (to_child >= 0) close(to_child);  // its input ends: it exits
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// One-second sessions: send 100 bytes and wait a second, receive the echo,
// close.
kelvadorin::test_project plan(uint16_t port, uint32_t concurrency, uint32_t count) {
    kelvadorin::test_project pj;
    pj.basic.name = "client window benchmark";
    pj.basic.ctime = pj.basic.mtime = "2026-01-01 00:00:00";
    pj.service.ipaddr = "127.0.0.1";
    pj.service.port = port;
    pj.option.protocol = kelvadorin::protocol_tcp;
    pj.option.concurrent = concurrency;
    pj.option.tmode = kelvadorin::tmode_fixed_count;
    pj.option.tvalue = count;
    kelvadorin::dataflow_item send, recv, close;
    send.name = "send";
    send.action = kelvadorin::action_send;
    send.send_len = 100;
    send.wtime = 1;
    recv.name = "receive";
    recv.action = kelvadorin::action_receive;
    recv.recv_mode = kelvadorin::recv_fixed;
    recv.recv_len = 100;
    close.name = "close";
    close.action = kelvadorin::action_close;
    pj.dataflow = {send, recv, close};
    return pj;
}

std::string dir_of_exe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

void print_cpu(const char* what, const kvbench::usage& a, const kvbench::usage& b, uint64_t sessions) {
    const uint64_t cpu = (b.user_us - a.user_us) + (b.sys_us - a.sys_us);
    std::printf("| %s | %" PRIu64 " | %.1f | %.1f |\n", what, sessions, (b.wall_ns - a.wall_ns) / 1e9,
                sessions ? double(cpu) / double(sessions) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t seconds = 20;
    uint32_t concurrency = 100;
    bool probes = true;  // --no-probes: the run's CPU time without the probes' messages
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-probes") == 0) probes = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--concurrency") == 0) concurrency = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    signal(SIGPIPE, SIG_IGN);

    target_process target;
    if (!target.start(dir_of_exe() + "/kvbench_target")) {
        std::fprintf(stderr, "kvbench_client_ui: the target process did not start\n");
        return 1;
    }

    QApplication app(argc, argv);
    kvclient_register_resources();
    vekutil::set_env("app.maximum.concurrency", 100);
    vekutil::set_env("app.maximum.concurrency.digits", 3);
    if (kelvadorin::util_env::init("kelvadorin.client", kelvadorin::util_netsrv::instance()) != 0) {
        std::fprintf(stderr, "kvbench_client_ui: the engine did not start\n");
        return 1;
    }
    vekcppbase::vekdbglog::m_enabled = false;
    // No listener, and a version check that fails at once: only the test
    // run costs anything.
    kelvadorin::util_netsrv::instance()->register_ports(g_tcp_service_id, {});
    kelvadorin::util_netsrv::instance()->register_ports(g_http_service_id, {});
    vekutil::set_env("app.current.version", std::string("1.0.0.0"));
    vekutil::set_env("app.update.host", std::string("127.0.0.1:0"));

    const uint32_t count = concurrency * seconds;
    const kelvadorin::test_project pj = plan(target.echo, concurrency, count);

    char tmpl[] = "/tmp/kvbench_client_ui_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string plan_path = std::string(tmpl) + "/plan.kvmx";
    if (kelvadorin::util_test_project::save(plan_path, pj) != 0) return 1;

    std::printf("client window, %u one-second sessions at concurrency %u against an echo target\n\n", count,
                concurrency);

    // The same plan without a window, measured from the service's start to
    // its stop as the dialog's run is (its Run starts the service, its stop
    // rule stops it).
    const auto headless = [&](kvbench::usage& h0, kvbench::usage& h1, uint64_t& sessions) {
        kelvadorin::util_netsrv::service_stop(g_tcp_service_id);
        kelvadorin::util_test_project::set_current_project(pj);
        h0 = kvbench::usage_now();
        if (kelvadorin::util_netsrv::service_start(g_tcp_service_id, nullptr) == 0) {
            kvtools::headless_run run(g_tcp_service_id);
            run.run(pj, std::chrono::milliseconds(1000), std::chrono::milliseconds(seconds * 3000 + 30000));
            const kvtools::run_stats s = run.stats();
            sessions = s.succeeded + s.failed;
            kelvadorin::util_netsrv::service_stop(g_tcp_service_id);
        }
        h1 = kvbench::usage_now();
    };
    kvbench::usage h0a, h1a, h0b, h1b;
    uint64_t headless_before = 0, headless_after = 0;
    headless(h0a, h1a, headless_before);

    // The dialog's run, driven through its plan menu.
    bool seam_failed = false;
    seam::begin_script([&](const std::string& what) {
        std::fprintf(stderr, "kvbench_client_ui: %s\n", what.c_str());
        seam_failed = true;
    });
    probe_dialog dlg;
    if (!seam::open_dialog(dlg)) return 1;
    CWnd* menu_button = dlg.GetDlgItem(IDC_BTN_TESTPJ);
    // The start-up version check fails at once (port 0); let it end first.
    CWnd* link = dlg.GetDlgItem(IDC_LINK_VERSION);
    seam::pump_until([&] { return link && seam::text(*link) != "检测是否存在新版本，请稍候..."; }, 10000);
    seam::answer_file_dialog(plan_path);
    seam::choose_menu_command(ID_TESTPJ_OPEN);
    seam::click(*menu_button);
    seam::pump();  // the chosen command arrives as a posted WM_COMMAND

    const kvbench::usage u0 = kvbench::usage_now();
    seam::choose_menu_command(ID_TESTPJ_RUN);
    seam::click(*menu_button);
    seam::pump();
    if (!kelvadorin::util_netsrv::service_is_running(g_tcp_service_id) || seam_failed) {
        std::fprintf(stderr, "kvbench_client_ui: the run did not start\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    samples notify_held;
    uint64_t notify_timeouts = 0;
    const HWND hwnd = dlg.GetSafeHwnd();
    std::thread poster([&] {
        while (!stop && probes) {
            ::PostMessage(hwnd, k_probe_message, 0, static_cast<LPARAM>(kvbench::steady_ns()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::thread notifier([&] {
        while (!stop && probes) {
            const uint64_t t0 = kvbench::steady_ns();
            if (kelvadorin::notify_main_window(1, 0) == 0) ++notify_timeouts;
            notify_held.add((kvbench::steady_ns() - t0) / 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // The window's own event loop until the timer's stop rule ends the run.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!kelvadorin::util_netsrv::service_is_running(g_tcp_service_id)) loop.quit();
    });
    check.start(50);
    QTimer::singleShot(static_cast<int>(seconds) * 3000 + 30000, &loop, &QEventLoop::quit);
    loop.exec();
    const kvbench::usage u1 = kvbench::usage_now();
    stop = true;
    poster.join();
    notifier.join();

    const CWnd* stats = dlg.GetDlgItem(IDC_LST_TESTLOG);
    const std::string completed = stats ? seam::list_cell(*stats, 10, 2) : "";
    const uint64_t dialog_sessions = std::strtoull(completed.c_str(), nullptr, 10);

    // One refresh alone, as a session's end makes it (a success counted,
    // the notification, the rows rewritten and painted), with the test
    // stopped: its CPU time.
    const uint32_t refreshes = 2000;
    kvwin::COPYDATASTRUCT cds{1, 0, nullptr};
    const kvbench::usage r0 = kvbench::usage_now();
    for (uint32_t i = 0; i < refreshes; ++i) {
        dlg.count_success(1000000 + 1000 * i);
        dlg.SendMessage(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
        seam::pump();
    }
    const kvbench::usage r1 = kvbench::usage_now();
    const double refresh_us = double((r1.user_us - r0.user_us) + (r1.sys_us - r0.sys_us)) / refreshes;
    seam::close_dialog(dlg);
    seam::end_script();

    headless(h0b, h1b, headless_after);

    std::printf("| user-interface thread | figure |\n|---|---|\n");
    std::printf("| posted message to its handling | %s |\n", g_ui_latency.summary().c_str());
    std::printf("| posted messages handled after more than 50 ms | %" PRIu64 " |\n", g_ui_latency.count_above(50000));
    std::printf("| window notification, time a worker is held | %s |\n", notify_held.summary().c_str());
    std::printf("| notifications that gave up at their 100 ms | %" PRIu64 " |\n\n", notify_timeouts);
    std::printf("| client | sessions | wall s | CPU µs per session |\n|---|---|---|---|\n");
    print_cpu("desktop client (window, refresh per session)", u0, u1, dialog_sessions);
    print_cpu("headless runner, before the window's run", h0a, h1a, headless_before);
    print_cpu("headless runner, after the window's run", h0b, h1b, headless_after);
    std::printf("\none refresh of the statistics (a session's notification): %.1f µs of CPU\n", refresh_us);

    kelvadorin::util_netsrv::uninit();
    std::remove(plan_path.c_str());
    rmdir(tmpl);
    return seam_failed ? 1 : 0;
}
