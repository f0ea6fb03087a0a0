#pragma once
// Text helpers: bounded printf-style formatting, trimming, and splitting at
// the matches of a regular expression. All class-wide; safe on any thread.
#include <string>
#include <vector>

namespace vekcppbase {

class vekstring {
public:
    // The formatted text, at most 1023 characters; the empty text when the
    // format is null or the text is longer (logged, and the current logger
    // is flushed, while logging is on).
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // Removes leading and trailing white space (as the global locale
    // classifies it) in place; returns text.
    static std::string& trim(std::string& text);
    // Replaces out by the non-empty pieces of text between the matches of
    // pattern (a Perl-style regular expression), in order; 0. On any failure
    // (an invalid pattern, memory) -1 with out left as it was.
    static int extract(const std::string& text, const std::string& pattern,
                       std::vector<std::string>& out);
};

}  // namespace vekcppbase
