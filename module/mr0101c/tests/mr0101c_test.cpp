/*
 * Exercises the download module two ways: end to end, through a service built in the registry and
 * pointed at a local test HTTP server, and directly, with a framing whose send and receive refuse
 * to start. The registry builds a recording subclass whose process() appends each entry step and
 * its result to the shared g_walk, so tests can assert which steps ran. http_download_service
 * empties g_walk once its service is created. download() blocks until the session's close callback
 * has copied the end state into a download_end. Each test builds its server before its service, so
 * the service is stopped first.
 */
#include "mr0101c/mr0101c.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "testing/kvhttpfixture.h"
#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "vekbtpnone/vekbtpnone.h"
#include "vekdbinone/vekdbinone.h"
#include "vekmdgeneral/vekmdgeneral.h"
#include "veknetsrv/veknetsrv.h"
#include "vekntphttp/vekntphttp.h"
#include "veksession/veksession.h"
#include "vekutil/vekutil.h"

using vekcppnet::veksession;

namespace {

// The same id keys the service's bslist, the module entry and the session opened by download(), so
// that session is dispatched to this module.
const char* const k_bsid = "0x01-0x01-c";
const char* const k_target = "/download/kelvadorin.client/version.txt";

// The steps process() was called with and what it returned, in call order;
// the module under test is wrapped to record them.
class walk_log {
public:
    // The lock lets the service's threads record while the test thread reads or clears.
    void add(uint32_t step, int result) {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.emplace_back(step, result);
    }
    // Returns a copy, so a test compares a snapshot without holding the lock.
    std::vector<std::pair<uint32_t, int>> calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, int>> m_calls;
};
// A global, because the registry's factory is a plain function with nothing to carry a recorder;
// each http_download_service empties it after creating its service.
walk_log g_walk;

class recorded_mr0101c : public kelvadorin::mr0101c {
public:
    using mr0101c::mr0101c;
    // The step is read before the base call, so the result is recorded under the step process()
    // was called with, not under whatever the counter reads afterwards.
    int process(veksession* session) override {
        const uint32_t step = session->step.load();
        const int r = mr0101c::process(session);
        g_walk.add(step, r);
        return r;
    }
};

// Runs the real factory only as a check and drops what it made; the registry gets the recording
// subclass, built from the same arguments.
vekcppnet::vekmodule* recorded_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                      const std::string& text1, const std::string& note,
                                      const std::string& text2) {
    // The real factory must make a module too.
    std::unique_ptr<vekcppnet::vekmodule> real(
        kelvadorin::mr0101c_create(btp, bsid, text1, note, text2));
    // Null when the real factory fails or does not carry bsid and note through, so the recorder is
    // never built over a broken factory.
    if (!real || real->bsid() != bsid || real->note() != note) return nullptr;
    return new (std::nothrow) recorded_mr0101c(btp, bsid, text1, note, text2);
}

// What the close callback saw of the ended session.
struct download_end {
    int32_t errcode = 0;
    std::string errstr;
    std::string body;
    std::string target;
    uint32_t step = 0;
};

// An HTTP download service registered through the registry the way the
// bootstrap registers "netsrv.ntp.http" (HTTP transport, pass-through
// framing, general dispatcher, null databases, the module under
// "0x01-0x01-c"), without its fixed listener; started for the test.
class http_download_service {
public:
    // The id carries the receive time-out, e.g. "test.netsrv.ntp.http.1" for svc(1), so services
    // with different time-outs are registered under different names.
    explicit http_download_service(uint32_t recv_timeout = 32)
        : m_id("test.netsrv.ntp.http." + std::to_string(recv_timeout)) {
        vekcppbase::vekutil::set_env("empty.circle.limit.count", "40960");
        vekcppbase::vekutil::set_env("empty.circle.sleep.time", "300");
        vekcppnet::netsrv_conf c;
        c.name = m_id;
        c.rdbi.name = c.ldbi.name = "db.none";
        c.ntp.name = "ntp.http";
        c.ntp.library = "vekcppnet.ntphttp.dll";
        c.btp.name = "btp.btpnone";
        c.md.name = "md.general";
        c.io_threads = 2;
        c.worker_threads = 2;
        // With both sizes at 65535 the receive buffer cannot grow, which is what makes the
        // 70000-byte body in the failure test overflow.
        c.init_bufsize = c.max_bufsize = 65535;
        c.connect_timeout = 8;
        c.send_timeout = 32;
        c.recv_timeout = recv_timeout;
        vekcppnet::module_conf m;
        m.name = "mr0101c";
        m.bsid = k_bsid;
        // The module entry registered below repeats this name and bsid.
        c.bslist[k_bsid] = m;
        m_reg.register_netsrv(c);
        EXPECT_EQ(m_reg.register_ldbi(m_id, vekcppbase::vekdbinone_create), 0);
        EXPECT_EQ(m_reg.register_rdbi(m_id, vekcppbase::vekdbinone_create), 0);
        EXPECT_EQ(m_reg.register_ntp(m_id, vekcppnet::vekntphttp_create), 0);
        EXPECT_EQ(m_reg.register_btp(m_id, vekcppnet::vekbtpnone_create), 0);
        EXPECT_EQ(m_reg.register_md(m_id, vekcppnet::vekmdgeneral_create), 0);
        vekcppnet::module_entry e;
        e.name = "mr0101c";
        e.library = "kelvadorin.mr0101c.dll";
        e.note = "http文件下载客户端模块";
        e.bsid = k_bsid;
        // Modules are built through recorded_create rather than mr0101c_create, so every session's
        // steps land in g_walk.
        e.create = recorded_create;
        EXPECT_EQ(m_reg.register_module(m_id, e), 0);
        EXPECT_EQ(m_reg.create(m_id, nullptr), 0);
        // Emptied after create, so nothing recorded by an earlier test's service is left when this
        // one handles a session.
        g_walk.clear();
    }
    // Stops the service while the test's server, built earlier, is still alive.
    ~http_download_service() { m_reg.stop(m_id); }

    // Opens one download session to 127.0.0.1:port and waits for its end.
    bool download(uint16_t port, download_end& out) {
        bool done = false;
        // Runs when the session ends; it copies all it needs under m_lock, sets done last and then
        // wakes the waiting test thread.
        auto close = [&](veksession*, veksession* s) {
            std::lock_guard<std::mutex> g(m_lock);
            out.errcode = s->errcode();
            out.errstr = s->error_text();
            // The body starts head_len bytes into the receive buffer and is body_len long; in the
            // first test that is the 46 characters of the version line.
            out.body.assign(reinterpret_cast<const char*>(s->recv_buf()) +
                                s->recv_buffer.head_len,
                            s->recv_buffer.body_len);
            out.target = s->target;
            out.step = s->step.load();
            done = true;
            m_cond.notify_all();
        };
        veksession* s = m_reg.create_async_request("127.0.0.1", port, m_id, k_bsid, k_target, 0,
                                                   nullptr, false, false, nullptr, nullptr, close);
        // Null means no session was started, so no close will come and waiting could only time
        // out.
        if (!s) return false;
        std::unique_lock<std::mutex> g(m_lock);
        // The predicate checks done under the lock, so a close that ran before the wait began, or
        // a spurious wake-up, is handled; false after 20 seconds without a close.
        return m_cond.wait_for(g, std::chrono::seconds(20), [&] { return done; });
    }
    vekcppnet::vekntp* ntp() { return m_reg.get_ntp(m_id); }

private:
    const std::string m_id;
    vekcppnet::veknetsrv m_reg;
    std::mutex m_lock;
    std::condition_variable m_cond;
};

// Expected walks are written as lists of (step, result) pairs.
typedef std::vector<std::pair<uint32_t, int>> walk;

}  // namespace

TEST(mr0101c, DownloadsTheDocumentInThreeSteps) {
    kvtesting::http_server server(kvtesting::http_server::normal,
                                  {200, "1.0.0.2,http://127.0.0.1/kelvadorin.client.zip", true});
    http_download_service svc;
    download_end end;
    ASSERT_TRUE(svc.download(server.port(), end));
    EXPECT_EQ(end.errcode, 0) << end.errstr;
    EXPECT_EQ(end.body, "1.0.0.2,http://127.0.0.1/kelvadorin.client.zip");
    EXPECT_EQ(end.target, "");  // emptied before the receive
    // GET on the connect, the reply's receive on the send, the end on the receive.
    EXPECT_EQ(g_walk.calls(), (walk{{1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(end.step, 3u);

    // Exactly one request reached the server: a bare GET for k_target with only the Host and
    // User-Agent fields and nothing from the send buffer.
    ASSERT_EQ(server.requests(), 1u);
    const kvtesting::http_request req = server.last_request();
    EXPECT_EQ(req.head, std::string("GET ") + k_target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/313\r\n\r\n");
    EXPECT_EQ(req.fields.size(), 2u);
    EXPECT_EQ(req.extra, 0u);
    ASSERT_TRUE(kvtesting::wait_until([&] { return svc.ntp()->m_session_count[2].load() == 0; }));
}

// The module never looks at the status: a 404 walks the same three steps, and its page arrives as
// the body with error code 0.
TEST(mr0101c, ErrorPageEndsTheSessionWithoutAnErrorCode) {
    kvtesting::http_server server(kvtesting::http_server::normal, {404, "no such file", true});
    http_download_service svc;
    download_end end;
    ASSERT_TRUE(svc.download(server.port(), end));
    EXPECT_EQ(end.errcode, 0);
    EXPECT_EQ(end.body, "no such file");
    EXPECT_EQ(g_walk.calls(), (walk{{1, 0}, {2, 0}, {3, 0}}));
}

// In the first two cases the failure comes from the transport after step 2 has started its
// receive, so the walk ends at {2, 0} and step 3 is never called.
TEST(mr0101c, FailuresEndTheSessionWithoutAFurtherStep) {
    // A body larger than the receive buffer fails the receive in the transport.
    {
        kvtesting::http_server server(kvtesting::http_server::normal,
                                      {200, std::string(70000, 'v'), true});
        http_download_service svc;
        download_end end;
        ASSERT_TRUE(svc.download(server.port(), end));
        EXPECT_EQ(end.errcode, -1);
        EXPECT_EQ(end.errstr, "buffer size '65535' less than required '70000'");
        EXPECT_EQ(end.body, "");
        EXPECT_EQ(g_walk.calls(), (walk{{1, 0}, {2, 0}}));
    }
    // A reply that never comes times out with the service's receive time-out.
    {
        kvtesting::http_server server(kvtesting::http_server::silent);
        // A one-second receive time-out lets the silent server's case end quickly; the error text
        // names that one second.
        http_download_service svc(1);
        download_end end;
        ASSERT_TRUE(svc.download(server.port(), end));
        EXPECT_EQ(end.errcode, 10060);
        EXPECT_EQ(end.errstr, "recv '1' bytes timeout with '1' seconds");
        EXPECT_EQ(g_walk.calls(), (walk{{1, 0}, {2, 0}}));
    }
    // A connect that fails never reaches the module.
    {
        // The connect fails before step 1, so process() is never called and the walk stays empty.
        kvtesting::refusing_port closed;
        http_download_service svc;
        download_end end;
        ASSERT_TRUE(svc.download(closed.port(), end));
        EXPECT_EQ(end.errcode, boost::asio::error::connection_refused);
        EXPECT_TRUE(g_walk.calls().empty());
    }
}

namespace {

// A framing whose send and receive cannot start.
class refusing_btp : public vekcppnet::vekbtpnone {
public:
    // The using declarations keep any other overloads of the base's two methods visible, which the
    // overrides below would otherwise hide.
    refusing_btp() : vekbtpnone(nullptr) {}
    using vekbtpnone::async_recv_some;
    using vekbtpnone::async_send_buf;
    int async_send_buf(veksession*) override { return -1; }
    int async_recv_some(veksession*, uint32_t) override { return -1; }
};

}  // namespace

// Calls process() directly on a bare session, with no service: each refused step must fail both in
// its helper and in process(), and each logs its own message.
TEST(mr0101c, StepsThatCannotStartAndUnknownStepsFail) {
    refusing_btp btp;
    kelvadorin::mr0101c module(&btp, k_bsid, "", "http文件下载客户端模块", "");
    veksession session;
    session.target = k_target;
    // Cleared between cases, so each has() sees only that case's messages.
    kvtesting::log_capture log;

    session.step.store(1);
    EXPECT_EQ(module.process(&session), -1);
    EXPECT_TRUE(log.has("kelvadorin::mr0101c::_send_download_request",
                        "this->btp()->async_send_buf failed"));
    EXPECT_TRUE(log.has("kelvadorin::mr0101c::process", "this->_send_download_request failed"));

    log.clear();
    session.step.store(2);
    EXPECT_EQ(module.process(&session), -1);
    // The target is cleared before the receive is asked for, so it is empty even though the
    // receive never started.
    EXPECT_EQ(session.target, "");
    EXPECT_TRUE(log.has("kelvadorin::mr0101c::_recv_download_response",
                        "this->btp()->async_recv_some failed"));
    EXPECT_TRUE(log.has("kelvadorin::mr0101c::process", "this->_recv_download_response failed"));

    log.clear();
    session.step.store(3);
    // Step 3 starts nothing, so it succeeds and logs nothing even with this framing.
    EXPECT_EQ(module.process(&session), 0);
    EXPECT_EQ(log.size(), 0u);

    // 0 and 4 lie on either side of the handled steps 1 to 3, and both take the default branch.
    for (uint32_t step : {0u, 4u}) {
        session.step.store(step);
        EXPECT_EQ(module.process(&session), -1);
        EXPECT_TRUE(log.has("kelvadorin::mr0101c::process",
                            "unknown step '" + std::to_string(step) + "'"));
    }
}
