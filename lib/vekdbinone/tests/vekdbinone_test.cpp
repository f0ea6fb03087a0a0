/*
 * Exercises the null interface through its vekdbi base, as callers hold it. The factory's object
 * starts closed with an empty record, and open fails and logs on every call. Every data operation
 * returns -1, logs one line under its own name and leaves its out-parameters as they were. The
 * bool form logs a second line of its own, and nothing reaches a current logger created for the
 * test. The thread hooks work from many threads at once, and class_init and class_uninit toggle
 * the shared static flag.
 */
#include "vekdbinone/vekdbinone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/kvlogreader.h"

using vekcppbase::vekdbi;
using vekcppbase::vekdbinone;

namespace {

// The message _not_opened logs for every refused data operation.
const char* const k_not_opened = "database has not been opened";

// Holding the factory's result in a unique_ptr deletes it through the virtual destructor of
// vekdbi.
std::unique_ptr<vekdbi> make() { return std::unique_ptr<vekdbi>(vekcppbase::vekdbinone_create()); }

TEST(Vekdbinone, FactoryGivesAClosedInterfaceWithAnEmptyRecord) {
    auto db = make();
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(db->m_opened);
    EXPECT_FALSE(db->m_reserved);
    EXPECT_EQ(db->m_conf.name, "");
}

TEST(Vekdbinone, OpenRefusesEveryTime) {
    kvtesting::log_capture log;
    auto db = make();
    // open keeps nothing from a failed call, so each of the two calls returns -1 and logs its own
    // line, giving two lines in all.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(db->open(), -1);
        EXPECT_FALSE(db->m_opened);
    }
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log.has("vekcppbase::vekdbinone::open", "it's error to enter here, the api is not open"));
}

// Each data operation with out-parameters preset to values it must not touch.
struct data_op {
    const char* func;
    std::function<int(vekdbi&)> call;
};

// The bool form is left out here because it logs two lines and is checked on its own below.
TEST(Vekdbinone, DataOperationsRefuseWithOneLineAndTouchNothing) {
    std::string text = "keep";
    uint64_t rows = 7, u64 = 7;
    uint32_t fields = 7, u32 = 7, len = 7;
    int64_t i64 = 7;
    int32_t i32 = 7;
    double d = 7.5;
    char buf[4] = {'k', 'e', 'e', 'p'};
    // Every out-parameter starts at 7, 7.5 or "keep", so any write by a refused operation shows up
    // in the checks at the end.
    const std::vector<data_op> ops = {
        {"vekcppbase::vekdbinone::execute", [](vekdbi& db) { return db.execute("select 1"); }},
        {"vekcppbase::vekdbinone::query", [&](vekdbi& db) { return db.query("select 1", rows, fields); }},
        {"vekcppbase::vekdbinone::transaction", [](vekdbi& db) { return db.transaction(0); }},
        {"vekcppbase::vekdbinone::move", [](vekdbi& db) { return db.move(3); }},
        {"vekcppbase::vekdbinone::get_field_value", [&](vekdbi& db) { return db.get_field_value("f", text); }},
        {"vekcppbase::vekdbinone::get_field_value", [&](vekdbi& db) { return db.get_field_value("f", u64); }},
        {"vekcppbase::vekdbinone::get_field_value",
         [&](vekdbi& db) { return db.get_field_value("f", buf, sizeof(buf), &len); }},
        {"vekcppbase::vekdbinone::get_field_value", [&](vekdbi& db) { return db.get_field_value("f", i64); }},
        {"vekcppbase::vekdbinone::get_field_value", [&](vekdbi& db) { return db.get_field_value("f", d); }},
        {"vekcppbase::vekdbinone::get_field_value", [&](vekdbi& db) { return db.get_field_value("f", u32); }},
        {"vekcppbase::vekdbinone::get_field_value", [&](vekdbi& db) { return db.get_field_value("f", i32); }},
    };
    auto db = make();
    for (const auto& op : ops) {
        // A fresh capture for each operation, so each one must log exactly one line, naming that
        // operation.
        kvtesting::log_capture log;
        EXPECT_EQ(op.call(*db), -1) << op.func;
        ASSERT_EQ(log.size(), 1u) << op.func;
        EXPECT_TRUE(log.has(op.func, k_not_opened)) << op.func;
    }
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(rows, 7u);
    EXPECT_EQ(fields, 7u);
    EXPECT_EQ(u64, 7u);
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(i64, 7);
    EXPECT_EQ(i32, 7);
    EXPECT_EQ(d, 7.5);
    EXPECT_EQ(std::string(buf, 4), "keep");
}

// The bool form calls the 32-bit integer form, which logs the not-opened line, and then logs its
// own failure line. Two calls give four lines, with the inner line first, and the bool keeps
// whichever value it started with.
TEST(Vekdbinone, BoolFormAddsItsOwnLineAndLeavesTheBool) {
    kvtesting::log_capture log;
    auto db = make();
    for (bool start : {false, true}) {
        bool value = start;
        EXPECT_EQ(db->get_field_value("f", value), -1);
        EXPECT_EQ(value, start);
    }
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log.message(0), k_not_opened);
    EXPECT_EQ(log.message(1), "this->get_field_value failed");
    EXPECT_TRUE(log.has("vekcppbase::vekdbinone::get_field_value", "this->get_field_value failed"));
}

// With a default-constructed logger made current, none of the three refusals may add to its
// m_lines. release detaches it before the lines are checked.
TEST(Vekdbinone, NothingIsRecordedWhileLoggingIsOff) {
    vekcppbase::vekdbglog lg;
    vekcppbase::vekdbglog::set_current(&lg);
    auto db = make();
    bool b = false;
    EXPECT_EQ(db->open(), -1);
    EXPECT_EQ(db->execute("x"), -1);
    EXPECT_EQ(db->get_field_value("f", b), -1);
    vekcppbase::vekdbglog::release();
    EXPECT_TRUE(lg.m_lines.empty());
}

// thread_init holds the recursive class lock only for the length of the call, so a second call on
// the same thread returns 0 as well. Eight threads doing 100 rounds each must count 8 × 100 = 800
// successes.
TEST(Vekdbinone, ThreadInitSucceedsFromManyThreadsAndTwiceOnOne) {
    auto db = make();
    EXPECT_EQ(db->thread_init(), 0);
    EXPECT_EQ(db->thread_init(), 0);
    db->thread_uninit();

    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<vekdbi>> dbs;
    for (int i = 0; i < 8; ++i) dbs.push_back(make());
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 100; ++n) {
                if (dbs[i]->thread_init() == 0) ++ok;
                dbs[i]->thread_uninit();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 800);
}

// m_inited is static, so it is shared by every instance. Calling class_uninit on a cleared flag
// leaves it false, and calling class_init twice returns 0 both times and leaves it true.
TEST(Vekdbinone, ClassInitAndUninitToggleTheFlag) {
    vekdbinone db;
    db.class_uninit();
    EXPECT_FALSE(vekdbinone::m_inited);
    db.class_uninit();
    EXPECT_FALSE(vekdbinone::m_inited);
    EXPECT_EQ(db.class_init(), 0);
    EXPECT_EQ(db.class_init(), 0);
    EXPECT_TRUE(vekdbinone::m_inited);
    db.class_uninit();
    EXPECT_FALSE(vekdbinone::m_inited);
}

}  // namespace
