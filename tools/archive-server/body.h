// The generated body that lwarchived serves with --size: every 4-byte word holds
// a different value, so a lost, doubled or misplaced piece changes the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lwarchive {

inline std::uint32_t BodyWord(std::uint64_t index) {
    return static_cast<std::uint32_t>(index * 2654435761u + 0x9E3779B9u);
}

// Writes the body's bytes [offset, offset + count) to `out` (each word least significant byte
// first).
inline void FillBody(std::uint64_t offset, char* out, std::size_t count) {
    auto byteAt = [](std::uint64_t at) {
        return static_cast<char>(BodyWord(at / 4) >> (8 * (at % 4)));
    };
    while (count > 0 && offset % 4 != 0) {
        *out++ = byteAt(offset++);
        --count;
    }
    std::uint64_t first = offset / 4;
    std::size_t words = count / 4;
    for (std::size_t k = 0; k < words; ++k) {
        std::uint32_t w = BodyWord(first + k);
        for (int j = 0; j < 4; ++j)
            out[4 * k + j] = static_cast<char>(w >> (8 * j));
    }
    out += 4 * words;
    offset += 4 * words;
    count -= 4 * words;
    while (count-- > 0)
        *out++ = byteAt(offset++);
}

} // namespace lwarchive
