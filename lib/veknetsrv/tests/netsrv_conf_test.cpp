// Service configuration records: defaults, copies field by field, and an
// entry that does not own its component objects.
#include <gtest/gtest.h>

#include "testing/kvdbiconf.h"

#include "vekdbinone/vekdbinone.h"
#include "veknetsrv/veknetsrv.h"

using namespace vekcppnet;

namespace {

// Compares the six configuration fields of a module; a module_entry is passed here too, so only
// the part it shares with module_conf is checked.
void expect_module_eq(const module_conf& a, const module_conf& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.library, b.library);
    EXPECT_EQ(a.note, b.note);
    EXPECT_EQ(a.bsid, b.bsid);
    EXPECT_EQ(a.text1, b.text1);
    EXPECT_EQ(a.settings, b.settings);
}

// All eighteen fields, compared one by one so a missed field names itself.
void expect_conf_eq(const netsrv_conf& a, const netsrv_conf& b) {
    EXPECT_EQ(a.name, b.name);
    // Database records are compared by the shared helper, which walks their own fields and
    // component.
    kvtesting::expect_dbi_conf_eq(a.rdbi, b.rdbi);
    kvtesting::expect_dbi_conf_eq(a.ldbi, b.ldbi);
    EXPECT_EQ(a.ntp.name, b.ntp.name);
    EXPECT_EQ(a.ntp.text1, b.ntp.text1);
    EXPECT_EQ(a.ntp.library, b.ntp.library);
    EXPECT_EQ(a.ntp.text2, b.ntp.text2);
    EXPECT_EQ(a.ntp.settings, b.ntp.settings);
    EXPECT_EQ(a.btp.name, b.btp.name);
    EXPECT_EQ(a.btp.library, b.btp.library);
    EXPECT_EQ(a.btp.note, b.btp.note);
    EXPECT_EQ(a.btp.settings, b.btp.settings);
    EXPECT_EQ(a.md.name, b.md.name);
    EXPECT_EQ(a.md.library, b.md.library);
    EXPECT_EQ(a.md.note, b.md.note);
    EXPECT_EQ(a.io_threads, b.io_threads);
    EXPECT_EQ(a.worker_threads, b.worker_threads);
    EXPECT_EQ(a.ipaddrs, b.ipaddrs);
    EXPECT_EQ(a.ports, b.ports);
    EXPECT_EQ(a.init_bufsize, b.init_bufsize);
    EXPECT_EQ(a.max_bufsize, b.max_bufsize);
    EXPECT_EQ(a.connect_timeout, b.connect_timeout);
    EXPECT_EQ(a.send_timeout, b.send_timeout);
    EXPECT_EQ(a.recv_timeout, b.recv_timeout);
    EXPECT_EQ(a.accept_limit, b.accept_limit);
    EXPECT_EQ(a.spare, b.spare);
    // Stops the function when the sizes differ, so the paired walk below can never step past the
    // end of the shorter map.
    ASSERT_EQ(a.bslist.size(), b.bslist.size());
    // Walks both maps in step, comparing each key and then the module record stored under it.
    for (auto ia = a.bslist.begin(), ib = b.bslist.begin(); ia != a.bslist.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        expect_module_eq(ia->second, ib->second);
    }
}

// Fills every compared field with a value other than its default, so a copy or assignment that
// skips a field fails expect_conf_eq.
netsrv_conf make_conf() {
    netsrv_conf c;
    c.name = "netsrv.ntp.tcp";
    // Remote and local records get different hosts and ports, so a copy that swapped rdbi and ldbi
    // would be caught.
    c.rdbi = kvtesting::sample_dbi_conf("db.remote", 3306);
    c.ldbi = kvtesting::sample_dbi_conf("db.local", 3307);
    c.ntp.name = "ntp.tcp";
    c.ntp.text1 = "a";
    c.ntp.library = "vekcppnet.ntptcp.dll";
    c.ntp.text2 = "b";
    c.ntp.settings = {{"k1", "v1"}, {"k2", "v2"}};
    c.btp.name = "btp.btpnone";
    c.btp.library = "vekcppnet.btpnone.dll";
    c.btp.note = "framing";
    c.btp.settings = {{"x", "y"}};
    c.md.name = "md.general";
    c.md.library = "vekcppnet.mdgeneral.dll";
    c.md.note = "dispatcher";
    c.io_threads = 8;
    c.worker_threads = 16;
    c.ipaddrs = {"", "127.0.0.1"};
    c.ports = {61001, 61002};
    // Neighbouring values that differ, as with the send and receive time-outs, catch a copy that
    // crosses two fields of one type.
    c.init_bufsize = 65535;
    c.max_bufsize = 65536;
    c.connect_timeout = 8;
    c.send_timeout = 32;
    c.recv_timeout = 33;
    c.accept_limit = 100;
    c.spare = "spare";
    module_conf m;
    m.name = "mr0100c";
    m.library = "kelvadorin.mr0100c.dll";
    m.note = "note";
    m.bsid = "0x01-0x00-c";
    m.text1 = "t";
    m.settings = {{"s", "1"}};
    // m is reused: the second insert copies it again with only bsid changed, so each of the two
    // entries holds a bsid equal to its key.
    c.bslist[m.bsid] = m;
    m.bsid = "0x01-0x01-c";
    c.bslist[m.bsid] = m;
    return c;
}

}  // namespace

// A default-built record must hold no texts, zero counts and empty lists, and a default entry must
// be stopped, with every handle and factory null.
TEST(netsrv_conf, default_record_is_empty_and_zero) {
    netsrv_conf c;
    EXPECT_TRUE(c.name.empty());
    EXPECT_EQ(c.io_threads, 0u);
    EXPECT_EQ(c.worker_threads, 0u);
    EXPECT_EQ(c.init_bufsize, 0u);
    EXPECT_EQ(c.max_bufsize, 0u);
    EXPECT_EQ(c.connect_timeout, 0u);
    EXPECT_EQ(c.send_timeout, 0u);
    EXPECT_EQ(c.recv_timeout, 0u);
    EXPECT_EQ(c.accept_limit, 0u);
    EXPECT_TRUE(c.ipaddrs.empty());
    EXPECT_TRUE(c.ports.empty());
    EXPECT_TRUE(c.bslist.empty());
    EXPECT_TRUE(c.ntp.settings.empty());
    // The nested database record is default-built as well.
    EXPECT_EQ(c.rdbi.port, 0u);

    netsrv_entry e;
    EXPECT_FALSE(e.running);
    EXPECT_EQ(e.ntp_handle, nullptr);
    EXPECT_EQ(e.ldbi_handle, nullptr);
    EXPECT_EQ(e.ntp_create, nullptr);
    EXPECT_EQ(e.ldbi_create, nullptr);
    EXPECT_EQ(e.md_instance, nullptr);
    EXPECT_TRUE(e.bslist.empty());
}

// Checks the copy constructor and copy assignment against the same source, each field by field.
TEST(netsrv_conf, copy_and_assignment_copy_every_field) {
    const netsrv_conf src = make_conf();
    netsrv_conf copied(src);
    expect_conf_eq(copied, src);

    netsrv_conf assigned;
    assigned = src;
    expect_conf_eq(assigned, src);

    // The copy owns its texts and maps: changing it leaves the source alone.
    assigned.bslist.begin()->second.note = "changed";
    assigned.rdbi.component.library = "changed";
    EXPECT_EQ(src.bslist.begin()->second.note, "note");
    EXPECT_EQ(src.rdbi.component.library, "vekcppbase.dbinone.dll");

    // Self-assignment through a reference must leave the record intact; src still works as the
    // expected value because make_conf returns the same contents every time.
    netsrv_conf self = make_conf();
    netsrv_conf& alias = self;
    self = alias;
    expect_conf_eq(self, src);
}

// Building an entry from a configuration copies the six module fields, while the library handle,
// the factory and the instance all start null.
TEST(netsrv_conf, module_entry_takes_the_module_fields_and_nothing_else) {
    module_conf m;
    m.name = "mr0101c";
    m.library = "lib";
    m.note = "note";
    m.bsid = "0x01-0x01-c";
    m.text1 = "t";
    m.settings = {{"a", "b"}};
    module_entry e(m);
    expect_module_eq(e, m);
    EXPECT_EQ(e.handle, nullptr);
    EXPECT_EQ(e.create, nullptr);
    EXPECT_EQ(e.instance, nullptr);
}

namespace {
// Count of live probe modules: up in the constructor, down in the destructor, so it shows whether
// anything deleted a probe.
int g_live_probes = 0;
struct probe_module : vekmodule {
    // Null framing is enough because the probe never sends or receives.
    probe_module() : vekmodule(nullptr, "b", "", "n", "") { ++g_live_probes; }
    ~probe_module() override { --g_live_probes; }
    int process(veksession*) override { return 0; }
    void detach(veksession*) override {}
    int reserved(void*, void*) override { return 0; }
};
}  // namespace

// Entries and their copies hold raw pointers to the module and the database object; destroying
// both records must free neither of them.
TEST(netsrv_conf, entry_copies_share_objects_and_destroying_one_leaves_them_alive) {
    probe_module* module = new probe_module();
    vekcppbase::vekdbi* dbi = vekcppbase::vekdbinone_create();
    ASSERT_NE(dbi, nullptr);
    {
        netsrv_entry e;
        e.conf = make_conf();
        e.rdbi_instance = dbi;
        // The entry is built from the configuration's first module record, and the probe is then
        // set as its instance.
        e.bslist.emplace("0x01-0x00-c", module_entry(e.conf.bslist.begin()->second));
        e.bslist.begin()->second.instance = module;
        netsrv_entry copy(e);
        EXPECT_EQ(copy.rdbi_instance, dbi);
        EXPECT_EQ(copy.bslist.begin()->second.instance, module);
        expect_conf_eq(copy.conf, e.conf);
    }
    // Both objects are still alive and usable; under the address sanitizer a
    // record that freed them would fail here.
    EXPECT_EQ(g_live_probes, 1);
    // A call on the database object still works after both records are gone.
    EXPECT_EQ(dbi->thread_init(), 0);
    dbi->thread_uninit();
    // The test deletes both objects itself, and the probe count going back to zero shows the
    // module was deleted only here.
    delete dbi;
    delete module;
    EXPECT_EQ(g_live_probes, 0);
}
