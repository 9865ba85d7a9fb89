// Helpers of the scripts suite: archives built with libzip, the host's key read
// and seeded through the registry calls, and snapshots of folder trees.
#pragma once

#include "ziptest.h"

#include "registry.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace scriptstest {

namespace fs = std::filesystem;

constexpr const wchar_t* kKey = L"Software\\Velmora\\Lumenwright\\Scripts";

using lwtest::MakeZip;
using lwtest::Snapshot;
using lwtest::ZipEntry;

// An archive of everything below `folder`, names relative to it, folders as entries.
void ZipFolder(const fs::path& zip, const fs::path& folder);

struct Value {
    DWORD type = 0;
    DWORD size = 0;     // in bytes, as the store reports it
    std::wstring chars; // string types: size / 2 characters, terminators included
    std::vector<BYTE> bytes;
    bool operator==(const Value&) const = default;
};
// A REG_SZ value as RegSetValueExW stores `text` with its terminator.
Value Text(const std::wstring& text, DWORD type = REG_SZ);
Value Dword(DWORD v);

// Every value of the host's key by name; `exists` (if given) says whether the key is there.
std::map<std::wstring, Value> ReadKey(bool* exists = nullptr);
// Writes the values into the host's key, creating it.
void Seed(const std::map<std::wstring, Value>& values);
// Deletes the host's key with everything in it, as someone else might (if it is there).
void DeleteKey();

} // namespace scriptstest
