// The client module's walk of a plan, as real sessions of a load-test service
// against loopback servers: the operations it starts, how each session ends,
// and the log line of every failure.
#include "mr0100c/mr0100c.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "mr0100c/tests/engine_fixture.h"
#include "testing/kvlogreader.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"

using kelvadorin::dataflow_item;
using kelvadorin::mr0100c;
using kelvadorin::test_project;
using kelvadorin::util_test_project;
using kvengine::ended_session;
using kvengine::framing_op;
using kvengine::has_line;
using kvengine::joined;
using kvengine::recording_btp;
using kvtesting::wait_until;

namespace {

const char* const k_walk = "kelvadorin::mr0100c::_test_flow";
const char* const k_process = "kelvadorin::mr0100c::process";

typedef std::vector<framing_op> ops_t;

// A client service with the real module and the recording framing; one
// session per walk, recorded by its close callback.
class mr0100c_walk : public ::testing::Test {
protected:
    void SetUp() override {
        kvengine::service_options opt;
        opt.create = kelvadorin::mr0100c_create;
        m_service.reset(new kvengine::test_service(opt));
        ASSERT_EQ(m_service->registered(), 0);
    }
    void TearDown() override {
        m_service.reset();
        util_test_project::set_current_project(test_project());
    }

    // Makes steps the current plan, starts the service and runs one session
    // to port; the session as its close callback saw it.
    ended_session walk(const std::vector<dataflow_item>& steps, uint16_t port) {
        util_test_project::set_current_project(kvengine::make_plan(steps, port));
        EXPECT_EQ(m_service->start(), 0);
        EXPECT_NE(m_service->open(port, m_ended.callback()), nullptr);
        EXPECT_TRUE(m_ended.wait_count(1)) << "the session did not end";
        return m_ended.first();
    }

    // A data file of n bytes: byte i is (i * 7 + seed) mod 256.
    std::string data_file(const std::string& name, size_t n, int seed = 0) {
        std::string bytes(n, '\0');
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xff);
        const std::string path = m_dir.file(name);
        EXPECT_TRUE(kvtesting::write_all(path, bytes));
        return path;
    }

    // The failure lines every failed walk ends with: the walk's line, the
    // module's and the dispatcher handler's.
    static void expect_failure_chain(const ended_session& e, const std::string& handler) {
        EXPECT_NE(e.errcode, 0);
        EXPECT_TRUE(has_line(e.lines, k_process, "this->_test_flow failed")) << joined(e.lines);
        EXPECT_TRUE(has_line(e.lines, handler, "session->module()->process failed"))
            << joined(e.lines);
    }

    kvtesting::log_capture m_log;
    kvtesting::temp_dir m_dir;
    kvengine::session_recorder m_ended;
    std::unique_ptr<kvengine::test_service> m_service;
};

bool peer_gone(const kvtesting::loopback_server& s) {
    return wait_until([&] { return s.peer_closed() + s.peer_reset() >= 1; });
}

}  // namespace

TEST_F(mr0100c_walk, ClosesAtTheCloseStepAndNeverRunsTheStepsAfterIt) {
    kvtesting::echo_server echo;
    ended_session e = walk({kvengine::send_step("s1", 100), kvengine::recv_step("r1", 100),
                            kvengine::close_step("c"), kvengine::send_step("s2", 100)},
                           echo.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    EXPECT_TRUE(e.lines.empty()) << joined(e.lines);
    EXPECT_EQ(recording_btp::ops(), (ops_t{{"send", 100}, {"recv", 100}}));
    ASSERT_TRUE(peer_gone(echo));
    EXPECT_EQ(echo.bytes_read(), 100u);
}

TEST_F(mr0100c_walk, JumpWithCountTwoRunsItsSpanThreeTimes) {
    kvtesting::echo_server echo;
    ended_session e = walk({kvengine::send_step("A", 10), kvengine::recv_step("B", 10),
                            kvengine::jump_step("J", "A", 2)},
                           echo.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    const ops_t ab{{"send", 10}, {"recv", 10}};
    ops_t expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), ab.begin(), ab.end());
    EXPECT_EQ(recording_btp::ops(), expected);
    ASSERT_TRUE(peer_gone(echo));
    EXPECT_EQ(echo.bytes_read(), 30u);
}

// The echo comes back whole before the session ends, so every byte sent has
// arrived (the close resets the connection and drops what is still queued).
TEST_F(mr0100c_walk, LargeSendGoesOutInChunksOf64000) {
    kvtesting::echo_server echo;
    ended_session e =
        walk({kvengine::send_step("bulk", 150000), kvengine::recv_step("back", 150000)},
             echo.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    EXPECT_EQ(recording_btp::ops(),
              (ops_t{{"send", 64000}, {"send", 64000}, {"send", 22000}, {"recv", 64000},
                     {"recv", 64000}, {"recv", 22000}}));
    EXPECT_EQ(echo.bytes_read(), 150000u);
}

TEST_F(mr0100c_walk, AtLeastReceiveTakesExactChunksThenAnAtLeastLastChunk) {
    kvtesting::source_server source(100000);
    ended_session e =
        walk({kvengine::recv_step("r", 100000, kelvadorin::recv_at_least)}, source.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    EXPECT_EQ(recording_btp::ops(), (ops_t{{"recv", 64000}, {"recv_some", 36000}}));
}

TEST_F(mr0100c_walk, PlanWithoutStepsSucceedsRightAfterTheConnect) {
    kvtesting::sink_server sink;
    ended_session e = walk({}, sink.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    EXPECT_TRUE(recording_btp::ops().empty());
    EXPECT_TRUE(wait_until([&] { return sink.accepted() == 1u; }));
}

// A file sent and verified inside a repeated span: every run sends the
// file's first bytes again and verifies them after the step's last chunk.
TEST_F(mr0100c_walk, VerificationPassesOnEveryRunOfARepeatedSpan) {
    kvtesting::echo_server echo;
    const std::string f = data_file("ref.bin", 1000);
    ended_session e = walk({kvengine::send_step("A", 1000, f), kvengine::recv_step("B", 1000, 0, f, 1000),
                            kvengine::jump_step("J", "A", 2)},
                           echo.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    EXPECT_EQ(recording_btp::ops().size(), 6u);
    ASSERT_TRUE(peer_gone(echo));
    EXPECT_EQ(echo.bytes_read(), 3000u);
}

// The first step's reference is checked once, after its own last chunk; the
// random chunks of the next receive step are never held against it.
TEST_F(mr0100c_walk, VerificationBelongsToItsStepAlone) {
    kvtesting::echo_server echo;
    const std::string f = data_file("ref.bin", 100);
    ended_session e = walk({kvengine::send_step("s1", 100, f), kvengine::recv_step("r1", 100, 0, f, 100),
                            kvengine::send_step("s2", 70000), kvengine::recv_step("r2", 70000)},
                           echo.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    EXPECT_EQ(recording_btp::ops(),
              (ops_t{{"send", 100}, {"recv", 100}, {"send", 64000}, {"send", 6000},
                     {"recv", 64000}, {"recv", 6000}}));
}

// Failed verifications, each with the walk's line for it.
TEST_F(mr0100c_walk, VerificationFailuresNameTheirReason) {
    const std::string sent = data_file("sent.bin", 1000);
    const std::string other = data_file("other.bin", 1000, 1);
    struct {
        const char* what;
        dataflow_item recv;
        std::string line;
    } cases[] = {
        {"different bytes", kvengine::recv_step("r", 1000, 0, other, 1000),
         "It's not equal for recevied and verify file with len '1000' and dataflow name 'r'"},
        {"slice past the file's end", kvengine::recv_step("r", 1000, 0, sent, 600, 500),
         "recv_vrylen '600' plus recv_vryoff '500' is greater than filelen '1000' with "
         "dataflow name 'r'"},
        {"offset that would wrap", kvengine::recv_step("r", 1000, 0, sent, 10, UINT64_MAX - 5),
         "recv_vrylen '10' plus recv_vryoff '18446744073709551610' is greater than filelen "
         "'1000' with dataflow name 'r'"},
        {"more than the last chunk delivered", kvengine::recv_step("r", 100, 0, sent, 200),
         "recv_vrylen '200' is greater than received len '100' with dataflow name 'r'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtesting::echo_server echo;
        kvengine::session_recorder ended;
        util_test_project::set_current_project(kvengine::make_plan(
            {kvengine::send_step("s", c.recv.recv_len, sent), c.recv}, echo.port()));
        ASSERT_EQ(m_service->start(), 0);
        ASSERT_NE(m_service->open(echo.port(), ended.callback()), nullptr);
        ASSERT_TRUE(ended.wait_count(1));
        const ended_session e = ended.first();
        EXPECT_TRUE(has_line(e.lines, "kelvadorin::mr0100c::_test_flow_receive_verify", c.line,
                             "mr0100c.cpp"))
            << joined(e.lines);
        EXPECT_TRUE(has_line(e.lines, k_walk, "this->_test_flow_receive_verify failed"));
        expect_failure_chain(e, "vekcppnet::vekmdgeneral::onrecv");
        m_service->stop();
    }
}

TEST_F(mr0100c_walk, SendLongerThanItsFileFailsBeforeSendingAnything) {
    kvtesting::sink_server sink;
    const std::string f = data_file("small.bin", 1000);
    ended_session e = walk({kvengine::send_step("big", 2000, f)}, sink.port());
    EXPECT_TRUE(has_line(e.lines, "kelvadorin::mr0100c::_test_flow_send",
                         "send_len '2000' is greater than send_file len '1000' with dataflow name "
                         "'big'"))
        << joined(e.lines);
    EXPECT_TRUE(has_line(e.lines, k_walk, "this->_test_flow_send failed"));
    expect_failure_chain(e, "vekcppnet::vekmdgeneral::onconnect");
    EXPECT_TRUE(recording_btp::ops().empty());
    ASSERT_TRUE(peer_gone(sink));
    EXPECT_EQ(sink.bytes_read(), 0u);
}

TEST_F(mr0100c_walk, JumpToAMissingStepFailsAfterTheStepsBeforeIt) {
    kvtesting::sink_server sink;
    ended_session e =
        walk({kvengine::send_step("A", 10), kvengine::jump_step("J", "nowhere", 1)}, sink.port());
    // The session, its log and whatever reports it name the jump and the
    // step it looks for; the dispatcher's own error without a text comes
    // later and does not replace it.
    const std::string reason = "jump_action_name 'nowhere' is not found with dataflow name 'J'";
    EXPECT_EQ(e.errcode, -1);
    EXPECT_EQ(e.errstr, reason);
    EXPECT_TRUE(has_line(e.lines, k_walk, reason, "mr0100c.cpp")) << joined(e.lines);
    EXPECT_TRUE(has_line(e.lines, k_walk, "this->_get_jump_index failed")) << joined(e.lines);
    expect_failure_chain(e, "vekcppnet::vekmdgeneral::onsend");
    EXPECT_EQ(recording_btp::ops(), (ops_t{{"send", 10}}));
    EXPECT_TRUE(wait_until([&] { return sink.bytes_read() == 10u; }));
}

// Steps that reach the dispatch with an action it does not run.
TEST_F(mr0100c_walk, InvalidActionsFailTheSessionWhereTheyAreReached) {
    struct {
        const char* what;
        std::vector<dataflow_item> steps;
        const char* line;
        size_t sends;
    } cases[] = {
        {"action 7", {kvengine::raw_step("X", 7)}, "invalid action '7' with dataflow index '0'", 0},
        {"a jump right after a used-up jump",
         {kvengine::send_step("A", 10), kvengine::jump_step("J1", "A", 1),
          kvengine::jump_step("J2", "A", 1)},
         "invalid action '3' with dataflow index '2'", 2},
        {"a jump whose target is a jump",
         {kvengine::send_step("A", 10), kvengine::jump_step("J1", "J2", 1),
          kvengine::jump_step("J2", "A", 1)},
         "invalid action '3' with dataflow index '2'", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtesting::sink_server sink;
        kvengine::session_recorder ended;
        recording_btp::clear();
        util_test_project::set_current_project(kvengine::make_plan(c.steps, sink.port()));
        ASSERT_EQ(m_service->start(), 0);
        ASSERT_NE(m_service->open(sink.port(), ended.callback()), nullptr);
        ASSERT_TRUE(ended.wait_count(1));
        const ended_session e = ended.first();
        EXPECT_TRUE(has_line(e.lines, k_walk, c.line)) << joined(e.lines);
        EXPECT_NE(e.errcode, 0);
        EXPECT_EQ(recording_btp::ops().size(), c.sends);
        m_service->stop();
    }
}

// A hand-edited plan file with action 7 never reaches a session: the loader
// refuses it. The same step in memory fails the session (above).
TEST_F(mr0100c_walk, HandEditedActionSevenIsRefusedByTheLoader) {
    const std::string path = m_dir.file("edited.kvmx");
    ASSERT_EQ(util_test_project::save(path, kvengine::make_plan({kvengine::close_step("X")}, 7000)),
              0);
    std::string text = kvtesting::read_all(path);
    const size_t at = text.find("action=\"2\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 10, "action=\"7\"");
    ASSERT_TRUE(kvtesting::write_all(path, text));
    test_project pj;
    m_log.clear();
    EXPECT_EQ(util_test_project::load(path, pj), -1);
    EXPECT_TRUE(m_log.has("kelvadorin::util_test_project::_load_dataflow", "unknown action '7'"))
        << joined(m_log.lines());
}

TEST(mr0100c, WaitsAreComputedIn64BitsAndCappedAt32BitMilliseconds) {
    EXPECT_EQ(mr0100c::wait_ms(0), 0u);
    EXPECT_EQ(mr0100c::wait_ms(1), 1000u);
    EXPECT_EQ(mr0100c::wait_ms(4294967), 4294967000u);
    EXPECT_EQ(mr0100c::wait_ms(4294968), 4294967295u);
    EXPECT_EQ(mr0100c::wait_ms(UINT32_MAX), 4294967295u);
}

TEST(mr0100c, FactoryMakesAFreshWalkAndTheJumpLookupFindsTheFirstName) {
    std::unique_ptr<vekcppnet::vekmodule> m(
        kelvadorin::mr0100c_create(nullptr, "0x01-0x00-c", "", "note", ""));
    ASSERT_NE(m, nullptr);
    auto* c = dynamic_cast<mr0100c*>(m.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bsid(), "0x01-0x00-c");
    EXPECT_EQ(c->note(), "note");
    EXPECT_EQ(c->m_vry_buf, nullptr);
    EXPECT_EQ(c->m_jump_count, -1);
    EXPECT_EQ(c->m_last_index, -1);
    EXPECT_EQ(c->m_index, 0u);

    std::vector<dataflow_item> steps{kvengine::send_step("A", 1), kvengine::send_step("B", 1),
                                     kvengine::send_step("A", 2)};
    uint32_t index = 99;
    EXPECT_EQ(mr0100c::_get_jump_index(steps, "A", index), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(mr0100c::_get_jump_index(steps, "B", index), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(mr0100c::_get_jump_index(steps, "a", index), -1);
    EXPECT_EQ(mr0100c::_get_jump_index({}, "A", index), -1);
}

// A wait holds the walk, then the walk goes on with the next step.
TEST_F(mr0100c_walk, WalkGoesOnAfterAWait) {
    kvtesting::echo_server echo;
    ended_session e = walk({kvengine::send_step("A", 10, "", 1), kvengine::send_step("B", 20),
                            kvengine::recv_step("C", 30)},
                           echo.port());
    EXPECT_EQ(e.errcode, 0) << joined(e.lines);
    EXPECT_EQ(recording_btp::ops(), (ops_t{{"send", 10}, {"send", 20}, {"recv", 30}}));
    EXPECT_EQ(echo.bytes_read(), 30u);
}

// A step that waits an hour: stopping the service ends the wait at once; the
// session is dropped with the sessions in flight (no close callback), and
// the step after the wait never runs.
TEST_F(mr0100c_walk, ServiceStopEndsAnHourLongWait) {
    kvtesting::sink_server sink;
    util_test_project::set_current_project(kvengine::make_plan(
        {kvengine::send_step("A", 10, "", 3600), kvengine::send_step("B", 10)}, sink.port()));
    ASSERT_EQ(m_service->start(), 0);
    vekcppnet::veksession* s = m_service->open(sink.port(), m_ended.callback());
    ASSERT_NE(s, nullptr);
    // In the wait: the send's event handled (connect and send are two steps),
    // no worker holds the session, and the wait is its one pending operation.
    ASSERT_TRUE(wait_until([&] {
        return sink.bytes_read() == 10u && s->step.load() == 2 && !s->processing.load() &&
               s->async_count() == 1;
    }));

    auto stopped = std::async(std::launch::async, [&] { m_service->stop(); });
    // A generous bound that only a hang exceeds.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the stop hangs in the wait";
    EXPECT_FALSE(m_service->running());
    EXPECT_EQ(m_ended.count(), 0u);
    ASSERT_TRUE(peer_gone(sink));
    EXPECT_EQ(sink.bytes_read(), 10u);
    EXPECT_EQ(recording_btp::ops(), (ops_t{{"send", 10}}));
}
