#include "vekstring/vekstring.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <new>

#include <boost/regex.hpp>

#include "vekdbglog/vekdbglog.h"

namespace vekcppbase {

namespace {
// The buffer starts at 256 bytes and doubles; a text that needs the 2048-byte
// buffer is too long, so a result has at most 1023 characters.
const uint32_t format_first_size = 256;
const uint32_t format_limit_size = 2048;
}  // namespace

std::string vekstring::format(const char* fmt, ...) {
    static const char* const func = "vekcppbase::vekstring::format";
    std::string result;
    bool ok = false;
    char* buf = nullptr;
    uint32_t size = format_first_size;

    if (!fmt) {
        VEK_LOG(func, "invalid parameter[format is NULL]");
    } else if (!(buf = new (std::nothrow) char[size]())) {
        VEK_LOG(func, "new(nothrow) char[%u] failed", size);
    } else {
        va_list args;
        va_start(args, fmt);
        for (;;) {
            // Every attempt formats from its own copy of the arguments: a
            // va_list that vsnprintf has walked cannot be walked again.
            va_list ap;
            va_copy(ap, args);
            int n = std::vsnprintf(buf, size, fmt, ap);
            va_end(ap);
            if (n < 0) break;  // an encoding error: no text to give
            if (static_cast<uint32_t>(n) < size) {
                ok = size < format_limit_size;
                break;
            }
            if (size >= format_limit_size) break;
            delete[] buf;
            size *= 2;
            buf = new (std::nothrow) char[size]();
            if (!buf) {
                VEK_LOG(func, "new(nothrow) char[%u] failed", size);
                break;
            }
        }
        va_end(args);
        if (ok) result = buf;
    }
    delete[] buf;

    if (!ok && vekdbglog::is_enabled()) {
        VEK_LOG(func, "%s failed", func);
        vekdbglog::instance()->flush();
    }
    return result;
}

std::string& vekstring::trim(std::string& text) {
    const std::locale loc;  // the global locale, as the logger's init set it
    std::string::size_type first = 0;
    std::string::size_type last = text.size();
    while (first < last && std::isspace(text[first], loc)) ++first;
    while (last > first && std::isspace(text[last - 1], loc)) --last;
    text.erase(last);
    text.erase(0, first);
    return text;
}

int vekstring::extract(const std::string& text, const std::string& pattern,
                       std::vector<std::string>& out) {
    try {
        const boost::regex re(pattern, boost::regex::perl);
        std::vector<std::string> pieces;
        // Submatch -1: the pieces between the matches, before the first and
        // after the last.
        boost::sregex_token_iterator it(text.begin(), text.end(), re, -1);
        const boost::sregex_token_iterator end;
        for (; it != end; ++it) {
            if (it->length() > 0) pieces.push_back(it->str());
        }
        out.swap(pieces);
        return 0;
    } catch (...) {
        VEK_LOG("vekcppbase::vekstring::extract", "exception");
        return -1;
    }
}

}  // namespace vekcppbase
