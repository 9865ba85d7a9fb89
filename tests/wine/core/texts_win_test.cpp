// The fatal-error box's text on Windows: the system's words wherever FormatMessageW
// has them, the platform layer's where Wine has none, never a bare HRESULT for a
// fault the program raises itself.
#include "app/HResult.h"

#include "cstring.h"
#include "errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring SystemText(DWORD code) {
    wchar_t text[512] = L"";
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, 512, nullptr);
    return std::wstring(text, n);
}

TEST(WinTexts, FaultsTheProgramRaisesHaveWordsAndTheSystemsWin) {
    const DWORD codes[] = {
        0x80071772, // an encrypted archive entry (ERROR_FILE_ENCRYPTED)
        0x8007026A, // an entry's compression method unsupported
        0x80070034, // two entries of one name
        0x800702A9, // a symbolic link met on the way
        0x800700CE, // a path too long
        0x80070005, // access denied
        0x80070070, // disk full
    };
    for (DWORD code : codes) {
        CString text = HResultMessage(static_cast<HRESULT>(code));
        std::wstring system = SystemText(code);
        if (!system.empty()) {
            EXPECT_EQ(text.str(), system) << std::hex << code;
        } else {
            ASSERT_NE(lw::SystemMessageText(code), nullptr) << std::hex << code;
            EXPECT_EQ(text.str(), lw::SystemMessageText(code)) << std::hex << code;
        }
        EXPECT_EQ(text.str().find(L"HRESULT="), std::wstring::npos) << lw::ToUtf8(text.str());
    }
    // A number no one describes keeps the plain form.
    EXPECT_EQ(HResultMessage(static_cast<HRESULT>(0x8004ABCD)).str(), L"HRESULT=0x8004ABCD\r\n");
}

TEST(WinTexts, TheLayersTextCarriesTheFailingEntry) {
    // Wine has no text for an encrypted file; the box then names the entry, as on Linux.
    ASSERT_TRUE(SystemText(0x80071772).empty());
    lw::SetErrorDetail(0x80071772, L"Archive entry: Secret.js");
    CString text = HResultMessage(static_cast<HRESULT>(0x80071772));
    lw::ClearErrorDetail();
    EXPECT_EQ(text.str(), L"The file is encrypted and cannot be unpacked without its password.\r\n"
                          L"Archive entry: Secret.js\r\n");
}

} // namespace
