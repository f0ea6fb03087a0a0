#pragma once
// Crash handling, written for POSIX: the unhandled-exception filter, the
// local time a dump is named after, the minidump writer and the fatal exit.
//
// SetUnhandledExceptionFilter installs handlers for the fatal signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and a std::terminate handler
// that aborts, so that a crash on any thread reaches the filter with a record
// of the fault. The filter runs inside the signal handler, on an alternate
// signal stack (so a stack overflow reaches it too), and so do the calls it
// makes: every call marked async-signal-safe below allocates nothing, takes
// no lock and reaches the kernel only through calls that POSIX lists as
// async-signal-safe (open, read, write, lseek, close, ...) or plain system
// calls without library state (gettid, tgkill, getdents64), using memory
// reserved before any crash.
//
// Alternate signal stacks are per thread. The main thread's (the thread that
// installs the filter) is made by SetUnhandledExceptionFilter; every thread
// started with pthread_create (std::thread, Boost and Qt threads alike) gets
// one of its own when it starts and gives it back only when the thread has
// ended, after its thread_local destructors and the thread-specific keys'
// destructors have run (these may overflow the stack too): programs that
// link this unit run their thread starts through it. A thread that already
// has an alternate stack (a sanitizer's runtime gives its threads one) keeps
// it. Threads made in other ways (raw clone, the C library's own helper
// threads such as those of SIGEV_THREAD timers) have none: a stack overflow
// on such a thread ends the process without a dump.
//
// This unit is its own library (kvplatform_crash), linked only into the
// programs that want crash dumps, because it takes over the thread starts of
// the whole program.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <ucontext.h>
#include <vector>

#include "platform/win/kvwin.h"
#include "platform/win/kvwin_object.h"

namespace kvwin {

using LONG = int32_t;
using WORD = uint16_t;
using PVOID = void*;

// The fault as the filter sees it.
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;     // the signal number
    DWORD ExceptionFlags;    // the signal's si_code (SI_USER, SEGV_MAPERR, ...)
    // For a signal raised by the kernel (si_code > 0): the faulting data
    // address for SIGSEGV and SIGBUS, the faulting instruction for SIGILL and
    // SIGFPE. For a signal sent by a process (abort, kill): the instruction
    // pointer of the interrupted code.
    PVOID ExceptionAddress;
    DWORD ThreadId;          // the thread that took the signal
};
// The interrupted thread's registers: the ucontext the kernel handed the
// signal handler.
using CONTEXT = ucontext_t;
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};

const LONG EXCEPTION_CONTINUE_SEARCH = 0;
const LONG EXCEPTION_EXECUTE_HANDLER = 1;
typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* pointers);

// Makes filter the process's crash filter and returns the one before (null
// at first). The first call installs the signal handlers (replacing any
// handler of those signals, a sanitizer's included), the terminate handler
// (which calls the one before it, so libstdc++ still prints the exception,
// then aborts), prepares the local time (prepare_local_time) and reserves the
// dump writer's memory; every call gives the calling thread an alternate
// signal stack if it has none. Call it at start-up.
//
// On a fatal signal the first thread to take one calls the filter once;
// another thread that crashes meanwhile waits for the process to end. When
// the filter returns, whatever it returns, the process ends by the signal's
// default action (re-raised), so its parent sees the signal; a crash inside
// the filter ends the process the same way at once. A null filter leaves the
// handlers in place and ends the process without calling anything.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 Sunday .. 6 Saturday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// The current local time. Async-signal-safe: the clock is read with
// clock_gettime and turned into local time with the offsets from UTC that
// prepare_local_time worked out beforehand (localtime_r takes a lock and may
// read the zone files, so it cannot run in a signal handler). Before any
// preparation the time is UTC.
void GetLocalTime(SYSTEMTIME* st);
// The same for a given UTC time in seconds since 1970 (the test seam).
// Async-signal-safe.
void local_time_of(int64_t seconds, unsigned milliseconds, SYSTEMTIME* st);
// Works out the local time zone's offsets from 2 days before from (seconds
// since 1970; now when omitted) to 3 years after it, with every change of
// offset (daylight saving) to the second. Outside that span the nearest
// known offset holds. Call it at start-up, before any crash; a change of the
// zone settings later is not seen until it is called again. Not for
// concurrent calls with each other (GetLocalTime may run meanwhile).
void prepare_local_time();
void prepare_local_time(int64_t from);

// snprintf for signal handlers: %s, %c, %d, %i, %u, %x, %X, %p and %% with the
// flags '0' and '-', a width and the length modifiers l, ll and z. No locale,
// no allocation. Writes at most size - 1 characters and a terminating NUL
// (when size > 0); returns the length the whole text would have, or -1 for a
// conversion it does not know. Async-signal-safe.
int safe_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int safe_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// The current process's pseudo handle (INVALID_HANDLE_VALUE, as on Windows).
HANDLE GetCurrentProcess();

enum MINIDUMP_TYPE { MiniDumpNormal = 0 };

struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;                        // the thread the pointers describe
    EXCEPTION_POINTERS* ExceptionPointers;
    BOOL ClientPointers;                   // ignored: only this process is dumped
};

// Writes a minidump of the running process to file, in the standard MDMP
// layout as Breakpad writes Linux dumps (readers such as lldb and
// minidump_stackwalk open it): system info (Linux, AMD64), misc info (the
// process id), the thread list (every thread of /proc/self/task with its
// registers in the AMD64 CONTEXT layout and up to 1 MiB of its stack from
// the stack pointer up), a memory list of those stacks, the exception stream
// when exception is given, the module list (the ELF files mapped with code,
// from /proc/self/maps, each with its GNU build id), and the Linux streams
// holding /proc/self/maps, /proc/self/status and /proc/self/cmdline.
//
// The registers of the exception's thread come from its context; those of
// the calling thread, when that is another one, from getcontext; every other
// thread is asked for its own with the signal SIGRTMIN + 8, waits in that
// signal's handler while its stack is written and then goes on (a system
// call it was in that cannot be restarted returns EINTR). A thread that does
// not answer within half a second (it blocks the signal) is listed with its
// id and no registers or stack. The handler of that signal stays installed:
// the program must not use SIGRTMIN + 8 for anything else.
//
// process must be GetCurrentProcess() and pid this process's id; type
// MiniDumpNormal; user_streams and callback null; otherwise EINVAL. An
// unusable file handle gives FALSE at once (EBADF), a failed write FALSE with
// its error. One dump at a time: a second call while one runs gives EBUSY.
// Async-signal-safe, with the memory SetUnhandledExceptionFilter reserved.
BOOL MiniDumpWriteDump(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE type,
                       const MINIDUMP_EXCEPTION_INFORMATION* exception, const void* user_streams,
                       const void* callback);

// The program FatalAppExitA starts to show its message when a display is
// there (DISPLAY or WAYLAND_DISPLAY set now, at this call): it runs path with
// the arguments args followed by the message (argv[0] is path). An empty path
// starts nothing. Returns false (and keeps no program) when the path or the
// arguments do not fit the reserved space (4096 bytes of path, 8192 bytes and
// 32 arguments). Call it at start-up, before any crash.
bool set_fatal_exit_helper(const std::string& path, const std::vector<std::string>& args);

// Ends the process showing message: always as a line on stderr; when a
// display is there and a helper program is set, also by starting it
// (_Fork and execv, with an empty signal mask) and waiting for it to end.
// Then the process ends by the default action of the fatal signal being
// handled, re-raised so a parent sees it (SIGABRT when called outside a
// crash). action is ignored. Async-signal-safe.
[[noreturn]] void FatalAppExitA(UINT action, LPCSTR message);

}  // namespace kvwin
