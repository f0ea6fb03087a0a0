#pragma once
// A program run by a test: its stdin, stdout and stderr are pipes, it writes
// no core file, and every wait for it has a deadline. The tests of the
// instance marker and of crash handling run the test program
// kvwin_crash_child (built beside the test executable) through it, the
// client's tests the client itself; both read the dumps' names with the
// helpers at the end.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vekfile/vekfile.h"

namespace kvwintest {

// The test program beside the test executable.
inline std::string crash_child_path() {
    std::string exe = vekcppbase::vekfile::get_module_file_name();
    return exe.substr(0, exe.rfind('/') + 1) + KV_CRASH_CHILD_NAME;
}

struct child_options {
    std::string cwd;                     // working folder; unchanged when empty
    std::vector<std::string> set_env;    // "NAME=value", added or replacing
    std::vector<std::string> unset_env;  // names taken out
    uid_t uid = 0;                       // run as this user and group when as_user
    gid_t gid = 0;
    bool as_user = false;
    // Descriptors of the test handed to the program under other numbers:
    // {test's descriptor, number in the program}.
    std::vector<std::pair<int, int>> pass_fds;
};

class child_process {
public:
    static const int exec_failed = 127;

    child_process(const std::vector<std::string>& argv, const child_options& opt = child_options()) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string name = kv.substr(0, kv.find('='));
            bool drop = false;
            for (const std::string& u : opt.unset_env) drop = drop || u == name;
            for (const std::string& s : opt.set_env) drop = drop || s.substr(0, s.find('=')) == name;
            if (!drop) env.push_back(kv);
        }
        for (const std::string& s : opt.set_env) env.push_back(s);
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls from here to execve.
            struct rlimit no_core = {0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // Out of the way first, so that no target number is taken before
            // its source has been moved; dup2 clears close-on-exec.
            int moved[16];
            for (size_t i = 0; i < opt.pass_fds.size() && i < 16; ++i)
                moved[i] = ::fcntl(opt.pass_fds[i].first, F_DUPFD_CLOEXEC, 100);
            for (size_t i = 0; i < opt.pass_fds.size() && i < 16; ++i) ::dup2(moved[i], opt.pass_fds[i].second);
            if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(exec_failed);
            if (opt.as_user &&
                (::setgroups(0, nullptr) != 0 || ::setgid(opt.gid) != 0 || ::setuid(opt.uid) != 0))
                ::_exit(exec_failed);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(exec_failed);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        if (m_pid > 0) m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    }

    ~child_process() {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            wait_exit(10000);
        }
        for (int fd : {m_in, m_out, m_err, m_pidfd})
            if (fd >= 0) ::close(fd);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return m_pid > 0 && m_pidfd >= 0; }
    pid_t pid() const { return m_pid; }
    void close_stdin() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    void kill(int sig) { ::kill(m_pid, sig); }
    // To the program's main thread: a signal to the process goes to any of
    // its threads that does not block it.
    void kill_main_thread(int sig) { ::syscall(SYS_tgkill, m_pid, m_pid, sig); }

    // Reads stdout until a whole line starting with prefix has come; returns
    // that line ("" when the program ends or the deadline passes first).
    std::string wait_line(const std::string& prefix, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t at = 0;
            for (size_t nl; (nl = m_stdout.find('\n', at)) != std::string::npos; at = nl + 1) {
                std::string line = m_stdout.substr(at, nl - at);
                if (line.compare(0, prefix.size(), prefix) == 0 && !taken(line)) {
                    m_taken.push_back(line);
                    return line;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline || !pump(10)) return "";
        }
    }

    // Waits at most timeout_ms for the program to end; true when it has.
    bool wait_exit(int timeout_ms) {
        if (m_ended) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!pump(10)) break;
        }
        while (pump(0)) {
        }
        int st;
        if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_status = st;
            m_ended = true;
        }
        return m_ended;
    }
    // True while the program runs (its end has not been seen).
    bool running() {
        struct pollfd p = {m_pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    int status() const { return m_status; }
    const std::string& out() const { return m_stdout; }
    const std::string& err() const { return m_stderr; }

private:
    bool taken(const std::string& line) const {
        for (const std::string& t : m_taken)
            if (t == line) return true;
        return false;
    }
    // Waits at most ms for output or the program's end and takes in what
    // came; false once the program has ended and its pipes are drained.
    bool pump(int ms) {
        struct pollfd p[3] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
        int n = ::poll(p, 3, ms);
        if (n < 0) return errno == EINTR;
        bool got = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t r = ::read(p[i].fd, buf, sizeof(buf));
            if (r > 0) {
                (i == 0 ? m_stdout : m_stderr).append(buf, static_cast<size_t>(r));
                got = true;
            }
        }
        return got || !(p[2].revents & POLLIN);
    }

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    bool m_ended = false;
    int m_status = 0;
    std::string m_stdout, m_stderr;
    std::vector<std::string> m_taken;
};

// The last line of a text (a program's stderr), without its newline.
inline std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Whether name is a dump name "<app>_YYYYMMDDhhmmss.dmp" that a program may
// have made between before and after (UTC seconds) in a zone 8 hours east of
// UTC (TZ=KVT-8).
inline bool dated_name_in(const std::string& name, const std::string& app, time_t before, time_t after) {
    for (time_t t = before; t <= after; ++t) {
        time_t local = t + 8 * 3600;
        struct tm tm;
        ::gmtime_r(&local, &tm);
        char want[128];
        std::snprintf(want, sizeof(want), "%s_%04d%02d%02d%02d%02d%02d.dmp", app.c_str(), tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (name == want) return true;
    }
    return false;
}

}  // namespace kvwintest
