#pragma once
// Reading what the debug logger wrote, and capturing the lines a test's code
// logs on the test's thread.
#include <string>
#include <vector>

#include "vekdbglog/vekdbglog.h"
#include "vekdbglog/vekdbglog_read.h"

namespace kvtesting {

// The log's decoder lives beside the logger, where the log reader program
// finds it too; the tests keep reaching it under these names.
using vekcppbase::decode_scrambled_log;
using vekcppbase::is_block_header;
using vekcppbase::log_block;
using vekcppbase::message_of;
using vekcppbase::read_scrambled_log;
using vekcppbase::split_blocks;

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
