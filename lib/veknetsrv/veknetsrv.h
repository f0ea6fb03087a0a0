#pragma once
// The registry of named network services and the records that describe them.
// A service (named by its id, for example "netsrv.ntp.tcp") is assembled from
// a transport, a framing layer, a dispatcher and two database interfaces, made
// by registered factories, plus the modules the dispatcher binds to sessions.
// Every operation runs on the thread that starts and stops services (the
// user-interface thread); the registry has no lock.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/win/kvwin.h"
#include "vekdbi/vekdbi.h"
#include "vekmd/vekmd.h"
#include "vekmodule/vekmodule.h"
#include "veksession/veksession.h"

namespace vekcppnet {

class vekntp;
class vekbtp;

// Factories; each allocates without throwing and returns null on failure; the
// caller owns the result. A component library exports its factory as
// "vekntp_create", "vekbtp_create", "vekmd_create", "vekdbi_create" or
// "vekmodule_create". (dbi_create_func and module_create_func come with the
// dispatcher and the module interface.)
typedef vekntp* (*ntp_create_func)(uint32_t io_threads);
typedef vekbtp* (*btp_create_func)(vekntp* ntp);
typedef vekmd* (*md_create_func)();

// The records are value types: every text empty, every number 0, every
// pointer null and every list empty after construction; copies are memberwise
// in field order.

// The transport component.
struct ntp_conf {
    std::string name;     // component id, for example "ntp.tcp"
    std::string text1;    // carried
    std::string library;  // library of the factory when none is registered
    std::string text2;    // carried
    std::map<std::string, std::string> settings;  // copied into the transport
};

// The framing component.
struct btp_conf {
    std::string name;  // for example "btp.btpnone"
    std::string library;
    std::string note;
    std::map<std::string, std::string> settings;  // copied into the framing after init
};

// The dispatcher component.
struct md_conf {
    std::string name;  // for example "md.general"
    std::string library;
    std::string note;
};

// One module of a service.
struct module_conf {
    std::string name;     // for example "mr0100c"
    std::string library;  // library of the factory when none is registered
    std::string note;     // handed to the factory and into the session's bs_note
    std::string bsid;     // business-service id that selects the module
    std::string text1;    // carried
    std::map<std::string, std::string> settings;  // carried
};

// A module as registered: its configuration, its library and its factory.
struct module_entry : module_conf {
    module_entry() = default;
    explicit module_entry(const module_conf& conf) : module_conf(conf) {}

    kvwin::HMODULE handle = nullptr;     // loaded library, null unless loaded
    module_create_func create = nullptr;  // registered or loaded
    vekmodule* instance = nullptr;       // neither set nor read by the registry
};

// One service.
struct netsrv_conf {
    std::string name;  // the service id
    vekcppbase::dbi_conf rdbi;
    vekcppbase::dbi_conf ldbi;
    ntp_conf ntp;
    btp_conf btp;
    md_conf md;
    uint32_t io_threads = 0;      // the transport factory's argument
    uint32_t worker_threads = 0;  // dispatcher workers
    std::vector<std::string> ipaddrs;
    std::vector<uint16_t> ports;
    // The transport's six tuning values.
    uint32_t init_bufsize = 0;
    uint32_t max_bufsize = 0;
    uint32_t connect_timeout = 0;  // seconds
    uint32_t send_timeout = 0;     // seconds
    uint32_t recv_timeout = 0;     // seconds
    uint32_t accept_limit = 0;
    std::string spare;                          // carried
    std::map<std::string, module_conf> bslist;  // by bsid
};

// The registry's record of one service. Copies share the component objects
// as plain pointer values; the destructor frees the record only: the registry
// deletes the objects and frees the libraries before it drops an entry.
struct netsrv_entry {
    bool running = false;
    netsrv_conf conf;
    kvwin::HMODULE ntp_handle = nullptr;
    kvwin::HMODULE btp_handle = nullptr;
    kvwin::HMODULE md_handle = nullptr;
    kvwin::HMODULE rdbi_handle = nullptr;
    kvwin::HMODULE ldbi_handle = nullptr;
    ntp_create_func ntp_create = nullptr;
    btp_create_func btp_create = nullptr;
    md_create_func md_create = nullptr;
    dbi_create_func rdbi_create = nullptr;
    dbi_create_func ldbi_create = nullptr;
    vekntp* ntp_instance = nullptr;
    vekbtp* btp_instance = nullptr;
    vekmd* md_instance = nullptr;
    vekcppbase::vekdbi* rdbi_instance = nullptr;
    vekcppbase::vekdbi* ldbi_instance = nullptr;
    std::map<std::string, module_entry> bslist;  // by bsid, filled from conf.bslist
};

// The process-wide registry, shared by every veknetsrv object. User-interface
// thread only.
extern std::map<std::string, netsrv_entry> netsrv_registry;
extern std::map<std::string, std::vector<std::string>> netsrv_ipaddrs_registry;
extern std::map<std::string, std::vector<uint16_t>> netsrv_ports_registry;

class veknetsrv {
public:
    veknetsrv() = default;
    virtual ~veknetsrv();

    // Adds an entry under conf.name unless one exists (which stays unchanged).
    void register_netsrv(const netsrv_conf& conf);
    // Listen addresses and ports that create() puts into the configuration;
    // the id need not be registered.
    void register_ipaddrs(const std::string& id, const std::vector<std::string>& ipaddrs);
    void register_ports(const std::string& id, const std::vector<uint16_t>& ports);
    // Each stores the factory and makes the component at once. When the
    // component exists already, the whole set made so far is torn down first
    // (in stop order), so no object is lost or left pointing at a deleted one;
    // the registrations that follow make the rest again.
    int register_ldbi(const std::string& id, dbi_create_func create);
    int register_rdbi(const std::string& id, dbi_create_func create);
    int register_ntp(const std::string& id, ntp_create_func create);
    int register_btp(const std::string& id, btp_create_func create);
    int register_md(const std::string& id, md_create_func create);
    // Records the module's factory and adds it to the dispatcher's table.
    int register_module(const std::string& id, const module_entry& entry);

    // Starts the service with a fresh set of components; callback becomes the
    // close callback of every accepted session.
    int create(const std::string& id, session_callback callback);
    // Opens one client session through the service's dispatcher.
    veksession* create_async_request(const std::string& host, uint16_t port, const std::string& id,
                                     const std::string& bsid, const std::string& target,
                                     uint32_t context, veksession* psession, bool pclosec,
                                     bool spare, session_callback connect_callback,
                                     session_callback finish_callback,
                                     session_callback close_callback);
    // Tears the service down; factories, configuration and modules stay.
    void stop(const std::string& id);
    // Tears every service down, forgets the factories, empties the registry.
    void destroy_all();
    vekntp* get_ntp(const std::string& id);
    bool is_running(const std::string& id);

private:
    // The entry of id; an unregistered id is logged under fn (when not null).
    static netsrv_entry* _find(const std::string& id, const char* fn);
    static netsrv_entry* _find_stopped(const std::string& id, const char* fn);
    static int _init_ntp(netsrv_entry& entry, session_callback callback);
    static int _init_btp(netsrv_entry& entry);
    static int _init_md(netsrv_entry& entry);
    int _create(const std::string& id, const std::vector<std::string>& ipaddrs,
                const std::vector<uint16_t>& ports, session_callback callback);
    static int _create_dbi(netsrv_entry& entry);
    static int _create_ntp(netsrv_entry& entry, session_callback callback);
    static int _create_btp(netsrv_entry& entry);
    static int _create_md(netsrv_entry& entry);
    static int _load_module(netsrv_entry& entry);
    static void _fill_bslist(netsrv_entry& entry);
    // Deletes the entry's component objects and frees its libraries, in stop
    // order; forget also drops every factory.
    static void _teardown(netsrv_entry& entry, bool forget);
    static void _delete_session_modules(vekntp* ntp);
};

}  // namespace vekcppnet
