#include "vekdbglog/vekdbglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/win/kvwin.h"

namespace vekcppbase {

std::atomic<bool> vekdbglog::m_enabled{false};
std::atomic<bool> vekdbglog::m_scramble{false};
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
}  // namespace

vekdbglog::~vekdbglog() { flush(); }

vekdbglog* vekdbglog::instance() {
    if (!t_current) t_current = &g_process_logger;
    return t_current;
}

void vekdbglog::release() { t_current = nullptr; }

void vekdbglog::set_current(vekdbglog* lg) { t_current = lg; }

std::string vekdbglog::_timestamp() {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

void vekdbglog::log(const char* file, const char* func, uint32_t line, const char* fmt, ...) {
    char prefix[1024];
    std::snprintf(prefix, sizeof(prefix), "%s tid:%u [%s:%s:%u] ", _timestamp().c_str(),
                  kvwin::GetCurrentThreadId(), base_name(file), func ? func : "", line);

    uint32_t size = 256;
    char* buf = new (std::nothrow) char[size]();
    if (!buf) return;
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf, size, fmt ? fmt : "", ap);
        va_end(ap);
        if (n >= 0 && static_cast<uint32_t>(n) < size) break;
        if (size >= 2048) break;
        delete[] buf;
        size *= 2;
        buf = new (std::nothrow) char[size]();
        if (!buf) return;
    }
    if (size < 2048) {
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

// Writing the file is completed by the logger's own work; until then a flush
// only empties the pending lines.
void vekdbglog::flush() {
    std::lock_guard<boost::recursive_mutex> g(m_lock);
    m_lines.clear();
}

}  // namespace vekcppbase
