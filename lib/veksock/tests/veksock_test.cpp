/*
 * Tests the socket objects. Each kind exposes only its own connection accessor, and fresh objects
 * start with empty endpoint fields and version-11 HTTP messages. Endpoint reads fail before a
 * connection and succeed after one, and a peer sees both deletion and a send-side shutdown. Tests
 * that need a peer connect over loopback to a kvtesting::sink_server and poll its cumulative
 * peer_closed count with wait_until.
 */
#include "veksock/veksock.h"
#include "veksock/veksockhttp.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "testing/kvnetfixtures.h"

using boost::asio::ip::tcp;
using vekcppnet::veksockhttp;
using vekcppnet::veksocktcp;

TEST(veksock, EachKindOffersOnlyItsOwnConnection) {
    boost::asio::io_context io;
    veksocktcp t(io);
    EXPECT_EQ(t.tcp(), &t.m_socket);
    EXPECT_EQ(t.tcp_stream(), nullptr);
    EXPECT_EQ(t.udp(), nullptr);
    EXPECT_EQ(t.reserved1(), nullptr);
    EXPECT_EQ(t.reserved4(), nullptr);
    // The base class's reserved returns 0 whatever it is given; neither kind overrides it.
    EXPECT_EQ(t.reserved(nullptr, 7), 0);

    veksockhttp h(io);
    EXPECT_EQ(h.tcp(), nullptr);
    // The HTTP kind's socket lives inside m_stream, so tcp() is null and the stream is the only
    // way to reach the connection.
    EXPECT_EQ(h.tcp_stream(), &h.m_stream);
    EXPECT_EQ(h.udp(), nullptr);
    EXPECT_EQ(h.reserved(nullptr, 7), 0);
}

TEST(veksock, NewObjectsStartEmptyAndHttpMessagesAreVersion11) {
    boost::asio::io_context io;
    veksockhttp h(io);
    EXPECT_EQ(h.cancelled, 0);
    EXPECT_TRUE(h.local_ipaddr.empty());
    EXPECT_EQ(h.remote_port.load(), 0);
    EXPECT_EQ(h.m_request.version(), 11u);
    EXPECT_EQ(h.m_request.method(), boost::beast::http::verb::unknown);
    EXPECT_EQ(h.m_response.version(), 11u);
    // Status 200 comes from the constructor's m_response initialiser; the request gets only its
    // version, so its method stays unknown.
    EXPECT_EQ(h.m_response.result_int(), 200u);
    EXPECT_EQ(h.m_buffer.size(), 0u);
    EXPECT_FALSE(h.m_stream.socket().is_open());
}

TEST(veksock, EndpointReadingOnAnUnopenedSocketFailsAndLeavesFields) {
    boost::asio::io_context io;
    // Both kinds go through a base-class pointer, so each call below picks the kind's own
    // override.
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<vekcppnet::veksock> s;
        if (kind == 0)
            s.reset(new veksocktcp(io));
        else
            s.reset(new veksockhttp(io));
        // _read_endpoint returns the error_code's value, which is nonzero when the socket is not
        // open, and it returns before touching any field.
        EXPECT_NE(s->init_local_endpoint(), 0);
        EXPECT_NE(s->init_remote_endpoint(), 0);
        EXPECT_TRUE(s->local_ipaddr.empty());
        EXPECT_TRUE(s->remote_ipaddr.empty());
        EXPECT_EQ(s->local_port.load(), 0);
        // Never connected: closing and deleting do nothing harmful.
        s->shutdown_send();
        // veksocktcp::close skips an unopened socket, while veksockhttp::close passes it to
        // _close_socket, which ignores the errors.
        s->close();
    }
}

TEST(veksock, ConnectedSocketReportsBothEndpointsAndClosesOnDelete) {
    kvtesting::sink_server server;
    boost::asio::io_context io;
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<vekcppnet::veksock> s;
        tcp::socket* sock;
        if (kind == 0) {
            auto* t = new veksocktcp(io);
            sock = t->tcp();
            s.reset(t);
        } else {
            auto* h = new veksockhttp(io);
            sock = &h->tcp_stream()->socket();
            s.reset(h);
        }
        sock->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port()));
        ASSERT_EQ(s->init_local_endpoint(), 0);
        ASSERT_EQ(s->init_remote_endpoint(), 0);
        EXPECT_EQ(s->local_ipaddr, "127.0.0.1");
        // The local port is ephemeral, so it is compared with what the socket itself reports.
        EXPECT_EQ(s->local_port.load(), sock->local_endpoint().port());
        EXPECT_EQ(s->remote_ipaddr, "127.0.0.1");
        EXPECT_EQ(s->remote_port.load(), server.port());
        s.reset();  // shuts down and closes: the peer sees an orderly end
        // The server's count accumulates across iterations: it must reach 1 after the TCP kind is
        // deleted and 2 after the HTTP kind.
        EXPECT_TRUE(kvtesting::wait_until([&] { return server.peer_closed() == uint64_t(kind + 1); }));
    }
}

TEST(veksock, ShutdownSendEndsTheStreamButKeepsTheSocketOpen) {
    kvtesting::sink_server server;
    boost::asio::io_context io;
    veksocktcp s(io);
    s.tcp()->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port()));
    s.shutdown_send();
    EXPECT_TRUE(kvtesting::wait_until([&] { return server.peer_closed() == 1; }));
    // Only the sending direction ends; the socket stays open until close or deletion.
    EXPECT_TRUE(s.tcp()->is_open());
}
