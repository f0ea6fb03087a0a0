#pragma once
// The desktop client's application object: the start-up order (application
// name, crash handler, instance check, engine bootstrap, the settings the
// dialogs read, platform set-up), the main dialog as the process's only
// window, and the engine's teardown at exit. Beside it the process-wide
// application-name buffer, the crash filter that writes a minidump, and the
// ids of the two services the main dialog addresses.
#include <string>

#include "platform/ui/kvui.h"
#include "platform/win/crash/kvwin_crash.h"

class CkelvadorinclientApp : public CWinApp {
public:
    CkelvadorinclientApp();

    // The whole life of the client; always FALSE, so that the exit follows
    // at once. A failing step ends start-up after telling the user.
    BOOL InitInstance() override;
    // Stops and destroys every service, lets go of the logger, frees the
    // application name and the instance marker; the base's exit code.
    int ExitInstance() override;

    // The settings the dialogs read and the engine's bootstrap; 0 / -1 (the
    // user has been told).
    int _init();

    // The marker of a running client, INVALID_HANDLE_VALUE when none is
    // open. User-interface thread only.
    kvwin::HANDLE m_instance_handle;

    DECLARE_MESSAGE_MAP()
};

extern CkelvadorinclientApp theApp;

// The application-name buffer: 260 bytes, made and zero-filled by the first
// get_app_name, holding "kelvadorin.client" from the first step of start-up
// until free_app_name at exit. Written once on the user-interface thread at
// start-up, read afterwards.
extern char* g_app_name;
char* get_app_name();
// A bounded copy of name into the 260-byte buffer; a longer name is cut so
// that the buffer stays terminated. Nothing for a null buffer or name.
void set_app_name(char* buffer, const char* name);
void free_app_name();

// The update host that the version check asks: the setting
// "app.update.host", written at start-up ("host" or "host:port"). The
// environment variable names a host in place of the default, a name under
// the reserved .invalid domain, so that nothing leaves the machine unless
// someone asks for it.
extern const char* const k_update_host_variable;  // "KELVADORIN_UPDATE_HOST"
extern const char* const k_default_update_host;   // "update.kelvadorin.invalid"
// The setting's text: the environment value when it is set and not empty,
// else the default.
std::string update_host_setting(const char* environment_value);

// The ids of the load-test service and of the version-check service.
extern const std::string g_tcp_service_id;   // "netsrv.ntp.tcp"
extern const std::string g_http_service_id;  // "netsrv.ntp.http"

// The process's crash filter: writes "<application name>_YYYYMMDDhhmmss.dmp"
// (local time) in the working directory and ends the process naming it.
// Runs inside a signal handler on the faulting thread; does not return.
kvwin::LONG unhandled_exception_filter(kvwin::EXCEPTION_POINTERS* pointers);
// Writes a minidump of this process to file_name, replacing a file of that
// name and never following a link planted there. Failures are not reported:
// the process is ending. Async-signal-safe.
void write_minidump(const char* file_name, kvwin::EXCEPTION_POINTERS* pointers);

// The argument with which a crashed client starts a fresh process of itself
// to show the dump's name in a message box (nothing of Qt may run inside the
// crashed one). The program then does only that.
extern const char* const k_show_crash_argument;  // "--show-crash"
// Shows the fatal-exit box naming the dump; 0. Takes no marker, writes no
// log line, setting or file. Needs the QApplication and the resources.
int show_crash_box(const char* dump_name);
