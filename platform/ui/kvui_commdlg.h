#pragma once
// File dialogs and message boxes.
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/kvui_wnd.h"

// A file dialog over QFileDialog. The filter is the Windows form
// "Name (*.x)|*.x|Name 2|*.a;*.b||"; the default extension is added to a
// name typed without one; OFN_OVERWRITEPROMPT asks before a save replaces a
// file. DoModal returns IDOK or IDCANCEL.
class CFileDialog {
public:
    CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt = nullptr, LPCTSTR lpszFileName = nullptr,
                DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR lpszFilter = nullptr,
                CWnd* pParentWnd = nullptr, DWORD dwSize = 0, BOOL bVistaStyle = TRUE);
    virtual ~CFileDialog();

    virtual INT_PTR DoModal();
    CString GetPathName() const;
    CString GetFileName() const;
    CString GetFileExt() const;
    CString GetFileTitle() const;

private:
    bool m_open;
    std::string m_def_ext;
    std::string m_file_name;
    DWORD m_flags;
    std::string m_filter;
    CWnd* m_parent;
    std::string m_path;
};

// A message box over QMessageBox, captioned with the application's display
// name: the icon, the buttons (MB_OK, MB_OKCANCEL, MB_YESNO, MB_YESNOCANCEL)
// and the default button of type; the text is plain text. Returns IDOK,
// IDCANCEL, IDYES or IDNO.
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
// The same with a string resource as text.
int AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = static_cast<UINT>(-1));

namespace kvui {

// The Windows filter string as (name, patterns) pairs; patterns keep their
// ';' separators. A trailing name without patterns is dropped.
std::vector<std::pair<std::string, std::string>> split_filter(const std::string& filter);
// The same as QFileDialog name filters: "Name (*.a *.b)".
std::vector<std::string> qt_name_filters(const std::string& filter);

}  // namespace kvui
