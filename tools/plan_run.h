#pragma once
// The parts of kv_plan_run that are not the run itself: its arguments, its
// lines of statistics and failure reasons, and where it sends the user for
// the details (the debug log and the program that reads it).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/headless_run.h"
#include "util/util_test_project.h"

namespace kvtools {

// The usage text, ending in a line end.
std::string plan_run_usage();

// What the command line asks for.
struct plan_run_args {
    std::string plan;
    bool has_port = false;
    uint16_t port = 0;
};
enum class args_result { run, help, bad };
// "-h" or "--help" anywhere: help. Otherwise exactly a plan file that does
// not start with '-', optionally followed by a port (parse_port): run; any
// other command line: bad.
args_result parse_plan_run_args(int argc, const char* const* argv, plan_run_args& args);

// A TCP port written as decimal digits only (no sign, no blank), 1 to 65535.
bool parse_port(const std::string& text, uint16_t& port);

// The statistics the client's list shows, on one line: elapsed, live,
// completed, succeeded, failed, success rate, and the shortest, average and
// longest session time of the successes.
std::string stats_line(const run_stats& s);

// One line per failed kind: its count, its error code and text as the
// sessions' closing log lines have them, and, for sessions that have no
// error text, the first line they logged; a merged kind says so.
std::vector<std::string> failure_lines(const std::vector<failure_kind>& kinds);

// "read it with: <reader> <log>", the paths quoted for a shell where needed.
std::string log_hint(const std::string& reader, const std::string& log);
// The same for this process: its own log, and kv_log_read beside its
// executable.
std::string log_hint();

// Every session holds a socket, so a run of high concurrency needs many
// descriptors: raises this process's soft open-files limit to its hard
// limit, as load tools do, and returns the soft limit in force afterwards
// (the old one when it cannot be raised; UINT64_MAX when it is unknown).
uint64_t raise_open_files_limit();
// The descriptors this process has open now below limit: a new one takes
// the lowest number free there, so one inherited above it takes no room.
// limit when none is left below it; 0 when the table cannot be read.
uint64_t open_files_in_use(uint64_t limit);
// What a run takes beside the descriptors in use once its service runs:
// a socket per session, and when the plan names a data file (a send step's
// file, or a receive step's verification file), one open file per session
// being handled at once, as many as the service has workers at most.
struct open_files_use {
    uint32_t concurrency = 0;
    uint32_t workers = 0;
    bool data_files = false;
};
// Whether a step of pj reads a data file.
bool plan_reads_files(const kelvadorin::test_project& pj);
// The start-up warning for a run that does not fit beside the descriptors
// already in use (the service's counted, as once it runs), "" when it fits.
std::string open_files_warning(const open_files_use& use, uint64_t in_use, uint64_t limit);
// Descriptors the service id of the engine's registry makes as it starts:
// three for each I/O context (Asio's reactor on Linux) and one for each
// listener.
uint64_t service_open_files(const std::string& id);
// After a failed start: the line that names the open-files limit when it
// leaves no room for the service (needed beside in_use), "" otherwise.
std::string start_open_files_note(uint64_t needed, uint64_t in_use, uint64_t limit);

// The message of the first line the calling thread's current logger holds
// ("" when none): the innermost reason of a failure that was just logged.
std::string first_logged();

}  // namespace kvtools
