// SPDX-License-Identifier: MIT
#include "update/PartitionCheck.h"

#include "update/Storage.h"

#include "platform/posix/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads up to size bytes, as many as the file gives: short only at its end
// or at an error, whose errno goes to error.
size_t readFull(int fd, uint8_t* buffer, size_t size, int& error) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return got;
}

}  // namespace

PartitionCheck checkPartition(const char* path, uint32_t readChunk) {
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
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    uint8_t buffer[kBlockSize];
    int error = 0;
    size_t got = readFull(fd.get(), buffer, sizeof buffer, error);
    if (got >= sizeof(ImageHeader)) {
        check.header = ImageHeader::fromBytes(buffer);
        check.hasHeader = true;
    }
    ImageChecksum checksum;
    checksum.add(buffer, got);
    if (error == 0 && got >= readChunk) {
        do {
            got = readFull(fd.get(), buffer, readChunk, error);
            checksum.add(buffer, got);
        } while (got > 0 && error == 0);
    }

    check.size = checksum.bytesAdded();
    check.computedCrc64 = checksum.value();
    check.error = error;
    if (error != 0)
        check.outcome = PartitionCheck::Outcome::ReadFailed;
    else if (check.size < readChunk)
        check.outcome = PartitionCheck::Outcome::TooShort;
    else
        check.outcome = PartitionCheck::Outcome::Read;
    return check;
}
