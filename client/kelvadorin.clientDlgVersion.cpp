// The main dialog's version check, and the about box.
//
// A check runs in three places. The user-interface thread clears the link's
// address, shows the checking text, starts "netsrv.ntp.http" when it does
// not run yet and hands the update host's name to a thread of its own,
// which only resolves it: on a machine whose name server does not answer
// that takes as long as the resolver waits, and the window must stay usable
// meanwhile, and close at once. The thread shares nothing with the dialog
// but a state it owns a part of, and posts its end to the dialog's window;
// a window that has gone drops the message, and nobody waits for the
// thread. On that message the user-interface thread asks the update host
// by name, as the request's Host field must say, and its connect takes the
// endpoints the thread found, so that this thread never waits on a name
// server either. The reply ends the session, and its close callback runs on a
// dispatcher worker, which posts the link's new text (and address) to the
// user-interface thread. Posted texts reach the link only while its window
// exists.
//
// The link's text is the check's state: while it shows the checking text a
// check is in flight and a click starts nothing; every end of a check
// replaces that text on the user-interface thread.
#include "client/kelvadorin.clientDlg.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/kelvadorin.client.h"
#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"
#include "vekntp/vekntp.h"
#include "veksession/veksession.h"
#include "vekstring/vekstring.h"
#include "vekutil/vekutil.h"

using vekcppbase::vekdbglog;
using vekcppbase::vekstring;
using vekcppbase::vekutil;
using vekcppnet::session_callback;
using vekcppnet::veksession;

// A lookup's state. The dialog and the lookup's thread each hold a share;
// whoever lets go last frees it, so the thread never reaches the dialog.
struct CkelvadorinclientDlg::version_lookup {
    // Set before the thread starts, read-only afterwards; any thread.
    std::string host;
    uint16_t port = 0;
    host_lookup lookup;
    // Written by the thread before it sets done; read by the user-interface
    // thread once done is set.
    boost::system::error_code error;
    boost::asio::ip::tcp::resolver::results_type found;
    std::atomic<bool> done{false};
};

namespace {

const char* const k_checking = "检测是否存在新版本，请稍候...";
const char* const k_failed = "检测新版本失败，请确认网络是否正常！";

const char* const k_version_bsid = "0x01-0x01-c";
const char* const k_version_target = "/download/kelvadorin.client/version.txt";
const uint16_t k_default_port = 80;

const char* const k_update_log_address =
    "http://www.kelvadorin.invalid/download/kelvadorin.client/kelvadorin.client.update.txt";

const char* const k_check_fn = "CkelvadorinclientDlg::_check_version_update";

// The end of a failed check: its lines flushed, the failure text on the
// link. User-interface thread only.
void check_failed(CWnd& link) {
    if (vekdbglog::is_enabled()) {
        VEK_LOG(k_check_fn, "CkelvadorinclientDlg::_check_version_update failed");
        vekdbglog::instance()->flush();
    }
    link.SetWindowText(k_failed);
}

// The lookup every check copies when it starts. User-interface thread only.
CkelvadorinclientDlg::host_lookup& current_host_lookup() {
    static CkelvadorinclientDlg::host_lookup lookup;
    return lookup;
}

}  // namespace

CkelvadorinclientDlg::host_lookup CkelvadorinclientDlg::set_host_lookup(host_lookup lookup) {
    host_lookup previous = std::move(current_host_lookup());
    current_host_lookup() = std::move(lookup);
    return previous;
}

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

    // Whatever this check finds, an earlier check's download is no longer
    // what the link says.
    m_link_version.SetURL("");
    m_link_version.SetWindowText(k_checking);

    std::string host;
    uint16_t port = 0;
    const std::string setting = vekutil::get_env("app.update.host");
    if (_parse_update_host(setting, host, port) != 0) {
        VEK_LOG(k_check_fn, "invalid setting app.update.host '%s'", setting.c_str());
        check_failed(m_link_version);
        return;
    }
    // The first check starts the service; it then runs until the dialog
    // ends, and later checks use it as it is.
    if (!kelvadorin::util_netsrv::service_is_running(g_http_service_id) &&
        kelvadorin::util_netsrv::service_start(g_http_service_id, session_callback()) != 0) {
        VEK_LOG(k_check_fn, "util_netsrv::service_start failed");
        check_failed(m_link_version);
        return;
    }

    auto lookup = std::make_shared<version_lookup>();
    lookup->host = host;
    lookup->port = port;
    lookup->lookup = current_host_lookup() ? current_host_lookup() : host_lookup(vekcppnet::resolve_host);
    const HWND dialog = GetSafeHwnd();
    const WPARAM generation = ++m_version_generation;
    // The thread's whole work: it touches its share of the state, the
    // resolver and the window table (never destroyed), and may outlive the
    // dialog and the process's static objects.
    auto run = [](std::shared_ptr<version_lookup> state, HWND to, WPARAM gen) {
        state->error = state->lookup(state->host, state->port, state->found);
        state->done.store(true, std::memory_order_release);
        ::PostMessage(to, WM_VERSION_LOOKUP, gen, 0);
    };
    try {
        std::thread(run, lookup, dialog, generation).detach();
    } catch (const std::system_error& e) {
        VEK_LOG(k_check_fn, "std::thread failed <%d: %s>", e.code().value(), e.what());
        check_failed(m_link_version);
        return;
    }
    m_version_lookup = std::move(lookup);
}

LRESULT CkelvadorinclientDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_VERSION_LOOKUP) {
        _on_version_lookup(wParam);
        return 0;
    }
    return CDialogEx::WindowProc(message, wParam, lParam);
}

void CkelvadorinclientDlg::_on_version_lookup(WPARAM generation) {
    if (!m_version_lookup || generation != m_version_generation ||
        !m_version_lookup->done.load(std::memory_order_acquire))
        return;
    const std::shared_ptr<version_lookup> lookup = std::move(m_version_lookup);
    m_version_lookup.reset();
    // The lookup is the part of creating the request that the transport
    // would otherwise make here: its failure reads as the transport's line,
    // then as the request's.
    if (lookup->error) {
        VEK_LOG(k_check_fn, "resolver.resolve '%s:%d' failed <%d: %s>", lookup->host.c_str(),
                static_cast<int>(lookup->port), lookup->error.value(), lookup->error.message().c_str());
        VEK_LOG(k_check_fn, "veknetsrv::create_async_request failed");
        check_failed(m_link_version);
        return;
    }
    // Bound to the dialog: the dialog stops the service before it dies, and
    // a stopped service calls nothing.
    session_callback on_close = [this](veksession* parent_or_self, veksession* session) {
        _on_check_version_update(parent_or_self, session);
    };
    // Asked by name, so that the request's "Host" is the update host; the
    // connect takes the endpoints just found instead of asking the name
    // server again on this thread.
    const vekcppnet::resolved_host resolved(lookup->host, lookup->port, lookup->found);
    veksession* session = kelvadorin::util_netsrv::instance()->create_async_request(
        lookup->host, lookup->port, g_http_service_id, k_version_bsid, k_version_target, 0, nullptr, false, false,
        session_callback(), session_callback(), std::move(on_close));
    if (session) return;
    VEK_LOG(k_check_fn, "veknetsrv::create_async_request failed");
    check_failed(m_link_version);
}

void CkelvadorinclientDlg::_end_version_check() { m_version_lookup.reset(); }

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
