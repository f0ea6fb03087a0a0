// The service registry: registration, start, stop and teardown, client
// requests, component libraries, and what repeated and failed starts leave.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "veknetsrv/tests/netsrv_fixture.h"
#include "vekfile/vekfile.h"

using namespace vekcppnet;
using nettest::g_stats;
using kvtesting::wait_until;

namespace {

// Service id of every test here; the base class's destructor empties the registry, so each test
// registers it afresh.
const char* const k_id = "netsrv.test.registry";

// Components that count their lives, to tell fresh objects from old ones.
std::atomic<int> g_ntp_made{0}, g_ntp_live{0}, g_md_made{0}, g_md_live{0};
// made counts constructions and live counts constructions minus destructions, so made tells how
// many transports a step built and live tells whether the old ones were deleted.
struct counted_ntp : vekntptcp {
    explicit counted_ntp(uint32_t n) : vekntptcp(n) { ++g_ntp_made, ++g_ntp_live; }
    ~counted_ntp() override { --g_ntp_live; }
};
// The same two counts for the dispatcher.
struct counted_md : vekmdgeneral {
    counted_md() { ++g_md_made, ++g_md_live; }
    ~counted_md() override { --g_md_live; }
};
// Factories with the shape register_service takes; nothrow allocation gives null instead of
// throwing.
vekntp* counted_ntp_create(uint32_t n) { return new (std::nothrow) counted_ntp(n); }
vekmd* counted_md_create() { return new (std::nothrow) counted_md(); }

// The base classes are built first, setting the back-off and resetting the shared counters, and
// this constructor then zeroes the component counters.
class registry : public ::testing::Test, public nettest::service_test_base {
protected:
    registry() {
        g_ntp_made = g_ntp_live = g_md_made = g_md_live = 0;
    }
    // at() throws for an unregistered id, so a missing service fails the test instead of adding an
    // empty entry.
    netsrv_entry& entry(const std::string& id = k_id) { return netsrv_registry.at(id); }
    // Registers in bootstrap order, like register_service, but with the counting transport and
    // dispatcher factories.
    int register_counted(const netsrv_conf& conf, const std::vector<std::string>& ipaddrs = {},
                         const std::vector<uint16_t>& ports = {}) {
        return nettest::register_service(m_reg, conf, ipaddrs, ports, counted_ntp_create,
                                         counted_md_create);
    }
};

}  // namespace

// Registration alone, before create, builds each component, links them and hands the modules to
// the dispatcher, while the service stays stopped.
TEST_F(registry, registration_in_bootstrap_order_links_the_components) {
    ASSERT_EQ(register_counted(nettest::test_conf(k_id)), 0);
    netsrv_entry& e = entry();
    EXPECT_FALSE(e.running);
    EXPECT_FALSE(m_reg.is_running(k_id));
    ASSERT_NE(e.ntp_instance, nullptr);
    ASSERT_NE(e.btp_instance, nullptr);
    ASSERT_NE(e.md_instance, nullptr);
    EXPECT_NE(e.rdbi_instance, nullptr);
    EXPECT_NE(e.ldbi_instance, nullptr);
    EXPECT_EQ(m_reg.get_ntp(k_id), e.ntp_instance);
    EXPECT_EQ(e.btp_instance->ntp(), e.ntp_instance);
    EXPECT_EQ(e.md_instance->ntp(), e.ntp_instance);
    EXPECT_EQ(e.md_instance->btp(), e.btp_instance);
    // Five modules, one for each bsid that test_conf lists.
    EXPECT_EQ(e.md_instance->modules().size(), 5u);
    EXPECT_EQ(e.md_instance->modules().at(nettest::bsid_echo).note,
              std::string("note of ") + nettest::bsid_echo);
    // The configuration's tuning values reach the transport.
    EXPECT_EQ(e.ntp_instance->m_init_bufsize, 4096u);
    EXPECT_EQ(e.ntp_instance->m_recv_timeout, 30u);
    EXPECT_EQ(e.ntp_instance->m_accept_limit, 1000u);
    // Every module came from the in-process factory, so no library handle was opened.
    for (const auto& kv : e.bslist) {
        EXPECT_EQ(kv.second.create, nettest::test_module_create) << kv.first;
        EXPECT_EQ(kv.second.handle, nullptr);
    }
    EXPECT_EQ(e.ntp_handle, nullptr);
    EXPECT_EQ(e.md_handle, nullptr);
    // One transport and one dispatcher were built during registration.
    EXPECT_EQ(g_ntp_made.load(), 1);
    EXPECT_EQ(g_md_made.load(), 1);
}

// Each registration on an unknown id must return -1 and log the same look-up message under its own
// function name.
TEST_F(registry, registrations_refuse_unknown_ids_and_a_null_transport_factory) {
    kvtesting::log_capture cap;
    const std::string unknown = "can not find netsrv with id 'netsrv.nope'";
    EXPECT_EQ(m_reg.register_ntp("netsrv.nope", nullptr), -1);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::register_ntp", "invalid parameter[create is NULL]"));
    EXPECT_FALSE(cap.contains(unknown));  // refused before the look-up

    // A table of calls, so one loop checks both the return value and the logged function name,
    // with the function name in the failure message.
    struct call {
        const char* fn;
        std::function<int()> run;
    };
    module_entry me;
    me.bsid = "0x01";
    me.create = nettest::test_module_create;
    const call calls[] = {
        {"register_ldbi", [&] { return m_reg.register_ldbi("netsrv.nope", vekcppbase::vekdbinone_create); }},
        {"register_rdbi", [&] { return m_reg.register_rdbi("netsrv.nope", vekcppbase::vekdbinone_create); }},
        {"register_ntp", [&] { return m_reg.register_ntp("netsrv.nope", vekntptcp_create); }},
        {"register_btp", [&] { return m_reg.register_btp("netsrv.nope", vekbtpnone_create); }},
        {"register_md", [&] { return m_reg.register_md("netsrv.nope", vekmdgeneral_create); }},
        {"register_module", [&] { return m_reg.register_module("netsrv.nope", me); }},
        {"create", [&] { return m_reg.create("netsrv.nope", nullptr); }},
    };
    for (const call& c : calls) {
        EXPECT_EQ(c.run(), -1) << c.fn;
        EXPECT_TRUE(cap.has(std::string("vekcppnet::veknetsrv::") + c.fn, unknown)) << c.fn;
    }
    // The client request returns a session pointer, so it is checked on its own: null for an
    // unknown id.
    EXPECT_EQ(m_reg.create_async_request("127.0.0.1", 1, "netsrv.nope", "b", "", 0, nullptr, false,
                                         false, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::create_async_request", unknown));

    // Lists are kept for any id; the queries and stop of an unknown id are
    // silent.
    m_reg.register_ipaddrs("netsrv.nope", {"127.0.0.1"});
    m_reg.register_ports("netsrv.nope", {61001});
    EXPECT_EQ(netsrv_ipaddrs_registry.at("netsrv.nope"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(netsrv_ports_registry.at("netsrv.nope"), std::vector<uint16_t>{61001});
    // Snapshot of the log size, so the stop and the queries below are shown to log nothing.
    const size_t lines = cap.size();
    m_reg.stop("netsrv.nope");
    EXPECT_FALSE(m_reg.is_running("netsrv.nope"));
    EXPECT_EQ(m_reg.get_ntp("netsrv.nope"), nullptr);
    EXPECT_EQ(cap.size(), lines);

    // A module whose bsid the configuration does not list.
    ASSERT_EQ(nettest::register_service(m_reg, nettest::test_conf(k_id)), 0);
    me.bsid = "0x99";
    EXPECT_EQ(m_reg.register_module(k_id, me), -1);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::register_module",
                        "can not find bsid '0x99' in netsrv.bslist"));
}

// The second configuration differs in three fields; the entry keeps the values of the first call.
TEST_F(registry, a_second_register_netsrv_keeps_the_first_configuration) {
    netsrv_conf first = nettest::test_conf(k_id);
    netsrv_conf second = first;
    second.worker_threads = 99;
    second.io_threads = 7;
    second.bslist.clear();
    m_reg.register_netsrv(first);
    m_reg.register_netsrv(second);
    EXPECT_EQ(entry().conf.worker_threads, first.worker_threads);
    EXPECT_EQ(entry().conf.io_threads, first.io_threads);
    EXPECT_EQ(entry().conf.bslist.size(), first.bslist.size());
}

// The first create builds a new transport and dispatcher and deletes the ones made at
// registration, so two were made in all and one is live.
TEST_F(registry, create_twice_is_refused_and_stop_then_create_makes_fresh_objects) {
    kvtesting::log_capture cap;
    ASSERT_EQ(register_counted(nettest::test_conf(k_id)), 0);
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    EXPECT_TRUE(m_reg.is_running(k_id));
    // The registration's objects were replaced and deleted.
    EXPECT_EQ(g_ntp_made.load(), 2);
    EXPECT_EQ(g_ntp_live.load(), 1);
    EXPECT_EQ(g_md_live.load(), 1);
    vekmd* running_md = entry().md_instance;

    // A second create on a running service is refused, and the counts show nothing was rebuilt.
    EXPECT_EQ(m_reg.create(k_id, nullptr), -1);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::_create", "netsrv has been ran with id '" +
                                                             std::string(k_id) + "'"));
    // The outer failure line is logged after the inner one, so it is the last line captured.
    EXPECT_EQ(cap.message(cap.size() - 1), "this->create failed");
    EXPECT_EQ(entry().md_instance, running_md);
    EXPECT_EQ(g_ntp_made.load(), 2);
    EXPECT_TRUE(m_reg.is_running(k_id));

    // Stop deletes the instances but keeps the factories and module entries, which lets create run
    // again.
    m_reg.stop(k_id);
    EXPECT_FALSE(m_reg.is_running(k_id));
    EXPECT_EQ(m_reg.get_ntp(k_id), nullptr);
    EXPECT_EQ(entry().md_instance, nullptr);
    EXPECT_EQ(entry().btp_instance, nullptr);
    EXPECT_EQ(entry().rdbi_instance, nullptr);
    EXPECT_EQ(g_ntp_live.load(), 0);
    EXPECT_EQ(g_md_live.load(), 0);
    // Factories and modules stay for the next start.
    EXPECT_EQ(entry().ntp_create, counted_ntp_create);
    EXPECT_EQ(entry().bslist.at(nettest::bsid_echo).create, nettest::test_module_create);

    // Each start builds fresh objects: a third transport and a third dispatcher, with one live.
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    EXPECT_EQ(g_ntp_made.load(), 3);
    EXPECT_EQ(g_md_made.load(), 3);
    EXPECT_EQ(g_ntp_live.load(), 1);
    EXPECT_EQ(entry().ntp_handle, nullptr);  // in-process factories: no library
    EXPECT_EQ(entry().md_instance->modules().size(), 5u);

    // The restarted service serves sessions.
    kvtesting::echo_server echo;
    ASSERT_NE(m_reg.create_async_request("127.0.0.1", echo.port(), k_id, nettest::bsid_echo, "",
                                         0, nullptr, false, false, nullptr,
                                         nettest::counting_finish(), nettest::counting_close()),
              nullptr);
    // The close callback runs after finish, so a close count of one means the whole echo round has
    // ended.
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    EXPECT_EQ(g_stats().echo_ok.load(), 1);
}

// Stop also deletes objects built at registration when create never ran; the second stop finds
// nothing to delete.
TEST_F(registry, stop_of_a_never_started_service_deletes_the_registered_objects) {
    ASSERT_EQ(register_counted(nettest::test_conf(k_id)), 0);
    EXPECT_EQ(g_ntp_live.load(), 1);
    EXPECT_EQ(g_md_live.load(), 1);
    m_reg.stop(k_id);
    EXPECT_EQ(g_ntp_live.load(), 0);
    EXPECT_EQ(g_md_live.load(), 0);
    EXPECT_EQ(entry().ldbi_instance, nullptr);
    EXPECT_EQ(entry().btp_instance, nullptr);
    m_reg.stop(k_id);  // nothing left to stop
}

// A second registration builds a new set and deletes the old one: two transports made, one live,
// and the new dispatcher linked to the new transport.
TEST_F(registry, registering_a_component_again_replaces_the_whole_set) {
    ASSERT_EQ(register_counted(nettest::test_conf(k_id)), 0);
    ASSERT_EQ(register_counted(nettest::test_conf(k_id)), 0);
    EXPECT_EQ(g_ntp_made.load(), 2);
    EXPECT_EQ(g_ntp_live.load(), 1);
    EXPECT_EQ(g_md_live.load(), 1);
    EXPECT_EQ(entry().md_instance->ntp(), entry().ntp_instance);
    EXPECT_EQ(entry().md_instance->modules().size(), 5u);

    // A running service is not re-registered under its threads.
    kvtesting::log_capture cap;
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    EXPECT_EQ(m_reg.register_ntp(k_id, counted_ntp_create), -1);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::register_ntp",
                        "netsrv has been ran with id '" + std::string(k_id) + "'"));
    EXPECT_TRUE(m_reg.is_running(k_id));
}

// The first destroy_all, on an empty registry, must do nothing.
TEST_F(registry, destroy_all_tears_everything_down_and_empties_the_registry) {
    m_reg.destroy_all();  // an empty registry: nothing happens
    ASSERT_EQ(register_counted(nettest::test_conf(k_id)), 0);
    ASSERT_EQ(register_counted(nettest::test_conf("netsrv.test.other")), 0);
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    // A port list registered while running is kept after destroy_all, along with the other lists.
    m_reg.register_ports(k_id, {0});
    m_reg.destroy_all();
    EXPECT_TRUE(netsrv_registry.empty());
    EXPECT_EQ(g_ntp_live.load(), 0);
    EXPECT_EQ(g_md_live.load(), 0);
    EXPECT_FALSE(m_reg.is_running(k_id));
    // The address and port lists stay.
    EXPECT_EQ(netsrv_ports_registry.count(k_id), 1u);

    // The bootstrap can register again.
    ASSERT_EQ(register_counted(nettest::test_conf(k_id)), 0);
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    EXPECT_TRUE(m_reg.is_running(k_id));
}

// Stop clears the dispatcher, so the request fails at that check and not at the id look-up.
TEST_F(registry, create_async_request_after_stop_fails) {
    kvtesting::log_capture cap;
    ASSERT_EQ(nettest::register_service(m_reg, nettest::test_conf(k_id)), 0);
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    m_reg.stop(k_id);
    EXPECT_EQ(m_reg.create_async_request("127.0.0.1", 1, k_id, nettest::bsid_echo, "", 0, nullptr,
                                         false, false, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::create_async_request",
                        "iter->second.md_instance is NULL"));
}

// The lists registered last win, both over those given to register_service and over the
// configuration's own: two entries each give two acceptors.
TEST_F(registry, create_takes_the_last_registered_lists) {
    netsrv_conf conf = nettest::test_conf(k_id);
    conf.ipaddrs = {"127.0.0.1"};
    conf.ports = {0};
    ASSERT_EQ(nettest::register_service(m_reg, conf, {"127.0.0.2", "127.0.0.3"}, {1, 2}), 0);
    m_reg.register_ipaddrs(k_id, {"127.0.0.1", "127.0.0.1"});
    m_reg.register_ports(k_id, {0, 0});
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    EXPECT_EQ(entry().conf.ipaddrs, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(entry().conf.ports, (std::vector<uint16_t>{0, 0}));
    EXPECT_EQ(m_reg.get_ntp(k_id)->m_acceptors.size(), 2u);

    // An id without lists keeps the configuration's own.
    const char* other = "netsrv.test.own";
    netsrv_conf own = nettest::test_conf(other);
    own.ipaddrs = {"127.0.0.1"};
    own.ports = {0};
    own.bslist.clear();
    m_reg.register_netsrv(own);
    ASSERT_EQ(m_reg.register_ldbi(other, vekcppbase::vekdbinone_create), 0);
    ASSERT_EQ(m_reg.register_rdbi(other, vekcppbase::vekdbinone_create), 0);
    ASSERT_EQ(m_reg.register_ntp(other, vekntptcp_create), 0);
    ASSERT_EQ(m_reg.register_btp(other, vekbtpnone_create), 0);
    ASSERT_EQ(m_reg.register_md(other, vekmdgeneral_create), 0);
    ASSERT_EQ(m_reg.create(other, nullptr), 0);
    EXPECT_EQ(m_reg.get_ntp(other)->m_acceptors.size(), 1u);
}

// The service listens on an ephemeral port, and the session of an accepted client runs the module
// of the smallest bsid in the list.
TEST_F(registry, accepted_sessions_get_the_start_callback_and_the_smallest_bsid) {
    netsrv_conf conf = nettest::test_conf(k_id);
    ASSERT_EQ(nettest::register_service(m_reg, conf, {"127.0.0.1"}, {0}), 0);
    // The callback given to create is the counting close, so close_calls reaches one when the
    // accepted session ends.
    ASSERT_EQ(m_reg.create(k_id, nettest::counting_close()), 0);
    // Port 0 was registered, so the real port is read from the acceptor.
    boost::asio::ip::tcp::endpoint ep = m_reg.get_ntp(k_id)->m_acceptors.at(0)->local_endpoint();

    // A plain client: the accepted session runs the echo module (the
    // smallest bsid), which sends first and then waits for its echo.
    boost::asio::io_context io;
    // The client plays the echo peer: it reads the payload the module sends first and writes it
    // back, so the module's third step can check it.
    boost::asio::ip::tcp::socket client(io);
    client.connect(ep);
    std::string got(nettest::test_module::payload().size(), '\0');
    boost::asio::read(client, boost::asio::buffer(&got[0], got.size()));
    EXPECT_EQ(got, nettest::test_module::payload());
    boost::asio::write(client, boost::asio::buffer(got));
    ASSERT_TRUE(wait_until([] { return g_stats().close_calls.load() == 1; }));
    EXPECT_EQ(g_stats().echo_ok.load(), 1);
    EXPECT_EQ(g_stats().close_errors.load(), 0);
}

// Sessions still pending or inside a handler when stop runs must be dropped with no finish or
// close callback, and their modules deleted.
TEST_F(registry, stopping_during_a_handler_drops_the_sessions_in_flight_without_callbacks) {
    ASSERT_EQ(nettest::register_service(m_reg, nettest::test_conf(k_id, 2, 4)), 0);
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    kvtesting::silent_server silent;
    // Three held sessions each keep one receive pending against a peer that never answers.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(m_reg.create_async_request("127.0.0.1", silent.port(), k_id, nettest::bsid_hold,
                                             "", 0, nullptr, false, false, nullptr,
                                             nettest::counting_finish(), nettest::counting_close()),
                  nullptr);
    // Three process calls means each held session has armed its receive.
    ASSERT_TRUE(wait_until([] { return g_stats().processed.load() == 3; }));
    ASSERT_NE(m_reg.create_async_request("127.0.0.1", silent.port(), k_id, nettest::bsid_gate, "",
                                         0, nullptr, false, false, nullptr,
                                         nettest::counting_finish(), nettest::counting_close()),
              nullptr);
    // A worker is inside the gate module's process.
    ASSERT_TRUE(wait_until([] { return nettest::g_gate().inside.load() == 1; }));

    // The gate opens once the stop has begun; the stop waits for the worker.
    vekmd* md = entry().md_instance;
    // Opens the gate only after the dispatcher reports it is no longer running, so stop has begun
    // while the worker is still blocked and must wait for it.
    std::thread opener([md] {
        wait_until([md] { return !md->is_running(); });
        nettest::g_gate().release();
    });
    m_reg.stop(k_id);
    opener.join();
    EXPECT_FALSE(m_reg.is_running(k_id));
    // None of the four sessions got a finish or close callback.
    EXPECT_EQ(g_stats().finish_calls.load(), 0);
    EXPECT_EQ(g_stats().close_calls.load(), 0);
    // The registry deleted the four bound modules (without detaching them).
    EXPECT_EQ(g_stats().created.load(), 4);
    EXPECT_EQ(g_stats().deleted.load(), 4);
    EXPECT_EQ(g_stats().detached.load(), 0);
}

// Counts are taken before the servers are made, and the servers end with their scope, so the
// comparison covers only what the service leaves behind.
TEST_F(registry, start_stop_cycles_with_sessions_in_flight_leave_no_threads_or_descriptors) {
    const size_t threads = nettest::thread_count();
    const size_t fds = nettest::fd_count();
    {
        kvtesting::silent_server silent;
        kvtesting::echo_server echo;
        ASSERT_EQ(nettest::register_service(m_reg, nettest::test_conf(k_id, 1, 2)), 0);
        // Each cycle starts the service, leaves one held session and one echo session in flight,
        // and stops at once.
        for (int cycle = 0; cycle < 200; ++cycle) {
            ASSERT_EQ(m_reg.create(k_id, nullptr), 0) << cycle;
            ASSERT_NE(m_reg.create_async_request("127.0.0.1", silent.port(), k_id,
                                                 nettest::bsid_hold, "", 0, nullptr, false, false,
                                                 nullptr, nullptr, nullptr),
                      nullptr);
            ASSERT_NE(m_reg.create_async_request("127.0.0.1", echo.port(), k_id,
                                                 nettest::bsid_echo, "", 0, nullptr, false, false,
                                                 nullptr, nullptr, nullptr),
                      nullptr);
            m_reg.stop(k_id);
        }
    }
    EXPECT_TRUE(nettest::threads_back_to(threads));
    EXPECT_EQ(nettest::fd_count(), fds);
    // Every module created over all cycles was deleted.
    EXPECT_EQ(g_stats().created.load(), g_stats().deleted.load());
}

// The held port makes the listener fail to bind; the baseline is taken after taken_port exists, so
// its own descriptor is counted in it.
TEST_F(registry, a_failed_start_then_a_good_start_leaks_nothing) {
    kvtesting::log_capture cap;
    nettest::taken_port taken;
    const uint16_t port = taken.port();
    const size_t threads = nettest::thread_count();
    const size_t fds = nettest::fd_count();

    ASSERT_EQ(nettest::register_service(m_reg, nettest::test_conf(k_id, 2, 4), {"127.0.0.1"},
                                        {port}),
              0);
    // Bind failure reaches create as a create_server failure and leaves the service stopped.
    EXPECT_EQ(m_reg.create(k_id, nullptr), -1);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::_create",
                        "iter->second.md_instance->create_server failed"));
    EXPECT_FALSE(m_reg.is_running(k_id));
    // Threads started by the failed attempt have all ended.
    EXPECT_TRUE(nettest::threads_back_to(threads));

    // Port 0 replaces the held port, so the second start can bind.
    m_reg.register_ports(k_id, {0});
    ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
    EXPECT_TRUE(m_reg.is_running(k_id));
    m_reg.stop(k_id);
    EXPECT_TRUE(nettest::threads_back_to(threads));
    EXPECT_EQ(nettest::fd_count(), fds);
}

// Components from libraries are loaded from the executable's folder, and a library name that is
// not a plain file name is refused.
TEST_F(registry, component_libraries_load_from_the_executable_folder_only) {
    kvtesting::log_capture cap;
    const std::string exe = vekcppbase::vekfile::get_module_file_name();
    // Folder of the executable, with its trailing slash.
    const std::string folder = exe.substr(0, exe.rfind('/') + 1);

    // A dispatcher without a registered factory, from a library that is not
    // there: the path tried is absolute, in the executable's folder, with
    // the ".dll" of the configuration read as ".so".
    netsrv_conf conf = nettest::test_conf(k_id);
    conf.bslist.clear();
    conf.md.library = "kvtest.absent.dll";
    // A null dispatcher factory makes create load the dispatcher from the configuration's library.
    ASSERT_EQ(nettest::register_service(m_reg, conf, {}, {}, vekntptcp_create, nullptr), 0);
    EXPECT_EQ(m_reg.create(k_id, nullptr), -1);
    EXPECT_TRUE(cap.contains("LoadLibrary file '" + folder + "kvtest.absent.so' failed"));
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::_create_md", "vekfile::load_lib failed"));
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::_create", "this->_create_md failed"));

    // A name that is not a plain file name is never handed to the loader.
    netsrv_entry& e = entry();
    e.conf.md.library = "../kvtest.module.so";
    EXPECT_EQ(m_reg.create(k_id, nullptr), -1);
    EXPECT_TRUE(cap.has("vekcppnet::veknetsrv::_create_md",
                        "invalid parameter[library '../kvtest.module.so' is not a file name]"));
    // No load was tried for the relative path.
    EXPECT_FALSE(cap.contains("LoadLibrary file '../"));
}

// A module configured with a library and no factory is loaded from that library by create; stop
// frees the library and forgets the factory.
TEST_F(registry, a_module_library_is_loaded_at_start_and_freed_at_stop) {
    netsrv_conf conf = nettest::test_conf(k_id);
    conf.bslist.clear();
    module_conf m;
    m.name = "kvtest.module";
    m.bsid = "0x10-lib";
    m.library = "kvtest.module.dll";
    conf.bslist[m.bsid] = m;
    ASSERT_EQ(nettest::register_service(m_reg, conf), 0);
    kvtesting::echo_server echo;
    // The close callback copies context slot 1, where the library's module writes its mark.
    std::atomic<uint64_t> mark{0};
    session_callback close = [&mark](veksession*, veksession* s) {
        mark = s->context[1].load();
        ++g_stats().close_calls;
    };
    // Two runs show the library is loaded again after the stop freed it.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(m_reg.create(k_id, nullptr), 0);
        EXPECT_NE(entry().bslist.at("0x10-lib").handle, nullptr);
        ASSERT_NE(m_reg.create_async_request("127.0.0.1", echo.port(), k_id, "0x10-lib", "", 0,
                                             nullptr, false, false, nullptr, nullptr, close),
                  nullptr);
        // Each run ends exactly one session, so the close count reaches run + 1.
        ASSERT_TRUE(wait_until([run] { return g_stats().close_calls.load() == run + 1; }));
        // exchange also clears the mark, so the second run must set it again.
        EXPECT_EQ(mark.exchange(0), 0x6b76u);  // the library's module ran
        m_reg.stop(k_id);
        // Freed, and the factory taken from it forgotten.
        EXPECT_EQ(entry().bslist.at("0x10-lib").handle, nullptr);
        EXPECT_EQ(entry().bslist.at("0x10-lib").create, nullptr);
    }
}
