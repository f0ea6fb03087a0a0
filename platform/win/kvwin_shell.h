#pragma once
// Opening an address with the desktop's handler, written for POSIX: the
// "open" verb of ShellExecuteA for http and https addresses only. The
// address goes to xdg-open as one argument of an argument vector, never
// through a shell command line, so no character of it is ever interpreted.
// Every caller that opens an address (the link control, the about box's
// change-log button) goes through here.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win/kvwin_window.h"

namespace kvwin {

using HINSTANCE = void*;
using LPCSTR = const char*;

// ShellExecuteA's failure values that are kept: a value of 32 or less is a
// failure.
const intptr_t ERROR_FILE_NOT_FOUND = 2;  // the handler program could not be started
const intptr_t SE_ERR_NOASSOC = 31;       // not something this call opens

// Opens file when operation is "open" (or null, which means "open"), file
// is an http or https address (scheme in any case), and there are no
// parameters; the owner window, the directory and show are not used.
// Returns a value above 32 once the handler has been started (or the
// address handed to the seam below); SE_ERR_NOASSOC for anything else,
// ERROR_FILE_NOT_FOUND when xdg-open cannot be started. Returns without
// waiting for the handler: a thread of its own reaps it.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int show);

// Whether ShellExecuteA opens this address (http or https).
bool is_web_address(const std::string& address);

// Test seam: while a hook is set, an address that ShellExecuteA would open
// is handed to the hook (on the calling thread) and nothing is started. An
// empty hook goes back to opening for real. Any thread.
typedef std::function<void(const std::string&)> shell_open_hook;
void set_shell_open_hook(shell_open_hook hook);

}  // namespace kvwin
