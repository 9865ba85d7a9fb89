/*
 * Turns folders on disk into archives and moves values between one registry key under
 * HKEY_CURRENT_USER and plain maps. Text and Dword build values in the same shape that ReadKey
 * fills in, so a test can compare a whole key with one ==. Seed takes the same map, which lets a
 * test prepare the key and later check it in the same terms. Problems are reported as gtest
 * failures, not as return values.
 */
#include "scriptstest.h"

#include "testsupport.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <zip.h>

namespace scriptstest {

void ZipFolder(const fs::path& zip, const fs::path& folder) {
    std::vector<ZipEntry> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        std::string rel = e.path().lexically_relative(folder).generic_string();
        // The trailing slash marks a folder entry in a zip, so an empty folder is kept too.
        if (e.is_directory())
            entries.push_back({rel + "/", {}});
        else
            entries.push_back({rel, lwtest::ReadFile(e.path())});
    }
    MakeZip(zip, entries);
}

Value Text(const std::wstring& text, DWORD type) {
    Value v;
    v.type = type;
    v.chars = text + L'\0';
    // Two bytes are counted per character, whatever the width of wchar_t: "ab" has 3 characters
    // with its terminator and gives size 6.
    v.size = static_cast<DWORD>(v.chars.size() * 2);
    return v;
}

Value Dword(DWORD d) {
    Value v;
    v.type = REG_DWORD;
    v.size = 4;
    // Lowest byte first: 0x01020304 becomes 04 03 02 01.
    v.bytes = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
               static_cast<BYTE>(d >> 24)};
    return v;
}

namespace {
bool IsString(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}
} // namespace

std::map<std::wstring, Value> ReadKey(bool* exists) {
    std::map<std::wstring, Value> out;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key);
    if (exists)
        *exists = rc == ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) {
        // A missing key is a normal result and gives an empty map; another error fails the test.
        EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
        return out;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // The call replaces the capacity with the length of the name, so it must be set afresh
        // each round.
        DWORD length = 256;
        Value v;
        rc = RegEnumValueW(key, i, name, &length, nullptr, &v.type, nullptr, &v.size);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS)
            break;
        DWORD size = v.size;
        if (IsString(v.type)) {
            v.chars.assign(v.size / 2, L'\0');
            rc = RegQueryValueExW(key, name, nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(v.chars.data()), &size);
        } else {
            v.bytes.resize(v.size);
            rc = RegQueryValueExW(key, name, nullptr, nullptr, v.bytes.data(), &size);
        }
        EXPECT_EQ(rc, ERROR_SUCCESS);
        out[name] = v;
    }
    RegCloseKey(key);
    return out;
}

void Seed(const std::map<std::wstring, Value>& values) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, v] : values) {
        // The pointer must come from the member that ReadKey and Text fill for this type.
        const BYTE* data =
            IsString(v.type) ? reinterpret_cast<const BYTE*>(v.chars.data()) : v.bytes.data();
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, v.type, data, v.size), ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

void DeleteKey() {
    LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
}

} // namespace scriptstest
