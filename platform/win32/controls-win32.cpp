// The controls over comctl32's own: data exchange binds an object to a page's
// control, the progress bar and the list view take their messages.
#include "ui-win32.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

using namespace lw::ui;

namespace {

// ---- Progress bars that other threads move (see SendMessage in afxwin-win32.h) ----
constexpr UINT_PTR kSubclassId = 0x4C57;
constexpr UINT_PTR kFrameTimer = 0x4C57; // the bar's own timers (marquee) use small ids
constexpr UINT kFrameMs = 16;
const UINT kTakePosition = RegisterWindowMessageW(L"LWLayerProgressPosition");

struct FastProgress {
    DWORD thread = 0;             // the bar's thread
    std::atomic<int> stored{0};   // the latest position a thread asked for
    std::atomic<bool> due{false}; // the bar's thread has been told, or its frame timer runs
    int shown = 0;                // the position the bar has; its thread only
};

// Entries live from binding to WM_NCDESTROY; the lock covers a sender's whole
// use of one, so none is freed under it.
struct FastProgressMap {
    std::mutex mutex;
    std::unordered_map<HWND, FastProgress*> bars;
};
FastProgressMap& Bars() {
    static auto* map = new FastProgressMap; // never destroyed: a worker may send during exit()
    return *map;
}

// The bar's thread: gives the bar the stored position if it has another.
void TakeStored(HWND hwnd, FastProgress& bar) {
    int pos = bar.stored.load();
    if (pos != bar.shown) {
        bar.shown = pos;
        DefSubclassProc(hwnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
    }
}

LRESULT CALLBACK FastProgressProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                  DWORD_PTR data) {
    auto& bar = *reinterpret_cast<FastProgress*>(data);
    if (message == kTakePosition) {
        TakeStored(hwnd, bar);
        // Further positions come once a frame (a timer comes after painting).
        SetTimer(hwnd, kFrameTimer, kFrameMs, nullptr);
        return 0;
    }
    if (message == WM_TIMER && wParam == kFrameTimer) {
        if (bar.stored.load() != bar.shown) {
            TakeStored(hwnd, bar);
            return 0;
        }
        // Still: the next store posts again. One that came between the look and
        // the reset found `due` set and posted nothing: it is taken here.
        bar.due.store(false);
        if (bar.stored.load() != bar.shown && !bar.due.exchange(true)) {
            TakeStored(hwnd, bar);
            return 0;
        }
        KillTimer(hwnd, kFrameTimer);
        return 0;
    }
    if (message == WM_NCDESTROY) {
        KillTimer(hwnd, kFrameTimer);
        {
            std::lock_guard lock(Bars().mutex);
            Bars().bars.erase(hwnd);
        }
        RemoveWindowSubclass(hwnd, &FastProgressProc, kSubclassId);
        delete &bar;
        return DefSubclassProc(hwnd, message, wParam, lParam);
    }
    // Whatever else reaches the bar comes after the positions stored before it.
    TakeStored(hwnd, bar);
    LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
    if (message == PBM_SETPOS || message == PBM_SETRANGE32 || message == PBM_SETRANGE ||
        message == PBM_DELTAPOS || message == PBM_STEPIT) {
        bar.shown = static_cast<int>(DefSubclassProc(hwnd, PBM_GETPOS, 0, 0));
        bar.stored.store(bar.shown);
    }
    return result;
}

// The bar's thread: lets other threads set the bar's position without waiting.
void AcceptFastPositions(HWND hwnd) {
    auto* bar = new FastProgress;
    bar->thread = GetCurrentThreadId();
    bar->shown = static_cast<int>(::SendMessageW(hwnd, PBM_GETPOS, 0, 0));
    bar->stored.store(bar->shown);
    if (!SetWindowSubclass(hwnd, &FastProgressProc, kSubclassId,
                           reinterpret_cast<DWORD_PTR>(bar))) {
        delete bar;
        return;
    }
    std::lock_guard lock(Bars().mutex);
    Bars().bars[hwnd] = bar;
}

bool IsProgressBar(HWND hwnd) {
    wchar_t name[64];
    return GetClassNameW(hwnd, name, 64) > 0 && lstrcmpiW(name, PROGRESS_CLASSW) == 0;
}

} // namespace

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == PBM_SETPOS) {
        std::lock_guard lock(Bars().mutex);
        auto it = Bars().bars.find(hwnd);
        if (it != Bars().bars.end() && it->second->thread != GetCurrentThreadId()) {
            FastProgress& bar = *it->second;
            int before = bar.stored.exchange(static_cast<int>(wParam));
            // One message at a time: the bar's thread then takes positions by frame.
            if (!bar.due.exchange(true) && !PostMessageW(hwnd, kTakePosition, 0, 0))
                bar.due.store(false);
            return before;
        }
    }
    return ::SendMessageW(hwnd, message, wParam, lParam);
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // Once: a later exchange finds the object still bound to its window.
    if (control.m_hWnd && BoundObject(control.m_hWnd) == &control)
        return;
    HWND item = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    // Binding replaces a wrapper GetDlgItem handed out before.
    if (item && Bind(&control, item) && IsProgressBar(item))
        AcceptFastPositions(item);
}

// ---- Progress bar ----
void CProgressCtrl::SetRange32(int lower, int upper) {
    ::SendMessageW(m_hWnd, PBM_SETRANGE32, static_cast<WPARAM>(lower), upper);
}
void CProgressCtrl::SetPos(int pos) {
    ::SendMessage(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}
int CProgressCtrl::GetPos() const {
    return static_cast<int>(::SendMessageW(m_hWnd, PBM_GETPOS, 0, 0));
}

// ---- List view ----
int CListCtrl::GetItemCount() const {
    return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0));
}

int CListCtrl::InsertItem(const LVITEMW* item) {
    if (!item)
        return -1;
    LVITEMW copy = *item; // the message's item is not const
    return static_cast<int>(
        ::SendMessageW(m_hWnd, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&copy)));
}

BOOL CListCtrl::DeleteItem(int index) {
    return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_DELETEITEM, static_cast<WPARAM>(index), 0));
}

CString CListCtrl::GetItemText(int index, int subItem) const {
    // The control copies at most the buffer's size less one: grow until it fits.
    std::vector<wchar_t> buffer(256);
    for (;;) {
        LVITEMW item{};
        item.iSubItem = subItem;
        item.pszText = buffer.data();
        item.cchTextMax = static_cast<int>(buffer.size());
        auto n = static_cast<std::size_t>(::SendMessageW(
            m_hWnd, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
        if (n + 1 < buffer.size())
            return CString(item.pszText);
        buffer.resize(buffer.size() * 4);
    }
}

UINT CListCtrl::GetItemState(int index, UINT mask) const {
    return static_cast<UINT>(
        ::SendMessageW(m_hWnd, LVM_GETITEMSTATE, static_cast<WPARAM>(index), mask));
}

BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
    LVITEMW item{};
    item.state = state;
    item.stateMask = mask;
    return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_SETITEMSTATE, static_cast<WPARAM>(index),
                                            reinterpret_cast<LPARAM>(&item)));
}

DWORD CListCtrl::GetExtendedStyle() const {
    return static_cast<DWORD>(::SendMessageW(m_hWnd, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
    return static_cast<DWORD>(
        ::SendMessageW(m_hWnd, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(style)));
}

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width) {
    LVCOLUMNW col{};
    col.mask = LVCF_FMT | LVCF_TEXT | LVCF_SUBITEM;
    col.fmt = format;
    col.pszText = const_cast<LPWSTR>(heading ? heading : L"");
    col.iSubItem = column;
    if (width >= 0) {
        col.mask |= LVCF_WIDTH;
        col.cx = width;
    }
    return static_cast<int>(::SendMessageW(m_hWnd, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                                           reinterpret_cast<LPARAM>(&col)));
}

CImageList* CListCtrl::SetImageList(CImageList* list, int kind) {
    // The lists handed in here are shared (the system's): the control must never
    // destroy them with itself.
    LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
    if (!(style & LVS_SHAREIMAGELISTS))
        ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, style | LVS_SHAREIMAGELISTS);
    ::SendMessageW(m_hWnd, LVM_SETIMAGELIST, static_cast<WPARAM>(kind),
                   reinterpret_cast<LPARAM>(list ? list->m_hImageList : nullptr));
    return nullptr;
}

// ---- The wait cursor ----
namespace {
thread_local int t_waitDepth = 0;
thread_local HCURSOR t_before = nullptr;
} // namespace

CWaitCursor::CWaitCursor() {
    HCURSOR previous = ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
    if (t_waitDepth++ == 0)
        t_before = previous;
}

CWaitCursor::~CWaitCursor() {
    if (--t_waitDepth == 0)
        ::SetCursor(t_before);
}
