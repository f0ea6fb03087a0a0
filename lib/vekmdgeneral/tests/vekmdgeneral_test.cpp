// The general dispatcher's handlers, called directly as a worker would call
// them: error checks, module binding and process failures, the send and
// accept rules, and the head-then-body receive of a framing with heads.
#include <gtest/gtest.h>

#include <memory>

#include "testing/kvlogreader.h"
#include "veksock/veksock.h"
#include "veknetsrv/tests/netsrv_fixture.h"

using namespace vekcppnet;
using nettest::g_stats;

namespace {

// A transport whose pool the test may take sessions from.
struct open_ntp : vekntptcp {
    open_ntp() : vekntptcp(1) {}
    using vekntptcp::_get_session;
};

// A framing with heads: the head announces body_len body bytes.
struct head_btp : vekbtpnone {
    explicit head_btp(vekntp* ntp) : vekbtpnone(ntp) { name = "vekbtptest"; }
    int unpackaging_head(veksession* s) override {
        s->body_len_wanted = body_len;
        return 0;
    }
    uint32_t body_len = 0;
};

// A module that records its own error and fails.
struct own_error_module : vekmodule {
    using vekmodule::vekmodule;
    int process(veksession* s) override {
        s->set_error(77, "module's own error");
        return -1;
    }
    void detach(veksession*) override {}
    int reserved(void*, void*) override { return 0; }
};
vekmodule* own_error_create(vekbtp* b, const std::string& bsid, const std::string& t1,
                            const std::string& note, const std::string& t2) {
    return new own_error_module(b, bsid, t1, note, t2);
}

class general : public ::testing::Test {
protected:
    general() {
        g_stats().reset();
        md.m_ntp = &ntp;
        md.m_btp = &btp;
        md.add_module("echo", nettest::bsid_echo, "", nettest::test_module_create);
        md.add_module("own", "0x09-own", "", own_error_create);
        session = ntp._get_session(2);
        session->sock()->remote_ipaddr = "127.0.0.1";
        session->sock()->remote_port = 9;
    }
    // Modules still bound go before the pool does.
    ~general() override {
        std::vector<veksession*> sessions;
        ntp.get_sessions(sessions);
        for (veksession* s : sessions) {
            if (!s || !s->module()) continue;
            delete s->module();
            s->m_module = nullptr;
        }
    }
    open_ntp ntp;
    head_btp btp{&ntp};
    vekmdgeneral md;
    veksession* session;
};

}  // namespace

TEST_F(general, a_session_with_an_error_is_reported_and_left_alone) {
    kvtesting::log_capture cap;
    struct handler {
        void (vekmdgeneral::*run)(veksession*);
        const char* fn;
        const char* line;
    };
    const handler handlers[] = {
        {&vekmdgeneral::onconnect, "onconnect", "connect '127.0.0.1:9' failed <10061: refused>"},
        {&vekmdgeneral::onaccept, "onaccept", "accept '127.0.0.1:9' failed <10061: refused>"},
        {&vekmdgeneral::onsend, "onsend", "send to '127.0.0.1:9' failed <10061: refused>"},
        {&vekmdgeneral::onrecv, "onrecv", "recv from '127.0.0.1:9' failed <10061: refused>"},
        {&vekmdgeneral::onmodule, "onmodule",
         "session->errcode is '10061' and session->errstr is 'refused'"},
    };
    session->set_error(10061, "refused");
    session->bsid = nettest::bsid_echo;
    for (const handler& h : handlers) {
        (md.*h.run)(session);
        EXPECT_TRUE(cap.has(std::string("vekcppnet::vekmdgeneral::") + h.fn, h.line)) << h.fn;
        EXPECT_EQ(session->module(), nullptr);
        EXPECT_EQ(session->errcode(), 10061);
    }
    EXPECT_EQ(g_stats().created.load(), 0);
}

TEST_F(general, failures_after_the_check_set_error_minus_one_unless_one_is_recorded) {
    kvtesting::log_capture cap;
    // No registration for the id, and a framing with heads: no fallback.
    session->bsid = "0x99";
    md.onconnect(session);
    EXPECT_TRUE(cap.has("vekcppnet::vekmd::create_module", "can not find module for bsid '0x99'"));
    EXPECT_TRUE(cap.has("vekcppnet::vekmdgeneral::onconnect", "this->create_module failed"));
    EXPECT_EQ(session->errcode(), -1);

    // A module that records its own error keeps it.
    ntp.release_session(session);
    session = ntp._get_session(2);
    session->bsid = "0x09-own";
    md.onmodule(session);
    EXPECT_TRUE(cap.has("vekcppnet::vekmdgeneral::onmodule", "session->module()->process failed"));
    EXPECT_EQ(session->errcode(), 77);
    EXPECT_EQ(session->error_text(), "module's own error");
}

TEST_F(general, a_send_completion_reaches_the_module_only_when_nothing_else_is_pending) {
    session->bsid = nettest::bsid_echo;
    session->send_phase = 1 | 2 | 4;
    md.onsend(session);
    EXPECT_EQ(session->send_phase, 4u);  // another part still in flight
    EXPECT_EQ(g_stats().processed.load(), 0);

    session->send_phase = 2;
    session->context[0] = 1;
    md.onsend(session);
    EXPECT_EQ(session->send_phase, 0u);
    EXPECT_EQ(g_stats().processed.load(), 0);  // slot 0 holds 1: the module is not called
    EXPECT_EQ(g_stats().created.load(), 0);
}

TEST_F(general, an_accept_runs_the_module_or_first_receives_a_head) {
    // With a framing that has heads, the accept starts the head's receive
    // and is not counted as a step.
    btp.body_len = 0;
    session->body_len_wanted = 8;
    session->step = 1;
    md.onaccept(session);
    EXPECT_EQ(session->step.load(), 0u);
    EXPECT_EQ(session->async_count(), 1);
    EXPECT_EQ(session->recv_phase, 2u);  // the pass-through head is its body
    EXPECT_EQ(g_stats().processed.load(), 0);

    // With the pass-through framing the module runs at once, bound through
    // the smallest bsid when the session's own is not registered.
    veksession* other = ntp._get_session(1);
    btp.name = "vekbtpnone";
    other->bsid = "0x7f-unregistered";
    md.onaccept(other);
    EXPECT_EQ(other->bsid, nettest::bsid_echo);
    EXPECT_EQ(g_stats().processed.load(), 1);
    EXPECT_EQ(other->async_count(), 1);  // the echo module started its send
}

TEST_F(general, a_head_that_announces_a_body_starts_the_body_receive) {
    session->bsid = nettest::bsid_echo;
    session->recv_phase = 1;
    session->step = 1;
    btp.body_len = 100;
    md.onrecv(session);
    EXPECT_EQ(session->body_len_wanted, 100u);
    EXPECT_EQ(session->step.load(), 0u);
    EXPECT_EQ(session->recv_phase, 2u);
    EXPECT_EQ(session->async_count(), 1);
    EXPECT_EQ(g_stats().processed.load(), 0);  // the module waits for the body
    EXPECT_EQ(session->recv_timeout, ntp.m_recv_timeout);

    // A head without a body goes to the module directly.
    veksession* other = ntp._get_session(2);
    other->bsid = nettest::bsid_echo;
    other->recv_phase = 1;
    btp.body_len = 0;
    md.onrecv(other);
    EXPECT_EQ(g_stats().processed.load(), 1);
}

TEST_F(general, name_and_final_close) {
    EXPECT_EQ(md.name(), "vekmdgeneral");
    session->bsid = "kept";
    md.onclose(session);
    EXPECT_EQ(session->bsid, "kept");
    EXPECT_EQ(session->errcode(), 0);
    EXPECT_EQ(session->module(), nullptr);
}
