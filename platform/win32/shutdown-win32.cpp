// The program's end on Windows: the session ending and the console closing are
// termination requests, which close the wizard as its close box does.
#include "shutdown.h"

#include "ui-win32.h"

namespace {
// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (lw::ui::NoteTerminationRequest())
            lw::ui::PostTerminationRequest();
        if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
            event == CTRL_SHUTDOWN_EVENT) {
            // The system ends the process once this returns: the wizard gets the
            // few seconds the system allows to cancel and clean up; the normal exit
            // ends the process before that, this thread with it.
            Sleep(4500);
        }
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

namespace lw {
void InstallTerminationHandlers() {
    static bool installed = false;
    if (!installed)
        installed = SetConsoleCtrlHandler(&OnConsoleEvent, TRUE) != FALSE;
}
} // namespace lw
