#include "vekntphttp/vekntphttp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/win/kvwin.h"
#include "testing/kvhttpfixture.h"
#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"

using vekcppnet::veksession;
using vekcppnet::vekntp;
using vekcppnet::vekntphttp;
namespace http = boost::beast::http;

namespace {

const char* const k_version_target = "/download/kelvadorin.client/version.txt";

// An HTTP transport with its I/O threads running, sized as the engine
// configures it, whose upcalls are recorded.
struct http_transport {
    http_transport() : ntp(2) {
        ntp.m_init_bufsize = 65535;
        ntp.m_max_bufsize = 65535;
        ntp.m_upcall = [this](veksession* s, int na) { rec.record(s, na); };
        ntp.m_pool.run();
    }

    // A connected session (or null when the connect did not succeed).
    veksession* connect(uint16_t port, uint32_t timeout = 10) {
        veksession* s = ntp.async_connect("0x01-0x01-c", "", "127.0.0.1", port, 0, nullptr,
                                          false, false, nullptr, nullptr, nullptr, timeout);
        if (!s || !wait(s, veksession::na_connect)) return nullptr;
        return s;
    }
    // Waits for the n-th upcall of code na on s.
    bool wait(veksession* s, int na, std::size_t n = 1) {
        return kvtesting::wait_until([&] { return rec.count(s, na) >= n; });
    }
    // Sends the request for target and waits for its upcall.
    bool send(veksession* s, const std::string& target) {
        const std::size_t before = rec.count(s, veksession::na_send);
        s->target = target;
        return ntp.async_send(s, nullptr, 0, 0, 10) == 0 &&
               wait(s, veksession::na_send, before + 1);
    }
    // Reads one reply into the session's receive buffer (target empty) or
    // into the file the target names, and waits for its upcall.
    bool recv(veksession* s, const std::string& target = "") {
        s->target = target;
        const std::size_t before = rec.count(s, veksession::na_receive);
        return ntp.async_recv_some(s, s->recv_buffer.data, s->recv_buffer.size, 1, 10) == 0 &&
               wait(s, veksession::na_receive, before + 1);
    }

    kvtesting::upcall_recorder rec;
    vekntphttp ntp;
};

std::string body_of(veksession* s) {
    return std::string(reinterpret_cast<const char*>(s->recv_buffer.data),
                       s->recv_buffer.body_len);
}

std::string expected_head(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/313\r\n\r\n";
}

// While alive, the process works in a fresh temporary folder.
class in_temp_dir {
public:
    in_temp_dir() {
        char buf[4096];
        m_old = getcwd(buf, sizeof(buf)) ? buf : "";
        EXPECT_EQ(chdir(m_dir.path().c_str()), 0);
    }
    ~in_temp_dir() { EXPECT_EQ(chdir(m_old.c_str()), 0); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    kvtesting::temp_dir m_dir;
    std::string m_old;
};

}  // namespace

TEST(vekntphttp, FactoryMakesAnHttpTransportOverTcp) {
    std::unique_ptr<vekntp> ntp(vekcppnet::vekntphttp_create(1));
    ASSERT_NE(ntp, nullptr);
    EXPECT_NE(dynamic_cast<vekntphttp*>(ntp.get()), nullptr);
    EXPECT_EQ(ntp->m_protocol, 6u);
}

TEST(vekntphttp, GetCarriesExactlyHostAndUserAgentAndNoBody) {
    kvtesting::http_server server(kvtesting::http_server::normal,
                                  {200, "1.0.0.2,http://127.0.0.1/kelvadorin.zip", true});
    http_transport t;
    veksession* s = t.connect(server.port());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(s->connect_timeout, 10u);

    ASSERT_TRUE(t.send(s, k_version_target));
    EXPECT_EQ(s->errcode(), 0);
    ASSERT_TRUE(kvtesting::wait_until([&] { return server.requests() == 1; }));
    kvtesting::http_request req = server.last_request();
    EXPECT_EQ(req.head, expected_head(k_version_target));
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.version, 11u);
    ASSERT_EQ(req.fields.size(), 2u);
    EXPECT_EQ(req.fields[0].first, "Host");
    EXPECT_EQ(req.fields[0].second, "127.0.0.1");  // no port, although it is not 80
    EXPECT_EQ(req.fields[1].first, "User-Agent");
    EXPECT_EQ(req.fields[1].second, "Boost.Beast/313");
    EXPECT_EQ(req.extra, 0u);

    ASSERT_TRUE(t.recv(s));
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(body_of(s), "1.0.0.2,http://127.0.0.1/kelvadorin.zip");
    EXPECT_EQ(s->recv_buffer.head_len, 0u);

    // A second send names the new target; the caller's bytes are never sent.
    // The second reply replaces the first one's body.
    const unsigned char bytes[100] = {'X'};
    s->target = "/a/b.txt";
    ASSERT_EQ(t.ntp.async_send(s, bytes, sizeof(bytes), sizeof(bytes), 10), 0);
    ASSERT_TRUE(t.wait(s, veksession::na_send, 2));
    ASSERT_TRUE(kvtesting::wait_until([&] { return server.requests() == 2; }));
    req = server.last_request();
    EXPECT_EQ(req.head, expected_head("/a/b.txt"));
    EXPECT_EQ(req.extra, 0u);
    ASSERT_TRUE(t.recv(s));
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(body_of(s), "1.0.0.2,http://127.0.0.1/kelvadorin.zip");
    EXPECT_EQ(t.rec.count(s), 5u);
}

TEST(vekntphttp, AnyReplyStatusDeliversItsBody) {
    struct {
        unsigned status;
        std::string body;
        bool with_length;
    } cases[] = {
        {404, "not found", true},
        {500, std::string(65535, 'e'), true},  // exactly the buffer
        {200, "until the server closes", false},
        {200, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        kvtesting::http_server server(kvtesting::http_server::normal,
                                      {c.status, c.body, c.with_length});
        http_transport t;
        veksession* s = t.connect(server.port());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(t.send(s, "/x"));
        s->recv_buffer.body_len = 77;  // a receive starts from 0 in the body phase
        s->recv_phase = 2;
        ASSERT_TRUE(t.recv(s));
        EXPECT_EQ(s->errcode(), 0);
        EXPECT_EQ(s->recv_buffer.body_len, c.body.size());
        EXPECT_TRUE(body_of(s) == c.body);
    }
}

TEST(vekntphttp, ConnectWithoutServerIsRefusedWithOneUpcall) {
    kvtesting::refusing_port closed;
    http_transport t;
    veksession* s = t.ntp.async_connect("b", "", "127.0.0.1", closed.port(), 0, nullptr, false,
                                        false, nullptr, nullptr, nullptr, 10);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(t.wait(s, veksession::na_connect));
    EXPECT_EQ(s->errcode(), boost::asio::error::connection_refused);
    EXPECT_EQ(s->error_text(), boost::system::error_code(boost::asio::error::connection_refused)
                                   .message());
    t.ntp.stop();
    EXPECT_EQ(t.rec.count(s), 1u);
}

TEST(vekntphttp, SilentServerTimesOutWith10060AndOneUpcall) {
    // Both receive forms; the length in the text is the one the caller gave.
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form);
        kvtesting::http_server server(kvtesting::http_server::silent);
        http_transport t;
        const int64_t timers = vekntp::m_live_timers.load();
        veksession* s = t.connect(server.port());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(t.send(s, k_version_target));
        ASSERT_TRUE(kvtesting::wait_until([&] { return server.requests() == 1; }));
        unsigned char* buf = s->recv_buffer.data;
        const uint32_t size = s->recv_buffer.size;
        s->target.clear();
        const int r = form == 0 ? t.ntp.async_recv(s, buf, size, 100, 1)
                                : t.ntp.async_recv_some(s, buf, size, 1, 1);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(s->recv_timeout, 1u);
        ASSERT_TRUE(t.wait(s, veksession::na_receive));
        EXPECT_EQ(s->errcode(), 10060);
        EXPECT_EQ(s->error_text(), form == 0 ? "recv '100' bytes timeout with '1' seconds"
                                             : "recv '1' bytes timeout with '1' seconds");
        EXPECT_EQ(s->async_flags[veksession::kind_receive].load(), 0u);
        // Every handler has run or been dropped once the I/O threads are joined.
        t.ntp.stop();
        EXPECT_EQ(t.rec.count(s, veksession::na_receive), 1u);
        EXPECT_EQ(t.rec.count(s), 3u);
        EXPECT_EQ(vekntp::m_live_timers.load(), timers);
    }
}

TEST(vekntphttp, ReplyBeyondTheParserLimitsFails) {
    struct {
        kvtesting::http_server::mode mode;
        http::error error;
    } cases[] = {
        {kvtesting::http_server::oversized_body, http::error::body_limit},
        {kvtesting::http_server::oversized_header, http::error::header_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        kvtesting::http_server server(c.mode);
        http_transport t;
        veksession* s = t.connect(server.port());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(t.send(s, "/big"));
        ASSERT_TRUE(t.recv(s));
        const boost::system::error_code expected = c.error;
        EXPECT_EQ(s->errcode(), expected.value());
        EXPECT_EQ(s->error_text(), expected.message());
        EXPECT_EQ(s->recv_buffer.body_len, 0u);
        t.ntp.stop();
        EXPECT_EQ(t.rec.count(s, veksession::na_receive), 1u);
    }
}

TEST(vekntphttp, BodyLargerThanTheBufferIsNotCopied) {
    kvtesting::http_server server(kvtesting::http_server::normal,
                                  {200, std::string(70000, 'b'), true});
    http_transport t;
    veksession* s = t.connect(server.port());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(t.send(s, "/big"));
    std::memset(s->recv_buffer.data, 'm', s->recv_buffer.size);
    ASSERT_TRUE(t.recv(s));
    EXPECT_EQ(s->errcode(), -1);
    EXPECT_EQ(s->error_text(), "buffer size '65535' less than required '70000'");
    EXPECT_EQ(s->recv_buffer.body_len, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->recv_buffer.data), 3), "mmm");
}

TEST(vekntphttp, ArgumentChecksRefuseBeforeAnythingStarts) {
    http_transport t;
    kvtesting::http_server server;
    veksession* s = t.connect(server.port());
    ASSERT_NE(s, nullptr);
    kvtesting::log_capture log;
    unsigned char buf[8];
    EXPECT_EQ(t.ntp.async_send(s, nullptr, 0, 5, 1), -1);
    EXPECT_EQ(t.ntp.async_send(s, buf, 4, 5, 1), -1);
    EXPECT_EQ(t.ntp.async_recv(s, nullptr, 8, 1, 1), -1);
    EXPECT_EQ(t.ntp.async_recv(s, buf, 4, 5, 1), -1);
    EXPECT_EQ(t.ntp.async_recv_some(s, buf, 4, 5, 1), -1);
    const std::string f = "vekcppnet::vekntphttp::";
    EXPECT_TRUE(log.has(f + "async_send", "invalid parameter[buf is NULL and buflen is 5]"));
    EXPECT_TRUE(log.has(f + "async_send", "invalid parameter[bufsize '4' is less than buflen '5']"));
    EXPECT_TRUE(log.has(f + "async_recv", "invalid parameter[buf is NULL]"));
    EXPECT_TRUE(log.has(f + "async_recv", "invalid parameter[bufsize '4' less than recvlen '5']"));
    EXPECT_TRUE(log.has(f + "async_recv_some", "invalid parameter[minlen '5' greater than bufsize '4'"));
    EXPECT_EQ(s->async_count(), 1);  // the connect's only
    EXPECT_EQ(t.rec.count(s), 1u);
}

TEST(vekntphttp, BodyFileBelowTheWorkingDirectoryReceivesTheReply) {
    in_temp_dir cwd;
    ASSERT_EQ(mkdir(cwd.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(kvtesting::write_all(cwd.file("sub/reply.bin"), std::string(300, 'o')));
    const std::string body = "new content of the file";
    kvtesting::http_server server(kvtesting::http_server::normal, {200, body, true});
    http_transport t;
    veksession* s = t.connect(server.port());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(t.send(s, "/x"));
    s->recv_buffer.body_len = 5;
    ASSERT_TRUE(t.recv(s, "/sub/reply.bin"));
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(s->recv_buffer.body_len, 0u);  // the server sent the reply alone
    EXPECT_EQ(kvtesting::read_all(cwd.file("sub/reply.bin")), body);
}

TEST(vekntphttp, SecondFileReplyOnOneSessionIsRead) {
    in_temp_dir cwd;
    const std::string body = "first and second body";
    kvtesting::http_server server(kvtesting::http_server::normal, {200, body, true});
    http_transport t;
    veksession* s = t.connect(server.port());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(t.send(s, "/x"));
    ASSERT_TRUE(t.recv(s, "/one.bin"));
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(kvtesting::read_all(cwd.file("one.bin")), body);

    // The second reply must be read anew, not taken as the first one's end.
    ASSERT_TRUE(t.send(s, "/x"));
    ASSERT_TRUE(kvtesting::wait_until([&] { return server.requests() >= 2; }));
    ASSERT_TRUE(t.recv(s, "/two.bin"));
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(kvtesting::read_all(cwd.file("two.bin")), body);
    EXPECT_EQ(s->recv_buffer.body_len, 0u);
    EXPECT_EQ(kvtesting::read_all(cwd.file("one.bin")), body);  // left as it was
}

TEST(vekntphttp, BodyFileThatCannotBeHadLeavesNothingPending) {
    in_temp_dir cwd;
    ASSERT_TRUE(kvtesting::write_all(cwd.file("victim.bin"), "keep me"));
    ASSERT_EQ(symlink(cwd.file("victim.bin").c_str(), cwd.file("link.bin").c_str()), 0);
    ASSERT_EQ(mkdir(cwd.file("dir").c_str(), 0755), 0);
    kvtesting::http_server server(kvtesting::http_server::normal, {200, "the reply", true});
    http_transport t;
    veksession* s = t.connect(server.port());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(t.send(s, "/x"));
    // The send's timer lives until its cancelled wait has run on the I/O
    // thread, which may be after the upcall: count from when it has gone.
    ASSERT_TRUE(kvtesting::wait_until([] { return vekntp::m_live_timers.load() == 0; }));
    const int64_t timers = vekntp::m_live_timers.load();
    const int32_t count = s->async_count();

    struct {
        const char* target;
        int err;
    } cases[] = {
        {"/../victim.bin", EACCES},      // a step out of the working directory
        {"/dir/../../victim.bin", EACCES},
        {"/link.bin", ELOOP},            // a link at the final component
        {"/missing/reply.bin", ENOENT},
        {"/dir", EISDIR},
        {"/", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        kvtesting::log_capture log;
        s->target = c.target;
        EXPECT_EQ(t.ntp.async_recv_some(s, s->recv_buffer.data, s->recv_buffer.size, 1, 1), -1);
        const std::string msg = std::string("((veksockhttp *)session->sock())->response_file()"
                                            ".get().body().open '") +
                                c.target + "' failed <" + std::to_string(c.err) + ": " +
                                kvwin::error_text(c.err) + ">";
        EXPECT_TRUE(log.has("vekcppnet::vekntphttp::async_recv_some", msg)) << log.message(0);
        EXPECT_EQ(s->async_count(), count);
        EXPECT_EQ(s->async_flags[veksession::kind_receive].load(), 0u);
        EXPECT_EQ(vekntp::m_live_timers.load(), timers);
        EXPECT_EQ(s->errcode(), 0);
    }
    EXPECT_EQ(kvtesting::read_all(cwd.file("victim.bin")), "keep me");
    EXPECT_EQ(t.rec.count(s, veksession::na_receive), 0u);

    // Nothing was left claimed: the reply still arrives by the next receive.
    ASSERT_TRUE(t.recv(s));
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(body_of(s), "the reply");
}

// The reply is read in pieces: its header, then its body one read at a time.
// A time-out that fires between two of them must end the receive at the next
// one; the peer below sends part of a long body and then goes silent with the
// connection open, so a receive that went on without its timer would never
// end. A time-out of 0 seconds fires while the body is still arriving.
TEST(vekntphttp, TimeOutBetweenTwoPiecesOfTheReplyEndsTheReceive) {
    kvtesting::stalled_reply_server server(kvtesting::http_server::body_limit, 4u << 20);
    http_transport t;
    std::map<const void*, std::map<int, std::size_t>> expected;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Sessions are pooled: wait for this connect's own upcall.
        veksession* s = t.ntp.async_connect("0x01-0x01-c", "", "127.0.0.1", server.port(), 0,
                                            nullptr, false, false, nullptr, nullptr, nullptr, 10);
        ASSERT_NE(s, nullptr);
        const std::size_t connects = ++expected[s][veksession::na_connect];
        ASSERT_TRUE(t.wait(s, veksession::na_connect, connects));
        ASSERT_EQ(s->errcode(), 0);
        const std::size_t n = ++expected[s][veksession::na_receive];
        s->target.clear();
        ASSERT_EQ(t.ntp.async_recv_some(s, s->recv_buffer.data, s->recv_buffer.size, 1, 0), 0);
        ASSERT_TRUE(kvtesting::wait_until(
            [&] { return t.rec.count(s, veksession::na_receive) == n; },
            std::chrono::milliseconds(10000)));
        EXPECT_EQ(s->errcode(), 10060);
        EXPECT_EQ(s->error_text(), "recv '1' bytes timeout with '0' seconds");
        EXPECT_EQ(s->async_flags[veksession::kind_receive].load(), 0u);
        t.ntp.release_session(s);
    }
    t.ntp.stop();
    std::map<const void*, std::map<int, std::size_t>> seen;
    for (const auto& e : t.rec.events()) ++seen[e.first][e.second];
    EXPECT_EQ(seen, expected);
}
