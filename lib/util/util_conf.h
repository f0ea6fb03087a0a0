#pragma once
// The configuration bootstrap. The system has no configuration file: the
// dispatcher settings, the database record and the two services of each
// application ("netsrv.ntp.tcp" and "netsrv.ntp.http", with their factories
// and modules) are fixed here and handed to the service registry once at
// start-up. Nothing starts here.
#include <string>

#include "veknetsrv/veknetsrv.h"

namespace kelvadorin {

class util_conf {
public:
    // Builds and registers the configuration of appname ("kelvadorin.client"
    // or "kelvadorin.server", compared exactly); -1 for any other name, with
    // nothing written. User-interface thread, before any service starts.
    static int init(const std::string& appname);

    // The two configurations; 0 / -1. A failure ends the configuration at
    // once and keeps what was written and registered before it.
    static int _init_conf_kelvadorin_client();
    static int _init_conf_kelvadorin_server();

    // The module entry that registers module under bsid with its factory:
    // name, library file and note from the module catalogue.
    static vekcppnet::module_entry _module_entry(const std::string& module, const std::string& bsid,
                                                 vekcppnet::module_create_func create);

private:
    // What the two configurations differ in.
    struct variant;
    static int _init_conf(const variant& v);
};

}  // namespace kelvadorin
