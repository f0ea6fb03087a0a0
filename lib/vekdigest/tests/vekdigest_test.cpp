/*
 * Tests vekdigest::digest, called with algid, data, datasize, datalen, the hash buffer, hashsize
 * and an optional length out. It returns 0 on success and -1 on failure. MD5 and SHA-1 are checked
 * against well-known vectors and CRC-32 against its standard values read in host byte order. Only
 * datalen bytes are hashed, and a null length pointer is accepted. The argument checks run in a
 * fixed order and log two lines on failure, and algid must match byte for byte.
 */
#include "vekdigest/vekdigest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/kvlogreader.h"

using vekcppbase::vekdigest;

namespace {

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Each byte becomes two lowercase hex digits, so b needs three chars: two digits and the
// terminator.
std::string hex(const unsigned char* p, uint32_t n) {
    std::string s;
    char b[3];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(VekdigestDigest, MatchesKnownVectors) {
    const struct {
        const char* algid;
        const char* input;
        const char* hex;
    } cases[] = {
        {"algid.md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"algid.md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"algid.sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"algid.sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& c : cases) {
        // 32 bytes is enough for the 16-byte MD5 and 20-byte SHA-1 results; len reports how many
        // bytes were written.
        unsigned char hash[32] = {0};
        uint32_t len = 0;
        const uint32_t n = static_cast<uint32_t>(std::strlen(c.input));
        ASSERT_EQ(vekdigest::digest(c.algid, bytes(c.input), n, n, hash, sizeof(hash), &len), 0);
        // Two hex characters per byte, so len must be 16 for a 32-character MD5 vector and 20 for
        // a 40-character SHA-1 one.
        EXPECT_EQ(len * 2, std::strlen(c.hex));
        EXPECT_EQ(hex(hash, len), c.hex) << c.algid << " of '" << c.input << "'";
    }
}

TEST(VekdigestDigest, Crc32IsTheStandardOneInMachineOrder) {
    const struct {
        const char* input;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xCBF43926u},
        {"", 0u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        // The buffer is preset to 0xAA so that a byte the call fails to write would show up in the
        // result.
        unsigned char hash[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        uint32_t len = 0;
        const uint32_t n = static_cast<uint32_t>(std::strlen(c.input));
        ASSERT_EQ(vekdigest::digest("algid.crc32", bytes(c.input), n, n, hash, 4, &len), 0);
        EXPECT_EQ(len, 4u);
        uint32_t crc = 0;
        // Copying the four bytes straight into a uint32_t reads them in host byte order, the order
        // the digest stores them in.
        std::memcpy(&crc, hash, 4);
        EXPECT_EQ(crc, c.crc) << "'" << c.input << "'";
    }
}

TEST(VekdigestDigest, DigestsOnlyDatalenBytesAndAllowsNullHashlen) {
    // A longer buffer, exact hash size, no length wanted.
    const char* data = "abcdef";
    unsigned char hash[16];
    // datasize is 6 but datalen is 3, so only "abc" is hashed and the result must equal the MD5
    // vector for "abc" above.
    ASSERT_EQ(vekdigest::digest("algid.md5", bytes(data), 6, 3, hash, 16, nullptr), 0);
    EXPECT_EQ(hex(hash, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(VekdigestDigest, ChecksArgumentsInOrder) {
    const struct {
        const char* algid;
        const char* func;
        uint32_t required;
        const char* failed;
    } algorithms[] = {
        {"algid.md5", "vekcppbase::vekdigest_md5::digest", 16, "vekdigest_md5::digest failed"},
        {"algid.sha1", "vekcppbase::vekdigest_sha1::digest", 20, "vekdigest_sha1::digest failed"},
        {"algid.crc32", "vekcppbase::vekdigest_crc32::digest", 4, "vekdigest_crc32::digest failed"},
    };
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char hash[32];
    for (const auto& a : algorithms) {
        // For MD5 this gives "15" and "16", the numbers that appear in the hashsize message.
        const std::string small = std::to_string(a.required - 1);
        const std::string req = std::to_string(a.required);
        // Each row breaks its own argument and every later one: only the
        // first check in order may speak.
        const struct {
            const unsigned char* data;
            uint32_t datasize;
            unsigned char* hash;
            uint32_t hashsize;
            std::string msg;
        } rows[] = {
            {nullptr, 2, nullptr, 0, "invalid parameter[data is NULL]"},
            {data, 2, nullptr, 0, "invalid parameter[datasize '2' is less than datalen '3']"},
            {data, 8, nullptr, 0, "invalid parameter[hash is NULL]"},
            {data, 8, hash, a.required - 1,
             "invalid parameter[hashsize '" + small + "' less than required '" + req + "']"},
        };
        for (const auto& r : rows) {
            kvtesting::log_capture cap;
            // The preset 12345 must survive, because a failed call stores no length.
            uint32_t len = 12345;
            EXPECT_EQ(vekdigest::digest(a.algid, r.data, r.datasize, 3, r.hash, r.hashsize, &len),
                      -1);
            EXPECT_EQ(len, 12345u);  // no length stored on failure
            // The algorithm's own check logs first; then vekdigest::digest adds its line naming
            // the failed algorithm.
            ASSERT_EQ(cap.size(), 2u) << a.algid << ": " << r.msg;
            EXPECT_EQ(cap.message(0), r.msg);
            EXPECT_TRUE(cap.has(a.func, r.msg));
            EXPECT_TRUE(cap.has("vekcppbase::vekdigest::digest", a.failed));
        }
        // The bounds themselves are allowed: datasize == datalen,
        // hashsize == required.
        uint32_t len = 0;
        // datasize equal to datalen and hashsize equal to the required size both pass, so both
        // checks are strict less-than comparisons.
        EXPECT_EQ(vekdigest::digest(a.algid, data, 3, 3, hash, a.required, &len), 0);
        EXPECT_EQ(len, a.required);
    }
}

TEST(VekdigestDigest, AlgidComparesByteForByte) {
    kvtesting::log_capture cap;
    unsigned char hash[32];
    uint32_t len = 7;
    // Upper case, mixed case, a trailing space, a bare prefix and an empty id are all rejected: no
    // case folding, trimming or prefix matching takes place.
    for (const char* id : {"ALGID.MD5", "algid.Sha1", "algid.crc32 ", "algid.", ""}) {
        // Clearing the captured lines before each id means each rejection must log exactly one
        // line of its own.
        cap.m_log.m_lines.clear();
        EXPECT_EQ(vekdigest::digest(id, bytes("abc"), 3, 3, hash, 32, &len), -1) << id;
        ASSERT_EQ(cap.size(), 1u);
        EXPECT_TRUE(cap.has("vekcppbase::vekdigest::digest",
                            std::string("unsupport algid '") + id + "'"));
    }
    // No rejected call wrote the length, so it keeps its preset 7.
    EXPECT_EQ(len, 7u);
}

TEST(VekdigestDigest, NullAlgidIsUnsupported) {
    unsigned char hash[32];
    // A null algid fails with -1; only the return value is checked here.
    EXPECT_EQ(vekdigest::digest(nullptr, bytes("abc"), 3, 3, hash, 32, nullptr), -1);
}

}  // namespace
