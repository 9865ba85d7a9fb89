// Helpers of the shell suite: archives built with libzip, the call sequences the
// pages make, and snapshots of folder trees.
#pragma once

#include "ziptest.h"

#include "app/BindToShellFolder.h"
#include "shell.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shelltest {

namespace fs = std::filesystem;

using lwtest::MakeZip;
using lwtest::Snapshot;
using lwtest::ZipEntry;

// A committed fixture made by other tools (see fixtures/make_fixtures.py).
fs::path Fixture(const char* name);

// Text that compresses, but not to nothing: words drawn by a fixed generator.
std::string SampleText(std::size_t bytes, std::uint32_t seed);

std::wstring W(const fs::path& p);

// The extraction sequence of the Scripts page: bind the archive, enumerate 0x60,
// collect every child, item array, destination item, file operation with flags
// 0x614, CopyItems, PerformOperations. Stops at the first failure.
struct Extraction {
    HRESULT hr = S_OK;
    std::string step;             // the call that failed
    std::vector<CString> created; // the operation's record, when it got that far
};
Extraction Extract(const fs::path& archive, const fs::path& dest);

// The listing of the Scripts page: enumerate `flags`, the name of each child by
// GetDisplayNameOf(SHGDN_FORPARSING | SHGDN_INFOLDER) and StrRetToStrW.
std::vector<std::wstring> ListNames(const fs::path& folder, SHCONTF flags);

// The Folder page's emptiness test: enumerate 0x60 and ask for one child.
HRESULT FirstVisibleEntry(const fs::path& folder);

// The layer's text for an HRESULT (empty when it has none).
std::wstring MessageText(HRESULT hr);

} // namespace shelltest
