#pragma once
// Empties what the engine's start-up writes (the service registry with its
// address and port lists, the database registry and the settings), so each
// test begins and ends with a process as it was before start-up.
#include "util/util_netsrv.h"
#include "vekdbi/vekdbi.h"
#include "veknetsrv/veknetsrv.h"
#include "vekutil/vekutil.h"

namespace kvtesting {

inline void reset_engine_state() {
    kelvadorin::util_netsrv::uninit();
    vekcppnet::netsrv_ipaddrs_registry.clear();
    vekcppnet::netsrv_ports_registry.clear();
    vekcppbase::vekdbi::m_conf_map.clear();
    vekcppbase::vekutil::m_env.clear();
}

}  // namespace kvtesting
