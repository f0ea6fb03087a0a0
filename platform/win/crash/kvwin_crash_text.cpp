// Local time and text formatting that a signal handler may use.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/win/crash/kvwin_crash.h"
#include "platform/win/crash/kvwin_crash_impl.h"

namespace kvwin {

namespace crash_detail {

// The kernel's id for the thread, read through the gettid system call.
uint32_t thread_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that returns 0 is reported as EIO instead of retried, so the loop cannot spin
        // forever without making progress.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace crash_detail

namespace {

// ---- local time -----------------------------------------------------------

// From `from` on (seconds since 1970, UTC), local time is UTC + offset.
struct zone_span {
    int64_t from;
    int32_t offset;
};

// Caps the number of offset changes kept. prepare_local_time stops scanning once 64 spans,
// including the opening one, are filled.
const int k_max_spans = 64;

struct zone_table {
    int count;
    zone_span spans[k_max_spans];
};

// Two tables so that a new preparation never writes the one a crash handler
// may be reading: prepare_local_time fills the other and publishes it.
zone_table g_zone_tables[2];
// The published table, null before any preparation. Any thread reads it
// (signal handlers included); only prepare_local_time writes it.
std::atomic<const zone_table*> g_zone{nullptr};

// Uses localtime_r, so it is called only from prepare_local_time and never in a handler. If the
// conversion fails, the result is 0, which means UTC.
int32_t _offset_at(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!::localtime_r(&tt, &tm)) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
void _civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    // Worked example: days 0 becomes 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp 10.
    // That yields day 1, month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);            // [0, 146096]
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
    const unsigned mp = (5 * doy + 2) / 153;                                    // [0, 11], March first
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Rounds toward minus infinity, unlike the / operator. For example, -1 / 86400 gives -1, so one
// second before 1970 falls on day -1 at second 86399, which is 23:59:59.
int64_t _floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// ---- formatting -----------------------------------------------------------

// The characters written so far, bounded by the buffer.
struct text_out {
    char* buf;
    size_t size;
    size_t len;

    // len counts every character, even past the buffer, so it ends as the full length. A character
    // is stored only while a byte is still left for the terminating NUL.
    void put(char c) {
        if (len + 1 < size) buf[len] = c;
        ++len;
    }
    void put(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) put(s[i]);
    }
    void pad(char c, size_t n) {
        for (size_t i = 0; i < n; ++i) put(c);
    }
};

// Digits of v in base 10 or 16, at the end of tmp; returns where they start.
char* _digits(unsigned long long v, unsigned base, bool upper, char* end) {
    // The do-while writes one digit even for 0. A 64-bit value needs at most 20 decimal digits,
    // which fits in tmp's 32.
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = set[v % base];
        v /= base;
    } while (v != 0);
    return p;
}

}  // namespace

void prepare_local_time(int64_t from) {
    ::tzset();
    const zone_table* cur = g_zone.load(std::memory_order_acquire);
    // Fills whichever table is not published now; on the first call, when cur is null, that is
    // table 0.
    zone_table* t = (cur == &g_zone_tables[0]) ? &g_zone_tables[1] : &g_zone_tables[0];
    const int64_t day = 86400;
    int64_t at = from - 2 * day;
    const int64_t end = from + 3 * 366 * day;
    int32_t off = _offset_at(at);
    t->count = 1;
    // The first span starts at INT64_MIN, so any time before the first change found gets the
    // starting offset.
    t->spans[0] = {INT64_MIN, off};
    // A zone changes its offset at most a few times a year, so a step of a
    // day meets every change; each is then narrowed to the second.
    for (; at < end && t->count < k_max_spans; at += day) {
        int32_t next = _offset_at(at + day);
        if (next == off) continue;
        // The binary search keeps lo at the old offset and hi at the new one. It ends with hi as
        // the first second of the new offset, which is where the new span begins.
        int64_t lo = at, hi = at + day;  // offset(lo) == off, offset(hi) == next
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            if (_offset_at(mid) == off)
                lo = mid;
            else
                hi = mid;
        }
        t->spans[t->count++] = {hi, next};
        off = next;
    }
    // This release store pairs with the acquire load in local_time_of, so a reader that sees the
    // new table also sees its filled spans.
    g_zone.store(t, std::memory_order_release);
}

void prepare_local_time() { prepare_local_time(static_cast<int64_t>(::time(nullptr))); }

void local_time_of(int64_t seconds, unsigned milliseconds, SYSTEMTIME* st) {
    if (!st) return;
    int32_t offset = 0;
    if (const zone_table* t = g_zone.load(std::memory_order_acquire)) {
        // Spans are in rising order of from, and the loop keeps the offset of the last span that
        // starts at or before seconds.
        for (int i = 0; i < t->count && t->spans[i].from <= seconds; ++i) offset = t->spans[i].offset;
    }
    const int64_t local = seconds + offset;
    const int64_t days = _floor_div(local, 86400);
    const int64_t secs = local - days * 86400;
    int64_t year;
    unsigned month, mday;
    _civil_from_days(days, &year, &month, &mday);
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    // Worked example: days 0 gives 4, a Thursday. Days -5 gives -1, which becomes 6 after adding
    // 7, a Saturday.
    int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
    if (weekday < 0) weekday += 7;
    st->wDayOfWeek = static_cast<WORD>(weekday);
    st->wDay = static_cast<WORD>(mday);
    st->wHour = static_cast<WORD>(secs / 3600);
    st->wMinute = static_cast<WORD>(secs / 60 % 60);
    st->wSecond = static_cast<WORD>(secs % 60);
    st->wMilliseconds = static_cast<WORD>(milliseconds % 1000);
}

void GetLocalTime(SYSTEMTIME* st) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Dividing tv_nsec by 1000000 gives whole milliseconds from 0 to 999.
    local_time_of(static_cast<int64_t>(ts.tv_sec), static_cast<unsigned>(ts.tv_nsec / 1000000), st);
}

int safe_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    text_out out{buf, size, 0};
    bool bad = false;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        bool zero = false, left = false;
        for (;; ++p) {
            if (*p == '0')
                zero = true;
            else if (*p == '-')
                left = true;
            else
                break;
        }
        size_t width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<size_t>(*p++ - '0');
        int length = 0;  // 0 int, 1 long, 2 long long, 3 size_t
        if (*p == 'l') {
            length = 1;
            if (*++p == 'l') {
                length = 2;
                ++p;
            }
        } else if (*p == 'z') {
            length = 3;
            ++p;
        }
        char tmp[32];
        char* const tmp_end = tmp + sizeof(tmp);
        const char* s = tmp;
        size_t n = 0;
        bool numeric = true;
        char sign = 0;
        switch (*p) {
        case 'd':
        case 'i': {
            long long v = length == 0   ? va_arg(ap, int)
                          : length == 1 ? va_arg(ap, long)
                          : length == 2 ? va_arg(ap, long long)
                                        : static_cast<long long>(va_arg(ap, ssize_t));
            // Negating in unsigned arithmetic gives the magnitude even for LLONG_MIN, whose
            // negation does not fit in long long.
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            if (v < 0) sign = '-';
            s = _digits(mag, 10, false, tmp_end);
            n = static_cast<size_t>(tmp_end - s);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = length == 0   ? va_arg(ap, unsigned)
                                   : length == 1 ? va_arg(ap, unsigned long)
                                   : length == 2 ? va_arg(ap, unsigned long long)
                                                 : va_arg(ap, size_t);
            s = _digits(v, *p == 'u' ? 10 : 16, *p == 'X', tmp_end);
            n = static_cast<size_t>(tmp_end - s);
            break;
        }
        case 'p': {
            s = _digits(reinterpret_cast<uintptr_t>(va_arg(ap, void*)), 16, false, tmp_end);
            n = static_cast<size_t>(tmp_end - s);
            out.put("0x", 2);
            // "0x" is written at once and counts against the width, leaving the rest of the width
            // to the digits.
            width = width > 2 ? width - 2 : 0;
            break;
        }
        case 's':
            s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            n = std::strlen(s);
            numeric = false;
            break;
        case 'c':
            tmp[0] = static_cast<char>(va_arg(ap, int));
            n = 1;
            numeric = false;
            break;
        // "%%" writes one '%' and skips the width handling below.
        case '%':
            out.put('%');
            continue;
        default:
            // For a conversion it does not know, formatting stops there; the text so far is kept
            // and terminated, and the call returns -1.
            bad = true;
            break;
        }
        if (bad) break;
        // Worked example with -42: "%5d" gives "  -42", "%05d" gives "-0042" (the zeros go after
        // the sign), and "%-5d" gives "-42  ".
        const size_t body = n + (sign ? 1 : 0);
        const size_t fill = width > body ? width - body : 0;
        if (!left && !(zero && numeric)) out.pad(' ', fill);
        if (sign) out.put(sign);
        if (!left && zero && numeric) out.pad('0', fill);
        out.put(s, n);
        if (left) out.pad(' ', fill);
    }
    // On truncation the NUL goes at size - 1; for example, size 4 with "hello" stores "hel".
    if (size > 0) buf[out.len < size ? out.len : size - 1] = '\0';
    if (bad) return -1;
    // The full length can exceed INT_MAX, so it is capped to fit the int return.
    return out.len > INT_MAX ? INT_MAX : static_cast<int>(out.len);
}

int safe_snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = safe_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace kvwin
