// Fatal signals, alternate signal stacks and the fatal exit.
#include "platform/win/crash/kvwin_crash.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/crash/kvwin_crash_impl.h"

extern char** environ;

namespace kvwin {

namespace {

using crash_detail::thread_id;
using crash_detail::write_all;

const int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// ---- alternate signal stacks ----------------------------------------------

// Room for the handler, the filter and the dump writer (whose big buffers are
// reserved elsewhere), with a margin for sanitizer-instrumented frames.
size_t _alt_stack_size() {
    long page = ::sysconf(_SC_PAGESIZE);
    long min = ::sysconf(_SC_SIGSTKSZ);  // what the kernel needs for the signal frame
    size_t size = 64 * 1024;
    if (min > 0 && static_cast<size_t>(min) * 4 > size) size = static_cast<size_t>(min) * 4;
    return (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
}

// Gives the calling thread an alternate signal stack unless it has one.
// Returns the mapping (guard page and stack) to free when the thread ends,
// or null when it keeps the one it had or none could be made.
void* _give_alt_stack(size_t* mapped) {
    stack_t cur;
    if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return nullptr;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = _alt_stack_size();
    void* p = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The lowest page guards: a handler that runs off its stack faults (and
    // the kernel ends the process) instead of writing over other memory.
    ::mprotect(p, page, PROT_NONE);
    stack_t ss;
    ss.ss_sp = static_cast<char*>(p) + page;
    ss.ss_size = size;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(p, size + page);
        return nullptr;
    }
    *mapped = size + page;
    return p;
}

// A started thread's own alternate stack. It must last as long as code runs
// on the thread: after the start function returns (or pthread_exit unwinds
// it) the C library still runs the thread_local destructors and then the
// thread-specific keys' destructors, and a stack overflow in any of them
// needs the alternate stack to reach the filter. So it is given back by the
// destructor of a key of its own, which puts its value back each round until
// the last of the PTHREAD_DESTRUCTOR_ITERATIONS rounds, so that it runs after
// the other keys' destructors (all but those that put their values back into
// the last round as well). Thread-local, without a destructor, so that the C
// library has nothing to do for it at the thread's end.
struct thread_alt_stack {
    void* map;
    size_t size;
    int rounds;  // the key destructor's calls so far
};
thread_local thread_alt_stack t_alt_stack;

// Takes the calling thread's alternate stack away and frees it, unless the
// thread is running on it.
void _free_alt_stack(thread_alt_stack* alt) {
    stack_t ss;
    ss.ss_sp = nullptr;
    ss.ss_size = 0;
    ss.ss_flags = SS_DISABLE;
    if (::sigaltstack(&ss, nullptr) == 0) ::munmap(alt->map, alt->size);
    alt->map = nullptr;
}

// The key whose destructor gives the alternate stacks back; made once, by
// the first started thread (g_alt_stack_key_once orders it before any use).
pthread_once_t g_alt_stack_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_alt_stack_key;
bool g_alt_stack_key_made = false;

void _alt_stack_key_destructor(void* p) {
    thread_alt_stack* alt = static_cast<thread_alt_stack*>(p);
    if (++alt->rounds < PTHREAD_DESTRUCTOR_ITERATIONS && ::pthread_setspecific(g_alt_stack_key, alt) == 0) return;
    _free_alt_stack(alt);
}

void _make_alt_stack_key() {
    g_alt_stack_key_made = ::pthread_key_create(&g_alt_stack_key, _alt_stack_key_destructor) == 0;
}

struct thread_start {
    void* (*fn)(void*);
    void* arg;
};

void* _thread_main(void* p) {
    thread_start start = *static_cast<thread_start*>(p);
    delete static_cast<thread_start*>(p);
    // Without the key the stack could not be given back: the thread goes
    // without one.
    ::pthread_once(&g_alt_stack_key_once, _make_alt_stack_key);
    if (g_alt_stack_key_made) {
        thread_alt_stack* alt = &t_alt_stack;
        alt->map = _give_alt_stack(&alt->size);
        if (alt->map && ::pthread_setspecific(g_alt_stack_key, alt) != 0) _free_alt_stack(alt);
    }
    return start.fn(start.arg);
}

typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// ---- the crash ------------------------------------------------------------

// The filter; any thread reads it, SetUnhandledExceptionFilter writes it.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// The kernel id of the thread handling a crash, 0 before any crash. Set once
// by the first crashing thread; read by every other.
std::atomic<uint32_t> g_crash_thread{0};
// The signal being handled, 0 outside a crash; written by the crash thread,
// read by FatalAppExitA.
std::atomic<int> g_crash_signal{0};
// The record handed to the filter; written by the crash thread only.
EXCEPTION_RECORD g_record;
EXCEPTION_POINTERS g_pointers;

std::terminate_handler g_terminate_before = nullptr;  // set once at installation

// Ends the process by sig's default action, so the parent sees the signal;
// _exit in the unlikely case that the signal does not end it.
[[noreturn]] void _end_by_signal(int sig) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), thread_id(), sig);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // the pending signal is delivered here
    ::_exit(128 + sig);
}

void _on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const uint32_t self = thread_id();
    uint32_t expected = 0;
    if (!g_crash_thread.compare_exchange_strong(expected, self)) {
        // Crashed again inside the filter: end now. Another thread's crash:
        // it writes the dump and ends the process; wait for that.
        if (expected == self) _end_by_signal(sig);
        for (;;) ::pause();
    }
    g_crash_signal.store(sig);
    ucontext_t* uc = static_cast<ucontext_t*>(context);
    g_record.ExceptionCode = static_cast<DWORD>(sig);
    g_record.ExceptionFlags = static_cast<DWORD>(info->si_code);
    g_record.ExceptionAddress = info->si_code > 0 ? info->si_addr
                                                  : reinterpret_cast<PVOID>(uc->uc_mcontext.gregs[REG_RIP]);
    g_record.ThreadId = self;
    g_pointers.ExceptionRecord = &g_record;
    g_pointers.ContextRecord = uc;
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) filter(&g_pointers);
    _end_by_signal(sig);
}

[[noreturn]] void _on_terminate() {
    // libstdc++'s handler prints the active exception, then aborts; the abort
    // reaches the filter through SIGABRT either way.
    if (g_terminate_before) g_terminate_before();
    std::abort();
}

void _install_once() {
    crash_detail::reserve_minidump_memory();
    prepare_local_time();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = _on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fatal signal on the crashing thread waits until the first is
    // handled; a synchronous one (a fault in the filter) makes the kernel end
    // the process at once, as it cannot be delivered while blocked.
    ::sigemptyset(&sa.sa_mask);
    for (int s : k_fatal_signals) ::sigaddset(&sa.sa_mask, s);
    for (int s : k_fatal_signals) ::sigaction(s, &sa, nullptr);
    g_terminate_before = std::set_terminate(_on_terminate);
}

// ---- the fatal exit's helper program --------------------------------------

const size_t k_helper_path_size = 4096;
const size_t k_helper_text_size = 8192;
const size_t k_helper_max_args = 32;

// Set at start-up by set_fatal_exit_helper, read by FatalAppExitA.
struct helper_program {
    bool set;
    bool display;  // DISPLAY or WAYLAND_DISPLAY was set
    char path[k_helper_path_size];
    char text[k_helper_text_size];
    size_t argc;  // path and the fixed arguments
    char* argv[k_helper_max_args + 3];  // + the message and the terminating null
};
helper_program g_helper;

bool _env_set(const char* name) {
    const char* v = ::getenv(name);
    return v && *v;
}

}  // namespace

}  // namespace kvwin

// Every thread that pthread_create starts in a program linking this unit
// runs through here, so that it has an alternate signal stack from its first
// instruction to its last. The next definition (the C library's, or a
// sanitizer's in front of it) does the work.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) noexcept {
    static const kvwin::pthread_create_fn next =
        reinterpret_cast<kvwin::pthread_create_fn>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!next) return EAGAIN;
    auto* start = new (std::nothrow) kvwin::thread_start{fn, arg};
    if (!start) return next(thread, attr, fn, arg);  // runs without an alternate stack of its own
    int rc = next(thread, attr, kvwin::_thread_main, start);
    if (rc != 0) delete start;
    return rc;
}

namespace kvwin {

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    static std::once_flag once;
    std::call_once(once, _install_once);
    size_t unused;
    _give_alt_stack(&unused);  // the calling thread's, kept for the process's life
    return g_filter.exchange(filter);
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

bool set_fatal_exit_helper(const std::string& path, const std::vector<std::string>& args) {
    g_helper.set = false;
    if (path.empty()) return true;
    if (path.size() >= k_helper_path_size || args.size() > k_helper_max_args) return false;
    size_t need = 0;
    for (const std::string& a : args) need += a.size() + 1;
    if (need > k_helper_text_size) return false;
    std::memcpy(g_helper.path, path.c_str(), path.size() + 1);
    g_helper.argv[0] = g_helper.path;
    char* at = g_helper.text;
    for (size_t i = 0; i < args.size(); ++i) {
        std::memcpy(at, args[i].c_str(), args[i].size() + 1);
        g_helper.argv[i + 1] = at;
        at += args[i].size() + 1;
    }
    g_helper.argc = args.size() + 1;
    g_helper.display = _env_set("DISPLAY") || _env_set("WAYLAND_DISPLAY");
    g_helper.set = true;
    return true;
}

void FatalAppExitA(UINT /*action*/, LPCSTR message) {
    if (!message) message = "";
    write_all(STDERR_FILENO, message, std::strlen(message));
    write_all(STDERR_FILENO, "\n", 1);
    if (g_helper.set && g_helper.display) {
        g_helper.argv[g_helper.argc] = const_cast<char*>(message);
        g_helper.argv[g_helper.argc + 1] = nullptr;
        // _Fork, not fork: fork runs the atfork handlers, which take locks
        // (malloc's among them) that the crashed thread may hold.
        pid_t pid = ::_Fork();
        if (pid == 0) {
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the mask would survive execv
            ::execv(g_helper.path, g_helper.argv);
            ::_exit(127);
        }
        if (pid > 0) {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    int sig = g_crash_signal.load();
    _end_by_signal(sig != 0 ? sig : SIGABRT);
}

}  // namespace kvwin
