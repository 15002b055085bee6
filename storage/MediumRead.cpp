// SPDX-License-Identifier: MIT
#include "storage/MediumRead.h"

#include "platform/posix/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Direct reads need buffers, lengths and offsets aligned to the device's
// logical block, which is never more than a page.
constexpr uint32_t kDirectAlignment = 4096;
static_assert(kMediumFirstRead % kDirectAlignment == 0, "direct reads of whole pages");

// How fd is read: directly where the storage takes it; otherwise with the
// cached pages dropped first (after the burner's fsync nothing of them is
// dirty, so the kernel lets go of every page that no one has mapped).
MediumRead::Medium chooseMedium(int fd, const struct stat& st, int flags) {
    if (S_ISCHR(st.st_mode)) return MediumRead::Medium::Uncached;
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) return MediumRead::Medium::Direct;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return MediumRead::Medium::PageCache;
}

// Reads up to size bytes at offset, as many as the partition gives: short
// only at its end or at an error, whose errno goes to error. A direct read
// ends at its first short piece: only the end gives one, and a read after
// it would start at an offset that is not aligned.
size_t readFull(int fd, bool direct, uint8_t* buffer, size_t size, uint64_t offset, int& error) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buffer + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        got += size_t(n);
        if (direct && got < size) break;
    }
    return got;
}

}  // namespace

bool isPartitionStorage(const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) == kMtdCharMajor);
}

bool sizeBeforeReading(int fd, const struct stat& st, uint64_t& size) {
    if (S_ISREG(st.st_mode)) {
        size = uint64_t(st.st_size);
        return true;
    }
    if (S_ISBLK(st.st_mode)) return ::ioctl(fd, BLKGETSIZE64, &size) == 0;
    struct mtd_info_user info {};
    if (::ioctl(fd, MEMGETINFO, &info) != 0) return false;
    size = info.size;
    return true;
}

MediumRead readMedium(const char* path, const MediumReadPlan& plan, MediumSink& sink) {
    // The reads go into one buffer: a larger piece would overrun it, and
    // an empty one would end the read after the first.
    const uint32_t readChunk = std::min<uint32_t>(plan.readChunk == 0 ? kMediumReadChunk : plan.readChunk,
                                                  kMediumFirstRead);
    const uint64_t limit = plan.limit;
    MediumRead read;
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        read.error = errno;
        return read;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        read.error = errno;
        return read;
    }
    read.fileType = st.st_mode & S_IFMT;
    if (!isPartitionStorage(st)) {
        read.outcome = MediumRead::Outcome::NotStorage;
        return read;
    }
    // Storage reads wait for the device whatever the flag; it served the open.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        flags &= ~O_NONBLOCK;
        ::fcntl(fd.get(), F_SETFL, flags);
    }
    uint64_t knownSize = 0;
    const bool sizeKnown = plan.expectedSize != 0 && sizeBeforeReading(fd.get(), st, knownSize);
    read.medium = flags >= 0 ? chooseMedium(fd.get(), st, flags) : MediumRead::Medium::PageCache;
    bool direct = read.medium == MediumRead::Medium::Direct;

    alignas(kDirectAlignment) uint8_t buffer[kMediumFirstRead];
    int error = 0;
    size_t got = readFull(fd.get(), direct, buffer, sizeof buffer, 0, error);
    if (direct && error == EINVAL) {
        // A file system that takes the flag and not the read.
        ::fcntl(fd.get(), F_SETFL, flags);
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        read.medium = MediumRead::Medium::PageCache;
        direct = false;
        error = 0;
        got = readFull(fd.get(), direct, buffer, sizeof buffer, 0, error);
    }
    got = size_t(std::min<uint64_t>(got, limit));
    uint64_t total = got;
    sink.take(buffer, got);
    const bool otherSize = sizeKnown && knownSize != plan.expectedSize;
    if (error == 0 && got >= readChunk && !otherSize) {
        uint64_t offset = got;
        do {
            // Direct reads go to the device one by one, unlike buffered
            // ones that the kernel reads ahead: they are made a buffer
            // each (aligned, and the pieces change nothing of the sum).
            const size_t want = size_t(std::min<uint64_t>(direct ? kMediumFirstRead : readChunk, limit - offset));
            got = want == 0 ? 0 : readFull(fd.get(), direct, buffer, want, offset, error);
            total += got;
            sink.take(buffer, got);
            offset += got;
        } while (got > 0 && error == 0);
    }

    read.size = total;
    read.error = error;
    if (error != 0)
        read.outcome = MediumRead::Outcome::ReadFailed;
    else if (read.size < readChunk)
        read.outcome = MediumRead::Outcome::TooShort;
    else if (otherSize) {
        read.outcome = MediumRead::Outcome::OtherSize;
        read.size = knownSize;
    } else
        read.outcome = MediumRead::Outcome::Read;
    return read;
}
