// The wizard's end: when it closes, long-running work (a transfer) is asked to
// stop, and the threads started with AfxBeginThread are waited for before any
// window object is destroyed.
#pragma once

namespace lw {
// True once the wizard has closed; a transfer in progress polls this and aborts.
bool CancelRequested();
void RequestCancel();
// For tests that run several wizards in one process.
void ResetCancel();
} // namespace lw
