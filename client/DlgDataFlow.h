#pragma once
// The data-flow step editor: a modal dialog in which the operator adds a step
// to the plan or changes one. The main dialog sets the mode, the step and a
// copy of the plan's steps, runs it, and on IDOK takes the edited step back.
//
// The dialog shows only the controls the chosen action uses, proposes a
// chosen file's length as the length to send or to verify, checks the inputs
// in a fixed order (one message per rule, the offending control focused) and
// stores the wait in seconds. User-interface thread only.
#include <cstdint>
#include <vector>

#include "client/resource.h"
#include "client/vekuiNumericEdit.h"
#include "platform/ui/kvui.h"
#include "util/util_test_project.h"

class CDlgDataFlow : public CDialogEx {
    DECLARE_DYNAMIC(CDlgDataFlow)

public:
    explicit CDlgDataFlow(CWnd* pParent = nullptr);
    ~CDlgDataFlow() override;

    enum { IDD = IDD_DLG_DATAFLOW };

    // true: a new step is made (the default); false: m_item is changed.
    void SetAddMode(bool add);
    // The step to change (modify mode).
    void SetDataflow(const kelvadorin::dataflow_item& item);
    // The plan's steps: the jump targets and the names already taken.
    void SetDataflowList(const std::vector<kelvadorin::dataflow_item>& items);
    // The edited step, after DoModal returned IDOK.
    kelvadorin::dataflow_item GetDataflow() const;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    // Enter reaches the store button (the template's default button); a bare
    // IDOK must not end the dialog past the checks.
    void OnOK() override;

    afx_msg void OnShowWindow(BOOL bShow, UINT nStatus);
    afx_msg void OnCbnSelchangeCmbAction();
    afx_msg void OnBnClickedBtnCancel();
    afx_msg void OnEnChangeEdtSendfile();
    afx_msg void OnBnClickedBtnOk();
    afx_msg void OnEnChangeEdtRecvVfyfile();
    afx_msg void OnEnChangeInput();

    DECLARE_MESSAGE_MAP()

private:
    // Enables the store button once the dialog's window exists.
    void _enable_ok();
    // Loads m_item into the controls (modify mode, first show).
    void _load_item();
    // Configures a typed number field: 10 whole digits, no decimals, no sign.
    static void _configure_number(vekuiNumericEdit& edit);
    // Reads a file's length into its total and length fields and spin
    // ranges; logs under fn and changes nothing when it cannot be read.
    void _file_length(CEdit& file, CEdit& total, CEdit& length, CSpinButtonCtrl* const* spins, size_t count,
                      const char* fn);
    // Shows a refusal, selects the control's whole text and focuses it.
    void _refuse(CWnd& control, const char* message);
    // Whether another step of the copy already has the name.
    bool _name_taken(const CString& name) const;

    bool m_add_mode;
    kelvadorin::dataflow_item m_item;
    std::vector<kelvadorin::dataflow_item> m_items;
    // The step is loaded into the controls on the first show only, so that a
    // window shown again keeps what the operator typed.
    bool m_shown;

    CEdit m_edt_name;
    CComboBox m_cmb_action;
    CComboBox m_cmb_jump;
    vekuiNumericEdit m_edt_jump_count;
    CSpinButtonCtrl m_spn_jump_count;
    vekuiNumericEdit m_edt_wtime;
    CSpinButtonCtrl m_spn_wtime;
    CComboBox m_cmb_wtime_unit;
    CMFCEditBrowseCtrl m_edt_sendfile;
    vekuiNumericEdit m_edt_send_total;
    vekuiNumericEdit m_edt_send_len;
    CSpinButtonCtrl m_spn_send_len;
    vekuiNumericEdit m_edt_send_offset;
    CSpinButtonCtrl m_spn_send_offset;
    CComboBox m_cmb_recv_mode;
    vekuiNumericEdit m_edt_recv_len;
    CSpinButtonCtrl m_spn_recv_len;
    CMFCEditBrowseCtrl m_edt_vfyfile;
    CEdit m_edt_vfy_total;
    vekuiNumericEdit m_edt_vfy_len;
    CSpinButtonCtrl m_spn_vfy_len;
    vekuiNumericEdit m_edt_vfy_offset;
    CSpinButtonCtrl m_spn_vfy_offset;
    CButton m_btn_ok;
    CButton m_btn_cancel;
};
