#pragma once
// What the service-level tests share: a service registered through the
// registry exactly as the engine registers its services, small modules of the
// tests' own, and process-wide counters to wait on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vekbtp/vekbtp.h"
#include "vekbtpnone/vekbtpnone.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbinone/vekdbinone.h"
#include "vekmd/vekmd.h"
#include "vekmdgeneral/vekmdgeneral.h"
#include "vekmodule/vekmodule.h"
#include "testing/kvnetconf.h"
#include "testing/kvnetfixtures.h"
#include "veknetsrv/veknetsrv.h"
#include "vekntp/vekntp.h"
#include "vekntptcp/vekntptcp.h"
#include "veksession/veksession.h"
#include "vekutil/vekutil.h"

namespace nettest {

// Entries of a /proc/self folder: threads (task) or open descriptors (fd).
inline size_t proc_entries(const char* folder) {
    size_t n = 0;
    DIR* d = opendir(folder);
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}
// The thread sanitizer's runtime starts a helper thread of its own with the
// first thread a process makes: one thread made and joined up front lets it
// exist before anything is counted.
inline size_t thread_count() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    return proc_entries("/proc/self/task");
}
// Whether the threads are back to at most before. A joined thread can still
// be listed for a moment, since the kernel lets its joiner go before it has
// reaped it: the count is waited for, not read once.
inline bool threads_back_to(size_t before) {
    return kvtesting::wait_until([before] { return thread_count() <= before; },
                                 std::chrono::seconds(10));
}
inline size_t fd_count() { return proc_entries("/proc/self/fd"); }

// A loopback port held by a listener bound without port reuse: a listener
// of the framework (which sets SO_REUSEPORT) cannot bind it.
class taken_port {
public:
    taken_port() : m_acceptor(m_io) {
        m_acceptor.open(boost::asio::ip::tcp::v4());
        m_acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        m_acceptor.listen();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
};

// Counters of module lives and callbacks, reset by each test.
struct stats {
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
    std::atomic<int> detached{0};
    std::atomic<int> processed{0};
    std::atomic<int> connect_calls{0};
    std::atomic<int> finish_calls{0};
    std::atomic<int> close_calls{0};
    std::atomic<int> close_errors{0};  // close callbacks that saw an error code
    std::atomic<int> echo_ok{0};       // echo rounds verified
    std::atomic<int> overlaps{0};      // two handlers of one session at once
    std::atomic<int> order_errors{0};  // a callback out of its order
    std::atomic<uint32_t> max_circles{0};  // back-offs a held session had seen
    void reset() {
        created = deleted = detached = processed = 0;
        connect_calls = finish_calls = close_calls = close_errors = 0;
        echo_ok = overlaps = order_errors = 0;
        max_circles = 0;
    }
};
inline stats& g_stats() {
    static stats s;
    return s;
}

// The business-service ids of the test modules; each selects one behaviour.
constexpr const char* bsid_echo = "0x01-0x00-c";   // send, receive the echo, end
constexpr const char* bsid_fail = "0x02-fail";     // process returns -1, arms nothing
constexpr const char* bsid_throw = "0x03-throw";   // process throws
constexpr const char* bsid_hold = "0x04-hold";     // keeps a receive pending
constexpr const char* bsid_gate = "0x05-gate";     // as hold, then blocks until the gate opens

// The gate that bsid_gate's process waits on.
struct gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};
    void reset() {
        std::lock_guard<std::mutex> g(lock);
        open = false;
        inside = 0;
    }
    void release() {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
    void pass() {
        ++inside;
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [this] { return open; });
    }
};
inline gate& g_gate() {
    static gate g;
    return g;
}

// One module for every test behaviour, chosen by its bsid.
class test_module : public vekcppnet::vekmodule {
public:
    test_module(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
                const std::string& note, const std::string& text2)
        : vekmodule(btp, bsid, text1, note, text2) {
        ++g_stats().created;
    }
    ~test_module() override { ++g_stats().deleted; }

    int process(vekcppnet::veksession* session) override {
        ++g_stats().processed;
        if (m_bsid == bsid_fail) return -1;
        if (m_bsid == bsid_throw) throw std::runtime_error("module failure");
        if (m_bsid == bsid_gate) {
            int rc = m_state == 0 ? _hold(session) : 0;
            g_gate().pass();
            return rc;
        }
        if (m_bsid == bsid_hold) return _hold(session);
        return _echo(session);
    }
    void detach(vekcppnet::veksession*) override { ++g_stats().detached; }
    int reserved(void*, void*) override { return 0; }

    // Payload of the echo module.
    static std::string payload() { return "ping from the dispatcher test"; }

private:
    int _echo(vekcppnet::veksession* session) {
        VEK_LOG("nettest::test_module::process", "echo step %d of session %p", m_state,
                static_cast<void*>(session));
        const std::string p = payload();
        switch (m_state++) {
            case 0: {
                vekcppnet::session_buffer& b = session->send_buffer;
                std::memcpy(b.data + b.head_len, p.data(), p.size());
                b.body_len = static_cast<uint32_t>(p.size());
                if (m_btp->packaging_head(session, session->bsid) != 0) return -1;
                return m_btp->async_send_buf(session);
            }
            case 1:
                session->body_len_wanted = static_cast<uint32_t>(p.size());
                return m_btp->async_recv_body(session);
            case 2: {
                const vekcppnet::session_buffer& b = session->recv_buffer;
                if (b.body_len == p.size() && std::memcmp(b.data + b.head_len, p.data(), p.size()) == 0)
                    ++g_stats().echo_ok;
                return 0;  // arms nothing: the session ends
            }
            default:
                return -1;
        }
    }
    // On the first call: one receive that stays pending (a silent peer). On a
    // module event: a short piece of work with a check that no other handler
    // of this session runs at the same time.
    int _hold(vekcppnet::veksession* session) {
        if (session->na == 6) {
            if (m_inside.fetch_add(1) != 0) ++g_stats().overlaps;
            // Stay a while inside, so that another worker taking an event of
            // this session meanwhile would be seen.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            uint32_t circles = session->circle_count.load();
            if (circles > g_stats().max_circles.load()) g_stats().max_circles = circles;
            m_inside.fetch_sub(1);
            return 0;
        }
        if (m_state++ != 0) return 0;  // the receive's own completion
        session->body_len_wanted = 1;
        return m_btp->async_recv_body(session);
    }

    int m_state = 0;
    std::atomic<int> m_inside{0};
};

inline vekcppnet::vekmodule* test_module_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                               const std::string& text1, const std::string& note,
                                               const std::string& text2) {
    return new (std::nothrow) test_module(btp, bsid, text1, note, text2);
}

// Session callbacks that count, and check that finish runs before close.
inline vekcppnet::session_callback counting_connect() {
    return [](vekcppnet::veksession*, vekcppnet::veksession*) { ++g_stats().connect_calls; };
}
inline vekcppnet::session_callback counting_finish() {
    return [](vekcppnet::veksession*, vekcppnet::veksession* s) {
        ++g_stats().finish_calls;
        if (s->end_time() == 0 || s->end_time() < s->start_time()) ++g_stats().order_errors;
    };
}
inline vekcppnet::session_callback counting_close() {
    return [](vekcppnet::veksession*, vekcppnet::veksession* s) {
        if (g_stats().close_calls.load() >= g_stats().finish_calls.load()) ++g_stats().order_errors;
        if (s->errcode() != 0) ++g_stats().close_errors;
        ++g_stats().close_calls;
    };
}

// A connect callback that sends the session's log blocks to path (the
// session's own logger keeps it across reuse).
inline vekcppnet::session_callback route_log(const std::string& path) {
    return [path](vekcppnet::veksession*, vekcppnet::veksession* s) {
        std::lock_guard<boost::recursive_mutex> g(vekcppbase::vekdbglog::m_lock);
        s->dbglog.m_path = path;
    };
}

// Asks a session to close, as a peer's end does: one more pending event.
inline void post_close(vekcppnet::veksession* s) {
    s->m_async_count.fetch_add(1);
    s->md()->post(s, 4);
}

// The service configuration of the tests: short time-outs, small pools.
inline vekcppnet::netsrv_conf test_conf(const std::string& id, uint32_t io_threads = 2,
                                        uint32_t workers = 4) {
    vekcppnet::netsrv_conf c = kvtesting::tcp_service_conf(id, io_threads, workers);
    c.init_bufsize = 4096;
    c.max_bufsize = 4096;
    c.connect_timeout = 5;
    c.send_timeout = 10;
    c.recv_timeout = 30;
    c.accept_limit = 1000;
    for (const char* b : {bsid_echo, bsid_fail, bsid_throw, bsid_hold, bsid_gate}) {
        vekcppnet::module_conf m;
        m.name = std::string("test.") + b;
        m.bsid = b;
        m.note = std::string("note of ") + b;
        c.bslist[b] = m;
    }
    return c;
}

// Registers a service the way the engine's bootstrap does, in its order.
// Listen lists are empty unless given.
// A null transport or dispatcher factory is left unregistered, and so is a
// module whose configuration names a library.
inline int register_service(vekcppnet::veknetsrv& reg, const vekcppnet::netsrv_conf& conf,
                            const std::vector<std::string>& ipaddrs = {},
                            const std::vector<uint16_t>& ports = {},
                            vekcppnet::ntp_create_func ntp = vekcppnet::vekntptcp_create,
                            vekcppnet::md_create_func md = vekcppnet::vekmdgeneral_create) {
    reg.register_netsrv(conf);
    reg.register_ipaddrs(conf.name, ipaddrs);
    reg.register_ports(conf.name, ports);
    if (reg.register_ldbi(conf.name, vekcppbase::vekdbinone_create) != 0) return -1;
    if (reg.register_rdbi(conf.name, vekcppbase::vekdbinone_create) != 0) return -1;
    if (ntp && reg.register_ntp(conf.name, ntp) != 0) return -1;
    if (reg.register_btp(conf.name, vekcppnet::vekbtpnone_create) != 0) return -1;
    if (md && reg.register_md(conf.name, md) != 0) return -1;
    for (const auto& kv : conf.bslist) {
        if (!kv.second.library.empty()) continue;
        vekcppnet::module_entry e(kv.second);
        e.note = "entry note";  // the dispatcher takes the configuration's note
        e.create = test_module_create;
        if (reg.register_module(conf.name, e) != 0) return -1;
    }
    return 0;
}

// Sets up the dispatcher's back-off for a test and empties the registry at
// its end, so every test starts from a clean process-wide state.
class service_test_base {
public:
    explicit service_test_base(uint32_t circle_limit = 1000000, uint32_t circle_sleep_us = 50) {
        vekcppbase::vekutil::set_env("empty.circle.limit.count", std::to_string(circle_limit));
        vekcppbase::vekutil::set_env("empty.circle.sleep.time", std::to_string(circle_sleep_us));
        g_stats().reset();
        g_gate().reset();
    }
    ~service_test_base() {
        m_reg.destroy_all();
        vekcppnet::netsrv_ipaddrs_registry.clear();
        vekcppnet::netsrv_ports_registry.clear();
    }
    vekcppnet::veknetsrv m_reg;
};

// Live client and accepted sessions of a service's transport.
inline uint32_t live_sessions(vekcppnet::veknetsrv& reg, const std::string& id) {
    vekcppnet::vekntp* ntp = reg.get_ntp(id);
    if (!ntp) return 0;
    return ntp->m_session_count[1].load() + ntp->m_session_count[2].load();
}

}  // namespace nettest
