#pragma once
// A program of the build run as a child process, its output read through a
// pipe (or a pseudo-terminal, where the program behaves as on a terminal),
// every wait bounded. The child is killed and reaped when the object dies.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kvtools_test {

class child_process {
public:
    // Starts path with args; stdout goes to a pipe, or with tty to a
    // pseudo-terminal; stderr always to a pipe. SIGINT and SIGTERM start
    // with their default action and unblocked, whatever this process has.
    child_process(const std::string& path, const std::vector<std::string>& args, bool tty = false);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Reads output until cond (given stdout so far) holds or limit has
    // passed; the result is cond's last value.
    bool read_until(const std::function<bool(const std::string&)>& cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // Reads both outputs to their end and reaps the child; false when it has
    // not ended within limit (it is killed then).
    bool finish(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

    // After finish: the exit status, or -1 when a signal ended it.
    int exit_code() const { return m_exit_code; }
    // stdout and stderr so far.
    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }

private:
    // Takes what the outputs hold, waiting at most wait: the bytes taken,
    // or -1 once both outputs have ended.
    long _read(std::chrono::milliseconds wait);
    void _close_fds();

    pid_t m_pid = -1;
    int m_out_fd = -1;
    int m_err_fd = -1;
    bool m_tty = false;
    int m_exit_code = -1;
    bool m_reaped = false;
    std::string m_out;
    std::string m_err;
};

// Runs path with args to its end (bounded) and returns the child, finished.
struct child_result {
    pid_t pid = -1;  // the process started (an exec keeps it)
    bool finished = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};
child_result run_child(const std::string& path, const std::vector<std::string>& args);

}  // namespace kvtools_test
