// kv_log_read run as a child process on logs the logger wrote, in both
// layouts, and on files that are no log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "tools/tests/child_process.h"
#include "vekdbglog/vekdbglog.h"

using kvtools_test::run_child;
using vekcppbase::vekdbglog;

namespace {

// Two blocks written by a logger of their own into path, scrambled or plain.
void write_log(const std::string& path, bool scramble) {
    // Saves the static switches first and puts them back at the end, so turning logging on and
    // choosing the layout here does not leak into later tests in this process.
    const bool was_enabled = vekdbglog::m_enabled.load(), was_scrambled = vekdbglog::m_scramble.load();
    vekdbglog::m_enabled = true;
    vekdbglog::m_scramble = scramble;
    vekdbglog lg;
    lg.m_path = path;
    lg.log("tools/x.cpp", "ns::x", 1, "%s", "first <2: No such file or directory>");
    // The embedded newline makes this one message print as two lines, which the test expects as
    // "second, two" and "lines".
    lg.log("tools/x.cpp", "ns::x", 2, "%s", "second, two\nlines");
    // The two flushes give the two blocks the test expects: messages one and two in the first,
    // message three in the second.
    lg.flush();
    lg.log("tools/y.cpp", "ns::y", 3, "%s", "third");
    lg.flush();
    vekdbglog::m_enabled = was_enabled;
    vekdbglog::m_scramble = was_scrambled;
}

// The printed text cut into blocks at its empty lines.
std::vector<std::vector<std::string>> blocks_of(const std::string& text) {
    // Starts with one open block, and each empty line opens another. For "h\nm\n\n" the lines are
    // "h", "m", "", which gives {h,m},{}; the final empty block is checked and then dropped.
    std::vector<std::vector<std::string>> blocks(1);
    size_t from = 0;
    for (size_t eol; (eol = text.find('\n', from)) != std::string::npos; from = eol + 1) {
        const std::string line = text.substr(from, eol - from);
        if (line.empty())
            blocks.emplace_back();
        else
            blocks.back().push_back(line);
    }
    // Text after the last newline is never read as a line, so it is caught here instead of being
    // silently lost.
    EXPECT_EQ(from, text.size()) << "text after the last line end";
    EXPECT_TRUE(blocks.back().empty()) << "no empty line after the last block";
    blocks.pop_back();
    return blocks;
}

}  // namespace

TEST(kv_log_read, PrintsBothLayoutsAsTheSameText) {
    kvtesting::temp_dir dir;
    // Both layouts go through the same checks, so the reader has to print them as identical text.
    for (bool scramble : {true, false}) {
        SCOPED_TRACE(scramble ? "scrambled" : "plain");
        const std::string path = dir.file(scramble ? "s.log" : "p.log");
        write_log(path, scramble);
        const kvtools_test::child_result r = run_child(KV_LOG_READ, {path});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto blocks = blocks_of(r.out);
        // Stops before the per-block loop indexes b[0] when the block count is wrong.
        ASSERT_EQ(blocks.size(), 2u) << r.out;
        // Per block the header, then the lines with their messages.
        std::vector<std::vector<std::string>> messages;
        for (const auto& b : blocks) {
            EXPECT_TRUE(kvtesting::is_block_header(b[0])) << b[0];
            messages.emplace_back();
            for (size_t i = 1; i < b.size(); ++i) messages.back().push_back(kvtesting::message_of(b[i]));
        }
        EXPECT_EQ(messages, (std::vector<std::vector<std::string>>{
                                {"first <2: No such file or directory>", "second, two", "lines"}, {"third"}}));
    }
}

TEST(kv_log_read, RefusesWhatIsNoLog) {
    kvtesting::temp_dir dir;
    ASSERT_TRUE(kvtesting::write_all(dir.file("plan.kvmx"), "<conf><test_project/></conf>\n"));
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // how stderr starts
    } cases[] = {
        {{dir.file("plan.kvmx")}, 1, "kv_log_read: '" + dir.file("plan.kvmx") + "' is neither a scrambled nor a plain log"},
        {{dir.file("missing.log")}, 1, "kv_log_read: cannot open '" + dir.file("missing.log") + "' <2: No such file or directory>"},
        // Opens, but reads as an error, not as an empty log.
        {{dir.path()}, 1, "kv_log_read: cannot read '" + dir.path() + "' <21: Is a directory>"},
        {{}, 2, "usage: kv_log_read LOG"},
        {{"a.log", "b.log"}, 2, "usage: kv_log_read LOG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const kvtools_test::child_result r = run_child(KV_LOG_READ, c.args);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // rfind(x, 0) == 0 is a prefix test: only a match at position 0 counts, so stderr may
        // carry more text after the expected start.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        // Refused input must print nothing to stdout.
        EXPECT_EQ(r.out, "");
    }
}
