// The main dialog's test run: start, stop, the timer's rules, the statistics
// rows, the window notification and the close confirmation, against
// loopback servers the tests start, with the dialog's clocks moved by hand
// and the timer fired through the window layer's seam.
#include "client/kelvadorin.clientDlg.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "client/kelvadorin.client.h"
#include "client/resource.h"
#include "client/tests/main_dialog_fixture.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvtesting.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "vekdatetime/vekdatetime.h"
#include "vekdbglog/vekdbglog.h"
#include "vekutil/vekutil.h"

namespace {

namespace seam = kvui::seam;
using kelvadorin::test_project;
using kelvadorin::util_netsrv;
using vekcppbase::vekutil;
using namespace kvclient;

const UINT_PTR k_timer = 1816;
const int k_deadline_ms = 60000;  // a bound for a hang, never a speed limit
const char* const k_ask_exit = "您确认要退出软件吗？";
const char* const k_ask_exit_running = "当前测试服务正在运行中，您确认要终止测试服务并退出软件吗？";
const UINT k_question = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;

// The dialog's run operations, reached through a derived class's names so
// that the tests call exactly what the command handlers call.
struct run_access : kvclienttest::main_dialog {
    static int test_start(CkelvadorinclientDlg& d) { return (d.*(&run_access::_test_start))(); }
    static void set_test_stopped(CkelvadorinclientDlg& d, bool stopped) {
        (d.*(&run_access::_set_test_stopped))(stopped);
    }
    static void init_test_log(CkelvadorinclientDlg& d) { (d.*(&run_access::_init_test_log))(); }
    static void update_test_log(CkelvadorinclientDlg& d) { (d.*(&run_access::_update_test_log))(); }
};

// Accepts and holds every connection, reading and writing nothing, until
// the test lets some go: a session waiting to receive stays live until then
// and ends as a failure when its connection closes.
class holding_server : public kvtesting::loopback_server {
public:
    holding_server() { start(); }
    ~holding_server() override { stop(); }
    // Closes the n connections held longest (all of them for -1), on the
    // server's thread; returns at once.
    void release(int n = -1) {
        boost::asio::post(m_io, [this, n] {
            std::lock_guard<std::mutex> g(m_lock);
            int left = n;
            while (!m_conns.empty() && left != 0) {
                boost::system::error_code ec;
                m_conns.front()->sock.close(ec);
                m_conns.pop_front();
                if (left > 0) --left;
            }
        });
    }

protected:
    void on_accept(const conn_ptr&) override {}
};

// A plan for target port with the mode, its value and the concurrency.
test_project make_plan(uint16_t port, int32_t tmode, uint32_t tvalue, uint32_t concurrent) {
    test_project pj;
    pj.basic.name = "run";
    pj.basic.ctime = "2026-01-01 00:00:00";
    pj.basic.mtime = "2026-01-01 00:00:00";
    pj.service.ipaddr = "127.0.0.1";
    pj.service.port = port;
    pj.option.protocol = kelvadorin::protocol_tcp;
    pj.option.concurrent = concurrent;
    pj.option.tmode = tmode;
    pj.option.tvalue = tvalue;
    return pj;
}

// One step that waits for a byte: against a holding server the session
// stays live until its connection is let go.
test_project holding_plan(uint16_t port, int32_t tmode, uint32_t tvalue, uint32_t concurrent) {
    test_project pj = make_plan(port, tmode, tvalue, concurrent);
    kelvadorin::dataflow_item recv;
    recv.name = "wait";
    recv.action = kelvadorin::action_receive;
    recv.recv_mode = kelvadorin::recv_fixed;
    recv.recv_len = 1;
    pj.dataflow.push_back(recv);
    return pj;
}

uint32_t live() { return util_netsrv::service_session_count(g_tcp_service_id, 2); }
bool running() { return util_netsrv::service_is_running(g_tcp_service_id); }

class run_test : public kvclienttest::main_dialog_test {
protected:
    // Opens the dialog; its set-up has stored the window handle the
    // notification goes to and made the seventeen rows.
    bool open_run() { return open(); }

    // Starts a test of pj as the run command does once the plan's fields
    // have passed their checks.
    void start(const test_project& pj) {
        m_dlg->m_project = pj;
        ASSERT_EQ(run_access::test_start(*m_dlg), 0);
        run_access::set_test_stopped(*m_dlg, false);
        ASSERT_TRUE(running());
        own_the_timer();
    }
    // The test timer ticks every second; from here on it ticks only when
    // the test fires it, so that a slow test sees no tick of its own.
    void own_the_timer() {
        ASSERT_TRUE(seam::timer_is_set(*m_dlg, k_timer));
        EXPECT_EQ(seam::timer_elapse(*m_dlg, k_timer), 1000u);
        m_dlg->SetTimer(k_timer, 3600 * 1000);
    }

    // Moves both clocks on and fires the test timer.
    void tick(uint32_t seconds = 1) {
        m_clocks->advance(seconds);
        ASSERT_TRUE(seam::fire_timer(*m_dlg, k_timer));
    }

    bool wait(const std::function<bool()>& cond) { return seam::pump_until(cond, k_deadline_ms); }
    // Waits until the test has counted ended sessions and no session is
    // live any more (a counted session is live until it is released).
    ::testing::AssertionResult wait_ended(uint32_t succeeded, uint32_t failed, uint32_t live_now = 0) {
        if (wait([&] {
                return m_dlg->m_test_log.succeeded.load() == succeeded &&
                       m_dlg->m_test_log.failed.load() == failed && live() == live_now;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "succeeded " << m_dlg->m_test_log.succeeded.load() << ", failed "
                                             << m_dlg->m_test_log.failed.load() << ", live " << live();
    }

    std::string cell(int r) { return seam::list_cell(ctl(IDC_LST_TESTLOG), r, 2); }
    // Rows 11 to 14: completed, succeeded, failed and the success rate.
    void expect_outcome(const char* completed, const char* succeeded, const char* failed, const char* rate) {
        EXPECT_EQ(cell(row_completed), completed);
        EXPECT_EQ(cell(row_succeeded), succeeded);
        EXPECT_EQ(cell(row_failed), failed);
        EXPECT_EQ(cell(row_rate), rate);
    }
    std::vector<std::string> cells() {
        std::vector<std::string> out;
        for (int r = 0; r < row_count; ++r) out.push_back(cell(r));
        return out;
    }

    // Every child of the dialog that the run leaves alone.
    static bool stays_enabled(int id) {
        static const int ids[] = {IDC_LINK_WEBSITE, IDC_LINK_VERSION, IDC_GRP_TESTLOG, IDC_LST_TESTLOG,
                                  IDC_BTN_ABOUT,    IDC_BTN_TESTPJ,   IDC_BTN_EXIT};
        return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
    }
    // The children whose enabled state is not want (described by id).
    std::vector<int> children_not(bool want_plan_controls) {
        std::vector<int> wrong;
        for (CWnd* c = m_dlg->GetWindow(GW_CHILD); c; c = c->GetNextWindow(GW_HWNDNEXT)) {
            const bool want = stays_enabled(c->GetDlgCtrlID()) || want_plan_controls;
            if (seam::enabled(*c) != want) wrong.push_back(c->GetDlgCtrlID());
        }
        return wrong;
    }

    // A plan that sends 1000 bytes of a file and receives them back,
    // verified against the same file.
    test_project echo_plan(uint16_t port, int32_t tmode, uint32_t tvalue, uint32_t concurrent) {
        const std::string data = m_dir.file("data.bin");
        std::string bytes;
        for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(kvtesting::pattern_byte(i)));
        EXPECT_TRUE(kvtesting::write_all(data, bytes));
        test_project pj = make_plan(port, tmode, tvalue, concurrent);
        kelvadorin::dataflow_item send;
        send.name = "send";
        send.action = kelvadorin::action_send;
        send.send_len = 1000;
        send.send_file = data;
        kelvadorin::dataflow_item recv;
        recv.name = "recv";
        recv.action = kelvadorin::action_receive;
        recv.recv_mode = kelvadorin::recv_fixed;
        recv.recv_len = 1000;
        recv.recv_vryfile = data;
        recv.recv_vrylen = 1000;
        recv.recv_vryoff = 0;
        pj.dataflow = {send, recv};
        return pj;
    }
    // The debug log as written so far (plain text in the fixture).
    std::string log_text() { return kvtesting::read_all(m_dir.file("client.log")); }
};

// Fixed time, one minute, ten at once: ten open at the start, every tick
// tops the live sessions back up to ten, from the 60th second on none is
// added, and the test stops at the first tick that finds none live.
TEST_F(run_test, fixed_time_keeps_the_concurrency_for_the_minute_then_stops_when_none_is_live) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_time, 1, 10));
    EXPECT_EQ(live(), 10u);
    ASSERT_TRUE(wait([&] { return srv.accepted() == 10; }));

    srv.release(4);
    ASSERT_TRUE(wait_ended(0, 4, 6));
    tick();
    EXPECT_EQ(live(), 10u);
    EXPECT_EQ(cell(row_live), "10");

    srv.release(3);
    ASSERT_TRUE(wait_ended(0, 7, 7));
    tick(58);  // 59 s: still within the minute
    EXPECT_EQ(live(), 10u);
    ASSERT_TRUE(wait([&] { return srv.accepted() == 17; }));

    srv.release(5);
    ASSERT_TRUE(wait_ended(0, 12, 5));
    tick();  // 60 s: the minute is up
    EXPECT_EQ(live(), 5u);
    EXPECT_TRUE(running());
    EXPECT_TRUE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_EQ(cell(row_elapsed), "1 分 0 秒");

    srv.release();
    ASSERT_TRUE(wait_ended(0, 17, 0));
    EXPECT_TRUE(running());
    tick();
    EXPECT_FALSE(running());
    EXPECT_FALSE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_EQ(srv.accepted(), 17u);
    EXPECT_EQ(cell(row_completed), "17");
    EXPECT_EQ(cell(row_failed), "17");
}

// Fixed count 5 at ten at once: exactly five sessions, ever.
TEST_F(run_test, fixed_count_opens_no_more_sessions_than_the_count) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_count, 5, 10));
    EXPECT_EQ(live(), 5u);
    ASSERT_TRUE(wait([&] { return srv.accepted() == 5; }));
    tick();
    EXPECT_EQ(live(), 5u);

    srv.release(2);
    ASSERT_TRUE(wait_ended(0, 2, 3));
    tick();
    EXPECT_EQ(live(), 3u);
    EXPECT_TRUE(running());

    srv.release();
    ASSERT_TRUE(wait_ended(0, 5, 0));
    tick();
    EXPECT_FALSE(running());
    EXPECT_FALSE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_EQ(srv.accepted(), 5u);
    EXPECT_EQ(cell(row_completed), "5");
}

// Sessions that fail are replaced at the next tick, up to the count: 12 at
// five at once against a refusing port ends with exactly 12 failures.
TEST_F(run_test, failed_sessions_are_topped_up_until_the_count) {
    ASSERT_TRUE(open_run());
    kvtesting::refusing_port refusing;
    start(make_plan(refusing.port(), kelvadorin::tmode_fixed_count, 12, 5));
    ASSERT_TRUE(wait_ended(0, 5));
    tick();
    ASSERT_TRUE(wait_ended(0, 10));
    tick();  // two more, not five
    ASSERT_TRUE(wait_ended(0, 12));
    EXPECT_TRUE(running());
    tick();
    EXPECT_FALSE(running());
    EXPECT_EQ(m_dlg->m_test_log.failed.load(), 12u);
    expect_outcome("12", "0", "12", "0.00 %");
}

// A plan whose protocol is not TCP opens nothing at the start; the timer
// still tops up, in either mode.
TEST_F(run_test, another_protocol_opens_nothing_at_the_start_and_the_timer_tops_up) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    for (int32_t tmode : {kelvadorin::tmode_fixed_time, kelvadorin::tmode_fixed_count}) {
        SCOPED_TRACE(tmode);
        test_project pj = holding_plan(srv.port(), tmode, 5, 3);
        pj.option.protocol = 1;
        start(pj);
        EXPECT_EQ(live(), 0u);
        EXPECT_EQ(cell(row_protocol), "未知");
        tick();
        EXPECT_EQ(live(), 3u);
        m_dlg->SendMessage(WM_COMMAND, ID_TESTPJ_STOP);
        EXPECT_FALSE(running());
    }
    EXPECT_TRUE(wait([&] { return srv.accepted() == 6; }));
}

// A tick whose session cannot be opened logs, skips the refresh and leaves
// the test running.
TEST_F(run_test, a_tick_without_a_session_logs_and_the_test_goes_on) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_count, 10, 2));
    ASSERT_TRUE(wait([&] { return srv.accepted() == 2; }));
    srv.release();
    ASSERT_TRUE(wait_ended(0, 2));
    // The registry gives no session once the service is gone behind the
    // dialog's back.
    util_netsrv::service_stop(g_tcp_service_id);
    const std::string shown_update = cell(row_update);
    const std::string shown_elapsed = cell(row_elapsed);
    tick(5);
    EXPECT_EQ(cell(row_update), shown_update);
    EXPECT_EQ(cell(row_elapsed), shown_elapsed);
    EXPECT_TRUE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_FALSE(seam::enabled(ctl(IDC_LST_DATAFLOW)));
    const std::string log = log_text();
    EXPECT_NE(log.find("veknetsrv::create_async_request failed"), std::string::npos) << log;
    EXPECT_NE(log.find("CkelvadorinclientDlg::OnTimer failed"), std::string::npos) << log;
}

// The row texts for chosen record states, one refresh each.
TEST_F(run_test, rows_show_durations_rates_and_counts) {
    ASSERT_TRUE(open_run());
    const uint64_t ms = 1000 * 1000;
    struct row_case {
        const char* what;
        std::function<void(TestLogRecord&)> set;
        int row;
        std::string text;
    };
    auto elapsed = [this](int64_t s) {
        return [this, s](TestLogRecord& r) { r.start_steady_ms = m_clocks->steady_ms - s * 1000; };
    };
    auto successes = [](std::vector<uint64_t> times, uint32_t failures) {
        return [times, failures](TestLogRecord& r) {
            for (uint64_t t : times) r.add_success(t);
            for (uint32_t i = 0; i < failures; ++i) r.add_failure();
        };
    };
    const std::vector<row_case> cases = {
        {"59 s", elapsed(59), row_elapsed, "59 秒"},
        {"75 s", elapsed(75), row_elapsed, "1 分 15 秒"},
        {"3725 s", elapsed(3725), row_elapsed, "1 时 2 分 5 秒"},
        {"61234 ms", successes({61234 * ms}, 0), row_min, "1 分 1 秒 234 毫秒"},
        {"1000 ms", successes({1000 * ms}, 0), row_max, "1 秒 0 毫秒"},
        {"999 ms", successes({999 * ms + 999999}, 0), row_min, "999 毫秒"},
        {"an hour", successes({3725001 * ms}, 0), row_max, "1 时 2 分 5 秒 1 毫秒"},
        {"shortest", successes({3000 * ms, 1000 * ms, 2000 * ms}, 0), row_min, "1 秒 0 毫秒"},
        {"longest", successes({3000 * ms, 1000 * ms, 2000 * ms}, 0), row_max, "3 秒 0 毫秒"},
        {"average", successes({3000 * ms, 1000 * ms}, 1), row_average, "2 秒 0 毫秒"},
        {"2 of 3", successes({ms, ms}, 1), row_rate, "66.67 %"},
        {"2 of 3 completed", successes({ms, ms}, 1), row_completed, "3"},
        {"all succeeded", successes({ms}, 0), row_rate, "100.00 %"},
        {"all failed: rate", successes({}, 3), row_rate, "0.00 %"},
        {"all failed: shortest", successes({}, 3), row_min, "0 毫秒"},
        {"all failed: longest", successes({}, 3), row_max, "0 毫秒"},
        {"all failed: average", successes({}, 3), row_average, "0 毫秒"},
        {"none yet: completed", successes({}, 0), row_completed, "0"},
        {"none yet: succeeded", successes({}, 0), row_succeeded, "0"},
        {"none yet: failed", successes({}, 0), row_failed, "0"},
        {"none yet: rate", successes({}, 0), row_rate, "0.00 %"},
        {"none yet: average", successes({}, 0), row_average, "0 毫秒"},
        {"no session live", successes({}, 0), row_live, "0"},
    };
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_access::init_test_log(*m_dlg);
        m_dlg->m_test_log.start_steady_ms = m_clocks->steady_ms;
        c.set(m_dlg->m_test_log);
        run_access::update_test_log(*m_dlg);
        EXPECT_EQ(cell(c.row), c.text);
    }
}

// Rows 1 to 8 show the plan and the calendar times; row 9 the steady
// clock's elapsed time, which a step of the calendar clock does not move.
TEST_F(run_test, rows_show_the_plan_and_the_times) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    test_project pj = holding_plan(srv.port(), kelvadorin::tmode_fixed_count, 7, 2);
    start(pj);
    std::string start_text;
    ASSERT_EQ(vekcppbase::vekdatetime::to_string(3, m_clocks->calendar_s, start_text), 0);
    EXPECT_EQ(cell(row_tmode), "固定次数");
    EXPECT_EQ(cell(row_tvalue), "7");
    EXPECT_EQ(cell(row_ipaddr), "127.0.0.1");
    EXPECT_EQ(cell(row_port), std::to_string(srv.port()));
    EXPECT_EQ(cell(row_protocol), "TCP");
    EXPECT_EQ(cell(row_concurrent), "2");
    EXPECT_EQ(cell(row_start), start_text);
    EXPECT_EQ(cell(row_update), start_text);
    EXPECT_EQ(cell(row_elapsed), "0 秒");
    EXPECT_EQ(cell(row_live), "2");

    // The system's calendar is set back a day: the texts follow it, the
    // elapsed time does not.
    m_clocks->calendar_s -= 86400;
    tick(75);
    std::string update_text;
    ASSERT_EQ(vekcppbase::vekdatetime::to_string(3, m_clocks->calendar_s, update_text), 0);
    EXPECT_EQ(cell(row_start), start_text);
    EXPECT_EQ(cell(row_update), update_text);
    EXPECT_EQ(cell(row_elapsed), "1 分 15 秒");
    m_dlg->SendMessage(WM_COMMAND, ID_TESTPJ_STOP);

    // A fixed-time plan shows its mode.
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_time, 1, 1));
    EXPECT_EQ(cell(row_tmode), "固定时间（分钟）");
    EXPECT_EQ(cell(row_tvalue), "1");
    m_dlg->SendMessage(WM_COMMAND, ID_TESTPJ_STOP);
}

// The fold of shortest and longest time loses no extreme when several
// workers end sessions at the same moment: in every round the threads,
// released together, add their times, and the round's extremes must stand.
TEST(test_log_record, concurrent_successes_lose_no_shortest_or_longest_time) {
    const int threads = 8;
    const int rounds = 1000;
    const int per_thread = 16;
    const int all = threads * per_thread;
    TestLogRecord r;
    std::atomic<int> round{-1};  // the round the threads may run
    std::atomic<int> done{0};    // threads finished with the current round
    std::vector<std::thread> workers;
    for (int k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            for (int n = 0; n < rounds; ++n) {
                while (round.load() < n) std::this_thread::yield();
                // Each thread adds every threads-th time, falling in even
                // rounds and rising in odd ones, so that the threads keep
                // racing to lower the minimum or to raise the maximum.
                for (int j = 0; j < per_thread; ++j) {
                    const int i = n % 2 ? j : per_thread - 1 - j;
                    r.add_success(static_cast<uint64_t>(i * threads + k + 1) * 1000);
                }
                done.fetch_add(1);
            }
        });
    }
    for (int n = 0; n < rounds; ++n) {
        r.reset();
        done = 0;
        round = n;
        while (done.load() < threads) std::this_thread::yield();
        EXPECT_EQ(r.min_time.load(), 1000u) << "round " << n;
        EXPECT_EQ(r.max_time.load(), static_cast<uint64_t>(all) * 1000) << "round " << n;
        EXPECT_EQ(r.total_time.load(), static_cast<uint64_t>(all * (all + 1) / 2) * 1000);
        EXPECT_EQ(r.succeeded.load(), static_cast<uint32_t>(all));
        if (::testing::Test::HasFailure()) break;
    }
    round = rounds;
    for (std::thread& w : workers) w.join();
}

// The notification a worker sends refreshes the rows; other codes do not.
TEST_F(run_test, the_window_notification_refreshes_the_rows) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_count, 10, 1));
    m_dlg->m_test_log.add_success(5 * 1000 * 1000);
    m_clocks->advance(3);
    auto notify = [this](uint32_t code) {
        std::atomic<int> result{-1};
        std::thread worker([&] { result = kelvadorin::notify_main_window(code, 0); });
        EXPECT_TRUE(wait([&] { return result.load() != -1; }));
        worker.join();
        return result.load();
    };
    notify(2);
    EXPECT_EQ(cell(row_elapsed), "0 秒");
    EXPECT_EQ(cell(row_succeeded), "0");
    notify(1);
    EXPECT_EQ(cell(row_elapsed), "3 秒");
    EXPECT_EQ(cell(row_succeeded), "1");
    EXPECT_EQ(cell(row_min), "5 毫秒");
}

// Stopping with sessions in flight: they appear in no count, the timer is
// gone and the controls are usable again. The rows are read once more as
// the run's final state: no session is live any more, and sessions counted
// since the last refresh (their notifications not yet answered) are in the
// counts. Nothing changes them afterwards.
TEST_F(run_test, stop_drops_the_sessions_in_flight_and_shows_the_final_state) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_count, 10, 4));
    ASSERT_TRUE(wait([&] { return srv.accepted() == 4; }));
    srv.release(1);
    ASSERT_TRUE(wait_ended(0, 1, 3));
    tick();
    ASSERT_EQ(live(), 4u);
    EXPECT_TRUE(children_not(false).empty());
    std::vector<std::string> shown = cells();
    EXPECT_EQ(shown[row_live], "4");
    // Two more end while the window does not refresh.
    srv.release(2);
    ASSERT_TRUE(kvtesting::wait_until([&] { return m_dlg->m_test_log.failed.load() == 3 && live() == 2; }));
    EXPECT_EQ(cells(), shown);

    m_dlg->SendMessage(WM_COMMAND, ID_TESTPJ_STOP);
    EXPECT_FALSE(running());
    EXPECT_FALSE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_TRUE(children_not(true).empty());
    shown[row_live] = "0";
    shown[row_completed] = "3";
    shown[row_failed] = "3";
    EXPECT_EQ(cells(), shown);
    srv.release();
    seam::pump();
    EXPECT_EQ(m_dlg->m_test_log.failed.load(), 3u);
    EXPECT_EQ(m_dlg->m_test_log.succeeded.load(), 0u);
    EXPECT_EQ(cells(), shown);
}

// A stop while the workers end sessions and notify the window, which does
// not answer them during the stop: the workers are let go by the
// notification's time-out, the stop returns, and nothing of the test is
// left to arrive afterwards.
TEST_F(run_test, a_stop_while_workers_notify_the_window_returns) {
    ASSERT_TRUE(open_run());
    kvtesting::echo_server echo;
    start(echo_plan(echo.port(), kelvadorin::tmode_fixed_time, 1, 10));
    // No pumping: the notifications wait for the window.
    ASSERT_TRUE(kvtesting::wait_until([&] { return m_dlg->m_test_log.succeeded.load() >= 3; }));
    m_dlg->SendMessage(WM_COMMAND, ID_TESTPJ_STOP);
    EXPECT_FALSE(running());
    const uint32_t succeeded = m_dlg->m_test_log.succeeded.load();
    EXPECT_EQ(m_dlg->m_test_log.failed.load(), 0u);
    const std::vector<std::string> shown = cells();
    seam::pump();
    EXPECT_EQ(m_dlg->m_test_log.succeeded.load(), succeeded);
    EXPECT_EQ(cells(), shown);
}

// The plan controls and the data-flow list are disabled while a test runs;
// the links, the statistics, about, the plan menu and exit stay usable.
TEST_F(run_test, plan_controls_are_disabled_while_running) {
    ASSERT_TRUE(open_run());
    EXPECT_TRUE(children_not(true).empty());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_time, 1, 1));
    EXPECT_TRUE(children_not(false).empty()) << ::testing::PrintToString(children_not(false));
    EXPECT_FALSE(seam::enabled(ctl(IDC_LST_DATAFLOW)));
    m_dlg->SendMessage(WM_COMMAND, ID_TESTPJ_STOP);
    EXPECT_TRUE(children_not(true).empty()) << ::testing::PrintToString(children_not(true));
}

// A start that fails stops the test again and gives the controls back.
TEST_F(run_test, a_start_that_fails_is_undone) {
    ASSERT_TRUE(open_run());
    // The service runs already, so the start cannot start it.
    ASSERT_EQ(util_netsrv::service_start(g_tcp_service_id, vekcppnet::session_callback()), 0);
    m_dlg->m_project = holding_plan(1, kelvadorin::tmode_fixed_time, 1, 1);
    EXPECT_EQ(run_access::test_start(*m_dlg), -1);
    EXPECT_FALSE(running());
    EXPECT_FALSE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_TRUE(children_not(true).empty());
    vekcppbase::vekdbglog::instance()->flush();
    EXPECT_NE(log_text().find("util_netsrv::service_start failed"), std::string::npos);
}

// Closing while a test runs asks the running question; No keeps both the
// dialog and the test, Yes stops the test and ends the dialog. Once the
// dialog object is gone, the sessions that were in flight call nothing.
TEST_F(run_test, closing_while_running_asks_and_stops_the_test) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_time, 1, 4));
    ASSERT_TRUE(wait([&] { return srv.accepted() == 4; }));

    seam::answer_message_box(IDNO);
    seam::close_box(*m_dlg);
    ASSERT_EQ(seam::message_boxes().size(), 1u);
    EXPECT_EQ(seam::message_boxes()[0].text, k_ask_exit_running);
    EXPECT_EQ(seam::message_boxes()[0].type, k_question);
    EXPECT_TRUE(running());
    EXPECT_TRUE(seam::visible(*m_dlg));

    seam::answer_message_box(IDYES);
    seam::close_box(*m_dlg);
    ASSERT_EQ(seam::message_boxes().size(), 2u);
    EXPECT_EQ(seam::message_boxes()[1].text, k_ask_exit_running);
    EXPECT_FALSE(running());
    EXPECT_FALSE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_FALSE(seam::visible(*m_dlg));

    close();
    EXPECT_FALSE(running());
    EXPECT_FALSE(util_netsrv::service_is_running(g_http_service_id));
    srv.release();
    EXPECT_TRUE(kvtesting::wait_until([&] { return live() == 0; }));
}

// A dialog that ends without its close command (its window destroyed, the
// object deleted) stops the test first: sessions let go afterwards never
// reach the deleted dialog (the address sanitizer would see it).
TEST_F(run_test, a_dialog_destroyed_while_running_is_never_called_back) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_time, 1, 4));
    ASSERT_TRUE(wait([&] { return srv.accepted() == 4; }));
    close();
    EXPECT_FALSE(running());
    srv.release();
    EXPECT_TRUE(kvtesting::wait_until([&] { return live() == 0; }));
}

// Closing while idle asks the plain question; Yes still runs the stop.
TEST_F(run_test, closing_while_idle_asks_and_still_stops) {
    ASSERT_TRUE(open_run());
    seam::answer_message_box(IDNO);
    seam::close_box(*m_dlg);
    ASSERT_EQ(seam::message_boxes().size(), 1u);
    EXPECT_EQ(seam::message_boxes()[0].text, k_ask_exit);
    EXPECT_EQ(seam::message_boxes()[0].type, k_question);
    EXPECT_TRUE(seam::visible(*m_dlg));

    // The stop gives the data-flow list back: disabled here, it shows that
    // the stop ran.
    ctl(IDC_LST_DATAFLOW).EnableWindow(FALSE);
    seam::answer_message_box(IDYES);
    seam::close_box(*m_dlg);
    ASSERT_EQ(seam::message_boxes().size(), 2u);
    EXPECT_EQ(seam::message_boxes()[1].text, k_ask_exit);
    EXPECT_TRUE(seam::enabled(ctl(IDC_LST_DATAFLOW)));
    EXPECT_FALSE(seam::visible(*m_dlg));
}

// The exit button is the close box: the same question, the same answers.
TEST_F(run_test, the_exit_button_asks_like_the_close_box) {
    ASSERT_TRUE(open_run());
    holding_server srv;
    start(holding_plan(srv.port(), kelvadorin::tmode_fixed_time, 1, 1));
    seam::answer_message_box(IDNO);
    seam::click(ctl(IDC_BTN_EXIT));
    ASSERT_EQ(seam::message_boxes().size(), 1u);
    EXPECT_EQ(seam::message_boxes()[0].text, k_ask_exit_running);
    EXPECT_EQ(seam::message_boxes()[0].type, k_question);
    EXPECT_TRUE(running());
    EXPECT_TRUE(seam::visible(*m_dlg));
    seam::answer_message_box(IDYES);
    seam::click(ctl(IDC_BTN_EXIT));
    EXPECT_FALSE(running());
    EXPECT_FALSE(seam::visible(*m_dlg));
}

// In the modal loop: Enter does nothing; Escape is the close command with
// its question; whatever ends the loop, both services have stopped when
// DoModal returns.
TEST_F(run_test, enter_does_nothing_and_escape_asks_to_close) {
    holding_server srv;
    kvclienttest::main_dialog dlg;
    std::shared_ptr<kvclienttest::manual_clocks> clocks = m_clocks;
    dialog_clocks c;
    c.calendar_s = [clocks] { return clocks->calendar_s; };
    c.steady_ms = [clocks] { return clocks->steady_ms; };
    dlg.set_clocks(c);
    bool hooked = false;
    seam::on_next_modal([&](CDialog&) {
        hooked = true;
        dlg.m_project = holding_plan(srv.port(), kelvadorin::tmode_fixed_time, 1, 2);
        ASSERT_EQ(run_access::test_start(dlg), 0);
        run_access::set_test_stopped(dlg, false);
        dlg.SetTimer(k_timer, 3600 * 1000);  // no tick of its own during the test

        seam::press_key(dlg, VK_RETURN);
        seam::pump();
        EXPECT_TRUE(seam::message_boxes().empty());
        EXPECT_TRUE(seam::visible(dlg));
        EXPECT_TRUE(running());

        seam::answer_message_box(IDNO);
        seam::press_key(dlg, VK_ESCAPE);
        seam::pump();
        ASSERT_EQ(seam::message_boxes().size(), 1u);
        EXPECT_EQ(seam::message_boxes()[0].text, k_ask_exit_running);
        EXPECT_TRUE(running());

        seam::answer_message_box(IDYES);
        seam::press_key(dlg, VK_ESCAPE);
    });
    dlg.DoModal();
    EXPECT_TRUE(hooked);
    EXPECT_EQ(seam::message_boxes().size(), 2u);
    EXPECT_FALSE(running());
    EXPECT_FALSE(util_netsrv::service_is_running(g_http_service_id));
}

// ---------------------------------------------------------------- real runs
// The run command from the plan menu, with the plan typed into the controls
// as the operator does it.
class real_run_test : public run_test {
protected:
    // Types pj's fields into the controls and keeps its steps as the
    // dialog's; then chooses Run from the plan menu.
    void run_from_menu(const test_project& pj) {
        m_dlg->m_project.dataflow = pj.dataflow;
        ctl(IDC_EDT_PJNAME).SetWindowText(pj.basic.name.c_str());
        ctl(IDC_IPADDR).SetWindowText(pj.service.ipaddr.c_str());
        ctl(IDC_EDT_PORT).SetWindowText(std::to_string(pj.service.port).c_str());
        ctl(IDC_EDT_CONCURRENT).SetWindowText(std::to_string(pj.option.concurrent).c_str());
        seam::choose_combo(ctl(IDC_CMB_TMODE), pj.option.tmode);
        ctl(IDC_EDT_TVALUE).SetWindowText(std::to_string(pj.option.tvalue).c_str());
        seam::choose_menu_command(ID_TESTPJ_RUN);
        seam::click(ctl(IDC_BTN_TESTPJ));
        // The chosen command reaches the dialog as a posted WM_COMMAND.
        seam::pump();
        if (running()) own_the_timer();
    }
    // A command of the plan menu, chosen with the mouse.
    void plan_command(UINT id) {
        seam::choose_menu_command(id);
        seam::click(ctl(IDC_BTN_TESTPJ));
        seam::pump();
    }
    // Ticks until the test has stopped; false when it does not within a
    // bounded number of ticks.
    bool tick_until_stopped(uint32_t succeeded, uint32_t failed) {
        for (int i = 0; i < 100 && running(); ++i) {
            // The sessions started by the last tick end on their own.
            if (!wait([&] {
                    const uint32_t ended = m_dlg->m_test_log.succeeded.load() + m_dlg->m_test_log.failed.load();
                    return live() == 0 && (ended > 0 || i > 0);
                }))
                return false;
            m_clocks->advance(1);
            seam::fire_timer(*m_dlg, k_timer);
        }
        return !running() && m_dlg->m_test_log.succeeded.load() == succeeded &&
               m_dlg->m_test_log.failed.load() == failed;
    }
    void SetUp() override {
        run_test::SetUp();
        ASSERT_TRUE(open_run());
    }
};

TEST_F(real_run_test, an_echo_run_counts_what_the_server_saw) {
    kvtesting::echo_server echo;
    run_from_menu(echo_plan(echo.port(), kelvadorin::tmode_fixed_count, 20, 5));
    ASSERT_TRUE(running());
    ASSERT_TRUE(tick_until_stopped(20, 0));
    EXPECT_EQ(echo.accepted(), 20u);
    EXPECT_EQ(echo.bytes_read(), 20u * 1000u);
    expect_outcome("20", "20", "0", "100.00 %");
    EXPECT_EQ(cell(row_live), "0");
    EXPECT_EQ(cell(row_tmode), "固定次数");
    EXPECT_EQ(cell(row_tvalue), "20");
    EXPECT_EQ(cell(row_port), std::to_string(echo.port()));
    EXPECT_EQ(cell(row_concurrent), "5");
    EXPECT_GT(m_dlg->m_test_log.min_time.load(), 0u);
    EXPECT_GE(m_dlg->m_test_log.max_time.load(), m_dlg->m_test_log.min_time.load());
    EXPECT_GE(m_dlg->m_test_log.total_time.load(), 20 * m_dlg->m_test_log.min_time.load());
    EXPECT_TRUE(children_not(true).empty());
}

TEST_F(real_run_test, a_run_against_a_resetting_server_counts_only_failures) {
    kvtesting::reset_server reset(0);
    run_from_menu(echo_plan(reset.port(), kelvadorin::tmode_fixed_count, 20, 5));
    ASSERT_TRUE(running());
    ASSERT_TRUE(tick_until_stopped(0, 20));
    EXPECT_EQ(reset.accepted(), 20u);
    expect_outcome("20", "0", "20", "0.00 %");
    EXPECT_EQ(cell(row_min), "0 毫秒");
    EXPECT_EQ(cell(row_max), "0 毫秒");
    EXPECT_EQ(cell(row_average), "0 毫秒");
}

// A plan opened from a file whose values equal the record's reset values
// (a protocol the list lacks leaves it without a selection, a mode value of
// 0) still shows them in rows 1 to 6 once it runs. (A port of 0, the other
// such value, is refused by Run: see below.)
TEST_F(real_run_test, rows_show_plan_values_equal_to_the_reset_values) {
    holding_server srv;
    struct plan_case {
        const char* what;
        std::function<void(test_project&)> change;
        int row;
        std::string text;
    };
    const std::vector<plan_case> cases = {
        {"protocol the list lacks", [](test_project& pj) { pj.option.protocol = 1; }, row_protocol, "未知"},
        {"mode value 0", [](test_project& pj) { pj.option.tvalue = 0; }, row_tvalue, "0"},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_project pj = holding_plan(srv.port(), kelvadorin::tmode_fixed_count, 3, 1);
        c.change(pj);
        const std::string path = m_dir.file("plan.kvmx");
        ASSERT_EQ(kelvadorin::util_test_project::save(path, pj), 0);
        seam::answer_file_dialog(path);
        plan_command(ID_TESTPJ_OPEN);
        ASSERT_EQ(m_dlg->m_project_path, path);
        plan_command(ID_TESTPJ_RUN);
        ASSERT_TRUE(running());
        EXPECT_EQ(cell(c.row), c.text);
        plan_command(ID_TESTPJ_STOP);
        EXPECT_FALSE(running());
    }
}

// A plan file of concurrency 0 or port 0 opens, so that it can be corrected,
// but neither runs (a fixed-count run of no session would never end; port 0
// names no service) nor saves.
TEST_F(real_run_test, a_plan_of_concurrency_0_or_port_0_opens_but_neither_runs_nor_saves) {
    kvtesting::echo_server echo;
    struct zero_case {
        const char* what;
        std::function<void(test_project&)> change;
        int field;
    };
    const std::vector<zero_case> cases = {
        {"concurrency 0", [](test_project& pj) { pj.option.concurrent = 0; }, IDC_EDT_CONCURRENT},
        {"port 0", [](test_project& pj) { pj.service.port = 0; }, IDC_EDT_PORT},
    };
    for (const zero_case& c : cases) {
        for (const uint32_t tmode : {kelvadorin::tmode_fixed_count, kelvadorin::tmode_fixed_time}) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(tmode));
            test_project pj = echo_plan(echo.port(), tmode, 3, 1);
            c.change(pj);
            const std::string path = m_dir.file("zero.kvmx");
            ASSERT_EQ(kelvadorin::util_test_project::save(path, pj), 0);
            const std::string saved = kvtesting::read_all(path);
            const size_t boxes = seam::message_boxes().size();
            seam::answer_file_dialog(path);
            plan_command(ID_TESTPJ_OPEN);
            ASSERT_EQ(seam::message_boxes().size(), boxes);
            ASSERT_EQ(m_dlg->m_project_path, path);
            EXPECT_EQ(seam::text(ctl(c.field)), "0");

            for (const UINT command : {ID_TESTPJ_RUN, ID_TESTPJ_SAVEAS}) {
                SCOPED_TRACE(command);
                const size_t before = seam::message_boxes().size();
                seam::answer_message_box(IDOK);
                plan_command(command);
                ASSERT_EQ(seam::message_boxes().size(), before + 1);
                EXPECT_EQ(seam::message_boxes().back().text, "网络测试选项有误，请重新输入！");
                EXPECT_EQ(seam::message_boxes().back().type, static_cast<UINT>(MB_ICONEXCLAMATION | MB_OK));
                EXPECT_FALSE(running());
                EXPECT_FALSE(seam::timer_is_set(*m_dlg, k_timer));
            }
            EXPECT_EQ(kvtesting::read_all(path), saved);
            EXPECT_EQ(echo.accepted(), 0u);
        }
    }
}

// A run that cannot start shows the generic error box and leaves the
// dialog idle.
TEST_F(real_run_test, a_run_that_cannot_start_shows_the_error_box) {
    // The services are gone, so the load-test service cannot start.
    util_netsrv::uninit();
    seam::answer_message_box(IDOK);
    run_from_menu(echo_plan(1, kelvadorin::tmode_fixed_count, 1, 1));
    ASSERT_EQ(seam::message_boxes().size(), 1u);
    EXPECT_EQ(seam::message_boxes()[0].text, "执行当前操作遇到不可预知的错误，请联系我们进行处理，感谢您的支持！");
    EXPECT_EQ(seam::message_boxes()[0].type, static_cast<UINT>(MB_ICONEXCLAMATION | MB_OK));
    EXPECT_FALSE(running());
    EXPECT_FALSE(seam::timer_is_set(*m_dlg, k_timer));
    EXPECT_TRUE(children_not(true).empty());
}

}  // namespace
