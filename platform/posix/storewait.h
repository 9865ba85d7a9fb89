// What the settings store asks of the window layer while it waits for another
// program's write lock. The store is also linked without the windows (the tools):
// then the hook is absent and a wait only sleeps.
#pragma once

// Called between the retries of a wait, every few milliseconds, on the waiting thread.
// Returns true when the wait should give up at once (a termination request has been
// delivered). On the user-interface thread it also keeps the wizard's windows
// painted, without delivering input or posted messages: nothing of the pages runs
// before the waiting call has returned.
extern "C" [[gnu::weak]] bool lw_store_wait_tick();
