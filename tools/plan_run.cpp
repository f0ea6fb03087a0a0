/*
 * Provides kv_plan_run's argument parsing, its printed lines and its open-file checks.
 * parse_plan_run_args uses parse_port for the optional port. stats_line and failure_lines turn a
 * run's run_stats and failure kinds into text, with numbers written by fixed so the global locale
 * cannot change them. log_hint names the log reader beside the executable and the log path, quoted
 * for a shell. The open-files helpers weigh the descriptors a run needs against the soft limit,
 * and first_logged reads the front buffered log line under the logger's lock.
 */
#include "tools/plan_run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/thread/locks.hpp>

#include <dirent.h>
#include <sys/resource.h>

#include "platform/win/kvwin.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbglog/vekdbglog_read.h"

namespace kvtools {

namespace {

// v with the given digits after a point, whatever the global locale: the
// program's logger makes the user's locale global, in which printf's %f
// would write a comma in many languages.
std::string fixed(double v, int digits) {
    char buf[64];
    // When the number does not fit in the buffer, to_chars reports an error rather than writing
    // part of it, and the result is then "?".
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, digits);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
}

// Nanoseconds to milliseconds with three decimals: 1234567 ns gives 1.234567, printed as 1.235.
std::string format_ms(uint64_t ns) { return fixed(ns / 1e6, 3); }

// Returns s as it is when every character is one a shell leaves alone; otherwise wraps it in
// single quotes, writing each quote inside as '\'' (close, escaped quote, reopen). An empty string
// is never plain, so it becomes ''.
std::string shell_word(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
              c == '-' || c == '+' || c == ':' || c == ','))
            plain = false;
    }
    if (plain) return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string plan_run_usage() {
    return "usage: kv_plan_run <plan.kvmx> [port]\n"
           "  Runs the plan as the desktop client runs it and prints its statistics;\n"
           "  port (1 to 65535) replaces the plan's target port. Data files named by\n"
           "  the plan are read relative to the working directory. Ctrl-C stops the\n"
           "  run and prints what ended so far. Exit status: 0 every session\n"
           "  succeeded, 1 some failed or the run could not start, 2 usage, 130\n"
           "  interrupted.\n";
}

// Up to five decimal digits keep v below 100000, so it cannot overflow; "00080" gives 80, while
// "0" and "65536" fail the range check.
bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// Help wins wherever it stands, even among too many arguments. args is reset only once the count
// fits, so a bad port returns bad with args.plan already set.
args_result parse_plan_run_args(int argc, const char* const* argv, plan_run_args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") return args_result::help;
    }
    if (argc != 2 && argc != 3) return args_result::bad;
    // A plan file named like an option is taken for a mistyped option.
    if (argv[1][0] == '\0' || argv[1][0] == '-') return args_result::bad;
    args = plan_run_args();
    args.plan = argv[1];
    if (argc == 3) {
        if (!parse_port(argv[2], args.port)) return args_result::bad;
        args.has_port = true;
    }
    return args_result::run;
}

std::string stats_line(const run_stats& s) {
    // done counts only ended sessions, so the rate is successes over ended ones: 3 succeeded and 1
    // failed gives 75.00 %. With no success the rate is 0.00, and no division takes place.
    const uint32_t done = s.succeeded + s.failed;
    char buf[256];
    std::snprintf(buf, sizeof(buf), ", live %u, completed %u, succeeded %u, failed %u, success rate ", s.live,
                  done, s.succeeded, s.failed);
    std::string line = "elapsed " + fixed(s.elapsed_s, 1) + " s" + buf +
                       fixed(s.succeeded ? s.succeeded * 100.0 / done : 0.0, 2) + " %";
    // The average divides total_ns by the successes alone, as run_stats times only successful
    // sessions.
    if (s.succeeded)
        line += ", session time min/avg/max " + format_ms(s.min_ns) + "/" +
                format_ms(s.total_ns / s.succeeded) + "/" + format_ms(s.max_ns) + " ms";
    else
        line += ", session time min/avg/max -";
    return line;
}

std::vector<std::string> failure_lines(const std::vector<failure_kind>& kinds) {
    std::vector<std::string> lines;
    for (const failure_kind& k : kinds) {
        std::string line = "failed " + std::to_string(k.count) + ": ";
        // The others kind has no code or text, so its line gives only its count.
        if (k.others) {
            lines.push_back(line + "reasons of further kinds, beyond the " + std::to_string(k_most_kinds) +
                            " above");
            continue;
        }
        line += "errcode=" + std::to_string(k.errcode) + ", errstr='" + k.errstr + "'";
        // The first log line is printed only when the error text is empty, which is the case in
        // which add_failure takes it as the reason.
        if (k.errstr.empty() && !k.first_line.empty()) line += ", first log line: " + k.first_line;
        if (k.merged) line += " (merged: reasons that differ only in the numbers shown as #)";
        lines.push_back(line);
    }
    return lines;
}

std::string log_hint(const std::string& reader, const std::string& log) {
    return "read it with: " + shell_word(reader) + " " + shell_word(log);
}

std::string log_hint() {
    std::vector<char> buf(65535);
    const kvwin::DWORD n =
        kvwin::GetModuleFileNameA(nullptr, buf.data(), static_cast<kvwin::DWORD>(buf.size()));
    // n is the length written. The path is cut at its last slash to get the folder, or "." when it
    // has none.
    const std::string exe(buf.data(), n);
    const std::string::size_type slash = exe.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    return log_hint(dir + "/kv_log_read", vekcppbase::vekdbglog::_log_path());
}

uint64_t raise_open_files_limit() {
    rlimit lim{};
    // UINT64_MAX makes every later comparison with the limit pass, so no warning or note is
    // printed.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return UINT64_MAX;  // unknown: nothing to warn of
    // The soft limit is raised to the hard one. If setrlimit fails, the old soft limit is kept and
    // returned.
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur;
}

uint64_t open_files_in_use(uint64_t limit) {
    uint64_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    // Reading the table takes a descriptor of its own: when none is left,
    // every number below the limit is taken.
    if (!d && errno == EMFILE) return limit;
    if (d) {
        const int own = dirfd(d);
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const unsigned long long fd = std::strtoull(e->d_name, nullptr, 10);
            // Names are parsed as numbers. Descriptors at or above the limit are not counted, and
            // neither is the directory's own. Any other failure to open the table gives 0.
            if (fd < limit && fd != static_cast<unsigned long long>(own)) ++n;
        }
        closedir(d);
    }
    return n;
}

bool plan_reads_files(const kelvadorin::test_project& pj) {
    for (const kelvadorin::dataflow_item& step : pj.dataflow) {
        // A send from a file, or a receive with recv_vrylen above zero, counts as the plan reading
        // data files.
        if (step.action == kelvadorin::action_send && !step.send_file.empty()) return true;
        if (step.action == kelvadorin::action_receive && step.recv_vrylen > 0) return true;
    }
    return false;
}

std::string open_files_warning(const open_files_use& use, uint64_t in_use, uint64_t limit) {
    // The debug log is opened for each block it writes, one at a time.
    uint64_t needed = in_use + use.concurrency + 1;
    // Data files add at most one descriptor per worker: 10 in use, concurrency 100 and 4 workers
    // give 10+100+1+4 = 115.
    if (use.data_files) needed += std::min(use.concurrency, use.workers);
    if (needed <= limit) return std::string();
    return "kv_plan_run: concurrency " + std::to_string(use.concurrency) + " needs about " +
           std::to_string(needed) + " open files, but this process may open only " + std::to_string(limit) +
           " (ulimit -n); a session that finds none left fails with 'Too many open files' as it opens its " +
           (use.data_files ? "connection (errcode=24) or a data file of the plan (errcode=-1)"
                           : "connection (errcode=24)");
}

uint64_t service_open_files(const std::string& id) {
    const auto entry = vekcppnet::netsrv_registry.find(id);
    if (entry == vekcppnet::netsrv_registry.end()) return 0;
    uint64_t listeners = 0;
    const auto ports = vekcppnet::netsrv_ports_registry.find(id);
    const auto ipaddrs = vekcppnet::netsrv_ipaddrs_registry.find(id);
    if (ports != vekcppnet::netsrv_ports_registry.end() && ipaddrs != vekcppnet::netsrv_ipaddrs_registry.end() &&
        !ipaddrs->second.empty())
        listeners = ports->second.size();
    // Three per I/O thread plus one per port; ports count only when the service also has
    // addresses. 2 I/O threads and 1 port give 7.
    return 3ull * entry->second.conf.io_threads + listeners;
}

std::string start_open_files_note(uint64_t needed, uint64_t in_use, uint64_t limit) {
    // The log is written once more, for the failure.
    const uint64_t total = in_use + needed + 1;
    // For example, 5 in use, 7 needed and a limit of 12 give 13, which is over the limit, so the
    // note is returned.
    if (total <= limit) return std::string();
    return "kv_plan_run: the service needs about " + std::to_string(total) +
           " open files to start, but this process may open only " + std::to_string(limit) +
           " (ulimit -n); raise the limit";
}

std::string first_logged() {
    vekcppbase::vekdbglog* lg = vekcppbase::vekdbglog::instance();
    // The logger's own recursive mutex guards m_lines while its front line is reduced to its
    // message by message_of. An empty buffer gives "".
    boost::lock_guard<boost::recursive_mutex> g(vekcppbase::vekdbglog::m_lock);
    return lg->m_lines.empty() ? std::string() : vekcppbase::message_of(lg->m_lines.front());
}

}  // namespace kvtools
