/*
 * Checks that the kvwin shims report the kernel's process id, a nonzero thread id, C-locale error
 * text, a last-error value that round-trips, and the test executable's path.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "platform/win/kvwin.h"

TEST(kvwin, ids_are_the_kernel_ones) {
    EXPECT_EQ(kvwin::GetCurrentProcessId(), static_cast<kvwin::DWORD>(::getpid()));
    EXPECT_NE(kvwin::GetCurrentThreadId(), 0u);
}

TEST(kvwin, error_text_is_the_c_locale_text) {
    EXPECT_EQ(kvwin::error_text(ENOENT), "No such file or directory");
    kvwin::SetLastError(EACCES);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(EACCES));
}

TEST(kvwin, module_file_name_is_the_executable) {
    char buf[4096];
    kvwin::DWORD n = kvwin::GetModuleFileNameA(nullptr, buf, sizeof(buf));
    ASSERT_GT(n, 0u);
    // Only the text after the last '/' is compared, so the directory the test runs from does not
    // matter.
    EXPECT_EQ(std::string(buf).substr(std::string(buf).rfind('/') + 1), "kv_base_tests");
}
