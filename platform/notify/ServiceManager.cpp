// SPDX-License-Identifier: MIT
#include "platform/notify/ServiceManager.h"

#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

std::string readSocketVariable() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr) return {};
    const std::string address(value);
    // A path or an abstract name that fits sun_path (an abstract name has no
    // terminator; a path needs one). Other kinds (vsock:...) are not ours.
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) return {};
    if (address.size() > sizeof(sockaddr_un::sun_path) - (address[0] == '/' ? 1 : 0)) return {};
    return address;
}

}  // namespace

const std::string& serviceManagerSocket() {
    // Read once: the environment is not written after start, and a
    // function-local static is initialised once whatever the threads.
    static const std::string address = readSocketVariable();
    return address;
}

bool notifyServiceManager(const std::string& state) {
    const std::string& address = serviceManagerSocket();
    if (address.empty() || state.empty()) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address.data(), address.size());
    if (address[0] == '@') to.sun_path[0] = '\0';
    // An abstract name's length is the address's; a path ends at its NUL.
    const socklen_t length =
        socklen_t(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '/' ? 1 : 0));
    // One unconnected socket for the process, made at the first message:
    // every message names the address, so that callers share no other
    // state (datagrams from several threads do not mix), and a block's line
    // costs one system call instead of three. Should it not be made, each
    // message makes its own.
    static const FileDescriptor shared(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    FileDescriptor own;
    int fd = shared.get();
    if (fd < 0) {
        own = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!own) return false;
        fd = own.get();
    }
    ssize_t sent;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), length);
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(state.size());
}
