// SPDX-License-Identifier: MIT
#include "platform/ipc/Readiness.h"

#include "platform/ipc/ReadinessMarker.h"
#include "platform/ipc/SharedMemory.h"

#include <cerrno>
#include <cstring>

Readiness readReadiness() {
    constexpr uint32_t kMarkerSize = sizeof kSystemReadyMarker;
    int32_t size = GetSharedMemAllocSize(kSystemAvailabilitySegment);
    if (size <= int32_t(kMarkerSize - 1)) return Readiness::Absent;
    IpcSharedMemHandle handle = OpenIpcSharedMem(kSystemAvailabilitySegment, kMarkerSize);
    if (handle == 0) return errno == EPERM ? Readiness::Untrusted : Readiness::Absent;
    // The reader trusts its own user's segments too; the daemon runs as
    // root, so a tool run by another user trusts root's alone: the owner of
    // the object that was read, not of whatever the name holds now.
    uid_t owner = 0;
    if (GetIpcSharedMemOwner(handle, &owner) == 0 || owner != 0) {
        CloseIpcSharedMem(&handle);
        return Readiness::Untrusted;
    }
    const void* address = nullptr;
    Readiness readiness = Readiness::Absent;
    if (RetreiveIpcSharedMemAddress(handle, &address, &size) != 0 && uint32_t(size) > kMarkerSize - 1)
        readiness = std::memcmp(address, kSystemReadyMarker, kMarkerSize) == 0 ? Readiness::Published
                                                                               : Readiness::NotTheMarker;
    CloseIpcSharedMem(&handle);
    return readiness;
}

const char* describeReadiness(Readiness readiness) {
    switch (readiness) {
        case Readiness::Published: return "published";
        case Readiness::Absent: return "not published: the daemon waits for it (system-ready up publishes it)";
        case Readiness::Untrusted:
            return "not published: the segment there is not root's, or others may write it, and the daemon "
                   "ignores it (system-ready up replaces it)";
        case Readiness::NotTheMarker:
            return "not published: the segment there holds no readiness marker (system-ready up replaces it)";
    }
    return "unknown";
}
