#include "vekdbglog/vekdbglog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale>
#include <new>
#include <stdexcept>
#include <vector>

#include <sys/types.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "platform/win/kvwin.h"

namespace vekcppbase {

std::atomic<bool> vekdbglog::m_enabled{false};
std::atomic<bool> vekdbglog::m_scramble{false};
std::atomic<uint64_t> vekdbglog::m_lost_blocks{0};
uint32_t vekdbglog::m_backups = 4;
uint32_t vekdbglog::m_max_size = 2097152;
std::string vekdbglog::m_name = "vekdbglog.log";
std::map<std::string, int> vekdbglog::m_counters;
boost::recursive_mutex vekdbglog::m_lock;
const unsigned char vekdbglog::m_key[15] = {0x4b, 0x76, 0x21, 0x9e, 0x35, 0xd2, 0x07, 0x6c,
                                            0xa8, 0x13, 0xf4, 0x5a, 0xc1, 0x88, 0x3f};

namespace {
// The process-wide logger and the per-thread current pointer, which never
// owns the logger it names.
vekdbglog g_process_logger;
thread_local vekdbglog* t_current = nullptr;

const char* base_name(const char* path) {
    if (!path) return "";
    const char* s = std::strrchr(path, '/');
    const char* b = std::strrchr(path, '\\');
    if (b && (!s || b > s)) s = b;
    return s ? s + 1 : path;
}

// Lines of the plain file end in CR LF, as a Windows text-mode stream writes
// them; a line end inside a message is written the same way.
void write_text_line(std::FILE* f, const std::string& line) {
    std::size_t from = 0;
    for (;;) {
        std::size_t nl = line.find('\n', from);
        std::size_t end = nl == std::string::npos ? line.size() : nl;
        std::fwrite(line.data() + from, 1, end - from, f);
        std::fwrite("\r\n", 1, 2, f);
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
}

// One scrambled record: the 4-byte little-endian length, then the bytes.
void write_record(std::FILE* f, const unsigned char* bytes, uint32_t len) {
    const unsigned char le[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                 static_cast<unsigned char>(len >> 16),
                                 static_cast<unsigned char>(len >> 24)};
    std::fwrite(le, 1, sizeof(le), f);
    if (len) std::fwrite(bytes, 1, len, f);
}

const uint32_t k_max_line = 2048;
}  // namespace

vekdbglog::~vekdbglog() { flush(); }

void vekdbglog::init(const std::string& dir) {
    (void)dir;  // the log always sits beside the executable
    m_enabled = true;
    m_backups = 4;
    m_max_size = 2097152;
    {
        std::lock_guard<boost::recursive_mutex> g(m_lock);
        m_counters.emplace(_log_path(), 0);
    }
    // The user's default locale for the whole process (this also sets the C
    // runtime's). A locale name in the environment that the system does not
    // know must not end the process: keep the classic locale then.
    try {
        std::locale::global(std::locale(""));
    } catch (const std::runtime_error&) {
        std::locale::global(std::locale::classic());
    }
}

vekdbglog* vekdbglog::instance() {
    if (!t_current) t_current = &g_process_logger;
    return t_current;
}

void vekdbglog::release() { t_current = nullptr; }

void vekdbglog::set_current(vekdbglog* lg) { t_current = lg; }

vekdbglog* vekdbglog::current() { return t_current; }

std::string vekdbglog::_timestamp() { return _timestamp(boost::posix_time::microsec_clock::local_time()); }

// Boost's simple text form, written field by field with snprintf. Boost's own
// to_simple_string writes the fraction through a stream in the global
// locale, which init makes the user's: "02.938,100" in en_US, "04.341.023"
// in de_DE, and a fraction below 0.1 s loses its leading zero ("14.36,051"
// for 14.036051). The integer conversions of printf never group digits.
std::string vekdbglog::_timestamp(const boost::posix_time::ptime& t) {
    if (t.is_not_a_date_time()) return "not-a-date-time";
    if (t.is_pos_infinity()) return "+infinity";
    if (t.is_neg_infinity()) return "-infinity";
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const boost::gregorian::date d = t.date();
    const boost::posix_time::time_duration tod = t.time_of_day();
    // Whole microseconds whatever the clock's resolution.
    const long long micros =
        tod.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
    char buf[64];
    int n = std::snprintf(buf, sizeof(buf), "%04d-%s-%02d %02d:%02d:%02d", static_cast<int>(d.year()),
                          months[(d.month() - 1) % 12], static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                          static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
    if (micros != 0 && n > 0 && static_cast<size_t>(n) < sizeof(buf))
        std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), ".%06lld", micros);
    return buf;
}

void vekdbglog::log(const char* file, const char* func, uint32_t line, const char* fmt, ...) {
    char prefix[1024];
    std::snprintf(prefix, sizeof(prefix), "%s tid:%u [%s:%s:%u] ", _timestamp().c_str(),
                  kvwin::GetCurrentThreadId(), base_name(file), func ? func : "", line);

    uint32_t size = 256;
    char* buf = new (std::nothrow) char[size]();
    if (!buf) return;
    va_list ap;
    va_start(ap, fmt);
    // A null format is an empty message: the zeroed buffer as it stands.
    while (fmt) {
        // Each attempt formats from a fresh copy of the arguments.
        va_list aq;
        va_copy(aq, ap);
        int n = std::vsnprintf(buf, size, fmt, aq);
        va_end(aq);
        if (n >= 0 && static_cast<uint32_t>(n) < size) break;
        if (size >= k_max_line) break;
        delete[] buf;
        size *= 2;
        buf = new (std::nothrow) char[size]();
        if (!buf) break;
    }
    va_end(ap);
    if (!buf) return;
    // Text that needed the 2048-byte buffer (1024 characters or more) is
    // dropped.
    if (size < k_max_line) {
        std::string entry(prefix);
        entry += buf;
        std::lock_guard<boost::recursive_mutex> g(m_lock);
        m_lines.push_back(std::move(entry));
    }
    delete[] buf;
}

bool vekdbglog::empty() {
    std::lock_guard<boost::recursive_mutex> g(m_lock);
    return m_lines.empty();
}

void vekdbglog::flush() {
    char header[256];
    std::snprintf(header, sizeof(header), "%s [pid:%u]", _timestamp().c_str(), kvwin::GetCurrentProcessId());

    std::lock_guard<boost::recursive_mutex> g(m_lock);
    if (m_enabled) {
        if (m_path.empty()) m_path = _log_path();
        if (m_scramble)
            _write_scrambled(header);
        else
            _write_plain(header);
    }
    m_lines.clear();
}

std::FILE* vekdbglog::_open_for_block(const char* append_mode, const char* fresh_mode) {
    std::FILE* f = std::fopen(m_path.c_str(), append_mode);
    if (!f) return nullptr;
    off_t end = ::fseeko(f, 0, SEEK_END) == 0 ? ::ftello(f) : -1;
    if (end >= 0 && static_cast<uint64_t>(end) < m_max_size) return f;
    // The size is tested only before a block, so a file may pass the limit
    // by one block.
    std::fclose(f);
    _rotate();
    return std::fopen(m_path.c_str(), fresh_mode);
}

void vekdbglog::_write_plain(const std::string& header) {
    if (m_lines.empty()) return;
    std::FILE* f = _open_for_block("ab", "wb");
    if (!f) {
        m_lost_blocks.fetch_add(1);
        return;
    }
    write_text_line(f, header);
    for (const std::string& line : m_lines) write_text_line(f, line);
    write_text_line(f, std::string());
    std::fclose(f);
}

void vekdbglog::_write_scrambled(const std::string& header) {
    if (m_lines.empty()) return;
    std::FILE* f = _open_for_block("ab+", "wb+");
    if (!f) {
        m_lost_blocks.fetch_add(1);
        return;
    }
    std::vector<unsigned char> work(k_max_line);
    uint32_t len = 0;
    if (_scramble(header, work.data(), &len) == 0) write_record(f, work.data(), len);
    for (const std::string& line : m_lines) {
        // A line of 2048 bytes or more gets no record.
        if (_scramble(line, work.data(), &len) == 0) write_record(f, work.data(), len);
    }
    std::fclose(f);
}

int vekdbglog::_scramble(const std::string& line, unsigned char* buf, uint32_t* len) {
    if (!buf || line.size() >= k_max_line) return -1;
    for (std::size_t i = 0; i < line.size(); ++i)
        buf[i] = static_cast<unsigned char>(line[i]) ^ m_key[i % sizeof(m_key)];
    if (len) *len = static_cast<uint32_t>(line.size());
    return 0;
}

// Every rotation is a full shift: backup 2 to 3, 1 to 2, 0 to 1, the log to
// 0; the oldest backup is dropped, so the newest history always survives.
// A rename that fails (a missing backup, say) is passed over. The counter
// only records how many rotations the path had in this run; a path init did
// not add (a logger pointed elsewhere) gets its counter here and rotates the
// same way.
void vekdbglog::_rotate() {
    ++m_counters[m_path];
    // Backup names are the path followed by one digit; built as strings so a
    // long path is never cut short into some other file's name.
    for (uint32_t i = m_backups; i > 0; --i) {
        std::string to = m_path + std::to_string(i - 1);
        std::string from = i > 1 ? m_path + std::to_string(i - 2) : m_path;
        std::rename(from.c_str(), to.c_str());
    }
}

std::string vekdbglog::_log_path() {
    std::vector<char> buf(65535);
    kvwin::DWORD n = kvwin::GetModuleFileNameA(nullptr, buf.data(), static_cast<kvwin::DWORD>(buf.size()));
    return _log_path(n ? std::string(buf.data(), n) : std::string());
}

std::string vekdbglog::_log_path(const std::string& exe) {
    // Executables have no extension here: the log is the executable's full
    // path followed by ".log".
    if (exe.empty()) return m_name;
    return exe + ".log";
}

void last_error_text(std::string& text) {
    int err = errno;
    // The platform layer keeps the loader's own text after a failed library
    // call; otherwise this is the errno text.
    std::string s = kvwin::last_error_text();
    for (int i = 0; i < 2 && !s.empty() && (s.back() == '\r' || s.back() == '\n'); ++i) s.pop_back();
    if (s.size() > 2047) s.resize(2047);
    text = s.empty() ? "unknown" : s;
    errno = err;
}

}  // namespace vekcppbase
