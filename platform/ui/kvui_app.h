#pragma once
// CWinApp and the platform set-up calls of an application's start-up.
//
// The program defines one application object (theApp) of a class derived
// from CWinApp and a main that calls kvui::run_application, which creates
// the QApplication, runs InitInstance, then (when InitInstance returned TRUE
// and there is a main window) the event loop, then ExitInstance, whose
// result is the exit code.
#include "platform/ui/kvui_wnd.h"

class CWinApp : public CCmdTarget {
public:
    // Without a name, the display name is the string resource
    // AFX_IDS_APP_TITLE, read when the application starts.
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int ExitInstance();
    HICON LoadIcon(UINT nIDResource) const;
    // Kept, not used: there is no registry.
    void SetRegistryKey(LPCTSTR lpszRegistryKey);

    const char* m_pszAppName;
    CWnd* m_pMainWnd;
    DWORD m_dwRestartManagerSupportFlags;

protected:
    afx_msg void OnHelp();

    DECLARE_MESSAGE_MAP()

private:
    std::string m_app_name;
};

CWinApp* AfxGetApp();
// The display name: the application object's, else the string resource
// AFX_IDS_APP_TITLE, else the executable's name.
const char* AfxGetAppName();

// Platform set-up that has nothing to do here; kept so start-up reads as
// written.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
BOOL AfxSocketInit();
void AfxEnableControlContainer();
class CShellManager {};
class CMFCVisualManager {
public:
    static void SetDefaultManager(const void* runtimeClass);
};
class CMFCVisualManagerWindows : public CMFCVisualManager {};
void ControlBarCleanUp();

// Runtime class information: the class name and its base.
struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;
};
#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)
#define DECLARE_DYNAMIC(class_name)                    \
public:                                                \
    static const CRuntimeClass class##class_name;      \
    virtual const CRuntimeClass* GetRuntimeClass() const;
#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                     \
    const CRuntimeClass class_name::class##class_name = {#class_name, nullptr};            \
    const CRuntimeClass* class_name::GetRuntimeClass() const { return &class##class_name; }

// Painting on a window during its WM_PAINT; DrawIcon draws an icon there.
class CPaintDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON icon);

private:
    HDC m_hDC;
};

namespace kvui {

// See the top of this file.
int run_application(int argc, char** argv);

}  // namespace kvui
