#pragma once
// Start-up of the engine (logging and the whole service configuration) and
// the notification of the main window.
#include <cstdint>
#include <string>

namespace vekcppnet {
class veknetsrv;
}

namespace kelvadorin {

class util_env {
public:
    // Starts the logger with scrambled output, then runs the configuration
    // bootstrap for appname; 0 / -1. netsrv is not used. Once, on the
    // user-interface thread, before any other thread of the system exists.
    static int init(const std::string& appname, vekcppnet::veknetsrv* netsrv);
};

// Sends the main window (the handle stored under "main.windows.handle") the
// event code with its value as WM_COPYDATA {dwData code, cbData value, no
// data}, waiting at most 100 ms and not at all for a hung window thread.
// Non-zero when the window handled it; 0 when there is no such window or it
// did not answer in time. Any thread.
int notify_main_window(uint32_t code, uint32_t value);

}  // namespace kelvadorin
