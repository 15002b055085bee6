// SPDX-License-Identifier: MIT
// The owners of descriptors, streams, folders and secret bytes: each closes
// (or wipes) exactly what it holds, once, and hands it over on a move.
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Secret.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// Whether fd names an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileDescriptor, ClosesWhatItHoldsWhenItGoes) {
    int fd = -1;
    {
        const FileDescriptor owner(openNull());
        fd = owner.get();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(owner.valid());
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
    const FileDescriptor none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
}

TEST(FileDescriptor, AMoveHandsTheDescriptorOverAndClosesItOnce) {
    FileDescriptor first(openNull());
    const int fd = first.get();
    ASSERT_GE(fd, 0);
    {
        FileDescriptor second(std::move(first));
        EXPECT_EQ(second.get(), fd);
        EXPECT_FALSE(first.valid());  // NOLINT: a moved-from owner is empty by contract
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));

    // Assignment closes what the target held before.
    FileDescriptor target(openNull()), source(openNull());
    const int old = target.get(), moved = source.get();
    target = std::move(source);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(target.get(), moved);
    EXPECT_TRUE(isOpen(moved));
}

TEST(FileDescriptor, ReleaseGivesUpWithoutClosingResetReplaces) {
    FileDescriptor owner(openNull());
    const int fd = owner.release();
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(isOpen(fd));
    owner.reset(fd);
    EXPECT_EQ(owner.get(), fd);
    const int other = openNull();
    owner.reset(other);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_TRUE(isOpen(other));
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(isOpen(other));
    EXPECT_EQ(owner.close(), 0);  // nothing held: nothing to close
}

TEST(FileDescriptor, CloseReportsTheErrorOfClose) {
    FileDescriptor owner(openNull());
    ASSERT_EQ(::close(owner.get()), 0);  // closed behind the owner's back
    EXPECT_EQ(owner.close(), EBADF);
    EXPECT_FALSE(owner.valid());
}

TEST(Stream, ClosesItsFileAndTakesADescriptorOver) {
    testing_support::TempDir dir;
    const std::string path = dir.file("text");
    int fd = -1;
    {
        FileDescriptor owner(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        fd = owner.get();
        ASSERT_GE(fd, 0);
        Stream stream = openStream(owner, "w");
        ASSERT_TRUE(stream);
        EXPECT_FALSE(owner.valid());  // the stream owns it now
        EXPECT_EQ(::fileno(stream.get()), fd);
        EXPECT_EQ(std::fputs("written", stream.get()), 1);
        EXPECT_TRUE(closeStream(stream));
        EXPECT_FALSE(stream);
        EXPECT_FALSE(isOpen(fd));
    }
    EXPECT_EQ(testing_support::readFile(path), std::vector<uint8_t>({'w', 'r', 'i', 't', 't', 'e', 'n'}));
    {
        const Stream read(std::fopen(path.c_str(), "re"));
        ASSERT_TRUE(read);
        fd = ::fileno(read.get());
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(Stream, AFailedFdopenLeavesTheDescriptorWithItsOwner) {
    FileDescriptor owner(openNull());  // read-only: "w" is refused
    const Stream stream = openStream(owner, "w");
    EXPECT_FALSE(stream);
    EXPECT_TRUE(owner.valid());
    EXPECT_TRUE(isOpen(owner.get()));
}

TEST(Directory, ClosesTheFolderAndItsDescriptor) {
    testing_support::TempDir dir;
    FileDescriptor owner(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int fd = owner.get();
    ASSERT_GE(fd, 0);
    {
        const Directory folder = openDirectory(owner);
        ASSERT_TRUE(folder);
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(::dirfd(folder.get()), fd);
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(Secret, GuardsWipeTheirBytesOnEveryWayOut) {
    uint8_t bytes[16];
    std::memset(bytes, 0xA5, sizeof bytes);
    std::string text(40, 'k');
    const auto leave = [&](bool early) {
        const SecretGuard bytesGuard(bytes, sizeof bytes), textGuard(text);
        if (early) return;
        bytes[0] = 1;
    };
    for (bool early : {true, false}) {
        SCOPED_TRACE(early);
        std::memset(bytes, 0xA5, sizeof bytes);
        text.assign(40, 'k');
        leave(early);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), std::string(sizeof bytes, '\0'));
        EXPECT_EQ(text, std::string(40, '\0'));
    }
}

TEST(Secret, BufferStartsZeroedAndWipeClearsAllOfIt) {
    SecretBuffer<32> buffer;
    EXPECT_EQ(std::string(buffer.chars(), buffer.size()), std::string(32, '\0'));
    std::memset(buffer.data(), 0x5A, buffer.size());
    wipeSecret(buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.chars(), buffer.size()), std::string(32, '\0'));
    std::string empty;
    wipeSecret(empty);  // nothing to wipe, nothing touched
    EXPECT_TRUE(empty.empty());
}

}  // namespace
