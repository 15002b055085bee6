// SPDX-License-Identifier: MIT
#include "update/Storage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint64_t kEnd = UINT64_MAX;
constexpr uint64_t kSector = 512;  // sysfs gives partition starts and sizes in these
// Linux's fixed majors of the MTD character and block devices.
constexpr unsigned kMtdCharMajor = 90;
constexpr unsigned kMtdBlockMajor = 31;
// Loop over a partition over a loop ...: deep enough for any real set-up.
constexpr int kMaxDepth = 6;

uint64_t addSaturated(uint64_t a, uint64_t b) { return a > kEnd - b ? kEnd : a + b; }

// Reads a small sysfs attribute; false when it does not exist or is empty.
bool readAttribute(const char* path, char* text, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got;
    do got = ::read(fd, text, size - 1);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    if (text[got - 1] == '\n') text[got - 1] = '\0';
    return text[0] != '\0';
}

bool readNumber(const char* path, uint64_t& value) {
    char text[32];
    if (!readAttribute(path, text, sizeof text)) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

}  // namespace

bool isPartitionStorage(const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) == kMtdCharMajor);
}

bool Storage::add(StorageRange range) {
    if (count == kMaxRanges) return false;
    ranges[count++] = range;
    return true;
}

bool Storage::describe(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && describe(st);
}

bool Storage::describe(const struct stat& st) {
    count = 0;
    return describeFile(st, 0, kEnd, 0);
}

bool Storage::describeFile(const struct stat& st, uint64_t begin, uint64_t end, int depth) {
    if (S_ISBLK(st.st_mode)) return describeBlock(major(st.st_rdev), minor(st.st_rdev), begin, end, depth);
    if (S_ISCHR(st.st_mode)) {
        const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
        if (!add({StorageRange::CharDevice, maj, min, begin, end})) return false;
        // mtdN is minor 2N, its read-only twin 2N + 1; mtdblockN is minor N.
        if (maj == kMtdCharMajor) return add({StorageRange::Mtd, min / 2, 0, begin, end});
        return true;
    }
    return add({StorageRange::File, uint64_t(st.st_dev), uint64_t(st.st_ino), begin, end});
}

bool Storage::describeBlock(unsigned maj, unsigned min, uint64_t begin, uint64_t end, int depth) {
    if (depth > kMaxDepth) return false;
    if (!add({StorageRange::BlockDevice, maj, min, begin, end})) return false;
    if (maj == kMtdBlockMajor) return add({StorageRange::Mtd, min, 0, begin, end});

    char path[96];
    char base[48];
    std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", maj, min);

    // A partition: its bytes are a range of its disk's.
    std::snprintf(path, sizeof path, "%s/partition", base);
    if (exists(path)) {
        uint64_t start = 0, sectors = 0;
        char parent[32];
        unsigned parentMajor = 0, parentMinor = 0;
        std::snprintf(path, sizeof path, "%s/start", base);
        if (!readNumber(path, start)) return false;
        std::snprintf(path, sizeof path, "%s/size", base);
        if (!readNumber(path, sectors)) return false;
        // The link leads to the partition's folder inside its disk's.
        std::snprintf(path, sizeof path, "%s/../dev", base);
        if (!readAttribute(path, parent, sizeof parent) ||
            std::sscanf(parent, "%u:%u", &parentMajor, &parentMinor) != 2)
            return false;
        const uint64_t size = sectors > kEnd / kSector ? kEnd : sectors * kSector;
        const uint64_t offset = start > kEnd / kSector ? kEnd : start * kSector;
        if (end > size) end = size;
        if (begin > end) begin = end;
        return describeBlock(parentMajor, parentMinor, addSaturated(offset, begin), addSaturated(offset, end),
                             depth + 1);
    }

    // A loop device: its bytes are a range of its backing file's.
    std::snprintf(path, sizeof path, "%s/loop/backing_file", base);
    char backing[4096];
    if (readAttribute(path, backing, sizeof backing)) {
        uint64_t offset = 0, limit = 0;
        std::snprintf(path, sizeof path, "%s/loop/offset", base);
        if (!readNumber(path, offset)) return false;
        std::snprintf(path, sizeof path, "%s/loop/sizelimit", base);
        if (!readNumber(path, limit)) return false;
        if (limit != 0 && end > limit) end = limit;
        if (begin > end) begin = end;
        // A backing file that cannot be found (deleted, or outside our
        // view of the file system) leaves the storage unknown.
        struct stat st;
        if (::stat(backing, &st) != 0) return false;
        return describeFile(st, addSaturated(offset, begin), addSaturated(offset, end), depth + 1);
    }
    // A loop device without a backing file holds nothing.
    return true;
}

bool Storage::overlaps(const Storage& other) const {
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < other.count; ++j) {
            const StorageRange& a = ranges[i];
            const StorageRange& b = other.ranges[j];
            if (a.kind == b.kind && a.id1 == b.id1 && a.id2 == b.id2 && a.begin < b.end && b.begin < a.end)
                return true;
        }
    return false;
}
