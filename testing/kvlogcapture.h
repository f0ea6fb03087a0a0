#pragma once
// Catches the log lines that the calling thread writes while it lives:
// logging on, the thread's current logger pointed at a local one; both undone
// when it dies.
#include <mutex>
#include <string>
#include <vector>

#include "vekdbglog/vekdbglog.h"

namespace kvtesting {

class log_capture {
public:
    log_capture() {
        vekcppbase::vekdbglog::m_enabled = true;
        vekcppbase::vekdbglog::set_current(&m_log);
    }
    ~log_capture() {
        clear();  // nothing of the test reaches a log file
        vekcppbase::vekdbglog::release();
        vekcppbase::vekdbglog::m_enabled = false;
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // The messages caught so far, each without the line's prefix
    // ("<time> tid:<n> [<file>:<func>:<line>] ").
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::lock_guard<boost::recursive_mutex> g(vekcppbase::vekdbglog::m_lock);
        for (const std::string& line : m_log.m_lines) {
            std::string::size_type end = line.find("] ");
            out.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        return out;
    }
    // The functions named in the lines caught so far ("vekcppbase::vekfile::read").
    std::vector<std::string> functions() {
        std::vector<std::string> out;
        std::lock_guard<boost::recursive_mutex> g(vekcppbase::vekdbglog::m_lock);
        for (const std::string& line : m_log.m_lines) {
            std::string::size_type open = line.find(" [");
            std::string::size_type end = line.find("] ");
            if (open == std::string::npos || end == std::string::npos) continue;
            std::string where = line.substr(open + 2, end - open - 2);  // file:func:line
            std::string::size_type a = where.find(':');
            std::string::size_type b = where.rfind(':');
            out.push_back(a == b ? "" : where.substr(a + 1, b - a - 1));
        }
        return out;
    }
    void clear() {
        std::lock_guard<boost::recursive_mutex> g(vekcppbase::vekdbglog::m_lock);
        m_log.m_lines.clear();
    }

    vekcppbase::vekdbglog m_log;
};

}  // namespace kvtesting
