// SPDX-License-Identifier: MIT
#include "service/SystemHelper.h"

#include "platform/ipc/ReadinessMarker.h"
#include "platform/ipc/SharedMemory.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

// Starts true and is never set back, so one stop ends this wait and any later one.
std::atomic<bool> keepWaiting{true};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

constexpr uint32_t kMarkerSize = sizeof kSystemReadyMarker;  // 33 with the NUL
// 21 polls of 200 ms put a progress line about every 4.2 seconds.
constexpr int kPollsPerProgressLine = 21;
constexpr useconds_t kPollIntervalUs = 200000;

// One line for a segment that anybody could have planted, not one a poll.
bool untrustedLogged = false;  // main thread only

bool markerPresent() {
    int32_t size = GetSharedMemAllocSize(kSystemAvailabilitySegment);
    // Compares with 32: a segment of 32 bytes is refused, one of 33 goes on.
    if (size <= int32_t(kMarkerSize - 1)) return false;
    IpcSharedMemHandle handle = OpenIpcSharedMem(kSystemAvailabilitySegment, kMarkerSize);
    if (handle == 0) {
        if (errno == EPERM && !untrustedLogged) {
            syslog(LOG_ERR, "[E] SystemHelper. Segment %s ignored: not root's, or writable by others",
                   kSystemAvailabilitySegment);
            untrustedLogged = true;
        }
        return false;
    }
    const void* address = nullptr;
    // The size is passed by address and tested again, since memcmp below reads all 33 bytes and
    // would overrun a shorter segment.
    if (RetreiveIpcSharedMemAddress(handle, &address, &size) == 0 || uint32_t(size) <= kMarkerSize - 1) {
        CloseIpcSharedMem(&handle);
        return false;
    }
    // The size is at least 33: the marker and its NUL, compared in full.
    const bool equal = std::memcmp(address, kSystemReadyMarker, kMarkerSize) == 0;
    // Closed only after the comparison, which reads through the mapped address.
    CloseIpcSharedMem(&handle);
    return equal;
}

}  // namespace

bool SystemHelper::waitForSystemReady() {
    int misses = kPollsPerProgressLine;
    for (;;) {
        if (!keepWaiting.load()) return false;
        // Reads the flag again, so a stop that arrives during the check wins over a marker found.
        if (markerPresent()) return keepWaiting.load();
        ::usleep(kPollIntervalUs);
        if (--misses == 0) {
            syslog(LOG_INFO, "[I] waiting for system ready");
            misses = kPollsPerProgressLine;
        }
    }
}

void SystemHelper::stopWaiting() { keepWaiting.store(false); }
