// Inside the Win32 window layer: which object a window belongs to, the
// user-interface thread, calls marshalled to it, and the worker threads.
#pragma once

#include "afxwin.h"
#include "ui-internal.h"

#include <functional>

namespace lw::ui {

// Binds `object` to `hwnd` by subclassing the window: every message then reaches
// object->WindowProc, and CWnd::DefWindowProc calls the window's own procedure.
// The binding ends by itself when the window is destroyed. UI thread.
bool Bind(CWnd* object, HWND hwnd);
// Ends the binding of `object` while the window lives on (its procedure restored).
void Unbind(CWnd* object);
// The object bound to `hwnd`, or null. Any thread.
CWnd* BoundObject(HWND hwnd);
// The object bound to `hwnd`; a window without one gets a wrapper owned by the
// layer, freed when the window is destroyed. Null for no window. UI thread.
CWnd* PermanentObject(HWND hwnd);
// The procedure the window had before it was bound (null when not bound).
WNDPROC OriginalProc(HWND hwnd);

// The thread that runs the wizard: the first one to call MarkUiThread (AfxWinMain,
// else the first DoModal). It gets common controls and a hidden window that runs
// other threads' calls: CallOnUiThread (ui-internal.h) sends it a message, so the UI
// thread runs them inside any modal loop.
void MarkUiThread();

// Worker threads started with AfxBeginThread.
void ThreadStarted();
void ThreadEnded();
// UI thread: waits for every worker, still running the messages they send meanwhile.
void WaitForWorkerThreads();
// UI thread: whether it is inside a call that another thread made through
// CallOnUiThread (a worker's message box, say): that thread waits for it to return.
bool RunningOtherThreadsCall();

// The wizard whose modal loop runs now (null when none), for termination requests.
HWND RunningWizard();
void SetRunningWizard(HWND sheet);
// Closes the running wizard as its close box does (posted: it takes effect in the
// wizard's own loop); without a running wizard, the next one closes once shown.
void CloseWizardForTermination();
bool TakePendingClose();
// Any thread: has the user-interface thread call CloseWizardForTermination.
void PostTerminationRequest();
// The session ends, and the system ends the process once the window procedure that
// heard of it returns: the rest of the program's normal end happens now, after the
// pages heard of Cancel or Finish. The transfer is stopped and its thread waited
// for, the holds of the files are released and the process ends with the
// application's exit status through the exit routines (the temporary archive's
// deletion among them). Never returns. UI thread.
[[noreturn]] void EndProcessForSessionEnd();

// CWnd::SetFocus calls so far (UI thread): the sheet compares the count across a
// page's activation to learn whether the page chose its focus.
unsigned FocusRequests();

} // namespace lw::ui
