#pragma once
// A test dialog with one control of every kind, registered as template
// k_test_dialog, and an edit whose message map records what reaches it.
#include <string>
#include <vector>

#include "testing/kvuifixture.h"

namespace kvui_tests {

const UINT k_test_dialog = 9001;
const UINT k_test_menu = 9002;
const int k_edit = 100, k_combo = 101, k_number = 102, k_spin = 103, k_ip = 104, k_list = 105, k_button = 106,
          k_link = 107, k_browse = 108, k_label = 109, k_group = 110, k_icon = 111, k_cancel = IDCANCEL;
const UINT k_test_icon = 9003;
const UINT k_cmd_add = 5001, k_cmd_edit = 5002, k_cmd_delete = 5003;

// Registers the template and the menu (idempotent).
void register_resources();

// What reached a window: message, wParam and the control's text then.
struct seen_message {
    UINT msg;
    WPARAM wp;
    std::string text;
};

// An edit whose map sees keys, clipboard messages and WM_SETTEXT before the
// default processing; it drops the characters in drop and can refuse
// WM_SETTEXT.
class probe_edit : public CEdit {
public:
    std::vector<seen_message> seen;
    std::string drop;
    bool refuse_settext = false;

protected:
    afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
    afx_msg void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
    afx_msg void OnKillFocus(CWnd* pNewWnd);
    LRESULT OnCut(WPARAM wp, LPARAM lp);
    LRESULT OnCopy(WPARAM wp, LPARAM lp);
    LRESULT OnPaste(WPARAM wp, LPARAM lp);
    LRESULT OnClear(WPARAM wp, LPARAM lp);
    LRESULT clipboard(UINT msg);
    LRESULT OnSetText(WPARAM wp, LPARAM lp);
    void note(UINT msg, WPARAM wp);

    DECLARE_MESSAGE_MAP()
};

// Notifications the dialog received: WM_COMMAND code and id, WM_NOTIFY
// code and id, timers.
struct notification {
    UINT msg;
    UINT code;
    int id;
};

class test_dialog : public CDialogEx {
public:
    test_dialog() : CDialogEx(k_test_dialog) {}

    probe_edit m_edit;
    CComboBox m_combo;
    CEdit m_number;
    CSpinButtonCtrl m_spin;
    CIPAddressCtrl m_ip;
    CListCtrl m_list;
    CButton m_button;
    CMFCLinkCtrl m_link;
    CMFCEditBrowseCtrl m_browse;

    std::vector<notification> log;
    std::vector<UINT_PTR> timers;
    std::vector<UINT> commands;  // menu commands
    std::vector<NMIPADDRESS> fields;
    std::vector<NMITEMACTIVATE> rclicks;
    int edit_changes = 0;
    int inits = 0;
    int shows = 0;

    // counts of the notifications of one code and id
    int count(UINT msg, UINT code, int id) const;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnShowWindow(BOOL bShow, UINT nStatus);
    afx_msg void OnEditChange();
    afx_msg void OnListRClick(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnIpField(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnAdd();
    afx_msg void OnEdit();
    afx_msg void OnDelete();

    DECLARE_MESSAGE_MAP()
};

}  // namespace kvui_tests
