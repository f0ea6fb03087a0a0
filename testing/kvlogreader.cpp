/*
 * Implements the capture declared beside it. The constructor saves the thread's current logger and
 * the enabled flag before pointing logging at m_log, and the destructor puts both back. Each
 * reader works on a copy taken under the logger's lock through lines(), not on the live list:
 * messages, contains, has and message, though size reads the count directly under the same lock.
 */
#include "testing/kvlogreader.h"

#include <mutex>

namespace kvtesting {

using vekcppbase::vekdbglog;

log_capture::log_capture()
    : m_previous(vekdbglog::current()), m_was_enabled(vekdbglog::m_enabled.load()) {
    vekdbglog::m_enabled = true;
    vekdbglog::set_current(&m_log);
}

log_capture::~log_capture() {
    // Discard first, so the logger's own flush on destruction writes nothing.
    clear();
    vekdbglog::set_current(m_previous);
    vekdbglog::m_enabled = m_was_enabled;
}

std::vector<std::string> log_capture::lines() const {
    std::lock_guard<boost::recursive_mutex> g(vekdbglog::m_lock);
    return std::vector<std::string>(m_log.m_lines.begin(), m_log.m_lines.end());
}

std::vector<std::string> log_capture::messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) out.push_back(message_of(line));
    return out;
}

bool log_capture::contains(const std::string& text) const {
    for (const std::string& line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void log_capture::clear() {
    std::lock_guard<boost::recursive_mutex> g(vekdbglog::m_lock);
    m_log.m_lines.clear();
}

bool log_capture::has(const std::string& func, const std::string& msg) const {
    for (const std::string& line : lines()) {
        const std::string::size_type p = line.find("] ");
        // The message part must equal msg exactly, from just past the first "] " to the end of the
        // line. The function is then searched as ":func:" only before that point, so a message
        // that merely mentions func does not count.
        if (p == std::string::npos || line.compare(p + 2, std::string::npos, msg) != 0) continue;
        const std::string::size_type f = line.find(":" + func + ":");
        if (f != std::string::npos && f < p) return true;
    }
    return false;
}

std::string log_capture::message(size_t i) const {
    const std::vector<std::string> all = messages();
    return i < all.size() ? all[i] : std::string();
}

size_t log_capture::size() const {
    std::lock_guard<boost::recursive_mutex> g(vekdbglog::m_lock);
    return m_log.m_lines.size();
}

}  // namespace kvtesting
