// SPDX-License-Identifier: MIT
// Waits until the system says it is available: the readiness marker in the
// shared-memory segment "SystemAvailability".
#pragma once

class SystemHelper {
public:
    SystemHelper() = delete;

    // Polls every 200 ms; true once the marker is there, false when
    // stopWaiting cancelled the wait (before it began, too).
    [[nodiscard]] static bool waitForSystemReady();
    // Safe in a signal handler: only clears a lock-free flag.
    static void stopWaiting();
};
