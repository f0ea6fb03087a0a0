/*
 * Tests veksession by itself, with no transport: the values a new session starts with and gets
 * back from reset, the texts of role and action codes, how set_send_body grows the send buffer,
 * the compare-and-set of async_flags, first-error-wins recording with many writers, and the
 * summary line that save_dbglog writes. size_buffers sizes both buffers the way a transport does.
 * log_capture collects VEK_LOG lines so that tests can look for a message by its function and
 * text.
 */
#include "veksession/veksession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "veksock/veksock.h"

using vekcppnet::session_buffer;
using vekcppnet::veksession;

namespace {

// A session with both buffers of the given size, as a transport makes it.
void size_buffers(veksession& s, uint32_t size, uint32_t max) {
    // The limits are set before any storage exists, so reset can be shown to keep them and
    // set_send_body knows its ceiling. An ASSERT that fails here returns only from this helper,
    // not from the test that called it.
    s.init_bufsize = size;
    s.max_bufsize = max;
    ASSERT_EQ(s.init_send_buf(size), 0);
    ASSERT_EQ(s.init_recv_buf(size), 0);
}

}  // namespace

// The constructor ends by calling reset, so these are also the values that reset restores.
// Buffers, pointers and the error all start empty.
TEST(veksession, NewSessionHoldsTheInitialValues) {
    veksession s;
    EXPECT_EQ(s.nr, 1);
    EXPECT_EQ(s.na, 3);
    EXPECT_EQ(s.na_name(), "accept");
    EXPECT_EQ(s.nr_name(), "server");
    EXPECT_EQ(s.errcode(), 0);
    EXPECT_EQ(s.errstr, "");
    EXPECT_EQ(s.connect_timeout, 8u);
    EXPECT_EQ(s.send_timeout, 32u);
    EXPECT_EQ(s.recv_timeout, 32u);
    EXPECT_EQ(s.async_count(), 0);
    for (auto& f : s.async_flags) EXPECT_EQ(f.load(), 0u);
    for (auto& c : s.context) EXPECT_EQ(c.load(), 0u);
    EXPECT_EQ(s.send_buffer.data, nullptr);
    EXPECT_EQ(s.send_buffer.size, 0u);
    EXPECT_EQ(s.recv_buf(), nullptr);
    EXPECT_EQ(s.recv_buflen(), 0u);
    EXPECT_EQ(s.md(), nullptr);
    EXPECT_EQ(s.module(), nullptr);
    EXPECT_EQ(s.sock(), nullptr);
    EXPECT_EQ(s.pool_index, 0u);
    EXPECT_EQ(s.psession, nullptr);
    EXPECT_FALSE(s.processing.load());
    EXPECT_FALSE(s.connect_callback());
}

TEST(veksession, RoleAndActionTexts) {
    // Roles have text only for 1 and 2. Actions have text for 0 to 4 and 6, so 5 falls to
    // "unknown". The codes 7 and -1 lie past both ends.
    const struct {
        int32_t code;
        const char* na;
        const char* nr;
    } cases[] = {{0, "connect", "unknown"}, {1, "send", "server"},   {2, "receive", "client"},
                 {3, "accept", "unknown"},  {4, "close", "unknown"}, {5, "unknown", "unknown"},
                 {6, "module", "unknown"},  {7, "unknown", "unknown"}, {-1, "unknown", "unknown"}};
    veksession s;
    for (const auto& c : cases) {
        s.na = c.code;
        s.nr = c.code;
        EXPECT_EQ(s.na_name(), c.na) << c.code;
        EXPECT_EQ(s.nr_name(), c.nr) << c.code;
    }
}

// Moves almost every field away from its reset value, then checks the split. Storage pointer and
// sizes, md, pool_index, both size limits and the log buffer survive. Every other field returns to
// the constructor's value, and the held bytes are zeroed.
TEST(veksession, ResetRestoresValuesAndKeepsStorageSizesAndDispatcher) {
    veksession s;
    size_buffers(s, 64, 128);
    unsigned char* send_data = s.send_buffer.data;
    std::memset(s.send_buffer.data, 0xAB, 64);
    std::memset(s.recv_buffer.data, 0xCD, 64);
    s.send_buffer.head_len = 4;
    s.send_buffer.body_len = 10;
    s.recv_buffer.body_len = 20;
    // The pointer is only compared, never followed.
    auto* md = reinterpret_cast<vekcppnet::vekmd*>(&s);  // any non-null value
    s.m_md = md;
    s.pool_index = 9;
    s.nr = 2;
    s.na = 1;
    s.bsid = "x";
    s.target = "/t";
    s.set_error(5, "five");
    s.step = 3;
    s.na_seq = 4;
    s.context[0] = 1;
    s.context[31] = 2;
    s.async_flags[2] = 77;
    s.m_async_count = 2;
    // The session becomes its own child and its own parent. reset only clears these links and
    // follows neither of them.
    s.add_child(&s);
    s.psession = &s;
    s.child_count = 1;
    s.pclosec = true;
    s.processing = true;
    s.child_lock = true;
    s.circle_count = 8;
    s.recv_append = 1;
    s.recv_phase = 2;
    s.body_len_wanted = 6;
    s.m_close_callback = [](veksession*, veksession*) {};
    s.released_callback = [] {};
    s.connect_timeout = 1;
    s.recv_timeout = 1;
    // This line must survive reset. It is cleared at the end so that the destructor's flush has
    // nothing to write.
    s.dbglog.m_lines.push_back("kept");

    s.reset();

    EXPECT_EQ(s.send_buffer.data, send_data);
    EXPECT_EQ(s.send_buffer.size, 64u);
    EXPECT_EQ(s.recv_buffer.size, 64u);
    // ASSERT stops at the first differing byte instead of reporting all 64.
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(s.send_buffer.data[i], 0) << i;
        ASSERT_EQ(s.recv_buffer.data[i], 0) << i;
    }
    EXPECT_EQ(s.send_buffer.head_len + s.send_buffer.body_len + s.recv_buflen(), 0u);
    EXPECT_EQ(s.md(), md);
    EXPECT_EQ(s.pool_index, 9u);
    EXPECT_EQ(s.init_bufsize, 64u);
    EXPECT_EQ(s.max_bufsize, 128u);
    EXPECT_EQ(s.nr, 1);
    EXPECT_EQ(s.na, 3);
    EXPECT_EQ(s.bsid, "");
    EXPECT_EQ(s.target, "");
    EXPECT_EQ(s.errcode(), 0);
    EXPECT_EQ(s.errstr, "");
    EXPECT_EQ(s.step.load(), 0u);
    EXPECT_EQ(s.na_seq.load(), 0u);
    EXPECT_EQ(s.context[0].load() + s.context[31].load(), 0u);
    EXPECT_EQ(s.async_flags[2].load(), 0u);
    EXPECT_EQ(s.async_count(), 0);
    EXPECT_TRUE(s.children.empty());
    EXPECT_EQ(s.psession, nullptr);
    EXPECT_EQ(s.child_count.load(), 0u);
    EXPECT_FALSE(s.pclosec);
    EXPECT_FALSE(s.processing.load());
    EXPECT_FALSE(s.child_lock.load());
    EXPECT_EQ(s.circle_count.load(), 0u);
    EXPECT_EQ(s.recv_append, 0);
    EXPECT_EQ(s.recv_phase, 0u);
    EXPECT_EQ(s.body_len_wanted, 0u);
    EXPECT_FALSE(s.close_callback());
    EXPECT_FALSE(s.released_callback);  // a session released by a stop never runs it
    EXPECT_EQ(s.connect_timeout, 8u);
    EXPECT_EQ(s.recv_timeout, 32u);
    ASSERT_EQ(s.dbglog.m_lines.size(), 1u);
    s.dbglog.m_lines.clear();
}

// Growing copies head_len + body_len bytes (8 here) into the new storage and leaves both lengths
// as they were.
TEST(veksession, GrowingABufferKeepsTheBytesHeld) {
    veksession s;
    ASSERT_EQ(s.init_send_buf(8), 0);
    std::memcpy(s.send_buffer.data, "headbody", 8);
    s.send_buffer.head_len = 4;
    s.send_buffer.body_len = 4;
    ASSERT_EQ(s.init_send_buf(32), 0);
    EXPECT_EQ(s.send_buffer.size, 32u);
    EXPECT_EQ(std::memcmp(s.send_buffer.data, "headbody", 8), 0);
    EXPECT_EQ(s.send_buffer.head_len, 4u);
    EXPECT_EQ(s.send_buffer.body_len, 4u);
}

// The bufsize check comes before any growth, so a refusal leaves body_len and size untouched.
TEST(veksession, SetSendBodyRefusesABodyLongerThanItsClaimedSize) {
    kvtesting::log_capture cap;
    veksession s;
    size_buffers(s, 100, 1000);
    s.send_buffer.body_len = 3;
    EXPECT_EQ(s.set_send_body(reinterpret_cast<const unsigned char*>("01234567890"), 10, 11), -1);
    EXPECT_TRUE(cap.has("vekcppnet::veksession::set_send_body",
                        "invalid parameter[bufsize '10' is less than buflen '11']"));
    EXPECT_EQ(s.send_buffer.body_len, 3u);
    EXPECT_EQ(s.send_buffer.size, 100u);
}

// A null body sets only body_len. The 0x5A bytes show that nothing was written. With head_len 0,
// the 100 bytes needed fit in 200, so there is no growth.
TEST(veksession, SetSendBodyWithoutBytesSetsOnlyTheLength) {
    veksession s;
    size_buffers(s, 200, 1000);
    std::memset(s.send_buffer.data, 0x5A, 200);
    EXPECT_EQ(s.set_send_body(nullptr, 100, 100), 0);
    EXPECT_EQ(s.send_buffer.body_len, 100u);
    for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(s.send_buffer.data[i], 0x5A) << i;
}

TEST(veksession, SetSendBodyDoublesUpToTheMaximum) {
    std::vector<unsigned char> body(3000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(i * 7);
    // The send buffer needs 100 + 3000 = 3100 bytes, starting from 1000. With max 65535, doubling
    // goes 2000 then 4000 and stops, giving size 4000. With max 3100, it also reaches 4000 and is
    // clamped to 3100, which is exactly enough. With max 2500, 4000 is clamped to 2500, which is
    // below 3100, so the call is refused and the size stays 1000.
    const struct {
        uint32_t max;
        int result;
        uint32_t size;  // afterwards
    } cases[] = {{65535, 0, 4000}, {3100, 0, 3100}, {2500, -1, 1000}};
    for (const auto& c : cases) {
        kvtesting::log_capture cap;
        veksession s;
        size_buffers(s, 1000, c.max);
        // The head bytes must survive growth, because the copy takes the head along with the body.
        std::memset(s.send_buffer.data, 'h', 100);
        s.send_buffer.head_len = 100;
        EXPECT_EQ(s.set_send_body(body.data(), 3000, 3000), c.result) << c.max;
        EXPECT_EQ(s.send_buffer.size, c.size) << c.max;
        EXPECT_EQ(s.send_buffer.head_len, 100u);
        EXPECT_EQ(s.send_buffer.data[0], 'h');
        EXPECT_EQ(s.send_buffer.data[99], 'h');
        if (c.result == 0) {
            EXPECT_EQ(s.send_buffer.body_len, 3000u);
            EXPECT_EQ(std::memcmp(s.send_buffer.data + 100, body.data(), 3000), 0);
        } else {
            // The refusal returns before body_len is written, so it keeps its old 0.
            EXPECT_EQ(s.send_buffer.body_len, 0u);
            EXPECT_TRUE(cap.has("vekcppnet::veksession::set_send_body",
                                "new_bufsize '2500' is less than required buflen '3000'"));
        }
    }
}

TEST(veksession, SetSendBodyOnABufferWithoutStorageEnds) {
    // Grows from nothing up to the maximum; with a maximum of 0 it refuses
    // instead of doubling forever.
    veksession s;
    s.max_bufsize = 100;
    const unsigned char body[50] = {1, 2, 3};
    // From size 0, doubling starts at 1 and goes 1, 2, 4 … 64. It stops because 64 >= 50, and 64
    // is under the maximum of 100.
    ASSERT_EQ(s.set_send_body(body, 50, 50), 0);
    EXPECT_GE(s.send_buffer.size, 50u);
    EXPECT_LE(s.send_buffer.size, 100u);
    EXPECT_EQ(s.send_buffer.data[2], 3);
    EXPECT_EQ(s.send_buffer.body_len, 50u);

    veksession z;
    z.max_bufsize = 0;
    // With max 0, the loop never runs, and the clamp takes 1 down to 0. Since 0 < 50, the call is
    // refused before any allocation, so data stays null.
    EXPECT_EQ(z.set_send_body(body, 50, 50), -1);
    EXPECT_EQ(z.send_buffer.data, nullptr);
    // Zero bytes need no room (0 is not more than size 0), so this succeeds with no storage at
    // all.
    EXPECT_EQ(z.set_send_body(nullptr, 0, 0), 0);

}

// Each call is a single compare-and-set. It succeeds only when the slot holds the expected value,
// and a failed call changes nothing.
TEST(veksession, AsyncFlagChangesOnlyFromTheExpectedValue) {
    veksession s;
    EXPECT_TRUE(s.test_set_async_flag(1, 0, 42));
    EXPECT_EQ(s.async_flags[1].load(), 42u);
    EXPECT_FALSE(s.test_set_async_flag(1, 0, 42));
    EXPECT_EQ(s.async_flags[1].load(), 42u);
    EXPECT_FALSE(s.test_set_async_flag(1, 41, 0));
    EXPECT_TRUE(s.test_set_async_flag(1, 42, 0));
    EXPECT_EQ(s.async_flags[1].load(), 0u);
    // 7 equals async_kinds, so the call is refused before the array is touched.
    EXPECT_FALSE(s.test_set_async_flag(7, 0, 1));
}

// set_error refuses once a nonzero code is held, while force_error overwrites whatever is there.
TEST(veksession, FirstErrorWinsWithItsOwnText) {
    veksession s;
    EXPECT_TRUE(s.set_error(104, "Connection reset by peer"));
    EXPECT_FALSE(s.set_error(10060, "recv '1' bytes timeout with '1' seconds"));
    EXPECT_EQ(s.errcode(), 104);
    EXPECT_EQ(s.error_text(), "Connection reset by peer");
    s.force_error(-1, "forced");
    EXPECT_EQ(s.errcode(), -1);
    EXPECT_EQ(s.error_text(), "forced");

    // Many threads racing: one code, and the text that came with it.
    for (int round = 0; round < 50; ++round) {
        veksession r;
        std::vector<std::thread> threads;
        for (int i = 1; i <= 4; ++i)
            threads.emplace_back([&r, i] { r.set_error(i, "text " + std::to_string(i)); });
        for (auto& t : threads) t.join();
        ASSERT_EQ(r.error_text(), "text " + std::to_string(r.errcode()));
    }
}

// The log path is moved into a temporary directory. m_scramble is switched off for the test, and
// its old value is put back at the end.
TEST(veksession, SummaryLineIsWrittenOnlyWhenTheLoggerHoldsLines) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture cap;
    const bool scramble = vekcppbase::vekdbglog::m_scramble.exchange(false);
    cap.m_log.m_path = dir.file("session.log");

    veksession s;
    size_buffers(s, 64, 64);
    // save_dbglog returns early while the logger holds no lines.
    s.save_dbglog();  // nothing logged yet: nothing written
    EXPECT_TRUE(kvtesting::read_all(cap.m_log.m_path).empty());

    s.nr = 2;
    s.na = 2;
    s.bsid = "0x01-0x00-c";
    s.bs_note = "note";
    s.step = 5;
    // A negative count shows that async_count is printed signed.
    s.m_async_count = -1;
    s.step_max_interval = 1234;
    s.na_seq = 9;
    s.send_buffer.body_len = 10;
    // recv_buflen is head + body, so the expected line reads recv_buflen=7.
    s.recv_buffer.head_len = 3;
    s.recv_buffer.body_len = 4;
    s.set_error(10060, "recv '7' bytes timeout with '1' seconds");
    VEK_LOG("test", "%s", "a line of the session");
    s.save_dbglog();
    // The flush inside save_dbglog leaves the capture empty.
    EXPECT_EQ(cap.size(), 0u);  // flushed

    // The session address is printed with %p in both places, so the two texts match.
    char expected[512];
    std::snprintf(expected, sizeof(expected),
                  "session %p close with 'client', na='receive', bsid='0x01-0x00-c', "
                  "bs_note='note', step=5, async_count=-1, step_max_interval=1234, na_seq=9, "
                  "send_buflen=10, recv_buflen=7, errcode=10060, "
                  "errstr='recv '7' bytes timeout with '1' seconds'",
                  static_cast<void*>(&s));
    std::string text = kvtesting::read_all(cap.m_log.m_path);
    EXPECT_NE(text.find(std::string(expected) + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a line of the session"), std::string::npos);

    // With a socket object the endpoints follow.
    boost::asio::io_context io;
    // Only the socket's endpoint fields are read. m_sock is cleared again before sock, declared
    // after s, is destroyed.
    vekcppnet::veksocktcp sock(io);
    sock.local_ipaddr = "127.0.0.1";
    sock.local_port = 4000;
    sock.remote_ipaddr = "localhost";
    sock.remote_port = 61001;
    s.m_sock = &sock;
    VEK_LOG("test", "%s", "another line");
    s.save_dbglog();
    s.m_sock = nullptr;
    text = kvtesting::read_all(cap.m_log.m_path);
    EXPECT_NE(text.find(std::string(expected) +
                        ", local_ipaddr=127.0.0.1, local_port=4000, remote_ipaddr=localhost, "
                        "remote_port=61001\r\n"),
              std::string::npos)
        << text;
    vekcppbase::vekdbglog::m_scramble = scramble;
}
