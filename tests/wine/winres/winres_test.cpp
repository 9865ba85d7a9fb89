// The program's Windows resources as the system reads them: the page templates
// generated from res/templates.json, the version block from res/version.json,
// the icon and the manifest. Runs as a Windows program (under Wine here) linked
// with the same generated resource script as the installer.
#include <windows.h>

#include <commctrl.h>
#include <prsht.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

struct ControlCase {
    int id; // -1: no id
    const wchar_t* cls;
    DWORD styles; // must all be set
    int x, y, cx, cy;
    const wchar_t* text; // nullptr: not compared
};

struct PageCase {
    int id;
    std::vector<ControlCase> controls; // in template order
};

void PrintTo(const PageCase& page, std::ostream* os) {
    *os << "template " << page.id;
}

constexpr DWORD kVisible = WS_CHILD | WS_VISIBLE;

const std::vector<PageCase>& Pages() {
    static const std::vector<PageCase> pages = {
        {107,
         {{1000, L"Static", kVisible | WS_GROUP | SS_CENTER, 6, 12, 222, 54,
           L"Lumenwright Online Scripting Library"},
          {-1, L"Static", kVisible | WS_GROUP | SS_LEFT, 6, 132, 222, 18,
           L"Press \"Next\" to begin download and install."},
          {1005, L"Static", kVisible | WS_GROUP | SS_CENTER, 6, 72, 222, 8, L"Version x.y"}}},
        {108,
         {{1000, L"Static", kVisible | WS_GROUP | SS_LEFT, 36, 54, 162, 8,
           L"Downloading LWScript.zip"},
          {1001, L"msctls_progress32", kVisible | WS_BORDER, 36, 71, 162, 14, nullptr}}},
        {109,
         {{-1, L"Static", kVisible | WS_GROUP | SS_LEFT, 6, 6, 222, 48,
           L"Choose a folder to store the script files in.\r\n\r\nYou need not change the "
           L"filled-in default unless you want to.\r\n\r\nThe specified folder must not already "
           L"exist (or it must be empty)."},
          {1002, L"Edit", kVisible | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 6, 54, 198, 14, L""},
          {1003, L"Button", kVisible | WS_TABSTOP | BS_PUSHBUTTON, 204, 54, 12, 14, L"..."}}},
        {110,
         {{-1, L"Static", kVisible | WS_GROUP | SS_LEFT, 6, 6, 222, 8,
           L"Check the scripts you wish to add to the LW Script menu:"},
          {1004, L"SysListView32",
           kVisible | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_NOCOLUMNHEADER |
               LVS_SHAREIMAGELISTS | LVS_ALIGNLEFT,
           6, 36, 222, 114, nullptr},
          {1003, L"Button", kVisible | WS_TABSTOP | BS_PUSHBUTTON, 6, 18, 34, 14, L"Check All"}}},
        {112,
         {{-1, L"Static", kVisible | SS_LEFT, 6, 6, 222, 54,
           L"Installation is complete.\r\n\r\nRestart Lumenwright to see the updated Script "
           L"menu.\r\n\r\nUse the Lumenwright \"Script>Favorites\" menu command to further "
           L"customize the Script menu."}}},
    };
    return pages;
}

std::wstring WindowText(HWND h) {
    std::wstring s(static_cast<size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
    s.resize(static_cast<size_t>(GetWindowTextW(h, s.data(), static_cast<int>(s.size()))));
    return s;
}

std::wstring ClassOf(HWND h) {
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    return name;
}

// A DIALOGEX template as stored in the program: its style and the style
// words of its items, in order.
struct StoredTemplate {
    DWORD style = 0;
    std::vector<DWORD> itemStyles;
};

const WORD* SkipSzOrOrd(const WORD* p) {
    if (*p == 0xFFFF)
        return p + 2;
    while (*p++) {
    }
    return p;
}

const WORD* AlignDword(const WORD* p) {
    return reinterpret_cast<const WORD*>((reinterpret_cast<uintptr_t>(p) + 3) & ~uintptr_t{3});
}

StoredTemplate ReadTemplate(int id) {
    StoredTemplate t;
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5)); // RT_DIALOG
    const auto* p = res ? static_cast<const WORD*>(LockResource(LoadResource(self, res))) : nullptr;
    // dlgVer 1 and signature 0xFFFF mark the extended form.
    if (!p || p[0] != 1 || p[1] != 0xFFFF)
        return t;
    DWORD style;
    memcpy(&style, p + 6, sizeof style);
    t.style = style;
    WORD count = p[8];
    p = SkipSzOrOrd(SkipSzOrOrd(SkipSzOrOrd(p + 13))); // menu, class, title
    if (style & DS_SETFONT)
        p = SkipSzOrOrd(p + 3); // point size, weight, italic and charset, face
    for (WORD i = 0; i < count; ++i) {
        p = AlignDword(p);
        DWORD itemStyle;
        memcpy(&itemStyle, p + 4, sizeof itemStyle); // after helpID and exStyle
        t.itemStyles.push_back(itemStyle);
        p = SkipSzOrOrd(SkipSzOrOrd(p + 12)); // x, y, cx, cy, id; class, title
        p = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(p + 1) + *p); // extra data
    }
    return t;
}

INT_PTR CALLBACK QuietDialog(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

// A hidden top-level window: the templates are child dialogs and need a parent.
class TemplateTest : public ::testing::TestWithParam<PageCase> {
protected:
    static void SetUpTestSuite() {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
        ASSERT_TRUE(InitCommonControlsEx(&icc));
    }
    void SetUp() override {
        parent_ = CreateWindowExW(0, L"Static", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(parent_, nullptr);
    }
    void TearDown() override { DestroyWindow(parent_); }
    HWND parent_ = nullptr;
};

TEST_P(TemplateTest, ControlsHaveTheirClassStylesPlaceAndText) {
    const PageCase& page = GetParam();
    HWND dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(page.id), parent_,
                                  QuietDialog, 0);
    ASSERT_NE(dlg, nullptr) << "template " << page.id << ", error " << GetLastError();

    EXPECT_EQ(WindowText(dlg), L"Lumenwright Scripts Installer");
    StoredTemplate stored = ReadTemplate(page.id);
    EXPECT_EQ(stored.style, static_cast<DWORD>(DS_SHELLFONT | WS_CHILD | WS_DISABLED | WS_CAPTION));
    ASSERT_EQ(stored.itemStyles.size(), page.controls.size());

    // The client area is the template's 235 x 156 dialog units in the dialog's font.
    RECT size{0, 0, 235, 156};
    MapDialogRect(dlg, &size);
    RECT client;
    GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);

    // Children come in template order, which is also the tab order.
    std::vector<HWND> children;
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        children.push_back(c);
    ASSERT_EQ(children.size(), page.controls.size());
    for (size_t i = 0; i < children.size(); ++i) {
        const ControlCase& want = page.controls[i];
        HWND c = children[i];
        SCOPED_TRACE(testing::Message() << "template " << page.id << ", control " << i);
        EXPECT_EQ(GetDlgCtrlID(c), want.id);
        EXPECT_EQ(ClassOf(c), want.cls);
        // Exactly the template's words: the controls themselves change some
        // once created (a border becomes a sunken edge, for one).
        EXPECT_EQ(stored.itemStyles[i], want.styles)
            << std::hex << "0x" << stored.itemStyles[i] << " != 0x" << want.styles;
        // The dialog manager maps the position and the size each on its own and
        // adds them; mapping x + cx in one go can round one pixel apart.
        RECT place{want.x, want.y, want.cx, want.cy};
        MapDialogRect(dlg, &place);
        RECT r{place.left, place.top, place.left + place.right, place.top + place.bottom};
        RECT actual;
        GetWindowRect(c, &actual);
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&actual), 2);
        EXPECT_EQ(actual.left, r.left);
        EXPECT_EQ(actual.top, r.top);
        EXPECT_EQ(actual.right, r.right);
        EXPECT_EQ(actual.bottom, r.bottom);
        if (want.text) {
            EXPECT_EQ(WindowText(c), want.text);
        }
    }
    DestroyWindow(dlg);
}

INSTANTIATE_TEST_SUITE_P(Pages, TemplateTest, ::testing::ValuesIn(Pages()), [](const auto& info) {
    return "Template" + std::to_string(info.param.id);
});

// The font of every page is the shell's dialog font at 8 points.
TEST(TemplateFont, IsTheShellDialogFontAtEightPoints) {
    HWND parent = CreateWindowExW(0, L"Static", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    HWND dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(107), parent,
                                  QuietDialog, 0);
    ASSERT_NE(dlg, nullptr);
    auto font = reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(dlg, 1000), WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTW lf{};
    ASSERT_TRUE(GetObjectW(font, sizeof lf, &lf));
    // DS_SHELLFONT turns "MS Shell Dlg" into the system's current dialog face.
    EXPECT_EQ(std::wstring(lf.lfFaceName).rfind(L"MS Shell Dlg", 0), 0u) << lf.lfFaceName;
    HDC dc = GetDC(nullptr);
    EXPECT_EQ(lf.lfHeight, -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72));
    // Under Wine the face is Liberation Sans, metrically the Windows one; a
    // fallback face gives the pages other dialog units and another look.
    HGDIOBJ old = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    SelectObject(dc, old);
    EXPECT_EQ(std::wstring(face), L"Liberation Sans")
        << "the dialog font is drawn in a fallback face: is fonts-liberation installed? "
           "tools/setup-deps.sh installs it";
    ReleaseDC(nullptr, dc);
    DestroyWindow(parent);
}

// The templates, created disabled, work as pages of a wizard sheet: the sheet
// shows and enables the current one.
TEST(TemplateWizard, PagesShowInAWizardSheet) {
    std::vector<HPROPSHEETPAGE> pages;
    for (int id : {107, 108, 109, 110, 112}) {
        PROPSHEETPAGEW psp{};
        psp.dwSize = sizeof psp;
        psp.hInstance = GetModuleHandleW(nullptr);
        psp.pszTemplate = MAKEINTRESOURCEW(id);
        psp.pfnDlgProc = QuietDialog;
        pages.push_back(CreatePropertySheetPageW(&psp));
        ASSERT_NE(pages.back(), nullptr);
    }
    PROPSHEETHEADERW psh{};
    psh.dwSize = sizeof psh;
    psh.dwFlags = PSH_WIZARD | PSH_MODELESS;
    psh.hInstance = GetModuleHandleW(nullptr);
    psh.nPages = static_cast<UINT>(pages.size());
    psh.phpage = pages.data();
    auto sheet = reinterpret_cast<HWND>(PropertySheetW(&psh));
    ASSERT_NE(sheet, nullptr);
    for (int index : {0, 3}) {
        SendMessageW(sheet, PSM_SETCURSEL, static_cast<WPARAM>(index), 0);
        auto page = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(IsWindowVisible(page));
        EXPECT_TRUE(IsWindowEnabled(page));
        EXPECT_EQ(GetWindowLongW(page, GWL_STYLE) & WS_CAPTION, 0) << "the sheet drops the caption";
        int control = index == 0 ? 1000 : 1004;
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(page, control)));
    }
    // The sheet's title is the first page's caption.
    EXPECT_EQ(WindowText(sheet), L"Lumenwright Scripts Installer");
    DestroyWindow(sheet);
}

// ---- Version block ----

class VersionBlock : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t path[MAX_PATH];
        ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSizeW(path, &handle);
        ASSERT_GT(size, 0u);
        block_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block_.data()));
    }
    std::vector<BYTE> block_;
};

TEST_F(VersionBlock, FixedPartHoldsTheVersionsAndNoFlags) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010004u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010004u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionBlock, TranslationIsUsEnglishUnicode) {
    WORD* pair = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&pair), &len));
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 1200);
}

TEST_F(VersionBlock, StringsAreThoseOfTheJson) {
    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"CompanyName", L"Lumenwright Scripting Project"},
        {L"FileDescription", L"LWScriptInstaller"},
        {L"FileVersion", L"1.4.0.0"},
        {L"InternalName", L"LWScriptInstaller.exe"},
        {L"LegalCopyright", L"Copyright (C) 2026 Lumenwright Scripting Project"},
        {L"OriginalFilename", L"LWScriptInstaller.exe"},
        {L"ProductName", L"Lumenwright Scripts Installer"},
        {L"ProductVersion", L"1.4.0.0"},
    };
    for (const auto& [name, value] : strings) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        wchar_t* text = nullptr;
        UINT len = 0;
        ASSERT_TRUE(
            VerQueryValueW(block_.data(), key.c_str(), reinterpret_cast<void**>(&text), &len))
            << "missing " << testing::PrintToString(std::wstring(name));
        // The length counts the terminating zero.
        EXPECT_EQ(std::wstring(text, len > 0 ? len - 1 : 0), value);
        EXPECT_EQ(text[len - 1], L'\0');
    }
}

// ---- Icon and manifest ----

TEST(Icon, GroupHoldsEverySizeAndEachLoads) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC group = FindResourceW(self, MAKEINTRESOURCEW(128), MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    const auto* dir = static_cast<const WORD*>(LockResource(LoadResource(self, group)));
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir[1], 1); // icons, not cursors
    EXPECT_EQ(dir[2], 7); // 16, 24, 32, 48, 64, 128, 256
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        auto icon =
            static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(128), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        GetObjectW(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, size);
        EXPECT_EQ(bm.bmHeight, size);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

// The manifest binds the program to version 6 of the common controls: the
// process's activation context redirects comctl32.dll to that assembly.
TEST(Manifest, RedirectsCommonControlsToVersionSix) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(res, nullptr);
    std::string manifest(static_cast<const char*>(LockResource(LoadResource(self, res))),
                         SizeofResource(self, res));
    EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);

    ACTCTX_SECTION_KEYED_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                         L"comctl32.dll", &data))
        << "error " << GetLastError();
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(GetModuleHandleW(L"comctl32.dll"), path, MAX_PATH);
    std::wstring loaded(path);
    for (auto& ch : loaded)
        ch = static_cast<wchar_t>(towlower(ch));
    EXPECT_NE(loaded.find(L"common-controls_6595b64144ccf1df_6."), std::wstring::npos)
        << testing::PrintToString(loaded);
}

} // namespace
