// The main dialog's window, controls, plan editing and plan files.
#include "client/kelvadorin.clientDlg.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "client/DlgDataFlow.h"
#include "client/kelvadorin.client.h"
#include "util/util_netsrv.h"
#include "vekdatetime/vekdatetime.h"
#include "vekdbglog/vekdbglog.h"
#include "vekstring/vekstring.h"
#include "vekutil/vekutil.h"

using vekcppbase::vekdatetime;
using vekcppbase::vekdbglog;
using vekcppbase::vekstring;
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
    c.calendar_s = [] { return static_cast<uint32_t>(vekdatetime::now()); };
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


using kvclient::k_datetime_layout;
using kvclient::k_unexpected;

namespace {

using kelvadorin::dataflow_item;
using kelvadorin::test_project;
using kelvadorin::util_test_project;

const char* const k_discard_question = "当前的测试方案内容已经发生改变，您确认放弃保存吗？";
const char* const k_plan_filter = "Kelvadorin测试方案文件 (*.kvmx)|*.kvmx||";
const char* const k_plan_ext = "kvmx";
const UINT k_refusal = MB_OK | MB_ICONEXCLAMATION;
const UINT k_question = MB_OKCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2;
// The mode value's field holds this many digits; a larger value would show
// cut to its first digits, and run and save so. Its spin stops there too.
const int k_tvalue_digits = 5;
const uint32_t k_tvalue_max = 99999;

void flush_log() {
    if (vekdbglog::is_enabled()) vekdbglog::instance()->flush();
}

// The end of a failed plan-file command: the handler's line, the log
// flushed, and the generic box.
void fail_command(const char* fn) {
    VEK_LOG(fn, "%s", fn);
    flush_log();
    AfxMessageBox(k_unexpected, k_refusal);
}

// A number field's value truncated toward zero. The fields' digit limits
// keep it far inside 64 bits; the bounds only keep the conversion defined.
int64_t truncated(double value) {
    if (value != value) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

std::string window_text(const CWnd& wnd) {
    CString text;
    wnd.GetWindowText(text);
    return text;
}

// The selected row of a single-selection list, -1 without one.
int selected_row(const CListCtrl& list) {
    POSITION pos = list.GetFirstSelectedItemPosition();
    return pos ? list.GetNextSelectedItem(pos) : -1;
}

// Deletes every column, then puts the extended style and the given columns.
struct column {
    const char* heading;
    int format;
    int width;
};
void set_columns(CListCtrl& list, const column* columns, size_t count) {
    while (list.GetHeaderCtrl()->GetItemCount() > 0)
        if (!list.DeleteColumn(0)) break;
    list.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    for (size_t i = 0; i < count; ++i)
        list.InsertColumn(static_cast<int>(i), columns[i].heading, columns[i].format, columns[i].width);
}

const column k_dataflow_columns[] = {
    {"序号", LVCFMT_LEFT, 40},
    {"流程名称", LVCFMT_LEFT, 200},
    {"流程行为", LVCFMT_LEFT, 80},
    {"流程内容", LVCFMT_LEFT, 200},
};
const column k_testlog_columns[] = {
    {"序号", LVCFMT_CENTER, 40},
    {"测试状态名称", LVCFMT_LEFT, 110},
    {"测试状态值", LVCFMT_LEFT, 160},
};

// A numeric field's set-up: whole numbers of at most whole_digits digits,
// no sign.
void configure_number(vekuiNumericEdit& edit, int whole_digits) {
    edit.ChangeFlags(vekuiEdit::NumericBehavior::k_point_after_full_whole, 0);
    edit.SetWholeDigits(whole_digits);
    edit.SetDecimalPlaces(0);
    edit.SetNegativeAllowed(false);
}

}  // namespace

BOOL CkelvadorinclientDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    // The about box's entry under the system menu's own entries.
    static_assert((IDM_ABOUTBOX & 0xFFF0) == IDM_ABOUTBOX, "a system command id");
    if (CMenu* sysmenu = GetSystemMenu(FALSE)) {
        CString about;
        if (about.LoadString(IDS_ABOUTBOX) && !about.IsEmpty()) {
            sysmenu->AppendMenu(MF_SEPARATOR);
            sysmenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about.c_str());
        }
    }

    SetIcon(m_icon, TRUE);
    SetIcon(m_icon, FALSE);

    _init();
    _check_version_update();
    return TRUE;
}

void CkelvadorinclientDlg::OnOK() {}

void CkelvadorinclientDlg::OnCancel() { SendMessage(WM_CLOSE); }

void CkelvadorinclientDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    CDialogEx::OnSysCommand(nID, lParam);
}

void CkelvadorinclientDlg::OnPaint() {
    if (!IsIconic()) {
        CDialogEx::OnPaint();
        return;
    }
    // Minimised: the icon centred in the client area.
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, static_cast<WPARAM>(reinterpret_cast<uintptr_t>(dc.GetSafeHdc())), 0);
    const int cx_icon = GetSystemMetrics(SM_CXICON);
    const int cy_icon = GetSystemMetrics(SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    const int x = (rect.Width() - cx_icon + 1) / 2;
    const int y = (rect.Height() - cy_icon + 1) / 2;
    dc.DrawIcon(x, y, m_icon);
}

HCURSOR CkelvadorinclientDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_icon); }

int CkelvadorinclientDlg::_now_text(std::string& text) {
    return vekdatetime::to_string(k_datetime_layout, m_clocks.calendar_s(), text);
}

void CkelvadorinclientDlg::_init() {
    const char* const fn = "CkelvadorinclientDlg::_init";

    // The engine's only way to the window: the handle, widened as a signed
    // value would be.
    vekutil::set_env("main.windows.handle", static_cast<uint64_t>(static_cast<int64_t>(GetSafeHwnd())));

    m_test_log.reset();

    m_edt_pjname.SetWindowText("");

    std::string now;
    if (_now_text(now) != 0) {
        VEK_LOG(fn, "vekdatetime::now failed");
        flush_log();
    }
    m_edt_ctime.SetWindowText(now.c_str());
    m_edt_mtime.SetWindowText(now.c_str());

    m_ipaddr.SetAddress(127, 0, 0, 1);
    // The address control tells field moves from changes by the text it last
    // saw; a text the dialog sets itself is no change of the operator's.
    m_ipaddr_last = window_text(m_ipaddr);
    m_ipaddr_now = m_ipaddr_last;

    m_edt_port.SetWindowText("80");
    configure_number(m_edt_port, 5);
    m_spn_port.SetRange32(1, 65535);

    m_cmb_protocol.ResetContent();
    m_cmb_protocol.AddString("TCP");
    m_cmb_protocol.SetCurSel(0);

    const uint32_t max_concurrent = vekutil::get_env_u32("app.maximum.concurrency");
    m_edt_concurrent.SetWindowText("100");
    configure_number(m_edt_concurrent, static_cast<int>(vekutil::get_env_u32("app.maximum.concurrency.digits")));
    m_spn_concurrent.SetRange32(1, static_cast<int>(max_concurrent));
    m_edt_concurrent.SetValueRange(1.0, static_cast<double>(max_concurrent));

    m_cmb_tmode.ResetContent();
    m_cmb_tmode.AddString("固定时间（分钟）");
    m_cmb_tmode.AddString("固定次数");
    m_cmb_tmode.SetCurSel(0);

    m_edt_tvalue.SetWindowText("1");
    configure_number(m_edt_tvalue, k_tvalue_digits);
    m_spn_tvalue.SetRange32(1, static_cast<int>(k_tvalue_max));

    set_columns(m_lst_dataflow, k_dataflow_columns, sizeof(k_dataflow_columns) / sizeof(k_dataflow_columns[0]));
    m_lst_dataflow.DeleteAllItems();
    set_columns(m_lst_testlog, k_testlog_columns, sizeof(k_testlog_columns) / sizeof(k_testlog_columns[0]));
    m_lst_testlog.DeleteAllItems();

    _init_test_log();

    // The texts set above raised change notifications; the fresh plan is
    // unchanged all the same.
    m_project.reset();
    m_project_path.clear();
    m_modified = false;

    CString caption;
    caption.Format("Kelvadorin客户端 - 网络自动化及性能测试，v%s", vekutil::get_env("app.current.version").c_str());
    SetWindowText(caption.c_str());
}

void CkelvadorinclientDlg::_set_modified() { m_modified = true; }

bool CkelvadorinclientDlg::_get_test_project() {
    // Every field is read before any check, so m_project holds what the
    // controls show even when a check refuses.
    std::string name = window_text(m_edt_pjname);
    m_project.basic.name = vekstring::trim(name);
    m_project.basic.ctime = window_text(m_edt_ctime);
    m_project.basic.mtime = window_text(m_edt_mtime);
    std::string ipaddr = window_text(m_ipaddr);
    m_project.service.ipaddr = vekstring::trim(ipaddr);

    const int64_t port = truncated(m_edt_port.GetValue());
    m_project.service.port = static_cast<uint16_t>(port);
    m_project.option.protocol = m_cmb_protocol.GetCurSel();
    m_project.option.concurrent = static_cast<uint32_t>(truncated(m_edt_concurrent.GetValue()));
    m_project.option.tmode = m_cmb_tmode.GetCurSel();
    m_project.option.tvalue = static_cast<uint32_t>(truncated(m_edt_tvalue.GetValue()));

    if (m_project.basic.name.empty()) {
        AfxMessageBox("方案名称不能为空，请重新输入！", k_refusal);
        return false;
    }
    if (!vekutil::is_ipv4(m_project.service.ipaddr)) {
        AfxMessageBox("网络地址无效，请重新输入！", k_refusal);
        return false;
    }
    // Refused with a concurrency above the maximum: a port outside 1 to
    // 65535 (an empty field reads 0), which kept in 16 bits would send the
    // load to a port the user never typed; and a concurrency of 0, which
    // would never end a fixed-count run nor do anything in a fixed-time one.
    if (port < 1 || port > 65535 || m_project.option.concurrent == 0 ||
        m_project.option.concurrent > vekutil::get_env_u32("app.maximum.concurrency")) {
        AfxMessageBox("网络测试选项有误，请重新输入！", k_refusal);
        return false;
    }
    return true;
}

void CkelvadorinclientDlg::_set_dataflow_row(int row, const dataflow_item& item) {
    CString action;
    CString content;
    switch (item.action) {
        case kelvadorin::action_send:
            action = "发送数据";
            content.Format("%llu 字节", static_cast<unsigned long long>(item.send_len));
            break;
        case kelvadorin::action_receive:
            action = "接收数据";
            content.Format(item.recv_mode != kelvadorin::recv_fixed ? "不低于 %llu 字节" : "固定 %llu 字节",
                           static_cast<unsigned long long>(item.recv_len));
            break;
        case kelvadorin::action_close:
            action = "关闭连接";
            break;
        case kelvadorin::action_jump:
            action = "跳转到流程";
            content.Format("%s，重复 %u 次", item.jump_action_name.c_str(), item.jump_action_count);
            break;
        default:
            break;
    }
    m_lst_dataflow.SetItemText(row, 1, item.name.c_str());
    m_lst_dataflow.SetItemText(row, 2, action.c_str());
    m_lst_dataflow.SetItemText(row, 3, content.c_str());
}

void CkelvadorinclientDlg::_append_dataflow_row(const dataflow_item& item) {
    const int count = m_lst_dataflow.GetItemCount();
    CString serial;
    serial.Format("%d", count + 1);
    const int row = m_lst_dataflow.InsertItem(count, serial.c_str());
    if (row >= 0) _set_dataflow_row(row, item);
}

void CkelvadorinclientDlg::OnNMRClickLstDataflow(NMHDR*, LRESULT* pResult) {
    *pResult = 0;
    CMenu menu;
    if (!menu.LoadMenu(IDR_MENU_MAIN)) return;
    CMenu* popup = menu.GetSubMenu(0);
    if (!popup) return;
    // "添加" always; the others act on the selected row.
    if (selected_row(m_lst_dataflow) < 0) {
        for (UINT id = ID_DATAFLOW_MODIFY; id <= ID_DATAFLOW_DOWN; ++id)
            popup->EnableMenuItem(id, MF_BYCOMMAND | MF_DISABLED);
    }
    POINT pt;
    GetCursorPos(&pt);
    popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, this);
}

void CkelvadorinclientDlg::OnDataflowAdd() {
    CDlgDataFlow dlg(this);
    dlg.SetAddMode(true);
    dlg.SetDataflowList(m_project.dataflow);
    if (dlg.DoModal() != IDOK) return;
    const dataflow_item item = dlg.GetDataflow();
    m_project.dataflow.push_back(item);
    _append_dataflow_row(item);
    _set_modified();
}

void CkelvadorinclientDlg::OnDataflowModify() {
    const int row = selected_row(m_lst_dataflow);
    if (row < 0 || static_cast<size_t>(row) >= m_project.dataflow.size()) return;
    CDlgDataFlow dlg(this);
    dlg.SetAddMode(false);
    dlg.SetDataflow(m_project.dataflow[row]);
    dlg.SetDataflowList(m_project.dataflow);
    if (dlg.DoModal() == IDOK) {
        m_project.dataflow[row] = dlg.GetDataflow();
        _set_dataflow_row(row, m_project.dataflow[row]);
    }
    // Also after a cancelled editor: Save stays offered.
    _set_modified();
}

void CkelvadorinclientDlg::OnDataflowDelete() {
    const int row = selected_row(m_lst_dataflow);
    if (row < 0 || static_cast<size_t>(row) >= m_project.dataflow.size()) return;
    // The name is an argument of the question, never part of its format.
    CString question;
    question.Format("您确认要删除名称为 %s 的网络交互流程吗？", m_lst_dataflow.GetItemText(row, 1).c_str());
    if (AfxMessageBox(question.c_str(), k_question) != IDOK) return;
    m_lst_dataflow.DeleteItem(row);
    // The row's own step: names need not be unique in a plan read from a
    // file, so the position decides, not the name.
    m_project.dataflow.erase(m_project.dataflow.begin() + row);
    const int count = m_lst_dataflow.GetItemCount();
    for (int i = row; i < count; ++i) {
        CString serial;
        serial.Format("%u", static_cast<unsigned>(i + 1));
        m_lst_dataflow.SetItemText(i, 0, serial.c_str());
    }
    _set_modified();
}

void CkelvadorinclientDlg::_swap_dataflow_rows(int row, int other) {
    std::swap(m_project.dataflow[row], m_project.dataflow[other]);
    _set_dataflow_row(row, m_project.dataflow[row]);
    _set_dataflow_row(other, m_project.dataflow[other]);
    _set_modified();
}

void CkelvadorinclientDlg::OnDataflowUp() {
    const int row = selected_row(m_lst_dataflow);
    if (row <= 0 || static_cast<size_t>(row) >= m_project.dataflow.size()) return;
    _swap_dataflow_rows(row, row - 1);
}

void CkelvadorinclientDlg::OnDataflowDown() {
    const int row = selected_row(m_lst_dataflow);
    if (row < 0 || static_cast<size_t>(row) + 1 >= m_project.dataflow.size()) return;
    _swap_dataflow_rows(row, row + 1);
}

void CkelvadorinclientDlg::OnBnClickedBtnTestpj() {
    CMenu menu;
    if (!menu.LoadMenu(IDR_MENU_MAIN)) return;
    CMenu* popup = menu.GetSubMenu(1);
    if (!popup) return;
    const UINT on = MF_BYCOMMAND | MF_ENABLED;
    const UINT off = MF_BYCOMMAND | MF_DISABLED;
    if (!m_modified) popup->EnableMenuItem(ID_TESTPJ_SAVE, off);
    const bool running = kelvadorin::util_netsrv::service_is_running(g_tcp_service_id);
    popup->EnableMenuItem(ID_TESTPJ_NEW, running ? off : on);
    popup->EnableMenuItem(ID_TESTPJ_OPEN, running ? off : on);
    popup->EnableMenuItem(ID_TESTPJ_RUN, running ? off : on);
    popup->EnableMenuItem(ID_TESTPJ_STOP, running ? on : off);
    popup->EnableMenuItem(ID_TESTPJ_SAVEAS, on);
    POINT pt;
    GetCursorPos(&pt);
    popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, this);
}

void CkelvadorinclientDlg::OnTestpjInputChange() { _set_modified(); }

void CkelvadorinclientDlg::OnIpnFieldchangedIpaddr(NMHDR*, LRESULT* pResult) {
    // The control also reports a mere move to another field; only a changed
    // text counts.
    const std::string now = window_text(m_ipaddr);
    if (m_ipaddr_last.empty()) m_ipaddr_last = now;
    m_ipaddr_now = now;
    if (m_ipaddr_last != m_ipaddr_now) {
        m_ipaddr_last = m_ipaddr_now;
        _set_modified();
    }
    *pResult = 0;
}

void CkelvadorinclientDlg::OnTestpjNew() {
    if (m_modified && AfxMessageBox(k_discard_question, k_question) != IDOK) return;
    _init();
}

void CkelvadorinclientDlg::OnTestpjOpen() {
    const char* const fn = "CkelvadorinclientDlg::OnTestpjOpen";
    if (m_modified && AfxMessageBox(k_discard_question, k_question) != IDOK) return;

    CFileDialog dlg(TRUE, k_plan_ext, "", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, k_plan_filter, nullptr, 0, TRUE);
    if (dlg.DoModal() != IDOK) return;
    const std::string path = dlg.GetPathName();

    // Read into a plan of its own: the dialog keeps its plan on a failure.
    test_project pj;
    if (util_test_project::load(path, pj) != 0) {
        VEK_LOG(fn, "util_test_project::load failed");
        fail_command(fn);
        return;
    }
    const uint32_t max_concurrent = vekutil::get_env_u32("app.maximum.concurrency");
    if (pj.option.concurrent > max_concurrent) {
        VEK_LOG(fn, "invalid parameter[concurrent %u above the maximum %u]", pj.option.concurrent, max_concurrent);
        fail_command(fn);
        return;
    }
    // The field would show, and the next run or save would use, a value cut
    // to its first digits: such a plan is refused like one of too many
    // sessions.
    if (pj.option.tvalue > k_tvalue_max) {
        VEK_LOG(fn, "invalid parameter[tvalue %u above the maximum %u]", pj.option.tvalue, k_tvalue_max);
        fail_command(fn);
        return;
    }

    _init();
    m_edt_pjname.SetWindowText(pj.basic.name.c_str());
    m_edt_ctime.SetWindowText(pj.basic.ctime.c_str());
    m_edt_mtime.SetWindowText(pj.basic.mtime.c_str());
    m_ipaddr.SetWindowText(pj.service.ipaddr.c_str());
    m_ipaddr_last = window_text(m_ipaddr);
    m_ipaddr_now = m_ipaddr_last;
    m_edt_port.SetValue(pj.service.port, true);
    m_edt_concurrent.SetValue(pj.option.concurrent, true);
    m_edt_tvalue.SetValue(pj.option.tvalue, true);
    // An index the list lacks leaves it without a selection.
    m_cmb_protocol.SetCurSel(pj.option.protocol);
    m_cmb_tmode.SetCurSel(pj.option.tmode);
    for (const dataflow_item& item : pj.dataflow) _append_dataflow_row(item);

    m_project = pj;
    m_project_path = path;
    m_modified = false;
}

bool CkelvadorinclientDlg::_choose_save_path(std::string& path) {
    CFileDialog dlg(FALSE, k_plan_ext, "", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, k_plan_filter, nullptr, 0, TRUE);
    if (dlg.DoModal() != IDOK) return false;
    path = dlg.GetPathName();
    return true;
}

void CkelvadorinclientDlg::_save_project(const char* fn, bool choose_path) {
    // The modification time is the time of the save command.
    std::string now;
    if (_now_text(now) != 0) {
        VEK_LOG(fn, "vekdatetime::now failed");
        fail_command(fn);
        return;
    }
    m_edt_mtime.SetWindowText(now.c_str());

    if (!_get_test_project()) return;

    std::string path = m_project_path;
    if ((choose_path || path.empty()) && !_choose_save_path(path)) return;
    if (util_test_project::save(path, m_project) != 0) {
        VEK_LOG(fn, "util_test_project::save failed");
        fail_command(fn);
        return;
    }
    m_project_path = path;
    m_modified = false;
}

void CkelvadorinclientDlg::OnTestpjSave() { _save_project("CkelvadorinclientDlg::OnTestpjSave", false); }

void CkelvadorinclientDlg::OnTestpjSaveas() { _save_project("CkelvadorinclientDlg::OnTestpjSaveas", true); }
