// The Windows build takes the basic types, result codes and error numbers from
// the system's own headers. The leanest <windows.h> keeps COM and the Shell out,
// whose names the layer's archive folders share (shell.h).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
