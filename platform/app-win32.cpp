// The application object, threads, message boxes and the program's entry on Win32.
#include "appname.h"
#include "shutdown.h"
#include "testhooks.h"
#include "ui_internal-win32.h"

#include <objbase.h>
#include <ole2.h>
#include <process.h>

#include <utility>

using namespace lw::ui;

namespace {
CWinApp* g_app = nullptr;
lw::test::MessageBoxHook g_messageBoxHook;
lw::test::FolderPickerHook g_folderPickerHook;
} // namespace

namespace lw::test {
void SetMessageBoxHook(MessageBoxHook hook) {
    g_messageBoxHook = std::move(hook);
}
void SetFolderPickerHook(FolderPickerHook hook) {
    g_folderPickerHook = std::move(hook);
}
const FolderPickerHook& GetFolderPickerHook() {
    return g_folderPickerHook;
}
} // namespace lw::test

CWinApp::CWinApp(LPCWSTR appName) {
    g_app = this;
    if (appName) {
        m_appName = appName;
        m_pszAppName = m_appName;
    }
}

// The comparison matters when a second application object has been constructed since: g_app then
// belongs to that one and must stay.
CWinApp::~CWinApp() {
    if (g_app == this)
        g_app = nullptr;
}

// A null company is stored as empty text. The pointer is taken after the assignment, which may
// replace the string's buffer.
void CWinApp::SetRegistryKey(LPCWSTR company) {
    m_registryKey = company ? company : L"";
    m_pszRegistryKey = m_registryKey;
}

BOOL CWinApp::InitInstance() {
    if (!m_pszAppName) {
        m_appName = lw::AppName();
        m_pszAppName = m_appName;
    }
    return TRUE;
}

CWinApp* AfxGetApp() {
    return g_app;
}
CWinThread* AfxGetThread() {
    return IsUiThread() ? g_app : nullptr;
}
CWnd* AfxGetMainWnd() {
    return g_app ? g_app->GetMainWnd() : nullptr;
}

namespace {
// Carries the arguments into the new thread. It lives on the heap because AfxBeginThread may
// return before ThreadMain has read it.
struct ThreadStart {
    AFX_THREADPROC proc;
    LPVOID param;
    CWinThread* thread;
};

// Takes over the start block: copies it, frees it, then runs the procedure, whose result becomes
// the thread's exit code. ThreadEnded comes after the thread object's deletion, so that the end is
// reported only when nothing of it is left to do.
unsigned __stdcall ThreadMain(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    UINT status = start.proc(start.param);
    if (start.thread->m_bAutoDelete)
        delete start.thread;
    ThreadEnded();
    return status;
}
} // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT stackSize,
                           DWORD flags, void*) {
    auto* thread = new CWinThread;
    auto* start = new ThreadStart{proc, param, thread};
    ThreadStarted();
    // Created suspended, so that the priority is set before the procedure runs.
    uintptr_t handle =
        _beginthreadex(nullptr, stackSize, &ThreadMain, start, CREATE_SUSPENDED, nullptr);
    // ThreadMain will not run, so what it would have freed and reported is undone here: the
    // recorded start, the start block and the thread object.
    if (!handle) {
        ThreadEnded();
        delete start;
        delete thread;
        return nullptr;
    }
    auto h = reinterpret_cast<HANDLE>(handle);
    SetThreadPriority(h, priority);
    if (!(flags & CREATE_SUSPENDED))
        ResumeThread(h);
    CloseHandle(h); // the thread object deletes itself; nobody joins the handle
    return thread;
}

namespace {
// IsWindow alone is not enough, because Windows can reuse a destroyed window's handle value for
// another window; FromHandle confirms that the handle still maps to this very object.
bool MainWindowAlive() {
    CWnd* main = AfxGetMainWnd();
    return main && main->m_hWnd && CWnd::FromHandle(main->m_hWnd) == main && IsWindow(main->m_hWnd);
}
} // namespace

int lw::ui::ShowMessageBox(const CString& text, UINT type) {
    // The program is being ended: the code that asked goes on as if OK was pressed.
    if (lw::TerminationRequested())
        return IDOK;
    CString title = lw::AppName();
    if (g_messageBoxHook)
        return g_messageBoxHook(title, text, type);
    HWND owner = MainWindowAlive() ? AfxGetMainWnd()->m_hWnd : nullptr;
    // Without an owner there is no window for the box to disable, so MB_TASKMODAL makes it block
    // the thread's top-level windows instead.
    return MessageBoxW(owner, text, title, type | (owner ? 0 : MB_TASKMODAL));
}

// On the user-interface thread the box is shown directly, even before a main window exists; a
// worker needs a living main window and otherwise gets IDCANCEL.
int AfxMessageBox(LPCWSTR text, UINT type, UINT) {
    CString copy(text);
    if (IsUiThread())
        return ShowMessageBox(copy, type);
    if (!MainWindowAlive())
        return IDCANCEL;
    LRESULT r = CallOnUiThread([&]() -> LRESULT {
        // The wizard may have closed while this call waited for its turn.
        return MainWindowAlive() ? ShowMessageBox(copy, type) : IDCANCEL;
    });
    return r ? static_cast<int>(r) : IDCANCEL;
}

int AfxWinMain(int, char**) {
    // Apartment-threaded: the Shell's dialogs run on this thread.
    HRESULT ole = OleInitialize(nullptr);
    // Must come before InitInstance: IsUiThread decides whether AfxMessageBox shows its box
    // directly and whether AfxGetThread returns the application.
    MarkUiThread();
    lw::InstallTerminationHandlers();
    // Stays 1 when there is no application object; otherwise ExitInstance replaces it.
    int status = 1;
    if (CWinApp* app = AfxGetApp()) {
        if (app->InitInstance()) {
            MSG msg;
            // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with > 0 ends the
            // loop in both cases.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        status = app->ExitInstance();
    }
    // Only a successful OleInitialize may be balanced, and S_FALSE counts as success. It comes
    // after ExitInstance, so OLE is still available there.
    if (SUCCEEDED(ole))
        OleUninitialize();
    return status;
}
