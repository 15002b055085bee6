// SPDX-License-Identifier: MIT
#include "hostlib/SendImage.h"

#include "cli/ToolOptions.h"
#include "hostlib/HostMqttClient.h"
#include "hostlib/HostMqttLink.h"
#include "hostlib/ImageBuilder.h"
#include "hostlib/SendOutput.h"
#include "hostlib/SendStatus.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/ReadAccess.h"
#include "platform/posix/Secret.h"
#include "update/Topics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A password file holds one line; anything longer is not one.
constexpr size_t kPasswordFileLimit = 4096;

// What a file is when it is none to read an input from, or null: a folder,
// a character device (such as /dev/zero or a terminal) or a socket. A
// regular file, a block device and a pipe are read with a bound.
const char* notAnInput(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return nullptr;
    return "not a file";
}

// Opens path to read it, with a reason in error when it cannot be an input.
FileDescriptor openInput(const std::string& path, const char* what, std::string& error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = "cannot open " + std::string(what) + " " + path + ": " + std::strerror(errno);
        fd.reset();
    } else if (const char* kind = notAnInput(st)) {
        error = std::string(what) + " " + path + " is " + kind + ", not a file to read";
        fd.reset();
    }
    return fd;
}

// Reads at most limit bytes (until the end when it comes first); false
// with a reason in error when a read fails.
bool readUpTo(int fd, const std::string& path, uint8_t* into, size_t limit, size_t& got, std::string& error) {
    got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, into + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return true;
}

// The first line of a password file: a regular file or a pipe of at most
// kPasswordFileLimit bytes.
bool readPassword(const std::string& path, std::string& password, std::string& error) {
    const FileDescriptor fd = openInput(path, "the password file", error);
    if (!fd) return false;
    SecretBuffer<kPasswordFileLimit + 1> buffer;
    size_t got = 0;
    if (!readUpTo(fd.get(), path, buffer.data(), buffer.size(), got, error)) return false;
    if (got > kPasswordFileLimit) {
        error = "the password file " + path + " holds more than " + std::to_string(kPasswordFileLimit) +
                " bytes; it holds the password on its first line";
        return false;
    }
    const char* text = buffer.chars();
    const size_t length = size_t(std::find(text, text + got, '\n') - text);
    password.assign(text, length);
    if (password.empty()) {
        error = "no password on the first line of " + path;
        return false;
    }
    return true;
}

// Reads the whole file with one read where the kernel allows it, and
// flushes the file's own dirty pages, so that the device's first
// system-wide sync does not pay for an image written just before. Empty
// with a reason in error when the file cannot be an image.
std::vector<uint8_t> readImage(const std::string& path, std::string& error) {
    const FileDescriptor fd = openInput(path, "the image", error);
    if (!fd) return {};
    // One byte more than an image tells a longer file from a whole image.
    std::vector<uint8_t> image(size_t(kImageSize) + 1);
    size_t got = 0;
    if (!readUpTo(fd.get(), path, image.data(), image.size(), got, error)) return {};
    // Only an optimisation: a pipe or a read-only file system cannot flush,
    // and the device syncs everything all the same.
    (void)::fdatasync(fd.get());
    if (got != kImageSize) {
        error = path + " holds " + (got > kImageSize ? "more than " + std::to_string(kImageSize) : std::to_string(got)) +
                " bytes; an image is exactly " + std::to_string(kImageSize) + " (" + hex32(kImageSize) + ")";
        return {};
    }
    image.resize(kImageSize);
    return image;
}

// The user name and password the options name, into settings; false with
// a reason in error.
bool findCredentials(const SendOptions& o, HostMqttSettings& settings, std::string& error) {
    if (!o.user.empty()) {
        if (!readPassword(o.passwordFile, settings.password, error)) return false;
        settings.user = o.user;
        return true;
    }
    if (o.anonymous) return true;
    std::string why;
    auto credentials = localAccountCredentials(o.identity, o.keyDir, &why);
    if (!credentials) {
        // The key's group is what a user outside it must join.
        const ReadAccess access = readAccess(o.keyDir + "/" + o.identity + ".key");
        const bool denied = access.verdict == ReadAccess::Verdict::JoinGroup ||
                            access.verdict == ReadAccess::Verdict::LogInAgain ||
                            access.verdict == ReadAccess::Verdict::OwnerOnly ||
                            access.verdict == ReadAccess::Verdict::FolderClosed;
        std::string advice = denied ? "; " + readAccessAdvice(access) : "";
        if (access.verdict == ReadAccess::Verdict::OwnerOnly)
            advice += " (the device's provisioning, updater-provision, gives a sending identity's key to its group)";
        error = "no credentials for identity '" + o.identity + "': " + why + advice;
        return false;
    }
    settings.user = credentials->user;
    settings.password = credentials->password;
    std::fill(credentials->password.begin(), credentials->password.end(), '\0');
    return true;
}

}  // namespace

int sendImage(const char* program, const SendOptions& o, InterruptWatch& interrupts) {
    const HostMqttEndpoint& broker = o.install.broker;
    const auto fail = [program](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        return kSendFailed;
    };
    SendOutput out(program, o.install.quiet, uint32_t(sendOrder(o.install).size()));
    const auto stoppedBeforeSending = [&] {
        return out.outcome(kStoppedBeforeSending, exitStatusOf(interrupts.caught()));
    };

    std::string error;
    const std::vector<uint8_t> image = readImage(o.image, error);
    if (image.empty()) return fail(error);
    // The daemon's own rules for block 0, and the checksum rule it verifies
    // after the last block: a refusal here saves a whole transfer.
    const std::string wrong = imageFault(image);
    if (!wrong.empty()) {
        if (!o.force) return fail(o.image + " is not a well-formed image: " + wrong + "; nothing was sent");
        std::fprintf(stderr, "%s: sending all the same (--force): %s\n", program, wrong.c_str());
    }
    if (interrupts.caught() != 0) return stoppedBeforeSending();

    HostMqttSettings settings;
    // The device's broker binds the client id to the user name, so this id
    // counts only on a broker that does not: there two senders must not push
    // each other off.
    settings.clientId = o.identity + "-" + std::to_string(::getpid());
    settings.endpoint = broker;
    settings.subscriptions = {kTopicChunkResponse, kTopicStatus, kTopicDowngradeVersions};
    settings.mqtt5 = true;
    settings.stayOffWhenTakenOver = true;
    settings.keepaliveSeconds = o.install.keepaliveSeconds;
    // A TCP port that refuses has no broker behind it; a Unix socket that
    // refuses may belong to one that is starting.
    settings.retryRefused = !broker.socketPath.empty();
    if (!findCredentials(o, settings, error)) return fail(error);
    // A socket that is not there is a wrong path or a broker that is not
    // installed, not one that is starting: say so at once.
    struct stat socketFile {};
    if (!broker.socketPath.empty() &&
        (::stat(broker.socketPath.c_str(), &socketFile) != 0 ? errno == ENOENT || errno == ENOTDIR
                                                            : !S_ISSOCK(socketFile.st_mode)))
        return fail("no broker socket at " + broker.socketPath);

    HostMqttClient client(std::move(settings));
    const InterruptWatch::Waking waking(interrupts, client);
    const HostMqttConnectResult connected = client.connect(std::chrono::seconds(o.connectSeconds), [&] {
        out.note("connecting to " + broker.describe());
    }, kStillWaitingAfter);
    if (connected.outcome == HostMqttConnectResult::Outcome::Interrupted) return stoppedBeforeSending();
    if (connected.outcome == HostMqttConnectResult::Outcome::TakenOver)
        return out.failure("another sender took over the device's session");
    if (!connected) return out.failure(connected.error);
    client.drop();
    HostMqttLink link(client);
    return Install(link, o.install, image, out, [&interrupts] { return interrupts.caught(); }).run();
}
