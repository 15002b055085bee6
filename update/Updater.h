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
#include "update/Storage.h"

#include <cstdint>
#include <sys/types.h>

class Updater {
public:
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

    // Logs, once at start, what "header=" and "fallback=" name and whether
    // each is storage an install can use, or why not.
    static void reportBootParameters();

private:
    // How the running image was found at the last identification.
    enum class Identity { NotTried, NoHeader, NoImage, Untraceable, UnknownFileSystem, UnknownDevice, Known };
    // What the running image held, read from the medium.
    struct RunningPrint {
        bool taken = false;
        uint64_t size = 0;
        uint64_t fingerprint = 0;
    };
    enum class Attempt { Written, Failed, NotStorage, RunningImage, UnknownStorage, UnknownFileSystem, UnknownDevice };
    // Why an attempt failed: the call and its errno.
    struct Failure {
        const char* call = nullptr;
        int error = 0;
        mode_t type = 0;  // NotStorage: what the path is
        dev_t device = 0;  // NotStorage: its device number; Unknown*: where the trace stopped
    };
    Attempt writeBlockOnce(const uint8_t* data, long offset, Failure& failure);
    Identity identifyRunningImage();
    // Traces the image at headerPath into storage; error: the errno of a
    // failed open, else 0.
    static Identity traceRunningImage(const char* headerPath, Storage& storage, int& error);
    RunningPrint readRunningImage() const;
    bool runningImageKept();

    const char* fallbackKey;
    const char* headerKey;
    uint32_t readChunk;
    int32_t retries;
    char partition[256];
    // The storage of the running image, from the descriptor of its
    // "header=" path, traced afresh at each install's block 0 (the storage
    // beneath can change between installs) and kept for its other blocks:
    // tracing it at every burn cost a third of the install time.
    Identity runningIdentity = Identity::NotTried;
    Storage runningImage;
    // Taken before this burner's first burn and compared at every
    // verification: a net under the trace. Unread then, no install succeeds.
    // Its fingerprint's key is drawn then, by this process, and never leaves it.
    RunningPrint runningBefore;
    FingerprintKey printKey{};
    bool runningBeforeTried = false;
    bool burned = false;  // a block was burned by this burner
};
