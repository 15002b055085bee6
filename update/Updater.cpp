// SPDX-License-Identifier: MIT
#include "update/Updater.h"

#include "checksum/Crc.h"
#include "update/BootParams.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kPathSize = 128;

// Reads the first block of path; false when it cannot be opened or is short.
bool readBlock0(const char* path, uint8_t* block) {
    FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) return false;
    const size_t got = std::fread(block, 1, kBlockSize, file);
    std::fclose(file);
    return got == kBlockSize;
}

}  // namespace

Updater::Updater() : fallbackKey("fallback="), headerKey("header="), readChunk(4096), retries(2), partition{} {
    if (getCmdlineParam(fallbackKey, partition, sizeof partition))
        syslog(LOG_INFO, "[I] Updater::Updater. Selected fallback: '%s'", partition);
    else
        syslog(LOG_ERR, "[E] Can't find burn partition in cmdline!");
}

// Same device and inode for files, same device number for device nodes.
bool Updater::isRunningPartition() {
    if (!runningImageKnown) {
        char headerPath[kPathSize];
        struct stat running;
        if (!getCmdlineParam(headerKey, headerPath, sizeof headerPath) || ::stat(headerPath, &running) != 0)
            return false;
        runningImageKnown = true;
        runningDevice = running.st_dev;
        runningInode = running.st_ino;
        runningIsDevice = S_ISBLK(running.st_mode) || S_ISCHR(running.st_mode);
        runningNode = running.st_rdev;
    }
    struct stat fallback;
    if (::stat(partition, &fallback) != 0) return false;
    if (runningIsDevice && (S_ISBLK(fallback.st_mode) || S_ISCHR(fallback.st_mode)))
        return fallback.st_rdev == runningNode;
    return fallback.st_dev == runningDevice && fallback.st_ino == runningInode;
}

// One attempt. The partition is opened without O_CREAT or O_TRUNC: on a
// device node this is mode "wb", and a regular file standing in for the
// device keeps its other blocks; a missing node is an error, not a new file.
bool Updater::writeBlockOnce(const uint8_t* data, long offset) {
    const int fd = ::open(partition, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        ::close(fd);
        return false;
    }
    if (std::fseek(stream, offset, SEEK_SET) != 0) {
        std::fclose(stream);
        return false;
    }
    bool ok = std::fwrite(data, 1, kBlockSize, stream) == kBlockSize;
    ok = std::fflush(stream) == 0 && ok;
    // The data counts as burned only once it has reached the device. The
    // system-wide sync writes it; the descriptor stays open across it, so
    // that the fsync after it reports a write-back error of that sync (the
    // kernel keeps one for every descriptor that was open when it happened)
    // and flushes the device's cache, without writing the block twice.
    // Devices without an fsync operation (character devices such as MTD
    // nodes) answer EINVAL or ENOTSUP; their writes are not cached.
    ::sync();
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) ok = false;
    ok = std::fclose(stream) == 0 && ok;
    return ok;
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
    // A misconfigured command line must never overwrite the image that runs.
    if (isRunningPartition()) {
        syslog(LOG_ERR, "[E] Updater::reflashBlock64k. Fallback partition is the running one!");
        return false;
    }
    for (int32_t attempt = 1; attempt <= retries; ++attempt) {
        if (writeBlockOnce(data, long(offset))) {
            syslog(LOG_INFO, "[I] Updater:burn offset:%d, size:%d", int(offset), int(kBlockSize));
            return true;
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
    FILE* file = std::fopen(partition, "rbe");
    if (file == nullptr) return false;

    uint8_t buffer[kBlockSize];
    size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got < readChunk) {
        std::fclose(file);
        return false;
    }
    const ImageHeader header = ImageHeader::fromBytes(buffer);
    std::memset(buffer + kChecksumHoleOffset, 0xFF, kChecksumHoleSize);
    uint64_t crc = crc64Update(buffer, uint32_t(got), 0);
    while ((got = std::fread(buffer, 1, readChunk, file)) > 0) crc = crc64Update(buffer, uint32_t(got), crc);
    std::fclose(file);

    if (crc64Final(crc) != header.imageCrc64) return false;
    syslog(LOG_INFO, "[I] Update is ok!");
    const char* running = FirmwareHeader::currentVersion();
    syslog(LOG_INFO, "[I] Updater:current SW version: %s --> new SW version: %s", running,
           FirmwareHeader::versionString(header));
    if (installed != nullptr) *installed = header;
    return true;
}
