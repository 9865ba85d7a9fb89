// The version line comes from the program's real VERSIONINFO resource, read with
// the system's GetFileVersionInfoW, as the Start page reads it.
#include "app/Version.h"

#include "kernel.h"

#include <gtest/gtest.h>

namespace {

TEST(WinVersion, ReadFromTheRealResource) {
    const CString path = GetModulePath();
    ASSERT_FALSE(path.IsEmpty());
    EXPECT_FALSE(PathIsRelativeW(path));
    CString product, copyright;
    EXPECT_EQ(GetFileVersionString(path, &product, &copyright), L"1.4");
    EXPECT_EQ(product, L"Lumenwright Scripts Installer");
    EXPECT_EQ(copyright, L"Copyright (C) 2026 Lumenwright Scripting Project");
}

TEST(WinVersion, AFileWithoutABlockGivesNothing) {
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryW(system, MAX_PATH), 0u);
    CString product = L"untouched";
    // win.ini is a plain text file: no version block.
    CString ini = CString(system) + L"\\win.ini";
    EXPECT_EQ(GetFileVersionString(ini, &product, nullptr), L"");
    EXPECT_EQ(product, L"untouched");
}

} // namespace
