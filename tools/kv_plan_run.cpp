// Runs a plan file without a window, as the desktop client runs it, and
// prints the statistics: kv_plan_run <plan.kvmx> [port].
// Data files named by the plan are read relative to the working directory.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tools/headless_run.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "util/util_test_project.h"

using kelvadorin::util_netsrv;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <plan.kvmx> [port]\n", argv[0]);
        return 2;
    }
    const char* const id = "netsrv.ntp.tcp";
    kelvadorin::test_project pj;
    if (kelvadorin::util_test_project::load(argv[1], pj) != 0) {
        std::fprintf(stderr, "cannot load plan '%s'\n", argv[1]);
        return 1;
    }
    if (argc == 3) pj.service.port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
    if (kelvadorin::util_env::init("kelvadorin.client", util_netsrv::instance()) != 0) {
        std::fprintf(stderr, "start-up failed (see the log beside the executable)\n");
        return 1;
    }
    kelvadorin::util_test_project::set_current_project(pj);
    if (util_netsrv::service_start(id, vekcppnet::session_callback()) != 0) {
        std::fprintf(stderr, "cannot start the service (see the log beside the executable)\n");
        return 1;
    }
    std::printf("plan '%s': %s:%u, concurrency %u, %s %u\n", pj.basic.name.c_str(),
                pj.service.ipaddr.c_str(), pj.service.port, pj.option.concurrent,
                pj.option.tmode == kelvadorin::tmode_fixed_time ? "minutes" : "sessions",
                pj.option.tvalue);
    kvtools::headless_run run(id);
    // The client's timer ticks once a second; a day bounds any plan here.
    const int rc = run.run(pj, std::chrono::seconds(1), std::chrono::hours(24));
    util_netsrv::service_stop(id);
    util_netsrv::uninit();
    const uint32_t ok = run.m_succeeded.load(), bad = run.m_failed.load();
    std::printf("completed %u, succeeded %u, failed %u", ok + bad, ok, bad);
    if (ok)
        std::printf(", session time min %.3f ms, max %.3f ms, average %.3f ms",
                    run.m_min_ns.load() / 1e6, run.m_max_ns.load() / 1e6,
                    run.m_total_ns.load() / 1e6 / ok);
    std::printf("\n");
    return rc == 0 && bad == 0 ? 0 : 1;
}
