// SPDX-License-Identifier: MIT
// A keyed fingerprint of what a partition holds, read from its medium: what
// the running image held, to tell after an install that its bytes changed.
//
// Threads: any; no state but a Fingerprint's own. No heap: the burner's
// writer thread calls it.
#pragma once

#include "storage/MediumRead.h"

#include <nettle/umac.h>

#include <cstddef>
#include <cstdint>

// The key of a fingerprint: random bytes drawn by the process that compares
// the fingerprints, never written anywhere or shown.
struct FingerprintKey {
    uint8_t bytes[UMAC_KEY_SIZE];
};
// Draws a fresh key from the kernel's random source (getrandom, which
// waits only until the source is first seeded, early at boot); false with
// errno when it cannot.
[[nodiscard]] bool drawFingerprintKey(FingerprintKey& key);

// A keyed fingerprint of bytes in their order (UMAC-64). Someone who knows
// the bytes but not the key cannot shape a change that keeps the value,
// unlike any unkeyed mix of public constants, which one chosen word can
// undo. The same bytes under one key give the same value however they are
// split into pieces; two keys give unrelated values. The value stays in
// memory: shown anywhere, it would help a forger.
class Fingerprint {
public:
    explicit Fingerprint(const FingerprintKey& key);
    void add(const uint8_t* data, size_t size);
    [[nodiscard]] uint64_t value();

private:
    struct umac64_ctx context;
};

// What the first bytes of a partition held: how they were read, and their
// fingerprint.
struct MediumPrint : MediumRead {
    uint64_t fingerprint = 0;  // of every byte read, under the key
};

// The first limit bytes of path (fewer when it is shorter), read from the
// medium, whatever its size, and summed by the fingerprint under key of
// every byte (no image checksum, no hole).
[[nodiscard]] MediumPrint readPartitionStart(const char* path, uint64_t limit, const FingerprintKey& key);
