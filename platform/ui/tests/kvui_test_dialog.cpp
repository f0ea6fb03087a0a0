/*
 * Builds the shared test dialog's resources and implements the recording controls the tests read.
 * register_resources stores a dialog template with one control of each kind, an icon drawn at run
 * time and a popup menu. test_dialog then binds its members to those control ids in
 * DoDataExchange. probe_edit records each message with the control's current text through note()
 * before passing it on to the default processing. test_dialog logs every WM_COMMAND and WM_NOTIFY
 * in WindowProc before its message map dispatches them, and keeps lists and counters for timers,
 * shows, EN_CHANGE, right-clicks, IP fields and menu commands.
 */
#include "platform/ui/tests/kvui_test_dialog.h"

#include <QBuffer>
#include <QImage>

namespace kvui_tests {

using kvui::control_kind;
using kvui::dialog_item;

void register_resources() {
    // Later calls return here, so the icon, the template and the menu are added only on the first
    // call.
    if (kvui::find_dialog(k_test_dialog)) return;
    // A 16 x 16 icon of one colour.
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(QColor(40, 90, 200));
    // The icon is encoded to PNG in memory through QBuffer, and add_icon takes those bytes.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    kvui::add_icon(k_test_icon, reinterpret_cast<const unsigned char*>(png.constData()), png.size());
    kvui::dialog_template t;
    t.id = k_test_dialog;
    t.caption = "测试对话框";
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME;
    t.cx = 300;
    t.cy = 200;
    // The spin follows k_number in the list, so UDS_AUTOBUDDY takes the number edit as its buddy.
    // The icon item uses k_test_icon, which was added above.
    t.items = {
        dialog_item(control_kind::edit, k_edit, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 10, 10, 100, 14),
        dialog_item(control_kind::combo_box, k_combo, "", CBS_DROPDOWNLIST | WS_TABSTOP, 10, 30, 80, 60),
        dialog_item(control_kind::edit, k_number, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 120, 10, 60, 14),
        dialog_item(control_kind::spin, k_spin, "",
                    UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS, 175, 10, 10, 14),
        dialog_item(control_kind::ip_address, k_ip, "", WS_TABSTOP, 120, 30, 90, 15),
        dialog_item(control_kind::list_view, k_list, "",
                    LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 10, 60, 200, 80),
        dialog_item(control_kind::push_button, k_button, "按钮", WS_TABSTOP, 220, 10, 50, 14),
        dialog_item(control_kind::link, k_link, "链接", WS_TABSTOP, 220, 30, 60, 14)
            .with_url("https://example.invalid/")
            .with_tooltip("打开网站"),
        dialog_item(control_kind::edit_browse, k_browse, "", WS_BORDER | WS_TABSTOP, 10, 150, 200, 14),
        dialog_item(control_kind::static_text, k_label, "标签：", SS_LEFT, 220, 60, 60, 8),
        dialog_item(control_kind::group_box, k_group, "分组", 0, 5, 0, 290, 195),
        dialog_item(control_kind::icon, k_icon, "", SS_ICON, 250, 150, 21, 20).with_image(k_test_icon),
        dialog_item(control_kind::push_button, k_cancel, "取消", WS_TABSTOP, 240, 180, 50, 14),
    };
    kvui::add_dialog(t);

    kvui::menu_template m;
    m.id = k_test_menu;
    // One popup with a separator between add and edit; OnListRClick loads it by k_test_menu.
    m.items = {kvui::menu_item::popup("流程", {kvui::menu_item::command(k_cmd_add, "添加"),
                                                  kvui::menu_item::separator(),
                                                  kvui::menu_item::command(k_cmd_edit, "修改"),
                                                  kvui::menu_item::command(k_cmd_delete, "删除")})};
    kvui::add_menu(m);
}

BEGIN_MESSAGE_MAP(probe_edit, CEdit)
    ON_WM_CHAR()
    ON_WM_KEYDOWN()
    ON_WM_KILLFOCUS()
    ON_MESSAGE(WM_CUT, &probe_edit::OnCut)
    ON_MESSAGE(WM_COPY, &probe_edit::OnCopy)
    ON_MESSAGE(WM_PASTE, &probe_edit::OnPaste)
    ON_MESSAGE(WM_CLEAR, &probe_edit::OnClear)
    ON_MESSAGE(WM_SETTEXT, &probe_edit::OnSetText)
END_MESSAGE_MAP()

void probe_edit::note(UINT msg, WPARAM wp) {
    // Every caller calls note() before the base handler, so the stored text is the text before
    // this message changes it.
    CString t;
    GetWindowText(t);
    seen.push_back(seen_message{msg, wp, t});
}

void probe_edit::OnChar(UINT nChar, UINT nRepCnt, UINT nFlags) {
    note(WM_CHAR, nChar);
    // Only characters below 128 are compared, because drop holds single bytes. Returning here
    // skips CEdit::OnChar, so the character is recorded but never inserted and raises no
    // EN_CHANGE.
    if (nChar < 128 && drop.find(static_cast<char>(nChar)) != std::string::npos) return;
    CEdit::OnChar(nChar, nRepCnt, nFlags);
}

void probe_edit::OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags) {
    note(WM_KEYDOWN, nChar);
    CEdit::OnKeyDown(nChar, nRepCnt, nFlags);
}

void probe_edit::OnKillFocus(CWnd* pNewWnd) {
    note(WM_KILLFOCUS, 0);
    CEdit::OnKillFocus(pNewWnd);
}

// Shared by the four clipboard handlers. Default() passes the message being handled on to the
// default processing.
LRESULT probe_edit::clipboard(UINT msg) {
    note(msg, 0);
    return Default();
}

LRESULT probe_edit::OnCut(WPARAM, LPARAM) { return clipboard(WM_CUT); }
LRESULT probe_edit::OnCopy(WPARAM, LPARAM) { return clipboard(WM_COPY); }
LRESULT probe_edit::OnPaste(WPARAM, LPARAM) { return clipboard(WM_PASTE); }
LRESULT probe_edit::OnClear(WPARAM, LPARAM) { return clipboard(WM_CLEAR); }

LRESULT probe_edit::OnSetText(WPARAM wp, LPARAM) {
    note(WM_SETTEXT, wp);
    // Returning FALSE without Default() leaves the text unchanged and raises no EN_CHANGE.
    if (refuse_settext) return FALSE;
    return Default();
}

BEGIN_MESSAGE_MAP(test_dialog, CDialogEx)
    ON_WM_TIMER()
    ON_WM_SHOWWINDOW()
    ON_EN_CHANGE(k_edit, &test_dialog::OnEditChange)
    ON_NOTIFY(NM_RCLICK, k_list, &test_dialog::OnListRClick)
    ON_NOTIFY(IPN_FIELDCHANGED, k_ip, &test_dialog::OnIpField)
    ON_COMMAND(k_cmd_add, &test_dialog::OnAdd)
    ON_COMMAND(k_cmd_edit, &test_dialog::OnEdit)
    ON_COMMAND(k_cmd_delete, &test_dialog::OnDelete)
END_MESSAGE_MAP()

int test_dialog::count(UINT msg, UINT code, int id) const {
    // Counts log entries that match all three fields, for example count(WM_COMMAND, EN_CHANGE,
    // k_edit).
    int n = 0;
    for (const notification& x : log)
        if (x.msg == msg && x.code == code && x.id == id) ++n;
    return n;
}

void test_dialog::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    // Each member binds to the template item with the same id from register_resources.
    DDX_Control(pDX, k_edit, m_edit);
    DDX_Control(pDX, k_combo, m_combo);
    DDX_Control(pDX, k_number, m_number);
    DDX_Control(pDX, k_spin, m_spin);
    DDX_Control(pDX, k_ip, m_ip);
    DDX_Control(pDX, k_list, m_list);
    DDX_Control(pDX, k_button, m_button);
    DDX_Control(pDX, k_link, m_link);
    DDX_Control(pDX, k_browse, m_browse);
}

BOOL test_dialog::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // inits counts each run, so tests can check that initialisation happened once.
    ++inits;
    return TRUE;
}

LRESULT test_dialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Logging happens before CDialogEx::WindowProc, so an entry exists even when the handler opens
    // a menu or closes the dialog. For WM_COMMAND, HIWORD(wParam) is the notification code and
    // LOWORD(wParam) is the control id. WM_NOTIFY carries an NMHDR in lParam.
    if (message == WM_COMMAND)
        log.push_back(notification{message, HIWORD(wParam), LOWORD(wParam)});
    else if (message == WM_NOTIFY)
        log.push_back(notification{message, reinterpret_cast<NMHDR*>(lParam)->code,
                                   static_cast<int>(reinterpret_cast<NMHDR*>(lParam)->idFrom)});
    return CDialogEx::WindowProc(message, wParam, lParam);
}

void test_dialog::OnTimer(UINT_PTR nIDEvent) {
    timers.push_back(nIDEvent);
    CDialogEx::OnTimer(nIDEvent);
}

void test_dialog::OnShowWindow(BOOL bShow, UINT nStatus) {
    // Counts only the times the dialog is shown, not hidden.
    if (bShow) ++shows;
    CDialogEx::OnShowWindow(bShow, nStatus);
}

void test_dialog::OnEditChange() { ++edit_changes; }

void test_dialog::OnListRClick(NMHDR* pNMHDR, LRESULT* pResult) {
    // Keeps a copy, because the notification structure does not outlive the call.
    rclicks.push_back(*reinterpret_cast<NMITEMACTIVATE*>(pNMHDR));
    CMenu menu;
    menu.LoadMenu(k_test_menu);
    CMenu* popup = menu.GetSubMenu(0);
    // With no row selected, edit and delete are greyed and only add can be chosen.
    if (m_list.GetSelectedCount() == 0) {
        popup->EnableMenuItem(k_cmd_edit, MF_BYCOMMAND | MF_DISABLED | MF_GRAYED);
        popup->EnableMenuItem(k_cmd_delete, MF_BYCOMMAND | MF_DISABLED | MF_GRAYED);
    }
    POINT pt;
    GetCursorPos(&pt);
    // The popup opens at the cursor with this dialog as owner, so a chosen command comes back
    // through the map to OnAdd, OnEdit or OnDelete.
    popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, this);
    *pResult = 0;
}

void test_dialog::OnIpField(NMHDR* pNMHDR, LRESULT* pResult) {
    // Keeps a copy of the field-change notification.
    fields.push_back(*reinterpret_cast<NMIPADDRESS*>(pNMHDR));
    *pResult = 0;
}

void test_dialog::OnAdd() { commands.push_back(k_cmd_add); }
void test_dialog::OnEdit() { commands.push_back(k_cmd_edit); }
void test_dialog::OnDelete() { commands.push_back(k_cmd_delete); }

}  // namespace kvui_tests
