/*
 * Defines the process-wide class lock and registry, and copies connection records field by field,
 * with the copy constructor going through the same assignment.
 */
#include "vekdbi/vekdbi.h"

namespace vekcppbase {

std::recursive_mutex vekdbi::m_class_lock;
std::map<std::string, dbi_conf> vekdbi::m_conf_map;

// The members are default-constructed first and then overwritten by operator=.
dbi_conf::dbi_conf(const dbi_conf& other) { *this = other; }

dbi_conf& dbi_conf::operator=(const dbi_conf& other) {
    if (this == &other) return *this;
    name = other.name;
    component = other.component;
    host = other.host;
    port = other.port;
    text1 = other.text1;
    text2 = other.text2;
    text3 = other.text3;
    charset = other.charset;
    number1 = other.number1;
    number2 = other.number2;
    text4 = other.text4;
    return *this;
}

vekdbi::~vekdbi() = default;

}  // namespace vekcppbase
