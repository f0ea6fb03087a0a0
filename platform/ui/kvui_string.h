#pragma once
// CString: the window code's text type, a UTF-8 std::string with the few
// members the client's window code calls. Positions and lengths count bytes,
// as a multibyte build counts the bytes of its code page.
#include <string>

#include "platform/ui/kvui_types.h"

class CString : public std::string {
public:
    CString() = default;
    CString(const char* s) : std::string(s ? s : "") {}
    CString(const char* s, int n) : std::string(s ? s : "", s && n > 0 ? static_cast<size_t>(n) : 0) {}
    CString(const std::string& s) : std::string(s) {}
    CString(std::string&& s) : std::string(std::move(s)) {}
    CString(char c, int n) : std::string(n > 0 ? static_cast<size_t>(n) : 0, c) {}

    int GetLength() const { return static_cast<int>(size()); }
    bool IsEmpty() const { return empty(); }
    void Empty() { clear(); }
    const char* GetString() const { return c_str(); }
    char GetAt(int i) const { return at(static_cast<size_t>(i)); }
    void SetAt(int i, char c) { at(static_cast<size_t>(i)) = c; }

    // -1 when not found.
    int Find(char c, int start = 0) const;
    int Find(const char* s, int start = 0) const;
    int ReverseFind(char c) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;
    // Insert and Delete return the new length.
    int Insert(int index, char c);
    int Insert(int index, const char* s);
    int Delete(int index, int count = 1);
    // Replaces every occurrence; returns how many were replaced.
    int Replace(char from, char to);
    int Replace(const char* from, const char* to);
    int Remove(char c);
    // Blanks (space, tab, CR, LF, vertical tab, form feed) at either end.
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();
    CString& TrimLeft(char c);
    CString& TrimRight(char c);
    int Compare(const char* s) const;
    // The string resource id (kvui_resource.h); FALSE, text unchanged, when
    // there is none.
    BOOL LoadString(UINT id);
    void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    CString& operator=(const char* s) {
        assign(s ? s : "");
        return *this;
    }
    CString& operator+=(const char* s) {
        append(s ? s : "");
        return *this;
    }
    CString& operator+=(const std::string& s) {
        append(s);
        return *this;
    }
    CString& operator+=(char c) {
        push_back(c);
        return *this;
    }
};

namespace kvui {
inline const std::string& str(const CString& s) { return s; }
}  // namespace kvui
inline CString operator+(const CString& a, const CString& b) { return CString(kvui::str(a) + kvui::str(b)); }
inline CString operator+(const CString& a, const char* b) { return CString(kvui::str(a) + (b ? b : "")); }
inline CString operator+(const char* a, const CString& b) { return CString(std::string(a ? a : "") + kvui::str(b)); }
inline CString operator+(const CString& a, char b) { return CString(kvui::str(a) + b); }
