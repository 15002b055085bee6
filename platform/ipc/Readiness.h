// SPDX-License-Identifier: MIT
// Whether the system's readiness is published, judged as the daemon's wait
// judges it: the segment kSystemAvailabilitySegment, trusted (root's, as
// the daemon runs as root, and written by its owner alone), holding the
// marker and its NUL from its first byte. For the tools that say why an install cannot start.
#pragma once

enum class Readiness {
    Published,
    Absent,        // no segment at the name, or one of 32 bytes or less
    Untrusted,     // not root's, or writable by others: the daemon ignores it
    NotTheMarker,  // a trusted segment holding something else
};

[[nodiscard]] Readiness readReadiness();

// One phrase for each: "published", "not published: ..." and so on.
[[nodiscard]] const char* describeReadiness(Readiness readiness);
