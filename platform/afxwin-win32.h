// Window messages, control notifications and their structures, fonts, the list
// view and the system image list: the system's own on Windows.
#pragma once

#include "wintypes.h"

#include <commctrl.h>
#include <shellapi.h>

// The class library's own command ids for the wizard's buttons (not the system's).
constexpr int ID_WIZBACK = 0x3023;
constexpr int ID_WIZNEXT = 0x3024;
constexpr int ID_WIZFINISH = 0x3025;
