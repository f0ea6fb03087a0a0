#pragma once
// Internal to the layer: the kinds of window (dialog and controls) with
// their widgets and default processing. User-interface thread only.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <functional>
#include <memory>

#include "platform/ui/kvui_menu.h"
#include "platform/ui/kvui_window.h"

class CDialog;

namespace kvui {
namespace detail {

// The edit control's widget: key, input-method, focus and context-menu
// events become messages to its window; nothing edits the text but the
// window's default processing.
class line_edit : public QLineEdit {
public:
    explicit line_edit(QWidget* parent) : QLineEdit(parent) {}

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
};

class edit_window : public window {
public:
    edit_window(window* parent, int id, DWORD style, QWidget* parent_widget);
    LRESULT default_proc(UINT msg, WPARAM wp, LPARAM lp) override;
    std::string text() const override;
    void set_text(const std::string& text) override;
    QWidget* key_target() override { return line; }

    // Selection in UTF-16 indices, start <= end.
    void selection(int& start, int& end) const;
    void select(int start, int end);
    void replace_selection(const QString& text, bool can_undo);
    // EN_CHANGE (and the modified flag) when the text differs from before.
    void changed_from(const QString& before);

    line_edit* line = nullptr;
    UINT limit = 30000;
    bool modified = false;
    // The up-down control that the arrow keys step, or empty.
    std::function<void(int)> arrow_step;
};

// An edit with a browse button (CMFCEditBrowseCtrl).
class edit_browse_window : public edit_window {
public:
    edit_browse_window(window* parent, int id, DWORD style, QWidget* parent_widget);
    void browse();

    QToolButton* button = nullptr;
    bool file_mode = false;
    std::string def_ext;
    std::string filter;
    DWORD flags = 0;
};

// Static text, group box, etched line or icon.
class static_window : public window {
public:
    static_window(window* parent, int id, DWORD style, control_kind kind, QWidget* parent_widget);
    std::string text() const override { return m_text; }
    void set_text(const std::string& text) override;
    void set_icon(HICON icon);

    control_kind kind;
    HICON icon = nullptr;

private:
    std::string m_text;
};

// Push button, menu button or link: a click sends BN_CLICKED.
class button_window : public window {
public:
    button_window(window* parent, int id, DWORD style, control_kind kind, QWidget* parent_widget);
    std::string text() const override { return m_text; }
    void set_text(const std::string& text) override;
    void clicked();

    control_kind kind;
    QPushButton* button = nullptr;
    std::string url;
    std::string prefix;

private:
    std::string m_text;
};

class combo_window : public window {
public:
    combo_window(window* parent, int id, DWORD style, QWidget* parent_widget);
    std::string text() const override;
    void place(const RECT& px) override;

    QComboBox* combo = nullptr;
    // The selection last reported, so that only a change is reported.
    int reported = -1;
};

class list_window : public window {
public:
    list_window(window* parent, int id, DWORD style, QWidget* parent_widget);
    void right_click(int row, const QPoint& pos);

    QTableWidget* table = nullptr;
    DWORD ex_style = 0;
    std::vector<int> formats;
};

class spin_window : public window {
public:
    spin_window(window* parent, int id, DWORD style, QWidget* parent_widget);
    // One step up (+1) or down (-1) from the buddy's number.
    void step(int delta);
    void set_buddy(window* buddy);
    void write_buddy();

    QToolButton* up = nullptr;
    QToolButton* down = nullptr;
    HWND buddy = 0;
    int lower = 0;
    int upper = 100;
    int pos = 0;
};

class ip_window : public window {
public:
    ip_window(window* parent, int id, DWORD style, QWidget* parent_widget);
    std::string text() const override;
    void set_text(const std::string& text) override;
    QWidget* key_target() override;
    // -1 for a blank field.
    int field_value(int i) const;
    void set_field(int i, int value);
    // The operator changed field i or left it.
    void field_changed(int i);
    void move_to(int i, bool at_end);
    // The operator leaves field i: out-of-range values are clamped, then
    // IPN_FIELDCHANGED.
    void leave_field(int i);

    QLineEdit* fields[4] = {nullptr, nullptr, nullptr, nullptr};
    int lo[4] = {0, 0, 0, 0};
    int hi[4] = {255, 255, 255, 255};
    int focused = 0;
};

// The dialog's widget: Enter, Escape, the close box, showing and painting
// become the dialog's messages.
class dialog_widget : public QDialog {
public:
    explicit dialog_widget(QWidget* parent) : QDialog(parent) {}

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void reject() override;
    void accept() override;
};

class dialog_window : public window {
public:
    dialog_window(window* owner_window, QWidget* owner, const dialog_template& tpl);
    LRESULT default_proc(UINT msg, WPARAM wp, LPARAM lp) override;
    std::string text() const override;
    void set_text(const std::string& text) override;
    CMenu* system_menu() override;
    // Builds the controls of the template.
    void build(const dialog_template& tpl);
    void track_system_menu();

    dialog_widget* dialog = nullptr;
    base_units units{0, 0};
    bool ended = false;
    int result = IDCANCEL;
    bool painting = false;  // inside paintEvent: CPaintDC may paint
    std::unique_ptr<CMenu> sysmenu;
};

// Builds a CDialog's window from its template, attaches the object and
// sends WM_INITDIALOG; null when the template is missing.
dialog_window* build_dialog(CDialog& dlg, UINT template_id, CWnd* parent);

// The control a template item gives.
std::unique_ptr<window> make_control(window* parent, const dialog_item& item, QWidget* parent_widget);

// The font of a template (see kvui_resource.h).
QFont template_font(const std::string& face, int point_size);

}  // namespace detail
}  // namespace kvui
