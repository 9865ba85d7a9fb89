# Third-party libraries of the Windows build, from the MinGW roots that
# cmake/mingw-w64.cmake sets up: zlib from Debian's libz-mingw-w64-dev, libzip
# and GoogleTest from ${LW_MINGW_PREFIX}, built by tools/setup-deps.sh.
# Gives the imported targets ZLIB::ZLIB, libzip::zip and, with
# LW_WIN_TESTS, GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main.
include_guard(GLOBAL)

# libzip's package names ZLIB::ZLIB without finding it; find it first. The
# toolchain asks for the static libz.a, not zlib1.dll's import library.
find_package(ZLIB REQUIRED)
find_package(libzip 1.7 CONFIG QUIET)
if(NOT libzip_FOUND)
  message(FATAL_ERROR "libzip for MinGW not found in ${LW_MINGW_PREFIX}: run tools/setup-deps.sh "
                      "(or tools/build-mingw-deps.sh), or set LW_MINGW_PREFIX.")
endif()

if(LW_WIN_TESTS)
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest for MinGW not found in ${LW_MINGW_PREFIX}: run "
                        "tools/setup-deps.sh (or tools/build-mingw-deps.sh), or set LW_MINGW_PREFIX.")
  endif()
endif()
