// SPDX-License-Identifier: MIT
#include "service/StopSignal.h"

#include "service/SystemHelper.h"

std::atomic<bool> serviceRunning{true};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Both flags are cleared, so the signal ends whichever loop runs, the wait or main's.
void handleStopSignal(int) {
    SystemHelper::stopWaiting();
    serviceRunning.store(false);
}
