#pragma once
// The engine's facade over the one process-wide service registry: start,
// stop and query services by their ids ("netsrv.ntp.tcp", "netsrv.ntp.http").
#include <cstdint>
#include <string>

#include "veknetsrv/veknetsrv.h"

namespace kelvadorin {

class util_netsrv {
public:
    // The registry object.
    static vekcppnet::veknetsrv* instance();

    // Builds and starts the service; callback becomes the close callback of
    // the sessions its transport accepts. 0 / -1 (an unknown id, a service
    // that runs already, or a failed start; the registry says why).
    static int service_start(const std::string& id, vekcppnet::session_callback callback);
    // Tears the running service down, keeping its registration; returns once
    // its I/O threads and workers have ended.
    static void service_stop(const std::string& id);
    // Tears every service down and empties the registry (at exit).
    static void uninit();
    // False for an unknown id.
    static bool service_is_running(const std::string& id);
    // The transport's live-session count of that index (1 accepted, 2 client
    // sessions); 0 for an unknown id, a service without a transport (after a
    // stop) or an index outside the counters.
    static uint32_t service_session_count(const std::string& id, uint32_t index);

    // The registry object itself; all its state is class-wide, so it needs
    // no construction at run time and its destruction does nothing.
    // User-interface thread only, like the registry.
    static vekcppnet::veknetsrv m_netsrv;
};

}  // namespace kelvadorin
