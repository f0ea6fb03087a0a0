#pragma once
// CDialog / CDialogEx: a modal dialog built from a dialog template.
//
// DoModal builds a QDialog from the template registered under the dialog's
// id (kvui_resource.h): controls by kind at the template's positions,
// converted from dialog units with the dialog font's average character size.
// Then WM_INITDIALOG runs OnInitDialog (whose base runs DoDataExchange, which
// binds member controls with DDX_Control), the dialog shows (WM_SHOWWINDOW)
// and its modal loop runs until EndDialog. Enter gives the command of the
// focused push button, else of the default push button, else IDOK; Escape
// gives IDCANCEL; the window's close box and the system menu's Close give
// WM_CLOSE, whose default processing gives IDCANCEL. The base OnOK runs
// UpdateData(TRUE) then EndDialog(IDOK); the base OnCancel EndDialog(IDCANCEL).
// When DoModal returns, the window and its controls are gone and the member
// controls are detached.
#include "platform/ui/kvui_wnd.h"

class CDialog;

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Attaches rControl to the dialog's control nIDC (once; later calls do
// nothing). The control's messages then run rControl's message map.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // The dialog's result: EndDialog's value, or -1 when the template is
    // missing (nothing is shown then).
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    // Ends the modal loop once the current handler returns.
    void EndDialog(int nResult);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    // Gives the focus to a control of the dialog.
    void GotoDlgCtrl(CWnd* pWndCtrl);

    UINT m_nIDHelp;  // the template's id

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();
    virtual void OnCancel();

    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()

private:
    LRESULT HandleInitDialog(WPARAM, LPARAM);
    void _ok_command();
    void _cancel_command();

    friend struct kvui_dialog_access;
};

class CDialogEx : public CDialog {
public:
    explicit CDialogEx(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialogEx() override;

    DECLARE_MESSAGE_MAP()
};
