// The application object: start-up and exit through the window layer's
// seams (message boxes answered, the main dialog ended by a hook), and crash
// dumps of the real executable, run offscreen and made to crash by a signal
// once it runs.
#include "client/kelvadorin.client.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/kelvadorin.clientDlg.h"
#include "client/resource.h"
#include "platform/win/tests/kvwin_child_process.h"
#include "platform/win/tests/kvwin_minidump_reader.h"
#include "testing/kvhttpfixture.h"
#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "testing/kvuifixture.h"
#include "util/tests/engine_state.h"
#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"
#include "veknetsrv/veknetsrv.h"
#include "vekutil/vekutil.h"

namespace {

namespace seam = kvui::seam;
using kvwintest::child_options;
using kvwintest::child_process;
using kvwintest::dated_name_in;
using kvwintest::last_line;
using kvtesting::env_var;
using vekcppbase::vekdbglog;
using vekcppbase::vekutil;

const char* const k_app_title = "Kelvadorin客户端";
const char* const k_marker = "kelvadorin.client";
const int k_deadline_ms = 120000;  // a bound for a hung program, never a speed limit

// The update host of every client these tests start, in this process or as
// a program: a loopback server of the test program's own that says the
// running version is the newest, so that no version check ever asks a name
// server. It lives as long as the test program.
const std::string& loopback_update_host() {
    static kvtesting::http_server server(
        kvtesting::http_server::normal,
        kvtesting::http_reply{200, std::string(KV_PROJECT_VERSION) + ",http://127.0.0.1/kelvadorin.client.tar.gz", true});
    static const std::string host = "127.0.0.1:" + std::to_string(server.port());
    return host;
}

// A folder the runtime-folder check accepts: the user's own, closed to others.
struct runtime_dir {
    runtime_dir() { ::chmod(dir.path().c_str(), 0700); }
    kvtesting::temp_dir dir;
};

// Whether someone holds the client's marker, asked as a second client asks.
// When nobody does, the probe takes it and gives it back at once.
bool marker_held() {
    kvwin::HANDLE h = kvwin::CreateMutexA(nullptr, FALSE, k_marker);
    const kvwin::DWORD err = kvwin::GetLastError();
    if (h) kvwin::CloseHandle(h);
    return h && err == kvwin::ERROR_ALREADY_EXISTS;
}

// Whether process pid holds an flock on path, from /proc/locks: a look that
// takes no lock itself, so it never makes the program a second instance.
bool holds_flock(pid_t pid, const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        for (size_t i = 0; i + 4 < f.size(); ++i) {
            if (f[i] != "FLOCK") continue;
            const std::string& dev_ino = f[i + 4];
            if (f[i + 3] == std::to_string(pid) &&
                dev_ino.substr(dev_ino.rfind(':') + 1) == std::to_string(st.st_ino))
                return true;
        }
    }
    return false;
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The wall clock's seconds as the crash handler reads them for the dump's
// name. time() reads the kernel's coarse clock, which lags that one by up to
// a tick: a crash ended within a tick after a second began would otherwise
// seem to come from the next second.
time_t wall_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// The real client, offscreen, in its own runtime folder and working folder,
// with the local time 8 hours east of UTC (as dated_name_in reads dump
// names), the test program's update host and no display.
child_options client_options(const std::string& runtime, const std::string& cwd) {
    child_options opt;
    opt.cwd = cwd;
    opt.set_env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime, "TZ=KVT-8",
                   std::string(k_update_host_variable) + "=" + loopback_update_host()};
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return opt;
}

// Waits until the client holds its marker: by then its crash handler is in
// place (start-up installs it first). False when it ends or the deadline
// passes first.
bool wait_started(child_process& client, const std::string& runtime) {
    const std::string lock = runtime + "/" + k_marker + ".lock";
    bool held = false;
    kvtesting::wait_until([&] { return !client.running() || (held = holds_flock(client.pid(), lock)); },
                          std::chrono::milliseconds(k_deadline_ms));
    return held;
}

// The arguments of a running process ("" entries after the last are
// dropped).
std::vector<std::string> cmdline_of(pid_t pid) {
    std::vector<std::string> args;
    const std::string all = kvtesting::read_all("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

// A child of parent, or 0.
pid_t child_of(pid_t parent) {
    pid_t found = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (struct dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        // "pid (comm) state ppid ...": the command may hold spaces and
        // parentheses, so read after the last ')'.
        const std::string stat = kvtesting::read_all("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent) {
            found = pid;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Start-up and exit in this process. The marker lives in a runtime folder of
// the test's own; the process logger writes into the test's folder; there is
// no display, so a crash of the test program never starts a box of its own.
class client_app_test : public kvtesting::ui_test {
protected:
    void SetUp() override {
        kvtesting::ui_test::SetUp();
        kvclient_register_resources();
        reset();
        vekdbglog::release();
        vekdbglog::instance()->m_path = m_log_path;
    }
    void TearDown() override {
        // The test program keeps the crash filter, not the fresh process
        // that would show the box.
        kvwin::set_fatal_exit_helper("", {});
        reset();
        vekdbglog::instance()->m_path.clear();
        vekdbglog::release();
        kvtesting::ui_test::TearDown();
    }
    static void reset() {
        kvtesting::reset_engine_state();
        free_app_name();
        theApp.m_pMainWnd = nullptr;
        vekdbglog::m_enabled = false;
        vekdbglog::m_scramble = false;
        vekdbglog::instance()->m_lines.clear();
    }
    // Start-up that shows one message box, answered with OK: its record.
    static seam::message_box init_refused() {
        const size_t before = seam::message_boxes().size();
        seam::answer_message_box(IDOK);
        EXPECT_FALSE(theApp.InitInstance());
        EXPECT_EQ(seam::message_boxes().size(), before + 1);
        return seam::message_boxes().size() > before ? seam::message_boxes().back() : seam::message_box{};
    }

    runtime_dir m_runtime;
    env_var m_xdg{"XDG_RUNTIME_DIR", m_runtime.dir.path().c_str()};
    env_var m_display{"DISPLAY", nullptr};
    env_var m_wayland{"WAYLAND_DISPLAY", nullptr};
    env_var m_update_host{k_update_host_variable, loopback_update_host().c_str()};
    kvtesting::temp_dir m_dir;
    const std::string m_log_path = m_dir.file("client.log");
};

}  // namespace

TEST_F(client_app_test, start_up_runs_the_main_dialog_then_exit_tears_the_engine_down) {
    bool shown = false;
    seam::on_next_modal([&](CDialog& dlg) {
        shown = true;
        EXPECT_NE(dynamic_cast<CkelvadorinclientDlg*>(&dlg), nullptr);
        EXPECT_EQ(theApp.m_pMainWnd, &dlg);
        EXPECT_STREQ(get_app_name(), "kelvadorin.client");
        // The crash filter is in place (putting it back changes nothing).
        EXPECT_EQ(kvwin::SetUnhandledExceptionFilter(unhandled_exception_filter), &unhandled_exception_filter);
        EXPECT_TRUE(marker_held());
        EXPECT_TRUE(vekdbglog::is_enabled());
        EXPECT_TRUE(vekdbglog::m_scramble.load());
        EXPECT_EQ(vekutil::get_env("app.maximum.concurrency"), "100");
        EXPECT_EQ(vekutil::get_env("app.maximum.concurrency.digits"), "3");
        EXPECT_EQ(vekutil::get_env("app.current.version"), KV_PROJECT_VERSION);
        EXPECT_EQ(vekutil::get_env("app.update.host"), loopback_update_host());
        // Registered by the bootstrap. The dialog's start has started the
        // version check's service; the load-test service waits for a run.
        for (const std::string& id : {g_tcp_service_id, g_http_service_id})
            EXPECT_EQ(vekcppnet::netsrv_registry.count(id), 1u) << id;
        EXPECT_FALSE(kelvadorin::util_netsrv::service_is_running(g_tcp_service_id));
        EXPECT_TRUE(kelvadorin::util_netsrv::service_is_running(g_http_service_id));
        EXPECT_EQ(seam::text(dlg), std::string("Kelvadorin客户端 - 网络自动化及性能测试，v") + KV_PROJECT_VERSION);
        EXPECT_NE(dlg.GetIcon(TRUE), nullptr);
        EXPECT_EQ(dlg.GetIcon(TRUE), kvui::load_icon(IDR_MAINFRAME));
        EXPECT_EQ(dlg.GetIcon(FALSE), kvui::load_icon(IDR_MAINFRAME));
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_TRUE(shown);
    EXPECT_TRUE(seam::message_boxes().empty());
    EXPECT_EQ(theApp.m_pMainWnd, nullptr) << "a pointer to the dialog that has gone";
    EXPECT_EQ(vekcppnet::netsrv_registry.size(), 2u);

    EXPECT_EQ(theApp.ExitInstance(), 0);
    EXPECT_TRUE(vekcppnet::netsrv_registry.empty());
    EXPECT_EQ(g_app_name, nullptr);
    EXPECT_EQ(theApp.m_instance_handle, kvwin::INVALID_HANDLE_VALUE);
    EXPECT_EQ(vekdbglog::current(), nullptr);
    EXPECT_FALSE(marker_held()) << "the marker outlived the client";
}

TEST_F(client_app_test, second_client_is_refused_and_leaves_no_trace) {
    const std::string exe = KV_CLIENT_EXE;
    struct {
        const char* holder;
        bool other_process;
    } cases[] = {
        {"a running client", true},
        {"a second handle of this process", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        kvtesting::temp_dir cwd;
        std::unique_ptr<child_process> first;
        kvwin::HANDLE held = nullptr;
        if (c.other_process) {
            first.reset(new child_process({exe}, client_options(m_runtime.dir.path(), cwd.path())));
            ASSERT_TRUE(first->started());
            ASSERT_TRUE(wait_started(*first, m_runtime.dir.path())) << first->err();
        } else {
            held = kvwin::CreateMutexA(nullptr, FALSE, k_marker);
            ASSERT_NE(held, nullptr);
            ASSERT_EQ(kvwin::GetLastError(), 0u);
        }

        const seam::message_box box = init_refused();
        EXPECT_EQ(box.text, "软件已经在运行，请勿重复运行多个软件实例！");
        EXPECT_EQ(box.caption, k_app_title);
        EXPECT_EQ(box.type, MB_ICONEXCLAMATION | MB_OK);
        EXPECT_EQ(theApp.m_pMainWnd, nullptr);
        EXPECT_TRUE(vekutil::m_env.empty()) << vekutil::m_env.begin()->first;
        EXPECT_FALSE(vekdbglog::is_enabled());
        EXPECT_TRUE(vekcppnet::netsrv_registry.empty());

        EXPECT_EQ(theApp.ExitInstance(), 0);
        EXPECT_TRUE(vekdbglog::instance()->m_lines.empty());
        EXPECT_NE(::access(m_log_path.c_str(), F_OK), 0) << "a log was written";
        // The first client is unaffected: it runs and keeps its marker.
        EXPECT_TRUE(marker_held());
        if (first) {
            EXPECT_TRUE(first->running());
        }
        if (held) kvwin::CloseHandle(held);
        reset();
    }
}

TEST_F(client_app_test, failing_environment_shows_its_box_and_exit_destroys_what_was_registered) {
    // A registration the bootstrap cannot complete: "netsrv.ntp.http" is
    // there already without the module id that the bootstrap binds, so the
    // bootstrap fails after it has built "netsrv.ntp.tcp" whole.
    vekcppnet::netsrv_conf stale;
    stale.name = g_http_service_id;
    kelvadorin::util_netsrv::instance()->register_netsrv(stale);

    const seam::message_box box = init_refused();
    EXPECT_EQ(box.text, "软件环境初始化失败，请联系我们进行处理，感谢您的支持！");
    EXPECT_EQ(box.caption, k_app_title);
    EXPECT_EQ(box.type, MB_ICONEXCLAMATION | MB_OK);
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
    EXPECT_EQ(vekutil::get_env("app.current.version"), "");
    const auto tcp = vekcppnet::netsrv_registry.find(g_tcp_service_id);
    ASSERT_NE(tcp, vekcppnet::netsrv_registry.end());
    EXPECT_NE(tcp->second.ntp_instance, nullptr);
    EXPECT_NE(tcp->second.md_instance, nullptr);

    EXPECT_EQ(theApp.ExitInstance(), 0);
    EXPECT_TRUE(vekcppnet::netsrv_registry.empty());
    EXPECT_FALSE(marker_held());

    // Both failure lines, in this order, flushed to the log file.
    std::vector<std::string> records;
    ASSERT_TRUE(kvtesting::read_scrambled_log(m_log_path, records));
    std::vector<std::string> ours;
    for (const std::string& r : records)
        if (r.find(":CkelvadorinclientApp::") != std::string::npos) ours.push_back(r);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_NE(ours[0].find(":CkelvadorinclientApp::_init:"), std::string::npos) << ours[0];
    EXPECT_EQ(kvtesting::message_of(ours[0]), "util_env::init failed");
    EXPECT_NE(ours[1].find(":CkelvadorinclientApp::InitInstance:"), std::string::npos) << ours[1];
    EXPECT_EQ(kvtesting::message_of(ours[1]), "this->_init failed");
}

TEST_F(client_app_test, crash_box_names_the_dump_and_writes_nothing) {
    seam::answer_message_box(IDOK);
    EXPECT_EQ(show_crash_box("kelvadorin.client_20230615140309.dmp"), 0);
    ASSERT_EQ(seam::message_boxes().size(), 1u);
    EXPECT_EQ(seam::message_boxes()[0].text, "kelvadorin.client_20230615140309.dmp");
    EXPECT_EQ(seam::message_boxes()[0].caption, k_app_title);
    EXPECT_EQ(seam::message_boxes()[0].type, MB_ICONSTOP | MB_OK);
    EXPECT_TRUE(vekutil::m_env.empty());
    EXPECT_FALSE(vekdbglog::is_enabled());
    EXPECT_EQ(g_app_name, nullptr);
    EXPECT_FALSE(marker_held());
}

TEST(client_app, application_name_buffer) {
    char* name = get_app_name();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(get_app_name(), name);
    for (int i = 0; i < 260; ++i) ASSERT_EQ(name[i], '\0') << i;
    set_app_name(name, "kelvadorin.client");
    EXPECT_STREQ(get_app_name(), "kelvadorin.client");
    // A name that does not fit is cut, and the buffer stays terminated.
    set_app_name(name, std::string(300, 'x').c_str());
    EXPECT_EQ(std::string(get_app_name()), std::string(259, 'x'));
    free_app_name();
    EXPECT_EQ(g_app_name, nullptr);
    free_app_name();
}

TEST(client_app, update_host_setting) {
    EXPECT_STREQ(k_update_host_variable, "KELVADORIN_UPDATE_HOST");
    const struct {
        const char* environment;
        const char* setting;
    } cases[] = {
        {nullptr, "update.kelvadorin.invalid"},
        {"", "update.kelvadorin.invalid"},
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"updates.example.invalid", "updates.example.invalid"},
        // Checked where it is used: the version check fails on it.
        {"host:port", "host:port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment ? c.environment : "(unset)");
        EXPECT_EQ(update_host_setting(c.environment), c.setting);
    }
}

// ---- crashes of the real executable ------------------------------------------

TEST(client_crash, killed_client_writes_its_dump_and_names_it) {
    const std::string exe = real_path(KV_CLIENT_EXE);
    for (int sig : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        runtime_dir runtime;
        kvtesting::temp_dir cwd;
        child_process client({exe}, client_options(runtime.dir.path(), cwd.path()));
        ASSERT_TRUE(client.started());
        ASSERT_TRUE(wait_started(client, runtime.dir.path())) << client.err();
        const time_t before = wall_seconds();
        client.kill(sig);
        ASSERT_TRUE(client.wait_exit(k_deadline_ms)) << "the crashed client did not end";
        const time_t after = wall_seconds();
        ASSERT_TRUE(WIFSIGNALED(client.status())) << client.err();
        EXPECT_EQ(WTERMSIG(client.status()), sig);

        const std::string name = last_line(client.err());
        EXPECT_TRUE(dated_name_in(name, "kelvadorin.client", before, after)) << client.err();
        kvwintest::minidump md(kvtesting::read_all(cwd.file(name)));
        ASSERT_EQ(md.error, "");
        EXPECT_EQ(md.signature, 0x504d444du);  // "MDMP"
        EXPECT_EQ(md.version & 0xffff, 0xa793u);
        for (uint32_t type : {kvwintest::minidump::system_info, kvwintest::minidump::thread_list,
                              kvwintest::minidump::exception, kvwintest::minidump::module_list})
            EXPECT_TRUE(md.has_stream(type)) << type;
        EXPECT_EQ(md.pid, static_cast<uint32_t>(client.pid()));
        ASSERT_TRUE(md.has_exception);
        EXPECT_EQ(md.exception_code, static_cast<uint32_t>(sig));
        EXPECT_EQ(md.exception_flags, static_cast<uint32_t>(SI_USER));  // sent by kill
        EXPECT_NE(md.thread(md.exception_tid), nullptr) << "the signalled thread is not among the threads";
        EXPECT_NE(md.module_named(exe), nullptr) << "the client is not among the modules";
    }
}

TEST(client_crash, dump_shows_the_client_frames_in_lldb) {
    const char* lldb = "/usr/bin/lldb-14";
    if (::access(lldb, X_OK) != 0) GTEST_SKIP() << "lldb-14 is not installed (scripts/setup.sh installs it)";
    const std::string exe = real_path(KV_CLIENT_EXE);
    runtime_dir runtime;
    kvtesting::temp_dir cwd;
    child_process client({exe}, client_options(runtime.dir.path(), cwd.path()));
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(wait_started(client, runtime.dir.path())) << client.err();
    client.kill_main_thread(SIGSEGV);
    ASSERT_TRUE(client.wait_exit(k_deadline_ms));
    const std::string name = last_line(client.err());

    child_process reader({lldb, "-b", "-c", cwd.file(name), exe, "-o", "thread list", "-o", "bt"});
    ASSERT_TRUE(reader.wait_exit(k_deadline_ms));
    const std::string& out = reader.out();
    EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
    // The signalled thread's backtrace runs down into the client's own entry.
    const size_t bt = out.find("(lldb) bt");
    ASSERT_NE(bt, std::string::npos) << out;
    EXPECT_NE(out.find("kelvadorin.client`main", bt), std::string::npos) << out;
}

TEST(client_crash, with_a_display_a_fresh_client_shows_the_dump_and_the_crashed_one_waits_for_it) {
    const std::string exe = real_path(KV_CLIENT_EXE);
    runtime_dir runtime;
    kvtesting::temp_dir cwd;
    // A display is named; the box itself goes offscreen, where it waits
    // until the test ends it.
    child_options opt = client_options(runtime.dir.path(), cwd.path());
    opt.set_env.push_back("DISPLAY=:kvtest-no-display");
    child_process client({exe}, opt);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(wait_started(client, runtime.dir.path())) << client.err();
    client.kill(SIGSEGV);

    // The box's process: a child of the crashed client, the client's own
    // executable, asked to show the dump.
    struct reaper {
        pid_t pid = 0;
        ~reaper() {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } box;
    std::vector<std::string> args;
    kvtesting::wait_until(
        [&] {
            if (!client.running()) return true;
            box.pid = child_of(client.pid());
            if (box.pid <= 0) return false;
            args = cmdline_of(box.pid);
            // Between fork and exec it still has the client's arguments.
            return args.size() == 3 && args[1] == k_show_crash_argument;
        },
        std::chrono::milliseconds(k_deadline_ms));
    ASSERT_EQ(args.size(), 3u) << client.err();
    EXPECT_EQ(args[1], k_show_crash_argument);
    char target[PATH_MAX] = {0};
    ASSERT_GT(::readlink(("/proc/" + std::to_string(box.pid) + "/exe").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), exe);
    EXPECT_TRUE(client.running()) << "the crashed client did not wait for its box";

    ::kill(box.pid, SIGTERM);
    ASSERT_TRUE(client.wait_exit(k_deadline_ms)) << "the crashed client did not end after its box";
    box.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(client.status())) << client.err();
    EXPECT_EQ(WTERMSIG(client.status()), SIGSEGV);
    EXPECT_EQ(last_line(client.err()), args[2]);
    EXPECT_EQ(::access(cwd.file(args[2]).c_str(), F_OK), 0);
}

TEST(client_crash, dump_that_cannot_be_created_still_ends_naming_it) {
    const std::string exe = real_path(KV_CLIENT_EXE);
    runtime_dir runtime;
    kvtesting::temp_dir cwd;
    child_options opt = client_options(runtime.dir.path(), cwd.path());
    if (::geteuid() == 0) {
        // Root writes anywhere: the client runs as nobody in a folder of
        // root's, with a runtime folder and a home of its own.
        struct passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user 'nobody' to run the client without write permission";
        opt.as_user = true;
        opt.uid = nobody->pw_uid;
        opt.gid = nobody->pw_gid;
        ASSERT_EQ(::chown(runtime.dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        opt.set_env.push_back("HOME=" + runtime.dir.path());
        ASSERT_EQ(::chmod(cwd.path().c_str(), 0755), 0);
    } else {
        ASSERT_EQ(::chmod(cwd.path().c_str(), 0555), 0);
    }
    child_process client({exe}, opt);
    ASSERT_TRUE(client.started());
    if (!wait_started(client, runtime.dir.path())) {
        client.wait_exit(k_deadline_ms);
        if (WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == child_process::exec_failed)
            GTEST_SKIP() << "the client cannot be run as an unprivileged user here: " << client.err();
        FAIL() << "the client did not start: " << client.err();
    }
    const time_t before = wall_seconds();
    client.kill(SIGSEGV);
    ASSERT_TRUE(client.wait_exit(k_deadline_ms));
    const time_t after = wall_seconds();
    ::chmod(cwd.path().c_str(), 0755);
    ASSERT_TRUE(WIFSIGNALED(client.status())) << client.err();
    EXPECT_EQ(WTERMSIG(client.status()), SIGSEGV);
    const std::string name = last_line(client.err());
    EXPECT_TRUE(dated_name_in(name, "kelvadorin.client", before, after)) << client.err();
    EXPECT_NE(::access(cwd.file(name).c_str(), F_OK), 0);
}
