/*
 * Parses minidump bytes into plain fields that tests can compare. It reads the header first, then
 * walks the stream directory, and for each known stream type fills the matching fields. The
 * constructor does all the work. Any read past the end or any layout mismatch throws, and the
 * throw is turned into error. Fields read before the failure keep their values, and the rest keep
 * their defaults. Other stream types are only recorded in stream_types. stack_of and the reads are
 * offsets into the object's own copy of the bytes.
 */
#pragma once
// A reader of minidump files for the tests, written from the file format
// (not from the writer), so that it catches the writer's layout mistakes.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvwintest {

// One thread-list entry. The context fields stay zero when the entry's context size is 0.
struct md_thread {
    uint32_t tid = 0;
    uint64_t stack_start = 0;
    uint32_t stack_size = 0;
    uint32_t stack_rva = 0;
    uint32_t context_size = 0;
    uint32_t context_flags = 0;
    uint64_t rip = 0;
    uint64_t rsp = 0;
};

// cv_signature holds the first four bytes of the CodeView record, and build_id holds its remaining
// bytes as lowercase hex. Both stay empty when the record is shorter than 4 bytes.
struct md_module {
    uint64_t base = 0;
    uint32_t size = 0;
    std::string name;
    uint32_t cv_signature = 0;
    std::string build_id;  // hex
};

struct minidump {
    // These are the stream types read() switches on. linux_proc_status and linux_cmd_line are
    // never parsed, so they show up only through has_stream.
    static const uint32_t thread_list = 3, module_list = 4, memory_list = 5, exception = 6, system_info = 7,
                          misc_info = 15, linux_proc_status = 0x47670004, linux_cmd_line = 0x47670006,
                          linux_maps = 0x47670009;

    std::string error;  // empty when the whole file was read
    uint32_t signature = 0;
    uint32_t version = 0;
    std::vector<uint32_t> stream_types;
    uint16_t arch = 0;
    uint32_t platform = 0;
    uint32_t pid = 0;
    std::vector<md_thread> threads;
    // Only each range's start and size are kept, not its bytes.
    std::vector<std::pair<uint64_t, uint32_t>> memory;  // start, size
    bool has_exception = false;
    // The exception fields are set only when an exception stream is present, as has_exception
    // shows.
    uint32_t exception_tid = 0;
    uint32_t exception_code = 0;
    uint32_t exception_flags = 0;
    uint64_t exception_address = 0;
    uint64_t exception_context_rip = 0;
    std::vector<md_module> modules;
    std::string maps;

    // Does a linear search. A type that appears twice in the directory is recorded twice, and its
    // stream is parsed twice.
    bool has_stream(uint32_t type) const {
        for (uint32_t t : stream_types)
            if (t == type) return true;
        return false;
    }
    // Returns the first thread with that id. The pointer points into threads and stays valid as
    // long as threads is not changed.
    const md_thread* thread(uint32_t tid) const {
        for (const md_thread& t : threads)
            if (t.tid == tid) return &t;
        return nullptr;
    }
    // Compares the decoded UTF-8 name exactly. There is no case folding and no path normalising.
    const md_module* module_named(const std::string& path) const {
        for (const md_module& m : modules)
            if (m.name == path) return &m;
        return nullptr;
    }
    // The stack bytes of a thread as stored in the file.
    std::string stack_of(const md_thread& t) const { return m_data.substr(t.stack_rva, t.stack_size); }

    // m_data is set before read() runs, so every offset refers to this object's own bytes.
    explicit minidump(const std::string& data) : m_data(data) {
        try {
            read();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }

private:
    std::string m_data;

    template <typename T>
    T get(uint64_t at) const {
        // The second test catches at + sizeof(T) wrapping past 2^64. For example, with 10 bytes of
        // data, get<uint32_t>(8) needs byte 12 and throws.
        if (at + sizeof(T) > m_data.size() || at + sizeof(T) < at) throw std::out_of_range("read past the end");
        T v;
        // memcpy reads from any offset without alignment faults and takes the value in the host's
        // byte order.
        std::memcpy(&v, m_data.data() + at, sizeof(T));
        return v;
    }
    std::string string_at(uint32_t rva) const {
        // The string is a 32-bit byte count followed by that many bytes of 16-bit units. Each unit
        // becomes UTF-8 on its own, and surrogate pairs are not combined.
        uint32_t bytes = get<uint32_t>(rva);
        std::string out;
        for (uint32_t i = 0; i < bytes; i += 2) {
            uint32_t u = get<uint16_t>(rva + 4 + i);
            // For example, 0x41 gives 'A', 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
            if (u < 0x80) {
                out += static_cast<char>(u);
            } else if (u < 0x800) {
                out += static_cast<char>(0xc0 | (u >> 6));
                out += static_cast<char>(0x80 | (u & 0x3f));
            } else {
                out += static_cast<char>(0xe0 | (u >> 12));
                out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (u & 0x3f));
            }
        }
        // A 16-bit zero must directly follow the counted bytes, otherwise the whole read fails.
        if (get<uint16_t>(rva + 4 + bytes) != 0) throw std::runtime_error("string without its NUL");
        return out;
    }
    // The entry count of a list stream (a count, then fixed-size entries),
    // checked against the stream's size.
    uint32_t list_count(uint32_t rva, uint32_t size, uint32_t entry_size, const char* what) const {
        // The stream must hold exactly a 4-byte count plus n entries. With 48-byte entries and n =
        // 2, size must be 100. The 64-bit multiply keeps a huge n from wrapping to a matching
        // size.
        const uint32_t n = get<uint32_t>(rva);
        if (4 + static_cast<uint64_t>(entry_size) * n != size) throw std::runtime_error(std::string(what) + " size");
        return n;
    }
    void read_context(uint32_t size, uint32_t rva, md_thread* t, uint64_t* rip) const {
        // A size of 0 means no context, so all outputs keep their defaults.
        if (size == 0) return;
        // Only this one size is accepted. Flags, ip and sp come from fixed offsets inside it. t
        // receives all of them, while rip receives only the ip.
        if (size != 1232) throw std::runtime_error("context is not the AMD64 size");
        uint32_t flags = get<uint32_t>(rva + 0x30);
        uint64_t ip = get<uint64_t>(rva + 0xf8);
        if (t) {
            t->context_size = size;
            t->context_flags = flags;
            t->rip = ip;
            t->rsp = get<uint64_t>(rva + 0x98);
        }
        if (rip) *rip = ip;
    }
    void read() {
        // Header layout: signature at 0, version at 4, stream count at 8, directory rva at 12.
        // Signature and version are stored but not checked.
        signature = get<uint32_t>(0);
        version = get<uint32_t>(4);
        const uint32_t count = get<uint32_t>(8), dir = get<uint32_t>(12);
        for (uint32_t i = 0; i < count; ++i) {
            // Each directory entry is 12 bytes: type, size, rva.
            const uint32_t type = get<uint32_t>(dir + 12 * i), size = get<uint32_t>(dir + 12 * i + 4),
                           rva = get<uint32_t>(dir + 12 * i + 8);
            // The 64-bit add keeps rva + size from wrapping. Every stream is bounds-checked before
            // it is parsed.
            if (static_cast<uint64_t>(rva) + size > m_data.size()) throw std::out_of_range("stream past the end");
            stream_types.push_back(type);
            switch (type) {
            case system_info:
                arch = get<uint16_t>(rva);
                platform = get<uint32_t>(rva + 20);
                // The string is decoded only to prove it is well formed, and the result is thrown
                // away.
                string_at(get<uint32_t>(rva + 24));
                break;
            case misc_info:
                // The pid is read only when bit 0 of the flags is set. Otherwise it stays 0.
                if (get<uint32_t>(rva + 4) & 1) pid = get<uint32_t>(rva + 8);
                break;
            case thread_list: {
                const uint32_t n = list_count(rva, size, 48, "thread list");
                for (uint32_t k = 0; k < n; ++k) {
                    // Entries follow the 4-byte count. For example, k = 1 starts at rva + 52.
                    const uint32_t e = rva + 4 + 48 * k;
                    md_thread t;
                    t.tid = get<uint32_t>(e);
                    t.stack_start = get<uint64_t>(e + 24);
                    t.stack_size = get<uint32_t>(e + 32);
                    t.stack_rva = get<uint32_t>(e + 36);
                    // Checking the stack range here means stack_of always returns the full stored
                    // stack.
                    if (static_cast<uint64_t>(t.stack_rva) + t.stack_size > m_data.size())
                        throw std::out_of_range("stack past the end");
                    // The context's size is at +40 and its rva at +44 within the entry.
                    read_context(get<uint32_t>(e + 40), get<uint32_t>(e + 44), &t, nullptr);
                    threads.push_back(t);
                }
                break;
            }
            case memory_list: {
                const uint32_t n = list_count(rva, size, 16, "memory list");
                for (uint32_t k = 0; k < n; ++k)
                    memory.emplace_back(get<uint64_t>(rva + 4 + 16 * k), get<uint32_t>(rva + 4 + 16 * k + 8));
                break;
            }
            case exception:
                if (size != 168) throw std::runtime_error("exception stream size");
                has_exception = true;
                exception_tid = get<uint32_t>(rva);
                exception_code = get<uint32_t>(rva + 8);
                exception_flags = get<uint32_t>(rva + 12);
                exception_address = get<uint64_t>(rva + 24);
                // The context descriptor sits at the end of the fixed-size stream, and only its ip
                // is kept.
                read_context(get<uint32_t>(rva + 160), get<uint32_t>(rva + 164), nullptr, &exception_context_rip);
                break;
            case module_list: {
                const uint32_t n = list_count(rva, size, 108, "module list");
                for (uint32_t k = 0; k < n; ++k) {
                    const uint32_t e = rva + 4 + 108 * k;
                    md_module m;
                    m.base = get<uint64_t>(e);
                    m.size = get<uint32_t>(e + 8);
                    m.name = string_at(get<uint32_t>(e + 20));
                    const uint32_t cv_size = get<uint32_t>(e + 76), cv_rva = get<uint32_t>(e + 80);
                    // For example, a record size of 24 gives the signature plus 20 bytes, which is
                    // 40 hex characters of build_id.
                    if (cv_size >= 4) {
                        m.cv_signature = get<uint32_t>(cv_rva);
                        static const char hex[] = "0123456789abcdef";
                        for (uint32_t b = 4; b < cv_size; ++b) {
                            uint8_t v = get<uint8_t>(cv_rva + b);
                            m.build_id += hex[v >> 4];
                            m.build_id += hex[v & 15];
                        }
                    }
                    modules.push_back(m);
                }
                break;
            }
            case linux_maps:
                // The maps stream is kept as raw bytes.
                maps = m_data.substr(rva, size);
                break;
            default:
                break;
            }
        }
    }
};

}  // namespace kvwintest
