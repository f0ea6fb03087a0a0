#pragma once
// The database interface every network service and dispatcher worker holds
// (a remote and a local one), the connection record each interface carries,
// and the process-wide registry of connection records by database name.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vekcppbase {

// The interface component of a database record: its id, the library loaded
// for it when no factory is registered, and a note.
struct dbi_component {
    std::string name;
    std::string library;
    std::string note;
};

// One database connection record. text1..text3, number1, number2 and text4
// are carried and copied; nothing in the system reads them.
struct dbi_conf {
    std::string name;  // key in vekdbi::m_conf_map
    dbi_component component;
    std::string host;
    uint16_t port = 0;
    std::string text1;
    std::string text2;
    std::string text3;
    std::string charset;
    uint32_t number1 = 0;
    uint32_t number2 = 0;
    std::string text4;

    dbi_conf() = default;
    dbi_conf(const dbi_conf& other);
    // Field by field, in declaration order; assigning to itself changes nothing.
    dbi_conf& operator=(const dbi_conf& other);
};

// Abstract database interface. The virtual operations below are declared in
// their fixed slot order (destructor first); implementations keep that order.
//
// Argument types of the data operations, for implementations:
//   field      the field's name (const char*)
//   execute    (sql text)
//   query      (sql text, row count out, field count out)
//   transaction(action: 0 begin, 1 commit, 2 rollback)
//   move       (row index to go to)
//   get_field_value, one form per out type: text, u64, raw bytes
//              (buffer, its size, length written out), i64, double, u32,
//              i32, bool.
class vekdbi {
public:
    vekdbi() = default;
    vekdbi(const vekdbi&) = delete;
    vekdbi& operator=(const vekdbi&) = delete;

    virtual ~vekdbi();                                                                  // 0
    virtual int open() = 0;                                                             // 1
    virtual void close() = 0;                                                           // 2
    virtual int execute(const std::string& sql) = 0;                                    // 3
    virtual int query(const std::string& sql, uint64_t& rows, uint32_t& fields) = 0;    // 4
    virtual int transaction(int action) = 0;                                            // 5
    virtual int move(uint64_t row) = 0;                                                 // 6
    virtual int get_field_value(const char* field, std::string& value) = 0;             // 7
    virtual int get_field_value(const char* field, uint64_t& value) = 0;                // 8
    virtual int get_field_value(const char* field, void* buf, uint32_t bufsize,
                                uint32_t* len) = 0;                                     // 9
    virtual int get_field_value(const char* field, int64_t& value) = 0;                 // 10
    virtual int get_field_value(const char* field, double& value) = 0;                  // 11
    virtual int get_field_value(const char* field, uint32_t& value) = 0;                // 12
    virtual int get_field_value(const char* field, int32_t& value) = 0;                 // 13
    virtual int get_field_value(const char* field, bool& value) = 0;                    // 14
    // Called on the thread that will use the interface, before its first use.
    virtual int thread_init() = 0;                                                      // 15
    // Called when that use ends.
    virtual void thread_uninit() = 0;                                                   // 16

    // For implementations that serialise the use of their connection.
    std::recursive_mutex m_lock;
    bool m_opened = false;
    bool m_reserved = false;
    // Replaced by a dispatcher worker with the registry's record at its start
    // (that worker only).
    dbi_conf m_conf;

    // One lock for the process, shared by all interfaces (any thread).
    static std::recursive_mutex m_class_lock;
    // Database name to record. Written only during start-up, before any
    // worker exists; afterwards only read (workers copy records out of it).
    static std::map<std::string, dbi_conf> m_conf_map;
};

}  // namespace vekcppbase
