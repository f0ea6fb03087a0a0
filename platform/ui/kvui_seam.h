#pragma once
// Seams for tests (run with QT_QPA_PLATFORM=offscreen).
//
// While a script runs (begin_script .. end_script), nothing waits for a
// person: message boxes, file dialogs, pop-up menus and nested modal dialogs
// take their answers from queues the test fills, every one is recorded, and
// one that finds no answer reports a failure through the script's handler
// and gets a harmless answer (the box's default button, cancel, no command,
// IDCANCEL). Addresses are recorded, never opened. All of it runs on the
// user-interface thread.
//
// The operator's actions below go through Qt's own input path (key and mouse
// events, button clicks), so a control sees what a person's input gives.
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/kvui_wnd.h"

class CDialog;

namespace kvui {
namespace seam {

typedef std::function<void(const std::string&)> failure_handler;

// Starts scripted mode; fail receives each failure's text.
void begin_script(failure_handler fail);
// Reports answers that were never asked for, then leaves scripted mode and
// forgets the queues and the records.
void end_script();
bool scripted();

// Message boxes.
struct message_box {
    std::string text;
    std::string caption;
    UINT type;  // MB_ICON*, buttons, MB_DEFBUTTON*
};
void answer_message_box(int result);
const std::vector<message_box>& message_boxes();

// File dialogs (CFileDialog and the browse button).
struct file_dialog {
    bool open;
    std::string filter;  // the Windows filter string
    std::string default_ext;
    std::string file_name;  // the initial name
    DWORD flags;
};
void answer_file_dialog(const std::string& path);
void cancel_file_dialog();
const std::vector<file_dialog>& file_dialogs();

// Pop-up menus: a chooser sees every entry of the pop-up (in order, with
// pop-ups' entries after their own) and returns a command id or 0 for none.
struct menu_entry {
    UINT id;  // 0 for a separator
    std::string text;
    bool enabled;
    bool separator;
};
typedef std::function<UINT(const std::vector<menu_entry>&)> menu_chooser;
void choose_menu(menu_chooser chooser);
// Chooses command id; a failure when the pop-up lacks it or it is disabled.
void choose_menu_command(UINT id);
const std::vector<std::vector<menu_entry>>& popup_menus();

// Nested modal dialogs: the hook runs once the dialog is initialised and
// shown, inside its modal loop; it should end the dialog (a dialog still
// open after its hook is a failure and ends with IDCANCEL).
void on_next_modal(std::function<void(CDialog&)> hook);

// A dialog outside any modal loop, for tests of its controls: built,
// initialised and shown like DoModal's; close_dialog destroys it.
bool open_dialog(CDialog& dialog, CWnd* parent = nullptr);
void close_dialog(CDialog& dialog);

// Timers.
bool fire_timer(CWnd& wnd, UINT_PTR id);  // false when the timer is not set
bool timer_is_set(CWnd& wnd, UINT_PTR id);
UINT timer_elapse(CWnd& wnd, UINT_PTR id);  // 0 when not set

// Runs posted messages, messages sent from other threads and Qt's posted
// events until none is left; returns how many ran.
size_t pump();
// Pumps until cond holds or ms milliseconds have passed; cond's last value.
bool pump_until(const std::function<bool()>& cond, int ms);
// Destroys every window of the layer that is still open (between tests).
void destroy_all_windows();

// Reading state.
std::string text(const CWnd& wnd);
bool enabled(const CWnd& wnd);
bool visible(const CWnd& wnd);  // shown (its own flag, whatever its parent's)
bool has_focus(const CWnd& wnd);
std::vector<std::string> combo_items(const CWnd& combo);
int combo_selection(const CWnd& combo);
struct list_column {
    std::string heading;
    int format;
    int width;
};
std::vector<list_column> list_columns(const CWnd& list);
int list_rows(const CWnd& list);
std::string list_cell(const CWnd& list, int row, int col);
std::vector<int> list_selection(const CWnd& list);
bool list_grid_lines(const CWnd& list);
std::string link_url(const CWnd& link);
std::string tooltip(const CWnd& wnd);
// Whether a static control shows an image (an icon) rather than text.
bool shows_image(const CWnd& wnd);
RECT geometry(const CWnd& wnd);  // pixels in the parent's client area
CWnd* spin_buddy(const CWnd& spin);

// The operator's actions.
void click(CWnd& button);  // push buttons, links, menu buttons
void choose_combo(CWnd& combo, int index);
// Right click on a row (-1: below the last row).
void right_click_list(CWnd& list, int row);
void click_list(CWnd& list, int row);
void click_spin(CWnd& spin, bool up);
void click_browse(CWnd& edit);
void focus(CWnd& wnd);
// Keys to the control (an address control's focused field): each character
// of utf8 as a key press and release.
void type_text(CWnd& wnd, const std::string& utf8);
const UINT mod_shift = 1;
const UINT mod_ctrl = 2;
// One key by virtual key code, with modifiers.
void press_key(CWnd& wnd, UINT vk, UINT modifiers = 0);
// The window's close box.
void close_box(CWnd& wnd);

// Addresses the links and ShellExecuteA would have opened (http and https
// only; others are refused, not recorded).
const std::vector<std::string>& opened_addresses();
// MessageBeep calls so far.
int beeps();
// The clipboard's text.
std::string clipboard_text();
void set_clipboard_text(const std::string& text);
// The window's client area as a PNG file; false on failure.
bool grab_png(const CWnd& wnd, const std::string& path);

}  // namespace seam
}  // namespace kvui
