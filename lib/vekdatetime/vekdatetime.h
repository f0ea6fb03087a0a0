#pragma once
// Calendar time and its local date-time text in five fixed layouts (dtf):
//   1 "2026-12-12"  2 "14:03:07"  3 "2026-12-12 14:03:07"
//   4 "20261212"    5 "20261212140307"
// All class-wide; safe on any thread.
#include <cstdint>
#include <string>

namespace vekcppbase {

class vekdatetime {
public:
    // Seconds since 1970-01-01 00:00 UTC (system clock).
    static uint64_t now();
    // The current local time in layout dtf: 0, or -1 with out untouched.
    static int now(int dtf, std::string& out);
    // The local time of secs in layout dtf: 0, or -1 with out untouched.
    static int to_string(int dtf, uint32_t secs, std::string& out);
};

}  // namespace vekcppbase
