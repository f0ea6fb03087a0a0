#include "testing/kvlogreader.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/regex.hpp>

namespace kvtesting {

using vekcppbase::vekdbglog;

bool decode_scrambled_log(const std::string& data, std::vector<std::string>& records) {
    records.clear();
    const std::size_t key_len = sizeof(vekdbglog::m_key);
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 4) return false;
        uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(data[pos + i]);
        pos += 4;
        if (data.size() - pos < len) return false;
        std::string rec(len, '\0');
        // Every record starts again at key byte 0.
        for (uint32_t i = 0; i < len; ++i)
            rec[i] = static_cast<char>(static_cast<unsigned char>(data[pos + i]) ^ vekdbglog::m_key[i % key_len]);
        records.push_back(std::move(rec));
        pos += len;
    }
    return true;
}

bool read_scrambled_log(const std::string& path, std::vector<std::string>& records) {
    records.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream data;
    data << in.rdbuf();
    return decode_scrambled_log(data.str(), records);
}

bool is_block_header(const std::string& record) {
    static const boost::regex header(
        R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? \[pid:\d+\])");
    return boost::regex_match(record, header);
}

bool split_blocks(const std::vector<std::string>& records, std::vector<log_block>& blocks) {
    blocks.clear();
    for (const std::string& rec : records) {
        if (is_block_header(rec)) {
            blocks.push_back(log_block{rec, {}});
        } else {
            if (blocks.empty()) return false;
            blocks.back().lines.push_back(rec);
        }
    }
    return true;
}

std::string message_of(const std::string& line) {
    std::size_t tid = line.find(" tid:");
    if (tid == std::string::npos) return line;
    std::size_t end = line.find("] ", tid);
    return end == std::string::npos ? line : line.substr(end + 2);
}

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
