/*
 * Implements the null interface. open logs, closes and fails. Every data operation goes through
 * _not_opened, which logs one line under the operation's name and returns -1 without touching the
 * out-parameters. The bool form is built on the 32-bit integer form. The thread and class hooks
 * all pass through the process-wide class lock from vekdbi.
 */
#include "vekdbinone/vekdbinone.h"

#include <new>

#include "vekdbglog/vekdbglog.h"

namespace vekcppbase {

bool vekdbinone::m_inited = false;

namespace {
// Every data operation of the null interface refuses the same way.
int _not_opened(const char* func) {
    // func is the qualified name that the log line is recorded under, so callers pass their own
    // name.
    VEK_LOG(func, "database has not been opened");
    return -1;
}
}  // namespace

vekdbinone::~vekdbinone() { m_opened = false; }

int vekdbinone::open() {
    VEK_LOG("vekcppbase::vekdbinone::open", "it's error to enter here, the api is not open");
    // Closing clears m_opened, so open never leaves the interface marked as open.
    this->close();
    return -1;
}

void vekdbinone::close() { m_opened = false; }

int vekdbinone::execute(const std::string&) { return _not_opened("vekcppbase::vekdbinone::execute"); }

int vekdbinone::query(const std::string&, uint64_t&, uint32_t&) {
    return _not_opened("vekcppbase::vekdbinone::query");
}

int vekdbinone::transaction(int) { return _not_opened("vekcppbase::vekdbinone::transaction"); }

int vekdbinone::move(uint64_t) { return _not_opened("vekcppbase::vekdbinone::move"); }

int vekdbinone::get_field_value(const char*, std::string&) {
    return _not_opened("vekcppbase::vekdbinone::get_field_value");
}

int vekdbinone::get_field_value(const char*, uint64_t&) {
    return _not_opened("vekcppbase::vekdbinone::get_field_value");
}

int vekdbinone::get_field_value(const char*, void*, uint32_t, uint32_t*) {
    return _not_opened("vekcppbase::vekdbinone::get_field_value");
}

int vekdbinone::get_field_value(const char*, int64_t&) {
    return _not_opened("vekcppbase::vekdbinone::get_field_value");
}

int vekdbinone::get_field_value(const char*, double&) {
    return _not_opened("vekcppbase::vekdbinone::get_field_value");
}

int vekdbinone::get_field_value(const char*, uint32_t&) {
    return _not_opened("vekcppbase::vekdbinone::get_field_value");
}

int vekdbinone::get_field_value(const char*, int32_t&) {
    return _not_opened("vekcppbase::vekdbinone::get_field_value");
}

int vekdbinone::get_field_value(const char* field, bool& value) {
    int32_t number = 0;
    // For the null interface the 32-bit integer form always returns -1, so this branch is always
    // taken: two log lines, and value is left untouched.
    if (this->get_field_value(field, number) != 0) {
        VEK_LOG("vekcppbase::vekdbinone::get_field_value", "this->get_field_value failed");
        return -1;
    }
    // Any non-zero integer, such as 5 or -1, reads as true; only 0 reads as false.
    value = (number != 0);
    return 0;
}

int vekdbinone::thread_init() {
    // Passing through the class lock lines every worker's start up behind
    // whoever holds it.
    std::lock_guard<std::recursive_mutex> guard(m_class_lock);
    return 0;
}

// Only takes and drops the class lock, so it waits for whoever holds it at the time.
void vekdbinone::thread_uninit() { std::lock_guard<std::recursive_mutex> guard(m_class_lock); }

int vekdbinone::class_init() {
    std::lock_guard<std::recursive_mutex> guard(m_class_lock);
    // Under the class lock; repeated calls leave the flag true and still return 0.
    if (!m_inited) m_inited = true;
    return 0;
}

void vekdbinone::class_uninit() {
    std::lock_guard<std::recursive_mutex> guard(m_class_lock);
    if (m_inited) m_inited = false;
}

// nothrow new gives null instead of throwing when allocation fails, matching the factory's
// contract.
vekdbi* vekdbinone_create() { return new (std::nothrow) vekdbinone(); }

}  // namespace vekcppbase
