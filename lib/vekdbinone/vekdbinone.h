#pragma once
// The null database interface: it never opens, and every data operation
// refuses with -1 and one log line, so the system runs without a database.
#include "vekdbi/vekdbi.h"

namespace vekcppbase {

class vekdbinone : public vekdbi {
public:
    vekdbinone() = default;
    ~vekdbinone() override;

    int open() override;
    void close() override;
    int execute(const std::string& sql) override;
    int query(const std::string& sql, uint64_t& rows, uint32_t& fields) override;
    int transaction(int action) override;
    int move(uint64_t row) override;
    int get_field_value(const char* field, std::string& value) override;
    int get_field_value(const char* field, uint64_t& value) override;
    int get_field_value(const char* field, void* buf, uint32_t bufsize, uint32_t* len) override;
    int get_field_value(const char* field, int64_t& value) override;
    int get_field_value(const char* field, double& value) override;
    int get_field_value(const char* field, uint32_t& value) override;
    int get_field_value(const char* field, int32_t& value) override;
    // Built on the 32-bit integer form: true for a non-zero value.
    int get_field_value(const char* field, bool& value) override;
    int thread_init() override;
    void thread_uninit() override;

    virtual int class_init();
    virtual void class_uninit();

    // Set by class_init, cleared by class_uninit (under vekdbi::m_class_lock).
    static bool m_inited;
};

// The factory: a new closed null interface, or null when allocation fails.
// Same signature as a database-interface library's "vekdbi_create" entry.
vekdbi* vekdbinone_create();

}  // namespace vekcppbase
