/*
 * Maps the Win32 thread, process, error, sleep and module-path calls onto POSIX. Thread ids come
 * from the gettid system call, and the last error is simply errno, so SetLastError and
 * GetLastError share the calling thread's errno. The executable path is read from the
 * /proc/self/exe link.
 */
#include "platform/win/kvwin.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <thread>
#include <unistd.h>
#include <sys/syscall.h>

namespace kvwin {

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetLastError() { return static_cast<DWORD>(errno); }

void SetLastError(DWORD err) { errno = static_cast<int>(err); }

std::string error_text(int err) {
    // The C locale's text, so messages do not change with the user's locale.
    static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const char* s = c_locale ? ::strerror_l(err, c_locale) : nullptr;
    if (!s || !*s) return "unknown";
    return s;
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

DWORD GetModuleFileNameA(HMODULE hmodule, char* buf, DWORD size) {
    if (hmodule != nullptr || !buf || size == 0) {
        errno = EINVAL;
        return 0;
    }
    // readlink writes no terminating NUL, so one byte is held back for it; a path longer than size
    // - 1 comes back cut to that length.
    ssize_t n = ::readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return static_cast<DWORD>(n);
}

}  // namespace kvwin
