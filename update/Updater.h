// SPDX-License-Identifier: MIT
// Burns a new image into the fallback partition block by block, raises its
// boot sequence number above the running image's and verifies it.
//
// Threads: constructed on the message thread; the three operations run only
// on the update handler's block writer thread, one at a time. No lock.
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

private:
    enum class Attempt { Written, Failed, RunningImage, UnknownStorage, UnknownFileSystem, UnknownDevice };
    // How the running image was found at the last identification.
    enum class Identity { NotTried, NoHeader, NoImage, Untraceable, UnknownFileSystem, UnknownDevice, Known };
    // What the running image held, read from the medium.
    struct RunningPrint {
        bool taken = false;
        uint64_t size = 0;
        uint64_t fingerprint = 0;
    };
    Attempt writeBlockOnce(const uint8_t* data, long offset, dev_t& stoppedAt);
    Identity identifyRunningImage();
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
