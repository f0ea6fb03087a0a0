// Prints a debug log of this system as plain text: kv_log_read LOG.
// The programs write their log beside their executable, scrambled
// (kv_plan_run.log beside kv_plan_run, for one); a plain log reads the same.
// Rotated logs are the log's name followed by one digit, 0 the newest.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "vekdbglog/vekdbglog_read.h"

namespace {

const char* const k_usage =
    "usage: kv_log_read LOG\n"
    "  Prints the debug log LOG, scrambled or plain, as plain text: each block's\n"
    "  header line, its lines, and an empty line. Exit status: 0 read, 1 the file\n"
    "  cannot be read or is no such log, 2 usage.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(k_usage, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '\0') {
        std::fputs(k_usage, stderr);
        return 2;
    }
    const char* const path = argv[1];
    // Read with the system's calls, so that a read that fails (a folder, an
    // I/O error) is told from an empty log, which reads as nothing.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        std::fprintf(stderr, "kv_log_read: cannot open '%s' <%d: %s>\n", path, err, std::strerror(err));
        return 1;
    }
    std::string data;
    for (;;) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        std::fprintf(stderr, "kv_log_read: cannot read '%s' <%d: %s>\n", path, err, std::strerror(err));
        return 1;
    }
    ::close(fd);
    std::string text;
    const bool whole = vekcppbase::log_to_text(data, text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (whole) return 0;
    if (text.empty())
        std::fprintf(stderr, "kv_log_read: '%s' is neither a scrambled nor a plain log of this system\n", path);
    else
        std::fprintf(stderr, "kv_log_read: '%s' ends inside a record; what came before it is above\n", path);
    return 1;
}
