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

// The system's code calls ::SendMessage: here it is the layer's, which is
// SendMessageW except for one message. PBM_SETPOS from another thread to a
// progress bar bound by DDX_Control is stored and returns at once (with the
// position stored before); the user-interface thread takes the latest position
// when it next runs, and then once a frame while it changes. A cross-thread
// SendMessageW costs a round trip to that thread, about 2 ms under Wine, and the
// worker sends one per 1 KiB. Any other message to the bar first applies the
// stored position, so the order of a thread's messages holds.
#undef SendMessage
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
