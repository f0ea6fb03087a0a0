#pragma once
// Internal to the layer: the windows behind the CWnd objects.
//
// A window is a Qt widget with a handle in platform/win's table of live
// windows, a kind whose default processing answers unhandled messages, its
// children in creation order, and the CWnd attached to it (or a plain CWnd
// the layer keeps while no member is bound). Everything here runs on the
// user-interface thread, except post() and wake(), which any thread calls.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/kvui_resource.h"
#include "platform/ui/kvui_wnd.h"

#include <QIcon>

class QTimer;

// An icon handle's object: the icon resource's image.
struct kvui_icon {
    QIcon icon;
    QPixmap pixmap;
};

namespace kvui {
namespace detail {

class window {
public:
    window(window* parent, int id, DWORD style);
    virtual ~window();
    window(const window&) = delete;
    window& operator=(const window&) = delete;

    // Registers the window under a new handle, marks its widgets as its own
    // and attaches nothing yet. The widget must be set.
    void create();

    // The object whose map runs the window's messages.
    CWnd* target();
    // The default processing of the window's kind; the base handles the
    // messages every window knows.
    virtual LRESULT default_proc(UINT msg, WPARAM wp, LPARAM lp);
    virtual std::string text() const;
    virtual void set_text(const std::string& text);
    // Where key presses for the window go.
    virtual QWidget* key_target() { return widget; }
    // Places the widget at a rectangle in pixels of the parent's client area.
    virtual void place(const RECT& px);
    // A top-level window's system menu (null for controls).
    virtual CMenu* system_menu() { return nullptr; }

    // WM_COMMAND with a notification code to the parent.
    void notify_parent(UINT code);
    // WM_NOTIFY to the parent; hdr's sender fields are filled in.
    LRESULT notify_parent(NMHDR& hdr);

    HWND hwnd = 0;
    int id;
    DWORD style;
    window* parent;
    std::vector<std::unique_ptr<window>> children;  // creation order
    QPointer<QWidget> widget;                       // the outer widget
    CWnd* attached = nullptr;
    std::unique_ptr<CWnd> plain;
    std::map<UINT_PTR, QTimer*> timers;  // owned by the widget
    std::map<UINT_PTR, UINT> timer_elapse;
    std::string tooltip;
};

// The live window of a handle, or null (user-interface thread).
window* find(HWND hwnd);
// The window a widget (or one of its inner widgets) belongs to, or null.
window* from_widget(const QObject* widget);
// Marks an inner widget as part of w, for from_widget.
void mark(QWidget* inner, window* w);
// Attaches obj to w (detaching whatever was attached).
void attach(window* w, CWnd* obj);
// Unregisters w and its children, detaches their objects, kills their timers
// and deletes the top widget when top is set.
void destroy(window* w, bool top);

// Top-level windows belong to the layer: adopt_top takes one (already
// created); destroy_top destroys it and frees it; destroy_all_tops every one.
window* adopt_top(std::unique_ptr<window> w);
void destroy_top(window* w);
void destroy_all_tops();

// Runs a message through the window's attached object now (user-interface
// thread) or waits for the user-interface thread (any other thread).
LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Queues a message, or a call, for the user-interface thread; dropped when
// the window is gone by then. Any thread. False for a handle that is not a
// live window now.
bool post(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
bool post_call(HWND hwnd, std::function<void(window&)> call);
// Delivers what is queued for the user-interface thread; returns how many.
size_t pump_once();
// Makes sure the user-interface thread's queues are served by the event loop.
void ensure_ui();

// The message being handled on this thread (for Default()).
struct current_message {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};
const current_message& current();

// Modifier keys of the key event being translated (VK_SHIFT, VK_CONTROL).
bool key_down(UINT vk);
void set_key_modifiers(bool shift, bool ctrl, bool alt);

// Key events of a widget as WM_KEYDOWN / WM_CHAR / WM_KEYUP to w. Returns
// false for keys the dialog handles (Tab, Enter, Escape).
bool translate_key(window* w, class QKeyEvent* e, bool press);

// Text positions: UTF-8 byte offsets against QString (UTF-16) indices.
int to_bytes(const QString& s, int index);
int from_bytes(const QString& s, int bytes);

// The widget that new top-level windows should be owned by.
QWidget* active_owner(CWnd* preferred);

// A message box (see AfxMessageBox) with the given caption.
int message_box(const std::string& text, const std::string& caption, UINT type);

// Timers (see CWnd::SetTimer).
UINT_PTR set_timer(window* w, UINT_PTR id, UINT elapse);
bool kill_timer(window* w, UINT_PTR id);

}  // namespace detail
}  // namespace kvui
