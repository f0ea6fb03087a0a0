// The configuration bootstrap: every record it registers for the client and
// the server application, value by value, and the refusal of other names.
#include "util/util_conf.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/kvlogreader.h"
#include "util/tests/engine_state.h"
#include "mr0100c/mr0100c.h"
#include "mr0100s/mr0100s.h"
#include "mr0101c/mr0101c.h"
#include "util/util_netsrv.h"
#include "vekbtpnone/vekbtpnone.h"
#include "vekdbi/vekdbi.h"
#include "vekdbinone/vekdbinone.h"
#include "vekmd/vekmd.h"
#include "vekmdgeneral/vekmdgeneral.h"
#include "veknetsrv/veknetsrv.h"
#include "vekntp/vekntp.h"
#include "vekntphttp/vekntphttp.h"
#include "vekntptcp/vekntptcp.h"
#include "vekutil/vekutil.h"

using kelvadorin::util_conf;
using kelvadorin::util_netsrv;
using vekcppbase::vekutil;

namespace {

// Empties everything the bootstrap writes, before and after each test.
class util_conf_test : public ::testing::Test {
protected:
    // Resetting in both SetUp and TearDown means each test starts empty even if another test in
    // the binary ran start-up, and leaves nothing behind for the next one.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Static so that loops inside a test can empty the state between passes, as the server and
    // failed-registration tests do.
    static void reset() {
        kvtesting::reset_engine_state();
    }
};

// What the tables say one service must hold.
struct expected_service {
    // The service id, used both as the registry key and as the name inside the service's
    // configuration.
    std::string id;
    std::string ntp_name;
    std::string ntp_library;
    // Compared by function address with the factory stored in the registry entry.
    vekcppnet::ntp_create_func ntp_create;
    // 0 for the client and the HTTP service; the server takes it from the app.maximum.concurrency
    // setting.
    uint32_t accept_limit;
    std::string module;
    std::string module_library;
    // Checked only against the catalogue entry built by _module_entry; the module record inside a
    // registered configuration keeps an empty note and library.
    std::string module_note;
    // Key of the single entry in both the configured and the registered module list.
    std::string bsid;
    vekcppnet::module_create_func module_create;
};

// The client's TCP service: accept limit 0 and the mr0100c module under bsid 0x01-0x00-c.
expected_service tcp_client() {
    return {"netsrv.ntp.tcp", "ntp.tcp", "vekcppnet.ntptcp.dll", vekcppnet::vekntptcp_create, 0,
            "mr0100c", "kelvadorin.mr0100c.dll", "性能测试客户端模块", "0x01-0x00-c",
            kelvadorin::mr0100c_create};
}

// Same transport as the client but with the mr0100s module; the limit is a parameter because the
// server test checks both 0 and 100.
expected_service tcp_server(uint32_t accept_limit) {
    return {"netsrv.ntp.tcp", "ntp.tcp", "vekcppnet.ntptcp.dll", vekcppnet::vekntptcp_create,
            accept_limit, "mr0100s", "kelvadorin.mr0100s.dll", "性能测试服务端模块", "0x01-0x00-s",
            kelvadorin::mr0100s_create};
}

// The HTTP service is the same in both applications, so both configuration tests check it with
// this one table.
expected_service http_both() {
    return {"netsrv.ntp.http", "ntp.http", "vekcppnet.ntphttp.dll", vekcppnet::vekntphttp_create,
            0, "mr0101c", "kelvadorin.mr0101c.dll", "http文件下载客户端模块", "0x01-0x01-c",
            kelvadorin::mr0101c_create};
}

// The one database record's expected values, used for the registry's own record and for each
// service's rdbi and ldbi copies, which must match it field by field.
void expect_db_none(const vekcppbase::dbi_conf& d) {
    EXPECT_EQ(d.name, "db.none");
    EXPECT_EQ(d.component.name, "dbi.none");
    EXPECT_EQ(d.component.library, "vekcppbase.dbinone.dll");
    EXPECT_EQ(d.component.note, "");
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, 3306);
    EXPECT_EQ(d.text1, "");
    EXPECT_EQ(d.text2, "");
    EXPECT_EQ(d.text3, "");
    EXPECT_EQ(d.charset, "gbk");
    EXPECT_EQ(d.number1, 4u);
    EXPECT_EQ(d.number2, 4u);
    EXPECT_EQ(d.text4, "");
}

// Compares the registry's entry of one service with the tables, field by
// field: the configuration, the address and port lists, the factories, the
// module list, and the objects that registration made from them.
void expect_service(const expected_service& x) {
    SCOPED_TRACE(x.id);
    auto it = vekcppnet::netsrv_registry.find(x.id);
    // An ASSERT here returns from this helper only, so a missing service skips its remaining
    // checks while the calling test goes on to the next service.
    ASSERT_NE(it, vekcppnet::netsrv_registry.end());
    const vekcppnet::netsrv_entry& e = it->second;
    const vekcppnet::netsrv_conf& c = e.conf;

    EXPECT_EQ(c.name, x.id);
    expect_db_none(c.rdbi);
    expect_db_none(c.ldbi);
    EXPECT_EQ(c.ntp.name, x.ntp_name);
    EXPECT_EQ(c.ntp.text1, "");
    EXPECT_EQ(c.ntp.library, x.ntp_library);
    EXPECT_EQ(c.ntp.text2, "");
    EXPECT_TRUE(c.ntp.settings.empty());
    EXPECT_EQ(c.btp.name, "btp.btpnone");
    EXPECT_EQ(c.btp.library, "vekcppnet.btpnone.dll");
    EXPECT_EQ(c.btp.note, "");
    EXPECT_TRUE(c.btp.settings.empty());
    EXPECT_EQ(c.md.name, "md.general");
    EXPECT_EQ(c.md.library, "vekcppnet.mdgeneral.dll");
    EXPECT_EQ(c.md.note, "");
    EXPECT_EQ(c.io_threads, 8u);
    EXPECT_EQ(c.worker_threads, 16u);
    EXPECT_EQ(c.ipaddrs, std::vector<std::string>{""});
    // One port, 61001, which the separate ports registry below must repeat.
    EXPECT_EQ(c.ports, std::vector<uint16_t>{61001});
    EXPECT_EQ(c.init_bufsize, 65535u);
    EXPECT_EQ(c.max_bufsize, 65535u);
    EXPECT_EQ(c.connect_timeout, 8u);
    EXPECT_EQ(c.send_timeout, 32u);
    EXPECT_EQ(c.recv_timeout, 32u);
    EXPECT_EQ(c.accept_limit, x.accept_limit);
    EXPECT_EQ(c.spare, "");
    // The configured module list must hold exactly the module's bsid; count is checked before at()
    // so a wrong key fails the check instead of throwing.
    ASSERT_EQ(c.bslist.size(), 1u);
    ASSERT_EQ(c.bslist.count(x.bsid), 1u);
    const vekcppnet::module_conf& mc = c.bslist.at(x.bsid);
    EXPECT_EQ(mc.name, x.module);
    EXPECT_EQ(mc.bsid, x.bsid);
    EXPECT_EQ(mc.library, "");
    EXPECT_EQ(mc.note, "");
    EXPECT_EQ(mc.text1, "");
    EXPECT_TRUE(mc.settings.empty());

    // operator[] inserts an empty list for an absent id, so a missing registration shows up as a
    // mismatch against the expected list.
    EXPECT_EQ(vekcppnet::netsrv_ipaddrs_registry[x.id], std::vector<std::string>{""});
    EXPECT_EQ(vekcppnet::netsrv_ports_registry[x.id], std::vector<uint16_t>{61001});

    // Registration alone does not start the service.
    EXPECT_FALSE(e.running);
    EXPECT_EQ(e.ldbi_create, vekcppbase::vekdbinone_create);
    EXPECT_EQ(e.rdbi_create, vekcppbase::vekdbinone_create);
    EXPECT_EQ(e.ntp_create, x.ntp_create);
    EXPECT_EQ(e.btp_create, vekcppnet::vekbtpnone_create);
    EXPECT_EQ(e.md_create, vekcppnet::vekmdgeneral_create);
    // Every factory is in-process: no library was loaded.
    EXPECT_EQ(e.ntp_handle, nullptr);
    EXPECT_EQ(e.btp_handle, nullptr);
    EXPECT_EQ(e.md_handle, nullptr);
    EXPECT_EQ(e.rdbi_handle, nullptr);
    EXPECT_EQ(e.ldbi_handle, nullptr);

    // The module entry handed to register_module.
    ASSERT_EQ(e.bslist.size(), 1u);
    ASSERT_EQ(e.bslist.count(x.bsid), 1u);
    const vekcppnet::module_entry& me = e.bslist.at(x.bsid);
    EXPECT_EQ(me.name, x.module);
    EXPECT_EQ(me.bsid, x.bsid);
    EXPECT_EQ(me.create, x.module_create);
    EXPECT_EQ(me.handle, nullptr);
    EXPECT_EQ(me.instance, nullptr);

    // Registration made one object of every component, wired as configured.
    ASSERT_NE(e.ldbi_instance, nullptr);
    ASSERT_NE(e.rdbi_instance, nullptr);
    ASSERT_NE(e.ntp_instance, nullptr);
    ASSERT_NE(e.btp_instance, nullptr);
    ASSERT_NE(e.md_instance, nullptr);
    // The transport instance carries the buffer sizes, timeouts and accept limit from the
    // configuration, so the server's limit of 100 appears here as well.
    EXPECT_EQ(e.ntp_instance->m_init_bufsize, 65535u);
    EXPECT_EQ(e.ntp_instance->m_max_bufsize, 65535u);
    EXPECT_EQ(e.ntp_instance->m_connect_timeout, 8u);
    EXPECT_EQ(e.ntp_instance->m_send_timeout, 32u);
    EXPECT_EQ(e.ntp_instance->m_recv_timeout, 32u);
    EXPECT_EQ(e.ntp_instance->m_accept_limit, x.accept_limit);
    EXPECT_EQ(e.btp_instance->name, "vekbtpnone");
    // The dispatcher is wired to the very transport and btp instances held in the entry.
    EXPECT_EQ(e.md_instance->ntp(), e.ntp_instance);
    EXPECT_EQ(e.md_instance->btp(), e.btp_instance);
    // The dispatcher's own module list must hold the same bsid key and factory as the entry's
    // module list.
    const auto& modules = e.md_instance->modules();
    ASSERT_EQ(modules.size(), 1u);
    ASSERT_EQ(modules.count(x.bsid), 1u);
    const vekcppnet::md_module& mm = modules.at(x.bsid);
    EXPECT_EQ(mm.name, x.module);
    EXPECT_EQ(mm.bsid, x.bsid);
    EXPECT_EQ(mm.create, x.module_create);
}

// The two settings and the one database record, both configurations alike.
void expect_common() {
    // Settings are stored as text, so the expected numbers are compared as strings.
    EXPECT_EQ(vekutil::get_env("empty.circle.limit.count"), "40960");
    EXPECT_EQ(vekutil::get_env("empty.circle.sleep.time"), "300");
    ASSERT_EQ(vekcppbase::vekdbi::m_conf_map.size(), 1u);
    ASSERT_EQ(vekcppbase::vekdbi::m_conf_map.count("db.none"), 1u);
    expect_db_none(vekcppbase::vekdbi::m_conf_map.at("db.none"));
    std::vector<std::string> ids;
    // Ids are collected in the registry's iteration order, which must give http before tcp; a
    // third or a missing service fails here.
    for (const auto& kv : vekcppnet::netsrv_registry) ids.push_back(kv.first);
    EXPECT_EQ(ids, (std::vector<std::string>{"netsrv.ntp.http", "netsrv.ntp.tcp"}));
}

}  // namespace

TEST_F(util_conf_test, client_configuration_registers_every_record_of_the_tables) {
    // The capture must stay empty: a successful client start-up logs nothing.
    kvtesting::log_capture log;
    ASSERT_EQ(util_conf::init("kelvadorin.client"), 0);
    expect_common();
    expect_service(tcp_client());
    expect_service(http_both());
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(util_conf_test, server_configuration_takes_its_accept_limit_from_the_settings) {
    // Without the setting the limit is 0; with it, its number.
    for (const char* setting : {"", "100"}) {
        SCOPED_TRACE(setting);
        // Each pass starts empty, so neither the setting nor the registrations of one pass carry
        // into the next.
        reset();
        if (*setting) vekutil::set_env("app.maximum.concurrency", std::string(setting));
        ASSERT_EQ(util_conf::init("kelvadorin.server"), 0);
        expect_common();
        expect_service(tcp_server(*setting ? 100 : 0));
        expect_service(http_both());
    }
}

TEST_F(util_conf_test, module_entries_come_from_the_catalogue) {
    // tcp_server(0) is used only for its module fields; this test reads no limit.
    for (const expected_service& x : {tcp_client(), tcp_server(0), http_both()}) {
        SCOPED_TRACE(x.module);
        // Called directly, without registering anything: library and note come from a lookup by
        // module name, while the caller's bsid and factory pass through unchanged.
        const vekcppnet::module_entry me = util_conf::_module_entry(x.module, x.bsid, x.module_create);
        EXPECT_EQ(me.name, x.module);
        EXPECT_EQ(me.library, x.module_library);
        EXPECT_EQ(me.note, x.module_note);
        EXPECT_EQ(me.bsid, x.bsid);
        EXPECT_EQ(me.text1, "");
        EXPECT_TRUE(me.settings.empty());
        EXPECT_EQ(me.create, x.module_create);
        EXPECT_EQ(me.handle, nullptr);
        EXPECT_EQ(me.instance, nullptr);
    }
}

TEST_F(util_conf_test, unknown_application_names_are_refused_and_nothing_is_written) {
    // Each name differs from a known one only by letter case, a trailing space, extra letters, a
    // shortened form or being empty, so matching is exact.
    for (const char* name : {"kelvadorin.Client", "KELVADORIN.SERVER", "", "kelvadorin.client ",
                             "kelvadorin.clientx", "kelvadorin"}) {
        SCOPED_TRACE(name);
        kvtesting::log_capture log;
        EXPECT_EQ(util_conf::init(name), -1);
        // Exactly one line is logged, and it carries the refused name between quotes.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log.has("kelvadorin::util_conf::init",
                            std::string("unknown appname '") + name + "'"));
        // None of the five stores is touched, so refusal comes before any setting or record is
        // written; with nothing written, no reset is needed between passes.
        EXPECT_TRUE(vekutil::m_env.empty());
        EXPECT_TRUE(vekcppbase::vekdbi::m_conf_map.empty());
        EXPECT_TRUE(vekcppnet::netsrv_registry.empty());
        EXPECT_TRUE(vekcppnet::netsrv_ipaddrs_registry.empty());
        EXPECT_TRUE(vekcppnet::netsrv_ports_registry.empty());
    }
}

TEST_F(util_conf_test, a_present_database_record_stays_and_services_still_name_db_none) {
    vekcppbase::dbi_conf mine;
    mine.name = "db.none";
    mine.host = "10.0.0.1";
    mine.port = 1;
    mine.charset = "utf8";
    // The record is placed before init and is still this record afterwards, so init does not
    // overwrite an existing db.none entry.
    vekcppbase::vekdbi::m_conf_map.emplace("db.none", mine);
    // A setting placed beforehand is overwritten, unlike the database record.
    vekutil::set_env("empty.circle.sleep.time", std::string("5"));

    ASSERT_EQ(util_conf::init("kelvadorin.client"), 0);
    const vekcppbase::dbi_conf& kept = vekcppbase::vekdbi::m_conf_map.at("db.none");
    EXPECT_EQ(kept.host, "10.0.0.1");
    EXPECT_EQ(kept.port, 1);
    EXPECT_EQ(kept.charset, "utf8");
    // component.name stays empty as in the hand-made record, so no configured field was merged
    // into it.
    EXPECT_EQ(kept.component.name, "");
    // The settings are replaced; the services carry the configured record.
    EXPECT_EQ(vekutil::get_env("empty.circle.sleep.time"), "300");
    for (const char* id : {"netsrv.ntp.tcp", "netsrv.ntp.http"}) {
        expect_db_none(vekcppnet::netsrv_registry.at(id).conf.rdbi);
        expect_db_none(vekcppnet::netsrv_registry.at(id).conf.ldbi);
    }
}

TEST_F(util_conf_test, a_second_run_keeps_the_entries_and_registers_again) {
    ASSERT_EQ(util_conf::init("kelvadorin.client"), 0);
    // A server run afterwards does not change the client's entries: an
    // existing entry, configuration included, stays.
    ASSERT_EQ(util_conf::init("kelvadorin.client"), 0);
    // After the second run the state is as after one: one database record, both services, and
    // entries unchanged.
    expect_common();
    expect_service(tcp_client());
    expect_service(http_both());
}

TEST_F(util_conf_test, a_failed_registration_ends_the_configuration_and_keeps_what_was_done) {
    // Each case names the application, the configuration function whose failure is logged, and the
    // bsid its TCP module uses.
    struct app {
        const char* name;
        const char* conf;  // the configuration's function
        const char* bsid;
    };
    for (const app& a : {app{"kelvadorin.client", "_init_conf_kelvadorin_client", "0x01-0x00-c"},
                         app{"kelvadorin.server", "_init_conf_kelvadorin_server", "0x01-0x00-s"}}) {
        SCOPED_TRACE(a.name);
        // The previous pass left settings and entries behind; emptying them makes the early
        // registration below the only one.
        reset();
        // A TCP service registered before, without the module's bsid: its
        // entry stays as it is, so the module's registration fails.
        vekcppnet::netsrv_conf early;
        early.name = "netsrv.ntp.tcp";
        // io_threads 1 differs from the configured 8, marking this entry so the checks below can
        // tell that it stayed.
        early.io_threads = 1;
        util_netsrv::instance()->register_netsrv(early);

        kvtesting::log_capture log;
        EXPECT_EQ(util_conf::init(a.name), -1);
        const std::vector<std::string> messages = log.messages();
        // Three lines in order: the missing bsid, the failed register_module reported by the
        // configuration function, then init reporting that function's failure.
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0], std::string("can not find bsid '") + a.bsid + "' in netsrv.bslist");
        EXPECT_EQ(messages[1], "netsrv.register_module failed");
        EXPECT_TRUE(log.has(std::string("kelvadorin::util_conf::") + a.conf,
                            "netsrv.register_module failed"));
        EXPECT_EQ(messages[2], std::string("util_conf::") + a.conf + " failed");
        EXPECT_TRUE(log.has("kelvadorin::util_conf::init", messages[2]));

        // What came before the failure stays; the HTTP service never came.
        EXPECT_EQ(vekutil::get_env("empty.circle.limit.count"), "40960");
        EXPECT_EQ(vekutil::get_env("empty.circle.sleep.time"), "300");
        ASSERT_EQ(vekcppbase::vekdbi::m_conf_map.count("db.none"), 1u);
        // The HTTP service comes after the TCP one and is never registered.
        EXPECT_EQ(vekcppnet::netsrv_registry.count("netsrv.ntp.http"), 0u);
        const vekcppnet::netsrv_entry& tcp = vekcppnet::netsrv_registry.at("netsrv.ntp.tcp");
        // The early entry's configuration keeps io_threads 1, while its factories and port list
        // match the configured TCP service.
        EXPECT_EQ(tcp.conf.io_threads, 1u);
        EXPECT_EQ(tcp.ldbi_create, vekcppbase::vekdbinone_create);
        EXPECT_EQ(tcp.rdbi_create, vekcppbase::vekdbinone_create);
        EXPECT_EQ(tcp.ntp_create, vekcppnet::vekntptcp_create);
        EXPECT_EQ(tcp.btp_create, vekcppnet::vekbtpnone_create);
        EXPECT_EQ(tcp.md_create, vekcppnet::vekmdgeneral_create);
        EXPECT_EQ(vekcppnet::netsrv_ports_registry["netsrv.ntp.tcp"], std::vector<uint16_t>{61001});
    }
}
