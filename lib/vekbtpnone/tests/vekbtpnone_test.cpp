/*
 * Tests the pass-through framing, both on its own against a bare session and over a TCP transport
 * connected to an echo server. Packing and unpacking are judged by what they leave in the
 * session's buffers and lengths. The send and receive calls are judged by the phase, time-out,
 * buffer offset and byte counts they hand the transport, with the harness's wait letting each
 * operation finish before the next one starts. The failure tests capture the log and check that
 * each wrapping level adds its own line, so one refusal in the transport shows up at every level
 * above it.
 */
#include "vekbtpnone/vekbtpnone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "vekntptcp/tests/tcp_harness.h"

using kvnettest::pattern;
using vekcppnet::vekbtp;
using vekcppnet::vekbtpnone;
using vekcppnet::veksession;

namespace {

// The pass-through framing over a running TCP transport.
struct framing {
    // h is declared before btp, so it is built first and the factory gets a live transport; in
    // reverse order, btp is destroyed before the transport it points to.
    framing() : btp(vekcppnet::vekbtpnone_create(&h.t)) {}
    kvnettest::tcp_harness h;
    std::unique_ptr<vekbtp> btp;
};

// Copies n bytes of the send buffer starting at offset from; the caller keeps from + n within the
// allocated buffer (64 bytes in these tests).
std::vector<unsigned char> bytes_of(const veksession* s, uint32_t from, uint32_t n) {
    return std::vector<unsigned char>(s->send_buffer.data + from, s->send_buffer.data + from + n);
}

}  // namespace

// A new framing has no settings, and init and both reserved hooks take null arguments and report
// success.
TEST(vekbtpnone, FactoryNamesTheFramingAndKeepsTheTransport) {
    vekcppnet::vekntptcp t(1);
    std::unique_ptr<vekbtp> b(vekcppnet::vekbtpnone_create(&t));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, "vekbtpnone");
    EXPECT_EQ(b->ntp(), &t);
    EXPECT_TRUE(b->m_settings.empty());
    EXPECT_EQ(b->init(nullptr, nullptr), 0);
    EXPECT_EQ(b->unpackaging_reserved(nullptr), 0);
    EXPECT_EQ(b->packaging_reserved(nullptr, nullptr, 0, 0, nullptr, 0), 0);
}

// The buffer bytes and all three lengths are compared before and after the calls, so any write by
// the head or unpack hooks would show.
TEST(vekbtpnone, HeadsAreEmptyAndInterpretingChangesNothing) {
    vekcppnet::vekntptcp t(1);
    vekbtpnone b(&t);
    veksession s;
    ASSERT_EQ(s.init_send_buf(64), 0);
    std::memcpy(s.send_buffer.data, "hhhbodybody", 11);
    s.send_buffer.head_len = 3;
    s.send_buffer.body_len = 8;
    s.body_len_wanted = 5;
    // The snapshot covers all 64 bytes, not only the 11 written, so a write anywhere in the buffer
    // is caught.
    const std::vector<unsigned char> before = bytes_of(&s, 0, 64);
    EXPECT_EQ(b.packaging_head(&s, s.bsid), 0);
    EXPECT_EQ(b.unpackaging_head(&s), 0);
    EXPECT_EQ(b.unpackaging_body(&s), 0);
    EXPECT_EQ(bytes_of(&s, 0, 64), before);
    EXPECT_EQ(s.send_buffer.head_len, 3u);
    EXPECT_EQ(s.send_buffer.body_len, 8u);
    EXPECT_EQ(s.body_len_wanted, 5u);
}

TEST(vekbtpnone, PackagingABodyChecksThenCopiesItBehindAnEmptyHead) {
    vekcppnet::vekntptcp t(1);
    vekbtpnone b(&t);
    const std::vector<unsigned char> body = pattern(100);
    // Each case gives a body pointer, the size the caller holds, the length to copy, the expected
    // result, and the log line expected on refusal; a null body with zero length is accepted.
    const struct {
        const unsigned char* body;
        uint32_t size, len;
        int result;
        const char* msg;  // the refusal, or null
    } cases[] = {
        {nullptr, 0, 0, 0, nullptr},
        {body.data(), 100, 100, 0, nullptr},
        {body.data(), 99, 100, -1, "invalid parameter[body_size '99' is less than body_len '100']"},
        {nullptr, 10, 5, -1, "invalid parameter[body is NULL and body_len is '5']"},
    };
    for (const auto& c : cases) {
        kvtesting::log_capture cap;
        veksession s;
        // A 100-byte body is accepted here although the initial buffer holds 64; the closing case
        // lowers the maximum to 64 so that set_send_body refuses.
        s.max_bufsize = 256;
        ASSERT_EQ(s.init_send_buf(64), 0);
        // A non-zero head length shows whether packaging_body reached its reset: the refusals
        // leave 7 and every success leaves 0.
        s.send_buffer.head_len = 7;
        EXPECT_EQ(b.packaging_body(&s, c.body, c.size, c.len), c.result);
        if (c.msg) {
            EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::packaging_body", c.msg)) << c.msg;
            EXPECT_EQ(s.send_buffer.head_len, 7u);  // refused before anything changed
            continue;
        }
        // With the head cleared to zero, the body is copied to offset 0.
        EXPECT_EQ(s.send_buffer.head_len, 0u);
        EXPECT_EQ(s.send_buffer.body_len, c.len);
        if (c.len) {
            EXPECT_EQ(bytes_of(&s, 0, c.len), body);
        }
    }
    // A body beyond the maximum: set_send_body refuses and the head stays empty.
    kvtesting::log_capture cap;
    // The head is cleared before set_send_body runs, so even set_send_body's refusal leaves
    // head_len at 0.
    veksession s;
    s.max_bufsize = 64;
    ASSERT_EQ(s.init_send_buf(64), 0);
    s.send_buffer.head_len = 7;
    EXPECT_EQ(b.packaging_body(&s, body.data(), 100, 100), -1);
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::packaging_body", "session->set_send_body failed"));
    EXPECT_EQ(s.send_buffer.head_len, 0u);
}

// The same 300-byte body is sent four times, and every form goes through _send_body, so the echo
// server reads 4 × 300 = 1200 bytes.
TEST(vekbtpnone, SendsExactlyTheBodyTheModuleWrote) {
    kvtesting::echo_server echo;
    framing f;
    veksession* s = f.h.connected(echo.port());
    ASSERT_NE(s, nullptr);
    // A module writes its body after the (empty) head and sends the buffer.
    const std::vector<unsigned char> body = pattern(300);
    ASSERT_EQ(f.btp->packaging_body(s, body.data(), 300, 300), 0);
    ASSERT_EQ(f.btp->packaging_head(s, s->bsid), 0);
    // The phase is set to 1 first, so the check after the call shows that the send set it to 2.
    s->send_phase = 1;
    ASSERT_EQ(f.btp->async_send_buf(s, 5), 0);
    EXPECT_EQ(s->send_phase, 2u);
    EXPECT_EQ(s->send_timeout, 5u);
    // Each send is awaited before the next starts, so the four sends never overlap on the session.
    ASSERT_TRUE(f.h.wait(s, 1));
    // The head and body forms send the same body.
    ASSERT_EQ(f.btp->async_send_head(s), 0);
    // With no time-out given, the head form fills in the transport's default send time-out.
    EXPECT_EQ(s->send_timeout, f.h.t.m_send_timeout);
    ASSERT_TRUE(f.h.wait(s, 1, 2));
    ASSERT_EQ(f.btp->async_send_body(s), 0);
    ASSERT_TRUE(f.h.wait(s, 1, 3));
    ASSERT_EQ(f.btp->async_send_buf(s), 0);
    ASSERT_TRUE(f.h.wait(s, 1, 4));
    EXPECT_EQ(s->errcode(), 0);
    // The echo server counts bytes on its own schedule, so the test polls until all 1200 have
    // arrived.
    EXPECT_TRUE(kvtesting::wait_until([&] { return echo.bytes_read() == 1200; }));
    EXPECT_EQ(echo.bytes_read(), 1200u);
}

TEST(vekbtpnone, ReceivesLandAfterTheHeadOrAfterTheBodyHeld) {
    kvtesting::echo_server echo;
    framing f;
    veksession* s = f.h.connected(echo.port());
    ASSERT_NE(s, nullptr);
    vekcppnet::session_buffer& rb = s->recv_buffer;
    const std::vector<unsigned char> out = pattern(100);
    // Sends the first n pattern bytes to the echo server, which returns them for the receive under
    // test, and waits for the nth send to complete.
    auto send = [&](uint32_t n, size_t nth) {
        ASSERT_EQ(f.h.t.async_send(s, out.data(), n, n, 5), 0);
        ASSERT_TRUE(f.h.wait(s, 1, nth));
    };

    // The head form receives body_len_wanted bytes straight after the head.
    send(20, 1);
    // With head_len 6 and recv_append not 1, the offset is 6 + 0, so the head form receives its
    // body at data + 6.
    rb.head_len = 6;
    s->recv_phase = 1;
    s->body_len_wanted = 20;
    ASSERT_EQ(f.btp->async_recv_head(s), 0);
    EXPECT_EQ(s->recv_phase, 2u);
    EXPECT_EQ(s->recv_timeout, f.h.t.m_recv_timeout);
    ASSERT_TRUE(f.h.wait(s, 2, 1));
    EXPECT_EQ(rb.head_len, 6u);
    EXPECT_EQ(rb.body_len, 20u);
    EXPECT_EQ(std::memcmp(rb.data + 6, out.data(), 20), 0);

    // With the append flag the new bytes follow the 20 held.
    send(10, 2);
    // With append set, the offset is 6 + 20 = 26, so the 10 new bytes land at 26..35 and body_len
    // becomes 30.
    s->recv_append = 1;
    s->body_len_wanted = 10;
    ASSERT_EQ(f.btp->async_recv_body(s, 5), 0);
    ASSERT_TRUE(f.h.wait(s, 2, 2));
    EXPECT_EQ(rb.body_len, 30u);
    EXPECT_EQ(std::memcmp(rb.data + 26, out.data(), 10), 0);
    // The 20 bytes held from the first receive are left in place.
    EXPECT_EQ(std::memcmp(rb.data + 6, out.data(), 20), 0);

    // At least: straight after the head again.
    send(50, 3);
    // async_recv_some ignores recv_append, which is still 1 here, and always writes right after
    // the head, so the 50 bytes overwrite from offset 6 and body_len becomes 50.
    ASSERT_EQ(f.btp->async_recv_some(s, 50), 0);
    ASSERT_TRUE(f.h.wait(s, 2, 3));
    EXPECT_EQ(s->recv_phase, 2u);
    EXPECT_EQ(rb.head_len, 6u);
    EXPECT_EQ(rb.body_len, 50u);
    EXPECT_EQ(std::memcmp(rb.data + 6, out.data(), 50), 0);
    EXPECT_EQ(s->errcode(), 0);
}

TEST(vekbtpnone, TheRoomGivenToTheTransportLeavesOutHeadAndHeldBody) {
    // A wish one byte beyond the room is refused by the transport, whose line
    // names the room.
    kvtesting::echo_server echo;
    framing f;
    veksession* s = f.h.connected(echo.port());
    ASSERT_NE(s, nullptr);
    const uint32_t size = s->recv_buffer.size;
    s->recv_buffer.head_len = 6;
    s->recv_buffer.body_len = 10;
    s->recv_append = 1;
    // With append, the offset is 6 + 10 = 16, so the room is size - 16; wanting size - 15 exceeds
    // it by one.
    s->body_len_wanted = size - 16 + 1;
    kvtesting::log_capture cap;
    EXPECT_EQ(f.btp->async_recv_body(s), -1);
    EXPECT_TRUE(cap.contains("invalid parameter[bufsize '" + std::to_string(size - 16) +
                             "' less than recvlen '" + std::to_string(size - 15) + "']"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_recv_body", "this->ntp()->async_recv failed"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_recv_body", "this->async_recv_body failed"));
    // recv_phase is set before the transport is called, so it stays 2 after the refusal.
    EXPECT_EQ(s->recv_phase, 2u);  // the phase set stays

    cap.clear();
    s->recv_append = 0;
    // Without append, the room is size - 6. The head form adds its own two lines above the body
    // form's transport line.
    s->body_len_wanted = size - 6 + 1;
    EXPECT_EQ(f.btp->async_recv_head(s), -1);
    EXPECT_TRUE(cap.contains("invalid parameter[bufsize '" + std::to_string(size - 6) +
                             "' less than recvlen '" + std::to_string(size - 5) + "']"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_recv_head", "this->async_recv_body failed"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_recv_head", "this->async_recv_head failed"));

    cap.clear();
    // async_recv_some measures its room as size - head_len whatever the append flag, so a minlen
    // of size - 5 is one byte too many.
    EXPECT_EQ(f.btp->async_recv_some(s, size - 6 + 1), -1);
    EXPECT_TRUE(cap.contains("invalid parameter[minlen '" + std::to_string(size - 5) +
                             "' greater than bufsize '" + std::to_string(size - 6) + "'"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_recv_some", "this->ntp()->async_recv_some failed"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_recv_some", "this->async_recv_some failed"));
    EXPECT_EQ(s->async_count(), 1);
}

TEST(vekbtpnone, AFailedSendLogsEveryLevel) {
    kvtesting::echo_server echo;
    framing f;
    veksession* s = f.h.connected(echo.port());
    ASSERT_NE(s, nullptr);
    // A body that claims more than the room after the head: the transport refuses.
    s->send_buffer.head_len = 10;
    // With a head of 10, the room is size - 10, and a body of size - 5 asks for five bytes more.
    s->send_buffer.body_len = s->send_buffer.size - 5;
    kvtesting::log_capture cap;
    EXPECT_EQ(f.btp->async_send_buf(s), -1);
    const std::vector<std::string> m = cap.messages();
    // There are exactly three lines: the transport's refusal, _send_body's line tagged
    // async_send_buf through its func argument, and the line of the wrapper without a time-out.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].rfind("invalid parameter[bufsize '", 0), 0u) << m[0];
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_send_buf", "this->ntp()->async_send failed"));
    EXPECT_EQ(m[2], "this->async_send_buf failed");
    EXPECT_EQ(s->send_phase, 2u);

    cap.clear();
    // The head form reaches _send_body through async_send_body, so the transport-failure line
    // carries the body form's tag, and both head levels add their own lines.
    EXPECT_EQ(f.btp->async_send_head(s), -1);
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_send_body", "this->ntp()->async_send failed"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_send_head", "this->async_send_body failed"));
    EXPECT_TRUE(cap.has("vekcppnet::vekbtpnone::async_send_head", "this->async_send_head failed"));
    EXPECT_EQ(s->async_count(), 1);
}
