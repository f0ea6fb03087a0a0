#include "client/kelvadorin.clientDlg.h"

#include <string>

#include "client/resource.h"
#include "vekutil/vekutil.h"

BEGIN_MESSAGE_MAP(CkelvadorinclientDlg, CDialogEx)
END_MESSAGE_MAP()

CkelvadorinclientDlg::CkelvadorinclientDlg(CWnd* pParent)
    : CDialogEx(IDD_KELVADORINCLIENT_DIALOG, pParent), m_icon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)) {}

BOOL CkelvadorinclientDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    SetIcon(m_icon, TRUE);
    SetIcon(m_icon, FALSE);
    // The version is what the application's start-up read from the
    // executable.
    const std::string caption = "Kelvadorin客户端 - 网络自动化及性能测试，v" +
                                vekcppbase::vekutil::get_env("app.current.version");
    SetWindowText(caption.c_str());
    return TRUE;
}
