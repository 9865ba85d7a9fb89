// CWnd over real windows: the handle map (windows bound to objects by
// subclassing), the user-interface thread with its hidden window for other
// threads' calls, the worker threads' count, and CFont.
#include "shutdown.h"
#include "ui-win32.h"

#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lw::ui {

namespace {

// ---- The handle map ----
struct Binding {
    CWnd* object = nullptr;
    WNDPROC original = nullptr;
    // The wrapper GetDlgItem or GetParent handed out for a window without an object.
    std::unique_ptr<CWnd> wrapper;
};

// Never destroyed: a worker may still look a window up while exit() runs.
struct HandleMap {
    std::mutex mutex;
    std::unordered_map<HWND, Binding> bindings;
};
HandleMap& Map() {
    static HandleMap* map = new HandleMap;
    return *map;
}

LRESULT CALLBACK BoundWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* object = nullptr;
    WNDPROC original = nullptr;
    {
        std::lock_guard lock(Map().mutex);
        auto it = Map().bindings.find(hwnd);
        if (it != Map().bindings.end()) {
            object = it->second.object;
            original = it->second.original;
        }
    }
    LRESULT result = 0;
    if (object)
        result = object->WindowProc(message, wParam, lParam);
    else if (original)
        result = CallWindowProcW(original, hwnd, message, wParam, lParam);
    else
        result = DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // The window is gone: the binding ends, and a wrapper of the layer's with it.
        // The object keeps its handle value; the map no longer answers for it.
        std::unique_ptr<CWnd> wrapper;
        {
            std::lock_guard lock(Map().mutex);
            auto it = Map().bindings.find(hwnd);
            if (it != Map().bindings.end()) {
                wrapper = std::move(it->second.wrapper);
                Map().bindings.erase(it);
            }
        }
        if (GetWindowLongPtrW(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&BoundWindowProc))
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    }
    return result;
}

// ---- The user-interface thread ----
DWORD g_uiThread = 0;
HWND g_callWindow = nullptr;
constexpr UINT kRunCall = WM_APP + 0x100;
constexpr UINT kCloseForTermination = WM_APP + 0x101;

// Other threads' calls this thread is running now, nested in each other's loops.
int g_callsRunning = 0;

LRESULT CALLBACK CallWindowProc_(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRunCall) {
        ++g_callsRunning;
        LRESULT r = (*reinterpret_cast<const std::function<LRESULT()>*>(lParam))();
        --g_callsRunning;
        return r;
    }
    if (message == kCloseForTermination) {
        CloseWizardForTermination();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// ---- Worker threads ----
struct Workers {
    std::mutex mutex;
    int running = 0;
    HANDLE idle = CreateEventW(nullptr, TRUE, TRUE, nullptr); // set while none runs
};
Workers& TheWorkers() {
    static Workers* workers = new Workers;
    return *workers;
}

} // namespace

bool Bind(CWnd* object, HWND hwnd) {
    if (!object || !IsWindow(hwnd))
        return false;
    std::unique_ptr<CWnd> replaced;
    {
        std::lock_guard lock(Map().mutex);
        Binding& b = Map().bindings[hwnd];
        if (!b.original) {
            b.original = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
                hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&BoundWindowProc)));
        }
        if (b.wrapper.get() != object)
            replaced = std::move(b.wrapper);
        b.object = object;
    }
    if (replaced)
        replaced->m_hWnd = nullptr; // so that its destructor leaves the window alone
    object->m_hWnd = hwnd;
    return true;
}

void Unbind(CWnd* object) {
    HWND hwnd = object->m_hWnd;
    std::lock_guard lock(Map().mutex);
    auto it = Map().bindings.find(hwnd);
    if (it == Map().bindings.end() || it->second.object != object)
        return;
    if (GetWindowLongPtrW(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&BoundWindowProc)) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->second.original));
        Map().bindings.erase(it);
    } else {
        // Someone subclassed the window after us: our procedure stays in its chain
        // and passes every message on to the original.
        it->second.object = nullptr;
    }
}

CWnd* BoundObject(HWND hwnd) {
    if (!hwnd)
        return nullptr;
    std::lock_guard lock(Map().mutex);
    auto it = Map().bindings.find(hwnd);
    return it == Map().bindings.end() ? nullptr : it->second.object;
}

CWnd* PermanentObject(HWND hwnd) {
    if (!hwnd || !IsWindow(hwnd))
        return nullptr;
    if (CWnd* object = BoundObject(hwnd))
        return object;
    auto wrapper = std::make_unique<CWnd>();
    CWnd* object = wrapper.get();
    if (!Bind(object, hwnd))
        return nullptr;
    std::lock_guard lock(Map().mutex);
    Map().bindings[hwnd].wrapper = std::move(wrapper);
    return object;
}

WNDPROC OriginalProc(HWND hwnd) {
    std::lock_guard lock(Map().mutex);
    auto it = Map().bindings.find(hwnd);
    return it == Map().bindings.end() ? nullptr : it->second.original;
}

void MarkUiThread() {
    if (g_uiThread)
        return;
    g_uiThread = GetCurrentThreadId();
    INITCOMMONCONTROLSEX icc{sizeof icc,
                             ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CallWindowProc_;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LWLayerCalls";
    RegisterClassExW(&wc);
    // A message-only window: never shown, never enumerated as a top-level window.
    g_callWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
}

bool IsUiThread() {
    return g_uiThread != 0 && GetCurrentThreadId() == g_uiThread;
}

LRESULT CallOnUiThread(const std::function<LRESULT()>& fn) {
    if (IsUiThread())
        return fn();
    if (!g_callWindow)
        return 0;
    return SendMessageW(g_callWindow, kRunCall, 0, reinterpret_cast<LPARAM>(&fn));
}

bool RunningOtherThreadsCall() {
    return g_callsRunning > 0;
}

void PostTerminationRequest() {
    if (g_callWindow)
        PostMessageW(g_callWindow, kCloseForTermination, 0, 0);
}

void ThreadStarted() {
    Workers& w = TheWorkers();
    std::lock_guard lock(w.mutex);
    if (w.running++ == 0)
        ResetEvent(w.idle);
}

void ThreadEnded() {
    Workers& w = TheWorkers();
    std::lock_guard lock(w.mutex);
    if (--w.running == 0)
        SetEvent(w.idle);
}

void WaitForWorkerThreads() {
    Workers& w = TheWorkers();
    for (;;) {
        // Only sent messages run meanwhile (a worker's SendMessage or message box):
        // posted ones stay queued for whoever pumps next.
        DWORD r = MsgWaitForMultipleObjectsEx(1, &w.idle, INFINITE, QS_SENDMESSAGE, 0);
        if (r == WAIT_OBJECT_0)
            return;
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

} // namespace lw::ui

using namespace lw::ui;

// ---- CWnd ----
CWnd* CWnd::FromHandle(HWND hwnd) {
    if (CWnd* object = BoundObject(hwnd))
        return object;
    return IsUiThread() ? PermanentObject(hwnd) : nullptr;
}

BOOL CWnd::Attach(HWND hwnd) {
    return Bind(this, hwnd) ? TRUE : FALSE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h)
        Unbind(this);
    // The handle value stays, as on the other back end: the map no longer answers for it.
    return h;
}

CWnd* CWnd::GetParent() const {
    return PermanentObject(::GetParent(m_hWnd));
}

CWnd* CWnd::GetDlgItem(int id) const {
    return PermanentObject(::GetDlgItem(m_hWnd, id));
}

int CWnd::GetDlgCtrlID() const {
    return ::GetDlgCtrlID(m_hWnd);
}

void CWnd::SetWindowText(LPCWSTR text) {
    ::SetWindowTextW(m_hWnd, text ? text : L"");
}

void CWnd::GetWindowText(CString& text) const {
    int n = ::GetWindowTextLengthW(m_hWnd);
    wchar_t* buf = text.GetBuffer(n + 1);
    int got = ::GetWindowTextW(m_hWnd, buf, n + 1);
    buf[std::max(got, 0)] = L'\0';
    text.ReleaseBuffer();
}

int CWnd::GetWindowTextLength() const {
    return ::GetWindowTextLengthW(m_hWnd);
}

void CWnd::SetDlgItemText(int id, LPCWSTR text) {
    ::SetDlgItemTextW(m_hWnd, id, text ? text : L"");
}

BOOL CWnd::EnableWindow(BOOL enable) {
    return ::EnableWindow(m_hWnd, enable);
}

BOOL CWnd::IsWindowEnabled() const {
    return ::IsWindowEnabled(m_hWnd);
}

namespace {
unsigned g_focusRequests = 0;
} // namespace

unsigned lw::ui::FocusRequests() {
    return g_focusRequests;
}

CWnd* CWnd::SetFocus() {
    ++g_focusRequests;
    return FromHandle(::SetFocus(m_hWnd));
}

void CWnd::GetClientRect(RECT* rect) const {
    *rect = RECT{0, 0, 0, 0};
    ::GetClientRect(m_hWnd, rect);
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
    ::SendMessageW(m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr),
                   MAKELPARAM(redraw ? TRUE : FALSE, 0));
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (WNDPROC original = OriginalProc(m_hWnd))
        return ::CallWindowProcW(original, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// ---- Fonts ----
BOOL CFont::CreatePointFont(int pointSize, LPCWSTR faceName, CDC*) {
    // Tenths of a point to pixels at the screen's logical resolution, as a point
    // font is made for the screen.
    HDC screen = ::GetDC(nullptr);
    int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen)
        ::ReleaseDC(nullptr, screen);
    LOGFONTW lf{};
    lf.lfHeight = -::MulDiv(pointSize, dpi, 720);
    lf.lfWeight = FW_DONTCARE;
    lf.lfCharSet = DEFAULT_CHARSET;
    if (faceName)
        std::wcsncpy(lf.lfFaceName, faceName, LF_FACESIZE - 1);
    HFONT font = ::CreateFontIndirectW(&lf);
    if (!font)
        return FALSE;
    if (m_hObject)
        ::DeleteObject(m_hObject);
    m_hObject = font;
    return TRUE;
}

CFont::~CFont() {
    if (m_hObject)
        ::DeleteObject(m_hObject);
}
