// SPDX-License-Identifier: MIT
#include "update/Updater.h"

#include "platform/posix/FileDescriptor.h"
#include "update/BootParams.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"
#include "update/PartitionCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kPathSize = 128;

// Reads the first block of path; false when it cannot be opened or is short.
bool readBlock0(const char* path, uint8_t* block) {
    const Stream file(std::fopen(path, "rbe"));
    if (!file) return false;
    return std::fread(block, 1, kBlockSize, file.get()) == kBlockSize;
}

// The refusal for storage that cannot be mapped; what is "Running image"
// or "Fallback partition".
void logUnmapped(const char* what, bool fileSystem, dev_t at) {
    if (fileSystem)
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. %s on a file system that cannot be traced (%u:%u; FUSE, "
                        "overlay, network or not in sight): nothing burned!",
               what, major(at), minor(at));
    else
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. %s on a device that cannot be traced (%u:%u; "
                        "device-mapper, md, nbd or another virtual device): nothing burned!",
               what, major(at), minor(at));
}

// True when a write through the traced descriptor lands in a file, whose
// file system places the bytes at the write.
bool writesIntoAFile(const Storage& target) {
    for (int i = 0; i < target.size(); ++i)
        if (target[i].kind == StorageRange::File && target[i].fileSystem == 0) return true;
    return false;
}

// Takes the places of the block at offset of the regular file open at fd
// where it has a hole, without changing its size; true when the file now
// holds more than before, also when the file system took only some (it
// keeps what it took when space runs out). Where it cannot, the write
// takes them. Only the block's: a partition's worth at once would take
// space for blocks that may never come.
bool placeBlock(int fd, long offset) {
    struct stat before, after;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return false;
    if (uint64_t(before.st_blocks) * 512 >= kImageSize) return false;  // no hole in an image's bytes
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, kBlockSize);
    return ::fstat(fd, &after) != 0 || after.st_blocks != before.st_blocks;
}

}  // namespace

Updater::Updater() : fallbackKey("fallback="), headerKey("header="), readChunk(kVerifyReadChunk), retries(2), partition{} {
    if (getCmdlineParam(fallbackKey, partition, sizeof partition))
        syslog(LOG_INFO, "[I] Updater::Updater. Selected fallback: '%s'", partition);
    else
        syslog(LOG_ERR, "[E] Can't find burn partition in cmdline!");
}

// The running image is what the "header=" path opens to, and that must
// begin with a block 0 of an image. Without it (no such parameter, a value
// too long for the path buffer, a path that cannot be opened or holds no
// image, such as /dev/null, an empty file, a folder or an unbound loop
// device, or storage that cannot be traced or mapped) nothing can tell
// whether the fallback is the running image.
Updater::Identity Updater::identifyRunningImage() {
    char headerPath[kPathSize];
    if (!getCmdlineParam(headerKey, headerPath, sizeof headerPath)) return Identity::NoHeader;
    // Non-blocking: a FIFO planted at the path must not hold the writer.
    const FileDescriptor fd(::open(headerPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Identity::NoHeader;
    // The whole block must be readable; its header is in the first piece.
    uint8_t piece[4096];
    static_assert(sizeof(ImageHeader) <= sizeof piece && kBlockSize % sizeof piece == 0, "pieces of block 0");
    bool acceptable = false;
    size_t got = 0;
    while (got < kBlockSize) {
        const size_t at = got % sizeof piece;
        const ssize_t n = ::pread(fd.get(), piece + at, sizeof piece - at, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got == sizeof piece) acceptable = isAcceptableBlock0(ImageHeader::fromBytes(piece));
    }
    Identity identity = Identity::NoImage;
    if (got == kBlockSize && acceptable) {
        switch (runningImage.describeDependencies(fd.get())) {
        case Storage::Trace::Known: identity = Identity::Known; break;
        case Storage::Trace::Untraceable: identity = Identity::Untraceable; break;
        case Storage::Trace::UnknownFileSystem: identity = Identity::UnknownFileSystem; break;
        case Storage::Trace::UnknownDevice: identity = Identity::UnknownDevice; break;
        }
    }
    return identity;
}

// One attempt. The partition is opened without O_CREAT or O_TRUNC: on a
// device node this is mode "wb", and a regular file standing in for the
// device keeps its other blocks; a missing node is an error, not a new file.
// What is written to is checked on the descriptor itself, after opening, so
// that no path swapped in between can lead the write elsewhere.
Updater::Attempt Updater::writeBlockOnce(const uint8_t* data, long offset, dev_t& stoppedAt) {
    FileDescriptor fd(::open(partition, O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Attempt::Failed;
    Storage target;
    const Storage::Trace trace = target.describeWrite(fd.get(), &runningImage);
    if (trace != Storage::Trace::Known) {
        stoppedAt = target.stoppedAt();
        return trace == Storage::Trace::UnknownFileSystem ? Attempt::UnknownFileSystem
               : trace == Storage::Trace::UnknownDevice   ? Attempt::UnknownDevice
                                                          : Attempt::UnknownStorage;
    }
    if (target.overlaps(runningImage)) return Attempt::RunningImage;
    // A hole of a file takes its places at the write: they are taken first
    // (unwritten, nothing of them is written) and traced, so that a block
    // never lands where the running image lies.
    if (placeBlock(fd.get(), offset) &&
        (target.describeWrite(fd.get(), &runningImage) != Storage::Trace::Known || target.overlaps(runningImage)))
        return Attempt::RunningImage;
    // The stream takes the descriptor over; the fsync below uses its number.
    const int descriptor = fd.get();
    Stream stream = openStream(fd, "wb");
    if (!stream) return Attempt::Failed;
    if (std::fseek(stream.get(), offset, SEEK_SET) != 0) return Attempt::Failed;
    bool ok = std::fwrite(data, 1, kBlockSize, stream.get()) == kBlockSize;
    ok = std::fflush(stream.get()) == 0 && ok;
    // The data counts as burned only once it has reached the device. The
    // system-wide sync writes it; the descriptor stays open across it, so
    // that the fsync after it reports a write-back error of that sync (the
    // kernel keeps one for every descriptor that was open when it happened)
    // and flushes the device's cache, without writing the block twice.
    // Devices without an fsync operation (character devices such as MTD
    // nodes) answer EINVAL or ENOTSUP; their writes are not cached.
    ::sync();
    if (::fsync(descriptor) != 0 && errno != EINVAL && errno != ENOTSUP) ok = false;
    // A file beneath a loop device, or a shared place of a file, takes its
    // places only at the write, from what its file system holds free:
    // where the block went is traced again.
    if (writesIntoAFile(target) &&
        (target.describeWrite(descriptor, &runningImage) != Storage::Trace::Known || target.overlaps(runningImage)))
        return Attempt::RunningImage;
    // The close of a written stream may report a write error of its own.
    ok = closeStream(stream) && ok;
    return ok ? Attempt::Written : Attempt::Failed;
}

bool Updater::reflashBlock64k(const uint8_t* data, uint32_t index) {
    if (std::strlen(partition) < 3) {
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition not defined!");
        return false;
    }
    const uint64_t offset = uint64_t(index) * kBlockSize;
    if (offset + kBlockSize > kImageSize) {
        syslog(LOG_ERR, "[E] Out of range!!! partition size = %u, write offset = %llu", kImageSize,
               static_cast<unsigned long long>(offset));
        return false;
    }
    // A misconfigured command line must never overwrite the image that
    // runs: a burn that cannot rule that out does not start. Each install
    // begins with block 0, where the running image is traced anew.
    if (index == 0 || runningIdentity != Identity::Known) runningIdentity = identifyRunningImage();
    switch (runningIdentity) {
    case Identity::Known:
        break;
    case Identity::NoImage:
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Running image not found (header= holds no block 0 of an "
                        "image): nothing burned!");
        return false;
    case Identity::UnknownFileSystem:
    case Identity::UnknownDevice:
        logUnmapped("Running image", runningIdentity == Identity::UnknownFileSystem, runningImage.stoppedAt());
        return false;
    case Identity::NotTried:
    case Identity::NoHeader:
    case Identity::Untraceable:
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Running image not identified (header= missing, too long, "
                        "unreadable or untraceable): nothing burned!");
        return false;
    }
    // Before this burner's first burn, what the running image holds. Once:
    // nothing may change it while the device runs it, and a baseline taken
    // again later (a sender's block 0 after a reconnect, a second sender)
    // would take in what an earlier burn had already overwritten.
    if (!runningBeforeTried) {
        runningBeforeTried = true;
        if (drawFingerprintKey(printKey))
            runningBefore = readRunningImage();
        else
            syslog(LOG_ERR, "[E] Updater::reflashBlock64k. No random key for the running image's fingerprint: %s",
                   std::strerror(errno));
    }
    for (int32_t attempt = 1; attempt <= retries; ++attempt) {
        dev_t stoppedAt = 0;
        const Attempt result = writeBlockOnce(data, long(offset), stoppedAt);
        switch (result) {
        case Attempt::Written:
            burned = true;
            syslog(LOG_INFO, "[I] Updater:burn offset:%d, size:%d", int(offset), int(kBlockSize));
            return true;
        case Attempt::RunningImage:
            syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition is the running one!");
            return false;
        case Attempt::UnknownStorage:
            syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Storage of the fallback partition not identified: "
                            "nothing burned!");
            return false;
        case Attempt::UnknownFileSystem:
        case Attempt::UnknownDevice:
            logUnmapped("Fallback partition", result == Attempt::UnknownFileSystem, stoppedAt);
            return false;
        case Attempt::Failed:
            break;
        }
        if (attempt < retries) syslog(LOG_ERR, "[E] Error on burn, retry...");
    }
    syslog(LOG_ERR, "[E] Burn failed!!!");
    return false;
}

bool Updater::finalize() {
    char headerPath[kPathSize];
    if (!getCmdlineParam(headerKey, headerPath, sizeof headerPath)) {
        syslog(LOG_ERR, "[E] Can't find current header in cmdline!");
        return false;
    }
    uint8_t running[kBlockSize];
    if (!readBlock0(headerPath, running)) return false;
    const uint32_t runningSequence = readLe32(running + offsetof(ImageHeader, bootSequence));

    // Block 0 comes from the partition it is written back to, and the
    // result is that of the rewrite: an image whose boot sequence number was
    // not raised would not boot, so it must not count as finalised.
    uint8_t block[kBlockSize];
    if (!readBlock0(partition, block)) return false;
    writeLe32(block + offsetof(ImageHeader, bootSequence), runningSequence + 1u);
    return reflashBlock64k(block, 0);
}

bool Updater::verifyPartition(ImageHeader* installed) {
    if (std::strlen(partition) < 3) {
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition not defined!");
        return false;
    }
    // The same read and checksum as updater-status and the bootloader
    // model make, so that they can never judge a partition otherwise.
    const PartitionCheck check = checkPartition(partition, readChunk);
    if (check.medium == PartitionCheck::Medium::PageCache && check.outcome != PartitionCheck::Outcome::NotOpened)
        syslog(LOG_INFO, "[I] Updater::verifyPartition. The fallback partition takes no direct reads: read through "
                         "the page cache, after dropping what of it the kernel lets go");
    // Whatever the verdict on the fallback, a change of the running image is
    // told: nothing else would show it.
    const bool runningKept = runningImageKept();
    if (check.outcome != PartitionCheck::Outcome::Read && check.outcome != PartitionCheck::Outcome::OtherSize)
        return false;
    if (!check.checksumMatches()) {
        // The checksum covers the whole partition, as peers expect; an
        // image carries the checksum of its own 0xE30000 bytes, which a
        // partition of another size cannot give.
        if (check.size != kImageSize)
            syslog(LOG_ERR,
                   "[E] Updater::verifyPartition. Fallback partition is %llu bytes, not %u: the checksum covers "
                   "the whole partition and cannot match an image's!",
                   static_cast<unsigned long long>(check.size), kImageSize);
        return false;
    }
    if (!runningKept) return false;
    syslog(LOG_INFO, "[I] Update is ok!");
    const char* running = FirmwareHeader::currentVersion();
    syslog(LOG_INFO, "[I] Updater:current SW version: %s --> new SW version: %s", running,
           FirmwareHeader::versionString(check.header));
    if (installed != nullptr) *installed = check.header;
    return true;
}

// What the running image holds, read from the medium: the first image's
// worth of the "header=" path, as a fingerprint of its bytes under this
// burner's key.
Updater::RunningPrint Updater::readRunningImage() const {
    RunningPrint print;
    char headerPath[kPathSize];
    if (!getCmdlineParam(headerKey, headerPath, sizeof headerPath)) return print;
    const PartitionCheck check = readPartitionStart(headerPath, kImageSize, printKey);
    if (check.outcome != PartitionCheck::Outcome::Read && check.outcome != PartitionCheck::Outcome::TooShort)
        return print;
    print.taken = true;
    print.size = check.size;
    print.fingerprint = check.fingerprint;
    return print;
}

// The net under the storage trace: whatever the trace missed, an install
// that changed the running image's bytes never ends in a success.
bool Updater::runningImageKept() {
    if (!burned) return true;  // nothing was burned by this burner
    const RunningPrint now = readRunningImage();
    if (!runningBefore.taken || !now.taken) {
        syslog(LOG_ERR, "[E] Updater::verifyPartition. The running image could not be read from its medium to "
                        "compare it with what it held before the install!");
        return false;
    }
    if (now.size == runningBefore.size && now.fingerprint == runningBefore.fingerprint) return true;
    syslog(LOG_ERR, "[E] Updater::verifyPartition. The running image was overwritten during the install!");
    return false;
}
