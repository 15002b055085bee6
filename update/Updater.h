// SPDX-License-Identifier: MIT
// Burns a new image into the fallback partition block by block, raises its
// boot sequence number above the running image's and verifies it.
//
// Threads: made by the update handler on the client library's callback
// thread, at the first chunk it accepts, and destroyed by the handler's
// owner once the last writer is joined. The operations run one at a time,
// on the handler's block writer thread, or on the callback thread when no
// writer thread can be started; the handler joins each writer before the
// next block, and that join orders them. No lock. reportBootParameters is
// static and runs on the main thread at start, before any burner exists.
#pragma once

#include "update/ImageHeader.h"
#include "update/PartitionCheck.h"
#include "update/RunningImageGuard.h"

#include <cstdint>
#include <sys/types.h>

class Updater {
public:
    // Why a burn of a block ended as it did, with what was found on the way.
    struct BurnResult {
        enum class Reason : uint8_t {
            Burned,
            NotDefined,  // the fallback's path is too short to name a partition
            OutOfRange,  // the block lies past the image
            // The running image is not identified (identity says how):
            RunningNotIdentified,      // no header=, too long, unreadable or untraceable
            RunningNoImage,            // header= holds no block 0 of an image
            RunningUnknownFileSystem,  // on a file system that cannot be mapped (device)
            RunningUnknownDevice,      // on a device that cannot be mapped (device)
            // The fallback partition:
            NotStorage,                 // it is no storage (type, device)
            RunningImage,               // a write to it reaches the running image
            FallbackUntraceable,        // its storage cannot be followed
            FallbackUnknownFileSystem,  // on a file system that cannot be mapped (device)
            FallbackUnknownDevice,      // on a device that cannot be mapped (device)
            Failed,                     // every attempt failed; call and error of the last
        };
        Reason reason = Reason::Failed;
        uint64_t offset = 0;
        RunningImageGuard::Identity identity = RunningImageGuard::Identity::NotTried;
        const char* call = nullptr;  // Failed: the call that failed, null for a short write
        int error = 0;               // Failed: its errno
        mode_t type = 0;             // NotStorage: what the path is
        dev_t device = 0;            // NotStorage: its device number; Unknown*: where the trace stopped

        [[nodiscard]] bool burned() const { return reason == Reason::Burned; }
    };
    // How a node read as a block 0 came out.
    struct Block0Read {
        enum class Outcome : uint8_t { Read, NotStorage, Failed, Short };
        Outcome outcome = Outcome::Failed;
        const char* call = nullptr;  // Failed: stat, open, fstat or read
        int error = 0;               // Failed: its errno
        mode_t type = 0;             // NotStorage: what the path is
        dev_t device = 0;            // NotStorage: its device number
        size_t got = 0;              // Short: the bytes it holds
    };
    struct FinalizeResult {
        enum class Reason : uint8_t {
            Raised,
            NoRunningHeader,       // no header= to read the running sequence from
            RunningBlock0Unread,   // the running image's block 0 (read says why)
            FallbackBlock0Unread,  // the fallback's block 0 (read says why)
            BurnFailed,            // the rewrite (burn says why)
        };
        Reason reason = Reason::BurnFailed;
        Block0Read read;
        BurnResult burn;

        [[nodiscard]] bool raised() const { return reason == Reason::Raised; }
    };
    struct VerifyResult {
        enum class Reason : uint8_t {
            Verified,
            NotDefined,        // the fallback's path is too short to name a partition
            NotOpened,         // check.error says why
            ReadFailed,        // check.error says why
            NotStorage,        // check.fileType says what it is
            TooShort,          // shorter than the least a verification reads
            OtherSize,         // check.size is not an image's: the checksum cannot match
            ChecksumMismatch,  // the checksum over the whole partition is not block 0's
            RunningImageNotKept,  // running says how (the fallback itself passed)
        };
        Reason reason = Reason::NotDefined;
        PartitionCheck check;  // as the fallback was read
        // Whether the running image held what it held before this
        // burner's first burn; Kept when nothing was burned.
        RunningImageGuard::Kept running = RunningImageGuard::Kept::Kept;

        [[nodiscard]] bool verified() const { return reason == Reason::Verified; }
    };

    // Looks the fallback partition up once, for the life of the object.
    Updater();

    // False when the fallback partition cannot take an image, logged with
    // why: it is no storage (a FIFO, a socket, a character device other than
    // an MTD device...), is gone, or its size is not an image's. Checked by
    // what its descriptor says, and no open can block. A path too short to
    // name a partition is left to reflashBlock64k, which says so. The
    // handler asks before each block 0 and before the first block it burns
    // at all, so that a partition cut by another layout keeps its bytes.
    [[nodiscard]] bool fallbackFits();
    // Burns the 65536 bytes at data as block index. True only when the data
    // reached the device.
    [[nodiscard]] bool reflashBlock64k(const uint8_t* data, uint32_t index);
    // Rewrites block 0 of the fallback partition with the running image's
    // boot sequence number plus one.
    [[nodiscard]] bool finalize();
    // True when the partition's checksum matches the imageCrc64 of its
    // block 0, read from the medium, and the running image still holds
    // what it held before this install's first burn; then installed (when
    // given) holds the header read back.
    [[nodiscard]] bool verifyPartition(ImageHeader* installed = nullptr);

    // The same three with their reasons: each logs what its edge above
    // logs, and tells why. The handler keeps to the edges.
    [[nodiscard]] BurnResult burnBlock(const uint8_t* data, uint32_t index);
    [[nodiscard]] FinalizeResult raiseBootSequence();
    [[nodiscard]] VerifyResult verifyInstalled(ImageHeader* installed = nullptr);
    // The line that ends a burn: the burn, its refusal or the last failure
    // (the attempts' own lines come before it); partition names the fallback.
    static void logBurn(const BurnResult& result, const char* partition);

    // Logs, once at start, what "header=" and "fallback=" name and whether
    // each is storage an install can use, or why not.
    static void reportBootParameters();

private:
    // One attempt, as a burn's result: Burned, Failed or a refusal.
    BurnResult writeBlockOnce(const uint8_t* data, long offset);
    BurnResult logged(const BurnResult& result) const;

    const char* fallbackKey;
    const char* headerKey;
    uint32_t readChunk;
    int32_t retries;
    char partition[256];
    RunningImageGuard guard;
    bool burned = false;  // a block was burned by this burner
};
