// SPDX-License-Identifier: MIT
#include "platform/ipc/SharedMemory.h"

#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Mapping {
    const void* address;
    size_t size;
};

std::string objectName(const char* name) { return std::string("/") + (name != nullptr ? name : ""); }

}  // namespace

int32_t GetSharedMemAllocSize(const char* name) {
    const int fd = ::shm_open(objectName(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return -1;
    return st.st_size > INT32_MAX ? INT32_MAX : int32_t(st.st_size);
}

IpcSharedMemHandle OpenIpcSharedMem(const char* name, uint32_t) {
    const int fd = ::shm_open(objectName(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > INT32_MAX) {
        ::close(fd);
        return 0;
    }
    void* address = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping stays
    if (address == MAP_FAILED) return 0;
    return reinterpret_cast<IpcSharedMemHandle>(new Mapping{address, size_t(st.st_size)});
}

int RetreiveIpcSharedMemAddress(IpcSharedMemHandle handle, const void** address, int32_t* size) {
    if (handle == 0 || address == nullptr || size == nullptr) return 0;
    const auto* mapping = reinterpret_cast<const Mapping*>(handle);
    *address = mapping->address;
    *size = int32_t(mapping->size);
    return 1;
}

int CloseIpcSharedMem(IpcSharedMemHandle* handle) {
    if (handle == nullptr || *handle == 0) return 0;
    auto* mapping = reinterpret_cast<Mapping*>(*handle);
    ::munmap(const_cast<void*>(mapping->address), mapping->size);
    delete mapping;
    *handle = 0;
    return 1;
}
