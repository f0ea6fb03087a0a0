/*
 * Tests of the kvwin crash layer, which offers Windows-style calls on Linux: a formatter for
 * signal handlers, local-time conversion, and minidump writing on a crash or on request. Most
 * crash tests start kvwin_crash_child through child_process with a mode word, take thread ids from
 * its "idle-tid " and "crash-tid " stdout lines and the dump's name from the last line of its
 * stderr, then parse the dump with the minidump reader and check it against the run's pid, thread
 * ids, time window and the program file's build id. The remaining tests call kvwin functions
 * inside the test process itself. The zone guard changes TZ for the whole process, so local-time
 * tests restore it before the next test runs.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/win/crash/kvwin_crash.h"
#include "platform/win/tests/kvwin_child_process.h"
#include "platform/win/tests/kvwin_minidump_reader.h"
#include "testing/kvtesting.h"

using kvwintest::child_options;
using kvwintest::child_process;
using kvwintest::dated_name_in;
using kvwintest::last_line;
using kvwintest::minidump;

namespace {

const int k_deadline_ms = 120000;  // a bound for a hung child, never a speed limit

// The GNU build id of an ELF file, as hex, read from the file.
std::string file_build_id(const std::string& path) {
    const std::string f = kvtesting::read_all(path);
    if (f.size() < sizeof(Elf64_Ehdr)) return "";
    Elf64_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof(eh));
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, f.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type != PT_NOTE) continue;
        for (size_t at = ph.p_offset; at + 12 <= ph.p_offset + ph.p_filesz;) {
            uint32_t nsz, dsz, type;
            std::memcpy(&nsz, f.data() + at, 4);
            std::memcpy(&dsz, f.data() + at + 4, 4);
            std::memcpy(&type, f.data() + at + 8, 4);
            // Name padding: nsz 4 stays 4, nsz 5 becomes 8, so the descriptor of a "GNU" note
            // starts 16 bytes after the note's head.
            size_t desc = at + 12 + ((nsz + 3) & ~3u);
            // A name size of 4 is "GNU" with its terminator. A 20-byte descriptor yields a
            // 40-character hex string.
            if (type == NT_GNU_BUILD_ID && nsz == 4) {
                std::string hex;
                for (size_t b = 0; b < dsz; ++b) {
                    char two[3];
                    std::snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(f[desc + b]));
                    hex += two;
                }
                return hex;
            }
            // Steps over the padded descriptor to the next note. With nsz 4 and dsz 20 the next
            // note is 36 bytes on.
            at = desc + ((dsz + 3) & ~3u);
        }
    }
    return "";
}

// "crash-tid 4711" with prefix "crash-tid " gives 4711. A line without the prefix, such as the ""
// that wait_line returns on a timeout, gives 0.
unsigned long number_after(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0 ? std::stoul(line.substr(prefix.size())) : 0;
}

// One run of the test program that ends in a crash.
struct crash_run {
    int status = 0;
    std::string err;
    uint32_t pid = 0;
    // Zero when the program never printed its "crash-tid " line.
    uint32_t crash_tid = 0;
    // One entry per requested idle thread. wait_line hands each line out only once, so repeated
    // waits on the same prefix collect distinct threads.
    std::vector<uint32_t> idle_tids;
    time_t before = 0, after = 0;  // the run lies between these (UTC seconds)
};

// Prepends the test program's path to args and reads idle lines before the crash line. The
// child_process is destroyed on return, which kills the program if it has not ended. before and
// after bracket the whole run, so dated_name_in can try every second in which the dump could have
// been named.
crash_run run_crash(std::vector<std::string> args, const child_options& opt, int idle = 0) {
    crash_run r;
    args.insert(args.begin(), kvwintest::crash_child_path());
    r.before = ::time(nullptr);
    child_process child(args, opt);
    EXPECT_TRUE(child.started());
    r.pid = static_cast<uint32_t>(child.pid());
    for (int i = 0; i < idle; ++i)
        r.idle_tids.push_back(static_cast<uint32_t>(number_after(child.wait_line("idle-tid ", k_deadline_ms), "idle-tid ")));
    r.crash_tid = static_cast<uint32_t>(number_after(child.wait_line("crash-tid ", k_deadline_ms), "crash-tid "));
    EXPECT_TRUE(child.wait_exit(k_deadline_ms)) << "the crashed program did not end";
    r.after = ::time(nullptr);
    r.status = child.status();
    r.err = child.err();
    return r;
}

// A run in dir, with no display unless a test sets one.
child_options in_folder(const kvtesting::temp_dir& dir) {
    // With cwd set to the temporary folder, a dump written under a relative name lands in dir.
    // Without DISPLAY or WAYLAND_DISPLAY, the display test's "no display" case shows that no
    // helper is run.
    child_options opt;
    opt.cwd = dir.path();
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return opt;
}

// Matches only a memory range with exactly this start and size. A range that merely covers the
// stack does not count.
bool memory_holds(const minidump& md, uint64_t start, uint32_t size) {
    for (const auto& m : md.memory)
        if (m.first == start && m.second == size) return true;
    return false;
}

// Tests require every bit of this mask to be set in a thread's context_flags.
const uint32_t k_context_control_integer = 0x00100003;

}  // namespace

// ---- text and time for signal handlers ------------------------------------

TEST(kvwin_crash, safe_snprintf_formats_as_snprintf_does) {
    // Each format is written by both functions into buffers of 256, 7 and 1 bytes. With 7 bytes
    // the text is cut to 6 characters plus the terminator, and with 1 byte only the terminator
    // remains. Return values must match too, so safe_snprintf must return the untruncated length
    // as snprintf does.
    struct {
        const char* what;
        int size;
    } sizes[] = {{"roomy", 256}, {"cut", 7}, {"one byte", 1}};
    for (const auto& sz : sizes) {
        SCOPED_TRACE(sz.what);
        char mine[256], libc[256];
        // Both calls are arguments, so both buffers are filled before the comparison runs.
        auto same = [&](int n_mine, int n_libc) {
            EXPECT_EQ(n_mine, n_libc);
            EXPECT_STREQ(mine, libc);
        };
        same(kvwin::safe_snprintf(mine, sz.size, "%s_%04d%02d%02d%02d%02d%02d.dmp", "kelvadorin.client", 2023, 6,
                                  15, 14, 3, 9),
             std::snprintf(libc, sz.size, "%s_%04d%02d%02d%02d%02d%02d.dmp", "kelvadorin.client", 2023, 6, 15, 14,
                           3, 9));
        // Covers width, left alignment, zero padding of a negative number, and the smallest int,
        // written as an expression because 2147483648 is not an int literal.
        same(kvwin::safe_snprintf(mine, sz.size, "[%5d|%-5d|%05d|%d]", -42, 7, -3, -2147483647 - 1),
             std::snprintf(libc, sz.size, "[%5d|%-5d|%05d|%d]", -42, 7, -3, -2147483647 - 1));
        // Largest 32- and 64-bit unsigned values, both hex cases, and the l, ll and z length
        // modifiers.
        same(kvwin::safe_snprintf(mine, sz.size, "%u %x %X %lu %llx %zu", 4294967295u, 0xbeefu, 0xbeefu,
                                  18446744073709551615ul, 0x1234567890abcdefull, static_cast<size_t>(12345)),
             std::snprintf(libc, sz.size, "%u %x %X %lu %llx %zu", 4294967295u, 0xbeefu, 0xbeefu,
                           18446744073709551615ul, 0x1234567890abcdefull, static_cast<size_t>(12345)));
        // Single characters, a literal percent sign, left- and right-padded strings, and a
        // pointer.
        same(kvwin::safe_snprintf(mine, sz.size, "%c%c %% %-6s|%6s|%p", 'o', 'k', "ab", "cd",
                                  reinterpret_cast<void*>(0xdead)),
             std::snprintf(libc, sz.size, "%c%c %% %-6s|%6s|%p", 'o', 'k', "ab", "cd", reinterpret_cast<void*>(0xdead)));
    }
}

namespace {

// Sets TZ for the test's life and restores it.
class zone {
public:
    // m_had tells an unset TZ apart from an empty one, so the destructor can unset TZ again rather
    // than set it to "".
    explicit zone(const char* tz) {
        const char* old = ::getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~zone() {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        // Called after the restore, as the tests call it after each change of TZ, so later tests
        // see kvwin's local time in the zone they run in.
        kvwin::prepare_local_time();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Compares kvwin's conversion with libc's localtime_r in the current TZ, field by field. A
// millisecond argument of 1234 is expected to show as 234 in wMilliseconds.
void expect_local_time(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    // An ASSERT in a void helper returns from the helper only, so the caller checks HasFailure
    // itself.
    ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
    kvwin::SYSTEMTIME st;
    kvwin::local_time_of(t, 1234, &st);
    SCOPED_TRACE(t);
    EXPECT_EQ(st.wYear, tm.tm_year + 1900);
    EXPECT_EQ(st.wMonth, tm.tm_mon + 1);
    EXPECT_EQ(st.wDay, tm.tm_mday);
    EXPECT_EQ(st.wDayOfWeek, tm.tm_wday);
    EXPECT_EQ(st.wHour, tm.tm_hour);
    EXPECT_EQ(st.wMinute, tm.tm_min);
    EXPECT_EQ(st.wSecond, tm.tm_sec);
    EXPECT_EQ(st.wMilliseconds, 234);
}

}  // namespace

TEST(kvwin_crash, local_time_follows_the_zone_across_its_changes) {
    // POSIX rules, so the test needs no zone files.
    const char* zones[] = {"UTC0", "KVT-8", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                           "LHT-10:30LHST-11,M10.1.0,M4.1.0"};
    const int64_t from = 1672531200;  // 2023-01-01 00:00:00 UTC
    for (const char* tz : zones) {
        SCOPED_TRACE(tz);
        zone z(tz);
        kvwin::prepare_local_time(from);
        // Every hour's edges for three years, so each change of offset is met
        // on the second before and after it, and days, months and leap days
        // roll over.
        for (int64_t t = from; t < from + 3 * 365 * 86400; t += 3600) {
            expect_local_time(t - 1);
            expect_local_time(t);
            // About 26,280 hours with two checks each per zone: the test stops at the first
            // failure so a wrong offset does not flood the log.
            if (HasFailure()) return;
        }
    }
}

// The call may straddle a second boundary, so every second from before to after, shifted by 8
// hours for KVT-8, is accepted.
TEST(kvwin_crash, local_time_now_is_the_local_clock) {
    zone z("KVT-8");
    kvwin::prepare_local_time();
    kvwin::SYSTEMTIME st;
    time_t before = ::time(nullptr);
    kvwin::GetLocalTime(&st);
    time_t after = ::time(nullptr);
    bool seen = false;
    for (time_t t = before; t <= after; ++t) {
        time_t local = t + 8 * 3600;
        struct tm tm;
        ::gmtime_r(&local, &tm);
        seen = seen || (st.wYear == tm.tm_year + 1900 && st.wMonth == tm.tm_mon + 1 && st.wDay == tm.tm_mday &&
                        st.wHour == tm.tm_hour && st.wMinute == tm.tm_min && st.wSecond == tm.tm_sec);
    }
    EXPECT_TRUE(seen) << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":" << st.wMinute;
}

// ---- dumps of crashes -------------------------------------------------------

TEST(kvwin_crash, crash_writes_a_dump_the_reader_reads_back) {
    const std::string exe = kvwintest::crash_child_path();
    struct {
        const char* mode;
        int sig;
        bool on_worker;  // the crash is on a thread other than the main one
        bool in_program;  // the faulting instruction is in the program itself
        const char* also_on_stderr;
    } cases[] = {
        {"null-worker", SIGSEGV, true, true, nullptr},
        {"abort", SIGABRT, false, false, nullptr},
        {"overflow-main", SIGSEGV, false, true, nullptr},
        {"overflow-worker", SIGSEGV, true, true, nullptr},
        {"terminate", SIGABRT, false, false, "kv crash child: exception out of a noexcept function"},
        // The worker's alternate stack outlives its start function.
        {"overflow-thread-local", SIGSEGV, true, true, nullptr},
        {"overflow-key", SIGSEGV, true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        kvtesting::temp_dir dir;
        child_options opt = in_folder(dir);
        opt.set_env = {"TZ=KVT-8"};
        // The child gets TZ=KVT-8 because dated_name_in builds names with that fixed +8 hour
        // offset.
        crash_run r = run_crash({"--app", "kv.crash", c.mode}, opt);

        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
        EXPECT_EQ(WTERMSIG(r.status), c.sig);
        if (c.also_on_stderr) {
            EXPECT_NE(r.err.find(c.also_on_stderr), std::string::npos) << r.err;
        }
        const std::string name = last_line(r.err);
        EXPECT_TRUE(dated_name_in(name, "kv.crash", r.before, r.after)) << name;
        ASSERT_NE(r.crash_tid, 0u);
        // On Linux the main thread's id equals the process id, so a crash on a worker is one whose
        // tid differs from pid.
        EXPECT_EQ(r.crash_tid != r.pid, c.on_worker);

        minidump md(kvtesting::read_all(dir.file(name)));
        ASSERT_EQ(md.error, "");
        EXPECT_EQ(md.signature, 0x504d444du);
        EXPECT_EQ(md.version & 0xffff, 0xa793u);
        for (uint32_t type : {minidump::system_info, minidump::misc_info, minidump::thread_list,
                              minidump::memory_list, minidump::exception, minidump::module_list,
                              minidump::linux_maps, minidump::linux_proc_status})
            EXPECT_TRUE(md.has_stream(type)) << std::hex << type;
        EXPECT_EQ(md.arch, 9);  // AMD64
        EXPECT_EQ(md.platform, 0x8201u);  // Linux
        EXPECT_EQ(md.pid, r.pid);

        ASSERT_TRUE(md.has_exception);
        // The exception code holds the signal number itself, not a Windows exception code.
        EXPECT_EQ(md.exception_code, static_cast<uint32_t>(c.sig));
        EXPECT_EQ(md.exception_tid, r.crash_tid);
        // Only null-worker faults on address 0 in an unmapped page, so only it has a known address
        // and si_code.
        if (std::string(c.mode) == "null-worker") {
            EXPECT_EQ(md.exception_address, 0u);
            EXPECT_EQ(md.exception_flags, static_cast<uint32_t>(SEGV_MAPERR));
        }

        const kvwintest::md_thread* t = md.thread(r.crash_tid);
        ASSERT_NE(t, nullptr) << "the faulting thread is not among the threads";
        // The faulting thread must be the first thread in the list, not merely present in it.
        EXPECT_EQ(md.threads.front().tid, r.crash_tid);
        EXPECT_EQ(t->context_flags & k_context_control_integer, k_context_control_integer);
        EXPECT_EQ(md.exception_context_rip, t->rip);
        ASSERT_GT(t->stack_size, 0u);
        // From just below the stack pointer, or, after an overflow, from the
        // lowest stack page that is still there.
        EXPECT_LE(t->stack_start, t->rsp + 4096 * 256);
        EXPECT_GE(t->stack_start + t->stack_size, t->rsp);
        // The stack bytes must also appear in the memory list as exactly the range the thread
        // entry names.
        EXPECT_TRUE(memory_holds(md, t->stack_start, t->stack_size));
        EXPECT_NE(md.thread(r.pid), nullptr) << "the main thread is not listed";

        const kvwintest::md_module* m = md.module_named(exe);
        ASSERT_NE(m, nullptr) << "the program is not among the modules";
        EXPECT_GT(m->size, 0u);
        EXPECT_EQ(m->cv_signature, 0x4270454cu);  // "BpEL"
        EXPECT_EQ(m->build_id, file_build_id(exe));
        // abort and terminate raise their signal inside the C library, so only the other modes are
        // checked for rip inside the program's own mapping.
        if (c.in_program) {
            EXPECT_GE(t->rip, m->base);
            EXPECT_LT(t->rip, m->base + m->size);
        }
        EXPECT_NE(md.maps.find(exe), std::string::npos);
    }
}

TEST(kvwin_crash, dump_lists_every_thread_with_its_registers_and_stack) {
    kvtesting::temp_dir dir;
    child_options opt = in_folder(dir);
    // Three idle threads plus the main thread and the crashing worker: the dump must hold
    // registers and stack for all five.
    crash_run r = run_crash({"--name", "threads.dmp", "--idle", "3", "null-worker"}, opt, 3);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    minidump md(kvtesting::read_all(dir.file("threads.dmp")));
    ASSERT_EQ(md.error, "");
    std::vector<uint32_t> expected = r.idle_tids;
    expected.push_back(r.pid);
    expected.push_back(r.crash_tid);
    for (uint32_t tid : expected) {
        SCOPED_TRACE(tid);
        const kvwintest::md_thread* t = md.thread(tid);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->context_flags & k_context_control_integer, k_context_control_integer);
        EXPECT_NE(t->rip, 0u);
        ASSERT_GT(t->stack_size, 0u);
        // Without an overflow each stack range must contain rsp, unlike the 1 MiB allowance in the
        // crash test.
        EXPECT_LE(t->stack_start, t->rsp);
        EXPECT_GT(t->stack_start + t->stack_size, t->rsp);
        EXPECT_TRUE(memory_holds(md, t->stack_start, t->stack_size));
    }
}

TEST(kvwin_crash, dump_that_cannot_be_created_still_ends_naming_it) {
    kvtesting::temp_dir dir;
    child_options opt = in_folder(dir);
    // Root bypasses folder permissions, so as root the program runs as nobody in a root-owned 0755
    // folder. Other users get a 0555 folder that they own.
    if (::geteuid() == 0) {
        // Root writes anywhere: the program runs as nobody in a folder of root's.
        struct passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user 'nobody' to run the program without write permission";
        opt.as_user = true;
        opt.uid = nobody->pw_uid;
        opt.gid = nobody->pw_gid;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    } else {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    }
    crash_run r = run_crash({"--app", "kv.denied", "null-worker"}, opt);
    ::chmod(dir.path().c_str(), 0755);
    // child_process exits with 127 when chdir, dropping to the user, or execve fails in the child,
    // for example when nobody cannot reach the test program.
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == child_process::exec_failed)
        GTEST_SKIP() << "the test program cannot be run as an unprivileged user here: " << r.err;
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    const std::string name = last_line(r.err);
    // "kv.denied_" is 10 characters. The name must still be printed even though the file was never
    // created.
    EXPECT_EQ(name.compare(0, 10, "kv.denied_"), 0) << r.err;
    EXPECT_NE(::access(dir.file(name).c_str(), F_OK), 0);
}

// A symlink named like the dump points at a file of the test. The victim must stay unchanged, and
// the name must end up as a regular file holding the dump.
TEST(kvwin_crash, link_planted_at_the_dump_name_is_not_followed) {
    kvtesting::temp_dir dir;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(kvtesting::write_all(victim, "precious"));
    ASSERT_EQ(::symlink(victim.c_str(), dir.file("planted.dmp").c_str()), 0);
    child_options opt = in_folder(dir);
    crash_run r = run_crash({"--name", "planted.dmp", "abort"}, opt);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(last_line(r.err), "planted.dmp");
    EXPECT_EQ(kvtesting::read_all(victim), "precious");
    struct stat st;
    // lstat, not stat, so that the entry itself is inspected rather than whatever a link points
    // to.
    ASSERT_EQ(::lstat(dir.file("planted.dmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    minidump md(kvtesting::read_all(dir.file("planted.dmp")));
    EXPECT_EQ(md.error, "");
    EXPECT_EQ(md.exception_code, static_cast<uint32_t>(SIGABRT));
}

TEST(kvwin_crash, file_of_another_user_at_the_dump_name_gets_no_dump) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody'";
    struct {
        const char* what;
        bool as_nobody;  // run the program as nobody, else as the test's user
        bool dump_made;  // a new file of the program's own holds the dump
    } cases[] = {
        // The owner of the folder (or root) may take the planted entry away.
        {"the program may remove the entry", false, true},
        // Nobody may not remove another's entry from a sticky folder: no dump.
        {"the sticky folder refuses its removal", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A shared folder: writable by all, sticky, as /tmp.
        kvtesting::temp_dir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
        const std::string name = dir.file("planted.dmp");
        ASSERT_TRUE(kvtesting::write_all(name, "theirs"));
        const uid_t runner = c.as_nobody ? nobody->pw_uid : ::geteuid();
        // Picks whichever of the two ids differs from the runner, so the planted file always
        // belongs to someone other than the program.
        const uid_t other = runner == 65533 ? 65532 : 65533;
        // chown to another user needs root, so the test skips without it.
        if (::chown(name.c_str(), other, other) != 0)
            GTEST_SKIP() << "only root can give a file to another user: " << kvwin::error_text(errno);
        ASSERT_EQ(::chmod(name.c_str(), 0666), 0);  // writable by anyone, as a planted file would be
        // Kept open, so the planted file can be read whatever happens to its name.
        const int planted = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(planted, 0);
        struct stat was = {};
        // The inode seen through the open descriptor tells later whether the name still refers to
        // the planted file.
        ASSERT_EQ(::fstat(planted, &was), 0);

        child_options opt = in_folder(dir);
        if (c.as_nobody) {
            opt.as_user = true;
            opt.uid = nobody->pw_uid;
            opt.gid = nobody->pw_gid;
        }
        crash_run r = run_crash({"--name", "planted.dmp", "null-worker"}, opt);
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == child_process::exec_failed) {
            ::close(planted);
            GTEST_SKIP() << "the test program cannot be run as an unprivileged user here: " << r.err;
        }
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
        EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        EXPECT_EQ(last_line(r.err), "planted.dmp");

        // Zero-filled, so the six bytes read form a terminated string for EXPECT_STREQ.
        char buf[16] = {0};
        EXPECT_EQ(::pread(planted, buf, sizeof(buf), 0), 6);
        EXPECT_STREQ(buf, "theirs");
        ::close(planted);
        struct stat now = {};
        ASSERT_EQ(::lstat(name.c_str(), &now), 0);
        if (c.dump_made) {
            // A new inode owned by the runner shows the planted entry was replaced, not written
            // through.
            EXPECT_NE(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_uid, runner);
            minidump md(kvtesting::read_all(name));
            EXPECT_EQ(md.error, "");
            EXPECT_EQ(md.exception_code, static_cast<uint32_t>(SIGSEGV));
        } else {
            // Same inode and owner: the program left the entry alone rather than write into
            // someone else's file.
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_uid, other);
        }
    }
}

TEST(kvwin_crash, display_runs_the_helper_and_the_process_ends_after_it) {
    struct {
        const char* what;
        const char* env;
        bool helper_runs;
    } cases[] = {
        {"X display", "DISPLAY=:97", true},
        {"Wayland display", "WAYLAND_DISPLAY=wayland-97", true},
        {"no display", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtesting::temp_dir dir;
        // The helper tells the test its arguments through one pipe and waits
        // for the test's word through another.
        int told[2], word[2];
        ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(word, O_CLOEXEC), 0);
        child_options opt = in_folder(dir);
        if (c.env) opt.set_env = {c.env};
        // Inside the program the helper's end of told becomes descriptor 5 and its end of word
        // becomes 6, the numbers the shell script uses.
        opt.pass_fds = {{told[1], 5}, {word[0], 6}};
        // The shell gets "-c", the script and "--show-crash". The expected "--show-crash
        // shown.dmp" shows the dump's name as the script's $1.
        child_process child({kvwintest::crash_child_path(), "--name", "shown.dmp", "--helper", "/bin/sh",
                             "--helper-arg", "-c", "--helper-arg", "echo \"$0 $1\" >&5; read answer <&6",
                             "--helper-arg", "--show-crash", "null-worker"},
                            opt);
        ASSERT_TRUE(child.started());
        ::close(told[1]);
        ::close(word[0]);

        // What the helper says, or the end of the pipe when it never runs.
        std::string said;
        // poll ends with data, or with a hang-up once every writer of told is closed. That is why
        // the test closes its own write end first, so a program with no helper yields "" rather
        // than waiting out the deadline.
        struct pollfd p = {told[0], POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, k_deadline_ms) > 0) {
            ssize_t n = ::read(told[0], buf, sizeof(buf));
            if (n > 0) said.assign(buf, static_cast<size_t>(n));
        }
        if (c.helper_runs) {
            ASSERT_EQ(said, "--show-crash shown.dmp\n");
            // The helper waits for the word: the crashed program waits for it.
            EXPECT_TRUE(child.running());
            // The word releases the helper, and the program may then finish dying.
            ASSERT_EQ(::write(word[1], "ok\n", 3), 3);
        } else {
            EXPECT_EQ(said, "");
        }
        EXPECT_TRUE(child.wait_exit(k_deadline_ms));
        EXPECT_TRUE(WIFSIGNALED(child.status()));
        EXPECT_EQ(last_line(child.err()), "shown.dmp");
        ::close(told[0]);
        ::close(word[1]);
    }
}

TEST(kvwin_crash, lldb_reads_the_dump_and_shows_the_crashing_frames) {
    const char* lldb = "/usr/bin/lldb-14";
    if (::access(lldb, X_OK) != 0) GTEST_SKIP() << "lldb-14 is not installed (scripts/setup.sh installs it)";
    kvtesting::temp_dir dir;
    child_options opt = in_folder(dir);
    crash_run r = run_crash({"--name", "read.dmp", "--idle", "1", "null-worker"}, opt, 1);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;

    // Batch mode loads the dump as a core file of the test program and runs the two commands, then
    // quits.
    child_process reader({lldb, "-b", "-c", dir.file("read.dmp"), kvwintest::crash_child_path(), "-o",
                          "thread list", "-o", "bt"});
    ASSERT_TRUE(reader.wait_exit(k_deadline_ms));
    const std::string& out = reader.out();
    EXPECT_NE(out.find("tid = " + std::to_string(r.crash_tid)), std::string::npos) << out;
    EXPECT_NE(out.find("tid = " + std::to_string(r.idle_tids.at(0))), std::string::npos) << out;
    EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
    // The backtrace runs through the program's own, named frames.
    const std::string bt = out.substr(out.find("(lldb) bt"));
    EXPECT_NE(bt.find("frame #0"), std::string::npos) << out;
    // lldb shows frames as module`function, so this finds a named frame in the test program.
    EXPECT_NE(bt.find("kvwin_crash_child`"), std::string::npos) << out;
    EXPECT_NE(bt.find("kv_crash_null_write"), std::string::npos) << out;
    // At least three frames, so unwinding went past the faulting function.
    EXPECT_NE(bt.find("frame #2"), std::string::npos) << out;
}

// ---- alternate signal stacks of started threads ------------------------------

// Looked at in a program of its own: another thread of this one (a worker left
// from an earlier test, a malloc arena) could map memory where the freed stack
// was before the look.
TEST(kvwin_crash, started_thread_keeps_its_alternate_stack_to_its_end_then_gives_it_back) {
    kvtesting::temp_dir dir;
    child_options opt = in_folder(dir);
    // The address sanitizer gives every thread an alternate stack of its own
    // unless told not to; the thread would keep that one, not get ours.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Any existing ASAN_OPTIONS are kept, with a ':' separator before use_sigaltstack=0.
    opt.set_env = {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                   "use_sigaltstack=0"};
    child_process child({kvwintest::crash_child_path(), "alt-stack-life"}, opt);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_exit(k_deadline_ms)) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0)
        << "status " << child.status() << ": " << child.err();
    // wait_exit has already drained stdout, so a zero timeout only searches the collected text.
    auto value = [&](const std::string& name) {
        const std::string line = child.wait_line(name + " ", 0);
        EXPECT_NE(line, "") << "no " << name << " in: " << child.out();
        return number_after(line, name + " ");
    };
    const unsigned long start_sp = value("start-sp");
    ASSERT_NE(start_sp, 0u) << "the thread had no alternate stack";
    EXPECT_GT(value("start-size"), 0u);
    EXPECT_EQ(value("end-sp"), start_sp) << "gone before the thread_local destructors";
    EXPECT_EQ(value("mapped-pages"), 0u) << "still mapped after the thread ended";
    // The thread sanitizer runs a background thread of its own in every
    // program that has started a thread.
#if defined(__SANITIZE_THREAD__)
    const unsigned long own_threads = 2;
#else
    const unsigned long own_threads = 1;
#endif
    // If only the measured thread had ended, no other thread of the program could have mapped
    // pages where the freed stack was.
    EXPECT_EQ(value("threads"), own_threads) << "another thread could have mapped the freed pages";
}

// ---- dumps written without a crash --------------------------------------------

TEST(kvwin_crash, dump_of_the_running_process_lets_its_threads_go_on) {
    kvtesting::temp_dir dir;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    uint32_t waiter_tid = 0;
    // The waiter publishes its id under the lock, then blocks in cv.wait until go, so it is parked
    // while the dump is written.
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        waiter_tid = kvwin::GetCurrentThreadId();
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The dump is only written after the waiter's id is known, so the waiter exists and can be
        // looked up in the dump.
        cv.wait(lock, [&] { return waiter_tid != 0; });
    }
    kvwin::HANDLE file = kvwin::CreateFileA(dir.file("live.dmp").c_str(), kvwin::GENERIC_WRITE, 0, nullptr,
                                            kvwin::CREATE_ALWAYS, kvwin::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, kvwin::INVALID_HANDLE_VALUE);
    // A nonzero return means success; on failure errno is turned into text for the message.
    EXPECT_NE(kvwin::MiniDumpWriteDump(kvwin::GetCurrentProcess(), kvwin::GetCurrentProcessId(), file,
                                       kvwin::MiniDumpNormal, nullptr, nullptr, nullptr),
              0)
        << kvwin::error_text(errno);
    EXPECT_NE(kvwin::CloseHandle(file), 0);
    // The waiter handed over its registers and was let go: it still takes
    // the word and ends.
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    waiter.join();

    minidump md(kvtesting::read_all(dir.file("live.dmp")));
    ASSERT_EQ(md.error, "");
    EXPECT_FALSE(md.has_exception);
    // A dump written on request lists the calling thread first.
    EXPECT_EQ(md.threads.front().tid, kvwin::GetCurrentThreadId());
    for (uint32_t tid : {kvwin::GetCurrentThreadId(), waiter_tid}) {
        SCOPED_TRACE(tid);
        const kvwintest::md_thread* t = md.thread(tid);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->rip, 0u);
        EXPECT_GT(t->stack_size, 0u);
    }
}

// Each bad argument must make the call return 0 with the given errno: an invalid or null handle
// gives EBADF, and another process id or user streams give EINVAL.
TEST(kvwin_crash, dump_refuses_what_it_cannot_write) {
    kvtesting::temp_dir dir;
    kvwin::HANDLE file = kvwin::CreateFileA(dir.file("x.dmp").c_str(), kvwin::GENERIC_WRITE, 0, nullptr,
                                            kvwin::CREATE_ALWAYS, kvwin::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, kvwin::INVALID_HANDLE_VALUE);
    const kvwin::HANDLE self = kvwin::GetCurrentProcess();
    const kvwin::DWORD pid = kvwin::GetCurrentProcessId();
    int stream = 0;
    struct {
        const char* what;
        kvwin::HANDLE file;
        kvwin::DWORD pid;
        const void* user_streams;
        int err;
    } cases[] = {
        {"no file", kvwin::INVALID_HANDLE_VALUE, pid, nullptr, EBADF},
        {"null file", nullptr, pid, nullptr, EBADF},
        {"another process", file, pid + 1, nullptr, EINVAL},
        {"user streams", file, pid, &stream, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(kvwin::MiniDumpWriteDump(self, c.pid, c.file, kvwin::MiniDumpNormal, nullptr, c.user_streams,
                                           nullptr),
                  0);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_NE(kvwin::CloseHandle(file), 0);
    // The file must remain empty: none of the refused calls wrote to the open handle.
    EXPECT_EQ(kvtesting::read_all(dir.file("x.dmp")), "");
}
