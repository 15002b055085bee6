// SPDX-License-Identifier: MIT
#include "update/Updater.h"

#include "platform/posix/FileDescriptor.h"
#include "storage/Fingerprint.h"
#include "update/BootParams.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"
#include "update/PartitionCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kPathSize = 128;
// What a partition may be, for the lines that refuse something else.
constexpr char kStorageKinds[] = "a regular file, a block device or an MTD character device";

// A path opened as partition storage. It is looked at with stat first, so
// that nothing that is no storage is ever opened (the open of a FIFO waits
// for its other end, a terminal's or a tape's does things of its own), then
// opened without blocking, and what the descriptor is decides: a node
// swapped in between is caught there.
struct OpenedStorage {
    FileDescriptor fd;
    struct stat st {};
    bool notStorage = false;     // st says what it is
    const char* call = nullptr;  // the call that failed, when neither
    int error = 0;
};

OpenedStorage openStorage(const char* path, int access) {
    OpenedStorage opened;
    if (::stat(path, &opened.st) != 0) {
        opened.call = "stat", opened.error = errno;
        return opened;
    }
    if (!isPartitionStorage(opened.st)) {
        opened.notStorage = true;
        return opened;
    }
    opened.fd.reset(::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!opened.fd) {
        opened.call = "open", opened.error = errno;
        return opened;
    }
    if (::fstat(opened.fd.get(), &opened.st) != 0) {
        opened.call = "fstat", opened.error = errno;
        opened.fd.reset();
        return opened;
    }
    if (!isPartitionStorage(opened.st)) {
        opened.notStorage = true;
        opened.fd.reset();
        return opened;
    }
    // Storage waits for its device whatever the flag; it served the open.
    const int flags = ::fcntl(opened.fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return opened;
}

// What a node that is no partition storage is, for the log.
const char* kindOf(const struct stat& st, char* text, size_t size) {
    switch (st.st_mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFDIR: return "a folder";
    case S_IFCHR:
        if (st.st_rdev == 0) return "a character device that is not an MTD device";
        std::snprintf(text, size, "a character device (%u:%u) that is not an MTD device", major(st.st_rdev),
                      minor(st.st_rdev));
        return text;
    default: return "no file or device";
    }
}

// Reads the first block of path; false when it cannot be opened, is no
// storage or is short, with why in the text.
bool readBlock0(const char* path, uint8_t* block, char* why, size_t whySize) {
    const OpenedStorage opened = openStorage(path, O_RDONLY);
    char kind[96];
    if (opened.notStorage) {
        std::snprintf(why, whySize, "it is %s, not storage", kindOf(opened.st, kind, sizeof kind));
        return false;
    }
    if (!opened.fd) {
        std::snprintf(why, whySize, "%s: %s", opened.call, std::strerror(opened.error));
        return false;
    }
    size_t got = 0;
    while (got < kBlockSize) {
        const ssize_t n = ::pread(opened.fd.get(), block + got, kBlockSize - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::snprintf(why, whySize, "read: %s", std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    if (got == kBlockSize) return true;
    std::snprintf(why, whySize, "it holds %zu bytes, less than a block (%u)", got, kBlockSize);
    return false;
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
    int error = 0;
    return traceRunningImage(headerPath, runningImage, error);
}

Updater::Identity Updater::traceRunningImage(const char* headerPath, Storage& storage, int& error) {
    error = 0;
    // Non-blocking: a FIFO planted at the path must not hold the writer.
    const FileDescriptor fd(::open(headerPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        error = errno;
        return Identity::NoHeader;
    }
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
        switch (storage.describeDependencies(fd.get())) {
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
// that no path swapped in between can lead the write elsewhere; what is no
// storage is never opened (openStorage).
Updater::Attempt Updater::writeBlockOnce(const uint8_t* data, long offset, Failure& failure) {
    OpenedStorage opened = openStorage(partition, O_WRONLY);
    if (opened.notStorage) {
        failure.type = opened.st.st_mode & S_IFMT;
        failure.device = opened.st.st_rdev;
        return Attempt::NotStorage;
    }
    if (!opened.fd) {
        failure.call = opened.call, failure.error = opened.error;
        return Attempt::Failed;
    }
    FileDescriptor& fd = opened.fd;
    Storage target;
    const Storage::Trace trace = target.describeWrite(fd.get(), &runningImage);
    if (trace != Storage::Trace::Known) {
        failure.device = target.stoppedAt();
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
    const auto failed = [&failure](const char* call) {
        if (failure.call == nullptr) failure.call = call, failure.error = errno;
    };
    if (!stream) {
        failed("fdopen");
        return Attempt::Failed;
    }
    if (std::fseek(stream.get(), offset, SEEK_SET) != 0) {
        failed("seek");
        return Attempt::Failed;
    }
    errno = 0;
    bool ok = std::fwrite(data, 1, kBlockSize, stream.get()) == kBlockSize;
    if (!ok) failed("write");
    if (std::fflush(stream.get()) != 0) {
        failed("write");
        ok = false;
    }
    // The data counts as burned only once it has reached the device. The
    // system-wide sync writes it; the descriptor stays open across it, so
    // that the fsync after it reports a write-back error of that sync (the
    // kernel keeps one for every descriptor that was open when it happened)
    // and flushes the device's cache, without writing the block twice.
    // Devices without an fsync operation (character devices such as MTD
    // nodes) answer EINVAL or ENOTSUP; their writes are not cached.
    ::sync();
    if (::fsync(descriptor) != 0 && errno != EINVAL && errno != ENOTSUP) {
        failed("fsync");
        ok = false;
    }
    // A file beneath a loop device, or a shared place of a file, takes its
    // places only at the write, from what its file system holds free:
    // where the block went is traced again.
    if (writesIntoAFile(target) &&
        (target.describeWrite(descriptor, &runningImage) != Storage::Trace::Known || target.overlaps(runningImage)))
        return Attempt::RunningImage;
    // The close of a written stream may report a write error of its own.
    if (!closeStream(stream)) {
        failed("close");
        ok = false;
    }
    return ok ? Attempt::Written : Attempt::Failed;
}

bool Updater::fallbackFits() {
    if (std::strlen(partition) < 3) return true;
    // A node that is not there cannot be burned either: the burn says so.
    struct stat st;
    if (::stat(partition, &st) != 0) return true;
    char kind[96];
    if (!isPartitionStorage(st)) {
        syslog(LOG_ERR, "[E] Updater::fallbackFits. Fallback partition '%s' is %s, not storage (%s): nothing burned!",
               partition, kindOf(st, kind, sizeof kind), kStorageKinds);
        return false;
    }
    // A file's length is its stat's; a device is asked through its node.
    uint64_t size = uint64_t(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        const OpenedStorage opened = openStorage(partition, O_RDONLY);
        if (opened.notStorage) {
            syslog(LOG_ERR,
                   "[E] Updater::fallbackFits. Fallback partition '%s' is %s, not storage (%s): nothing burned!",
                   partition, kindOf(opened.st, kind, sizeof kind), kStorageKinds);
            return false;
        }
        if (!opened.fd) {
            syslog(LOG_ERR, "[E] Updater::fallbackFits. Fallback partition '%s': its size cannot be read (%s: %s): "
                            "nothing burned!",
                   partition, opened.call, std::strerror(opened.error));
            return false;
        }
        if (!sizeBeforeReading(opened.fd.get(), opened.st, size)) {
            syslog(LOG_ERR, "[E] Updater::fallbackFits. Fallback partition '%s': its size cannot be read (%s: %s): "
                            "nothing burned!",
                   partition, S_ISBLK(opened.st.st_mode) ? "BLKGETSIZE64" : "MEMGETINFO", std::strerror(errno));
            return false;
        }
    }
    if (size == kImageSize) return true;
    // The image's checksum covers 0xE30000 bytes, the verification the
    // whole partition: an install into another size could never verify.
    syslog(LOG_ERR, "[E] Updater::fallbackFits. Fallback partition '%s' is %llu bytes, not an image's %u: nothing "
                    "burned!",
           partition, static_cast<unsigned long long>(size), kImageSize);
    return false;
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
        Failure failure;
        const Attempt result = writeBlockOnce(data, long(offset), failure);
        switch (result) {
        case Attempt::Written:
            burned = true;
            syslog(LOG_INFO, "[I] Updater:burn offset:%d, size:%d", int(offset), int(kBlockSize));
            return true;
        case Attempt::NotStorage: {
            struct stat st {};
            st.st_mode = failure.type, st.st_rdev = failure.device;
            char kind[96];
            syslog(LOG_ERR,
                   "[E] Updater::reflashBlock64k. Fallback partition '%s' is %s, not storage (%s): nothing burned!",
                   partition, kindOf(st, kind, sizeof kind), kStorageKinds);
            return false;
        }
        case Attempt::RunningImage:
            syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition is the running one!");
            return false;
        case Attempt::UnknownStorage:
            syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Storage of the fallback partition not identified: "
                            "nothing burned!");
            return false;
        case Attempt::UnknownFileSystem:
        case Attempt::UnknownDevice:
            logUnmapped("Fallback partition", result == Attempt::UnknownFileSystem, failure.device);
            return false;
        case Attempt::Failed:
            break;
        }
        // The system's reason first, then the fixed line.
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Attempt %d of %d at offset %llu of '%s': %s: %s", int(attempt),
               int(retries), static_cast<unsigned long long>(offset), partition,
               failure.call != nullptr ? failure.call : "write",
               failure.error != 0 ? std::strerror(failure.error) : "short write");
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
    char why[160];
    if (!readBlock0(headerPath, running, why, sizeof why)) {
        syslog(LOG_ERR, "[E] Updater::finalize. The running image's block 0 cannot be read from '%s': %s",
               headerPath, why);
        return false;
    }
    const uint32_t runningSequence = readLe32(running + offsetof(ImageHeader, bootSequence));

    // Block 0 comes from the partition it is written back to, and the
    // result is that of the rewrite: an image whose boot sequence number was
    // not raised would not boot, so it must not count as finalised.
    uint8_t block[kBlockSize];
    if (!readBlock0(partition, block, why, sizeof why)) {
        syslog(LOG_ERR, "[E] Updater::finalize. Block 0 cannot be read back from '%s': %s", partition, why);
        return false;
    }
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
    char kind[96];
    switch (check.outcome) {
    case PartitionCheck::Outcome::Read:
    case PartitionCheck::Outcome::OtherSize:
        break;
    case PartitionCheck::Outcome::NotOpened:
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition '%s' cannot be opened: %s", partition,
               std::strerror(check.error));
        return false;
    case PartitionCheck::Outcome::ReadFailed:
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition '%s' cannot be read: %s", partition,
               std::strerror(check.error));
        return false;
    case PartitionCheck::Outcome::NotStorage: {
        struct stat st {};
        st.st_mode = check.fileType;
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition '%s' is %s, not storage (%s)", partition,
               kindOf(st, kind, sizeof kind), kStorageKinds);
        return false;
    }
    case PartitionCheck::Outcome::TooShort:
        // Shorter than the least a verification reads: no checksum to compare.
        return false;
    }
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
    const MediumPrint check = readPartitionStart(headerPath, kImageSize, printKey);
    if (check.outcome != MediumRead::Outcome::Read && check.outcome != MediumRead::Outcome::TooShort) return print;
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

// One line for each boot parameter, at start: an integrator reads here
// whether an install can start, and why not, before any sender tries.
void Updater::reportBootParameters() {
    const char* cmdlineWhy = nullptr;
    {
        const FileDescriptor cmdline(openCmdline(&cmdlineWhy));
        if (!cmdline) {
            syslog(LOG_ERR, "[E] Boot parameters: the kernel command line '%s' cannot be read (%s): no install can "
                            "start",
                   cmdlinePath, cmdlineWhy != nullptr ? cmdlineWhy : "unknown");
            return;
        }
    }
    // Absent, or longer than the buffer it is read into.
    const auto lookUp = [](const char* key, char* out, size_t size) {
        if (getCmdlineParam(key, out, uint32_t(size))) return true;
        char longer[2048];
        if (getCmdlineParam(key, longer, sizeof longer))
            syslog(LOG_ERR, "[E] Boot parameter %s is longer than %zu characters: no install can start", key,
                   size - 1);
        else
            syslog(LOG_ERR, "[E] Boot parameter %s is not on the kernel command line: no install can start", key);
        return false;
    };

    // header=: the running image, traced as each install's block 0 traces it.
    char headerPath[kPathSize];
    Storage running;
    Identity identity = Identity::NoHeader;
    if (lookUp("header=", headerPath, sizeof headerPath)) {
        struct stat st;
        char kind[96];
        if (::stat(headerPath, &st) != 0) {
            syslog(LOG_ERR, "[E] Boot parameter header=%s: %s: no install can start", headerPath,
                   std::strerror(errno));
        } else if (!isPartitionStorage(st)) {
            syslog(LOG_ERR, "[E] Boot parameter header=%s: %s, not storage (%s): no install can start", headerPath,
                   kindOf(st, kind, sizeof kind), kStorageKinds);
        } else {
            int error = 0;
            identity = traceRunningImage(headerPath, running, error);
            switch (identity) {
            case Identity::Known:
                syslog(LOG_INFO, "[I] Boot parameter header=%s: the running image, on storage that can be traced",
                       headerPath);
                break;
            case Identity::NoHeader:
                syslog(LOG_ERR, "[E] Boot parameter header=%s: open: %s: no install can start", headerPath,
                       std::strerror(error));
                break;
            case Identity::NoImage:
                syslog(LOG_ERR, "[E] Boot parameter header=%s: no block 0 of an image there: no install can start",
                       headerPath);
                break;
            case Identity::UnknownFileSystem:
            case Identity::UnknownDevice:
                syslog(LOG_ERR, "[E] Boot parameter header=%s: on %s that cannot be traced (%u:%u): no install "
                                "can start",
                       headerPath, identity == Identity::UnknownFileSystem ? "a file system" : "a device",
                       major(running.stoppedAt()), minor(running.stoppedAt()));
                break;
            case Identity::NotTried:
            case Identity::Untraceable:
                syslog(LOG_ERR, "[E] Boot parameter header=%s: its storage cannot be traced: no install can start",
                       headerPath);
                break;
            }
        }
    }

    // fallback=: what fallbackFits and the burn would find.
    char fallbackPath[256];
    if (!lookUp("fallback=", fallbackPath, sizeof fallbackPath)) return;
    const OpenedStorage opened = openStorage(fallbackPath, O_RDONLY);
    char kind[96];
    uint64_t size = 0;
    if (opened.notStorage) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: %s, not storage (%s): no install can start", fallbackPath,
               kindOf(opened.st, kind, sizeof kind), kStorageKinds);
        return;
    }
    if (!opened.fd) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: %s: %s: no install can start", fallbackPath, opened.call,
               std::strerror(opened.error));
        return;
    }
    if (!sizeBeforeReading(opened.fd.get(), opened.st, size)) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: its size cannot be read: %s: no install can start",
               fallbackPath, std::strerror(errno));
        return;
    }
    if (size != kImageSize) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: %llu bytes, not an image's %u: no install can start",
               fallbackPath, static_cast<unsigned long long>(size), kImageSize);
        return;
    }
    if (::faccessat(AT_FDCWD, fallbackPath, W_OK, AT_EACCESS) != 0) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: not writable: %s: no install can start", fallbackPath,
               std::strerror(errno));
        return;
    }
    int readOnly = 0;
    if (S_ISBLK(opened.st.st_mode) && ::ioctl(opened.fd.get(), BLKROGET, &readOnly) == 0 && readOnly != 0) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: a read-only block device: no install can start",
               fallbackPath);
        return;
    }
    Storage target;
    const Storage::Trace trace = target.describeWrite(opened.fd.get());
    if (trace == Storage::Trace::UnknownFileSystem || trace == Storage::Trace::UnknownDevice) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: on %s that cannot be traced (%u:%u): no install can start",
               fallbackPath, trace == Storage::Trace::UnknownFileSystem ? "a file system" : "a device",
               major(target.stoppedAt()), minor(target.stoppedAt()));
        return;
    }
    if (trace != Storage::Trace::Known) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: its storage cannot be traced: no install can start",
               fallbackPath);
        return;
    }
    if (identity != Identity::Known) {
        // Whether it is the running image cannot be told; the burns refuse.
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: %s of %u bytes, but the running image is not identified: "
                        "no install can start",
               fallbackPath, S_ISREG(opened.st.st_mode) ? "a file" : "a device", kImageSize);
        return;
    }
    if (target.overlaps(running)) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: the running image's storage: no install can start",
               fallbackPath);
        return;
    }
    syslog(LOG_INFO, "[I] Boot parameter fallback=%s: %s of %u bytes, apart from the running image: installs can "
                     "start",
           fallbackPath, S_ISREG(opened.st.st_mode) ? "a file" : S_ISBLK(opened.st.st_mode) ? "a block device"
                                                                                            : "an MTD device",
           kImageSize);
}
