// The controls over comctl32's own: data exchange binds an object to a page's
// control, the progress bar and the list view take their messages.
#include "ui_internal-win32.h"

#include <vector>

using namespace lw::ui;

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // Once: a later exchange finds the object still bound to its window.
    if (control.m_hWnd && BoundObject(control.m_hWnd) == &control)
        return;
    HWND item = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (item)
        Bind(&control, item); // replaces a wrapper GetDlgItem handed out before
}

// ---- Progress bar ----
void CProgressCtrl::SetRange32(int lower, int upper) {
    ::SendMessageW(m_hWnd, PBM_SETRANGE32, static_cast<WPARAM>(lower), upper);
}
void CProgressCtrl::SetPos(int pos) {
    ::SendMessageW(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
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
