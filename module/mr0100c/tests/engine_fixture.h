#pragma once
// Helpers of the engine's module and headless-run tests: a load-test service
// registered the way the process bootstrap registers "netsrv.ntp.tcp", a
// recorder of ended sessions for close callbacks, and a pass-through framing
// that records the operations a module starts through it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/util_test_project.h"
#include "vekbtpnone/vekbtpnone.h"
#include "veknetsrv/veknetsrv.h"
#include "veksession/veksession.h"

namespace kvengine {

// What a close callback saw of one ended session.
struct ended_session {
    const vekcppnet::veksession* session = nullptr;  // for identity only
    int32_t errcode = 0;
    std::string errstr;
    uint64_t ns = 0;                 // end time minus start time
    std::vector<std::string> lines;  // the session's own log lines
};

// Counts, times and keeps ended sessions. The callback runs on dispatcher
// workers; everything here is under m_lock.
class session_recorder {
public:
    // A close callback that records into this object.
    vekcppnet::session_callback callback();
    size_t count();
    size_t succeeded();
    size_t failed();
    // Waits until at least n sessions have ended (false at the deadline).
    bool wait_count(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // Waits up to limit for the next end after the count seen; the count now.
    size_t wait_next(size_t seen, std::chrono::milliseconds limit);
    std::vector<ended_session> ends();
    // The first ended session (an empty record when none ended).
    ended_session first();

private:
    void _record(vekcppnet::veksession* session);

    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<ended_session> m_ends;
};

// True when one of lines carries exactly message msg under function func
// (and, when file is given, from that source file).
bool has_line(const std::vector<std::string>& lines, const std::string& func,
              const std::string& msg, const std::string& file = std::string());
// The lines joined for a failure message.
std::string joined(const std::vector<std::string>& lines);

// One framing operation a module started: "send" (body_len), "recv" (exact
// length) or "recv_some" (least length).
struct framing_op {
    std::string kind;
    uint32_t len = 0;
    bool operator==(const framing_op& o) const { return kind == o.kind && len == o.len; }
};

// The pass-through framing, recording every send and receive that a module
// starts with the default time-out. One process-wide record, under a lock.
class recording_btp : public vekcppnet::vekbtpnone {
public:
    explicit recording_btp(vekcppnet::vekntp* ntp) : vekbtpnone(ntp) {}
    using vekbtpnone::async_recv_body;
    using vekbtpnone::async_recv_some;
    using vekbtpnone::async_send_buf;
    int async_recv_body(vekcppnet::veksession* session) override;
    int async_recv_some(vekcppnet::veksession* session, uint32_t minlen) override;
    int async_send_buf(vekcppnet::veksession* session) override;

    static std::vector<framing_op> ops();
    static void clear();

private:
    static void _add(const char* kind, uint32_t len);
};
vekcppnet::vekbtp* recording_btp_create(vekcppnet::vekntp* ntp);

// The TCP transport with an accept re-arm interval of 10 ms instead of 3 s:
// a listener with a small accept limit takes the next connection soon after
// the last one ended.
vekcppnet::vekntp* quick_rearm_ntptcp_create(uint32_t io_threads);

// How the test service is assembled.
struct service_options {
    std::string id = "netsrv.ntp.tcp";
    std::string module = "mr0100c";
    std::string bsid = "0x01-0x00-c";
    std::string note = "性能测试客户端模块";
    vekcppnet::module_create_func create = nullptr;  // the module factory
    vekcppnet::btp_create_func btp = recording_btp_create;
    vekcppnet::ntp_create_func ntp = quick_rearm_ntptcp_create;
    // Listen on 127.0.0.1 at these ports (0: the kernel picks); none when empty.
    std::vector<uint16_t> ports;
    // Live accepted sessions past which the listeners wait (0: one at a time).
    uint32_t accept_limit = 0;
    uint32_t io_threads = 4;
    uint32_t worker_threads = 8;
    uint32_t timeout = 8;  // connect, send and receive, seconds
};

// The port of a service's first listener (0 when it has none).
uint16_t listen_port(vekcppnet::veknetsrv& netsrv, const std::string& id);

// A load-test service registered as the bootstrap registers one: TCP
// transport, pass-through framing, general dispatcher, null databases and
// one module under its bsid. Started and stopped by the test; torn down and
// forgotten by the destructor.
class test_service {
public:
    explicit test_service(const service_options& opt);
    ~test_service();
    test_service(const test_service&) = delete;
    test_service& operator=(const test_service&) = delete;

    // 0 when every registration succeeded.
    int registered() const { return m_registered; }
    // Starts the service; accept_callback becomes the close callback of every
    // accepted session.
    int start(vekcppnet::session_callback accept_callback = vekcppnet::session_callback());
    void stop();
    bool running();
    // One client session to 127.0.0.1:port with the service's bsid, as the
    // desktop client opens them.
    vekcppnet::veksession* open(uint16_t port, vekcppnet::session_callback close_callback);
    // Live client (2) or accepted (1) sessions of the transport.
    uint32_t live(int nr = 2);
    // The port of the first listener (0 when none).
    uint16_t listen_port();

    vekcppnet::veknetsrv m_netsrv;
    service_options m_opt;

private:
    int m_registered = -1;
};

// A plan with the given steps, aimed at 127.0.0.1:port.
kelvadorin::test_project make_plan(const std::vector<kelvadorin::dataflow_item>& steps,
                                   uint16_t port = 0);
kelvadorin::dataflow_item send_step(const std::string& name, uint64_t len,
                                    const std::string& file = std::string(), uint32_t wtime = 0);
kelvadorin::dataflow_item recv_step(const std::string& name, uint64_t len, int32_t mode = 0,
                                    const std::string& vryfile = std::string(),
                                    uint64_t vrylen = 0, uint64_t vryoff = 0);
kelvadorin::dataflow_item close_step(const std::string& name);
kelvadorin::dataflow_item jump_step(const std::string& name, const std::string& target,
                                    uint32_t count);
kelvadorin::dataflow_item raw_step(const std::string& name, int32_t action);

// Where the repository's examples/ folder is (from the build).
std::string examples_dir();
// Loads an example plan and makes its relative data-file paths absolute
// (they are written relative to the repository root).
int load_example(const std::string& file, kelvadorin::test_project& pj);

}  // namespace kvengine
