// kv_plan_run: its command line, the reasons it gives for failed sessions,
// and the program itself run as a child process against loopback servers:
// usage, plans that cannot be loaded, failure reasons, interrupted runs.
#include "tools/plan_run.h"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <locale>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "mr0100c/mr0100c.h"
#include "mr0100c/tests/engine_fixture.h"
#include "testing/kvlocales.h"
#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "tools/headless_run.h"
#include "tools/tests/child_process.h"
#include "util/util_test_project.h"
#include "vekdbglog/vekdbglog.h"

using kelvadorin::test_project;
using kelvadorin::util_test_project;
using kvtools_test::child_process;
using kvtools_test::run_child;

namespace {

std::string first_line_of(const std::string& text) { return text.substr(0, text.find('\n')); }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// A plan of steps against 127.0.0.1:port, count sessions, concurrent at once.
test_project plan(const std::vector<kelvadorin::dataflow_item>& steps, uint16_t port,
                  uint32_t concurrent, uint32_t count) {
    test_project pj = kvengine::make_plan(steps, port);
    pj.option.concurrent = concurrent;
    pj.option.tvalue = count;
    return pj;
}

// kv_plan_run starts the client's service, which also listens on the
// configured port 61001 (shared with port reuse). No test connects there, so
// runs beside other processes on that port see only their own sessions. The
// program cannot be given another port, so a test whose run starts the
// service is skipped while a listener that does not share the port holds it.
const uint16_t k_configured_port = 61001;
const char* const k_port_held =
    "127.0.0.1:61001, where kv_plan_run's service listens, is held by a listener that does not share it";

// The blocks of the log at path that a process wrote (those whose header
// names its pid), each as its lines. Other processes may be appending to
// the log, so a record cut short at its end is allowed.
std::vector<std::vector<std::string>> blocks_of(const std::string& path, pid_t pid) {
    std::vector<std::string> records;
    kvtesting::read_scrambled_log(path, records);
    const std::string mark = "[pid:" + std::to_string(pid) + "]";
    std::vector<std::vector<std::string>> own;
    bool in_own = false;
    for (const std::string& rec : records) {
        if (kvtesting::is_block_header(rec)) {
            in_own = rec.size() >= mark.size() && rec.compare(rec.size() - mark.size(), mark.size(), mark) == 0;
            if (in_own) own.emplace_back();
        } else if (in_own) {
            own.back().push_back(rec);
        }
    }
    return own;
}

bool has_text(const std::vector<std::vector<std::string>>& blocks, const std::string& text) {
    for (const auto& block : blocks)
        for (const std::string& line : block)
            if (line.find(text) != std::string::npos) return true;
    return false;
}

// Whether the process pid logged text into kv_plan_run's log, or into its
// newest rotated copy, where another run may have moved it since.
bool program_logged(pid_t pid, const std::string& text) {
    for (const char* suffix : {".log", ".log0"})
        if (has_text(blocks_of(std::string(KV_PLAN_RUN) + suffix, pid), text)) return true;
    return false;
}

// kv_plan_run copied into dir, so that its log (beside it) holds only the
// runs of the copy.
std::string program_copy(const kvtesting::temp_dir& dir) {
    const std::string copy = dir.file("kv_plan_run");
    boost::filesystem::copy_file(KV_PLAN_RUN, copy);
    boost::filesystem::permissions(copy, boost::filesystem::owner_all);
    return copy;
}

std::string saved(const kvtesting::temp_dir& dir, const std::string& name, const test_project& pj) {
    const std::string path = dir.file(name);
    EXPECT_EQ(util_test_project::save(path, pj), 0) << path;
    return path;
}

// Runs pj to its end on a load-test service of its own whose time-outs are
// one second, as the engine's current plan, and returns the run's failed
// kinds; failed is how many sessions failed.
std::vector<kvtools::failure_kind> run_to_failures(const test_project& pj, uint32_t& failed) {
    util_test_project::set_current_project(pj);
    kvengine::service_options opt;
    opt.id = "kv.reasons";
    opt.create = kelvadorin::mr0100c_create;
    opt.timeout = 1;
    kvengine::test_service svc(opt);
    EXPECT_EQ(svc.registered(), 0);
    EXPECT_EQ(svc.start(), 0);
    kvtools::headless_run run(opt.id, &svc.m_netsrv);
    EXPECT_EQ(run.run(pj, std::chrono::milliseconds(10), std::chrono::milliseconds(60000)), 0);
    EXPECT_TRUE(kvtesting::wait_until([&] { return svc.live() == 0; }));
    svc.stop();
    util_test_project::set_current_project(test_project());
    failed = run.stats().failed;
    return run.failures();
}

}  // namespace

TEST(plan_run_args, PortsAreOneToAllDigitsOnlyAndHelpIsNoPlan) {
    struct arg_case {
        std::vector<const char*> args;
        kvtools::args_result result;
        int port;  // -1: none given
    };
    using kvtools::args_result;
    const arg_case cases[] = {
        {{"p.kvmx"}, args_result::run, -1},
        {{"p.kvmx", "1"}, args_result::run, 1},
        {{"p.kvmx", "7000"}, args_result::run, 7000},
        {{"p.kvmx", "65535"}, args_result::run, 65535},
        {{"p.kvmx", "07000"}, args_result::run, 7000},
        {{"p.kvmx", "0"}, args_result::bad, -1},
        {{"p.kvmx", "65536"}, args_result::bad, -1},
        {{"p.kvmx", "70000"}, args_result::bad, -1},
        {{"p.kvmx", "72536"}, args_result::bad, -1},
        {{"p.kvmx", "4294967297"}, args_result::bad, -1},
        {{"p.kvmx", "abc"}, args_result::bad, -1},
        {{"p.kvmx", "-1"}, args_result::bad, -1},
        {{"p.kvmx", ""}, args_result::bad, -1},
        {{"p.kvmx", "+5"}, args_result::bad, -1},
        {{"p.kvmx", " 5"}, args_result::bad, -1},
        {{"p.kvmx", "5 "}, args_result::bad, -1},
        {{"p.kvmx", "0x10"}, args_result::bad, -1},
        {{}, args_result::bad, -1},
        {{"p.kvmx", "1", "2"}, args_result::bad, -1},
        {{""}, args_result::bad, -1},
        {{"--plan"}, args_result::bad, -1},
        {{"--help"}, args_result::help, -1},
        {{"-h"}, args_result::help, -1},
        {{"p.kvmx", "--help"}, args_result::help, -1},
    };
    for (const arg_case& c : cases) {
        std::vector<const char*> argv{"kv_plan_run"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const char* a : c.args) shown += std::string("[") + a + "]";
        SCOPED_TRACE(shown);
        kvtools::plan_run_args args;
        ASSERT_EQ(kvtools::parse_plan_run_args(static_cast<int>(argv.size()), argv.data(), args), c.result);
        if (c.result != args_result::run) continue;
        EXPECT_EQ(args.plan, "p.kvmx");
        EXPECT_EQ(args.has_port, c.port >= 0);
        if (c.port >= 0) {
            EXPECT_EQ(args.port, c.port);
        }
    }
}

TEST(plan_run_lines, StatisticsShowRateAndSessionTimesOfTheSuccesses) {
    const auto check = [] {
        kvtools::run_stats s;
        s.elapsed_s = 75.25;
        s.live = 3;
        s.succeeded = 2;
        s.failed = 1;
        s.min_ns = 1500000;
        s.max_ns = 4500000;
        s.total_ns = 6000000;
        EXPECT_EQ(kvtools::stats_line(s),
                  "elapsed 75.2 s, live 3, completed 3, succeeded 2, failed 1, success rate 66.67 %, "
                  "session time min/avg/max 1.500/3.000/4.500 ms");
        s.succeeded = 0;
        s.min_ns = s.max_ns = s.total_ns = 0;
        EXPECT_EQ(kvtools::stats_line(s),
                  "elapsed 75.2 s, live 3, completed 1, succeeded 0, failed 1, success rate 0.00 %, "
                  "session time min/avg/max -");
    };
    check();
    // The program's logger makes the user's locale global at start-up; the
    // lines keep their layout in a locale whose decimal mark is a comma.
    kvtesting::built_locales locales({"de_DE.UTF-8"});
    if (!locales.why().empty()) GTEST_SKIP() << locales.why();
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    std::locale::global(std::locale(""));
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    SCOPED_TRACE("de_DE.UTF-8");
    check();
}

// A closed port, a missing data file, a failed verification and a time-out
// each end every session as a failure; what is printed for them tells them
// apart. Run in this process, with a one-second time-out.
TEST(plan_run_reasons, EachFailureShowsItsOwnReason) {
    const bool was_enabled = vekcppbase::vekdbglog::m_enabled.load();
    vekcppbase::vekdbglog::m_enabled = true;  // the module's reasons are log lines
    kvtesting::temp_dir dir;
    ASSERT_TRUE(kvtesting::write_all(dir.file("sent.bin"), std::string(100, 'a')));
    ASSERT_TRUE(kvtesting::write_all(dir.file("reference.bin"), std::string(100, 'b')));
    using kvengine::recv_step;
    using kvengine::send_step;

    struct reason_case {
        const char* name;
        std::vector<kelvadorin::dataflow_item> steps;
        int server;  // 0 refusing port, 1 echo, 2 silent
        int32_t errcode;
        std::string errstr;
        std::string first_line;  // a part of it
    };
    const reason_case cases[] = {
        {"closed port", {send_step("S", 10)}, 0, 111, "Connection refused", ""},
        {"missing data file", {send_step("S", 10, dir.file("missing.bin"))}, 1, -1, "",
         "'" + dir.file("missing.bin") + "' failed <2: No such file or directory>"},
        {"failed verification",
         {send_step("S", 100, dir.file("sent.bin")), recv_step("R", 100, 0, dir.file("reference.bin"), 100)},
         1, -1, "", "It's not equal for recevied and verify file with len '100' and dataflow name 'R'"},
        {"time-out", {send_step("S", 10), recv_step("R", 10)}, 2, 10060,
         "recv '10' bytes timeout with '1' seconds", ""},
        {"jump to a missing step", {send_step("S", 10), kvengine::jump_step("J", "gone", 1)}, 1, -1,
         "jump_action_name 'gone' is not found with dataflow name 'J'",
         "jump_action_name 'gone' is not found with dataflow name 'J'"},
    };
    std::set<std::string> printed;
    for (const reason_case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtesting::refusing_port refusing;
        kvtesting::echo_server echo;
        kvtesting::silent_server silent;
        const uint16_t port = c.server == 0 ? refusing.port() : c.server == 1 ? echo.port() : silent.port();
        uint32_t failed = 0;
        const std::vector<kvtools::failure_kind> kinds = run_to_failures(plan(c.steps, port, 2, 4), failed);
        EXPECT_EQ(failed, 4u);
        ASSERT_EQ(kinds.size(), 1u);
        EXPECT_EQ(kinds[0].count, 4u);
        EXPECT_EQ(kinds[0].errcode, c.errcode);
        EXPECT_EQ(kinds[0].errstr, c.errstr);
        EXPECT_NE(kinds[0].first_line.find(c.first_line), std::string::npos) << kinds[0].first_line;
        const std::vector<std::string> lines = kvtools::failure_lines(kinds);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("failed 4: errcode=" + std::to_string(c.errcode) + ", errstr='" + c.errstr + "'", 0), 0u)
            << lines[0];
        printed.insert(lines[0]);
    }
    EXPECT_EQ(printed.size(), sizeof(cases) / sizeof(cases[0]));
    util_test_project::set_current_project(test_project());
    vekcppbase::vekdbglog::m_enabled = was_enabled;
}

// Against a server too busy to accept (a listener that never accepts, its
// queue of two full at once), some sessions connect and wait for a reply
// that never comes, the rest never connect: both time out with one error
// code, and the summary tells them apart, each with its own count.
TEST(plan_run_reasons, TimeOutsOfOneCodeAreToldApartByTheirReason) {
    kvtesting::unaccepting_listener busy(2);
    uint32_t failed = 0;
    const std::vector<kvtools::failure_kind> kinds = run_to_failures(
        plan({kvengine::send_step("S", 1000), kvengine::recv_step("R", 1000)}, busy.port(), 10, 10), failed);
    EXPECT_EQ(failed, 10u);
    ASSERT_EQ(kinds.size(), 2u);
    std::map<std::string, uint32_t> counts;
    for (const auto& k : kinds) {
        EXPECT_EQ(k.errcode, 10060);
        counts[k.errstr] = k.count;
    }
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_GT(counts["connect timeout with '1' seconds"], 0u);
    EXPECT_GT(counts["recv '1000' bytes timeout with '1' seconds"], 0u);
    EXPECT_EQ(kinds[0].count + kinds[1].count, 10u);
    const std::vector<std::string> lines = kvtools::failure_lines(kinds);
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(lines[i], "failed " + std::to_string(kinds[i].count) + ": errcode=10060, errstr='" +
                                kinds[i].errstr + "'");
}

// A kind is an error code and its reason: one code of several reasons
// (the transport's time-outs all have 10060) gives a line per reason, each
// with its own count, in the order first seen.
TEST(plan_run_reasons, KindsAreCountedPerCodeAndReason) {
    std::vector<kvtools::failure_kind> kinds;
    const struct {
        int32_t code;
        const char* errstr;
        const char* first_line;
    } ends[] = {
        {10060, "connect timeout with '8' seconds", ""},
        {10060, "recv '1000' bytes timeout with '32' seconds", ""},
        {10060, "connect timeout with '8' seconds", ""},
        {111, "Connection refused", ""},
        {-1, "", "vekfile::read failed"},
        {10060, "recv '1000' bytes timeout with '32' seconds", ""},
        // The same text under another code is another kind.
        {-1, "Connection refused", "x"},
        {10060, "connect timeout with '8' seconds", "a first line that is not the reason"},
        {-1, "", "vekfile::read failed"},
    };
    for (const auto& e : ends) kvtools::add_failure(kinds, e.code, e.errstr, e.first_line);
    EXPECT_EQ(kvtools::failure_lines(kinds),
              (std::vector<std::string>{
                  "failed 3: errcode=10060, errstr='connect timeout with '8' seconds'",
                  "failed 2: errcode=10060, errstr='recv '1000' bytes timeout with '32' seconds'",
                  "failed 1: errcode=111, errstr='Connection refused'",
                  "failed 2: errcode=-1, errstr='', first log line: vekfile::read failed",
                  "failed 1: errcode=-1, errstr='Connection refused'",
              }));
}

// Reasons that differ only in numbers keep a line each up to a few; the
// rest share one line that marks the numbers that differed and says it
// merged them. Past the most kinds kept, one line holds the rest. Every
// count is in some line.
TEST(plan_run_reasons, ReasonsWithPerSessionNumbersAreMergedIntoFewLines) {
    std::vector<kvtools::failure_kind> kinds;
    const auto short_of = [](int got) {
        return "recv_vrylen '1000' is greater than received len '" + std::to_string(got) +
               "' with dataflow name 'R2'";
    };
    for (int got = 100; got < 110; ++got) kvtools::add_failure(kinds, -1, "", short_of(got));
    kvtools::add_failure(kinds, -1, "", short_of(100));  // counts where the first did
    kvtools::add_failure(kinds, 10060, "recv '10' bytes timeout with '1' seconds", "");
    EXPECT_EQ(kvtools::failure_lines(kinds),
              (std::vector<std::string>{
                  "failed 2: errcode=-1, errstr='', first log line: " + short_of(100),
                  "failed 1: errcode=-1, errstr='', first log line: " + short_of(101),
                  "failed 1: errcode=-1, errstr='', first log line: " + short_of(102),
                  "failed 7: errcode=-1, errstr='', first log line: recv_vrylen '1000' is greater than received "
                  "len '#' with dataflow name 'R2' (merged: reasons that differ only in the numbers shown as #)",
                  "failed 1: errcode=10060, errstr='recv '10' bytes timeout with '1' seconds'",
              }));

    // An address printed with %p is a number too; digits inside a word
    // (a step named "R2") are not.
    std::vector<kvtools::failure_kind> addresses;
    for (int i = 0; i < 5; ++i)
        kvtools::add_failure(addresses, -1, "",
                             "start of the I/O for session 0x60f00000" + std::string(1, "3a7bf"[i]) +
                                 "b50 failed <Bad file descriptor> in R2");
    ASSERT_EQ(addresses.size(), 4u);
    EXPECT_EQ(addresses.back().count, 2u);
    EXPECT_EQ(addresses.back().first_line, "start of the I/O for session # failed <Bad file descriptor> in R2");

    std::vector<kvtools::failure_kind> many;
    uint32_t total = 0;
    for (size_t i = 0; i < kvtools::k_most_kinds + 5; ++i) {
        kvtools::add_failure(many, -1, "", "reason " + std::string(i + 1, 'x'));
        kvtools::add_failure(many, -1, "", "reason " + std::string(i + 1, 'x'));
        total += 2;
    }
    const std::vector<std::string> lines = kvtools::failure_lines(many);
    ASSERT_EQ(lines.size(), kvtools::k_most_kinds + 1);
    EXPECT_EQ(lines.back(), "failed 10: reasons of further kinds, beyond the 20 above");
    uint32_t counted = 0;
    for (const auto& k : many) counted += k.count;
    EXPECT_EQ(counted, total);
}

// The warning adds a socket per session, one log file, and when the plan
// reads data files, one open file per worker at most; its text names both
// ways a session then fails.
TEST(plan_run_open_files, AWarningOnlyWhenTheRunDoesNotFit) {
    kvtools::open_files_use sockets;
    sockets.concurrency = 10;
    sockets.workers = 16;
    EXPECT_EQ(kvtools::open_files_warning(sockets, 20, 64), "");
    sockets.concurrency = 43;
    EXPECT_EQ(kvtools::open_files_warning(sockets, 20, 64), "");
    sockets.concurrency = 44;
    EXPECT_EQ(kvtools::open_files_warning(sockets, 20, 64),
              "kv_plan_run: concurrency 44 needs about 65 open files, but this process may open only 64 "
              "(ulimit -n); a session that finds none left fails with 'Too many open files' as it opens its "
              "connection (errcode=24)");
    kvtools::open_files_use files = sockets;
    files.data_files = true;
    files.concurrency = 10;
    EXPECT_EQ(kvtools::open_files_warning(files, 20, 41), "");  // 20 + 10 + 1 + 10
    files.concurrency = 30;
    EXPECT_EQ(kvtools::open_files_warning(files, 20, 67), "");  // 20 + 30 + 1 + 16
    EXPECT_EQ(kvtools::open_files_warning(files, 20, 66),
              "kv_plan_run: concurrency 30 needs about 67 open files, but this process may open only 66 "
              "(ulimit -n); a session that finds none left fails with 'Too many open files' as it opens its "
              "connection (errcode=24) or a data file of the plan (errcode=-1)");
    files.concurrency = 300;
    EXPECT_EQ(kvtools::open_files_warning(files, 20, UINT64_MAX), "");

    EXPECT_EQ(kvtools::start_open_files_note(25, 6, 32), "");
    EXPECT_EQ(kvtools::start_open_files_note(25, 6, 31),
              "kv_plan_run: the service needs about 32 open files to start, but this process may open only 31 "
              "(ulimit -n); raise the limit");
}

// Only descriptors below the limit take its room; with none left below it,
// the table counts as full, though reading it takes a descriptor.
TEST(plan_run_open_files, InUseCountsWhatTakesRoomBelowTheLimit) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_cur, 64u);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int at = static_cast<int>(std::min<rlim_t>(own.rlim_cur, 1 << 20)) - 8;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, at);
    ::close(fd);
    ASSERT_GE(high, at);
    EXPECT_EQ(kvtools::open_files_in_use(static_cast<uint64_t>(high) + 1), kvtools::open_files_in_use(high) + 1);
    ::close(high);
    {
        kvtesting::descriptors_used_up full;
        ASSERT_EQ(full.error(), EMFILE);
        rlimit low{};
        getrlimit(RLIMIT_NOFILE, &low);
        EXPECT_EQ(kvtools::open_files_in_use(low.rlim_cur), low.rlim_cur);
    }
}

// What the plan's steps read: a send step's file, a receive step's
// verification file.
TEST(plan_run_open_files, APlanReadsFilesWhenAStepNamesOne) {
    using kvengine::recv_step;
    using kvengine::send_step;
    EXPECT_FALSE(kvtools::plan_reads_files(plan({send_step("S", 10), recv_step("R", 10)}, 1, 1, 1)));
    EXPECT_TRUE(kvtools::plan_reads_files(plan({send_step("S", 10, "d.bin")}, 1, 1, 1)));
    EXPECT_TRUE(kvtools::plan_reads_files(plan({recv_step("R", 10, 0, "d.bin", 10)}, 1, 1, 1)));
}

TEST(plan_run_hint, NamesTheReaderAndTheLogQuotedForAShell) {
    EXPECT_EQ(kvtools::log_hint("/b/kv_log_read", "/b/kv_plan_run.log"),
              "read it with: /b/kv_log_read /b/kv_plan_run.log");
    EXPECT_EQ(kvtools::log_hint("/my build/kv_log_read", "/it's/x.log"),
              "read it with: '/my build/kv_log_read' '/it'\\''s/x.log'");
}

// ---------------------------------------------------------------- the program

TEST(kv_plan_run, BadArgumentsPrintTheUsageAndExitTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"p.kvmx", "70000"}, {"p.kvmx", "72536"}, {"p.kvmx", "abc"}, {"p.kvmx", "-1"},
        {"p.kvmx", ""}, {"p.kvmx", "+5"}, {"p.kvmx", " 5"}, {"p.kvmx", "0"}, {"a", "1", "2"},
        {"--bogus"},
    };
    for (const auto& args : bad) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const kvtools_test::child_result r = run_child(KV_PLAN_RUN, args);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, kvtools::plan_run_usage());
        EXPECT_EQ(r.out, "");
    }
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const kvtools_test::child_result r = run_child(KV_PLAN_RUN, {help});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kvtools::plan_run_usage());
    }
}

// A plan that cannot be loaded is reported with the loader's reason, which
// the log has too, and the user is sent to the log reader.
TEST(kv_plan_run, AnUnloadablePlanPrintsTheLoadersReason) {
    kvtesting::temp_dir dir;
    ASSERT_TRUE(kvtesting::write_all(dir.file("empty.kvmx"), ""));
    ASSERT_TRUE(kvtesting::write_all(dir.file("text.kvmx"), "just some words\n"));
    ASSERT_TRUE(kvtesting::write_all(dir.file("binary.kvmx"), std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe", 12)));
    ASSERT_TRUE(kvtesting::write_all(dir.file("other.kvmx"), "<conf><hash>1</hash></conf>"));
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {"missing.kvmx", "Load '" + dir.file("missing.kvmx") + "' failed <No such file or directory>"},
        {"empty.kvmx", "Load '" + dir.file("empty.kvmx") + "' failed <No document element found"},
        {"text.kvmx", "Load '" + dir.file("text.kvmx") + "' failed <"},
        {"binary.kvmx", "Load '" + dir.file("binary.kvmx") + "' failed <"},
        {"other.kvmx", "xmlobj.node.find_first 'test_project' failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        const kvtools_test::child_result r = run_child(KV_PLAN_RUN, {path});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind("kv_plan_run: cannot load plan '" + path + "': " + c.reason, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("kv_log_read"), std::string::npos) << r.err;
        EXPECT_TRUE(program_logged(r.pid, c.reason)) << c.reason;
    }
}

// A plan of concurrency 0 would open no session, and in fixed-count mode
// never end; a plan of port 0 names no service. Both are refused before
// anything starts.
TEST(kv_plan_run, APlanOfConcurrencyZeroOrPortZeroIsRefusedAtOnce) {
    kvtesting::temp_dir dir;
    kvtesting::echo_server echo;
    const struct {
        const char* what;
        uint16_t port;
        uint32_t concurrent;
        const char* reason;
    } cases[] = {
        {"concurrency", echo.port(), 0, "its concurrency is 0, so it would open no session"},
        {"port", 0, 2, "its port is 0, so it names no service"},
    };
    for (const auto& c : cases) {
        for (const int32_t tmode : {kelvadorin::tmode_fixed_count, kelvadorin::tmode_fixed_time}) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(tmode));
            test_project pj =
                plan({kvengine::send_step("S", 10), kvengine::recv_step("R", 10)}, c.port, c.concurrent, 4);
            pj.option.tmode = tmode;
            const std::string path =
                saved(dir, std::string(c.what) + std::to_string(tmode) + ".kvmx", pj);
            const kvtools_test::child_result r = run_child(KV_PLAN_RUN, {path});
            ASSERT_TRUE(r.finished) << r.out << r.err;
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "kv_plan_run: cannot run plan '" + path + "': " + c.reason + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(echo.accepted(), 0u);
        }
    }
}

TEST(kv_plan_run, PrintsTheReasonOfEachFailedKindAndSucceedsAgainstAnEcho) {
    if (!kvtesting::can_share_port(k_configured_port)) GTEST_SKIP() << k_port_held;
    kvtesting::temp_dir dir;
    kvtesting::refusing_port closed;
    kvtesting::echo_server echo;
    using kvengine::recv_step;
    using kvengine::send_step;
    {
        const kvtools_test::child_result r =
            run_child(KV_PLAN_RUN, {saved(dir, "closed.kvmx", plan({send_step("S", 10)}, closed.port(), 2, 4))});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("completed 4, succeeded 0, failed 4"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nfailed 4: errcode=111, errstr='Connection refused'\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("kv_log_read"), std::string::npos) << r.out;
    }
    {
        const std::string missing = dir.file("missing.bin");
        const kvtools_test::child_result r =
            run_child(KV_PLAN_RUN, {saved(dir, "missing.kvmx", plan({send_step("S", 10, missing)}, echo.port(), 2, 4))});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("\nfailed 4: errcode=-1, errstr='', first log line: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("'" + missing + "' failed <2: No such file or directory>"), std::string::npos) << r.out;
    }
    {
        // The plan-file loader takes a jump whose target is not in the plan;
        // every session fails at the jump, and the summary names both.
        const kvtools_test::child_result r = run_child(
            KV_PLAN_RUN, {saved(dir, "jump.kvmx",
                                plan({send_step("S", 10), kvengine::jump_step("J", "deleted", 1)}, echo.port(), 2, 4))});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("\nfailed 4: errcode=-1, errstr='jump_action_name 'deleted' is not found with dataflow "
                             "name 'J''\n"),
                  std::string::npos)
            << r.out;
    }
    // The port argument replaces the plan's, a port of 0 too: the plan is
    // checked with the port it runs with.
    for (const uint16_t plan_port : {closed.port(), uint16_t(0)}) {
        SCOPED_TRACE(plan_port);
        const kvtools_test::child_result r = run_child(
            KV_PLAN_RUN, {saved(dir, "echo.kvmx", plan({send_step("S", 10), recv_step("R", 10)}, plan_port, 2, 4)),
                          std::to_string(echo.port())});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(first_line_of(r.out),
                  "plan 'test plan': 127.0.0.1:" + std::to_string(echo.port()) + ", concurrency 2, sessions 4");
        EXPECT_NE(r.out.find("live 0, completed 4, succeeded 4, failed 0, success rate 100.00 %"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("\nfailed "), std::string::npos) << r.out;
    }
}

// Started under a low open-files limit, as `ulimit -n` leaves it: the soft
// limit is raised to the hard one, so a run that fits there is clean. One
// that does not fit is warned of at start: its sessions each hold a socket,
// the service's I/O contexts hold theirs, and a step's data file is open
// while it is read; whatever fails for want of a descriptor fails naming the
// cause, and never without the warning. A limit too small for the service
// itself ends the program with a line that names it. Whatever the program
// says of its log is true of the log.
TEST(kv_plan_run, RaisesItsOpenFilesLimitAndWarnsWhenTheRunCannotFit) {
    if (!kvtesting::can_share_port(k_configured_port)) GTEST_SKIP() << k_port_held;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 256) GTEST_SKIP() << "this process may not open 256 files";
    kvtesting::temp_dir dir;
    ASSERT_TRUE(kvtesting::write_all(dir.file("d.bin"), std::string(100, 'd')));
    const std::string program = program_copy(dir);
    const std::string log = program + ".log";
    kvtesting::echo_server echo;
    // Holds every session open for half a second, then answers it.
    kvtesting::source_server holding(10, false, [](uint64_t) -> uint32_t { return 500; });
    using kvengine::recv_step;
    using kvengine::send_step;
    // any: whichever happens at a limit about where the service's start
    // leaves nothing free, it is told as it is.
    enum outcome { fits, warns, cannot_start, any };
    // Short sessions, three per place, may or may not all be open at once;
    // held ones are, each for half a second.
    enum sessions_kind { short_sessions, held, held_with_file };
    struct limit_case {
        std::string limits;  // the child's hard and soft limits
        uint32_t concurrent;
        sessions_kind kind;
        outcome expected;
    };
    std::vector<limit_case> cases = {
        {"ulimit -S -n 64 && ulimit -H -n 256", 100, short_sessions, fits},
        {"ulimit -n 96", 150, short_sessions, warns},
        {"ulimit -n 96", 150, held, warns},
        {"ulimit -n 64", 40, held_with_file, warns},
        {"ulimit -n 128", 40, held_with_file, fits},
        {"ulimit -n 8", 100, short_sessions, cannot_start},
        {"ulimit -n 10", 100, short_sessions, cannot_start},
    };
    // Each I/O context takes three descriptors, so the limits around the
    // start's need take every remainder; the range is wide enough for what
    // this process leaves open in the child.
    for (int limit = 20; limit <= 48; ++limit)
        cases.push_back({"ulimit -n " + std::to_string(limit), 10, short_sessions, any});
    static const boost::regex warning(
        "kv_plan_run: concurrency \\d+ needs about \\d+ open files, but this process may open only \\d+ "
        "\\(ulimit -n\\); a session that finds none left fails with 'Too many open files' as it opens its "
        "connection \\(errcode=24\\)( or a data file of the plan \\(errcode=-1\\))?\n");
    static const boost::regex failed_line("failed \\d+: (errcode=24, errstr='Too many open files'|"
                                          "errcode=-1, errstr='', first log line: fopen_s '[^']*' failed "
                                          "<24: Too many open files>)");
    static const boost::regex failed_count(", failed (\\d+), ");
    static const boost::regex lost_count(", but for (\\d+) blocks? of log lines that could not be written to it ");
    static const boost::regex cannot_start_line("^kv_plan_run: cannot start the service: ([^\n]*)\n");
    size_t started = 0;
    size_t not_started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits + ", concurrency " + std::to_string(c.concurrent));
        const bool hold = c.kind != short_sessions;
        const uint32_t sessions = hold ? c.concurrent : 3 * c.concurrent;
        const test_project pj =
            hold ? plan({c.kind == held_with_file ? send_step("S", 100, dir.file("d.bin")) : send_step("S", 100),
                         recv_step("R", 10)},
                        holding.port(), c.concurrent, sessions)
                 : plan({send_step("S", 100), recv_step("R", 100)}, echo.port(), c.concurrent, sessions);
        const std::string path = saved(dir, "p.kvmx", pj);
#ifdef KV_SANITIZE_UNDEFINED
        // The undefined-behaviour sanitizer checks an object's dynamic type
        // by reading its memory through a pipe the first time it meets the
        // type; with no descriptor left it cannot, reports the sound object
        // as invalid and ends the program. A program that runs out of
        // descriptors before it has met its types (all sessions at once, or
        // the service's start) is judged in the other builds only.
        if (c.expected == cannot_start || c.expected == any || (hold && c.expected == warns)) continue;
#endif
        const kvtools_test::child_result r =
            run_child("/bin/sh", {"-c", c.limits + " && exec \"$0\" \"$1\"", program, path});
        ASSERT_TRUE(r.finished) << r.out << r.err;
        // It ends as it says, never by a signal or an escaped exception.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << "\n" << r.out << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        boost::smatch m;
        const bool no_start = boost::regex_search(r.err, m, cannot_start_line);
        if (no_start) {
            ++not_started;
            EXPECT_EQ(r.out, "");
            // The failed start is torn down before the log is written, so
            // its reason reaches the log.
            EXPECT_TRUE(has_text(blocks_of(log, r.pid), m[1].str())) << m[1].str();
        } else {
            ++started;
            EXPECT_TRUE(boost::regex_search(r.out, failed_count)) << r.out << r.err;
        }
        // Every failure is one for want of a descriptor, and comes with the
        // warning.
        size_t failed_lines = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("failed ", 0) != 0) continue;
            ++failed_lines;
            EXPECT_TRUE(boost::regex_match(line, failed_line)) << line;
        }
        if (failed_lines > 0) {
            EXPECT_NE(r.err.find("kv_plan_run: concurrency "), std::string::npos) << r.out << r.err;
        }
        // Each failed session's lines are in the log as one block of its
        // own (with its closing line, or without when the stop released it),
        // but for the blocks the summary says could not be written. The
        // other blocks are the process's own: the listener's and the run's.
        if (boost::regex_search(r.out, m, failed_count) && m[1].str() != "0") {
            const size_t failed = std::stoul(m[1].str());
            size_t sessions_logged = 0;
            for (const auto& block : blocks_of(log, r.pid)) {
                bool own = false;
                for (const std::string& line : block)
                    own = own || line.find("::_accepted") != std::string::npos ||
                          line.find("kvtools::headless_run") != std::string::npos;
                sessions_logged += !own;
            }
            const size_t lost = boost::regex_search(r.out, m, lost_count) ? std::stoul(m[1].str()) : 0;
            EXPECT_GE(sessions_logged + lost, failed) << r.out;
            if (lost == 0) {
                EXPECT_GE(sessions_logged, failed) << r.out;
            }
        }
        switch (c.expected) {
        case any:
            break;
        case fits:
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find(", succeeded " + std::to_string(sessions) + ", failed 0,"), std::string::npos)
                << r.out;
            break;
        case warns:
            EXPECT_TRUE(boost::regex_match(r.err, warning)) << r.err;
            EXPECT_EQ(r.err.find(" or a data file") != std::string::npos, c.kind == held_with_file) << r.err;
            // Short sessions may end fast enough to leave room (on a busy
            // machine they do), and then all succeed; held ones cannot all
            // have a socket.
            if (hold || r.exit_code != 0) {
                EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
                EXPECT_GT(failed_lines, 0u) << r.out;
            } else {
                EXPECT_NE(r.out.find(", succeeded " + std::to_string(sessions) + ", failed 0,"), std::string::npos)
                    << r.out;
            }
            break;
        case cannot_start:
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_TRUE(no_start) << r.err;
            EXPECT_NE(r.err.find("<24: Too many open files>"), std::string::npos) << r.err;
            static const boost::regex note(
                "\nkv_plan_run: the service needs about \\d+ open files to start, but this process may open "
                "only \\d+ \\(ulimit -n\\); raise the limit\n$");
            EXPECT_TRUE(boost::regex_search(r.err, note)) << r.err;
            break;
        }
    }
#ifndef KV_SANITIZE_UNDEFINED
    // The range of limits spans the start's need.
    EXPECT_GT(started, 2u);
    EXPECT_GT(not_started, 2u);
#endif
}

// Stopped by a signal, through a pipe or on a terminal: the service stops,
// what ended so far is printed after the header, the sessions still open
// are named as dropped, and the exit status is 130. Progress lines appear
// on a terminal only.
TEST(kv_plan_run, AnInterruptedRunPrintsWhatEndedAndExits130) {
    if (!kvtesting::can_share_port(k_configured_port)) GTEST_SKIP() << k_port_held;
    const struct {
        int sig;
        bool tty;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sig == SIGINT ? "SIGINT" : "SIGTERM") + (c.tty ? " on a terminal" : " to a pipe"));
        // The first session is answered at once, the second after 1.5 s, the
        // others never: once four have connected, two have succeeded, two
        // hang, and the run has lasted more than a second.
        kvtesting::source_server source(10, false, [](uint64_t i) -> uint32_t {
            return i == 0 ? 0 : i == 1 ? 1500 : 600000;
        });
        kvtesting::temp_dir dir;
        const std::string path = saved(dir, "p.kvmx", plan({kvengine::recv_step("R", 10)}, source.port(), 2, 10));
        child_process child(KV_PLAN_RUN, {path}, c.tty);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.read_until([](const std::string& out) { return out.find('\n') != std::string::npos; }))
            << child.out();
        ASSERT_TRUE(kvtesting::wait_until([&] { return source.accepted() >= 4; }));
        if (c.tty) {
            ASSERT_TRUE(child.read_until([](const std::string& out) { return out.find("\nelapsed ") != std::string::npos; }))
                << child.out();
        }
        kill(child.pid(), c.sig);
        ASSERT_TRUE(child.finish());
        EXPECT_EQ(child.exit_code(), 130);
        const std::string& out = child.out();
        EXPECT_EQ(first_line_of(out), "plan 'test plan': 127.0.0.1:" + std::to_string(source.port()) +
                                          ", concurrency 2, sessions 10");
        const size_t stop = out.find("\ninterrupted: the service is stopped; 2 sessions still open were dropped "
                                     "and are not counted\nelapsed ");
        ASSERT_NE(stop, std::string::npos) << out;
        EXPECT_NE(out.find(", live 2, completed 2, succeeded 2, failed 0, success rate 100.00 %, session time "
                           "min/avg/max ",
                           stop),
                  std::string::npos)
            << out;
        // Before the summary: progress lines on a terminal, nothing in a pipe.
        const std::string before = out.substr(0, stop);
        if (c.tty) {
            static const boost::regex progress(
                R"(elapsed \d+\.\d s, live \d+, completed \d+, succeeded \d+, failed \d+, success rate \d+\.\d\d %, session time min/avg/max (-|[0-9./]+ ms))");
            const std::string line = first_line_of(before.substr(before.find("\nelapsed ") + 1));
            EXPECT_TRUE(boost::regex_match(line, progress)) << line;
        } else {
            EXPECT_EQ(count_of(before, "elapsed "), 0u) << out;
        }
    }
}

// Stopped by a signal at any moment of a busy run, the program ends as
// asked every time: the stop meets no session end still opening its
// replacement (a race the thread sanitizer reports, in its build, on the
// child's stderr).
TEST(kv_plan_run, RunsStoppedBySignalsAtRandomMomentsEndCleanly) {
    if (!kvtesting::can_share_port(k_configured_port)) GTEST_SKIP() << k_port_held;
    kvtesting::echo_server echo;
    kvtesting::temp_dir dir;
    test_project pj = plan({kvengine::send_step("S", 100), kvengine::recv_step("R", 100)}, echo.port(), 4, 60);
    pj.option.tmode = kelvadorin::tmode_fixed_time;
    const std::string path = saved(dir, "busy.kvmx", pj);
    std::mt19937 random(2026);
    for (int i = 0; i < 10; ++i) {
        // At least one connection: the program has set its signals up by then.
        const uint64_t at = echo.accepted() + 1 + random() % 200;
        SCOPED_TRACE("stopped after " + std::to_string(at) + " connections");
        child_process child(KV_PLAN_RUN, {path});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(kvtesting::wait_until([&] { return echo.accepted() >= at; }));
        kill(child.pid(), i % 2 ? SIGTERM : SIGINT);
        ASSERT_TRUE(child.finish());
        EXPECT_EQ(child.exit_code(), 130) << child.err();
        EXPECT_EQ(child.err(), "");
        EXPECT_NE(child.out().find("\ninterrupted: the service is stopped; "), std::string::npos) << child.out();
    }
}

