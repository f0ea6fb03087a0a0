// Start-up of the engine, the service facade over the registry, and the
// notification of the main window.
#include "util/util_env.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/kvlogreader.h"
#include "util/tests/engine_state.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvwindowfixture.h"
#include "util/util_netsrv.h"
#include "util/util_test_project.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbi/vekdbi.h"
#include "veknetsrv/veknetsrv.h"
#include "vekntp/vekntp.h"
#include "vekutil/vekutil.h"

using kelvadorin::util_env;
using kelvadorin::util_netsrv;
using vekcppbase::vekdbglog;
using vekcppbase::vekutil;

namespace {

const char* const tcp_id = "netsrv.ntp.tcp";
const char* const http_id = "netsrv.ntp.http";

// Everything start-up writes is emptied before and after each test, and the
// logger is left as the test found it.
class util_env_test : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        vekdbglog::m_enabled = false;
        vekdbglog::m_scramble = false;
    }
    static void reset() {
        kvtesting::reset_engine_state();
        kelvadorin::util_test_project::set_current_project(kelvadorin::test_project());
    }
};

// A plan whose one step waits for 100 bytes: against a silent server its
// session stays open until the service stops.
kelvadorin::test_project waiting_plan(uint16_t port) {
    kelvadorin::test_project pj;
    pj.service.ipaddr = "127.0.0.1";
    pj.service.port = port;
    kelvadorin::dataflow_item step;
    step.name = "wait for data";
    step.action = kelvadorin::action_receive;
    step.recv_mode = kelvadorin::recv_fixed;
    step.recv_len = 100;
    pj.dataflow.push_back(step);
    return pj;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST_F(util_env_test, init_starts_scrambled_logging_and_registers_the_services) {
    ASSERT_EQ(util_env::init("kelvadorin.client", util_netsrv::instance()), 0);
    EXPECT_TRUE(vekdbglog::m_enabled.load());
    EXPECT_TRUE(vekdbglog::m_scramble.load());
    EXPECT_EQ(vekcppnet::netsrv_registry.count(tcp_id), 1u);
    EXPECT_EQ(vekcppnet::netsrv_registry.count(http_id), 1u);
    // Registered only: nothing runs yet.
    EXPECT_FALSE(util_netsrv::service_is_running(tcp_id));
    EXPECT_FALSE(util_netsrv::service_is_running(http_id));
}

TEST_F(util_env_test, init_with_an_unknown_application_fails_with_logging_started) {
    kvtesting::log_capture log;
    vekdbglog::m_enabled = false;
    EXPECT_EQ(util_env::init("kelvadorin.unknown", nullptr), -1);
    EXPECT_TRUE(vekdbglog::m_enabled.load());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log.has("kelvadorin::util_conf::init", "unknown appname 'kelvadorin.unknown'"));
    EXPECT_EQ(log.message(1), "util_conf::init failed");
    EXPECT_TRUE(log.has("kelvadorin::util_env::init", "util_conf::init failed"));
    EXPECT_TRUE(vekcppnet::netsrv_registry.empty());
}

// Both services listen where the configuration says: on the configured port
// 61001 of the loopback address, side by side (listeners share a port, as
// other listeners of this user may share it too). Nothing connects, so the
// test does not count on having the port to itself.
TEST_F(util_env_test, started_services_listen_on_the_configured_port) {
    ASSERT_EQ(util_env::init("kelvadorin.client", util_netsrv::instance()), 0);
    vekdbglog::m_enabled = false;
    for (const char* id : {tcp_id, http_id}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(vekcppnet::netsrv_ports_registry[id], std::vector<uint16_t>{61001});
        if (util_netsrv::service_start(id, vekcppnet::session_callback()) != 0) {
            // Only a listener that does not share the port (another user's,
            // or one without port reuse) keeps the service from starting.
            ASSERT_FALSE(kvtesting::can_share_port(61001));
            GTEST_SKIP() << "127.0.0.1:61001 is held by a listener that does not share it";
        }
        vekcppnet::vekntp* ntp = util_netsrv::instance()->get_ntp(id);
        ASSERT_NE(ntp, nullptr);
        ASSERT_EQ(ntp->m_acceptors.size(), 1u);
        EXPECT_EQ(ntp->m_acceptors[0]->local_endpoint().address().to_string(), "127.0.0.1");
        EXPECT_EQ(ntp->m_acceptors[0]->local_endpoint().port(), 61001);
    }
}

TEST_F(util_env_test, facade_starts_counts_stops_and_tears_down_the_tcp_service) {
    ASSERT_EQ(util_env::init("kelvadorin.client", util_netsrv::instance()), 0);
    // The listeners on ports of their own that the kernel picks: the
    // configured port is another test's matter.
    util_netsrv::instance()->register_ports(tcp_id, {0});
    util_netsrv::instance()->register_ports(http_id, {0});
    // Logging stays off for the run itself: sessions keep their own lines.
    vekdbglog::m_enabled = false;
    kvtesting::silent_server target;
    kelvadorin::util_test_project::set_current_project(waiting_plan(target.port()));

    ASSERT_EQ(util_netsrv::service_start(tcp_id, vekcppnet::session_callback()), 0);
    EXPECT_TRUE(util_netsrv::service_is_running(tcp_id));
    EXPECT_FALSE(util_netsrv::service_is_running(http_id));
    // The listener: the configured loopback address, on its own port.
    vekcppnet::vekntp* ntp = util_netsrv::instance()->get_ntp(tcp_id);
    ASSERT_NE(ntp, nullptr);
    ASSERT_EQ(ntp->m_acceptors.size(), 1u);
    EXPECT_EQ(ntp->m_acceptors[0]->local_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_NE(ntp->m_acceptors[0]->local_endpoint().port(), 0);
    EXPECT_EQ(util_netsrv::service_session_count(tcp_id, 2), 0u);

    // One client session, waiting for data that never comes.
    vekcppnet::veksession* s = util_netsrv::instance()->create_async_request(
        "127.0.0.1", target.port(), tcp_id, "0x01-0x00-c", "", 0, nullptr, false, false,
        vekcppnet::session_callback(), vekcppnet::session_callback(), vekcppnet::session_callback());
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(kvtesting::wait_until([&] { return target.accepted() == 1; }));
    EXPECT_EQ(util_netsrv::service_session_count(tcp_id, 2), 1u);
    // Indexes outside the transport's counters read nothing.
    EXPECT_EQ(util_netsrv::service_session_count(tcp_id, 3), 0u);
    EXPECT_EQ(util_netsrv::service_session_count(tcp_id, 0xffffffffu), 0u);

    // A second start while it runs is refused, with the registry's reason.
    {
        kvtesting::log_capture log;
        EXPECT_EQ(util_netsrv::service_start(tcp_id, vekcppnet::session_callback()), -1);
        EXPECT_TRUE(log.contains("netsrv has been ran with id 'netsrv.ntp.tcp'"));
        EXPECT_TRUE(log.has("kelvadorin::util_netsrv::service_start", "m_netsrv.create failed"));
    }
    EXPECT_TRUE(util_netsrv::service_is_running(tcp_id));

    // Stop: the session in flight goes with the service.
    util_netsrv::service_stop(tcp_id);
    EXPECT_FALSE(util_netsrv::service_is_running(tcp_id));
    EXPECT_EQ(util_netsrv::service_session_count(tcp_id, 2), 0u);
    // Stopping again does nothing.
    util_netsrv::service_stop(tcp_id);
    EXPECT_FALSE(util_netsrv::service_is_running(tcp_id));

    // The registration stays: the service starts again, and the HTTP
    // service beside it.
    ASSERT_EQ(util_netsrv::service_start(tcp_id, vekcppnet::session_callback()), 0);
    EXPECT_TRUE(util_netsrv::service_is_running(tcp_id));
    EXPECT_EQ(util_netsrv::service_session_count(tcp_id, 2), 0u);
    ASSERT_EQ(util_netsrv::service_start(http_id, vekcppnet::session_callback()), 0);
    EXPECT_TRUE(util_netsrv::service_is_running(http_id));

    // Teardown at exit: every service goes, the registry is empty.
    util_netsrv::uninit();
    EXPECT_TRUE(vekcppnet::netsrv_registry.empty());
    EXPECT_FALSE(util_netsrv::service_is_running(tcp_id));
    EXPECT_FALSE(util_netsrv::service_is_running(http_id));
    EXPECT_EQ(util_netsrv::service_session_count(tcp_id, 2), 0u);
    {
        kvtesting::log_capture log;
        EXPECT_EQ(util_netsrv::service_start(tcp_id, vekcppnet::session_callback()), -1);
        EXPECT_TRUE(log.has("kelvadorin::util_netsrv::service_start", "m_netsrv.create failed"));
    }
}

TEST_F(util_env_test, facade_of_an_unknown_service_answers_nothing) {
    EXPECT_FALSE(util_netsrv::service_is_running("netsrv.none"));
    EXPECT_EQ(util_netsrv::service_session_count("netsrv.none", 1), 0u);
    EXPECT_EQ(util_netsrv::service_session_count("netsrv.none", 2), 0u);
    util_netsrv::service_stop("netsrv.none");
    EXPECT_EQ(util_netsrv::service_start("netsrv.none", vekcppnet::session_callback()), -1);
    EXPECT_EQ(util_netsrv::instance(), util_netsrv::instance());
}

TEST_F(util_env_test, notification_reaches_the_main_window_on_its_thread) {
    kvtesting::copydata_recorder seen;
    kvtesting::window_thread win(seen.receiver());
    vekutil::set_env("main.windows.handle", static_cast<uint64_t>(win.hwnd()));

    // Sent from a thread of its own, as a dispatcher worker would.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = kelvadorin::notify_main_window(1, 0); });
    worker.join();
    EXPECT_NE(result.load(), 0);
    kvtesting::copydata_seen got = seen.seen();
    EXPECT_EQ(got.count, 1);
    EXPECT_EQ(got.tid, win.thread_id());
    EXPECT_EQ(got.code, 1u);
    EXPECT_EQ(got.value, 0u);
    EXPECT_TRUE(got.null_data);

    EXPECT_NE(kelvadorin::notify_main_window(7, 4000000000u), 0);
    got = seen.seen();
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(got.code, 7u);
    EXPECT_EQ(got.value, 4000000000u);
}

TEST_F(util_env_test, notification_without_a_live_window_has_no_effect) {
    kvtesting::copydata_recorder seen;
    uint64_t gone = 0;
    {
        kvtesting::window_thread win(seen.receiver());
        gone = win.hwnd();
    }
    // No handle stored yet, a handle of 0, a window that is gone, a number
    // that never was a window.
    for (const char* stored : {"", "0", "gone", "987654321"}) {
        SCOPED_TRACE(stored);
        vekutil::m_env.clear();
        if (std::string(stored) == "gone")
            vekutil::set_env("main.windows.handle", gone);
        else if (*stored)
            vekutil::set_env("main.windows.handle", std::string(stored));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(kelvadorin::notify_main_window(1, 0), 0);
        EXPECT_LT(seconds_since(t0), 2.0);  // hang check only
    }
    EXPECT_EQ(seen.seen().count, 0);
}

TEST_F(util_env_test, notification_to_a_blocked_window_gives_up_and_is_never_applied) {
    kvtesting::copydata_recorder seen;
    kvtesting::window_thread win(seen.receiver());
    vekutil::set_env("main.windows.handle", static_cast<uint64_t>(win.hwnd()));
    win.hold();

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kelvadorin::notify_main_window(1, 0), 0);
    EXPECT_LT(seconds_since(t0), 2.0);  // hang check only

    // The window's thread comes back, closes its window and pumps.
    const kvwin::HWND h = win.hwnd();
    win.release([&] {
        kvwin::unregister_window(h);
        kvwin::thread_message_queue()->pump();
    });
    ASSERT_TRUE(win.run_on([] {}));
    EXPECT_EQ(seen.seen().count, 0);
    EXPECT_EQ(kelvadorin::notify_main_window(1, 0), 0);
    EXPECT_EQ(seen.seen().count, 0);
}
