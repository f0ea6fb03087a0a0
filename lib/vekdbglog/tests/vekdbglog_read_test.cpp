// Reading the log back: which layout a file is in, and the same text from
// either layout.
#include "vekdbglog/vekdbglog_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vekdbglog/vekdbglog.h"

using vekcppbase::log_format;
using vekcppbase::vekdbglog;

namespace {

const std::string k_header1 = "2026-Dec-12 14:03:07.123456 [pid:42]";
const std::string k_header2 = "2026-Dec-12 14:03:08 [pid:42]";
const std::string k_line_a = "2026-Dec-12 14:03:07.100000 tid:43 [a.cpp:ns::a:1] first";
const std::string k_line_b = "2026-Dec-12 14:03:07.100001 tid:43 [a.cpp:ns::a:2] second <2: No such file or directory>";
const std::string k_line_c = "2026-Dec-12 14:03:07.900000 tid:44 [b.cpp:ns::b:3] third";

// Blocks as the scrambled writer writes them: one record per line.
std::string scrambled(const std::vector<std::string>& records) {
    std::string out;
    for (const std::string& r : records) {
        std::vector<unsigned char> buf(2048);
        uint32_t len = 0;
        EXPECT_EQ(vekdbglog::_scramble(r, buf.data(), &len), 0);
        for (int i = 0; i < 4; ++i) out += static_cast<char>((len >> (8 * i)) & 0xff);
        out.append(reinterpret_cast<const char*>(buf.data()), len);
    }
    return out;
}

// Blocks as the plain writer writes them: CR LF lines, an empty line after
// each block.
std::string plain(const std::vector<std::vector<std::string>>& blocks) {
    std::string out;
    for (const auto& b : blocks) {
        for (const std::string& l : b) out += l + "\r\n";
        out += "\r\n";
    }
    return out;
}

}  // namespace

TEST(vekdbglog_read, BothLayoutsReadAsTheSameText) {
    const std::string expected =
        k_header1 + "\n" + k_line_a + "\n" + k_line_b + "\n\n" + k_header2 + "\n" + k_line_c + "\n\n";
    std::string text;
    const std::string s = scrambled({k_header1, k_line_a, k_line_b, k_header2, k_line_c});
    EXPECT_EQ(vekcppbase::detect_log_format(s), log_format::scrambled);
    EXPECT_TRUE(vekcppbase::log_to_text(s, text));
    EXPECT_EQ(text, expected);
    const std::string p = plain({{k_header1, k_line_a, k_line_b}, {k_header2, k_line_c}});
    EXPECT_EQ(vekcppbase::detect_log_format(p), log_format::plain);
    EXPECT_TRUE(vekcppbase::log_to_text(p, text));
    EXPECT_EQ(text, expected);
}

TEST(vekdbglog_read, WhatIsNoLogIsToldApart) {
    const struct {
        const char* name;
        std::string data;
        log_format format;
    } cases[] = {
        {"empty", "", log_format::empty},
        {"text", "just some words\nand more\n", log_format::unknown},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0", 12), log_format::unknown},
        {"one short record", std::string("\x03\0\0\0abc", 7), log_format::unknown},
        {"a plan file", "<conf><test_project/><hash>0</hash></conf>", log_format::unknown},
        // A timestamp in another layout (a locale's decimal comma) still
        // makes a header: the layouts and the blocks are found by shape.
        {"plain, comma", plain({{"2026-Dec-12 18:21:02.938,100 [pid:7]", k_line_a}}), log_format::plain},
        {"scrambled, comma", scrambled({"2026-Dec-12 18:21:02.938,100 [pid:7]", k_line_a}), log_format::scrambled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vekcppbase::detect_log_format(c.data), c.format);
        std::string text = "left over";
        EXPECT_EQ(vekcppbase::log_to_text(c.data, text), c.format != log_format::unknown);
        if (c.format == log_format::unknown || c.format == log_format::empty) {
            EXPECT_EQ(text, "");
        }
    }
}

// A log cut inside its last record (a copy taken while it was written)
// gives the records before the cut, and says it was cut.
TEST(vekdbglog_read, ACutScrambledLogGivesTheRecordsBeforeTheCut) {
    const std::string s = scrambled({k_header1, k_line_a, k_line_b});
    std::string text;
    EXPECT_FALSE(vekcppbase::log_to_text(s.substr(0, s.size() - 3), text));
    EXPECT_EQ(text, k_header1 + "\n" + k_line_a + "\n");
}
