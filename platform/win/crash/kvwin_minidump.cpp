// The minidump writer.
//
// Everything here may run inside a signal handler of a crashed process: it
// uses the memory reserved below (no allocation), takes no lock, reads the
// process's state from /proc with open/read/getdents64 and writes the file
// with write(2) and lseek(2) only. Process memory (thread stacks) goes to the
// file straight from where it lies, through write(2), which reports an
// unreadable page as EFAULT instead of faulting; the few bytes the writer
// must look at itself (ELF headers) pass through a pipe the same way.
//
// The file is written front to back: the header's place, then each stream,
// then the stream directory, and last the header, once the directory's
// place is known. All fields are little-endian, packed to 4 bytes; blocks
// are built byte by byte, so no structure layout of the compiler matters.
#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/win/crash/kvwin_crash.h"
#include "platform/win/crash/kvwin_crash_impl.h"

namespace kvwin {

namespace {

using crash_detail::thread_id;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the dump's fields are written in host order");

// ---- the format -------------------------------------------------------------

const uint32_t k_signature = 0x504d444d;  // "MDMP"
const uint32_t k_version = 0xa793;
const uint32_t k_header_size = 32;
const uint32_t k_dir_entry_size = 12;

const uint32_t k_stream_thread_list = 3;
const uint32_t k_stream_module_list = 4;
const uint32_t k_stream_memory_list = 5;
const uint32_t k_stream_exception = 6;
const uint32_t k_stream_system_info = 7;
const uint32_t k_stream_misc_info = 15;
// Breakpad's Linux streams: the raw text of the /proc files.
const uint32_t k_stream_linux_proc_status = 0x47670004;
const uint32_t k_stream_linux_cmd_line = 0x47670006;
const uint32_t k_stream_linux_maps = 0x47670009;

const uint32_t k_system_info_size = 56;
const uint16_t k_arch_amd64 = 9;
const uint32_t k_platform_linux = 0x8201;  // Breakpad's platform id for Linux
const uint32_t k_misc_info_size = 24;
const uint32_t k_misc1_process_id = 1;
const uint32_t k_thread_size = 48;
const uint32_t k_memory_descriptor_size = 16;
const uint32_t k_exception_stream_size = 168;
const uint32_t k_module_size = 108;
const uint32_t k_cv_elf_signature = 0x4270454c;  // "BpEL": a GNU build id follows

// The AMD64 CONTEXT record.
const uint32_t k_context_size = 1232;
const uint32_t k_context_amd64 = 0x00100000;
const uint32_t k_context_control = k_context_amd64 | 0x1;
const uint32_t k_context_integer = k_context_amd64 | 0x2;
const uint32_t k_context_segments = k_context_amd64 | 0x4;
const uint32_t k_context_floating_point = k_context_amd64 | 0x8;

// ---- limits of the reserved memory ----------------------------------------

const size_t k_max_threads = 512;
const size_t k_max_maps = 8192;
const size_t k_name_pool = 256 * 1024;
const size_t k_max_modules = 1024;
const size_t k_scratch = 64 * 1024;
const size_t k_max_streams = 16;
const size_t k_max_build_id = 40;
// Stack kept per thread, from the stack pointer up.
const uint64_t k_stack_cap = 1 << 20;
// How far below its stack mapping a stack pointer may lie after an overflow
// (the kernel keeps a gap of 256 pages below a growing stack).
const uint64_t k_overflow_reach = 1 << 20;
const int k_answer_wait_ms = 500;
const uint32_t k_no_name = 0xffffffff;

enum slot_state : int { slot_free = 0, slot_asked, slot_capturing, slot_captured };

struct thread_slot {
    // Written by the dump writer before it asks the thread; read by the
    // thread's capture handler (any thread).
    std::atomic<uint32_t> tid;
    // The hand-over between the writer and the thread's capture handler:
    // free -> asked (writer) -> capturing -> captured (handler) -> free
    // (writer, which lets the waiting handler go on). The writer may take
    // asked or capturing back to free when the thread does not answer.
    std::atomic<int> state;
    // Registers: filled by the writer for the exception's thread and the
    // calling thread, by the capture handler for the others (before it marks
    // the slot captured; the writer reads them only after seeing that).
    bool has_regs;
    bool has_fp;
    greg_t gregs[NGREG];
    uint8_t fp[512];
    // Writer only.
    bool usable;  // the registers are there and are the thread's
    uint64_t stack_start;
    uint32_t stack_size;
    uint32_t stack_rva;
    uint32_t context_rva;
};

struct map_entry {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint32_t name;  // offset in the name pool, or k_no_name
    bool readable;
    bool executable;
};

struct module_entry {
    uint64_t base;
    uint64_t end;
    uint32_t name;
    uint32_t name_rva;
    uint32_t cv_rva;
    uint32_t cv_size;
    uint32_t build_id_size;
    uint8_t build_id[k_max_build_id];
};

// Everything the writer needs, reserved with the program and made resident by
// reserve_minidump_memory. Used by one writer at a time (g_busy) and, for the
// thread slots, by the capture handlers as described there.
struct dump_reserve {
    thread_slot threads[k_max_threads];
    std::atomic<size_t> thread_count;  // slots in use; written before any thread is asked
    size_t others_from;                // the first slot of a thread that is asked for its registers
    map_entry maps[k_max_maps];
    size_t map_count;
    char names[k_name_pool];
    size_t names_used;
    uint32_t last_name;
    module_entry modules[k_max_modules];
    size_t module_count;
    uint8_t scratch[k_scratch];
    uint8_t context[k_context_size];
    ucontext_t caller;  // the calling thread's registers when it is not the exception's
    uint8_t dir[k_max_streams * k_dir_entry_size];
    uint32_t streams;
};

dump_reserve g_dump;
const uint8_t k_zeros[4096] = {};
// 1 while a dump is being written; any thread.
std::atomic<int> g_busy{0};
// Noted at start-up (sysconf is not async-signal-safe).
std::atomic<int> g_processors{0};

int _capture_signal() { return SIGRTMIN + 8; }

// ---- little-endian fields ---------------------------------------------------

void _put16(uint8_t* b, size_t at, uint16_t v) { std::memcpy(b + at, &v, 2); }
void _put32(uint8_t* b, size_t at, uint32_t v) { std::memcpy(b + at, &v, 4); }
void _put64(uint8_t* b, size_t at, uint64_t v) { std::memcpy(b + at, &v, 8); }
uint32_t _get32(const uint8_t* b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
}

// ---- the output file --------------------------------------------------------

// write(2) of process memory the writer does not own (stacks, ELF headers),
// as the bare system call: a sanitizer's write() checks its buffer and would
// report the poisoned gaps that it keeps between stack variables.
ssize_t _write_memory(int fd, const void* p, size_t n) { return ::syscall(SYS_write, fd, p, n); }

struct dump_out {
    int fd;
    uint64_t pos;
    bool ok;
    int err;

    void fail(int e) {
        if (ok) err = e;
        ok = false;
    }
    void put(const void* p, size_t n) {
        if (!ok) return;
        if (!crash_detail::write_all(fd, p, n)) return fail(errno);
        pos += n;
        if (pos > 0xffffffffULL) fail(EFBIG);  // RVAs are 32 bits
    }
    void zeros(size_t n) {
        while (n > 0 && ok) {
            size_t c = n < sizeof(k_zeros) ? n : sizeof(k_zeros);
            put(k_zeros, c);
            n -= c;
        }
    }
    void align(size_t a) { zeros(static_cast<size_t>((a - pos % a) % a)); }
    uint32_t rva() const { return static_cast<uint32_t>(pos); }

    // n bytes of this process's memory from addr; a page that cannot be read
    // is written as zeros, so the layout stays as planned.
    void memory(uint64_t addr, size_t n) {
        const char* p = reinterpret_cast<const char*>(static_cast<uintptr_t>(addr));
        while (n > 0 && ok) {
            ssize_t w = _write_memory(fd, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                pos += static_cast<uint64_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EFAULT) {
                size_t to_page_end = 4096 - (reinterpret_cast<uintptr_t>(p) % 4096);
                size_t z = to_page_end < n ? to_page_end : n;
                zeros(z);
                p += z;
                n -= z;
                continue;
            }
            fail(w < 0 ? errno : EIO);
        }
        if (pos > 0xffffffffULL) fail(EFBIG);
    }
};

void _add_stream(uint32_t type, uint32_t size, uint32_t rva) {
    if (g_dump.streams >= k_max_streams) return;
    uint8_t* e = g_dump.dir + g_dump.streams * k_dir_entry_size;
    _put32(e, 0, type);
    _put32(e, 4, size);
    _put32(e, 8, rva);
    ++g_dump.streams;
}

// A MINIDUMP_STRING: its length in bytes, the UTF-16LE text, a NUL. Bytes
// that are not UTF-8 become U+FFFD.
void _put_string(dump_out& out, const char* s) {
    uint16_t units[256];
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t count = 0;
        size_t used = 0;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
            uint32_t cp = 0xfffd;
            int extra = 0;
            if (*p < 0x80) {
                cp = *p;
            } else if ((*p & 0xe0) == 0xc0) {
                cp = *p & 0x1f;
                extra = 1;
            } else if ((*p & 0xf0) == 0xe0) {
                cp = *p & 0x0f;
                extra = 2;
            } else if ((*p & 0xf8) == 0xf0) {
                cp = *p & 0x07;
                extra = 3;
            }
            ++p;
            for (int i = 0; i < extra; ++i, ++p) {
                if ((*p & 0xc0) != 0x80) {
                    cp = 0xfffd;
                    break;
                }
                cp = (cp << 6) | (*p & 0x3f);
            }
            uint16_t u[2];
            int nu = 1;
            if (cp >= 0x10000 && cp <= 0x10ffff) {
                cp -= 0x10000;
                u[0] = static_cast<uint16_t>(0xd800 | (cp >> 10));
                u[1] = static_cast<uint16_t>(0xdc00 | (cp & 0x3ff));
                nu = 2;
            } else {
                u[0] = static_cast<uint16_t>(cp > 0xffff ? 0xfffd : cp);
            }
            count += static_cast<uint32_t>(nu);
            if (pass == 1) {
                for (int i = 0; i < nu; ++i) {
                    units[used++] = u[i];
                    if (used == 256) {
                        out.put(units, sizeof(units));
                        used = 0;
                    }
                }
            }
        }
        if (pass == 0) {
            uint32_t bytes = count * 2;
            out.put(&bytes, 4);
        } else {
            units[used++] = 0;
            out.put(units, used * 2);
        }
    }
}

// ---- reading this process ---------------------------------------------------

// Copies n bytes of this process's memory through a pipe, so that memory
// that cannot be read makes the copy fail instead of the process.
bool _safe_copy(const int pipe_fds[2], void* dst, uint64_t addr, size_t n) {
    if (pipe_fds[0] < 0 || n == 0 || n > 4096) return false;
    ssize_t w = _write_memory(pipe_fds[1], reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), n);
    size_t got = 0;
    size_t want = w > 0 ? static_cast<size_t>(w) : 0;
    while (got < want) {  // read back whatever went in, to leave the pipe empty
        ssize_t r = ::read(pipe_fds[0], static_cast<char*>(dst) + got, want - got);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return want == n;
}

uint64_t _parse_hex(const char*& p, const char* end) {
    uint64_t v = 0;
    for (; p < end; ++p) {
        char c = *p;
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) break;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

void _skip_field(const char*& p, const char* end) {
    while (p < end && *p != ' ') ++p;
    while (p < end && *p == ' ') ++p;
}

uint32_t _store_name(const char* s, size_t n) {
    if (n == 0) return k_no_name;
    if (g_dump.last_name != k_no_name) {
        const char* last = g_dump.names + g_dump.last_name;
        if (std::strlen(last) == n && std::memcmp(last, s, n) == 0) return g_dump.last_name;
    }
    if (g_dump.names_used + n + 1 > k_name_pool) return k_no_name;
    uint32_t at = static_cast<uint32_t>(g_dump.names_used);
    std::memcpy(g_dump.names + at, s, n);
    g_dump.names[at + n] = '\0';
    g_dump.names_used += n + 1;
    g_dump.last_name = at;
    return at;
}

// One line of /proc/self/maps:
// "start-end perms offset dev inode    path"
void _parse_maps_line(const char* p, const char* end) {
    if (g_dump.map_count >= k_max_maps) return;
    map_entry& m = g_dump.maps[g_dump.map_count];
    m.start = _parse_hex(p, end);
    if (p >= end || *p != '-') return;
    ++p;
    m.end = _parse_hex(p, end);
    if (p + 5 > end || *p != ' ') return;
    ++p;
    m.readable = p[0] == 'r';
    m.executable = p[2] == 'x';
    _skip_field(p, end);  // perms
    m.offset = _parse_hex(p, end);
    while (p < end && *p == ' ') ++p;
    _skip_field(p, end);  // dev
    _skip_field(p, end);  // inode, and the spaces before the path
    m.name = _store_name(p, static_cast<size_t>(end - p));
    ++g_dump.map_count;
}

void _read_maps() {
    g_dump.map_count = 0;
    g_dump.names_used = 0;
    g_dump.last_name = k_no_name;
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char* buf = reinterpret_cast<char*>(g_dump.scratch);
    size_t have = 0;
    bool skipping = false;  // in a line longer than the buffer: dropped
    for (;;) {
        ssize_t n = ::read(fd, buf + have, k_scratch - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        size_t line = 0;
        for (size_t i = 0; i < have; ++i) {
            if (buf[i] != '\n') continue;
            if (!skipping) _parse_maps_line(buf + line, buf + i);
            skipping = false;
            line = i + 1;
        }
        if (line == 0 && have == k_scratch) {
            skipping = true;
            line = have;
        }
        std::memmove(buf, buf + line, have - line);
        have -= line;
    }
    ::close(fd);
}

const map_entry* _readable_map_at(uint64_t addr) {
    for (size_t i = 0; i < g_dump.map_count; ++i) {
        const map_entry& m = g_dump.maps[i];
        if (m.readable && m.start <= addr && addr < m.end) return &m;
    }
    return nullptr;
}

// The stack to keep for a thread: from its stack pointer (and the 128-byte
// red zone below it, where leaf functions keep data) to the end of its
// mapping, at most k_stack_cap. After a stack overflow the stack pointer lies
// in the guard area below the mapping; then the stack starts at the mapping.
void _stack_range(thread_slot& s) {
    s.stack_start = 0;
    s.stack_size = 0;
    if (!s.usable) return;
    const uint64_t sp = static_cast<uint64_t>(s.gregs[REG_RSP]);
    uint64_t from = sp >= 128 ? sp - 128 : 0;
    const map_entry* m = _readable_map_at(from);
    if (!m) {
        from = sp;
        m = _readable_map_at(sp);
    }
    if (!m) {
        for (size_t i = 0; i < g_dump.map_count; ++i) {
            const map_entry& c = g_dump.maps[i];
            if (c.readable && c.start > sp && c.start - sp <= k_overflow_reach) {
                m = &c;
                from = c.start;
                break;
            }
        }
    }
    if (!m) return;
    uint64_t size = m->end - from;
    s.stack_start = from;
    s.stack_size = static_cast<uint32_t>(size < k_stack_cap ? size : k_stack_cap);
}

// ---- threads ----------------------------------------------------------------

void _take_registers(thread_slot& s, const ucontext_t* uc) {
    std::memcpy(s.gregs, uc->uc_mcontext.gregs, sizeof(s.gregs));
    s.has_fp = uc->uc_mcontext.fpregs != nullptr;
    if (s.has_fp) std::memcpy(s.fp, uc->uc_mcontext.fpregs, sizeof(s.fp));
    s.has_regs = true;
}

// Runs on a thread the writer asked for its registers: hands them over, then
// waits (so its stack stays as described) until the writer lets it go.
void _on_capture(int, siginfo_t*, void* context) {
    const int saved_errno = errno;
    const uint32_t self = thread_id();
    const size_t n = g_dump.thread_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n && i < k_max_threads; ++i) {
        thread_slot& s = g_dump.threads[i];
        if (s.tid.load(std::memory_order_relaxed) != self) continue;
        int expected = slot_asked;
        if (!s.state.compare_exchange_strong(expected, slot_capturing)) break;
        _take_registers(s, static_cast<const ucontext_t*>(context));
        expected = slot_capturing;
        if (s.state.compare_exchange_strong(expected, slot_captured)) {
            while (s.state.load(std::memory_order_acquire) == slot_captured) ::poll(nullptr, 0, 1);
        }
        break;
    }
    errno = saved_errno;
}

void _install_capture_handler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = _on_capture;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(_capture_signal(), &sa, nullptr);
}

thread_slot* _new_slot(uint32_t tid) {
    size_t n = g_dump.thread_count.load(std::memory_order_relaxed);
    if (n >= k_max_threads) return nullptr;
    for (size_t i = 0; i < n; ++i)
        if (g_dump.threads[i].tid.load(std::memory_order_relaxed) == tid) return nullptr;
    thread_slot& s = g_dump.threads[n];
    s.tid.store(tid, std::memory_order_relaxed);
    s.state.store(slot_free, std::memory_order_relaxed);
    s.has_regs = false;
    s.has_fp = false;
    s.usable = false;
    s.stack_start = 0;
    s.stack_size = 0;
    s.stack_rva = 0;
    s.context_rva = 0;
    g_dump.thread_count.store(n + 1, std::memory_order_release);
    return &s;
}

// Lists the threads: the exception's first, then the calling thread, then
// every other thread of /proc/self/task, which is asked for its registers.
void _collect_threads(const MINIDUMP_EXCEPTION_INFORMATION* exception, uint32_t self) {
    g_dump.thread_count.store(0, std::memory_order_release);
    if (exception) {
        if (thread_slot* s = _new_slot(exception->ThreadId)) {
            const EXCEPTION_POINTERS* ep = exception->ExceptionPointers;
            if (ep && ep->ContextRecord) _take_registers(*s, ep->ContextRecord);
        }
    }
    if (!exception || exception->ThreadId != self) {
        if (thread_slot* s = _new_slot(self)) {
            // Not in a signal handler when there is no exception; with one,
            // glibc's getcontext is plain register stores and one system call.
            if (::getcontext(&g_dump.caller) == 0) _take_registers(*s, &g_dump.caller);
        }
    }
    const size_t first_other = g_dump.thread_count.load(std::memory_order_relaxed);
    g_dump.others_from = first_other;
    int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        for (;;) {
            long n = ::syscall(SYS_getdents64, fd, g_dump.scratch, k_scratch);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const uint8_t* d = g_dump.scratch + at;
                uint16_t reclen;
                std::memcpy(&reclen, d + 16, 2);
                const char* name = reinterpret_cast<const char*>(d + 19);
                uint32_t tid = 0;
                bool number = *name != '\0';
                for (const char* c = name; *c; ++c) {
                    if (*c < '0' || *c > '9') number = false;
                    tid = tid * 10 + static_cast<uint32_t>(*c - '0');
                }
                if (number) {
                    if (thread_slot* s = _new_slot(tid)) s->state.store(slot_asked, std::memory_order_release);
                }
                at += reclen;
            }
        }
        ::close(fd);
    }
    // Every slot is in place before the first thread is asked.
    const pid_t pid = ::getpid();
    const size_t count = g_dump.thread_count.load(std::memory_order_acquire);
    for (size_t i = first_other; i < count; ++i) {
        thread_slot& s = g_dump.threads[i];
        if (::syscall(SYS_tgkill, pid, s.tid.load(std::memory_order_relaxed), _capture_signal()) != 0)
            s.state.store(slot_free, std::memory_order_release);  // gone meanwhile: listed without registers
    }
}

void _wait_for_answers() {
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const size_t count = g_dump.thread_count.load(std::memory_order_acquire);
    for (;;) {
        bool waiting = false;
        for (size_t i = 0; i < count && !waiting; ++i) {
            int st = g_dump.threads[i].state.load(std::memory_order_acquire);
            waiting = st == slot_asked || st == slot_capturing;
        }
        if (!waiting) return;
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (ms >= k_answer_wait_ms) return;
        ::poll(nullptr, 0, 1);
    }
}

// Lets every thread that handed over its registers go on; a thread that has
// not answered is given up (its handler then returns at once).
void _release_threads() {
    const size_t count = g_dump.thread_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) g_dump.threads[i].state.store(slot_free, std::memory_order_release);
}

// The thread's registers as an AMD64 CONTEXT record, in g_dump.context.
void _build_context(const thread_slot& s) {
    uint8_t* c = g_dump.context;
    std::memset(c, 0, k_context_size);
    if (!s.usable) {
        _put32(c, 0x30, k_context_amd64);  // an AMD64 record with no register set in it
        return;
    }
    const greg_t* g = s.gregs;
    uint32_t flags = k_context_control | k_context_integer | k_context_segments;
    if (s.has_fp) flags |= k_context_floating_point;
    _put32(c, 0x30, flags);
    const uint64_t segs = static_cast<uint64_t>(g[REG_CSGSFS]);  // cs, gs, fs, ss: 16 bits each
    _put16(c, 0x38, static_cast<uint16_t>(segs));
    _put16(c, 0x3e, static_cast<uint16_t>(segs >> 32));
    _put16(c, 0x40, static_cast<uint16_t>(segs >> 16));
    _put16(c, 0x42, static_cast<uint16_t>(segs >> 48));
    _put32(c, 0x44, static_cast<uint32_t>(g[REG_EFL]));
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
        _put64(c, 0x78 + 8 * i, static_cast<uint64_t>(g[order[i]]));
    if (s.has_fp) {
        std::memcpy(c + 0x100, s.fp, sizeof(s.fp));  // both are the FXSAVE layout
        _put32(c, 0x34, _get32(s.fp, 24));            // MXCSR
    }
}

void _write_threads(dump_out& out) {
    const size_t count = g_dump.thread_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        thread_slot& s = g_dump.threads[i];
        // Registers the writer took itself count, and those a thread handed
        // over; a thread that has not answered (whose handler may still be
        // running late) is written without.
        s.usable = i < g_dump.others_from ? s.has_regs
                                          : s.state.load(std::memory_order_acquire) == slot_captured;
        _stack_range(s);
        out.align(16);
        s.context_rva = out.rva();
        _build_context(s);
        out.put(g_dump.context, k_context_size);
    }
    size_t with_stack = 0;
    for (size_t i = 0; i < count; ++i) {
        thread_slot& s = g_dump.threads[i];
        if (s.stack_size == 0) continue;
        out.align(16);
        s.stack_rva = out.rva();
        out.memory(s.stack_start, s.stack_size);
        ++with_stack;
    }

    out.align(4);
    const uint32_t list_rva = out.rva();
    uint32_t n32 = static_cast<uint32_t>(count);
    out.put(&n32, 4);
    for (size_t i = 0; i < count; ++i) {
        const thread_slot& s = g_dump.threads[i];
        uint8_t t[k_thread_size] = {};
        _put32(t, 0, s.tid.load(std::memory_order_relaxed));
        _put64(t, 24, s.stack_start);
        _put32(t, 32, s.stack_size);
        _put32(t, 36, s.stack_size ? s.stack_rva : 0);
        _put32(t, 40, k_context_size);
        _put32(t, 44, s.context_rva);
        out.put(t, sizeof(t));
    }
    _add_stream(k_stream_thread_list, 4 + static_cast<uint32_t>(count) * k_thread_size, list_rva);

    // The stacks again as the process's memory, where readers look for it.
    const uint32_t mem_rva = out.rva();
    n32 = static_cast<uint32_t>(with_stack);
    out.put(&n32, 4);
    for (size_t i = 0; i < count; ++i) {
        const thread_slot& s = g_dump.threads[i];
        if (s.stack_size == 0) continue;
        uint8_t d[k_memory_descriptor_size];
        _put64(d, 0, s.stack_start);
        _put32(d, 8, s.stack_size);
        _put32(d, 12, s.stack_rva);
        out.put(d, sizeof(d));
    }
    _add_stream(k_stream_memory_list, 4 + n32 * k_memory_descriptor_size, mem_rva);
}

// ---- the other streams ------------------------------------------------------

unsigned _leading_number(const char*& p) {
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
    if (*p == '.' || *p == '-') ++p;
    return v;
}

void _write_system_info(dump_out& out) {
    uint8_t b[k_system_info_size] = {};
    _put16(b, 0, k_arch_amd64);
    unsigned a = 0, bx = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &bx, &c, &d)) {
        _put32(b, 32, bx);  // the vendor id: "GenuineIntel", "AuthenticAMD"
        _put32(b, 36, d);
        _put32(b, 40, c);
    }
    if (__get_cpuid(1, &a, &bx, &c, &d)) {
        unsigned family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
        if (family == 0xf) family += (a >> 20) & 0xff;
        if (family == 0x6 || family >= 0xf) model |= ((a >> 16) & 0xf) << 4;
        _put16(b, 2, static_cast<uint16_t>(family));
        _put16(b, 4, static_cast<uint16_t>(model << 8 | (a & 0xf)));
        _put32(b, 44, a);
        _put32(b, 48, d);
    }
    if (__get_cpuid(0x80000001, &a, &bx, &c, &d)) _put32(b, 52, c);
    int processors = g_processors.load();
    b[6] = static_cast<uint8_t>(processors > 255 ? 255 : processors);
    struct utsname u;
    const bool named = ::uname(&u) == 0;
    if (named) {
        const char* p = u.release;  // "6.1.0-18-amd64"
        _put32(b, 8, _leading_number(p));
        _put32(b, 12, _leading_number(p));
        _put32(b, 16, _leading_number(p));
    }
    _put32(b, 20, k_platform_linux);
    const uint32_t rva = out.rva();
    const uint32_t csd_rva = rva + k_system_info_size;
    _put32(b, 24, csd_rva);
    out.put(b, sizeof(b));
    char csd[4 * sizeof(u.release)];
    if (named)
        safe_snprintf(csd, sizeof(csd), "%s %s %s %s", u.sysname, u.release, u.version, u.machine);
    else
        csd[0] = '\0';
    _put_string(out, csd);
    _add_stream(k_stream_system_info, k_system_info_size, rva);
}

void _write_misc_info(dump_out& out) {
    uint8_t b[k_misc_info_size] = {};
    _put32(b, 0, k_misc_info_size);
    _put32(b, 4, k_misc1_process_id);
    _put32(b, 8, static_cast<uint32_t>(::getpid()));
    out.align(4);
    _add_stream(k_stream_misc_info, k_misc_info_size, out.rva());
    out.put(b, sizeof(b));
}

void _write_exception(dump_out& out, const MINIDUMP_EXCEPTION_INFORMATION& exception) {
    uint8_t b[k_exception_stream_size] = {};
    _put32(b, 0, exception.ThreadId);
    const EXCEPTION_POINTERS* ep = exception.ExceptionPointers;
    if (ep && ep->ExceptionRecord) {
        _put32(b, 8, ep->ExceptionRecord->ExceptionCode);
        _put32(b, 12, ep->ExceptionRecord->ExceptionFlags);
        _put64(b, 24, reinterpret_cast<uint64_t>(ep->ExceptionRecord->ExceptionAddress));
    }
    // The exception's thread is the first slot (see _collect_threads).
    const thread_slot& s = g_dump.threads[0];
    if (g_dump.thread_count.load() > 0 && s.tid.load() == exception.ThreadId) {
        _put32(b, 160, k_context_size);
        _put32(b, 164, s.context_rva);
    }
    out.align(4);
    _add_stream(k_stream_exception, k_exception_stream_size, out.rva());
    out.put(b, sizeof(b));
}

// The GNU build id of the ELF file mapped at base, read from its notes.
void _read_build_id(const int pipe_fds[2], module_entry& m) {
    m.build_id_size = 0;
    Elf64_Ehdr eh;
    if (!_safe_copy(pipe_fds, &eh, m.base, sizeof(eh))) return;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 64)
        return;
    Elf64_Phdr* ph = reinterpret_cast<Elf64_Phdr*>(g_dump.scratch);
    if (!_safe_copy(pipe_fds, ph, m.base + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr))) return;
    uint64_t first_vaddr = UINT64_MAX;
    for (int i = 0; i < eh.e_phnum; ++i)
        if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr < first_vaddr) first_vaddr = ph[i].p_vaddr;
    if (first_vaddr == UINT64_MAX) return;
    first_vaddr &= ~static_cast<uint64_t>(4095);
    uint8_t* note = g_dump.scratch + 4096;
    for (int i = 0; i < eh.e_phnum; ++i) {
        if (ph[i].p_type != PT_NOTE) continue;
        size_t size = ph[i].p_memsz < 4096 ? ph[i].p_memsz : 4096;
        if (!_safe_copy(pipe_fds, note, m.base + ph[i].p_vaddr - first_vaddr, size)) continue;
        for (size_t at = 0; at + 12 <= size;) {
            uint32_t namesz = _get32(note, at), descsz = _get32(note, at + 4), type = _get32(note, at + 8);
            size_t name_at = at + 12;
            size_t desc_at = name_at + ((namesz + 3) & ~3u);
            size_t next = desc_at + ((descsz + 3) & ~3u);
            if (next > size || next <= at) break;
            if (type == NT_GNU_BUILD_ID && namesz == 4 && std::memcmp(note + name_at, "GNU", 4) == 0 &&
                descsz > 0 && descsz <= k_max_build_id) {
                std::memcpy(m.build_id, note + desc_at, descsz);
                m.build_id_size = descsz;
                return;
            }
            at = next;
        }
    }
}

// The modules: each file mapped from its start (offset 0) whose consecutive
// mappings include code. Data files the process maps (fonts, locales) have
// no code and are left out.
void _find_modules() {
    g_dump.module_count = 0;
    for (size_t i = 0; i < g_dump.map_count && g_dump.module_count < k_max_modules;) {
        const map_entry& first = g_dump.maps[i];
        size_t j = i + 1;
        if (first.name == k_no_name || g_dump.names[first.name] != '/' || first.offset != 0) {
            i = j;
            continue;
        }
        bool code = first.executable;
        uint64_t end = first.end;
        for (; j < g_dump.map_count && g_dump.maps[j].name == first.name; ++j) {
            code = code || g_dump.maps[j].executable;
            end = g_dump.maps[j].end;
        }
        if (code) {
            module_entry& m = g_dump.modules[g_dump.module_count++];
            m.base = first.start;
            m.end = end;
            m.name = first.name;
        }
        i = j;
    }
}

void _write_modules(dump_out& out) {
    _find_modules();
    int pipe_fds[2] = {-1, -1};
    if (::pipe(pipe_fds) != 0) pipe_fds[0] = pipe_fds[1] = -1;
    for (size_t i = 0; i < g_dump.module_count; ++i) {
        module_entry& m = g_dump.modules[i];
        _read_build_id(pipe_fds, m);
        out.align(4);
        m.name_rva = out.rva();
        _put_string(out, g_dump.names + m.name);
        m.cv_rva = 0;
        m.cv_size = 0;
        if (m.build_id_size > 0) {
            out.align(4);
            m.cv_rva = out.rva();
            out.put(&k_cv_elf_signature, 4);
            out.put(m.build_id, m.build_id_size);
            m.cv_size = 4 + m.build_id_size;
        }
    }
    if (pipe_fds[0] >= 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    out.align(4);
    const uint32_t rva = out.rva();
    uint32_t n32 = static_cast<uint32_t>(g_dump.module_count);
    out.put(&n32, 4);
    for (size_t i = 0; i < g_dump.module_count; ++i) {
        const module_entry& m = g_dump.modules[i];
        uint8_t b[k_module_size] = {};
        _put64(b, 0, m.base);
        const uint64_t size = m.end - m.base;
        _put32(b, 8, static_cast<uint32_t>(size > 0xffffffffULL ? 0xffffffffULL : size));
        _put32(b, 20, m.name_rva);
        _put32(b, 76, m.cv_size);
        _put32(b, 80, m.cv_rva);
        out.put(b, sizeof(b));
    }
    _add_stream(k_stream_module_list, 4 + n32 * k_module_size, rva);
}

// A /proc file's text as a stream of its own.
void _write_proc_file(dump_out& out, const char* path, uint32_t type) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    out.align(4);
    const uint32_t rva = out.rva();
    uint64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd, g_dump.scratch, k_scratch);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.put(g_dump.scratch, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    ::close(fd);
    _add_stream(type, static_cast<uint32_t>(size), rva);
}

void _write_header(dump_out& out, uint32_t dir_rva) {
    uint8_t h[k_header_size] = {};
    _put32(h, 0, k_signature);
    _put32(h, 4, k_version);
    _put32(h, 8, g_dump.streams);
    _put32(h, 12, dir_rva);
    _put32(h, 20, static_cast<uint32_t>(::time(nullptr)));
    _put64(h, 24, MiniDumpNormal);
    if (::lseek(out.fd, 0, SEEK_SET) != 0) return out.fail(errno);
    if (!crash_detail::write_all(out.fd, h, sizeof(h))) out.fail(errno);
}

}  // namespace

namespace crash_detail {

void reserve_minidump_memory() {
    // Touch every page now, so a crash under memory pressure finds them in
    // place. Nothing runs a dump yet, so writing the zeros back is harmless.
    volatile char* p = reinterpret_cast<volatile char*>(&g_dump);
    for (size_t i = 0; i < sizeof(g_dump); i += 4096) p[i] = p[i];
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    g_processors.store(n > 0 ? static_cast<int>(n) : 0);
    _install_capture_handler();
}

}  // namespace crash_detail

BOOL MiniDumpWriteDump(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE type,
                       const MINIDUMP_EXCEPTION_INFORMATION* exception, const void* user_streams,
                       const void* callback) {
    if (process != GetCurrentProcess() || pid != static_cast<DWORD>(::getpid()) || type != MiniDumpNormal ||
        user_streams || callback) {
        errno = EINVAL;
        return 0;
    }
    const int fd = handle_fd(file);
    if (fd < 0) {
        errno = EBADF;
        return 0;
    }
    int idle = 0;
    if (!g_busy.compare_exchange_strong(idle, 1)) {
        errno = EBUSY;
        return 0;
    }
    _install_capture_handler();
    dump_out out{fd, 0, true, 0};
    g_dump.streams = 0;
    _collect_threads(exception, thread_id());
    _read_maps();  // while the other threads answer
    _wait_for_answers();
    if (::lseek(fd, 0, SEEK_SET) != 0) out.fail(errno);
    out.zeros(k_header_size);
    _write_system_info(out);
    _write_misc_info(out);
    _write_threads(out);
    _release_threads();
    if (exception) _write_exception(out, *exception);
    _write_modules(out);
    _write_proc_file(out, "/proc/self/maps", k_stream_linux_maps);
    _write_proc_file(out, "/proc/self/status", k_stream_linux_proc_status);
    _write_proc_file(out, "/proc/self/cmdline", k_stream_linux_cmd_line);
    out.align(4);
    const uint32_t dir_rva = out.rva();
    out.put(g_dump.dir, g_dump.streams * k_dir_entry_size);
    if (out.ok) _write_header(out, dir_rva);
    g_busy.store(0);
    if (!out.ok) {
        errno = out.err;
        return 0;
    }
    return 1;
}

}  // namespace kvwin
