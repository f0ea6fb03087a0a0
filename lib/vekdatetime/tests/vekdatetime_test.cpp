/*
 * Tests the rendering of date-time text. The fixture pins TZ to UTC for each test, so the five
 * layouts, the 1970 epoch and the largest 32-bit second give fixed strings, and one test moves to
 * another zone to show that local time is used. The refusal tests check that an unknown layout
 * logs one line per call and leaves the output untouched. now is checked to fall between two calls
 * to time().
 */
#include "vekdatetime/vekdatetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/kvlogreader.h"

using vekcppbase::vekdatetime;

namespace {

// Runs a test in a fixed time zone and restores the process's own after.
class VekdatetimeTest : public ::testing::Test {
protected:
    // Whether TZ was set is kept apart from its text, because TearDown must unset a variable that
    // was absent rather than set it to empty.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_had_tz = tz != nullptr;
        if (tz) m_old_tz = tz;
        use_zone("UTC");
    }
    void TearDown() override {
        if (m_had_tz)
            setenv("TZ", m_old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // tzset makes the C library read TZ again; without it, localtime could keep the zone from
        // before the change.
        tzset();
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool m_had_tz = false;
    std::string m_old_tz;
};

TEST_F(VekdatetimeTest, RendersTheFiveLayouts) {
    const struct {
        uint32_t secs;
        int dtf;
        const char* text;
    } cases[] = {
        {1700000000u, 1, "2023-11-14"},
        {1700000000u, 2, "22:13:20"},
        {1700000000u, 3, "2023-11-14 22:13:20"},
        {1700000000u, 4, "20231114"},
        {1700000000u, 5, "20231114221320"},
        {0u, 3, "1970-01-01 00:00:00"},
        {0u, 5, "19700101000000"},
        // Widened to 64 bits before conversion: no wrap in 2038.
        {4294967295u, 3, "2106-02-07 06:28:15"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(vekdatetime::to_string(c.dtf, c.secs, out), 0);
        EXPECT_EQ(out, c.text) << "secs " << c.secs << " dtf " << c.dtf;
    }
}

TEST_F(VekdatetimeTest, DateAndTimeLayoutJoinsTheOtherTwo) {
    for (uint32_t secs : {0u, 951782400u, 1700000000u}) {
        std::string d, t, dt;
        ASSERT_EQ(vekdatetime::to_string(1, secs, d), 0);
        ASSERT_EQ(vekdatetime::to_string(2, secs, t), 0);
        ASSERT_EQ(vekdatetime::to_string(3, secs, dt), 0);
        EXPECT_EQ(dt, d + " " + t);
    }
}

TEST_F(VekdatetimeTest, UsesTheLocalTimeZone) {
    use_zone("KVT-2");  // two hours east of UTC
    std::string out;
    EXPECT_EQ(vekdatetime::to_string(3, 1700000000u, out), 0);
    EXPECT_EQ(out, "2023-11-15 00:13:20");
}

TEST_F(VekdatetimeTest, RefusesUnknownLayoutAndKeepsOutput) {
    kvtesting::log_capture cap;
    // 0, 6 and -1 lie on either side of the accepted range 1..5.
    for (int dtf : {0, 6, -1}) {
        std::string out = "untouched";
        EXPECT_EQ(vekdatetime::to_string(dtf, 1700000000u, out), -1);
        EXPECT_EQ(out, "untouched");
        EXPECT_TRUE(cap.has("vekcppbase::vekdatetime::to_string",
                            "unsupport dtf '" + std::to_string(dtf) + "'"));
    }
    // Exactly one line per refused call, and no other lines.
    EXPECT_EQ(cap.size(), 3u);
}

TEST_F(VekdatetimeTest, NowGivesCalendarSecondsAndItsText) {
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t n = vekdatetime::now();
    const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_LE(before, n);
    EXPECT_LE(n, after);

    std::string out;
    ASSERT_EQ(vekdatetime::now(5, out), 0);
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(out.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(VekdatetimeTest, NowWithUnknownLayoutFails) {
    kvtesting::log_capture cap;
    std::string out = "untouched";
    EXPECT_EQ(vekdatetime::now(6, out), -1);
    EXPECT_EQ(out, "untouched");
    // Two lines: the refusal from to_string, then the line from now that wraps it.
    ASSERT_EQ(cap.size(), 2u);
    EXPECT_TRUE(cap.has("vekcppbase::vekdatetime::to_string", "unsupport dtf '6'"));
    EXPECT_TRUE(cap.has("vekcppbase::vekdatetime::now", "vekdatetime::to_string failed"));
}

}  // namespace
