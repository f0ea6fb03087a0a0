/*
 * Starts a program with its stdout on a pipe or pseudo-terminal and its stderr on a pipe, then
 * gathers both into strings through poll with bounded waits. The constructor sets up the
 * descriptors and spawns; read_until and finish both drive _read, which appends what is ready and
 * closes each output at its end. finish reaps with WNOHANG between reads, and the destructor kills
 * and reaps a child never reaped. A failed start leaves pid -1 and no descriptor open, so every
 * read returns at once.
 */
#include "tools/tests/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Handed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace kvtools_test {

child_process::child_process(const std::string& path, const std::vector<std::string>& args, bool tty)
    : m_tty(tty) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (tty) {
        // The terminal passes output as it is written (no CR added).
        struct termios t;
        std::memset(&t, 0, sizeof(t));
        cfmakeraw(&t);
        // out[0] is the master side this process reads; out[1] is the slave side that becomes the
        // child's stdout.
        if (openpty(&out[0], &out[1], nullptr, &t, nullptr) != 0) return;
    } else if (pipe(out) != 0) {
        return;
    }
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    // The child keeps only its standard outputs, not the ends they came from.
    if (out[1] != STDOUT_FILENO && out[1] != STDERR_FILENO) posix_spawn_file_actions_addclose(&fa, out[1]);
    if (err[1] != STDOUT_FILENO && err[1] != STDERR_FILENO) posix_spawn_file_actions_addclose(&fa, err[1]);
    // Nor what the test process holds open (its servers' sockets are not
    // close-on-exec): a child run under a low open-files limit would count
    // them as its own.
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // With POSIX_SPAWN_SETSIGMASK the empty set unblocks every signal in the child, and with
    // POSIX_SPAWN_SETSIGDEF SIGINT and SIGTERM get their default actions even where this process
    // ignores them.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // all keeps the strings alive until posix_spawn returns; argv[0] is path, and argv needs
    // mutable char* pointers.
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ) == 0) m_pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Once this process has closed its copies of the write ends, a read sees end of output when
    // the child's copies close.
    close(out[1]);
    close(err[1]);
    m_out_fd = out[0];
    m_err_fd = err[0];
    if (m_pid <= 0) _close_fds();
}

child_process::~child_process() {
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    _close_fds();
}

void child_process::_close_fds() {
    if (m_out_fd >= 0) close(m_out_fd);
    if (m_err_fd >= 0) close(m_err_fd);
    m_out_fd = m_err_fd = -1;
}

long child_process::_read(std::chrono::milliseconds wait) {
    struct pollfd fds[2];
    int n = 0;
    if (m_out_fd >= 0) fds[n++] = {m_out_fd, POLLIN, 0};
    if (m_err_fd >= 0) fds[n++] = {m_err_fd, POLLIN, 0};
    if (n == 0) return -1;
    // A timeout or a poll error both count as nothing taken.
    if (poll(fds, n, static_cast<int>(wait.count())) <= 0) return 0;
    long taken = 0;
    for (int i = 0; i < n; ++i) {
        // revents also carries POLLHUP or POLLERR, so the read below finds the end and closes that
        // output.
        if (!fds[i].revents) continue;
        char buf[4096];
        const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
        if (got > 0) {
            (fds[i].fd == m_out_fd ? m_out : m_err).append(buf, static_cast<size_t>(got));
            taken += got;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // End of the output; a terminal whose other side has closed says EIO.
        if (fds[i].fd == m_out_fd) {
            close(m_out_fd);
            m_out_fd = -1;
        } else {
            close(m_err_fd);
            m_err_fd = -1;
        }
    }
    // Returns -1 only when both outputs have ended, which ends read_until's loop and lets finish
    // stop.
    return m_out_fd < 0 && m_err_fd < 0 ? -1 : taken;
}

bool child_process::read_until(const std::function<bool(const std::string&)>& cond,
                               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond(m_out)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Waits at most 100 ms per round so cond is checked again: with 250 ms left, the rounds
        // wait 100, 100 and 50 ms.
        if (_read(std::min(left, std::chrono::milliseconds(100))) < 0) break;
    }
    return cond(m_out);
}

bool child_process::finish(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG lets the reads go on while the child runs, so a full pipe never blocks it.
        if (!m_reaped && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_reaped = true;
            m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        const long got = _read(std::chrono::milliseconds(10));
        // Once the child has ended, its outputs end too; a terminal may
        // instead just fall silent.
        if (m_reaped && (got < 0 || (m_tty && got == 0))) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Killed but not reaped: m_reaped stays false, so the destructor's waitpid reaps it.
            kill(m_pid, SIGKILL);
            return false;
        }
    }
    _close_fds();
    return true;
}

child_result run_child(const std::string& path, const std::vector<std::string>& args) {
    // The outputs are copied into r before c dies and its destructor closes the descriptors.
    child_process c(path, args);
    child_result r;
    r.pid = c.pid();
    r.finished = c.finish();
    r.exit_code = c.exit_code();
    r.out = c.out();
    r.err = c.err();
    return r;
}

}  // namespace kvtools_test
