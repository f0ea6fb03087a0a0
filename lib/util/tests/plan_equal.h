#pragma once
// A plan has no equality of its own: tests compare two plans field by field
// and step by step, so that a failure names the field that differs.
#include <gtest/gtest.h>

#include "util/util_test_project.h"

namespace kvtesting {

inline void expect_same_plan(const kelvadorin::test_project& a, const kelvadorin::test_project& b) {
    EXPECT_EQ(a.basic.name, b.basic.name);
    EXPECT_EQ(a.basic.ctime, b.basic.ctime);
    EXPECT_EQ(a.basic.mtime, b.basic.mtime);
    EXPECT_EQ(a.service.ipaddr, b.service.ipaddr);
    EXPECT_EQ(a.service.port, b.service.port);
    EXPECT_EQ(a.option.protocol, b.option.protocol);
    EXPECT_EQ(a.option.concurrent, b.option.concurrent);
    EXPECT_EQ(a.option.tmode, b.option.tmode);
    EXPECT_EQ(a.option.tvalue, b.option.tvalue);
    ASSERT_EQ(a.dataflow.size(), b.dataflow.size());
    for (size_t i = 0; i < a.dataflow.size(); ++i) EXPECT_TRUE(a.dataflow[i] == b.dataflow[i]) << "step " << i;
}

}  // namespace kvtesting
