/*
 * Builds a version block in two stages: MakeTree turns a VersionInfo into a tree of Nodes, and
 * Serialize flattens that tree into bytes through the recursive Write. Because the stages are
 * separate, a caller can use Find to reach and change nodes in between, and the lengths are
 * computed from whatever the tree then holds. Write appends to one shared buffer that must start
 * out empty, since padding is derived from its size. ParseVersion stands apart and supplies the
 * version numbers from text.
 */
#include "verblock.h"

#include <charconv>
#include <stdexcept>

namespace verblock {
namespace {

// Overwrites two bytes that must already exist, low byte first: 0x0409 is stored as 09 04.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low word first, so together with Append16 the result is little-endian: 0xFEEF04BD becomes BD 04
// EF FE.
void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Append16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    Append16(out, static_cast<std::uint16_t>(v >> 16));
}

void Align4(std::vector<std::uint8_t>& out) {
    while (out.size() % 4)
        out.push_back(0);
}

// Throws instead of letting the cast wrap, which would record 65536 as 0.
std::uint16_t Checked16(std::size_t n, const char* what) {
    if (n > 0xFFFF)
        throw std::length_error(std::string("version block: ") + what + " exceeds 65535");
    return static_cast<std::uint16_t>(n);
}

// Offsets are relative to the start of the whole block, which is where the
// 32-bit alignment is measured.
void Write(const Node& node, std::vector<std::uint8_t>& out) {
    // An index rather than a pointer, because appending may reallocate the buffer.
    const std::size_t start = out.size();
    Append16(out, 0); // wLength, filled in below
    // Text "1.0" occupies 8 bytes with its terminator and is recorded as 4; a group node has no
    // value and records 0.
    std::size_t valueLength = node.type == 1 ? node.value.size() / 2 : node.value.size();
    Append16(out, Checked16(valueLength, "wValueLength"));
    Append16(out, node.type);
    for (char16_t c : node.key)
        Append16(out, static_cast<std::uint16_t>(c));
    Append16(out, 0);
    Align4(out);
    out.insert(out.end(), node.value.begin(), node.value.end());
    for (const Node& child : node.children) {
        // Padding goes in before a child, so it counts towards the parent's wLength but not the
        // preceding child's, and nothing is padded after the last one.
        Align4(out);
        Write(child, out);
    }
    // The length is known only once all descendants are written. A root with just the fixed part
    // takes 6 header bytes, 32 for the key and its terminator, 2 of padding and 52 of value: 92.
    Put16(out, start, Checked16(out.size() - start, "wLength"));
}

std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text)
        Append16(bytes, static_cast<std::uint16_t>(c));
    Append16(bytes, 0);
    return bytes;
}

} // namespace

// Searches direct children only and returns the first match, or null. The pointer refers into the
// children vector, so adding or removing children can invalidate it.
Node* Node::Find(std::u16string_view childKey) {
    for (Node& c : children)
        if (c.key == childKey)
            return &c;
    return nullptr;
}

Node TextNode(std::u16string key, std::u16string_view text) {
    return Node{std::move(key), 1, Utf16Bytes(text), {}};
}

Node BinaryNode(std::u16string key, std::vector<std::uint8_t> bytes) {
    return Node{std::move(key), 0, std::move(bytes), {}};
}

Node GroupNode(std::u16string key, std::vector<Node> children) {
    return Node{std::move(key), 1, {}, std::move(children)};
}

Node MakeTree(const VersionInfo& info) {
    std::vector<std::uint8_t> fixed;
    auto joined = [](const std::uint16_t v[4], int half) {
        return (static_cast<std::uint32_t>(v[half * 2]) << 16) | v[half * 2 + 1];
    };
    // The order of these 13 appends is the layout of the fixed part, 52 bytes in all.
    Append32(fixed, kFixedSignature);
    Append32(fixed, kFixedStrucVersion);
    Append32(fixed, joined(info.fileVersion, 0));
    Append32(fixed, joined(info.fileVersion, 1));
    Append32(fixed, joined(info.productVersion, 0));
    Append32(fixed, joined(info.productVersion, 1));
    Append32(fixed, info.fileFlagsMask);
    Append32(fixed, info.fileFlags);
    Append32(fixed, info.fileOS);
    Append32(fixed, info.fileType);
    Append32(fixed, info.fileSubtype);
    // The high half of the date comes first, unlike the byte order within each word.
    Append32(fixed, static_cast<std::uint32_t>(info.fileDate >> 32));
    Append32(fixed, static_cast<std::uint32_t>(info.fileDate & 0xFFFFFFFFu));

    Node root = BinaryNode(u"VS_VERSION_INFO", std::move(fixed));
    if (!info.stringTables.empty()) {
        Node sfi = GroupNode(u"StringFileInfo");
        for (const StringTable& table : info.stringTables) {
            Node t = GroupNode(table.key);
            for (const auto& [name, value] : table.strings)
                t.children.push_back(TextNode(name, value));
            sfi.children.push_back(std::move(t));
        }
        root.children.push_back(std::move(sfi));
    }
    if (!info.translations.empty()) {
        std::vector<std::uint8_t> pairs;
        // All pairs share one binary value, 4 bytes each: 0x0409 with 1200 gives 09 04 B0 04.
        for (auto [language, codePage] : info.translations) {
            Append16(pairs, language);
            Append16(pairs, codePage);
        }
        root.children.push_back(
            GroupNode(u"VarFileInfo", {BinaryNode(u"Translation", std::move(pairs))}));
    }
    return root;
}

std::vector<std::uint8_t> Serialize(const Node& root) {
    std::vector<std::uint8_t> out;
    Write(root, out);
    return out;
}

// On failure, out may already hold the leading numbers, so callers should use it only after true.
bool ParseVersion(std::string_view text, std::uint16_t out[4]) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.')
                return false;
            ++p;
        }
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        // from_chars takes no sign or leading space for an unsigned value. 70000 parses but is
        // refused by the 16-bit limit.
        if (ec != std::errc() || next == p || value > 0xFFFF)
            return false;
        out[i] = static_cast<std::uint16_t>(value);
        p = next;
    }
    // Leftover text fails, so "1.4.0.0.5" is refused; "1.4.0" already fails at the missing third
    // dot.
    return p == end;
}

} // namespace verblock
