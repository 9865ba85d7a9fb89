// Small helpers over the Reg* calls for the registry suite.
#pragma once

#include "registry.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace regtest {

constexpr const wchar_t* kScriptsKey = L"Software\\Velmora\\Lumenwright\\Scripts";

// An open key, closed at the end of the scope.
class Key {
public:
    Key() = default;
    explicit Key(HKEY h) : m_h(h) {}
    ~Key() {
        if (m_h)
            RegCloseKey(m_h);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_h; }
    HKEY* out() { return &m_h; }
    operator HKEY() const { return m_h; }

private:
    HKEY m_h = nullptr;
};

inline LSTATUS CreateKey(const wchar_t* path, Key* key, DWORD* disposition = nullptr,
                         REGSAM access = KEY_READ | KEY_WRITE) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                           nullptr, key->out(), disposition);
}

// Writes string-type data: `chars` holds every character to store, terminators
// included; the size passed counts 2 bytes per character.
inline LSTATUS SetChars(HKEY key, const wchar_t* name, DWORD type, const std::wstring& chars) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(chars.data()),
                          static_cast<DWORD>(chars.size() * 2));
}

inline LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    return SetChars(key, name, REG_SZ, text + L'\0');
}

inline LSTATUS SetBytes(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& b) {
    return RegSetValueExW(key, name, 0, type, b.data(), static_cast<DWORD>(b.size()));
}

struct Value {
    LSTATUS rc = ERROR_SUCCESS;
    DWORD type = 0;
    DWORD size = 0;          // as the store reports it
    std::wstring chars;      // string types: every character, terminators included
    std::vector<BYTE> bytes; // other types
};

// Reads a value as the installer does: type and size first, then the data into a
// buffer of exactly that size.
inline Value Read(HKEY key, const wchar_t* name) {
    Value v;
    v.rc = RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &v.size);
    if (v.rc)
        return v;
    bool text = v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ;
    std::wstring chars(v.size / 2, L'\0');
    std::vector<BYTE> bytes(v.size);
    DWORD size = v.size;
    v.rc = RegQueryValueExW(key, name, nullptr, &v.type,
                            text ? reinterpret_cast<BYTE*>(chars.data()) : bytes.data(), &size);
    EXPECT_EQ(size, v.size);
    if (text)
        v.chars = chars;
    else
        v.bytes = bytes;
    return v;
}

inline std::filesystem::path StoreFile(const std::filesystem::path& config) {
    return config / "registry" / "user.db";
}

} // namespace regtest
