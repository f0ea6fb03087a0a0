#include "vekutil/vekutil.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <boost/regex.hpp>

#include "vekdbglog/vekdbglog.h"

namespace vekcppbase {

std::map<std::string, std::string> vekutil::m_env;
const uint32_t vekutil::ranlen;

void vekutil::set_env(const std::string& key, const std::string& value) { m_env[key] = value; }

void vekutil::set_env(const std::string& key, int value) {
    char buf[256] = {0};
    std::snprintf(buf, sizeof(buf), "%d", value);
    m_env[key] = buf;
}

void vekutil::set_env(const std::string& key, uint64_t value) {
    char buf[256] = {0};
    std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));
    m_env[key] = buf;
}

std::string vekutil::get_env(const std::string& key) {
    auto it = m_env.find(key);
    return it == m_env.end() ? std::string() : it->second;
}

uint64_t vekutil::get_env_u64(const std::string& key) {
    auto it = m_env.find(key);
    if (it == m_env.end()) return 0;
    return std::strtoull(it->second.c_str(), nullptr, 10);
}

// strtoul with a 32-bit unsigned long: a magnitude beyond 4294967295 gives
// 4294967295, a negative one that fits is negated in 32 bits. Linux's
// strtoul is 64-bit, so the 32-bit result is built from strtoull here.
uint32_t vekutil::get_env_u32(const std::string& key) {
    auto it = m_env.find(key);
    if (it == m_env.end()) return 0;
    const char* s = it->second.c_str();
    const char* p = s;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    const uint64_t value = std::strtoull(s, nullptr, 10);  // already negated when negative
    const uint64_t magnitude = negative ? 0 - value : value;
    if (magnitude > UINT32_MAX) return UINT32_MAX;
    const uint32_t low = static_cast<uint32_t>(magnitude);
    return negative ? 0u - low : low;
}

int vekutil::gen_random(unsigned char* buf, uint32_t bufsize) {
    return gen_random(buf, bufsize, ranlen);
}

int vekutil::gen_random(unsigned char* buf, uint32_t bufsize, uint32_t len) {
    static const char* const func = "vekcppbase::vekutil::gen_random";
    if (!buf) {
        VEK_LOG(func, "invalid parameter[buf is NULL]");
        return -1;
    }
    if (bufsize < ranlen) {
        VEK_LOG(func, "invalid parameter[bufsize '%u' is less than ranlen '%u'", bufsize, ranlen);
        return -1;
    }
    // A fresh generator each call, seeded with the low 32 bits of the
    // monotonic clock's nanoseconds.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    fill_random(buf, len < ranlen ? len : ranlen, static_cast<uint32_t>(ns));
    return 0;
}

// MT19937 as the standard defines it (the same outputs as std::mt19937),
// made for short fills: a send step of a few bytes needs the first few
// outputs, and those depend only on the seeded words up to index n + 397, so
// only those are seeded and only the first n are twisted.
void vekutil::fill_random(unsigned char* buf, uint32_t len, uint32_t seed) {
    const uint32_t n = 624, m = 397;
    uint32_t mt[n];
    // Seeding is one long dependency chain: stop where the wanted words stop.
    const uint32_t seeded = len >= n - m ? n : len + m + 1;
    mt[0] = seed;
    for (uint32_t i = 1; i < seeded; ++i) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
    uint32_t done = 0;
    while (done < len) {
        // One block: twist in place (word i uses the twisted word i + m - n
        // once i + m passes the end), then temper.
        const uint32_t count = len - done < n ? len - done : n;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t y = (mt[i] & 0x80000000u) | (mt[(i + 1) % n] & 0x7fffffffu);
            mt[i] = mt[(i + m) % n] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
            uint32_t z = mt[i];
            z ^= z >> 11;
            z ^= (z << 7) & 0x9d2c5680u;
            z ^= (z << 15) & 0xefc60000u;
            z ^= z >> 18;
            buf[done + i] = static_cast<unsigned char>(z);
        }
        done += count;
    }
}

bool vekutil::is_ipv4(const std::string& text) {
    // Made once (thread-safe static initialisation), compiled on every call.
    static const std::string pattern = [] {
        const std::string edge = "([1-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-4])";
        const std::string inner = "([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])";
        return edge + "\\." + inner + "\\." + inner + "\\." + edge;
    }();
    try {
        const boost::regex re(pattern);
        return boost::regex_match(text, re);
    } catch (...) {
        return false;
    }
}

}  // namespace vekcppbase
