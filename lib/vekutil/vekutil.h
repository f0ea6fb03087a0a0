#pragma once
// The settings store, random test data and the IPv4 address check.
#include <cstdint>
#include <map>
#include <string>

namespace vekcppbase {

class vekutil {
public:
    // The process-wide settings, key text to value text. No lock: written
    // only during start-up on the user-interface thread, before any reader
    // thread starts; read-only (any thread) afterwards.
    static std::map<std::string, std::string> m_env;

    // Store a value under key, replacing an earlier one; numbers in decimal.
    static void set_env(const std::string& key, const std::string& value);
    static void set_env(const std::string& key, int value);
    static void set_env(const std::string& key, uint64_t value);

    // The value text, or "" for a missing key.
    static std::string get_env(const std::string& key);
    // The value as a number (base 10, leading blanks and a sign allowed,
    // stops at the first non-digit, clamped to the type's largest value);
    // 0 for a missing key.
    static uint64_t get_env_u64(const std::string& key);
    static uint32_t get_env_u32(const std::string& key);

    // Number of random bytes gen_random writes.
    static const uint32_t ranlen = 64000;
    // Fills the first ranlen bytes of buf with random bytes; bytes beyond
    // stay untouched. -1 when buf is null or bufsize is below ranlen.
    static int gen_random(unsigned char* buf, uint32_t bufsize);
    // The same with only the first len bytes written (at most ranlen): they
    // are the bytes gen_random would have written there, for callers that
    // use no more of them. The same refusals.
    static int gen_random(unsigned char* buf, uint32_t bufsize, uint32_t len);
    // The bytes gen_random writes for a given seed: byte i is the i-th output
    // of a 32-bit Mersenne twister (MT19937) seeded with seed, modulo 256.
    static void fill_random(unsigned char* buf, uint32_t len, uint32_t seed);

    // Whether the whole text is a dotted IPv4 address: four groups without
    // leading zeros, the first and the last 1 to 254, the others 0 to 255.
    static bool is_ipv4(const std::string& text);
};

}  // namespace vekcppbase
