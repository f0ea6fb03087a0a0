#include "vekxmlobj/vekxmlobj.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/kvwin.h"
#include "vekdbglog/vekdbglog.h"
#include "vekstring/vekstring.h"

namespace vekcppbase {

namespace {

// Kept as they stand: no whitespace conversion or line-end normalisation, so
// raw markup and the values read from it are what the file holds; whitespace
// between elements stays in the tree as text.
const unsigned int k_parse_flags =
    (pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
     pugi::parse_declaration | pugi::parse_doctype) &
    ~(pugi::parse_wconv_attribute | pugi::parse_eol);

bool _starts_with(const std::string& s, size_t pos, const char* prefix) {
    size_t n = std::strlen(prefix);
    return pos <= s.size() && s.size() - pos >= n && s.compare(pos, n, prefix) == 0;
}

bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool _is_ws(const char* s) {
    for (; *s; ++s)
        if (!_is_space(*s)) return false;
    return true;
}

// An XML name: no markup characters, whitespace or leading digit, so that
// nothing added through the wrapper can break the document's structure.
bool _is_name(const std::string& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        bool more = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!(start || (i > 0 && more))) return false;
    }
    return true;
}

// Markup characters as references; in attribute values the quotes too.
void _escape(const char* s, bool attribute, std::string& out) {
    for (; *s; ++s) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"':
            if (attribute) out += "&quot;"; else out += '"';
            break;
        case '\'':
            if (attribute) out += "&apos;"; else out += '\'';
            break;
        default: out += *s;
        }
    }
}

bool _iequals(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The encoding named by the XML declaration at the start of text, or "".
std::string _declared_encoding(const std::string& text) {
    if (!_starts_with(text, 0, "<?xml")) return "";
    size_t end = text.find("?>");
    if (end == std::string::npos) return "";
    size_t p = text.find("encoding", 5);
    if (p == std::string::npos || p > end) return "";
    p += 8;
    while (p < end && _is_space(text[p])) ++p;
    if (p >= end || text[p] != '=') return "";
    ++p;
    while (p < end && _is_space(text[p])) ++p;
    if (p >= end || (text[p] != '"' && text[p] != '\'')) return "";
    size_t close = text.find(text[p], p + 1);
    if (close == std::string::npos || close > end) return "";
    return text.substr(p + 1, close - p - 1);
}

bool _convert(const std::string& to, const std::string& from, const std::string& in, std::string& out,
              std::string& why) {
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        why = "unsupported encoding '" + (to == "UTF-8" ? from : to) + "'";
        return false;
    }
    out.clear();
    char buf[4096];
    char* inp = const_cast<char*>(in.data());
    size_t inleft = in.size();
    bool ok = true;
    for (;;) {
        char* o = buf;
        size_t oleft = sizeof(buf);
        size_t r = inleft ? ::iconv(cd, &inp, &inleft, &o, &oleft) : ::iconv(cd, nullptr, nullptr, &o, &oleft);
        out.append(buf, static_cast<size_t>(o - buf));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            why = "cannot convert from " + from + " to " + to + ": " + kvwin::error_text(errno);
            ok = false;
            break;
        }
        if (inleft == 0 && r != static_cast<size_t>(-1)) break;
    }
    ::iconv_close(cd);
    return ok;
}

bool _read_file(const std::string& path, std::string& bytes, std::string& why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = kvwin::error_text(errno);
        return false;
    }
    bytes.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
    bool ok = !std::ferror(f);
    if (!ok) why = kvwin::error_text(errno);
    std::fclose(f);
    return ok;
}

// A folder opened for the *at calls; closed with the object.
class _dir_fd {
public:
    _dir_fd() = default;
    ~_dir_fd() { reset(-1); }
    _dir_fd(const _dir_fd&) = delete;
    _dir_fd& operator=(const _dir_fd&) = delete;
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

// The file a save through path lands in, found as opening the path would
// find it: symbolic links at the last step are followed (a link to a missing
// file leads to that file's name, which the save creates). On success dir is
// the folder that holds it and name its name there; working through the
// folder keeps every path handed to the system no longer than the ones the
// caller's path led to.
bool _save_target(const std::string& path, _dir_fd& dir, std::string& name, std::string& why) {
    const int max_links = 40;  // as the kernel allows when it follows links
    std::string p = path;
    for (int links = 0;; ++links) {
        const size_t slash = p.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (name.empty()) {  // "" or a folder path ending in '/'
            why = kvwin::error_text(p.empty() ? ENOENT : EISDIR);
            return false;
        }
        dir.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) {
            why = kvwin::error_text(errno);
            return false;
        }
        struct stat st;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;  // a new file
            why = kvwin::error_text(errno);
            return false;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        if (links == max_links) {
            why = kvwin::error_text(ELOOP);
            return false;
        }
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
        if (n < 0) {
            why = kvwin::error_text(errno);
            return false;
        }
        if (static_cast<size_t>(n) >= target.size()) {  // the link changed meanwhile
            why = kvwin::error_text(ENAMETOOLONG);
            return false;
        }
        const std::string to(target.data(), static_cast<size_t>(n));
        // A relative target is taken from the folder that holds the link.
        p = !to.empty() && to[0] == '/' ? to : folder + "/" + to;
    }
}

// Saves data to path so that, seen from outside, it is as if the file had
// been written in place, while a failed save leaves the old file as it was:
// the data goes to a temporary file in the target's folder, which is renamed
// over the target only once it is complete and flushed. Therefore:
// - a save through a symbolic link replaces the file the link names; the
//   link stays;
// - an existing file that may not be written is refused, as opening it for
//   writing would refuse it;
// - the new file keeps the old one's mode, and its owner and group where the
//   system permits the change; a new file gets the mode a file created in
//   place gets (0666 less the umask);
// - the temporary name is short, so every name that fits the folder saves.
// Unlike a write in place, the save needs write permission on the folder, and
// a file with several hard links is parted from the others.
bool _write_file(const std::string& path, const std::string& data, std::string& why) {
    _dir_fd dir;
    std::string name;
    if (!_save_target(path, dir, name, why)) return false;

    struct stat old;
    bool existing = false;
    {
        // Opened for writing without truncating: nothing changes, but the
        // system says whether a write in place would be allowed (mode,
        // access lists, a read-only mount, an immutable file).
        const int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            existing = ::fstat(fd, &old) == 0;
            const int err = errno;
            ::close(fd);
            if (!existing) {
                why = kvwin::error_text(err);
                return false;
            }
            if (!S_ISREG(old.st_mode)) {
                why = "not a regular file";
                return false;
            }
        } else if (errno != ENOENT) {
            why = kvwin::error_text(errno);
            return false;
        }
    }

    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = ".kvsave-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // Private until it has the old file's owner and mode; a new file is
        // created as a write in place would create it.
        fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        why = kvwin::error_text(errno);
        return false;
    }
    bool ok = true;
    if (existing) {
        // Owner and group where permitted, else the group alone, else as
        // they came; the mode after them, since a change of owner may clear
        // mode bits.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (!ok) why = kvwin::error_text(errno);
    if (::close(fd) != 0 && ok) {
        why = kvwin::error_text(errno);
        ok = false;
    }
    if (ok && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        why = kvwin::error_text(errno);
        ok = false;
    }
    if (!ok) ::unlinkat(dir.get(), tmp.c_str(), 0);
    return ok;
}

// strtoul where unsigned long has 32 bits: a magnitude beyond 32 bits gives
// 0xFFFFFFFF, a leading minus negates in 32 bits.
uint32_t _strtoul32(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    uint64_t mag = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        mag = mag * 10 + static_cast<uint64_t>(*s - '0');
        if (mag > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    uint32_t v = static_cast<uint32_t>(mag);
    return neg ? 0u - v : v;
}

// atoi where int and long have 32 bits: out-of-range values are clamped.
int _atoi32(const char* s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// _markup

vekxmlobj::_markup::_markup() : m_tree(new pugi::xml_document()) { reset_pos(); }

bool vekxmlobj::_markup::load(const std::string& path) {
    std::string bytes;
    if (!_read_file(path, bytes, m_result)) return false;

    std::string bom, encoding, text;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t skip = 0;
    if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        skip = 3;
    } else if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        skip = 2;
        encoding = "UTF-16LE";
    } else if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        skip = 2;
        encoding = "UTF-16BE";
    } else if (bytes.size() >= 2 && b[0] == '<' && b[1] == 0) {
        encoding = "UTF-16LE";
    } else if (bytes.size() >= 2 && b[0] == 0 && b[1] == '<') {
        encoding = "UTF-16BE";
    }
    bom = bytes.substr(0, skip);
    if (encoding.empty()) {
        text = bytes.substr(skip);
        std::string declared = _declared_encoding(text);
        if (!declared.empty() && !_iequals(declared, "UTF-8") && !_iequals(declared, "UTF8")) {
            encoding = declared;
            std::string converted;
            if (!_convert("UTF-8", encoding, text, converted, m_result)) return false;
            text.swap(converted);
        }
    } else if (!_convert("UTF-8", encoding, bytes.substr(skip), text, m_result)) {
        return false;
    }

    std::unique_ptr<pugi::xml_document> tree(new pugi::xml_document());
    pugi::xml_parse_result r = tree->load_buffer(text.data(), text.size(), k_parse_flags, pugi::encoding_utf8);
    if (!r) {
        m_result = vekstring::format("%s at offset %lld", r.description(), static_cast<long long>(r.offset));
        return false;
    }
    m_tree.swap(tree);
    m_text.swap(text);
    m_bom = bom;
    m_encoding = encoding;
    m_touched.clear();
    m_changed = false;
    reset_pos();
    return true;
}

std::string vekxmlobj::_markup::markup() const {
    if (!m_changed) return m_text;
    std::string out;
    for (pugi::xml_node n = m_tree->first_child(); n; n = n.next_sibling()) {
        _emit(n, out);
        out += '\n';
    }
    return out;
}

bool vekxmlobj::_markup::save(const std::string& path) {
    std::string out = markup();
    if (!m_encoding.empty()) {
        std::string converted;
        if (!_convert(m_encoding, "UTF-8", out, converted, m_result)) return false;
        out.swap(converted);
    }
    return _write_file(path, m_bom + out, m_result);
}

void vekxmlobj::_markup::reset_pos() {
    m_level = *m_tree;
    m_current = pugi::xml_node();
}

void vekxmlobj::_markup::reset_main_pos() { m_current = pugi::xml_node(); }

bool vekxmlobj::_markup::find_elem(const std::string& name) {
    pugi::xml_node n = m_current ? m_current.next_sibling() : m_level.first_child();
    for (; n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && (name.empty() || name == n.name())) {
            m_current = n;
            return true;
        }
    }
    m_result = "no element '" + name + "' found";
    return false;
}

bool vekxmlobj::_markup::add_elem(const std::string& name, const std::string& value) {
    if (!_is_name(name)) {
        m_result = "invalid element name";
        return false;
    }
    // Each new element stands on a line of its own: a line end follows it,
    // and an element that had no content gets one before its first child.
    pugi::xml_node e, eol;
    if (m_level.type() == pugi::node_document) {
        if (m_tree->document_element()) {
            m_result = "the document has a root element already";
            return false;
        }
        e = m_current ? m_level.insert_child_after(pugi::node_element, m_current)
                      : m_level.append_child(pugi::node_element);
    } else if (m_current) {
        // After the current element, past the line end that follows it.
        pugi::xml_node anchor = m_current;
        pugi::xml_node next = m_current.next_sibling();
        if (next && next.type() == pugi::node_pcdata && _is_ws(next.value())) anchor = next;
        e = m_level.insert_child_after(pugi::node_element, anchor);
        if (e) eol = m_level.insert_child_after(pugi::node_pcdata, e);
    } else {
        if (!m_level.first_child()) {
            pugi::xml_node first = m_level.append_child(pugi::node_pcdata);
            if (!first || !first.set_value("\n")) {
                m_result = "out of memory";
                return false;
            }
        }
        e = m_level.append_child(pugi::node_element);
        if (e) eol = m_level.append_child(pugi::node_pcdata);
    }
    bool ok = e && e.set_name(name.c_str());
    if (ok && m_level.type() != pugi::node_document) ok = eol && eol.set_value("\n");
    if (ok && !value.empty()) {
        pugi::xml_node text = e.append_child(pugi::node_pcdata);
        ok = text && text.set_value(value.c_str());
    }
    _touch(m_level);
    if (!ok) {
        if (e) m_level.remove_child(e);
        if (eol) m_level.remove_child(eol);
        m_result = "out of memory";
        return false;
    }
    m_current = e;
    return true;
}

bool vekxmlobj::_markup::into_elem() {
    if (!m_current) {
        m_result = "no current element";
        return false;
    }
    m_level = m_current;
    m_current = pugi::xml_node();
    return true;
}

bool vekxmlobj::_markup::out_of_elem() {
    if (m_level.type() == pugi::node_document) {
        m_result = "already at the top of the document";
        return false;
    }
    m_current = m_level;
    m_level = m_level.parent();
    return true;
}

bool vekxmlobj::_markup::get_data(std::string& out) {
    if (!m_current) {
        m_result = "no current element";
        return false;
    }
    size_t begin, end, after;
    if (_raw_element(m_current, begin, end, after)) {
        out.assign(m_text, begin, end - begin);
    } else {
        out.clear();
        _emit_children(m_current, out);
    }
    return true;
}

std::string vekxmlobj::_markup::get_attrib(const std::string& name) const {
    if (!m_current) return "";
    return m_current.attribute(name.c_str()).value();
}

bool vekxmlobj::_markup::set_attrib(const std::string& name, const std::string& value) {
    if (!m_current) {
        m_result = "no current element";
        return false;
    }
    if (!_is_name(name)) {
        m_result = "invalid attribute name";
        return false;
    }
    pugi::xml_attribute a = m_current.attribute(name.c_str());
    if (!a) a = m_current.append_attribute(name.c_str());
    if (!a || !a.set_value(value.c_str())) {
        m_result = "out of memory";
        return false;
    }
    _touch(m_current);
    return true;
}

bool vekxmlobj::_markup::_is_clean(const pugi::xml_node& n) const {
    return m_touched.find(n.internal_object()) == m_touched.end() && n.offset_debug() >= 0;
}

void vekxmlobj::_markup::_touch(pugi::xml_node n) {
    m_changed = true;
    for (; n && n.type() == pugi::node_element; n = n.parent()) m_touched.insert(n.internal_object());
}

bool vekxmlobj::_markup::_raw_element(const pugi::xml_node& n, size_t& content_begin, size_t& content_end,
                                      size_t& end) const {
    if (!_is_clean(n)) return false;
    size_t lt = static_cast<size_t>(n.offset_debug()) - 1;
    if (lt >= m_text.size() || m_text[lt] != '<') return false;
    // The '>' closing the tag that starts at p, skipping quoted values.
    auto tag_end = [this](size_t p) -> size_t {
        for (; p < m_text.size(); ++p) {
            char c = m_text[p];
            if (c == '"' || c == '\'') {
                p = m_text.find(c, p + 1);
                if (p == std::string::npos) return p;
            } else if (c == '>') {
                return p;
            }
        }
        return std::string::npos;
    };
    // Past the end of a construct that closes with 'close', or npos.
    auto past = [this](size_t from, const char* close) -> size_t {
        size_t p = m_text.find(close, from);
        return p == std::string::npos ? p : p + std::strlen(close);
    };

    size_t gt = tag_end(lt + 1);
    if (gt == std::string::npos) return false;
    if (m_text[gt - 1] == '/') {
        content_begin = content_end = gt;
        end = gt + 1;
        return true;
    }
    // The document parsed, so tags nest: count depth to the matching end tag.
    content_begin = gt + 1;
    int depth = 1;
    size_t q = content_begin;
    while ((q = m_text.find('<', q)) != std::string::npos) {
        if (_starts_with(m_text, q, "<!--")) {
            q = past(q + 4, "-->");
        } else if (_starts_with(m_text, q, "<![CDATA[")) {
            q = past(q + 9, "]]>");
        } else if (_starts_with(m_text, q, "<?")) {
            q = past(q + 2, "?>");
        } else if (_starts_with(m_text, q, "</")) {
            size_t close = m_text.find('>', q);
            if (close == std::string::npos) return false;
            if (--depth == 0) {
                content_end = q;
                end = close + 1;
                return true;
            }
            q = close + 1;
        } else {
            size_t close = tag_end(q + 1);
            if (close == std::string::npos) return false;
            if (m_text[close - 1] != '/' && m_text[q + 1] != '!') ++depth;
            q = close + 1;
        }
        if (q == std::string::npos) return false;
    }
    return false;
}

bool vekxmlobj::_markup::_raw_other(const pugi::xml_node& n, size_t& begin, size_t& end) const {
    if (!_is_clean(n)) return false;
    size_t off = static_cast<size_t>(n.offset_debug());
    const char* open = nullptr;
    const char* close = nullptr;
    switch (n.type()) {
    case pugi::node_pcdata:
        begin = off;
        end = m_text.find('<', off);
        if (end == std::string::npos) end = m_text.size();
        return begin <= end;
    case pugi::node_cdata: open = "<![CDATA["; close = "]]>"; break;
    case pugi::node_comment: open = "<!--"; close = "-->"; break;
    case pugi::node_pi:
    case pugi::node_declaration: open = "<?"; close = "?>"; break;
    default: return false;
    }
    size_t len = std::strlen(open);
    if (off < len || !_starts_with(m_text, off - len, open)) return false;
    begin = off - len;
    end = m_text.find(close, off);
    if (end == std::string::npos) return false;
    end += std::strlen(close);
    return true;
}

void vekxmlobj::_markup::_emit_children(const pugi::xml_node& n, std::string& out) const {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) _emit(c, out);
}

void vekxmlobj::_markup::_emit(const pugi::xml_node& n, std::string& out) const {
    size_t begin, end, content_begin, content_end;
    if (n.type() == pugi::node_element) {
        if (_raw_element(n, content_begin, content_end, end)) {
            begin = static_cast<size_t>(n.offset_debug()) - 1;
            out.append(m_text, begin, end - begin);
            return;
        }
    } else if (_raw_other(n, begin, end)) {
        out.append(m_text, begin, end - begin);
        return;
    }
    switch (n.type()) {
    case pugi::node_element:
    case pugi::node_declaration:
        out += n.type() == pugi::node_element ? "<" : "<?";
        out += n.name();
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            out += ' ';
            out += a.name();
            out += "=\"";
            _escape(a.value(), true, out);
            out += '"';
        }
        if (n.type() == pugi::node_declaration) {
            out += "?>";
        } else if (!n.first_child()) {
            out += "/>";
        } else {
            out += '>';
            _emit_children(n, out);
            out += "</";
            out += n.name();
            out += '>';
        }
        break;
    case pugi::node_pcdata: _escape(n.value(), false, out); break;
    case pugi::node_cdata: out += "<![CDATA["; out += n.value(); out += "]]>"; break;
    case pugi::node_comment: out += "<!--"; out += n.value(); out += "-->"; break;
    case pugi::node_pi:
        out += "<?";
        out += n.name();
        if (*n.value()) {
            out += ' ';
            out += n.value();
        }
        out += "?>";
        break;
    case pugi::node_doctype: out += "<!DOCTYPE "; out += n.value(); out += '>'; break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// vekxmlobj

vekxmlobj::vekxmlobj() : node(&m_doc, &m_path), attr(&m_doc, &m_path) {}

int vekxmlobj::load(const std::string& path) {
    if (!m_doc.load(path)) {
        VEK_LOG("vekcppbase::vekxmlobj::load", "Load '%s' failed <%s>", path.c_str(), m_doc.result().c_str());
        return -1;
    }
    return 0;
}

int vekxmlobj::saveto(const std::string& path) {
    if (!m_doc.save(path)) {
        VEK_LOG("vekcppbase::vekxmlobj::saveto", "Save '%s' failed <%s>", path.c_str(), m_doc.result().c_str());
        return -1;
    }
    return 0;
}

int vekxmlobj::move(const std::string& path, bool create) {
    std::vector<std::string> pieces;
    if (vekstring::extract(path, "/", pieces) != 0) {
        VEK_LOG("vekcppbase::vekxmlobj::move", "vekstring::extract failed");
        return -1;
    }
    bool absolute = !path.empty() && path[0] == '/';
    if (absolute) m_doc.reset_pos();
    else m_doc.reset_main_pos();
    for (const std::string& piece : pieces) {
        if (!m_doc.find_elem(piece)) {
            if (!create) {
                VEK_LOG("vekcppbase::vekxmlobj::move", "FindElem '%s' failed <%s>", piece.c_str(),
                        m_doc.result().c_str());
                return -1;
            }
            if (!m_doc.add_elem(piece, "")) {
                VEK_LOG("vekcppbase::vekxmlobj::move", "AddElem '%s' failed <%s>", piece.c_str(),
                        m_doc.result().c_str());
                return -1;
            }
        }
        if (!m_doc.into_elem()) {
            VEK_LOG("vekcppbase::vekxmlobj::move", "IntoElem '%s' failed <%s>", piece.c_str(),
                    m_doc.result().c_str());
            return -1;
        }
    }
    if (absolute) m_path = path;
    else m_path += "/" + path;
    return 0;
}

// ---------------------------------------------------------------------------
// _node

bool vekxmlobj::_node::find_first(const std::string& name) {
    m_name = name;
    m_doc->reset_main_pos();
    return m_doc->find_elem(name);
}

bool vekxmlobj::_node::find_next(const std::string& name) { return m_doc->find_elem(name); }

int vekxmlobj::_node::add(const std::string& name, const std::string& value) {
    if (!m_doc->add_elem(name, value)) {
        VEK_LOG("vekcppbase::vekxmlobj::_node::add", "AddElem '%s' with value '%s' failed '%s'", name.c_str(),
                value.c_str(), m_doc->result().c_str());
        return -1;
    }
    return 0;
}

int vekxmlobj::_node::get_content(const std::string& name, std::string& out) {
    m_doc->reset_main_pos();
    if (!m_doc->find_elem(name)) {
        VEK_LOG("vekcppbase::vekxmlobj::_node::get_content", "FindElem '%s' failed <%s>", name.c_str(),
                m_doc->result().c_str());
        return -1;
    }
    std::string content;
    m_doc->get_data(content);
    if (content.empty()) {
        VEK_LOG("vekcppbase::vekxmlobj::_node::get_content", "empty value for element '%s'", name.c_str());
        return -1;
    }
    out.swap(content);
    return 0;
}

int vekxmlobj::_node::enter() {
    if (!m_doc->into_elem()) {
        VEK_LOG("vekcppbase::vekxmlobj::_node::enter", "IntoElem '%s/%s' failed <%s>", m_path->c_str(),
                m_name.c_str(), m_doc->result().c_str());
        return -1;
    }
    *m_path += "/" + m_name;
    return 0;
}

int vekxmlobj::_node::leave() {
    size_t slash = m_path->rfind('/');
    if (slash == std::string::npos) {
        VEK_LOG("vekcppbase::vekxmlobj::_node::leave", "invalid path '%s'", m_path->c_str());
        return -1;
    }
    if (!m_doc->out_of_elem()) {
        VEK_LOG("vekcppbase::vekxmlobj::_node::leave", "OutOfElem '%s' failed <%s>", m_path->c_str(),
                m_doc->result().c_str());
        return -1;
    }
    m_path->erase(slash);
    return 0;
}

// ---------------------------------------------------------------------------
// _attr

int vekxmlobj::_attr::get_value(const std::string& name, std::string& out, bool reject_empty) {
    std::string value = m_doc->get_attrib(name);
    if (value.empty() && reject_empty) {
        VEK_LOG("vekcppbase::vekxmlobj::_attr::get_value", "empty value for attribute '%s'", name.c_str());
        return -1;
    }
    out.swap(value);
    return 0;
}

int vekxmlobj::_attr::get_value(const std::string& name, uint64_t& out) {
    std::string text;
    if (get_value(name, text, true) != 0) return -1;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return 0;
}

int vekxmlobj::_attr::get_value(const std::string& name, uint32_t& out) {
    std::string text;
    if (get_value(name, text, true) != 0) return -1;
    out = _strtoul32(text.c_str());
    return 0;
}

int vekxmlobj::_attr::get_value(const std::string& name, uint16_t& out) {
    std::string text;
    if (get_value(name, text, true) != 0) return -1;
    out = static_cast<uint16_t>(_strtoul32(text.c_str()) & 0xFFFFu);
    return 0;
}

int vekxmlobj::_attr::get_value(const std::string& name, int& out) {
    std::string text;
    if (get_value(name, text, true) != 0) return -1;
    out = _atoi32(text.c_str());
    return 0;
}

int vekxmlobj::_attr::set_value(const std::string& name, const std::string& value) {
    if (!m_doc->set_attrib(name, value)) {
        VEK_LOG("vekcppbase::vekxmlobj::_attr::set_value", "SetAttrib '%s:%s' failed <%s>", name.c_str(),
                value.c_str(), m_doc->result().c_str());
        return -1;
    }
    return 0;
}

int vekxmlobj::_attr::set_value(const std::string& name, uint32_t value) {
    return set_value(name, vekstring::format("%u", value));
}

int vekxmlobj::_attr::set_value(const std::string& name, int value) {
    return set_value(name, vekstring::format("%d", value));
}

int vekxmlobj::_attr::set_value(const std::string& name, uint64_t value) {
    return set_value(name, vekstring::format("%llu", static_cast<unsigned long long>(value)));
}

}  // namespace vekcppbase
