/*
 * Implements the single-line edit on a QLineEdit. line_edit turns Qt key, input method, focus,
 * context menu and mouse events into WM_CHAR, WM_KEYDOWN, focus and clipboard messages sent to the
 * edit's hwnd. edit_window::default_proc then does the editing on the QLineEdit, enforces a byte
 * limit, and raises EN_CHANGE through changed_from only when the text really differs. Selections
 * and limits cross the message interface as UTF-8 byte offsets, converted with to_bytes and
 * from_bytes, while the QLineEdit counts UTF-16 units. CEdit's methods only send these messages,
 * and edit_browse_window puts a file browse button beside the line.
 */
#include "platform/ui/kvui_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QMenu>
#include <QRegularExpression>

#include "platform/ui/kvui_commdlg.h"
#include "platform/ui/kvui_kinds.h"

namespace kvui {
namespace detail {

namespace {

edit_window* edit_of(QWidget* w) { return dynamic_cast<edit_window*>(from_widget(w)); }

// Texts of the edit's context menu, as the system shows them.
struct menu_command {
    const char* text;
    UINT msg;
};
const menu_command k_context_menu[] = {
    {"撤消(&U)", WM_UNDO}, {nullptr, 0},           {"剪切(&T)", WM_CUT},   {"复制(&C)", WM_COPY},
    {"粘贴(&P)", WM_PASTE}, {"删除(&D)", WM_CLEAR}, {nullptr, 0},           {"全选(&A)", EM_SETSEL},
};

}  // namespace

// A key that translate_key does not take, or one for a line with no window object, is ignored so
// that Qt passes it on to the parent widget. QLineEdit's own key handling never runs, so every
// edit goes through the window messages.
void line_edit::keyPressEvent(QKeyEvent* e) {
    edit_window* w = edit_of(this);
    if (!w || !translate_key(w, e, true)) {
        e->ignore();
        return;
    }
    e->accept();
}

void line_edit::keyReleaseEvent(QKeyEvent* e) {
    edit_window* w = edit_of(this);
    if (!w || !translate_key(w, e, false)) {
        e->ignore();
        return;
    }
    e->accept();
}

// Each committed code point at or above space is sent as WM_CHAR with a repeat count of 1. The
// edit is checked for existence before each character, because a handler may destroy it. The event
// is accepted even without a window, so the line never inserts the text itself.
void line_edit::inputMethodEvent(QInputMethodEvent* e) {
    // Committed text arrives as typed characters; composing text is not shown.
    edit_window* w = edit_of(this);
    if (w) {
        const HWND hwnd = w->hwnd;
        for (char32_t c : e->commitString().toUcs4())
            if (c >= 0x20 && find(hwnd)) send(hwnd, WM_CHAR, static_cast<WPARAM>(c), 1);
    }
    e->accept();
}

// WM_SETFOCUS goes to the edit itself first, then EN_SETFOCUS goes to the parent.
void line_edit::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    if (edit_window* w = edit_of(this)) {
        send(w->hwnd, WM_SETFOCUS, 0, 0);
        w->notify_parent(EN_SETFOCUS);
    }
}

// QLineEdit's focus-out handling may clear the selection, so it is saved first and restored
// afterwards in the same direction. When the cursor sat at the start, the selection is set from
// its end backwards: characters 2 to 5 with the cursor at 2 give setSelection(5, -3), which leaves
// the cursor at 2.
void line_edit::focusOutEvent(QFocusEvent* e) {
    // The selection outlives the focus, as the edit control's does.
    const int start = selectionStart();
    const int length = selectedText().size();
    const int cursor = cursorPosition();
    QLineEdit::focusOutEvent(e);
    if (start >= 0 && length > 0) {
        if (cursor == start)
            setSelection(start + length, -length);
        else
            setSelection(start, length);
    }
    if (edit_window* w = edit_of(this)) {
        // The WM_KILLFOCUS wParam is the handle of the window taking the focus, or 0 when the
        // focus goes to a widget without one. EN_KILLFOCUS follows only if the edit survived that
        // message.
        detail::window* next = from_widget(QApplication::focusWidget());
        const HWND hwnd = w->hwnd;
        send(hwnd, WM_KILLFOCUS, next ? static_cast<WPARAM>(next->hwnd) : 0, 0);
        if (find(hwnd)) w->notify_parent(EN_KILLFOCUS);
    }
}

// Each action captures the handle, not w, so the chosen entry is sent by handle after exec
// returns. Entries are all shown enabled; default_proc ignores those that cannot apply, such as
// Cut on a read-only edit or with an empty selection.
void line_edit::contextMenuEvent(QContextMenuEvent* e) {
    edit_window* w = edit_of(this);
    if (!w) return;
    const HWND hwnd = w->hwnd;
    QMenu menu(this);
    for (const menu_command& c : k_context_menu) {
        if (!c.text) {
            menu.addSeparator();
            continue;
        }
        QAction* a = menu.addAction(QString::fromUtf8(c.text));
        const UINT msg = c.msg;
        QObject::connect(a, &QAction::triggered, [hwnd, msg] {
            if (msg == EM_SETSEL)
                send(hwnd, EM_SETSEL, 0, -1);
            else
                send(hwnd, msg, 0, 0);
        });
    }
    menu.exec(e->globalPos());
}

// Middle-button pastes are swallowed so the clipboard text cannot bypass the byte limit and
// EN_CHANGE. Other buttons keep QLineEdit's handling.
void line_edit::mouseReleaseEvent(QMouseEvent* e) {
    // No pasting of the X selection with the middle button: every paste goes
    // through WM_PASTE.
    if (e->button() == Qt::MiddleButton) {
        e->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(e);
}

// Qt's length cap is lifted so that only the byte limit in default_proc applies, and drag and drop
// are off so text enters only through messages. Without WS_TABSTOP the line takes the focus only
// by click.
edit_window::edit_window(window* parent_, int id_, DWORD style_, QWidget* parent_widget)
    : window(parent_, id_, style_) {
    line = new line_edit(parent_widget);
    line->setMaxLength(0x7FFFFFFF);
    line->setDragEnabled(false);
    line->setAcceptDrops(false);
    line->setReadOnly(style & ES_READONLY);
    line->setFrame(style & (WS_BORDER | WS_EX_CLIENTEDGE));
    line->setFocusPolicy(style & WS_TABSTOP ? Qt::StrongFocus : Qt::ClickFocus);
    widget = line;
}

std::string edit_window::text() const { return line->text().toStdString(); }

// The text is replaced whole, modified is cleared and the caret goes to the start. EN_CHANGE is
// raised even when the new text equals the old.
void edit_window::set_text(const std::string& t) {
    line->setText(QString::fromStdString(t));
    line->setCursorPosition(0);
    modified = false;
    notify_parent(EN_CHANGE);
}

// Positions are in UTF-16 units with start <= end. With no selection, both equal the cursor
// position.
void edit_window::selection(int& start, int& end) const {
    if (line->hasSelectedText()) {
        start = line->selectionStart();
        end = line->selectionEnd();
    } else {
        start = end = line->cursorPosition();
    }
}

// Both ends are clamped to 0 through the text length, so out-of-range ends pin to the text's
// bounds. A start beyond the end selects backwards: select(5, 2) gives setSelection(5, -3),
// leaving the cursor at 2.
void edit_window::select(int start, int end) {
    const int n = line->text().size();
    start = std::max(0, std::min(start, n));
    end = std::max(0, std::min(end, n));
    if (start == end)
        line->setCursorPosition(start);
    else
        line->setSelection(start, end - start);
}

// With can_undo the QLineEdit inserts over the selection and records an undo step. Otherwise the
// text is rebuilt and set whole, which resets QLineEdit's undo history, and the caret goes after
// the new text. EN_CHANGE is left to the caller.
void edit_window::replace_selection(const QString& t, bool can_undo) {
    if (can_undo) {
        line->insert(t);
        return;
    }
    int s, e;
    selection(s, e);
    QString full = line->text();
    full.replace(s, e - s, t);
    line->setText(full);
    line->setCursorPosition(s + t.size());
}

// modified and EN_CHANGE follow only a real change, so a delete with nothing selected raises
// nothing.
void edit_window::changed_from(const QString& before) {
    if (line->text() == before) return;
    modified = true;
    notify_parent(EN_CHANGE);
}

// The text and the selection are taken once, before the switch, so every branch compares against
// the state at the time the message arrived.
LRESULT edit_window::default_proc(UINT msg, WPARAM wp, LPARAM lp) {
    const bool read_only = line->isReadOnly();
    const QString before = line->text();
    int s, e;
    selection(s, e);
    switch (msg) {
        case WM_CHAR: {
            const UINT ch = static_cast<UINT>(wp);
            // The control characters of Ctrl+A, C, V, X and Z become select all, copy, paste, cut
            // and undo. Each goes through its own message, so handlers of those messages see them.
            if (ch == 0x01) {
                select(0, before.size());
            } else if (ch == 0x03) {
                send(hwnd, WM_COPY, 0, 0);
            } else if (ch == 0x16) {
                send(hwnd, WM_PASTE, 0, 0);
            } else if (ch == 0x18) {
                send(hwnd, WM_CUT, 0, 0);
            } else if (ch == 0x1A) {
                send(hwnd, WM_UNDO, 0, 0);
            } else if (ch == 0x08) {
                if (read_only) return 0;
                if (s == e && s > 0) {
                    const int back = (s >= 2 && before.at(s - 1).isLowSurrogate()) ? 2 : 1;
                    select(s - back, s);
                }
                if (line->hasSelectedText()) line->del();
                changed_from(before);
            } else if (ch >= 0x20 && ch != 0x7F) {
                if (read_only) {
                    MessageBeep(MB_OK);
                    return 0;
                }
                const char32_t c = static_cast<char32_t>(ch);
                const QString typed = QString::fromUcs4(&c, 1);
                // The byte count is the UTF-8 size the text would have: the whole text, minus the
                // selected bytes being replaced, plus the typed character. With limit 5, a
                // four-byte text and no selection, typing a two-byte character gives 4 - 0 + 2 = 6
                // > 5, so the edit beeps, sends EN_MAXTEXT and leaves the text unchanged.
                const int bytes = to_bytes(before, before.size()) - (to_bytes(before, e) - to_bytes(before, s)) +
                                  typed.toUtf8().size();
                if (static_cast<UINT>(bytes) > limit) {
                    MessageBeep(MB_OK);
                    notify_parent(EN_MAXTEXT);
                    return 0;
                }
                line->insert(typed);
                changed_from(before);
            }
            return 0;
        }
        // key_down reads the Shift and Ctrl state at the time the message is handled. With a
        // selection and no Shift, Left and Right collapse it to its left or right end instead of
        // moving. With Shift they extend it.
        case WM_KEYDOWN: {
            const bool shift = key_down(VK_SHIFT);
            const bool ctrl = key_down(VK_CONTROL);
            const int n = before.size();
            switch (static_cast<UINT>(wp)) {
                case VK_LEFT:
                    if (shift)
                        line->cursorBackward(true, 1);
                    else if (s != e)
                        select(s, s);
                    else
                        line->cursorBackward(false, 1);
                    break;
                case VK_RIGHT:
                    if (shift)
                        line->cursorForward(true, 1);
                    else if (s != e)
                        select(e, e);
                    else
                        line->cursorForward(false, 1);
                    break;
                case VK_HOME:
                    line->home(shift);
                    break;
                case VK_END:
                    line->end(shift);
                    break;
                // Shift+Delete cuts. Delete alone mirrors Backspace forwards, taking two units
                // when the caret stands before a high surrogate.
                case VK_DELETE:
                    if (shift) {
                        send(hwnd, WM_CUT, 0, 0);
                    } else if (!read_only) {
                        if (s == e && s < n) {
                            const int fwd = (s + 1 < n && before.at(s).isHighSurrogate()) ? 2 : 1;
                            select(s, s + fwd);
                        }
                        if (line->hasSelectedText()) line->del();
                        changed_from(before);
                    }
                    break;
                case VK_INSERT:
                    if (shift)
                        send(hwnd, WM_PASTE, 0, 0);
                    else if (ctrl)
                        send(hwnd, WM_COPY, 0, 0);
                    break;
                // Up and Down leave the text alone; arrow_step, when set, gets 1 for Up and -1 for
                // Down.
                case VK_UP:
                case VK_DOWN:
                    if (arrow_step) arrow_step(static_cast<UINT>(wp) == VK_UP ? 1 : -1);
                    break;
                default:
                    break;
            }
            return 0;
        }
        // Only a non-empty selection is copied; otherwise the clipboard keeps its contents.
        case WM_COPY:
            if (s != e) QApplication::clipboard()->setText(before.mid(s, e - s));
            return 0;
        case WM_CUT:
            if (read_only || s == e) return 0;
            QApplication::clipboard()->setText(before.mid(s, e - s));
            line->del();
            changed_from(before);
            return 0;
        case WM_CLEAR:
            if (read_only || s == e) return 0;
            line->del();
            changed_from(before);
            return 0;
        // Only the text before the first CR or LF is pasted, and an empty result does nothing.
        // room is the limit minus the bytes left after the selection is removed: with limit 10, 6
        // bytes held and 2 selected, room = 10 - (6 - 2) = 6. A longer paste is cut with
        // from_bytes to what fits, with a beep and EN_MAXTEXT, and the shortened text is then
        // inserted.
        case WM_PASTE: {
            if (read_only) return 0;
            QString t = QApplication::clipboard()->text();
            // A single-line control takes the first line.
            const int nl = t.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
            if (nl >= 0) t.truncate(nl);
            if (t.isEmpty()) return 0;
            const int room = static_cast<int>(limit) -
                             (to_bytes(before, before.size()) - (to_bytes(before, e) - to_bytes(before, s)));
            if (t.toUtf8().size() > room) {
                t = t.left(from_bytes(t, std::max(room, 0)));
                MessageBeep(MB_OK);
                notify_parent(EN_MAXTEXT);
            }
            line->insert(t);
            changed_from(before);
            return 0;
        }
        // Both messages undo the same way, and return FALSE when the edit is read-only or there is
        // nothing to undo.
        case WM_UNDO:
        case EM_UNDO:
            if (read_only || !line->isUndoAvailable()) return FALSE;
            line->undo();
            changed_from(before);
            return TRUE;
        case EM_CANUNDO:
            return line->isUndoAvailable() ? TRUE : FALSE;
        // Byte offsets go into the DWORDs that wParam and lParam point to, when those are
        // non-null. The return value packs both offsets into 16-bit halves, so it is -1 when
        // either is above 0xFFFF. A two-byte character selected from 0 gives MAKELONG(0, 2).
        case EM_GETSEL: {
            const DWORD bs = static_cast<DWORD>(to_bytes(before, s));
            const DWORD be = static_cast<DWORD>(to_bytes(before, e));
            if (wp) *reinterpret_cast<DWORD*>(wp) = bs;
            if (lp) *reinterpret_cast<DWORD*>(lp) = be;
            if (bs > 0xFFFF || be > 0xFFFF) return -1;
            return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(bs), static_cast<WORD>(be)));
        }
        // A start of -1 drops the selection and keeps the caret. Otherwise the byte offsets become
        // character positions through from_bytes, and a negative end or start means the end of the
        // text, so 0 and -1 select everything.
        case EM_SETSEL: {
            const int bs = static_cast<int>(static_cast<intptr_t>(wp));
            const int be = static_cast<int>(lp);
            if (bs == -1) {
                select(line->cursorPosition(), line->cursorPosition());
                return 0;
            }
            const int n = before.size();
            const int qs = bs < 0 ? n : from_bytes(before, bs);
            const int qe = be < 0 ? n : from_bytes(before, be);
            select(qs, qe);
            return 0;
        }
        // lParam is read as UTF-8, with null treated as empty; a non-zero wParam makes the
        // replacement undoable.
        case EM_REPLACESEL: {
            const QString t = QString::fromUtf8(lp ? reinterpret_cast<const char*>(lp) : "");
            replace_selection(t, wp != 0);
            changed_from(before);
            return 0;
        }
        // The ES_READONLY bit in style is kept in step with the line, so later reads of the style
        // agree with the line's state.
        case EM_SETREADONLY:
            line->setReadOnly(wp != 0);
            if (wp)
                style |= ES_READONLY;
            else
                style &= ~ES_READONLY;
            return TRUE;
        // A wParam of 0, or one above 0x7FFFFFFE, sets the cap of 0x7FFFFFFE.
        case EM_LIMITTEXT:
            // A single-line control holds at most 0x7FFFFFFE; a larger
            // request takes that, so the limit always fits an int.
            limit = wp == 0 || wp > 0x7FFFFFFEu ? 0x7FFFFFFEu : static_cast<UINT>(wp);
            return 0;
        case EM_GETLIMITTEXT:
            return static_cast<LRESULT>(limit);
        case EM_GETMODIFY:
            return modified ? TRUE : FALSE;
        case EM_SETMODIFY:
            modified = wp != 0;
            return 0;
        // The caret is not scrolled into view; the message only returns TRUE.
        case EM_SCROLLCARET:
            return TRUE;
        default:
            return window::default_proc(msg, wp, lp);
    }
}

// The line moves into a box beside a tool button, and the box becomes widget, so placing and
// showing the control act on both. The button starts hidden and never takes the focus; its click
// calls browse through the captured this.
edit_browse_window::edit_browse_window(window* parent_, int id_, DWORD style_, QWidget* parent_widget)
    : edit_window(parent_, id_, style_, parent_widget) {
    QWidget* box = new QWidget(parent_widget);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    line->setParent(box);
    layout->addWidget(line, 1);
    button = new QToolButton(box);
    button->setText(QStringLiteral("..."));
    button->setFocusPolicy(Qt::NoFocus);
    button->hide();
    layout->addWidget(button);
    widget = box;
    QObject::connect(button, &QToolButton::clicked, [this] { browse(); });
}

// Nothing happens outside file mode. After the file dialog closes, the edit is found again by
// handle. The chosen path arrives as WM_SETTEXT, so handlers of that message see it.
void edit_browse_window::browse() {
    if (!file_mode) return;
    const HWND self = hwnd;
    CFileDialog dlg(TRUE, def_ext.empty() ? nullptr : def_ext.c_str(), text().c_str(), flags,
                    filter.empty() ? nullptr : filter.c_str(), target());
    if (dlg.DoModal() != IDOK || !find(self)) return;
    const CString path = dlg.GetPathName();
    send(self, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
}

}  // namespace detail
}  // namespace kvui

using kvui::detail::edit_window;

CEdit::CEdit() = default;

CEdit::~CEdit() = default;

// The byte offsets come back through the pointers, so they are not cut to 16 bits as in the packed
// form.
void CEdit::GetSel(int& nStartChar, int& nEndChar) const {
    DWORD s = 0, e = 0;
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    nStartChar = static_cast<int>(s);
    nEndChar = static_cast<int>(e);
}

// Both offsets are packed into 16-bit halves, and the result reads as -1 when either is above
// 0xFFFF.
DWORD CEdit::GetSel() const { return static_cast<DWORD>(SendMessage(EM_GETSEL)); }

// The start is widened through intptr_t so that -1 arrives in EM_SETSEL as -1. EM_SCROLLCARET
// follows unless bNoScroll is set.
void CEdit::SetSel(int nStartChar, int nEndChar, BOOL bNoScroll) {
    SendMessage(EM_SETSEL, static_cast<WPARAM>(static_cast<intptr_t>(nStartChar)), nEndChar);
    if (!bNoScroll) SendMessage(EM_SCROLLCARET);
}

// Each half is read as a signed short, so a half of 0xFFFF becomes -1: a value of 0xFFFF0000
// selects from 0 to the end.
void CEdit::SetSel(DWORD dwSelection, BOOL bNoScroll) {
    SetSel(static_cast<short>(LOWORD(dwSelection)), static_cast<short>(HIWORD(dwSelection)), bNoScroll);
}

void CEdit::ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo) {
    SendMessage(EM_REPLACESEL, static_cast<WPARAM>(bCanUndo), reinterpret_cast<LPARAM>(lpszNewText ? lpszNewText : ""));
}

BOOL CEdit::SetReadOnly(BOOL bReadOnly) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, bReadOnly)); }

// A count of zero or less becomes 0, which EM_LIMITTEXT turns into the 0x7FFFFFFE cap.
void CEdit::LimitText(int nChars) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(nChars > 0 ? nChars : 0)); }

// The value is passed unchanged; EM_LIMITTEXT turns 0 or anything above 0x7FFFFFFE into the cap.
void CEdit::SetLimitText(UINT nMax) { SendMessage(EM_LIMITTEXT, nMax); }

UINT CEdit::GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }

BOOL CEdit::CanUndo() const { return static_cast<BOOL>(SendMessage(EM_CANUNDO)); }

BOOL CEdit::Undo() { return static_cast<BOOL>(SendMessage(EM_UNDO)); }

void CEdit::Clear() { SendMessage(WM_CLEAR); }

void CEdit::Copy() { SendMessage(WM_COPY); }

void CEdit::Cut() { SendMessage(WM_CUT); }

void CEdit::Paste() { SendMessage(WM_PASTE); }

BOOL CEdit::GetModify() const { return static_cast<BOOL>(SendMessage(EM_GETMODIFY)); }

void CEdit::SetModify(BOOL bModified) { SendMessage(EM_SETMODIFY, bModified); }
