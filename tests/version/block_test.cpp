// Queries on version blocks: the values a sound block gives, wide copies of its
// UTF-16 texts, and malformed blocks whose queries fail without reading outside.
#include "fixture.h"

#include "cstring.h"
#include "testsupport.h"
#include "version.h"

#include <cstring>
#include <cwchar>
#include <functional>
#include <gtest/gtest.h>

using vtest::Bytes;

namespace {

// One query's result. `value` points into the buffer that was asked, so a Query must not outlive
// its vector.
struct Query {
    BOOL ok;
    const void* value;
    UINT length;
};

Query Ask(const std::vector<BYTE>& info, const wchar_t* subBlock) {
    Query q{FALSE, nullptr, 0};
    // Starts as a non-null dummy, so a nullptr seen after a failed query proves that the call
    // itself cleared the pointer.
    LPVOID value = reinterpret_cast<LPVOID>(1);
    q.ok = VerQueryValueW(info.data(), subBlock, &value, &q.length);
    q.value = value;
    return q;
}

std::wstring Text(const Query& q) {
    // Reads up to the terminator and ignores q.length, which the tests check separately.
    // "<failed>" keeps a failed query apart from an empty text.
    return q.ok && q.value ? std::wstring(static_cast<const wchar_t*>(q.value)) : L"<failed>";
}

// Turns a raw block into the buffer that queries work on. A refused block gives an empty vector,
// so callers check for that before they ask.
std::vector<BYTE> LayOut(const Bytes& raw) {
    return lw::LayOutVersionInfo(raw.data(), raw.size());
}

TEST(VersionBlock, SoundBlockAnswersEveryQuery) {
    verblock::VersionInfo v = vtest::ShippedInfo();
    // Only the last two parts of the file version change: 3 and 9 pack into 0x00030009 below,
    // while the product version's low half stays 0. A mix-up of the two versions would show.
    v.fileVersion[2] = 3;
    v.fileVersion[3] = 9;
    v.fileFlags = VS_FF_DEBUG;
    std::vector<BYTE> info = LayOut(verblock::Build(v));
    ASSERT_FALSE(info.empty());

    Query fixed = Ask(info, L"\\");
    ASSERT_TRUE(fixed.ok);
    ASSERT_EQ(fixed.length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO f;
    // Copied out rather than read through a cast pointer, so the test does not rely on the
    // alignment of the value.
    std::memcpy(&f, fixed.value, sizeof f);
    EXPECT_EQ(f.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(f.dwStrucVersion, 0x00010000u);
    EXPECT_EQ(f.dwFileVersionMS, 0x00010004u);
    EXPECT_EQ(f.dwFileVersionLS, 0x00030009u);
    EXPECT_EQ(f.dwProductVersionMS, 0x00010004u);
    EXPECT_EQ(f.dwProductVersionLS, 0u);
    EXPECT_EQ(f.dwFileFlags, VS_FF_DEBUG);

    Query translation = Ask(info, L"\\VarFileInfo\\Translation");
    ASSERT_TRUE(translation.ok);
    ASSERT_EQ(translation.length, 4u);
    // Language 0x0409 and code page 1200, which is 0x04b0: together they spell the table name
    // 040904b0 used in the queries below.
    WORD pair[2];
    std::memcpy(pair, translation.value, sizeof pair);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 1200);

    // Keys match without regard to case, but only as a whole: a shortened name, a longer one,
    // another table or a path going on below a string must all fail instead of falling back to
    // something near.
    struct Case {
        const wchar_t* subBlock;
        const wchar_t* text; // nullptr: the query fails
    } cases[] = {
        {L"\\StringFileInfo\\040904b0\\ProductName", L"Lumenwright Scripts Installer"},
        {L"\\StringFileInfo\\040904b0\\LegalCopyright",
         L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {L"\\StringFileInfo\\040904b0\\OriginalFilename", L"LWScriptInstaller.exe"},
        {L"\\stringfileinfo\\040904B0\\PRODUCTNAME", L"Lumenwright Scripts Installer"},
        {L"\\StringFileInfo\\040904e4\\ProductName", nullptr},
        {L"\\StringFileInfo\\040904b0\\ProductNam", nullptr},
        {L"\\StringFileInfo\\040904b0\\ProductName\\More", nullptr},
        {L"\\VarFileInfo\\Translations", nullptr},
        {L"\\Nothing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lw::ToUtf8(c.subBlock));
        Query q = Ask(info, c.subBlock);
        if (!c.text) {
            EXPECT_FALSE(q.ok);
            EXPECT_EQ(q.value, nullptr);
            continue;
        }
        EXPECT_EQ(Text(q), c.text);
        // "LWScriptInstaller.exe" has 21 characters, so its length is 22.
        EXPECT_EQ(q.length, std::wcslen(c.text) + 1); // characters with the terminator
    }
}

// The block stores UTF-16; callers get 32-bit wide strings with lengths counted
// in those characters.
TEST(VersionBlock, TextsComeBackAsWideStrings) {
    // The emoji takes two UTF-16 units but one wide character: "Face \U0001F600!" is stored in 8
    // units and comes back as 7 characters, length 8 with the terminator. A lone surrogate has no
    // partner to join and must pass through unchanged.
    struct Case {
        const char* name;
        std::u16string stored;
        std::wstring expected;
    } cases[] = {
        {"accented letters", u"Lum\u00e9nwright \u00a9", L"Lum\u00e9nwright \u00a9"},
        {"character outside the BMP", u"Face \U0001F600!", L"Face \U0001F600!"},
        {"lone surrogate, kept as stored", u"a\xD800z", L"a\xD800z"},
        {"empty text", u"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        verblock::VersionInfo v = vtest::ShippedInfo();
        // The second string checks that the parser still finds the next structure after each kind
        // of text, the empty one included.
        v.stringTables[0].strings = {{u"ProductName", c.stored}, {u"Comments", u"after"}};
        std::vector<BYTE> info = LayOut(verblock::Build(v));
        Query q = Ask(info, L"\\StringFileInfo\\040904b0\\ProductName");
        EXPECT_EQ(Text(q), c.expected);
        // Even the empty text counts its terminator, giving 1; a string with no value at all gives
        // 0, as the next test shows.
        EXPECT_EQ(q.length, c.expected.size() + 1);
        EXPECT_EQ(Text(Ask(info, L"\\StringFileInfo\\040904b0\\Comments")), L"after");
    }
}

TEST(VersionBlock, StringWithoutValueIsEmpty) {
    Bytes raw = verblock::Build(vtest::ShippedInfo());
    std::size_t at = vtest::NodeOffset(raw, u"ProductName");
    // The text's bytes stay in place after the key, so an answer of "" shows that the length field
    // decides and not what lies there.
    vtest::Put16(raw, at + 2, 0); // wValueLength: no value at all
    std::vector<BYTE> info = LayOut(raw);
    Query q = Ask(info, L"\\StringFileInfo\\040904b0\\ProductName");
    EXPECT_TRUE(q.ok);
    EXPECT_EQ(Text(q), L"");
    EXPECT_EQ(q.length, 0u);
}

TEST(VersionBlock, GetFileVersionInfoNeedsTheWholeSize) {
    lwtest::TempDir dir;
    std::filesystem::path p =
        vtest::ProgramWithBlock(dir.path(), "prog", verblock::Build(vtest::ShippedInfo()));
    std::wstring path = lw::FromUtf8(p.string());
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    // 8 spare bytes past the size, all filled with 0xCC, so that a write beyond the size given to
    // the call can be seen.
    std::vector<BYTE> info(size + 8, 0xCC);

    // Cleared so that an error left by an earlier call cannot satisfy the check below.
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size - 1, info.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size, nullptr));

    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    EXPECT_EQ(info[size], 0xCC); // nothing written past the size asked for
    EXPECT_EQ(Text(Ask(info, L"\\StringFileInfo\\040904b0\\ProductName")),
              L"Lumenwright Scripts Installer");
}

// One damage each to a sound block. `query` must fail; other queries may work.
TEST(VersionBlock, MalformedStructuresFailTheirQuery) {
    // The offsets are measured once on the sound block. They hold for each damaged copy because
    // the damages overwrite bytes in place and never change the block's size.
    const Bytes sound = verblock::Build(vtest::ShippedInfo());
    const std::size_t name = vtest::NodeOffset(sound, u"ProductName");
    const std::size_t table = vtest::NodeOffset(sound, u"040904b0");
    const std::size_t var = vtest::NodeOffset(sound, u"Translation");
    const wchar_t* kName = L"\\StringFileInfo\\040904b0\\ProductName";
    const wchar_t* kTranslation = L"\\VarFileInfo\\Translation";
    // Structures start with three 16-bit fields: length at +0, value length at +2, type at +4, and
    // the key follows at +6. The odd table length, name - table + 7, ends one byte into the key of
    // ProductName. In the root, 6 header bytes and the 32 of its key make 38, padded to 40, so
    // byte 40 is the first of the fixed part's signature.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const wchar_t* query;
    } cases[] = {
        {"string longer than its table", [&](Bytes& b) { vtest::Put16(b, name, 0x7000); }, kName},
        {"string shorter than its header", [&](Bytes& b) { vtest::Put16(b, name, 4); }, kName},
        {"string value longer than the string", [&](Bytes& b) { vtest::Put16(b, name + 2, 200); },
         kName},
        {"string value without terminator",
         [&](Bytes& b) {
             // 6 header bytes and 12 units of 2 bytes make 30, padded to 32.
             std::size_t v = name + 32; // after the header, "ProductName\0" and padding
             // The low byte of the value length is enough here: "Lumenwright Scripts Installer" is
             // 29 characters, 30 units with the terminator. The write below then hits the last
             // unit, at v + 58.
             std::size_t units = b[name + 2];
             vtest::Put16(b, v + 2 * (units - 1), u'!');
         },
         kName},
        {"key without terminator",
         [&](Bytes& b) {
             // Fill the key and what follows it up to the structure's end.
             std::size_t end = name + (b[name] | (b[name + 1] << 8));
             // Starts at the key, 6 bytes in, and overwrites the value too, so no zero unit is
             // left for a key search to stop at inside the structure.
             for (std::size_t i = name + 6; i < end; i += 2)
                 vtest::Put16(b, i, u'x');
         },
         kName},
        {"unknown structure type", [&](Bytes& b) { vtest::Put16(b, name + 4, 2); }, kName},
        {"table with zero length", [&](Bytes& b) { vtest::Put16(b, table, 0); }, kName},
        {"table of odd length ending inside a string",
         [&](Bytes& b) { vtest::Put16(b, table, static_cast<std::uint16_t>(name - table + 7)); },
         kName},
        {"translation longer than its structure", [&](Bytes& b) { vtest::Put16(b, var + 2, 40); },
         kTranslation},
        {"fixed part too short", [&](Bytes& b) { vtest::Put16(b, 2, 20); }, L"\\"},
        {"fixed part unsigned", [&](Bytes& b) { b[40] ^= 0xFF; }, L"\\"},
        {"fixed part as text", [&](Bytes& b) { vtest::Put16(b, 4, 1); }, L"\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so damages do not add up.
        Bytes raw = sound;
        c.damage(raw);
        std::vector<BYTE> info = LayOut(raw);
        // The root is intact enough for the layout to accept the block; the damage must show in
        // the query alone.
        ASSERT_FALSE(info.empty());
        Query q = Ask(info, c.query);
        EXPECT_FALSE(q.ok);
        EXPECT_EQ(q.value, nullptr);
    }
}

TEST(VersionBlock, BrokenRootIsRefused) {
    const Bytes sound = verblock::Build(vtest::ShippedInfo());
    struct Case {
        const char* name;
        Bytes raw;
    } cases[] = {
        {"nothing", {}},
        {"shorter than a header", Bytes(sound.begin(), sound.begin() + 5)},
        {"cut short of its length", Bytes(sound.begin(), sound.end() - 1)},
        {"zero length",
         [&] {
             Bytes b = sound;
             vtest::Put16(b, 0, 0);
             return b;
         }()},
        {"another key",
         [&] {
             Bytes b = sound;
             // The first byte of the root's key, right after the 6-byte header.
             b[6] = 'W';
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_TRUE(LayOut(c.raw).empty());
        // The error code matters as well as the empty result: callers can tell bad data from other
        // failures.
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
    // Bytes after the root's length (section padding) are not part of the block.
    Bytes padded = sound;
    // 13 extra bytes, an odd count filled with non-zero values, so that reading them as structures
    // would not go unnoticed.
    padded.resize(sound.size() + 13, 0xEE);
    std::vector<BYTE> info = LayOut(padded);
    EXPECT_EQ(Text(Ask(info, L"\\StringFileInfo\\040904b0\\ProductName")),
              L"Lumenwright Scripts Installer");
}

// Every byte of the block set to values that tend to break parsers, and every
// query asked: answers stay inside the buffer and strings are terminated where
// their length says. The sanitizer build checks every read.
TEST(VersionBlock, ScrambledBlocksNeverReadOutOfBounds) {
    const Bytes sound = verblock::Build(vtest::ShippedInfo());
    const wchar_t* queries[] = {L"\\",
                                L"\\VarFileInfo\\Translation",
                                L"\\StringFileInfo\\040904b0\\ProductName",
                                L"\\StringFileInfo\\040904b0\\LegalCopyright",
                                L"\\StringFileInfo\\040904b0\\ProductVersion",
                                L"\\StringFileInfo\\040904b0",
                                L"\\StringFileInfo"};
    // One byte is changed at a time, with five values each, so a block of n bytes gives 5 * n
    // variants. `at` is printed on failure to find the byte again.
    for (std::size_t at = 0; at < sound.size(); ++at)
        for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            Bytes raw = sound;
            raw[at] = v;
            std::vector<BYTE> info = LayOut(raw);
            // The damage broke the root, so there is nothing to query.
            if (info.empty())
                continue;
            // Raw values lie in the block; wide copies of texts in the area after it.
            const BYTE* begin = info.data();
            const BYTE* end = begin + info.size();
            // The root's length, low byte first, rounded up to a multiple of 8: a length of 852
            // would put the area at 856. It is read from the laid-out buffer, since the damage may
            // have changed it.
            const BYTE* area = begin + ((info[0] | (info[1] << 8)) + 7) / 8 * 8;
            for (const wchar_t* sub : queries) {
                Query q = Ask(info, sub);
                // A failed query has no value to check, and one of length 0 has no last character
                // to look at.
                if (!q.ok || q.length == 0)
                    continue;
                auto* p = static_cast<const BYTE*>(q.value);
                // Raw values count their length in bytes, so this bounds them fully. For wide
                // texts it is only a first test, as their length counts characters.
                ASSERT_TRUE(p >= begin && p + q.length <= end) << at;
                // Pointers into the area are wide texts: the bound is taken again with the
                // character size, and only then is the last character read.
                if (p >= area) {
                    ASSERT_LE(p + q.length * sizeof(wchar_t), end) << at;
                    ASSERT_EQ(static_cast<const wchar_t*>(q.value)[q.length - 1], L'\0') << at;
                }
            }
        }
}

} // namespace
