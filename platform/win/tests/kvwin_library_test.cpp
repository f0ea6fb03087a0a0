/*
 * Tests loading a shared library and looking up its entries, both through vekfile::load_lib and
 * load_libapi and through the kvwin LoadLibraryA, GetProcAddress and FreeLibrary calls beneath
 * them. The library under test is built next to the test executable. Each failure is expected to
 * leave ELIBACC as the last error. A failure seen through vekfile also logs exactly one message,
 * made of a fixed head followed by the loader's own reason. last_error_text returns that reason
 * only while the loader's ELIBACC is still the last error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/win/kvwin.h"
#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "vekfile/vekfile.h"

using vekcppbase::vekfile;

namespace {

// The test library is built beside the test executable.
std::string test_lib_path() {
    // Keeps everything up to and including the last '/' and appends the library name, so
    // "/a/b/test" gives "/a/b/" plus the name. With no '/', rfind gives npos, npos + 1 wraps to 0,
    // and only the name is left.
    std::string exe = vekfile::get_module_file_name();
    return exe.substr(0, exe.rfind('/') + 1) + KV_TEST_LIB_NAME;
}

// Builds the start that every failure message must have. For example, "GetProcAddress" and "f"
// give "GetProcAddress 'f' failed <" followed by ELIBACC's number and ": ". The loader text
// follows it and is closed by '>'.
std::string failure_head(const char* what, const std::string& name) {
    return std::string(what) + " '" + name + "' failed <" + std::to_string(ELIBACC) + ": ";
}

}  // namespace

TEST(kvwin_library, loads_by_absolute_path_and_calls_the_entry) {
    kvtesting::log_capture cap;
    kvwin::HMODULE h = vekfile::load_lib(test_lib_path());
    ASSERT_NE(h, nullptr) << kvwin::last_error_text();
    void* entry = vekfile::load_libapi(h, "kv_test_entry");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), 4242);
    // The capture is still empty after a load, a lookup and a call, so a successful path logs
    // nothing.
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_NE(kvwin::FreeLibrary(h), 0);
}

TEST(kvwin_library, missing_library_is_logged_with_the_loader_text) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("libkv_absent.so");
    kvtesting::log_capture cap;
    EXPECT_EQ(vekfile::load_lib(path), nullptr);
    // A missing file is reported as ELIBACC, not ENOENT. The specific reason is kept only in the
    // text.
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(ELIBACC));
    ASSERT_EQ(cap.messages().size(), 1u);
    const std::string msg = cap.messages()[0];
    const std::string head = failure_head("LoadLibrary file", path);
    EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
    // dlerror() names the file and the reason.
    EXPECT_NE(msg.find(path + ": cannot open shared object file: No such file or directory>"),
              std::string::npos)
        << msg;
    EXPECT_TRUE(cap.has("vekcppbase::vekfile::load_lib", msg));
}

TEST(kvwin_library, file_that_is_no_library_fails_to_load) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("not_a_lib.so");
    // The file exists but holds text, so the failure comes from the loader rejecting its contents
    // rather than from the path. The error text still names the file.
    ASSERT_TRUE(kvtesting::write_all(path, "plain text, not a shared object\n"));
    EXPECT_EQ(kvwin::LoadLibraryA(path.c_str()), nullptr);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(ELIBACC));
    EXPECT_NE(kvwin::last_error_text().find(path), std::string::npos) << kvwin::last_error_text();
}

TEST(kvwin_library, missing_entry_is_logged_with_the_loader_text) {
    // The library is loaded outside the capture's scope, so only the message from load_libapi is
    // counted.
    kvwin::HMODULE h = kvwin::LoadLibraryA(test_lib_path().c_str());
    ASSERT_NE(h, nullptr) << kvwin::last_error_text();
    {
        kvtesting::log_capture cap;
        EXPECT_EQ(vekfile::load_libapi(h, "kv_no_such_entry"), nullptr);
        ASSERT_EQ(cap.messages().size(), 1u);
        const std::string msg = cap.messages()[0];
        const std::string head = failure_head("GetProcAddress", "kv_no_such_entry");
        EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
        EXPECT_NE(msg.find("undefined symbol: kv_no_such_entry>"), std::string::npos) << msg;
        EXPECT_TRUE(cap.has("vekcppbase::vekfile::load_libapi", msg));
    }
    EXPECT_NE(kvwin::FreeLibrary(h), 0);
}

TEST(kvwin_library, loader_text_lasts_only_while_its_error_does) {
    // Order matters in this test. The failed load stores the loader text. Setting ENOENT replaces
    // it with plain errno text. A second failure stores loader text again, and a successful load
    // must then clear it. Setting ELIBACC by hand afterwards must therefore give only the generic
    // ELIBACC text.
    ASSERT_EQ(kvwin::LoadLibraryA("/nonexistent-kv/libx.so"), nullptr);
    EXPECT_NE(kvwin::last_error_text().find("/nonexistent-kv/libx.so"), std::string::npos);
    // Any later error replaces it, so its text is no longer the loader's.
    kvwin::SetLastError(ENOENT);
    EXPECT_EQ(kvwin::last_error_text(), "No such file or directory");
    // A later library call that succeeds forgets the loader text too.
    ASSERT_EQ(kvwin::LoadLibraryA("/nonexistent-kv/libx.so"), nullptr);
    kvwin::HMODULE h = kvwin::LoadLibraryA(test_lib_path().c_str());
    ASSERT_NE(h, nullptr);
    kvwin::SetLastError(ELIBACC);
    EXPECT_EQ(kvwin::last_error_text(), kvwin::error_text(ELIBACC));
    EXPECT_NE(kvwin::FreeLibrary(h), 0);
}

TEST(kvwin_library, null_arguments_are_refused) {
    // A null path is refused with EINVAL. The empty path is only expected to fail, and its error
    // code is not checked.
    EXPECT_EQ(kvwin::LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(EINVAL));
    EXPECT_EQ(kvwin::LoadLibraryA(""), nullptr);
    EXPECT_EQ(kvwin::GetProcAddress(nullptr, "kv_test_entry"), nullptr);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(EINVAL));
    EXPECT_EQ(kvwin::FreeLibrary(nullptr), 0);
    // FreeLibrary(nullptr) leaves EINVAL as the last error, which is why the text matches it.
    EXPECT_EQ(kvwin::last_error_text(), "Invalid argument");
}
