#include "vekntptcp/vekntptcp.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "vekntptcp/tests/tcp_harness.h"
#include "veksock/veksock.h"

using boost::asio::ip::tcp;
using kvtesting::wait_until;
using vekcppnet::veksession;
using vekcppnet::vekntptcp;

using kvnettest::flags_clear;
using kvnettest::loopback;
using kvnettest::pattern;
using kvnettest::port_of;
typedef kvnettest::tcp_harness harness;

TEST(vekntptcp, FactoryMakesARunningTcpTransport) {
    std::unique_ptr<vekcppnet::vekntp> t(vekcppnet::vekntptcp_create(3));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_protocol, 6u);
    EXPECT_EQ(t->m_pool.size(), 3u);
    EXPECT_TRUE(t->m_running.load());
    kvtesting::log_capture cap;
    EXPECT_EQ(t->async_accept(1, 2), -1);
    EXPECT_TRUE(cap.has("vekcppnet::vekntptcp::async_accept", "unsupport the method"));
}

TEST(vekntptcp, ConnectSendAndExactReceiveRecordLengthsByPhase) {
    kvtesting::echo_server echo;
    harness h;
    veksession* s = h.connect(echo.port());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(h.wait(s, 0));
    ASSERT_EQ(s->errcode(), 0) << s->errstr;
    EXPECT_EQ(s->nr, 2);
    EXPECT_EQ(s->bsid, "bs");
    EXPECT_EQ(s->target, "/t");
    EXPECT_EQ(s->context[0].load(), 17u);
    EXPECT_EQ(s->connect_timeout, 5u);
    EXPECT_NE(s->start_time(), 0u);
    EXPECT_EQ(s->sock()->remote_ipaddr, "127.0.0.1");
    EXPECT_EQ(s->sock()->remote_port.load(), echo.port());
    EXPECT_EQ(s->sock()->local_ipaddr, "127.0.0.1");
    EXPECT_NE(s->sock()->local_port.load(), 0);
    EXPECT_EQ(h.t.m_session_count[2].load(), 1u);

    const std::vector<unsigned char> out = pattern(130);
    ASSERT_EQ(h.t.async_send(s, out.data(), 200, 100, 5), 0);
    ASSERT_TRUE(h.wait(s, 1));
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_EQ(s->send_timeout, 5u);

    vekcppnet::session_buffer& rb = s->recv_buffer;
    // Phase 1: the count goes to the head.
    s->recv_phase = 1;
    ASSERT_EQ(h.t.async_recv(s, rb.data, rb.size, 40, 5), 0);
    ASSERT_TRUE(h.wait(s, 2, 1));
    EXPECT_EQ(rb.head_len, 40u);
    EXPECT_EQ(rb.body_len, 0u);
    // Phase 2: to the body; the head stays.
    s->recv_phase = 2;
    ASSERT_EQ(h.t.async_recv(s, rb.data + 40, rb.size - 40, 60, 5), 0);
    ASSERT_TRUE(h.wait(s, 2, 2));
    EXPECT_EQ(rb.head_len, 40u);
    EXPECT_EQ(rb.body_len, 60u);
    EXPECT_EQ(s->recv_timeout, 5u);
    EXPECT_EQ(std::memcmp(rb.data, out.data(), 100), 0);
    // The append flag adds to the body and is cleared.
    ASSERT_EQ(h.t.async_send(s, out.data() + 100, 30, 30, 5), 0);
    ASSERT_TRUE(h.wait(s, 1, 2));
    s->recv_append = 1;
    ASSERT_EQ(h.t.async_recv(s, rb.data + 100, rb.size - 100, 30, 5), 0);
    ASSERT_TRUE(h.wait(s, 2, 3));
    EXPECT_EQ(rb.body_len, 90u);
    EXPECT_EQ(s->recv_append, 0);
    EXPECT_EQ(std::memcmp(rb.data, out.data(), 130), 0);
    // Any other phase starts both counts again and fills the head.
    ASSERT_EQ(h.t.async_send(s, out.data(), 5, 5, 5), 0);
    ASSERT_TRUE(h.wait(s, 1, 3));
    s->recv_phase = 0;
    ASSERT_EQ(h.t.async_recv(s, rb.data, rb.size, 5, 5), 0);
    ASSERT_TRUE(h.wait(s, 2, 4));
    EXPECT_EQ(rb.head_len, 5u);
    EXPECT_EQ(rb.body_len, 0u);

    EXPECT_EQ(s->errcode(), 0);
    EXPECT_TRUE(flags_clear(s));
    EXPECT_EQ(s->async_count(), 8);  // one per started operation; no dispatcher takes them
    EXPECT_EQ(h.rec.count(s), 8u);

    // Linger is on with 0 seconds; the release shuts the connection down
    // and closes it.
    boost::asio::socket_base::linger linger;
    s->sock()->tcp()->get_option(linger);
    EXPECT_TRUE(linger.enabled());
    EXPECT_EQ(linger.timeout(), 0);
    h.t.release_session(s);
    EXPECT_EQ(h.t.m_session_count[2].load(), 0u);
    EXPECT_TRUE(wait_until([&] { return echo.peer_closed() + echo.peer_reset() == 1; }));
}

TEST(vekntptcp, ExactReceiveOfALargeTransferIsWhole) {
    const size_t n = 3000000;
    kvtesting::source_server source(n);
    harness h;
    veksession* s = h.connected(source.port());
    ASSERT_NE(s, nullptr);
    std::vector<unsigned char> in(n + 10);
    s->recv_phase = 2;
    ASSERT_EQ(h.t.async_recv(s, in.data(), static_cast<uint32_t>(in.size()), n, 10), 0);
    ASSERT_TRUE(h.wait(s, 2));
    ASSERT_EQ(s->errcode(), 0) << s->errstr;
    EXPECT_EQ(s->recv_buffer.body_len, n);
    in.resize(n);
    EXPECT_TRUE(in == pattern(n));
}

TEST(vekntptcp, AtLeastReceiveTakesWhatArrivesWithinTheBuffer) {
    const size_t n = 200000;
    kvtesting::source_server source(n);
    harness h;
    veksession* s = h.connected(source.port());
    ASSERT_NE(s, nullptr);
    std::vector<unsigned char> in(n);
    s->recv_phase = 2;
    ASSERT_EQ(h.t.async_recv_some(s, in.data(), n, 70000, 10), 0);
    ASSERT_TRUE(h.wait(s, 2, 1));
    ASSERT_EQ(s->errcode(), 0) << s->errstr;
    const uint32_t got = s->recv_buffer.body_len;
    EXPECT_GE(got, 70000u);
    EXPECT_LE(got, n);
    // The rest, appended after what is held.
    size_t calls = 1;
    while (s->recv_buffer.body_len < n && calls < 100) {
        const uint32_t held = s->recv_buffer.body_len;
        s->recv_append = 1;
        ASSERT_EQ(h.t.async_recv_some(s, in.data() + held, n - held, 1, 10), 0);
        ASSERT_TRUE(h.wait(s, 2, ++calls));
        ASSERT_EQ(s->errcode(), 0) << s->errstr;
        EXPECT_EQ(s->recv_append, 0);
    }
    EXPECT_EQ(s->recv_buffer.body_len, n);
    EXPECT_TRUE(in == pattern(n));

    // minlen equal to bufsize is an exact receive.
    kvtesting::echo_server echo;
    veksession* e = h.connected(echo.port());
    ASSERT_NE(e, nullptr);
    const std::vector<unsigned char> out = pattern(64);
    ASSERT_EQ(h.t.async_send(e, out.data(), 64, 64, 5), 0);
    ASSERT_TRUE(h.wait(e, 1));
    e->recv_phase = 1;
    ASSERT_EQ(h.t.async_recv_some(e, e->recv_buffer.data, 64, 64, 5), 0);
    ASSERT_TRUE(h.wait(e, 2));
    EXPECT_EQ(e->recv_buffer.head_len, 64u);
}

TEST(vekntptcp, ArgumentChecksRefuseWithoutStartingAnything) {
    kvtesting::echo_server echo;
    harness h;
    veksession* s = h.connected(echo.port());
    ASSERT_NE(s, nullptr);
    unsigned char buf[16] = {0};
    const struct {
        std::function<int()> call;
        const char* func;
        const char* msg;
    } cases[] = {
        {[&] { return h.t.async_send(s, nullptr, 5, 5, 1); }, "vekcppnet::vekntptcp::async_send",
         "invalid parameter[buf is NULL and buflen is 5]"},
        {[&] { return h.t.async_send(s, buf, 4, 5, 1); }, "vekcppnet::vekntptcp::async_send",
         "invalid parameter[bufsize '4' is less than buflen '5']"},
        {[&] { return h.t.async_recv(s, nullptr, 5, 5, 1); }, "vekcppnet::vekntptcp::async_recv",
         "invalid parameter[buf is NULL]"},
        {[&] { return h.t.async_recv(s, buf, 4, 5, 1); }, "vekcppnet::vekntptcp::async_recv",
         "invalid parameter[bufsize '4' less than recvlen '5']"},
        {[&] { return h.t.async_recv_some(s, nullptr, 5, 5, 1); },
         "vekcppnet::vekntptcp::async_recv_some", "invalid parameter[buf is NULL]"},
        {[&] { return h.t.async_recv_some(s, buf, 4, 5, 1); },
         "vekcppnet::vekntptcp::async_recv_some",
         "invalid parameter[minlen '5' greater than bufsize '4'"},
    };
    for (const auto& c : cases) {
        kvtesting::log_capture cap;
        EXPECT_EQ(c.call(), -1) << c.msg;
        EXPECT_TRUE(cap.has(c.func, c.msg)) << c.msg;
    }
    // The forms with the default time-out add their own line.
    {
        kvtesting::log_capture cap;
        EXPECT_EQ(h.t.async_recv(s, nullptr, 5, 5), -1);
        EXPECT_TRUE(cap.has("vekcppnet::vekntptcp::async_recv", "this->async_recv failed"));
        EXPECT_EQ(h.t.async_send(s, nullptr, 5, 5), -1);
        EXPECT_TRUE(cap.has("vekcppnet::vekntptcp::async_send", "this->async_send failed"));
        EXPECT_EQ(h.t.async_recv_some(s, nullptr, 5, 5), -1);
        EXPECT_TRUE(cap.has("vekcppnet::vekntptcp::async_recv_some", "this->async_recv_some failed"));
    }
    EXPECT_EQ(s->async_count(), 1);
    EXPECT_TRUE(flags_clear(s));
    EXPECT_EQ(h.rec.total(), 1u);

    // Nothing to send from no buffer is a valid send.
    ASSERT_EQ(h.t.async_send(s, nullptr, 0, 0, 1), 0);
    ASSERT_TRUE(h.wait(s, 1));
    EXPECT_EQ(s->errcode(), 0);
}

TEST(vekntptcp, SecondReceiveInFlightIsRefusedAndTheFirstGoesOn) {
    kvtesting::silent_server silent;
    harness h;
    veksession* s = h.connected(silent.port());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(h.t.async_recv(s, s->recv_buffer.data, 100, 10, 1), 0);
    const uint64_t flag = s->async_flags[2].load();
    EXPECT_NE(flag, 0u);
    {
        kvtesting::log_capture cap;
        EXPECT_EQ(h.t.async_recv(s, s->recv_buffer.data, 100, 10, 1), -1);
        ASSERT_EQ(cap.size(), 1u);
        const std::string msg = cap.message(0);
        EXPECT_EQ(msg.rfind("session->test_set_async_flag '", 0), 0u) << msg;
        EXPECT_NE(msg.find("' return false"), std::string::npos) << msg;
    }
    EXPECT_EQ(s->async_flags[2].load(), flag);
    EXPECT_EQ(s->async_count(), 2);
    ASSERT_TRUE(h.wait(s, 2));
    EXPECT_EQ(s->errcode(), 10060);
    h.t.stop();
    EXPECT_EQ(h.rec.count(s, 2), 1u);
}

TEST(vekntptcp, ResolutionFailureTakesNoSession) {
    harness h;
    const std::string host = std::string(70, 'a') + ".invalid";  // refused before any lookup is sent
    kvtesting::temp_dir dir;
    kvtesting::log_capture cap;
    const bool scramble = vekcppbase::vekdbglog::m_scramble.exchange(false);
    cap.m_log.m_path = dir.file("connect.log");
    EXPECT_EQ(h.t.async_connect("bs", "", host, 80, 0, nullptr, false, false, nullptr, nullptr,
                                nullptr),
              nullptr);
    // The release wrote the session's lines with its summary as one block.
    const std::string text = kvtesting::read_all(cap.m_log.m_path);
    vekcppbase::vekdbglog::m_scramble = scramble;
    EXPECT_NE(text.find("vekcppnet::vekntptcp::async_connect:"), std::string::npos) << text;
    EXPECT_NE(text.find("] resolver.resolve '" + host + ":80' failed <"), std::string::npos) << text;
    EXPECT_NE(text.find("close with 'client', na='accept', bsid='bs'"), std::string::npos) << text;
    EXPECT_TRUE(cap.has("vekcppnet::vekntptcp::async_connect", "this->async_connect failed"));
    EXPECT_EQ(h.t.m_session_count[2].load(), 0u);
    EXPECT_EQ(h.rec.total(), 0u);
    // The session went back to the pool.
    veksession* again = h.t.get_free_session();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->sock(), nullptr);
}

TEST(vekntptcp, ParentLinkIsMadeAndUndoneWhenTheConnectFails) {
    kvtesting::echo_server echo;
    harness h;
    veksession parent;
    auto cb = [](veksession*, veksession*) {};
    const std::string bad = std::string(70, 'b') + ".invalid";
    EXPECT_EQ(h.t.async_connect("bs", "", bad, 80, 0, &parent, true, false, cb, nullptr, cb, 5),
              nullptr);
    EXPECT_TRUE(parent.children.empty());
    EXPECT_EQ(parent.child_count.load(), 0u);
    EXPECT_EQ(parent.async_count(), 0);

    veksession* child =
        h.t.async_connect("bs", "", "127.0.0.1", echo.port(), 0, &parent, true, false, cb, nullptr, cb, 5);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(h.wait(child, 0));
    EXPECT_EQ(parent.children, std::vector<veksession*>{child});
    EXPECT_EQ(parent.child_count.load(), 1u);
    EXPECT_EQ(parent.async_count(), 2);  // one per callback
    EXPECT_EQ(child->psession, &parent);
    EXPECT_TRUE(child->pclosec);

    kvtesting::log_capture cap;
    EXPECT_EQ(h.t.async_connect("bs", "", "127.0.0.1", echo.port(), 0, nullptr, true, false,
                                nullptr, nullptr, nullptr, 5),
              nullptr);
    EXPECT_TRUE(cap.has("vekcppnet::vekntptcp::async_connect",
                        "invalid parameter[pclosec is true and psession is NULL"));
    std::vector<veksession*> all;
    h.t.get_sessions(all);
    EXPECT_EQ(all.size(), 2u);  // the placeholder and the one child
}

TEST(vekntptcp, RefusedConnectionIsReportedOnce) {
    kvtesting::refusing_port refusing;
    harness h;
    veksession* s = h.connect(refusing.port());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(h.wait(s, 0));
    EXPECT_EQ(s->errcode(), ECONNREFUSED);
    EXPECT_EQ(s->error_text(), "Connection refused");
    EXPECT_TRUE(flags_clear(s));
    EXPECT_EQ(h.t.m_session_count[2].load(), 1u);
    h.t.stop();
    EXPECT_EQ(h.rec.total(), 1u);
}

// A connect that cannot get a socket names the cause, as a refused one does;
// once descriptors are free again the same transport connects.
TEST(vekntptcp, ConnectWithoutADescriptorLeftNamesTheCause) {
    // While the table is full only the connect's start runs, which opens
    // the socket: the transport's thread is held, the echo server has
    // nothing to do. A sanitizer's checks elsewhere may need a descriptor of
    // their own. The flags outlive the held thread.
    std::atomic<bool> held{false};
    std::atomic<bool> go_on{false};
    kvtesting::refusing_port refusing;
    kvtesting::echo_server echo;
    harness h(nullptr, 1);
    // A transport's first socket sets up its I/O context, which takes
    // descriptors of its own; and a refused connect ends the way the one
    // below does. Both before the table is filled, on the one context there
    // is.
    veksession* s = h.connect(refusing.port());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(h.wait(s, 0));
    ASSERT_EQ(s->errcode(), ECONNREFUSED);
    h.t.release_session(s);
    const size_t upcalls = h.rec.total();
    {
        boost::asio::post(*h.t.m_pool.m_contexts[0], [&] {
            held = true;
            while (!go_on.load()) std::this_thread::yield();
        });
        struct let_go {
            std::atomic<bool>& flag;
            ~let_go() { flag = true; }
        } release_thread{go_on};
        ASSERT_TRUE(wait_until([&] { return held.load(); }));
        kvtesting::descriptors_used_up full;
        ASSERT_EQ(full.error(), EMFILE);
        s = h.connect(echo.port());
    }
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(h.rec.wait_total(upcalls + 1));
    EXPECT_EQ(s->errcode(), EMFILE);
    EXPECT_EQ(s->error_text(), "Too many open files");
    EXPECT_TRUE(flags_clear(s));
    EXPECT_EQ(echo.accepted(), 0u);
    h.t.release_session(s);
    const size_t before_again = h.rec.total();
    veksession* again = h.connect(echo.port());
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(h.rec.wait_total(before_again + 1));
    EXPECT_EQ(again->errcode(), 0) << again->error_text();
    h.t.stop();
}

// A host given several endpoints is connected at the first that answers;
// when none does, the last refusal is the session's.
TEST(vekntptcp, ConnectTriesEachEndpointInTurn) {
    kvtesting::refusing_port refusing;
    kvtesting::echo_server echo;
    auto endpoints = [](std::vector<uint16_t> ports) {
        std::vector<tcp::endpoint> eps;
        for (uint16_t p : ports) eps.push_back(loopback(p));
        return tcp::resolver::results_type::create(eps.begin(), eps.end(), "two.example", "9");
    };
    harness h;
    auto connect = [&h] {
        return h.t.async_connect("bs", "/t", "two.example", 9, 17, nullptr, false, false, nullptr,
                                 nullptr, nullptr, 5);
    };
    {
        const vekcppnet::resolved_host two("two.example", 9, endpoints({refusing.port(), echo.port()}));
        veksession* s = connect();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(h.wait(s, 0));
        EXPECT_EQ(s->errcode(), 0) << s->error_text();
        EXPECT_TRUE(kvtesting::wait_until([&] { return echo.accepted() == 1; }));
        h.t.release_session(s);
    }
    {
        const vekcppnet::resolved_host two("two.example", 9, endpoints({refusing.port(), refusing.port()}));
        const size_t upcalls = h.rec.total();
        veksession* s = connect();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(h.rec.wait_total(upcalls + 1));
        EXPECT_EQ(s->errcode(), ECONNREFUSED);
        EXPECT_TRUE(flags_clear(s));
    }
    h.t.stop();
}

TEST(vekntptcp, ResetByPeerIsRecorded) {
    // The server resets the connection once it has read 5 bytes.
    kvtesting::reset_server reset(5);
    harness h;
    veksession* s = h.connected(reset.port());
    ASSERT_NE(s, nullptr);
    s->recv_phase = 1;
    ASSERT_EQ(h.t.async_recv(s, s->recv_buffer.data, 100, 10, 5), 0);
    const std::vector<unsigned char> five = pattern(5);  // lives until the send is done
    ASSERT_EQ(h.t.async_send(s, five.data(), 5, 5, 5), 0);
    ASSERT_TRUE(h.wait(s, 2));
    ASSERT_TRUE(h.wait(s, 1));
    EXPECT_EQ(s->errcode(), ECONNRESET);
    EXPECT_EQ(s->error_text(), "Connection reset by peer");
    EXPECT_EQ(s->recv_buffer.head_len, 0u);

    // Writing to a reset connection fails; SIGPIPE does not end the process.
    // (The reset may already reach the connect.)
    kvtesting::reset_server at_once(0);
    veksession* w = h.connect(at_once.port());
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(h.wait(w, 0));
    const std::vector<unsigned char> out(65536, 'x');
    for (size_t sends = 1; w->errcode() == 0 && sends <= 200; ++sends) {
        ASSERT_EQ(h.t.async_send(w, out.data(), 65536, 65536, 5), 0);
        ASSERT_TRUE(h.wait(w, 1, sends));
    }
    EXPECT_TRUE(w->errcode() == EPIPE || w->errcode() == ECONNRESET) << w->errcode();
}

TEST(vekntptcp, EndOfStreamBeforeTheExactLength) {
    kvtesting::source_server source(10, true);
    harness h;
    veksession* s = h.connected(source.port());
    ASSERT_NE(s, nullptr);
    s->recv_phase = 2;
    s->recv_buffer.head_len = 3;
    s->recv_buffer.body_len = 7;
    ASSERT_EQ(h.t.async_recv(s, s->recv_buffer.data + 3, 100, 20, 5), 0);
    ASSERT_TRUE(h.wait(s, 2));
    EXPECT_EQ(s->errcode(), boost::asio::error::eof);
    EXPECT_EQ(s->error_text(), "End of file");
    EXPECT_EQ(s->recv_buffer.head_len, 3u);
    EXPECT_EQ(s->recv_buffer.body_len, 0u);  // as the start of the receive left it
}

TEST(vekntptcp, TimeOutsRecord10060AndGiveOneUpcall) {
    kvtesting::silent_server silent;
    harness h;
    veksession* r = h.connected(silent.port());
    veksession* w = h.connected(silent.port());
    veksession* k = h.connected(silent.port());
    ASSERT_TRUE(r && w && k);
    ASSERT_EQ(h.t.async_recv(r, r->recv_buffer.data, 100, 10, 1), 0);
    // Far more than the socket buffers of both sides hold (the silent peer
    // never reads, so its receive buffer does not grow).
    w->sock()->tcp()->set_option(boost::asio::socket_base::send_buffer_size(65536));
    const std::vector<unsigned char> big(8u << 20, 'x');
    ASSERT_EQ(h.t.async_send(w, big.data(), big.size(), big.size(), 1), 0);
    // An error recorded earlier stays.
    k->set_error(7, "earlier");
    ASSERT_EQ(h.t.async_recv(k, k->recv_buffer.data, 100, 10, 1), 0);

    ASSERT_TRUE(h.wait(r, 2));
    ASSERT_TRUE(h.wait(w, 1));
    ASSERT_TRUE(h.wait(k, 2));
    EXPECT_EQ(r->errcode(), 10060);
    EXPECT_EQ(r->error_text(), "recv '10' bytes timeout with '1' seconds");
    EXPECT_EQ(r->recv_timeout, 1u);
    EXPECT_EQ(w->errcode(), 10060);
    EXPECT_EQ(w->error_text(), "send '8388608' bytes timeout with '1' seconds");
    EXPECT_EQ(k->errcode(), 7);
    EXPECT_EQ(k->error_text(), "earlier");
    for (veksession* s : {r, w, k}) EXPECT_TRUE(flags_clear(s));
    // The timers are gone once their cancelled waits have ended.
    EXPECT_TRUE(wait_until([] { return vekcppnet::vekntp::m_live_timers.load() == 0; }));
    h.t.stop();
    EXPECT_EQ(h.rec.count(r), 2u);  // connect and receive
    EXPECT_EQ(h.rec.count(w), 2u);
    EXPECT_EQ(h.rec.count(k), 2u);
}

// The time-out handler runs on the socket's thread and may win before the
// receive has started on the calling thread; the receive must still end.
TEST(vekntptcp, TimeOutWinningBeforeTheReadStartsStillEndsIt) {
    kvtesting::silent_server silent;
    harness h;
    h.t.m_before_io = [](veksession* s, uint32_t kind) {
        if (kind != veksession::kind_receive) return;
        ASSERT_TRUE(wait_until([s, kind] { return s->async_flags[kind].load() == 0; }));
    };
    for (bool some : {false, true}) {
        SCOPED_TRACE(some ? "at least" : "exact");
        veksession* s = h.connected(silent.port());
        ASSERT_NE(s, nullptr);
        const int r = some ? h.t.async_recv_some(s, s->recv_buffer.data, 100, 10, 0)
                           : h.t.async_recv(s, s->recv_buffer.data, 100, 10, 0);
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(h.wait(s, 2));
        EXPECT_EQ(s->errcode(), 10060);
        EXPECT_EQ(s->error_text(), "recv '10' bytes timeout with '0' seconds");
        EXPECT_TRUE(flags_clear(s));
    }
    EXPECT_TRUE(wait_until([] { return vekcppnet::vekntp::m_live_timers.load() == 0; }));
}

TEST(vekntptcp, ConnectTimeOutWhenNobodyAnswers) {
    // A listener with a backlog of 0 that never accepts: once one connection
    // waits in its queue, the kernel drops further connection requests.
    boost::asio::io_context io;
    tcp::acceptor full(io, loopback(0));
    full.listen(0);
    const uint16_t port = full.local_endpoint().port();
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    harness h;
    veksession* s = nullptr;
    for (int i = 0; i < 4 && !s; ++i) {
        fillers.emplace_back(new tcp::socket(io));
        fillers.back()->connect(loopback(port));
        veksession* c = h.connect(port, 1);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(h.wait(c, 0));
        if (c->errcode() == 10060) s = c;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->error_text(), "connect timeout with '1' seconds");
    EXPECT_EQ(s->connect_timeout, 1u);
    EXPECT_TRUE(flags_clear(s));
    h.t.stop();
    EXPECT_EQ(h.rec.count(s), 1u);
}

// ---------------------------------------------------------------- listening and accepting

TEST(vekntptcp, ListenPairsOrCrossesAddressesAndPorts) {
    harness h;
    ASSERT_EQ(h.t.listen({"127.0.0.1", ""}, {0, 0}, 1), 0);
    ASSERT_EQ(h.t.m_acceptors.size(), 2u);
    ASSERT_EQ(h.t.listen({"127.0.0.1", ""}, {0, 0}, 2), 0);
    ASSERT_EQ(h.t.m_acceptors.size(), 6u);
    for (auto& a : h.t.m_acceptors) {
        EXPECT_TRUE(a->is_open());
        // The empty address listens on the IPv4 loopback address.
        EXPECT_EQ(a->local_endpoint().address().to_string(), "127.0.0.1");
    }
    EXPECT_EQ(h.t.listen({}, {}, 1), 0);
    EXPECT_EQ(h.t.listen({"127.0.0.1"}, {}, 2), 0);
    EXPECT_EQ(h.t.m_acceptors.size(), 6u);
    h.t.stop();
    EXPECT_TRUE(h.t.m_acceptors.empty());
}

TEST(vekntptcp, ListenRefusals) {
    kvtesting::refusing_port taken;
    const std::string busy = std::to_string(taken.port());
    const std::string bad = std::string(70, 'c') + ".invalid";
    const struct {
        std::vector<std::string> addrs;
        std::vector<uint16_t> ports;
        int mode;
        const char* first;  // the first line's message starts so
        size_t acceptors;   // in the list afterwards
    } cases[] = {
        {{"127.0.0.1", "127.0.0.1"}, {0}, 1, "ipaddr size '2' is not equal to port size '1'", 0},
        {{"127.0.0.1"}, {0}, 3, "unknown addrmode '3'", 0},
        {{bad}, {0}, 1, "boost::asio::ip::tcp::resolver.resolve '", 0},
        // A bind failure keeps the failed listener (and those before it) in the list.
        {{"127.0.0.1", "127.0.0.1"}, {0, taken.port()}, 1, "acceptor->bind '127.0.0.1:", 2},
    };
    for (const auto& c : cases) {
        harness h;
        kvtesting::log_capture cap;
        EXPECT_EQ(h.t.listen(c.addrs, c.ports, c.mode), -1) << c.first;
        ASSERT_GE(cap.size(), 1u);
        bool found = false;
        for (const std::string& m : cap.messages()) found = found || m.rfind(c.first, 0) == 0;
        EXPECT_TRUE(found) << c.first;
        EXPECT_EQ(h.t.m_acceptors.size(), c.acceptors) << c.first;
        if (c.acceptors == 2) {
            EXPECT_TRUE(cap.contains("acceptor->bind '127.0.0.1:" + busy + "' failed <" +
                                     std::to_string(EADDRINUSE) + ": Address already in use>"));
            EXPECT_TRUE(cap.has("vekcppnet::vekntptcp::listen", "this->listen failed"));
        }
        h.t.stop();
        EXPECT_TRUE(h.t.m_acceptors.empty());
    }
}

TEST(vekntptcp, AcceptDeliversASessionWithBothEndpoints) {
    harness h;
    bool closed = false;
    h.t.m_close_callback = [&closed](veksession*, veksession*) { closed = true; };
    ASSERT_EQ(h.t.listen("127.0.0.1", 0), 0);
    ASSERT_EQ(h.t.async_accept(), 0);
    boost::asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback(port_of(h.t, 0)));
    ASSERT_TRUE(wait_until([&] { return h.rec.total() == 1; }));
    veksession* s = const_cast<veksession*>(static_cast<const veksession*>(h.rec.events()[0].first));
    EXPECT_EQ(h.rec.events()[0].second, 3);
    EXPECT_EQ(s->nr, 1);
    EXPECT_EQ(s->errcode(), 0);
    EXPECT_NE(s->start_time(), 0u);
    EXPECT_EQ(s->async_count(), 1);
    EXPECT_EQ(s->sock()->remote_port.load(), client.local_endpoint().port());
    EXPECT_EQ(s->sock()->remote_ipaddr, "127.0.0.1");
    EXPECT_EQ(s->sock()->local_port.load(), port_of(h.t, 0));
    ASSERT_TRUE(s->close_callback());
    s->close_callback()(s, s);
    EXPECT_TRUE(closed);
    // The accepted session and the next accept's session.
    EXPECT_EQ(h.t.m_session_count[1].load(), 2u);

    // It carries data like any session.
    boost::asio::write(client, boost::asio::buffer("hello", 5));
    ASSERT_EQ(h.t.async_recv(s, s->recv_buffer.data, 100, 5, 5), 0);
    ASSERT_TRUE(h.wait(s, 2));
    EXPECT_EQ(std::memcmp(s->recv_buffer.data, "hello", 5), 0);
    boost::asio::socket_base::linger linger;
    s->sock()->tcp()->get_option(linger);
    EXPECT_TRUE(linger.enabled());
    EXPECT_EQ(linger.timeout(), 0);
    // Released: the client sees the end of the connection.
    h.t.release_session(s);
    EXPECT_EQ(h.t.m_session_count[1].load(), 1u);
    char c;
    boost::system::error_code ec;
    client.read_some(boost::asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec;
}

TEST(vekntptcp, TwoTransportsListenOnOneLoopbackPort) {
    harness a;
    harness b;
    ASSERT_EQ(a.t.listen("127.0.0.1", 0), 0);
    const uint16_t port = port_of(a.t, 0);
    ASSERT_EQ(b.t.listen("", port), 0);
    ASSERT_EQ(a.t.async_accept(), 0);
    ASSERT_EQ(b.t.async_accept(), 0);
    boost::asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back(new tcp::socket(io));
        clients.back()->connect(loopback(port));
    }
    EXPECT_TRUE(wait_until([&] { return a.rec.total() + b.rec.total() == 16; }));
    // With one of them stopped the other still takes every connection.
    a.t.stop();
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(new tcp::socket(io));
        clients.back()->connect(loopback(port));
    }
    EXPECT_TRUE(wait_until([&] { return a.rec.total() + b.rec.total() == 20; }));
}

TEST(vekntptcp, AcceptLimitKeepsAtMostOneMoreLiveSession) {
    for (uint32_t limit : {0u, 1u}) {
        harness h;
        h.t.m_accept_limit = limit;
        h.t.m_accept_rearm_interval = 10;
        ASSERT_EQ(h.t.listen("127.0.0.1", 0), 0);
        ASSERT_EQ(h.t.async_accept(), 0);
        boost::asio::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> clients;
        for (uint32_t i = 0; i < limit + 3; ++i) {
            clients.emplace_back(new tcp::socket(io));
            clients.back()->connect(loopback(port_of(h.t, 0)));
        }
        const size_t most = limit + 1;
        ASSERT_TRUE(wait_until([&] { return h.rec.total() == most; })) << limit;
        // The loop looks again every 10 ms; over many looks nothing more is accepted.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(h.rec.total(), most) << limit;
        EXPECT_EQ(h.t.m_session_count[1].load(), most);
        // A released session makes room for exactly one more.
        h.t.release_session(const_cast<veksession*>(static_cast<const veksession*>(h.rec.events()[0].first)));
        ASSERT_TRUE(wait_until([&] { return h.rec.total() == most + 1; })) << limit;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(h.rec.total(), most + 1) << limit;
    }
}

// ---------------------------------------------------------------- completion against time-out

TEST(vekntptcp, TimeOutsRacingAnswersGiveOneUpcallEach) {
    // Every connection's answer comes between 0.5 s and 1.5 s after it is
    // accepted, while each receive times out 1 s after it starts, so the
    // answers and the time-outs fall on both sides of each other and many
    // within a few milliseconds.
    const uint32_t n = 2000;
    const uint32_t len = 64;
    kvtesting::source_server source(len, false, [](uint64_t i) {
        return static_cast<uint32_t>(500 + (i * 7919) % 1001);
    });
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> refused{0};
    vekntptcp* transport = nullptr;
    harness h(
        [&](veksession* s, int na) {
            // Each connect starts its receive at once, as a module would.
            if (na != 0 || s->errcode() != 0) return;
            s->recv_phase = 1;
            if (transport->async_recv(s, s->recv_buffer.data, s->recv_buffer.size, len, 1) == 0)
                started.fetch_add(1);
            else
                refused.fetch_add(1);
        },
        4);
    transport = &h.t;
    h.t.m_init_bufsize = 256;
    h.t.m_max_bufsize = 256;
    std::vector<veksession*> sessions;
    for (uint32_t i = 0; i < n; ++i) {
        veksession* s = h.connect(source.port(), 10);
        ASSERT_NE(s, nullptr);
        sessions.push_back(s);
    }
    ASSERT_TRUE(h.rec.wait_total(2 * n, std::chrono::milliseconds(60000))) << h.rec.total();
    EXPECT_EQ(started.load(), n);
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_TRUE(wait_until([] { return vekcppnet::vekntp::m_live_timers.load() == 0; }));
    h.t.stop();

    uint32_t answered = 0, timed_out = 0;
    const std::vector<unsigned char> want = pattern(len);
    for (veksession* s : sessions) {
        ASSERT_EQ(h.rec.count(s, 0), 1u);
        ASSERT_EQ(h.rec.count(s, 2), 1u);
        ASSERT_TRUE(flags_clear(s));
        ASSERT_EQ(s->async_count(), 2);
        if (s->errcode() == 0) {
            ++answered;
            ASSERT_EQ(s->recv_buffer.head_len, len);
            ASSERT_EQ(std::memcmp(s->recv_buffer.data, want.data(), len), 0);
        } else {
            // Only a time-out that won records an error here, and it is 10060
            // with its text: the aborted read never records its own error.
            ++timed_out;
            ASSERT_EQ(s->errcode(), 10060) << s->error_text();
            ASSERT_EQ(s->error_text(), "recv '64' bytes timeout with '1' seconds");
        }
    }
    EXPECT_EQ(answered + timed_out, n);
    EXPECT_GT(answered, 0u);
    EXPECT_GT(timed_out, 0u);
    EXPECT_EQ(h.rec.total(), 2 * n);
}

// ---------------------------------------------------------------- steps, immediate errors, starts

// A time-out may fire while a read or write of many steps is between two of
// them, when its cancel finds nothing pending; the operation must still end
// at its next step. The peers keep every connection open and go silent after
// a while, so an operation that went on without its timer would never end.
// A time-out of 0 seconds fires while the bytes are still moving.
TEST(vekntptcp, TimeOutBetweenTwoStepsEndsTheOperation) {
    const uint32_t stream = 8u << 20;  // what a peer moves before it goes silent
    const uint32_t want = 2 * stream;
    const uint32_t rounds = 20;
    std::vector<unsigned char> in(want);
    const std::vector<unsigned char> out(want, 'x');
    kvtesting::source_server source(stream);       // writes, then only reads
    kvtesting::stalling_sink_server sink(stream);  // reads, then nothing
    harness h;
    const std::string bytes = "'" + std::to_string(want) + "' bytes timeout with '0' seconds";
    const std::string recv_text = "recv " + bytes;
    const std::string send_text = "send " + bytes;
    const struct {
        const char* name;
        uint16_t port;
        std::function<int(veksession*)> start;
        int na;
        std::string text;
    } shapes[] = {
        {"exact receive", source.port(),
         [&](veksession* s) { return h.t.async_recv(s, in.data(), want, want, 0); }, 2, recv_text},
        {"at-least receive", source.port(),
         [&](veksession* s) { return h.t.async_recv_some(s, in.data(), want, want, 0); }, 2,
         recv_text},
        {"send", sink.port(),
         [&](veksession* s) { return h.t.async_send(s, out.data(), want, want, 0); }, 1, send_text},
    };
    // Sessions are released after each round and reused: the upcalls each
    // pooled session must have had, by code.
    std::map<const void*, std::map<int, size_t>> expected;
    for (const auto& shape : shapes) {
        for (uint32_t round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(shape.name) + ", round " + std::to_string(round));
            veksession* s = h.connect(shape.port);
            ASSERT_NE(s, nullptr);
            const size_t connects = ++expected[s][0];
            ASSERT_TRUE(wait_until([&] { return h.rec.count(s, 0) == connects; }));
            ASSERT_EQ(s->errcode(), 0);
            ++expected[s][shape.na];
            ASSERT_EQ(shape.start(s), 0);
            const size_t n = expected[s][shape.na];
            ASSERT_TRUE(wait_until([&] { return h.rec.count(s, shape.na) == n; },
                                   std::chrono::milliseconds(10000)));
            EXPECT_EQ(s->errcode(), 10060);
            EXPECT_EQ(s->error_text(), shape.text);
            EXPECT_TRUE(flags_clear(s));
            h.t.release_session(s);
        }
    }
    EXPECT_TRUE(wait_until([] { return vekcppnet::vekntp::m_live_timers.load() == 0; }));
    h.t.stop();
    std::map<const void*, std::map<int, size_t>> seen;
    for (const auto& e : h.rec.events()) ++seen[e.first][e.second];
    EXPECT_EQ(seen, expected);
}

// A connection that the peer has reset: an immediate read or write meets the
// reset first, and the operation must report it, not what a second attempt
// would see (end of stream, broken pipe).
TEST(vekntptcp, ImmediateOperationsReportTheResetTheyMeet) {
    kvtesting::reset_server reset(5);  // resets each connection once it has read 5 bytes
    harness h;
    const std::vector<unsigned char> out = pattern(100);
    const struct {
        const char* name;
        std::function<int(veksession*)> start;
        int na;
    } cases[] = {
        {"exact receive",
         [&](veksession* s) { return h.t.async_recv(s, s->recv_buffer.data, 100, 10, 5); }, 2},
        {"at-least receive",
         [&](veksession* s) { return h.t.async_recv_some(s, s->recv_buffer.data, 100, 10, 5); }, 2},
        {"send", [&](veksession* s) { return h.t.async_send(s, out.data(), 100, 100, 5); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veksession* s = h.connected(reset.port());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(h.t.async_send(s, out.data(), 5, 5, 5), 0);
        ASSERT_TRUE(h.wait(s, 1));
        ASSERT_EQ(s->errcode(), 0);
        // The reset has arrived once the socket reports an error or a hang-up.
        pollfd p{s->sock()->tcp()->native_handle(), POLLIN, 0};
        ASSERT_TRUE(wait_until(
            [&] { return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0; }));
        const size_t before = h.rec.count(s, c.na);
        ASSERT_EQ(c.start(s), 0);
        ASSERT_TRUE(h.wait(s, c.na, before + 1));
        EXPECT_EQ(s->errcode(), ECONNRESET);
        EXPECT_EQ(s->error_text(), "Connection reset by peer");
        EXPECT_TRUE(flags_clear(s));
    }
}

// An operation started off a worker (the user-interface thread, another
// session's close callback) does not hold its session: once its upcall is
// made, the session may end and be released at once. When the time-out wins
// before the I/O is registered, the start must not reach the session after
// the operation's upcall can have been made on another thread.
TEST(vekntptcp, StartThatLostToItsTimeOutLetsTheSessionGoOnlyWhenDone) {
    kvtesting::echo_server echo;
    std::atomic<bool> starting{false};
    std::atomic<boost::thread::id> starter{};
    std::atomic<uint32_t> early{0};
    vekntptcp* transport = nullptr;
    // The session's last event: released at once, as the dispatcher does.
    // An upcall on another thread is early while the start is still under
    // way (its word not yet given back); once the word is back the starting
    // thread no longer touches the session, even before async_recv returns.
    harness h([&](veksession* s, int na) {
        if (na != 2) return;
        if (starting.load() && boost::this_thread::get_id() != starter.load() &&
            s->start_state[veksession::kind_receive].load() != 0)
            early.fetch_add(1);
        transport->release_session(s);
    });
    transport = &h.t;
    const unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    h.t.m_before_io = [&](veksession* s, uint32_t kind) {
        if (kind != veksession::kind_receive) return;
        // The time-out wins first; then the bytes arrive, so that the read
        // completes on the socket's thread as soon as it is registered.
        ASSERT_TRUE(wait_until([s, kind] { return s->async_flags[kind].load() == 0; }));
        const int fd = s->sock()->tcp()->native_handle();
        ASSERT_EQ(::send(fd, ten, sizeof(ten), MSG_NOSIGNAL), 10);
        pollfd p{fd, POLLIN, 0};
        ASSERT_TRUE(wait_until([&] { return ::poll(&p, 1, 0) == 1; }));
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Sessions are pooled: wait for this connect's own upcall.
        const size_t connects = h.rec.total();
        veksession* s = h.connect(echo.port());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(h.rec.wait_total(connects + 1));
        ASSERT_EQ(s->errcode(), 0);
        const size_t before = h.rec.count(s, 2);
        starter.store(boost::this_thread::get_id());
        starting.store(true);
        const int r = h.t.async_recv(s, s->recv_buffer.data, 100, 10, 0);
        starting.store(false);
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(h.wait(s, 2, before + 1));
        ASSERT_TRUE(wait_until([&] { return h.t.m_session_count[2].load() == 0; }));
    }
    h.t.stop();
    EXPECT_EQ(early.load(), 0u);
    EXPECT_EQ(h.rec.total(), 400u);  // a connect and a receive in each round
}

// An exception from starting the I/O, after the flag was claimed, the count
// raised and the timer's wait started, fails the operation and leaves none
// of the three behind; no upcall follows.
TEST(vekntptcp, ExceptionFromStartingTheIoLeavesNothingPending) {
    kvtesting::echo_server echo;
    harness h;
    uint32_t throw_kind = 99;
    bool wait_for_time_out = false;
    h.t.m_before_io = [&](veksession* s, uint32_t kind) {
        if (kind != throw_kind) return;
        if (wait_for_time_out) {
            ASSERT_TRUE(wait_until([s, kind] { return s->async_flags[kind].load() == 0; }));
        }
        throw std::runtime_error("no room");
    };
    const struct {
        const char* name;
        uint32_t kind;
        uint32_t timeout;  // 0: the time-out wins before the exception
    } cases[] = {
        {"receive", veksession::kind_receive, 5},
        {"receive after its time-out", veksession::kind_receive, 0},
        {"send", veksession::kind_send, 5},
        {"send after its time-out", veksession::kind_send, 0},
        {"connect", veksession::kind_connect, 5},
        {"connect after its time-out", veksession::kind_connect, 0},
    };
    const std::vector<unsigned char> big(8u << 20, 'x');  // the socket does not take it at once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        throw_kind = 99;
        // Sessions are pooled: wait for this connect's own upcall.
        const size_t connects = h.rec.total();
        veksession* s = h.connect(echo.port());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(h.rec.wait_total(connects + 1));
        ASSERT_EQ(s->errcode(), 0);
        const size_t upcalls = h.rec.total();
        throw_kind = c.kind;
        wait_for_time_out = c.timeout == 0;
        kvtesting::log_capture cap;
        // The exception is the start's own failure: it must not reach the caller.
        auto no_throw = [](const std::function<void()>& call) {
            try {
                call();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the start raised <" << e.what() << ">";
            }
        };
        if (c.kind == veksession::kind_connect) {
            const uint32_t clients = h.t.m_session_count[2].load();
            veksession* r = s;
            no_throw([&] { r = h.connect(echo.port(), c.timeout); });
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(h.t.m_session_count[2].load(), clients);
        } else {
            s->sock()->tcp()->set_option(boost::asio::socket_base::send_buffer_size(65536));
            int r = 0;
            no_throw([&] {
                r = c.kind == veksession::kind_send
                        ? h.t.async_send(s, big.data(), big.size(), big.size(), c.timeout)
                        : h.t.async_recv(s, s->recv_buffer.data, 100, 10, c.timeout);
            });
            EXPECT_EQ(r, -1);
            EXPECT_EQ(s->async_count(), 1);  // the connect's only
            EXPECT_TRUE(flags_clear(s));
        }
        // (A failed connect releases its session, which flushes its lines.)
        if (c.kind != veksession::kind_connect) {
            EXPECT_TRUE(cap.contains("failed <no room>"));
        }
        // No operation is left in flight: every timer is gone once the
        // waits that were cancelled have run.
        EXPECT_TRUE(wait_until([] { return vekcppnet::vekntp::m_live_timers.load() == 0; }));
        throw_kind = 99;
        if (c.kind != veksession::kind_connect && c.timeout != 0) {
            // The session goes on: the same kind starts and completes.
            const std::vector<unsigned char> five = pattern(5);
            ASSERT_EQ(h.t.async_send(s, five.data(), 5, 5, 5), 0);
            ASSERT_TRUE(h.rec.wait_total(upcalls + 1));
            ASSERT_EQ(h.t.async_recv(s, s->recv_buffer.data, 100, 5, 5), 0);
            ASSERT_TRUE(h.rec.wait_total(upcalls + 2));
            EXPECT_EQ(s->errcode(), 0);
        } else {
            EXPECT_EQ(h.rec.total(), upcalls);
        }
        h.t.release_session(s);
    }
    h.t.stop();
}

// A connect whose time-out fires at once, while the starting thread is still
// inside the connect (which closes and reopens the socket before each
// endpoint it tries): the time-out must leave the socket to the starting
// thread until the start is finished, and each connect still ends with one
// upcall. The thread sanitizer build shows a time-out that touches the
// socket meanwhile.
TEST(vekntptcp, ConnectTimingOutWhileItStartsEndsOnce) {
    kvtesting::echo_server echo;
    harness h;
    std::map<const void*, size_t> expected;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const size_t connects = h.rec.total();
        veksession* s = h.connect(echo.port(), 0);
        ASSERT_NE(s, nullptr);
        ++expected[s];
        ASSERT_TRUE(h.rec.wait_total(connects + 1));
        EXPECT_TRUE(s->errcode() == 0 || s->errcode() == 10060) << s->errcode();
        EXPECT_TRUE(flags_clear(s));
        h.t.release_session(s);
    }
    h.t.stop();
    std::map<const void*, size_t> seen;
    for (const auto& e : h.rec.events()) ++seen[e.first];
    EXPECT_EQ(seen, expected);
}
