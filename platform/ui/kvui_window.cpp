/*
 * Gives each window a handle and sends Windows-style messages to it, where the window is backed by
 * a Qt widget and the message runs through a CWnd. On the user-interface thread, send runs a
 * message at once through the target's WindowProc and records it in a thread-local scope so
 * Default() can replay it; other threads block in kvwin::SendMessageTimeoutA. post and post_call
 * queue items under g_lock and call wake, which asks the event loop to run pump_once on the pump
 * object that ensure_ui creates. pump_once drains kvwin's thread queue first, then the posted
 * items, and drops any item whose window has gone. Window creation calls ensure_ui, so posting
 * only reaches the loop once some window has been created on the user-interface thread.
 */
#include "platform/ui/kvui_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>


namespace kvui {

// False before the application object exists, so callers then take the off-thread paths.
bool is_ui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace detail {

namespace {

// The widget property that holds the owning window's handle; mark writes it and from_widget reads
// it.
const char* const k_window_property = "kvui.window";

// User-interface thread only.
std::unordered_map<HWND, window*>& windows() {
    // Entries are added by window::create and erased by destroy; find is the only reader.
    static std::unordered_map<HWND, window*> m;
    return m;
}

// Restored by message_scope on exit, so after a nested send Default() in the outer handler still
// sees the outer message.
thread_local current_message t_current{0, 0, 0, 0};
// Set by translate_key only while its messages run and cleared afterwards; read through key_down
// by GetKeyState.
thread_local bool t_shift = false;
thread_local bool t_ctrl = false;
thread_local bool t_alt = false;

// One message or call posted for the user-interface thread.
struct posted_item {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    std::function<void(window&)> call;  // set for a posted call
};

// The queue of posted items and the object through which a wake-up reaches
// the event loop. Any thread, under g_lock. The queue is never destroyed, as
// the window table is not: a thread left running at exit may post while the
// static destructors run (its window was live when it looked), and must not
// find the queue freed under it.
std::mutex g_lock;
std::deque<posted_item>& posted() {
    static std::deque<posted_item>* q = new std::deque<posted_item>;
    return *q;
}
// Set by ensure_ui and cleared by its destroyed handler, both under g_lock.
QObject* g_pump_object = nullptr;
// A wake-up is on its way to the event loop; cleared before pumping, so a
// message queued meanwhile wakes the loop again. Atomic, any thread.
std::atomic<bool> g_wake_pending{false};

void wake() {
    // Only the first caller since the last pump schedules a run; three posts before the loop turns
    // cause one pump_once, which drains all three.
    if (g_wake_pending.exchange(true)) return;
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_pump_object) {
        // The flag is reset so that a wake after ensure_ui can still schedule a run.
        g_wake_pending = false;
        return;
    }
    // Holding g_lock keeps the destroyed handler from nulling the object during this call; the
    // queued lambda runs on the object's thread.
    QMetaObject::invokeMethod(
        g_pump_object, [] { pump_once(); }, Qt::QueuedConnection);
}

// Installs m as this thread's current message and puts back the previous one when the scope ends.
struct message_scope {
    current_message saved;
    explicit message_scope(const current_message& m) : saved(t_current) { t_current = m; }
    ~message_scope() { t_current = saved; }
};

}  // namespace

// Only the user-interface thread sets this up, and only once. The object is a child of the
// application, so it goes away with it; the destroyed handler drops both the pointer and kvwin's
// wake-up so that no later wake targets a freed object. Messages queued through kvwin then also
// trigger pump_once.
void ensure_ui() {
    if (!is_ui_thread()) return;
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pump_object) return;
    g_pump_object = new QObject(QCoreApplication::instance());
    QObject::connect(g_pump_object, &QObject::destroyed, [] {
        std::lock_guard<std::mutex> g2(g_lock);
        g_pump_object = nullptr;
        kvwin::thread_message_queue()->set_wakeup(nullptr);
    });
    kvwin::thread_message_queue()->set_wakeup([] { wake(); });
}

const current_message& current() { return t_current; }

// Only the three modifiers are tracked; every other key reads as up.
bool key_down(UINT vk) {
    if (vk == VK_SHIFT) return t_shift;
    if (vk == VK_CONTROL) return t_ctrl;
    if (vk == VK_MENU) return t_alt;
    return false;
}

void set_key_modifiers(bool shift, bool ctrl, bool alt) {
    t_shift = shift;
    t_ctrl = ctrl;
    t_alt = alt;
}

window::window(window* parent_, int id_, DWORD style_) : id(id_), style(style_), parent(parent_) {}

window::~window() = default;

// The procedure registered with kvwin routes into send, so messages that arrive through kvwin
// reach target(). The plain CWnd gives target() an object before anything is attached.
void window::create() {
    ensure_ui();
    hwnd = kvwin::register_window([](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        return send(h, m, w, l);
    });
    windows()[hwnd] = this;
    plain.reset(new CWnd);
    plain->m_hWnd = hwnd;
    mark(widget, this);
}

// An attached object wins; the plain one is the fallback.
CWnd* window::target() { return attached ? attached : plain.get(); }

void window::place(const RECT& px) {
    // RECT edges become position and size: {10,20,110,70} gives geometry (10,20) with size 100×50.
    widget->setGeometry(px.left, px.top, px.right - px.left, px.bottom - px.top);
}

// Base windows have no text; kinds override text and set_text, and default_proc's text messages go
// through them.
std::string window::text() const { return std::string(); }

void window::set_text(const std::string&) {}

LRESULT window::default_proc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_SETTEXT:
            // A null lParam sets empty text.
            set_text(lp ? reinterpret_cast<const char*>(lp) : "");
            return TRUE;
        case WM_GETTEXTLENGTH:
            // A length in bytes of the string.
            return static_cast<LRESULT>(text().size());
        case WM_GETTEXT: {
            // wp is the buffer size including the terminator; a zero size or null buffer copies
            // nothing.
            if (wp == 0 || lp == 0) return 0;
            std::string t = text();
            // One byte is kept for the terminator. For "abc" followed by a 3-byte character, with
            // wp 5, n starts at 4; byte 4 is a continuation byte, so n steps back to 3.
            size_t n = std::min(t.size(), static_cast<size_t>(wp - 1));
            // Never cut a character in two.
            while (n > 0 && n < t.size() && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
            char* out = reinterpret_cast<char*>(lp);
            t.copy(out, n);
            out[n] = 0;
            // The byte count copied, without the terminator.
            return static_cast<LRESULT>(n);
        }
        default:
            return 0;
    }
}

void window::notify_parent(UINT code) {
    // The low word is the id and the high word the code, with the sender's handle in lParam, which
    // is the layout find_handler decodes.
    if (!parent) return;
    send(parent->hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(code)),
         static_cast<LPARAM>(hwnd));
}

// Returns the parent's answer, or 0 without a parent.
LRESULT window::notify_parent(NMHDR& hdr) {
    if (!parent) return 0;
    hdr.hwndFrom = hwnd;
    hdr.idFrom = static_cast<UINT_PTR>(id);
    return send(parent->hwnd, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&hdr));
}

window* find(HWND hwnd) {
    // Null off the user-interface thread, so every CWnd query built on find fails from other
    // threads.
    if (hwnd == 0 || !is_ui_thread()) return nullptr;
    auto it = windows().find(hwnd);
    return it == windows().end() ? nullptr : it->second;
}

window* from_widget(const QObject* widget) {
    // Walks up the parent chain, so an unmarked inner widget resolves through its nearest marked
    // ancestor; a stale handle there yields null and the walk does not go higher.
    for (const QObject* o = widget; o; o = o->parent()) {
        QVariant v = o->property(k_window_property);
        if (v.isValid()) return find(static_cast<HWND>(v.toULongLong()));
    }
    return nullptr;
}

void mark(QWidget* inner, window* w) {
    if (inner) inner->setProperty(k_window_property, QVariant::fromValue<qulonglong>(w->hwnd));
}

void attach(window* w, CWnd* obj) {
    // Re-attaching the same object is a no-op; the old object loses its handle.
    if (w->attached == obj) return;
    if (w->attached) w->attached->m_hWnd = 0;
    if (obj) {
        // An object moves from its old window, if any.
        if (window* old = find(obj->m_hWnd)) old->attached = nullptr;
        obj->m_hWnd = w->hwnd;
    }
    w->attached = obj;
}

void destroy(window* w, bool top) {
    // Children are handled first, depth-first, and only the outermost call deletes a widget.
    for (auto& c : w->children) destroy(c.get(), false);
    for (auto& t : w->timers) t.second->stop();
    w->timers.clear();
    w->timer_elapse.clear();
    // Zeroed handles make later CWnd calls on these objects find nothing, and their destructors
    // then do not call back into destroy_top.
    if (w->attached) w->attached->m_hWnd = 0;
    w->attached = nullptr;
    if (w->plain) w->plain->m_hWnd = 0;
    if (w->hwnd) {
        windows().erase(w->hwnd);
        kvwin::unregister_window(w->hwnd);
        w->hwnd = 0;
    }
    // QPointer reads null if Qt already deleted the widget.
    if (top && w->widget) delete w->widget.data();
}

namespace {
// User-interface thread only.
std::vector<std::unique_ptr<window>>& tops() {
    static std::vector<std::unique_ptr<window>> t;
    return t;
}
}  // namespace

// The pointer stays valid until destroy_top frees it.
window* adopt_top(std::unique_ptr<window> w) {
    tops().push_back(std::move(w));
    return tops().back().get();
}

void destroy_top(window* w) {
    auto& t = tops();
    for (auto it = t.begin(); it != t.end(); ++it) {
        if (it->get() != w) continue;
        // Ownership leaves the vector before destroy runs, so nested calls no longer find this
        // window there; it is freed when owned goes out of scope. An unknown w does nothing.
        std::unique_ptr<window> owned = std::move(*it);
        t.erase(it);
        destroy(owned.get(), true);
        return;
    }
}

void destroy_all_tops() {
    while (!tops().empty()) destroy_top(tops().back().get());
}

LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (!is_ui_thread()) {
        // Waits until the user-interface thread has run it; released at once
        // when the window goes away meanwhile.
        DWORD_PTR r = 0;
        // A failed wait reads as 0, the same as a handler that returns 0.
        if (!kvwin::SendMessageTimeoutA(hwnd, msg, wp, lp, kvwin::SMTO_NORMAL, 0xFFFFFFFFu, &r)) return 0;
        return static_cast<LRESULT>(r);
    }
    window* w = find(hwnd);
    if (!w) {
        // An unknown handle sets EBADF and answers 0.
        kvwin::SetLastError(EBADF);
        return 0;
    }
    message_scope scope(current_message{hwnd, msg, wp, lp});
    return w->target()->WindowProc(msg, wp, lp);
}

namespace {

bool queue_item(posted_item item) {
    // Liveness is checked here and again by find at delivery.
    if (!kvwin::IsWindow(item.hwnd)) {
        kvwin::SetLastError(EBADF);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        posted().push_back(std::move(item));
    }
    // This is called outside the lock because wake takes g_lock itself, and std::mutex is not
    // recursive.
    wake();
    return true;
}

}  // namespace

// An empty call marks a plain message.
bool post(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return queue_item(posted_item{hwnd, msg, wp, lp, {}}); }

bool post_call(HWND hwnd, std::function<void(window&)> call) {
    return queue_item(posted_item{hwnd, 0, 0, 0, std::move(call)});
}

size_t pump_once() {
    // Cleared before draining, so a post that arrives during this pass schedules another pass.
    g_wake_pending = false;
    size_t ran = kvwin::thread_message_queue()->pump();
    for (;;) {
        posted_item item;
        {
            // The lock is released before delivery, so handlers may post; their items are taken in
            // this same loop, which runs until the queue is empty.
            std::lock_guard<std::mutex> g(g_lock);
            if (posted().empty()) break;
            item = std::move(posted().front());
            posted().pop_front();
        }
        window* w = find(item.hwnd);
        if (!w) continue;  // the window has gone: dropped
        // Only delivered items are counted, added to the count from kvwin's queue.
        ++ran;
        if (item.call)
            item.call(*w);
        else
            send(item.hwnd, item.msg, item.wp, item.lp);
    }
    return ran;
}

int to_bytes(const QString& s, int index) {
    // A prefix's UTF-8 length: for "aé" with index 2 it gives 3. A non-positive index gives 0.
    if (index <= 0) return 0;
    return s.left(index).toUtf8().size();
}

int from_bytes(const QString& s, int bytes) {
    // Gives the largest UTF-16 index whose prefix fits in bytes, stepping over a whole surrogate
    // pair at once. For "a😀b": 4 bytes give 1, and 5 bytes give 3.
    int used = 0;
    int i = 0;
    while (i < s.size()) {
        int step = (s.at(i).isHighSurrogate() && i + 1 < s.size()) ? 2 : 1;
        int n = s.mid(i, step).toUtf8().size();
        if (used + n > bytes) break;
        used += n;
        i += step;
    }
    return i;
}

QWidget* active_owner(CWnd* preferred) {
    if (preferred) {
        // When preferred maps to a window without a widget this returns null, with no fallback.
        if (window* w = find(preferred->GetSafeHwnd())) return w->widget ? w->widget->window() : nullptr;
    }
    if (QWidget* m = QApplication::activeModalWidget()) return m;
    return QApplication::activeWindow();
}

UINT_PTR set_timer(window* w, UINT_PTR id, UINT elapse) {
    // The same id reuses its QTimer and restarts it with the new interval.
    QTimer*& t = w->timers[id];
    if (!t) {
        t = new QTimer(w->widget);
        HWND hwnd = w->hwnd;
        // Captures the handle, not w, so a timeout after the window is destroyed finds nothing in
        // send.
        QObject::connect(t, &QTimer::timeout, [hwnd, id] { send(hwnd, WM_TIMER, id, 0); });
    }
    w->timer_elapse[id] = elapse;
    // QTimer takes an int: 0xFFFFFFFF becomes 0x7FFFFFFF.
    t->start(static_cast<int>(std::min<UINT>(elapse, 0x7FFFFFFF)));
    return id;
}

bool kill_timer(window* w, UINT_PTR id) {
    auto it = w->timers.find(id);
    if (it == w->timers.end()) return false;
    it->second->stop();
    // Deferred deletion, because the call may come from inside this timer's own WM_TIMER handler.
    it->second->deleteLater();
    w->timers.erase(it);
    w->timer_elapse.erase(id);
    return true;
}

namespace {

UINT virtual_key(const QKeyEvent* e) {
    const int k = e->key();
    const bool keypad = e->modifiers() & Qt::KeypadModifier;
    if (keypad && k >= Qt::Key_0 && k <= Qt::Key_9) return VK_NUMPAD0 + static_cast<UINT>(k - Qt::Key_0);
    // Qt's codes for digits and letters equal their VK codes, as do F1 to F24 in sequence; keys
    // not listed give 0, and then no key message is sent.
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return static_cast<UINT>(k);
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<UINT>(k);
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return VK_F1 + static_cast<UINT>(k - Qt::Key_F1);
    switch (k) {
        case Qt::Key_Backspace: return VK_BACK;
        case Qt::Key_Tab: return VK_TAB;
        case Qt::Key_Return:
        case Qt::Key_Enter: return VK_RETURN;
        case Qt::Key_Shift: return VK_SHIFT;
        case Qt::Key_Control: return VK_CONTROL;
        case Qt::Key_Alt: return VK_MENU;
        case Qt::Key_Escape: return VK_ESCAPE;
        case Qt::Key_Space: return VK_SPACE;
        case Qt::Key_PageUp: return VK_PRIOR;
        case Qt::Key_PageDown: return VK_NEXT;
        case Qt::Key_End: return VK_END;
        case Qt::Key_Home: return VK_HOME;
        case Qt::Key_Left: return VK_LEFT;
        case Qt::Key_Up: return VK_UP;
        case Qt::Key_Right: return VK_RIGHT;
        case Qt::Key_Down: return VK_DOWN;
        case Qt::Key_Insert: return VK_INSERT;
        case Qt::Key_Delete: return VK_DELETE;
        case Qt::Key_Asterisk: return keypad ? VK_MULTIPLY : 0;
        case Qt::Key_Plus: return keypad ? VK_ADD : VK_OEM_PLUS;
        case Qt::Key_Equal: return VK_OEM_PLUS;
        case Qt::Key_Minus: return keypad ? VK_SUBTRACT : VK_OEM_MINUS;
        case Qt::Key_Period: return keypad ? VK_DECIMAL : VK_OEM_PERIOD;
        case Qt::Key_Comma: return VK_OEM_COMMA;
        case Qt::Key_Slash: return keypad ? VK_DIVIDE : 0xBF;
        default: return 0;
    }
}

}  // namespace

bool translate_key(window* w, QKeyEvent* e, bool press) {
    const int k = e->key();
    // These keys are left untouched for the dialog.
    if (k == Qt::Key_Tab || k == Qt::Key_Backtab || k == Qt::Key_Return || k == Qt::Key_Enter ||
        k == Qt::Key_Escape)
        return false;
    const Qt::KeyboardModifiers mods = e->modifiers();
    const bool shift = mods & Qt::ShiftModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;
    const UINT vk = virtual_key(e);
    // lParam: repeat count, scan code, the previous key state (auto-repeat)
    // and, for a release, the transition bit.
    DWORD flags = static_cast<DWORD>(e->count() > 0 ? e->count() : 1) & 0xFFFF;
    flags |= (static_cast<DWORD>(e->nativeScanCode()) & 0xFF) << 16;
    if (alt) flags |= 1u << 29;
    if (e->isAutoRepeat() || !press) flags |= 1u << 30;
    if (!press) flags |= 1u << 31;
    // A press with count 1 and scan 0x10 gives 0x00100001; its release adds bits 30 and 31, giving
    // 0xC0100001, negative as int32.
    const LPARAM lp = static_cast<LPARAM>(static_cast<int32_t>(flags));

    // Taken before any send, because handlers may destroy the window.
    QPointer<QWidget> guard(w->widget);
    const HWND hwnd = w->hwnd;
    set_key_modifiers(shift, ctrl, alt);
    if (!press) {
        // A release sends only WM_KEYUP, never characters.
        if (vk) send(hwnd, WM_KEYUP, vk, lp);
        set_key_modifiers(false, false, false);
        return true;
    }
    // With vk 0 no WM_KEYDOWN is sent, but characters still may be.
    if (vk) send(hwnd, WM_KEYDOWN, vk, lp);
    // The characters the key types, as WM_CHAR after WM_KEYDOWN.
    std::vector<UINT> chars;
    if (ctrl && !alt) {
        // Ctrl+A gives 1 and Ctrl+Z gives 26; Alt suppresses characters entirely.
        if (k >= Qt::Key_A && k <= Qt::Key_Z) chars.push_back(static_cast<UINT>(k - Qt::Key_A + 1));
    } else if (!alt) {
        if (k == Qt::Key_Backspace) {
            chars.push_back(0x08);
        } else {
            for (char32_t c : e->text().toUcs4())
                if (c >= 0x20 && c != 0x7F) chars.push_back(static_cast<UINT>(c));
        }
    }
    for (UINT c : chars) {
        // Stops once an earlier message has deleted the widget or unregistered the handle.
        if (!guard || !find(hwnd)) break;
        send(hwnd, WM_CHAR, c, lp);
    }
    set_key_modifiers(false, false, false);
    return true;
}

}  // namespace detail
}  // namespace kvui
