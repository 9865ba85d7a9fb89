// Version resources: the system's own on Windows (<windows.h>), the layer's on
// Linux (version-elf.h, implemented by version-elf.cpp).
#pragma once

#include "wintypes.h"

#ifndef _WIN32
#include "version-elf.h"
#endif
