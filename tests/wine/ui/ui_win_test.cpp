// A real PropertySheetW wizard with test pages made from the program's templates
// (107-110), driven from the pages' own handlers, as the system's pages drive it.
#include "afxwin.h"
#include "appname.h"
#include "dialogs/FolderDialog.h"
#include "filedialog.h"
#include "shell.h"
#include "shutdown.h"
#include "testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kStep = WM_APP + 1;       // posted by a page to itself: its next step
constexpr UINT kFromWorker = WM_APP + 2; // sent by a worker thread to a page

// Without an application object there is no main window to be modal to.
CWinApp g_app(L"ui_win_tests");

using Log = std::vector<std::wstring>;

class TestPage : public CMFCPropertyPage {
public:
    TestPage(UINT id, Log& log) : CMFCPropertyPage(id), m_log(log) {}

    std::function<void(TestPage&)> onActive; // after the base class's handling
    std::function<void(TestPage&)> onStep;   // the posted kStep
    std::function<LRESULT()> onNext;
    std::function<LRESULT(WPARAM)> onWorker;

    CProgressCtrl m_progress;
    CEdit m_edit;
    CListCtrl m_list;
    int editChanges = 0;
    int itemChanges = 0;

    CPropertySheet* Sheet() { return static_cast<CPropertySheet*>(GetParent()); }
    void Step() { PostMessage(kStep); }

    BOOL OnSetActive() override {
        Note(L"active");
        BOOL ok = CMFCPropertyPage::OnSetActive();
        if (onActive)
            onActive(*this);
        return ok;
    }
    BOOL OnKillActive() override {
        Note(L"kill");
        return CMFCPropertyPage::OnKillActive();
    }
    LRESULT OnWizardNext() override {
        Note(L"next");
        return onNext ? onNext() : 0;
    }
    BOOL OnWizardFinish() override {
        Note(L"finish");
        return TRUE;
    }
    BOOL OnQueryCancel() override {
        Note(L"querycancel");
        return TRUE;
    }
    void OnCancel() override { Note(L"reset"); }

protected:
    void DoDataExchange(CDataExchange* dx) override {
        CMFCPropertyPage::DoDataExchange(dx);
        switch (TemplateId()) {
        case 108:
            DDX_Control(dx, 1001, m_progress);
            break;
        case 109:
            DDX_Control(dx, 1002, m_edit);
            break;
        case 110:
            DDX_Control(dx, 1004, m_list);
            break;
        default:
            break;
        }
    }
    LRESULT OnStepMessage(WPARAM, LPARAM) {
        if (onStep)
            onStep(*this);
        return 0;
    }
    LRESULT OnWorkerMessage(WPARAM w, LPARAM) { return onWorker ? onWorker(w) : 0; }
    void OnEditChange() { ++editChanges; }
    void OnItemChanged(NMHDR*, LRESULT* result) {
        ++itemChanges;
        *result = 0;
    }

private:
    void Note(const wchar_t* what) {
        m_log.push_back(std::wstring(what) + L":" + std::to_wstring(TemplateId()));
    }
    Log& m_log;

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestPage, CMFCPropertyPage)
ON_MESSAGE(kStep, &TestPage::OnStepMessage)
ON_MESSAGE(kFromWorker, &TestPage::OnWorkerMessage)
ON_EN_CHANGE(1002, &TestPage::OnEditChange)
ON_NOTIFY(LVN_ITEMCHANGED, 1004, &TestPage::OnItemChanged)
END_MESSAGE_MAP()

bool Enabled(CPropertySheet* sheet, int buttonId) {
    return ::IsWindowEnabled(::GetDlgItem(sheet->m_hWnd, buttonId)) != FALSE;
}

class WizardTest : public ::testing::Test {
protected:
    void TearDown() override { lw::test::SetMessageBoxHook(nullptr); }

    // Runs the wizard modally over `pages`. A wizard still open after 30 s is a
    // failure: it is cancelled so that the suite goes on.
    INT_PTR Run(std::vector<TestPage*> pages) {
        CPropertySheet sheet;
        for (TestPage* p : pages)
            sheet.AddPage(p);
        sheet.SetWizardMode();
        g_app.m_pMainWnd = &sheet;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::atomic<bool> timedOut{false};
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
                timedOut = true;
                ::PostMessageW(sheet.m_hWnd, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
            }
        });
        INT_PTR result = sheet.DoModal();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
        watchdog.join();
        g_app.m_pMainWnd = nullptr;
        EXPECT_FALSE(timedOut) << "the wizard did not close by itself";
        return result;
    }

    Log log;
};

// The download page's pattern: buttons set by a posted message, a press that is
// sent and runs the whole Next processing before it returns, a finish.
TEST_F(WizardTest, PostedButtonsComeAfterTheHandlerAndAPressRunsAtOnce) {
    TestPage first(107, log), second(108, log), third(109, log);
    bool nextBefore = false, nextRightAfter = true, nextInStep = true, backInStep = false;
    int indexAfterPress = -1;
    bool parentIsSheet = false;
    first.onActive = [&](TestPage& p) {
        parentIsSheet = p.GetParent() && p.GetParent()->IsKindOf(RUNTIME_CLASS(CPropertySheet));
        nextBefore = Enabled(p.Sheet(), ID_WIZNEXT);
        p.Sheet()->SetWizardButtons(PSWIZB_BACK);
        nextRightAfter = Enabled(p.Sheet(), ID_WIZNEXT);
        p.Step();
    };
    HICON icon = nullptr;
    CString title;
    first.onStep = [&](TestPage& p) {
        icon =
            reinterpret_cast<HICON>(::SendMessageW(p.Sheet()->m_hWnd, WM_GETICON, ICON_SMALL, 0));
        p.Sheet()->GetWindowText(title);
        // Posted after SetWizardButtons, so handled after it.
        nextInStep = Enabled(p.Sheet(), ID_WIZNEXT);
        backInStep = Enabled(p.Sheet(), ID_WIZBACK);
        p.Sheet()->SetWizardButtons(PSWIZB_NEXT);
        p.Sheet()->PressButton(PSBTN_NEXT);
        indexAfterPress = p.Sheet()->GetActiveIndex();
    };
    LRESULT defaultWithNoButtons = -1;
    second.onActive = [](TestPage& p) {
        p.Sheet()->SetWizardButtons(0);
        p.Step();
    };
    second.onStep = [&](TestPage& p) {
        defaultWithNoButtons = ::SendMessageW(p.Sheet()->m_hWnd, DM_GETDEFID, 0, 0);
        p.Sheet()->SetWizardButtons(PSWIZB_NEXT);
        p.Sheet()->PressButton(PSBTN_NEXT);
    };
    third.onActive = [](TestPage& p) {
        p.Sheet()->SetWizardButtons(PSWIZB_FINISH);
        p.Step();
    };
    third.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_FINISH); };

    EXPECT_EQ(Run({&first, &second, &third}), ID_WIZFINISH);
    EXPECT_TRUE(parentIsSheet) << "the first page saw a wrapper, not the sheet object";
    EXPECT_TRUE(nextBefore);
    EXPECT_TRUE(nextRightAfter) << "a posted change took effect inside the handler";
    EXPECT_FALSE(nextInStep);
    EXPECT_TRUE(backInStep);
    EXPECT_EQ(indexAfterPress, 1);
    EXPECT_NE(icon, nullptr) << "the program's icon is not on the wizard";
    EXPECT_EQ(title, CString(L"Lumenwright Scripts Installer")); // the templates' caption
    // With Back and Next disabled, Enter must not reach Cancel and undo the run.
    EXPECT_FALSE(HIWORD(defaultWithNoButtons) == DC_HASDEFID &&
                 LOWORD(defaultWithNoButtons) == IDCANCEL);
    EXPECT_EQ(log, (Log{L"active:107", L"next:107", L"kill:107", L"active:108", L"next:108",
                        L"kill:108", L"active:109", L"finish:109"}));
    EXPECT_TRUE(lw::CancelRequested());
}

// A worker's SendMessage and AfxMessageBox run on the user-interface thread while
// the worker waits; the wizard's end waits for the worker.
TEST_F(WizardTest, WorkerCallsRunOnTheUiThreadAndTheWizardWaitsForTheWorker) {
    TestPage first(107, log), download(108, log), last(109, log);
    const DWORD uiThread = GetCurrentThreadId();
    DWORD boxThread = 0, handlerThread = 0;
    CString boxTitle, boxText;
    UINT boxType = 0;
    lw::test::SetMessageBoxHook([&](const CString& title, const CString& text, UINT type) {
        boxThread = GetCurrentThreadId();
        boxTitle = title;
        boxText = text;
        boxType = type;
        return IDOK;
    });
    struct WorkerResult {
        TestPage* page;
        int box = 0;
        LRESULT sent = 0;
        std::atomic<bool> ended{false};
    } worker{&download};
    int progressSeen = -1;

    first.onActive = [](TestPage& p) { p.Step(); };
    first.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_NEXT); };
    download.onActive = [&](TestPage& p) {
        p.Sheet()->SetWizardButtons(0);
        AfxBeginThread(
            [](LPVOID param) -> UINT {
                auto* w = static_cast<WorkerResult*>(param);
                HWND progress = w->page->m_progress.GetSafeHwnd();
                ::SendMessageW(progress, PBM_SETRANGE32, 0, 100);
                ::SendMessageW(progress, PBM_SETPOS, 40, 0);
                w->box = AfxMessageBox(L"Transfer failed", MB_ICONERROR);
                w->sent = ::SendMessageW(w->page->GetSafeHwnd(), kFromWorker, 7, 0);
                // Still running when the wizard has closed: DoModal must wait for this.
                while (!lw::CancelRequested())
                    Sleep(5);
                Sleep(100);
                w->ended = true;
                return 0;
            },
            &worker);
    };
    download.onWorker = [&](WPARAM w) -> LRESULT {
        handlerThread = GetCurrentThreadId();
        progressSeen = download.m_progress.GetPos();
        download.Sheet()->SetWizardButtons(PSWIZB_NEXT);
        download.Sheet()->PressButton(PSBTN_NEXT);
        return static_cast<LRESULT>(w * 6);
    };
    last.onActive = [](TestPage& p) { p.Step(); };
    last.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_CANCEL); };

    EXPECT_EQ(Run({&first, &download, &last}), IDCANCEL);
    EXPECT_TRUE(worker.ended) << "DoModal returned before the worker ended";
    EXPECT_EQ(boxThread, uiThread);
    EXPECT_EQ(boxTitle, lw::AppName());
    EXPECT_EQ(boxText, CString(L"Transfer failed"));
    EXPECT_EQ(boxType, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(worker.box, IDOK);
    EXPECT_EQ(handlerThread, uiThread);
    EXPECT_EQ(worker.sent, 42);
    EXPECT_EQ(progressSeen, 40);
}

// Next may name a page by its template number; Cancel resets every page that was
// created, and none that never was; a box from a worker once the wizard has
// closed is not shown.
TEST_F(WizardTest, JumpByTemplateAndCancelResetsCreatedPagesOnly) {
    TestPage first(107, log), skipped(108, log), third(109, log);
    int boxesShown = 0;
    lw::test::SetMessageBoxHook([&](const CString&, const CString&, UINT) {
        ++boxesShown;
        return IDOK;
    });
    std::atomic<int> lateBox{-1};
    first.onActive = [&](TestPage& p) {
        AfxBeginThread(
            [](LPVOID param) -> UINT {
                while (!lw::CancelRequested())
                    Sleep(5);
                static_cast<std::atomic<int>*>(param)->store(AfxMessageBox(L"late"));
                return 0;
            },
            &lateBox);
        p.Step();
    };
    first.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_NEXT); };
    first.onNext = [] { return LRESULT{109}; };
    third.onActive = [](TestPage& p) { p.Step(); };
    third.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_CANCEL); };

    EXPECT_EQ(Run({&first, &skipped, &third}), IDCANCEL);
    EXPECT_EQ(log, (Log{L"active:107", L"next:107", L"kill:107", L"active:109", L"querycancel:109",
                        L"reset:107", L"reset:109"}));
    EXPECT_EQ(lateBox.load(), IDCANCEL);
    EXPECT_EQ(boxesShown, 0);
}

// Data exchange binds the page's controls to its objects: the edit field's text
// change reaches the page before SetWindowText returns, the list's check boxes
// report their changes, and the list keeps the shared system image list alive.
TEST_F(WizardTest, BoundControlsReportToThePage) {
    TestPage folder(109, log), scripts(110, log);
    int changesAfterSet = -1;
    CString readBack;
    CWnd *browse = nullptr, *browseAgain = nullptr;
    int browseId = 0;
    folder.onActive = [&](TestPage& p) {
        p.m_edit.SetWindowText(L"C:\\Scripts");
        changesAfterSet = p.editChanges;
        p.m_edit.GetWindowText(readBack);
        browse = p.GetDlgItem(1003);
        browseAgain = p.GetDlgItem(1003);
        browseId = browse ? browse->GetDlgCtrlID() : 0;
        p.Step();
    };
    folder.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_NEXT); };

    const std::wstring longName(300, L'x');
    BOOL checks[3] = {};
    int notifications = -1;
    CString longText;
    CImageList images;
    scripts.onActive = [&](TestPage& p) {
        SHFILEINFOW info{};
        images.Attach(reinterpret_cast<HIMAGELIST>(
            SHGetFileInfoW(L"C:\\windows", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info,
                           SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES)));
        p.m_list.SetImageList(&images, LVSIL_SMALL);
        p.m_list.SetExtendedStyle(p.m_list.GetExtendedStyle() | LVS_EX_CHECKBOXES);
        CRect client;
        p.m_list.GetClientRect(&client);
        p.m_list.InsertColumn(0, L"Script", LVCFMT_LEFT,
                              client.Width() - GetSystemMetrics(SM_CXVSCROLL));
        for (const wchar_t* name : {L"a.js", L"b.js", longName.c_str()}) {
            LVITEMW item{};
            item.mask = LVIF_TEXT | LVIF_IMAGE;
            item.iItem = p.m_list.GetItemCount();
            item.pszText = const_cast<LPWSTR>(name);
            item.iImage = info.iIcon;
            p.m_list.InsertItem(&item);
        }
        int before = p.itemChanges;
        p.m_list.SetCheck(1, TRUE);
        notifications = p.itemChanges - before;
        for (int i = 0; i < 3; ++i)
            checks[i] = p.m_list.GetCheck(i);
        longText = p.m_list.GetItemText(2, 0);
        p.Step();
    };
    scripts.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_FINISH); };

    EXPECT_EQ(Run({&folder, &scripts}), ID_WIZFINISH);
    EXPECT_EQ(changesAfterSet, 1);
    EXPECT_EQ(readBack, CString(L"C:\\Scripts"));
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse, browseAgain);
    EXPECT_EQ(browseId, 1003);
    EXPECT_GE(notifications, 1);
    EXPECT_FALSE(checks[0]);
    EXPECT_TRUE(checks[1]);
    EXPECT_FALSE(checks[2]);
    EXPECT_EQ(longText, CString(longName.c_str()));
    ASSERT_NE(images.m_hImageList, nullptr);
    EXPECT_GT(ImageList_GetImageCount(images.m_hImageList), 0)
        << "the list view destroyed the shared image list";
}

} // namespace

namespace {

// The pickers answered by the test hook: the older browser's identifier list carries
// the chosen path back through SHGetPathFromIDListW, its callback picks the folder to
// open at, and the modern dialog's path is taken as given.
class PickerTest : public ::testing::Test {
protected:
    void TearDown() override { lw::test::SetFolderPickerHook(nullptr); }
};

TEST_F(PickerTest, BrowserAndFileDialogCarryTheChosenFolder) {
    CString seenTitle, seenInitial;
    const CString chosen(L"C:\\users\\Public\\Documents\\Scripts");
    lw::test::SetFolderPickerHook([&](const CString& title, const CString& initial, CString* out) {
        seenTitle = title;
        seenInitial = initial;
        *out = chosen;
        return true;
    });

    WCHAR display[MAX_PATH] = L"?";
    BROWSEINFOW info{};
    info.pszDisplayName = display;
    info.lpszTitle = L"Script Folder";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    info.lpfn = [](HWND window, UINT message, LPARAM, LPARAM data) -> int {
        if (message == BFFM_INITIALIZED)
            SendMessageW(window, BFFM_SETSELECTIONW, TRUE, data);
        return 0;
    };
    info.lParam = reinterpret_cast<LPARAM>(L"C:\\windows");
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&info);
    ASSERT_NE(pidl, nullptr);
    WCHAR path[MAX_PATH] = L"?";
    EXPECT_TRUE(SHGetPathFromIDListW(pidl, path));
    CoTaskMemFree(pidl);
    EXPECT_EQ(CString(path), chosen);
    EXPECT_EQ(CString(display), CString(L"Scripts"));
    EXPECT_EQ(seenTitle, CString(L"Script Folder"));
    EXPECT_EQ(seenInitial, CString(L"C:\\windows"));

    CFileDialog dialog(TRUE);
    dialog.m_bPickFoldersMode = TRUE;
    dialog.m_ofn.lpstrTitle = L"Script Folder";
    dialog.m_ofn.lpstrInitialDir = L"C:\\users";
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.GetPathName(), chosen);
    EXPECT_EQ(seenInitial, CString(L"C:\\users"));

    lw::test::SetFolderPickerHook([](const CString&, const CString&, CString*) { return false; });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
}

// The Folder page's picker opens where the field points, or at the nearest folder on
// its path that exists (the proposal is made only by Next); at Documents when the
// field holds no full path.
TEST_F(PickerTest, TheFolderPagesPickerOpensAtTheNearestExistingFolder) {
    WCHAR documents[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, documents), S_OK);
    const std::wstring docs = documents;
    struct Case {
        std::wstring field, opensAt;
    } cases[] = {
        {L"C:\\windows", L"C:\\windows"},
        {L"C:\\windows\\no\\such", L"C:\\windows"},
        {L"C:\\no-such-top\\a\\b", L"C:\\"},
        {docs + L"\\LWScript\\2024-01-01", docs},
        {L"", docs},
        {L"Scripts", docs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field.begin(), c.field.end()));
        std::wstring seen = L"(not called)";
        lw::test::SetFolderPickerHook([&](const CString&, const CString& initial, CString*) {
            seen = initial.GetString();
            return false;
        });
        CString result;
        EXPECT_EQ(BrowseForFolder(result, c.field.c_str()), 1);
        EXPECT_EQ(seen, c.opensAt);
    }
}

// An identifier list that is not a single full path gives no path and an empty buffer.
TEST_F(PickerTest, PathFromIdentifierListRefusesWhatIsNotAFullPath) {
    struct Case {
        const wchar_t* payload;
        bool ok;
    };
    for (const Case& c : {Case{L"D:\\data", true}, Case{L"relative\\dir", false},
                          Case{L"\\\\server\\share", true}}) {
        std::size_t bytes = (std::wcslen(c.payload) + 1) * sizeof(wchar_t);
        std::vector<BYTE> block(sizeof(USHORT) + bytes + sizeof(USHORT), 0);
        USHORT cb = static_cast<USHORT>(sizeof(USHORT) + bytes);
        std::memcpy(block.data(), &cb, sizeof cb);
        std::memcpy(block.data() + sizeof cb, c.payload, bytes);
        WCHAR path[MAX_PATH] = L"?";
        EXPECT_EQ(SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(block.data()), path) !=
                      0,
                  c.ok)
            << CString(c.payload).GetString();
        EXPECT_EQ(CString(path), c.ok ? CString(c.payload) : CString()) << c.payload;
    }
    WCHAR path[MAX_PATH] = L"?";
    EXPECT_FALSE(SHGetPathFromIDListW(nullptr, path));
    EXPECT_EQ(path[0], L'\0');
}

} // namespace

namespace {

// Being asked whether the session may end is no end yet: another program may still
// refuse it (WM_ENDSESSION with FALSE follows), and the run then goes on untouched:
// no page hears of a cancel and message boxes are still shown. A session that does
// end ends the process itself: the whole runs under Wine (wineboot) show that.
TEST_F(WizardTest, ASessionEndThatDoesNotHappenChangesNothing) {
    TestPage first(107, log), second(108, log), third(109, log);
    int boxesShown = 0;
    lw::test::SetMessageBoxHook([&](const CString&, const CString&, UINT) {
        ++boxesShown;
        return IDOK;
    });
    LRESULT allowed = FALSE;
    first.onActive = [](TestPage& p) { p.Step(); };
    first.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_NEXT); };
    second.onActive = [](TestPage& p) { p.Step(); };
    second.onStep = [&](TestPage& p) {
        allowed = ::SendMessageW(p.Sheet()->m_hWnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        ::SendMessageW(p.Sheet()->m_hWnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
        AfxMessageBox(L"still shown");
        p.Sheet()->PressButton(PSBTN_NEXT);
    };
    third.onActive = [](TestPage& p) {
        p.Sheet()->SetWizardButtons(PSWIZB_FINISH);
        p.Step();
    };
    third.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_FINISH); };

    EXPECT_EQ(Run({&first, &second, &third}), ID_WIZFINISH);
    EXPECT_TRUE(allowed);
    EXPECT_FALSE(lw::TerminationRequested());
    EXPECT_EQ(boxesShown, 1);
    EXPECT_EQ(log, (Log{L"active:107", L"next:107", L"kill:107", L"active:108", L"next:108",
                        L"kill:108", L"active:109", L"finish:109"}));
}

} // namespace

namespace {

// The last wizard test: a termination request stays noted for the rest of the process.
// A request (here Ctrl+C from the console, which the system delivers on a thread of
// its own) while the wizard shows its Finish button ends the wizard as Finish does:
// the installation is complete, and no page hears of a cancel.
TEST_F(WizardTest, ATerminationRequestOnTheFinishPageEndsTheWizardAsFinishDoes) {
    // A console of the test's own: ctest gives it pipes, which carry no Ctrl+C.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    lw::InstallTerminationHandlers();
    TestPage first(107, log), last(109, log);
    BOOL sent = FALSE;
    first.onActive = [](TestPage& p) { p.Step(); };
    first.onStep = [](TestPage& p) { p.Sheet()->PressButton(PSBTN_NEXT); };
    last.onActive = [](TestPage& p) {
        p.Sheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        p.Step(); // after the buttons: posted after them
    };
    last.onStep = [&](TestPage&) { sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0); };

    EXPECT_EQ(Run({&first, &last}), ID_WIZFINISH);
    EXPECT_TRUE(sent) << GetLastError();
    EXPECT_TRUE(lw::TerminationRequested());
    EXPECT_EQ(log, (Log{L"active:107", L"next:107", L"kill:107", L"active:109", L"finish:109"}));
}

} // namespace
