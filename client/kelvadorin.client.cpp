#include "client/kelvadorin.client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client/kelvadorin.clientDlg.h"
#include "client/resource.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"
#include "vekfile/vekfile.h"
#include "vekutil/vekutil.h"

// After the engine's headers: Qt's keyword macros ("slots", "signals")
// would rewrite names in them.
#include <QApplication>

using kvwin::CloseHandle;
using kvwin::CREATE_ALWAYS;
using kvwin::CreateFileA;
using kvwin::CreateMutexA;
using kvwin::ERROR_ALREADY_EXISTS;
using kvwin::EXCEPTION_EXECUTE_HANDLER;
using kvwin::EXCEPTION_POINTERS;
using kvwin::FatalAppExitA;
using kvwin::FILE_ATTRIBUTE_NORMAL;
using kvwin::GENERIC_WRITE;
using kvwin::GetCurrentProcess;
using kvwin::GetLastError;
using kvwin::GetLocalTime;
using kvwin::HANDLE;
using kvwin::INVALID_HANDLE_VALUE;
using kvwin::LONG;
using kvwin::MINIDUMP_EXCEPTION_INFORMATION;
using kvwin::MiniDumpNormal;
using kvwin::MiniDumpWriteDump;
using kvwin::SYSTEMTIME;
using vekcppbase::vekdbglog;
using vekcppbase::vekfile;
using vekcppbase::vekutil;

// Static objects, built in this order before main and destroyed in the
// reverse order at exit.
CkelvadorinclientApp theApp;
const std::string g_tcp_service_id = "netsrv.ntp.tcp";
const std::string g_http_service_id = "netsrv.ntp.http";

char* g_app_name = nullptr;

const char* const k_show_crash_argument = "--show-crash";

const char* const k_update_host_variable = "KELVADORIN_UPDATE_HOST";
const char* const k_default_update_host = "update.kelvadorin.invalid";

namespace {

const size_t k_app_name_size = 260;  // MAX_PATH

// The marker of a running client: "<name>.lock" in the user's runtime folder,
// so each user of the machine may run one client.
const char* const k_instance_name = "kelvadorin.client";

// The application name as the crash filter names dumps after it, copied when
// the filter is installed. The filter runs inside a signal handler: there it
// may neither allocate (get_app_name would, on a null buffer) nor read the
// buffer that free_app_name frees at exit while another thread may crash.
char g_dump_app_name[k_app_name_size];

// Start-up's second step: the crash filter for fatal signals on any thread
// and std::terminate, and the program that shows the dump's name. That is a
// fresh process of this same executable: /proc/self/exe names it even when
// its file has been replaced or removed since the start.
void install_crash_handler() {
    set_app_name(g_dump_app_name, get_app_name());
    kvwin::SetUnhandledExceptionFilter(unhandled_exception_filter);
    kvwin::set_fatal_exit_helper("/proc/self/exe", {k_show_crash_argument});
}

}  // namespace

char* get_app_name() {
    if (!g_app_name) g_app_name = new (std::nothrow) char[k_app_name_size]();
    return g_app_name;
}

void set_app_name(char* buffer, const char* name) {
    if (!buffer || !name) return;
    std::strncpy(buffer, name, k_app_name_size - 1);
    buffer[k_app_name_size - 1] = '\0';
}

std::string update_host_setting(const char* environment_value) {
    return environment_value && *environment_value ? std::string(environment_value) : k_default_update_host;
}

void free_app_name() {
    delete[] g_app_name;
    g_app_name = nullptr;
}

void write_minidump(const char* file_name, EXCEPTION_POINTERS* pointers) {
    HANDLE file = CreateFileA(file_name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    MINIDUMP_EXCEPTION_INFORMATION info = {kvwin::GetCurrentThreadId(), pointers, TRUE};
    MiniDumpWriteDump(GetCurrentProcess(), kvwin::GetCurrentProcessId(), file, MiniDumpNormal, &info, nullptr,
                      nullptr);
    CloseHandle(file);
}

LONG unhandled_exception_filter(EXCEPTION_POINTERS* pointers) {
    char file_name[1024] = {0};
    SYSTEMTIME st;
    GetLocalTime(&st);
    // No folder: the dump lands in the working directory.
    kvwin::safe_snprintf(file_name, sizeof(file_name), "%s_%04d%02d%02d%02d%02d%02d.dmp", g_dump_app_name,
                         st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    write_minidump(file_name, pointers);
    FatalAppExitA(static_cast<kvwin::UINT>(-1), file_name);
    return EXCEPTION_EXECUTE_HANDLER;
}

int show_crash_box(const char* dump_name) {
    AfxMessageBox(dump_name ? dump_name : "", MB_ICONSTOP | MB_OK);
    return 0;
}

// The help command goes to the base class's handler.
BEGIN_MESSAGE_MAP(CkelvadorinclientApp, CWinApp)
    ON_COMMAND(ID_HELP, &CkelvadorinclientApp::OnHelp)
END_MESSAGE_MAP()

// No name for the base: the display name is the string resource 57344.
CkelvadorinclientApp::CkelvadorinclientApp() : m_instance_handle(INVALID_HANDLE_VALUE) {
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

BOOL CkelvadorinclientApp::InitInstance() {
    static const char* const fn = "CkelvadorinclientApp::InitInstance";
    set_app_name(get_app_name(), "kelvadorin.client");
    install_crash_handler();

    // Nothing is logged or stored before this check: a second client leaves
    // no trace. The lock goes with the process, so a crashed client never
    // blocks the next start. Without a usable runtime folder there is no
    // marker, and the client runs unchecked.
    m_instance_handle = CreateMutexA(nullptr, FALSE, k_instance_name);
    const kvwin::DWORD marker_error = GetLastError();
    if (!m_instance_handle) m_instance_handle = INVALID_HANDLE_VALUE;
    if (marker_error == ERROR_ALREADY_EXISTS) {
        AfxMessageBox("软件已经在运行，请勿重复运行多个软件实例！", MB_ICONEXCLAMATION | MB_OK);
        return FALSE;
    }

    if (_init() != 0) {
        if (vekdbglog::is_enabled()) {
            VEK_LOG(fn, "this->_init failed");
            vekdbglog::instance()->flush();
        }
        return FALSE;
    }

    INITCOMMONCONTROLSEX icc;
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&icc);
    CWinApp::InitInstance();
    if (!AfxSocketInit()) {
        AfxMessageBox(IDP_SOCKETS_INIT_FAILED, MB_OK);
        return FALSE;
    }
    AfxEnableControlContainer();
    std::unique_ptr<CShellManager> shell_manager(new CShellManager);
    // Qt's own style draws the controls; the call stays for the order.
    CMFCVisualManager::SetDefaultManager(nullptr);
    SetRegistryKey("Local AppWizard-Generated Applications");

    CkelvadorinclientDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    shell_manager.reset();
    ControlBarCleanUp();
    // The dialog object dies on return: leave no pointer to it behind.
    m_pMainWnd = nullptr;
    return FALSE;
}

int CkelvadorinclientApp::_init() {
    static const char* const fn = "CkelvadorinclientApp::_init";
    vekutil::set_env("app.maximum.concurrency", 100);
    vekutil::set_env("app.maximum.concurrency.digits", 3);
    // Read by the version check, which tells a malformed value in its link.
    vekutil::set_env("app.update.host", update_host_setting(std::getenv(k_update_host_variable)));

    if (kelvadorin::util_env::init("kelvadorin.client", kelvadorin::util_netsrv::instance()) != 0) {
        VEK_LOG(fn, "util_env::init failed");
        AfxMessageBox("软件环境初始化失败，请联系我们进行处理，感谢您的支持！", MB_ICONEXCLAMATION | MB_OK);
        return -1;
    }

    std::string version;
    if (vekfile::version(vekfile::get_module_file_name(), version) != 0) {
        VEK_LOG(fn, "vekfile::version failed");
        AfxMessageBox("获取软件版本信息失败，请联系我们进行处理，感谢您的支持！", MB_ICONEXCLAMATION | MB_OK);
        return -1;
    }
    vekutil::set_env("app.current.version", version);
    return 0;
}

int CkelvadorinclientApp::ExitInstance() {
    // After a failed start-up too: what the bootstrap registered before it
    // failed is torn down the same way.
    kelvadorin::util_netsrv::uninit();
    vekdbglog::release();
    free_app_name();
    if (m_instance_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(m_instance_handle);
        m_instance_handle = INVALID_HANDLE_VALUE;
    }
    return CWinApp::ExitInstance();
}

#ifndef KV_CLIENT_TESTS
int main(int argc, char** argv) {
    kvclient_register_resources();
    // A crashed client's fresh process, before anything else: it must not
    // meet the marker the crashed one still holds, nor write anything.
    if (argc > 1 && std::strcmp(argv[1], k_show_crash_argument) == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: %s %s DUMP-FILE\n", argv[0], k_show_crash_argument);
            return 2;
        }
        QApplication app(argc, argv);
        return show_crash_box(argv[2]);
    }
    return kvui::run_application(argc, argv);
}
#endif
