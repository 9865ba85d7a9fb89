/*
 * Makes the inputs of the version tests: a version description, ELF images built in memory, and
 * copies of a small real program with or without a block. MakeElf appends section data straight to
 * the image and sets header fields through Writer, which applies the byte order and shares the
 * same buffer. ProgramWithBlock starts from ProgramWithoutBlock, saves the block beside the copy
 * and has objcopy attach it through Run, with each path passed through Quote. A command that fails
 * is recorded as a test failure and does not stop the caller.
 */
#include "fixture.h"

#include "testsupport.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace vtest {

verblock::VersionInfo ShippedInfo() {
    verblock::VersionInfo info;
    for (int i = 0; i < 4; ++i)
        info.fileVersion[i] = info.productVersion[i] = std::array<std::uint16_t, 4>{1, 4, 0, 0}[i];
    // Must agree with the table key below, which is this pair in hex: language 0409 and code page
    // 1200, or 04b0.
    info.translations = {{0x0409, 1200}};
    info.stringTables = {{u"040904b0",
                          {{u"CompanyName", u"Lumenwright Scripting Project"},
                           {u"FileDescription", u"LWScriptInstaller"},
                           {u"FileVersion", u"1.4.0.0"},
                           {u"InternalName", u"LWScriptInstaller.exe"},
                           {u"LegalCopyright", u"Copyright (C) 2026 Lumenwright Scripting Project"},
                           {u"OriginalFilename", u"LWScriptInstaller.exe"},
                           {u"ProductName", u"Lumenwright Scripts Installer"},
                           {u"ProductVersion", u"1.4.0.0"}}}};
    return info;
}

// Searches for the key as little-endian UTF-16 rather than walking the tree, so it also works on
// blocks whose lengths have been altered.
std::size_t NodeOffset(const Bytes& block, std::u16string_view key) {
    Bytes pattern;
    for (char16_t c : key) {
        pattern.push_back(static_cast<std::uint8_t>(c & 0xFF));
        pattern.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // Including the terminating zero keeps a shorter key from matching the start of a longer one,
    // such as "Product" in "ProductName".
    pattern.push_back(0);
    pattern.push_back(0);
    // Keys start 6 bytes into their structure, on an even offset.
    for (std::size_t at = 6; at + pattern.size() <= block.size(); at += 2)
        if (std::equal(pattern.begin(), pattern.end(), block.begin() + at))
            return at - 6;
    return std::string::npos;
}

// Little-endian. Uses at(), so a position outside the block throws instead of growing it as
// Writer::Put does.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v & 0xFF);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

namespace {

class Writer {
public:
    Writer(Bytes& out, bool bigEndian) : m_out(out), m_big(bigEndian) {}
    void Put(std::size_t at, std::uint64_t v, int bytes) {
        if (m_out.size() < at + bytes)
            m_out.resize(at + bytes);
        for (int i = 0; i < bytes; ++i) {
            // The shift picks which byte of v goes to place i. For 0x0102 in 2 bytes, big-endian
            // shifts by 8 then 0 and stores 01 02; little-endian stores 02 01.
            int shift = m_big ? (bytes - 1 - i) * 8 : i * 8;
            m_out[at + i] = static_cast<std::uint8_t>(v >> shift);
        }
    }

private:
    Bytes& m_out;
    bool m_big;
};

} // namespace

ElfFile MakeElf(const std::vector<std::pair<std::string, Bytes>>& sections, ElfOptions o) {
    ElfFile f;
    Bytes& b = f.bytes;
    Writer w(b, o.bigEndian);
    const std::size_t ehsize = o.is64 ? 64 : 52;
    // Width of the offset and size fields, which is what moves the later fields between the 32-bit
    // and 64-bit layouts.
    const int word = o.is64 ? 8 : 4;
    f.shsize = o.is64 ? 64 : 40;
    b.assign(ehsize, 0);
    const std::uint8_t ident[] = {0x7f,
                                  'E',
                                  'L',
                                  'F',
                                  static_cast<std::uint8_t>(o.is64 ? 2 : 1),
                                  static_cast<std::uint8_t>(o.bigEndian ? 2 : 1),
                                  1};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    w.Put(16, 2, 2); // ET_EXEC
    w.Put(18, o.is64 ? 62 : 3, 2);
    w.Put(20, 1, 4);

    // Section data, then the name table.
    struct Placed {
        std::size_t name, offset, size, type;
    };
    // Entry 0 is the null section ELF requires, so the caller's first section gets index 1. The
    // name table likewise starts with a zero byte, making name offset 0 the empty name.
    std::vector<Placed> placed{{0, 0, 0, 0}};
    Bytes names{0};
    auto addName = [&](const std::string& n) {
        std::size_t at = names.size();
        names.insert(names.end(), n.begin(), n.end());
        names.push_back(0);
        return at;
    };
    for (const auto& [name, data] : sections) {
        placed.push_back({addName(name), b.size(), data.size(), 1}); // SHT_PROGBITS
        b.insert(b.end(), data.begin(), data.end());
    }
    // Added before the table's size is recorded and its bytes are copied, because the name table
    // holds its own name too.
    std::size_t strtabName = addName(".shstrtab");
    f.strtabIndex = placed.size();
    placed.push_back({strtabName, b.size(), names.size(), 3}); // SHT_STRTAB
    b.insert(b.end(), names.begin(), names.end());
    while (b.size() % 8)
        b.push_back(0);

    f.shoff = b.size();
    // Zero-fills the headers, so the fields not set below, such as flags and address, read as 0.
    b.resize(f.shoff + placed.size() * f.shsize, 0);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        std::size_t h = f.shoff + i * f.shsize;
        w.Put(h, placed[i].name, 4);
        w.Put(h + 4, placed[i].type, 4);
        // Comes to 24 in 64-bit files and 16 in 32-bit ones; the size that follows is at 32 or 20.
        w.Put(h + 8 + 2 * word, placed[i].offset, word);
        w.Put(h + 8 + 3 * word, placed[i].size, word);
    }
    w.Put(o.is64 ? 0x28 : 0x20, f.shoff, word);
    // Position of the section header size; the section count follows 2 bytes later and the name
    // table's index 4 bytes later.
    std::size_t counts = o.is64 ? 0x3A : 0x2E;
    w.Put(counts - 6, ehsize, 2); // e_ehsize
    w.Put(counts, f.shsize, 2);
    if (o.extendedNumbering) {
        // A count of 0 and an index of 0xFFFF tell the reader to take the real values from section
        // 0, whose header must therefore be written after the loop above has filled it with zeros.
        w.Put(counts + 2, 0, 2);
        w.Put(counts + 4, 0xFFFF, 2);
        w.Put(f.shoff + 8 + 3 * word, placed.size(), word); // sh_size of section 0
        w.Put(f.shoff + 8 + 4 * word, f.strtabIndex, 4);    // sh_link of section 0
    } else {
        w.Put(counts + 2, placed.size(), 2);
        w.Put(counts + 4, f.strtabIndex, 2);
    }
    return f;
}

void WriteBytes(const fs::path& p, const Bytes& data) {
    lwtest::WriteFile(p, std::string(data.begin(), data.end()));
}

// Inside single quotes the shell leaves other characters alone, so a quote has to close the
// string, add an escaped quote and reopen it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    std::size_t n;
    // Reads to the end before pclose, so a command with much output is not held up by a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
    return out;
}

fs::path ProgramWithoutBlock(const fs::path& dir, const std::string& name) {
    fs::path p = dir / name;
    fs::copy_file(LW_VERSION_TINY, p, fs::copy_options::overwrite_existing);
    return p;
}

fs::path ProgramWithBlock(const fs::path& dir, const std::string& name, const Bytes& block) {
    fs::path p = ProgramWithoutBlock(dir, name);
    fs::path bin = dir / (name + ".bin");
    WriteBytes(bin, block);
    // With a single file operand objcopy rewrites that file in place, so p is both input and
    // result.
    Run(Quote(LW_OBJCOPY) + " --add-section .lwversion=" + Quote(bin.string()) + " " +
        Quote(p.string()));
    return p;
}

} // namespace vtest
