// The store's value reader. The bytes become one stored value, written straight
// into the store file with SQLite as another program could leave it (any type
// number, any data, any name), and the value is then read back through the
// registry calls: size first, then the data into a buffer of exactly that size,
// one too small and one too large. On every input:
// - the size reported is the size needed, and data of that size fits the buffer;
// - a too-small buffer gives ERROR_MORE_DATA with the size needed and is never
//   overrun;
// - other types come back byte for byte; well-formed UTF-16 text comes back as the
//   same characters.
//
// Input: 8 bytes of type (little-endian, stored as SQLite's 64-bit integer), one
// byte whose low bit stores the data as TEXT instead of a BLOB, one byte of name
// length, the name's bytes, then the data.
#include "fuzzsupport.h"

#include "cstring.h"
#include "registry.h"

#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kKey = L"Software\\Velmora\\Lumenwright\\Scripts";
constexpr const wchar_t* kValue = L"Summary";
constexpr unsigned char kGuard = 0xA5;

struct Store {
    HKEY key = nullptr;
    sqlite3* db = nullptr; // our own connection: another program writing the file
    sqlite3_stmt* update = nullptr;
};

Store& TheStore() {
    static Store store = [] {
        Store s;
        const auto config = lwfuzz::Scratch() / "config";
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        LWFUZZ_CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, &s.key,
                                     nullptr) == ERROR_SUCCESS,
                     "creating the key");
        // An empty text: one character, counted as 2 bytes.
        const wchar_t empty[1] = {L'\0'};
        LWFUZZ_CHECK(RegSetValueExW(s.key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(empty),
                                    2) == ERROR_SUCCESS,
                     "writing the value");
        const auto file = config / "registry" / "user.db";
        LWFUZZ_CHECK(sqlite3_open_v2(file.c_str(), &s.db, SQLITE_OPEN_READWRITE, nullptr) ==
                         SQLITE_OK,
                     "opening the store file");
        sqlite3_exec(s.db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        // The layer wrote the only row; its type, data and name change from here on.
        LWFUZZ_CHECK(sqlite3_prepare_v2(s.db, "UPDATE vals SET type = ?1, data = ?2, name = ?3", -1,
                                        &s.update, nullptr) == SQLITE_OK,
                     sqlite3_errmsg(s.db));
        return s;
    }();
    return store;
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The stored bytes as UTF-16 code units, when they are well-formed UTF-16.
bool WellFormedUnits(const std::string& bytes, std::u16string* units) {
    units->clear();
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        *units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (std::size_t i = 0; i < units->size(); ++i) {
        char16_t c = (*units)[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units->size() && (*units)[i + 1] >= 0xDC00 &&
            (*units)[i + 1] <= 0xDFFF)
            ++i;
        else if (c >= 0xD800 && c <= 0xDFFF)
            return false;
    }
    return true;
}

// A buffer of exactly `room` bytes as the caller counts them (for text, room / 2
// characters), with guard bytes after it that must stay as they are.
struct Buffer {
    Buffer(DWORD room, bool text) : used(text ? room / 2 * sizeof(wchar_t) : room) {
        bytes.assign(used + 16, kGuard);
    }
    BYTE* data() { return bytes.data(); }
    bool GuardIntact() const {
        for (std::size_t i = used; i < bytes.size(); ++i)
            if (bytes[i] != kGuard)
                return false;
        return true;
    }
    std::size_t used;
    std::vector<BYTE> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10)
        return 0;
    Store& store = TheStore();
    std::int64_t storedType = 0;
    for (int i = 7; i >= 0; --i)
        storedType =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(storedType) << 8 | data[i]);
    const bool asText = data[8] & 1;
    std::size_t nameLength = data[9];
    const std::uint8_t* rest = data + 10;
    std::size_t restSize = size - 10;
    if (nameLength > restSize)
        nameLength = restSize;
    const std::string name(reinterpret_cast<const char*>(rest), nameLength);
    const std::string stored(reinterpret_cast<const char*>(rest + nameLength),
                             restSize - nameLength);

    sqlite3_stmt* up = store.update;
    sqlite3_reset(up);
    sqlite3_bind_int64(up, 1, storedType);
    if (asText)
        sqlite3_bind_text(up, 2, stored.data(), static_cast<int>(stored.size()), SQLITE_STATIC);
    else
        sqlite3_bind_blob(up, 2, stored.data(), static_cast<int>(stored.size()), SQLITE_STATIC);
    sqlite3_bind_text(up, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    LWFUZZ_CHECK(sqlite3_step(up) == SQLITE_DONE && sqlite3_changes(store.db) == 1,
                 sqlite3_errmsg(store.db));
    sqlite3_reset(up);

    const DWORD type = static_cast<DWORD>(storedType);
    const bool text = IsStringType(type);
    DWORD gotType = 0, needed = 0;
    LSTATUS rc = RegQueryValueExW(store.key, kValue, nullptr, &gotType, nullptr, &needed);
    LWFUZZ_CHECK(rc == ERROR_SUCCESS, "the size query: " + std::to_string(rc));
    LWFUZZ_CHECK(gotType == type, "the type");
    LWFUZZ_CHECK(RegQueryValueExW(store.key, kValue, nullptr, nullptr, nullptr, nullptr) ==
                     ERROR_SUCCESS,
                 "a query for nothing");
    if (text)
        LWFUZZ_CHECK(needed % 2 == 0 && needed <= stored.size(), "a text's size");
    else
        LWFUZZ_CHECK(needed == stored.size(), "the data's size");

    // Exactly the size reported, then one size larger: the value, whole.
    for (DWORD extra : {0u, 6u}) {
        DWORD room = needed + extra;
        Buffer buffer(room, text);
        DWORD got = room;
        rc = RegQueryValueExW(store.key, kValue, nullptr, &gotType, buffer.data(), &got);
        LWFUZZ_CHECK(rc == ERROR_SUCCESS, "reading into room for it: " + std::to_string(rc));
        LWFUZZ_CHECK(got == needed && gotType == type, "the size read");
        LWFUZZ_CHECK(buffer.GuardIntact(), "written past the buffer");
        if (!text) {
            LWFUZZ_CHECK(std::memcmp(buffer.data(), stored.data(), stored.size()) == 0,
                         "the data read back");
            continue;
        }
        std::wstring chars(needed / 2, L'\0');
        std::memcpy(chars.data(), buffer.data(), chars.size() * sizeof(wchar_t));
        std::u16string units;
        if (WellFormedUnits(stored, &units))
            LWFUZZ_CHECK(lw::ToUtf16(chars) == units, "the text read back");
    }

    // One byte short, and one character short: more data, nothing overrun.
    for (DWORD less : {1u, 2u}) {
        if (needed < less)
            continue;
        DWORD room = needed - less;
        Buffer buffer(room, text);
        DWORD got = room;
        rc = RegQueryValueExW(store.key, kValue, nullptr, nullptr, buffer.data(), &got);
        LWFUZZ_CHECK(rc == ERROR_MORE_DATA, "a short buffer: " + std::to_string(rc));
        LWFUZZ_CHECK(got == needed, "a short buffer learns the size needed");
        LWFUZZ_CHECK(buffer.GuardIntact(), "written past a short buffer");
    }

    // The enumeration hands out the same value under its stored name.
    wchar_t nameOut[300];
    DWORD nameRoom = 300;
    DWORD enumSize = 0;
    rc = RegEnumValueW(store.key, 0, nameOut, &nameRoom, nullptr, &gotType, nullptr, &enumSize);
    LWFUZZ_CHECK(rc == ERROR_SUCCESS, "the enumeration: " + std::to_string(rc));
    LWFUZZ_CHECK(nameRoom < 300 && nameOut[nameRoom] == L'\0', "the name's terminator");
    LWFUZZ_CHECK(enumSize == needed && gotType == type, "the enumerated value");
    if (nameRoom > 0) {
        DWORD tiny = 1;
        wchar_t small[1] = {L'x'};
        LWFUZZ_CHECK(RegEnumValueW(store.key, 0, small, &tiny, nullptr, nullptr, nullptr,
                                   nullptr) == ERROR_MORE_DATA,
                     "a name that does not fit");
    }
    return 0;
}
