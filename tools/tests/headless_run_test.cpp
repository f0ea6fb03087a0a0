// Runs without a window, driven as the desktop client drives a test: the
// engine's start-up registers the services, the facade starts
// "netsrv.ntp.tcp", and sessions are opened through the registry with the
// load-test bsid and a close callback that counts and times them, topped up
// by the client's timer rules as sessions end. Plus the example plans: they
// are what the engine's plan writer makes, and they run.
#include "tools/headless_run.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "mr0100c/tests/engine_fixture.h"
#include "tools/examples_gen.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "util/tests/engine_state.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"

using kelvadorin::test_project;
using kelvadorin::util_netsrv;
using kelvadorin::util_test_project;
using vekcppbase::vekdbglog;

// The client's own view of its connections to one port. connect and close
// are interposed for the whole test program; while a port is watched, a
// socket connected to it counts from the start of its connect until its
// close has returned, and a close runs under the lock, so a connect made
// after a close returned never overlaps it. The most counted at once is
// exact whatever order the kernel hands the closes and connects to the
// server in, which a server's count cannot be: a close sent on one CPU may
// reach it after a connect sent on another.
namespace connect_witness {
std::mutex g_lock;
std::atomic<int> g_port{0};  // 0: nothing watched, nothing locked
std::set<int> g_open;        // descriptors connected to g_port, not yet closed
std::size_t g_most = 0;
std::size_t g_connects = 0;

// Watches a port while it lives.
struct watch {
    explicit watch(uint16_t port) {
        std::lock_guard<std::mutex> g(g_lock);
        g_open.clear();
        g_most = 0;
        g_connects = 0;
        g_port.store(port);
    }
    ~watch() { g_port.store(0); }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;
    // The most sockets connected to the port at once so far.
    std::size_t most_open() const {
        std::lock_guard<std::mutex> g(g_lock);
        return g_most;
    }
    // Connects to the port so far, and those not yet closed.
    std::size_t connects() const {
        std::lock_guard<std::mutex> g(g_lock);
        return g_connects;
    }
    std::size_t open_now() const {
        std::lock_guard<std::mutex> g(g_lock);
        return g_open.size();
    }
};
}  // namespace connect_witness

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    using connect_fn = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int port = connect_witness::g_port.load();
    if (port != 0 && addr && addr->sa_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port) == port) {
        std::lock_guard<std::mutex> g(connect_witness::g_lock);
        ++connect_witness::g_connects;
        connect_witness::g_open.insert(fd);
        connect_witness::g_most = std::max(connect_witness::g_most, connect_witness::g_open.size());
    }
    return real(fd, addr, len);
}

extern "C" int close(int fd) {
    using close_fn = int (*)(int);
    static const auto real = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    const auto close_it = [fd] { return real ? real(fd) : static_cast<int>(::syscall(SYS_close, fd)); };
    if (connect_witness::g_port.load() == 0) return close_it();
    std::lock_guard<std::mutex> g(connect_witness::g_lock);
    const int rc = close_it();
    connect_witness::g_open.erase(fd);
    return rc;
}

namespace {

const char* const k_tcp = "netsrv.ntp.tcp";
// Top up as sessions end, and at the latest every 10 ms; a run that needs
// longer than the limit has hung.
const std::chrono::milliseconds k_tick(10);
const std::chrono::milliseconds k_limit(120000);

// Empties what start-up writes, so each test starts from a process as it was
// before start-up and leaves it so.
void reset_engine() {
    kvtesting::reset_engine_state();
    util_test_project::set_current_project(test_project());
}

class headless : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine();
        ASSERT_EQ(kelvadorin::util_env::init("kelvadorin.client", util_netsrv::instance()), 0);
    }
    void TearDown() override {
        reset_engine();
        vekdbglog::m_enabled = false;
        vekdbglog::m_scramble = false;
    }
    // Only the run with the client's own listener listens, on a port the
    // kernel picks; the others have no listener.
    static void without_listener() {
        util_netsrv::instance()->register_ipaddrs(k_tcp, {});
        util_netsrv::instance()->register_ports(k_tcp, {});
    }
    // Runs pj (the engine's current plan) to its end and stops the service
    // once no session is live any more.
    // Accepted sessions (given a callback for them) must end too before the
    // stop, which would drop them.
    // A plan aimed at port 0 goes to the client's own listener.
    static int run(kvtools::headless_run& r, test_project pj,
                   kvengine::session_recorder* accepted = nullptr, size_t accepted_count = 0) {
        EXPECT_EQ(util_netsrv::service_start(k_tcp, accepted ? accepted->callback()
                                                             : vekcppnet::session_callback()),
                  0);
        if (pj.service.port == 0)
            pj.service.port = kvengine::listen_port(*util_netsrv::instance(), k_tcp);
        util_test_project::set_current_project(pj);
        const int rc = r.run(pj, k_tick, k_limit);
        EXPECT_TRUE(kvtesting::wait_until(
            [] { return util_netsrv::service_session_count(k_tcp, 2) == 0; }))
            << "live client sessions at the end";
        if (accepted) {
            EXPECT_TRUE(accepted->wait_count(accepted_count));
        }
        util_netsrv::service_stop(k_tcp);
        return rc;
    }
    // Runs pj on a thread of its own with the given tick; stop_when, when
    // given, is waited for during the run, which is then stopped. The run's
    // result, or -2 when it did not end within a minute (it is stopped
    // then).
    static int run_on_thread(kvtools::headless_run& r, const test_project& pj,
                             std::chrono::milliseconds tick,
                             const std::function<bool()>& stop_when = nullptr) {
        EXPECT_EQ(util_netsrv::service_start(k_tcp, vekcppnet::session_callback()), 0);
        util_test_project::set_current_project(pj);
        std::future<int> done =
            std::async(std::launch::async, [&] { return r.run(pj, tick, k_limit); });
        if (stop_when) {
            EXPECT_TRUE(kvtesting::wait_until(stop_when));
            r.request_stop();
        }
        const bool ended = done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
        if (!ended) r.request_stop();
        const int rc = done.get();
        EXPECT_TRUE(kvtesting::wait_until(
            [] { return util_netsrv::service_session_count(k_tcp, 2) == 0; }));
        util_netsrv::service_stop(k_tcp);
        return ended ? rc : -2;
    }
    // Short sessions (100 bytes each way) against 127.0.0.1:port.
    static test_project short_plan(uint16_t port, int32_t tmode, uint32_t tvalue, uint32_t concurrent) {
        test_project pj = kvengine::make_plan(
            {kvengine::send_step("S", 100), kvengine::recv_step("R", 100)}, port);
        pj.option.tmode = tmode;
        pj.option.tvalue = tvalue;
        pj.option.concurrent = concurrent;
        return pj;
    }
    static test_project example(const std::string& file, uint16_t port) {
        test_project pj;
        EXPECT_EQ(kvengine::load_example(file, pj), 0) << file;
        pj.service.port = port;
        return pj;
    }
};

}  // namespace

TEST_F(headless, EchoPlanWithVerificationSucceedsFiftyTimes) {
    without_listener();
    kvtesting::echo_server echo;
    test_project pj = example("echo_verify.kvmx", echo.port());
    ASSERT_EQ(pj.option.tmode, kelvadorin::tmode_fixed_count);
    ASSERT_EQ(pj.option.tvalue, 50u);
    ASSERT_EQ(pj.option.concurrent, 10u);
    kvtools::headless_run r(k_tcp);
    EXPECT_EQ(run(r, pj), 0);
    EXPECT_EQ(r.stats().succeeded, 50u);
    EXPECT_EQ(r.stats().failed, 0u);
    EXPECT_EQ(util_netsrv::service_session_count(k_tcp, 2), 0u);
    EXPECT_EQ(echo.accepted(), 50u);
    EXPECT_EQ(echo.bytes_read(), 50u * 1000u);
    EXPECT_GT(r.stats().min_ns, 0u);
    EXPECT_GE(r.stats().max_ns, r.stats().min_ns);
    EXPECT_GE(r.stats().total_ns, 50 * r.stats().min_ns);
}

TEST_F(headless, EveryRunAgainstAResettingServerFails) {
    without_listener();
    kvtesting::reset_server reset(0);
    kvtools::headless_run r(k_tcp);
    EXPECT_EQ(run(r, example("echo_verify.kvmx", reset.port())), 0);
    EXPECT_EQ(r.stats().succeeded, 0u);
    EXPECT_EQ(r.stats().failed, 50u);
    EXPECT_EQ(util_netsrv::service_session_count(k_tcp, 2), 0u);
}

// The client's own listener serves accepted sessions with the same module
// and the same plan: both sides send, then receive and verify. It listens on
// a port that the kernel picks instead of the configured one, so that no
// other listener of that port can take part of the connections.
TEST_F(headless, SymmetricPlanAgainstTheClientsOwnListenerSucceeds) {
    util_netsrv::instance()->register_ports(k_tcp, {0});
    // The configured listener accepts one connection at a time; look again
    // every 10 ms instead of every 3 s.
    ASSERT_EQ(util_netsrv::instance()->register_ntp(k_tcp, kvengine::quick_rearm_ntptcp_create), 0);
    kvengine::session_recorder accepted;
    kvtools::headless_run r(k_tcp);
    EXPECT_EQ(run(r, example("echo_verify.kvmx", 0), &accepted, 50), 0);
    EXPECT_EQ(r.stats().succeeded, 50u);
    EXPECT_EQ(r.stats().failed, 0u);
    // Every connection was served here, by the module walking the same plan.
    EXPECT_EQ(accepted.count(), 50u);
    EXPECT_EQ(accepted.succeeded(), 50u);
}

TEST_F(headless, BulkAndJumpExamplesRun) {
    without_listener();
    {
        kvtesting::echo_server echo;
        test_project pj = example("bulk_send.kvmx", echo.port());
        kvtools::headless_run r(k_tcp);
        EXPECT_EQ(run(r, pj), 0);
        EXPECT_EQ(r.stats().succeeded, pj.option.tvalue);
        EXPECT_EQ(r.stats().failed, 0u);
        EXPECT_EQ(echo.bytes_read(), uint64_t(pj.option.tvalue) * 150000u);
    }
    {
        kvtesting::echo_server echo;
        test_project pj = example("jump_loop.kvmx", echo.port());
        kvtools::headless_run r(k_tcp);
        EXPECT_EQ(run(r, pj), 0);
        EXPECT_EQ(r.stats().succeeded, pj.option.tvalue);
        EXPECT_EQ(r.stats().failed, 0u);
        // Five rounds of 64 bytes per session.
        EXPECT_EQ(echo.bytes_read(), uint64_t(pj.option.tvalue) * 5u * 64u);
    }
}

// A session's end tops the run up at once, whatever the tick: with a tick of
// an hour, short sessions one after another still run back to back, and in
// fixed-count mode the run opens exactly the plan's count, also when many
// sessions end at once on several workers and open their replacements
// there.
TEST_F(headless, FixedCountRunOpensTheNextSessionAtEachEndWithoutATick) {
    without_listener();
    struct count_case {
        uint32_t concurrent;
        uint32_t count;
    };
    for (const count_case c : {count_case{1, 20}, count_case{4, 20}, count_case{16, 300}}) {
        SCOPED_TRACE(c.concurrent);
        kvtesting::echo_server echo;
        const test_project pj = short_plan(echo.port(), kelvadorin::tmode_fixed_count, c.count, c.concurrent);
        kvtools::headless_run r(k_tcp);
        EXPECT_EQ(run_on_thread(r, pj, std::chrono::hours(1)), 0);
        EXPECT_EQ(r.stats().succeeded, c.count);
        EXPECT_EQ(r.stats().failed, 0u);
        EXPECT_EQ(r.stats().opened, c.count);
        EXPECT_EQ(echo.accepted(), c.count);
    }
}

// The target never sees more connections of the run than the plan's
// concurrency: a session's replacement connects only once the session's own
// connection is closed. The client's own count of its connections says so
// exactly; the server, which reads every close that has reached it before
// it accepts and resets (or, with no cap, keeps and counts) a connection
// beyond its cap, says so as a server with a connection limit would. With a
// tick of an hour, every replacement is opened by a session's release.
TEST_F(headless, TheTargetNeverSeesMoreConnectionsThanTheConcurrency) {
    without_listener();
    struct cap_case {
        int32_t tmode;
        uint32_t concurrent;
        bool capped;  // a connection beyond the concurrency is reset, or kept and counted
        uint32_t count;  // fixed count; in fixed time, the successes before the stop
    };
    for (const cap_case c : {cap_case{kelvadorin::tmode_fixed_count, 1, true, 400},
                             cap_case{kelvadorin::tmode_fixed_count, 10, true, 2000},
                             cap_case{kelvadorin::tmode_fixed_count, 50, true, 2000},
                             // No cap: the most open at once, as the server counts them.
                             cap_case{kelvadorin::tmode_fixed_count, 50, false, 2000},
                             cap_case{kelvadorin::tmode_fixed_time, 4, true, 400}}) {
        SCOPED_TRACE(testing::Message() << "concurrency " << c.concurrent << (c.capped ? ", capped" : ", no cap")
                                        << (c.tmode == kelvadorin::tmode_fixed_time ? ", fixed time" : ""));
        kvtesting::capped_echo_server server(c.concurrent, c.capped);
        test_project pj = kvengine::make_plan(
            {kvengine::send_step("S", 1000), kvengine::recv_step("R", 1000)}, server.port());
        pj.option.tmode = c.tmode;
        pj.option.tvalue = c.tmode == kelvadorin::tmode_fixed_time ? 1 : c.count;
        pj.option.concurrent = c.concurrent;
        kvtools::headless_run r(k_tcp);
        const bool timed = c.tmode == kelvadorin::tmode_fixed_time;
        const connect_witness::watch client(server.port());
        EXPECT_EQ(run_on_thread(r, pj, std::chrono::hours(1),
                                timed ? std::function<bool()>([&] { return r.stats().succeeded >= c.count; })
                                      : nullptr),
                  timed ? 1 : 0);
        const kvtools::run_stats s = r.stats();
        // The client's count saw every connection, and every one closed.
        EXPECT_LE(client.most_open(), c.concurrent);
        EXPECT_EQ(client.connects(), s.opened);
        EXPECT_EQ(client.open_now(), 0u);
        if (!timed) {
            EXPECT_EQ(s.succeeded, c.count);
            EXPECT_EQ(s.opened, c.count);
        }
        EXPECT_GE(s.succeeded, c.count);
        EXPECT_EQ(s.failed, 0u);
        // Every session reached the server (those a stop dropped still come
        // out of its queue), and none of them was one too many.
        EXPECT_TRUE(kvtesting::wait_until([&] { return server.accepted() == s.opened; }))
            << server.accepted() << " accepted of " << s.opened;
        EXPECT_EQ(server.refused(), 0u);
        EXPECT_LE(server.most_open(), c.concurrent);
    }
}

// A run stopped at any moment, as a signal stops kv_plan_run, returns only
// when no replacement is being opened and none can be: the service's stop
// never meets an open, and the runner may even go before the service stops
// while its sessions still end and are released (what the thread and
// address sanitizers look at here).
TEST_F(headless, ARunStoppedAtAnyMomentLeavesNothingToMeetTheServicesStop) {
    without_listener();
    kvtesting::echo_server echo;
    const test_project pj = short_plan(echo.port(), kelvadorin::tmode_fixed_time, 1, 8);
    std::mt19937 random(12345);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(util_netsrv::service_start(k_tcp, vekcppnet::session_callback()), 0);
        util_test_project::set_current_project(pj);
        auto r = std::make_unique<kvtools::headless_run>(k_tcp);
        std::future<int> done = std::async(std::launch::async, [&] { return r->run(pj, k_tick, k_limit); });
        // Stopped after a few ends, a different number each time.
        const uint32_t ends = random() % 64;
        EXPECT_TRUE(kvtesting::wait_until([&] { return r->stats().succeeded >= ends; }));
        r->request_stop();
        EXPECT_EQ(done.get(), 1);
        r.reset();
        util_netsrv::service_stop(k_tcp);
    }
}

// A target given by name is looked up once at the start, and every session,
// also those that session ends open on the workers, goes where that lookup
// found it: the lookup answers the echo server's port, the plan names a
// port that refuses, so a session that looked the name up again would fail.
// A name that does not resolve ends the run at once with the reason logged.
TEST_F(headless, TargetGivenByNameIsLookedUpOnceAtTheStart) {
    using boost::asio::ip::tcp;
    without_listener();
    kvtesting::echo_server echo;
    kvtesting::refusing_port refusing;
    test_project pj = short_plan(refusing.port(), kelvadorin::tmode_fixed_count, 40, 4);
    pj.service.ipaddr = "localhost";
    std::atomic<int> lookups{0};
    const uint16_t served = echo.port();
    kvtools::headless_run r(k_tcp);
    r.set_host_lookup([&](const std::string& host, uint16_t, tcp::resolver::results_type& found) {
        ++lookups;
        EXPECT_EQ(host, "localhost");
        found = tcp::resolver::results_type::create(
            tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), served), host, "");
        return boost::system::error_code();
    });
    EXPECT_EQ(run_on_thread(r, pj, std::chrono::hours(1)), 0);
    EXPECT_EQ(r.stats().succeeded, 40u);
    EXPECT_EQ(r.stats().failed, 0u);
    EXPECT_EQ(echo.accepted(), 40u);
    EXPECT_EQ(lookups.load(), 1);

    kvtools::headless_run unresolved(k_tcp);
    unresolved.set_host_lookup([](const std::string&, uint16_t, tcp::resolver::results_type&) {
        return boost::system::error_code(boost::asio::error::host_not_found);
    });
    EXPECT_EQ(run_on_thread(unresolved, pj, std::chrono::hours(1)), -1);
    EXPECT_EQ(unresolved.stats().opened, 0u);
}

// The same in fixed-time mode: the next session is opened when one ends,
// not at the next tick (the run is stopped long before its minute is over).
TEST_F(headless, FixedTimeRunOpensTheNextSessionAtEachEndWithoutATick) {
    without_listener();
    kvtesting::echo_server echo;
    kvtools::headless_run r(k_tcp);
    EXPECT_EQ(run_on_thread(r, short_plan(echo.port(), kelvadorin::tmode_fixed_time, 1, 1),
                            std::chrono::hours(1), [&] { return r.stats().succeeded >= 5; }),
              1);
    EXPECT_GE(r.stats().succeeded, 5u);
    EXPECT_EQ(r.stats().failed, 0u);
}

// A fixed-time run whose minutes are over at once opens its first sessions
// and ends as soon as the last of them has ended, without waiting for the
// tick, and never before: every session it opened has been counted.
TEST_F(headless, FixedTimeRunEndsWhenItsLastSessionEnds) {
    without_listener();
    kvtesting::echo_server echo;
    kvtools::headless_run r(k_tcp);
    EXPECT_EQ(run_on_thread(r, short_plan(echo.port(), kelvadorin::tmode_fixed_time, 0, 3),
                            std::chrono::hours(1)),
              0);
    EXPECT_EQ(r.stats().opened, 3u);
    EXPECT_EQ(r.stats().succeeded, 3u);
    EXPECT_EQ(r.stats().failed, 0u);
}

// The committed examples are exactly what the plan writer makes of them now.
TEST(examples, AreWhatThePlanWriterWrites) {
    kvtesting::temp_dir dir;
    ASSERT_EQ(kvtools::write_examples(dir.path()), 0);
    for (const auto& name : kvtools::example_plans()) {
        SCOPED_TRACE(name);
        const std::string committed = kvtesting::read_all(kvengine::examples_dir() + "/" + name);
        ASSERT_FALSE(committed.empty());
        EXPECT_EQ(kvtesting::read_all(dir.path() + "/examples/" + name), committed);
        test_project pj;
        EXPECT_EQ(kvengine::load_example(name, pj), 0);
        EXPECT_FALSE(pj.dataflow.empty());
    }
    for (const auto& path : kvtools::example_data_files()) {
        SCOPED_TRACE(path);
        const std::string committed = kvtesting::read_all(std::string(KV_SOURCE_DIR) + "/" + path);
        ASSERT_FALSE(committed.empty());
        EXPECT_EQ(kvtesting::read_all(dir.path() + "/" + path), committed);
    }
}
