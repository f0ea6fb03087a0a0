/*
 * Menus are trees of kvui_menu nodes, deep-copied from a registered menu template or built empty
 * and filled with AppendMenu. A CMenu keeps the root alive through m_root and works on the node
 * that m_hMenu points to; a sub-menu from GetSubMenu is a CMenu owned by that node, holding only a
 * handle. Look-ups by command search depth-first through the pop-ups, and enabling changes only
 * this copy. TrackPopupMenu either hands a flattened entry list to the next scripted chooser
 * queued in the seam state or shows a QMenu built from the tree, then returns the chosen command
 * or posts it to the owner.
 */
#include "platform/ui/kvui_menu.h"

#include <QMenu>

#include "platform/ui/kvui_resource.h"
#include "platform/ui/kvui_seam_state.h"
#include "platform/ui/kvui_window.h"

// A menu: its entries; a pop-up entry holds its own menu. The wrapper is the
// CMenu that GetSubMenu hands out for this menu.
struct kvui_menu {
    // popup is set only for MF_POPUP entries copied from a template; AppendMenu never makes one.
    struct entry {
        UINT id = 0;
        std::string text;
        UINT flags = 0;
        std::shared_ptr<kvui_menu> popup;
    };
    std::vector<entry> entries;
    // Made on the first GetSubMenu for this node, so later calls return the same pointer.
    std::unique_ptr<CMenu> wrapper;
};

namespace {

// Recursive deep copy; the item list of an entry without MF_POPUP is dropped.
std::shared_ptr<kvui_menu> copy_of(const std::vector<kvui::menu_item>& items) {
    auto m = std::make_shared<kvui_menu>();
    for (const kvui::menu_item& i : items) {
        kvui_menu::entry e;
        e.id = i.id;
        e.text = i.text;
        e.flags = i.flags;
        if (i.flags & MF_POPUP) e.popup = copy_of(i.items);
        m->entries.push_back(std::move(e));
    }
    return m;
}

// The entry by command (searching pop-ups) or by position; null when none.
kvui_menu::entry* find_entry(kvui_menu* m, UINT idOrPos, UINT flags) {
    // By position only this level counts and pop-ups are not entered; by command, pop-up and
    // separator entries themselves never match, and with duplicate ids the first one found
    // depth-first wins.
    if (!m) return nullptr;
    if (flags & MF_BYPOSITION) return idOrPos < m->entries.size() ? &m->entries[idOrPos] : nullptr;
    for (auto& e : m->entries) {
        if (!(e.flags & (MF_POPUP | MF_SEPARATOR)) && e.id == idOrPos) return &e;
        if (e.popup)
            if (auto* found = find_entry(e.popup.get(), idOrPos, flags)) return found;
    }
    return nullptr;
}

// Pre-order: a pop-up becomes one entry with id 0 followed directly by its own entries, with
// nothing marking where they end; a disabled pop-up leaves its children's enabled state as it is.
void flatten(const kvui_menu* m, std::vector<kvui::seam::menu_entry>& out) {
    for (const auto& e : m->entries) {
        const bool enabled = !(e.flags & (MF_GRAYED | MF_DISABLED));
        if (e.flags & MF_SEPARATOR) {
            out.push_back({0, std::string(), false, true});
        } else if (e.popup) {
            out.push_back({0, e.text, enabled, false});
            flatten(e.popup.get(), out);
        } else {
            out.push_back({e.id, e.text, enabled, false});
        }
    }
}

// Text after a tab becomes the shortcut, e.g. "Copy\tCtrl+C" gives the label "Copy" and the
// shortcut Ctrl+C; the id is stored in the action's data so that exec's result maps back to a
// command.
void fill(QMenu* q, const kvui_menu* m) {
    for (const auto& e : m->entries) {
        const bool enabled = !(e.flags & (MF_GRAYED | MF_DISABLED));
        if (e.flags & MF_SEPARATOR) {
            q->addSeparator();
        } else if (e.popup) {
            QMenu* sub = q->addMenu(QString::fromStdString(e.text));
            sub->setEnabled(enabled);
            fill(sub, e.popup.get());
        } else {
            QString text = QString::fromStdString(e.text);
            const int tab = text.indexOf(QLatin1Char('\t'));
            QAction* a = q->addAction(tab >= 0 ? text.left(tab) : text);
            if (tab >= 0) a->setShortcut(QKeySequence(text.mid(tab + 1)));
            a->setEnabled(enabled);
            a->setData(QVariant::fromValue<uint>(e.id));
        }
    }
}

// Searches the flattened tree, so a command inside any pop-up counts.
bool enabled_command(const kvui_menu* m, UINT id) {
    std::vector<kvui::seam::menu_entry> all;
    flatten(m, all);
    for (const auto& e : all)
        if (!e.separator && e.id == id && e.enabled) return true;
    return false;
}

}  // namespace

CMenu::CMenu() : m_hMenu(nullptr) {}

CMenu::~CMenu() = default;

// Replaces any earlier root; sub-menu pointers handed out for the old tree go with it.
BOOL CMenu::LoadMenu(UINT id) {
    const kvui::menu_template* t = kvui::find_menu(id);
    if (!t) return FALSE;
    m_root = copy_of(t->items);
    m_hMenu = m_root.get();
    return TRUE;
}

BOOL CMenu::CreatePopupMenu() {
    m_root = std::make_shared<kvui_menu>();
    m_hMenu = m_root.get();
    return TRUE;
}

// A sub-menu wrapper has no m_root, so on it this only clears the handle.
BOOL CMenu::DestroyMenu() {
    if (!m_hMenu) return FALSE;
    m_root.reset();
    m_hMenu = nullptr;
    return TRUE;
}

// Const, yet it may create the wrapper inside the shared tree.
CMenu* CMenu::GetSubMenu(int pos) const {
    if (!m_hMenu || pos < 0 || static_cast<size_t>(pos) >= m_hMenu->entries.size()) return nullptr;
    kvui_menu* sub = m_hMenu->entries[static_cast<size_t>(pos)].popup.get();
    if (!sub) return nullptr;
    if (!sub->wrapper) {
        sub->wrapper.reset(new CMenu);
        sub->wrapper->m_hMenu = sub;
    }
    return sub->wrapper.get();
}

// enable carries both the look-up mode (MF_BYPOSITION) and the new state; MF_ENABLED clears both
// state bits. Example: an entry with MF_GRAYED, called with MF_ENABLED, returns MF_GRAYED and is
// then enabled.
UINT CMenu::EnableMenuItem(UINT idOrPos, UINT enable) {
    kvui_menu::entry* e = find_entry(m_hMenu, idOrPos, enable);
    if (!e) return static_cast<UINT>(-1);
    const UINT old = e->flags & (MF_GRAYED | MF_DISABLED);
    e->flags = (e->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return old;
}

// Pop-ups cannot be appended; only the separator and disabled bits are kept, and a separator keeps
// id 0 and empty text.
BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCTSTR text) {
    if (!m_hMenu || (flags & MF_POPUP)) return FALSE;
    kvui_menu::entry e;
    e.flags = flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED);
    if (!(flags & MF_SEPARATOR)) {
        e.id = static_cast<UINT>(id);
        e.text = text ? text : "";
    }
    m_hMenu->entries.push_back(std::move(e));
    return TRUE;
}

// -1 when there is no menu.
int CMenu::GetMenuItemCount() const { return m_hMenu ? static_cast<int>(m_hMenu->entries.size()) : -1; }

UINT CMenu::GetMenuItemID(int pos) const {
    if (!m_hMenu || pos < 0 || static_cast<size_t>(pos) >= m_hMenu->entries.size()) return static_cast<UINT>(-1);
    const auto& e = m_hMenu->entries[static_cast<size_t>(pos)];
    if (e.popup) return static_cast<UINT>(-1);
    return (e.flags & MF_SEPARATOR) ? 0 : e.id;
}

UINT CMenu::GetMenuState(UINT idOrPos, UINT flags) const {
    kvui_menu::entry* e = find_entry(m_hMenu, idOrPos, flags);
    return e ? (e->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP)) : static_cast<UINT>(-1);
}

// No such entry gives empty text and 0.
int CMenu::GetMenuString(UINT idOrPos, CString& text, UINT flags) const {
    kvui_menu::entry* e = find_entry(m_hMenu, idOrPos, flags);
    text = e ? e->text : std::string();
    return text.GetLength();
}

// In a script each call records its flattened entries in st.menus and consumes one chooser, first
// in first out; with no chooser queued it is reported and nothing is chosen.
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* pWnd, LPCRECT) {
    if (!m_hMenu) return FALSE;
    UINT chosen = 0;
    if (kvui::seam::scripted()) {
        auto& st = kvui::seam::state();
        std::vector<kvui::seam::menu_entry> entries;
        flatten(m_hMenu, entries);
        st.menus.push_back(entries);
        if (st.menu_choosers.empty()) {
            kvui::seam::report("a pop-up menu was shown with no chooser");
        } else {
            kvui::seam::menu_chooser chooser = std::move(st.menu_choosers.front());
            st.menu_choosers.pop_front();
            chosen = chooser(entries);
        }
        // Only an enabled command can be chosen, as with the mouse.
        if (chosen && !enabled_command(m_hMenu, chosen)) chosen = 0;
    } else {
        // The menu is modal: exec returns once an action is chosen or the menu is dismissed.
        QMenu menu(kvui::detail::active_owner(pWnd));
        fill(&menu, m_hMenu);
        if (QAction* a = menu.exec(QPoint(x, y))) chosen = a->data().toUInt();
    }
    // 0 when nothing was chosen.
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    // The chosen command reaches the owner after the menu has closed.
    if (chosen && pWnd) pWnd->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
    return TRUE;
}
