/*
 * Checks the connection record and the registry: a default record has empty text and zero numbers,
 * copying by constructor or by assignment carries every field, assigning a record to itself leaves
 * it unchanged, and adding a record under a name already in the registry keeps the record stored
 * first.
 */
#include "vekdbi/vekdbi.h"

#include <gtest/gtest.h>

#include "testing/kvdbiconf.h"

using vekcppbase::dbi_conf;
using vekcppbase::vekdbi;

namespace {

TEST(DbiConf, StartsEmpty) {
    dbi_conf c;
    kvtesting::expect_dbi_conf_eq(c, dbi_conf());
    EXPECT_EQ(c.name, "");
    EXPECT_EQ(c.component.library, "");
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.number1, 0u);
    EXPECT_EQ(c.number2, 0u);
}

TEST(DbiConf, CopiesEveryFieldAndSurvivesSelfAssignment) {
    const dbi_conf original = kvtesting::sample_dbi_conf("db.none");
    dbi_conf copy;
    copy = original;
    kvtesting::expect_dbi_conf_eq(copy, original);
    dbi_conf constructed(original);
    kvtesting::expect_dbi_conf_eq(constructed, original);

    // Assigning through a reference to the same object takes the this == &other early return in
    // operator=; the record must come out equal to the original.
    dbi_conf& alias = copy;
    copy = alias;
    kvtesting::expect_dbi_conf_eq(copy, original);
}

TEST(DbiRegistry, AddingUnderAPresentNameKeepsThePresentRecord) {
    // m_conf_map is static and shared by the whole process, so it is cleared before and after this
    // test to keep entries from leaking between tests.
    vekdbi::m_conf_map.clear();
    EXPECT_TRUE(vekdbi::m_conf_map.emplace("db.none", kvtesting::sample_dbi_conf("db.none")).second);
    dbi_conf other = kvtesting::sample_dbi_conf("db.none");
    other.host = "10.0.0.1";
    EXPECT_FALSE(vekdbi::m_conf_map.emplace("db.none", other).second);
    EXPECT_EQ(vekdbi::m_conf_map.at("db.none").host, "127.0.0.1");
    vekdbi::m_conf_map.clear();
}

}  // namespace
