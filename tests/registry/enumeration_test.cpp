// Enumeration by index while the key changes: each call must give what is at that
// index now, whichever handle or process changed the key, also when the handle walked
// the key a moment before. The suite keeps its own list of the names in the order of
// first writing and checks every call against it.
#include "child.h"
#include "helpers.h"

#include "cstring.h"
#include "registry.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

using namespace regtest;

namespace {

// The key that kScriptsKey names, written as the command line takes it. The two must stay in step,
// or the tool steps would change a key that the handles do not look at.
constexpr const char* kToolKey = "HKCU\\Software\\Velmora\\Lumenwright\\Scripts";

enum class Op {
    Enum,       // at `index` through `handle`, checked against the list
    EnumSmall,  // the same with a one-character buffer: ERROR_MORE_DATA, or past the end
    Set,        // write `name` through `handle` (a value, or create a subkey)
    Delete,     // delete `name` through `handle`
    ToolSet,    // the same, by another process (lwreg)
    ToolDelete, //
    Clear,      // RegDeleteTreeW of the key's contents through `handle`
};

// Handles on the one key: 0 made from the root, 1 opened from handle 0 (so it shares
// its connection), 2 opened from the root on its own.
struct Step {
    Op op;
    // Picks one of the test's three handles, so it must be 0 to 2, even in the Tool steps, which
    // then make no use of the handle.
    int handle = 0;
    DWORD index = 0;
    // Null for Enum, EnumSmall and Clear. The write and delete steps need a name, since they also
    // look it up in the list.
    const wchar_t* name = nullptr;
};

// A case starts from the names S0 to S4, so its steps can be read without knowing the cases before
// it.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

Step E(int handle, DWORD index) {
    return {Op::Enum, handle, index};
}

// An index means the place in the list as the earlier steps left it. With S0 deleted, the list is
// S1, S2, S3, S4, so E(0, 2) expects S3, E(0, 3) expects S4 and E(0, 4) is past the end. A delete
// step must name something still in the list.
const Case kCases[] = {
    {"forward walk past the end", {E(0, 0), E(0, 1), E(0, 2), E(0, 3), E(0, 4), E(0, 5), E(0, 6)}},
    {"the same index again after ERROR_MORE_DATA",
     {{Op::EnumSmall, 0, 0}, E(0, 0), {Op::EnumSmall, 0, 1}, E(0, 1), E(0, 2), E(0, 2)}},
    {"indexes out of order", {E(0, 3), E(0, 1), E(0, 2), E(0, 0), E(0, 4), E(0, 2), E(0, 5)}},
    {"a name behind the cursor deleted through the same handle",
     {E(0, 0), E(0, 1), E(0, 2), {Op::Delete, 0, 0, L"S0"}, E(0, 2), E(0, 3), E(0, 4)}},
    {"a name ahead deleted through a handle on the same connection",
     {E(0, 0), E(0, 1), {Op::Delete, 1, 0, L"S2"}, E(0, 2), E(0, 3), E(0, 4)}},
    {"names added through a handle of its own while walking",
     {E(0, 0),
      E(0, 1),
      E(0, 2),
      E(0, 3),
      E(0, 4),
      E(0, 5),
      {Op::Set, 2, 0, L"S5"},
      E(0, 5),
      {Op::Set, 2, 0, L"S6"},
      E(0, 6),
      E(0, 7)}},
    {"another process deletes in another case, then adds",
     {E(0, 0),
      E(0, 1),
      {Op::ToolDelete, 0, 0, L"s0"},
      E(0, 1),
      E(0, 2),
      {Op::ToolSet, 0, 0, L"New"},
      E(0, 3),
      E(0, 4),
      E(0, 5)}},
    {"rewriting a name in another case keeps its place and first spelling",
     {E(0, 0),
      E(0, 1),
      {Op::Set, 2, 0, L"s1"},
      E(0, 1),
      E(0, 2),
      {Op::Set, 0, 0, L"S0"},
      E(0, 0),
      E(0, 1),
      {Op::Delete, 2, 0, L"s1"},
      E(0, 1)}},
    {"two handles on one connection and one apart walk side by side",
     {E(0, 0),
      E(1, 0),
      E(0, 1),
      E(1, 1),
      E(2, 0),
      E(0, 2),
      E(1, 2),
      E(2, 1),
      E(2, 2),
      {Op::Delete, 1, 0, L"S1"},
      E(0, 2),
      E(1, 2),
      E(2, 2)}},
    {"the key emptied under a walk", {E(0, 0), E(0, 1), {Op::Clear, 2}, E(0, 2), E(0, 0)}},
};

// Passing both ends of `b` makes the lengths count as well, so "S1" equals "s1" but not "S10".
bool SameName(const std::wstring& a, const std::wstring& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// Runs every case twice: on the key's values and on its subkeys.
class Enumeration : public ::testing::TestWithParam<bool> {
protected:
    bool values() const { return GetParam(); }

    // `length` carries the room in characters on the way in and the name's length on the way out,
    // for both kinds of name.
    LSTATUS EnumAt(HKEY h, DWORD index, wchar_t* name, DWORD* length) {
        return values() ? RegEnumValueW(h, index, name, length, nullptr, nullptr, nullptr, nullptr)
                        : RegEnumKeyExW(h, index, name, length, nullptr, nullptr, nullptr, nullptr);
    }
    // Succeeds for a name that exists too: a value is overwritten and a subkey is opened, so a
    // step may repeat a name in either run.
    LSTATUS Set(HKEY h, const wchar_t* name) {
        if (values())
            return SetText(h, name, L"x");
        // Closes the subkey's handle on return; the steps work through the parent key.
        Key sub;
        return RegCreateKeyExW(h, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr,
                               sub.out(), nullptr);
    }
    LSTATUS Delete(HKEY h, const wchar_t* name) {
        return values() ? RegDeleteValueW(h, name) : RegDeleteTreeW(h, name);
    }
    // For a value "New" the arguments after the program are: add, the key, /v New, /d x, /f. For a
    // subkey they are: add, the key with \New appended, /f. The exit code is -1 when the tool did
    // not exit normally.
    int Tool(bool add, const wchar_t* name) {
        std::string n = lw::ToUtf8(name);
        std::vector<std::string> args = {LWREG_PATH, add ? "add" : "delete"};
        if (values()) {
            args.insert(args.end(), {kToolKey, "/v", n});
            if (add)
                args.insert(args.end(), {"/d", "x"});
        } else {
            args.push_back(std::string(kToolKey) + "\\" + n);
        }
        args.push_back("/f");
        return RunChild(args).exitCode;
    }

    lwtest::UserHome home;
};

// Each change to the store is repeated on `order` once it has succeeded. A failed change ends the
// test, because the list would no longer match; a wrong enumeration is reported and the walk goes
// on.
TEST_P(Enumeration, EachCallGivesWhatIsAtItsIndexNow) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Key handles[3];
        ASSERT_EQ(CreateKey(kScriptsKey, &handles[0]), ERROR_SUCCESS);
        // A null subkey opens the key of handle 0 again. Handle 0 must come first, as it creates
        // the key that the other two open.
        ASSERT_EQ(RegOpenKeyExW(handles[0], nullptr, 0, KEY_ALL_ACCESS, handles[1].out()),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_ALL_ACCESS, handles[2].out()),
            ERROR_SUCCESS);
        // The cases share one home, so the names left by the last case go first. With a null
        // subkey the key itself stays, and the three handles remain usable.
        ASSERT_EQ(RegDeleteTreeW(handles[0], nullptr), ERROR_SUCCESS);
        std::vector<std::wstring> order;
        for (const wchar_t* name : {L"S0", L"S1", L"S2", L"S3", L"S4"}) {
            ASSERT_EQ(Set(handles[0], name), ERROR_SUCCESS);
            order.push_back(name);
        }
        // Holds the list by reference and so searches it as it is at the time of the call.
        auto find = [&order](const wchar_t* name) {
            return std::find_if(order.begin(), order.end(),
                                [name](const std::wstring& n) { return SameName(n, name); });
        };

        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            HKEY h = handles[s.handle];
            switch (s.op) {
            case Op::Enum:
            case Op::EnumSmall: {
                wchar_t name[32] = {};
                // Names in the cases have two characters or more, so a room of 1 is too small for
                // any of them.
                DWORD length = s.op == Op::EnumSmall ? 1 : 32;
                LSTATUS rc = EnumAt(h, s.index, name, &length);
                // Tested before the small buffer: past the end the answer is ERROR_NO_MORE_ITEMS,
                // whatever the room.
                if (s.index >= order.size()) {
                    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS) << "index " << s.index;
                } else if (s.op == Op::EnumSmall) {
                    EXPECT_EQ(rc, ERROR_MORE_DATA);
                    // The call must report the length it needs, without a terminator: 2 for "S0".
                    EXPECT_EQ(length, order[s.index].size());
                } else {
                    EXPECT_EQ(rc, ERROR_SUCCESS);
                    // Compared exactly, not with SameName, so a changed spelling fails as well.
                    EXPECT_EQ(std::wstring(name, length), order[s.index]) << "index " << s.index;
                }
                break;
            }
            case Op::Set:
            case Op::ToolSet:
                if (s.op == Op::Set)
                    ASSERT_EQ(Set(h, s.name), ERROR_SUCCESS);
                else
                    ASSERT_EQ(Tool(true, s.name), 0);
                // A name that is there in any case keeps its entry: writing "s1" leaves "S1" at
                // index 1.
                if (find(s.name) == order.end())
                    order.push_back(s.name);
                break;
            case Op::Delete:
            case Op::ToolDelete:
                if (s.op == Op::Delete)
                    ASSERT_EQ(Delete(h, s.name), ERROR_SUCCESS);
                else
                    ASSERT_EQ(Tool(false, s.name), 0);
                // Needs a name that is in the list, as erasing the end position is undefined.
                order.erase(find(s.name));
                break;
            case Op::Clear:
                ASSERT_EQ(RegDeleteTreeW(h, nullptr), ERROR_SUCCESS);
                order.clear();
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, Enumeration, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Values" : "Subkeys"; });

} // namespace
