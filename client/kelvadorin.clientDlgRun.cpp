// The main dialog's test run: start and stop, the timer's stop and top-up
// rules, the end-of-session handler and the seventeen statistics rows.
#include "client/kelvadorin.clientDlg.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "client/kelvadorin.client.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "util/util_session_time.h"
#include "util/util_test_project.h"
#include "vekdatetime/vekdatetime.h"
#include "vekdbglog/vekdbglog.h"
#include "veknetsrv/veknetsrv.h"
#include "veksession/veksession.h"
#include "vekstring/vekstring.h"

using kelvadorin::util_netsrv;
using vekcppbase::vekdatetime;
using vekcppbase::vekdbglog;
using vekcppbase::vekstring;

using namespace kvclient;

namespace {

const UINT_PTR k_test_timer = 1816;
const UINT k_test_timer_ms = 1000;
// The notification code that makes the dialog refresh its statistics.
const ULONG_PTR k_refresh_code = 1;
// Client sessions in the transport's live counts.
const uint32_t k_client_sessions = 2;
const char* const k_test_bsid = "0x01-0x00-c";

const char* const k_ask_exit_running = "当前测试服务正在运行中，您确认要终止测试服务并退出软件吗？";
const char* const k_ask_exit = "您确认要退出软件吗？";

// Controls that stay usable while a test runs: the two links, the
// statistics with its group box, the about button, the plan menu (it offers
// Stop) and the exit button.
const int k_always_enabled[] = {IDC_LINK_WEBSITE, IDC_LINK_VERSION, IDC_GRP_TESTLOG, IDC_LST_TESTLOG,
                                IDC_BTN_ABOUT,    IDC_BTN_TESTPJ,   IDC_BTN_EXIT};

// The statistics rows' names, in the order of test_log_row.
const char* const k_row_names[] = {
    "测试模式",      "测试模式值",   "测试服务地址", "测试服务端口号", "测试协议",     "测试并发数量",
    "测试开始时间",  "最近更新时间", "测试用时",     "当前连接数",     "测试完成次数", "测试成功次数",
    "测试失败次数",  "测试成功率",   "业务最短用时", "业务最长用时",   "业务平均用时",
};
static_assert(sizeof(k_row_names) / sizeof(k_row_names[0]) == row_count, "one name per row");
const int k_value_column = 2;

void flush_log() {
    if (vekdbglog::is_enabled()) vekdbglog::instance()->flush();
}

uint32_t live_sessions() { return util_netsrv::service_session_count(g_tcp_service_id, k_client_sessions); }

// Elapsed seconds as row 9 shows them.
std::string elapsed_text(uint32_t d) {
    if (d < 60) return vekstring::format("%u 秒", d);
    if (d < 3600) return vekstring::format("%u 分 %u 秒", d / 60, d % 60);
    return vekstring::format("%u 时 %u 分 %u 秒", d / 3600, (d / 60) % 60, d % 60);
}

// A session time in nanoseconds as rows 15 to 17 show it, to the
// millisecond.
std::string business_text(uint64_t ns) {
    const uint64_t ms = ns / 1000 / 1000;
    const unsigned milli = static_cast<unsigned>(ms % 1000);
    const unsigned sec = static_cast<unsigned>((ms / 1000) % 60);
    if (ms < 1000) return vekstring::format("%u 毫秒", milli);
    if (ms < 60000) return vekstring::format("%u 秒 %u 毫秒", static_cast<unsigned>(ms / 1000), milli);
    if (ms < 3600000)
        return vekstring::format("%u 分 %u 秒 %u 毫秒", static_cast<unsigned>(ms / 60000), sec, milli);
    return vekstring::format("%" PRIu64 " 时 %u 分 %u 秒 %u 毫秒", ms / 3600000,
                             static_cast<unsigned>((ms / 60000) % 60), sec, milli);
}

std::string rate_text(uint32_t succeeded, uint32_t failed) {
    if (succeeded == 0) return "0.00 %";
    return vekstring::format("%.2lf %%", succeeded * 100.0 / (static_cast<double>(succeeded) + failed));
}

}  // namespace

TestLogRecord::TestLogRecord() { reset(); }

void TestLogRecord::reset() {
    tmode = -1;
    tvalue = 0;
    ipaddr.clear();
    port = 0;
    protocol = -1;
    concurrent = 0;
    start_time = 0;
    update_time = 0;
    start_text.clear();
    update_text.clear();
    start_steady_ms = 0;
    succeeded = 0;
    failed = 0;
    min_time = 0;
    max_time = 0;
    total_time = 0;
}

void TestLogRecord::add_success(uint64_t t) {
    // The time first, then the count: a refresh that sees the success also
    // sees its time in the shortest and longest.
    kelvadorin::fold_session_time(min_time, max_time, total_time, t);
    succeeded.fetch_add(1);
}

void TestLogRecord::add_failure() { failed.fetch_add(1); }

void CkelvadorinclientDlg::OnTestpjRun() {
    static const char* const fn = "CkelvadorinclientDlg::OnTestpjRun";
    if (!_get_test_project()) return;
    if (_test_start() == 0) {
        _set_test_stopped(false);
        return;
    }
    VEK_LOG(fn, "this->_test_start failed");
    VEK_LOG(fn, "%s", fn);
    flush_log();
    AfxMessageBox(k_unexpected, MB_ICONEXCLAMATION | MB_OK);
}

void CkelvadorinclientDlg::OnTestpjStop() { _test_stop(); }

int CkelvadorinclientDlg::_test_start() {
    static const char* const fn = "CkelvadorinclientDlg::_test_start";
    _enable_test_project(false);
    // The session modules read the engine's plan without a lock: it is
    // written here, before the service's workers exist.
    kelvadorin::util_test_project::set_current_project(m_project);
    if (util_netsrv::service_start(g_tcp_service_id, vekcppnet::session_callback()) != 0) {
        VEK_LOG(fn, "util_netsrv::service_start failed");
        _test_stop();
        return -1;
    }
    _init_test_log();
    m_test_log.start_time = m_clocks.calendar_s();
    m_test_log.start_steady_ms = m_clocks.steady_ms();
    if (vekdatetime::to_string(k_datetime_layout, m_test_log.start_time, m_test_log.start_text) != 0) {
        VEK_LOG(fn, "vekdatetime::now failed");
        _test_stop();
        return -1;
    }
    if (m_project.option.protocol != kelvadorin::protocol_tcp) return 0;
    uint32_t first = 0;  // a mode other than the two opens none
    if (m_project.option.tmode == kelvadorin::tmode_fixed_time)
        first = m_project.option.concurrent;
    else if (m_project.option.tmode == kelvadorin::tmode_fixed_count)
        first = std::min(m_project.option.concurrent, m_project.option.tvalue);
    for (uint32_t i = 0; i < first; ++i) {
        if (!_open_test_session()) {
            VEK_LOG(fn, "veknetsrv::create_async_request failed");
            _test_stop();
            return -1;
        }
    }
    return 0;
}

vekcppnet::veksession* CkelvadorinclientDlg::_open_test_session() {
    return util_netsrv::instance()->create_async_request(
        m_project.service.ipaddr, m_project.service.port, g_tcp_service_id, k_test_bsid, "", 0, nullptr,
        false, false, vekcppnet::session_callback(), vekcppnet::session_callback(),
        [this](vekcppnet::veksession* parent_or_self, vekcppnet::veksession* session) {
            _on_test_session_end(parent_or_self, session);
        });
}

void CkelvadorinclientDlg::_test_stop() {
    const bool was_running = util_netsrv::service_is_running(g_tcp_service_id);
    // Returns once every worker has finished its event; a worker that is
    // sending the window notification meanwhile is let go by the
    // notification's time-out, since this thread cannot answer it now.
    util_netsrv::service_stop(g_tcp_service_id);
    // The rows stay as the run's final state: read once more now that no
    // session is left and no count can change, so the live row reads 0 and
    // the counts include every session that was counted.
    if (was_running) _update_test_log();
    _set_test_stopped(true);
    _enable_test_project(true);
}

void CkelvadorinclientDlg::_set_test_stopped(bool stopped) {
    if (stopped) {
        m_lst_dataflow.EnableWindow(TRUE);
        KillTimer(k_test_timer);
        return;
    }
    m_lst_dataflow.EnableWindow(FALSE);
    _update_test_log();
    SetTimer(k_test_timer, k_test_timer_ms, nullptr);
}

void CkelvadorinclientDlg::_enable_test_project(bool enable) {
    for (CWnd* child = GetWindow(GW_CHILD); child; child = child->GetNextWindow(GW_HWNDNEXT)) {
        const int id = child->GetDlgCtrlID();
        bool keep = false;
        for (int always : k_always_enabled) keep = keep || id == always;
        if (!keep) child->EnableWindow(enable ? TRUE : FALSE);
    }
}

void CkelvadorinclientDlg::_init_test_log() {
    m_lst_testlog.DeleteAllItems();
    for (int i = 0; i < row_count; ++i) {
        const int row = m_lst_testlog.InsertItem(i, vekstring::format("%u", static_cast<unsigned>(i + 1)).c_str());
        m_lst_testlog.SetItemText(row, 1, k_row_names[i]);
        m_lst_testlog.SetItemText(row, k_value_column, "");
    }
    m_test_log.reset();
}

void CkelvadorinclientDlg::_update_test_log() {
    static const char* const fn = "CkelvadorinclientDlg::_update_test_log";
    TestLogRecord& r = m_test_log;
    CListCtrl& list = m_lst_testlog;
    auto cell = [&list](int row, const std::string& text) { list.SetItemText(row, k_value_column, text.c_str()); };

    // Rows 1 to 6: the plan's fields, rewritten only when they change, or
    // while the cell is still empty: a value equal to the copy's reset value
    // (a port of 0, a protocol the list lacks) is shown all the same.
    auto unshown = [&list](int row) { return list.GetItemText(row, k_value_column).IsEmpty(); };
    const kelvadorin::test_project_option& option = m_project.option;
    if (r.tmode != option.tmode || unshown(row_tmode)) {
        r.tmode = option.tmode;
        cell(row_tmode, r.tmode == kelvadorin::tmode_fixed_time    ? "固定时间（分钟）"
                        : r.tmode == kelvadorin::tmode_fixed_count ? "固定次数"
                                                                   : "");
    }
    if (r.tvalue != option.tvalue || unshown(row_tvalue)) {
        r.tvalue = option.tvalue;
        cell(row_tvalue, vekstring::format("%u", r.tvalue));
    }
    if (r.ipaddr != m_project.service.ipaddr || unshown(row_ipaddr)) {
        r.ipaddr = m_project.service.ipaddr;
        cell(row_ipaddr, r.ipaddr);
    }
    if (r.port != m_project.service.port || unshown(row_port)) {
        r.port = m_project.service.port;
        cell(row_port, vekstring::format("%u", static_cast<unsigned>(r.port)));
    }
    if (r.protocol != option.protocol || unshown(row_protocol)) {
        r.protocol = option.protocol;
        cell(row_protocol, r.protocol == kelvadorin::protocol_tcp ? "TCP" : "未知");
    }
    if (r.concurrent != option.concurrent || unshown(row_concurrent)) {
        r.concurrent = option.concurrent;
        cell(row_concurrent, vekstring::format("%u", r.concurrent));
    }

    if (list.GetItemText(row_start, k_value_column).IsEmpty()) cell(row_start, r.start_text);

    // The texts are calendar time; the elapsed time comes from the steady
    // clock, which a change of the system clock does not move.
    r.update_time = m_clocks.calendar_s();
    if (vekdatetime::to_string(k_datetime_layout, r.update_time, r.update_text) != 0) {
        VEK_LOG(fn, "vekdatetime::to_string failed");
        flush_log();
    }
    cell(row_update, r.update_text);
    const int64_t elapsed_ms = m_clocks.steady_ms() - r.start_steady_ms;
    cell(row_elapsed, elapsed_text(static_cast<uint32_t>(elapsed_ms > 0 ? elapsed_ms / 1000 : 0)));
    cell(row_live, vekstring::format("%u", live_sessions()));

    // Each count is read once, so the completed count is the sum of the two
    // shown beside it.
    const uint32_t succeeded = r.succeeded.load();
    const uint32_t failed = r.failed.load();
    const uint32_t completed = succeeded + failed;
    auto count = [&](int row, uint32_t value, uint32_t& shown) {
        if (value == shown && !list.GetItemText(row, k_value_column).IsEmpty()) return;
        shown = value;
        cell(row, vekstring::format("%u", value));
    };
    count(row_completed, completed, m_shown_completed);
    count(row_succeeded, succeeded, m_shown_succeeded);
    count(row_failed, failed, m_shown_failed);

    const uint32_t s = m_shown_succeeded;
    cell(row_rate, rate_text(s, m_shown_failed));
    cell(row_min, business_text(r.min_time.load()));
    cell(row_max, business_text(r.max_time.load()));
    cell(row_average, business_text(s == 0 ? 0 : r.total_time.load() / s));
}

void CkelvadorinclientDlg::_on_test_session_end(vekcppnet::veksession* parent_or_self,
                                                vekcppnet::veksession* session) {
    if (session->errcode() == 0)
        m_test_log.add_success(parent_or_self->end_time() - parent_or_self->start_time());
    else
        m_test_log.add_failure();
    // Waits at most 100 ms for the user-interface thread, and not at all
    // once the window is gone: a stop that waits for this worker is never
    // held up for longer.
    kelvadorin::notify_main_window(static_cast<uint32_t>(k_refresh_code), 0);
}

BOOL CkelvadorinclientDlg::OnCopyData(CWnd* pWnd, COPYDATASTRUCT* pCopyDataStruct) {
    if (pCopyDataStruct && pCopyDataStruct->dwData == k_refresh_code) _update_test_log();
    return CDialogEx::OnCopyData(pWnd, pCopyDataStruct);
}

void CkelvadorinclientDlg::OnTimer(UINT_PTR nIDEvent) {
    static const char* const fn = "CkelvadorinclientDlg::OnTimer";
    if (nIDEvent == k_test_timer) {
        const TestLogRecord& r = m_test_log;
        bool failed = false;
        auto open = [&] {
            if (_open_test_session()) return true;
            VEK_LOG(fn, "veknetsrv::create_async_request failed");
            failed = true;
            return false;
        };
        const uint32_t live = live_sessions();
        if (r.tmode == kelvadorin::tmode_fixed_time) {
            const int64_t elapsed_s = (m_clocks.steady_ms() - r.start_steady_ms) / 1000;
            if (elapsed_s >= static_cast<int64_t>(r.tvalue) * 60) {
                // Time is up: the live sessions finish, none is added.
                if (live == 0) _test_stop();
            } else {
                for (uint32_t i = live; i < r.concurrent && open(); ++i) {
                }
            }
        } else {
            const uint64_t ended = uint64_t(r.succeeded.load()) + r.failed.load();
            if (ended >= r.tvalue) {
                _test_stop();
            } else if (live < r.concurrent) {
                // A session counted but not yet released is still live, so
                // for a moment it counts twice and this tick adds one less.
                const uint64_t base = ended + live;
                for (uint32_t i = 0; i < r.concurrent - live && base + i < r.tvalue && open(); ++i) {
                }
            }
        }
        if (failed) {
            VEK_LOG(fn, "CkelvadorinclientDlg::OnTimer failed");
            flush_log();
        } else {
            _update_test_log();
        }
    }
    CDialogEx::OnTimer(nIDEvent);
}

void CkelvadorinclientDlg::OnBnClickedBtnExit() { SendMessage(WM_CLOSE); }

void CkelvadorinclientDlg::OnClose() {
    const char* question = util_netsrv::service_is_running(g_tcp_service_id) ? k_ask_exit_running : k_ask_exit;
    if (AfxMessageBox(question, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
    OnTestpjStop();
    // The base close would give the Cancel command, which here is the close
    // command again (Escape asks too): end the dialog as that command ends
    // it in the base.
    EndDialog(IDCANCEL);
}
