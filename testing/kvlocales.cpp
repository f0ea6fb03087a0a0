#include "testing/kvlocales.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// glibc's newlocale never frees the search list it builds from LOCPATH (one
// small block per call). Tests that build locales set LOCPATH, so the leak
// checker of sanitizer builds passes over that allocation, and only that one.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace kvtesting {

namespace {

std::pair<bool, std::string> saved_env(const char* name) {
    const char* v = std::getenv(name);
    return {v != nullptr, v ? v : ""};
}

void restore_env(const char* name, const std::pair<bool, std::string>& v) {
    if (v.first)
        ::setenv(name, v.second.c_str(), 1);
    else
        ::unsetenv(name);
}

// Runs a program found on PATH with its output discarded; its exit code,
// 127 when it cannot be started.
int run_quietly(const char* const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

built_locales::built_locales(const std::vector<std::string>& names)
    : m_old_all(saved_env("LC_ALL")), m_old_path(saved_env("LOCPATH")) {
    for (const std::string& name : names) {
        const std::string source = name.substr(0, name.find('.'));
        if (!boost::filesystem::exists("/usr/share/i18n/locales/" + source)) {
            m_why = "no locale source for " + name + " in /usr/share/i18n/locales (package locales)";
            return;
        }
        const std::string out = m_dir.file(name);
        const char* argv[] = {"localedef", "-c", "-i", source.c_str(), "-f", "UTF-8", out.c_str(), nullptr};
        const int rc = run_quietly(argv);
        if (rc == 127) {
            m_why = "localedef is not installed";
            return;
        }
        // -c writes the locale despite warnings, whose exit code is 1.
        if (!boost::filesystem::exists(out + "/LC_NUMERIC")) {
            m_why = "localedef could not build " + name + " (exit " + std::to_string(rc) + ")";
            return;
        }
    }
    ::setenv("LOCPATH", m_dir.path().c_str(), 1);
}

built_locales::~built_locales() {
    restore_env("LC_ALL", m_old_all);
    restore_env("LOCPATH", m_old_path);
    // The global C++ locale of a name sets the C runtime's locale too.
    std::locale::global(m_old_locale);
}

}  // namespace kvtesting
