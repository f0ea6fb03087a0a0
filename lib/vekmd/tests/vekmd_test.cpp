// The dispatcher on its own: start refusals, start and stop of workers and
// listeners, the event queue, client requests and the module table.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "vekdbi/vekdbi.h"
#include "veknetsrv/tests/netsrv_fixture.h"

using namespace vekcppnet;

namespace {

const char* const k_create_server = "vekcppnet::vekmd::create_server";
const char* const k_create_module = "vekcppnet::vekmd::create_module";

// A dispatcher whose handlers a test binds one by one.
class bare_md : public vekmd {
public:
    ~bare_md() override { destroy_server(); }
    void onconnect(veksession*) override {}
    void onaccept(veksession*) override {}
    void onsend(veksession*) override {}
    void onrecv(veksession*) override {}
    void onclose(veksession*) override {}
    void onmodule(veksession*) override {}
    std::string& name() override { return m_name; }

    // Binds the handler at position i of create_server's order of checks.
    void bind(int i) {
        md_handler h = [](veksession*) {};
        md_handler* slots[] = {&m_onaccept, &m_onsend, &m_onrecv, &m_onclose, &m_onconnect, &m_onmodule};
        *slots[i] = h;
    }
    // Binds every handler; module events run on_module.
    void bind_all(md_handler on_module) {
        for (int i = 0; i < 5; ++i) bind(i);
        m_onmodule = std::move(on_module);
    }
    std::string m_name = "bare";
};

// A transport and a framing for a dispatcher under test; the dispatcher is
// deleted first, as the registry does.
struct parts {
    std::unique_ptr<vekntp> ntp{vekntptcp_create(2)};
    std::unique_ptr<vekbtp> btp{vekbtpnone_create(ntp.get())};
};

// A transport whose listen runs the test's code instead of listening: the
// last step of a start before the dispatcher runs.
struct start_hook_ntp : vekntptcp {
    start_hook_ntp() : vekntptcp(1) {}
    using vekntptcp::async_accept;
    using vekntptcp::listen;
    int listen(const std::vector<std::string>&, const std::vector<uint16_t>&, int) override {
        if (during_start) during_start();
        return 0;
    }
    int async_accept() override { return 0; }
    std::function<void()> during_start;
};

// Where the handlers of the start test's events wait and count, under one
// lock: held events stay inside until released, served events stay inside
// until every worker is in, probes are only counted.
struct event_board {
    std::mutex lock;
    std::condition_variable cv;
    int held = 0;
    int probes = 0;
    int serving = 0;
    bool held_open = false;
    bool serve_open = false;

    void enter(int& inside, const bool& open) {
        std::unique_lock<std::mutex> g(lock);
        ++inside;
        cv.notify_all();
        cv.wait(g, [&open] { return open; });
    }
    void probe() {
        std::lock_guard<std::mutex> g(lock);
        ++probes;
        cv.notify_all();
    }
    void open(bool& gate) {
        std::lock_guard<std::mutex> g(lock);
        gate = true;
        cv.notify_all();
    }
    // Waits until at least n are counted in what.
    bool reaches(const int& what, int n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return what >= n; });
    }
};

// Module lives in order, for the binding tests.
std::vector<std::string> g_events;

class named_module : public vekmodule {
public:
    using vekmodule::vekmodule;
    ~named_module() override { g_events.push_back("delete " + m_bsid); }
    int process(veksession*) override { return 0; }
    void detach(veksession*) override { g_events.push_back("detach " + m_bsid); }
    int reserved(void*, void*) override { return 0; }
};

vekmodule* named_create(vekbtp* btp, const std::string& bsid, const std::string& t1,
                        const std::string& note, const std::string& t2) {
    g_events.push_back("create " + bsid);
    return new named_module(btp, bsid, t1, note, t2);
}
vekmodule* null_create(vekbtp*, const std::string&, const std::string&, const std::string&,
                       const std::string&) {
    return nullptr;
}

}  // namespace

TEST(vekmd, create_server_refuses_in_order_and_starts_nothing_when_refused) {
    kvtesting::log_capture cap;
    parts p;
    bare_md md;
    const std::vector<std::string> none;
    const std::vector<uint16_t> no_ports;

    EXPECT_EQ(md.create_server(none, no_ports, 2), -1);
    EXPECT_EQ(cap.message(cap.size() - 1), "ntp was not registered");
    md.m_ntp = p.ntp.get();
    EXPECT_EQ(md.create_server(none, no_ports, 2), -1);
    EXPECT_EQ(cap.message(cap.size() - 1), "btp was not registered");
    md.m_btp = p.btp.get();

    const char* order[] = {"onaccept", "onsend", "onrecv", "onclose", "onconnect", "onmodule"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(md.create_server(none, no_ports, 2), -1);
        EXPECT_TRUE(cap.has(k_create_server, std::string(order[i]) + " was not registered")) << i;
        EXPECT_EQ(md.worker_count(), 0u);
        EXPECT_FALSE(md.is_running());
        md.bind(i);
    }
    EXPECT_EQ(md.create_server(none, no_ports, 2), 0);
    EXPECT_TRUE(md.is_running());
    EXPECT_EQ(md.worker_count(), 2u);
    EXPECT_EQ(p.ntp->m_md, &md);

    EXPECT_EQ(md.create_server(none, no_ports, 2), -1);
    EXPECT_EQ(cap.message(cap.size() - 1), "it has been created");
    EXPECT_EQ(md.worker_count(), 2u);

    md.destroy_server();
    EXPECT_FALSE(md.is_running());
    EXPECT_EQ(md.worker_count(), 0u);
    md.destroy_server();  // a second stop finds nothing to do
}

// Workers exist before any event can be posted and leave only when the
// service stops. The start is held open here: the workers' start-ups queue
// behind the database interfaces' class lock; one event keeps a worker busy
// while the others fall asleep, and a probe must wake one of them, all
// before the dispatcher runs. Afterwards every worker must still serve: as
// many events as workers are inside at once.
TEST(vekmd, workers_stay_through_a_slow_start_until_the_stop) {
    for (uint32_t workers : {2u, 16u}) {
        SCOPED_TRACE(workers);
        event_board board;
        veksession held;
        veksession probe;
        std::unique_ptr<veksession[]> served(new veksession[workers]);
        // A count that never reaches 0: the events end no session.
        held.m_async_count = 1000;
        probe.m_async_count = 1000;
        for (uint32_t i = 0; i < workers; ++i) served[i].m_async_count = 1000;

        start_hook_ntp ntp;
        vekbtpnone btp(&ntp);
        bare_md md;
        md.bind_all([&](veksession* s) {
            if (s == &held)
                board.enter(board.held, board.held_open);
            else if (s == &probe)
                board.probe();
            else
                board.enter(board.serving, board.serve_open);
        });
        md.m_ntp = &ntp;
        md.m_btp = &btp;

        bool class_locked = true;
        vekcppbase::vekdbi::m_class_lock.lock();
        ntp.during_start = [&] {
            md.post(&held, 6);
            vekcppbase::vekdbi::m_class_lock.unlock();
            class_locked = false;
            const bool asleep =
                board.reaches(board.held, 1) && kvtesting::wait_until([&] {
                    return md.queue().sleeping() == workers - 1;
                }, std::chrono::seconds(10));
            EXPECT_TRUE(asleep);
            if (asleep) {
                md.post(&probe, 6);
                EXPECT_TRUE(board.reaches(board.probes, 1));
            }
            board.open(board.held_open);
        };
        const int rc = md.create_server({"127.0.0.1"}, {0}, workers);
        if (class_locked) vekcppbase::vekdbi::m_class_lock.unlock();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(md.worker_count(), workers);

        for (uint32_t i = 0; i < workers; ++i) md.post(&served[i], 6);
        EXPECT_TRUE(board.reaches(board.serving, static_cast<int>(workers)));
        board.open(board.serve_open);
        md.destroy_server();
        std::lock_guard<std::mutex> g(board.lock);
        EXPECT_EQ(board.serving, static_cast<int>(workers));
    }
}

TEST(vekmd, zero_workers_start_and_leave_events_queued) {
    parts p;
    std::unique_ptr<vekmd> md(vekmdgeneral_create());
    md->m_ntp = p.ntp.get();
    md->m_btp = p.btp.get();
    ASSERT_EQ(md->create_server({}, {}, 0), 0);
    EXPECT_EQ(md->worker_count(), 0u);
    veksession session;
    md->post(&session, 6);
    md->post(&session, 6);
    EXPECT_EQ(md->queued(), 2u);
    md->destroy_server();
    EXPECT_EQ(md->queued(), 2u);
    EXPECT_EQ(session.step.load(), 0u);
}

TEST(vekmd, a_listener_opens_only_when_both_lists_are_given) {
    struct lists {
        std::vector<std::string> ipaddrs;
        std::vector<uint16_t> ports;
        size_t acceptors;
    };
    const lists cases[] = {{{}, {}, 0}, {{""}, {}, 0}, {{}, {0}, 0}, {{"127.0.0.1"}, {0}, 1}};
    for (const lists& c : cases) {
        parts p;
        std::unique_ptr<vekmd> md(vekmdgeneral_create());
        md->m_ntp = p.ntp.get();
        md->m_btp = p.btp.get();
        ASSERT_EQ(md->create_server(c.ipaddrs, c.ports, 1), 0);
        EXPECT_EQ(p.ntp->m_acceptors.size(), c.acceptors);
        EXPECT_TRUE(md->is_running());
        md.reset();
        EXPECT_TRUE(p.ntp->m_acceptors.empty());
    }
}

TEST(vekmd, a_start_that_fails_stops_its_workers_and_listeners) {
    kvtesting::log_capture cap;
    nettest::taken_port taken;
    const uint16_t port = taken.port();

    const size_t threads_before = nettest::thread_count();
    const size_t fds_before = nettest::fd_count();
    {
        parts p;
        std::unique_ptr<vekmd> md(vekmdgeneral_create());
        md->m_ntp = p.ntp.get();
        md->m_btp = p.btp.get();
        EXPECT_EQ(md->create_server({"127.0.0.1", "127.0.0.1"}, {0, port}, 4), -1);
        EXPECT_TRUE(cap.has(k_create_server, "ntp->listen failed"));
        EXPECT_FALSE(md->is_running());
        EXPECT_EQ(md->worker_count(), 0u);
        EXPECT_TRUE(p.ntp->m_acceptors.empty());
        EXPECT_TRUE(nettest::threads_back_to(threads_before));
    }
    EXPECT_TRUE(nettest::threads_back_to(threads_before));
    EXPECT_EQ(nettest::fd_count(), fds_before);
}

TEST(vekmd, create_client_without_a_transport_is_refused) {
    kvtesting::log_capture cap;
    std::unique_ptr<vekmd> md(vekmdgeneral_create());
    EXPECT_EQ(md->create_client("b", "", "127.0.0.1", 1, 0, nullptr, false, false, nullptr, nullptr,
                                nullptr),
              nullptr);
    EXPECT_TRUE(cap.has("vekcppnet::vekmd::create_client", "the server has not been created"));
}

TEST(vekmd, the_first_registration_of_a_bsid_wins) {
    std::unique_ptr<vekmd> md(vekmdgeneral_create());
    md->add_module("first", "0x01", "note 1", named_create);
    md->add_module("second", "0x01", "note 2", null_create);
    md->add_module("other", "0x00", "note 0", named_create);
    ASSERT_EQ(md->modules().size(), 2u);
    const md_module& m = md->modules().at("0x01");
    EXPECT_EQ(m.name, "first");
    EXPECT_EQ(m.bsid, "0x01");
    EXPECT_EQ(m.note, "note 1");
    EXPECT_EQ(m.create, named_create);
    EXPECT_TRUE(m.text1.empty());
    EXPECT_TRUE(m.text2.empty());
    EXPECT_EQ(md->modules().begin()->first, "0x00");
}

TEST(vekmd, create_module_keeps_replaces_and_falls_back_to_the_smallest_bsid) {
    kvtesting::log_capture cap;
    parts p;
    std::unique_ptr<vekmd> md(vekmdgeneral_create());
    md->m_ntp = p.ntp.get();
    md->m_btp = p.btp.get();
    md->add_module("a", "0x01-0x00-c", "note a", named_create);
    md->add_module("b", "0x02", "note b", named_create);
    md->add_module("n", "0x03", "", null_create);
    g_events.clear();

    veksession s;
    ASSERT_EQ(md->create_module(&s, "0x02"), 0);
    vekmodule* first = s.module();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(s.module_bsid, "0x02");
    EXPECT_EQ(s.bs_note, "note b");
    EXPECT_EQ(first->btp(), p.btp.get());
    EXPECT_EQ(first->note(), "note b");

    // The same bsid keeps the instance.
    ASSERT_EQ(md->create_module(&s, "0x02"), 0);
    EXPECT_EQ(s.module(), first);
    EXPECT_EQ(g_events, (std::vector<std::string>{"create 0x02"}));

    // Another bsid: the old one is detached and deleted before the new one
    // is made.
    ASSERT_EQ(md->create_module(&s, "0x01-0x00-c"), 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"create 0x02", "detach 0x02", "delete 0x02",
                                                  "create 0x01-0x00-c"}));
    EXPECT_EQ(s.module_bsid, "0x01-0x00-c");

    // An unregistered bsid with the pass-through framing: the smallest bsid
    // serves the session, which takes that id.
    g_events.clear();
    s.bsid = "0x7f-unknown";
    ASSERT_EQ(md->create_module(&s, s.bsid), 0);
    EXPECT_EQ(s.bsid, "0x01-0x00-c");
    EXPECT_EQ(s.module_bsid, "0x01-0x00-c");
    EXPECT_EQ(s.bs_note, "note a");
    // The requested id differed from the bound one, so the instance is new.
    EXPECT_EQ(g_events, (std::vector<std::string>{"detach 0x01-0x00-c", "delete 0x01-0x00-c",
                                                  "create 0x01-0x00-c"}));
    // From now on the session's own id matches: the instance is kept.
    g_events.clear();
    ASSERT_EQ(md->create_module(&s, s.bsid), 0);
    EXPECT_TRUE(g_events.empty());

    // A factory that fails leaves the session without a module.
    EXPECT_EQ(md->create_module(&s, "0x03"), -1);
    EXPECT_TRUE(cap.has(k_create_module, "iter->second.create module for bsid '0x03' failed"));
    EXPECT_EQ(s.module(), nullptr);

    // Another framing carries its ids on the wire: no fallback.
    p.btp->name = "vekbtptest";
    EXPECT_EQ(md->create_module(&s, "0x7f-unknown"), -1);
    EXPECT_TRUE(cap.has(k_create_module, "can not find module for bsid '0x7f-unknown'"));
    EXPECT_EQ(s.module(), nullptr);
}

TEST(vekmd, create_module_with_an_empty_table_fails) {
    kvtesting::log_capture cap;
    parts p;
    std::unique_ptr<vekmd> md(vekmdgeneral_create());
    md->m_btp = p.btp.get();
    veksession s;
    EXPECT_EQ(md->create_module(&s, "0x01"), -1);
    EXPECT_TRUE(cap.has(k_create_module, "can not find module for strBsid '0x01'"));
}

// The queue keeps first-in first-out order across its growth, also when the
// oldest events sit anywhere in the ring at the moment it grows.
TEST(md_event_ring, KeepsTheOrderWhileItGrowsFromAnyPosition) {
    for (int offset : {0, 1, 100, 255}) {
        SCOPED_TRACE(offset);
        md_event_ring q;
        int32_t next_in = 0, next_out = 0;
        auto push = [&] {
            md_event ev;
            ev.na = next_in++;
            q.push_back(std::move(ev));
        };
        // Move the front to offset, then fill well past two growths.
        for (int i = 0; i < offset; ++i) push();
        for (int i = 0; i < offset; ++i) EXPECT_EQ(q.pop_front().na, next_out++);
        for (int i = 0; i < 1000; ++i) push();
        EXPECT_EQ(q.size(), 1000u);
        while (!q.empty()) ASSERT_EQ(q.pop_front().na, next_out++);
        EXPECT_EQ(next_out, next_in);
    }
}

namespace {

// A started dispatcher of bare handlers whose module events run the test's
// code, with a real transport and framing.
struct waiting_md {
    parts p;
    bare_md md;
    waiting_md(uint32_t workers, md_handler on_module, uint32_t spin_us = md_queue::k_spin_us) {
        md.bind_all(std::move(on_module));
        md.m_ntp = p.ntp.get();
        md.m_btp = p.btp.get();
        md.queue().set_spin(spin_us, md_queue::k_max_spinners);
        started = md.create_server({}, {}, workers) == 0;
    }
    bool all_asleep(size_t workers) {
        return kvtesting::wait_until([&] { return md.queue().sleeping() == workers; },
                                     std::chrono::seconds(10));
    }
    bool started = false;
};

// Sessions whose count never reaches 0: their events end none.
std::unique_ptr<veksession[]> lasting_sessions(size_t n) {
    std::unique_ptr<veksession[]> s(new veksession[n]);
    for (size_t i = 0; i < n; ++i) s[i].m_async_count = 1000;
    return s;
}

}  // namespace

// With every worker inside a slow handler the next event waits in the
// queue, and the first worker to come out takes it while the others are
// still inside; with and without the look before sleeping.
TEST(md_queue, with_every_worker_busy_the_first_free_worker_takes_the_waiting_event) {
    for (uint32_t spin_us : {0u, md_queue::k_spin_us}) {
        SCOPED_TRACE(spin_us);
        const uint32_t workers = 3;
        event_board board;
        auto busy = lasting_sessions(workers);
        auto other = lasting_sessions(1);
        waiting_md w(workers, [&](veksession* s) {
            if (s == &other[0])
                board.probe();
            else if (s == &busy[0])
                board.enter(board.serving, board.serve_open);
            else
                board.enter(board.held, board.held_open);
        }, spin_us);
        ASSERT_TRUE(w.started);
        for (uint32_t i = 0; i < workers; ++i) w.md.post(&busy[i], 6);
        ASSERT_TRUE(board.reaches(board.serving, 1));
        ASSERT_TRUE(board.reaches(board.held, static_cast<int>(workers - 1)));

        w.md.post(&other[0], 6);
        EXPECT_EQ(w.md.queued(), 1u);  // no worker is free to take it
        board.open(board.serve_open);  // one worker comes out
        EXPECT_TRUE(board.reaches(board.probes, 1));
        EXPECT_EQ(w.md.queued(), 0u);
        {
            std::lock_guard<std::mutex> g(board.lock);
            EXPECT_EQ(board.held, static_cast<int>(workers - 1));  // still inside
        }
        board.open(board.held_open);
    }
}

// Once the load is gone every worker sleeps (its look at the queue is
// bounded), and an event posted then still wakes one of them.
TEST(md_queue, idle_workers_sleep_and_an_event_posted_to_an_idle_service_is_handled) {
    const uint32_t workers = 4;
    event_board board;
    auto sessions = lasting_sessions(2);
    waiting_md w(workers, [&](veksession*) { board.probe(); });
    ASSERT_TRUE(w.started);
    EXPECT_TRUE(w.all_asleep(workers));
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        w.md.post(&sessions[round - 1], 6);
        EXPECT_TRUE(board.reaches(board.probes, round));
        EXPECT_TRUE(w.all_asleep(workers));
    }
}

// A worker that has run out of events looks at the queue before it sleeps
// and takes what comes meanwhile itself: with a look that outlasts the test
// nobody sleeps and every event is still handled.
TEST(md_queue, a_worker_looking_at_the_queue_takes_the_next_event_without_sleeping) {
    event_board board;
    auto sessions = lasting_sessions(3);
    waiting_md w(1, [&](veksession*) { board.probe(); }, 3600u * 1000000u);
    ASSERT_TRUE(w.started);
    for (int i = 1; i <= 3; ++i) {
        w.md.post(&sessions[i - 1], 6);
        EXPECT_TRUE(board.reaches(board.probes, i));
    }
    EXPECT_EQ(w.md.queue().sleeping(), 0u);
}

// A stop ends workers that are looking at the queue however long their
// look would last, and the workers asleep.
TEST(md_queue, a_stop_ends_workers_in_a_long_look_and_asleep) {
    for (uint32_t spinners : {0u, 2u, 16u}) {
        SCOPED_TRACE(spinners);
        waiting_md w(8, [](veksession*) {});
        ASSERT_TRUE(w.started);
        w.md.queue().set_spin(3600u * 1000000u, spinners);
        auto s = lasting_sessions(1);
        w.md.post(&s[0], 6);  // workers wake and then look at the queue
        w.md.destroy_server();
        EXPECT_EQ(w.md.worker_count(), 0u);
        EXPECT_EQ(w.md.queue().sleeping(), 0u);
    }
}
