// Property pages and the wizard sheet on comctl32's PropertySheetW: pages from
// the program's dialog resources, their notifications turned into the pages'
// handlers, the sheet's own window bound to the sheet object.
#include "shutdown.h"
#include "ui-win32.h"

#include <tuple>
#include <utility>
#include <vector>

using namespace lw::ui;

// The sheet's state that the page procedure keeps up to date.
struct SheetAccess {
    static void SetActive(CPropertySheet* sheet, int index) { sheet->m_active = index; }
    static int IndexOf(const CPropertySheet* sheet, const CPropertyPage* page) {
        for (int i = 0; i < sheet->GetPageCount(); ++i)
            if (sheet->GetPage(i) == page)
                return i;
        return -1;
    }
    static void Finished(CPropertySheet* sheet) { sheet->m_result = ID_WIZFINISH; }
};

namespace {

constexpr UINT_PTR kTerminationTimer = 0x4C57;
// The sheet's own message: the focus for the page just made current (lParam). Posted,
// so it comes after what the page posted while it was activated (its buttons).
constexpr UINT kApplyPageFocus = WM_APP + 0x120;

// The sheet whose window PropertySheetW is creating now (UI thread).
CPropertySheet* g_creating = nullptr;
HWND g_running = nullptr;
bool g_closePending = false;
// Set once the running wizard was told to end (Cancel or Finish heard by its pages),
// so that the session's end neither tells it twice nor lets a worker press on.
bool g_ending = false;

CPropertyPage* PageOf(HWND hwnd) {
    return reinterpret_cast<CPropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
}

CPropertySheet* SheetOf(HWND page) {
    return static_cast<CPropertySheet*>(BoundObject(::GetParent(page)));
}

// Runs behind the page's bound window procedure: what the page's message map left
// to the dialog, plus the sheet's notifications, answered through DWLP_MSGRESULT.
INT_PTR CALLBACK PageProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* sheetPage = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
        auto* page = reinterpret_cast<CPropertyPage*>(sheetPage->lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(page));
        // The sheet's window may not have reached its callback yet: a page that asks
        // for its parent from now on must find the sheet object, not a wrapper.
        if (HWND sheetWindow = ::GetParent(hwnd);
            g_creating && BoundObject(sheetWindow) != g_creating)
            g_creating->Attach(sheetWindow);
        Bind(page, hwnd);
        return page->OnInitDialog();
    }
    if (message != WM_NOTIFY)
        return FALSE;
    CPropertyPage* page = PageOf(hwnd);
    const auto* nm = reinterpret_cast<const NMHDR*>(lParam);
    if (!page || !nm)
        return FALSE;
    CPropertySheet* sheet = SheetOf(hwnd);
    LRESULT result = 0;
    switch (nm->code) {
    case PSN_SETACTIVE: {
        // The page is current while it hears of its activation, so that what it
        // does meanwhile (pressing Next, say) starts from it.
        int previous = sheet ? sheet->GetActiveIndex() : -1;
        if (sheet)
            SheetAccess::SetActive(sheet, SheetAccess::IndexOf(sheet, page));
        unsigned focusRequests = FocusRequests();
        if (page->OnSetActive()) {
            result = 0;
            ::PostMessageW(::GetParent(hwnd), kApplyPageFocus, focusRequests,
                           reinterpret_cast<LPARAM>(hwnd));
        } else {
            result = -1;
            if (sheet)
                SheetAccess::SetActive(sheet, previous);
        }
        break;
    }
    case PSN_KILLACTIVE:
        result = page->OnKillActive() ? FALSE : TRUE;
        break;
    case PSN_WIZNEXT:
        result = page->OnWizardNext();
        break;
    case PSN_WIZBACK:
        result = page->OnWizardBack();
        break;
    case PSN_WIZFINISH:
        if (page->OnWizardFinish()) {
            g_ending = true;
            if (sheet)
                SheetAccess::Finished(sheet);
            result = FALSE;
        } else {
            result = TRUE;
        }
        break;
    case PSN_QUERYCANCEL:
        result = page->OnQueryCancel() ? FALSE : TRUE;
        break;
    case PSN_RESET:
        g_ending = true;
        page->OnReset();
        break;
    default:
        return FALSE;
    }
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

void SetSheetIcons(HWND sheet) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    for (auto [kind, cx, cy] : {std::tuple{ICON_BIG, SM_CXICON, SM_CYICON},
                                std::tuple{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}}) {
        auto icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(128), IMAGE_ICON,
                                                  GetSystemMetrics(cx), GetSystemMetrics(cy),
                                                  LR_DEFAULTCOLOR | LR_SHARED));
        if (icon)
            ::SendMessageW(sheet, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon));
    }
}

int CALLBACK SheetCallback(HWND hwnd, UINT message, LPARAM) {
    if (message == PSCB_INITIALIZED && g_creating) {
        CPropertySheet* sheet = std::exchange(g_creating, nullptr);
        if (BoundObject(hwnd) != sheet)
            sheet->Attach(hwnd);
        SetSheetIcons(hwnd);
        SetRunningWizard(hwnd);
        if (TakePendingClose())
            CloseWizardForTermination();
    }
    return 0;
}

bool Usable(HWND w) {
    return w && IsWindowVisible(w) && IsWindowEnabled(w);
}

// Focus as Tab brings it to a control: an edit field's whole text selected, so that
// typing replaces it; a list with a focused item, so that Space acts on one.
void FocusAsByTab(HWND sheet, HWND control) {
    ::SendMessageW(sheet, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    if (::SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) {
        ::SendMessageW(control, EM_SETSEL, 0, -1);
        return;
    }
    wchar_t cls[32] = {};
    GetClassNameW(control, cls, 32);
    if (lstrcmpiW(cls, WC_LISTVIEWW) == 0 && ::SendMessageW(control, LVM_GETITEMCOUNT, 0, 0) > 0 &&
        ::SendMessageW(control, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED) < 0) {
        LVITEMW item{};
        item.stateMask = item.state = LVIS_FOCUSED;
        ::SendMessageW(control, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&item));
    }
}

// The page's first control that Tab stops at and that can take the focus now.
HWND FirstTabStop(HWND page) {
    HWND first = GetNextDlgTabItem(page, nullptr, FALSE);
    bool stops = first && (GetWindowLongW(first, GWL_STYLE) & WS_TABSTOP);
    return stops && IsChild(page, first) && Usable(first) ? first : nullptr;
}

// A static text never holds the focus: the dialog manager's choice for a page
// without tab stops (its first control, the Download page's status text), where
// Enter and the mnemonics find nothing and a screen reader names no control. The
// dialog manager gives that focus back after a box, too.
bool CanHoldFocus(HWND w) {
    wchar_t cls[32] = {};
    GetClassNameW(w, cls, 32);
    return Usable(w) && lstrcmpiW(cls, L"Static") != 0;
}

// The page's first control that can hold the focus though Tab passes it by (a
// progress bar): a screen reader then names it, and the keys reach the dialog
// manager.
HWND FirstFocusable(HWND page) {
    for (HWND w = GetWindow(page, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT))
        if (CanHoldFocus(w))
            return w;
    return nullptr;
}

// The default button when it can be pressed; never Cancel.
HWND UsableDefaultButton(HWND sheet) {
    LRESULT def = ::SendMessageW(sheet, DM_GETDEFID, 0, 0);
    if (HIWORD(def) != DC_HASDEFID || LOWORD(def) == IDCANCEL)
        return nullptr;
    HWND button = GetDlgItem(sheet, LOWORD(def));
    return Usable(button) ? button : nullptr;
}

// The focus to the page's first tab stop (as Tab brings it there when `asByTab`),
// else to the default button, never to Cancel, where a second Enter would undo the
// run; else to the page's first control that can hold it, else to the page itself.
// The keys then still reach the dialog manager, so Escape cancels and Enter does
// nothing: with no focus at all they go nowhere.
void FocusIntoPage(HWND sheet, HWND page, bool asByTab) {
    if (HWND first = FirstTabStop(page)) {
        if (asByTab)
            FocusAsByTab(sheet, first);
        else
            ::SendMessageW(sheet, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(first), TRUE);
    } else if (HWND button = UsableDefaultButton(sheet)) {
        ::SendMessageW(sheet, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
    } else if (HWND control = FirstFocusable(page)) {
        ::SendMessageW(sheet, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    } else {
        ::SetFocus(page);
    }
}

// As the wizard does when a page becomes current, wherever the focus was (on the
// button that brought the page, say). A page that set the focus itself while it
// was activated keeps its choice.
void FocusCurrentPage(HWND sheet, HWND page, bool pageChose) {
    if (!IsWindow(page) || !IsWindowVisible(page))
        return; // another page has become current since
    HWND focus = GetFocus();
    if (pageChose && focus && IsChild(page, focus) && Usable(focus))
        return;
    FocusIntoPage(sheet, page, true);
}

// After the buttons changed: a focus lost with the button that held it (Next,
// disabled while the page works), left on Cancel or on a text goes into the page
// again, without touching an edit field's selection.
void KeepFocusInSheet(HWND sheet) {
    if (GetActiveWindow() != sheet)
        return; // a box or picker above the wizard has it
    HWND focus = GetFocus();
    if (focus && (focus == sheet || IsChild(sheet, focus)) && CanHoldFocus(focus) &&
        GetDlgCtrlID(focus) != IDCANCEL)
        return;
    auto page = reinterpret_cast<HWND>(::SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    if (page && IsWindowVisible(page))
        FocusIntoPage(sheet, page, false);
}

// The wizard shows its Finish button: the installation is complete, and a
// termination request ends the wizard as Finish does rather than undoing it.
bool ShowsFinish(HWND sheet) {
    HWND finish = GetDlgItem(sheet, ID_WIZFINISH);
    return finish && IsWindowVisible(finish);
}

// What the close box would be for a termination request: Finish on the page that
// offers it, Cancel everywhere else.
int TerminationButton(HWND sheet) {
    return ShowsFinish(sheet) ? PSBTN_FINISH : PSBTN_CANCEL;
}

} // namespace

namespace lw::ui {

HWND RunningWizard() {
    return g_running;
}

void SetRunningWizard(HWND sheet) {
    g_running = sheet;
}

bool TakePendingClose() {
    return std::exchange(g_closePending, false);
}

void CloseWizardForTermination() {
    HWND sheet = g_running;
    if (!sheet || !IsWindow(sheet)) {
        g_closePending = true;
        return;
    }
    // A box or picker above the wizard is closed first (a box's OK), and the wizard
    // only once the code that opened it has returned to the wizard's own loop:
    // no page is cancelled in the middle of its handler.
    bool above = false;
    for (HWND w = GetWindow(GetDesktopWindow(), GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (w != sheet && GetWindow(w, GW_OWNER) == sheet && IsWindowVisible(w) &&
            GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId()) {
            PostMessageW(w, WM_CLOSE, 0, 0);
            above = true;
        }
    }
    if (above || !IsWindowEnabled(sheet)) {
        SetTimer(sheet, kTerminationTimer, 20, nullptr);
        return;
    }
    if (TerminationButton(sheet) == PSBTN_FINISH)
        PostMessageW(sheet, PSM_PRESSBUTTON, PSBTN_FINISH, 0);
    else
        PostMessageW(sheet, WM_CLOSE, 0, 0); // as the close box
}

} // namespace lw::ui

// ---- The sheet ----
CPropertySheet::CPropertySheet() = default;

CPropertySheet::~CPropertySheet() = default;

LRESULT CPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        if (wParam == kTerminationTimer) {
            KillTimer(m_hWnd, kTerminationTimer);
            CloseWizardForTermination();
            return 0;
        }
        break;
    case PSM_PRESSBUTTON:
        // The session's end has told the pages already: nothing moves on from here
        // (a finished transfer's worker pressing Next, say).
        if (g_ending && lw::TerminationRequested())
            return 0;
        break;
    case PSM_SETWIZBUTTONS: {
        // With Back and Next both disabled the sheet makes Cancel the default button,
        // where Enter would undo the run: no default button then, and Enter does nothing.
        LRESULT r = CWnd::WindowProc(message, wParam, lParam);
        LRESULT def = ::SendMessageW(m_hWnd, DM_GETDEFID, 0, 0);
        if (HIWORD(def) == DC_HASDEFID && LOWORD(def) == IDCANCEL) {
            ::SendMessageW(m_hWnd, DM_SETDEFID, 0, 0);
            ::SendDlgItemMessageW(m_hWnd, IDCANCEL, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        }
        KeepFocusInSheet(m_hWnd);
        return r;
    }
    case WM_COMMAND:
        // Enter with no usable default button reaches the sheet as IDOK, which a
        // sheet takes as its OK: a wizard ends only through Finish or Cancel.
        if (m_wizard && LOWORD(wParam) == IDOK)
            return 0;
        break;
    case kApplyPageFocus:
        FocusCurrentPage(m_hWnd, reinterpret_cast<HWND>(lParam),
                         static_cast<unsigned>(wParam) != FocusRequests());
        return 0;
    case WM_QUERYENDSESSION:
        // Only a question: another program may still keep the session going, and
        // then nothing of this run may have been undone. WM_ENDSESSION does the work.
        return TRUE;
    case WM_ENDSESSION:
        // The system ends the process as soon as this returns, so everything the
        // normal end does happens here: the pages hear of the cancel (or, on the
        // Finish page, of Finish), and the process ends through its exit routines.
        if (wParam && IsWindow(m_hWnd)) {
            NoteTerminationRequest();
            if (!g_ending)
                ::SendMessageW(m_hWnd, PSM_PRESSBUTTON, TerminationButton(m_hWnd), 0);
            g_ending = true;
            EndProcessForSessionEnd();
        }
        return 0;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

INT_PTR CPropertySheet::DoModal() {
    lw::ResetCancel();
    MarkUiThread();
    g_ending = false;
    m_result = IDCANCEL;
    m_active = -1;
    if (m_pages.empty())
        return IDCANCEL;

    HINSTANCE module = GetModuleHandleW(nullptr);
    std::vector<PROPSHEETPAGEW> pages(m_pages.size());
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        PROPSHEETPAGEW& p = pages[i];
        p.dwSize = sizeof p;
        p.dwFlags = PSP_DEFAULT;
        p.hInstance = module;
        // By resource number: the sheet then finds a page by the template number a
        // page's Next or Back handler returns.
        p.pszTemplate = MAKEINTRESOURCEW(m_pages[i]->TemplateId());
        p.pfnDlgProc = &PageProc;
        p.lParam = reinterpret_cast<LPARAM>(m_pages[i]);
    }
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof header;
    header.dwFlags =
        PSH_PROPSHEETPAGE | PSH_USECALLBACK | PSH_NOCONTEXTHELP | (m_wizard ? PSH_WIZARD : 0);
    CWnd* owner = AfxGetMainWnd();
    header.hwndParent =
        owner && owner != this && BoundObject(owner->m_hWnd) == owner ? owner->m_hWnd : nullptr;
    header.hInstance = module;
    header.nPages = static_cast<UINT>(pages.size());
    header.nStartPage = 0;
    header.ppsp = pages.data();
    header.pfnCallback = &SheetCallback;

    HWND outerRunning = RunningWizard();
    CPropertySheet* outerCreating = std::exchange(g_creating, this);
    ::PropertySheetW(&header);
    g_creating = outerCreating;
    SetRunningWizard(outerRunning);

    // The windows are gone; a transfer in progress is asked to stop and its thread
    // is waited for, its messages still answered meanwhile.
    lw::RequestCancel();
    WaitForWorkerThreads();
    m_active = -1;
    return m_result;
}
