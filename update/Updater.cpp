// SPDX-License-Identifier: MIT
#include "update/Updater.h"

#include "platform/posix/FileDescriptor.h"
#include "storage/MediumRead.h"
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

// Reads the first block of path: it cannot be opened, is no storage, is
// short, or was read.
Updater::Block0Read readBlock0(const char* path, uint8_t* block) {
    Updater::Block0Read read;
    const OpenedStorage opened = openStorage(path, O_RDONLY);
    if (opened.notStorage) {
        read.outcome = Updater::Block0Read::Outcome::NotStorage;
        read.type = opened.st.st_mode & S_IFMT, read.device = opened.st.st_rdev;
        return read;
    }
    if (!opened.fd) {
        read.call = opened.call, read.error = opened.error;
        return read;
    }
    size_t got = 0;
    while (got < kBlockSize) {
        const ssize_t n = ::pread(opened.fd.get(), block + got, kBlockSize - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read.call = "read", read.error = errno;
            return read;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    read.got = got;
    read.outcome = got == kBlockSize ? Updater::Block0Read::Outcome::Read : Updater::Block0Read::Outcome::Short;
    return read;
}

// Why a block 0 was not read, for the log.
const char* whyUnread(const Updater::Block0Read& read, char* why, size_t whySize) {
    char kind[96];
    struct stat st {};
    switch (read.outcome) {
    case Updater::Block0Read::Outcome::Read: return "";
    case Updater::Block0Read::Outcome::NotStorage:
        st.st_mode = read.type, st.st_rdev = read.device;
        std::snprintf(why, whySize, "it is %s, not storage", kindOf(st, kind, sizeof kind));
        break;
    case Updater::Block0Read::Outcome::Failed:
        std::snprintf(why, whySize, "%s: %s", read.call, std::strerror(read.error));
        break;
    case Updater::Block0Read::Outcome::Short:
        std::snprintf(why, whySize, "it holds %zu bytes, less than a block (%u)", read.got, kBlockSize);
        break;
    }
    return why;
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

}  // namespace

Updater::Updater()
    : fallbackKey("fallback="), headerKey("header="), readChunk(kVerifyReadChunk), retries(2), partition{},
      guard(headerKey) {
    if (getCmdlineParam(fallbackKey, partition, sizeof partition))
        syslog(LOG_INFO, "[I] Updater::Updater. Selected fallback: '%s'", partition);
    else
        syslog(LOG_ERR, "[E] Can't find burn partition in cmdline!");
}

// One attempt. The partition is opened without O_CREAT or O_TRUNC: on a
// device node this is mode "wb", and a regular file standing in for the
// device keeps its other blocks; a missing node is an error, not a new file.
// What is written to is checked on the descriptor itself, after opening, so
// that no path swapped in between can lead the write elsewhere; what is no
// storage is never opened (openStorage).
Updater::BurnResult Updater::writeBlockOnce(const uint8_t* data, long offset) {
    BurnResult result;
    OpenedStorage opened = openStorage(partition, O_WRONLY);
    if (opened.notStorage) {
        result.reason = BurnResult::Reason::NotStorage;
        result.type = opened.st.st_mode & S_IFMT;
        result.device = opened.st.st_rdev;
        return result;
    }
    if (!opened.fd) {
        result.call = opened.call, result.error = opened.error;
        return result;
    }
    FileDescriptor& fd = opened.fd;
    RunningImageGuard::Write write(guard);
    switch (write.before(fd.get(), offset)) {
    case RunningImageGuard::Reach::Apart: break;
    case RunningImageGuard::Reach::RunningImage:
        result.reason = BurnResult::Reason::RunningImage;
        return result;
    case RunningImageGuard::Reach::Untraceable:
        result.reason = BurnResult::Reason::FallbackUntraceable, result.device = write.stoppedAt();
        return result;
    case RunningImageGuard::Reach::UnknownFileSystem:
        result.reason = BurnResult::Reason::FallbackUnknownFileSystem, result.device = write.stoppedAt();
        return result;
    case RunningImageGuard::Reach::UnknownDevice:
        result.reason = BurnResult::Reason::FallbackUnknownDevice, result.device = write.stoppedAt();
        return result;
    }
    // The stream takes the descriptor over; the fsync below uses its number.
    const int descriptor = fd.get();
    Stream stream = openStream(fd, "wb");
    const auto failed = [&result](const char* call) {
        if (result.call == nullptr) result.call = call, result.error = errno;
    };
    if (!stream) {
        failed("fdopen");
        return result;
    }
    if (std::fseek(stream.get(), offset, SEEK_SET) != 0) {
        failed("seek");
        return result;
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
    if (write.after(descriptor) != RunningImageGuard::Reach::Apart) {
        result.reason = BurnResult::Reason::RunningImage;
        return result;
    }
    // The close of a written stream may report a write error of its own.
    if (!closeStream(stream)) {
        failed("close");
        ok = false;
    }
    if (ok) result.reason = BurnResult::Reason::Burned;
    return result;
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

bool Updater::reflashBlock64k(const uint8_t* data, uint32_t index) { return burnBlock(data, index).burned(); }

bool Updater::finalize() { return raiseBootSequence().raised(); }

bool Updater::verifyPartition(ImageHeader* installed) { return verifyInstalled(installed).verified(); }

Updater::BurnResult Updater::logged(const BurnResult& result) const {
    logBurn(result, partition);
    return result;
}

void Updater::logBurn(const BurnResult& result, const char* partition) {
    switch (result.reason) {
    case BurnResult::Reason::Burned:
        syslog(LOG_INFO, "[I] Updater:burn offset:%d, size:%d", int(result.offset), int(kBlockSize));
        break;
    case BurnResult::Reason::NotDefined:
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition not defined!");
        break;
    case BurnResult::Reason::OutOfRange:
        syslog(LOG_ERR, "[E] Out of range!!! partition size = %u, write offset = %llu", kImageSize,
               static_cast<unsigned long long>(result.offset));
        break;
    case BurnResult::Reason::RunningNotIdentified:
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Running image not identified (header= missing, too long, "
                        "unreadable or untraceable): nothing burned!");
        break;
    case BurnResult::Reason::RunningNoImage:
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Running image not found (header= holds no block 0 of an "
                        "image): nothing burned!");
        break;
    case BurnResult::Reason::RunningUnknownFileSystem:
    case BurnResult::Reason::RunningUnknownDevice:
        logUnmapped("Running image", result.reason == BurnResult::Reason::RunningUnknownFileSystem, result.device);
        break;
    case BurnResult::Reason::NotStorage: {
        struct stat st {};
        st.st_mode = result.type, st.st_rdev = result.device;
        char kind[96];
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition '%s' is %s, not storage (%s): nothing burned!",
               partition, kindOf(st, kind, sizeof kind), kStorageKinds);
        break;
    }
    case BurnResult::Reason::RunningImage:
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition is the running one!");
        break;
    case BurnResult::Reason::FallbackUntraceable:
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Storage of the fallback partition not identified: "
                        "nothing burned!");
        break;
    case BurnResult::Reason::FallbackUnknownFileSystem:
    case BurnResult::Reason::FallbackUnknownDevice:
        logUnmapped("Fallback partition", result.reason == BurnResult::Reason::FallbackUnknownFileSystem,
                    result.device);
        break;
    case BurnResult::Reason::Failed:
        syslog(LOG_ERR, "[E] Burn failed!!!");
        break;
    }
}

Updater::BurnResult Updater::burnBlock(const uint8_t* data, uint32_t index) {
    BurnResult result;
    result.offset = uint64_t(index) * kBlockSize;
    if (std::strlen(partition) < 3) {
        result.reason = BurnResult::Reason::NotDefined;
        return logged(result);
    }
    if (result.offset + kBlockSize > kImageSize) {
        result.reason = BurnResult::Reason::OutOfRange;
        return logged(result);
    }
    // A misconfigured command line must never overwrite the image that
    // runs: a burn that cannot rule that out does not start. Each install
    // begins with block 0, where the running image is traced anew.
    if (index == 0 || guard.identity() != RunningImageGuard::Identity::Known) guard.identify();
    result.identity = guard.identity();
    switch (result.identity) {
    case RunningImageGuard::Identity::Known:
        break;
    case RunningImageGuard::Identity::NoImage:
        result.reason = BurnResult::Reason::RunningNoImage;
        return logged(result);
    case RunningImageGuard::Identity::UnknownFileSystem:
        result.reason = BurnResult::Reason::RunningUnknownFileSystem, result.device = guard.stoppedAt();
        return logged(result);
    case RunningImageGuard::Identity::UnknownDevice:
        result.reason = BurnResult::Reason::RunningUnknownDevice, result.device = guard.stoppedAt();
        return logged(result);
    case RunningImageGuard::Identity::NotTried:
    case RunningImageGuard::Identity::NoHeader:
    case RunningImageGuard::Identity::Untraceable:
        result.reason = BurnResult::Reason::RunningNotIdentified;
        return logged(result);
    }
    // Before this burner's first burn, what the running image holds.
    if (!guard.baselineTried() && !guard.takeBaseline())
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. No random key for the running image's fingerprint: %s",
               std::strerror(errno));
    for (int32_t attempt = 1; attempt <= retries; ++attempt) {
        BurnResult tried = writeBlockOnce(data, long(result.offset));
        tried.offset = result.offset, tried.identity = result.identity;
        if (tried.reason == BurnResult::Reason::Burned) burned = true;
        if (tried.reason != BurnResult::Reason::Failed) return logged(tried);
        // The system's reason first, then the fixed line.
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Attempt %d of %d at offset %llu of '%s': %s: %s", int(attempt),
               int(retries), static_cast<unsigned long long>(result.offset), partition,
               tried.call != nullptr ? tried.call : "write",
               tried.error != 0 ? std::strerror(tried.error) : "short write");
        if (attempt < retries) syslog(LOG_ERR, "[E] Error on burn, retry...");
        result = tried;
    }
    result.reason = BurnResult::Reason::Failed;
    return logged(result);
}

Updater::FinalizeResult Updater::raiseBootSequence() {
    FinalizeResult result;
    char headerPath[kPathSize];
    if (!getCmdlineParam(headerKey, headerPath, sizeof headerPath)) {
        syslog(LOG_ERR, "[E] Can't find current header in cmdline!");
        result.reason = FinalizeResult::Reason::NoRunningHeader;
        return result;
    }
    uint8_t running[kBlockSize];
    char why[160];
    result.read = readBlock0(headerPath, running);
    if (result.read.outcome != Block0Read::Outcome::Read) {
        syslog(LOG_ERR, "[E] Updater::finalize. The running image's block 0 cannot be read from '%s': %s",
               headerPath, whyUnread(result.read, why, sizeof why));
        result.reason = FinalizeResult::Reason::RunningBlock0Unread;
        return result;
    }
    const uint32_t runningSequence = readLe32(running + offsetof(ImageHeader, bootSequence));

    // Block 0 comes from the partition it is written back to, and the
    // result is that of the rewrite: an image whose boot sequence number was
    // not raised would not boot, so it must not count as finalised.
    uint8_t block[kBlockSize];
    result.read = readBlock0(partition, block);
    if (result.read.outcome != Block0Read::Outcome::Read) {
        syslog(LOG_ERR, "[E] Updater::finalize. Block 0 cannot be read back from '%s': %s", partition,
               whyUnread(result.read, why, sizeof why));
        result.reason = FinalizeResult::Reason::FallbackBlock0Unread;
        return result;
    }
    writeLe32(block + offsetof(ImageHeader, bootSequence), runningSequence + 1u);
    result.burn = burnBlock(block, 0);
    result.reason = result.burn.burned() ? FinalizeResult::Reason::Raised : FinalizeResult::Reason::BurnFailed;
    return result;
}

Updater::VerifyResult Updater::verifyInstalled(ImageHeader* installed) {
    VerifyResult result;
    if (std::strlen(partition) < 3) {
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition not defined!");
        return result;
    }
    // The same read and checksum as updater-status and the bootloader
    // model make, so that they can never judge a partition otherwise.
    result.check = checkPartition(partition, readChunk);
    const PartitionCheck& check = result.check;
    if (check.medium == PartitionCheck::Medium::PageCache && check.outcome != PartitionCheck::Outcome::NotOpened)
        syslog(LOG_INFO, "[I] Updater::verifyPartition. The fallback partition takes no direct reads: read through "
                         "the page cache, after dropping what of it the kernel lets go");
    // Whatever the verdict on the fallback, a change of the running image is
    // told: nothing else would show it. Nothing burned by this burner, nothing changed.
    result.running = burned ? guard.kept() : RunningImageGuard::Kept::Kept;
    switch (result.running) {
    case RunningImageGuard::Kept::Kept: break;
    case RunningImageGuard::Kept::Unread:
        syslog(LOG_ERR, "[E] Updater::verifyPartition. The running image could not be read from its medium to "
                        "compare it with what it held before the install!");
        break;
    case RunningImageGuard::Kept::Overwritten:
        syslog(LOG_ERR, "[E] Updater::verifyPartition. The running image was overwritten during the install!");
        break;
    }
    char kind[96];
    switch (check.outcome) {
    case PartitionCheck::Outcome::Read:
    case PartitionCheck::Outcome::OtherSize:
        break;
    case PartitionCheck::Outcome::NotOpened:
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition '%s' cannot be opened: %s", partition,
               std::strerror(check.error));
        result.reason = VerifyResult::Reason::NotOpened;
        return result;
    case PartitionCheck::Outcome::ReadFailed:
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition '%s' cannot be read: %s", partition,
               std::strerror(check.error));
        result.reason = VerifyResult::Reason::ReadFailed;
        return result;
    case PartitionCheck::Outcome::NotStorage: {
        struct stat st {};
        st.st_mode = check.fileType;
        syslog(LOG_ERR, "[E] Updater::verifyPartition. Fallback partition '%s' is %s, not storage (%s)", partition,
               kindOf(st, kind, sizeof kind), kStorageKinds);
        result.reason = VerifyResult::Reason::NotStorage;
        return result;
    }
    case PartitionCheck::Outcome::TooShort:
        // Shorter than the least a verification reads: no checksum to compare.
        result.reason = VerifyResult::Reason::TooShort;
        return result;
    }
    if (!check.checksumMatches()) {
        // The checksum covers the whole partition, as peers expect; an
        // image carries the checksum of its own 0xE30000 bytes, which a
        // partition of another size cannot give.
        result.reason = VerifyResult::Reason::ChecksumMismatch;
        if (check.size != kImageSize) {
            syslog(LOG_ERR,
                   "[E] Updater::verifyPartition. Fallback partition is %llu bytes, not %u: the checksum covers "
                   "the whole partition and cannot match an image's!",
                   static_cast<unsigned long long>(check.size), kImageSize);
            result.reason = VerifyResult::Reason::OtherSize;
        }
        return result;
    }
    if (result.running != RunningImageGuard::Kept::Kept) {
        result.reason = VerifyResult::Reason::RunningImageNotKept;
        return result;
    }
    syslog(LOG_INFO, "[I] Update is ok!");
    const char* running = FirmwareHeader::currentVersion();
    syslog(LOG_INFO, "[I] Updater:current SW version: %s --> new SW version: %s", running,
           FirmwareHeader::versionString(check.header));
    if (installed != nullptr) *installed = check.header;
    result.reason = VerifyResult::Reason::Verified;
    return result;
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
    RunningImageGuard running("header=");
    RunningImageGuard::Identity identity = RunningImageGuard::Identity::NoHeader;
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
            identity = running.identifyAt(headerPath, error);
            switch (identity) {
            case RunningImageGuard::Identity::Known:
                syslog(LOG_INFO, "[I] Boot parameter header=%s: the running image, on storage that can be traced",
                       headerPath);
                break;
            case RunningImageGuard::Identity::NoHeader:
                syslog(LOG_ERR, "[E] Boot parameter header=%s: open: %s: no install can start", headerPath,
                       std::strerror(error));
                break;
            case RunningImageGuard::Identity::NoImage:
                syslog(LOG_ERR, "[E] Boot parameter header=%s: no block 0 of an image there: no install can start",
                       headerPath);
                break;
            case RunningImageGuard::Identity::UnknownFileSystem:
            case RunningImageGuard::Identity::UnknownDevice:
                syslog(LOG_ERR, "[E] Boot parameter header=%s: on %s that cannot be traced (%u:%u): no install "
                                "can start",
                       headerPath, identity == RunningImageGuard::Identity::UnknownFileSystem ? "a file system"
                                                                                              : "a device",
                       major(running.stoppedAt()), minor(running.stoppedAt()));
                break;
            case RunningImageGuard::Identity::NotTried:
            case RunningImageGuard::Identity::Untraceable:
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
    dev_t stoppedAt = 0;
    const RunningImageGuard::Reach reach = running.probe(opened.fd.get(), stoppedAt);
    if (reach == RunningImageGuard::Reach::UnknownFileSystem || reach == RunningImageGuard::Reach::UnknownDevice) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: on %s that cannot be traced (%u:%u): no install can start",
               fallbackPath, reach == RunningImageGuard::Reach::UnknownFileSystem ? "a file system" : "a device",
               major(stoppedAt), minor(stoppedAt));
        return;
    }
    if (reach == RunningImageGuard::Reach::Untraceable) {
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: its storage cannot be traced: no install can start",
               fallbackPath);
        return;
    }
    if (identity != RunningImageGuard::Identity::Known) {
        // Whether it is the running image cannot be told; the burns refuse.
        syslog(LOG_ERR, "[E] Boot parameter fallback=%s: %s of %u bytes, but the running image is not identified: "
                        "no install can start",
               fallbackPath, S_ISREG(opened.st.st_mode) ? "a file" : "a device", kImageSize);
        return;
    }
    if (reach == RunningImageGuard::Reach::RunningImage) {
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
