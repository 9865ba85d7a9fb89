// Window messages, control notifications and their structures, fonts, the list
// view and the system image list: the system's own on Windows.
#pragma once

#include "wintypes.h"

#include <commctrl.h>
#include <shellapi.h>
