// SPDX-License-Identifier: MIT
// What the system writes to say it is available: the marker and its NUL in
// the shared-memory segment kSystemAvailabilitySegment. Shared by the
// daemon, the system-ready tool and the device's own publisher.
#pragma once

inline constexpr char kSystemAvailabilitySegment[] = "SystemAvailability";
inline constexpr char kSystemReadyMarker[] = "5D1C0A7F3B9E48E2A6C4F0B8D2E7193C";
static_assert(sizeof kSystemReadyMarker == 33, "32 hexadecimal digits and a NUL");
