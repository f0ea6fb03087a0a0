/*
 * Turns calendar seconds into local date-time text. now reads the system clock in whole seconds.
 * The formatted form of now cuts that value to 32 bits and passes it to to_string, which converts
 * it with localtime_r and formats it with the snprintf layout chosen by dtf. Every failure logs a
 * line and returns -1 before out is assigned.
 */
#include "vekdatetime/vekdatetime.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/win/kvwin.h"
#include "vekdbglog/vekdbglog.h"

namespace vekcppbase {

uint64_t vekdatetime::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

int vekdatetime::now(int dtf, std::string& out) {
    // Callers keep the low 32 bits of the calendar time.
    if (to_string(dtf, static_cast<uint32_t>(now()), out) != 0) {
        VEK_LOG("vekcppbase::vekdatetime::now", "vekdatetime::to_string failed");
        return -1;
    }
    return 0;
}

int vekdatetime::to_string(int dtf, uint32_t secs, std::string& out) {
    static const char* const func = "vekcppbase::vekdatetime::to_string";
    // The value is widened through uint64_t, so a value above INT32_MAX stays positive; 4294967295
    // renders as a 2106 date.
    const std::time_t t = static_cast<std::time_t>(static_cast<uint64_t>(secs));
    std::tm tm{};
    // errno is cleared first, so the code logged on failure comes from localtime_r.
    errno = 0;
    if (!localtime_r(&t, &tm)) {
        const int err = errno;
        VEK_LOG(func, "localtime_s '%u' failed <%d: %s>", secs, err,
                kvwin::error_text(err).c_str());
        return -1;
    }

    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar numbers.
    const int year = tm.tm_year + 1900;
    const int month = tm.tm_mon + 1;
    char buf[256] = {0};
    switch (dtf) {
        case 1:
            std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", year, month, tm.tm_mday);
            break;
        case 2:
            std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
        case 3:
            std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", year, month,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
        case 4:
            std::snprintf(buf, sizeof(buf), "%04d%02d%02d", year, month, tm.tm_mday);
            break;
        case 5:
            std::snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", year, month, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
        default:
            VEK_LOG(func, "unsupport dtf '%d'", dtf);
            return -1;
    }
    // out is assigned only here, after a layout was chosen, so every refusal leaves it untouched.
    out = buf;
    return 0;
}

}  // namespace vekcppbase
