#pragma once
// Reading what the debug logger wrote, and capturing the lines a test's code
// logs on the test's thread.
#include <string>
#include <vector>

#include "vekdbglog/vekdbglog.h"

namespace kvtesting {

// Decodes scrambled log bytes into their records, in file order. False when
// the data ends inside a record (the records before it are kept).
bool decode_scrambled_log(const std::string& data, std::vector<std::string>& records);
// The same for a file; false also when it cannot be read.
bool read_scrambled_log(const std::string& path, std::vector<std::string>& records);

// True when a record is a block header ("<timestamp> [pid:<n>]").
bool is_block_header(const std::string& record);

// One flushed block: its header and its lines.
struct log_block {
    std::string header;
    std::vector<std::string> lines;
};
// Groups records into blocks at each header. False when the records do not
// start with a header.
bool split_blocks(const std::vector<std::string>& records, std::vector<log_block>& blocks);

// The message part of a log line (the text after the "[file:func:line] "
// prefix), or the whole line when it has no such prefix.
std::string message_of(const std::string& line);

// While alive: logging is on, and the constructing thread's current logger is
// this object's own logger, so lines logged on that thread land in lines().
// Lines logged on other threads go to their own current loggers. On
// destruction the pending lines are discarded (never written to a file) and
// the enabled flag and the thread's previous current logger come back.
class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Copies of the captured lines, oldest first.
    std::vector<std::string> lines() const;
    // Their message parts.
    std::vector<std::string> messages() const;
    // True when some captured line contains text.
    bool contains(const std::string& text) const;
    void clear();
    vekcppbase::vekdbglog& logger() { return m_log; }
    // Whether some line carries exactly the message msg, logged under the
    // qualified function name func.
    bool has(const std::string& func, const std::string& msg) const;
    // The message of line i, "" when there is none.
    std::string message(size_t i) const;
    size_t size() const;

    vekcppbase::vekdbglog m_log;

private:
    vekcppbase::vekdbglog* m_previous;
    bool m_was_enabled;
};

}  // namespace kvtesting
