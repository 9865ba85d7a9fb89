// Finding the .lwversion section in ELF files: sound files of each kind, and
// damaged or foreign files refused with the right error and no read out of bounds.
#include "fixture.h"

#include "cstring.h"
#include "errors.h"
#include "testsupport.h"
#include "version.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vtest::Bytes;

namespace {

Bytes Block() {
    return verblock::Build(vtest::ShippedInfo());
}

// The size GetFileVersionInfoSizeW reports and the last error it leaves.
struct SizeResult {
    DWORD size;
    DWORD error;
};
SizeResult SizeOf(const fs::path& p) {
    // Clears any error left by an earlier call, so the value read at the end belongs to this one;
    // EveryTruncationIsRefused needs that when it demands a non-zero error.
    SetLastError(0);
    // Starts non-zero, so the check below proves that the call itself stored 0.
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeW(lw::FromUtf8(p.string()).c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    return {size, GetLastError()};
}

// Asks for the size, then the data, then one string of table 040904b0. Each step that fails
// returns its own text beginning with '<', which shows where it stopped and lets the
// scrambled-header test tell a refusal from a wrong name.
std::wstring ProductNameOf(const fs::path& p) {
    std::wstring path = lw::FromUtf8(p.string());
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (size == 0)
        return L"<no size>";
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data()))
        return L"<no info>";
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductName", &value, &length))
        return L"<no name>";
    // The pointer leads into info, which is destroyed on return; building the wstring result
    // copies the text before that.
    return static_cast<const wchar_t*>(value);
}

TEST(ElfSection, FoundInEveryElfKind) {
    lwtest::TempDir dir;
    struct Case {
        const char* name;
        vtest::ElfOptions options;
    } cases[] = {
        {"64-bit little-endian", {true, false, false}},
        {"64-bit big-endian", {true, true, false}},
        {"32-bit little-endian", {false, false, false}},
        {"32-bit big-endian", {false, true, false}},
        {"extended section numbering", {true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Other sections around it, one with a name that only starts like it.
        auto elf = vtest::MakeElf({{".text", Bytes(40, 0x90)},
                                   {".lwversionx", Bytes(12, 1)},
                                   {".lwversion", Block()},
                                   {".data", Bytes(8, 2)}},
                                  c.options);
        fs::path p = dir.path() / "file";
        vtest::WriteBytes(p, elf.bytes);
        EXPECT_EQ(ProductNameOf(p), L"Lumenwright Scripts Installer");
    }
}

TEST(ElfSection, ObjcopyAddedSectionOfARealProgram) {
    lwtest::TempDir dir;
    fs::path p = vtest::ProgramWithBlock(dir.path(), "prog", Block());
    EXPECT_EQ(ProductNameOf(p), L"Lumenwright Scripts Installer");
    // The program still runs.
    vtest::Run(vtest::Quote(p.string()));
}

TEST(ElfSection, FilesWithoutABlock) {
    lwtest::TempDir dir;
    fs::path program = vtest::ProgramWithoutBlock(dir.path(), "plain");
    fs::path text = dir.path() / "text";
    // These are 66 bytes, more than the 64 of a 64-bit header, so the refusal must come from the
    // content and not from the length.
    lwtest::WriteFile(text, "just some text, long enough to hold an ELF header's worth of bytes");
    fs::path empty = dir.path() / "empty";
    lwtest::WriteFile(empty, "");
    fs::path noSections = dir.path() / "nosections";
    auto elf = vtest::MakeElf({{".lwversion", Block()}});
    // The header kept here still counts 3 sections (null section, .lwversion, name table), so the
    // zero offset written next is what says there are no section headers.
    Bytes headerOnly(elf.bytes.begin(), elf.bytes.begin() + 64);
    std::fill(headerOnly.begin() + 0x28, headerOnly.begin() + 0x30, 0); // e_shoff 0
    vtest::WriteBytes(noSections, headerOnly);

    // A valid ELF file that lacks the section gives ERROR_RESOURCE_TYPE_NOT_FOUND; content that is
    // not ELF, and a folder, give ERROR_BAD_FORMAT. A missing parent folder gives the same error
    // as a missing file.
    struct Case {
        const char* name;
        fs::path path;
        DWORD error;
    } cases[] = {
        {"program without the section", program, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"ELF file without section headers", noSections, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"text file", text, ERROR_BAD_FORMAT},
        {"empty file", empty, ERROR_BAD_FORMAT},
        {"folder", dir.path(), ERROR_BAD_FORMAT},
        {"missing file", dir.path() / "missing", ERROR_FILE_NOT_FOUND},
        {"missing folder", dir.path() / "missing" / "file", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SizeResult r = SizeOf(c.path);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.error, c.error);
        EXPECT_NE(lw::SystemMessageText(r.error), nullptr); // the error can be shown
    }
}

// Damage to one field of a sound 64-bit file, and the error it must give.
TEST(ElfSection, DamagedFilesAreRefused) {
    const auto sound = vtest::MakeElf({{".text", Bytes(16, 0x90)}, {".lwversion", Block()}});
    // Index 0 is the null section MakeElf adds and .text is 1, so a section inserted before
    // .lwversion above would shift this number.
    const std::size_t section = 2; // .lwversion
    // Writes the low n bytes of v in little-endian order, matching the default ElfOptions of the
    // sound file: 0xFFFE in 2 bytes becomes FE FF.
    auto put = [](Bytes& b, std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The wrapping cases catch bounds checks done by plain addition. An offset of 2^64-9 plus four
    // headers of 64 bytes gives 247, and .lwversion at offset 80 with size 2^64-1 ends at 79; both
    // sums seem to lie inside the file.
    struct Case {
        const char* name;
        // Position in the file. Plain numbers are fields of the 64-bit ELF header; within a
        // section header, 0 is the name, 4 the type, 24 the data offset and 32 the size.
        std::size_t at;
        std::uint64_t value;
        int bytes;
        // ERROR_INVALID_DATA concerns the block, not the ELF structure: a section size of 100 is
        // still within the file, but the block no longer fits in it.
        DWORD error;
    } cases[] = {
        {"bad magic", 1, 'e', 1, ERROR_BAD_FORMAT},
        {"unknown class", 4, 3, 1, ERROR_BAD_FORMAT},
        {"unknown byte order", 5, 0, 1, ERROR_BAD_FORMAT},
        {"unknown ELF version", 6, 2, 1, ERROR_BAD_FORMAT},
        {"section headers past the end", 0x28, sound.bytes.size(), 8, ERROR_BAD_FORMAT},
        {"section headers offset wraps", 0x28, ~std::uint64_t{0} - 8, 8, ERROR_BAD_FORMAT},
        {"section header too small", 0x3A, 20, 2, ERROR_BAD_FORMAT},
        {"more sections than the file holds", 0x3C, 0xFFFE, 2, ERROR_BAD_FORMAT},
        {"name table index past the sections", 0x3E, 40, 2, ERROR_BAD_FORMAT},
        {"name table past the end", sound.FieldOfSection(sound.strtabIndex, 24), 1u << 30, 8,
         ERROR_BAD_FORMAT},
        {"name table size huge", sound.FieldOfSection(sound.strtabIndex, 32), ~std::uint64_t{0} / 2,
         8, ERROR_BAD_FORMAT},
        {"section data past the end", sound.FieldOfSection(section, 24), 1u << 30, 8,
         ERROR_BAD_FORMAT},
        {"section size wraps", sound.FieldOfSection(section, 32), ~std::uint64_t{0}, 8,
         ERROR_BAD_FORMAT},
        {"section without data (NOBITS)", sound.FieldOfSection(section, 4), 8, 4, ERROR_BAD_FORMAT},
        {"section name outside the name table", sound.FieldOfSection(section, 0), 0x7FFFFFFF, 4,
         ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"no name table", 0x3E, 0, 2, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"section cut short of its block", sound.FieldOfSection(section, 32), 100, 8,
         ERROR_INVALID_DATA},
    };
    lwtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the sound bytes again, so the damage of one case does not carry over into
        // the next.
        Bytes b = sound.bytes;
        put(b, c.at, c.value, c.bytes);
        fs::path p = dir.path() / c.name;
        vtest::WriteBytes(p, b);
        SizeResult r = SizeOf(p);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.error, c.error);
    }
}

// Every cut of the file short of its end loses the section headers or the block.
TEST(ElfSection, EveryTruncationIsRefused) {
    const auto elf = vtest::MakeElf({{".lwversion", Block()}});
    lwtest::TempDir dir;
    // The section headers come last, so even the longest cut, one byte short, loses part of the
    // name table's header.
    for (std::size_t n = 0; n < elf.bytes.size(); ++n) {
        fs::path cut = dir.path() / ("cut" + std::to_string(n));
        vtest::WriteBytes(cut, Bytes(elf.bytes.begin(), elf.bytes.begin() + n));
        SizeResult r = SizeOf(cut);
        ASSERT_EQ(r.size, 0u) << "cut at " << n;
        ASSERT_NE(r.error, 0u) << "cut at " << n;
    }
    fs::path whole = dir.path() / "whole";
    // The uncut file must be accepted, or the refusals above would prove nothing about the cuts.
    vtest::WriteBytes(whole, elf.bytes);
    EXPECT_GT(SizeOf(whole).size, 0u);
}

// Every byte of the headers set to values that tend to break parsers: the reader
// either finds a block or refuses the file; the sanitizer build sees every read.
TEST(ElfSection, ScrambledHeadersNeverReadOutOfBounds) {
    const auto elf = vtest::MakeElf({{".text", Bytes(16, 0x90)}, {".lwversion", Block()}});
    // Positions to overwrite: 64 bytes of ELF header and four section headers of 64 bytes, 320
    // together. With five values each that makes 1600 files; section data and name table stay as
    // they are.
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 64; ++i)
        offsets.push_back(i);
    for (std::size_t i = elf.shoff; i < elf.bytes.size(); ++i)
        offsets.push_back(i);
    lwtest::TempDir dir;
    int n = 0;
    for (std::size_t at : offsets)
        for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            Bytes b = elf.bytes;
            b[at] = v;
            // A new file each time: truncating one in place is slow on some file systems.
            fs::path p = dir.path() / ("scrambled" + std::to_string(n++));
            vtest::WriteBytes(p, b);
            std::wstring name = ProductNameOf(p);
            // Finding the block is allowed too, since the new value may equal the old byte or land
            // in a field the lookup does not need. A different or empty name fails.
            EXPECT_TRUE(name == L"Lumenwright Scripts Installer" || name[0] == L'<')
                << "byte " << at << " = " << int(v);
        }
}

} // namespace
