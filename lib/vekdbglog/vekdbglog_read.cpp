#include "vekdbglog/vekdbglog_read.h"

#include <fstream>
#include <sstream>

#include <boost/regex.hpp>

#include "vekdbglog/vekdbglog.h"

namespace vekcppbase {

namespace {

// A header as far as its shape goes: two words of timestamp, then the
// process id. Telling the layouts and the blocks apart needs no more, and so
// a log whose timestamps came out in another layout still reads.
bool has_header_shape(const std::string& record) {
    static const boost::regex shape(R"([^ ]+ [^ ]+ \[pid:\d+\])");
    return record.size() < 256 && boost::regex_match(record, shape);
}

uint32_t record_length(const std::string& data, std::size_t pos) {
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(data[pos + i]);
    return len;
}

}  // namespace

bool decode_scrambled_log(const std::string& data, std::vector<std::string>& records) {
    records.clear();
    const std::size_t key_len = sizeof(vekdbglog::m_key);
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 4) return false;
        const uint32_t len = record_length(data, pos);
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

log_format detect_log_format(const std::string& data) {
    if (data.empty()) return log_format::empty;
    // A plain log starts with its first header line; a scrambled one with a
    // length whose high bytes are 0 and the header's scrambled bytes, which
    // never read as a line ending in "[pid:<n>]".
    const std::size_t eol = data.find('\n');
    if (eol != std::string::npos) {
        std::string first = data.substr(0, eol);
        if (!first.empty() && first.back() == '\r') first.pop_back();
        if (has_header_shape(first)) return log_format::plain;
    }
    if (data.size() >= 4) {
        const uint32_t len = record_length(data, 0);
        std::vector<std::string> first;
        if (len < 256 && data.size() - 4 >= len &&
            decode_scrambled_log(data.substr(0, 4 + len), first) && has_header_shape(first[0]))
            return log_format::scrambled;
    }
    return log_format::unknown;
}

bool log_to_text(const std::string& data, std::string& text) {
    text.clear();
    switch (detect_log_format(data)) {
    case log_format::empty:
        return true;
    case log_format::unknown:
        return false;
    case log_format::plain:
        // The plain writer ends every line with CR LF.
        text.reserve(data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) text += data[i];
        return true;
    case log_format::scrambled:
        break;
    }
    std::vector<std::string> records;
    const bool whole = decode_scrambled_log(data, records);
    // The records of each block, then the empty line the plain writer puts
    // after a block.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0 && has_header_shape(records[i])) text += '\n';
        text += records[i];
        text += '\n';
    }
    if (!records.empty() && whole) text += '\n';
    return whole;
}

}  // namespace vekcppbase
