/*
 * Runs an MFC-style application on Qt. The CWinApp constructor registers itself in g_app, which
 * AfxGetApp and run_application read, so the application object must exist before run_application
 * is called. run_application creates the QApplication, fills in a missing display name, then calls
 * InitInstance, the event loop and ExitInstance in that order. CPaintDC gets a QPainter only
 * inside the window's paint event.
 */
#include "platform/ui/kvui_app.h"

#include <QApplication>
#include <QPainter>

#include "platform/ui/kvui_kinds.h"
#include "platform/ui/kvui_resource.h"

// Every HDC points to one of these; painter stays null outside a paint event, and DrawIcon then
// returns FALSE.
struct kvui_dc {
    std::unique_ptr<QPainter> painter;
};

namespace {

// The one application object; set by its constructor (before main).
CWinApp* g_app = nullptr;

}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName)
    : m_pszAppName(nullptr), m_pMainWnd(nullptr), m_dwRestartManagerSupportFlags(0) {
    if (lpszAppName) {
        // The name is copied into m_app_name, so m_pszAppName never points at the caller's string.
        m_app_name = lpszAppName;
        m_pszAppName = m_app_name.c_str();
    }
    g_app = this;
}

CWinApp::~CWinApp() {
    // Only the registered object clears g_app, so destroying any other CWinApp leaves it set.
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

HICON CWinApp::LoadIcon(UINT nIDResource) const { return kvui::load_icon(nIDResource); }

void CWinApp::SetRegistryKey(LPCTSTR) {}

void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

const char* AfxGetAppName() {
    // Static, so the returned pointer stays valid after the call; a later call may overwrite it.
    static std::string fallback;
    if (g_app && g_app->m_pszAppName) return g_app->m_pszAppName;
    if (kvui::load_string(AFX_IDS_APP_TITLE, fallback)) return fallback.c_str();
    fallback = QCoreApplication::instance() ? QCoreApplication::applicationName().toStdString() : std::string();
    return fallback.c_str();
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }

BOOL AfxSocketInit() { return TRUE; }

void AfxEnableControlContainer() {}

void CMFCVisualManager::SetDefaultManager(const void*) {}

void ControlBarCleanUp() {}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hDC(new kvui_dc) {
    auto* d = pWnd ? dynamic_cast<kvui::detail::dialog_window*>(kvui::detail::find(pWnd->GetSafeHwnd())) : nullptr;
    // Only inside the window's paint event can it be painted on.
    if (d && d->painting) m_hDC->painter.reset(new QPainter(d->dialog));
}

CPaintDC::~CPaintDC() { delete m_hDC; }

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    if (!icon || !m_hDC->painter) return FALSE;
    m_hDC->painter->drawPixmap(x, y, icon->icon.pixmap(32, 32));
    return TRUE;
}

namespace kvui {

int run_application(int argc, char** argv) {
    QApplication app(argc, argv);
    CWinApp* theApp = AfxGetApp();
    if (!theApp) return 1;
    if (!theApp->m_pszAppName) {
        // Static, so the pointer set into m_pszAppName stays valid for the rest of the program.
        static std::string name;
        if (load_string(AFX_IDS_APP_TITLE, name)) theApp->m_pszAppName = name.c_str();
    }
    if (theApp->InitInstance() && theApp->m_pMainWnd) app.exec();
    const int code = theApp->ExitInstance();
    // Top-level windows are destroyed after ExitInstance and while the QApplication is still in
    // scope.
    detail::destroy_all_tops();
    return code;
}

}  // namespace kvui
