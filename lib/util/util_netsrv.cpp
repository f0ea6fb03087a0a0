/*
 * Each function forwards to the class-wide registry m_netsrv, passing the service id through.
 * service_start creates the service with its session callback, and service_stop, uninit and
 * service_is_running map onto stop, destroy_all and is_running. service_session_count reads one
 * atomic counter of the service's transport, found by id.
 */
#include "util/util_netsrv.h"

#include <utility>

#include "vekdbglog/vekdbglog.h"
#include "vekntp/vekntp.h"

namespace kelvadorin {

vekcppnet::veknetsrv util_netsrv::m_netsrv;

vekcppnet::veknetsrv* util_netsrv::instance() { return &m_netsrv; }

int util_netsrv::service_start(const std::string& id, vekcppnet::session_callback callback) {
    if (m_netsrv.create(id, std::move(callback)) != 0) {
        VEK_LOG("kelvadorin::util_netsrv::service_start", "m_netsrv.create failed");
        return -1;
    }
    return 0;
}

void util_netsrv::service_stop(const std::string& id) { m_netsrv.stop(id); }

void util_netsrv::uninit() { m_netsrv.destroy_all(); }

bool util_netsrv::service_is_running(const std::string& id) { return m_netsrv.is_running(id); }

uint32_t util_netsrv::service_session_count(const std::string& id, uint32_t index) {
    vekcppnet::vekntp* ntp = m_netsrv.get_ntp(id);
    // The transport keeps three counters; any other index reads nothing.
    const uint32_t counters = sizeof(ntp->m_session_count) / sizeof(ntp->m_session_count[0]);
    if (!ntp || index >= counters) return 0;
    // The atomic load gives a snapshot only: sessions on other threads keep changing the counter,
    // so the value can be out of date when the caller shows it.
    return ntp->m_session_count[index].load();
}

}  // namespace kelvadorin
