#pragma once
// CMenu: menus loaded from menu resources, and the system menu of a dialog.
// A loaded menu is the program's own copy: enabling an entry changes that
// copy only. TrackPopupMenu shows a pop-up at a screen position; the chosen
// command is posted to the owner window as WM_COMMAND (or, with
// TPM_RETURNCMD, returned). Tests choose through the pop-up seam.
#include <memory>

#include "platform/ui/kvui_wnd.h"

class CMenu {
public:
    CMenu();
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    HMENU m_hMenu;

    operator HMENU() const { return m_hMenu; }
    HMENU GetSafeHmenu() const { return m_hMenu; }

    // The menu resource id as a new copy; FALSE when there is none.
    BOOL LoadMenu(UINT id);
    BOOL CreatePopupMenu();
    BOOL DestroyMenu();
    // The pop-up at a position of this menu (null when that entry is none);
    // it lives as long as this menu.
    CMenu* GetSubMenu(int pos) const;
    // MF_BYCOMMAND (searching the pop-ups too) or MF_BYPOSITION, with
    // MF_ENABLED, MF_GRAYED or MF_DISABLED. Returns the previous state
    // (MF_GRAYED / MF_DISABLED bits), (UINT)-1 when there is no such entry.
    UINT EnableMenuItem(UINT idOrPos, UINT enable);
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCTSTR text = nullptr);
    int GetMenuItemCount() const;
    UINT GetMenuItemID(int pos) const;  // 0 for a separator, (UINT)-1 for a pop-up
    UINT GetMenuState(UINT idOrPos, UINT flags) const;
    int GetMenuString(UINT idOrPos, CString& text, UINT flags) const;
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* pWnd, LPCRECT rect = nullptr);

private:
    std::shared_ptr<kvui_menu> m_root;  // keeps a loaded or created menu alive
};
