/*
 * Tests vekfile's reads, writes, length, existence, working-folder and executable-path functions
 * against real files in temporary folders, checking both the return codes and the exact log lines
 * each failure produces. The vekfile_read fixture gives each test a 100-byte file whose byte i
 * equals i, so any read can be checked against its offset; log_capture collects what is logged
 * while it lives, and clear empties it between sub-cases. errno_part rebuilds the "<number: text>"
 * tail that vekfile appends to its log lines. The POSIX calls open, pwrite, symlink and chdir set
 * up cases vekfile itself cannot.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "platform/win/kvwin.h"
#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "vekfile/vekfile.h"

using vekcppbase::vekfile;

namespace {

// Uses the same kvwin::error_text as vekfile so expected lines match byte for byte; errno_part(0)
// is the tail of a read that hit the end without errno being set.
std::string errno_part(int err) { return "<" + std::to_string(err) + ": " + kvwin::error_text(err) + ">"; }

// A 100-byte file whose byte i is i, in a fresh folder, with log lines caught.
class vekfile_read : public ::testing::Test {
protected:
    void SetUp() override {
        std::string bytes(100, '\0');
        for (int i = 0; i < 100; ++i) bytes[i] = static_cast<char>(i);
        ASSERT_TRUE(kvtesting::write_all(m_path, bytes));
    }
    kvtesting::temp_dir m_dir;
    // m_dir is declared first, so it is built before this initializer calls its file().
    const std::string m_path = m_dir.file("hundred.bin");
    kvtesting::log_capture m_cap;
};

}  // namespace

TEST_F(vekfile_read, whole_ranges_only_with_both_offset_widths) {
    struct case_t {
        uint32_t offset;
        uint32_t len;
        bool ok;
    } cases[] = {{90, 10, true}, {0, 100, true}, {99, 1, true}, {95, 10, false},
                 {0, 101, false}, {100, 1, false}, {1000, 1, false}};
    for (const case_t& c : cases) {
        // Each case goes once through the uint64_t offset overload and once through the uint32_t
        // one, so both seek paths are covered.
        for (bool wide : {true, false}) {
            m_cap.clear();
            unsigned char buf[128];
            // The 0xee fill lets the check at buf[c.len] show that nothing past the requested
            // length is written; len is at most 100, so that index stays inside the 128 bytes.
            std::memset(buf, 0xee, sizeof(buf));
            int rc = wide ? vekfile::read(m_path, buf, static_cast<uint64_t>(c.offset), c.len)
                          : vekfile::read(m_path, buf, c.offset, c.len);
            SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len) + (wide ? " wide" : " narrow"));
            if (c.ok) {
                ASSERT_EQ(rc, 0);
                for (uint32_t i = 0; i < c.len; ++i) EXPECT_EQ(buf[i], c.offset + i);
                EXPECT_EQ(buf[c.len], 0xee);
                EXPECT_TRUE(m_cap.messages().empty());
            } else {
                EXPECT_EQ(rc, -1);
                // The errno tail is 0 because read clears errno before fread and reaching the end
                // of the file sets none.
                const std::string msg = "fread '" + std::to_string(c.len) + "' len value from '" + m_path +
                                        "' failed " + errno_part(0);
                EXPECT_EQ(m_cap.messages(), std::vector<std::string>{msg});
                EXPECT_TRUE(m_cap.has("vekcppbase::vekfile::read", msg));
            }
        }
    }
}

TEST_F(vekfile_read, length_zero_fails_with_and_without_buffer) {
    unsigned char buf[4];
    // Length 0 fails even with a real buffer; with a null buffer the null check lets it through
    // since len is 0, so all three calls fail at the read step and log the same fread line.
    EXPECT_EQ(vekfile::read(m_path, buf, uint64_t(0), 0u), -1);
    EXPECT_EQ(vekfile::read(m_path, nullptr, uint64_t(0), 0u), -1);
    EXPECT_EQ(vekfile::read(m_path, nullptr, 0u, 0u), -1);
    ASSERT_EQ(m_cap.messages().size(), 3u);
    for (const std::string& m : m_cap.messages())
        EXPECT_EQ(m, "fread '0' len value from '" + m_path + "' failed " + errno_part(0));
}

TEST_F(vekfile_read, refusals_and_open_and_seek_failures) {
    const std::string missing = m_dir.file("missing.bin");
    unsigned char buf[8];
    // A null buffer with a non-zero length is refused before the file is opened, so no fopen or
    // fread line follows it.
    EXPECT_EQ(vekfile::read(m_path, nullptr, uint64_t(0), 5u), -1);
    EXPECT_EQ(vekfile::read(m_path, nullptr, 0u, 5u), -1);
    EXPECT_EQ(vekfile::read(missing, buf, uint64_t(0), 5u), -1);
    // Beyond the signed 64-bit range the seek itself fails.
    EXPECT_EQ(vekfile::read(m_path, buf, uint64_t(1) << 63, 5u), -1);
    // The seek line keeps the leading space and the _fseeki64 wording of the 64-bit read, and 1 <<
    // 63 prints as 9223372036854775808.
    const std::vector<std::string> expected = {
        "invalid parameter[value is NULL and valuelen is '5']",
        "invalid parameter[value is NULL and valuelen is '5']",
        "fopen_s '" + missing + "' failed " + errno_part(ENOENT),
        " _fseeki64 '9223372036854775808' with file '" + m_path + "' failed " + errno_part(EINVAL),
    };
    EXPECT_EQ(m_cap.messages(), expected);
}

TEST(vekfile, reads_beyond_four_gib_in_a_sparse_file) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("sparse.bin");
    const uint64_t at = 5000000000ull;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Writing 8 bytes at 5,000,000,000 makes the file 5,000,000,008 bytes long without writing
    // anything before them.
    ASSERT_EQ(::pwrite(fd, "kelvador", 8, static_cast<off_t>(at)), 8);
    ASSERT_EQ(::close(fd), 0);

    char buf[8];
    ASSERT_EQ(vekfile::read(path, buf, at, 8u), 0);
    EXPECT_EQ(std::string(buf, 8), "kelvador");
    // At at + 1 only 7 bytes remain before the end, so the 8-byte read is short and fails.
    EXPECT_EQ(vekfile::read(path, buf, at + 1, 8u), -1);

    uint64_t len64 = 0;
    ASSERT_EQ(vekfile::get_length(path, len64), 0);
    EXPECT_EQ(len64, at + 8);
    uint32_t len32 = 0;
    ASSERT_EQ(vekfile::get_length(path, len32), 0);
    // 5,000,000,008 minus 4,294,967,296 leaves 705,032,712, the value the 32-bit overload must
    // report.
    EXPECT_EQ(len32, static_cast<uint32_t>((at + 8) & 0xffffffffu));  // cut to the low 32 bits
}

TEST(vekfile, write_replaces_the_file_and_length_zero_empties_it) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("out.bin");
    kvtesting::log_capture cap;
    // A null buffer with length 0 passes the null check and writes nothing, so the file is created
    // empty.
    ASSERT_EQ(vekfile::write(path, nullptr, 0), 0);  // creates
    EXPECT_TRUE(vekfile::exists(path));
    EXPECT_EQ(kvtesting::read_all(path), "");
    // The embedded zero byte checks that write goes by the length, not by a terminator.
    const std::string data("abc\0def", 7);
    ASSERT_EQ(vekfile::write(path, data.data(), 7), 0);
    EXPECT_EQ(kvtesting::read_all(path), data);
    ASSERT_EQ(vekfile::write(path, "xy", 2), 0);  // truncates, then writes
    EXPECT_EQ(kvtesting::read_all(path), "xy");
    ASSERT_EQ(vekfile::write(path, nullptr, 0), 0);  // empties
    EXPECT_EQ(kvtesting::read_all(path), "");
    EXPECT_TRUE(cap.messages().empty());
}

TEST(vekfile, write_failures_are_logged_and_leave_no_file) {
    kvtesting::temp_dir dir;
    const std::string nofolder = dir.file("no/such/folder/out.bin");
    const std::string refused = dir.file("refused.bin");
    kvtesting::log_capture cap;
    EXPECT_EQ(vekfile::write(nofolder, "x", 1), -1);
    // Refused before fopen, so unlike a length-0 write this call never creates the file.
    EXPECT_EQ(vekfile::write(refused, nullptr, 3), -1);
    EXPECT_FALSE(vekfile::exists(refused));
    const std::vector<std::string> expected = {
        "fopen_s '" + nofolder + "' failed " + errno_part(ENOENT),
        "invalid parameter[value is NULL and valuelen is '3']",
    };
    EXPECT_EQ(cap.messages(), expected);
    for (const std::string& msg : expected) EXPECT_TRUE(cap.has("vekcppbase::vekfile::write", msg)) << msg;
}

TEST(vekfile, write_to_a_full_device_fails) {
    if (!vekfile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    kvtesting::log_capture cap;
    // The 3 bytes sit in the stream's buffer, so the ENOSPC shows up at the flush, yet the logged
    // line still reads fwrite.
    EXPECT_EQ(vekfile::write("/dev/full", "abc", 3), -1);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0], "fwrite '3' len value to '/dev/full' failed " + errno_part(ENOSPC));
}

TEST(vekfile, get_length_of_file_folder_and_missing) {
    kvtesting::temp_dir dir;
    const std::string empty = dir.file("empty"), missing = dir.file("missing");
    ASSERT_TRUE(kvtesting::write_all(empty, ""));
    ASSERT_TRUE(kvtesting::write_all(dir.file("five"), "12345"));
    kvtesting::log_capture cap;
    // 77 is a sentinel: a failing call must leave len untouched.
    uint64_t len = 77;
    ASSERT_EQ(vekfile::get_length(empty, len), 0);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(vekfile::get_length(dir.file("five"), len), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_TRUE(cap.messages().empty());

    len = 77;
    EXPECT_EQ(vekfile::get_length(missing, len), -1);
    EXPECT_EQ(len, 77u);
    // A folder has no file size, so file_size fails; only the head of the line is compared,
    // leaving the error number and text open.
    EXPECT_EQ(vekfile::get_length(dir.path(), len), -1);
    EXPECT_EQ(len, 77u);
    uint32_t len32 = 77;
    EXPECT_EQ(vekfile::get_length(missing, len32), -1);
    EXPECT_EQ(len32, 77u);

    std::vector<std::string> msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 4u);
    const std::string missing_line = "boost::filesystem::file_size '" + missing + "' failed " + errno_part(ENOENT);
    EXPECT_EQ(msgs[0], missing_line);
    const std::string dir_head = "boost::filesystem::file_size '" + dir.path() + "' failed <";
    EXPECT_EQ(msgs[1].substr(0, dir_head.size()), dir_head);
    EXPECT_EQ(msgs[2], missing_line);
    // The 32-bit overload's failure gives two lines: the 64-bit one's file_size line and then its
    // own.
    EXPECT_EQ(msgs[3], "vekfile::get_length failed");
    for (const std::string& msg : msgs) EXPECT_TRUE(cap.has("vekcppbase::vekfile::get_length", msg)) << msg;
}

TEST(vekfile, exists_for_every_kind_of_entry) {
    kvtesting::temp_dir dir;
    ASSERT_TRUE(kvtesting::write_all(dir.file("f"), "x"));
    EXPECT_TRUE(vekfile::exists(dir.file("f")));
    EXPECT_TRUE(vekfile::exists(dir.path()));
    EXPECT_TRUE(vekfile::exists("/dev/null"));
    EXPECT_FALSE(vekfile::exists(dir.file("missing")));
    // A name below a regular file must count as not found rather than raise.
    EXPECT_FALSE(vekfile::exists(dir.file("f/below_a_file")));
    EXPECT_FALSE(vekfile::exists(""));
}

TEST(vekfile, exists_raises_status_errors_other_than_not_found) {
    kvtesting::temp_dir dir;
    // Two links naming each other: the status query fails with ELOOP.
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(::symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(::symlink(a.c_str(), b.c_str()), 0);
    try {
        vekfile::exists(a);
        // Reached only when exists returns instead of throwing.
        ADD_FAILURE() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
    }
}

TEST(vekfile, current_dir_is_the_initial_one_for_the_whole_run) {
    // get_current_dir keeps the first folder it reads in a process-wide static, so this
    // expectation assumes nothing changed the working folder before its first call.
    const std::string first = vekfile::get_current_dir();
    EXPECT_EQ(first, boost::filesystem::current_path().string() + "/");
    kvtesting::temp_dir dir;
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const std::string after = vekfile::get_current_dir();
    // Restored before the check, so a failing expectation cannot leave later tests running in the
    // temporary folder.
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(after, first);
}

TEST(vekfile, module_file_name_is_the_absolute_executable_path) {
    const std::string exe = vekfile::get_module_file_name();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    // The path must end in the test binary's own name.
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "kv_base_tests");
    EXPECT_TRUE(vekfile::exists(exe));
}
