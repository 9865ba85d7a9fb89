// The Folder page driven through a real wizard sheet on the offscreen platform,
// under a temporary HOME: the proposal, the Back button, what Next accepts and
// refuses, and the folder picker (answered by the test hook, or the real dialog).
#include "app/App.h"
#include "dialogs/FolderDialog.h"
#include "kernel.h"
#include "pages/PageFolder.h"
#include "testhooks.h"
#include "testsupport.h"
#include "wizardkit.h"
#include "ziptest.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using namespace lwtest;

namespace {

const std::wstring kRelative = L"Please provide a full path (starting with /)";
const std::wstring kNotPermitted = L"operation not permitted";
const std::wstring kTooLong = L"The file name or path is too long.\r\n";
const std::wstring kNoQuote =
    L"The folder's path may not contain a double quote (\") or a control character.";

std::wstring NotEmpty(const std::wstring& typed) {
    return typed + L"\r\n\r\nThis folder is not empty.\r\n\r\nPlease specify an empty or "
                   L"nonexistent folder.";
}

std::wstring W(const fs::path& p) {
    return lw::FromUtf8(p.string());
}

std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// ---- The wizard's widgets, found as a user sees them ----
QWidget* FolderControl(const char* name) {
    QWidget* page = WizardDialog()->findChild<QWidget*>(QStringLiteral("page109"));
    return page ? page->findChild<QWidget*>(QLatin1String(name)) : nullptr;
}
QLineEdit* Field() {
    return static_cast<QLineEdit*>(FolderControl("ctl1002"));
}
// Unit for unit, so that a lone surrogate in the field shows as itself.
std::wstring FieldText() {
    const QString text = Field()->text();
    return lw::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                             static_cast<std::size_t>(text.size())));
}

const Buttons kProposalShown{false, true, false};
const Buttons kEdited{true, true, false};

// Replaces the field's text as a user does: select all, delete, type.
void TypeOver(const std::wstring& text) {
    QLineEdit* field = Field();
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, QString::fromStdWString(text));
    Settle();
}

// ---- The sheet with the real Folder page ----

// The real sheet; it also records each button state posted to it, in order.
class RecordingSheet : public CPropertySheet {
public:
    std::vector<DWORD> posted;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == PSM_SETWIZBUTTONS)
            posted.push_back(static_cast<DWORD>(lParam));
        return CPropertySheet::WindowProc(message, wParam, lParam);
    }
};

struct Box {
    std::wstring text;
    UINT type;
};

// A wizard of the five templates under a fresh HOME, with the real Folder page
// third; message boxes are recorded and answered with OK.
class FolderWizard {
public:
    lwtest::UserHome home;
    std::vector<Box> boxes;

    FolderWizard() {
        lw::test::SetMessageBoxHook([this](const CString&, const CString& text, UINT type) {
            boxes.push_back({text.GetString(), type});
            return IDOK;
        });
        theApp.m_scriptFolder = L"";
        theApp.m_createdFolders.clear();
        for (CPropertyPage* p : std::initializer_list<CPropertyPage*>{&m_start, &m_download, &page,
                                                                      &m_scripts, &m_finish})
            sheet.AddPage(p);
        sheet.SetWizardMode();
    }
    ~FolderWizard() {
        lw::test::SetMessageBoxHook(nullptr);
        lw::test::SetFolderPickerHook(nullptr);
        theApp.m_pMainWnd = nullptr;
        theApp.m_scriptFolder = L"";
        theApp.m_createdFolders.clear();
    }

    fs::path LWScript() const { return home.documents() / "LWScript"; }
    std::wstring Proposal(const std::string& suffix = "") const {
        return W(LWScript() / (Today() + suffix));
    }

    // Runs the wizard up to the Folder page, runs `script` there, then cancels.
    // `script` starts with the buttons posted so far cleared.
    void Run(const std::function<void()>& script) {
        theApp.m_pMainWnd = &sheet;
        RunWizard(sheet, [&] {
            sheet.PressButton(PSBTN_NEXT);
            Settle();
            sheet.posted.clear();
            sheet.PressButton(PSBTN_NEXT);
            Settle();
            activationPosted = sheet.posted;
            sheet.posted.clear();
            if (CurrentTemplate() == 109)
                script();
            else
                ADD_FAILURE() << "the Folder page did not become current";
            Button("cancel")->click();
        });
        theApp.m_pMainWnd = nullptr;
    }

    // Presses Next as a user does; the page's processing runs inside.
    void ClickNext() {
        ASSERT_TRUE(Button("next")->isEnabled());
        Button("next")->click();
        Settle();
    }

    std::vector<DWORD> activationPosted;

private:
    CMFCPropertyPage m_start{107}, m_download{108}, m_scripts{110}, m_finish{112};

public:
    // The sheet goes before the pages, as in the program.
    CPageFolder page;
    RecordingSheet sheet;
};

// ---- The proposal ----

TEST(FolderProposal, TodayInDocumentsWithBackDisabledAndNothingCreated) {
    FolderWizard w;
    w.Run([&] {
        EXPECT_EQ(FieldText(), w.Proposal());
        EXPECT_EQ(CurrentButtons(), kProposalShown);
    });
    // OnSetActive and the proposal each set Next alone; the page's own text is no edit.
    EXPECT_EQ(w.activationPosted, (std::vector<DWORD>{PSWIZB_NEXT, PSWIZB_NEXT}));
    EXPECT_FALSE(fs::exists(w.LWScript()));
}

TEST(FolderProposal, NumberedWhileTheNameIsTakenByAFolderOrAFile) {
    struct Case {
        const char* name;
        int taken; // entries D, D (2), ... D (taken) exist
        enum { kFolder, kFile, kDanglingLink } kind;
        std::string expected;
    };
    const Case cases[] = {
        {"date folder exists", 1, Case::kFolder, " (2)"},
        {"file of the date's name exists", 1, Case::kFile, " (2)"},
        // No folder can be made where a link lies, whether its target is there or not.
        {"a link to nothing holds the date's name", 1, Case::kDanglingLink, " (2)"},
        {"links to nothing hold the date and (2)", 2, Case::kDanglingLink, " (3)"},
        {"date and (2) exist", 2, Case::kFile, " (3)"},
        {"all but the last number taken", 510, Case::kFile, " (511)"},
        {"every number taken", 511, Case::kFile, "<empty>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderWizard w;
        fs::create_directories(w.LWScript());
        for (int n = 1; n <= c.taken; ++n) {
            fs::path p = w.LWScript() / (Today() + (n == 1 ? "" : " (" + std::to_string(n) + ")"));
            if (c.kind == Case::kFile)
                lwtest::WriteFile(p, "x");
            else if (c.kind == Case::kFolder)
                fs::create_directory(p);
            else
                fs::create_symlink(w.home.home() / "gone", p);
        }
        w.Run([&] {
            EXPECT_EQ(FieldText(), c.expected == "<empty>" ? L"" : w.Proposal(c.expected));
            EXPECT_EQ(CurrentButtons(), kProposalShown);
        });
    }
}

TEST(FolderProposal, EveryNameTakenLeavesTheFieldEmptyAndNextRefusesIt) {
    FolderWizard w;
    fs::create_directories(w.LWScript() / Today());
    for (int n = 2; n <= 511; ++n)
        lwtest::WriteFile(w.LWScript() / (Today() + " (" + std::to_string(n) + ")"), "");
    w.Run([&] {
        EXPECT_EQ(FieldText(), L"");
        w.ClickNext();
        EXPECT_EQ(CurrentTemplate(), 109);
    });
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text, kRelative);
    EXPECT_EQ(w.boxes[0].type, static_cast<UINT>(MB_ICONERROR));
}

// ---- Back ----

TEST(FolderBack, TypingEnablesBackAndBackRestoresAFreshProposalOnThePage) {
    FolderWizard w;
    w.Run([&] {
        Field()->setFocus();
        Field()->end(false);
        QTest::keyClick(Field(), Qt::Key_X);
        Settle();
        EXPECT_EQ(FieldText(), w.Proposal() + L"x");
        EXPECT_EQ(CurrentButtons(), kEdited);
        EXPECT_EQ(w.sheet.posted, (std::vector<DWORD>{PSWIZB_BACK | PSWIZB_NEXT}));

        // Meanwhile the proposed folder came into being: Back proposes the next name.
        fs::create_directories(w.LWScript() / Today());
        w.sheet.posted.clear();
        Button("back")->click();
        Settle();
        EXPECT_EQ(CurrentTemplate(), 109);
        EXPECT_EQ(FieldText(), w.Proposal(" (2)"));
        EXPECT_EQ(CurrentButtons(), kProposalShown);
        // Only Next alone: restoring the proposal does not count as an edit.
        EXPECT_EQ(w.sheet.posted, (std::vector<DWORD>{PSWIZB_NEXT}));
    });
    EXPECT_TRUE(w.boxes.empty());
}

// ---- Next ----

TEST(FolderNext, RefusesARelativeOrEmptyTextAndStays) {
    FolderWizard w;
    w.Run([&] {
        for (const wchar_t* text : {L"Scripts/New", L"", L"~/x", L"LWScript", L" /x"}) {
            SCOPED_TRACE(lw::ToUtf8(text));
            w.boxes.clear();
            TypeOver(text);
            w.ClickNext();
            EXPECT_EQ(CurrentTemplate(), 109);
            ASSERT_EQ(w.boxes.size(), 1u);
            EXPECT_EQ(w.boxes[0].text, kRelative);
            EXPECT_EQ(w.boxes[0].type, static_cast<UINT>(MB_ICONERROR));
            EXPECT_EQ(FieldText(), text);
        }
    });
    EXPECT_EQ(theApp.m_scriptFolder, L"");
    EXPECT_FALSE(fs::exists("~"));
}

TEST(FolderNext, AcceptsAndCreatesTheFolderKeepingTheTextAsTyped) {
    struct Case {
        const char* name;
        std::function<std::wstring(const fs::path& root)> prepare; // returns the text to type
    };
    const Case cases[] = {
        {"missing folders under an existing root, outermost first",
         [](const fs::path& root) { return W(root / "a" / "b" / "c"); }},
        {"a path with . and ..", [](const fs::path& root) { return W(root) + L"/x/a/../b/./c"; }},
        {"a typed trailing slash stays",
         [](const fs::path& root) { return W(root / "new") + L"/"; }},
        {"an existing empty folder",
         [](const fs::path& root) {
             fs::create_directory(root / "empty");
             return W(root / "empty");
         }},
        {"a folder holding only hidden entries",
         [](const fs::path& root) {
             fs::create_directories(root / "hidden" / ".git");
             lwtest::WriteFile(root / "hidden" / ".keep", "");
             return W(root / "hidden");
         }},
        {"a path of 259 characters",
         [](const fs::path& root) {
             std::wstring base = W(root) + L"/" + std::wstring(150, L'p') + L"/";
             return base + std::wstring(259 - base.size(), L'q');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderWizard w;
        fs::path root = w.home.home() / "dest";
        fs::create_directory(root);
        std::wstring text = c.prepare(root);
        const auto before = Snapshot(root);
        w.Run([&] {
            TypeOver(text);
            w.ClickNext();
            EXPECT_EQ(CurrentTemplate(), 110);
            EXPECT_TRUE(fs::is_directory(lw::ToUtf8(text)));
        });
        EXPECT_TRUE(w.boxes.empty()) << lw::ToUtf8(w.boxes.empty() ? L"" : w.boxes[0].text);
        EXPECT_EQ(theApp.m_scriptFolder, text.c_str());
        EXPECT_TRUE(fs::is_directory(lw::ToUtf8(text)));
        // Every folder the page made is recorded for a later cancel, and nothing else.
        std::vector<std::wstring> made, recorded;
        for (const auto& [rel, kind] : Snapshot(root))
            if (!before.count(rel))
                made.push_back(W(root / rel));
        for (const CString& f : theApp.m_createdFolders)
            recorded.push_back(f.str());
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(recorded, made);
    }
}

TEST(FolderNext, TheUntouchedProposalIsCreatedAndAccepted) {
    FolderWizard w;
    std::wstring proposal;
    w.Run([&] {
        proposal = FieldText();
        w.ClickNext();
        EXPECT_EQ(CurrentTemplate(), 110);
        EXPECT_TRUE(fs::is_directory(w.LWScript() / Today()));
    });
    EXPECT_TRUE(w.boxes.empty());
    EXPECT_EQ(theApp.m_scriptFolder, proposal.c_str());
    EXPECT_TRUE(fs::is_directory(w.LWScript() / Today()));
    EXPECT_EQ(theApp.m_createdFolders,
              (std::vector<CString>{CString(W(w.LWScript())), CString(W(w.LWScript() / Today()))}));
}

// The proposal goes through the edit field and back: a Documents folder named with
// a byte that is not UTF-8 is the one created in, under its own bytes.
TEST(FolderNext, ADocumentsFolderNamedWithALatin1ByteIsUsedAsItIs) {
    FolderWizard w;
    const fs::path documents = w.home.home() / "Dok\xE9mente";
    fs::create_directory(documents);
    lwtest::WriteFile(w.home.config() / "user-dirs.dirs",
                      "XDG_DOCUMENTS_DIR=\"$HOME/Dok\xE9mente\"\n");
    const std::wstring proposal = W(documents / "LWScript" / Today());
    w.Run([&] {
        EXPECT_EQ(FieldText(), proposal);
        w.ClickNext();
        EXPECT_EQ(CurrentTemplate(), 110);
    });
    EXPECT_TRUE(w.boxes.empty());
    EXPECT_EQ(theApp.m_scriptFolder, proposal.c_str());
    EXPECT_TRUE(fs::is_directory(documents / "LWScript" / Today()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(w.home.home()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".config", "Documents", "Dok\xE9mente", "tmp"}));
}

// Every refusal leaves the user's folders exactly as they were when its box shows:
// what is refused whole is refused before anything is made, and what a later step
// refuses takes away the folders this press made on the way. Back, a new proposal
// or a finish elsewhere then find nothing the user did not ask for.
TEST(FolderNext, RefusesWhatIsNotAnEmptyFolderAndStays) {
    FolderWizard w;
    fs::path root = w.home.home() / "dest";
    fs::create_directories(root / "withsub" / "sub");
    fs::create_directories(root / "withfile");
    lwtest::WriteFile(root / "withfile" / "a.txt", "a");
    fs::create_directories(root / "mixed");
    lwtest::WriteFile(root / "mixed" / ".hidden", "");
    lwtest::WriteFile(root / "mixed" / "visible", "");
    lwtest::WriteFile(root / "file.txt", "x");
    const std::wstring longPath = W(root) + L"/" + std::wstring(150, L'p') + L"/" +
                                  std::wstring(259 - W(root).size() - 152, L'q') + L"r";
    // Six new levels that end at 264 characters: each level alone could be made.
    std::wstring sixLevels = W(root);
    for (int level = 0; level < 6; ++level)
        sixLevels +=
            L"/" + std::wstring(level < 5 ? (264 - W(root).size()) / 6 - 1 : 0, L'a' + level);
    sixLevels += std::wstring(264 - sixLevels.size(), L'f');
    // 200 characters that take 400 bytes: a name longer than a Linux file system takes.
    const std::wstring wideName = W(root / "made") + L"/" + std::wstring(200, L'\u00e9');
    const ULONGLONG kNever = 1ULL << 60; // more than any disk here has free
    const std::wstring kNoRoom = L"\r\n\r\nThere is not enough space on the disk.\r\n\r\nThe "
                                 L"scripts need 1.00 EB; the drive has ";
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring message;
        ULONGLONG unpacked = 0;       // the archive's declared size
        bool messageIsPrefix = false; // the free space that follows is the machine's
    };
    const Case cases[] = {
        {"a file", W(root / "file.txt"), kNotPermitted},
        {"a path through a file", W(root / "file.txt" / "sub"), kNotPermitted},
        {"a visible file inside", W(root / "withfile"), NotEmpty(W(root / "withfile"))},
        {"a subfolder inside", W(root / "withsub"), NotEmpty(W(root / "withsub"))},
        {"a visible entry beside a hidden one", W(root / "mixed"), NotEmpty(W(root / "mixed"))},
        {"the path as typed, trailing slash included", W(root / "withfile") + L"/",
         NotEmpty(W(root / "withfile") + L"/")},
        // Refused after "made" was created on the way: ".." leads back to a full folder,
        // or to a file.
        {"a full folder reached through a new one", W(root / "made") + L"/../withfile",
         NotEmpty(W(root / "made") + L"/../withfile")},
        {"a file reached through a new one", W(root / "made") + L"/../file.txt", kNotPermitted},
        // Never cut to 259 characters, which would name another folder.
        {"a path of 260 characters", longPath, kTooLong},
        {"six new levels of 264 characters", sixLevels, kTooLong},
        {"a name too long below a new folder", W(root / "made" / std::string(300, 'n')), kTooLong},
        {"a name of 200 characters in 400 bytes", wideName, kTooLong},
        // The host's entries cannot carry these; nothing is created for them.
        {"a double quote", W(root / "new") + L"/say \"hi\"", kNoQuote},
        {"a control character", W(root / "new") + L"/tab\there", kNoQuote},
        {"an archive larger than the drive's free space", W(root / "new" / "dest"),
         W(root / "new" / "dest") + kNoRoom, kNever, true},
        {"the same, the folder there already", W(root / "withsub" / "sub"),
         W(root / "withsub" / "sub") + kNoRoom, kNever, true},
    };
    ASSERT_EQ(longPath.size(), 260u);
    ASSERT_EQ(sixLevels.size(), 264u);
    const auto before = Snapshot(w.home.home());
    w.Run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            w.boxes.clear();
            theApp.m_unpackedSize = c.unpacked;
            // Set, not typed: a control character cannot be typed into the field.
            Field()->setText(QString::fromStdWString(c.text));
            Settle();
            w.ClickNext();
            EXPECT_EQ(CurrentTemplate(), 109);
            ASSERT_EQ(w.boxes.size(), 1u);
            if (c.messageIsPrefix)
                EXPECT_EQ(w.boxes[0].text.substr(0, c.message.size()), c.message);
            else
                EXPECT_EQ(w.boxes[0].text, c.message);
            EXPECT_EQ(w.boxes[0].type, static_cast<UINT>(MB_ICONERROR));
            EXPECT_EQ(FieldText(), c.text);
            EXPECT_EQ(Snapshot(w.home.home()), before);
            EXPECT_TRUE(theApp.m_createdFolders.empty());
        }
        theApp.m_unpackedSize = 0;
        // Back's new proposal, after all those refusals.
        TypeOver(W(root / "typed"));
        Button("back")->click();
        Settle();
        EXPECT_EQ(FieldText(), w.Proposal());
    });
    EXPECT_EQ(Snapshot(w.home.home()), before);
}

// The room check leaves alone what it cannot know or what fits: an unknown size, and
// one the drive holds, go on to create and accept the folder.
TEST(FolderNext, TheRoomCheckPassesWhatFitsAndAnUnknownSize) {
    const ULONGLONG kSizes[] = {0, 1, 64ULL << 20};
    for (ULONGLONG size : kSizes) {
        SCOPED_TRACE(size);
        FolderWizard w;
        const std::wstring text = W(w.home.home() / "dest" / "new");
        w.Run([&] {
            theApp.m_unpackedSize = size;
            TypeOver(text);
            w.ClickNext();
            EXPECT_EQ(CurrentTemplate(), 110);
        });
        theApp.m_unpackedSize = 0;
        EXPECT_TRUE(w.boxes.empty()) << lw::ToUtf8(w.boxes.empty() ? L"" : w.boxes[0].text);
    }
}

// Sizes in words as the system writes them: three digits, cut, never rounded up.
TEST(StrFormatByteSize, ThreeDigitsOfTheLargestUnitBelowAThousand) {
    const std::pair<long long, std::wstring> cases[] = {
        {0, L"0 bytes"},
        {1023, L"1023 bytes"},
        {1024, L"1.00 KB"},
        {1535, L"1.49 KB"},
        {10 * 1024 - 1, L"9.99 KB"},
        {512 * 1024, L"512 KB"},
        {1000 * 1024, L"0.97 MB"},
        {2023424, L"1.92 MB"},
        {64LL << 20, L"64.0 MB"},
        {(64LL << 20) - 1, L"63.9 MB"},
        {5LL << 30, L"5.00 GB"},
        {1LL << 60, L"1.00 EB"},
        {0x7FFFFFFFFFFFFFFFLL, L"7.99 EB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        WCHAR buffer[32];
        ASSERT_EQ(StrFormatByteSizeW(bytes, buffer, 32), buffer);
        EXPECT_EQ(std::wstring(buffer), text);
    }
    WCHAR small[4] = L"abc";
    EXPECT_EQ(StrFormatByteSizeW(1024, small, 4), nullptr);
    EXPECT_EQ(std::wstring(small), L"abc");
}

TEST(CreateFolderTree, MakesEveryMissingFolderOrFailsWithOneText) {
    lwtest::TempDir dir;
    lwtest::WriteFile(dir.path() / "file", "x");
    struct Case {
        const char* name;
        std::wstring path;
        bool ok;
    };
    const Case cases[] = {
        {"empty path", L"", true},
        {"the root", L"/", true},
        {"an existing folder", W(dir.path()), true},
        {"three missing levels", W(dir.path() / "a" / "b" / "c"), true},
        {"a trailing slash", W(dir.path() / "t" / "u") + L"/", true},
        {"a doubled slash", W(dir.path() / "d") + L"//e", true},
        {"a file", W(dir.path() / "file"), false},
        {"below a file", W(dir.path() / "file" / "x" / "y"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CString error;
        EXPECT_EQ(CreateFolderTree(c.path.c_str(), error), c.ok);
        EXPECT_EQ(error, c.ok ? L"" : kNotPermitted.c_str());
        if (c.ok && !c.path.empty()) {
            EXPECT_TRUE(fs::is_directory(lw::ToUtf8(c.path)));
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "file" / "x"));
}

// What a cancel may take away again: only the folders the call itself made, by
// their real paths, outermost first, also when the call fails further in.
TEST(CreateFolderTree, RecordsTheRealPathOfEachFolderItMade) {
    lwtest::TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "real");
    fs::create_directory_symlink(d / "real", d / "link");
    fs::create_directories(d / "there");
    struct Case {
        const char* name;
        std::wstring path;
        bool ok;
        std::vector<fs::path> made;
    };
    const Case cases[] = {
        {"an existing folder", W(d / "there"), true, {}},
        {"three missing levels", W(d / "a" / "b" / "c"), true, {d / "a", d / "a/b", d / "a/b/c"}},
        {"a trailing slash", W(d / "t") + L"/", true, {d / "t"}},
        {"dot and dot-dot",
         W(d) + L"/x/a/../b/./c",
         true,
         {d / "x", d / "x/a", d / "x/b", d / "x/b/c"}},
        {"through a link", W(d / "link" / "new"), true, {d / "real/new"}},
        {"a failure further in", W(d / "made" / std::string(300, 'n')), false, {d / "made"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CString error;
        std::vector<CString> created;
        EXPECT_EQ(CreateFolderTree(c.path.c_str(), error, &created), c.ok);
        std::vector<std::wstring> expected, got;
        for (const fs::path& p : c.made)
            expected.push_back(W(fs::canonical(p)));
        for (const CString& p : created)
            got.push_back(p.str());
        EXPECT_EQ(got, expected);
    }
}

// ---- The folder picker, answered by the test hook ----

struct PickerCall {
    std::wstring title, initial;
};

TEST(FolderPicker, APickedFolderFillsTheFieldAsIsAndEnablesBack) {
    FolderWizard w;
    fs::path picked = w.home.home() / "picked";
    fs::create_directory(picked);
    std::vector<PickerCall> calls;
    lw::test::SetFolderPickerHook([&](const CString& title, const CString& initial, CString* out) {
        calls.push_back({title.GetString(), initial.GetString()});
        *out = W(picked).c_str();
        return true;
    });
    w.Run([&] {
        static_cast<QPushButton*>(FolderControl("ctl1003"))->click();
        Settle();
        EXPECT_EQ(FieldText(), W(picked));
        EXPECT_EQ(CurrentButtons(), kEdited);
        EXPECT_EQ(w.sheet.posted, (std::vector<DWORD>{PSWIZB_BACK | PSWIZB_NEXT}));
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title, L"Script Folder");
    // The proposal does not exist before Next: the picker opens at Documents.
    EXPECT_EQ(calls[0].initial, W(w.home.documents()));
    EXPECT_TRUE(w.boxes.empty());
}

TEST(FolderPicker, CancellingChangesNeitherTheFieldNorBack) {
    FolderWizard w;
    lw::test::SetFolderPickerHook([](const CString&, const CString&, CString* out) {
        *out = L"/should/not/appear";
        return false;
    });
    w.Run([&] {
        struct Step {
            const char* state;
            Buttons buttons;
        };
        for (Step s : {Step{"proposal shown", kProposalShown}, Step{"edited", kEdited}}) {
            SCOPED_TRACE(s.state);
            if (s.buttons == kEdited) {
                TypeOver(L"/typed");
                w.sheet.posted.clear();
            }
            std::wstring before = FieldText();
            static_cast<QPushButton*>(FolderControl("ctl1003"))->click();
            Settle();
            EXPECT_EQ(FieldText(), before);
            EXPECT_EQ(CurrentButtons(), s.buttons);
            EXPECT_TRUE(w.sheet.posted.empty());
        }
    });
}

TEST(BrowseForFolder, ReportsTheChoiceWithTheTitleAndInitialFolder) {
    lwtest::UserHome home;
    const fs::path start = home.home() / "start";
    fs::create_directories(start);
    const std::wstring startW = W(start), docs = W(home.documents());
    struct Case {
        const char* name;
        const wchar_t* initial;
        bool choose;
        const wchar_t* chosen;
        HRESULT code;
        std::wstring result;
        std::wstring seenInitial;
    };
    const Case cases[] = {
        {"a choice", startW.c_str(), true, L"/home/u/Scripts", 0, L"/home/u/Scripts", startW},
        {"the root keeps its slash", L"", true, L"/", 0, L"/", docs},
        // The picker checks nothing: a folder that does not exist is reported as chosen.
        {"no checks of its own", nullptr, true, L"/no/such/folder", 0, L"/no/such/folder", docs},
        {"cancelled", startW.c_str(), false, L"/ignored", 1, L"", startW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PickerCall> calls;
        lw::test::SetFolderPickerHook(
            [&](const CString& title, const CString& initial, CString* out) {
                calls.push_back({title.GetString(), initial.GetString()});
                *out = c.chosen;
                return c.choose;
            });
        CString result = L"left over";
        EXPECT_EQ(BrowseForFolder(result, c.initial), c.code);
        lw::test::SetFolderPickerHook(nullptr);
        if (c.code == 0)
            EXPECT_EQ(result, c.result.c_str());
        else
            EXPECT_EQ(result, L""); // emptied first
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].title, L"Script Folder");
        EXPECT_EQ(calls[0].initial, c.seenInitial);
    }
}

// The picker opens where the field points, or at the nearest folder on its path that
// exists; where the field holds no full path, at Documents, or as near to it as exists.
TEST(BrowseForFolder, OpensAtTheNearestExistingFolderOnTheFieldsPath) {
    lwtest::UserHome home;
    const fs::path area = home.home() / "area";
    fs::create_directories(area / "there");
    lwtest::WriteFile(area / "file.txt", "not a folder");
    struct Case {
        const char* name;
        std::wstring field;
        fs::path opensAt;
        bool documentsGone = false;
    };
    const Case cases[] = {
        {"an existing folder", W(area / "there"), area / "there"},
        {"a trailing separator", W(area / "there") + L"/", area / "there" / ""},
        {"two levels that do not exist yet", W(area / "there" / "new" / "dest"), area / "there"},
        {"a file on the way", W(area / "file.txt" / "dest"), area},
        {"a first run's proposal", W(home.documents() / "LWScript" / "2024-01-01"),
         home.documents()},
        {"nothing of it but the root", L"/no-such-top/a/b", "/"},
        {"an empty field", L"", home.documents()},
        {"a relative path", L"Scripts/dest", home.documents()},
        {"no Documents folder yet", L"", home.home(), true},
        {"a proposal under a missing Documents", W(home.documents() / "LWScript" / "2024-01-01"),
         home.home(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.documentsGone)
            fs::remove_all(home.documents());
        std::wstring seen = L"(not called)";
        lw::test::SetFolderPickerHook([&](const CString&, const CString& initial, CString*) {
            seen = initial.GetString();
            return false;
        });
        CString result;
        EXPECT_EQ(BrowseForFolder(result, c.field.c_str()), 1);
        lw::test::SetFolderPickerHook(nullptr);
        EXPECT_EQ(seen, W(c.opensAt));
    }
}

TEST(BrowseForFolder, TheModernPickerIsTheOneHere) {
    EXPECT_TRUE(IsVistaOrLater());
    // The comparison runs in order of significance: a later major version wins
    // whatever the service pack asked for.
    struct Case {
        DWORD major, minor;
        WORD servicePack;
        bool expected;
    };
    const Case cases[] = {
        {6, 0, 0, true}, {6, 3, 9, true}, {10, 0, 0, true}, {10, 1, 0, false}, {11, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " SP" +
                     std::to_string(c.servicePack));
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        info.dwMajorVersion = c.major;
        info.dwMinorVersion = c.minor;
        info.wServicePackMajor = c.servicePack;
        std::uint64_t mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        EXPECT_EQ(VerifyVersionInfoW(&info,
                                     VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                                     mask) != FALSE,
                  c.expected);
    }
}

// The older folder browser is never chosen here; it still keeps its contract:
// the callback's initial folder reaches the picker and the path comes back whole.
TEST(FolderBrowser, CallbackSelectsTheInitialFolderAndThePathComesBack) {
    lwtest::TempDir dir;
    fs::create_directory(dir.path() / "start");
    fs::create_directory(dir.path() / "chosen");
    const std::wstring start = W(dir.path() / "start");
    for (bool choose : {true, false}) {
        SCOPED_TRACE(choose ? "chosen" : "cancelled");
        std::vector<PickerCall> calls;
        lw::test::SetFolderPickerHook(
            [&](const CString& title, const CString& initial, CString* out) {
                calls.push_back({title.GetString(), initial.GetString()});
                *out = W(dir.path() / "chosen").c_str();
                return choose;
            });
        WCHAR name[MAX_PATH];
        BROWSEINFOW info{};
        info.pszDisplayName = name;
        info.lpszTitle = L"Script Folder";
        info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_UAHINT | BIF_SHAREABLE;
        info.lpfn = BrowseCallbackProc;
        info.lParam = reinterpret_cast<LPARAM>(start.c_str());
        PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
        lw::test::SetFolderPickerHook(nullptr);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].title, L"Script Folder");
        EXPECT_EQ(calls[0].initial, start);
        if (!choose) {
            EXPECT_EQ(item, nullptr);
            continue;
        }
        ASSERT_NE(item, nullptr);
        WCHAR path[MAX_PATH];
        EXPECT_TRUE(SHGetPathFromIDListW(item, path));
        EXPECT_EQ(std::wstring(path), W(dir.path() / "chosen"));
        EXPECT_EQ(std::wstring(name), L"chosen");
        CoTaskMemFree(item);
    }
}

// ---- The folder picker's real dialog ----

QListView* PickerList(QFileDialog* dialog) {
    return dialog->findChild<QListView*>(QStringLiteral("listView"));
}

// The entry `name` in the picker's list once it is listed and laid out, else invalid.
QModelIndex Listed(QFileDialog* dialog, const QString& name) {
    QListView* list = PickerList(dialog);
    const QAbstractItemModel* model = list ? list->model() : nullptr;
    for (int row = 0; model && row < model->rowCount(list->rootIndex()); ++row) {
        const QModelIndex entry = model->index(row, 0, list->rootIndex());
        if (entry.data().toString() == name && list->visualRect(entry).isValid())
            return entry;
    }
    return {};
}

// Waits until the picker is as a user meets it, then runs `act` on it (once): shown,
// active, with the focus in its name field (window activation arrives in its own
// time and moves the focus there), and `listed`, unless empty, in its list (Qt's
// model lists a folder on a thread of its own).
void WhenPickerReady(const QString& listed, const std::function<void(QFileDialog*)>& act) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, listed, act] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !dialog->isActiveWindow())
            return;
        const QWidget* focus = QApplication::focusWidget();
        if (!focus || focus->objectName() != QLatin1String("fileNameEdit"))
            return;
        if (!listed.isEmpty() && !Listed(dialog, listed).isValid())
            return;
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start(10);
}

TEST(FolderPickerDialog, OpensTitledAtTheInitialFolderModalToTheWizard) {
    FolderWizard w;
    fs::path start = w.home.home() / "start";
    fs::create_directories(start / "inner");
    QString title, directory;
    bool pickFolders = false, ownedByWizard = false, modal = false;
    w.Run([&] {
        TypeOver(W(start));
        w.sheet.posted.clear();
        WhenPickerReady(QStringLiteral("inner"), [&](QFileDialog* d) {
            title = d->windowTitle();
            directory = d->directory().absolutePath();
            pickFolders = d->fileMode() == QFileDialog::Directory;
            ownedByWizard = d->parentWidget() && d->parentWidget()->window() == WizardDialog();
            modal = d->isModal();
            // As a user picks: a click on the folder in the list, then Choose.
            QListView* list = PickerList(d);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualRect(Listed(d, QStringLiteral("inner"))).center());
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        });
        static_cast<QPushButton*>(FolderControl("ctl1003"))->click();
        Settle();
        EXPECT_EQ(FieldText(), W(start / "inner"));
        EXPECT_EQ(CurrentButtons(), kEdited);
    });
    EXPECT_EQ(title, QStringLiteral("Script Folder"));
    EXPECT_EQ(directory, QString::fromStdString(start.string()));
    EXPECT_TRUE(pickFolders);
    EXPECT_TRUE(ownedByWizard);
    EXPECT_TRUE(modal);
}

// Qt's dialog names a folder by decoding its bytes, U+FFFD for those that are not
// UTF-8; the field gets the folder's own bytes back where only one entry matches.
TEST(FolderPickerDialog, AFolderNamedWithBytesThatAreNotUtf8ComesBackAsItsBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> folders; // made in the start folder; the first is picked
        bool exact;                       // else the field holds Qt's text
    };
    const Case cases[] = {
        {"one folder matches", {"inn\xE9r"}, true},
        {"two folders look alike", {"inn\xE9r", "inn\xE8r"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderWizard w;
        const fs::path start = w.home.home() / "start";
        for (const std::string& f : c.folders)
            fs::create_directories(start / f);
        const QString shown = QFile::decodeName((start / c.folders[0]).c_str());
        ASSERT_TRUE(shown.contains(QChar::ReplacementCharacter));
        w.Run([&] {
            TypeOver(W(start));
            // Qt's model leaves such a name out of its list: nothing to wait for there.
            WhenPickerReady({}, [&](QFileDialog* d) {
                // selectFile leaves the name field alone while it has the focus.
                QApplication::focusWidget()->clearFocus();
                d->selectFile(shown);
                // Qt's own dialog refuses this choice (it finds no folder of that text);
                // a desktop's native dialog hands back the same decoded text. Past the
                // refusal, the dialog's answer is what a native one would give.
                d->QDialog::accept();
            });
            static_cast<QPushButton*>(FolderControl("ctl1003"))->click();
            Settle();
            EXPECT_EQ(FieldText(), c.exact ? W(start / c.folders[0]) : W(start) + L"/inn\uFFFDr");
        });
    }
}

// Qt's dialog left to itself opens in the working folder; it opens at the nearest
// folder on the field's path that exists.
TEST(FolderPickerDialog, AMissingFolderOpensAtItsNearestParentAndCancelChangesNothing) {
    FolderWizard w;
    const std::wstring missing = W(w.home.home() / "no" / "such");
    QString directory;
    w.Run([&] {
        TypeOver(missing);
        w.sheet.posted.clear();
        WhenPickerReady({}, [&](QFileDialog* d) {
            directory = d->directory().absolutePath();
            d->reject();
        });
        static_cast<QPushButton*>(FolderControl("ctl1003"))->click();
        Settle();
        EXPECT_EQ(FieldText(), missing);
        EXPECT_TRUE(w.sheet.posted.empty());
    });
    EXPECT_EQ(directory, QString::fromStdString(w.home.home().string()));
    EXPECT_TRUE(w.boxes.empty());
}

// In a process of its own (Qt fixes the settings folder at its first use): opens the
// real picker in a fresh home, with or without an earlier dialog's settings there,
// then cancels. Exits 0 when the picker showed nothing of them and wrote nothing.
void PickInAFreshHomeAndCheckTheSettings(bool seeded) {
    std::vector<std::string> faults;
    {
        FolderWizard w;
        const fs::path conf = w.home.config() / "QtProject.conf";
        const fs::path earlier = w.home.home() / "earlier";
        fs::create_directories(earlier);
        const std::string url = "file://" + earlier.string();
        // As Qt writes them, but for another view, an earlier folder and its place in the sidebar.
        const std::string seed = "[FileDialog]\nhistory=" + url + "\nlastVisited=" + url +
                                 "\nqtVersion=" QT_VERSION_STR "\nshortcuts=file:, " + url +
                                 "\nsidebarWidth=90\nviewMode=List\n";
        if (seeded)
            lwtest::WriteFile(conf, seed);
        w.Run([&] {
            WhenPickerReady({}, [&](QFileDialog* d) {
                const QUrl shown = QUrl::fromLocalFile(QString::fromStdString(earlier.string()));
                if (d->history().contains(QString::fromStdString(earlier.string())))
                    faults.push_back("the history holds an earlier run's folder");
                if (d->sidebarUrls().contains(shown))
                    faults.push_back("the sidebar holds an earlier run's folder");
                if (d->viewMode() != QFileDialog::Detail)
                    faults.push_back("the view is an earlier run's");
                d->reject();
            });
            static_cast<QPushButton*>(FolderControl("ctl1003"))->click();
            Settle();
        });
        if (seeded && lwtest::ReadFile(conf) != seed)
            faults.push_back("QtProject.conf was rewritten");
        if (!seeded && fs::exists(conf))
            faults.push_back("QtProject.conf was written: " + lwtest::ReadFile(conf));
    }
    for (const std::string& f : faults)
        std::fprintf(stderr, "%s\n", f.c_str());
    std::exit(faults.empty() ? 0 : 1);
}

// Qt's dialog keeps its history, last folder and sidebar in QtProject.conf in the
// user's configuration folder, and reads them back the next time. The program keeps
// nothing between runs, and its picker neither.
TEST(FolderPickerDialogDeathTest, KeepsNothingBetweenRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool seeded : {false, true}) {
        SCOPED_TRACE(seeded ? "an earlier dialog's settings there" : "no settings yet");
        EXPECT_EXIT(PickInAFreshHomeAndCheckTheSettings(seeded), ::testing::ExitedWithCode(0), "");
    }
}

// ---- Fatal errors while proposing ----

// A folder path of exactly `length` characters below `base`, made of components
// short enough for the file system.
fs::path PathOfLength(const fs::path& base, std::size_t length) {
    std::string p = base.string();
    while (p.size() < length) {
        std::size_t remaining = length - p.size(); // the separator included
        std::size_t chunk = std::min<std::size_t>(remaining - 1, 100);
        if (remaining - 1 - chunk == 1)
            --chunk; // leave room for one more "/d"
        p += "/" + std::string(chunk, 'd');
    }
    return p;
}

// In a death test's child: proposes a folder, each box printed to stderr with its
// line breaks escaped; exits with 0 when the proposal returns.
void ProposeAndPrintTheBox() {
    lw::test::SetMessageBoxHook([](const CString& title, const CString& text, UINT type) {
        std::wstring t = text.GetString();
        std::string escaped;
        for (char ch : lw::ToUtf8(t.c_str()))
            escaped += ch == '\r'   ? std::string("\\r")
                       : ch == '\n' ? std::string("\\n")
                                    : std::string(1, ch);
        std::fprintf(stderr, "box|%s|%s|%u\n", lw::ToUtf8(title.GetString()).c_str(),
                     escaped.c_str(), type);
        return IDOK;
    });
    CPageFolder page;
    page.SetDefaultFolder();
    std::fprintf(stderr, "returned\n");
    std::exit(0);
}

// The fatal box from PageFolder.cpp whose text starts with `text` (a pattern).
std::string FatalBoxPattern(const std::string& text) {
    return "box\\|[^|]*\\|Fatal Error:\\\\r\\\\n\\\\r\\\\n" + text +
           ".*File: PageFolder\\.cpp\\\\r\\\\nLine: [0-9]+\\|16";
}

TEST(FolderProposalDeathTest, NoDocumentsOrNoRoomEndsTheProcessThroughTheFatalBox) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(const lwtest::UserHome&)> arrange;
        const char* text; // a pattern of the box's escaped text
    };
    auto pointDocumentsAt = [](const lwtest::UserHome& h, const fs::path& docs) {
        lwtest::WriteFile(h.config() / "user-dirs.dirs",
                          "XDG_DOCUMENTS_DIR=\"" + docs.string() + "\"\n");
    };
    const Case cases[] = {
        {"Documents path longer than MAX_PATH",
         [&](const lwtest::UserHome& h) {
             fs::path docs = PathOfLength(h.home(), 270);
             fs::create_directories(docs);
             pointDocumentsAt(h, docs);
         },
         "The file name or path is too long"},
        // Documents/LWScript fits, Documents/LWScript/<date> does not: no cut proposal.
        {"proposal longer than MAX_PATH",
         [&](const lwtest::UserHome& h) {
             fs::path docs = PathOfLength(h.home(), 245);
             fs::create_directories(docs);
             pointDocumentsAt(h, docs);
         },
         "The file name or path is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lwtest::UserHome home;
        c.arrange(home);
        EXPECT_EXIT(ProposeAndPrintTheBox(), ::testing::ExitedWithCode(1), FatalBoxPattern(c.text));
    }
}

// Where there is no HOME and the password database has no folder for the user, there
// is no documents folder to propose under at all, and the box says so. Only root can
// take on a user id that has no entry there.
TEST(FolderProposalDeathTest, NoDocumentsFolderAtAllSaysSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run as a user id without a password entry";
    lwtest::UserHome home;
    EXPECT_EXIT(
        {
            ::unsetenv("HOME");
            if (::setgid(54321) != 0 || ::setuid(54321) != 0)
                std::exit(3);
            ProposeAndPrintTheBox();
        },
        ::testing::ExitedWithCode(1),
        FatalBoxPattern("Your Documents folder could not be found\\.\\\\r\\\\n"
                        "A folder of the path does not exist\\."));
}

} // namespace
