/*
 * Runs CWnd and CCmdTarget on top of the window layer. A message from send reaches WindowProc,
 * which tries OnWndMsg and then _dispatch; _dispatch searches the message-map chain with
 * find_handler, and unhandled messages fall to DefWindowProc, which asks the window's
 * default_proc. Most CWnd members look up their window by m_hWnd through find and act on its Qt
 * widget, answering 0, FALSE or null when no live window is found, which includes every call off
 * the user-interface thread. The free functions at the end repeat the Win32 calls through the same
 * send and post.
 */
#include "platform/ui/kvui_wnd.h"

#include <QApplication>
#include <QCursor>
#include <vector>

#include "platform/ui/kvui_seam_state.h"
#include "platform/ui/kvui_window.h"

using kvui::detail::find;
using kvui::detail::window;

namespace kvui {

// Derived maps are searched before each base. WM_COMMAND and WM_NOTIFY match on code and an id
// inside [id, last]: an entry for 100–105 with code 0 catches MAKEWPARAM(103, 0). Other messages
// match on the message alone, first entry wins, and a null invoke ends a table.
const msgmap_entry* find_handler(const msgmap* map, UINT message, WPARAM wParam, LPARAM lParam) {
    UINT code = 0;
    UINT id = 0;
    if (message == WM_COMMAND) {
        code = HIWORD(wParam);
        id = LOWORD(wParam);
    } else if (message == WM_NOTIFY) {
        const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
        // A null NMHDR finds no handler.
        if (!hdr) return nullptr;
        code = hdr->code;
        id = static_cast<UINT>(hdr->idFrom);
    }
    for (; map; map = map->base ? map->base() : nullptr) {
        for (const msgmap_entry* e = map->entries; e && e->invoke; ++e) {
            if (e->message != message) continue;
            if (message == WM_COMMAND || message == WM_NOTIFY) {
                if (e->code == code && id >= e->id && id <= e->last) return e;
            } else {
                return e;
            }
        }
    }
    return nullptr;
}

}  // namespace kvui

// The root map has no base and holds only the terminator, so every chain ends here.
const kvui::msgmap* CCmdTarget::GetThisMessageMap() {
    static const kvui::msgmap_entry entries[] = {{0, 0, 0, 0, nullptr}};
    static const kvui::msgmap map = {nullptr, entries};
    return &map;
}

const kvui::msgmap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Reports whether a handler ran; result is written only when it is given.
bool CCmdTarget::_dispatch(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const kvui::msgmap_entry* e = kvui::find_handler(GetMessageMap(), message, wParam, lParam);
    if (!e) return false;
    LRESULT r = e->invoke(this, wParam, lParam);
    if (result) *result = r;
    return true;
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() : m_hWnd(0) {}

// Acts only when this object is attached to a live window. A top-level window is destroyed and
// freed; a child only detaches, and its window falls back to its plain object.
CWnd::~CWnd() {
    window* w = find(m_hWnd);
    if (!w || w->attached != this) return;
    if (!w->parent)
        kvui::detail::destroy_top(w);
    else
        w->attached = nullptr;
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    window* w = find(hwnd);
    // Returns the attached or plain object, never a new one.
    return w ? w->target() : nullptr;
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) { return FromHandle(hwnd); }

CWnd* CWnd::GetFocus() {
    // The focus widget may be an inner one; from_widget resolves it upward.
    window* w = kvui::detail::from_widget(QApplication::focusWidget());
    return w ? w->target() : nullptr;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return kvui::detail::send(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return kvui::detail::post(m_hWnd, message, wParam, lParam) ? TRUE : FALSE;
}

void CWnd::SetWindowText(LPCTSTR text) {
    // Off the user-interface thread the text is copied into the call and set later, without
    // waiting, so the caller's buffer need not outlive this call.
    if (!kvui::is_ui_thread()) {
        std::string t = text ? text : "";
        kvui::detail::post_call(m_hWnd, [t](window& w) {
            kvui::detail::send(w.hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
        });
        return;
    }
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : ""));
}

int CWnd::GetWindowText(LPTSTR buf, int max) const {
    if (!buf || max <= 0) return 0;
    // Terminated even when no window answers.
    buf[0] = 0;
    return static_cast<int>(SendMessage(WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(buf)));
}

void CWnd::GetWindowText(CString& text) const {
    // Asks for the length first, then sizes the buffer for it plus the terminator; a negative
    // count is treated as 0.
    const int len = GetWindowTextLength();
    std::vector<char> buf(static_cast<size_t>(len) + 1, 0);
    const int n = GetWindowText(buf.data(), len + 1);
    text.assign(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
}

int CWnd::GetWindowTextLength() const { return static_cast<int>(SendMessage(WM_GETTEXTLENGTH)); }

BOOL CWnd::EnableWindow(BOOL enable) {
    window* w = find(m_hWnd);
    if (!w || !w->widget) return FALSE;
    // Returns the previous state, TRUE when it was disabled; WA_ForceDisabled is the widget's own
    // explicit disabling, not an ancestor's.
    const bool was_disabled = w->widget->testAttribute(Qt::WA_ForceDisabled);
    w->widget->setEnabled(enable != FALSE);
    if (enable)
        w->style &= ~WS_DISABLED;
    else
        w->style |= WS_DISABLED;
    return was_disabled ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const {
    window* w = find(m_hWnd);
    return w && w->widget && !w->widget->testAttribute(Qt::WA_ForceDisabled) ? TRUE : FALSE;
}

BOOL CWnd::ShowWindow(int cmd) {
    window* w = find(m_hWnd);
    if (!w || !w->widget) return FALSE;
    // isHidden reflects only this widget's own hide or show state; SW_RESTORE leaves a minimized
    // top-level window through showNormal.
    const bool was_visible = !w->widget->isHidden();
    switch (cmd) {
        case SW_HIDE:
            w->widget->hide();
            break;
        case SW_MINIMIZE:
            w->widget->showMinimized();
            break;
        case SW_RESTORE:
            if (w->widget->isWindow())
                w->widget->showNormal();
            else
                w->widget->show();
            break;
        default:
            w->widget->show();
            break;
    }
    return was_visible ? TRUE : FALSE;
}

BOOL CWnd::IsWindowVisible() const {
    window* w = find(m_hWnd);
    // isVisible also needs every ancestor shown, unlike ShowWindow's earlier-state answer.
    return w && w->widget && w->widget->isVisible() ? TRUE : FALSE;
}

BOOL CWnd::IsIconic() const {
    window* w = find(m_hWnd);
    return w && w->widget && w->widget->isWindow() && w->widget->isMinimized() ? TRUE : FALSE;
}

DWORD CWnd::GetStyle() const {
    window* w = find(m_hWnd);
    if (!w || !w->widget) return 0;
    // The visible and disabled bits come from the widget, not the stored style.
    DWORD s = w->style & ~(WS_VISIBLE | WS_DISABLED);
    if (!w->widget->isHidden()) s |= WS_VISIBLE;
    if (w->widget->testAttribute(Qt::WA_ForceDisabled)) s |= WS_DISABLED;
    return s;
}

CWnd* CWnd::SetFocus() {
    CWnd* old = GetFocus();
    window* w = find(m_hWnd);
    if (w && w->key_target()) {
        // Activates the top-level window so that focus can land in it; returns the previous focus.
        if (QWidget* top = w->widget->window()) top->activateWindow();
        w->key_target()->setFocus(Qt::OtherFocusReason);
    }
    return old;
}

CWnd* CWnd::GetParent() const {
    window* w = find(m_hWnd);
    return w && w->parent ? w->parent->target() : nullptr;
}

CWnd* CWnd::GetDlgItem(int id) const {
    window* w = find(m_hWnd);
    if (!w) return nullptr;
    // Only direct children are searched; the first match in creation order wins.
    for (auto& c : w->children)
        if (c->id == id) return c->target();
    return nullptr;
}

int CWnd::GetDlgCtrlID() const {
    window* w = find(m_hWnd);
    return w ? w->id : 0;
}

CWnd* CWnd::GetWindow(UINT cmd) const {
    window* w = find(m_hWnd);
    if (!w) return nullptr;
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front()->target();
    // Siblings follow creation order; other commands, or no parent, give null.
    if (!w->parent || (cmd != GW_HWNDNEXT && cmd != GW_HWNDPREV)) return nullptr;
    auto& sib = w->parent->children;
    for (size_t i = 0; i < sib.size(); ++i) {
        if (sib[i].get() != w) continue;
        if (cmd == GW_HWNDNEXT) return i + 1 < sib.size() ? sib[i + 1]->target() : nullptr;
        return i > 0 ? sib[i - 1]->target() : nullptr;
    }
    return nullptr;
}

CWnd* CWnd::GetNextWindow(UINT cmd) const { return GetWindow(cmd); }

void CWnd::SetDlgItemText(int id, LPCTSTR text) {
    if (CWnd* c = GetDlgItem(id)) c->SetWindowText(text);
}

int CWnd::GetDlgItemText(int id, CString& text) const {
    // Cleared first, so an unknown id gives empty text and 0.
    text.clear();
    if (CWnd* c = GetDlgItem(id)) c->GetWindowText(text);
    return text.GetLength();
}

void CWnd::GetClientRect(LPRECT rect) const {
    if (!rect) return;
    *rect = RECT{0, 0, 0, 0};
    window* w = find(m_hWnd);
    if (!w || !w->widget) return;
    rect->right = w->widget->width();
    rect->bottom = w->widget->height();
}

void CWnd::GetWindowRect(LPRECT rect) const {
    if (!rect) return;
    *rect = RECT{0, 0, 0, 0};
    window* w = find(m_hWnd);
    if (!w || !w->widget) return;
    // A top-level window includes its frame; a child gives its origin in screen coordinates and
    // its size.
    QRect r = w->widget->isWindow() ? w->widget->frameGeometry()
                                    : QRect(w->widget->mapToGlobal(QPoint(0, 0)), w->widget->size());
    *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
    window* w = find(m_hWnd);
    if (!w || !w->widget) return nullptr;
    // Handles are kept as widget properties, one per size, and the old one is returned.
    QVariant key = big ? w->widget->property("kvui.icon.big") : w->widget->property("kvui.icon.small");
    HICON old = reinterpret_cast<HICON>(key.value<quintptr>());
    w->widget->setProperty(big ? "kvui.icon.big" : "kvui.icon.small",
                           QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(icon)));
    // Once a big icon has been set, even to null, small icons no longer change the window icon.
    if (icon && (big || !w->widget->property("kvui.icon.big").isValid())) w->widget->setWindowIcon(icon->icon);
    return old;
}

HICON CWnd::GetIcon(BOOL big) const {
    window* w = find(m_hWnd);
    if (!w || !w->widget) return nullptr;
    return reinterpret_cast<HICON>(
        w->widget->property(big ? "kvui.icon.big" : "kvui.icon.small").value<quintptr>());
}

CMenu* CWnd::GetSystemMenu(BOOL) const {
    window* w = find(m_hWnd);
    return w ? w->system_menu() : nullptr;
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) {
    window* w = find(m_hWnd);
    // Only message timers are supported; a callback makes this fail with 0.
    if (!w || proc) return 0;
    return kvui::detail::set_timer(w, id, elapse);
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    window* w = find(m_hWnd);
    return w && kvui::detail::kill_timer(w, id) ? TRUE : FALSE;
}

void CWnd::Invalidate(BOOL) {
    window* w = find(m_hWnd);
    if (w && w->widget) w->widget->update();
}

int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT type) {
    return kvui::detail::message_box(text ? text : "", caption ? caption : "", type);
}

LRESULT CWnd::Default() {
    // Replays the message the current send is running; outside a send the message is 0, which
    // default_proc answers with 0.
    const kvui::detail::current_message& m = kvui::detail::current();
    return DefWindowProc(m.msg, m.wp, m.lp);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    // The map runs first; DefWindowProc handles only what it leaves.
    if (!OnWndMsg(message, wParam, lParam, &r)) r = DefWindowProc(message, wParam, lParam);
    return r;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    window* w = find(m_hWnd);
    return w ? w->default_proc(message, wParam, lParam) : 0;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    return _dispatch(message, wParam, lParam, result) ? TRUE : FALSE;
}

// The arguments go unused, because Default reads the recorded message.
void CWnd::OnChar(UINT, UINT, UINT) { Default(); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnKeyUp(UINT, UINT, UINT) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnPaint() { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
void CWnd::OnShowWindow(BOOL, UINT) { Default(); }
BOOL CWnd::OnCopyData(CWnd*, COPYDATASTRUCT*) { return Default() ? TRUE : FALSE; }

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return kvui::detail::send(hwnd, message, wParam, lParam);
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return kvui::detail::post(hwnd, message, wParam, lParam) ? TRUE : FALSE;
}

BOOL GetCursorPos(LPPOINT point) {
    if (!point) return FALSE;
    const QPoint p = QCursor::pos();
    point->x = p.x();
    point->y = p.y();
    return TRUE;
}

// Only the icon sizes are known; every other metric is 0.
int GetSystemMetrics(int index) { return index == SM_CXICON || index == SM_CYICON ? 32 : 0; }

BOOL MessageBeep(UINT) {
    // Counted every time; the real beep sounds only when unscripted.
    ++kvui::seam::state().beeps;
    if (!kvui::seam::scripted()) QApplication::beep();
    return TRUE;
}

short GetKeyState(int vk) {
    // The high bit set means down, so the result is negative and a `< 0` test works.
    return kvui::detail::key_down(static_cast<UINT>(vk)) ? static_cast<short>(0x8000) : 0;
}
