#include "vekntp/vekntp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "vekntptcp/vekntptcp.h"
#include "veksock/veksock.h"

using vekcppnet::io_context_pool;
using vekcppnet::veksession;

namespace {

// Takes sessions straight from the pool, as the accept loop and the connect do.
struct pool_probe : vekcppnet::vekntptcp {
    explicit pool_probe(uint32_t n) : vekntptcp(n) {}
    using vekntptcp::_get_session;
};

// Counts the accepts the accept loop starts: each takes a session for role 1.
struct accept_probe : vekcppnet::vekntptcp {
    explicit accept_probe(uint32_t n) : vekntptcp(n) {}
    veksession* _get_session(int32_t nr) override {
        if (nr == veksession::nr_server) m_accepts.fetch_add(1);
        return vekntptcp::_get_session(nr);
    }
    std::atomic<uint32_t> m_accepts{0};
};

// A listener on one I/O thread whose every accept fails at once: its socket
// is shut down under it, and accept() then gives EINVAL each time, as it
// gives EMFILE each time while the process has no descriptor left.
class failing_accepts : public ::testing::Test {
protected:
    void start(uint32_t rearm_interval) {
        t.m_accept_rearm_interval = rearm_interval;
        t.m_upcall = [this](veksession* s, int na) { rec.record(s, na); };
        ASSERT_EQ(t.listen("127.0.0.1", 0), 0);
        ASSERT_EQ(t.async_accept(), 0);
        t.m_pool.run();
        ASSERT_EQ(::shutdown(t.m_acceptors[0]->native_handle(), SHUT_RDWR), 0);
    }
    // Lets the transport's I/O thread run everything queued before, three
    // times over, so an accept re-armed at once would have failed again.
    void drain() {
        for (int i = 0; i < 3; ++i) {
            std::atomic<bool> ran{false};
            boost::asio::post(*t.m_pool.m_contexts[0], [&ran] { ran = true; });
            ASSERT_TRUE(kvtesting::wait_until([&] { return ran.load(); }));
        }
    }

    kvtesting::upcall_recorder rec;  // outlives the transport's thread
    accept_probe t{1};
};

}  // namespace

TEST(io_context_pool, SizeZeroIsRefused) {
    try {
        io_context_pool pool(0);
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "io_context_pool size is 0");
    }
}

TEST(io_context_pool, HandsOutContextsRoundRobin) {
    io_context_pool pool(8);
    ASSERT_EQ(pool.size(), 8u);
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(&pool.get_io_context(), pool.m_contexts[i].get());
    }
    EXPECT_EQ(&pool.get_io_context(), pool.m_contexts[0].get());
}

TEST(io_context_pool, HandsOutEvenlyToSeveralThreads) {
    io_context_pool pool(8);
    const int threads = 4, each = 2000;  // 8000 turns: 1000 per context
    std::vector<std::map<boost::asio::io_context*, int>> seen(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) ++seen[t][&pool.get_io_context()];
        });
    }
    for (auto& t : ts) t.join();
    std::map<boost::asio::io_context*, int> total;
    for (auto& m : seen)
        for (auto& kv : m) total[kv.first] += kv.second;
    ASSERT_EQ(total.size(), 8u);
    for (auto& kv : total) EXPECT_EQ(kv.second, threads * each / 8);
    EXPECT_EQ(pool.m_cursor.load(), 0u);
}

TEST(io_context_pool, RunsOneThreadPerContextAndStopsTwiceHarmlessly) {
    io_context_pool pool(3);
    pool.run();
    pool.run();  // a second run starts nothing more
    ASSERT_EQ(pool.m_threads.size(), 3u);
    std::mutex lock;
    std::set<std::thread::id> ids;
    std::atomic<int> ran{0};
    for (auto& ioc : pool.m_contexts) {
        boost::asio::post(*ioc, [&] {
            std::lock_guard<std::mutex> g(lock);
            ids.insert(std::this_thread::get_id());
            ++ran;
        });
    }
    ASSERT_TRUE(kvtesting::wait_until([&] { return ran.load() == 3; }));
    EXPECT_EQ(ids.size(), 3u);
    pool.stop();
    for (auto& t : pool.m_threads) EXPECT_FALSE(t->joinable());
    for (auto& ioc : pool.m_contexts) EXPECT_TRUE(ioc->stopped());
    pool.stop();

    io_context_pool never_run(2);
    never_run.stop();
    never_run.stop();
}

// An exception that escapes a handler ends neither the I/O thread nor the
// process: it is logged (and the log written), and the context's next
// handler runs.
TEST(io_context_pool, AHandlersExceptionIsLoggedAndItsThreadRunsOn) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture cap;  // logging on
    const bool scrambled = vekcppbase::vekdbglog::m_scramble.load();
    vekcppbase::vekdbglog::m_scramble = false;
    vekcppbase::vekdbglog io_log;
    io_log.m_path = dir.file("io.log");
    {
        io_context_pool pool(1);
        pool.run();
        boost::asio::post(*pool.m_contexts[0], [&io_log] {
            vekcppbase::vekdbglog::set_current(&io_log);
            throw std::runtime_error("no descriptor left");
        });
        std::atomic<bool> ran{false};
        boost::asio::post(*pool.m_contexts[0], [&ran] {
            vekcppbase::vekdbglog::release();
            ran = true;
        });
        ASSERT_TRUE(kvtesting::wait_until([&] { return ran.load(); }));
    }
    vekcppbase::vekdbglog::m_scramble = scrambled;
    const std::string written = kvtesting::read_all(dir.file("io.log"));
    EXPECT_NE(written.find("io_context.run threw <no descriptor left>"), std::string::npos) << written;
}

// Each context gets the descriptors of its sockets and timers at once (an
// epoll instance, an eventfd and a timerfd on Linux), so that none is made
// later on an I/O thread: with no descriptor left, a ready context still
// makes timers and sockets. (A start that cannot make them fails: the
// program's test at a tiny open-files limit shows it.)
TEST(io_context_pool, MakeReadyGivesEachContextItsDescriptors) {
    boost::system::error_code ec;
    io_context_pool pool(4);
    const size_t before = kvtesting::open_descriptors();
    ASSERT_EQ(pool.make_ready(ec), 0) << ec.message();
    EXPECT_EQ(kvtesting::open_descriptors(), before + 12);
    ASSERT_EQ(pool.make_ready(ec), 0) << ec.message();
    EXPECT_EQ(kvtesting::open_descriptors(), before + 12);
    {
        // Each made once before the table is full, so that a sanitizer's
        // type checks need no descriptor of their own below.
        boost::asio::steady_timer warm_timer(*pool.m_contexts[0]);
        boost::asio::ip::tcp::socket warm_socket(*pool.m_contexts[0]);
    }
    kvtesting::descriptors_used_up full;
    ASSERT_EQ(full.error(), EMFILE);
    for (auto& ioc : pool.m_contexts) {
        EXPECT_NO_THROW(boost::asio::steady_timer{*ioc});
        EXPECT_NO_THROW(boost::asio::ip::tcp::socket{*ioc});
    }
}

// Endpoints resolved elsewhere are found for their host and port, on the
// thread that gave them and while they live; the innermost wins.
TEST(resolved_host, FoundForItsHostAndPortOnItsThreadWhileItLives) {
    using boost::asio::ip::tcp;
    auto at = [](uint16_t port) {
        return tcp::resolver::results_type::create(
            tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), "h", "p");
    };
    EXPECT_EQ(vekcppnet::resolved_host::find("update.example", 80), nullptr);
    {
        const vekcppnet::resolved_host outer("update.example", 80, at(1001));
        {
            const vekcppnet::resolved_host inner("update.example", 80, at(1002));
            const tcp::resolver::results_type* r = vekcppnet::resolved_host::find("update.example", 80);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->begin()->endpoint().port(), 1002);
        }
        const tcp::resolver::results_type* r = vekcppnet::resolved_host::find("update.example", 80);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->begin()->endpoint().port(), 1001);
        EXPECT_EQ(vekcppnet::resolved_host::find("update.example", 81), nullptr);
        EXPECT_EQ(vekcppnet::resolved_host::find("other.example", 80), nullptr);
        const tcp::resolver::results_type* elsewhere = r;
        std::thread([&] { elsewhere = vekcppnet::resolved_host::find("update.example", 80); }).join();
        EXPECT_EQ(elsewhere, nullptr);
    }
    EXPECT_EQ(vekcppnet::resolved_host::find("update.example", 80), nullptr);
}

TEST(vekntp, PoolStartsWithANullPlaceholder) {
    pool_probe t(1);
    std::vector<veksession*> all;
    t.get_sessions(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], nullptr);
    EXPECT_EQ(t.get_free_session(), nullptr);
    EXPECT_EQ(t.m_protocol, 6u);
    EXPECT_EQ(t.m_init_bufsize, 32768u);
    EXPECT_EQ(t.m_max_bufsize, 65536u);
    EXPECT_EQ(t.m_connect_timeout, 8u);
    EXPECT_EQ(t.m_send_timeout, 32u);
    EXPECT_EQ(t.m_recv_timeout, 32u);
    EXPECT_EQ(t.m_accept_limit, 100u);
    EXPECT_EQ(t.m_accept_rearm_interval, 3000u);
    EXPECT_TRUE(t.m_running.load());
}

TEST(vekntp, TakenSessionsAreSizedIndexedAndCountedByRole) {
    pool_probe t(2);
    t.m_init_bufsize = 128;
    t.m_max_bufsize = 512;
    auto* md = reinterpret_cast<vekcppnet::vekmd*>(&t);  // any non-null value
    t.m_md = md;
    veksession* a = t._get_session(1);
    veksession* b = t._get_session(2);
    veksession* c = t._get_session(2);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->pool_index, 1u);
    EXPECT_EQ(b->pool_index, 2u);
    EXPECT_EQ(c->pool_index, 3u);
    EXPECT_EQ(a->nr, 1);
    EXPECT_EQ(b->nr, 2);
    EXPECT_EQ(a->send_buffer.size, 128u);
    EXPECT_EQ(a->recv_buffer.size, 128u);
    EXPECT_EQ(a->init_bufsize, 128u);
    EXPECT_EQ(a->max_bufsize, 512u);
    EXPECT_EQ(a->md(), md);
    ASSERT_NE(a->sock(), nullptr);
    EXPECT_NE(a->sock()->tcp(), nullptr);
    EXPECT_EQ(t.m_session_count[0].load(), 0u);
    EXPECT_EQ(t.m_session_count[1].load(), 1u);
    EXPECT_EQ(t.m_session_count[2].load(), 2u);

    std::vector<veksession*> all;
    t.get_sessions(all);
    EXPECT_EQ(all, (std::vector<veksession*>{nullptr, a, b, c}));

    t.release_session(b);
    EXPECT_EQ(t.m_session_count[2].load(), 1u);
    EXPECT_EQ(b->sock(), nullptr);
    t.release_session(a);
    EXPECT_EQ(t.m_session_count[1].load(), 0u);
    t.release_session(nullptr);

    // Released sessions come back oldest first, reset, with their storage.
    unsigned char* b_storage = b->send_buffer.data;
    veksession* r1 = t._get_session(1);
    veksession* r2 = t._get_session(2);
    EXPECT_EQ(r1, b);
    EXPECT_EQ(r1->nr, 1);
    EXPECT_EQ(r1->send_buffer.data, b_storage);
    EXPECT_EQ(r1->md(), md);
    EXPECT_EQ(r2, a);
    EXPECT_EQ(r2->nr, 2);
    EXPECT_EQ(t.m_session_count[1].load(), 1u);
    EXPECT_EQ(t.m_session_count[2].load(), 2u);
    veksession* fresh = t._get_session(1);
    EXPECT_EQ(fresh->pool_index, 4u);
}

TEST(vekntp, ReleasingTwiceCountsOnceAndQueuesOnce) {
    pool_probe t(1);
    veksession* a = t._get_session(2);
    ASSERT_NE(a, nullptr);
    t.release_session(a);
    t.release_session(a);
    EXPECT_EQ(t.m_session_count[2].load(), 0u);
    // Only one hand-out of the released session; the next take is a new one.
    veksession* first = t._get_session(2);
    veksession* second = t._get_session(2);
    EXPECT_EQ(first, a);
    EXPECT_NE(second, a);
    EXPECT_EQ(t.m_session_count[2].load(), 2u);
}

TEST(vekntp, ReleaseResetsTheSessionAndKeepsItsIndex) {
    pool_probe t(1);
    veksession* a = t._get_session(2);
    ASSERT_NE(a, nullptr);
    a->bsid = "b";
    a->set_error(5, "e");
    a->send_buffer.body_len = 9;
    t.release_session(a);
    EXPECT_EQ(a->bsid, "");
    EXPECT_EQ(a->errcode(), 0);
    EXPECT_EQ(a->send_buffer.body_len, 0u);
    EXPECT_EQ(a->pool_index, 1u);
}

TEST(vekntp, StopIsIdempotentAndClosesListeners) {
    pool_probe t(2);
    ASSERT_EQ(t.listen("127.0.0.1", 0), 0);
    t.m_pool.run();
    t.stop();
    EXPECT_FALSE(t.m_running.load());
    EXPECT_TRUE(t.m_acceptors.empty());
    t.stop();
    // The destructor stops a third time.
}

TEST_F(failing_accepts, FailedAcceptWaitsTheRearmIntervalBeforeTryingAgain) {
    ASSERT_NO_FATAL_FAILURE(start(600000));
    // The failed accept's session is released; the next accept waits.
    ASSERT_TRUE(kvtesting::wait_until([&] {
        return t.m_accepts.load() > 1 || t.m_session_count[veksession::nr_server].load() == 0;
    }));
    ASSERT_NO_FATAL_FAILURE(drain());
    EXPECT_EQ(t.m_accepts.load(), 1u);
    EXPECT_EQ(t.m_session_count[veksession::nr_server].load(), 0u);
    EXPECT_EQ(rec.total(), 0u);
}

TEST_F(failing_accepts, FailedAcceptIsTriedAgainAfterTheRearmInterval) {
    ASSERT_NO_FATAL_FAILURE(start(10));
    // The listener is not given up: after each wait the loop accepts again.
    ASSERT_TRUE(kvtesting::wait_until([&] { return t.m_accepts.load() >= 3; }));
    EXPECT_EQ(rec.total(), 0u);
}
