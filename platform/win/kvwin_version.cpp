// File version blocks: the build puts a kv_version_block (kvversion.h) into
// the ELF section ".kvversion" of every executable; these calls find it in the
// file by the section headers and the section name table.
//
// The file is read with pread() only, every offset and length checked against
// the file's size first, so a truncated or hostile file ends in an error,
// never in a read outside what was read.
//
// The version information data handed to the caller is a copy of the block
// followed by the VS_FIXEDFILEINFO made from it; VerQueryValueA("\\") points
// into it.
//
// Last errors of a failure: the open's or read's errno (ENOENT for a missing
// file, EACCES, ...); EISDIR for a folder; ENOEXEC for anything that is not a
// well-formed 64-bit little-endian ELF file; ENODATA for an ELF file without a
// valid version block; EINVAL for bad arguments; ERANGE for a too small
// buffer.
#include "platform/win/kvwin.h"
#include "platform/win/kvversion.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvwin {

namespace {

const char k_magic[8] = {'K', 'V', 'V', 'E', 'R', 'S', '1', '\0'};

// The ELF numbers used here (64-bit layout).
const size_t k_ehdr_size = 64;
const size_t k_shdr_size = 64;
const uint16_t k_shn_undef = 0;
const uint16_t k_shn_loreserve = 0xff00;
const uint16_t k_shn_xindex = 0xffff;
const uint32_t k_sht_nobits = 8;
// No sane file has a section header table or a name table beyond this; a
// larger claim is refused rather than allocated.
const uint64_t k_max_table = 16u * 1024 * 1024;

// What the caller receives: the block as found, then the fixed information.
struct version_data {
    kv_version_block block;
    VS_FIXEDFILEINFO fixed;
};

uint16_t _le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t _le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t _le64(const unsigned char* p) {
    return static_cast<uint64_t>(_le32(p)) | static_cast<uint64_t>(_le32(p + 4)) << 32;
}

// The file, open for reading, and its size. Closes itself.
class elf_file {
public:
    ~elf_file() {
        if (m_fd >= 0) ::close(m_fd);
    }

    // 0, or the error number.
    int open(const char* path) {
        // O_NONBLOCK: a FIFO planted under the name must not block the open.
        m_fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (m_fd < 0) return errno;
        struct stat st;
        if (::fstat(m_fd, &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return ENOEXEC;
        m_size = static_cast<uint64_t>(st.st_size);
        return 0;
    }

    bool in_bounds(uint64_t offset, uint64_t len) const {
        return offset <= m_size && len <= m_size - offset;
    }

    // 0, or the error number (ENOEXEC when the range passes the end).
    int read(uint64_t offset, void* buf, size_t len) const {
        if (!in_bounds(offset, len)) return ENOEXEC;
        auto* p = static_cast<unsigned char*>(buf);
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(m_fd, p + done, len - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return ENOEXEC;  // shrank while being read
            done += static_cast<size_t>(n);
        }
        return 0;
    }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

struct section {
    uint32_t name;
    uint32_t type;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
};

section _section_at(const std::vector<unsigned char>& table, uint64_t index, uint64_t entsize) {
    const unsigned char* p = table.data() + index * entsize;
    return section{_le32(p), _le32(p + 4), _le64(p + 24), _le64(p + 32), _le32(p + 40)};
}

// Finds and checks the block; 0, or the error number.
int _find_block(const char* path, kv_version_block& out) {
    if (!path || !*path) return EINVAL;
    elf_file f;
    if (int err = f.open(path)) return err;

    unsigned char eh[k_ehdr_size];
    if (f.read(0, eh, sizeof(eh)) != 0) return ENOEXEC;
    if (eh[0] != 0x7f || eh[1] != 'E' || eh[2] != 'L' || eh[3] != 'F') return ENOEXEC;
    if (eh[4] != 2 /* ELFCLASS64 */ || eh[5] != 1 /* ELFDATA2LSB */) return ENOEXEC;

    uint64_t shoff = _le64(eh + 0x28);
    uint64_t shentsize = _le16(eh + 0x3a);
    uint64_t shnum = _le16(eh + 0x3c);
    uint64_t shstrndx = _le16(eh + 0x3e);
    if (shoff == 0) return ENODATA;  // no section headers at all
    if (shentsize < k_shdr_size) return ENOEXEC;

    // Extended numbering: section 0 holds the real count and name index.
    if (shnum == 0 || shstrndx == k_shn_xindex) {
        unsigned char s0[k_shdr_size];
        if (f.read(shoff, s0, sizeof(s0)) != 0) return ENOEXEC;
        if (shnum == 0) shnum = _le64(s0 + 32);
        if (shstrndx == k_shn_xindex) shstrndx = _le32(s0 + 40);
    } else if (shstrndx >= k_shn_loreserve) {
        return ENOEXEC;
    }
    if (shnum == 0 || shstrndx == k_shn_undef || shstrndx >= shnum) return ENOEXEC;
    if (shnum > k_max_table / shentsize) return ENOEXEC;

    std::vector<unsigned char> table(static_cast<size_t>(shnum * shentsize));
    if (f.read(shoff, table.data(), table.size()) != 0) return ENOEXEC;

    section names = _section_at(table, shstrndx, shentsize);
    if (names.type == k_sht_nobits || names.size == 0 || names.size > k_max_table) return ENOEXEC;
    std::vector<char> strtab(static_cast<size_t>(names.size));
    if (f.read(names.offset, strtab.data(), strtab.size()) != 0) return ENOEXEC;

    const size_t want_len = sizeof(KV_VERSION_SECTION);  // with the terminating NUL
    for (uint64_t i = 1; i < shnum; ++i) {
        section s = _section_at(table, i, shentsize);
        if (s.name >= strtab.size() || strtab.size() - s.name < want_len) continue;
        if (std::memcmp(strtab.data() + s.name, KV_VERSION_SECTION, want_len) != 0) continue;

        if (s.type == k_sht_nobits || s.size < sizeof(kv_version_block)) return ENODATA;
        unsigned char raw[sizeof(kv_version_block)];
        if (int err = f.read(s.offset, raw, sizeof(raw))) return err;
        if (std::memcmp(raw, k_magic, sizeof(k_magic)) != 0) return ENODATA;
        std::memcpy(out.magic, raw, sizeof(out.magic));
        out.major = _le32(raw + 8);
        out.minor = _le32(raw + 12);
        out.build = _le32(raw + 16);
        out.revision = _le32(raw + 20);
        // Each number has 16 bits in the fixed file information.
        if ((out.major | out.minor | out.build | out.revision) > 0xffffu) return ENODATA;
        return 0;
    }
    return ENODATA;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle) {
    if (handle) *handle = 0;
    kv_version_block b;
    if (int err = _find_block(path, b)) {
        errno = err;
        return 0;
    }
    return sizeof(version_data);
}

BOOL GetFileVersionInfoA(const char* path, DWORD /*handle*/, DWORD len, void* data) {
    if (!data) {
        errno = EINVAL;
        return 0;
    }
    // Windows would cut the data to the buffer; a cut block is of no use to
    // VerQueryValueA, so a short buffer is refused.
    if (len < sizeof(version_data)) {
        errno = ERANGE;
        return 0;
    }
    version_data v;
    std::memset(&v, 0, sizeof(v));
    if (int err = _find_block(path, v.block)) {
        errno = err;
        return 0;
    }
    v.fixed.dwSignature = 0xFEEF04BDu;
    v.fixed.dwStrucVersion = 0x00010000u;
    v.fixed.dwFileVersionMS = v.block.major << 16 | v.block.minor;
    v.fixed.dwFileVersionLS = v.block.build << 16 | v.block.revision;
    v.fixed.dwProductVersionMS = v.fixed.dwFileVersionMS;
    v.fixed.dwProductVersionLS = v.fixed.dwFileVersionLS;
    std::memcpy(data, &v, sizeof(v));
    return 1;
}

BOOL VerQueryValueA(const void* block, const char* sub_block, void** buffer, UINT* len) {
    if (!block || !sub_block || !buffer || !len) {
        errno = EINVAL;
        return 0;
    }
    // Only data filled by GetFileVersionInfoA is understood.
    auto* v = static_cast<const version_data*>(block);
    if (std::memcmp(v->block.magic, k_magic, sizeof(k_magic)) != 0) {
        errno = EINVAL;
        return 0;
    }
    // The root block is the only one kept: there are no string tables.
    if (std::strcmp(sub_block, "\\") != 0) {
        errno = ENOENT;
        return 0;
    }
    *buffer = const_cast<VS_FIXEDFILEINFO*>(&v->fixed);
    *len = sizeof(VS_FIXEDFILEINFO);
    return 1;
}

}  // namespace kvwin
