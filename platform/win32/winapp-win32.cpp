// Threads, the message box and the program's entry on Win32.
#include "appname.h"
#include "file.h"
#include "shutdown.h"
#include "ui-win32.h"

#include <objbase.h>
#include <ole2.h>
#include <process.h>

#include <cstdlib>

using namespace lw::ui;

namespace {
struct ThreadStart {
    AFX_THREADPROC proc;
    LPVOID param;
    CWinThread* thread;
};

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

bool lw::ui::MainWindowAlive() {
    CWnd* main = AfxGetMainWnd();
    return main && main->m_hWnd && CWnd::FromHandle(main->m_hWnd) == main && IsWindow(main->m_hWnd);
}

int lw::ui::ShowSystemMessageBox(const CString& title, const CString& text, UINT type) {
    HWND owner = MainWindowAlive() ? AfxGetMainWnd()->m_hWnd : nullptr;
    return MessageBoxW(owner, text, title, type | (owner ? 0 : MB_TASKMODAL));
}

void lw::ui::EndProcessForSessionEnd() {
    // As DoModal's end and AfxWinMain's: the worker may still wait on the sheet, which
    // this thread answers meanwhile. A worker whose box this thread shows now (the
    // session ends while it is open) waits for this very call and can never end: it
    // closed its file before it asked (the Download page's does), and stays blocked until
    // the process ends.
    lw::RequestCancel();
    if (!RunningOtherThreadsCall())
        WaitForWorkerThreads();
    lw::ReleaseFileHolds();
    CWinApp* app = AfxGetApp();
    int status = app ? app->ExitInstance() : 0;
    // exit, not a return into the wizard's loop: the process has only until this
    // window procedure returns. The sheet and the pages on the stack are never
    // used again; the exit routines and the statics' destructors touch no window.
    std::exit(status);
}

int AfxWinMain(int, char**) {
    // Apartment-threaded: the Shell's dialogs run on this thread.
    HRESULT ole = OleInitialize(nullptr);
    MarkUiThread();
    lw::InstallTerminationHandlers();
    int status = 1;
    if (CWinApp* app = AfxGetApp()) {
        if (app->InitInstance()) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        status = app->ExitInstance();
    }
    if (SUCCEEDED(ole))
        OleUninitialize();
    // The archive was held against other instances until now; the exit routines
    // delete it. Should another instance take it in between, that one holds it
    // and the deletion fails.
    lw::ReleaseFileHolds();
    return status;
}
