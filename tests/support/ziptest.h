// Archives and folder trees for the suites that unpack: zip files written with
// libzip, and a folder's contents as a comparable map.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lwtest {

struct ZipEntry {
    using Attributes = std::optional<std::pair<std::uint8_t, std::uint32_t>>;
    ZipEntry(std::string n, std::string d = {}, Attributes a = std::nullopt, bool s = false)
        : name(std::move(n)), data(std::move(d)), attributes(a), store(s) {}
    std::string name; // ending in '/': a folder entry
    std::string data;
    Attributes attributes; // host system and external attributes, when not libzip's defaults
    bool store = false;    // stored rather than deflated
};
// Writes an archive with the entries in this order. With no entries, the bare
// end record (libzip writes no file for an empty archive).
void MakeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Every entry below `root`, named relative to it: a file's content, "<dir>" for
// a folder, "-> target" for a link. Empty when `root` does not exist.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

} // namespace lwtest
