# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads model,
# which std::thread and std::mutex need).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Third-party libraries built for MinGW (libzip, GoogleTest) live in a prefix
# outside the repository, filled by tools/setup-deps.sh; LW_MINGW_PREFIX in the
# environment or the cache overrides its place.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LW_MINGW_TRIPLE}-windres)

if(NOT LW_MINGW_PREFIX)
  if(DEFINED ENV{LW_MINGW_PREFIX} AND NOT "$ENV{LW_MINGW_PREFIX}" STREQUAL "")
    set(LW_MINGW_PREFIX "$ENV{LW_MINGW_PREFIX}")
  else()
    set(LW_MINGW_PREFIX "$ENV{HOME}/.cache/lwscript/mingw")
  endif()
endif()
set(LW_MINGW_PREFIX "${LW_MINGW_PREFIX}" CACHE PATH "Prefix of the third-party libraries built for MinGW")
# try_compile projects read this file again; hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LW_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${LW_MINGW_TRIPLE} ${LW_MINGW_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${LW_MINGW_PREFIX})
# Programs run on the build machine; libraries, headers and packages must come
# from the target's roots only, never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained program: libgcc, libstdc++ and winpthread linked in, so
# that the .exe needs no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Debian ships both libz.a and the import library of zlib1.dll; take the first.
set(ZLIB_USE_STATIC_LIBS ON)

# ctest runs the .exe tests under Wine.
find_program(LW_WINE_EXECUTABLE NAMES wine wine64)
if(LW_WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LW_WINE_EXECUTABLE})
endif()
