/*
 * Tests vekutil: the class-wide settings map and its number conversions, is_ipv4's accepted and
 * rejected texts, and the random fill. For the fill it checks the length rules, agreement with
 * std::mt19937 and refusal of bad buffers. The settings tests run in a fixture that erases its
 * prefixed keys after each test, because m_env is shared by every test in the process.
 */
#include "vekutil/vekutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/kvlogreader.h"

using vekcppbase::vekutil;

namespace {

// Settings tests use keys of their own and remove them afterwards, so keys
// that other tests use stay as they were.
class VekutilEnvTest : public ::testing::Test {
protected:
    // erase returns the next iterator, so the loop can remove entries while walking the map.
    void TearDown() override {
        for (auto it = vekutil::m_env.begin(); it != vekutil::m_env.end();) {
            if (it->first.compare(0, prefix.size(), prefix) == 0)
                it = vekutil::m_env.erase(it);
            else
                ++it;
        }
    }
    const std::string prefix = "test.vekutil.";
};

TEST_F(VekutilEnvTest, MissingKeyReadsAsEmptyOrZero) {
    const std::string key = prefix + "missing";
    // get_env and the numeric readers use find, so reading a missing key adds no entry, as the
    // count check confirms.
    EXPECT_EQ(vekutil::get_env(key), "");
    EXPECT_EQ(vekutil::get_env_u32(key), 0u);
    EXPECT_EQ(vekutil::get_env_u64(key), 0u);
    EXPECT_EQ(vekutil::m_env.count(key), 0u);  // reading does not create it
}

TEST_F(VekutilEnvTest, StoresTextAndNumbersInDecimal) {
    const std::string key = prefix + "value";
    vekutil::set_env(key, std::string("first"));
    // A second set replaces the stored text.
    vekutil::set_env(key, std::string("second"));
    EXPECT_EQ(vekutil::get_env(key), "second");

    // The int overload stores "%d" text, so a negative value keeps its sign.
    vekutil::set_env(key, -5);
    EXPECT_EQ(vekutil::get_env(key), "-5");
    vekutil::set_env(key, 100);
    EXPECT_EQ(vekutil::get_env(key), "100");
    EXPECT_EQ(vekutil::get_env_u32(key), 100u);

    // The uint64_t overload stores "%llu" text, so the largest value is kept as all 20 digits.
    vekutil::set_env(key, uint64_t{18446744073709551615u});
    EXPECT_EQ(vekutil::get_env(key), "18446744073709551615");
    EXPECT_EQ(vekutil::get_env_u64(key), 18446744073709551615u);
    vekutil::set_env(key, uint64_t{140737488355328u});
    EXPECT_EQ(vekutil::get_env(key), "140737488355328");
}

// Traced for "-5": strtoull gives 2^64 - 5, the 64-bit result. get_env_u32 negates that back to a
// magnitude of 5 and then gives 0u - 5 = 4294967291. For "-4294967296" the magnitude exceeds
// UINT32_MAX, so the 32-bit result clamps to 4294967295, while the 64-bit result is 2^64 - 2^32.
TEST_F(VekutilEnvTest, ConvertsLikeTheUnsignedCConversions) {
    const struct {
        const char* value;
        uint32_t u32;
        uint64_t u64;
    } cases[] = {
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967295u, 4294967296u},  // beyond 32 bits: clamped
        {"99999999999999999999999", 4294967295u, 18446744073709551615u},
        {"12abc", 12u, 12u},
        {"  40960", 40960u, 40960u},
        {"+300", 300u, 300u},
        {"abc", 0u, 0u},
        {"", 0u, 0u},
        // A sign negates in the type's width.
        {"-1", 4294967295u, 18446744073709551615u},
        {"-5", 4294967291u, 18446744073709551611u},
        {"-4294967296", 4294967295u, 18446744069414584320u},
    };
    // The key is reused across cases, each set_env replacing the text before both readers parse
    // it.
    const std::string key = prefix + "number";
    for (const auto& c : cases) {
        vekutil::set_env(key, std::string(c.value));
        EXPECT_EQ(vekutil::get_env_u32(key), c.u32) << "'" << c.value << "'";
        EXPECT_EQ(vekutil::get_env_u64(key), c.u64) << "'" << c.value << "'";
    }
}

// The first and last octets must be 1 to 254 and the inner ones 0 to 255, with no leading zero.
// regex_match needs the whole text to match, so surrounding spaces or a newline fail.
TEST(VekutilIpv4, AcceptsOnlyWholeDottedAddresses) {
    for (const char* text : {"1.2.3.4", "254.255.0.254", "10.0.0.1", "127.0.0.1", "1.0.0.1",
                             "199.249.250.99", "9.99.199.249"}) {
        EXPECT_TRUE(vekutil::is_ipv4(text)) << text;
    }
    for (const char* text : {"0.1.1.1", "1.1.1.0", "255.1.1.1", "1.1.1.255", "01.1.1.1",
                             "1.01.1.1", "1.256.1.1", "1.1.1", "1.1.1.1.1", "1,1,1,1", " 1.1.1.1",
                             "1.1.1.1 ", "1.1.1.1\n", "", "1..1.1", "a.b.c.d", "1.1.1.1a"}) {
        EXPECT_FALSE(vekutil::is_ipv4(text)) << "'" << text << "'";
    }
}

TEST(VekutilRandom, FillsExactlyTheFirst64000Bytes) {
    static_assert(vekutil::ranlen == 64000, "random data length");
    std::vector<unsigned char> buf(100000);
    // Each byte is (i * 7 + 3) mod 256 beforehand, so a byte the fill skipped stays recognisably
    // unchanged.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::vector<unsigned char> before = buf;

    // The two-argument form asks for ranlen bytes, and bufsize only has to reach ranlen.
    ASSERT_EQ(vekutil::gen_random(buf.data(), static_cast<uint32_t>(buf.size())), 0);
    EXPECT_TRUE(std::equal(buf.begin() + 64000, buf.end(), before.begin() + 64000));
    // Written from the first byte to the last of the 64000: a run of 100
    // bytes all equal to the sentinel by chance is out of the question.
    EXPECT_FALSE(std::equal(buf.begin(), buf.begin() + 100, before.begin()));
    EXPECT_FALSE(std::equal(buf.begin() + 63900, buf.begin() + 64000, before.begin() + 63900));
}

TEST(VekutilRandom, ExactSizeBufferIsEnoughAndEachCallReseeds) {
    // Exactly 64000 bytes on the heap: a write past them shows under ASan.
    std::vector<unsigned char> a(64000), b(64000);
    ASSERT_EQ(vekutil::gen_random(a.data(), 64000), 0);
    ASSERT_EQ(vekutil::gen_random(b.data(), 64000), 0);
    // Each call seeds a fresh generator from the low 32 bits of steady_clock's nanoseconds, so two
    // calls made in turn differ.
    EXPECT_NE(a, b);
}

TEST(VekutilRandom, ShortFormWritesThePrefixOfTheFullBytes) {
    // For one seed: the twister's outputs modulo 256, and a shorter fill is
    // exactly the start of the full one.
    std::vector<unsigned char> full(64000);
    vekutil::fill_random(full.data(), 64000, 12345);
    std::mt19937 ref(12345);
    // A byte is the low 8 bits of each tempered output, matched here against std::mt19937 with the
    // same seed.
    for (size_t i = 0; i < full.size(); ++i) ASSERT_EQ(full[i], ref() % 256) << i;
    // Lengths around the generator's blocks of 624 outputs and its 397 offset.
    for (uint32_t len : {1u, 100u, 226u, 227u, 228u, 623u, 624u, 625u, 1249u, 63999u}) {
        std::vector<unsigned char> part(64000, 0x5A);
        vekutil::fill_random(part.data(), len, 12345);
        EXPECT_TRUE(std::equal(part.begin(), part.begin() + len, full.begin())) << len;
        EXPECT_TRUE(std::all_of(part.begin() + len, part.end(), [](unsigned char c) { return c == 0x5A; }))
            << len;
    }

    // The clock-seeded form writes only the bytes asked for, at most 64000.
    std::vector<unsigned char> buf(70000, 0x5A);
    // len 10 writes 10 bytes; len 70000 is clamped to ranlen, so bytes from 64000 on stay
    // untouched.
    ASSERT_EQ(vekutil::gen_random(buf.data(), 70000, 10), 0);
    EXPECT_TRUE(std::all_of(buf.begin() + 10, buf.end(), [](unsigned char c) { return c == 0x5A; }));
    ASSERT_EQ(vekutil::gen_random(buf.data(), 70000, 70000), 0);
    EXPECT_TRUE(std::all_of(buf.begin() + 64000, buf.end(), [](unsigned char c) { return c == 0x5A; }));
    // The bufsize check comes before len is looked at, so even a 10-byte request fails when
    // bufsize is below 64000.
    EXPECT_EQ(vekutil::gen_random(buf.data(), 63999, 10), -1);
}

TEST(VekutilRandom, RefusesNullAndShortBuffers) {
    kvtesting::log_capture cap;
    std::vector<unsigned char> buf(64000, 0x5A);
    // A refusal returns before any byte is written, as the unchanged buffer shows.
    EXPECT_EQ(vekutil::gen_random(buf.data(), 63999), -1);
    EXPECT_EQ(buf, std::vector<unsigned char>(64000, 0x5A));
    EXPECT_EQ(vekutil::gen_random(nullptr, 64000), -1);
    // Each refusal logs one line under gen_random's name, so the two calls leave two lines.
    ASSERT_EQ(cap.size(), 2u);
    EXPECT_EQ(cap.message(0), "invalid parameter[bufsize '63999' is less than ranlen '64000'");
    EXPECT_TRUE(cap.has("vekcppbase::vekutil::gen_random",
                        "invalid parameter[bufsize '63999' is less than ranlen '64000'"));
    EXPECT_TRUE(cap.has("vekcppbase::vekutil::gen_random", "invalid parameter[buf is NULL]"));
}

}  // namespace
