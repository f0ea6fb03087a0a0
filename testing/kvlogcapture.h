#pragma once
// Captures the calling thread's log lines in a local logger for the life of
// the object: logging on, the thread's current logger pointed at m_log; both
// restored (logging off, no current logger) when the object dies.
#include <string>

#include "vekdbglog/vekdbglog.h"

namespace kvtesting {

class log_capture {
public:
    log_capture() {
        vekcppbase::vekdbglog::m_enabled = true;
        vekcppbase::vekdbglog::set_current(&m_log);
    }
    ~log_capture() {
        vekcppbase::vekdbglog::release();
        vekcppbase::vekdbglog::m_enabled = false;
        m_log.m_lines.clear();  // nothing of a test goes to a file
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Whether some line carries the message msg (the text after the prefix)
    // logged under the function name func.
    bool has(const std::string& func, const std::string& msg) const {
        for (const std::string& line : m_log.m_lines) {
            const std::string::size_type p = line.find("] ");
            if (p == std::string::npos) continue;
            if (line.compare(p + 2, std::string::npos, msg) != 0) continue;
            const std::string::size_type f = line.find(":" + func + ":");
            if (f != std::string::npos && f < p) return true;
        }
        return false;
    }
    // The message of line i (the text after the prefix), "" when there is none.
    std::string message(size_t i) const {
        size_t n = 0;
        for (const std::string& line : m_log.m_lines) {
            if (n++ != i) continue;
            const std::string::size_type p = line.find("] ");
            return p == std::string::npos ? std::string() : line.substr(p + 2);
        }
        return std::string();
    }
    size_t size() const { return m_log.m_lines.size(); }

    vekcppbase::vekdbglog m_log;
};

}  // namespace kvtesting
