/*
 * Builds a modal dialog from a registered template and links its Qt widget to the window messages
 * that CDialog's message map handles. build_dialog creates the dialog_window, which sizes a
 * QDialog from the template. build then makes each control, the CDialog is attached and
 * WM_INITDIALOG is sent. DoModal then runs the QDialog's exec loop until EndDialog sets ended and
 * result and calls done. The dialog_widget overrides turn Escape, Enter, the close box, show, hide
 * and paint into WM_COMMAND, WM_CLOSE, WM_SHOWWINDOW and WM_PAINT sent to the dialog's hwnd. The
 * window is looked up again by hwnd after calls that can run handlers, because a handler may end
 * or destroy the dialog.
 */
#include "platform/ui/kvui_dialog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

#include "platform/ui/kvui_kinds.h"
#include "platform/ui/kvui_seam_state.h"

namespace kvui {
namespace detail {

namespace {

// Null when the widget has no window object or that object is not a dialog; every override below
// checks this before sending anything.
dialog_window* dialog_of(QWidget* w) { return dynamic_cast<dialog_window*>(from_widget(w)); }

// The id goes in the low word and BN_CLICKED in the high word, the form that the ON_COMMAND
// entries for IDOK and IDCANCEL match. ctrl is 0 when no button stands behind the command.
void command(HWND dlg, int id, HWND ctrl) {
    send(dlg, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(BN_CLICKED)), static_cast<LPARAM>(ctrl));
}

}  // namespace

// The default dialog faces (an empty name, any name starting with MS Shell Dlg, MS Sans Serif and
// Tahoma) get only the two fallback families. Any other face is tried first, then the same
// fallbacks. At 9 points mul_div gives 9 * 96 / 72 = 12 pixels; max keeps a size of 0 or less at 1
// pixel.
QFont template_font(const std::string& face, int point_size) {
    QFont f;
    QStringList families;
    // rfind from position 0 tests only for a prefix, so any face name that begins with MS Shell
    // Dlg matches.
    if (face.empty() || face.rfind("MS Shell Dlg", 0) == 0 || face == "MS Sans Serif" || face == "Tahoma") {
        families << QStringLiteral("WenQuanYi Zen Hei") << QStringLiteral("Noto Sans CJK SC");
    } else {
        families << QString::fromStdString(face) << QStringLiteral("WenQuanYi Zen Hei")
                 << QStringLiteral("Noto Sans CJK SC");
    }
    f.setFamilies(families);
    // The pixel height Windows gives the point size at 96 dots per inch.
    f.setPixelSize(std::max(1, mul_div(point_size, 96, 72)));
    return f;
}

// Escape, Enter and Alt+Space are handled here; every other key goes to QDialog's handler.
void dialog_widget::keyPressEvent(QKeyEvent* e) {
    dialog_window* w = dialog_of(this);
    if (!w) {
        QDialog::keyPressEvent(e);
        return;
    }
    const int k = e->key();
    // Only a bare Escape gives IDCANCEL; Escape with a modifier falls through to QDialog.
    if (k == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        command(w->hwnd, IDCANCEL, 0);
        e->accept();
        return;
    }
    // Shift with Enter still counts as Enter; Alt or Ctrl with it does not.
    if ((k == Qt::Key_Return || k == Qt::Key_Enter) && !(e->modifiers() & (Qt::AltModifier | Qt::ControlModifier))) {
        // The focused push button's command, else the default button's, else IDOK.
        detail::window* focus = from_widget(QApplication::focusWidget());
        auto* b = dynamic_cast<button_window*>(focus);
        // A focused link, a focused control that is not a button, or a button of another window
        // does not count. The loop then keeps the last push button among the dialog's children
        // whose low four style bits equal BS_DEFPUSHBUTTON.
        if (!b || b->kind == control_kind::link || b->parent != w) {
            b = nullptr;
            for (auto& c : w->children) {
                auto* cb = dynamic_cast<button_window*>(c.get());
                if (cb && cb->kind == control_kind::push_button && (cb->style & 0xF) == BS_DEFPUSHBUTTON) b = cb;
            }
        }
        // A disabled chosen button swallows the key: neither its command nor IDOK is sent.
        if (b && !b->widget->isEnabled()) {
            e->accept();
            return;
        }
        // With no chosen button, IDOK is sent with a control handle of 0.
        command(w->hwnd, b ? b->id : IDOK, b ? b->hwnd : 0);
        e->accept();
        return;
    }
    // Alt+Space opens the system menu as a popup at the dialog's top-left corner.
    if (k == Qt::Key_Space && e->modifiers() == Qt::AltModifier) {
        w->track_system_menu();
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

// Once EndDialog has set ended, the close goes ahead. Before that, Qt's close is refused and
// WM_CLOSE is sent instead, whose default processing gives IDCANCEL, so a handler of either
// message can keep the dialog open.
void dialog_widget::closeEvent(QCloseEvent* e) {
    dialog_window* w = dialog_of(this);
    if (!w || w->ended) {
        QDialog::closeEvent(e);
        return;
    }
    // The close box: WM_CLOSE decides.
    e->ignore();
    send(w->hwnd, WM_CLOSE, 0, 0);
}

void dialog_widget::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Only shows and hides that the program causes send WM_SHOWWINDOW; spontaneous ones, which
    // come from the window system, are skipped.
    if (e->spontaneous()) return;
    if (dialog_window* w = dialog_of(this)) send(w->hwnd, WM_SHOWWINDOW, TRUE, 0);
}

void dialog_widget::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    if (e->spontaneous()) return;
    if (dialog_window* w = dialog_of(this)) send(w->hwnd, WM_SHOWWINDOW, FALSE, 0);
}

void dialog_widget::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    dialog_window* w = dialog_of(this);
    if (!w) return;
    // painting is true only while WM_PAINT is handled. The window is found again afterwards
    // because a paint handler may destroy it, which would leave w dangling.
    w->painting = true;
    send(w->hwnd, WM_PAINT, 0, 0);
    if (dialog_window* still = dialog_of(this)) still->painting = false;
}

// Any Qt path that would reject or accept the dialog becomes the IDCANCEL or IDOK command, so
// OnCancel or OnOK decides. Once the dialog has ended, these do nothing.
void dialog_widget::reject() {
    if (dialog_window* w = dialog_of(this); w && !w->ended) command(w->hwnd, IDCANCEL, 0);
}

void dialog_widget::accept() {
    if (dialog_window* w = dialog_of(this); w && !w->ended) command(w->hwnd, IDOK, 0);
}

// The base window gets no parent and id 0. CustomizeWindowHint drops Qt's default title bar
// buttons, so only WS_CAPTION, WS_SYSMENU and WS_MINIMIZEBOX add them back. The size is fixed at
// the template's cx and cy, converted to pixels with the base units of the template font.
dialog_window::dialog_window(window*, QWidget* owner, const dialog_template& tpl)
    : window(nullptr, 0, tpl.style) {
    dialog = new dialog_widget(owner);
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (tpl.style & WS_CAPTION) flags |= Qt::WindowTitleHint;
    if (tpl.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tpl.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    dialog->setWindowFlags(flags);
    const QFont font = template_font(tpl.font, tpl.point_size);
    dialog->setFont(font);
    units = dialog_base_units(tpl.font, tpl.point_size);
    const RECT client = dialog_units_to_pixels(0, 0, tpl.cx, tpl.cy, units);
    dialog->setFixedSize(client.right, client.bottom);
    widget = dialog;
    create();
    set_text(tpl.caption);
}

std::string dialog_window::text() const { return dialog->windowTitle().toStdString(); }

void dialog_window::set_text(const std::string& t) { dialog->setWindowTitle(QString::fromStdString(t)); }

// Controls are made in template order and kept in children in that order. An auto-buddy spin
// therefore takes the control just before it in the template, or null when it is the first item.
// Group boxes are lowered only after all controls exist, so they sit beneath the controls placed
// over them whatever their template order.
void dialog_window::build(const dialog_template& tpl) {
    std::vector<window*> boxes;
    for (const dialog_item& item : tpl.items) {
        std::unique_ptr<window> c = make_control(this, item, dialog);
        c->place(dialog_units_to_pixels(item.x, item.y, item.cx, item.cy, units));
        window* raw = c.get();
        window* previous = children.empty() ? nullptr : children.back().get();
        children.push_back(std::move(c));
        if (auto* s = dynamic_cast<spin_window*>(raw); s && (item.style & UDS_AUTOBUDDY)) s->set_buddy(previous);
        if (item.kind == control_kind::group_box) boxes.push_back(raw);
    }
    // Group boxes lie under the controls they frame.
    for (window* b : boxes) b->widget->lower();
}

// Null without WS_SYSMENU. Otherwise the menu is made on first use and kept; it has a minimize
// entry only when WS_MINIMIZEBOX is set, and a close entry in every case.
CMenu* dialog_window::system_menu() {
    if (!(style & WS_SYSMENU)) return nullptr;
    if (!sysmenu) {
        sysmenu.reset(new CMenu);
        sysmenu->CreatePopupMenu();
        if (style & WS_MINIMIZEBOX) sysmenu->AppendMenu(MF_STRING, SC_MINIMIZE, "最小化(&N)");
        sysmenu->AppendMenu(MF_STRING, SC_CLOSE, "关闭(&C)\tAlt+F4");
    }
    return sysmenu.get();
}

// With TPM_RETURNCMD the popup returns the chosen id instead of sending it, and 0 means it was
// dismissed. The dialog is looked up again by its saved handle, so nothing is sent if it was
// destroyed while the menu was open.
void dialog_window::track_system_menu() {
    CMenu* m = system_menu();
    if (!m) return;
    const QPoint p = dialog->mapToGlobal(QPoint(0, 0));
    const HWND self = hwnd;
    const UINT id = static_cast<UINT>(m->TrackPopupMenu(TPM_RETURNCMD, p.x(), p.y(), target()));
    if (id && find(self)) send(self, WM_SYSCOMMAND, id, 0);
}

// An unhandled WM_CLOSE gives IDCANCEL. The low four bits of a WM_SYSCOMMAND id are masked off
// before matching. Close goes through WM_CLOSE so that a WM_CLOSE handler still sees it, Minimize
// minimizes the QDialog, and any other system command is swallowed.
LRESULT dialog_window::default_proc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CLOSE:
            command(hwnd, IDCANCEL, 0);
            return 0;
        case WM_SYSCOMMAND:
            if ((wp & 0xFFF0) == SC_CLOSE)
                send(hwnd, WM_CLOSE, 0, 0);
            else if ((wp & 0xFFF0) == SC_MINIMIZE)
                dialog->showMinimized();
            return 0;
        default:
            return window::default_proc(msg, wp, lp);
    }
}

// Builds the dialog of a CDialog (attached), sends WM_INITDIALOG; null when
// the template is missing.
dialog_window* build_dialog(CDialog& dlg, UINT template_id, CWnd* parent) {
    const dialog_template* tpl = find_dialog(template_id);
    if (!tpl) return nullptr;
    QWidget* owner = active_owner(parent);
    // adopt_top takes ownership of the new window. attach comes before WM_INITDIALOG so that the
    // CDialog's map handles it, and the children already exist so that DDX_Control in OnInitDialog
    // finds them.
    window* raw = adopt_top(std::unique_ptr<window>(new dialog_window(nullptr, owner, *tpl)));
    auto* w = static_cast<dialog_window*>(raw);
    w->build(*tpl);
    attach(w, &dlg);
    send(w->hwnd, WM_INITDIALOG, 0, 0);
    return w;
}

}  // namespace detail
}  // namespace kvui

using namespace kvui::detail;

// Nothing happens without a dialog or when rControl already has a window, so repeated UpdateData
// calls leave bindings alone. The first child with the id wins; an id that matches no child leaves
// rControl unattached.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    if (!pDX || !pDX->m_pDlgWnd || rControl.GetSafeHwnd()) return;
    window* dlg = find(pDX->m_pDlgWnd->GetSafeHwnd());
    if (!dlg) return;
    for (auto& c : dlg->children) {
        if (c->id != nIDC) continue;
        attach(c.get(), &rControl);
        return;
    }
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
    ON_COMMAND(IDOK, &CDialog::_ok_command)
    ON_COMMAND(IDCANCEL, &CDialog::_cancel_command)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

// The window is destroyed only while it is still attached to this object. A CDialog whose DoModal
// has returned, or that was never shown, therefore destroys nothing.
CDialog::~CDialog() {
    if (window* w = find(m_hWnd); w && w->attached == this) destroy_top(w);
}

struct kvui_dialog_access {
    // In scripted runs each modal dialog takes the oldest queued hook, which acts in place of the
    // operator. A missing hook, or a hook that leaves the dialog open, is reported and the dialog
    // is ended with IDCANCEL, so the modal loop does not wait for input.
    static void run_hook(CDialog& dlg, HWND hwnd) {
        auto& st = kvui::seam::state();
        if (st.modal_hooks.empty()) {
            kvui::seam::report("a modal dialog (template " + std::to_string(dlg.m_nIDHelp) + ") opened with no hook");
            dlg.EndDialog(IDCANCEL);
            return;
        } else {
            // The hook is moved out and popped before it runs, so a hook that opens another modal
            // dialog finds the next hook at the front of the queue.
            std::function<void(CDialog&)> hook = std::move(st.modal_hooks.front());
            st.modal_hooks.pop_front();
            hook(dlg);
        }
        auto* w = dynamic_cast<dialog_window*>(find(hwnd));
        if (w && !w->ended) {
            kvui::seam::report("a modal dialog (template " + std::to_string(dlg.m_nIDHelp) +
                               ") is still open after its hook");
            dlg.EndDialog(IDCANCEL);
        }
    }
};

// OnInitDialog may already have ended the dialog, and then exec is skipped. In scripted runs the
// hook is queued on the dialog's event loop, so it runs only once exec has started. The result
// comes from the window found again by hwnd, or is IDCANCEL when that window is gone.
INT_PTR CDialog::DoModal() {
    dialog_window* w = build_dialog(*this, m_nIDHelp, m_pParentWnd);
    if (!w) return -1;
    const HWND hwnd = w->hwnd;
    if (!w->ended) {
        if (kvui::seam::scripted()) {
            CDialog* self = this;
            QMetaObject::invokeMethod(
                w->dialog, [self, hwnd] { kvui_dialog_access::run_hook(*self, hwnd); }, Qt::QueuedConnection);
        }
        w->dialog->exec();
    }
    // The window may have gone with the object's end; find it again.
    auto* still = dynamic_cast<dialog_window*>(find(hwnd));
    const int result = still ? still->result : IDCANCEL;
    if (still) destroy_top(still);
    return result;
}

// UpdateData(FALSE) runs DoDataExchange, where DDX_Control attaches the member controls before any
// derived OnInitDialog code that follows a call to this base.
BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

// Only the first call counts: ended keeps a later call from changing result. done ends exec, but
// DoModal reads its return value from result.
void CDialog::EndDialog(int nResult) {
    auto* w = dynamic_cast<dialog_window*>(find(m_hWnd));
    if (!w || w->ended) return;
    w->ended = true;
    w->result = nResult;
    w->dialog->done(nResult);
}

// This always returns TRUE, so OnOK always goes on to EndDialog.
BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

// An edit also gets all of its text selected, through EM_SETSEL from 0 to -1.
void CDialog::GotoDlgCtrl(CWnd* pWndCtrl) {
    if (!pWndCtrl) return;
    pWndCtrl->SetFocus();
    if (dynamic_cast<edit_window*>(find(pWndCtrl->GetSafeHwnd()))) pWndCtrl->SendMessage(EM_SETSEL, 0, -1);
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

void CDialog::_ok_command() { OnOK(); }

void CDialog::_cancel_command() { OnCancel(); }

BEGIN_MESSAGE_MAP(CDialogEx, CDialog)
END_MESSAGE_MAP()

CDialogEx::CDialogEx(UINT nIDTemplate, CWnd* pParentWnd) : CDialog(nIDTemplate, pParentWnd) {}

CDialogEx::~CDialogEx() = default;
