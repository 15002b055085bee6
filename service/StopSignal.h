// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>

// True until SIGINT or SIGTERM asks the service to stop.
extern std::atomic<bool> serviceRunning;

// Installed for SIGINT and SIGTERM: cancels the readiness wait and clears
// serviceRunning; nothing else (no log, lock or allocation).
void handleStopSignal(int signal);
