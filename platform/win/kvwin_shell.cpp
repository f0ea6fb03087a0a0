/*
 * Opens http and https addresses for ShellExecuteA. The call checks the verb, the parameters and
 * the scheme, then either hands the address to the test hook or spawns xdg-open with the address
 * as its only argument. A detached thread reaps that child. The hook is state shared across
 * threads and is guarded by g_hook_lock.
 */
#include "platform/win/kvwin_shell.h"

#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kvwin {

namespace {

std::mutex g_hook_lock;
shell_open_hook g_hook;  // under g_hook_lock

bool starts_with_nocase(const std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() > n && ::strncasecmp(s.c_str(), prefix, n) == 0;
}

HINSTANCE result(intptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

}  // namespace

bool is_web_address(const std::string& address) {
    return starts_with_nocase(address, "http://") || starts_with_nocase(address, "https://");
}

void set_shell_open_hook(shell_open_hook hook) {
    std::lock_guard<std::mutex> g(g_hook_lock);
    g_hook = std::move(hook);
}

HINSTANCE ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR, int) {
    if (operation && std::strcmp(operation, "open") != 0) return result(SE_ERR_NOASSOC);
    if (parameters && *parameters) return result(SE_ERR_NOASSOC);
    if (!file || !is_web_address(file)) return result(SE_ERR_NOASSOC);
    const std::string address = file;

    shell_open_hook hook;
    {
        std::lock_guard<std::mutex> g(g_hook_lock);
        // The hook is copied under the lock and called after it is released, so a hook that calls
        // set_shell_open_hook cannot deadlock on this non-recursive mutex.
        hook = g_hook;
    }
    if (hook) {
        hook(address);
        // Any value above 32 reads as success to callers.
        return result(42);
    }

    std::string prog = "xdg-open";
    std::string arg = address;
    // posix_spawnp takes non-const char pointers, so writable string copies supply the argument
    // vector.
    char* argv[] = {&prog[0], &arg[0], nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0)
        return result(ERROR_FILE_NOT_FOUND);
    // Reap the handler without holding up the caller (a window's thread).
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return result(42);
}

}  // namespace kvwin
