/*
 * Test seam: one script state records what the client shows (message boxes, file dialogs, pop-up
 * menus, opened addresses, beeps) and holds queued answers that the scripted code paths consume in
 * order. begin_script and end_script bracket a test; end_script reports each queue left unused,
 * then resets everything. Inspection functions find the window by its handle and downcast it to
 * the expected kind, giving an empty result on a missing window or a different kind. Input is
 * simulated with synthetic Qt key and mouse events, so it passes through the widgets' own handlers
 * into the message path, and pump drives posted messages and Qt events until both are idle.
 */
#include "platform/ui/kvui_seam.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "platform/ui/kvui_dialog.h"
#include "platform/ui/kvui_kinds.h"
#include "platform/ui/kvui_seam_state.h"
#include "platform/win/kvwin_shell.h"

using namespace kvui::detail;

namespace kvui {
namespace seam {

// Function-local static, made on first use.
script_state& state() {
    static script_state s;
    return s;
}

// Ignored outside a script or when no failure handler was given.
void report(const std::string& what) {
    script_state& st = state();
    if (st.active && st.fail) st.fail(what);
}

// Resets the whole state, so recordings and answers from an earlier script are gone.
void begin_script(failure_handler fail) {
    script_state& st = state();
    st = script_state();
    st.active = true;
    st.fail = std::move(fail);
    // Every address the client opens goes through the platform's opener;
    // while the script runs, it lands here instead (user-interface thread).
    kvwin::set_shell_open_hook([](const std::string& address) { state().opened.push_back(address); });
}

// Leftovers are reported before the reset, while the failure handler is still set; after it
// scripted() is false.
void end_script() {
    script_state& st = state();
    if (!st.box_answers.empty())
        report(std::to_string(st.box_answers.size()) + " scripted message box answer(s) never asked for");
    if (!st.file_answers.empty())
        report(std::to_string(st.file_answers.size()) + " scripted file dialog answer(s) never asked for");
    if (!st.menu_choosers.empty())
        report(std::to_string(st.menu_choosers.size()) + " pop-up menu chooser(s) never asked for");
    if (!st.modal_hooks.empty())
        report(std::to_string(st.modal_hooks.size()) + " modal dialog hook(s) never run");
    kvwin::set_shell_open_hook(nullptr);
    st = script_state();
}

bool scripted() { return state().active; }

void answer_message_box(int result) { state().box_answers.push_back(result); }
const std::vector<message_box>& message_boxes() { return state().boxes; }

void answer_file_dialog(const std::string& path) { state().file_answers.emplace_back(true, path); }
void cancel_file_dialog() { state().file_answers.emplace_back(false, std::string()); }
const std::vector<file_dialog>& file_dialogs() { return state().files; }

void choose_menu(menu_chooser chooser) { state().menu_choosers.push_back(std::move(chooser)); }

// The first non-separator entry with the id decides; a disabled one is reported and chooses
// nothing.
void choose_menu_command(UINT id) {
    choose_menu([id](const std::vector<menu_entry>& entries) -> UINT {
        for (const menu_entry& e : entries) {
            if (e.separator || e.id != id) continue;
            if (e.enabled) return id;
            report("menu command " + std::to_string(id) + " is disabled");
            return 0;
        }
        report("menu command " + std::to_string(id) + " is not in the pop-up");
        return 0;
    });
}

const std::vector<std::vector<menu_entry>>& popup_menus() { return state().menus; }

void on_next_modal(std::function<void(CDialog&)> hook) { state().modal_hooks.push_back(std::move(hook)); }

// The template id is taken from m_nIDHelp; the dialog is shown modelessly unless it already ended
// while being built, and true is returned either way.
bool open_dialog(CDialog& dialog, CWnd* parent) {
    dialog_window* w = build_dialog(dialog, dialog.m_nIDHelp, parent);
    if (!w) return false;
    if (!w->ended) w->dialog->show();
    return true;
}

void close_dialog(CDialog& dialog) {
    if (window* w = find(dialog.GetSafeHwnd())) destroy_top(w);
}

namespace {

// Null when the CWnd has no live window.
window* win(const CWnd& w) { return find(w.GetSafeHwnd()); }

// Null as well when the window is of another kind.
template <class T>
T* as(const CWnd& w) {
    return dynamic_cast<T*>(win(w));
}

}  // namespace

// Only a timer that is currently set fires; WM_TIMER is sent at once with the id as wParam.
bool fire_timer(CWnd& wnd, UINT_PTR id) {
    window* w = win(wnd);
    if (!w || !w->timers.count(id)) return false;
    send(w->hwnd, WM_TIMER, id, 0);
    return true;
}

bool timer_is_set(CWnd& wnd, UINT_PTR id) {
    window* w = win(wnd);
    return w && w->timers.count(id);
}

// 0 for an unknown window or timer.
UINT timer_elapse(CWnd& wnd, UINT_PTR id) {
    window* w = win(wnd);
    if (!w) return 0;
    auto it = w->timer_elapse.find(id);
    return it == w->timer_elapse.end() ? 0 : it->second;
}

// Each round runs the layer's posted messages, flushes deferred deletes so destroyed widgets go
// away, then processes Qt events; it stops on the first round where neither did anything, or after
// 10000 rounds when something keeps posting. The count covers only pump_once's messages.
size_t pump() {
    size_t total = 0;
    QEventLoop loop;
    for (int round = 0; round < 10000; ++round) {
        const size_t ran = pump_once();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const bool processed = loop.processEvents(QEventLoop::AllEvents);
        total += ran;
        if (ran == 0 && !processed) break;
    }
    return total;
}

// The 5 ms timer makes the waiting processEvents return, so the deadline is checked; after it
// passes the condition is tested once more. With ms 0 it pumps once and checks.
bool pump_until(const std::function<bool()>& cond, int ms) {
    QElapsedTimer clock;
    clock.start();
    // Wakes the wait below now and then, so the deadline is kept.
    QTimer tick;
    tick.start(5);
    QEventLoop loop;
    for (;;) {
        pump();
        if (cond()) return true;
        if (clock.elapsed() >= ms) return cond();
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void destroy_all_windows() {
    destroy_all_tops();
    pump();
}

std::string text(const CWnd& wnd) {
    window* w = win(wnd);
    return w ? w->text() : std::string();
}

bool enabled(const CWnd& wnd) { return wnd.IsWindowEnabled() != FALSE; }

// isHidden reflects the widget's own state, so a control not itself hidden reads visible while its
// dialog is hidden.
bool visible(const CWnd& wnd) {
    window* w = win(wnd);
    return w && w->widget && !w->widget->isHidden();
}

// Asks the key target, so a control whose keys go to an inner widget has focus when that widget
// does.
bool has_focus(const CWnd& wnd) {
    window* w = win(wnd);
    return w && w->key_target() && w->key_target()->hasFocus();
}

std::vector<std::string> combo_items(const CWnd& combo) {
    std::vector<std::string> out;
    if (auto* c = as<combo_window>(combo))
        for (int i = 0; i < c->combo->count(); ++i) out.push_back(c->combo->itemText(i).toStdString());
    return out;
}

int combo_selection(const CWnd& combo) {
    auto* c = as<combo_window>(combo);
    return c ? c->combo->currentIndex() : -1;
}

// formats must hold one entry per column.
std::vector<list_column> list_columns(const CWnd& list) {
    std::vector<list_column> out;
    if (auto* l = as<list_window>(list))
        for (int i = 0; i < l->table->columnCount(); ++i) {
            QTableWidgetItem* h = l->table->horizontalHeaderItem(i);
            out.push_back(list_column{h ? h->text().toStdString() : std::string(), l->formats[static_cast<size_t>(i)],
                                      l->table->horizontalHeader()->sectionSize(i)});
        }
    return out;
}

int list_rows(const CWnd& list) {
    auto* l = as<list_window>(list);
    return l ? l->table->rowCount() : 0;
}

std::string list_cell(const CWnd& list, int row, int col) {
    auto* l = as<list_window>(list);
    QTableWidgetItem* cell = l ? l->table->item(row, col) : nullptr;
    return cell ? cell->text().toStdString() : std::string();
}

// Rows in ascending order, whatever the selection order.
std::vector<int> list_selection(const CWnd& list) {
    std::vector<int> rows;
    if (auto* l = as<list_window>(list)) {
        for (const QModelIndex& i : l->table->selectionModel()->selectedRows()) rows.push_back(i.row());
        std::sort(rows.begin(), rows.end());
    }
    return rows;
}

bool list_grid_lines(const CWnd& list) {
    auto* l = as<list_window>(list);
    return l && l->table->showGrid();
}

std::string link_url(const CWnd& link) {
    auto* b = as<button_window>(link);
    return b ? b->url : std::string();
}

std::string tooltip(const CWnd& wnd) {
    window* w = win(wnd);
    return w && w->widget ? w->widget->toolTip().toStdString() : std::string();
}

// Only a QLabel with a non-null pixmap counts.
bool shows_image(const CWnd& wnd) {
    window* w = win(wnd);
    auto* label = w ? qobject_cast<QLabel*>(w->widget.data()) : nullptr;
    return label && !label->pixmap().isNull();
}

// Relative to the parent widget; QRect(10, 20, 30, 40) gives {10, 20, 40, 60}, right and bottom
// being exclusive.
RECT geometry(const CWnd& wnd) {
    window* w = win(wnd);
    if (!w || !w->widget) return RECT{0, 0, 0, 0};
    const QRect g = w->widget->geometry();
    return RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

CWnd* spin_buddy(const CWnd& spin) {
    auto* s = as<spin_window>(spin);
    return s ? CWnd::FromHandle(s->buddy) : nullptr;
}

// QAbstractButton::click does nothing on a disabled button, as a mouse click would.
void click(CWnd& button) {
    if (auto* b = as<button_window>(button)) b->button->click();
}

// Ignored for an index out of range or a disabled combo.
void choose_combo(CWnd& combo, int index) {
    auto* c = as<combo_window>(combo);
    if (!c || index < 0 || index >= c->combo->count() || !c->combo->isEnabled()) return;
    // What the drop-down list does when an entry is chosen.
    c->combo->setCurrentIndex(index);
    emit c->combo->activated(index);
}

namespace {

// Press then release, both sent synchronously; the release carries no held buttons.
void mouse_click(QWidget* target, const QPoint& local, Qt::MouseButton button) {
    const QPointF global = target->mapToGlobal(QPointF(local));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), global, button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local), global, button, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

// The centre of the row's first cell; a row outside the table gives a point 4 pixels below the
// last row (y 4 on an empty table), an empty spot to click.
QPoint row_point(list_window* l, int row) {
    QTableWidget* t = l->table;
    if (row >= 0 && row < t->rowCount()) return t->visualRect(t->model()->index(row, 0)).center();
    const int bottom = t->rowCount() > 0 ? t->visualRect(t->model()->index(t->rowCount() - 1, 0)).bottom() : 0;
    return QPoint(4, bottom + 4);
}

}  // namespace

void right_click_list(CWnd& list, int row) {
    if (auto* l = as<list_window>(list); l && l->table->isEnabled())
        mouse_click(l->table->viewport(), row_point(l, row), Qt::RightButton);
}

void click_list(CWnd& list, int row) {
    if (auto* l = as<list_window>(list); l && l->table->isEnabled())
        mouse_click(l->table->viewport(), row_point(l, row), Qt::LeftButton);
}

void click_spin(CWnd& spin, bool up) {
    if (auto* s = as<spin_window>(spin)) (up ? s->up : s->down)->click();
}

// Only an edit in file mode has a browse button to click.
void click_browse(CWnd& edit) {
    if (auto* e = as<edit_browse_window>(edit); e && e->file_mode) e->button->click();
}

void focus(CWnd& wnd) { wnd.SetFocus(); }

namespace {

// The release is skipped when the press destroyed the window or left it without a key target.
void send_key(window* w, int key, Qt::KeyboardModifiers mods, const QString& text) {
    QWidget* target = w->key_target();
    if (!target) return;
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(target, &press);
    if (!find(w->hwnd) || !w->key_target()) return;
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(w->key_target(), &release);
}

}  // namespace

// One press and release per code point, and the window is found again for each, since a key may
// close it. Printable ASCII gets its Qt key: 'a' gives Key_A with no modifier, 'A' gives Key_A
// with Shift; other characters send Key_unknown with the text alone.
void type_text(CWnd& wnd, const std::string& utf8) {
    const HWND hwnd = wnd.GetSafeHwnd();
    for (char32_t c : QString::fromStdString(utf8).toUcs4()) {
        window* w = find(hwnd);
        if (!w) return;
        int key = Qt::Key_unknown;
        Qt::KeyboardModifiers mods = Qt::NoModifier;
        if (c >= 0x20 && c < 0x7F) {
            key = (c >= 'a' && c <= 'z') ? static_cast<int>(c - 'a' + 'A') : static_cast<int>(c);
            if (c >= 'A' && c <= 'Z') mods = Qt::ShiftModifier;
        }
        send_key(w, key, mods, QString::fromUcs4(&c, 1));
    }
}

// Letters and digits: with Ctrl a letter's text is its control character (Ctrl+C gives 0x03) and a
// digit has none; otherwise letters are lower case unless Shift is held, and digits stay digits.
// Keys outside the table are ignored; Tab, Escape and the navigation keys carry no text.
void press_key(CWnd& wnd, UINT vk, UINT modifiers) {
    window* w = win(wnd);
    if (!w) return;
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    if (modifiers & mod_shift) mods |= Qt::ShiftModifier;
    if (modifiers & mod_ctrl) mods |= Qt::ControlModifier;
    int key = 0;
    QString text;
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) {
        key = static_cast<int>(vk);
        if (modifiers & mod_ctrl)
            text = vk >= 'A' ? QString(QChar(static_cast<char16_t>(vk - 'A' + 1))) : QString();
        else
            text = QString(QChar(static_cast<char16_t>((modifiers & mod_shift) || vk < 'A' ? vk : vk + 32)));
    } else {
        switch (vk) {
            case VK_BACK: key = Qt::Key_Backspace; text = QStringLiteral("\b"); break;
            case VK_TAB: key = Qt::Key_Tab; break;
            case VK_RETURN: key = Qt::Key_Return; text = QStringLiteral("\r"); break;
            case VK_ESCAPE: key = Qt::Key_Escape; break;
            case VK_SPACE: key = Qt::Key_Space; text = QStringLiteral(" "); break;
            case VK_PRIOR: key = Qt::Key_PageUp; break;
            case VK_NEXT: key = Qt::Key_PageDown; break;
            case VK_END: key = Qt::Key_End; break;
            case VK_HOME: key = Qt::Key_Home; break;
            case VK_LEFT: key = Qt::Key_Left; break;
            case VK_UP: key = Qt::Key_Up; break;
            case VK_RIGHT: key = Qt::Key_Right; break;
            case VK_DOWN: key = Qt::Key_Down; break;
            case VK_INSERT: key = Qt::Key_Insert; break;
            case VK_DELETE: key = Qt::Key_Delete; break;
            case VK_OEM_PERIOD: key = Qt::Key_Period; text = QStringLiteral("."); break;
            case VK_OEM_MINUS: key = Qt::Key_Minus; text = QStringLiteral("-"); break;
            case VK_OEM_COMMA: key = Qt::Key_Comma; text = QStringLiteral(","); break;
            default: return;
        }
    }
    send_key(w, key, mods, text);
}

// Closes the widget's top-level window, as the close box does.
void close_box(CWnd& wnd) {
    window* w = win(wnd);
    if (w && w->widget) w->widget->window()->close();
}

const std::vector<std::string>& opened_addresses() { return state().opened; }

int beeps() { return state().beeps; }

std::string clipboard_text() { return QApplication::clipboard()->text().toStdString(); }

void set_clipboard_text(const std::string& text) { QApplication::clipboard()->setText(QString::fromStdString(text)); }

// On X11 a top-level window is grabbed from the screen; when that is not possible or gives
// nothing, the widget renders itself. False when there is no widget or saving fails.
bool grab_png(const CWnd& wnd, const std::string& path) {
    window* w = win(wnd);
    if (!w || !w->widget) return false;
    QWidget* widget = w->widget;
    QPixmap shot;
    // In a real window the screen's pixels; otherwise the widget's rendering.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && widget->isWindow() && widget->screen())
        shot = widget->screen()->grabWindow(widget->winId());
    if (shot.isNull()) shot = widget->grab();
    return !shot.isNull() && shot.save(QString::fromStdString(path), "PNG");
}

}  // namespace seam
}  // namespace kvui
