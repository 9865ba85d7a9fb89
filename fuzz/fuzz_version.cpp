// The version-block reader. The bytes are read three ways: as a block in memory
// (lw::LayOutVersionInfo), as the .lwversion section of an ELF file made around
// them, and as a whole file of their own; every block that is accepted is queried
// as the program queries its own. On every input:
// - a refusal gives the documented error;
// - the section reader finds the block exactly as it was put into the file;
// - every value handed out lies inside the caller's buffer, and a text value ends
//   with its terminator where its length says.
#include "fuzzsupport.h"

#include "cstring.h"
#include "version.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A section larger than this is read only this far.
constexpr std::size_t kMaxBlock = 0xFFFF;

void Put(Bytes& out, std::size_t at, std::uint64_t v, int bytes, bool big) {
    if (out.size() < at + bytes)
        out.resize(at + bytes);
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<BYTE>(v >> ((big ? bytes - 1 - i : i) * 8));
}

// An ELF file holding `block` in a .lwversion section: the header, the name table,
// the block, then the section headers (null, names, block).
Bytes MakeElf(const std::uint8_t* block, std::size_t size, bool is64, bool big) {
    static const char kNames[] = "\0.shstrtab\0.lwversion";
    const std::size_t header = is64 ? 64 : 52;
    const std::size_t shsize = is64 ? 64 : 40;
    const int w = is64 ? 8 : 4;
    const std::size_t namesOff = header;
    const std::size_t blockOff = namesOff + sizeof kNames;
    const std::size_t shoff = (blockOff + size + 7) & ~std::size_t{7};
    Bytes out(shoff + 3 * shsize, 0);
    const BYTE ident[] = {0x7F, 'E', 'L', 'F', BYTE(is64 ? 2 : 1), BYTE(big ? 2 : 1), 1};
    std::memcpy(out.data(), ident, sizeof ident);
    Put(out, 16, 1, 2, big); // ET_REL
    Put(out, 20, 1, 4, big); // EV_CURRENT
    Put(out, is64 ? 0x28 : 0x20, shoff, w, big);
    const std::size_t counts = is64 ? 0x3A : 0x2E;
    Put(out, counts - 6, header, 2, big); // e_ehsize
    Put(out, counts, shsize, 2, big);
    Put(out, counts + 2, 3, 2, big); // sections
    Put(out, counts + 4, 1, 2, big); // the name table's index
    std::memcpy(out.data() + namesOff, kNames, sizeof kNames);
    if (size)
        std::memcpy(out.data() + blockOff, block, size);
    auto section = [&](std::size_t index, std::uint32_t name, std::uint32_t type,
                       std::size_t offset, std::size_t length) {
        const std::size_t at = shoff + index * shsize;
        Put(out, at, name, 4, big);
        Put(out, at + 4, type, 4, big);
        Put(out, at + 8 + 2 * w, offset, w, big);
        Put(out, at + 8 + 3 * w, length, w, big);
    };
    section(1, 1, 3, namesOff, sizeof kNames); // SHT_STRTAB
    section(2, 11, 1, blockOff, size);         // SHT_PROGBITS
    return out;
}

// Checks one value that VerQueryValueW handed out of the buffer `b`.
void CheckValue(const Bytes& b, const wchar_t* subBlock, const void* value, UINT length) {
    const std::string what = lw::ToUtf8(subBlock);
    LWFUZZ_CHECK(value, "a found value has a pointer: " + what);
    const BYTE* base = b.data();
    const BYTE* end = base + b.size();
    const auto* at = static_cast<const BYTE*>(value);
    const std::size_t blockEnd = base[0] | (base[1] << 8); // the raw block comes first
    if (at < base || at >= end) {
        // Only an empty text may live elsewhere.
        LWFUZZ_CHECK(length == 0 && *static_cast<const wchar_t*>(value) == L'\0',
                     "a value outside the buffer: " + what);
        return;
    }
    if (at < base + blockEnd) {
        LWFUZZ_CHECK(length <= static_cast<std::size_t>(base + blockEnd - at),
                     "a value runs past its block: " + what);
        return;
    }
    // A text's wide copy, after the block.
    LWFUZZ_CHECK(length >= 1 && length <= static_cast<std::size_t>(end - at) / sizeof(wchar_t),
                 "a text runs past the buffer: " + what);
    const auto* text = reinterpret_cast<const wchar_t*>(at);
    LWFUZZ_CHECK(text[length - 1] == L'\0', "a text without its terminator: " + what);
    LWFUZZ_CHECK(std::wcslen(text) == length - 1, "a text's length is not its own: " + what);
}

bool Query(const Bytes& b, const std::wstring& subBlock, void** value, UINT* length) {
    *value = nullptr;
    *length = 0;
    if (!VerQueryValueW(b.data(), subBlock.c_str(), value, length))
        return false;
    CheckValue(b, subBlock.c_str(), *value, *length);
    return true;
}

// The queries the program makes of its own block, and a few more.
void QueryBlock(const Bytes& b) {
    void* value = nullptr;
    UINT length = 0;
    if (Query(b, L"\\", &value, &length)) {
        LWFUZZ_CHECK(length == sizeof(VS_FIXEDFILEINFO), "the fixed part's size");
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        LWFUZZ_CHECK(fixed->dwSignature == VS_FFI_SIGNATURE, "the fixed part's signature");
    }
    std::vector<DWORD> tables = {0x040904E4, 0x040904B0};
    if (Query(b, L"\\VarFileInfo\\Translation", &value, &length)) {
        const auto* pairs = static_cast<const BYTE*>(value);
        for (UINT i = 0; i + 4 <= length && i < 16; i += 4)
            tables.push_back(static_cast<DWORD>(pairs[i] | pairs[i + 1] << 8) << 16 |
                             static_cast<DWORD>(pairs[i + 2] | pairs[i + 3] << 8));
    }
    static const wchar_t* const kNames[] = {
        L"ProductName", L"LegalCopyright",   L"CompanyName",   L"FileDescription",
        L"FileVersion", L"OriginalFilename", L"ProductVersion"};
    for (DWORD table : tables) {
        for (const wchar_t* name : kNames) {
            CString subBlock;
            subBlock.Format(L"\\StringFileInfo\\%08x\\%s", table, name);
            if (Query(b, subBlock.str(), &value, &length) && length > 0) {
                // As the program takes a text: up to its terminator.
                CString text(static_cast<const wchar_t*>(value));
                (void)text;
            }
        }
    }
    for (const wchar_t* odd : {L"", L"\\\\", L"\\StringFileInfo", L"\\VarFileInfo\\",
                               L"\\stringfileinfo\\040904B0\\", L"\\a\\b\\c\\d\\e\\f\\g\\h\\i"})
        Query(b, odd, &value, &length);
}

bool IsRefusal(DWORD error) {
    return error == ERROR_BAD_FORMAT || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
           error == ERROR_INVALID_DATA;
}

// Reads a file's block as the program reads its own.
Bytes ReadFileBlock(const lwfuzz::fs::path& file) {
    const std::wstring path = lw::FromUtf8(file.string());
    SetLastError(0);
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    LWFUZZ_CHECK(handle == 0, "the handle is 0");
    if (size == 0) {
        LWFUZZ_CHECK(IsRefusal(GetLastError()),
                     "a refusal's error: " + std::to_string(GetLastError()));
        return {};
    }
    Bytes info(size);
    SetLastError(0);
    LWFUZZ_CHECK(!GetFileVersionInfoW(path.c_str(), 0, size - 1, info.data()) &&
                     GetLastError() == ERROR_INSUFFICIENT_BUFFER,
                 "a buffer one byte short");
    LWFUZZ_CHECK(GetFileVersionInfoW(path.c_str(), 0, size, info.data()), "reading the block");
    return info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // In memory.
    SetLastError(0);
    Bytes laid = lw::LayOutVersionInfo(data, size);
    if (laid.empty())
        LWFUZZ_CHECK(GetLastError() == ERROR_INVALID_DATA, "a refused block's error");
    else
        QueryBlock(laid);

    // In a section: the file's word size and byte order vary with the input's length.
    const lwfuzz::fs::path elf = lwfuzz::Scratch() / "section.elf";
    Bytes file = MakeElf(data, size, size % 2 == 0, size % 4 >= 2);
    lwfuzz::WriteBytes(elf, file.data(), file.size());
    Bytes expected = size <= kMaxBlock ? laid : lw::LayOutVersionInfo(data, kMaxBlock);
    Bytes read = ReadFileBlock(elf);
    LWFUZZ_CHECK(read == expected, "the section's block differs from the bytes put there");

    // As a whole file.
    const lwfuzz::fs::path whole = lwfuzz::Scratch() / "whole.bin";
    lwfuzz::WriteBytes(whole, data, size);
    read = ReadFileBlock(whole);
    if (!read.empty())
        QueryBlock(read);
    return 0;
}
