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
    static const char* const func = "vekcppbase::vekutil::gen_random";
    if (!buf) {
        VEK_LOG(func, "invalid parameter[buf is NULL]");
        return -1;
    }
    if (bufsize < ranlen) {
        VEK_LOG(func, "invalid parameter[bufsize '%u' is less than ranlen '%u'", bufsize, ranlen);
        return -1;
    }
    // A fresh generator on the stack each call, seeded with the low 32 bits
    // of the monotonic clock's nanoseconds.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::mt19937 gen(static_cast<uint32_t>(ns));
    for (uint32_t i = 0; i < ranlen; ++i) buf[i] = static_cast<unsigned char>(gen() % 256);
    return 0;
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
