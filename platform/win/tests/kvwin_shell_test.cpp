// Opening addresses: only http and https, only the "open" verb, and the
// address reaches the handler program as one argument, never through a
// shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/win/kvwin_shell.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"

namespace {

// The result is a number carried in a pointer. Casting it back lets it be compared with codes,
// where above 32 counts as success.
intptr_t code_of(kvwin::HINSTANCE h) { return reinterpret_cast<intptr_t>(h); }

// Records what the seam receives while the object lives.
struct recorded_opens {
    recorded_opens() {
        // The lambda records each address passed to the hook. The destructor clears the hook, so
        // the captured this never outlives the object.
        kvwin::set_shell_open_hook([this](const std::string& a) { addresses.push_back(a); });
    }
    ~recorded_opens() { kvwin::set_shell_open_hook(nullptr); }
    std::vector<std::string> addresses;
};

}  // namespace

TEST(kvwin_shell, opens_only_http_and_https_with_the_open_verb) {
    recorded_opens rec;
    const struct {
        const char* verb;
        const char* file;
        const char* parameters;
        bool opened;
    } cases[] = {
        {"open", "http://127.0.0.1/a.txt", nullptr, true},
        {nullptr, "https://example.invalid/a b", nullptr, true},
        {"open", "HTTP://EXAMPLE.INVALID/", "", true},
        {"open", "file:///etc/passwd", nullptr, false},
        {"open", "javascript:alert(1)", nullptr, false},
        {"open", "mailto:someone@example.invalid", nullptr, false},
        {"open", "ftp://example.invalid/", nullptr, false},
        {"open", "/usr/bin/xterm", nullptr, false},
        {"open", "http://", nullptr, false},
        {"open", "", nullptr, false},
        {"open", nullptr, nullptr, false},
        {"print", "http://127.0.0.1/a.txt", nullptr, false},
        {"explore", "http://127.0.0.1/", nullptr, false},
        {"open", "http://127.0.0.1/", "--new-window", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verb ? c.verb : "(null)") + " " + (c.file ? c.file : "(null)"));
        const intptr_t r = code_of(kvwin::ShellExecuteA(0, c.verb, c.file, c.parameters, nullptr, 1));
        if (c.opened) {
            EXPECT_GT(r, 32);
            expected.push_back(c.file);
        } else {
            // Every refusal reports SE_ERR_NOASSOC.
            EXPECT_EQ(r, kvwin::SE_ERR_NOASSOC);
        }
    }
    // Only the accepted addresses reach the hook, in order and exactly as passed.
    EXPECT_EQ(rec.addresses, expected);
}

TEST(kvwin_shell, address_reaches_the_handler_as_one_argument) {
    kvtesting::temp_dir dir;
    const std::string out = dir.file("args");
    // A stand-in for xdg-open that writes its argument count and arguments,
    // then moves the file into place so the test never reads half of it.
    const std::string script = "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s|' \"$a\"; done; } > '" +
                               out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n";
    // The script is found first on PATH under the name xdg-open. It writes its argument count,
    // then each argument followed by '|'.
    ASSERT_TRUE(kvtesting::write_all(dir.file("xdg-open"), script));
    ASSERT_EQ(::chmod(dir.file("xdg-open").c_str(), 0700), 0);

    // Characters that a shell would act on.
    const std::string address = "http://127.0.0.1/a;touch${IFS}" + dir.file("pwned") + ";$(id)`id`'\"&|<>*";
    {
        // env_var changes PATH only for this scope.
        kvtesting::env_var path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
        EXPECT_GT(code_of(kvwin::ShellExecuteA(0, "open", address.c_str(), nullptr, nullptr, 1)), 32);
    }
    // The test polls because the handler may finish after ShellExecuteA returns.
    ASSERT_TRUE(kvtesting::wait_until([&] { return ::access(out.c_str(), F_OK) == 0; },
                                      std::chrono::milliseconds(60000)));
    // "1" means a single argument, and it equals the address byte for byte.
    EXPECT_EQ(kvtesting::read_all(out), "1\n" + address + "|");
    EXPECT_NE(::access(dir.file("pwned").c_str(), F_OK), 0);
}

TEST(kvwin_shell, handler_that_cannot_be_started_is_reported) {
    kvtesting::temp_dir empty;
    // With an empty folder as the only PATH entry, no handler can be found, which gives
    // ERROR_FILE_NOT_FOUND.
    kvtesting::env_var path("PATH", empty.path().c_str());
    EXPECT_EQ(code_of(kvwin::ShellExecuteA(0, "open", "http://127.0.0.1/", nullptr, nullptr, 1)),
              kvwin::ERROR_FILE_NOT_FOUND);
}
