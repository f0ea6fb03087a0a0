#pragma once
// Field-by-field comparison of database connection records, for the tests
// of the records and of the service configurations that embed them.
#include <gtest/gtest.h>

#include "vekdbi/vekdbi.h"

namespace kvtesting {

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
