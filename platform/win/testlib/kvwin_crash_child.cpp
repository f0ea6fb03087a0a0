// The program the crash and instance tests run.
//
//   kvwin_crash_child lock NAME
//       takes the named marker, prints "lock <last error>", holds it until
//       stdin ends.
//   kvwin_crash_child [options] MODE
//       installs a filter that writes a dump as the desktop client does, then
//       crashes as MODE says: null-worker, abort, overflow-main,
//       overflow-worker, terminate, overflow-thread-local (a worker's stack
//       overflows in a thread_local object's destructor, after its start
//       function has returned), overflow-key (the same in the destructor of
//       a thread-specific key the worker made).
//   kvwin_crash_child alt-stack-life
//       starts one thread and joins it, then prints what became of the
//       thread's alternate signal stack (below) and ends with 0.
//   options: --app NAME        the name the dump is named after (kvcrash)
//            --name FILE       a fixed dump file name in place of the dated one
//            --helper PATH     the fatal exit's helper program ...
//            --helper-arg ARG  ... and its arguments, one each
//            --idle N          N more threads that wait, listed before the crash
// Before crashing it prints "crash-tid <id>" for the thread that crashes and
// "idle-tid <id>" for each waiting thread.
// alt-stack-life prints "start-sp <address>" and "start-size <bytes>" for the
// alternate stack the thread had on entering its start function,
// "end-sp <address>" for the one its thread_local destructor saw (addresses
// 0 when it had none), "mapped-pages <n>" for the pages of the first still
// mapped once the thread has been joined, and "threads <n>" for the threads
// the program had then.
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/win/crash/kvwin_crash.h"

using namespace kvwin;

namespace {

const char* g_app = "kvcrash";
const char* g_fixed_name = nullptr;

// What the desktop client's filter does: name the dump after the local time,
// write it, end showing its name.
LONG crash_filter(EXCEPTION_POINTERS* pointers) {
    char name[1024] = {0};
    if (g_fixed_name) {
        safe_snprintf(name, sizeof(name), "%s", g_fixed_name);
    } else {
        SYSTEMTIME st;
        GetLocalTime(&st);
        safe_snprintf(name, sizeof(name) - 1, "%s_%04d%02d%02d%02d%02d%02d.dmp", g_app, st.wYear, st.wMonth,
                      st.wDay, st.wHour, st.wMinute, st.wSecond);
    }
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), pointers, 1};
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info, nullptr, nullptr);
    CloseHandle(file);
    FatalAppExitA(static_cast<UINT>(-1), name);
    return EXCEPTION_EXECUTE_HANDLER;
}

void say(const char* what, unsigned long v) {
    std::printf("%s %lu\n", what, v);
    std::fflush(stdout);
}

// The frames below carry names the tests look for in a debugger's backtrace;
// they must stay real calls.
__attribute__((noinline, no_sanitize("undefined"))) void kv_crash_null_write(volatile int* target) {
    *target = 42;
}

__attribute__((noinline)) void kv_crash_abort() { std::abort(); }

// A depth no call reaches, read at run time, so the recursion has an end the
// compiler cannot rule out.
volatile int g_depth_limit = -1;

__attribute__((noinline)) int kv_crash_recurse(int depth) {
    if (depth == g_depth_limit) return 0;
    volatile char frame[512];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    return kv_crash_recurse(depth + 1) + frame[(depth + 1) % sizeof(frame)];
}

__attribute__((noinline)) void kv_crash_throw() {
    throw std::runtime_error("kv crash child: exception out of a noexcept function");
}

__attribute__((noinline)) void kv_crash_throw_through_noexcept() noexcept { kv_crash_throw(); }

// What a worker leaves behind that overflows its stack as the worker ends:
// a thread_local object's destructor and a thread-specific key's destructor.
struct kv_overflow_at_exit {
    ~kv_overflow_at_exit() { kv_crash_recurse(0); }
};

void kv_overflow_key_destructor(void*) { kv_crash_recurse(0); }

void crash(const std::string& mode) {
    if (mode == "abort" || mode == "overflow-main" || mode == "terminate") say("crash-tid", GetCurrentThreadId());
    if (mode == "abort") {
        kv_crash_abort();
    } else if (mode == "overflow-main") {
        kv_crash_recurse(0);
    } else if (mode == "terminate") {
        kv_crash_throw_through_noexcept();
    } else if (mode == "null-worker" || mode == "overflow-worker" || mode == "overflow-thread-local" ||
               mode == "overflow-key") {
        std::thread worker([mode] {
            say("crash-tid", GetCurrentThreadId());
            if (mode == "null-worker") {
                volatile int* volatile target = nullptr;
                kv_crash_null_write(target);
            } else if (mode == "overflow-worker") {
                kv_crash_recurse(0);
            } else if (mode == "overflow-thread-local") {
                static thread_local kv_overflow_at_exit at_exit;
                static_cast<void>(&at_exit);  // made now, destroyed after this function returns
            } else {
                pthread_key_t key;
                if (pthread_key_create(&key, kv_overflow_key_destructor) == 0)
                    pthread_setspecific(key, &key);  // any value but null has its destructor run
            }
        });
        worker.join();
    }
}

// The alternate stack of a started thread, as the thread sees it on entering
// its start function and in a thread_local destructor after it has returned;
// written by that thread, read once it has been joined.
stack_t g_alt_stack_at_start;
stack_t g_alt_stack_at_end;

struct alt_stack_recorder {
    ~alt_stack_recorder() { sigaltstack(nullptr, &g_alt_stack_at_end); }
};

unsigned long alt_stack_address(const stack_t& ss) {
    return ss.ss_flags & SS_DISABLE ? 0 : reinterpret_cast<unsigned long>(ss.ss_sp);
}

int count_threads() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Run in a program with no other thread, so that nothing can map memory
// where the freed stack was between the thread's end and the look at it.
int alt_stack_life() {
    std::thread t([] {
        sigaltstack(nullptr, &g_alt_stack_at_start);
        static thread_local alt_stack_recorder recorder;
        static_cast<void>(&recorder);  // made now, destroyed after this function returns
    });
    t.join();
    // Nothing that may map memory before mincore: it refuses (ENOMEM) a range
    // with no mapping.
    const unsigned long start = alt_stack_address(g_alt_stack_at_start);
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    unsigned long mapped = 0;
    if (start != 0) {
        for (unsigned long at = start & ~(page - 1); at < start + g_alt_stack_at_start.ss_size; at += page) {
            unsigned char resident;
            if (mincore(reinterpret_cast<void*>(at), page, &resident) == 0 || errno != ENOMEM) ++mapped;
        }
    }
    say("start-sp", start);
    say("start-size", start != 0 ? g_alt_stack_at_start.ss_size : 0);
    say("end-sp", alt_stack_address(g_alt_stack_at_end));
    say("mapped-pages", mapped);
    say("threads", static_cast<unsigned long>(count_threads()));
    return 0;
}

int hold_lock(const char* name) {
    HANDLE h = CreateMutexA(nullptr, 0, name);
    if (!h) {
        say("lock-failed", GetLastError());
        return 1;
    }
    say("lock", GetLastError());
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
    }
    CloseHandle(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "lock") == 0) return hold_lock(argv[2]);
    std::string helper;
    std::vector<std::string> helper_args;
    int idle = 0;
    std::string mode;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--app" && more)
            g_app = argv[++i];
        else if (a == "--name" && more)
            g_fixed_name = argv[++i];
        else if (a == "--helper" && more)
            helper = argv[++i];
        else if (a == "--helper-arg" && more)
            helper_args.push_back(argv[++i]);
        else if (a == "--idle" && more)
            idle = std::atoi(argv[++i]);
        else
            mode = a;
    }
    SetUnhandledExceptionFilter(crash_filter);
    if (!set_fatal_exit_helper(helper, helper_args)) return 2;

    // Threads that wait on a condition that never comes, so that the dump
    // shows threads stopped elsewhere than the crash.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> idlers;
    int started = 0;
    for (int i = 0; i < idle; ++i) {
        idlers.emplace_back([&] {
            std::unique_lock<std::mutex> lock(m);
            say("idle-tid", GetCurrentThreadId());
            ++started;
            cv.notify_all();
            cv.wait(lock, [] { return false; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started == idle; });
    }
    if (mode == "alt-stack-life") return alt_stack_life();
    crash(mode);
    std::fprintf(stderr, "kvwin_crash_child: unknown mode '%s' or it did not crash\n", mode.c_str());
    for (auto& t : idlers) t.detach();
    return 3;
}
