// SPDX-License-Identifier: MIT
// The trace of MTD nodes, from their numbers and the MTD class's tree.
#include "storage/Storage.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using testing_support::ScopedValue;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// What a write to the node of type and number reaches, traced from its
// stat alone.
Storage node(mode_t type, unsigned maj, unsigned min) {
    struct stat st {};
    st.st_mode = type | 0600;
    st.st_rdev = makedev(maj, min);
    Storage storage;
    EXPECT_EQ(storage.describeWrite(st), Storage::Trace::Known);
    return storage;
}

// An MTD partition is one storage through its character and its block node.
TEST(StorageTest, MtdCharacterAndBlockNodesAreTheSamePartition) {
    const Storage mtd3 = node(S_IFCHR, 90, 6), mtd3ro = node(S_IFCHR, 90, 7), mtdblock3 = node(S_IFBLK, 31, 3);
    const Storage mtd2 = node(S_IFCHR, 90, 4), mtdblock2 = node(S_IFBLK, 31, 2), tty = node(S_IFCHR, 4, 6);
    EXPECT_TRUE(mtd3.overlaps(mtdblock3));
    EXPECT_TRUE(mtdblock3.overlaps(mtd3ro));
    EXPECT_FALSE(mtd3.overlaps(mtdblock2));
    EXPECT_FALSE(mtd2.overlaps(mtdblock3));
    EXPECT_TRUE(mtd2.overlaps(mtdblock2));
    EXPECT_FALSE(tty.overlaps(mtd3));  // minor 6 of another character device
}

// A partitioned MTD master and its partitions, as the MTD class lists them
// (a tree made here in its layout): the master overlaps each partition at
// its offset, the partitions do not overlap each other, and a partition of
// a partition reaches the master too.
TEST(StorageTest, AnMtdMasterOverlapsItsPartitionsAtTheirOffsets) {
    TempDir tree;
    const std::string devices = tree.file("devices"), mtd = tree.file("mtd");
    const std::string master = devices + "/mtd0";
    struct Entry {
        unsigned number;
        std::string folder;  // under devices/
        uint64_t offset, size;
    } entries[] = {
        {0, "mtd0", 0, 8u << 20},
        {1, "mtd0/mtd1", 0, 1u << 20},
        {2, "mtd0/mtd2", 1u << 20, 3u << 20},
        {3, "mtd0/mtd2/mtd3", 1u << 20, 1u << 20},  // of mtd2, from 2 MiB of the master
        {4, "mtd0/mtd4", 4u << 20, 4u << 20},
    };
    ASSERT_EQ(::mkdir(devices.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(mtd.c_str(), 0700), 0);
    for (const Entry& e : entries) {
        const std::string folder = devices + "/" + e.folder;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        writeFile(folder + "/offset", std::to_string(e.offset) + "\n");
        writeFile(folder + "/size", std::to_string(e.size) + "\n");
        const std::string entry = mtd + "/mtd" + std::to_string(e.number);
        ASSERT_EQ(::symlink(("../devices/" + e.folder).c_str(), entry.c_str()), 0);
    }
    ScopedValue<const char*> classAt{mtdClassPath, mtd.c_str()};
    const Storage mtd0 = node(S_IFCHR, 90, 0), mtd1 = node(S_IFCHR, 90, 2), mtd2 = node(S_IFCHR, 90, 4),
                  mtd3 = node(S_IFCHR, 90, 6), mtd4 = node(S_IFCHR, 90, 8), mtdblock1 = node(S_IFBLK, 31, 1),
                  mtdblock0 = node(S_IFBLK, 31, 0);
    for (const Storage* partition : {&mtd1, &mtd2, &mtd3, &mtd4, &mtdblock1}) {
        EXPECT_TRUE(mtd0.overlaps(*partition));
        EXPECT_TRUE(mtdblock0.overlaps(*partition));
    }
    EXPECT_TRUE(mtd2.overlaps(mtd3));
    EXPECT_TRUE(mtdblock1.overlaps(mtd1));
    EXPECT_FALSE(mtd1.overlaps(mtd2));
    EXPECT_FALSE(mtd1.overlaps(mtd3));
    EXPECT_FALSE(mtd2.overlaps(mtd4));
    EXPECT_FALSE(mtd3.overlaps(mtd4));
    EXPECT_FALSE(mtdblock1.overlaps(mtd2));
    // A partition whose place in its master cannot be read is not traced.
    ASSERT_EQ(::unlink((devices + "/mtd0/mtd4/offset").c_str()), 0);
    struct stat st {};
    st.st_mode = S_IFCHR | 0600;
    st.st_rdev = makedev(90, 8);
    Storage unknown;
    EXPECT_EQ(unknown.describeWrite(st), Storage::Trace::Untraceable);
}

}  // namespace
