/*
 * Tests vekstring. It covers format's 1023-character limit, its regrowth through the buffer sizes,
 * its failure logging with a logger flush, and the empty and null formats. It also covers trim on
 * white-space cases and extract's splitting, including its failure on an invalid pattern. A
 * log_capture's size counts lines not yet flushed, so a flush shows as a size of zero.
 */
#include "vekstring/vekstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/kvlogreader.h"

using vekcppbase::vekstring;

namespace {

const char* const format_func = "vekcppbase::vekstring::format";

// Called through a pointer so the compiler's format check lets the empty and
// the null format through to the function.
std::string (*const format_unchecked)(const char*, ...) = &vekstring::format;

// Traced: 1023 characters overflow the 256- and 512-byte buffers and fit the 1024-byte one (1023 <
// 1024), which is below the 2048 limit, so ok.
TEST(VekstringFormat, ReturnsTextUpTo1023Characters) {
    kvtesting::log_capture cap;
    const std::string text(1023, 'x');
    EXPECT_EQ(vekstring::format("%s", text.c_str()), text);
    EXPECT_EQ(cap.size(), 0u);
}

TEST(VekstringFormat, RegrowsWithFreshArgumentsEachTime) {
    // Needs the 512- and then the 1024-byte buffer: every attempt must see
    // all arguments from the start.
    const std::string a(300, 'a'), b(400, 'b');
    // The result is 300 + 4 + 400 + 3 = 707 characters, which is at least 512 and below 1024, so
    // three vsnprintf calls each need the full argument list.
    EXPECT_EQ(vekstring::format("%s|%d|%s|%u", a.c_str(), -7, b.c_str(), 42u),
              a + "|-7|" + b + "|42");
}

TEST(VekstringFormat, TooLongTextFailsLogsAndFlushesCurrentLogger) {
    kvtesting::log_capture cap;
    VEK_LOG("test", "pending %d", 1);
    ASSERT_EQ(cap.size(), 1u);
    // With 1024 characters, n = 1024 is not below 1024, so the buffer doubles to 2048. There the
    // text fits, but 2048 is not below the limit, so ok stays false and the result is empty.
    EXPECT_EQ(vekstring::format("%s", std::string(1024, 'x').c_str()), "");
    // The "%s failed" line went out with the flush: nothing stays pending.
    EXPECT_EQ(cap.size(), 0u);
}

TEST(VekstringFormat, FailureWithLoggingOffLeavesLoggerAlone) {
    vekcppbase::vekdbglog lg;
    vekcppbase::vekdbglog::set_current(&lg);
    lg.m_lines.push_back("pending");
    // The logger holds only the line pushed above, so the failure added no line and did not flush
    // it.
    EXPECT_EQ(vekstring::format("%s", std::string(2000, 'x').c_str()), "");
    EXPECT_EQ(lg.m_lines.size(), 1u);
    lg.m_lines.clear();
    vekcppbase::vekdbglog::release();
}

TEST(VekstringFormat, EmptyFormatGivesEmptyTextWithoutFailure) {
    kvtesting::log_capture cap;
    VEK_LOG("test", "pending");
    // vsnprintf returns 0, which is below 256, so this is a success with empty text.
    EXPECT_EQ(format_unchecked(""), "");
    EXPECT_EQ(cap.size(), 1u);  // no failure line, no flush
    EXPECT_EQ(cap.message(0), "pending");
}

TEST(VekstringFormat, NullFormatFailsWithEmptyText) {
    kvtesting::log_capture cap;
    VEK_LOG("test", "pending");
    // A null format logs the invalid-parameter line and then fails, and the flush leaves nothing
    // pending.
    EXPECT_EQ(format_unchecked(nullptr), "");
    EXPECT_EQ(cap.size(), 0u);  // flushed
}

TEST(VekstringTrim, RemovesOuterWhiteSpaceOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \t\r\n", "a b"}, {"\t\tx", "x"}, {"x  ", "x"}, {"x", "x"},
        {"   ", ""},            {" \t\n ", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // trim edits its argument in place and returns a reference to that same string.
        std::string& r = vekstring::trim(text);
        EXPECT_EQ(&r, &text);
        EXPECT_EQ(text, c.out) << "input '" << c.in << "'";
    }
}

TEST(VekstringExtract, KeepsNonEmptyPiecesBetweenMatches) {
    const struct {
        const char* text;
        const char* pattern;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {",a,b,", ",", {"a", "b"}},        // leading and trailing separators
        {"a,,b", ",", {"a", "b"}},         // doubled separator
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},             // no match: the whole text
        {"", ",", {}},                     // empty text
        {"/conf/test_project/basic", "/", {"conf", "test_project", "basic"}},
        {"x12y3z", "[0-9]+", {"x", "y", "z"}},
    };
    for (const auto& c : cases) {
        // out starts non-empty so that a replacement can be told apart from appending.
        std::vector<std::string> out{"old", "entries"};
        EXPECT_EQ(vekstring::extract(c.text, c.pattern, out), 0) << c.text;
        EXPECT_EQ(out, c.pieces) << "text '" << c.text << "'";
    }
}

TEST(VekstringExtract, InvalidPatternFailsAndLeavesListAlone) {
    kvtesting::log_capture cap;
    std::vector<std::string> out{"keep", "me"};
    // An unbalanced parenthesis makes the regex constructor throw; the catch logs one line and out
    // is never swapped.
    EXPECT_EQ(vekstring::extract("a(b", "(", out), -1);
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "me"}));
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_TRUE(cap.has("vekcppbase::vekstring::extract", "exception"));
}

}  // namespace
