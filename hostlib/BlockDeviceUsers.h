// SPDX-License-Identifier: MIT
// Who else reads a block device, beyond what the kernel's exclusive open
// (O_EXCL) refuses: a write to a device that another device stacks on
// damages what that one holds, mounted or not.
//
// A device's bytes are its own, those of its partitions (a disk) and those
// of its disk (a partition). They are read by the holders the kernel lists
// for any of these (device-mapper, md, bcache: /sys/class/block/X/holders)
// and by every bound loop device whose backing is one of them, or a file
// on a file system that lies on one of them. Loop devices do not appear
// as holders: each is asked for its backing (LOOP_GET_STATUS64), whatever
// path it was bound by.
#pragma once

#include <string>
#include <sys/types.h>

// Empty when nobody but the caller reads the block device device (an
// st_rdev); otherwise a text that names who does ("loop1 reads from it",
// "dm-0 holds loop0p1, a partition of it"), or, when that cannot be told
// (no sysfs, a loop device's backing unreadable), why not: the caller
// then refuses all the same.
[[nodiscard]] std::string blockDeviceUsers(dev_t device);
