// The main dialog's version check, and the about box.
//
// A check runs in three places. The user-interface thread shows the checking
// text, starts "netsrv.ntp.http" when it does not run yet and hands the
// request to a thread of its own: creating the request resolves the update
// host, which on a machine whose name server does not answer takes as long
// as the resolver waits, and the window must stay usable meanwhile. That
// thread creates the request and, when that fails, posts the failure text to
// the link. The reply ends the session, and its close callback runs on a
// dispatcher worker, which posts the link's new text (and address) to the
// user-interface thread. Posted texts reach the link only while its window
// exists.
//
// The link's text is the check's state: while it shows the checking text a
// check is in flight and a click starts nothing; every end of a check
// replaces that text on the user-interface thread.
#include "client/kelvadorin.clientDlg.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/kelvadorin.client.h"
#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"
#include "veksession/veksession.h"
#include "vekstring/vekstring.h"
#include "vekutil/vekutil.h"

using vekcppbase::vekdbglog;
using vekcppbase::vekstring;
using vekcppbase::vekutil;
using vekcppnet::session_callback;
using vekcppnet::veksession;

namespace {

const char* const k_checking = "检测是否存在新版本，请稍候...";
const char* const k_failed = "检测新版本失败，请确认网络是否正常！";

const char* const k_version_bsid = "0x01-0x01-c";
const char* const k_version_target = "/download/kelvadorin.client/version.txt";
const uint16_t k_default_port = 80;

const char* const k_update_log_address =
    "http://www.kelvadorin.invalid/download/kelvadorin.client/kelvadorin.client.update.txt";

const char* const k_check_fn = "CkelvadorinclientDlg::_check_version_update";

// The end of a failed start: its lines flushed, the failure text on the
// link. link is the link's handle: the text is posted (a constant, so it
// outlives any queue) and dropped if the window has gone by then. Any
// thread.
void check_failed(HWND link) {
    if (vekdbglog::is_enabled()) {
        VEK_LOG(k_check_fn, "CkelvadorinclientDlg::_check_version_update failed");
        vekdbglog::instance()->flush();
    }
    PostMessage(link, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(k_failed));
}

// The request thread's whole work. It is given copies of all it needs and
// touches nothing of the dialog: the registry keeps the close callback
// until the session ends.
void create_version_request(const std::string& host, uint16_t port, session_callback on_close, HWND link) {
    veksession* session = kelvadorin::util_netsrv::instance()->create_async_request(
        host, port, g_http_service_id, k_version_bsid, k_version_target, 0, nullptr, false, false,
        session_callback(), session_callback(), std::move(on_close));
    if (session) return;
    VEK_LOG(k_check_fn, "veknetsrv::create_async_request failed");
    check_failed(link);
}

}  // namespace

void CkelvadorinclientDlg::OnBnClickedBtnAbout() {
    CAboutDlg dlg;
    dlg.DoModal();
}

// The link itself has opened its address, if it has one, before this runs.
void CkelvadorinclientDlg::OnBnClickedLinkVersion() { _check_version_update(); }

int CkelvadorinclientDlg::_parse_update_host(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    uint16_t number = k_default_port;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) return -1;
        number = static_cast<uint16_t>(value);
    }
    if (name.empty()) return -1;
    host = name;
    port = number;
    return 0;
}

void CkelvadorinclientDlg::_check_version_update() {
    CString shown;
    m_link_version.GetWindowText(shown);
    if (shown == k_checking) return;
    // The previous check's thread is done with the network: its request
    // failed (and posted the text now shown) or its reply has come. What is
    // left of it is its return.
    if (m_version_thread.joinable()) m_version_thread.join();

    m_link_version.SetWindowText(k_checking);
    const HWND link = m_link_version.GetSafeHwnd();

    std::string host;
    uint16_t port = 0;
    const std::string setting = vekutil::get_env("app.update.host");
    if (_parse_update_host(setting, host, port) != 0) {
        VEK_LOG(k_check_fn, "invalid setting app.update.host '%s'", setting.c_str());
        check_failed(link);
        return;
    }
    // The first check starts the service; it then runs until the dialog
    // ends, and later checks use it as it is.
    if (!kelvadorin::util_netsrv::service_is_running(g_http_service_id) &&
        kelvadorin::util_netsrv::service_start(g_http_service_id, session_callback()) != 0) {
        VEK_LOG(k_check_fn, "util_netsrv::service_start failed");
        check_failed(link);
        return;
    }
    // Bound to the dialog: the dialog stops the service before it dies, and
    // a stopped service calls nothing.
    session_callback on_close = [this](veksession* parent_or_self, veksession* session) {
        _on_check_version_update(parent_or_self, session);
    };
    m_version_thread = std::thread(create_version_request, host, port, std::move(on_close), link);
}

void CkelvadorinclientDlg::_end_version_check() {
    if (m_version_thread.joinable()) m_version_thread.join();
}

// On a dispatcher worker: the link's texts go out through the window
// layer's cross-thread calls, which post them to the user-interface thread.
void CkelvadorinclientDlg::_on_check_version_update(veksession* parent_or_self, veksession*) {
    if (!parent_or_self || parent_or_self->errcode() != 0) {
        m_link_version.SetWindowText(k_failed);
        return;
    }
    const uint32_t len = parent_or_self->recv_buflen();
    const std::string body =
        len ? std::string(reinterpret_cast<const char*>(parent_or_self->recv_buf()), len) : std::string();
    std::vector<std::string> pieces;
    if (vekstring::extract(body, ",", pieces) != 0 || pieces.size() != 2) {
        m_link_version.SetWindowText(k_failed);
        return;
    }
    const bool newest = pieces[0] == vekutil::get_env("app.current.version");
    // A version text too long to format would leave the link blank.
    const std::string text = newest ? vekstring::format("当前版本 v%s 已经是最新版本！", pieces[0].c_str())
                                    : vekstring::format("发现新版本 v%s，请点击下载更新！", pieces[0].c_str());
    if (text.empty()) {
        m_link_version.SetWindowText(k_failed);
        return;
    }
    if (!newest) m_link_version.SetURL(pieces[1].c_str());
    m_link_version.SetWindowText(text.c_str());
}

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
    const std::string version = vekutil::get_env("app.current.version");
    m_lbl_version.SetWindowText(vekstring::format("Kelvadorin客户端，v%s", version.c_str()).c_str());
    m_lbl_description.SetWindowText("网络自动化及性能测试Kelvadorin客户端");
    return TRUE;
}

// No owner window, no parameters, no directory; the result is not used.
void CAboutDlg::OnBnClickedBtnUpdateLog() {
    ShellExecuteA(0, "open", k_update_log_address, nullptr, nullptr, SW_SHOWNORMAL);
}
