// The Scripts page's registry helper on the real registry: what it reads back from
// values that other programs may have written in any shape.
#include "pages/PageScripts.h"

#include "registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each test works on a fresh key under the current user, opened for reading and writing, and both
// the key and its values are gone afterwards.
class RegistryHelper : public testing::Test {
protected:
    void SetUp() override {
        // Clears what an interrupted run left. The result is ignored because the key is normally
        // absent.
        RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | KEY_WRITE, nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(m_key);
        RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    }
    // The size is in bytes and is stored as given, which lets a test write a string without its
    // terminator.
    void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
    }
    static constexpr wchar_t kKey[] = L"Software\\LWScriptInstallerTests\\Helper";
    HKEY m_key = nullptr;
};

TEST_F(RegistryHelper, ReadsStringsInEveryShapeAndNothingElse) {
    const std::wstring script = L"\"Tool\",\"C:\\LWScript\\Tool.js\"";
    // The text has 28 characters: 58 bytes with the terminator here, 56 without it in the next
    // value. Both must read back the same.
    Set(L"Terminated", REG_SZ, script.c_str(), static_cast<DWORD>((script.size() + 1) * 2));
    Set(L"Unterminated", REG_SZ, script.c_str(), static_cast<DWORD>(script.size() * 2));
    // Six characters and the terminator make 14 bytes. The variable is expected back by name, not
    // expanded.
    Set(L"Expand", REG_EXPAND_SZ, L"%TEMP%", 14);
    Set(L"Empty", REG_SZ, L"", 2);
    const DWORD number = 7;
    Set(L"Number", REG_DWORD, &number, sizeof number);

    struct Case {
        const wchar_t* name;
        std::wstring want;
    };
    const Case cases[] = {
        {L"Terminated", script}, {L"Unterminated", script}, {L"Expand", L"%TEMP%"},
        {L"Empty", L""},         {L"Number", L""},          {L"Missing", L""},
    };
    // An empty string, a number and a missing value all come back as empty text, so a caller
    // cannot tell them apart by the result.
    for (const Case& c : cases)
        EXPECT_EQ(ReadStringValue(m_key, c.name).str(), c.want) << lw::ToUtf8(c.name);
}

TEST_F(RegistryHelper, ValueNamesCompareWithoutCase) {
    // Four bytes are the letter and its terminator.
    Set(L"Script1", REG_SZ, L"x", 4);
    EXPECT_EQ(ReadStringValue(m_key, L"SCRIPT1"), L"x");
}

} // namespace
