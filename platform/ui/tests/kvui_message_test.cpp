// The message core: threads, closed windows, timers, message boxes and
// modal dialogs.
#include <chrono>
#include <future>
#include <thread>

#include "platform/ui/tests/kvui_test_dialog.h"

namespace {

using namespace kvui_tests;
namespace seam = kvui::seam;

// A private message in the WM_APP range that only probe_dialog handles.
const UINT WM_PROBE = WM_APP + 1;

// A dialog that answers WM_PROBE with 42 and notes the thread it ran on.
class probe_dialog : public test_dialog {
public:
    std::thread::id ran_on;
    int probes = 0;
    std::string copied;

protected:
    LRESULT OnProbe(WPARAM wp, LPARAM) {
        ran_on = std::this_thread::get_id();
        ++probes;
        // Returns wParam + 41, so a send with wParam 1 yields 42 and shows that the argument
        // reached the handler.
        return static_cast<LRESULT>(wp) + 41;
    }
    afx_msg BOOL OnCopyData(CWnd* pWnd, COPYDATASTRUCT* cds) {
        // Copies exactly cbData bytes, so the sender need not include a terminator.
        copied.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        // The handler reports TRUE whatever the base class returns.
        return CDialogEx::OnCopyData(pWnd, cds) || TRUE;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(probe_dialog, test_dialog)
    ON_MESSAGE(WM_PROBE, &probe_dialog::OnProbe)
    ON_WM_COPYDATA()
END_MESSAGE_MAP()

class messages : public kvtesting::ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        register_resources();
        ASSERT_TRUE(seam::open_dialog(dlg));
    }
    probe_dialog dlg;
};

TEST_F(messages, a_send_from_another_thread_runs_on_the_user_interface_thread) {
    const HWND hwnd = dlg.GetSafeHwnd();
    // The worker's SendMessage blocks until the test thread dispatches it. Without the pump below,
    // the send would never be served.
    auto result = std::async(std::launch::async, [hwnd] { return ::SendMessage(hwnd, WM_PROBE, 1, 0); });
    ASSERT_TRUE(seam::pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    EXPECT_EQ(result.get(), 42);
    EXPECT_EQ(dlg.ran_on, std::this_thread::get_id());
}

TEST_F(messages, copy_data_from_a_worker_reaches_the_map) {
    const HWND hwnd = dlg.GetSafeHwnd();
    auto sent = std::async(std::launch::async, [hwnd] {
        char data[] = "stats";
        // cbData is 5: the bytes of "stats" without its terminator.
        COPYDATASTRUCT cds{1, 5, data};
        DWORD_PTR r = 0;
        return SendMessageTimeoutA(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 10000, &r);
    });
    ASSERT_TRUE(seam::pump_until([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    // A nonzero result from SendMessageTimeoutA means the send completed before the 10000 ms
    // timeout.
    EXPECT_NE(sent.get(), 0);
    EXPECT_EQ(dlg.copied, "stats");
}

TEST_F(messages, a_send_waiting_for_a_window_that_closes_is_dropped_and_released_at_once) {
    const HWND hwnd = dlg.GetSafeHwnd();
    auto queue = kvwin::thread_message_queue();
    auto result = std::async(std::launch::async, [hwnd] { return ::SendMessage(hwnd, WM_PROBE, 1, 0); });
    // The message waits in the user-interface thread's queue: close the
    // window before it runs.
    ASSERT_TRUE(queue->wait(10000));
    seam::close_dialog(dlg);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The released sender gets 0, and the later pump does not run the dropped message.
    EXPECT_EQ(result.get(), 0);
    seam::pump();
    EXPECT_EQ(dlg.probes, 0);
    EXPECT_EQ(dlg.GetSafeHwnd(), 0u);
}

TEST_F(messages, a_post_from_a_worker_runs_once_pumped) {
    const HWND hwnd = dlg.GetSafeHwnd();
    std::thread([hwnd] { EXPECT_TRUE(::PostMessage(hwnd, WM_PROBE, 1, 0)); }).join();
    // A post only queues the message; it runs on the next pump.
    EXPECT_EQ(dlg.probes, 0);
    seam::pump();
    EXPECT_EQ(dlg.probes, 1);
    EXPECT_EQ(dlg.ran_on, std::this_thread::get_id());
}

TEST_F(messages, bad_handles_and_closed_windows_drop_messages) {
    const HWND hwnd = dlg.GetSafeHwnd();
    // A handle value no window was given. Sends to it and to a null handle return 0, and posts to
    // it fail.
    const HWND unknown = hwnd + 100000;
    EXPECT_EQ(::SendMessage(unknown, WM_PROBE, 1, 0), 0);
    EXPECT_FALSE(::PostMessage(unknown, WM_PROBE, 1, 0));
    EXPECT_EQ(CWnd::FromHandle(unknown), nullptr);
    EXPECT_EQ(::SendMessage(0, WM_PROBE, 1, 0), 0);

    // Posted, then the dialog closes before the message is pumped.
    EXPECT_TRUE(dlg.PostMessage(WM_PROBE, 1, 0));
    seam::close_dialog(dlg);
    seam::pump();
    EXPECT_EQ(dlg.probes, 0);
    // The destroyed handle stays dead, from this thread and another.
    EXPECT_EQ(::SendMessage(hwnd, WM_PROBE, 1, 0), 0);
    EXPECT_FALSE(::PostMessage(hwnd, WM_PROBE, 1, 0));
    std::thread([hwnd] { EXPECT_EQ(::SendMessage(hwnd, WM_PROBE, 1, 0), 0); }).join();
    // Calls on the detached objects do nothing.
    dlg.m_edit.SetWindowText("gone");
    // After closing, the member objects have no window, so SetWindowText does nothing and the
    // length reads 0.
    EXPECT_EQ(dlg.m_edit.GetWindowTextLength(), 0);
    EXPECT_EQ(dlg.probes, 0);
}

TEST_F(messages, set_window_text_from_a_worker_is_applied_on_the_user_interface_thread) {
    std::thread([&] {
        dlg.m_button.SetWindowText("新文字");
        dlg.m_link.SetURL("https://example.invalid/new");
    }).join();
    // The worker's SetWindowText is deferred, so the old caption stays until the test thread
    // pumps.
    EXPECT_EQ(seam::text(dlg.m_button), "按钮");
    seam::pump();
    EXPECT_EQ(seam::text(dlg.m_button), "新文字");
    EXPECT_EQ(seam::link_url(dlg.m_link), "https://example.invalid/new");
    // A call for a window that goes before it is applied is dropped.
    std::thread([&] { dlg.m_button.SetWindowText("太迟"); }).join();
    seam::close_dialog(dlg);
    seam::pump();
    EXPECT_EQ(dlg.m_button.GetSafeHwnd(), 0u);
}

TEST_F(messages, a_timer_delivers_wm_timer_until_killed) {
    // SetTimer returns the requested id, 7.
    EXPECT_EQ(dlg.SetTimer(7, 10), 7u);
    EXPECT_TRUE(seam::timer_is_set(dlg, 7));
    EXPECT_EQ(seam::timer_elapse(dlg, 7), 10u);
    ASSERT_TRUE(seam::pump_until([&] { return !dlg.timers.empty(); }, 5000));
    EXPECT_EQ(dlg.timers.front(), 7u);
    EXPECT_TRUE(dlg.KillTimer(7));
    EXPECT_FALSE(dlg.KillTimer(7));
    EXPECT_FALSE(seam::timer_is_set(dlg, 7));
    const size_t seen = dlg.timers.size();
    // fire_timer returns false for a killed timer, and no WM_TIMER arrives even after pumping.
    EXPECT_FALSE(seam::fire_timer(dlg, 7));
    seam::pump();
    EXPECT_EQ(dlg.timers.size(), seen);

    dlg.SetTimer(1816, 1000);
    // For a live timer, fire_timer delivers WM_TIMER at once, without a pump.
    EXPECT_TRUE(seam::fire_timer(dlg, 1816));
    EXPECT_EQ(dlg.timers.back(), 1816u);
}

TEST_F(messages, a_message_box_takes_its_scripted_answer_and_is_recorded) {
    // The recorded caption comes from the string AFX_IDS_APP_TITLE.
    kvui::add_string(AFX_IDS_APP_TITLE, "测试程序");
    seam::answer_message_box(IDNO);
    EXPECT_EQ(AfxMessageBox("退出吗？", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2), IDNO);
    ASSERT_EQ(seam::message_boxes().size(), 1u);
    EXPECT_EQ(seam::message_boxes()[0].text, "退出吗？");
    EXPECT_EQ(seam::message_boxes()[0].caption, "测试程序");
    EXPECT_EQ(seam::message_boxes()[0].type, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
}

TEST_F(messages, a_message_box_without_an_answer_fails_the_test) {
    // With no scripted answer the box reports a failure. The test then expects IDCANCEL, the
    // second button, which MB_DEFBUTTON2 makes the default.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(AfxMessageBox("没有答案", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL),
                            "no scripted answer");
    seam::answer_message_box(IDYES);
    // IDYES is not a button of an MB_OK box, which is reported as a failure.
    EXPECT_NONFATAL_FAILURE(AfxMessageBox("只有确定"), "no button of the box");
}

TEST_F(messages, an_answer_never_asked_for_fails_the_test) {
    seam::answer_message_box(IDOK);
    // end_script complains about the queued IDOK that nothing asked for. begin_script then
    // restarts scripting with a reporter that turns each complaint into a test failure.
    EXPECT_NONFATAL_FAILURE(seam::end_script(), "never asked for");
    seam::begin_script([](const std::string& what) { ADD_FAILURE() << what; });
}

}  // namespace
