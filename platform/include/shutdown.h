// The program's end: when the wizard closes, long-running work (a transfer) is asked
// to stop, and the threads started with AfxBeginThread are waited for before any
// window object is destroyed. Termination requests close the wizard as its close box
// does; the fatal path ends the process as it is, whatever else happens meanwhile.
#pragma once

namespace lw {
// True once the wizard has closed; a transfer in progress polls this and aborts.
bool CancelRequested();
void RequestCancel();
// For tests that run several wizards in one process.
void ResetCancel();

// Called once by AfxWinMain on the user-interface thread, with the application in
// place. SIGTERM, SIGHUP and SIGINT then close the wizard as its close box does (the
// first one; later ones change nothing). SIGXFSZ and SIGPIPE are ignored, so that a
// write past the file-size limit, or to the X server's connection once it is gone,
// fails with an error instead of ending the process.
void InstallTerminationHandlers();
// True once a termination request has arrived: no new message box is shown.
bool TerminationRequested();
// True as soon as a termination request has been delivered to the process (set
// from the signal handler or the system's thread, before the user-interface
// thread has read it): code that waits on the user-interface thread without its
// message loop polls this to give up within moments.
bool TerminationSignalled();

// The process is about to show a fatal box and end with status 1, running no exit
// routine. Should it be ended meanwhile from inside the box (the display lost), it
// ends the same way.
void BeginFatalExit();
} // namespace lw
