// The Scripts page in a real wizard on the offscreen platform: real archives
// unpacked into a real folder, the list the user sees, the buttons, registration
// into a real store under a temporary HOME, and the undo on Cancel.
#include "app/App.h"
#include "child.h"
#include "pages/PageFinish.h"
#include "pages/PageScripts.h"
#include "scriptstest.h"
#include "testhooks.h"
#include "testsupport.h"
#include "wizardkit.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace scriptstest;
using namespace lwtest;

namespace {

// Finds the page by object name inside the open wizard. It relies on WizardDialog() giving a
// dialog, so this and the helpers built on it belong inside the script passed to Wizard::Run,
// while the wizard is up.
QWidget* Page110() {
    return WizardDialog()->findChild<QWidget*>("page110");
}
// Looked up afresh on each call, so no test keeps a pointer to a tree that has gone with its
// wizard.
QTreeWidget* List() {
    return Page110()->findChild<QTreeWidget*>("ctl1004");
}

// The list as the user sees it: each item's text, "*" after a checked one.
std::vector<std::string> Items() {
    std::vector<std::string> out;
    // Counts top-level items alone, in the order shown. Tests compare this order, or take the
    // first item from it, without assuming that it is alphabetical.
    for (int i = 0; i < List()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = List()->topLevelItem(i);
        out.push_back(item->text(0).toStdString() +
                      (item->checkState(0) == Qt::Checked ? "*" : ""));
    }
    return out;
}

// A click on an item's check box.
void SetChecked(const std::string& text, bool checked) {
    auto found = List()->findItems(QString::fromStdString(text), Qt::MatchExactly);
    // An ASSERT in a helper returns from the helper only. It keeps found[0] from being read when
    // nothing matches, but the calling test goes on with the box unchanged.
    ASSERT_EQ(found.size(), 1) << text;
    found[0]->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    Settle();
}

void Click(const char* button) {
    // In Qt, click() on a disabled button does nothing, so a click on a Next that is off leaves
    // the wizard where it was. That is why tests check CurrentTemplate() after moving.
    Button(button)->click();
    Settle();
}

// The page's button works as a toggle: with some or no items checked it checks them all, and with
// all checked it clears them. Two calls from a partly checked list therefore end with nothing
// checked.
void CheckAll() {
    Page110()->findChild<QPushButton*>("ctl1003")->click();
    Settle();
}

// Stands in for the Folder page, which has already created theApp.m_scriptFolder.
class FolderStandIn : public CMFCPropertyPage {
public:
    FolderStandIn() : CMFCPropertyPage(109) {}
    // Turns Next on each time the page becomes active. Run starts by clicking Next here, and the
    // wizard has to get past this page before the Scripts page is activated.
    BOOL OnSetActive() override {
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_NEXT);
        return CMFCPropertyPage::OnSetActive();
    }
};

// Folder -> Scripts -> Finish, with the real Scripts and Finish pages.
struct Wizard {
    // The sheet is given pointers to the three pages, so they are declared before it: members are
    // destroyed in reverse order, and the sheet goes while its pages still exist.
    FolderStandIn folder;
    CPageScripts scripts;
    CPageFinish finish;
    CPropertySheet sheet;
    std::vector<std::wstring> boxes;

    Wizard() {
        sheet.AddPage(&folder);
        sheet.AddPage(&scripts);
        sheet.AddPage(&finish);
        sheet.SetWizardMode();
    }
    // Shows the wizard, moves on to the Scripts page and runs `script`, which ends
    // the wizard with Finish or Cancel.
    INT_PTR Run(const std::function<void()>& script) {
        // Answers each message box with IDOK at once, so no box waits for a user who isn't there.
        // The texts are kept in `boxes`, and tests of a quiet run check that it stayed empty. The
        // hook holds `this`, which is why it is taken out again before Run returns.
        lw::test::SetMessageBoxHook([this](const CString&, const CString& text, UINT) {
            // A fatal box ends this process when it returns: say what it was first.
            std::fprintf(stderr, "message box: %s\n", lw::ToUtf8(text.str()).c_str());
            boxes.push_back(text.str());
            return IDOK;
        });
        // Set for the length of the run only. The sheet is a member of this object, and theApp
        // would otherwise be left pointing at a destroyed window.
        theApp.m_pMainWnd = &sheet;
        INT_PTR result = RunWizard(sheet, [&] {
            Click("next");
            EXPECT_EQ(CurrentTemplate(), 110);
            script();
            // A failed ASSERT inside `script` only returns from that lambda, with the wizard still
            // open. Cancelling here lets RunWizard come back, so the test ends with a failure and
            // does not hang.
            if (WizardDialog()) {
                ADD_FAILURE() << "the script left the wizard open";
                Click("cancel");
            }
        });
        theApp.m_pMainWnd = nullptr;
        lw::test::SetMessageBoxHook(nullptr);
        return result;
    }
};

// The archive of the examples: three top-level files, a helper whose name starts
// with "lw", a subfolder with contents, and a hidden top-level file.
const std::vector<ZipEntry> kLibrary = {
    {"readme.txt", "Read me.\n"},         {"LWTools.js", "// tools\n"},
    {"Summary.js", "// summary\n"},       {"Library/", ""},
    {"Library/util.js", "// util\n"},     {"Library/Deep/deep.js", "// deep\n"},
    {"lwlower.js", "// also a helper\n"}, {".hidden.js", "// hidden\n"},
};

// theApp is global and outlives each test, so the constructor points it at this test's archive and
// folder and the destructor empties it again. The archive's path is set before the file exists;
// each test writes the file with MakeZip before it runs a wizard.
class ScriptsPage : public ::testing::Test {
protected:
    ScriptsPage() {
        fs::create_directories(folder);
        theApp.m_zipPath = CString(zip.wstring());
        theApp.m_scriptFolder = CString(folder.wstring());
        // As the Folder page records it: the run created the dated folder, not LWScript.
        theApp.m_createdFolders = {CString(folder.wstring())};
    }
    ~ScriptsPage() override {
        theApp.m_zipPath.Empty();
        theApp.m_scriptFolder.Empty();
        theApp.m_createdFolders.clear();
    }
    // The folder as the Folder page would store it (without or with a trailing '/').
    void UseFolderText(const std::string& text) {
        // Changes only the text the page works with. `folder` keeps its plain form, so tests can
        // still use it to look at the disk.
        theApp.m_scriptFolder = CString(lw::FromUtf8(text));
    }

    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order they are declared.
    lwtest::UserHome home;
    fs::path zip = home.tmp() / "LWScript.zip";
    fs::path folder = home.documents() / "LWScript" / "2024-05-17";
};

TEST_F(ScriptsPage, FirstActivationUnpacksAndListsTheTopLevelScripts) {
    MakeZip(zip, kLibrary);
    Wizard w;
    // Filled while the wizard is open and checked after it has closed, because the Cancel at the
    // end of the script removes the unpacked files.
    std::vector<std::string> items;
    std::vector<std::string> listingOrder;
    std::map<std::string, std::string> unpacked;
    Buttons onArrival{};
    bool checkable = false;
    w.Run([&] {
        items = Items();
        onArrival = CurrentButtons();
        checkable = List()->topLevelItemCount() > 0 &&
                    (List()->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable);
        // Has to come before Cancel, which would leave nothing to compare.
        unpacked = Snapshot(folder);
        // The order in which the folder listing gives the files.
        for (const auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file())
                listingOrder.push_back(e.path().filename().string());
        Click("cancel");
    });
    // A directory listing comes in no set order, so the expected list is the real listing filtered
    // down to the two names on offer. LWTools.js and lwlower.js are left out, which shows that the
    // "lw" prefix counts in either case.
    std::vector<std::string> expected;
    for (const std::string& name : listingOrder)
        if (name == "readme.txt" || name == "Summary.js")
            expected.push_back(name);
    // Without this, an empty listing and an empty list would match and the next check would pass
    // for nothing.
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(items, expected);
    EXPECT_TRUE(checkable);
    EXPECT_EQ(onArrival, (Buttons{false, false, false}));
    // Everything but the hidden top-level file, the subfolder with its whole subtree.
    EXPECT_EQ(unpacked, (std::map<std::string, std::string>{
                            {"readme.txt", "Read me.\n"},
                            {"LWTools.js", "// tools\n"},
                            {"Summary.js", "// summary\n"},
                            {"lwlower.js", "// also a helper\n"},
                            {"Library", "<dir>"},
                            {"Library/util.js", "// util\n"},
                            {"Library/Deep", "<dir>"},
                            {"Library/Deep/deep.js", "// deep\n"},
                        }));
    EXPECT_TRUE(w.boxes.empty());
}

TEST_F(ScriptsPage, CheckBoxesAndCheckAllDriveNext) {
    MakeZip(zip, {{"a.js", "a"}, {"b.js", "b"}, {"c.js", "c"}});
    Wizard w;
    w.Run([&] {
        ASSERT_EQ(Items().size(), 3u);
        // Read before anything is checked. Items() adds "*" to a checked item, and SetChecked
        // would then find no item with that text.
        std::string first = Items()[0], second = Items()[1];
        SetChecked(first, true);
        // The middle flag is Next: one checked item is enough to turn it on.
        EXPECT_EQ(CurrentButtons(), (Buttons{false, true, false}));
        // Some checked: Check All checks all.
        CheckAll();
        for (const std::string& item : Items())
            EXPECT_EQ(item.back(), '*') << item;
        EXPECT_TRUE(CurrentButtons().next);
        // All checked: it clears all, and Next goes.
        CheckAll();
        for (const std::string& item : Items())
            EXPECT_NE(item.back(), '*') << item;
        EXPECT_EQ(CurrentButtons(), (Buttons{false, false, false}));
        // Unchecking the last checked item disables Next again.
        SetChecked(first, true);
        // With two items checked, clearing the first leaves one and Next stays on; clearing the
        // second leaves none and Next goes off. One item alone could not show that Next depends on
        // the whole list.
        SetChecked(second, true);
        SetChecked(first, false);
        EXPECT_TRUE(CurrentButtons().next);
        SetChecked(second, false);
        EXPECT_EQ(CurrentButtons(), (Buttons{false, false, false}));
        Click("cancel");
    });
    // Checking boxes writes nothing by itself. Values reach the key on Next, which this test does
    // not click.
    EXPECT_TRUE(ReadKey().empty());
}

TEST_F(ScriptsPage, NothingToOfferLeavesOnlyCancel) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"only a helper and a folder", {{"LWTools.js", "x"}, {"Examples/one.js", "1"}}},
        {"an archive without entries", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cancel in the round before removed the folder, so each case has to make it again.
        fs::create_directories(folder);
        MakeZip(zip, c.entries);
        Wizard w;
        w.Run([&] {
            EXPECT_TRUE(Items().empty());
            EXPECT_EQ(CurrentButtons(), (Buttons{false, false, false}));
            CheckAll(); // nothing to check: nothing changes
            EXPECT_EQ(CurrentButtons(), (Buttons{false, false, false}));
            Click("cancel");
        });
        // The dated folder is listed in m_createdFolders, so Cancel removes it even though no
        // script was offered. Its parent LWScript is not listed and stays.
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(fs::exists(folder.parent_path()));
        EXPECT_TRUE(w.boxes.empty());
    }
}

TEST_F(ScriptsPage, NextRegistersAndBackOffersTheRestWithoutUnpackingAgain) {
    MakeZip(zip, kLibrary);
    Wizard w;
    std::map<std::wstring, Value> afterFirst, afterEmptyNext;
    w.Run([&] {
        SetChecked("Summary.js", true);
        // Changes on disk after the first activation must not reach the list or be undone.
        lwtest::WriteFile(folder / "Late.js", "late");
        // This gap on disk is the proof used after the run: had Back unpacked the archive a second
        // time, util.js would be there again.
        fs::remove(folder / "Library" / "util.js");
        Click("next");
        EXPECT_EQ(CurrentTemplate(), 112);
        afterFirst = ReadKey();

        Click("back");
        EXPECT_EQ(CurrentTemplate(), 110);
        // Summary.js is gone from the list because it has been registered, and Late.js is missing
        // because the list is not read from disk again.
        EXPECT_EQ(Items(), (std::vector<std::string>{"readme.txt"}));
        // Next is on with nothing checked, unlike on first arrival. Otherwise a user who came back
        // with nothing more to register could not move forward.
        EXPECT_EQ(CurrentButtons(), (Buttons{false, true, false}));
        // After a registration, the check boxes no longer steer Next.
        SetChecked("readme.txt", true);
        SetChecked("readme.txt", false);
        EXPECT_EQ(CurrentButtons(), (Buttons{false, true, false}));
        Click("next");
        EXPECT_EQ(CurrentTemplate(), 112);
        // Nothing was checked before this Next, so the key must be the same as after the first
        // one: no value added, renumbered or taken away.
        afterEmptyNext = ReadKey();

        Click("back");
        EXPECT_EQ(Items(), (std::vector<std::string>{"readme.txt"}));
        Click("next");
        Click("finish");
    });
    EXPECT_EQ(afterFirst,
              (std::map<std::wstring, Value>{
                  {L"Script1", Text(L"\"Summary\",\"" + folder.wstring() + L"/Summary.js\"")},
              }));
    EXPECT_EQ(afterEmptyNext, afterFirst);
    EXPECT_FALSE(fs::exists(folder / "Library" / "util.js"));
    EXPECT_TRUE(fs::exists(folder / "Late.js"));
    // Finish keeps the values and the files.
    EXPECT_EQ(ReadKey(), afterFirst);
    EXPECT_TRUE(fs::exists(folder / "Summary.js"));
    EXPECT_TRUE(w.boxes.empty());
}

// ---- Registration ----

TEST_F(ScriptsPage, RegistrationTakesTheLowestFreeNumbersAndWritesTheData) {
    // Each case seeds the key, registers some files and compares the whole key, so a change to a
    // value that was already there fails as surely as a wrong new one.
    struct Case {
        const char* name;
        std::map<std::wstring, Value> before;
        std::vector<std::string> files; // the archive's top-level files
        std::vector<std::string> check; // checked in this order
        std::vector<int> numbers;       // the Script<n> numbers, in list order
        // file -> display name, where it is not the name without its ".js"
        std::map<std::string, std::wstring> display = {};
        std::string folderSuffix = ""; // appended to the folder as stored
    };
    // A number is free when its value is missing or gives no text, so an empty string and a
    // REG_DWORD are both overwritten, while a text of any of the three string types keeps its
    // number. With Script1 and Script3 taken, three new files get 2, 4 and 5.
    const Case cases[] = {
        {"a missing key is created", {}, {"Summary.js"}, {"Summary.js"}, {1}},
        {"Script1 to Script3 taken",
         {{L"Script1", Text(L"one")}, {L"Script2", Text(L"two")}, {L"Script3", Text(L"three")}},
         {"Summary.js"},
         {"Summary.js"},
         {4}},
        {"gaps are filled from the lowest up",
         {{L"Script1", Text(L"one")}, {L"Script3", Text(L"three")}},
         {"a.js", "b.js", "c.js"},
         {"a.js", "b.js", "c.js"},
         {2, 4, 5}},
        {"an empty string is free", {{L"Script1", Text(L"")}}, {"a.js"}, {"a.js"}, {1}},
        {"a number is free", {{L"Script1", Dword(7)}}, {"a.js"}, {"a.js"}, {1}},
        {"REG_EXPAND_SZ text is taken",
         {{L"Script1", Text(L"%HOME%/x", REG_EXPAND_SZ)}},
         {"a.js"},
         {"a.js"},
         {2}},
        {"REG_MULTI_SZ text is taken",
         {{L"Script1", Text(std::wstring(L"first\0second\0", 13), REG_MULTI_SZ)}},
         {"a.js"},
         {"a.js"},
         {2}},
        {"numbered in list order, not check order",
         {},
         {"a.js", "b.js", "c.js", "d.js"},
         {"d.js", "b.js", "a.js"},
         {1, 2, 3}},
        {"only the last extension goes; none, none goes",
         {},
         {"a.b.js", "noext", "Ünïcode ✓ 😀.js"},
         {"a.b.js", "noext", "Ünïcode ✓ 😀.js"},
         {1, 2, 3},
         {{"a.b.js", L"a.b"}, {"noext", L"noext"}, {"Ünïcode ✓ 😀.js", L"Ünïcode ✓ 😀"}}},
        {"a folder stored with a trailing '/' gives two slashes",
         {},
         {"a.js"},
         {"a.js"},
         {1},
         {},
         "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home and end with Finish, which keeps values and files. The key and
        // the folder are therefore reset by hand, or the numbers of one case would carry over into
        // the next.
        DeleteKey();
        if (!c.before.empty())
            Seed(c.before);
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::vector<ZipEntry> entries;
        for (const std::string& f : c.files)
            entries.push_back({f, "// " + f + "\n"});
        MakeZip(zip, entries);
        UseFolderText(folder.string() + c.folderSuffix);

        Wizard w;
        std::vector<std::string> checkedInListOrder;
        std::map<std::wstring, Value> after;
        w.Run([&] {
            for (const std::string& f : c.check)
                SetChecked(f, true);
            // Which file gets which number depends on the list's order, which is known only at run
            // time. The checked names are collected from the list, without their "*", and paired
            // with `numbers` by position.
            for (const std::string& item : Items())
                if (item.back() == '*')
                    checkedInListOrder.push_back(item.substr(0, item.size() - 1));
            Click("next");
            EXPECT_EQ(CurrentTemplate(), 112);
            after = ReadKey();
            Click("finish");
        });
        // The loop below indexes both vectors with one counter, so a difference in length has to
        // stop the test here.
        ASSERT_EQ(checkedInListOrder.size(), c.numbers.size());
        // Starts from the seeded values. Assigning to a number that is already present replaces
        // it, as with the REG_DWORD 7 in Script1, and the others must come through unchanged.
        std::map<std::wstring, Value> expected = c.before;
        for (std::size_t i = 0; i < c.numbers.size(); ++i) {
            const std::string& file = checkedInListOrder[i];
            auto d = c.display.find(file);
            std::wstring display =
                d != c.display.end() ? d->second : lw::FromUtf8(file.substr(0, file.rfind('.')));
            // The folder's text is joined with "/" just as it was stored: "/x" gives "/x/a.js",
            // and "/x/" gives "/x//a.js".
            expected[L"Script" + std::to_wstring(c.numbers[i])] =
                Text(L"\"" + display + L"\",\"" + lw::FromUtf8(folder.string() + c.folderSuffix) +
                     L"/" + lw::FromUtf8(file) + L"\"");
        }
        // Text() sets the size in bytes to 2 x (characters + 1): the terminator counts.
        EXPECT_EQ(after, expected);
        EXPECT_TRUE(w.boxes.empty());
    }
}

// ---- Cancel ----

TEST_F(ScriptsPage, CancelWithdrawsThisRunsValuesAndRemovesWhatItUnpacked) {
    // Script2 is taken from the start, so this run's values fall on both sides of it: Script1
    // first, then Script3. Cancel must withdraw those two and leave Script2 and the unrelated
    // number alone.
    const std::map<std::wstring, Value> foreign = {
        {L"Script2", Text(L"\"Other\",\"/elsewhere/Other.js\"")},
        {L"Unrelated", Dword(42)},
    };
    struct Case {
        const char* name;
        int registrations;                                     // Next/Back rounds before Cancel
        std::function<void(const fs::path& folder)> meanwhile; // after the last round
        std::map<std::string, std::string> left; // in the folder afterwards; empty: gone
        std::map<std::wstring, Value> keyAfter;
        // False only where the key was deleted during the run: Cancel must not bring it back while
        // withdrawing its values.
        bool keyExistsAfter = true;
        bool folderMadeByTheRun = true; // else the user had it, empty, before the run
    };
    const Case cases[] = {
        {"before Next", 0, nullptr, {}, foreign},
        {"a folder the user had stays, empty", 1, nullptr, {}, foreign, true, false},
        {"after two registrations", 2, nullptr, {}, foreign},
        {"a key deleted by someone else", 1, [](const fs::path&) { DeleteKey(); }, {}, {}, false},
        {"a folder already removed by someone else",
         1,
         [](const fs::path& f) { fs::remove_all(f); },
         {},
         foreign},
        {"entries added by someone else stay, and so does the folder",
         1,
         [](const fs::path& f) { lwtest::WriteFile(f / "Library" / "notes.txt", "mine"); },
         {{"Library", "<dir>"}, {"Library/notes.txt", "mine"}},
         foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteKey();
        Seed(foreign);
        fs::remove_all(folder);
        fs::create_directories(folder);
        MakeZip(zip, kLibrary);
        // This list decides whether Cancel may remove the folder itself. When the folder is not in
        // it, the unpacked entries go but the empty folder stays.
        theApp.m_createdFolders.clear();
        if (c.folderMadeByTheRun)
            theApp.m_createdFolders.push_back(CString(folder.wstring()));
        Wizard w;
        std::size_t written = 0;
        INT_PTR result = w.Run([&] {
            // Registered items leave the list, so Items()[0] is a new, unchecked script each
            // round. The archive offers two scripts, which limits `registrations` to 2.
            for (int round = 0; round < c.registrations; ++round) {
                SetChecked(Items()[0], true);
                Click("next");
                Click("back");
            }
            if (c.registrations > 0) {
                // The last round ended with Back, so this returns to the Finish page with nothing
                // checked and adds no value. Cancel is then tested from that page; with 0
                // registrations it is tested from the Scripts page.
                Click("next");
                EXPECT_EQ(CurrentTemplate(), 112);
                // Counted before `meanwhile`, which may delete the key. After two rounds the key
                // holds 4 values, less the 2 foreign ones, which gives 2.
                written = ReadKey().size() - foreign.size();
            }
            if (c.meanwhile)
                c.meanwhile(folder);
            Click("cancel");
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(written, static_cast<std::size_t>(c.registrations));
        // An empty key and a missing one both read as no values; only this flag tells them apart.
        bool exists = false;
        EXPECT_EQ(ReadKey(&exists), c.keyAfter);
        EXPECT_EQ(exists, c.keyExistsAfter);
        if (c.left.empty() && c.folderMadeByTheRun)
            EXPECT_FALSE(fs::exists(folder));
        else
            EXPECT_EQ(Snapshot(folder), c.left);
        EXPECT_TRUE(fs::exists(folder.parent_path()));
        EXPECT_TRUE(w.boxes.empty());
    }
}

TEST_F(ScriptsPage, CancelKeepsWhatWasThereBeforeAndNeverFollowsALink) {
    // Has the same names inside as the archive's Library folder. Once Library is a link to it, an
    // undo that followed the link would find util.js and Deep/deep.js at the very paths it had
    // unpacked, and delete them.
    fs::path outside = home.home() / "outside";
    fs::create_directories(outside / "Deep");
    lwtest::WriteFile(outside / "util.js", "keep me");
    lwtest::WriteFile(outside / "Deep" / "deep.js", "keep me too");
    lwtest::WriteFile(outside / "target.js", "target");
    // The Folder page accepts a folder whose only entries are hidden.
    lwtest::WriteFile(folder / ".keep", "there before");
    fs::create_directories(folder / ".config");
    lwtest::WriteFile(folder / ".config" / "settings", "mine");
    MakeZip(zip, kLibrary);
    Wizard w;
    w.Run([&] {
        // Unpacked entries replaced by links to elsewhere.
        fs::remove(folder / "Summary.js");
        fs::create_symlink(outside / "target.js", folder / "Summary.js");
        fs::remove_all(folder / "Library");
        fs::create_directory_symlink(outside, folder / "Library");
        Click("cancel");
    });
    // The two links themselves are gone, since they stand at paths this run unpacked. The folder
    // stays although the run is recorded as its creator, because the hidden entries from before
    // still fill it.
    EXPECT_EQ(Snapshot(folder), (std::map<std::string, std::string>{
                                    {".keep", "there before"},
                                    {".config", "<dir>"},
                                    {".config/settings", "mine"},
                                }));
    // Compares contents as well as names, so a write through a link would show up too.
    EXPECT_EQ(Snapshot(outside), (std::map<std::string, std::string>{
                                     {"util.js", "keep me"},
                                     {"Deep", "<dir>"},
                                     {"Deep/deep.js", "keep me too"},
                                     {"target.js", "target"},
                                 }));
    EXPECT_TRUE(w.boxes.empty());
}

// ---- A store that another program holds ----

// The store's file under the test's HOME.
fs::path StoreDb() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return fs::path(config && config[0] ? config : std::string(std::getenv("HOME")) + "/.config") /
           "registry" / "user.db";
}

// Sets the time a write waits for the store, for the handles opened from now on.
struct BusyTimeout {
    explicit BusyTimeout(int ms) { lw::SetRegistryBusyTimeoutMs(ms); }
    ~BusyTimeout() { lw::SetRegistryBusyTimeoutMs(lw::kRegistryBusyTimeoutMs); }
};

TEST_F(ScriptsPage, CancelKeepsEachScriptWhoseValueCannotBeWithdrawn) {
    const std::map<std::wstring, Value> foreign = {
        {L"Script2", Text(L"\"Other\",\"/elsewhere/Other.js\"")},
    };
    struct Case {
        const char* name;
        bool backFirst; // Back from the Finish page, then Cancel on the Scripts page
    };
    const Case cases[] = {
        {"Cancel on the Finish page", false},
        {"Back from the Finish page, then Cancel", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteKey();
        Seed(foreign);
        fs::remove_all(folder);
        fs::create_directories(folder);
        MakeZip(zip, kLibrary);
        theApp.m_createdFolders = {CString(folder.wstring())};
        std::map<std::wstring, Value> written;
        Wizard w;
        INT_PTR result = w.Run([&] {
            SetChecked("readme.txt", true);
            SetChecked("Summary.js", true);
            Click("next");
            EXPECT_EQ(CurrentTemplate(), 112);
            written = ReadKey();
            if (c.backFirst) {
                Click("back");
                EXPECT_EQ(CurrentTemplate(), 110);
            }
            // Another program takes the store and keeps it past the withdrawal's wait.
            regtest::SqliteShell other(StoreDb());
            ASSERT_TRUE(other.HoldWriteLock());
            BusyTimeout timeout(300);
            Click("cancel");
            other.Send("ROLLBACK;\n");
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(written.size(), foreign.size() + 2);
        // The values stay, and so do the files they name, with their folder; the rest
        // of what the run unpacked is gone.
        EXPECT_EQ(ReadKey(), written);
        EXPECT_EQ(Snapshot(folder), (std::map<std::string, std::string>{
                                        {"readme.txt", "Read me.\n"},
                                        {"Summary.js", "// summary\n"},
                                    }));
        EXPECT_TRUE(w.boxes.empty());
    }
}

// The thread of the wizard blocked in a wait for the store: on the offscreen platform
// a paint is seen by an event filter, as the window system would be handed the pixels.
class PaintCounter : public QObject {
public:
    std::atomic<int> paints{0};

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(ScriptsPage, AWaitForTheStoreRepaintsTheWizardAndRunsNothingElse) {
    const std::map<std::wstring, Value> foreign = {{L"Unrelated", Dword(42)}};
    Seed(foreign);
    MakeZip(zip, kLibrary);
    Wizard w;
    std::atomic<int> paintsInWait{0};
    int ticksInWait = 0;
    bool cancelledInWait = false;
    INT_PTR result = w.Run([&] {
        SetChecked("Summary.js", true);
        regtest::SqliteShell other(StoreDb());
        ASSERT_TRUE(other.HoldWriteLock());
        PaintCounter counter;
        WizardDialog()->installEventFilter(&counter);
        // What a loop run inside the wait would deliver: a timer's ticks, and a click on
        // Cancel posted meanwhile (as input that arrives during the wait would be).
        QTimer ticker;
        int ticks = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(0);
        QPushButton* cancel = Button("cancel");
        std::atomic<bool> waiting{false}, done{false};
        std::thread holder([&] {
            // The lock goes once the wizard has been repainted a few times while it
            // waits, or after a deadline that only turns a missing repaint into a failure.
            while (!waiting.load())
                std::this_thread::yield();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool posted = false;
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                if (counter.paints.load() >= 1 && !posted) {
                    QMetaObject::invokeMethod(cancel, "click", Qt::QueuedConnection);
                    posted = true;
                }
                if (counter.paints.load() >= 4)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!posted)
                QMetaObject::invokeMethod(cancel, "click", Qt::QueuedConnection);
            other.Send("COMMIT;\n");
        });
        BusyTimeout timeout(120000);
        waiting = true;
        counter.paints = 0;
        Button("next")->click(); // runs the page's Next here, inside the wait
        paintsInWait = counter.paints.load();
        ticksInWait = ticks;
        cancelledInWait = WizardDialog() == nullptr || CurrentTemplate() != 112;
        done = true;
        holder.join();
        WizardDialog()->removeEventFilter(&counter);
        Settle(); // now the posted click arrives
    });
    EXPECT_GE(paintsInWait.load(), 4);
    EXPECT_EQ(ticksInWait, 0);
    EXPECT_FALSE(cancelledInWait);
    // The click taken after the wait cancelled the run: the value written in the wait
    // was withdrawn, and the folder is gone.
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(ReadKey(), foreign);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(w.boxes.empty());
}

// ---- The store's own reading of values ----

TEST_F(ScriptsPage, ReadStringValueGivesTheTextUpToTheFirstZero) {
    struct Case {
        const char* name;
        Value value;
        std::wstring text;
    } cases[] = {
        {"REG_SZ", Text(L"Summary"), L"Summary"},
        {"REG_EXPAND_SZ unexpanded", Text(L"%HOME%", REG_EXPAND_SZ), L"%HOME%"},
        {"REG_MULTI_SZ: the first string", Text(std::wstring(L"a\0b\0", 4), REG_MULTI_SZ), L"a"},
        {"without a terminator",
         [] {
             // Built by hand because Text() adds the terminator that this case must lack.
             Value v;
             v.type = REG_SZ;
             v.chars = L"abc";
             // Three characters of two bytes each. With a terminator the size would be 8, so the
             // reader has to stop at the stored size and not look for a zero.
             v.size = 6;
             return v;
         }(),
         L"abc"},
        {"empty", Text(L""), L""},
        {"REG_DWORD", Dword(1), L""},
        {"REG_BINARY",
         [] {
             Value v;
             v.type = REG_BINARY;
             // Read as UTF-16 these bytes would spell "ab". The expected text is empty, so the
             // type decides and not the content.
             v.bytes = {'a', 0, 'b', 0};
             v.size = 4;
             return v;
         }(),
         L""},
    };
    HKEY key = nullptr;
    // The handle stays open while Seed writes V again for each case, so each read must see the
    // newest value through a key opened earlier.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seed({{L"V", c.value}});
        EXPECT_EQ(ReadStringValue(key, L"V").str(), c.text);
    }
    // A missing value reads the same as an empty string or a number. This is the same rule by
    // which registration takes such a Script number as free.
    EXPECT_EQ(ReadStringValue(key, L"Missing").str(), L"");
    RegCloseKey(key);
}

} // namespace
