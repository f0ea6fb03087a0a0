// The server module replays the current plan on accepted connections: its
// first move comes with the accept, and its failure lines carry its own
// names.
#include "mr0100s/mr0100s.h"

#include <gtest/gtest.h>

#include <memory>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mr0100c/tests/engine_fixture.h"
#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"

using kelvadorin::test_project;
using kelvadorin::util_test_project;
using kvengine::ended_session;
using kvengine::has_line;
using kvengine::joined;

namespace {

// A blocking loopback client with a receive time-out, so that a server that
// never answers fails the test instead of hanging it.
class raw_client {
public:
    explicit raw_client(uint16_t port) : m_sock(m_io) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        m_sock.connect(ep, m_ec);
        if (m_ec) return;
        timeval tv{10, 0};
        ::setsockopt(m_sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    bool connected() const { return !m_ec; }
    bool send(const std::string& bytes) {
        boost::asio::write(m_sock, boost::asio::buffer(bytes), m_ec);
        return !m_ec;
    }
    // Exactly n bytes, or "" on any error.
    std::string receive(size_t n) {
        std::string buf(n, '\0');
        boost::asio::read(m_sock, boost::asio::buffer(&buf[0], n), m_ec);
        return m_ec ? std::string() : buf;
    }
    // True when the server ends the connection (orderly or by a reset) before
    // sending anything more.
    bool ended_by_server() {
        char c;
        m_sock.read_some(boost::asio::buffer(&c, 1), m_ec);
        return m_ec == boost::asio::error::eof || m_ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_sock;
    boost::system::error_code m_ec;
};

kvengine::service_options server_options(const std::string& id) {
    kvengine::service_options opt;
    opt.id = id;
    opt.module = "mr0100s";
    opt.bsid = "0x01-0x00-s";
    opt.note = "性能测试服务端模块";
    opt.create = kelvadorin::mr0100s_create;
    opt.ports = {0};
    // As the server configuration sets it ("app.maximum.concurrency"): each
    // accept arms the next one at once, so one session always waits parked
    // on the pending accept.
    opt.accept_limit = 100;
    return opt;
}

class mr0100s_replay : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.reset(new kvengine::test_service(server_options("netsrv.ntp.tcp")));
        ASSERT_EQ(m_server->registered(), 0);
    }
    void TearDown() override {
        m_server.reset();
        util_test_project::set_current_project(test_project());
    }
    // Makes steps the current plan and starts the server; its listening port.
    uint16_t serve(const std::vector<kelvadorin::dataflow_item>& steps) {
        util_test_project::set_current_project(kvengine::make_plan(steps));
        EXPECT_EQ(m_server->start(m_ended.callback()), 0);
        return m_server->listen_port();
    }

    kvtesting::log_capture m_log;
    kvtesting::temp_dir m_dir;
    kvengine::session_recorder m_ended;
    std::unique_ptr<kvengine::test_service> m_server;
};

}  // namespace

TEST_F(mr0100s_replay, EveryAcceptedConnectionReceivesThenAnswersThenEnds) {
    const uint16_t port = serve({kvengine::recv_step("r", 100), kvengine::send_step("s", 100)});
    ASSERT_NE(port, 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        raw_client c(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(std::string(100, 'q')));
        EXPECT_EQ(c.receive(100).size(), 100u);
        EXPECT_TRUE(c.ended_by_server());
    }
    ASSERT_TRUE(m_ended.wait_count(3));
    EXPECT_EQ(m_ended.succeeded(), 3u);
    // Released, every one: the only live accepted session left is the one
    // parked on the next accept, and so it stays, since no one connects any
    // more.
    EXPECT_TRUE(kvtesting::wait_until([&] { return m_server->live(1) == 1; }));
}

TEST_F(mr0100s_replay, EmptyPlanEndsTheConnectionRightAfterTheAccept) {
    const uint16_t port = serve({});
    raw_client c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.ended_by_server());
    ASSERT_TRUE(m_ended.wait_count(1));
    EXPECT_EQ(m_ended.first().errcode, 0) << joined(m_ended.first().lines);
}

TEST_F(mr0100s_replay, FailuresAreLoggedUnderTheServerModulesNames) {
    const std::string ref = m_dir.file("ref.bin");
    ASSERT_TRUE(kvtesting::write_all(ref, std::string(100, 'r')));
    const uint16_t port = serve({kvengine::recv_step("r", 100, 0, ref, 100)});
    raw_client c(port);
    ASSERT_TRUE(c.send(std::string(100, 'q')));
    EXPECT_TRUE(c.ended_by_server());
    ASSERT_TRUE(m_ended.wait_count(1));
    const ended_session e = m_ended.first();
    EXPECT_NE(e.errcode, 0);
    EXPECT_TRUE(has_line(e.lines, "kelvadorin::mr0100s::_test_flow_receive_verify",
                         "It's not equal for recevied and verify file with len '100' and dataflow "
                         "name 'r'",
                         "mr0100s.cpp"))
        << joined(e.lines);
    EXPECT_TRUE(has_line(e.lines, "kelvadorin::mr0100s::_test_flow",
                         "this->_test_flow_receive_verify failed", "mr0100s.cpp"));
    EXPECT_TRUE(has_line(e.lines, "kelvadorin::mr0100s::process", "this->_test_flow failed",
                         "mr0100s.cpp"));
    EXPECT_TRUE(has_line(e.lines, "vekcppnet::vekmdgeneral::onrecv",
                         "session->module()->process failed"));
}

TEST_F(mr0100s_replay, FirstMoveComesWithTheAccept) {
    const uint16_t port = serve({kvengine::raw_step("X", 7)});
    raw_client c(port);
    EXPECT_TRUE(c.ended_by_server());
    ASSERT_TRUE(m_ended.wait_count(1));
    const ended_session e = m_ended.first();
    EXPECT_TRUE(has_line(e.lines, "kelvadorin::mr0100s::_test_flow",
                         "invalid action '7' with dataflow index '0'"))
        << joined(e.lines);
    EXPECT_TRUE(has_line(e.lines, "vekcppnet::vekmdgeneral::onaccept",
                         "session->module()->process failed"));
}

// Client and server modules in one process share the current plan: a plan
// whose steps both sides can take (send, then receive and verify) succeeds
// on both.
TEST_F(mr0100s_replay, ClientAndServerModulesReplayOneSymmetricPlan) {
    const std::string f = m_dir.file("data.bin");
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    ASSERT_TRUE(kvtesting::write_all(f, bytes));
    const uint16_t port =
        serve({kvengine::send_step("s", 1000, f), kvengine::recv_step("r", 1000, 0, f, 1000)});

    kvengine::service_options copt;
    copt.id = "netsrv.ntp.tcp.client";
    copt.create = kelvadorin::mr0100c_create;
    kvengine::test_service client(copt);
    ASSERT_EQ(client.registered(), 0);
    ASSERT_EQ(client.start(), 0);
    kvengine::session_recorder ended;
    for (int i = 0; i < 5; ++i) ASSERT_NE(client.open(port, ended.callback()), nullptr);
    ASSERT_TRUE(ended.wait_count(5));
    ASSERT_TRUE(m_ended.wait_count(5));
    EXPECT_EQ(ended.succeeded(), 5u) << joined(ended.first().lines);
    EXPECT_EQ(m_ended.succeeded(), 5u) << joined(m_ended.first().lines);
}

TEST(mr0100s, FactoryMakesAServerModuleWithAFreshWalk) {
    std::unique_ptr<vekcppnet::vekmodule> m(
        kelvadorin::mr0100s_create(nullptr, "0x01-0x00-s", "", "性能测试服务端模块", ""));
    ASSERT_NE(m, nullptr);
    auto* s = dynamic_cast<kelvadorin::mr0100s*>(m.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bsid(), "0x01-0x00-s");
    EXPECT_EQ(s->m_jump_count, -1);
    EXPECT_EQ(s->m_last_index, -1);
    EXPECT_EQ(s->m_vry_bufsize, 0u);
}
