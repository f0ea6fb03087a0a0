// The version check against loopback update hosts, and the about box.
//
// Every check here is started by a click on the version link once the
// dialog is open, against a server the test starts; the link's text says
// when it has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "client/kelvadorin.client.h"
#include "client/kelvadorin.clientDlg.h"
#include "client/resource.h"
#include "client/tests/main_dialog_fixture.h"
#include "testing/kvhttpfixture.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "testing/kvuifixture.h"
#include "util/tests/engine_state.h"
#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"
#include "veknetsrv/veknetsrv.h"
#include "vekutil/vekutil.h"

namespace {

namespace seam = kvui::seam;
using boost::asio::ip::tcp;
using kvclienttest::k_version;
using vekcppbase::vekdbglog;
using vekcppbase::vekutil;

const char* const k_checking = "检测是否存在新版本，请稍候...";
const char* const k_failed = "检测新版本失败，请确认网络是否正常！";
const char* const k_up_to_date = "当前版本 v1.2.3.4 已经是最新版本！";
const int k_deadline_ms = 60000;  // a bound for a hang, never a speed limit

// A host name that never resolves and never asks a name server: its first
// label is longer than the 63 bytes a DNS label may hold, so the system's
// resolver refuses to build a query for it (checked with strace: no socket
// of the Internet families is opened).
const std::string k_unresolvable = std::string(64, 'a') + ".invalid";

// Reads each request's head, then holds its reply until release(): a check
// stays in flight for as long as the test wants it to.
class held_http_server : public kvtesting::loopback_server {
public:
    explicit held_http_server(std::string body) : m_body(std::move(body)) { start(); }
    ~held_http_server() override { stop(); }

    // Requests read so far (any thread).
    uint64_t requests() const { return m_requests.load(); }
    // Answers the requests held so far and every later one at once.
    void release() {
        boost::asio::post(m_io, [this] {
            m_released = true;
            for (const conn_ptr& c : m_held) _answer(c);
            m_held.clear();
        });
    }

protected:
    void on_accept(const conn_ptr& c) override {
        auto head = std::make_shared<std::string>();
        boost::asio::async_read_until(c->sock, boost::asio::dynamic_buffer(*head), "\r\n\r\n",
                                      [this, c, head](const boost::system::error_code& ec, std::size_t) {
                                          if (ec) {
                                              count_end(ec);
                                              return;
                                          }
                                          m_requests.fetch_add(1);
                                          if (m_released)
                                              _answer(c);
                                          else
                                              m_held.push_back(c);
                                      });
    }

private:
    void _answer(const conn_ptr& c) {
        auto out = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                 std::to_string(m_body.size()) + "\r\n\r\n" + m_body);
        boost::asio::async_write(c->sock, boost::asio::buffer(*out),
                                 [this, c, out](const boost::system::error_code&, std::size_t n) {
                                     m_bytes_written.fetch_add(n);
                                     read_loop(c, nullptr);
                                 });
    }

    const std::string m_body;
    std::atomic<uint64_t> m_requests{0};
    // I/O thread only.
    bool m_released = false;
    std::vector<conn_ptr> m_held;
};

// What a lookup of host and port finds when host is a numeric address: that
// address, at port `to` (the port asked for, or another one to tell where
// the connect went).
boost::system::error_code answer(const std::string& host, uint16_t port, uint16_t to,
                                 tcp::resolver::results_type& found) {
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
    if (!ec) found = tcp::resolver::results_type::create(tcp::endpoint(address, to), host, std::to_string(port));
    return ec;
}

// A name lookup that waits until the test releases it, then answers as the
// system's resolver would for a loopback address. So that a regression
// fails instead of hanging, it also stops waiting once k_hold_ms have
// passed. It learns when every copy of its function has gone, which is when
// the lookup's thread has let go of its state.
class held_lookup {
public:
    static constexpr int k_hold_ms = 10000;

    held_lookup() : m_gate(std::make_shared<gate>()) {}

    // The lookup function; each call of it counts.
    CkelvadorinclientDlg::host_lookup function() const {
        std::shared_ptr<gate> g = m_gate;
        std::shared_ptr<copies> alive = std::make_shared<copies>(g);
        return [g, alive](const std::string& host, uint16_t port, tcp::resolver::results_type& found) {
            std::unique_lock<std::mutex> lock(g->lock);
            ++g->calls;
            g->changed.notify_all();
            g->changed.wait_for(lock, std::chrono::milliseconds(k_hold_ms), [&] { return g->released; });
            ++g->returns;
            g->changed.notify_all();
            return answer(host, port, port, found);
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        m_gate->released = true;
        m_gate->changed.notify_all();
    }
    int calls() const { return read([](const gate& g) { return g.calls; }); }
    int returns() const { return read([](const gate& g) { return g.returns; }); }
    // Waits at most ms for a call, or for every copy of the function to go.
    bool wait_called(int ms) const { return wait(ms, [](const gate& g) { return g.calls > 0; }); }
    bool wait_gone(int ms) const { return wait(ms, [](const gate& g) { return g.gone; }); }

private:
    struct gate {
        std::mutex lock;
        std::condition_variable changed;
        // Under lock.
        bool released = false;
        bool gone = false;
        int calls = 0;
        int returns = 0;
    };
    // Shared by the copies of one function: the last to go says so.
    struct copies {
        explicit copies(std::shared_ptr<gate> g) : m_g(std::move(g)) {}
        ~copies() {
            std::lock_guard<std::mutex> lock(m_g->lock);
            m_g->gone = true;
            m_g->changed.notify_all();
        }
        std::shared_ptr<gate> m_g;
    };
    int read(int (*field)(const gate&)) const {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        return field(*m_gate);
    }
    bool wait(int ms, bool (*cond)(const gate&)) const {
        std::unique_lock<std::mutex> lock(m_gate->lock);
        return m_gate->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return cond(*m_gate); });
    }

    std::shared_ptr<gate> m_gate;
};

// Puts a lookup in place for the checks that start while it lives.
struct lookup_in_place {
    explicit lookup_in_place(CkelvadorinclientDlg::host_lookup lookup)
        : m_previous(CkelvadorinclientDlg::set_host_lookup(std::move(lookup))) {}
    ~lookup_in_place() { CkelvadorinclientDlg::set_host_lookup(std::move(m_previous)); }
    CkelvadorinclientDlg::host_lookup m_previous;
};

// The parser of the update host's setting, open to the tests.
struct version_dialog : CkelvadorinclientDlg {
    using CkelvadorinclientDlg::_parse_update_host;
};

class version_check_test : public kvclienttest::main_dialog_test {
protected:
    static std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
    // Points the update host at a server of the test's (or at any text).
    static void set_update_host(const std::string& host) { vekutil::set_env("app.update.host", host); }
    // A loopback server answering body; the update host points at it.
    std::unique_ptr<kvtesting::http_server> serve(const std::string& body) {
        kvtesting::http_reply reply;
        reply.body = body;
        std::unique_ptr<kvtesting::http_server> s(new kvtesting::http_server(kvtesting::http_server::normal, reply));
        set_update_host(loopback(s->port()));
        return s;
    }
    // Time-outs of the HTTP service, in seconds; they take effect when the
    // service next starts.
    static void set_http_timeouts(uint32_t seconds) {
        vekcppnet::netsrv_conf& conf = vekcppnet::netsrv_registry[g_http_service_id].conf;
        conf.connect_timeout = seconds;
        conf.recv_timeout = seconds;
        conf.send_timeout = seconds;
    }

    CWnd& link() { return ctl(IDC_LINK_VERSION); }
    std::string link_text() { return text(IDC_LINK_VERSION); }
    std::string link_url() { return seam::link_url(link()); }
    // A click on the version link, then the wait until the check it started
    // has ended.
    void check() {
        seam::click(link());
        EXPECT_TRUE(wait_version_check()) << "the check did not end";
    }
    // What the debug log file holds so far.
    std::string log_text() { return kvtesting::read_all(m_dir.file("client.log")); }
};

}  // namespace

TEST(version_setting, update_host_text) {
    const struct {
        const char* text;
        int result;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"update.kelvadorin.invalid", 0, "update.kelvadorin.invalid", 80},
        {"127.0.0.1:8080", 0, "127.0.0.1", 8080},
        {"localhost:1", 0, "localhost", 1},
        {"h:65535", 0, "h", 65535},
        {"h:080", 0, "h", 80},
        {"", -1, "", 0},
        {":8080", -1, "", 0},
        {"h:", -1, "", 0},
        {"h:0", -1, "", 0},
        {"h:65536", -1, "", 0},
        {"h:123456", -1, "", 0},
        {"h:-1", -1, "", 0},
        {"h:+80", -1, "", 0},
        {"h: 80", -1, "", 0},
        {"h:80x", -1, "", 0},
        {"h:80:81", -1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(version_dialog::_parse_update_host(c.text, host, port), c.result);
        if (c.result == 0) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, 7);
        }
    }
}

TEST_F(version_check_test, up_to_date_asks_the_update_host_and_sets_no_address) {
    ASSERT_TRUE(open());
    auto host = serve(std::string(k_version) + ",http://127.0.0.1/download/kelvadorin.client.tar.gz");
    check();
    EXPECT_EQ(link_text(), k_up_to_date);
    EXPECT_EQ(link_url(), "");
    ASSERT_EQ(host->requests(), 1u);
    const kvtesting::http_request req = host->last_request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/download/kelvadorin.client/version.txt");
    EXPECT_EQ(req.version, 11u);
    const std::vector<std::pair<std::string, std::string>> fields = {{"Host", "127.0.0.1"},
                                                                     {"User-Agent", "Boost.Beast/313"}};
    EXPECT_EQ(req.fields, fields);
    EXPECT_TRUE(seam::opened_addresses().empty());
}

TEST_F(version_check_test, newer_version_sets_the_address_that_a_click_opens) {
    ASSERT_TRUE(open());
    const std::string address = "http://127.0.0.1/download/kelvadorin.client-1.2.4.0.tar.gz";
    auto host = serve("1.2.4.0," + address);
    check();
    EXPECT_EQ(link_text(), "发现新版本 v1.2.4.0，请点击下载更新！");
    EXPECT_EQ(link_url(), address);
    EXPECT_TRUE(seam::opened_addresses().empty());

    // The click opens the download and checks again.
    check();
    EXPECT_EQ(seam::opened_addresses(), std::vector<std::string>{address});
    EXPECT_EQ(link_text(), "发现新版本 v1.2.4.0，请点击下载更新！");
    EXPECT_EQ(host->requests(), 2u);
}

TEST_F(version_check_test, reply_bodies) {
    const struct {
        std::string body;
        std::string text;
        std::string url;  // the link's address afterwards
    } cases[] = {
        {"1.2.3.4", k_failed, ""},
        {"1.2.4.0,http://127.0.0.1/a,http://127.0.0.1/b", k_failed, ""},
        {"", k_failed, ""},
        {",,,", k_failed, ""},
        // Only the non-empty pieces count.
        {",1.2.4.0,,,http://127.0.0.1/a,", "发现新版本 v1.2.4.0，请点击下载更新！", "http://127.0.0.1/a"},
        {"1.2.3.4,,http://127.0.0.1/a", k_up_to_date, ""},
        // A line break at the end stays in the address.
        {"1.2.4.0,http://127.0.0.1/a.tar.gz\r\n", "发现新版本 v1.2.4.0，请点击下载更新！",
         "http://127.0.0.1/a.tar.gz\r\n"},
        // Compared as text.
        {"1.2.3.4 ,http://127.0.0.1/a", "发现新版本 v1.2.3.4 ，请点击下载更新！", "http://127.0.0.1/a"},
        // A version too long for the link's text fails rather than leaving
        // the link blank.
        {std::string(2000, '9') + ",http://127.0.0.1/a", k_failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("body: " + c.body);
        ASSERT_TRUE(open());
        auto host = serve(c.body);
        check();
        EXPECT_EQ(link_text(), c.text);
        EXPECT_EQ(link_url(), c.url);
        EXPECT_EQ(host->requests(), 1u);
        close();
    }
}

TEST_F(version_check_test, line_break_in_the_address_is_opened_as_it_is) {
    ASSERT_TRUE(open());
    auto host = serve("1.2.4.0,http://127.0.0.1/a.tar.gz\n");
    check();
    check();
    EXPECT_EQ(seam::opened_addresses(), std::vector<std::string>{"http://127.0.0.1/a.tar.gz\n"});
}

TEST_F(version_check_test, silent_update_host_fails_at_the_time_out) {
    set_http_timeouts(1);
    ASSERT_TRUE(open());
    kvtesting::http_server host(kvtesting::http_server::silent);
    set_update_host(loopback(host.port()));
    check();
    EXPECT_EQ(link_text(), k_failed);
    EXPECT_EQ(host.requests(), 1u);
}

TEST_F(version_check_test, refused_connection_fails) {
    ASSERT_TRUE(open());
    kvtesting::refusing_port port;
    set_update_host(loopback(port.port()));
    check();
    EXPECT_EQ(link_text(), k_failed);
}

TEST_F(version_check_test, name_that_does_not_resolve_fails_and_logs) {
    ASSERT_TRUE(open());
    set_update_host(k_unresolvable);
    check();
    EXPECT_EQ(link_text(), k_failed);
    const std::string log = log_text();
    EXPECT_NE(log.find("resolver.resolve '" + k_unresolvable + ":80' failed <"), std::string::npos) << log;
    EXPECT_NE(log.find("veknetsrv::create_async_request failed"), std::string::npos) << log;
    EXPECT_NE(log.find("CkelvadorinclientDlg::_check_version_update failed"), std::string::npos) << log;
}

TEST_F(version_check_test, malformed_setting_fails_and_logs) {
    ASSERT_TRUE(open());
    for (const char* text : {"127.0.0.1:0", "127.0.0.1:99999", "127.0.0.1:http", ""}) {
        SCOPED_TRACE(text);
        set_update_host(text);
        check();
        EXPECT_EQ(link_text(), k_failed);
        const std::string log = log_text();
        EXPECT_NE(log.find("invalid setting app.update.host '" + std::string(text) + "'"), std::string::npos)
            << log;
        EXPECT_NE(log.find("CkelvadorinclientDlg::_check_version_update failed"), std::string::npos) << log;
    }
}

TEST_F(version_check_test, clicks_while_a_check_is_in_flight_are_ignored) {
    ASSERT_TRUE(open());
    held_http_server host(std::string(k_version) + ",http://127.0.0.1/a");
    set_update_host(loopback(host.port()));
    seam::click(link());
    ASSERT_TRUE(seam::pump_until([&] { return host.requests() == 1; }, k_deadline_ms));
    seam::click(link());
    seam::click(link());
    EXPECT_EQ(link_text(), k_checking);
    host.release();
    ASSERT_TRUE(wait_version_check());
    EXPECT_EQ(link_text(), k_up_to_date);
    EXPECT_EQ(host.requests(), 1u);
    EXPECT_EQ(host.accepted(), 1u);
}

TEST_F(version_check_test, later_checks_reuse_the_running_service) {
    ASSERT_TRUE(open());
    auto host = serve(std::string(k_version) + ",http://127.0.0.1/a");
    check();
    EXPECT_EQ(link_text(), k_up_to_date);
    EXPECT_TRUE(kelvadorin::util_netsrv::service_is_running(g_http_service_id));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        check();
        EXPECT_EQ(link_text(), k_up_to_date);
    }
    EXPECT_EQ(host->requests(), 3u);
}

// Resolving the update host happens off the window's thread: while the
// lookup cannot go on, the window still runs, the link shows the checking
// state (with no address) and ignores clicks, and the check ends once the
// lookup has.
TEST_F(version_check_test, window_runs_while_the_name_lookup_waits) {
    ASSERT_TRUE(open());
    auto host = serve(std::string(k_version) + ",http://127.0.0.1/a");
    held_lookup held;
    lookup_in_place in_place(held.function());
    seam::click(link());
    ASSERT_TRUE(held.wait_called(k_deadline_ms));
    for (int i = 0; i < 10; ++i) seam::pump();
    EXPECT_EQ(link_text(), k_checking);
    EXPECT_EQ(link_url(), "");

    bool shown = false;
    seam::on_next_modal([&](CDialog& box) {
        shown = true;
        box.EndDialog(IDOK);
    });
    seam::click(ctl(IDC_BTN_ABOUT));
    EXPECT_TRUE(shown);
    seam::click(link());  // ignored: the check is in flight
    EXPECT_EQ(link_text(), k_checking);

    held.release();
    ASSERT_TRUE(wait_version_check());
    EXPECT_EQ(link_text(), k_up_to_date);
    EXPECT_EQ(held.calls(), 1);
    EXPECT_EQ(host->requests(), 1u);
    // The request still names the host as the setting does.
    EXPECT_EQ(host->last_request().fields.at(0), std::make_pair(std::string("Host"), std::string("127.0.0.1")));
}

TEST_F(version_check_test, failed_name_lookup_fails_and_logs) {
    ASSERT_TRUE(open());
    set_update_host("update.kelvadorin.invalid:8080");
    lookup_in_place in_place([](const std::string&, uint16_t, tcp::resolver::results_type&) {
        return boost::system::error_code(boost::asio::error::host_not_found);
    });
    check();
    EXPECT_EQ(link_text(), k_failed);
    const std::string log = log_text();
    EXPECT_NE(log.find("resolver.resolve 'update.kelvadorin.invalid:8080' failed <1: Host not found (authoritative)>"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("veknetsrv::create_async_request failed"), std::string::npos) << log;
    EXPECT_NE(log.find("CkelvadorinclientDlg::_check_version_update failed"), std::string::npos) << log;
}

// The update host is asked by its name ("Host" says it), and the connect
// goes where the lookup off the window's thread found it: the window's
// thread asks no name server. The name is localhost, which the hosts file
// answers, at a port that refuses: a second lookup there would connect to
// it and fail.
TEST_F(version_check_test, named_host_is_asked_where_the_lookup_found_it) {
    ASSERT_TRUE(open());
    auto host = serve(std::string(k_version) + ",http://127.0.0.1/a");
    kvtesting::refusing_port refusing;
    set_update_host("localhost:" + std::to_string(refusing.port()));
    const uint16_t served = host->port();
    lookup_in_place in_place([served](const std::string& name, uint16_t port, tcp::resolver::results_type& found) {
        EXPECT_EQ(name, "localhost");
        return answer("127.0.0.1", port, served, found);
    });
    check();
    EXPECT_EQ(link_text(), k_up_to_date);
    ASSERT_EQ(host->requests(), 1u);
    EXPECT_EQ(host->last_request().fields.at(0), std::make_pair(std::string("Host"), std::string("localhost")));
}

// Closing the dialog never waits for a name lookup that does not end (a
// name server that does not answer): the dialog's modal run returns while
// the lookup still waits, and when the lookup ends afterwards it reaches
// nothing of the dialog, which has gone (the sanitizers see any touch).
TEST_F(version_check_test, closing_does_not_wait_for_the_name_lookup) {
    held_lookup held;
    {
        lookup_in_place in_place(held.function());
        std::unique_ptr<CkelvadorinclientDlg> dlg(new CkelvadorinclientDlg);
        bool shown = false;
        seam::on_next_modal([&](CDialog& d) {
            shown = true;
            // The check that the dialog's start began sits in the lookup.
            EXPECT_TRUE(held.wait_called(k_deadline_ms));
            EXPECT_EQ(seam::text(*d.GetDlgItem(IDC_LINK_VERSION)), k_checking);
            d.EndDialog(IDCANCEL);
        });
        dlg->DoModal();
        EXPECT_TRUE(shown);
        EXPECT_EQ(held.returns(), 0) << "the dialog's close waited for the name lookup";
        EXPECT_FALSE(kelvadorin::util_netsrv::service_is_running(g_http_service_id));
        dlg.reset();
        EXPECT_EQ(held.returns(), 0) << "destroying the dialog waited for the name lookup";
    }
    held.release();
    ASSERT_TRUE(held.wait_gone(k_deadline_ms)) << "the lookup's thread kept its state";
    EXPECT_EQ(held.returns(), 1);
    seam::pump();
    EXPECT_FALSE(kelvadorin::util_netsrv::service_is_running(g_http_service_id));
}

// A check's start clears the link's address: after a newer version, a later
// check that finds none leaves no download on the link, and a click then
// only checks again.
TEST_F(version_check_test, later_check_clears_an_earlier_download) {
    const std::string address = "http://127.0.0.1/download/kelvadorin.client-1.2.4.0.tar.gz";
    for (const bool up_to_date : {true, false}) {
        SCOPED_TRACE(up_to_date ? "then up to date" : "then failed");
        ASSERT_TRUE(open());
        const size_t opened = seam::opened_addresses().size();
        auto newer = serve("1.2.4.0," + address);
        check();
        ASSERT_EQ(link_url(), address);

        std::unique_ptr<kvtesting::http_server> current;
        kvtesting::refusing_port refusing;
        if (up_to_date)
            current = serve(std::string(k_version) + ",http://127.0.0.1/a");
        else
            set_update_host(loopback(refusing.port()));
        check();  // the link still offers the download: this click opens it
        EXPECT_EQ(link_text(), up_to_date ? k_up_to_date : k_failed);
        EXPECT_EQ(link_url(), "");

        check();
        EXPECT_EQ(link_text(), up_to_date ? k_up_to_date : k_failed);
        EXPECT_EQ(seam::opened_addresses().size(), opened + 1);
        EXPECT_EQ(seam::opened_addresses().back(), address);
        close();
    }
}

// A reply that comes when the dialog's window has gone reaches nothing; nor
// does one for a dialog object that has gone (its end stopped the service,
// which drops the session).
TEST_F(version_check_test, late_replies_touch_nothing) {
    const char* ends[] = {"window closed", "dialog destroyed"};
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(open());
        held_http_server host("1.2.4.0,http://127.0.0.1/a");
        set_update_host(loopback(host.port()));
        seam::click(link());
        ASSERT_TRUE(seam::pump_until([&] { return host.requests() == 1; }, k_deadline_ms));
        seam::close_dialog(*m_dlg);
        if (std::string(end) == "dialog destroyed") {
            // The dialog's end stops the service that would call it back,
            // before the object is gone (the address sanitizer sees any
            // later touch of it).
            m_dlg.reset();
            EXPECT_FALSE(kelvadorin::util_netsrv::service_is_running(g_http_service_id));
            host.release();
        } else {
            host.release();
            // The reply is out and the session has ended: its close
            // callback has run.
            ASSERT_TRUE(kvtesting::wait_until([&] { return host.bytes_written() > 0; },
                                              std::chrono::milliseconds(k_deadline_ms)));
            ASSERT_TRUE(kvtesting::wait_until(
                [&] { return kelvadorin::util_netsrv::service_session_count(g_http_service_id, 2) == 0; },
                std::chrono::milliseconds(k_deadline_ms)));
        }
        seam::pump();
        m_dlg.reset();
        seam::pump();
    }
}

// The whole client in this process, as start-up and exit run it, with the
// instance marker in a runtime folder of the test's own (closed to others)
// and no display.
class version_check_app_test : public kvtesting::ui_test {
protected:
    void SetUp() override {
        kvtesting::ui_test::SetUp();
        kvclient_register_resources();
        reset();
        ::chmod(m_runtime.path().c_str(), 0700);
        vekdbglog::instance()->m_path = m_dir.file("client.log");
    }
    void TearDown() override {
        reset();
        vekdbglog::instance()->m_path.clear();
        kvtesting::ui_test::TearDown();
    }
    static void reset() {
        kvtesting::reset_engine_state();
        free_app_name();
        theApp.m_pMainWnd = nullptr;
        vekdbglog::release();
        vekdbglog::m_enabled = false;
        vekdbglog::m_scramble = false;
    }
    // Whether a client holds the instance marker, asked as a second client
    // asks (a free marker is taken and given back at once).
    static bool marker_held() {
        kvwin::HANDLE h = kvwin::CreateMutexA(nullptr, FALSE, "kelvadorin.client");
        const kvwin::DWORD err = kvwin::GetLastError();
        if (h) kvwin::CloseHandle(h);
        return h && err == kvwin::ERROR_ALREADY_EXISTS;
    }

    kvtesting::temp_dir m_runtime;
    kvtesting::env_var m_xdg{"XDG_RUNTIME_DIR", m_runtime.path().c_str()};
    kvtesting::env_var m_display{"DISPLAY", nullptr};
    kvtesting::env_var m_wayland{"WAYLAND_DISPLAY", nullptr};
    kvtesting::env_var m_update_host{k_update_host_variable, "update.kelvadorin.invalid"};
    kvtesting::temp_dir m_dir;
};

// Start-up runs the dialog, whose check sits in a name lookup that does not
// end; the operator closes it. Start-up and exit both return while the
// lookup still waits, and the marker is free again, so a second client may
// start at once.
TEST_F(version_check_app_test, exit_does_not_wait_for_the_name_lookup) {
    held_lookup held;
    {
        lookup_in_place in_place(held.function());
        bool shown = false;
        seam::on_next_modal([&](CDialog& dlg) {
            shown = true;
            EXPECT_TRUE(held.wait_called(k_deadline_ms));
            EXPECT_TRUE(marker_held());
            dlg.EndDialog(IDCANCEL);
        });
        EXPECT_FALSE(theApp.InitInstance());
        EXPECT_TRUE(shown);
        EXPECT_EQ(theApp.ExitInstance(), 0);
        EXPECT_EQ(held.returns(), 0) << "the client's exit waited for the name lookup";
        EXPECT_FALSE(marker_held()) << "the marker outlived the client";
    }
    held.release();
    EXPECT_TRUE(held.wait_gone(k_deadline_ms)) << "the lookup's thread kept its state";
    seam::pump();
}

TEST_F(version_check_test, about_box_lines_and_change_log) {
    ASSERT_TRUE(open());
    std::string caption, version_line, description;
    seam::on_next_modal([&](CDialog& box) {
        EXPECT_NE(dynamic_cast<CAboutDlg*>(&box), nullptr);
        caption = seam::text(box);
        version_line = seam::text(*box.GetDlgItem(IDC_LBL_VERSION));
        description = seam::text(*box.GetDlgItem(IDC_LBL_DESCRIPTION));
        seam::click(*box.GetDlgItem(IDC_BTN_UPDATE_LOG));
        // Not a web address: the e-mail link opens nothing.
        seam::click(*box.GetDlgItem(IDC_LINK_EMAIL));
        seam::click(*box.GetDlgItem(IDOK));
    });
    seam::click(ctl(IDC_BTN_ABOUT));
    EXPECT_EQ(caption, "关于 Kelvadorin客户端");
    EXPECT_EQ(version_line, "Kelvadorin客户端，v1.2.3.4");
    EXPECT_EQ(description, "网络自动化及性能测试Kelvadorin客户端");
    EXPECT_EQ(seam::opened_addresses(),
              std::vector<std::string>{
                  "http://www.kelvadorin.invalid/download/kelvadorin.client/kelvadorin.client.update.txt"});
}
