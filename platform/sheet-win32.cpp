// Property pages and the wizard sheet on comctl32's PropertySheetW: pages from
// the program's dialog resources, their notifications turned into the pages'
// handlers, the sheet's own window bound to the sheet object.
#include "shutdown.h"
#include "ui_internal-win32.h"

#include <tuple>
#include <utility>
#include <vector>

using namespace lw::ui;

IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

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

// The sheet whose window PropertySheetW is creating now (UI thread).
CPropertySheet* g_creating = nullptr;
HWND g_running = nullptr;
bool g_closePending = false;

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
        if (page->OnSetActive()) {
            result = 0;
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
        sheet->Attach(hwnd);
        SetSheetIcons(hwnd);
        SetRunningWizard(hwnd);
        if (TakePendingClose())
            CloseWizardForTermination();
    }
    return 0;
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
    PostMessageW(sheet, WM_CLOSE, 0, 0); // as the close box
}

} // namespace lw::ui

// ---- The sheet ----
CPropertySheet::CPropertySheet() = default;

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::AddPage(CPropertyPage* page) {
    m_pages.push_back(page);
}

void CPropertySheet::SetWizardMode() {
    m_wizard = true;
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    return m_active >= 0 ? m_pages[static_cast<std::size_t>(m_active)] : nullptr;
}

void CPropertySheet::SetWizardButtons(DWORD flags) {
    ::PostMessageW(m_hWnd, PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(flags));
}

BOOL CPropertySheet::PressButton(int button) {
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, PSM_PRESSBUTTON, static_cast<WPARAM>(button), 0));
}

LRESULT CPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        if (wParam == kTerminationTimer) {
            KillTimer(m_hWnd, kTerminationTimer);
            CloseWizardForTermination();
            return 0;
        }
        break;
    case WM_QUERYENDSESSION:
        // The session ends: the wizard is cancelled as by its close box, undoing the run.
        if (NoteTerminationRequest())
            CloseWizardForTermination();
        return TRUE;
    case WM_ENDSESSION:
        // The process may end as soon as this returns: the pages hear of the cancel now.
        if (wParam && IsWindow(m_hWnd)) {
            NoteTerminationRequest();
            ::SendMessageW(m_hWnd, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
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
