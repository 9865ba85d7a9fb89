// Inside the window layer: what its shared files (app.cpp, shutdown.cpp) ask of
// each back end, and what they offer back to it.
#pragma once

#include "afxwin.h"
#include "cstring.h"

#include <functional>

namespace lw::ui {

bool IsUiThread();
// Runs fn on the user-interface thread and returns its result; from another thread
// the caller blocks until it has run. Returns 0 without running it when no UI
// thread is left.
LRESULT CallOnUiThread(const std::function<LRESULT()>& fn);

// ---- The application (app.cpp) ----
// The main window exists and still belongs to its object.
bool MainWindowAlive();
// The message box that the module's own AfxMessageBox shows (hooks included). UI thread.
int ShowMessageBox(const CString& text, UINT type);
// Back end: the system's message box, owned by the main window while it lives. UI thread.
int ShowSystemMessageBox(const CString& title, const CString& text, UINT type);

// ---- The program's end (shutdown.cpp) ----
// Notes a termination request; true for the first one, which should close the wizard.
bool NoteTerminationRequest();
// Async-signal-safe: a termination request has been delivered (TerminationSignalled).
void NoteTerminationSignal();
// True once the fatal path has begun: it ends the process as it is.
bool FatalExitBegun();

} // namespace lw::ui
