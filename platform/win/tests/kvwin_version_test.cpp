/*
 * Tests the kvwin version query against ELF files. A hand-built 64-bit little-endian ELF holds a
 * ".kvversion" section with a magic and four 32-bit numbers. GetFileVersionInfoSizeA,
 * GetFileVersionInfoA and VerQueryValueA must turn those numbers into a VS_FIXEDFILEINFO, and
 * vekfile::version must format them as a dotted string. The same small file is then edited field
 * by field, cut short and randomly overwritten. Each bad input must give size 0 with the errno its
 * case names. A failed vekfile::version must leave its output alone and log exactly one message
 * with the path and errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/win/kvwin.h"
#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "vekfile/vekfile.h"

using vekcppbase::vekfile;

namespace {

// Writes v little-endian: byte i gets bits 8i to 8i+7, so put16(f, at, 0x1234) stores 0x34 then
// 0x12. f must already hold at + width bytes, because operator[] does no bounds check.
void put16(std::string& f, size_t at, uint16_t v) {
    for (int i = 0; i < 2; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
}
void put32(std::string& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& f, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
}

// A minimal 64-bit little-endian ELF file: the header, the section name table
// at 64, the version block at 96, then three section headers at 128 (null,
// ".shstrtab", ".kvversion").
const size_t k_strtab_at = 64, k_block_at = 96, k_shdr_at = 128;
// Offset of section header index; each entry is 64 bytes, so shdr(2) is 128 + 128 = 256.
size_t shdr(int index) { return k_shdr_at + 64 * static_cast<size_t>(index); }

// The file is 128 + 3 * 64 = 320 bytes. The header fields written are e_shoff (0x28), e_ehsize
// (0x34), e_shentsize (0x3a), e_shnum (0x3c) and e_shstrndx (0x3e). Section header 0 stays all
// zero, as the null entry.
std::string small_elf(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) {
    std::string f(k_shdr_at + 3 * 64, '\0');
    f.replace(0, 4, "\x7f" "ELF");
    f[4] = 2;  // 64-bit
    f[5] = 1;  // little-endian
    // EI_VERSION, the only defined value.
    f[6] = 1;
    put64(f, 0x28, k_shdr_at);
    put16(f, 0x34, 64);
    put16(f, 0x3a, 64);
    put16(f, 0x3c, 3);
    put16(f, 0x3e, 1);
    const char names[] = "\0.shstrtab\0.kvversion";  // 22 bytes with the final NUL
    f.replace(k_strtab_at, sizeof(names), names, sizeof(names));
    f.replace(k_block_at, 8, "KVVERS1\0", 8);
    // The block is 24 bytes: the 8-byte magic, then major, minor, build and revision.
    put32(f, k_block_at + 8, major);
    put32(f, k_block_at + 12, minor);
    put32(f, k_block_at + 16, build);
    put32(f, k_block_at + 20, revision);
    // sh_name values are offsets into names: 1 skips the leading NUL, and 11 is 1 + 9 characters
    // of ".shstrtab" + its NUL.
    put32(f, shdr(1), 1);       // name ".shstrtab"
    put32(f, shdr(1) + 4, 3);   // SHT_STRTAB
    // +24 is sh_offset and +32 is sh_size in a 64-bit section header.
    put64(f, shdr(1) + 24, k_strtab_at);
    put64(f, shdr(1) + 32, sizeof(names));
    put32(f, shdr(2), 11);      // name ".kvversion"
    put32(f, shdr(2) + 4, 1);   // SHT_PROGBITS
    put64(f, shdr(2) + 24, k_block_at);
    put64(f, shdr(2) + 32, 24);
    return f;
}

// The result of the size query on the given bytes, and its last error.
struct size_result {
    kvwin::DWORD size;
    int err;
};
// Every call overwrites the same probe.bin. The last error is cleared first, so a stale value
// cannot pass for this call's error. nullptr is passed for the handle out-parameter.
size_result size_of(const kvtesting::temp_dir& dir, const std::string& bytes) {
    const std::string path = dir.file("probe.bin");
    EXPECT_TRUE(kvtesting::write_all(path, bytes));
    kvwin::SetLastError(0);
    kvwin::DWORD size = kvwin::GetFileVersionInfoSizeA(path.c_str(), nullptr);
    return {size, static_cast<int>(kvwin::GetLastError())};
}

// The shared library built beside the test executable, named by the build through
// KV_TEST_LIB_NAME.
std::string test_lib_path() {
    std::string exe = vekfile::get_module_file_name();
    return exe.substr(0, exe.rfind('/') + 1) + KV_TEST_LIB_NAME;
}

}  // namespace

// The running executable must carry the configured project version and read without logging
// anything.
TEST(kvwin_version, test_executable_carries_the_project_version) {
    kvtesting::log_capture cap;
    std::string ver;
    ASSERT_EQ(vekfile::version(vekfile::get_module_file_name(), ver), 0);
    EXPECT_EQ(ver, KV_PROJECT_VERSION);
    EXPECT_TRUE(cap.messages().empty());
}

TEST(kvwin_version, fixed_file_information_holds_the_four_numbers) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("small.elf");
    ASSERT_TRUE(kvtesting::write_all(path, small_elf(3, 4, 65535, 6)));
    // Nonzero on entry, so the check below shows that the size query writes 0 into the handle.
    kvwin::DWORD handle = 7;
    kvwin::DWORD size = kvwin::GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<char> data(size);
    ASSERT_NE(kvwin::GetFileVersionInfoA(path.c_str(), 0, size, data.data()), 0);
    void* p = nullptr;
    kvwin::UINT len = 0;
    // "\\" asks for the root block; p points into data and len is its size.
    ASSERT_NE(kvwin::VerQueryValueA(data.data(), "\\", &p, &len), 0);
    ASSERT_EQ(len, sizeof(kvwin::VS_FIXEDFILEINFO));
    kvwin::VS_FIXEDFILEINFO fi;
    // Copying instead of casting p assumes no alignment of the bytes inside the vector.
    std::memcpy(&fi, p, sizeof(fi));
    EXPECT_EQ(fi.dwSignature, 0xFEEF04BDu);
    // MS holds major in the high 16 bits and minor in the low: 3 << 16 | 4 is 0x00030004.
    EXPECT_EQ(fi.dwFileVersionMS, (3u << 16) | 4u);
    // 65535 is the largest value a 16-bit half holds, so this shows the build number is not cut.
    EXPECT_EQ(fi.dwFileVersionLS, (65535u << 16) | 6u);

    std::string ver;
    ASSERT_EQ(vekfile::version(path, ver), 0);
    EXPECT_EQ(ver, "3.4.65535.6");

    // Only the root block exists; a short buffer is refused, not cut.
    EXPECT_EQ(kvwin::VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\FileVersion", &p, &len), 0);
    // Any sub-block other than the root fails with ENOENT.
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(ENOENT));
    std::vector<char> small(size - 1);
    EXPECT_EQ(kvwin::GetFileVersionInfoA(path.c_str(), 0, size - 1, small.data()), 0);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(ERANGE));
    // A buffer that GetFileVersionInfoA never filled is not taken for version data.
    std::vector<char> zeros(size, '\0');
    EXPECT_EQ(kvwin::VerQueryValueA(zeros.data(), "\\", &p, &len), 0);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(EINVAL));
}

// Each path must make vekfile::version return -1 and log one message of the form
// "GetFileVersionInfoSize '<path>' failed <errno: text>".
TEST(kvwin_version, file_without_version_block_fails_with_its_error) {
    kvtesting::temp_dir dir;
    ASSERT_TRUE(kvtesting::write_all(dir.file("notes.txt"), "no version in here\n"));
    ASSERT_TRUE(kvtesting::write_all(dir.file("empty"), ""));
    struct case_t {
        std::string path;
        int err;
    } cases[] = {
        {dir.file("notes.txt"), ENOEXEC},
        {dir.file("empty"), ENOEXEC},
        {test_lib_path(), ENODATA},  // a shared library is built without the block
        {dir.file("missing.exe"), ENOENT},
        {dir.path(), EISDIR},
    };
    for (const case_t& c : cases) {
        // A fresh capture per case, so each case's messages are counted on their own.
        kvtesting::log_capture cap;
        // A sentinel that shows the output is left alone on failure.
        std::string ver = "untouched";
        EXPECT_EQ(vekfile::version(c.path, ver), -1) << c.path;
        EXPECT_EQ(ver, "untouched");
        const std::string msg = "GetFileVersionInfoSize '" + c.path + "' failed <" + std::to_string(c.err) +
                                ": " + kvwin::error_text(c.err) + ">";
        EXPECT_EQ(cap.messages(), std::vector<std::string>{msg});
        EXPECT_TRUE(cap.has("vekcppbase::vekfile::version", msg));
    }
}

// Each case applies one edit to a fresh small_elf and expects size 0 with its errno. For example,
// "section name cut by the table end" sets the name table size to 15. ".kvversion" starts at 11,
// so only 4 of its bytes and no NUL lie inside the table, and no section is found (ENODATA).
// "number beyond 16 bits" puts 0x10000 into minor, which cannot fit its 16-bit half of
// dwFileVersionMS.
TEST(kvwin_version, malformed_elf_files_are_refused) {
    kvtesting::temp_dir dir;
    using edit = std::function<void(std::string&)>;
    struct case_t {
        const char* what;
        edit change;
        int err;
    } cases[] = {
        {"32-bit class", [](std::string& f) { f[4] = 1; }, ENOEXEC},
        {"big-endian", [](std::string& f) { f[5] = 2; }, ENOEXEC},
        {"section headers past the end", [](std::string& f) { put64(f, 0x28, 1ull << 40); }, ENOEXEC},
        {"section headers wrap around", [](std::string& f) { put64(f, 0x28, ~0ull - 10); }, ENOEXEC},
        {"no section headers", [](std::string& f) { put64(f, 0x28, 0); }, ENODATA},
        {"header entries too small", [](std::string& f) { put16(f, 0x3a, 16); }, ENOEXEC},
        {"too many sections", [](std::string& f) { put16(f, 0x3c, 60000); }, ENOEXEC},
        {"name table index out of range", [](std::string& f) { put16(f, 0x3e, 3); }, ENOEXEC},
        {"extended count too large", [](std::string& f) { put16(f, 0x3c, 0); put64(f, shdr(0) + 32, ~0ull); }, ENOEXEC},
        {"extended name index out of range", [](std::string& f) { put16(f, 0x3e, 0xffff); put32(f, shdr(0) + 40, 9); }, ENOEXEC},
        {"name table past the end", [](std::string& f) { put64(f, shdr(1) + 24, 1ull << 62); }, ENOEXEC},
        {"name table huge", [](std::string& f) { put64(f, shdr(1) + 32, ~0ull); }, ENOEXEC},
        {"section name outside the table", [](std::string& f) { put32(f, shdr(2), 0xffffffffu); }, ENODATA},
        {"section name cut by the table end", [](std::string& f) { put64(f, shdr(1) + 32, 15); }, ENODATA},
        {"block past the end", [](std::string& f) { put64(f, shdr(2) + 24, 1ull << 40); }, ENOEXEC},
        {"block offset wraps around", [](std::string& f) { put64(f, shdr(2) + 24, ~0ull - 4); }, ENOEXEC},
        {"block section too small", [](std::string& f) { put64(f, shdr(2) + 32, 23); }, ENODATA},
        {"block section without bytes", [](std::string& f) { put32(f, shdr(2) + 4, 8); }, ENODATA},
        {"wrong magic", [](std::string& f) { f[k_block_at] = 'X'; }, ENODATA},
        {"number beyond 16 bits", [](std::string& f) { put32(f, k_block_at + 12, 0x10000); }, ENODATA},
    };
    // The unedited file must succeed first, so a zero size in a case comes from that case's edit
    // alone.
    ASSERT_GT(size_of(dir, small_elf(1, 2, 3, 4)).size, 0u);
    for (const case_t& c : cases) {
        // Rebuilt each time so edits never pile up across cases.
        std::string f = small_elf(1, 2, 3, 4);
        c.change(f);
        size_result r = size_of(dir, f);
        EXPECT_EQ(r.size, 0u) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST(kvwin_version, truncated_and_garbled_files_never_crash) {
    kvtesting::temp_dir dir;
    // Every cut of the small file loses its section headers.
    const std::string elf = small_elf(1, 2, 3, 4);
    // n runs from 0 to 319. Every prefix lacks at least the last section header, which ends at
    // byte 320.
    for (size_t n = 0; n < elf.size(); ++n) {
        size_result r = size_of(dir, elf.substr(0, n));
        EXPECT_EQ(r.size, 0u) << n;
        EXPECT_TRUE(r.err == ENOEXEC || r.err == ENODATA) << n << " " << r.err;
    }
    // The test executable cut short: its section headers sit at the end.
    const std::string exe = kvtesting::read_all(vekfile::get_module_file_name());
    ASSERT_GT(exe.size(), 4096u);
    // Cuts at the ELF header alone, one page, half the file, and one byte short.
    for (size_t n : {size_t(64), size_t(4096), exe.size() / 2, exe.size() - 1}) {
        size_result r = size_of(dir, exe.substr(0, n));
        EXPECT_EQ(r.size, 0u) << n;
        EXPECT_TRUE(r.err == ENOEXEC || r.err == ENODATA) << n << " " << r.err;
    }
    // Random bytes over the headers and tables of the small file.
    std::mt19937 rng(20240601);
    for (int i = 0; i < 400; ++i) {
        std::string f = elf;
        // Overwrites 1 to 8 random positions with random bytes.
        for (int k = 0, flips = 1 + static_cast<int>(rng() % 8); k < flips; ++k)
            f[rng() % f.size()] = static_cast<char>(rng());
        size_result r = size_of(dir, f);
        // A change may land on bytes the parser ignores, so success is allowed. Only a failure
        // must carry one of the two expected errnos.
        if (r.size == 0) {
            EXPECT_TRUE(r.err == ENOEXEC || r.err == ENODATA) << i << " " << r.err;
        }
    }
}
