#pragma once
// Reading back what the debug logger writes: the records of a scrambled log,
// the lines of a plain one, blocks and message parts. The log reader program
// and the tests both read logs through this; the writer is vekdbglog, whose
// key and layouts it shares.
#include <string>
#include <vector>

namespace vekcppbase {

// Decodes scrambled log bytes into their records, in file order. False when
// the data ends inside a record (the records before it are kept).
bool decode_scrambled_log(const std::string& data, std::vector<std::string>& records);
// The same for a file; false also when it cannot be read.
bool read_scrambled_log(const std::string& path, std::vector<std::string>& records);

// True when a record is a block header ("<timestamp> [pid:<n>]") with the
// timestamp in the logger's layout.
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

// The two layouts of the log file, as far as the first block tells them.
enum class log_format {
    empty,      // no bytes at all
    plain,      // text lines, the first one a block header
    scrambled,  // length-prefixed records, the first one a block header
    unknown,    // neither
};
log_format detect_log_format(const std::string& data);

// The log in data as plain text with LF line ends, whichever layout it is
// in: per block the header, its lines and one empty line, as the plain log
// has them. False when data is in neither layout (text empty), or when a
// scrambled log ends inside a record (text holds the records before it).
bool log_to_text(const std::string& data, std::string& text);

}  // namespace vekcppbase
