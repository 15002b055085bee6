// SPDX-License-Identifier: MIT
#include "update/PartitionCheck.h"

#include "update/Storage.h"

#include "platform/posix/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <optional>
#include <sys/random.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Direct reads need buffers, lengths and offsets aligned to the device's
// logical block, which is never more than a page.
constexpr uint32_t kDirectAlignment = 4096;
constexpr uint64_t kNoLimit = UINT64_MAX;

// How fd is read: directly where the storage takes it; otherwise with the
// cached pages dropped first (after the burner's fsync nothing of them is
// dirty, so the kernel lets go of every page that no one has mapped).
PartitionCheck::Medium chooseMedium(int fd, const struct stat& st, int flags) {
    if (S_ISCHR(st.st_mode)) return PartitionCheck::Medium::Uncached;
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) return PartitionCheck::Medium::Direct;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return PartitionCheck::Medium::PageCache;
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

// limit: the most bytes read. refuseOtherSize: the verification's rule.
// fingerprint: when given, sums the bytes by the fingerprint under that key,
// not by the image checksum.
PartitionCheck readStorage(const char* path, uint32_t readChunk, uint64_t limit, bool refuseOtherSize,
                           const FingerprintKey* fingerprint) {
    // The reads go into one block's buffer: a larger piece would overrun it,
    // and an empty one would end the checksum after block 0.
    if (readChunk == 0) readChunk = kVerifyReadChunk;
    readChunk = std::min<uint32_t>(readChunk, kBlockSize);
    PartitionCheck check;
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        check.error = errno;
        return check;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        check.error = errno;
        return check;
    }
    check.fileType = st.st_mode & S_IFMT;
    if (!isPartitionStorage(st)) {
        check.outcome = PartitionCheck::Outcome::NotStorage;
        return check;
    }
    // Storage reads wait for the device whatever the flag; it served the open.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        flags &= ~O_NONBLOCK;
        ::fcntl(fd.get(), F_SETFL, flags);
    }
    uint64_t knownSize = 0;
    const bool sizeKnown = refuseOtherSize && sizeBeforeReading(fd.get(), st, knownSize);
    check.medium = flags >= 0 ? chooseMedium(fd.get(), st, flags) : PartitionCheck::Medium::PageCache;
    bool direct = check.medium == PartitionCheck::Medium::Direct;
    // Direct reads go to the device one by one, unlike buffered ones that
    // the kernel reads ahead: they are made a block each (aligned, and the
    // pieces change nothing of the checksum).
    const uint32_t piece = kBlockSize;

    alignas(kDirectAlignment) uint8_t buffer[kBlockSize];
    int error = 0;
    size_t got = readFull(fd.get(), direct, buffer, sizeof buffer, 0, error);
    if (direct && error == EINVAL) {
        // A file system that takes the flag and not the read.
        ::fcntl(fd.get(), F_SETFL, flags);
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        check.medium = PartitionCheck::Medium::PageCache;
        direct = false;
        error = 0;
        got = readFull(fd.get(), direct, buffer, sizeof buffer, 0, error);
    }
    got = size_t(std::min<uint64_t>(got, limit));
    if (got >= sizeof(ImageHeader)) {
        check.header = ImageHeader::fromBytes(buffer);
        check.hasHeader = true;
    }
    ImageChecksum checksum;
    std::optional<Fingerprint> print;
    if (fingerprint != nullptr) print.emplace(*fingerprint);
    uint64_t total = 0;
    auto add = [&](size_t n) {
        total += n;
        if (print)
            print->add(buffer, n);
        else
            checksum.add(buffer, n);
    };
    add(got);
    const bool otherSize = sizeKnown && knownSize != kImageSize;
    if (error == 0 && got >= readChunk && !otherSize) {
        uint64_t offset = got;
        do {
            const size_t want = size_t(std::min<uint64_t>(direct ? piece : readChunk, limit - offset));
            got = want == 0 ? 0 : readFull(fd.get(), direct, buffer, want, offset, error);
            add(got);
            offset += got;
        } while (got > 0 && error == 0);
    }

    check.size = total;
    if (print)
        check.fingerprint = print->value();
    else
        check.computedCrc64 = checksum.value();
    check.error = error;
    if (error != 0)
        check.outcome = PartitionCheck::Outcome::ReadFailed;
    else if (check.size < readChunk)
        check.outcome = PartitionCheck::Outcome::TooShort;
    else if (otherSize) {
        check.outcome = PartitionCheck::Outcome::OtherSize;
        check.size = knownSize;
    } else
        check.outcome = PartitionCheck::Outcome::Read;
    return check;
}

}  // namespace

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

bool drawFingerprintKey(FingerprintKey& key) {
    size_t got = 0;
    while (got < sizeof key.bytes) {
        const ssize_t n = ::getrandom(key.bytes + got, sizeof key.bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

Fingerprint::Fingerprint(const FingerprintKey& key) {
    umac64_set_key(&context, key.bytes);
    // One key, one nonce: every fingerprint under the key is comparable
    // with every other (no value is ever shown, so none can be replayed).
    const uint8_t nonce[UMAC_MIN_NONCE_SIZE] = {0};
    umac64_set_nonce(&context, sizeof nonce, nonce);
}

void Fingerprint::add(const uint8_t* data, size_t size) { umac64_update(&context, size, data); }

uint64_t Fingerprint::value() {
    uint8_t digest[UMAC64_DIGEST_SIZE];
    umac64_digest(&context, sizeof digest, digest);
    uint64_t value = 0;
    std::memcpy(&value, digest, sizeof value);
    return value;
}

PartitionCheck checkPartition(const char* path, uint32_t readChunk) {
    return readStorage(path, readChunk, kNoLimit, true, nullptr);
}

PartitionCheck readPartitionStart(const char* path, uint64_t limit, const FingerprintKey& key) {
    return readStorage(path, kVerifyReadChunk, limit, false, &key);
}
