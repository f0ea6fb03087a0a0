#include "client/DlgDataFlow.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <exception>

#include "vekdbglog/vekdbglog.h"
#include "vekfile/vekfile.h"

using kelvadorin::dataflow_item;
using vekcppbase::vekdbglog;
using vekcppbase::vekfile;

namespace {

const char k_file_filter[] = "All Files (*.*)|*.*|DAT Files (*.dat)|*.dat|BIN Files (*.bin)|*.bin||";

// The largest number a typed field holds (10 whole digits), and the digits of
// the largest file length, for the read-only total of the send file.
const uint64_t k_field_max = 9999999999ULL;
const int k_field_digits = 10;
const int k_total_digits = 20;

// Seconds per wait unit (dataflow_item::wtime_unit); an unknown unit counts
// as seconds.
uint64_t unit_factor(int64_t unit) {
    switch (unit) {
        case kelvadorin::wtime_unit_minute:
            return 60;
        case kelvadorin::wtime_unit_hour:
            return 3600;
        default:
            return 1;
    }
}

CString trimmed(CString text) {
    text.Trim();
    return text;
}

CString text_of(const CWnd& wnd) {
    CString text;
    wnd.GetWindowText(text);
    return text;
}

// Empty after removing the surrounding blanks.
bool blank(const CWnd& wnd) { return trimmed(text_of(wnd)).IsEmpty(); }

// The number a numeric field shows. A typed field holds at most 10 digits,
// which a double carries exactly, so nothing is cut to 32 bits here.
uint64_t number_of(const vekuiNumericEdit& edit) {
    const double v = edit.GetValue();
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// The number in a plain read-only field that this dialog filled.
uint64_t number_of_text(const CWnd& wnd) { return std::strtoull(text_of(wnd).c_str(), nullptr, 10); }

CString decimal(uint64_t v) {
    CString text;
    text.Format("%" PRIu64, v);
    return text;
}

// A spin range ends at a 32-bit signed number; longer files stop there.
int spin_upper(uint64_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

void flush_log() {
    if (vekdbglog::is_enabled()) vekdbglog::instance()->flush();
}

// 1 when the file exists, 0 when it does not, -1 when its status cannot be
// read: vekfile::exists raises the status errors other than not-found (an
// over-long path, a folder without search permission), logged here under fn.
int file_state(const CString& path, const char* fn) {
    try {
        return vekfile::exists(path) ? 1 : 0;
    } catch (const std::exception& e) {
        VEK_LOG(fn, "vekfile::exists failed <%s>", e.what());
        return -1;
    }
}

// The captions and controls of the send part and of the receive part, and
// the jump's controls.
const int k_send_part[] = {
    IDC_LBL_SEND, IDC_LBL_SEND_LINE, IDC_LBL_SENDFILE, IDC_LBL_SEND_TOTAL, IDC_LBL_SEND_TOTAL_UNIT,
    IDC_LBL_SEND_LEN, IDC_LBL_SEND_OFFSET, IDC_LBL_SEND_OFFSET_UNIT, IDC_EDT_SENDFILE, IDC_EDT_SEND_TOTAL,
    IDC_EDT_SEND_LEN, IDC_EDT_SEND_OFFSET, IDC_SPN_SEND_LEN, IDC_SPN_SEND_OFFSET,
};
const int k_recv_part[] = {
    IDC_LBL_RECV, IDC_LBL_RECV_LINE, IDC_LBL_RECV_MODE, IDC_LBL_RECV_LEN, IDC_LBL_RECV_LEN_UNIT,
    IDC_LBL_VFYFILE, IDC_LBL_VFY_TOTAL, IDC_LBL_VFY_LEN, IDC_LBL_VFY_OFFSET, IDC_LBL_VFY_OFFSET_UNIT,
    IDC_CMB_RECV_MODE, IDC_EDT_RECV_LEN, IDC_EDT_RECV_VFYFILE, IDC_EDT_VFY_TOTAL, IDC_EDT_VFY_LEN,
    IDC_EDT_VFY_OFFSET, IDC_SPN_RECV_LEN, IDC_SPN_VFY_LEN, IDC_SPN_VFY_OFFSET,
};
const int k_jump_part[] = {IDC_CMB_JUMP, IDC_EDT_JUMP_COUNT, IDC_SPN_JUMP_COUNT, IDC_LBL_JUMP_COUNT};

}  // namespace

IMPLEMENT_DYNAMIC(CDlgDataFlow, CDialogEx)

BEGIN_MESSAGE_MAP(CDlgDataFlow, CDialogEx)
    ON_WM_SHOWWINDOW()
    ON_CBN_SELCHANGE(IDC_CMB_ACTION, &CDlgDataFlow::OnCbnSelchangeCmbAction)
    ON_BN_CLICKED(IDC_BTN_CANCEL, &CDlgDataFlow::OnBnClickedBtnCancel)
    ON_EN_CHANGE(IDC_EDT_SENDFILE, &CDlgDataFlow::OnEnChangeEdtSendfile)
    ON_BN_CLICKED(IDC_BTN_OK, &CDlgDataFlow::OnBnClickedBtnOk)
    ON_EN_CHANGE(IDC_EDT_RECV_VFYFILE, &CDlgDataFlow::OnEnChangeEdtRecvVfyfile)
    ON_EN_CHANGE(IDC_EDT_NAME, &CDlgDataFlow::OnEnChangeInput)
    ON_EN_CHANGE(IDC_EDT_WTIME, &CDlgDataFlow::OnEnChangeInput)
    ON_EN_CHANGE(IDC_EDT_SEND_LEN, &CDlgDataFlow::OnEnChangeInput)
    ON_EN_CHANGE(IDC_EDT_SEND_OFFSET, &CDlgDataFlow::OnEnChangeInput)
    ON_EN_CHANGE(IDC_EDT_RECV_LEN, &CDlgDataFlow::OnEnChangeInput)
    ON_EN_CHANGE(IDC_EDT_VFY_LEN, &CDlgDataFlow::OnEnChangeInput)
    ON_EN_CHANGE(IDC_EDT_VFY_OFFSET, &CDlgDataFlow::OnEnChangeInput)
    ON_EN_CHANGE(IDC_EDT_JUMP_COUNT, &CDlgDataFlow::OnEnChangeInput)
    ON_CBN_SELCHANGE(IDC_CMB_WTIME_UNIT, &CDlgDataFlow::OnEnChangeInput)
    ON_CBN_SELCHANGE(IDC_CMB_RECV_MODE, &CDlgDataFlow::OnEnChangeInput)
    ON_CBN_SELCHANGE(IDC_CMB_JUMP, &CDlgDataFlow::OnEnChangeInput)
END_MESSAGE_MAP()

CDlgDataFlow::CDlgDataFlow(CWnd* pParent) : CDialogEx(IDD, pParent), m_add_mode(true), m_shown(false) {}

CDlgDataFlow::~CDlgDataFlow() = default;

void CDlgDataFlow::SetAddMode(bool add) { m_add_mode = add; }

void CDlgDataFlow::SetDataflow(const dataflow_item& item) { m_item = item; }

void CDlgDataFlow::SetDataflowList(const std::vector<dataflow_item>& items) { m_items = items; }

dataflow_item CDlgDataFlow::GetDataflow() const { return m_item; }

void CDlgDataFlow::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_EDT_NAME, m_edt_name);
    DDX_Control(pDX, IDC_CMB_ACTION, m_cmb_action);
    DDX_Control(pDX, IDC_CMB_JUMP, m_cmb_jump);
    DDX_Control(pDX, IDC_EDT_JUMP_COUNT, m_edt_jump_count);
    DDX_Control(pDX, IDC_SPN_JUMP_COUNT, m_spn_jump_count);
    DDX_Control(pDX, IDC_EDT_WTIME, m_edt_wtime);
    DDX_Control(pDX, IDC_SPN_WTIME, m_spn_wtime);
    DDX_Control(pDX, IDC_CMB_WTIME_UNIT, m_cmb_wtime_unit);
    DDX_Control(pDX, IDC_EDT_SENDFILE, m_edt_sendfile);
    DDX_Control(pDX, IDC_EDT_SEND_TOTAL, m_edt_send_total);
    DDX_Control(pDX, IDC_EDT_SEND_LEN, m_edt_send_len);
    DDX_Control(pDX, IDC_SPN_SEND_LEN, m_spn_send_len);
    DDX_Control(pDX, IDC_EDT_SEND_OFFSET, m_edt_send_offset);
    DDX_Control(pDX, IDC_SPN_SEND_OFFSET, m_spn_send_offset);
    DDX_Control(pDX, IDC_CMB_RECV_MODE, m_cmb_recv_mode);
    DDX_Control(pDX, IDC_EDT_RECV_LEN, m_edt_recv_len);
    DDX_Control(pDX, IDC_SPN_RECV_LEN, m_spn_recv_len);
    DDX_Control(pDX, IDC_EDT_RECV_VFYFILE, m_edt_vfyfile);
    DDX_Control(pDX, IDC_EDT_VFY_TOTAL, m_edt_vfy_total);
    DDX_Control(pDX, IDC_EDT_VFY_LEN, m_edt_vfy_len);
    DDX_Control(pDX, IDC_SPN_VFY_LEN, m_spn_vfy_len);
    DDX_Control(pDX, IDC_EDT_VFY_OFFSET, m_edt_vfy_offset);
    DDX_Control(pDX, IDC_SPN_VFY_OFFSET, m_spn_vfy_offset);
    DDX_Control(pDX, IDC_BTN_OK, m_btn_ok);
    DDX_Control(pDX, IDC_BTN_CANCEL, m_btn_cancel);
}

void CDlgDataFlow::_configure_number(vekuiNumericEdit& edit) {
    edit.ChangeFlags(vekuiEdit::NumericBehavior::k_point_after_full_whole, 0);
    edit.SetWholeDigits(k_field_digits);
    edit.SetDecimalPlaces(0);
    edit.SetNegativeAllowed(false);
}

BOOL CDlgDataFlow::OnInitDialog() {
    CDialogEx::OnInitDialog();

    // The actions in code order; a plan without steps offers no jump, and
    // a jump targets the plan's send and receive steps.
    for (const char* a : {"发送数据", "接收数据", "关闭网络连接", "跳转到流程"}) m_cmb_action.AddString(a);
    m_cmb_action.SetCurSel(kelvadorin::action_send);
    if (m_items.empty()) {
        m_cmb_action.DeleteString(kelvadorin::action_jump);
    } else {
        for (const dataflow_item& it : m_items)
            if (it.action == kelvadorin::action_send || it.action == kelvadorin::action_receive)
                m_cmb_jump.AddString(it.name.c_str());
        m_cmb_jump.SetCurSel(0);
    }

    // A template control is always created visible: the jump controls are
    // hidden here until a jump is chosen.
    for (int id : k_jump_part)
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_HIDE);
    m_edt_wtime.SetWindowText("0");
    _configure_number(m_edt_wtime);
    for (const char* u : {"秒", "分钟", "小时"}) m_cmb_wtime_unit.AddString(u);
    m_cmb_wtime_unit.SetCurSel(kelvadorin::wtime_unit_second);
    m_spn_wtime.SetRange32(0, INT_MAX);
    m_edt_jump_count.SetWindowText("1");
    _configure_number(m_edt_jump_count);
    m_spn_jump_count.SetRange32(1, INT_MAX);

    m_edt_sendfile.EnableFileBrowseButton("", k_file_filter, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    m_edt_vfyfile.EnableFileBrowseButton("", k_file_filter, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);

    m_edt_send_total.SetWindowText("0");
    m_edt_send_len.SetWindowText("0");
    m_edt_send_offset.SetWindowText("0");
    // The send file's total shows any file length in full.
    m_edt_send_total.SetWholeDigits(k_total_digits);
    m_edt_send_total.SetDecimalPlaces(0);
    m_edt_send_total.SetNegativeAllowed(false);
    _configure_number(m_edt_send_len);
    _configure_number(m_edt_send_offset);
    m_spn_send_len.SetRange32(0, 0);
    m_spn_send_offset.SetRange32(0, 0);
    for (const char* m : {"固定长度", "不低于指定长度"}) m_cmb_recv_mode.AddString(m);
    m_cmb_recv_mode.SetCurSel(kelvadorin::recv_fixed);
    m_edt_recv_len.SetWindowText("0");
    m_edt_vfy_len.SetWindowText("0");
    m_edt_vfy_offset.SetWindowText("0");
    _configure_number(m_edt_recv_len);
    _configure_number(m_edt_vfy_len);
    _configure_number(m_edt_vfy_offset);
    m_spn_recv_len.SetRange32(0, 0);
    m_spn_vfy_len.SetRange32(0, 0);
    m_spn_vfy_offset.SetRange32(0, 0);

    m_btn_ok.EnableWindow(FALSE);
    return TRUE;
}

void CDlgDataFlow::OnShowWindow(BOOL bShow, UINT nStatus) {
    CDialogEx::OnShowWindow(bShow, nStatus);
    if (!bShow || m_shown) return;
    m_shown = true;
    m_btn_ok.SetWindowText(m_add_mode ? "添加" : "修改");
    SetWindowText(m_add_mode ? "添加网络交互流程" : "修改网络交互流程");
    if (!m_add_mode) _load_item();
    OnCbnSelchangeCmbAction();
    // Enabled again by the operator's first change.
    m_btn_ok.EnableWindow(FALSE);
}

void CDlgDataFlow::_load_item() {
    m_edt_name.SetWindowText(m_item.name.c_str());
    m_cmb_action.SetCurSel(m_item.action);
    // The target by its exact text; without one the selection stays.
    for (int i = 0; i < m_cmb_jump.GetCount(); ++i) {
        CString target;
        m_cmb_jump.GetLBText(i, target);
        if (target == m_item.jump_action_name) {
            m_cmb_jump.SetCurSel(i);
            break;
        }
    }
    CString text;
    text.Format("%u", m_item.jump_action_count);
    m_edt_jump_count.SetWindowText(text.c_str());
    m_edt_wtime.SetWindowText(decimal(m_item.wtime / unit_factor(m_item.wtime_unit)).c_str());
    m_cmb_wtime_unit.SetCurSel(static_cast<int>(m_item.wtime_unit));
    // Each file's change handler proposes its length, which the stored
    // length then replaces.
    m_edt_sendfile.SetWindowText(m_item.send_file.c_str());
    m_edt_send_len.SetWindowText(decimal(m_item.send_len).c_str());
    m_cmb_recv_mode.SetCurSel(m_item.recv_mode);
    m_edt_recv_len.SetWindowText(decimal(m_item.recv_len).c_str());
    m_edt_vfyfile.SetWindowText(m_item.recv_vryfile.c_str());
    m_edt_vfy_len.SetWindowText(decimal(m_item.recv_vrylen).c_str());
    m_edt_vfy_offset.SetWindowText(decimal(m_item.recv_vryoff).c_str());
}

void CDlgDataFlow::OnCbnSelchangeCmbAction() {
    const int s = m_cmb_action.GetCurSel();
    const int jump = s == kelvadorin::action_jump && !m_items.empty() ? SW_SHOW : SW_HIDE;
    for (int id : k_jump_part)
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(jump);
    // The send part's spins go with their fields, so that no arrow changes
    // a field the action does not use.
    for (int id : k_send_part)
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(s == kelvadorin::action_send);
    for (int id : k_recv_part)
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(s == kelvadorin::action_receive);
    _enable_ok();
}

void CDlgDataFlow::OnBnClickedBtnCancel() { EndDialog(IDCANCEL); }

void CDlgDataFlow::OnOK() {
    if (m_btn_ok.IsWindowEnabled()) OnBnClickedBtnOk();
}

void CDlgDataFlow::OnEnChangeEdtSendfile() {
    CSpinButtonCtrl* const spins[] = {&m_spn_send_len, &m_spn_send_offset};
    _file_length(m_edt_sendfile, m_edt_send_total, m_edt_send_len, spins, 2, "CDlgDataFlow::OnEnChangeEdtSendfile");
}

void CDlgDataFlow::OnEnChangeEdtRecvVfyfile() {
    CSpinButtonCtrl* const spins[] = {&m_spn_recv_len, &m_spn_vfy_len, &m_spn_vfy_offset};
    _file_length(m_edt_vfyfile, m_edt_vfy_total, m_edt_vfy_len, spins, 3,
                 "CDlgDataFlow::OnEnChangeEdtRecvVfyfile");
}

void CDlgDataFlow::_file_length(CEdit& file, CEdit& total, CEdit& length, CSpinButtonCtrl* const* spins,
                                size_t count, const char* fn) {
    const CString path = text_of(file);
    uint64_t len = 0;
    int state = file_state(path, fn);
    if (state == 1 && vekfile::get_length(path, len) != 0) {
        VEK_LOG(fn, "vekfile::get_length failed");
        state = -1;
    }
    if (state < 0) {
        // The fields keep what they showed.
        VEK_LOG(fn, "%s failed", fn);
        flush_log();
        return;
    }
    // The whole file is proposed as the length, as far as the field holds.
    total.SetWindowText(decimal(len).c_str());
    length.SetWindowText(decimal(len < k_field_max ? len : k_field_max).c_str());
    for (size_t i = 0; i < count; ++i) spins[i]->SetRange32(0, spin_upper(len));
    _enable_ok();
}

void CDlgDataFlow::OnEnChangeInput() { _enable_ok(); }

void CDlgDataFlow::_enable_ok() {
    if (GetSafeHwnd() && m_btn_ok.GetSafeHwnd()) m_btn_ok.EnableWindow(TRUE);
}

void CDlgDataFlow::_refuse(CWnd& control, const char* message) {
    AfxMessageBox(message, MB_OK | MB_ICONEXCLAMATION);
    GotoDlgCtrl(&control);
}

bool CDlgDataFlow::_name_taken(const CString& name) const {
    // The step being changed is the one equal to the dialog's item.
    bool skipped = false;
    for (const dataflow_item& it : m_items) {
        if (!skipped && it == m_item) {
            skipped = true;
            continue;
        }
        if (trimmed(it.name) == name) return true;
    }
    return false;
}

void CDlgDataFlow::OnBnClickedBtnOk() {
    const char* const fn = "CDlgDataFlow::OnBnClickedBtnOk";
    const int action = m_cmb_action.GetCurSel();
    const CString name = trimmed(text_of(m_edt_name));
    if (name.IsEmpty()) return _refuse(m_edt_name, "流程名称不能为空，请重新输入。");
    if (_name_taken(name)) return _refuse(m_edt_name, "流程名称已经存在，请重新输入没有重复的流程名称。");
    if (blank(m_edt_wtime)) return _refuse(m_edt_wtime, "流程完成后等待时间不能为空，请重新输入。");
    // The wait is stored in 32 bits of seconds.
    const int unit = m_cmb_wtime_unit.GetCurSel() < 0 ? 0 : m_cmb_wtime_unit.GetCurSel();
    const uint64_t wtime = number_of(m_edt_wtime) * unit_factor(unit);
    if (wtime > UINT32_MAX) return _refuse(m_edt_wtime, "流程完成后等待时间不能超过 4294967295 秒，请重新输入。");

    // The plan-file loader refuses a jump without a target, and the count is
    // stored in 32 bits.
    const CString target = text_of(m_cmb_jump);
    const uint64_t jump_count = number_of(m_edt_jump_count);
    if (action == kelvadorin::action_jump) {
        if (trimmed(target).IsEmpty())
            return _refuse(m_cmb_jump, "跳转目标流程不能为空，请先添加发送数据或接收数据流程。");
        if (jump_count > UINT32_MAX) return _refuse(m_edt_jump_count, "重复次数不能超过 4294967295，请重新输入。");
    }

    CString message;
    const CString send_file = text_of(m_edt_sendfile);
    const uint64_t send_len = number_of(m_edt_send_len);
    if (action == kelvadorin::action_send) {
        if (blank(m_edt_send_len)) return _refuse(m_edt_send_len, "发送数据长度不能为空，请重新输入。");
        if (send_len == 0) return _refuse(m_edt_send_len, "发送数据长度不能为 0，请重新输入。");
        if (!trimmed(send_file).IsEmpty()) {
            if (file_state(send_file, fn) != 1) {
                flush_log();
                return _refuse(m_edt_sendfile, "发送数据文件不存在，请重新输入。");
            }
            const uint64_t total = number_of(m_edt_send_total);
            if (send_len > total) {
                message.Format("发送数据长度 %" PRIu64 " 已经超出发送数据文件的实际总长度 %" PRIu64 "，请重新输入。",
                               send_len, total);
                return _refuse(m_edt_send_len, message.c_str());
            }
        }
    }

    const CString vfy_file = text_of(m_edt_vfyfile);
    const uint64_t recv_len = number_of(m_edt_recv_len);
    const uint64_t vfy_len = number_of(m_edt_vfy_len);
    const uint64_t vfy_offset = number_of(m_edt_vfy_offset);
    if (action == kelvadorin::action_receive) {
        if (blank(m_edt_recv_len)) return _refuse(m_edt_recv_len, "接收数据长度不能为空，请重新输入。");
        if (recv_len == 0) return _refuse(m_edt_recv_len, "接收数据长度不能为 0，请重新输入。");
        // A verify length of 0 verifies nothing and needs no reference file.
        if (vfy_len != 0) {
            if (trimmed(vfy_file).IsEmpty())
                return _refuse(m_edt_vfyfile, "验证数据基准文件不能为空，请重新输入。");
            if (file_state(vfy_file, fn) != 1) {
                flush_log();
                return _refuse(m_edt_vfyfile, "验证数据基准文件不存在，请重新输入。");
            }
            if (blank(m_edt_vfy_offset)) return _refuse(m_edt_vfy_offset, "验证数据偏移值不能为空，请重新输入。");
            const uint64_t total = number_of_text(m_edt_vfy_total);
            if (vfy_len > total) {
                message.Format("验证数据长度 %" PRIu64 " 已经超出验证数据基准文件的实际总长度 %" PRIu64
                               "，请重新输入。",
                               vfy_len, total);
                return _refuse(m_edt_vfy_len, message.c_str());
            }
            if (vfy_len > recv_len) {
                message.Format("验证数据长度 %" PRIu64 " 已经超出接收数据长度 %" PRIu64 "，请重新输入。", vfy_len,
                               recv_len);
                return _refuse(m_edt_vfy_len, message.c_str());
            }
            // Both are at most 10 digits: the sum cannot wrap.
            if (vfy_offset + vfy_len > total) {
                message.Format("验证数据偏移值 %" PRIu64 " 与验证数据长度 %" PRIu64 " 之和为 %" PRIu64
                               "，已经超出验证数据基准文件的实际总长度 %" PRIu64 "，请重新输入。",
                               vfy_offset, vfy_len, vfy_offset + vfy_len, total);
                return _refuse(m_edt_vfy_len, message.c_str());
            }
        }
    }

    // Names are stored trimmed, as they were compared.
    m_item.name = name;
    m_item.action = action;
    if (action == kelvadorin::action_jump) {
        m_item.jump_action_name = target;
        m_item.jump_action_count = static_cast<uint32_t>(jump_count);
    }
    m_item.wtime = static_cast<uint32_t>(wtime);
    m_item.wtime_unit = static_cast<uint32_t>(unit);
    // Every action stores what the send and receive fields hold; the lengths
    // keep all their digits in the 64-bit fields.
    m_item.send_file = send_file;
    m_item.send_len = send_len;
    m_item.recv_mode = m_cmb_recv_mode.GetCurSel();
    m_item.recv_len = recv_len;
    m_item.recv_vryfile = vfy_file;
    m_item.recv_vrylen = vfy_len;
    m_item.recv_vryoff = vfy_offset;
    EndDialog(IDOK);
}
