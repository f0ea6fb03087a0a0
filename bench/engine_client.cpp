// The engine side of the benchmarks: the workload run through the engine as
// the desktop client runs it. Start-up registers the services, the plan
// becomes the engine's current plan, the facade starts "netsrv.ntp.tcp", and
// sessions are opened through the registry with the load-test bsid and a
// close callback that counts and times them and notifies the main window.
// One difference: a new session is opened from the close callback as soon as
// one ends, not at the client's next one-second tick, so that what is
// measured is the engine's capacity. With --headless 1 the plan runs through
// kv_plan_run's headless runner instead (its tick the client's second): what
// it keeps of the plan's concurrency.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/bench_common.h"
#include "tools/headless_run.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "util/util_test_project.h"
#include "vekmd/vekmd.h"
#include "veknetsrv/veknetsrv.h"
#include "veksession/veksession.h"

using kelvadorin::dataflow_item;
using kelvadorin::test_project;
using kelvadorin::util_netsrv;

namespace {

const char* const k_tcp = "netsrv.ntp.tcp";
const char* const k_bsid = "0x01-0x00-c";

// The plan that speaks the workload's bytes: send, receive, and a jump back
// to the first step for the further rounds.
test_project make_plan(const kvbench::workload& w) {
    test_project pj;
    pj.basic.name = "bench";
    pj.service.ipaddr = "127.0.0.1";
    pj.service.port = w.port;
    pj.option.protocol = kelvadorin::protocol_tcp;
    pj.option.concurrent = w.concurrency;
    pj.option.tmode = kelvadorin::tmode_fixed_count;
    pj.option.tvalue = static_cast<uint32_t>(w.sessions);
    if (w.send_len) {
        dataflow_item s;
        s.name = "send";
        s.action = kelvadorin::action_send;
        s.send_len = w.send_len;
        pj.dataflow.push_back(s);
    }
    if (w.recv_len) {
        dataflow_item r;
        r.name = "receive";
        r.action = kelvadorin::action_receive;
        r.recv_mode = w.recv_mode ? kelvadorin::recv_at_least : kelvadorin::recv_fixed;
        r.recv_len = w.recv_len;
        pj.dataflow.push_back(r);
    }
    if (w.rounds > 1 && !pj.dataflow.empty()) {
        // A count of N takes the jump N times: N + 1 rounds in all.
        dataflow_item j;
        j.name = "again";
        j.action = kelvadorin::action_jump;
        j.jump_action_name = pj.dataflow.front().name;
        j.jump_action_count = w.rounds - 1;
        pj.dataflow.push_back(j);
    }
    return pj;
}

class engine_client {
public:
    explicit engine_client(const kvbench::workload& w) : m_w(w) {}

    int run() {
        const uint64_t first = std::min<uint64_t>(m_w.concurrency, m_w.sessions);
        const kvbench::usage u0 = kvbench::usage_now();
        for (uint64_t i = 0; i < first; ++i)
            if (take()) _open();
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_done.wait(g, [this] { return m_ended.load() >= m_w.sessions; });
        }
        const kvbench::usage u1 = kvbench::usage_now();

        kvbench::print_result(u0, u1, m_ok.load(), m_failed.load(), m_session_ns.load(),
                              m_session_max.load());
        return 0;
    }

private:
    bool take() { return m_started.fetch_add(1) < m_w.sessions; }

    // The session's close callback, on a dispatcher worker: count and time
    // it as the desktop client does, then open the next one at once.
    void _on_end(vekcppnet::veksession* parent, vekcppnet::veksession* session) {
        if (session->errcode() == 0) {
            m_ok.fetch_add(1, std::memory_order_relaxed);
            const uint64_t ns = parent->end_time() - parent->start_time();
            m_session_ns.fetch_add(ns, std::memory_order_relaxed);
            kvbench::fold_max(m_session_max, ns);
        } else {
            m_failed.fetch_add(1, std::memory_order_relaxed);
        }
        kelvadorin::notify_main_window(1, 0);
        if (take()) _open();
        _ended();
    }

    void _open() {
        vekcppnet::veksession* s = util_netsrv::instance()->create_async_request(
            "127.0.0.1", m_w.port, k_tcp, k_bsid, "", 0, nullptr, false, false,
            vekcppnet::session_callback(), vekcppnet::session_callback(),
            [this](vekcppnet::veksession* p, vekcppnet::veksession* s) { _on_end(p, s); });
        if (!s) {
            m_failed.fetch_add(1);
            _ended();
        }
    }

    void _ended() {
        if (m_ended.fetch_add(1) + 1 >= m_w.sessions) {
            std::lock_guard<std::mutex> g(m_lock);
            m_done.notify_all();
        }
    }

    kvbench::workload m_w;
    std::atomic<uint64_t> m_started{0};
    std::atomic<uint64_t> m_ended{0};
    std::atomic<uint64_t> m_ok{0};
    std::atomic<uint64_t> m_failed{0};
    std::atomic<uint64_t> m_session_ns{0};
    std::atomic<uint64_t> m_session_max{0};
    std::mutex m_lock;  // pairs with m_done
    std::condition_variable m_done;
};

// The plan run by kv_plan_run's headless runner, measured from its start to its
// end as the engine client's run is.
int run_headless(const kvbench::workload& w) {
    kvtools::headless_run run(k_tcp);
    const test_project pj = make_plan(w);
    const kvbench::usage u0 = kvbench::usage_now();
    const int rc = run.run(pj, std::chrono::seconds(1), std::chrono::minutes(10));
    const kvbench::usage u1 = kvbench::usage_now();
    // Sessions still in flight (none after a run that ended) are dropped here,
    // before the runner goes.
    util_netsrv::service_stop(k_tcp);
    const kvtools::run_stats s = run.stats();
    kvbench::print_result(u0, u1, s.succeeded, s.failed, s.total_ns, s.max_ns);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    kvbench::workload w;
    std::string err;
    if (!kvbench::parse_workload(argc, argv, w, err)) {
        std::fprintf(stderr, "kvbench_engine: %s\n", err.c_str());
        return 2;
    }
    if (kelvadorin::util_env::init("kelvadorin.client", util_netsrv::instance()) != 0) {
        std::fprintf(stderr, "kvbench_engine: util_env::init failed\n");
        return 1;
    }
    // The configured listener (127.0.0.1:61001) plays no part in a client
    // run; leaving it out keeps the benchmark off the port the engine's
    // tests use.
    util_netsrv::instance()->register_ipaddrs(k_tcp, {});
    util_netsrv::instance()->register_ports(k_tcp, {});
    kelvadorin::util_test_project::set_current_project(make_plan(w));
    if (util_netsrv::service_start(k_tcp, vekcppnet::session_callback()) != 0) {
        std::fprintf(stderr, "kvbench_engine: service_start failed\n");
        return 1;
    }
    // Experiments with the dispatcher's waiting rules: KV_BENCH_SPIN_US and
    // KV_BENCH_SPINNERS override its look before sleeping for this run.
    if (vekcppnet::vekmd* md = vekcppnet::netsrv_registry.at(k_tcp).md_instance) {
        const char* spin = std::getenv("KV_BENCH_SPIN_US");
        const char* spinners = std::getenv("KV_BENCH_SPINNERS");
        if (spin || spinners)
            md->queue().set_spin(spin ? std::atoi(spin) : vekcppnet::md_queue::k_spin_us,
                                 spinners ? std::atoi(spinners) : vekcppnet::md_queue::k_max_spinners);
    }
    int rc;
    if (w.headless) {
        rc = run_headless(w);
    } else {
        engine_client c(w);
        rc = c.run();
        // The service stays up, its workers with nothing to do.
        kvbench::measure_idle(w);
        util_netsrv::service_stop(k_tcp);
    }
    util_netsrv::uninit();
    return rc;
}
