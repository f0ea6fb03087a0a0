/*
 * Gives the desktop client's window code the Windows vocabulary it is written against, without the
 * Windows headers. Basic handle and message types come from the kvwin headers through
 * using-declarations, the remaining integers are fixed-width typedefs, and icon, menu and
 * device-context handles are pointers to incomplete layer structs that can be passed and compared
 * but not looked into here. Word-packing helpers, POINT and RECT with their CPoint and CRect
 * wrappers, and the structures WM_NOTIFY's lParam points at come next. The constants after them
 * are plain values; nothing here checks that one belongs to a given message or control.
 */
#pragma once
// The Windows types, constants and small structures that the desktop client's
// window code is written with. Numbers keep their Windows values so that code
// reading wParam and lParam reads like its description; texts are UTF-8.
#include <climits>
#include <cstdint>

#include "platform/win/kvwin_shell.h"
#include "platform/win/kvwin_window.h"

using kvwin::BOOL;
using kvwin::COPYDATASTRUCT;
using kvwin::DWORD;
using kvwin::DWORD_PTR;
using kvwin::HINSTANCE;
using kvwin::HWND;
using kvwin::LPARAM;
using kvwin::LRESULT;
using kvwin::ShellExecuteA;
using kvwin::UINT;
using kvwin::ULONG_PTR;
using kvwin::WPARAM;

// Fixed widths keep LOWORD's 16-bit result and RECT's 32-bit fields independent of the compiler's
// int and long sizes.
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
// TCHAR and the string pointers are all char, so text is narrow throughout and LPCTSTR and LPCSTR
// are the same type.
typedef char TCHAR;
typedef const char* LPCTSTR;
typedef char* LPTSTR;
typedef const char* LPCSTR;
typedef COPYDATASTRUCT* PCOPYDATASTRUCT;

// Handles of the layer's own objects: icons, menus, cursors, device contexts.
struct kvui_icon;
struct kvui_menu;
struct kvui_dc;
// HICON and HCURSOR are one pointer type, so an icon handle is accepted wherever a cursor is and
// overloads cannot tell them apart.
typedef kvui_icon* HICON;
typedef kvui_icon* HCURSOR;
typedef kvui_menu* HMENU;
typedef kvui_dc* HDC;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef afx_msg
#define afx_msg
#endif
#ifndef _T
// Matching the narrow TCHAR, _T("OK") is just "OK".
#define _T(x) x
#endif

// Taking uintptr_t lets both WPARAM and LPARAM be split: for 0x00020005 LOWORD gives 5 and HIWORD
// 2, and bits above 31 are dropped.
inline WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// MAKELONG(5, 2) gives 0x00020005, the inverse of LOWORD and HIWORD; the WPARAM and LPARAM forms
// only cast that 32-bit value.
inline DWORD MAKELONG(WORD lo, WORD hi) { return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16); }
inline WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(MAKELONG(lo, hi)); }
inline LPARAM MAKELPARAM(WORD lo, WORD hi) { return static_cast<LPARAM>(MAKELONG(lo, hi)); }

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT* LPPOINT;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

// CPoint and CRect add constructors without adding fields, so either can be used wherever a POINT*
// or RECT* is taken.
class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x_, int y_) : POINT{x_, y_} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    // Edges are subtracted without normalising, so CRect(10, 0, 4, 0).Width() is -6.
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    // These conversions let a CRect be passed straight to an LPRECT or LPCRECT parameter.
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// Header of every WM_NOTIFY message; lParam points at it.
struct NMHDR {
    // hwndFrom and idFrom name the sending control; code is one of the NM_ or IPN_ values below.
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef NMHDR* LPNMHDR;

// NM_CLICK / NM_RCLICK of a list control.
struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
};
typedef NMITEMACTIVATE* LPNMITEMACTIVATE;

// IPN_FIELDCHANGED of an address control: the field and its value (-1 blank).
struct NMIPADDRESS {
    NMHDR hdr;
    int iField;
    int iValue;
};
typedef NMIPADDRESS* LPNMIPADDRESS;

struct INITCOMMONCONTROLSEX {
    // dwSize is meant to hold the structure's size and dwICC the classes wanted, such as
    // ICC_WIN95_CLASSES.
    DWORD dwSize;
    DWORD dwICC;
};

// Window messages.
const UINT WM_NULL = 0x0000;
const UINT WM_CREATE = 0x0001;
const UINT WM_DESTROY = 0x0002;
const UINT WM_SETFOCUS = 0x0007;
const UINT WM_KILLFOCUS = 0x0008;
const UINT WM_ENABLE = 0x000A;
const UINT WM_SETTEXT = 0x000C;
const UINT WM_GETTEXT = 0x000D;
const UINT WM_GETTEXTLENGTH = 0x000E;
const UINT WM_PAINT = 0x000F;
const UINT WM_CLOSE = 0x0010;
const UINT WM_SHOWWINDOW = 0x0018;
const UINT WM_ICONERASEBKGND = 0x0027;
const UINT WM_QUERYDRAGICON = 0x0037;
using kvwin::WM_COPYDATA;
const UINT WM_NOTIFY = 0x004E;
const UINT WM_KEYDOWN = 0x0100;
const UINT WM_KEYUP = 0x0101;
const UINT WM_CHAR = 0x0102;
const UINT WM_INITDIALOG = 0x0110;
const UINT WM_COMMAND = 0x0111;
const UINT WM_SYSCOMMAND = 0x0112;
const UINT WM_TIMER = 0x0113;
const UINT WM_CUT = 0x0300;
const UINT WM_COPY = 0x0301;
const UINT WM_PASTE = 0x0302;
const UINT WM_CLEAR = 0x0303;
const UINT WM_UNDO = 0x0304;
// Private messages are written as offsets from WM_USER or WM_APP, such as WM_APP + 1, so they stay
// clear of the fixed numbers above.
const UINT WM_USER = 0x0400;
const UINT WM_APP = 0x8000;

// Edit control messages and notifications.
const UINT EM_GETSEL = 0x00B0;
const UINT EM_SETSEL = 0x00B1;
const UINT EM_SCROLLCARET = 0x00B7;
const UINT EM_GETMODIFY = 0x00B8;
const UINT EM_SETMODIFY = 0x00B9;
const UINT EM_REPLACESEL = 0x00C2;
const UINT EM_LIMITTEXT = 0x00C5;
// Both spellings send the same message.
const UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
const UINT EM_CANUNDO = 0x00C6;
const UINT EM_UNDO = 0x00C7;
const UINT EM_SETREADONLY = 0x00CF;
const UINT EM_GETLIMITTEXT = 0x00D5;
// EN_ codes arrive in the high word of WM_COMMAND's wParam, with the control id in the low word.
const UINT EN_SETFOCUS = 0x0100;
const UINT EN_KILLFOCUS = 0x0200;
const UINT EN_CHANGE = 0x0300;
const UINT EN_MAXTEXT = 0x0501;

// Button and combo box notifications.
const UINT BN_CLICKED = 0;
const UINT CBN_SELCHANGE = 1;
// CB_ERR is -1 held unsigned (0xFFFFFFFF); an int -1 still compares equal after the usual
// conversion to unsigned.
const UINT CB_ERR = static_cast<UINT>(-1);

// WM_NOTIFY codes.
const UINT NM_FIRST = 0;
// Notification codes are negative numbers held in UINT, so the subtraction wraps: NM_CLICK is
// 0xFFFFFFFE and NM_RCLICK 0xFFFFFFFB.
const UINT NM_CLICK = NM_FIRST - 2;
const UINT NM_DBLCLK = NM_FIRST - 3;
const UINT NM_RCLICK = NM_FIRST - 5;
// This wraps the same way, making IPN_FIRST and IPN_FIELDCHANGED 0xFFFFFCA4.
const UINT IPN_FIRST = 0U - 860U;
const UINT IPN_FIELDCHANGED = IPN_FIRST - 0;

// System commands.
const UINT SC_MINIMIZE = 0xF020;
const UINT SC_CLOSE = 0xF060;

// Dialog results and message box answers.
const int IDOK = 1;
// IDCANCEL is also the result the seams give a nested modal dialog its hook left open.
const int IDCANCEL = 2;
const int IDABORT = 3;
const int IDRETRY = 4;
const int IDIGNORE = 5;
const int IDYES = 6;
const int IDNO = 7;
const int IDC_STATIC = -1;

// Message box types.
const UINT MB_OK = 0x0000;
const UINT MB_OKCANCEL = 0x0001;
const UINT MB_YESNOCANCEL = 0x0003;
const UINT MB_YESNO = 0x0004;
// The icon field holds one value, not flags: MB_ICONEXCLAMATION's 0x30 contains both 0x10 and
// 0x20, so it is tested with MB_ICONMASK and equality.
const UINT MB_ICONERROR = 0x0010;
const UINT MB_ICONHAND = MB_ICONERROR;
const UINT MB_ICONSTOP = MB_ICONERROR;
const UINT MB_ICONQUESTION = 0x0020;
const UINT MB_ICONEXCLAMATION = 0x0030;
const UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
const UINT MB_ICONINFORMATION = 0x0040;
const UINT MB_ICONASTERISK = MB_ICONINFORMATION;
const UINT MB_DEFBUTTON1 = 0x0000;
const UINT MB_DEFBUTTON2 = 0x0100;
const UINT MB_DEFBUTTON3 = 0x0200;
// For MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 (0x0124), the three masks give 0x4, 0x20 and
// 0x100.
const UINT MB_TYPEMASK = 0x000F;
const UINT MB_ICONMASK = 0x00F0;
const UINT MB_DEFMASK = 0x0F00;

// Menu flags.
const UINT MF_BYCOMMAND = 0x0000;
// Being zero, MF_BYCOMMAND, MF_ENABLED and MF_STRING only name the default; MF_BYPOSITION,
// MF_GRAYED or MF_SEPARATOR must be ORed in to change it.
const UINT MF_ENABLED = 0x0000;
const UINT MF_STRING = 0x0000;
const UINT MF_GRAYED = 0x0001;
const UINT MF_DISABLED = 0x0002;
const UINT MF_POPUP = 0x0010;
const UINT MF_BYPOSITION = 0x0400;
const UINT MF_SEPARATOR = 0x0800;
const UINT TPM_LEFTALIGN = 0x0000;
const UINT TPM_RIGHTBUTTON = 0x0002;
const UINT TPM_RETURNCMD = 0x0100;

// Window styles.
const DWORD WS_OVERLAPPED = 0x00000000;
const DWORD WS_POPUP = 0x80000000;
const DWORD WS_CHILD = 0x40000000;
const DWORD WS_MINIMIZE = 0x20000000;
const DWORD WS_VISIBLE = 0x10000000;
const DWORD WS_DISABLED = 0x08000000;
const DWORD WS_CAPTION = 0x00C00000;
const DWORD WS_BORDER = 0x00800000;
const DWORD WS_VSCROLL = 0x00200000;
const DWORD WS_HSCROLL = 0x00100000;
const DWORD WS_SYSMENU = 0x00080000;
const DWORD WS_GROUP = 0x00020000;
const DWORD WS_TABSTOP = 0x00010000;
// WS_MINIMIZEBOX has the same bit as WS_GROUP, so testing the bit cannot tell them apart.
const DWORD WS_MINIMIZEBOX = 0x00020000;
const DWORD WS_EX_CLIENTEDGE = 0x00000200;
const DWORD DS_SETFONT = 0x40;
const DWORD DS_MODALFRAME = 0x80;
// DS_SHELLFONT contains DS_SETFONT's bit, so a DS_SETFONT test is also true for it.
const DWORD DS_SHELLFONT = DS_SETFONT | 0x0008;

// Control styles.
const DWORD ES_LEFT = 0x0000;
const DWORD ES_AUTOHSCROLL = 0x0080;
const DWORD ES_READONLY = 0x0800;
const DWORD ES_NUMBER = 0x2000;
const DWORD SS_LEFT = 0x00;
const DWORD SS_CENTER = 0x01;
const DWORD SS_RIGHT = 0x02;
// The static kinds are values of the low bits, not independent flags: SS_ICON's 0x03 includes
// SS_RIGHT's bit, so style & SS_RIGHT is true for an icon too.
const DWORD SS_ICON = 0x03;
const DWORD SS_ETCHEDHORZ = 0x10;
const DWORD SS_NOPREFIX = 0x80;
const DWORD BS_PUSHBUTTON = 0x00;
const DWORD BS_DEFPUSHBUTTON = 0x01;
const DWORD BS_GROUPBOX = 0x07;
const DWORD CBS_DROPDOWNLIST = 0x0003;
const DWORD LVS_REPORT = 0x0001;
const DWORD LVS_SINGLESEL = 0x0004;
const DWORD LVS_SHOWSELALWAYS = 0x0008;
// Extended list styles live in their own word; LVS_EX_GRIDLINES has the same value as LVS_REPORT,
// so each means something only in its own word.
const DWORD LVS_EX_GRIDLINES = 0x00000001;
const DWORD LVS_EX_FULLROWSELECT = 0x00000020;
const DWORD UDS_WRAP = 0x0001;
const DWORD UDS_SETBUDDYINT = 0x0002;
const DWORD UDS_ALIGNRIGHT = 0x0004;
const DWORD UDS_ALIGNLEFT = 0x0008;
const DWORD UDS_AUTOBUDDY = 0x0010;
const DWORD UDS_ARROWKEYS = 0x0020;
const DWORD UDS_NOTHOUSANDS = 0x0080;

// List control.
const int LVCFMT_LEFT = 0x0000;
const int LVCFMT_RIGHT = 0x0001;
const int LVCFMT_CENTER = 0x0002;
// LVIS_ values are bits of an item's state, while LVNI_ values choose which items a next-item
// search accepts, LVNI_ALL accepting any.
const UINT LVIS_FOCUSED = 0x0001;
const UINT LVIS_SELECTED = 0x0002;
const UINT LVNI_ALL = 0x0000;
const UINT LVNI_SELECTED = 0x0002;

// Common dialog flags.
const DWORD OFN_OVERWRITEPROMPT = 0x00000002;
const DWORD OFN_HIDEREADONLY = 0x00000004;
// These flags travel into a file dialog's flags, which the seams record in file_dialog::flags.
const DWORD OFN_FILEMUSTEXIST = 0x00001000;

// ShowWindow commands, GetWindow relations, system metrics.
const int SW_HIDE = 0;
const int SW_SHOWNORMAL = 1;
// SW_NORMAL and SW_SHOWNORMAL are the same command.
const int SW_NORMAL = 1;
const int SW_SHOW = 5;
const int SW_MINIMIZE = 6;
const int SW_RESTORE = 9;
const UINT GW_HWNDNEXT = 2;
const UINT GW_HWNDPREV = 3;
const UINT GW_CHILD = 5;
// These are metric indexes that ask for an icon's width and height, not sizes themselves.
const int SM_CXICON = 11;
const int SM_CYICON = 12;

// Common controls set-up.
const DWORD ICC_WIN95_CLASSES = 0x000000FF;

// Virtual keys.
const UINT VK_BACK = 0x08;
// VK_MENU is the Alt key; VK_SHIFT and VK_CONTROL are key codes, distinct from the seams'
// mod_shift and mod_ctrl modifier bits.
const UINT VK_TAB = 0x09;
const UINT VK_RETURN = 0x0D;
const UINT VK_SHIFT = 0x10;
const UINT VK_CONTROL = 0x11;
const UINT VK_MENU = 0x12;
const UINT VK_ESCAPE = 0x1B;
const UINT VK_SPACE = 0x20;
const UINT VK_PRIOR = 0x21;
const UINT VK_NEXT = 0x22;
const UINT VK_END = 0x23;
const UINT VK_HOME = 0x24;
const UINT VK_LEFT = 0x25;
const UINT VK_UP = 0x26;
const UINT VK_RIGHT = 0x27;
const UINT VK_DOWN = 0x28;
const UINT VK_INSERT = 0x2D;
const UINT VK_DELETE = 0x2E;
const UINT VK_NUMPAD0 = 0x60;
const UINT VK_MULTIPLY = 0x6A;
const UINT VK_ADD = 0x6B;
const UINT VK_SUBTRACT = 0x6D;
const UINT VK_DECIMAL = 0x6E;
const UINT VK_DIVIDE = 0x6F;
const UINT VK_F1 = 0x70;
// The OEM codes are the main keyboard's plus, comma, minus and period keys, apart from the
// keypad's VK_ADD, VK_SUBTRACT and VK_DECIMAL.
const UINT VK_OEM_PLUS = 0xBB;
const UINT VK_OEM_COMMA = 0xBC;
const UINT VK_OEM_MINUS = 0xBD;
const UINT VK_OEM_PERIOD = 0xBE;

// MessageBeep sounds.
const UINT MB_OK_BEEP = 0xFFFFFFFF;

// The string resource that holds the application's display name.
const UINT AFX_IDS_APP_TITLE = 0xE000;
// The help command of the application's message map.
const UINT ID_HELP = 0xE146;
// Restart-manager support flags (kept, never acted on).
const DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;
