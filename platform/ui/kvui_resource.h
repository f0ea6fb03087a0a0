#pragma once
// Resources as C++ data: dialog templates in dialog units, menus, the string
// table and icons (PNG bytes), registered by the program at start-up and
// looked up by id, as the resource script's compiled data would be.
//
// Dialog units: a template's rectangles are in dialog units; a dialog
// converts them with its font's average character width and height (the
// base units), as Windows does: x and width * base width / 4, y and height *
// base height / 8, rounded to the nearest pixel. The base width is the
// average advance of "A".."Z" and "a".."z" rounded; the base height is the
// font's height. A template's font "MS Shell Dlg" (the usual one) is the
// machine's CJK sans-serif face (WenQuanYi Zen Hei, else Noto Sans CJK SC)
// at the pixel size Windows gives the point size at 96 dots per inch.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ui/kvui_types.h"

namespace kvui {

enum class control_kind {
    edit,          // CEdit (ES_READONLY, ES_AUTOHSCROLL, WS_BORDER)
    static_text,   // CStatic text (SS_LEFT/SS_CENTER/SS_RIGHT, SS_NOPREFIX)
    group_box,     // a button of style BS_GROUPBOX: frame and caption
    etched_line,   // a static of style SS_ETCHEDHORZ
    icon,          // a static of style SS_ICON: dialog_item::image
    push_button,   // BS_PUSHBUTTON or BS_DEFPUSHBUTTON
    combo_box,     // CBS_DROPDOWNLIST: the height includes the drop-down list
    list_view,     // report view (LVS_REPORT, LVS_SINGLESEL, LVS_SHOWSELALWAYS)
    spin,          // up-down (UDS_* styles); UDS_AUTOBUDDY: the previous control
    ip_address,    // four fields of 0 to 255
    menu_button,   // CMFCMenuButton: a push button here
    link,          // CMFCLinkCtrl: dialog_item::url and ::tooltip
    edit_browse,   // CMFCEditBrowseCtrl: an edit with a browse button
};

// One control of a dialog template. id IDC_STATIC (-1) for controls that no
// code addresses. WS_VISIBLE is implied (WS_DISABLED disables).
struct dialog_item {
    dialog_item(control_kind kind_, int id_, std::string text_, DWORD style_, int x_, int y_, int cx_,
                int cy_)
        : kind(kind_), id(id_), text(std::move(text_)), style(style_), x(x_), y(y_), cx(cx_), cy(cy_) {}
    dialog_item& with_url(std::string u) {
        url = std::move(u);
        return *this;
    }
    dialog_item& with_tooltip(std::string t) {
        tooltip = std::move(t);
        return *this;
    }
    dialog_item& with_image(UINT icon_id) {
        image = icon_id;
        return *this;
    }

    control_kind kind;
    int id;
    std::string text;
    DWORD style;
    int x, y, cx, cy;  // dialog units
    std::string url;      // link: its address
    std::string tooltip;  // link: its tooltip
    UINT image = 0;       // icon: the icon resource
};

struct dialog_template {
    UINT id = 0;
    std::string caption;
    DWORD style = 0;  // WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX, DS_MODALFRAME...
    int cx = 0, cy = 0;  // client area, dialog units
    std::string font = "MS Shell Dlg";
    int point_size = 8;
    std::vector<dialog_item> items;  // in tab and creation order
};

// A menu entry: a command (id, text), a separator, or a pop-up (text and
// entries). flags: MF_GRAYED / MF_DISABLED for an entry disabled at load.
struct menu_item {
    static menu_item command(UINT id, std::string text, UINT flags = 0);
    static menu_item separator();
    static menu_item popup(std::string text, std::vector<menu_item> items);

    UINT id = 0;
    std::string text;
    UINT flags = 0;  // MF_SEPARATOR, MF_POPUP, MF_GRAYED, MF_DISABLED
    std::vector<menu_item> items;
};

struct menu_template {
    UINT id = 0;
    std::vector<menu_item> items;  // a menu bar's entries: pop-ups
};

// Registering replaces an earlier resource of the same id. Resources are
// registered before windows use them; the look-ups may run on any thread.
void add_dialog(dialog_template tpl);
const dialog_template* find_dialog(UINT id);
void add_menu(menu_template menu);
const menu_template* find_menu(UINT id);
void add_string(UINT id, std::string text);
bool load_string(UINT id, std::string& text);
void add_icon(UINT id, const unsigned char* png, size_t size);
HICON load_icon(UINT id);  // null when there is none

struct base_units {
    int cx;
    int cy;
};
// The base units of a template font (user-interface thread, with a
// QApplication).
base_units dialog_base_units(const std::string& font, int point_size);
// a * b / c rounded to the nearest integer, halves away from zero.
int mul_div(int a, int b, int c);
// A rectangle (left, top, width, height in dialog units) in pixels, as
// left, top, right, bottom.
RECT dialog_units_to_pixels(int x, int y, int cx, int cy, base_units units);

}  // namespace kvui
