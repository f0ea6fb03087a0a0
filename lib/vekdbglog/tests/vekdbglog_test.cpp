/*
 * Tests the debug logger: the layout and length limit of a line, the timestamp text, the scrambled
 * and plain blocks a flush writes, rotation by size into numbered backups, the process-wide and
 * per-thread loggers used together by many threads, the log path, the error text, init's locale
 * handling, and the capture helper. Lines collect in a logger's m_lines and reach the file only on
 * flush, which writes them as a block after a header that carries the process id. The fixture
 * saves and restores the class-wide switches, the counters, the process logger's path and the
 * thread's current logger, so each test can point loggers into its own temporary folder and change
 * those settings freely.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <unistd.h>

#include "platform/win/kvwin.h"
#include "testing/kvlocales.h"
#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "vekdbglog/vekdbglog.h"

using vekcppbase::vekdbglog;

namespace {

// Lines show only the file name of this path, as the line regex below expects.
const char* const k_source = "lib/some/unit/some_file.cpp";
const char* const k_func = "ns::cls::fn";

bool file_exists(const std::string& path) { return boost::filesystem::exists(path); }

// The message parts of every line in a log file of either format, oldest
// first (block headers and the empty line after each plain block left out).
std::vector<std::string> messages_in(const std::string& path, bool scrambled) {
    // Scrambled files are decoded by the shared reader; plain files are split on CR LF here.
    std::vector<std::string> lines;
    if (scrambled) {
        EXPECT_TRUE(kvtesting::read_scrambled_log(path, lines)) << path;
    } else {
        std::string data = kvtesting::read_all(path);
        std::size_t from = 0, crlf;
        while ((crlf = data.find("\r\n", from)) != std::string::npos) {
            lines.push_back(data.substr(from, crlf - from));
            from = crlf + 2;
        }
        // A plain file must end in CR LF; any bytes after the last one are reported.
        EXPECT_EQ(from, data.size()) << "text after the last CR LF in " << path;
    }
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (!l.empty() && !kvtesting::is_block_header(l)) out.push_back(kvtesting::message_of(l));
    return out;
}

// Saves and restores the class-wide state and the thread's current logger;
// logging is on and the process-wide logger writes into the test's folder.
class vekdbglog_test : public ::testing::Test {
protected:
    // The thread's current logger is saved before release, so TearDown can restore it; after
    // release, instance gives the process-wide logger.
    void SetUp() override {
        m_enabled = vekdbglog::m_enabled;
        m_scramble = vekdbglog::m_scramble;
        m_max_size = vekdbglog::m_max_size;
        m_backups = vekdbglog::m_backups;
        m_current = vekdbglog::current();
        vekdbglog::release();
        m_process = vekdbglog::instance();
        // The counters and the process logger are read and changed under the class lock, because
        // other threads log through them in the concurrency test.
        std::lock_guard<boost::recursive_mutex> g(vekdbglog::m_lock);
        m_counters = vekdbglog::m_counters;
        m_process_path = m_process->m_path;
        m_process->m_path = m_dir.file("process.log");
        vekdbglog::m_enabled = true;
    }
    void TearDown() override {
        {
            std::lock_guard<boost::recursive_mutex> g(vekdbglog::m_lock);
            // Pending lines are dropped, so nothing logged during the test is written into the
            // restored path.
            m_process->m_lines.clear();
            m_process->m_path = m_process_path;
            vekdbglog::m_counters = m_counters;
        }
        vekdbglog::set_current(m_current);
        vekdbglog::m_enabled = m_enabled;
        vekdbglog::m_scramble = m_scramble;
        vekdbglog::m_max_size = m_max_size;
        vekdbglog::m_backups = m_backups;
    }

    kvtesting::temp_dir m_dir;
    vekdbglog* m_process = nullptr;

private:
    bool m_enabled = false;
    bool m_scramble = false;
    uint32_t m_max_size = 0;
    uint32_t m_backups = 0;
    std::map<std::string, int> m_counters;
    std::string m_process_path;
    vekdbglog* m_current = nullptr;
};

}  // namespace

TEST_F(vekdbglog_test, line_is_prefix_then_message_and_long_text_is_dropped) {
    // The groups are 1 the timestamp, 2 the month, 3 the optional fraction, 4 the thread id and 5
    // the message.
    const boost::regex line_form(
        R"(^(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?) )"
        R"(tid:(\d+) \[some_file\.cpp:ns::cls::fn:42\] (.*)$)");
    struct row {
        std::string message;
        bool kept;
    };
    // Messages of up to 1023 characters are kept whole; 1024 or more drop the whole line rather
    // than cutting it.
    const row rows[] = {
        {"", true},                      // just the prefix, ending in a blank
        {"disk full <28: No space>", true},
        {std::string(300, 'a'), true},   // needs a larger buffer
        {std::string(1023, 'x'), true},  // the longest kept
        {std::string(1024, 'x'), false},
        {std::string(5000, 'x'), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message.size());
        vekdbglog lg;
        lg.m_path = m_dir.file("unused.log");
        lg.log(k_source, k_func, 42, "%s", r.message.c_str());
        if (!r.kept) {
            EXPECT_TRUE(lg.empty());
            continue;
        }
        ASSERT_EQ(lg.m_lines.size(), 1u);
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(lg.m_lines.front(), m, line_form)) << lg.m_lines.front();
        EXPECT_EQ(m[4].str(), std::to_string(kvwin::GetCurrentThreadId()));
        EXPECT_EQ(m[5].str(), r.message);
        lg.m_lines.clear();
    }
}

// The 700-character first argument does not fit the first buffer tried, so the later arguments
// must still come out right when formatting is retried in a larger one.
TEST_F(vekdbglog_test, every_larger_buffer_formats_the_arguments_anew) {
    vekdbglog lg;
    lg.m_path = m_dir.file("unused.log");
    const std::string big(700, 'b');
    lg.log(k_source, k_func, 7, "%s|%d|%s|%u", big.c_str(), -12, "tail", 99u);
    ASSERT_EQ(lg.m_lines.size(), 1u);
    EXPECT_EQ(kvtesting::message_of(lg.m_lines.front()), big + "|-12|tail|99");
    lg.m_lines.clear();
}

TEST_F(vekdbglog_test, timestamp_has_the_simple_text_form) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    struct row {
        ptime t;
        const char* text;
    };
    const row rows[] = {
        {ptime(date(2026, 12, 12), hours(14) + minutes(3) + seconds(7) + microseconds(123456)),
         "2026-Dec-12 14:03:07.123456"},
        {ptime(date(2026, 12, 12), hours(14) + minutes(3) + seconds(7)), "2026-Dec-12 14:03:07"},
        {ptime(date(2027, 1, 5), microseconds(5)), "2027-Jan-05 00:00:00.000005"},
    };
    // Microseconds appear only when they are not zero; the month is a three-letter English name
    // and the day is zero-padded.
    for (const row& r : rows) EXPECT_EQ(vekdbglog::_timestamp(r.t), r.text);
}

// _scramble refuses a null buffer and lines of 2048 bytes or more; a 2047-byte line fits and an
// empty line gives length 0.
TEST_F(vekdbglog_test, scramble_refuses_missing_buffer_and_long_lines) {
    std::vector<unsigned char> buf(2048);
    uint32_t len = 99;
    EXPECT_EQ(vekdbglog::_scramble("abc", nullptr, &len), -1);
    EXPECT_EQ(vekdbglog::_scramble(std::string(2048, 'z'), buf.data(), &len), -1);
    ASSERT_EQ(vekdbglog::_scramble(std::string(2047, 'z'), buf.data(), &len), 0);
    EXPECT_EQ(len, 2047u);
    // The last byte, index 2046, is combined with key byte 2046 % 15 = 6.
    EXPECT_EQ(buf[2046], static_cast<unsigned char>('z' ^ vekdbglog::m_key[2046 % 15]));
    ASSERT_EQ(vekdbglog::_scramble("", buf.data(), &len), 0);
    EXPECT_EQ(len, 0u);
}

TEST_F(vekdbglog_test, scrambled_blocks_are_records_with_the_key_restarting) {
    vekdbglog::m_scramble = true;
    vekdbglog lg;
    lg.m_path = m_dir.file("s.log");
    lg.log(k_source, k_func, 1, "%s", "first");
    lg.log(k_source, k_func, 2, "%s", "");
    // log() never records such lines; put them in directly to reach the writer.
    lg.m_lines.push_back(std::string(2047, 'k'));
    lg.m_lines.push_back(std::string(2048, 'z'));
    // An empty line is written as a record of length 0.
    lg.m_lines.push_back("");
    lg.m_lines.push_back("after");
    std::vector<std::string> expected(lg.m_lines.begin(), lg.m_lines.end());
    expected.erase(expected.begin() + 3);  // the 2048-byte line gets no record
    EXPECT_FALSE(file_exists(lg.m_path)) << "written before a flush";
    lg.flush();
    EXPECT_TRUE(lg.empty());

    std::string raw = kvtesting::read_all(lg.m_path);
    std::vector<std::string> records;
    ASSERT_TRUE(kvtesting::decode_scrambled_log(raw, records));
    // The records are the block header followed by every line except the refused one.
    ASSERT_EQ(records.size(), expected.size() + 1);
    const std::string pid_tail = " [pid:" + std::to_string(::getpid()) + "]";
    EXPECT_TRUE(kvtesting::is_block_header(records[0])) << records[0];
    EXPECT_EQ(records[0].substr(records[0].size() - pid_tail.size()), pid_tail);
    EXPECT_EQ(std::vector<std::string>(records.begin() + 1, records.end()), expected);

    // The bytes themselves: little-endian length, then line XOR key from key
    // byte 0 in every record.
    const std::size_t h = records[0].size();
    // Each record starts with a four-byte little-endian length; a header shorter than 65536 bytes
    // leaves the two high bytes at zero.
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), h & 0xff);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), h >> 8);
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(raw[3], 0);
    // The first logged line's record starts after the header's four length bytes and its h bytes
    // of text.
    const std::size_t rec1 = 4 + h;  // the first logged line's record
    const std::string& l1 = expected[0];
    ASSERT_GT(l1.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(raw[rec1]), l1.size() & 0xff);
    // Indexes 14, 15 and 16 straddle the key's wrap: byte 15 uses key byte 0 again, since every
    // record restarts the key at its own start.
    for (std::size_t i : {0, 14, 15, 16})
        EXPECT_EQ(static_cast<unsigned char>(raw[rec1 + 4 + i]),
                  static_cast<unsigned char>(l1[i]) ^ vekdbglog::m_key[i % 15])
            << i;

    // A second flush appends a block.
    lg.log(k_source, k_func, 3, "%s", "second");
    lg.flush();
    std::vector<kvtesting::log_block> blocks;
    ASSERT_TRUE(kvtesting::read_scrambled_log(lg.m_path, records));
    ASSERT_TRUE(kvtesting::split_blocks(records, blocks));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].lines, expected);
    ASSERT_EQ(blocks[1].lines.size(), 1u);
    EXPECT_EQ(kvtesting::message_of(blocks[1].lines[0]), "second");
}

TEST_F(vekdbglog_test, plain_blocks_end_lines_in_crlf_and_an_empty_line) {
    vekdbglog::m_scramble = false;
    vekdbglog lg;
    lg.m_path = m_dir.file("p.log");
    lg.log(k_source, k_func, 1, "%s", "one");
    lg.log(k_source, k_func, 2, "%s", "two\nthree");
    const std::string l1 = lg.m_lines.front(), l2 = lg.m_lines.back();
    EXPECT_FALSE(file_exists(lg.m_path)) << "written before a flush";
    lg.flush();

    std::string data = kvtesting::read_all(lg.m_path);
    std::size_t eol = data.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    const std::string header = data.substr(0, eol);
    EXPECT_TRUE(kvtesting::is_block_header(header)) << header;
    std::string two_crlf = l2;
    // A newline inside a message is written as CR LF, so "two\nthree" reads back as two lines.
    two_crlf.replace(two_crlf.find('\n'), 1, "\r\n");
    EXPECT_EQ(data, header + "\r\n" + l1 + "\r\n" + two_crlf + "\r\n\r\n");

    lg.log(k_source, k_func, 3, "%s", "next");
    lg.flush();
    EXPECT_EQ(messages_in(lg.m_path, false), (std::vector<std::string>{"one", "two", "three", "next"}));
}

TEST_F(vekdbglog_test, flush_without_a_block_to_write_only_empties_the_lines) {
    struct row {
        const char* name;
        bool scramble;
        bool enabled;
        bool has_lines;
        bool folder_missing;
    };
    const row rows[] = {
        {"no lines, plain", false, true, false, false},
        {"no lines, scrambled", true, true, false, false},
        {"logging off, plain", false, false, true, false},
        {"logging off, scrambled", true, false, true, false},
        {"cannot open, plain", false, true, true, true},
        {"cannot open, scrambled", true, true, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        vekdbglog::m_scramble = r.scramble;
        vekdbglog lg;
        lg.m_path = r.folder_missing ? m_dir.file("missing/x.log") : m_dir.file("x.log");
        if (r.has_lines) lg.log(k_source, k_func, 1, "%s", "pending");
        // The lost-block counter is read before the flush, so only a loss caused by this flush is
        // counted.
        const uint64_t lost = vekdbglog::m_lost_blocks.load();
        vekdbglog::m_enabled = r.enabled;
        // With logging off, flush drops the pending lines without writing a block.
        lg.flush();
        vekdbglog::m_enabled = true;
        EXPECT_TRUE(lg.empty());
        EXPECT_FALSE(file_exists(lg.m_path));
        // Only a block that was to be written and could not be is lost.
        EXPECT_EQ(vekdbglog::m_lost_blocks.load(), lost + (r.folder_missing ? 1 : 0));
        // The logger stays usable.
        lg.log(k_source, k_func, 2, "%s", "again");
        EXPECT_FALSE(lg.empty());
        lg.m_lines.clear();
    }
}

TEST_F(vekdbglog_test, each_rotation_shifts_every_backup_and_drops_the_oldest) {
    for (bool scramble : {false, true}) {
        SCOPED_TRACE(scramble ? "scrambled" : "plain");
        vekdbglog::m_scramble = scramble;
        // A limit of 1 byte means each flush after the first finds the file at its limit and
        // rotates it.
        vekdbglog::m_max_size = 1;  // any block makes the next one rotate
        vekdbglog lg;
        lg.m_path = m_dir.file(scramble ? "rs.log" : "rp.log");
        for (int k = 1; k <= 7; ++k) {
            lg.log(k_source, k_func, 1, "block %d", k);
            lg.flush();
        }
        // Six rotations: blocks 1 and 2 have left the last backup.
        struct expect {
            std::string suffix;
            const char* block;
        };
        // Seven blocks cause six rotations; the newest backup has suffix 0, the oldest 3, and
        // block 2, shifted past 3, is dropped.
        const expect files[] = {{"", "block 7"},  {"0", "block 6"}, {"1", "block 5"},
                                {"2", "block 4"}, {"3", "block 3"}};
        for (const expect& e : files)
            EXPECT_EQ(messages_in(lg.m_path + e.suffix, scramble), std::vector<std::string>{e.block}) << e.suffix;
        EXPECT_FALSE(file_exists(lg.m_path + "4"));
        std::lock_guard<boost::recursive_mutex> g(vekdbglog::m_lock);
        // The per-path counter records the six rotations.
        EXPECT_EQ(vekdbglog::m_counters[lg.m_path], 6);
    }
}

TEST_F(vekdbglog_test, file_is_rotated_once_it_reaches_the_size_limit) {
    vekdbglog::m_scramble = true;
    struct row {
        int extra;  // m_max_size minus the size after the first block
        bool rotated;
    };
    // Extra 0 puts the file exactly at the limit, which rotates it; extra 1 leaves it one byte
    // under, so the second block is appended.
    const row rows[] = {{0, true}, {1, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.extra);
        // The limit is reset to its large value first, so the first block never rotates.
        vekdbglog::m_max_size = 2097152;
        vekdbglog lg;
        lg.m_path = m_dir.file("size" + std::to_string(r.extra) + ".log");
        lg.log(k_source, k_func, 1, "%s", "first");
        lg.flush();
        vekdbglog::m_max_size = static_cast<uint32_t>(kvtesting::read_all(lg.m_path).size() + r.extra);
        lg.log(k_source, k_func, 2, "%s", "second");
        lg.flush();
        if (r.rotated) {
            EXPECT_EQ(messages_in(lg.m_path, true), std::vector<std::string>{"second"});
            EXPECT_EQ(messages_in(lg.m_path + "0", true), std::vector<std::string>{"first"});
        } else {
            EXPECT_EQ(messages_in(lg.m_path, true), (std::vector<std::string>{"first", "second"}));
            EXPECT_FALSE(file_exists(lg.m_path + "0"));
        }
    }
}

TEST_F(vekdbglog_test, concurrent_loggers_lose_no_line_and_never_interleave_blocks) {
    vekdbglog::m_scramble = true;
    const std::string path = m_dir.file("t.log");
    m_process->m_path = path;
    vekdbglog* shared = m_process;
    const int threads = 8, per_thread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Each thread's own logger writes the same file as the shared process logger, so
            // blocks from nine loggers interleave in one file.
            vekdbglog own;
            own.m_path = path;
            vekdbglog::set_current(&own);
            for (int i = 0; i < per_thread; ++i) {
                VEK_LOG("kvtest::own", "own %d %d", t, i);
                shared->log(k_source, "kvtest::shared", 1, "shared %d %d", t, i);
                // Flushing every 16 and every 32 lines makes many small blocks, which raises the
                // chance that writes from different loggers meet.
                if (i % 16 == 15) own.flush();
                if (i % 32 == 31) shared->flush();
            }
            vekdbglog::release();
            // own's destructor flushes what is left
        });
    }
    for (std::thread& th : pool) th.join();
    shared->flush();

    std::vector<std::string> records;
    std::vector<kvtesting::log_block> blocks;
    ASSERT_TRUE(kvtesting::read_scrambled_log(path, records));
    ASSERT_TRUE(kvtesting::split_blocks(records, blocks));
    std::vector<int> next_own(threads, 0), next_shared(threads, 0);
    for (const kvtesting::log_block& b : blocks) {
        ASSERT_FALSE(b.lines.empty());
        char kind[16];
        int t0 = -1, i0 = -1;
        // The first line of a block decides whether it came from one thread's logger or the shared
        // one.
        ASSERT_EQ(std::sscanf(kvtesting::message_of(b.lines[0]).c_str(), "%15s %d %d", kind, &t0, &i0), 3);
        const bool own_block = std::string(kind) == "own";
        for (const std::string& line : b.lines) {
            char k[16];
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(kvtesting::message_of(line).c_str(), "%15s %d %d", k, &t, &i), 3) << line;
            ASSERT_TRUE(t >= 0 && t < threads) << line;
            if (own_block) {
                // A thread's own block holds only its own lines, in order.
                ASSERT_EQ(std::string(k), "own") << line;
                ASSERT_EQ(t, t0) << line;
                // Each thread's own lines must come out numbered 0, 1, 2, … across its blocks, so
                // a lost, repeated or reordered line fails here.
                ASSERT_EQ(i, next_own[t]++) << line;
            } else {
                ASSERT_EQ(std::string(k), "shared") << line;
                // A shared block mixes threads, but each thread's own numbers must still run in
                // order.
                ASSERT_EQ(i, next_shared[t]++) << line;
            }
        }
    }
    // All 200 lines of each kind from each thread were found.
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(next_own[t], per_thread) << t;
        EXPECT_EQ(next_shared[t], per_thread) << t;
    }
}

TEST_F(vekdbglog_test, thread_ending_without_release_leaves_process_logger_usable) {
    vekdbglog::m_scramble = true;
    vekdbglog* seen = nullptr;
    std::thread th([&] {
        // A thread that never set a current logger logs through the process-wide one.
        seen = vekdbglog::instance();
        VEK_LOG("kvtest::ended", "%s", "from the ended thread");
    });
    th.join();
    EXPECT_EQ(seen, m_process);
    vekdbglog::release();
    ASSERT_EQ(vekdbglog::instance(), m_process);
    VEK_LOG("kvtest::main", "%s", "from main");
    vekdbglog::instance()->flush();
    // The ended thread's line and main's line share one block in the process logger's file.
    EXPECT_EQ(messages_in(m_process->m_path, true),
              (std::vector<std::string>{"from the ended thread", "from main"}));
}

TEST_F(vekdbglog_test, log_path_is_the_executable_path_plus_log) {
    // The path is the executable path plus ".log"; an empty path falls back to a fixed name, and
    // the default argument uses /proc/self/exe.
    EXPECT_EQ(vekdbglog::_log_path("/opt/kv/kelvadorin.client"), "/opt/kv/kelvadorin.client.log");
    EXPECT_EQ(vekdbglog::_log_path(""), "vekdbglog.log");
    EXPECT_EQ(vekdbglog::_log_path(), boost::filesystem::read_symlink("/proc/self/exe").string() + ".log");
}

TEST_F(vekdbglog_test, last_error_text_is_the_c_locale_text_and_keeps_errno) {
    struct row {
        int err;
        const char* text;
    };
    const row rows[] = {{ENOENT, "No such file or directory"}, {EACCES, "Permission denied"}};
    for (const row& r : rows) {
        std::string text;
        // last_error_text must leave errno as it found it and give the C locale's text.
        errno = r.err;
        vekcppbase::last_error_text(text);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(text, r.text);
    }
}

TEST_F(vekdbglog_test, init_starts_logging_and_survives_an_unknown_locale) {
    const char* old_env = std::getenv("LC_ALL");
    const std::string saved_env = old_env ? old_env : "";
    const std::locale saved_locale;
    struct row {
        const char* lc_all;
        const char* global_name;
    };
    // A locale the system lacks leaves the global locale at "C" instead of making init fail.
    const row rows[] = {{"C.UTF-8", "C.UTF-8"}, {"xx_NOWHERE.bogus", "C"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.lc_all);
        vekdbglog::m_enabled = false;
        vekdbglog::m_max_size = 1;
        ::setenv("LC_ALL", r.lc_all, 1);
        vekdbglog::init("ignored/");
        EXPECT_TRUE(vekdbglog::m_enabled);
        EXPECT_EQ(vekdbglog::m_max_size, 2097152u);
        EXPECT_EQ(vekdbglog::m_backups, 4u);
        EXPECT_EQ(std::locale().name(), r.global_name);
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), r.global_name);
        std::lock_guard<boost::recursive_mutex> g(vekdbglog::m_lock);
        // init registers a rotation counter for the executable-derived log path.
        EXPECT_EQ(vekdbglog::m_counters.count(vekdbglog::_log_path()), 1u);
    }
    if (old_env)
        ::setenv("LC_ALL", saved_env.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    // init changed the global C++ locale, so it is put back here along with LC_ALL.
    std::locale::global(saved_locale);
}

TEST_F(vekdbglog_test, timestamps_keep_their_layout_in_the_users_locale) {
    const std::vector<std::string> names = {"en_US.UTF-8", "de_DE.UTF-8"};
    kvtesting::built_locales locales(names);
    // The test is skipped when the two locales cannot be built on this system.
    if (!locales.why().empty()) GTEST_SKIP() << locales.why();
    using namespace boost::posix_time;
    const ptime t(boost::gregorian::date(2026, 12, 12), hours(18) + minutes(21) + seconds(2) + microseconds(938100));
    const boost::regex line_form(
        R"(^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? tid:\d+ \[some_file\.cpp:ns::cls::fn:9\] late$)");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ::setenv("LC_ALL", name.c_str(), 1);
        vekdbglog::init("ignored/");
        ASSERT_EQ(std::locale().name(), name) << "init did not make the user's locale global";
        // The locale marks thousands, so a number written through a stream
        // in it would show the fault.
        std::ostringstream probe;
        probe << 938100;
        // The probe shows that the locale groups digits, so a timestamp that stays "938100" is
        // shown not to be formatted through the global locale.
        ASSERT_NE(probe.str(), "938100");

        EXPECT_EQ(vekdbglog::_timestamp(t), "2026-Dec-12 18:21:02.938100");
        EXPECT_EQ(vekdbglog::_timestamp(t - microseconds(938100)), "2026-Dec-12 18:21:02");

        // Lines and block headers are stamped the same way.
        vekdbglog::m_scramble = false;
        vekdbglog lg;
        lg.m_path = m_dir.file(name + ".log");
        lg.log(k_source, k_func, 9, "%s", "late");
        lg.flush();
        const std::string data = kvtesting::read_all(lg.m_path);
        const std::size_t header_end = data.find("\r\n");
        ASSERT_NE(header_end, std::string::npos);
        const std::size_t line_end = data.find("\r\n", header_end + 2);
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_TRUE(kvtesting::is_block_header(data.substr(0, header_end))) << data;
        // Both the block header and the line keep their fixed layout in the user's locale.
        EXPECT_TRUE(boost::regex_match(data.substr(header_end + 2, line_end - header_end - 2), line_form)) << data;
    }
}

TEST_F(vekdbglog_test, log_capture_collects_lines_and_restores_the_thread) {
    vekdbglog outer;
    outer.m_path = m_dir.file("outer.log");
    vekdbglog::set_current(&outer);
    vekdbglog::m_enabled = false;
    {
        // log_capture turns logging on within its scope and collects the lines itself; afterwards
        // the switch and the current logger are back, and outer received nothing.
        kvtesting::log_capture cap;
        EXPECT_TRUE(vekdbglog::is_enabled());
        VEK_LOG("ns::f", "hello %d", 5);
        EXPECT_EQ(cap.messages(), std::vector<std::string>{"hello 5"});
        EXPECT_TRUE(cap.contains("[vekdbglog_test.cpp:ns::f:"));
    }
    EXPECT_FALSE(vekdbglog::is_enabled());
    EXPECT_EQ(vekdbglog::current(), &outer);
    EXPECT_TRUE(outer.empty());
}
