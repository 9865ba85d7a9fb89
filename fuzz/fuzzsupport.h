// What the fuzz targets share: a private scratch folder per process, files from
// bytes, and a check that turns a broken promise into a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace lwfuzz {

namespace fs = std::filesystem;

// A folder of this process's own, made on first use below $TMPDIR (else /tmp) and
// removed when the process exits.
const fs::path& Scratch();

// Replaces the file at `path` with `size` bytes of `data`.
void WriteBytes(const fs::path& path, const std::uint8_t* data, std::size_t size);

// Removes `path` and everything below it, following no link.
void RemoveTree(const fs::path& path);

// Reports a broken promise and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

} // namespace lwfuzz

#define LWFUZZ_CHECK(cond, what)                                                                   \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::lwfuzz::Fail(__FILE__, __LINE__, std::string(#cond ": ") + (what));                  \
    } while (0)
