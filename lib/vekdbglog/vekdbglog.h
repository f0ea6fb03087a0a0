#pragma once
// The debug logger: pending lines in memory, written block by block to one
// log file beside the executable (plain or scrambled records, rotated by size).
// One process-wide logger plus one in every session; each thread writes to
// its current logger (vekdbglog::instance).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace vekcppbase {

class vekdbglog {
public:
    vekdbglog() = default;
    ~vekdbglog();
    vekdbglog(const vekdbglog&) = delete;
    vekdbglog& operator=(const vekdbglog&) = delete;

    // Starts logging (once, at start-up, before other threads exist).
    static void init(const std::string& dir);
    // The calling thread's current logger; the process-wide one when the
    // thread has none yet.
    static vekdbglog* instance();
    // The calling thread has no current logger afterwards.
    static void release();
    // Points the calling thread's current logger at lg (the worker loop does
    // this with a session's logger); never takes ownership.
    static void set_current(vekdbglog* lg);
    // The calling thread's current logger as it stands (null when none);
    // unlike instance() it never makes the process-wide one current.
    static vekdbglog* current();
    static bool is_enabled() { return m_enabled.load(std::memory_order_relaxed); }

    // Appends one line. Formats outside the lock; the lock covers the append.
    void log(const char* file, const char* func, uint32_t line, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    // Writes the pending lines as one block and empties the list.
    void flush();
    bool empty();

    // Pending lines, oldest first (guarded by m_lock).
    std::list<std::string> m_lines;
    // Log-file path; filled by the first write (guarded by m_lock). Setting
    // it before the first flush sends this logger's blocks elsewhere (tests
    // point it into a temporary folder); rotation follows that path.
    std::string m_path;

    // Class-wide state. m_enabled and m_scramble are written at start-up (and
    // by tests between runs); atomics so any thread may read them.
    static std::atomic<bool> m_enabled;
    static std::atomic<bool> m_scramble;
    // Blocks lost because the log file could not be opened (no descriptor
    // left, say), since the process started; they are lost silently, and a
    // program that points the user to the log reads this to say so. Atomic,
    // any thread.
    static std::atomic<uint64_t> m_lost_blocks;
    static uint32_t m_backups;
    static uint32_t m_max_size;
    static std::string m_name;
    // Rotations per log path in this run; init adds the log path with 0 and
    // a rotation adds a path it does not find (under m_lock).
    static std::map<std::string, int> m_counters;
    static boost::recursive_mutex m_lock;

    // The fixed 15-byte scrambling key; a reader of the log uses the same.
    static const unsigned char m_key[15];

    // Scrambles a line into buf (2048 bytes); -1 when buf is null or the
    // line has 2048 bytes or more.
    static int _scramble(const std::string& line, unsigned char* buf, uint32_t* len);
    // Log path: the executable's full path followed by ".log" (executables
    // have no extension here), or m_name, in the working directory, when the
    // path cannot be had.
    static std::string _log_path();
    // The same rule for a given executable path ("" when it cannot be had).
    static std::string _log_path(const std::string& exe);
    // The timestamp text of the log lines ("2026-Dec-12 14:03:07.123456").
    static std::string _timestamp();
    static std::string _timestamp(const boost::posix_time::ptime& t);

private:
    // All three run under m_lock, with m_path set.
    void _rotate();
    void _write_plain(const std::string& header);
    void _write_scrambled(const std::string& header);
    // Opens m_path for the next block: appending with append_mode, or, when
    // the file has reached m_max_size, rotating first and starting it anew
    // with fresh_mode. Null when the file cannot be opened.
    std::FILE* _open_for_block(const char* append_mode, const char* fresh_mode);
};

// The system's text for the calling thread's last error, or "unknown".
void last_error_text(std::string& text);

}  // namespace vekcppbase

// The call-site convention for failure lines: test the enabled flag, then log
// into the calling thread's current logger.
#define VEK_LOG(func, ...)                                                                   \
    do {                                                                                     \
        if (::vekcppbase::vekdbglog::is_enabled())                                           \
            ::vekcppbase::vekdbglog::instance()->log(__FILE__, func, __LINE__, __VA_ARGS__); \
    } while (0)
