// SPDX-License-Identifier: MIT
#include "platform/ipc/SharedMemory.h"

#include "platform/posix/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>  // shm_open
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Snapshot {
    std::vector<unsigned char> bytes;
    uid_t owner = 0;  // of the object the bytes were read from
};

std::string objectName(const char* name) { return std::string("/") + (name != nullptr ? name : ""); }

// Reads from the start until size bytes, the end, or an error; returns the
// number of bytes read.
size_t readPrefix(int fd, unsigned char* into, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, into + done, size - done, off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    return done;
}

}  // namespace

int32_t GetSharedMemAllocSize(const char* name) {
    const FileDescriptor fd(::shm_open(objectName(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    if (!fd) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size > INT32_MAX ? INT32_MAX : int32_t(st.st_size);
}

IpcSharedMemHandle OpenIpcSharedMem(const char* name, uint32_t size) {
    // Non-blocking: a FIFO that anybody may plant at the name in /dev/shm
    // must not hold the reader (and its stop) in open().
    const FileDescriptor fd(::shm_open(objectName(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    if (!fd) return 0;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        errno = ENODATA;
        return 0;
    }
    // /dev/shm is writable by every local user: only a segment that root
    // (or our own user) made, and that nobody else may write, says anything.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return 0;
    }
    const size_t wanted = std::min<uint64_t>({uint64_t(st.st_size), size, INT32_MAX});
    auto snapshot = std::make_unique<Snapshot>();
    snapshot->owner = st.st_uid;
    snapshot->bytes.resize(wanted);
    // The segment may have shrunk since fstat: keep what could be read.
    snapshot->bytes.resize(readPrefix(fd.get(), snapshot->bytes.data(), wanted));
    if (snapshot->bytes.empty()) {
        errno = ENODATA;
        return 0;
    }
    return reinterpret_cast<IpcSharedMemHandle>(snapshot.release());
}

int GetIpcSharedMemOwner(IpcSharedMemHandle handle, uid_t* owner) {
    if (handle == 0 || owner == nullptr) return 0;
    *owner = reinterpret_cast<const Snapshot*>(handle)->owner;
    return 1;
}

int RetreiveIpcSharedMemAddress(IpcSharedMemHandle handle, const void** address, int32_t* size) {
    if (handle == 0 || address == nullptr || size == nullptr) return 0;
    const auto* snapshot = reinterpret_cast<const Snapshot*>(handle);
    *address = snapshot->bytes.data();
    *size = int32_t(snapshot->bytes.size());
    return 1;
}

int CloseIpcSharedMem(IpcSharedMemHandle* handle) {
    if (handle == nullptr || *handle == 0) return 0;
    delete reinterpret_cast<Snapshot*>(*handle);
    *handle = 0;
    return 1;
}
