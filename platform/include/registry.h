// The per-user registry: the system's own on Windows (<windows.h>), the layer's on
// Linux (registry-sqlite.h, implemented by registry-sqlite.cpp).
#pragma once

#include "wintypes.h"

#ifndef _WIN32
#include "registry-sqlite.h"
#endif
