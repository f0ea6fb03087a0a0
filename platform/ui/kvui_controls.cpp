/*
 * Builds the Qt widgets behind dialog controls and implements the MFC-style control classes on top
 * of them. make_control picks a window subclass by control kind, creates it, and applies the
 * dialog item's url, tooltip, text or icon and disabled state. Each C* method resolves its own
 * handle with kind_of and returns an error or neutral value when the handle names no window of
 * that kind. Qt signals and event overrides on inner widgets lead back to the owning window
 * through from_widget, which reports to its parent with notify_parent. Spin and IP address
 * controls keep their position, range and field state in the window object itself.
 */
#include "platform/ui/kvui_controls.h"

#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <clocale>

#include "platform/ui/kvui_kinds.h"
#include "platform/win/kvwin_shell.h"

namespace kvui {
namespace detail {

namespace {

// A static control's text with its '&' prefixes resolved ("&&" is '&').
QString without_prefix(const std::string& t) {
    QString out;
    const QString s = QString::fromStdString(t);
    for (int i = 0; i < s.size(); ++i) {
        // A '&' skips to the next character, so "&&" yields one '&' and "&A" yields 'A'; a lone
        // '&' at the very end is kept because i + 1 is not below the size. Example: "Save &As &&
        // Close&" becomes "Save As & Close&".
        if (s.at(i) == QLatin1Char('&') && i + 1 < s.size()) ++i;
        out.append(s.at(i));
    }
    return out;
}

// Opens an address through the platform's one opener (http and https only,
// through an argument vector); while a test script runs, the seam records it.
void open_address(const std::string& url) {
    kvwin::ShellExecuteA(0, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Right-button presses become list_window::right_click with the row under the pointer (rowAt gives
// -1 over blank space) and are not passed to QTableWidget; other buttons get the default handling.
class list_table : public QTableWidget {
public:
    explicit list_table(QWidget* parent) : QTableWidget(parent) {}

protected:
    void mousePressEvent(QMouseEvent* e) override {
        // from_widget maps the widget to its window; if that is not a list_window the cast yields
        // null and the press is handled normally.
        list_window* w = dynamic_cast<list_window*>(from_widget(this));
        if (e->button() == Qt::RightButton && w) {
            const int row = rowAt(e->position().toPoint().y());
            w->right_click(row, e->globalPosition().toPoint());
            e->accept();
            return;
        }
        QTableWidget::mousePressEvent(e);
    }
};

// One of the four octet editors of an ip_window. The validator admits at most three digits, and
// textEdited fires only on user edits, not on setText, so set_field never triggers a field
// notification.
class ip_field : public QLineEdit {
public:
    ip_field(QWidget* parent, int index) : QLineEdit(parent), m_index(index) {
        setFrame(false);
        setAlignment(Qt::AlignCenter);
        setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this));
        QObject::connect(this, &QLineEdit::textEdited, [this] {
            if (ip_window* w = owner()) w->field_changed(m_index);
        });
    }

protected:
    ip_window* owner() { return dynamic_cast<ip_window*>(from_widget(this)); }

    // Tab, Backtab, Return, Enter and Escape are ignored so they reach the dialog. Period or space
    // moves on only when the field has text; Backspace or Left at the start goes back with the
    // cursor placed at the end; Right at the end goes forward with the next field's text selected.
    void keyPressEvent(QKeyEvent* e) override {
        ip_window* w = owner();
        const int k = e->key();
        if (!w || k == Qt::Key_Tab || k == Qt::Key_Backtab || k == Qt::Key_Return || k == Qt::Key_Enter ||
            k == Qt::Key_Escape) {
            e->ignore();
            return;
        }
        // Both flags require that nothing is selected, so Backspace on a selection deletes it
        // instead of moving to the previous field.
        const bool at_start = cursorPosition() == 0 && !hasSelectedText();
        const bool at_end = cursorPosition() == text().size() && !hasSelectedText();
        if (k == Qt::Key_Period || k == Qt::Key_Space) {
            if (!text().isEmpty() && m_index < 3) w->move_to(m_index + 1, false);
        } else if ((k == Qt::Key_Backspace || k == Qt::Key_Left) && at_start) {
            if (m_index > 0) w->move_to(m_index - 1, true);
        } else if (k == Qt::Key_Right && at_end) {
            if (m_index < 3) w->move_to(m_index + 1, false);
        } else {
            const bool digit = k >= Qt::Key_0 && k <= Qt::Key_9;
            // A printable key other than a digit is dropped before QLineEdit sees it, e.g. typing
            // "a" changes nothing; Delete and Backspace carry empty or non-printable text and pass
            // through.
            if (!digit && !e->text().isEmpty() && e->text().at(0).isPrint()) return;  // ignored
            QLineEdit::keyPressEvent(e);
            // Example: the field holds "19" and the user types "2"; the text becomes "192" with
            // the cursor at 3, so focus moves to the next field with its text selected.
            if (digit && text().size() == 3 && cursorPosition() == 3 && m_index < 3) w->move_to(m_index + 1, false);
        }
        e->accept();
    }

    void focusInEvent(QFocusEvent* e) override {
        QLineEdit::focusInEvent(e);
        // The focused index is what key_target returns and what move_to compares against.
        if (ip_window* w = owner()) w->focused = m_index;
    }

    void focusOutEvent(QFocusEvent* e) override {
        QLineEdit::focusOutEvent(e);
        ip_window* w = owner();
        // Focus lost because the window deactivates or a popup opens does not count as leaving the
        // field, so range clamping and the change notification happen only on a real move
        // elsewhere.
        if (w && e->reason() != Qt::ActiveWindowFocusReason && e->reason() != Qt::PopupFocusReason)
            w->leave_field(m_index);
    }

private:
    // Position of this field in the address, 0 to 3.
    int m_index;
};

// First byte of the C locale's thousands separator, or ',' when the locale gives none or an empty
// one.
char thousands_separator() {
    const struct lconv* lc = std::localeconv();
    if (lc && lc->thousands_sep && lc->thousands_sep[0]) return lc->thousands_sep[0];
    return ',';
}

}  // namespace

// A group box becomes a QGroupBox, an etched line a sunken horizontal QFrame, and every other kind
// a plain-text QLabel whose low two style bits choose left, centred or right alignment (any other
// value is left). Only left-aligned static_text wraps words.
static_window::static_window(window* parent_, int id_, DWORD style_, control_kind kind_, QWidget* parent_widget)
    : window(parent_, id_, style_), kind(kind_) {
    switch (kind) {
        case control_kind::group_box: {
            auto* g = new QGroupBox(parent_widget);
            widget = g;
            break;
        }
        case control_kind::etched_line: {
            auto* f = new QFrame(parent_widget);
            f->setFrameShape(QFrame::HLine);
            f->setFrameShadow(QFrame::Sunken);
            widget = f;
            break;
        }
        default: {
            auto* l = new QLabel(parent_widget);
            l->setTextFormat(Qt::PlainText);
            const DWORD align = style & 0x3;
            l->setAlignment((align == SS_CENTER ? Qt::AlignHCenter : align == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft) |
                            Qt::AlignTop);
            l->setWordWrap(kind == control_kind::static_text && align == SS_LEFT);
            widget = l;
            break;
        }
    }
    // Like the system's static controls, these let clicks through to what
    // lies below them.
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void static_window::set_text(const std::string& t) {
    // The text is stored for every kind; etched lines show nothing, and icon labels keep their
    // pixmap instead of showing text.
    m_text = t;
    if (auto* g = qobject_cast<QGroupBox*>(widget.data()))
        g->setTitle(QString::fromStdString(t));
    else if (auto* l = qobject_cast<QLabel*>(widget.data()); l && kind != control_kind::icon)
        l->setText(style & SS_NOPREFIX ? QString::fromStdString(t) : without_prefix(t));
}

void static_window::set_icon(HICON i) {
    // The handle is stored even when the widget is not a label. The pixmap is rendered once at the
    // widget's current size, so a later resize does not rescale it; a null icon clears the label.
    icon = i;
    if (auto* l = qobject_cast<QLabel*>(widget.data())) {
        if (!i) {
            l->clear();
            return;
        }
        l->setPixmap(i->icon.pixmap(widget->size()));
    }
}

// Every button kind is a QPushButton. With autoDefault off, only a push button whose low four
// style bits equal BS_DEFPUSHBUTTON becomes the default; WS_TABSTOP selects tab focus, otherwise
// focus comes only by click. A link is drawn as flat, underlined text.
button_window::button_window(window* parent_, int id_, DWORD style_, control_kind kind_, QWidget* parent_widget)
    : window(parent_, id_, style_), kind(kind_) {
    button = new QPushButton(parent_widget);
    button->setAutoDefault(false);
    button->setDefault(kind == control_kind::push_button && (style & 0xF) == BS_DEFPUSHBUTTON);
    button->setFocusPolicy(style & WS_TABSTOP ? Qt::StrongFocus : Qt::ClickFocus);
    if (kind == control_kind::link) {
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(
            QStringLiteral("QPushButton { color: #0645ad; text-decoration: underline; border: none; "
                           "text-align: left; padding: 0px; background: transparent; }"));
    }
    widget = button;
    QObject::connect(button, &QPushButton::clicked, [this] { clicked(); });
}

void button_window::set_text(const std::string& t) {
    m_text = t;
    QString q = QString::fromStdString(t);
    // A link shows its text as it is; buttons take '&' as the mnemonic mark.
    if (kind == control_kind::link) q.replace(QLatin1Char('&'), QStringLiteral("&&"));
    button->setText(q);
}

void button_window::clicked() {
    // The handle is copied so that, after the address opens, find can confirm the window is still
    // registered before the parent is told.
    const HWND self = hwnd;
    if (kind == control_kind::link && !url.empty()) {
        std::string address = url;
        // The prefix is added only when the address has no ':'; e.g. prefix P with url "site/page"
        // opens P + "site/page", while "mailto:x" is used unchanged.
        if (!prefix.empty() && address.find(':') == std::string::npos) address = prefix + address;
        open_address(address);
    }
    if (find(self)) notify_parent(BN_CLICKED);
}

combo_window::combo_window(window* parent_, int id_, DWORD style_, QWidget* parent_widget)
    : window(parent_, id_, style_) {
    combo = new QComboBox(parent_widget);
    combo->setFocusPolicy(style & WS_TABSTOP ? Qt::StrongFocus : Qt::ClickFocus);
    widget = combo;
    // activated also fires when the user picks the item already shown; comparing with reported
    // suppresses CBN_SELCHANGE then. The CComboBox methods update reported after their own
    // changes, so changes made in code send no notification either.
    QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), [this](int index) {
        if (index == reported) return;
        reported = index;
        notify_parent(CBN_SELCHANGE);
    });
}

// With no selection the text is empty.
std::string combo_window::text() const { return combo->currentIndex() < 0 ? std::string() : combo->currentText().toStdString(); }

void combo_window::place(const RECT& px) {
    // The template's height includes the drop-down list.
    const int h = std::min<int>(px.bottom - px.top, combo->sizeHint().height());
    combo->setGeometry(px.left, px.top, px.right - px.left, h);
}

// Rows select as a whole, singly under LVS_SINGLESEL and extended otherwise; cells are never
// edited, row numbers are hidden, rows are font height plus 4 tall, and the frame is dropped
// unless WS_BORDER or WS_EX_CLIENTEDGE bits are in the style. Gridlines stay off until
// SetExtendedStyle turns them on.
list_window::list_window(window* parent_, int id_, DWORD style_, QWidget* parent_widget)
    : window(parent_, id_, style_) {
    table = new list_table(parent_widget);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(style & LVS_SINGLESEL ? QAbstractItemView::SingleSelection
                                                  : QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 4);
    table->horizontalHeader()->setStretchLastSection(false);
    table->horizontalHeader()->setHighlightSections(false);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setCornerButtonEnabled(false);
    table->setFocusPolicy(style & WS_TABSTOP ? Qt::StrongFocus : Qt::ClickFocus);
    if (!(style & (WS_BORDER | WS_EX_CLIENTEDGE))) table->setFrameShape(QFrame::NoFrame);
    widget = table;
}

void list_window::right_click(int row, const QPoint& global) {
    // The row under the pointer becomes the selection; blank space clears it.
    if (row >= 0) {
        table->selectionModel()->setCurrentIndex(table->model()->index(row, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
        table->clearSelection();
    }
    // Zero-initialised, so every field not set below is zero.
    NMITEMACTIVATE nm{};
    nm.hdr.code = NM_RCLICK;
    nm.iItem = row;
    nm.iSubItem = 0;
    // The parent gets the point in viewport coordinates, the space the row positions are measured
    // in.
    const QPoint local = table->viewport()->mapFromGlobal(global);
    nm.ptAction = POINT{local.x(), local.y()};
    notify_parent(nm.hdr);
}

// Two auto-repeating arrow buttons stacked in a box with no margins; they never take focus, so the
// buddy keeps it while the arrows are clicked.
spin_window::spin_window(window* parent_, int id_, DWORD style_, QWidget* parent_widget)
    : window(parent_, id_, style_) {
    QWidget* box = new QWidget(parent_widget);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    up = new QToolButton(box);
    down = new QToolButton(box);
    for (QToolButton* b : {up, down}) {
        b->setArrowType(b == up ? Qt::UpArrow : Qt::DownArrow);
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        b->setIconSize(QSize(6, 6));
        layout->addWidget(b);
    }
    widget = box;
    QObject::connect(up, &QToolButton::clicked, [this] { step(1); });
    QObject::connect(down, &QToolButton::clicked, [this] { step(-1); });
}

// The start value is the buddy's text when a buddy exists, with the locale separator, commas and
// spaces removed, else pos. When upper is below lower the direction is reversed. Example: range 0
// to 100, buddy "99", up gives 100; up again gives 101, clamped to 100, equal to current, so
// nothing happens; with UDS_WRAP it becomes 0.
void spin_window::step(int delta) {
    int current = pos;
    bool parsed = true;
    if (window* b = find(buddy)) {
        CString t;
        b->target()->GetWindowText(t);
        std::string digits;
        const char sep = thousands_separator();
        for (char c : t)
            if (c != sep && c != ',' && c != ' ') digits += c;
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(digits.c_str(), &end, 10);
        // The whole string must be consumed without overflow: "12a" and "" fail, and current then
        // stays at pos.
        parsed = !digits.empty() && end && *end == 0 && errno == 0;
        // The parsed long is clamped into int range before use.
        if (parsed) current = static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, v)));
    }
    const int lo = std::min(lower, upper);
    const int hi = std::max(lower, upper);
    // Computed in long long so INT_MAX + 1 cannot overflow before the clamp.
    long long next = static_cast<long long>(current) + (upper >= lower ? delta : -delta);
    if (next > hi) next = (style & UDS_WRAP) ? lo : hi;
    if (next < lo) next = (style & UDS_WRAP) ? hi : lo;
    // When the buddy text did not parse, an unchanged value still goes on to rewrite the buddy,
    // replacing the unreadable text.
    if (parsed && next == current) return;
    pos = static_cast<int>(next);
    if (style & UDS_SETBUDDYINT) write_buddy();
}

void spin_window::write_buddy() {
    window* b = find(buddy);
    if (!b) return;
    // The magnitude is formatted as long long so negating INT_MIN cannot overflow; the sign is
    // added after grouping.
    std::string t = std::to_string(pos < 0 ? -static_cast<long long>(pos) : static_cast<long long>(pos));
    if (!(style & UDS_NOTHOUSANDS))
        for (int i = static_cast<int>(t.size()) - 3; i > 0; i -= 3) t.insert(static_cast<size_t>(i), 1, thousands_separator());
    if (pos < 0) t.insert(0, 1, '-');
    send(buddy, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
}

// The arrow-key hook is removed from the previous edit buddy first. The new hook captures the
// spin's handle, not this, and looks it up on each key, so a spin that has gone away is skipped.
void spin_window::set_buddy(window* b) {
    if (window* old = find(buddy))
        if (auto* e = dynamic_cast<edit_window*>(old)) e->arrow_step = nullptr;
    buddy = b ? b->hwnd : 0;
    if (!b) return;
    if (auto* e = dynamic_cast<edit_window*>(b); e && (style & UDS_ARROWKEYS)) {
        const HWND self = hwnd;
        e->arrow_step = [self](int d) {
            if (auto* s = dynamic_cast<spin_window*>(find(self))) s->step(d);
        };
    }
    if ((style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) && b->widget && widget) {
        // The arrows take the buddy's right (or left) end, the buddy shrinks.
        const QRect g = b->widget->geometry();
        // Example: buddy at x 10 with width 100 and spin width 16 aligned right: the spin is
        // placed at 109 + 1 - 16 = 94, and the buddy shrinks to width 84, covering 10 to 93.
        const int sw = widget->width();
        if (style & UDS_ALIGNRIGHT) {
            widget->setGeometry(g.right() + 1 - sw, g.top(), sw, g.height());
            b->widget->setGeometry(g.left(), g.top(), g.width() - sw, g.height());
        } else {
            widget->setGeometry(g.left(), g.top(), sw, g.height());
            b->widget->setGeometry(g.left() + sw, g.top(), g.width() - sw, g.height());
        }
    }
}

// A sunken frame with the base background holds four fields separated by "." labels, each field
// stretching equally. Only the first field can take tab focus (with WS_TABSTOP), so Tab passes the
// control as a whole.
ip_window::ip_window(window* parent_, int id_, DWORD style_, QWidget* parent_widget)
    : window(parent_, id_, style_) {
    auto* box = new QFrame(parent_widget);
    box->setFrameShape(QFrame::StyledPanel);
    box->setFrameShadow(QFrame::Sunken);
    box->setAutoFillBackground(true);
    box->setBackgroundRole(QPalette::Base);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), box);
            dot->setAlignment(Qt::AlignCenter);
            layout->addWidget(dot);
        }
        fields[i] = new ip_field(box, i);
        fields[i]->setFocusPolicy(i == 0 && (style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
        layout->addWidget(fields[i], 1);
    }
    widget = box;
}

void ip_window::move_to(int i, bool at_end) {
    // Indexes outside 0 to 3 are ignored. focused is updated before setFocus so focusInEvent and
    // leave_field see the new field.
    if (i < 0 || i > 3) return;
    const int from = focused;
    focused = i;
    fields[i]->setFocus(Qt::OtherFocusReason);
    if (at_end)
        fields[i]->setCursorPosition(fields[i]->text().size());
    else
        fields[i]->selectAll();
    // Without the focus moving (a window that is not active) no focus-out
    // event leaves the field: leave it here.
    if (from != i && QApplication::focusWidget() != fields[i]) leave_field(from);
}

void ip_window::leave_field(int i) {
    // An empty field (-1) is not clamped. Example: range 1 to 223 and text "0" gives "1". The
    // parent is notified in every case.
    const int v = field_value(i);
    if (v >= 0 && (v < lo[i] || v > hi[i])) set_field(i, v < lo[i] ? lo[i] : hi[i]);
    field_changed(i);
}

// Keys for the control go to the field that last had focus.
QWidget* ip_window::key_target() { return fields[focused]; }

int ip_window::field_value(int i) const {
    const QString t = fields[i]->text();
    // -1 stands for an empty field; the validator keeps the text to digits, so values run from 0
    // to 999.
    return t.isEmpty() ? -1 : t.toInt();
}

void ip_window::set_field(int i, int value) {
    fields[i]->setText(value < 0 ? QString() : QString::number(value));
}

// The parent receives IPN_FIELDCHANGED with the field and its value (-1 when empty) and may write
// a new iValue into the structure.
void ip_window::field_changed(int i) {
    const int v = field_value(i);
    NMIPADDRESS nm{};
    nm.hdr.code = IPN_FIELDCHANGED;
    nm.iField = i;
    nm.iValue = v;
    const HWND self = hwnd;
    notify_parent(nm.hdr);
    // The parent may change the value it was given.
    if (find(self) && nm.iValue != v) set_field(i, nm.iValue < 0 ? -1 : std::min(nm.iValue, 255));
}

std::string ip_window::text() const {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(std::max(field_value(i), 0));
    }
    return out;
}

void ip_window::set_text(const std::string& t) {
    const QStringList parts = QString::fromStdString(t).split(QLatin1Char('.'));
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        // Missing, non-numeric or out-of-range parts leave the field empty, and parts after the
        // fourth are ignored: "1.2.x" sets 1 and 2 and empties the last two.
        const int v = i < parts.size() ? parts[i].trimmed().toInt(&ok) : -1;
        set_field(i, ok && v >= 0 && v <= 255 ? v : -1);
    }
}

// Order matters: the window is created before its descendant widgets are marked, then tooltip, url
// and text or icon are applied. Spin and list view controls get no text, and WS_DISABLED disables
// the widget last.
std::unique_ptr<window> make_control(window* parent, const dialog_item& item, QWidget* pw) {
    std::unique_ptr<window> w;
    switch (item.kind) {
        case control_kind::edit:
            w.reset(new edit_window(parent, item.id, item.style, pw));
            break;
        case control_kind::edit_browse:
            w.reset(new edit_browse_window(parent, item.id, item.style, pw));
            break;
        case control_kind::static_text:
        case control_kind::group_box:
        case control_kind::etched_line:
        case control_kind::icon:
            w.reset(new static_window(parent, item.id, item.style, item.kind, pw));
            break;
        case control_kind::push_button:
        case control_kind::menu_button:
        case control_kind::link:
            w.reset(new button_window(parent, item.id, item.style, item.kind, pw));
            break;
        case control_kind::combo_box:
            w.reset(new combo_window(parent, item.id, item.style, pw));
            break;
        case control_kind::list_view:
            w.reset(new list_window(parent, item.id, item.style, pw));
            break;
        case control_kind::spin:
            w.reset(new spin_window(parent, item.id, item.style, pw));
            break;
        case control_kind::ip_address:
            w.reset(new ip_window(parent, item.id, item.style, pw));
            break;
    }
    w->create();
    // Each descendant widget of the control's widget is passed to mark together with the new
    // window.
    for (QWidget* inner : w->widget->findChildren<QWidget*>()) mark(inner, w.get());
    if (auto* b = dynamic_cast<button_window*>(w.get())) b->url = item.url;
    w->tooltip = item.tooltip;
    if (!item.tooltip.empty()) w->widget->setToolTip(QString::fromStdString(item.tooltip));
    if (item.kind == control_kind::icon) {
        if (auto* s = dynamic_cast<static_window*>(w.get())) s->set_icon(load_icon(item.image));
    } else if (item.kind != control_kind::spin && item.kind != control_kind::list_view) {
        w->set_text(item.text);
    }
    if (item.style & WS_DISABLED) w->widget->setEnabled(false);
    return w;
}

}  // namespace detail
}  // namespace kvui

using namespace kvui::detail;

namespace {

template <class T>
T* kind_of(const CWnd* wnd) {
    // Null when the handle names no window or one of another type; every wrapper below checks for
    // that first.
    return dynamic_cast<T*>(find(wnd->GetSafeHwnd()));
}

}  // namespace

HICON CStatic::SetIcon(HICON icon) {
    auto* s = kind_of<static_window>(this);
    if (!s) return nullptr;
    HICON old = s->icon;
    s->set_icon(icon);
    // The previous icon handle is returned.
    return old;
}

// -1 makes InsertString append at the end.
int CComboBox::AddString(LPCTSTR text) { return InsertString(-1, text); }

int CComboBox::InsertString(int index, LPCTSTR text) {
    auto* c = kind_of<combo_window>(this);
    if (!c) return CB_ERR;
    const int n = c->combo->count();
    // Any index outside 0 to count, including -1, appends.
    if (index < 0 || index > n) index = n;
    const int current = c->combo->currentIndex();
    c->combo->insertItem(index, QString::fromUtf8(text ? text : ""));
    // Adding entries never selects one.
    c->combo->setCurrentIndex(current < 0 ? -1 : (current >= index ? current + 1 : current));
    // reported is kept in step so the next user choice is compared against the right index.
    c->reported = c->combo->currentIndex();
    return index;
}

int CComboBox::DeleteString(UINT index) {
    auto* c = kind_of<combo_window>(this);
    if (!c || static_cast<int>(index) >= c->combo->count()) return CB_ERR;
    const int current = c->combo->currentIndex();
    c->combo->removeItem(static_cast<int>(index));
    // Removing the selected item leaves nothing selected; the remaining count is returned.
    if (current == static_cast<int>(index)) c->combo->setCurrentIndex(-1);
    c->reported = c->combo->currentIndex();
    return c->combo->count();
}

void CComboBox::ResetContent() {
    if (auto* c = kind_of<combo_window>(this)) {
        c->combo->clear();
        // With no items no selection can be reported, so the next user choice always notifies.
        c->reported = -1;
    }
}

int CComboBox::GetCount() const {
    auto* c = kind_of<combo_window>(this);
    return c ? c->combo->count() : CB_ERR;
}

int CComboBox::SetCurSel(int index) {
    auto* c = kind_of<combo_window>(this);
    if (!c) return CB_ERR;
    const bool valid = index >= 0 && index < c->combo->count();
    // An index out of range, including -1, clears the selection and returns CB_ERR.
    c->combo->setCurrentIndex(valid ? index : -1);
    c->reported = c->combo->currentIndex();
    return valid ? index : CB_ERR;
}

int CComboBox::GetCurSel() const {
    auto* c = kind_of<combo_window>(this);
    return c ? c->combo->currentIndex() : CB_ERR;
}

int CComboBox::GetLBText(int index, CString& text) const {
    auto* c = kind_of<combo_window>(this);
    if (!c || index < 0 || index >= c->combo->count()) return CB_ERR;
    text = c->combo->itemText(index).toStdString();
    // Returns the copied text's length, or CB_ERR for an index out of range; GetLBTextLen reuses
    // this through a temporary.
    return text.GetLength();
}

int CComboBox::GetLBTextLen(int index) const {
    CString t;
    return GetLBText(index, t);
}

int CComboBox::FindStringExact(int start, LPCTSTR text) const {
    auto* c = kind_of<combo_window>(this);
    if (!c || !text) return CB_ERR;
    const QString want = QString::fromUtf8(text);
    const int n = c->combo->count();
    // Each of the n items is tried once, starting after start and wrapping: with 5 items and start
    // 3 the order is 4, 0, 1, 2, 3; a negative start begins at 0. An empty list returns CB_ERR.
    for (int k = 1; k <= n; ++k) {
        const int i = (start < 0 ? k - 1 : start + k) % n;
        const QString have = c->combo->itemText(i);
        if (have.size() != want.size()) continue;
        bool same = true;
        for (int j = 0; same && j < have.size(); ++j) {
            QChar a = have.at(j), b = want.at(j);
            // Only ASCII letters are folded to lower case; other characters must match exactly.
            if (a.unicode() < 128) a = a.toLower();
            if (b.unicode() < 128) b = b.toLower();
            same = a == b;
        }
        if (same) return i;
    }
    return CB_ERR;
}

int CHeaderCtrl::GetItemCount() const {
    auto* l = kind_of<list_window>(this);
    // The header borrows the list's handle, so this counts the list's columns, or gives -1 when
    // the handle names no list.
    return l ? l->table->columnCount() : -1;
}

CListCtrl::CListCtrl() = default;

// The header member only borrows the list's handle, so it is cleared before the header is
// destroyed.
CListCtrl::~CListCtrl() { m_header.m_hWnd = 0; }

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
    auto* l = kind_of<list_window>(this);
    if (!l) return 0;
    const DWORD old = l->ex_style;
    l->ex_style = style;
    // The whole value is stored, but only LVS_EX_GRIDLINES has a visible effect here; the old
    // value is returned.
    l->table->setShowGrid(style & LVS_EX_GRIDLINES);
    return old;
}

DWORD CListCtrl::GetExtendedStyle() const {
    auto* l = kind_of<list_window>(this);
    return l ? l->ex_style : 0;
}

namespace {

Qt::Alignment column_alignment(const list_window* l, int col) {
    // Columns without a stored format align left; the low two format bits choose centre or right.
    const int f = col >= 0 && col < static_cast<int>(l->formats.size()) ? l->formats[static_cast<size_t>(col)] : 0;
    const int a = f & 0x3;
    return (a == LVCFMT_CENTER ? Qt::AlignHCenter : a == LVCFMT_RIGHT ? Qt::AlignRight : Qt::AlignLeft) |
           Qt::AlignVCenter;
}

}  // namespace

int CListCtrl::InsertColumn(int col, LPCTSTR heading, int format, int width, int) {
    auto* l = kind_of<list_window>(this);
    if (!l) return -1;
    const int n = l->table->columnCount();
    // An out-of-range column appends; formats is kept parallel to the columns so column_alignment
    // reads the right entry.
    if (col < 0 || col > n) col = n;
    l->table->insertColumn(col);
    l->formats.insert(l->formats.begin() + col, format);
    auto* item = new QTableWidgetItem(QString::fromUtf8(heading ? heading : ""));
    item->setTextAlignment(column_alignment(l, col));
    l->table->setHorizontalHeaderItem(col, item);
    // A negative width gives 100 pixels; the last parameter is not used.
    l->table->horizontalHeader()->resizeSection(col, width < 0 ? 100 : width);
    return col;
}

BOOL CListCtrl::DeleteColumn(int col) {
    auto* l = kind_of<list_window>(this);
    if (!l || col < 0 || col >= l->table->columnCount()) return FALSE;
    l->table->removeColumn(col);
    // The format is removed with the column so later indexes still line up.
    l->formats.erase(l->formats.begin() + col);
    return TRUE;
}

CHeaderCtrl* CListCtrl::GetHeaderCtrl() const {
    // The header is handed this list's handle on each call.
    m_header.m_hWnd = m_hWnd.load();
    return &m_header;
}

int CListCtrl::InsertItem(int item, LPCTSTR text) {
    auto* l = kind_of<list_window>(this);
    if (!l) return -1;
    const int n = l->table->rowCount();
    if (item < 0 || item > n) item = n;
    l->table->insertRow(item);
    // With no columns SetItemText fails and the new row stays empty.
    SetItemText(item, 0, text);
    return item;
}

BOOL CListCtrl::DeleteItem(int item) {
    auto* l = kind_of<list_window>(this);
    if (!l || item < 0 || item >= l->table->rowCount()) return FALSE;
    l->table->removeRow(item);
    return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
    auto* l = kind_of<list_window>(this);
    if (!l) return FALSE;
    l->table->setRowCount(0);
    return TRUE;
}

int CListCtrl::GetItemCount() const {
    auto* l = kind_of<list_window>(this);
    return l ? l->table->rowCount() : 0;
}

BOOL CListCtrl::SetItemText(int item, int subItem, LPCTSTR text) {
    auto* l = kind_of<list_window>(this);
    if (!l || item < 0 || item >= l->table->rowCount() || subItem < 0 || subItem >= l->table->columnCount())
        return FALSE;
    QTableWidgetItem* cell = l->table->item(item, subItem);
    // Cells are created on first write, selectable but not editable; alignment is reapplied from
    // the column format on each write.
    if (!cell) {
        cell = new QTableWidgetItem;
        cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        l->table->setItem(item, subItem, cell);
    }
    cell->setTextAlignment(column_alignment(l, subItem));
    cell->setText(QString::fromUtf8(text ? text : ""));
    return TRUE;
}

CString CListCtrl::GetItemText(int item, int subItem) const {
    auto* l = kind_of<list_window>(this);
    if (!l) return CString();
    QTableWidgetItem* cell = l->table->item(item, subItem);
    // QTableWidget::item returns null for a missing cell or invalid position, which gives an empty
    // string.
    return cell ? CString(cell->text().toStdString()) : CString();
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    auto* l = kind_of<list_window>(this);
    if (!l || item < 0 || item >= l->table->rowCount()) return FALSE;
    QItemSelectionModel* sm = l->table->selectionModel();
    const QModelIndex index = l->table->model()->index(item, 0);
    if (mask & LVIS_SELECTED) {
        QItemSelectionModel::SelectionFlags f = QItemSelectionModel::Rows;
        if (state & LVIS_SELECTED)
            f |= (l->style & LVS_SINGLESEL) ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select;
        else
            f |= QItemSelectionModel::Deselect;
        sm->select(index, f);
    }
    // Focus moves the current row without changing the selection; clearing LVIS_FOCUSED has no
    // effect.
    if ((mask & LVIS_FOCUSED) && (state & LVIS_FOCUSED)) sm->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    return TRUE;
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
    auto* l = kind_of<list_window>(this);
    if (!l || item < 0 || item >= l->table->rowCount()) return 0;
    UINT s = 0;
    // A row counts as selected only when all of it is selected; focus is the current row.
    if (l->table->selectionModel()->isRowSelected(item, QModelIndex())) s |= LVIS_SELECTED;
    if (l->table->currentIndex().row() == item) s |= LVIS_FOCUSED;
    return s & mask;
}

namespace {

std::vector<int> selected_rows(const list_window* l) {
    std::vector<int> rows;
    for (const QModelIndex& i : l->table->selectionModel()->selectedRows()) rows.push_back(i.row());
    // Sorted because the selection model does not give rows in order; GetNextItem relies on
    // ascending order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

UINT CListCtrl::GetSelectedCount() const {
    auto* l = kind_of<list_window>(this);
    return l ? static_cast<UINT>(selected_rows(l).size()) : 0;
}

int CListCtrl::GetSelectionMark() const {
    auto* l = kind_of<list_window>(this);
    return l ? l->table->currentIndex().row() : -1;
}

int CListCtrl::SetSelectionMark(int item) {
    auto* l = kind_of<list_window>(this);
    if (!l) return -1;
    const int old = l->table->currentIndex().row();
    l->table->selectionModel()->setCurrentIndex(l->table->model()->index(item, 0), QItemSelectionModel::NoUpdate);
    return old;
}

POSITION CListCtrl::GetFirstSelectedItemPosition() const {
    const int row = GetNextItem(-1, LVNI_SELECTED);
    // A POSITION holds row + 1 so row 0 is not null, and null means no more. Example with rows 2
    // and 5 selected: first gives 3; the next call returns 2 and sets 6; the next returns 5 and
    // sets null.
    return row < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(row) + 1);
}

int CListCtrl::GetNextSelectedItem(POSITION& pos) const {
    const int row = static_cast<int>(reinterpret_cast<uintptr_t>(pos)) - 1;
    const int next = GetNextItem(row, LVNI_SELECTED);
    pos = next < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(next) + 1);
    return row;
}

int CListCtrl::GetNextItem(int item, int flags) const {
    auto* l = kind_of<list_window>(this);
    if (!l) return -1;
    // Without LVNI_SELECTED this is simply the next row, or -1 after the last; with it, the first
    // selected row after item, so -1 starts from the top.
    if (!(flags & LVNI_SELECTED)) return item + 1 < l->table->rowCount() ? item + 1 : -1;
    for (int r : selected_rows(l))
        if (r > item) return r;
    return -1;
}

BOOL CListCtrl::EnsureVisible(int item, BOOL) {
    auto* l = kind_of<list_window>(this);
    if (!l || item < 0 || item >= l->table->rowCount()) return FALSE;
    // The second argument is ignored.
    l->table->scrollTo(l->table->model()->index(item, 0));
    return TRUE;
}

void CSpinButtonCtrl::SetRange32(int lower, int upper) {
    if (auto* s = kind_of<spin_window>(this)) {
        s->lower = lower;
        // The range is stored without clamping pos; SetPos32 and step apply it later.
        s->upper = upper;
    }
}

void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const {
    auto* s = kind_of<spin_window>(this);
    lower = s ? s->lower : 0;
    upper = s ? s->upper : 0;
}

int CSpinButtonCtrl::SetPos32(int pos) {
    auto* s = kind_of<spin_window>(this);
    if (!s) return 0;
    const int old = s->pos;
    // Clamped regardless of bound order: lower 10, upper 0 and pos 20 give max(0, min(20, 10)) =
    // 10. The previous position is returned.
    s->pos = std::max(std::min(s->lower, s->upper), std::min(pos, std::max(s->lower, s->upper)));
    if (s->style & UDS_SETBUDDYINT) s->write_buddy();
    return old;
}

int CSpinButtonCtrl::GetPos32(BOOL* error) const {
    auto* s = kind_of<spin_window>(this);
    // error is TRUE only when the handle names no spin; the buddy text is not read.
    if (error) *error = s ? FALSE : TRUE;
    return s ? s->pos : 0;
}

CWnd* CSpinButtonCtrl::SetBuddy(CWnd* buddy) {
    auto* s = kind_of<spin_window>(this);
    if (!s) return nullptr;
    CWnd* old = CWnd::FromHandle(s->buddy);
    // A null buddy or an unknown handle detaches the current one.
    s->set_buddy(buddy ? find(buddy->GetSafeHwnd()) : nullptr);
    return old;
}

CWnd* CSpinButtonCtrl::GetBuddy() const {
    auto* s = kind_of<spin_window>(this);
    return s ? CWnd::FromHandle(s->buddy) : nullptr;
}

void CIPAddressCtrl::SetAddress(BYTE f0, BYTE f1, BYTE f2, BYTE f3) {
    if (auto* ip = kind_of<ip_window>(this)) {
        const BYTE f[4] = {f0, f1, f2, f3};
        // Fields are set without range checks or notifications.
        for (int i = 0; i < 4; ++i) ip->set_field(i, f[i]);
    }
}

void CIPAddressCtrl::SetAddress(DWORD a) {
    // The high byte is the first field: 0x0A000001 gives 10.0.0.1.
    SetAddress(static_cast<BYTE>(a >> 24), static_cast<BYTE>(a >> 16), static_cast<BYTE>(a >> 8), static_cast<BYTE>(a));
}

int CIPAddressCtrl::GetAddress(BYTE& f0, BYTE& f1, BYTE& f2, BYTE& f3) const {
    auto* ip = kind_of<ip_window>(this);
    BYTE* f[4] = {&f0, &f1, &f2, &f3};
    int set = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = ip ? ip->field_value(i) : -1;
        *f[i] = static_cast<BYTE>(v < 0 ? 0 : std::min(v, 255));
        if (v >= 0) ++set;
    }
    return set;
}

int CIPAddressCtrl::GetAddress(DWORD& a) const {
    BYTE f0, f1, f2, f3;
    const int set = GetAddress(f0, f1, f2, f3);
    a = (static_cast<DWORD>(f0) << 24) | (static_cast<DWORD>(f1) << 16) | (static_cast<DWORD>(f2) << 8) | f3;
    return set;
}

void CIPAddressCtrl::ClearAddress() {
    if (auto* ip = kind_of<ip_window>(this))
        for (int i = 0; i < 4; ++i) ip->set_field(i, -1);
}

BOOL CIPAddressCtrl::IsBlank() const {
    auto* ip = kind_of<ip_window>(this);
    // A missing control also counts as blank.
    if (!ip) return TRUE;
    for (int i = 0; i < 4; ++i)
        if (ip->field_value(i) >= 0) return FALSE;
    return TRUE;
}

void CIPAddressCtrl::SetFieldFocus(WORD field) {
    // A field number above 3 goes to the first field.
    if (auto* ip = kind_of<ip_window>(this)) ip->move_to(field > 3 ? 0 : field, false);
}

void CIPAddressCtrl::SetFieldRange(int field, BYTE lower, BYTE upper) {
    auto* ip = kind_of<ip_window>(this);
    if (!ip || field < 0 || field > 3) return;
    // Swapped bounds are put in order; leave_field clamps to them when a field is left.
    ip->lo[field] = std::min(lower, upper);
    ip->hi[field] = std::max(lower, upper);
}

void CMFCLinkCtrl::SetURL(LPCTSTR url) {
    const std::string u = url ? url : "";
    // Off the UI thread the update is posted with its own copy of the string and applied to the
    // window on the UI thread.
    if (!kvui::is_ui_thread()) {
        post_call(m_hWnd, [u](window& w) {
            if (auto* b = dynamic_cast<button_window*>(&w)) b->url = u;
        });
        return;
    }
    if (auto* b = kind_of<button_window>(this)) b->url = u;
}

CString CMFCLinkCtrl::GetURL() const {
    auto* b = kind_of<button_window>(this);
    return b ? CString(b->url) : CString();
}

void CMFCLinkCtrl::SetURLPrefix(LPCTSTR prefix) {
    // The prefix is used by clicked only for addresses without ':'.
    if (auto* b = kind_of<button_window>(this)) b->prefix = prefix ? prefix : "";
}

void CMFCLinkCtrl::SetTooltip(LPCTSTR tooltip) {
    if (auto* b = kind_of<button_window>(this)) {
        b->tooltip = tooltip ? tooltip : "";
        // Both the stored tooltip and the one shown change.
        b->widget->setToolTip(QString::fromStdString(b->tooltip));
    }
}

void CMFCLinkCtrl::SizeToContent(BOOL, BOOL) {
    // The button's size hint sets the size; both arguments are ignored.
    if (auto* b = kind_of<button_window>(this)) b->widget->resize(b->button->sizeHint());
}

void CMFCEditBrowseCtrl::EnableFileBrowseButton(LPCTSTR defExt, LPCTSTR filter, DWORD flags) {
    auto* e = kind_of<edit_browse_window>(this);
    if (!e) return;
    // Switches the control into file mode, keeps the extension, filter and flags on the window,
    // and shows its browse button.
    e->file_mode = true;
    e->def_ext = defExt ? defExt : "";
    e->filter = filter ? filter : "";
    e->flags = flags;
    e->button->show();
}
