// The main dialog's version check, and the about box.
#include "client/kelvadorin.clientDlg.h"

#include "client/kelvadorin.client.h"
#include "veksession/veksession.h"
#include "vekutil/vekutil.h"

void CkelvadorinclientDlg::OnBnClickedBtnAbout() {}
void CkelvadorinclientDlg::OnBnClickedLinkVersion() {}
void CkelvadorinclientDlg::_check_version_update() {}
void CkelvadorinclientDlg::_on_check_version_update(vekcppnet::veksession*, vekcppnet::veksession*) {}

BEGIN_MESSAGE_MAP(CAboutDlg, CDialogEx)
    ON_BN_CLICKED(IDC_BTN_UPDATE_LOG, &CAboutDlg::OnBnClickedBtnUpdateLog)
END_MESSAGE_MAP()

CAboutDlg::CAboutDlg() : CDialogEx(IDD_ABOUTBOX) {}

void CAboutDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_LBL_VERSION, m_lbl_version);
    DDX_Control(pDX, IDC_LBL_DESCRIPTION, m_lbl_description);
}

BOOL CAboutDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    return TRUE;
}

void CAboutDlg::OnBnClickedBtnUpdateLog() {}
