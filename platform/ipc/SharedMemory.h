// SPDX-License-Identifier: MIT
// Named shared-memory segments on POSIX shm_open: a segment "Name" is the
// object "/Name" (on Linux the file /dev/shm/Name). The reading side only:
// segments are opened read-only and never created.
//
// An open handle holds a private copy of the segment's bytes, read with
// pread, not a live mapping: the writer may truncate or rewrite its segment
// at any time, and touching a mapped page past a truncated end raises
// SIGBUS in the reader. A copy turns that into a short read, which the
// caller sees as a smaller size.
#pragma once

#include <cstdint>
#include <sys/types.h>

using IpcSharedMemHandle = uintptr_t;  // 0: none

// The segment's size in bytes, or -1 when it does not exist or cannot be read.
int32_t GetSharedMemAllocSize(const char* name);

// Opens the segment and copies up to size bytes from its start; 0 when it
// does not exist or holds no bytes, and 0 with errno EPERM when it is not
// trusted: owned by another user than root or us, or writable by others
// than its owner. A smaller segment still opens, and the
// caller checks the size that RetreiveIpcSharedMemAddress reports.
IpcSharedMemHandle OpenIpcSharedMem(const char* name, uint32_t size);

// Nonzero on success: address points to the first byte of the copy until
// the handle is closed, and size holds the number of bytes copied.
int RetreiveIpcSharedMemAddress(IpcSharedMemHandle handle, const void** address, int32_t* size);

// Nonzero on success: owner holds the user that owned the object the copy
// was read from (root or the caller: OpenIpcSharedMem trusts no other).
int GetIpcSharedMemOwner(IpcSharedMemHandle handle, uid_t* owner);

// Releases the handle and its copy, and sets it to 0.
int CloseIpcSharedMem(IpcSharedMemHandle* handle);
