// SPDX-License-Identifier: MIT
// The notification datagrams, on a socket of the test's. The socket's
// address is read once per process; CTest runs every test in a process of
// its own, so each test names its own.
#include "platform/notify/ServiceManager.h"
#include "platform/posix/FileDescriptor.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Binds a datagram socket at address ("@name" abstract, else a path).
FileDescriptor bound(const std::string& address) {
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@')
        at.sun_path[0] = '\0';
    else
        ++length;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), length) != 0) fd.reset();
    return fd;
}

std::string receive(const FileDescriptor& fd) {
    pollfd wait{fd.get(), POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) return "(nothing within a minute)";
    char buffer[512];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    return got < 0 ? "(recv failed)" : std::string(buffer, size_t(got));
}

TEST(ServiceManager, AnAbstractNameGetsTheStateAsOneDatagram) {
    const std::string name = "@updater-notify-test-" + std::to_string(::getpid());
    const FileDescriptor manager = bound(name);
    ASSERT_TRUE(manager.valid());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    EXPECT_EQ(serviceManagerSocket(), name);
    EXPECT_TRUE(notifyServiceManager("READY=1\nSTATUS=connected"));
    EXPECT_EQ(receive(manager), "READY=1\nSTATUS=connected");
}

TEST(ServiceManager, APathGetsTheStateAndAFullQueueNeverBlocksTheSender) {
    testing_support::TempDir dir;
    const std::string path = dir.file("notify");
    const FileDescriptor manager = bound(path);
    ASSERT_TRUE(manager.valid());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
    EXPECT_TRUE(notifyServiceManager("STATUS=first"));
    EXPECT_EQ(receive(manager), "STATUS=first");
    // Nobody reads: the queue fills, and the sends after that fail at once
    // instead of waiting for a reader that never comes.
    int sent = 0, refused = 0;
    for (int i = 0; i < 5000; ++i) (notifyServiceManager("STATUS=" + std::string(400, 'x')) ? sent : refused)++;
    EXPECT_GT(sent, 0);
    EXPECT_GT(refused, 0);
}

TEST(ServiceManager, WithoutAUsableSocketNothingIsSent) {
    // Each value is read once per process: the first that stands decides.
    const char* value = std::getenv("UPDATER_TEST_NOTIFY_VALUE");
    if (value == nullptr) {
        ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
    } else {
        ASSERT_EQ(::setenv("NOTIFY_SOCKET", value, 1), 0);
    }
    EXPECT_EQ(serviceManagerSocket(), "");
    EXPECT_FALSE(notifyServiceManager("READY=1"));
}

}  // namespace
