#pragma once
// The window layer: the MFC subset the desktop client is written against,
// over Qt 6 Widgets. Include this one header.
#include "platform/ui/kvui_app.h"
#include "platform/ui/kvui_commdlg.h"
#include "platform/ui/kvui_controls.h"
#include "platform/ui/kvui_dialog.h"
#include "platform/ui/kvui_edit.h"
#include "platform/ui/kvui_menu.h"
#include "platform/ui/kvui_resource.h"
#include "platform/ui/kvui_string.h"
#include "platform/ui/kvui_types.h"
#include "platform/ui/kvui_wnd.h"
