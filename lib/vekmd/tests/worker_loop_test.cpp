// The worker loop through a real service: sessions opened through the
// registry against loopback servers, one worker per session at a time, the
// back-off, the end of a session with its callbacks and module, peers told to
// close, and failures of modules and peers.
#include <gtest/gtest.h>

#include <thread>

#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "veknetsrv/tests/netsrv_fixture.h"
#include "vekntphttp/vekntphttp.h"

using namespace vekcppnet;
using nettest::g_stats;
using kvtesting::wait_until;

namespace {

const char* const k_id = "netsrv.test.loop";

class worker_loop : public ::testing::Test, public nettest::service_test_base {
protected:
    explicit worker_loop(uint32_t circle_limit = 1000000, uint32_t circle_sleep = 50)
        : service_test_base(circle_limit, circle_sleep) {}

    void start(uint32_t workers = 4) {
        ASSERT_EQ(nettest::register_service(m_reg, nettest::test_conf(k_id, 2, workers)), 0);
        ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    }
    veksession* open(uint16_t port, const char* bsid, session_callback connect = nullptr,
                     session_callback finish = nettest::counting_finish(),
                     session_callback close = nettest::counting_close(),
                     veksession* parent = nullptr, bool pclosec = false) {
        return m_reg.create_async_request("127.0.0.1", port, k_id, bsid, "", 0, parent, pclosec,
                                          false, connect, finish, close);
    }
    bool all_released() {
        return wait_until([this] { return nettest::live_sessions(m_reg, k_id) == 0; });
    }
    vekmd* md() { return netsrv_registry.at(k_id).md_instance; }
};

}  // namespace

TEST_F(worker_loop, an_echo_session_ends_once_with_its_callbacks_in_order) {
    start();
    kvtesting::echo_server echo;
    const int n = 8;
    for (int i = 0; i < n; ++i)
        ASSERT_NE(open(echo.port(), nettest::bsid_echo, nettest::counting_connect()), nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == n; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(g_stats().echo_ok.load(), n);
    EXPECT_EQ(g_stats().connect_calls.load(), n);
    EXPECT_EQ(g_stats().finish_calls.load(), n);
    EXPECT_EQ(g_stats().close_calls.load(), n);
    EXPECT_EQ(g_stats().close_errors.load(), 0);
    EXPECT_EQ(g_stats().order_errors.load(), 0);  // end time set; finish before close
    EXPECT_EQ(g_stats().created.load(), n);
    EXPECT_EQ(g_stats().detached.load(), n);
    EXPECT_EQ(g_stats().deleted.load(), n);

    // Released sessions are reset: no module, no callbacks, count -1 -> 0.
    std::vector<veksession*> sessions;
    m_reg.get_ntp(k_id)->get_sessions(sessions);
    for (veksession* s : sessions) {
        if (!s) continue;
        EXPECT_EQ(s->module(), nullptr);
        EXPECT_EQ(s->sock(), nullptr);
        EXPECT_FALSE(s->close_callback());
        EXPECT_FALSE(s->processing.load());
    }
}

TEST_F(worker_loop, a_failing_module_and_a_resetting_peer_end_the_session_with_an_error) {
    start();
    kvtesting::echo_server echo;
    kvtesting::reset_server reset(0);
    ASSERT_NE(open(echo.port(), nettest::bsid_fail), nullptr);
    ASSERT_NE(open(reset.port(), nettest::bsid_echo), nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 2; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(g_stats().close_calls.load(), 2);
    EXPECT_EQ(g_stats().finish_calls.load(), 2);
    EXPECT_EQ(g_stats().close_errors.load(), 2);
    EXPECT_EQ(g_stats().echo_ok.load(), 0);
    EXPECT_EQ(g_stats().created.load(), g_stats().deleted.load());
}

TEST_F(worker_loop, a_throwing_module_ends_its_session_and_the_reused_session_starts_clean) {
    start(2);
    kvtesting::echo_server echo;
    veksession* first = open(echo.port(), nettest::bsid_throw);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(g_stats().close_errors.load(), 1);  // the exception is the session's error
    EXPECT_EQ(g_stats().created.load(), 1);
    EXPECT_EQ(g_stats().detached.load(), 1);
    EXPECT_EQ(g_stats().deleted.load(), 1);

    // The pool hands the same record out again; it carries nothing over.
    veksession* second = open(echo.port(), nettest::bsid_echo);
    EXPECT_EQ(second, first);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 2; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(g_stats().echo_ok.load(), 1);
    EXPECT_EQ(g_stats().created.load(), 2);
    EXPECT_EQ(g_stats().deleted.load(), 2);
}

TEST_F(worker_loop, a_throwing_close_callback_still_frees_the_module_at_release) {
    start(2);
    kvtesting::echo_server echo;
    session_callback throwing = [](veksession*, veksession*) {
        ++g_stats().close_calls;
        throw std::runtime_error("callback failure");
    };
    veksession* first = open(echo.port(), nettest::bsid_echo, nullptr, nullptr, throwing);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    ASSERT_TRUE(all_released());
    // The session end stopped at the callback; the release removed the
    // module (detached and deleted) so the record is clean for reuse.
    EXPECT_EQ(g_stats().created.load(), 1);
    EXPECT_EQ(g_stats().deleted.load(), 1);
    EXPECT_EQ(first->module(), nullptr);

    EXPECT_EQ(open(echo.port(), nettest::bsid_echo), first);
    ASSERT_TRUE(wait_until([] { return g_stats().finish_calls.load() == 1; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(g_stats().close_calls.load(), 2);  // the callback was cleared, not repeated
    EXPECT_EQ(g_stats().echo_ok.load(), 2);
    EXPECT_EQ(g_stats().deleted.load(), 2);
}

// A close callback may leave work for after the release: it runs once, on
// the worker, once the session's connection is closed and the session is
// back in the pool (the live count is down, the record has no socket).
TEST_F(worker_loop, a_released_callback_runs_once_after_the_release) {
    start(2);
    kvtesting::echo_server echo;
    vekntp* ntp = m_reg.get_ntp(k_id);
    std::atomic<veksession*> ended{nullptr};
    std::atomic<int> runs{0};
    std::atomic<int> still_held{0};
    session_callback close = [&](veksession*, veksession* s) {
        ended = s;
        s->released_callback = [&, s] {
            // One session only: the live count is down once it is released.
            if (ntp->m_session_count[2].load() != 0 || s->sock() != nullptr)
                ++still_held;
            ++runs;
        };
    };
    ASSERT_NE(open(echo.port(), nettest::bsid_echo, nullptr, nettest::counting_finish(), close), nullptr);
    ASSERT_TRUE(wait_until([&] { return runs.load() == 1; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(still_held.load(), 0);
    EXPECT_EQ(g_stats().echo_ok.load(), 1);
    // The record was reset before the callback ran; it carries nothing over.
    EXPECT_FALSE(ended.load()->released_callback);
    ASSERT_NE(open(echo.port(), nettest::bsid_echo), nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(worker_loop, one_worker_handles_a_session_at_a_time_under_bursts) {
    start(16);
    kvtesting::silent_server silent;
    const int sessions = 4;
    const int burst = 300;
    std::vector<veksession*> held;
    for (int i = 0; i < sessions; ++i) {
        veksession* s = open(silent.port(), nettest::bsid_hold);
        ASSERT_NE(s, nullptr);
        held.push_back(s);
    }
    // Every connect handled: each session keeps a receive pending.
    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == sessions; }));
    for (int round = 0; round < burst; ++round) {
        for (veksession* s : held) {
            s->m_async_count.fetch_add(1);
            s->md()->post(s, 6);
        }
    }
    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == sessions * (burst + 1); }));
    EXPECT_EQ(g_stats().overlaps.load(), 0);
    // Workers did find sessions busy and backed off.
    EXPECT_GT(g_stats().max_circles.load(), 0u);
    for (veksession* s : held) nettest::post_close(s);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == sessions; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(g_stats().overlaps.load(), 0);
    // The close cancelled each pending receive: ended with that error.
    EXPECT_EQ(g_stats().close_errors.load(), sessions);
    EXPECT_EQ(g_stats().deleted.load(), sessions);
}

TEST_F(worker_loop, an_unknown_action_code_is_counted_and_forces_error_minus_one) {
    start();
    kvtesting::silent_server silent;
    std::atomic<int> last_error{0};
    session_callback close = [&last_error](veksession*, veksession* s) {
        last_error = s->errcode();
        ++g_stats().close_calls;
    };
    veksession* s = open(silent.port(), nettest::bsid_hold, nullptr, nullptr, close);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == 1; }));
    const uint32_t step = s->step.load();
    s->m_async_count.fetch_add(1);
    s->md()->post(s, 5);
    // The event is handled (a step, its count taken down) without a module.
    ASSERT_TRUE(wait_until([s, step] { return s->step.load() == step + 1 && s->async_count() == 1; }));
    EXPECT_EQ(s->errcode(), -1);
    EXPECT_EQ(g_stats().processed.load(), 1);
    nettest::post_close(s);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(last_error.load(), -1);  // the cancelled receive did not replace it
}

TEST_F(worker_loop, a_close_cancels_the_pending_receive_of_an_http_session) {
    ASSERT_EQ(nettest::register_service(m_reg, nettest::test_conf(k_id), {}, {},
                                        vekcppnet::vekntphttp_create),
              0);
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    kvtesting::silent_server silent;
    std::atomic<int> error{0};
    session_callback close = [&error](veksession*, veksession* s) {
        error = s->errcode();
        ++g_stats().close_calls;
    };
    veksession* s = open(silent.port(), nettest::bsid_hold, nullptr, nullptr, close);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == 1; }));
    // The receive would stay pending for the configured 30 s; the close
    // cancels it, so it ends aborted rather than timed out.
    nettest::post_close(s);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    EXPECT_EQ(error.load(), boost::asio::error::operation_aborted);
    ASSERT_TRUE(all_released());
}

namespace {
class worker_loop_backoff : public worker_loop {
protected:
    worker_loop_backoff() : worker_loop(2, 200) {}
};
}  // namespace

TEST_F(worker_loop_backoff, a_busy_session_is_retried_and_logged_past_the_limit) {
    kvtesting::log_capture cap;
    vekcppbase::vekdbglog::m_scramble = true;
    kvtesting::temp_dir dir;
    const std::string path = dir.file("sessions.log");
    start(4);
    kvtesting::silent_server silent;
    veksession* s = open(silent.port(), nettest::bsid_gate, nettest::route_log(path));
    ASSERT_NE(s, nullptr);
    // The worker is now inside the module, holding the session.
    ASSERT_TRUE(wait_until([] { return nettest::g_gate().inside.load() == 1; }));
    s->m_async_count.fetch_add(1);
    s->md()->post(s, 6);

    // The event goes round as empty circle 1; from the third circle on each
    // one is logged into the session's log and flushed at once.
    std::vector<std::string> records;
    auto circle_line = [&records]() -> std::string {
        for (const std::string& r : records)
            if (kvtesting::message_of(r).rfind("empty circle 1 with session=", 0) == 0)
                return kvtesting::message_of(r);
        return std::string();
    };
    ASSERT_TRUE(wait_until([&] {
        records.clear();
        kvtesting::read_scrambled_log(path, records);
        return !circle_line().empty();
    }));
    nettest::g_gate().release();

    char expected[160];
    std::snprintf(expected, sizeof(expected),
                  "empty circle 1 with session=%p, circle_count=3, circle_limit=2, "
                  "circle_sleep=200, na=6, nr=2, ",
                  static_cast<void*>(s));
    EXPECT_EQ(circle_line().rfind(expected, 0), 0u) << circle_line();

    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == 2; }));
    nettest::post_close(s);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    ASSERT_TRUE(all_released());
    vekcppbase::vekdbglog::m_scramble = false;
}

TEST_F(worker_loop, a_child_that_ends_tells_its_parent_to_close) {
    start();
    kvtesting::silent_server silent;
    kvtesting::echo_server echo;
    veksession* parent = open(silent.port(), nettest::bsid_hold);
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == 1; }));

    std::atomic<veksession*> seen_parent{nullptr};
    session_callback child_close = [&seen_parent](veksession* p, veksession*) {
        seen_parent = p;
        ++g_stats().close_calls;
    };
    // The parent counts the child from its creation until the child ends,
    // which may come before this thread looks: the count is read where the
    // child cannot have ended yet, in its connect callback.
    std::atomic<uint32_t> linked{0};
    session_callback child_connect = [&linked](veksession* p, veksession*) {
        linked = p->child_count.load();
    };
    veksession* child = open(echo.port(), nettest::bsid_echo, child_connect, nullptr, child_close,
                             parent, true);
    ASSERT_NE(child, nullptr);

    // The child echoes and ends; its end closes the parent, whose pending
    // receive is cancelled; both are released.
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 2; }));
    ASSERT_TRUE(all_released());
    EXPECT_EQ(linked.load(), 1u);
    EXPECT_EQ(seen_parent.load(), parent);
    EXPECT_EQ(g_stats().echo_ok.load(), 1);
    EXPECT_EQ(g_stats().close_errors.load(), 1);  // the parent, by its cancelled receive
}

TEST_F(worker_loop, a_parent_that_ends_tells_its_linked_child_to_close) {
    start();
    kvtesting::silent_server silent;
    veksession* parent = open(silent.port(), nettest::bsid_hold);
    ASSERT_NE(parent, nullptr);
    // The child has no callbacks: they would keep the parent's count up.
    veksession* child =
        open(silent.port(), nettest::bsid_hold, nullptr, nullptr, nullptr, parent, true);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == 2; }));

    // Both receives stay pending for the configured 30 s; the parent's close
    // must bring the child down long before.
    nettest::post_close(parent);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    ASSERT_TRUE(wait_until([this] { return nettest::live_sessions(m_reg, k_id) == 0; }));
    EXPECT_EQ(g_stats().deleted.load(), 2);
}

TEST_F(worker_loop, session_lines_and_summary_form_one_block_in_the_log_file) {
    kvtesting::log_capture cap;
    vekcppbase::vekdbglog::m_scramble = true;
    kvtesting::temp_dir dir;
    const std::string path = dir.file("sessions.log");
    start(4);
    kvtesting::echo_server echo;
    const int n = 12;
    for (int i = 0; i < n; ++i)
        ASSERT_NE(open(echo.port(), nettest::bsid_echo, nettest::route_log(path)), nullptr);
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == n; }));
    ASSERT_TRUE(all_released());
    // A session's block is written just after its live count goes down:
    // wait until every block is whole in the file.
    std::vector<std::string> records;
    std::vector<kvtesting::log_block> blocks;
    ASSERT_TRUE(wait_until([&] {
        records.clear();
        blocks.clear();
        return kvtesting::read_scrambled_log(path, records) &&
               kvtesting::split_blocks(records, blocks) &&
               blocks.size() >= static_cast<size_t>(n) && blocks.back().lines.size() >= 4;
    }));
    vekcppbase::vekdbglog::m_scramble = false;
    int summaries = 0;
    for (const kvtesting::log_block& b : blocks) {
        ASSERT_EQ(b.lines.size(), 4u);
        // Three module lines of one session, then that session's summary.
        std::string owner;
        for (size_t i = 0; i < 3; ++i) {
            std::string m = kvtesting::message_of(b.lines[i]);
            ASSERT_EQ(m.rfind("echo step " + std::to_string(i) + " of session ", 0), 0u) << m;
            std::string p = m.substr(m.rfind(' ') + 1);
            if (owner.empty()) owner = p;
            EXPECT_EQ(p, owner);
        }
        std::string summary = kvtesting::message_of(b.lines[3]);
        EXPECT_EQ(summary.rfind("session " + owner + " close with 'client', na='close', bsid='" +
                                    nettest::bsid_echo + "'",
                                0),
                  0u)
            << summary;
        ++summaries;
    }
    EXPECT_EQ(summaries, n);
}
