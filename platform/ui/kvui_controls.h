#pragma once
// The common controls besides the edit: static texts, buttons, the drop-down
// list, the report-view list, the spin button, the address control and the
// extended buttons and edits. Each is bound to a dialog control with
// DDX_Control; its calls act on the control at once. Notifications go to the
// parent dialog as WM_COMMAND (BN_CLICKED, CBN_SELCHANGE, EN_CHANGE) or
// WM_NOTIFY (NM_RCLICK, IPN_FIELDCHANGED).
#include <string>

#include "platform/ui/kvui_edit.h"

// Static text (always plain text), group boxes, etched lines, icons.
class CStatic : public CWnd {
public:
    HICON SetIcon(HICON icon);
};

// A push button: a click sends BN_CLICKED.
class CButton : public CWnd {};

// A drop-down list. CBN_SELCHANGE reaches the parent only when the operator
// changes the selection, never for the calls below.
class CComboBox : public CWnd {
public:
    int AddString(LPCTSTR text);  // appended; returns its index
    int InsertString(int index, LPCTSTR text);
    int DeleteString(UINT index);  // returns the count left, or CB_ERR
    void ResetContent();
    int GetCount() const;
    // -1 removes the selection; an index out of range too, returning CB_ERR.
    int SetCurSel(int index);
    int GetCurSel() const;  // CB_ERR (-1) without a selection
    int GetLBText(int index, CString& text) const;  // CB_ERR for a bad index
    int GetLBTextLen(int index) const;
    // The first entry from after start (-1: from the first) whose text equals
    // text, compared without regard to ASCII case; CB_ERR when none.
    int FindStringExact(int start, LPCTSTR text) const;
};

// The header of a report-view list.
class CHeaderCtrl : public CWnd {
public:
    int GetItemCount() const;
};

// A list in report view. A right click selects the row under the pointer
// (or clears the selection on blank space) and sends NM_RCLICK with an
// NMITEMACTIVATE.
class CListCtrl : public CWnd {
public:
    CListCtrl();
    ~CListCtrl() override;

    DWORD SetExtendedStyle(DWORD style);  // LVS_EX_GRIDLINES, LVS_EX_FULLROWSELECT
    DWORD GetExtendedStyle() const;
    int InsertColumn(int col, LPCTSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    BOOL DeleteColumn(int col);
    CHeaderCtrl* GetHeaderCtrl() const;
    int InsertItem(int item, LPCTSTR text);  // returns its index, -1 on failure
    BOOL DeleteItem(int item);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    BOOL SetItemText(int item, int subItem, LPCTSTR text);
    CString GetItemText(int item, int subItem) const;
    // LVIS_SELECTED (and LVIS_FOCUSED) of a row.
    BOOL SetItemState(int item, UINT state, UINT mask);
    UINT GetItemState(int item, UINT mask) const;
    UINT GetSelectedCount() const;
    int GetSelectionMark() const;
    int SetSelectionMark(int item);
    // The selected rows, in order: a position (0 when there is none), then
    // GetNextSelectedItem returns the row and moves the position on.
    typedef struct kvui_position* POSITION;
    POSITION GetFirstSelectedItemPosition() const;
    int GetNextSelectedItem(POSITION& pos) const;
    // LVNI_SELECTED: the next selected row after item (-1: from the first).
    int GetNextItem(int item, int flags) const;
    BOOL EnsureVisible(int item, BOOL partialOK);

private:
    mutable CHeaderCtrl m_header;
};
typedef CListCtrl::POSITION POSITION;

// Two arrow buttons beside a buddy control. A click (or the up and down keys
// in the buddy, with UDS_ARROWKEYS) reads the buddy's number, steps the
// position within the range and, with UDS_SETBUDDYINT, writes it into the
// buddy as text (with thousands separators unless UDS_NOTHOUSANDS), which
// passes the buddy's WM_SETTEXT and raises its EN_CHANGE.
class CSpinButtonCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    void GetRange32(int& lower, int& upper) const;
    void SetRange(short lower, short upper) { SetRange32(lower, upper); }
    int SetPos32(int pos);  // returns the previous position
    int GetPos32(BOOL* error = nullptr) const;
    CWnd* SetBuddy(CWnd* buddy);
    CWnd* GetBuddy() const;
};

// Four fields of 0 to 255. The text is dotted ("a.b.c.d", a blank field
// reads as 0). The operator's typing moves on to the next field after three
// digits or a point; each field change or move to another field sends
// IPN_FIELDCHANGED (NMIPADDRESS) to the parent. The calls send nothing.
class CIPAddressCtrl : public CWnd {
public:
    void SetAddress(BYTE f0, BYTE f1, BYTE f2, BYTE f3);
    void SetAddress(DWORD address);  // f0 in the top byte
    int GetAddress(BYTE& f0, BYTE& f1, BYTE& f2, BYTE& f3) const;  // non-blank fields
    int GetAddress(DWORD& address) const;
    void ClearAddress();
    BOOL IsBlank() const;
    void SetFieldFocus(WORD field);
    void SetFieldRange(int field, BYTE lower, BYTE upper);
};

// A push button with a menu in the extended library; here a push button.
// The settings are kept; a click sends BN_CLICKED.
class CMFCMenuButton : public CButton {
public:
    HMENU m_hMenu = nullptr;
    int m_nMenuResult = 0;
    BOOL m_bOSMenu = FALSE;
    BOOL m_bRightArrow = FALSE;
    BOOL m_bStayPressed = FALSE;
    BOOL m_bDefaultClick = TRUE;
};

// A link-styled button: a click opens its address (http and https only)
// with the desktop's handler, then sends BN_CLICKED. SetURL from another
// thread is posted like SetWindowText.
class CMFCLinkCtrl : public CButton {
public:
    void SetURL(LPCTSTR url);
    CString GetURL() const;
    void SetURLPrefix(LPCTSTR prefix);
    void SetTooltip(LPCTSTR tooltip);
    void SizeToContent(BOOL vert = FALSE, BOOL horz = TRUE);
};

// An edit with a browse button that opens a file dialog (CFileDialog: open,
// the current text as file name); the chosen path becomes the text through
// WM_SETTEXT.
class CMFCEditBrowseCtrl : public CEdit {
public:
    void EnableFileBrowseButton(LPCTSTR defExt = nullptr, LPCTSTR filter = nullptr,
                                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
};
