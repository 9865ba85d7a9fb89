// Shared by the version suites: blocks like the program's own, ELF files made by
// hand or with objcopy, and running a program for its output.
#pragma once

#include "verblock.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vtest {

using Bytes = std::vector<std::uint8_t>;

// The description the program's own block is built from.
verblock::VersionInfo ShippedInfo();

// Offset of the structure whose key is `key` (the first one), or npos.
std::size_t NodeOffset(const Bytes& block, std::u16string_view key);
void Put16(Bytes& b, std::size_t at, std::uint16_t v);

// A minimal ELF file: a header, the given sections, their name table and the
// section headers last. Offsets of the parts are kept so tests can damage them.
struct ElfFile {
    Bytes bytes;
    std::size_t shoff = 0;  // start of the section headers
    std::size_t shsize = 0; // size of one section header
    std::size_t strtabIndex = 0;
    std::size_t FieldOfSection(std::size_t index, std::size_t field) const {
        return shoff + index * shsize + field;
    }
};
struct ElfOptions {
    bool is64 = true;
    bool bigEndian = false;
    // Store the section count and the name table's index in section 0.
    bool extendedNumbering = false;
};
ElfFile MakeElf(const std::vector<std::pair<std::string, Bytes>>& sections,
                ElfOptions options = {});

void WriteBytes(const std::filesystem::path& p, const Bytes& data);

// A copy of the small test program at `dir/name` carrying `block` in .lwversion.
std::filesystem::path ProgramWithBlock(const std::filesystem::path& dir, const std::string& name,
                                       const Bytes& block);
// A copy of the small test program without any block.
std::filesystem::path ProgramWithoutBlock(const std::filesystem::path& dir,
                                          const std::string& name);

// Runs a command through the shell; its standard output. Fails the test on a
// non-zero exit status.
std::string Run(const std::string& command);
std::string Quote(const std::string& s);

} // namespace vtest
