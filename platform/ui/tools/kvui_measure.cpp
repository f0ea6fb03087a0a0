// Measures the layer's costs offscreen (no pass or fail): building and
// showing a dialog of about 40 controls, and posting messages from another
// thread to the user-interface thread.
#include <QApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/ui/kvui.h"
#include "platform/ui/kvui_seam.h"

namespace {

using kvui::control_kind;
using kvui::dialog_item;
using clock_type = std::chrono::steady_clock;

// The template id: register_big stores the template under it, and every counting_dialog passes it
// to CDialogEx, so each dialog opened here is built from that one template.
const UINT k_big = 100;
// Each worker thread posts or sends this message to the open dialog, and the message map routes it
// to OnCount.
const UINT WM_COUNT = WM_APP + 1;

// Must run before any counting_dialog is opened, because the dialog is built from the template
// registered under k_big, and main reads that template back with find_dialog.
void register_big() {
    kvui::dialog_template t;
    t.id = k_big;
    t.caption = "测量";
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.cx = 591;
    t.cy = 305;
    // Each control that needs an id takes the next one, counting up from 1000; static texts and
    // group boxes all share -1.
    int id = 1000;
    // 40 controls in the mix of a main dialog: labels, edits with spins,
    // combos, an address field, two lists, buttons and links.
    for (int i = 0; i < 12; ++i) t.items.emplace_back(control_kind::static_text, -1, "标签文字：", 0, 10, 10 + i * 20, 45, 8);
    // Each edit comes just before its spin on the same row, with the spin at the edit's right
    // edge. UDS_AUTOBUDDY pairs a spin with the control before it, so the two must stay in this
    // order.
    for (int i = 0; i < 6; ++i) {
        t.items.emplace_back(control_kind::edit, id++, "100", WS_BORDER | WS_TABSTOP, 60, 10 + i * 20, 80, 14);
        t.items.emplace_back(control_kind::spin, id++, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY, 135, 10 + i * 20, 10, 14);
    }
    for (int i = 0; i < 4; ++i) t.items.emplace_back(control_kind::combo_box, id++, "", CBS_DROPDOWNLIST, 160, 10 + i * 20, 80, 60);
    t.items.emplace_back(control_kind::ip_address, id++, "127.0.0.1", WS_TABSTOP, 160, 90, 89, 15);
    t.items.emplace_back(control_kind::list_view, id++, "", LVS_REPORT | WS_BORDER, 260, 10, 150, 200);
    t.items.emplace_back(control_kind::list_view, id++, "", LVS_REPORT | WS_BORDER, 420, 10, 160, 200);
    for (int i = 0; i < 4; ++i) t.items.emplace_back(control_kind::push_button, id++, "按钮", WS_TABSTOP, 260 + i * 60, 280, 50, 14);
    t.items.emplace_back(control_kind::group_box, -1, "测试方案", 0, 5, 5, 250, 270);
    t.items.emplace_back(control_kind::group_box, -1, "测试记录", 0, 255, 5, 330, 270);
    t.items.emplace_back(control_kind::link, id++, "当前已经是最新版本", 0, 7, 284, 150, 14);
    t.items.emplace_back(control_kind::menu_button, id++, "测试方案管理", 0, 160, 284, 80, 14);
    t.items.emplace_back(control_kind::edit, id++, "", WS_BORDER | ES_READONLY, 160, 120, 80, 14);
    t.items.emplace_back(control_kind::edit, id++, "", WS_BORDER | ES_READONLY, 160, 140, 80, 14);
    kvui::add_dialog(t);
}

class counting_dialog : public CDialogEx {
public:
    counting_dialog() : CDialogEx(k_big) {}
    // Counts the WM_COUNT messages handled so far. The conditions given to pump_until in main read
    // it to know when every post has arrived.
    std::atomic<long> received{0};

protected:
    // Runs on the thread that pumps the dialog's messages and adds one for each WM_COUNT it
    // handles.
    LRESULT OnCount(WPARAM, LPARAM) {
        ++received;
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(counting_dialog, CDialogEx)
    ON_MESSAGE(WM_COUNT, &counting_dialog::OnCount)
END_MESSAGE_MAP()

double ms_since(clock_type::time_point t) {
    // Gives the elapsed time as fractional milliseconds; for example, 1500 µs gives 1.5.
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    // An overwrite flag of 0 keeps any QT_QPA_PLATFORM the caller already set; otherwise the
    // offscreen platform is used, so no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    register_big();
    const int dialogs = 50;
    {
        // The first build loads fonts and styles; it is reported apart.
        auto t0 = clock_type::now();
        counting_dialog first;
        kvui::seam::open_dialog(first);
        kvui::seam::pump();
        // Reports how many controls are in the registered template, read back from it.
        std::printf("first dialog (%d controls) built and shown: %.2f ms\n",
                    static_cast<int>(kvui::find_dialog(k_big)->items.size()), ms_since(t0));
        kvui::seam::close_dialog(first);
    }
    // Each pass builds, shows, pumps, closes and destroys one dialog when d leaves scope. The
    // total is then divided by dialogs; for example, 250 ms over 50 runs prints 5.00 ms each.
    auto t0 = clock_type::now();
    for (int i = 0; i < dialogs; ++i) {
        counting_dialog d;
        kvui::seam::open_dialog(d);
        kvui::seam::pump();
        kvui::seam::close_dialog(d);
    }
    std::printf("dialog built, shown, painted and destroyed: %.2f ms each (%d runs)\n", ms_since(t0) / dialogs, dialogs);

    // This dialog stays open for both cross-thread measurements, and its window handle is read
    // once for the worker threads.
    counting_dialog d;
    kvui::seam::open_dialog(d);
    const HWND hwnd = d.GetSafeHwnd();
    const long posts = 200000;
    double post_ms = 0;
    t0 = clock_type::now();
    // post_ms is written only by the worker and read only after join, so the worker's write is
    // finished before main reads it.
    std::thread worker([&] {
        auto w0 = clock_type::now();
        for (long i = 0; i < posts; ++i) ::PostMessage(hwnd, WM_COUNT, 0, 0);
        post_ms = ms_since(w0);
    });
    // The main thread pumps messages until all posts have been counted or the limit of 60000 runs
    // out; OnCount can run only while it pumps.
    kvui::seam::pump_until([&] { return d.received.load() == posts; }, 60000);
    worker.join();
    const double total_ms = ms_since(t0);
    // The first figure covers only the worker's posting. The second runs until the last message is
    // handled; for example, 200000 posts in 400 ms gives 2.000 µs each.
    std::printf("cross-thread post: %.3f us per post on the worker; %.3f us per message posted and delivered (%ld)\n",
                post_ms * 1000.0 / posts, total_ms * 1000.0 / posts, d.received.load());

    // Round trips: a worker's SendMessage waits for the user-interface thread.
    const long sends = 20000;
    // The sender sets done only after its last SendMessage returns. Each SendMessage waits for the
    // dialog's thread to handle it, so main must keep pumping until then.
    std::atomic<bool> done{false};
    t0 = clock_type::now();
    std::thread sender([&] {
        for (long i = 0; i < sends; ++i) ::SendMessage(hwnd, WM_COUNT, 0, 0);
        done = true;
    });
    kvui::seam::pump_until([&] { return done.load(); }, 60000);
    sender.join();
    std::printf("cross-thread send (round trip): %.3f us each (%ld)\n", ms_since(t0) * 1000.0 / sends, sends);
    kvui::seam::close_dialog(d);
    return 0;
}
