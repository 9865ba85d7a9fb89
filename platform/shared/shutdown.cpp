// The program's end, the same on every back end: the cancel flag, the termination
// request's flag and the fatal exit. The back ends deliver termination requests.
#include "shutdown.h"

#include "ui-internal.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> g_cancel{false};
std::atomic<bool> g_terminating{false};
// Written from a signal handler: lock-free by the static assertion below.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> g_fatal{false};

[[noreturn]] void EndFatally() {
    std::_Exit(1);
}
} // namespace

namespace lw::ui {
bool NoteTerminationRequest() {
    g_signalled.store(true);
    return !g_terminating.exchange(true);
}
void NoteTerminationSignal() {
    g_signalled.store(true);
}
bool FatalExitBegun() {
    return g_fatal.load();
}
} // namespace lw::ui

namespace lw {
bool CancelRequested() {
    return g_cancel.load(std::memory_order_acquire);
}
void RequestCancel() {
    g_cancel.store(true, std::memory_order_release);
}
void ResetCancel() {
    g_cancel.store(false, std::memory_order_release);
}

bool TerminationRequested() {
    return g_terminating.load();
}
bool TerminationSignalled() {
    return g_signalled.load();
}

void BeginFatalExit() {
    g_fatal.store(true);
    // Registered last, so it runs before every other exit routine.
    std::atexit(EndFatally);
}
} // namespace lw
