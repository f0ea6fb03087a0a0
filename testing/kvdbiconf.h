#pragma once
// A filled database connection record and a field-by-field comparison, for
// the tests of the records and of the service configurations that embed them.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "vekdbi/vekdbi.h"

namespace kvtesting {

// Every field set, none to its default.
inline vekcppbase::dbi_conf sample_dbi_conf(const std::string& name, uint16_t port = 3306) {
    vekcppbase::dbi_conf c;
    c.name = name;
    c.component = {"dbi.none", "vekcppbase.dbinone.dll", "note"};
    c.host = "127.0.0.1";
    c.port = port;
    c.text1 = "t1";
    c.text2 = "t2";
    c.text3 = "t3";
    c.charset = "gbk";
    c.number1 = 4;
    c.number2 = 5;
    c.text4 = "t4";
    return c;
}

inline void expect_dbi_conf_eq(const vekcppbase::dbi_conf& a, const vekcppbase::dbi_conf& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.component.name, b.component.name);
    EXPECT_EQ(a.component.library, b.component.library);
    EXPECT_EQ(a.component.note, b.component.note);
    EXPECT_EQ(a.host, b.host);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.text1, b.text1);
    EXPECT_EQ(a.text2, b.text2);
    EXPECT_EQ(a.text3, b.text3);
    EXPECT_EQ(a.charset, b.charset);
    EXPECT_EQ(a.number1, b.number1);
    EXPECT_EQ(a.number2, b.number2);
    EXPECT_EQ(a.text4, b.text4);
}

}  // namespace kvtesting
