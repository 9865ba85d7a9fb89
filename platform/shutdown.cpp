/*
 * One process-wide flag carries the cancel request between threads without a lock.
 */
#include "shutdown.h"

#include <atomic>

namespace {
// Once set, it stays set until ResetCancel clears it.
std::atomic<bool> g_cancel{false};
}

namespace lw {
bool CancelRequested() { return g_cancel.load(std::memory_order_acquire); }
void RequestCancel() { g_cancel.store(true, std::memory_order_release); }
void ResetCancel() { g_cancel.store(false, std::memory_order_release); }
} // namespace lw
