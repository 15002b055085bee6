// SPDX-License-Identifier: MIT
// The running image's guard: a burn must never reach the image the device
// runs. The running image is what the "header=" path opens to, and that
// must begin with a block 0 of an image; its storage is traced (see
// storage/Storage.h), and every write of a block is traced against it
// before and, where a file's places are taken only at the write, after.
// Beneath the trace a net: what the running image held before the first
// burn, fingerprinted from the medium under a key of this process, against
// what it holds at verification.
//
// The guard answers with values; the burner logs them.
//
// Threads: one at a time, the burner's (see Updater.h); no lock. No heap:
// the burner asks it for every block.
#pragma once

#include "storage/Fingerprint.h"
#include "storage/Storage.h"

#include <cstdint>
#include <sys/types.h>

class RunningImageGuard {
public:
    // How the running image was found at the last identification. Without
    // it (no such parameter, a value too long for the path buffer, a path
    // that cannot be opened or holds no image, such as /dev/null, an empty
    // file, a folder or an unbound loop device, or storage that cannot be
    // traced or mapped) nothing can tell whether a fallback is the running
    // image.
    enum class Identity : uint8_t { NotTried, NoHeader, NoImage, Untraceable, UnknownFileSystem, UnknownDevice, Known };
    // What a write through a descriptor reaches, beside the running image.
    enum class Reach : uint8_t {
        Apart,
        RunningImage,       // some byte of the running image
        Untraceable,        // a link of its storage could not be followed
        UnknownFileSystem,  // it lies on a file system that cannot be mapped
        UnknownDevice,      // or on a device that cannot be mapped
    };
    // Whether the running image holds at verification what it held before
    // the first burn.
    enum class Kept : uint8_t {
        Kept,
        Unread,       // it could not be read from its medium, then or now
        Overwritten,  // its bytes changed
    };

    // headerKey: the boot parameter that names the running image.
    explicit RunningImageGuard(const char* key) : headerKey(key) {}

    // Traces the running image afresh, from the boot parameter's path; each
    // install's block 0 asks (the storage beneath can change between
    // installs), and every block while it is not known.
    Identity identify();
    // The same from a path given; error: the errno of a failed open, else 0.
    Identity identifyAt(const char* headerPath, int& error);
    Identity identity() const { return identified; }
    // After UnknownFileSystem or UnknownDevice: the device number of the
    // file system or device that stopped the trace.
    dev_t stoppedAt() const { return image.stoppedAt(); }

    // One write's trace, kept from the check before the write to the one
    // after it. The guard's identity must be Known.
    class Write {
    public:
        explicit Write(const RunningImageGuard& against) : guard(against) {}
        // Before the block at offset is written through fd (a descriptor of
        // the fallback opened for writing): what the write reaches. A hole
        // of a file takes its places at the write: they are taken first
        // (unwritten, nothing of them is written) and traced, so that a
        // block never lands where the running image lies.
        [[nodiscard]] Reach before(int fd, long offset);
        // Once the block reached the device: a file beneath a loop device,
        // or a shared place of a file, takes its places only at the write,
        // from what its file system holds free, so where the block went is
        // traced again. Apart or RunningImage (also when it cannot tell).
        [[nodiscard]] Reach after(int fd);
        // After UnknownFileSystem or UnknownDevice: where the trace stopped.
        dev_t stoppedAt() const { return target.stoppedAt(); }

    private:
        const RunningImageGuard& guard;
        Storage target;
    };

    // What a write through fd would reach, traced without taking any place
    // (the report at start, read-only): Apart when the running image is not
    // identified (the caller tells that first). stoppedAt as Write's.
    [[nodiscard]] Reach probe(int fd, dev_t& stoppedAt) const;

    // Before the first burn, once: draws the fingerprint's key and reads
    // what the running image holds. False, with errno, when no key can be
    // drawn; the net then holds nothing and no install verifies.
    bool takeBaseline();
    bool baselineTried() const { return baselineWasTried; }
    // At verification: what the running image holds now against the baseline.
    [[nodiscard]] Kept kept() const;

private:
    // What the running image held, read from the medium.
    struct Print {
        bool taken = false;
        uint64_t size = 0;
        uint64_t fingerprint = 0;
    };
    Print readImage() const;

    const char* headerKey;
    Identity identified = Identity::NotTried;
    // The storage of the running image, from the descriptor of its
    // "header=" path, traced at each install's block 0 and kept for its
    // other blocks: tracing it at every burn cost a third of the install time.
    Storage image;
    // Taken before the burner's first burn and compared at every
    // verification. Its key is drawn then, by this process, and never leaves it.
    Print before;
    FingerprintKey printKey{};
    bool baselineWasTried = false;
};
