// SPDX-License-Identifier: MIT
// Named shared-memory segments on POSIX shm_open/mmap: a segment "Name" is
// the object "/Name" (on Linux the file /dev/shm/Name). The reading side
// only: segments are opened read-only and never created.
#pragma once

#include <cstdint>

using IpcSharedMemHandle = uintptr_t;  // 0: none

// The segment's size in bytes, or -1 when it does not exist or cannot be read.
int32_t GetSharedMemAllocSize(const char* name);

// Opens and maps the whole segment read-only; 0 on failure. The size is
// what the caller needs; a smaller segment still opens, and the caller
// checks the size that RetreiveIpcSharedMemAddress reports.
IpcSharedMemHandle OpenIpcSharedMem(const char* name, uint32_t size);

// Nonzero on success: address points to the segment's first byte until the
// handle is closed, and size holds the segment's size in bytes.
int RetreiveIpcSharedMemAddress(IpcSharedMemHandle handle, const void** address, int32_t* size);

// Unmaps and releases the handle, and sets it to 0.
int CloseIpcSharedMem(IpcSharedMemHandle* handle);
