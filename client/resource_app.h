#pragma once
// Resource ids of the application object and its main window: the main
// dialog's template, the sockets message and the application icon. The
// display name is the string AFX_IDS_APP_TITLE (57344), the caption of every
// message box. The resources themselves are C++ data in resources_app.cpp.

#define IDD_KELVADORINCLIENT_DIALOG 102  // the main dialog
#define IDP_SOCKETS_INIT_FAILED 103      // string: the sockets start-up failed
#define IDR_MAINFRAME 128                // the application icon

#ifdef __cplusplus
// Registers these resources with the window layer; a second call registers
// them again (replacing what is there), so tests may call it in each set-up.
// The program calls it before the application starts.
void kvclient_register_app_resources();
#endif
