/*
 * Builds and registers the network-service configuration for either the client or the server
 * application, chosen by name in init. Each application fills a variant record with what its TCP
 * service differs by. _init_conf then builds the shared transport, business, md and database
 * settings, stores the database record in vekdbi's map, and registers a TCP service and an HTTP
 * service with the util_netsrv singleton through register_service. That helper passes the service
 * configuration, addresses and ports, then the ldbi, rdbi, ntp, btp and md factories, and last the
 * module entry that _module_entry fills from the catalogue; the first failing step returns -1.
 */
#include "util/util_conf.h"

#include <cstdint>
#include <string>

#include "mr0100c/mr0100c.h"
#include "mr0100s/mr0100s.h"
#include "mr0101c/mr0101c.h"
#include "util/util_netsrv.h"
#include "vekbtpnone/vekbtpnone.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbi/vekdbi.h"
#include "vekdbinone/vekdbinone.h"
#include "vekmdgeneral/vekmdgeneral.h"
#include "veknetsrv/veknetsrv.h"
#include "vekntphttp/vekntphttp.h"
#include "vekntptcp/vekntptcp.h"
#include "vekutil/vekutil.h"

namespace kelvadorin {

using vekcppbase::vekutil;

// Holds only what differs between the client and server setups; everything else in _init_conf is
// shared by both.
struct util_conf::variant {
    const char* fn;              // function name of the configuration's log lines
    const char* tcp_module;      // module of the TCP service
    const char* tcp_bsid;        // and its business-service id
    // Factory placed in the TCP service's module entry.
    vekcppnet::module_create_func tcp_create;
    // The client passes 0, while the server reads this from the app.maximum.concurrency
    // environment value.
    uint32_t tcp_accept_limit;
};

namespace {

// The module catalogue: module name to library file and note.
struct catalogue_item {
    const char* name;
    const char* library;
    const char* note;
};
const catalogue_item g_modules[] = {
    {"mr0100c", "kelvadorin.mr0100c.dll", "性能测试客户端模块"},
    {"mr0100s", "kelvadorin.mr0100s.dll", "性能测试服务端模块"},
    {"mr0101c", "kelvadorin.mr0101c.dll", "http文件下载客户端模块"},
};

// Searches by exact name and falls back to the first entry rather than failing, so _module_entry
// always gets an item; every name this file passes is listed.
const catalogue_item& catalogue(const std::string& name) {
    for (const catalogue_item& item : g_modules) {
        if (name == item.name) return item;
    }
    return g_modules[0];  // never reached: every configured name is listed
}

// One service as the configuration describes it.
struct service_def {
    const char* id;
    vekcppnet::ntp_conf ntp;
    vekcppnet::ntp_create_func ntp_create;
    uint32_t accept_limit;
    const char* module;
    const char* bsid;
    vekcppnet::module_create_func module_create;
};

// Builds the service's configuration and registers it with its factories
// and module, in the registry's order; the first failure ends it.
int register_service(const service_def& s, const vekcppbase::dbi_conf& db,
                     const vekcppnet::btp_conf& btp, const vekcppnet::md_conf& md, const char* fn) {
    // Apart from the id, ntp settings, accept limit and module, every value here is fixed and
    // identical for both services.
    vekcppnet::netsrv_conf conf;
    conf.name = s.id;
    // One database record serves as both the remote and the local dbi.
    conf.rdbi = db;
    conf.ldbi = db;
    conf.ntp = s.ntp;
    conf.btp = btp;
    conf.md = md;
    conf.io_threads = 8;
    conf.worker_threads = 16;
    conf.ipaddrs.push_back("");
    conf.ports.push_back(61001);
    conf.init_bufsize = 65535;
    conf.max_bufsize = 65535;
    conf.connect_timeout = 8;
    conf.send_timeout = 32;
    conf.recv_timeout = 32;
    conf.accept_limit = s.accept_limit;
    vekcppnet::module_conf mc;
    mc.name = s.module;
    mc.bsid = s.bsid;
    // bslist is keyed by bsid, so the service's single module is found through its
    // business-service id.
    conf.bslist[mc.bsid] = mc;

    // The results of register_netsrv, register_ipaddrs and register_ports are not tested, so only
    // the factory and module steps below can end this with -1.
    vekcppnet::veknetsrv& netsrv = *util_netsrv::instance();
    netsrv.register_netsrv(conf);
    netsrv.register_ipaddrs(conf.name, conf.ipaddrs);
    netsrv.register_ports(conf.name, conf.ports);
    if (netsrv.register_ldbi(conf.name, vekcppbase::vekdbinone_create) != 0) {
        VEK_LOG(fn, "netsrv.register_ldbi failed");
        return -1;
    }
    if (netsrv.register_rdbi(conf.name, vekcppbase::vekdbinone_create) != 0) {
        VEK_LOG(fn, "netsrv.register_rdbi failed");
        return -1;
    }
    if (netsrv.register_ntp(conf.name, s.ntp_create) != 0) {
        VEK_LOG(fn, "netsrv.register_ntp failed");
        return -1;
    }
    if (netsrv.register_btp(conf.name, vekcppnet::vekbtpnone_create) != 0) {
        VEK_LOG(fn, "netsrv.register_btp failed");
        return -1;
    }
    if (netsrv.register_md(conf.name, vekcppnet::vekmdgeneral_create) != 0) {
        VEK_LOG(fn, "netsrv.register_md failed");
        return -1;
    }
    // Runs after all factories are registered; library and note come from the catalogue, while
    // bsid and create come from the service.
    const vekcppnet::module_entry entry = util_conf::_module_entry(s.module, s.bsid, s.module_create);
    if (netsrv.register_module(conf.name, entry) != 0) {
        VEK_LOG(fn, "netsrv.register_module failed");
        return -1;
    }
    return 0;
}

}  // namespace

vekcppnet::module_entry util_conf::_module_entry(const std::string& module, const std::string& bsid,
                                                vekcppnet::module_create_func create) {
    const catalogue_item& item = catalogue(module);
    vekcppnet::module_entry entry;
    entry.name = item.name;
    entry.library = item.library;
    entry.note = item.note;
    entry.bsid = bsid;
    entry.create = create;
    return entry;
}

// Only the two known names are accepted; any other name is logged and returns -1 without changing
// any configuration.
int util_conf::init(const std::string& appname) {
    static const char* fn = "kelvadorin::util_conf::init";
    if (appname == "kelvadorin.client") {
        if (_init_conf_kelvadorin_client() != 0) {
            VEK_LOG(fn, "util_conf::_init_conf_kelvadorin_client failed");
            return -1;
        }
        return 0;
    }
    if (appname == "kelvadorin.server") {
        if (_init_conf_kelvadorin_server() != 0) {
            VEK_LOG(fn, "util_conf::_init_conf_kelvadorin_server failed");
            return -1;
        }
        return 0;
    }
    VEK_LOG(fn, "unknown appname '%s'", appname.c_str());
    return -1;
}

int util_conf::_init_conf_kelvadorin_client() {
    variant v{"kelvadorin::util_conf::_init_conf_kelvadorin_client", "mr0100c", "0x01-0x00-c",
              mr0100c_create, 0};
    return _init_conf(v);
}

int util_conf::_init_conf_kelvadorin_server() {
    variant v{"kelvadorin::util_conf::_init_conf_kelvadorin_server", "mr0100s", "0x01-0x00-s",
              mr0100s_create, vekutil::get_env_u32("app.maximum.concurrency")};
    return _init_conf(v);
}

int util_conf::_init_conf(const variant& v) {
    // These are set on every call, before any service is built or registered.
    vekutil::set_env("empty.circle.limit.count", std::string("40960"));
    vekutil::set_env("empty.circle.sleep.time", std::string("300"));

    // The TCP service takes its module, bsid, factory and accept limit from the variant; the HTTP
    // service below is the same for both applications, with an accept limit of 0.
    service_def tcp{"netsrv.ntp.tcp", vekcppnet::ntp_conf(), vekcppnet::vekntptcp_create,
                    v.tcp_accept_limit, v.tcp_module, v.tcp_bsid, v.tcp_create};
    tcp.ntp.name = "ntp.tcp";
    tcp.ntp.library = "vekcppnet.ntptcp.dll";
    service_def http{"netsrv.ntp.http", vekcppnet::ntp_conf(), vekcppnet::vekntphttp_create, 0,
                     "mr0101c", "0x01-0x01-c", mr0101c_create};
    http.ntp.name = "ntp.http";
    http.ntp.library = "vekcppnet.ntphttp.dll";
    vekcppnet::btp_conf btp;
    btp.name = "btp.btpnone";
    btp.library = "vekcppnet.btpnone.dll";
    vekcppnet::md_conf md;
    md.name = "md.general";
    md.library = "vekcppnet.mdgeneral.dll";

    vekcppbase::dbi_conf db;
    db.name = "db.none";
    db.component.name = "dbi.none";
    db.component.library = "vekcppbase.dbinone.dll";
    db.host = "127.0.0.1";
    db.port = 3306;
    db.charset = "gbk";
    db.number1 = 4;
    db.number2 = 4;
    // A record already present stays as it is.
    vekcppbase::vekdbi::m_conf_map.emplace(db.name, db);

    // TCP is registered before HTTP, so if TCP fails, HTTP is never registered, and whatever the
    // TCP steps had already registered stays in place.
    if (register_service(tcp, db, btp, md, v.fn) != 0) return -1;
    if (register_service(http, db, btp, md, v.fn) != 0) return -1;
    return 0;
}

}  // namespace kelvadorin
