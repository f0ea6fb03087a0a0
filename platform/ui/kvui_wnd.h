#pragma once
// The message core: command targets with static message maps, and CWnd.
//
// A CWnd is attached to a window of the layer: a Qt widget with a handle from
// platform/win's table of live windows, and a kind (dialog, edit, button...)
// whose default processing answers the messages nobody handled. SendMessage
// on the user-interface thread runs the attached object's message map: the
// first entry, from the most derived class up, that matches the message
// (WM_COMMAND by notification code and control id, WM_NOTIFY by code and id)
// runs its handler; no entry means the window's default processing. Inside a
// handler, Default() runs the default processing of the message being
// handled. From another thread SendMessage waits until the user-interface
// thread has run the message, or returns 0 at once when the window is gone;
// PostMessage queues the message for the user-interface thread, which drops
// it if the window has gone by then.
#include <atomic>
#include <string>

#include "platform/ui/kvui_string.h"
#include "platform/ui/kvui_types.h"

class CCmdTarget;
class CWnd;
class CMenu;

namespace kvui {

// Runs one handler: self is the object whose map holds the entry.
typedef LRESULT (*msg_invoker)(CCmdTarget* self, WPARAM wParam, LPARAM lParam);

// One message map entry. message is the window message; for WM_COMMAND code
// is the notification code (0 for menu commands and BN_CLICKED) and id..last
// the control or command ids; for WM_NOTIFY code is the NMHDR code; other
// messages match on message alone.
struct msgmap_entry {
    UINT message;
    UINT code;
    UINT id;
    UINT last;
    msg_invoker invoke;
};

// A class's map: its own entries (ended by an entry whose invoke is null) and
// the way to its base class's map (null at the root).
struct msgmap {
    const msgmap* (*base)();
    const msgmap_entry* entries;
};

// The entry of map (or of its bases) that handles the message, or null.
const msgmap_entry* find_handler(const msgmap* map, UINT message, WPARAM wParam, LPARAM lParam);

// Whether the calling thread is the user-interface thread (the thread of the
// QApplication). Widgets are touched only there.
bool is_ui_thread();

}  // namespace kvui

// The root of every object with a message map (windows and the application).
class CCmdTarget {
public:
    CCmdTarget() = default;
    virtual ~CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // Runs the handler of this object's map for a message; false when the
    // map has none (nothing ran).
    bool _dispatch(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

protected:
    static const kvui::msgmap* GetThisMessageMap();
    virtual const kvui::msgmap* GetMessageMap() const;
};

// In a class: declares its message map (what follows is protected).
#define DECLARE_MESSAGE_MAP()                                 \
protected:                                                    \
    static const ::kvui::msgmap* GetThisMessageMap();         \
    const ::kvui::msgmap* GetMessageMap() const override;

// In a source file: the map of theClass, whose base map is baseClass's.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                         \
    const ::kvui::msgmap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const ::kvui::msgmap* theClass::GetThisMessageMap() {                              \
        typedef theClass ThisClass;                                                    \
        typedef baseClass TheBaseClass;                                                \
        static_assert(sizeof(ThisClass) > 0 && sizeof(TheBaseClass) > 0, "");          \
        static const ::kvui::msgmap_entry _entries[] = {
#define END_MESSAGE_MAP()                                                              \
        {0, 0, 0, 0, nullptr}};                                                        \
        static const ::kvui::msgmap _map = {&TheBaseClass::GetThisMessageMap, _entries}; \
        return &_map;                                                                  \
    }

// One entry whose handler body sees self (ThisClass*), wParam and lParam.
#define KVUI_MSG_ENTRY(msg, code, id, last, body)                                        \
    {static_cast<UINT>(msg), static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(last), \
     [](::CCmdTarget* kvui_t, WPARAM wParam, LPARAM lParam) -> LRESULT {                 \
         ThisClass* self = static_cast<ThisClass*>(kvui_t);                              \
         (void)self;                                                                     \
         (void)wParam;                                                                   \
         (void)lParam;                                                                   \
         body                                                                            \
     }},

// Window messages with fixed handler names.
#define ON_WM_CHAR() \
    KVUI_MSG_ENTRY(WM_CHAR, 0, 0, 0, self->OnChar(UINT(wParam), LOWORD(lParam), HIWORD(lParam)); return 0;)
#define ON_WM_KEYDOWN() \
    KVUI_MSG_ENTRY(WM_KEYDOWN, 0, 0, 0, self->OnKeyDown(UINT(wParam), LOWORD(lParam), HIWORD(lParam)); return 0;)
#define ON_WM_KEYUP() \
    KVUI_MSG_ENTRY(WM_KEYUP, 0, 0, 0, self->OnKeyUp(UINT(wParam), LOWORD(lParam), HIWORD(lParam)); return 0;)
#define ON_WM_KILLFOCUS() \
    KVUI_MSG_ENTRY(WM_KILLFOCUS, 0, 0, 0, self->OnKillFocus(::CWnd::FromHandle(HWND(wParam))); return 0;)
#define ON_WM_SETFOCUS() \
    KVUI_MSG_ENTRY(WM_SETFOCUS, 0, 0, 0, self->OnSetFocus(::CWnd::FromHandle(HWND(wParam))); return 0;)
#define ON_WM_TIMER() KVUI_MSG_ENTRY(WM_TIMER, 0, 0, 0, self->OnTimer(UINT_PTR(wParam)); return 0;)
#define ON_WM_CLOSE() KVUI_MSG_ENTRY(WM_CLOSE, 0, 0, 0, self->OnClose(); return 0;)
#define ON_WM_PAINT() KVUI_MSG_ENTRY(WM_PAINT, 0, 0, 0, self->OnPaint(); return 0;)
#define ON_WM_QUERYDRAGICON() \
    KVUI_MSG_ENTRY(WM_QUERYDRAGICON, 0, 0, 0, return reinterpret_cast<LRESULT>(self->OnQueryDragIcon());)
#define ON_WM_SYSCOMMAND() \
    KVUI_MSG_ENTRY(WM_SYSCOMMAND, 0, 0, 0, self->OnSysCommand(UINT(wParam), lParam); return 0;)
#define ON_WM_SHOWWINDOW() \
    KVUI_MSG_ENTRY(WM_SHOWWINDOW, 0, 0, 0, self->OnShowWindow(BOOL(wParam), UINT(lParam)); return 0;)
#define ON_WM_COPYDATA()                                                                       \
    KVUI_MSG_ENTRY(WM_COPYDATA, 0, 0, 0,                                                       \
                   return self->OnCopyData(::CWnd::FromHandle(HWND(wParam)),                  \
                                           reinterpret_cast<COPYDATASTRUCT*>(lParam));)
// Any message to a member LRESULT (ThisClass::*)(WPARAM, LPARAM).
#define ON_MESSAGE(msg, memberFxn) KVUI_MSG_ENTRY(msg, 0, 0, 0, return (self->*(memberFxn))(wParam, lParam);)

// Commands and control notifications: members void (ThisClass::*)().
#define ON_COMMAND(id, memberFxn) KVUI_MSG_ENTRY(WM_COMMAND, 0, id, id, (self->*(memberFxn))(); return 0;)
#define ON_CONTROL(code, id, memberFxn) KVUI_MSG_ENTRY(WM_COMMAND, code, id, id, (self->*(memberFxn))(); return 0;)
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
// WM_NOTIFY: members void (ThisClass::*)(NMHDR*, LRESULT*); the result the
// handler stores is the message's result.
#define ON_NOTIFY(code, id, memberFxn)                                              \
    KVUI_MSG_ENTRY(WM_NOTIFY, code, id, id, LRESULT kvui_r = 0;                     \
                   (self->*(memberFxn))(reinterpret_cast<NMHDR*>(lParam), &kvui_r); \
                   return kvui_r;)

typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

class CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;

    // The attached window's handle; 0 while none is attached. Written on the
    // user-interface thread when the object is attached or detached; atomic,
    // any thread may read it.
    std::atomic<HWND> m_hWnd;

    HWND GetSafeHwnd() const { return m_hWnd.load(); }
    operator HWND() const { return m_hWnd.load(); }

    // The object attached to a live window, or (for a control that no member
    // is bound to) a plain CWnd the layer keeps for it; null for a handle
    // that is not a live window of the layer. User-interface thread only.
    static CWnd* FromHandle(HWND hwnd);
    static CWnd* FromHandlePermanent(HWND hwnd);
    // The window that has the keyboard focus, or null.
    static CWnd* GetFocus();

    // See the top of this file. SendMessage to no window returns 0.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    // Text: WM_SETTEXT / WM_GETTEXT through the message map. SetWindowText
    // from another thread is posted to the user-interface thread and applied
    // only if the window still exists then.
    void SetWindowText(LPCTSTR text);
    int GetWindowText(LPTSTR buf, int max) const;
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;

    // State. EnableWindow returns whether the window was disabled before;
    // ShowWindow whether it was visible before.
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int cmd);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    DWORD GetStyle() const;
    CWnd* SetFocus();

    // Family: the parent, a child by control id, children in creation order.
    CWnd* GetParent() const;
    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    CWnd* GetWindow(UINT cmd) const;
    CWnd* GetNextWindow(UINT cmd = GW_HWNDNEXT) const;
    void SetDlgItemText(int id, LPCTSTR text);
    int GetDlgItemText(int id, CString& text) const;

    // Geometry in pixels: the client area (origin 0, 0) and the window's
    // rectangle on the screen.
    void GetClientRect(LPRECT rect) const;
    void GetWindowRect(LPRECT rect) const;

    // Icons and the system menu of a top-level window.
    HICON SetIcon(HICON icon, BOOL big);
    HICON GetIcon(BOOL big) const;
    CMenu* GetSystemMenu(BOOL revert) const;

    // Timers: WM_TIMER arrives through the message map every elapse
    // milliseconds until KillTimer; a second SetTimer with the same id
    // restarts it. proc must be null. KillTimer of a timer that is not set
    // returns FALSE and does nothing else.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr);
    BOOL KillTimer(UINT_PTR id);

    void Invalidate(BOOL erase = TRUE);
    int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK);

    // Inside a handler: the default processing of the message being handled.
    LRESULT Default();

    // Runs a message through this object's map, or the default processing.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The attached window's default processing (the kind's behaviour).
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

    // Handlers of the fixed-name entries; each runs Default().
    afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
    afx_msg void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
    afx_msg void OnKeyUp(UINT nChar, UINT nRepCnt, UINT nFlags);
    afx_msg void OnKillFocus(CWnd* pNewWnd);
    afx_msg void OnSetFocus(CWnd* pOldWnd);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnClose();
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnShowWindow(BOOL bShow, UINT nStatus);
    afx_msg BOOL OnCopyData(CWnd* pWnd, COPYDATASTRUCT* pCopyDataStruct);

    DECLARE_MESSAGE_MAP()
};

// The same calls by handle, from any thread.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
using kvwin::IsWindow;
using kvwin::SendMessageTimeoutA;
using kvwin::SMTO_ABORTIFHUNG;
using kvwin::SMTO_BLOCK;
using kvwin::SMTO_NORMAL;

// The cursor's position on the screen.
BOOL GetCursorPos(LPPOINT point);
// SM_CXICON / SM_CYICON: 32.
int GetSystemMetrics(int index);
// The system sound of a message box type; tests count the beeps.
BOOL MessageBeep(UINT type);
// While a key event is translated into messages: VK_SHIFT, VK_CONTROL and
// VK_MENU read as down (high bit set) when held with that key.
short GetKeyState(int vk);
