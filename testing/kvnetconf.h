#pragma once
// The core of a test service's configuration: the TCP transport, the
// pass-through framing and the general dispatcher, the null databases.
#include <cstdint>
#include <string>

#include "veknetsrv/veknetsrv.h"

namespace kvtesting {

inline vekcppnet::netsrv_conf tcp_service_conf(const std::string& id, uint32_t io_threads,
                                               uint32_t workers) {
    vekcppnet::netsrv_conf c;
    c.name = id;
    c.rdbi.name = "db.none";
    c.ldbi.name = "db.none";
    c.ntp.name = "ntp.tcp";
    c.ntp.library = "vekcppnet.ntptcp.dll";
    c.btp.name = "btp.btpnone";
    c.btp.library = "vekcppnet.btpnone.dll";
    c.md.name = "md.general";
    c.md.library = "vekcppnet.mdgeneral.dll";
    c.io_threads = io_threads;
    c.worker_threads = workers;
    return c;
}

}  // namespace kvtesting
