// SPDX-License-Identifier: MIT
#include "update/RunningImageGuard.h"

#include "platform/posix/FileDescriptor.h"
#include "update/BootParams.h"
#include "update/ImageHeader.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kPathSize = 128;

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

RunningImageGuard::Reach reachOfTrace(Storage::Trace trace) {
    switch (trace) {
    case Storage::Trace::Known: break;
    case Storage::Trace::Untraceable: return RunningImageGuard::Reach::Untraceable;
    case Storage::Trace::UnknownFileSystem: return RunningImageGuard::Reach::UnknownFileSystem;
    case Storage::Trace::UnknownDevice: return RunningImageGuard::Reach::UnknownDevice;
    }
    return RunningImageGuard::Reach::Apart;
}

}  // namespace

RunningImageGuard::Identity RunningImageGuard::identify() {
    char headerPath[kPathSize];
    if (!getCmdlineParam(headerKey, headerPath, sizeof headerPath)) return identified = Identity::NoHeader;
    int error = 0;
    return identifyAt(headerPath, error);
}

RunningImageGuard::Identity RunningImageGuard::identifyAt(const char* headerPath, int& error) {
    error = 0;
    // Non-blocking: a FIFO planted at the path must not hold the writer.
    const FileDescriptor fd(::open(headerPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        error = errno;
        return identified = Identity::NoHeader;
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
    identified = Identity::NoImage;
    if (got == kBlockSize && acceptable) {
        switch (image.describeDependencies(fd.get())) {
        case Storage::Trace::Known: identified = Identity::Known; break;
        case Storage::Trace::Untraceable: identified = Identity::Untraceable; break;
        case Storage::Trace::UnknownFileSystem: identified = Identity::UnknownFileSystem; break;
        case Storage::Trace::UnknownDevice: identified = Identity::UnknownDevice; break;
        }
    }
    return identified;
}

RunningImageGuard::Reach RunningImageGuard::Write::before(int fd, long offset) {
    const Reach reach = reachOfTrace(target.describeWrite(fd, &guard.image));
    if (reach != Reach::Apart) return reach;
    if (target.overlaps(guard.image)) return Reach::RunningImage;
    if (placeBlock(fd, offset) &&
        (target.describeWrite(fd, &guard.image) != Storage::Trace::Known || target.overlaps(guard.image)))
        return Reach::RunningImage;
    return Reach::Apart;
}

RunningImageGuard::Reach RunningImageGuard::Write::after(int fd) {
    if (writesIntoAFile(target) &&
        (target.describeWrite(fd, &guard.image) != Storage::Trace::Known || target.overlaps(guard.image)))
        return Reach::RunningImage;
    return Reach::Apart;
}

RunningImageGuard::Reach RunningImageGuard::probe(int fd, dev_t& stoppedAt) const {
    Storage target;
    const Reach reach = reachOfTrace(target.describeWrite(fd));
    stoppedAt = target.stoppedAt();
    if (reach != Reach::Apart) return reach;
    return identified == Identity::Known && target.overlaps(image) ? Reach::RunningImage : Reach::Apart;
}

// Once: nothing may change the running image while the device runs it, and
// a baseline taken again later (a sender's block 0 after a reconnect, a
// second sender) would take in what an earlier burn had already overwritten.
bool RunningImageGuard::takeBaseline() {
    baselineWasTried = true;
    if (!drawFingerprintKey(printKey)) return false;
    before = readImage();
    return true;
}

// The first image's worth of the "header=" path, as a fingerprint of its
// bytes under this guard's key.
RunningImageGuard::Print RunningImageGuard::readImage() const {
    Print print;
    char headerPath[kPathSize];
    if (!getCmdlineParam(headerKey, headerPath, sizeof headerPath)) return print;
    const MediumPrint read = readPartitionStart(headerPath, kImageSize, printKey);
    if (read.outcome != MediumRead::Outcome::Read && read.outcome != MediumRead::Outcome::TooShort) return print;
    print.taken = true;
    print.size = read.size;
    print.fingerprint = read.fingerprint;
    return print;
}

// Whatever the trace missed, an install that changed the running image's
// bytes never ends in a success.
RunningImageGuard::Kept RunningImageGuard::kept() const {
    const Print now = readImage();
    if (!before.taken || !now.taken) return Kept::Unread;
    return now.size == before.size && now.fingerprint == before.fingerprint ? Kept::Kept : Kept::Overwritten;
}
