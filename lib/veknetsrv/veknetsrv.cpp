/*
 * Keeps a process-wide table of named network services and builds, starts and tears down each
 * service's components: two database interfaces, a transport, a framing layer, a dispatcher and
 * the modules bound to the dispatcher. Components come from registered factories or, when none is
 * registered, from libraries in the executable's own folder. A start runs in a fixed order
 * (database interfaces, transport, framing, dispatcher, modules, server) because each step passes
 * the objects made before it to the next. A teardown starts with the dispatcher, deletes every
 * object before any library is freed, and clears the running flag so the service can be started
 * again.
 */
#include "veknetsrv/veknetsrv.h"

#include <exception>

#include "vekbtp/vekbtp.h"
#include "vekdbglog/vekdbglog.h"
#include "vekfile/vekfile.h"
#include "vekntp/vekntp.h"

namespace vekcppnet {

// Entries are keyed by the service id. Callers keep pointers into this map, which stay valid
// because map nodes do not move; they become invalid only when destroy_all clears the map.
std::map<std::string, netsrv_entry> netsrv_registry;
// Overrides for the listen addresses, keyed by service id and read only by create(); a later
// registration for the same id replaces the earlier one.
std::map<std::string, std::vector<std::string>> netsrv_ipaddrs_registry;
std::map<std::string, std::vector<uint16_t>> netsrv_ports_registry;

namespace {

// Frees a library the registry loaded and forgets the factory taken from it,
// so that the next start loads it again.
template <class F>
void free_library(kvwin::HMODULE& handle, F& create) {
    // A factory that was registered rather than loaded has a null handle, so it survives this
    // call; only _teardown with forget set drops it.
    if (!handle) return;
    kvwin::FreeLibrary(handle);
    handle = nullptr;
    create = nullptr;
}

// The absolute path of a component library: the executable's own folder and
// the configured file name. The ".dll" names of the configuration stand for
// the ".so" files beside the executable. Empty when the name is not a plain
// file name or the executable's folder cannot be had: a library is never
// looked up through a search path.
std::string library_path(const std::string& library) {
    // Rejects names that could point outside the executable's folder, such as "..", "sub/x.so" or
    // a name with an embedded NUL.
    if (library.empty() || library == "." || library == ".." ||
        library.find('/') != std::string::npos || library.find('\0') != std::string::npos)
        return std::string();
    std::string exe = vekcppbase::vekfile::get_module_file_name();
    size_t slash = exe.rfind('/');
    if (exe.empty() || exe[0] != '/' || slash == std::string::npos) return std::string();
    std::string file = library;
    static const std::string dll = ".dll";
    // Example: executable "/opt/app/bin/server" and library "vekntp.dll" give
    // "/opt/app/bin/vekntp.so". The size test needs a stem, so a bare ".dll" (4 characters, not
    // more than 4) stays unchanged.
    if (file.size() > dll.size() && file.compare(file.size() - dll.size(), dll.size(), dll) == 0)
        file.replace(file.size() - dll.size(), dll.size(), ".so");
    return exe.substr(0, slash + 1) + file;
}

}  // namespace

veknetsrv::~veknetsrv() = default;

// Returns a pointer into the map, not a copy, so changes made through it update the registry entry
// itself.
netsrv_entry* veknetsrv::_find(const std::string& id, const char* fn) {
    auto it = netsrv_registry.find(id);
    if (it == netsrv_registry.end()) {
        if (fn) VEK_LOG(fn, "can not find netsrv with id '%s'", id.c_str());
        return nullptr;
    }
    return &it->second;
}

void veknetsrv::register_netsrv(const netsrv_conf& conf) {
    // A duplicate name is ignored, so a second configuration never replaces the first or the
    // objects already built for it.
    if (netsrv_registry.count(conf.name)) return;
    netsrv_entry entry;
    entry.conf = conf;
    netsrv_registry.emplace(conf.name, std::move(entry));
}

void veknetsrv::register_ipaddrs(const std::string& id, const std::vector<std::string>& ipaddrs) {
    netsrv_ipaddrs_registry[id] = ipaddrs;
}

void veknetsrv::register_ports(const std::string& id, const std::vector<uint16_t>& ports) {
    netsrv_ports_registry[id] = ports;
}

// A registration remakes one component of a stopped service. A running
// service is refused: its objects are in use by its threads.
netsrv_entry* veknetsrv::_find_stopped(const std::string& id, const char* fn) {
    netsrv_entry* entry = _find(id, fn);
    // After this check, none of the register_* calls can delete objects that a started server's
    // threads are still using.
    if (entry && entry->running) {
        VEK_LOG(fn, "netsrv has been ran with id '%s'", id.c_str());
        return nullptr;
    }
    return entry;
}

int veknetsrv::register_ldbi(const std::string& id, dbi_create_func create) {
    static const char* const fn = "vekcppnet::veknetsrv::register_ldbi";
    netsrv_entry* entry = _find_stopped(id, fn);
    if (!entry) return -1;
    // Tears down every component of the entry, not only the database interface. The other
    // components must then be made again by later registrations or by create().
    if (entry->ldbi_instance) _teardown(*entry, false);
    entry->ldbi_create = create;
    // A null factory leaves the instance null and the call fails, but the null factory stays
    // recorded in the entry.
    entry->ldbi_instance = create ? create() : nullptr;
    if (!entry->ldbi_instance) {
        VEK_LOG(fn, "iter->second.ldbi_create failed");
        return -1;
    }
    return 0;
}

int veknetsrv::register_rdbi(const std::string& id, dbi_create_func create) {
    static const char* const fn = "vekcppnet::veknetsrv::register_rdbi";
    netsrv_entry* entry = _find_stopped(id, fn);
    if (!entry) return -1;
    if (entry->rdbi_instance) _teardown(*entry, false);
    entry->rdbi_create = create;
    entry->rdbi_instance = create ? create() : nullptr;
    if (!entry->rdbi_instance) {
        VEK_LOG(fn, "iter->second.rdbi_create failed");
        return -1;
    }
    return 0;
}

int veknetsrv::register_ntp(const std::string& id, ntp_create_func create) {
    static const char* const fn = "vekcppnet::veknetsrv::register_ntp";
    // Unlike the other registrations, a null factory is refused before the lookup, so the entry is
    // left untouched.
    if (!create) {
        VEK_LOG(fn, "invalid parameter[create is NULL]");
        return -1;
    }
    netsrv_entry* entry = _find_stopped(id, fn);
    if (!entry) return -1;
    if (entry->ntp_instance) _teardown(*entry, false);
    entry->ntp_create = create;
    // An empty callback is installed here. create() replaces the whole transport, together with
    // this callback, when it starts the service.
    if (_init_ntp(*entry, session_callback()) != 0) {
        VEK_LOG(fn, "this->_init_ntp failed");
        return -1;
    }
    return 0;
}

int veknetsrv::register_btp(const std::string& id, btp_create_func create) {
    static const char* const fn = "vekcppnet::veknetsrv::register_btp";
    netsrv_entry* entry = _find_stopped(id, fn);
    if (!entry) return -1;
    if (entry->btp_instance) _teardown(*entry, false);
    entry->btp_create = create;
    // The framing factory receives whatever transport and database interfaces exist at this
    // moment, so registering them first gives it non-null objects.
    if (_init_btp(*entry) != 0) {
        VEK_LOG(fn, "this->_init_btp failed");
        return -1;
    }
    return 0;
}

int veknetsrv::register_md(const std::string& id, md_create_func create) {
    static const char* const fn = "vekcppnet::veknetsrv::register_md";
    netsrv_entry* entry = _find_stopped(id, fn);
    if (!entry) return -1;
    if (entry->md_instance) _teardown(*entry, false);
    entry->md_create = create;
    if (_init_md(*entry) != 0) {
        VEK_LOG(fn, "this->_init_md failed");
        return -1;
    }
    return 0;
}

int veknetsrv::register_module(const std::string& id, const module_entry& module) {
    static const char* const fn = "vekcppnet::veknetsrv::register_module";
    netsrv_entry* entry = _find_stopped(id, fn);
    if (!entry) return -1;
    // The module table is copied from the configuration only once, so a bsid must already appear
    // in conf.bslist to be registrable.
    _fill_bslist(*entry);
    auto it = entry->bslist.find(module.bsid);
    if (it == entry->bslist.end()) {
        VEK_LOG(fn, "can not find bsid '%s' in netsrv.bslist", module.bsid.c_str());
        return -1;
    }
    // The factory is recorded before the dispatcher check, so it is kept even if that check fails.
    // A later start then uses it as is and does not load the module's library.
    it->second.create = module.create;
    if (!entry->md_instance) {
        VEK_LOG(fn, "iter->second.md_instance is NULL");
        return -1;
    }
    entry->md_instance->add_module(module.name, it->first, it->second.note, module.create);
    return 0;
}

void veknetsrv::_fill_bslist(netsrv_entry& entry) {
    if (!entry.bslist.empty()) return;
    for (const auto& kv : entry.conf.bslist) entry.bslist.emplace(kv.first, module_entry(kv.second));
}

int veknetsrv::_init_ntp(netsrv_entry& entry, session_callback callback) {
    static const char* const fn = "vekcppnet::veknetsrv::_init_ntp";
    vekntp* ntp = nullptr;
    if (entry.ntp_create) {
        // The I/O-thread pool refuses a size of 0 by raising; the registry
        // reports it as a failed factory.
        try {
            // The I/O-thread count comes from the configuration. A throwing factory is treated the
            // same as one that returns null.
            ntp = entry.ntp_create(entry.conf.io_threads);
        } catch (const std::exception& e) {
            VEK_LOG(fn, "netsrv.ntp_create exception <%s>", e.what());
            ntp = nullptr;
        }
    }
    // The result is stored even when it is null, so the entry never keeps a stale pointer to a
    // transport that a teardown already deleted.
    entry.ntp_instance = ntp;
    if (!ntp) {
        VEK_LOG(fn, "netsrv.ntp_create failed");
        return -1;
    }
    // The transport is made by its factory first and only then tuned from the configuration, so
    // these values override any defaults the factory sets.
    ntp->m_settings = entry.conf.ntp.settings;
    ntp->m_init_bufsize = entry.conf.init_bufsize;
    ntp->m_max_bufsize = entry.conf.max_bufsize;
    ntp->m_connect_timeout = entry.conf.connect_timeout;
    ntp->m_send_timeout = entry.conf.send_timeout;
    ntp->m_recv_timeout = entry.conf.recv_timeout;
    ntp->m_accept_limit = entry.conf.accept_limit;
    ntp->m_close_callback = callback;
    return 0;
}

int veknetsrv::_init_btp(netsrv_entry& entry) {
    static const char* const fn = "vekcppnet::veknetsrv::_init_btp";
    vekbtp* btp = entry.btp_create ? entry.btp_create(entry.ntp_instance) : nullptr;
    // The framing object is stored before init runs, so if init fails the object stays in the
    // entry and the next teardown deletes it.
    entry.btp_instance = btp;
    if (!btp) {
        VEK_LOG(fn, "netsrv.btp_create failed");
        return -1;
    }
    if (btp->init(entry.rdbi_instance, entry.ldbi_instance) != 0) {
        VEK_LOG(fn, "netsrv.btp_instance->init failed");
        return -1;
    }
    btp->m_settings = entry.conf.btp.settings;
    return 0;
}

int veknetsrv::_init_md(netsrv_entry& entry) {
    static const char* const fn = "vekcppnet::veknetsrv::_init_md";
    vekmd* md = entry.md_create ? entry.md_create() : nullptr;
    entry.md_instance = md;
    if (!md) {
        VEK_LOG(fn, "netsrv.md_create failed");
        return -1;
    }
    // The dispatcher receives the transport and framing objects as plain pointers; teardown
    // deletes the dispatcher first, so it never outlives them.
    md->m_ntp = entry.ntp_instance;
    md->m_btp = entry.btp_instance;
    return 0;
}

// A component without a registered factory takes it from its library: loaded
// from the executable's own folder by absolute path, never through a search
// path. A registered factory is used as it is.
template <class F>
static int take_factory(F& create, const std::string& library, const char* entry_name,
                        kvwin::HMODULE& handle, const char* fn) {
    // A registered factory is used as is and no library is loaded, so the handle stays null for
    // it.
    if (create) return 0;
    std::string path = library_path(library);
    if (path.empty()) {
        VEK_LOG(fn, "invalid parameter[library '%s' is not a file name]", library.c_str());
        VEK_LOG(fn, "vekfile::load_lib failed");
        return -1;
    }
    // The handle is stored as soon as the library loads, even if the entry-point lookup below
    // fails, so the next teardown still frees the library.
    handle = vekcppbase::vekfile::load_lib(path);
    if (!handle) {
        VEK_LOG(fn, "vekfile::load_lib failed");
        return -1;
    }
    void* entry = vekcppbase::vekfile::load_libapi(handle, entry_name);
    if (!entry) {
        VEK_LOG(fn, "vekfile::load_libapi failed");
        return -1;
    }
    // The exported symbol is cast to the factory type unchecked; the library must export a
    // function with exactly the signature of F.
    create = reinterpret_cast<F>(entry);
    return 0;
}

int veknetsrv::_create_dbi(netsrv_entry& entry) {
    static const char* const fn = "vekcppnet::veknetsrv::_create_dbi";
    if (take_factory(entry.rdbi_create, entry.conf.rdbi.component.library, "vekdbi_create",
                     entry.rdbi_handle, fn) != 0)
        return -1;
    // The remote interface is made before the local one. If the remote factory fails, the local
    // factory is neither loaded nor called.
    entry.rdbi_instance = entry.rdbi_create();
    if (!entry.rdbi_instance) {
        VEK_LOG(fn, "netsrv.rdbi_create failed");
        return -1;
    }
    if (take_factory(entry.ldbi_create, entry.conf.ldbi.component.library, "vekdbi_create",
                     entry.ldbi_handle, fn) != 0)
        return -1;
    entry.ldbi_instance = entry.ldbi_create();
    if (!entry.ldbi_instance) {
        VEK_LOG(fn, "netsrv.ldbi_create failed");
        return -1;
    }
    return 0;
}

int veknetsrv::_create_ntp(netsrv_entry& entry, session_callback callback) {
    static const char* const fn = "vekcppnet::veknetsrv::_create_ntp";
    // The library named in the configuration is loaded only when no transport factory was
    // registered for this service.
    if (take_factory(entry.ntp_create, entry.conf.ntp.library, "vekntp_create", entry.ntp_handle,
                     fn) != 0)
        return -1;
    if (_init_ntp(entry, callback) != 0) {
        VEK_LOG(fn, "this->_init_ntp failed");
        return -1;
    }
    return 0;
}

int veknetsrv::_create_btp(netsrv_entry& entry) {
    static const char* const fn = "vekcppnet::veknetsrv::_create_btp";
    if (take_factory(entry.btp_create, entry.conf.btp.library, "vekbtp_create", entry.btp_handle,
                     fn) != 0)
        return -1;
    if (_init_btp(entry) != 0) {
        VEK_LOG(fn, "this->_init_btp failed");
        return -1;
    }
    return 0;
}

int veknetsrv::_create_md(netsrv_entry& entry) {
    static const char* const fn = "vekcppnet::veknetsrv::_create_md";
    if (take_factory(entry.md_create, entry.conf.md.library, "vekmd_create", entry.md_handle,
                     fn) != 0)
        return -1;
    if (_init_md(entry) != 0) {
        VEK_LOG(fn, "this->_init_md failed");
        return -1;
    }
    return 0;
}

int veknetsrv::_load_module(netsrv_entry& entry) {
    static const char* const fn = "vekcppnet::veknetsrv::_load_module";
    _fill_bslist(entry);
    for (auto& kv : entry.bslist) {
        module_entry& module = kv.second;
        // Modules are handled in bsid order. The first module whose factory cannot be had stops
        // the start, leaving the modules already added in the dispatcher until the next teardown.
        if (take_factory(module.create, module.library, "vekmodule_create", module.handle, fn) != 0)
            return -1;
        // The dispatcher is non-null here because _create runs _create_md before this and stops if
        // it fails.
        entry.md_instance->add_module(module.name, kv.first, module.note, module.create);
    }
    return 0;
}

int veknetsrv::create(const std::string& id, session_callback callback) {
    static const char* const fn = "vekcppnet::veknetsrv::create";
    netsrv_entry* entry = _find(id, fn);
    if (!entry) return -1;
    auto ipaddrs = netsrv_ipaddrs_registry.find(id);
    // The registered overrides are written into the stored configuration, so they still apply on
    // later starts even if the override maps change.
    if (ipaddrs != netsrv_ipaddrs_registry.end()) entry->conf.ipaddrs = ipaddrs->second;
    auto ports = netsrv_ports_registry.find(id);
    if (ports != netsrv_ports_registry.end()) entry->conf.ports = ports->second;
    if (_create(id, entry->conf.ipaddrs, entry->conf.ports, callback) != 0) {
        VEK_LOG(fn, "this->create failed");
        return -1;
    }
    return 0;
}

int veknetsrv::_create(const std::string& id, const std::vector<std::string>& ipaddrs,
                       const std::vector<uint16_t>& ports, session_callback callback) {
    static const char* const fn = "vekcppnet::veknetsrv::_create";
    netsrv_entry* entry = _find(id, fn);
    if (!entry) return -1;
    if (entry->running) {
        VEK_LOG(fn, "netsrv has been ran with id '%s'", id.c_str());
        return -1;
    }
    // The objects made at registration, or left by a failed start, go first
    // (in stop order), so that a new set never leaks the old one.
    _teardown(*entry, false);
    // The order below matters: the framing needs the transport and both database interfaces, the
    // dispatcher needs the transport and framing, and the modules need the dispatcher.
    if (_create_dbi(*entry) != 0) {
        VEK_LOG(fn, "this->_create_dbi failed");
        return -1;
    }
    if (_create_ntp(*entry, callback) != 0) {
        VEK_LOG(fn, "this->_create_ntp failed");
        return -1;
    }
    if (_create_btp(*entry) != 0) {
        VEK_LOG(fn, "this->_create_btp failed");
        return -1;
    }
    if (_create_md(*entry) != 0) {
        VEK_LOG(fn, "this->_create_md failed");
        return -1;
    }
    if (_load_module(*entry) != 0) {
        VEK_LOG(fn, "this->_load_module failed");
        return -1;
    }
    vekmd* md = entry->md_instance;
    // The dispatcher receives the database factories and their configured names, in addition to
    // the instances already held by the framing layer.
    md->m_rdbi_entry = entry->rdbi_create;
    md->m_rdbi_name = entry->conf.rdbi.name;
    md->m_ldbi_entry = entry->ldbi_create;
    md->m_ldbi_name = entry->conf.ldbi.name;
    // A failing start stops whatever threads it had started.
    if (md->create_server(ipaddrs, ports, entry->conf.worker_threads) != 0) {
        VEK_LOG(fn, "iter->second.md_instance->create_server failed");
        return -1;
    }
    // The flag is set only after the server starts. After any earlier failure the entry stays
    // stopped, with its objects kept until the next teardown or start.
    entry->running = true;
    return 0;
}

veksession* veknetsrv::create_async_request(const std::string& host, uint16_t port,
                                            const std::string& id, const std::string& bsid,
                                            const std::string& target, uint32_t context,
                                            veksession* psession, bool pclosec, bool spare,
                                            session_callback connect_callback,
                                            session_callback finish_callback,
                                            session_callback close_callback) {
    static const char* const fn = "vekcppnet::veknetsrv::create_async_request";
    netsrv_entry* entry = _find(id, fn);
    if (!entry) return nullptr;
    // The dispatcher exists after a successful register_md or start, so a client session can be
    // opened even when the service is not running.
    if (!entry->md_instance) {
        VEK_LOG(fn, "iter->second.md_instance is NULL");
        return nullptr;
    }
    // The 32-bit context is widened to the 64-bit value the dispatcher expects.
    veksession* session = entry->md_instance->create_client(
        bsid, target, host, port, static_cast<uint64_t>(context), psession, pclosec, spare,
        connect_callback, finish_callback, close_callback);
    if (!session) VEK_LOG(fn, "iter->second.md_instance->create_client failed");
    return session;
}

void veknetsrv::stop(const std::string& id) {
    // A null fn keeps an unregistered id silent; stopping an unknown or already stopped service
    // does nothing.
    netsrv_entry* entry = _find(id, nullptr);
    if (entry) _teardown(*entry, false);
}

void veknetsrv::destroy_all() {
    // Each entry is fully torn down before the map is cleared, because destroying an entry frees
    // only the record, not its objects or libraries.
    for (auto& kv : netsrv_registry) _teardown(kv.second, true);
    netsrv_registry.clear();
}

vekntp* veknetsrv::get_ntp(const std::string& id) {
    netsrv_entry* entry = _find(id, nullptr);
    // Null both for an unregistered id and for a service whose transport is not built or was torn
    // down.
    return entry ? entry->ntp_instance : nullptr;
}

bool veknetsrv::is_running(const std::string& id) {
    netsrv_entry* entry = _find(id, nullptr);
    return entry && entry->running;
}

void veknetsrv::_delete_session_modules(vekntp* ntp) {
    std::vector<veksession*> sessions;
    // Only the transport can list the sessions, so the modules are freed here, before the
    // transport itself is deleted below.
    ntp->get_sessions(sessions);
    for (veksession* session : sessions) {
        if (!session || !session->module()) continue;
        delete session->module();
        // The pointer is nulled so the session is not left holding a freed module while the
        // transport is deleted.
        session->m_module = nullptr;
    }
}

void veknetsrv::_teardown(netsrv_entry& entry, bool forget) {
    // The flag is cleared first, so even a partial teardown leaves the entry open to new
    // registrations and starts.
    entry.running = false;
    // The dispatcher first: its stop joins the I/O threads and the workers, so
    // nothing uses the objects deleted after it.
    if (entry.md_instance) {
        entry.md_instance->destroy_server();
        delete entry.md_instance;
        entry.md_instance = nullptr;
    }
    if (entry.ntp_instance) {
        _delete_session_modules(entry.ntp_instance);
        delete entry.ntp_instance;
        entry.ntp_instance = nullptr;
    }
    if (entry.btp_instance) {
        delete entry.btp_instance;
        entry.btp_instance = nullptr;
    }
    if (entry.rdbi_instance) {
        // Each database interface is released with thread_uninit and then deleted, after the
        // framing layer that was given both of them.
        entry.rdbi_instance->thread_uninit();
        delete entry.rdbi_instance;
        entry.rdbi_instance = nullptr;
    }
    if (entry.ldbi_instance) {
        entry.ldbi_instance->thread_uninit();
        delete entry.ldbi_instance;
        entry.ldbi_instance = nullptr;
    }
    // Libraries are freed only after every object is deleted, because those objects' code may live
    // in the libraries.
    free_library(entry.md_handle, entry.md_create);
    free_library(entry.ntp_handle, entry.ntp_create);
    free_library(entry.btp_handle, entry.btp_create);
    for (auto& kv : entry.bslist) free_library(kv.second.handle, kv.second.create);
    free_library(entry.rdbi_handle, entry.rdbi_create);
    free_library(entry.ldbi_handle, entry.ldbi_create);
    // Without forget, registered factories stay for the next start; with forget, a later start
    // must load every factory from its library again.
    if (forget) {
        entry.ntp_create = nullptr;
        entry.btp_create = nullptr;
        entry.md_create = nullptr;
        entry.rdbi_create = nullptr;
        entry.ldbi_create = nullptr;
        for (auto& kv : entry.bslist) kv.second.create = nullptr;
    }
}

}  // namespace vekcppnet
