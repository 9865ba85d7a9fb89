// Writes the standard version-block bytes (VS_VERSIONINFO) from a description.
// Used at build time by lwverblock and by the tests, which vary the fields and
// edit the tree to make unusual or broken blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace verblock {

// One structure of the block: a key, a value and children. Text values are
// UTF-16 with their terminator; their wValueLength counts characters. Binary
// values count bytes.
struct Node {
    std::u16string key;
    std::uint16_t type = 1; // 1 text, 0 binary
    std::vector<std::uint8_t> value;
    std::vector<Node> children;

    Node* Find(std::u16string_view childKey);
};

Node TextNode(std::u16string key, std::u16string_view text);
Node BinaryNode(std::u16string key, std::vector<std::uint8_t> bytes);
// A node that only groups children (no value), as StringFileInfo and its tables.
Node GroupNode(std::u16string key, std::vector<Node> children = {});

struct StringTable {
    std::u16string key; // e.g. u"040904b0"
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};

struct VersionInfo {
    std::uint16_t fileVersion[4] = {0, 0, 0, 0};
    std::uint16_t productVersion[4] = {0, 0, 0, 0};
    std::uint32_t fileFlagsMask = 0x3F;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0x00040004; // NT, 32-bit windowing
    std::uint32_t fileType = 1;        // application
    std::uint32_t fileSubtype = 0;
    std::uint64_t fileDate = 0;
    std::vector<StringTable> stringTables;
    // Language and code page pairs; none leaves VarFileInfo out.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
};

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::uint32_t kFixedStrucVersion = 0x00010000;

// The whole tree: VS_VERSION_INFO with the fixed part, StringFileInfo, VarFileInfo.
Node MakeTree(const VersionInfo& info);

// The bytes of a tree, every structure starting on a 32-bit boundary. Throws
// std::length_error when a structure does not fit its 16-bit length.
std::vector<std::uint8_t> Serialize(const Node& root);

inline std::vector<std::uint8_t> Build(const VersionInfo& info) {
    return Serialize(MakeTree(info));
}

// "1.4.0.0" into four numbers; false when the text is not four numbers of 0..65535.
bool ParseVersion(std::string_view text, std::uint16_t out[4]);

} // namespace verblock
