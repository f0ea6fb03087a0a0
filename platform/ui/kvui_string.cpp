/*
 * Implements CString's out-of-line members on top of std::string. Int positions pass through
 * clamp_index, which pulls them into 0..size(), so a negative or too-large index gives an empty or
 * whole result instead of std::out_of_range, while Find returns -1 for a start past the end.
 * Format measures with one vsnprintf pass and writes with a second, and LoadString takes its text
 * from kvui::load_string.
 */
#include "platform/ui/kvui_string.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ui/kvui_resource.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// For "abc", i = 5 gives 3 and i = -2 gives 0, so the result is always a valid substr or insert
// position.
size_t clamp_index(const std::string& s, int i) {
    return i < 0 ? 0 : std::min(static_cast<size_t>(i), s.size());
}

}  // namespace

// A start equal to size() is accepted and simply finds nothing, giving -1.
int CString::Find(char c, int start) const {
    if (start < 0 || static_cast<size_t>(start) > size()) return -1;
    const size_t p = find(c, static_cast<size_t>(start));
    return p == npos ? -1 : static_cast<int>(p);
}

int CString::Find(const char* s, int start) const {
    if (!s || start < 0 || static_cast<size_t>(start) > size()) return -1;
    const size_t p = find(s, static_cast<size_t>(start));
    return p == npos ? -1 : static_cast<int>(p);
}

int CString::ReverseFind(char c) const {
    const size_t p = rfind(c);
    return p == npos ? -1 : static_cast<int>(p);
}

CString CString::Mid(int first) const { return CString(substr(clamp_index(*this, first))); }

// substr caps the count at what remains, so Mid(1, 99) of "abc" is "bc".
CString CString::Mid(int first, int count) const {
    if (count <= 0) return CString();
    return CString(substr(clamp_index(*this, first), static_cast<size_t>(count)));
}

CString CString::Left(int count) const { return CString(substr(0, clamp_index(*this, count))); }

// n is clamped first so size() - n cannot wrap; Right(5) of "abc" is the whole "abc".
CString CString::Right(int count) const {
    const size_t n = clamp_index(*this, count);
    return CString(substr(size() - n));
}

int CString::Insert(int index, char c) {
    insert(clamp_index(*this, index), 1, c);
    return GetLength();
}

int CString::Insert(int index, const char* s) {
    if (s) insert(clamp_index(*this, index), s);
    return GetLength();
}

// erase caps count at the end; an index outside the string leaves it untouched.
int CString::Delete(int index, int count) {
    if (count > 0 && index >= 0 && static_cast<size_t>(index) < size())
        erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
}

int CString::Replace(char from, char to) {
    int n = 0;
    for (char& c : *this)
        if (c == from) {
            c = to;
            ++n;
        }
    return n;
}

int CString::Replace(const char* from, const char* to) {
    if (!from || !*from) return 0;
    const std::string f(from), t(to ? to : "");
    int n = 0;
    // The search resumes after the inserted text, so a replacement containing the search text is
    // not scanned again: replacing "a" with "aa" in "aa" gives "aaaa" and returns 2.
    for (size_t p = find(f); p != npos; p = find(f, p + t.size())) {
        replace(p, f.size(), t);
        ++n;
    }
    return n;
}

int CString::Remove(char c) {
    const size_t before = size();
    erase(std::remove(begin(), end(), c), end());
    return static_cast<int>(before - size());
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

CString& CString::TrimLeft() {
    size_t i = 0;
    while (i < size() && blank((*this)[i])) ++i;
    erase(0, i);
    return *this;
}

CString& CString::TrimRight() {
    while (!empty() && blank(back())) pop_back();
    return *this;
}

CString& CString::TrimLeft(char c) {
    size_t i = 0;
    while (i < size() && (*this)[i] == c) ++i;
    erase(0, i);
    return *this;
}

CString& CString::TrimRight(char c) {
    while (!empty() && back() == c) pop_back();
    return *this;
}

// A null argument compares as the empty string.
int CString::Compare(const char* s) const { return std::strcmp(c_str(), s ? s : ""); }

void CString::Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The copy is needed because the measuring call consumes ap; n excludes the terminator, so the
    // buffer gets n + 1 bytes and on an encoding error the string is emptied.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        clear();
        return;
    }
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    va_end(ap2);
    assign(buf.data(), static_cast<size_t>(n));
}

BOOL CString::LoadString(UINT id) {
    std::string t;
    if (!kvui::load_string(id, t)) return FALSE;
    assign(t);
    return TRUE;
}
