// The main dialog's window, controls, plan editing and plan files.
#include "client/kelvadorin.clientDlg.h"

#include <chrono>
#include <string>

#include "client/kelvadorin.client.h"
#include "util/util_netsrv.h"
#include "vekdatetime/vekdatetime.h"
#include "vekutil/vekutil.h"

using vekcppbase::vekutil;

BEGIN_MESSAGE_MAP(CkelvadorinclientDlg, CDialogEx)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_COMMAND(ID_DATAFLOW_ADD, &CkelvadorinclientDlg::OnDataflowAdd)
    ON_NOTIFY(NM_RCLICK, IDC_LST_DATAFLOW, &CkelvadorinclientDlg::OnNMRClickLstDataflow)
    ON_COMMAND(ID_DATAFLOW_MODIFY, &CkelvadorinclientDlg::OnDataflowModify)
    ON_COMMAND(ID_DATAFLOW_DELETE, &CkelvadorinclientDlg::OnDataflowDelete)
    ON_COMMAND(ID_DATAFLOW_UP, &CkelvadorinclientDlg::OnDataflowUp)
    ON_COMMAND(ID_DATAFLOW_DOWN, &CkelvadorinclientDlg::OnDataflowDown)
    ON_COMMAND(ID_TESTPJ_NEW, &CkelvadorinclientDlg::OnTestpjNew)
    ON_BN_CLICKED(IDC_BTN_TESTPJ, &CkelvadorinclientDlg::OnBnClickedBtnTestpj)
    ON_EN_CHANGE(IDC_EDT_PJNAME, &CkelvadorinclientDlg::OnTestpjInputChange)
    ON_EN_CHANGE(IDC_EDT_PORT, &CkelvadorinclientDlg::OnTestpjInputChange)
    ON_EN_CHANGE(IDC_EDT_CONCURRENT, &CkelvadorinclientDlg::OnTestpjInputChange)
    ON_EN_CHANGE(IDC_EDT_TVALUE, &CkelvadorinclientDlg::OnTestpjInputChange)
    ON_CBN_SELCHANGE(IDC_CMB_PROTOCOL, &CkelvadorinclientDlg::OnTestpjInputChange)
    ON_CBN_SELCHANGE(IDC_CMB_TMODE, &CkelvadorinclientDlg::OnTestpjInputChange)
    ON_NOTIFY(IPN_FIELDCHANGED, IDC_IPADDR, &CkelvadorinclientDlg::OnIpnFieldchangedIpaddr)
    ON_COMMAND(ID_TESTPJ_OPEN, &CkelvadorinclientDlg::OnTestpjOpen)
    ON_COMMAND(ID_TESTPJ_SAVE, &CkelvadorinclientDlg::OnTestpjSave)
    ON_COMMAND(ID_TESTPJ_SAVEAS, &CkelvadorinclientDlg::OnTestpjSaveas)
    ON_COMMAND(ID_TESTPJ_RUN, &CkelvadorinclientDlg::OnTestpjRun)
    ON_WM_COPYDATA()
    ON_COMMAND(ID_TESTPJ_STOP, &CkelvadorinclientDlg::OnTestpjStop)
    ON_WM_TIMER()
    ON_BN_CLICKED(IDC_BTN_ABOUT, &CkelvadorinclientDlg::OnBnClickedBtnAbout)
    ON_BN_CLICKED(IDC_BTN_EXIT, &CkelvadorinclientDlg::OnBnClickedBtnExit)
    ON_WM_CLOSE()
    ON_BN_CLICKED(IDC_LINK_VERSION, &CkelvadorinclientDlg::OnBnClickedLinkVersion)
END_MESSAGE_MAP()

dialog_clocks dialog_clocks::system() {
    dialog_clocks c;
    c.calendar_s = [] { return static_cast<uint32_t>(vekcppbase::vekdatetime::now()); };
    c.steady_ms = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    return c;
}

CkelvadorinclientDlg::CkelvadorinclientDlg(CWnd* pParent)
    : CDialogEx(IDD_KELVADORINCLIENT_DIALOG, pParent),
      m_modified(false),
      m_icon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)),
      m_clocks(dialog_clocks::system()),
      m_edt_port(9, 4),
      m_edt_concurrent(9, 4),
      m_edt_tvalue(9, 4),
      m_ended(false) {}

CkelvadorinclientDlg::~CkelvadorinclientDlg() { _end(); }

INT_PTR CkelvadorinclientDlg::DoModal() {
    m_ended = false;
    const INT_PTR result = CDialogEx::DoModal();
    _end();
    return result;
}

void CkelvadorinclientDlg::_end() {
    _end_version_check();
    if (m_ended) return;
    m_ended = true;
    // The load-test sessions and the version reply call back into this
    // object; once both services have stopped, none is left to do so.
    kelvadorin::util_netsrv::service_stop(g_tcp_service_id);
    kelvadorin::util_netsrv::service_stop(g_http_service_id);
}

void CkelvadorinclientDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_LST_DATAFLOW, m_lst_dataflow);
    DDX_Control(pDX, IDC_EDT_CTIME, m_edt_ctime);
    DDX_Control(pDX, IDC_EDT_MTIME, m_edt_mtime);
    DDX_Control(pDX, IDC_EDT_PJNAME, m_edt_pjname);
    DDX_Control(pDX, IDC_IPADDR, m_ipaddr);
    DDX_Control(pDX, IDC_EDT_PORT, m_edt_port);
    DDX_Control(pDX, IDC_SPN_PORT, m_spn_port);
    DDX_Control(pDX, IDC_CMB_PROTOCOL, m_cmb_protocol);
    DDX_Control(pDX, IDC_EDT_CONCURRENT, m_edt_concurrent);
    DDX_Control(pDX, IDC_SPN_CONCURRENT, m_spn_concurrent);
    DDX_Control(pDX, IDC_CMB_TMODE, m_cmb_tmode);
    DDX_Control(pDX, IDC_SPN_TVALUE, m_spn_tvalue);
    DDX_Control(pDX, IDC_EDT_TVALUE, m_edt_tvalue);
    DDX_Control(pDX, IDC_LST_TESTLOG, m_lst_testlog);
    DDX_Control(pDX, IDC_BTN_TESTPJ, m_btn_testpj);
    DDX_Control(pDX, IDC_GRP_TESTPJ, m_grp_testpj);
    DDX_Control(pDX, IDC_LINK_VERSION, m_link_version);
}

BOOL CkelvadorinclientDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    SetIcon(m_icon, TRUE);
    SetIcon(m_icon, FALSE);
    // The version is what the application's start-up read from the
    // executable.
    const std::string caption = "Kelvadorin客户端 - 网络自动化及性能测试，v" + vekutil::get_env("app.current.version");
    SetWindowText(caption.c_str());
    return TRUE;
}

void CkelvadorinclientDlg::OnOK() {}

void CkelvadorinclientDlg::OnCancel() { SendMessage(WM_CLOSE); }

void CkelvadorinclientDlg::OnSysCommand(UINT nID, LPARAM lParam) { CDialogEx::OnSysCommand(nID, lParam); }
void CkelvadorinclientDlg::OnPaint() { CDialogEx::OnPaint(); }
HCURSOR CkelvadorinclientDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_icon); }

void CkelvadorinclientDlg::OnDataflowAdd() {}
void CkelvadorinclientDlg::OnNMRClickLstDataflow(NMHDR*, LRESULT* pResult) { *pResult = 0; }
void CkelvadorinclientDlg::OnDataflowModify() {}
void CkelvadorinclientDlg::OnDataflowDelete() {}
void CkelvadorinclientDlg::OnDataflowUp() {}
void CkelvadorinclientDlg::OnDataflowDown() {}
void CkelvadorinclientDlg::OnTestpjNew() {}
void CkelvadorinclientDlg::OnBnClickedBtnTestpj() {}
void CkelvadorinclientDlg::OnTestpjInputChange() {}
void CkelvadorinclientDlg::OnIpnFieldchangedIpaddr(NMHDR*, LRESULT* pResult) { *pResult = 0; }
void CkelvadorinclientDlg::OnTestpjOpen() {}
void CkelvadorinclientDlg::OnTestpjSave() {}
void CkelvadorinclientDlg::OnTestpjSaveas() {}
void CkelvadorinclientDlg::_init() {}
void CkelvadorinclientDlg::_set_modified() { m_modified = true; }
bool CkelvadorinclientDlg::_get_test_project() { return false; }
void CkelvadorinclientDlg::_set_dataflow_row(int, const kelvadorin::dataflow_item&) {}
int CkelvadorinclientDlg::_now_text(std::string&) { return -1; }
