// SPDX-License-Identifier: MIT
// BuildMqttLocalAccountCredentials: user name = client id; password =
// base64url(HMAC-SHA256(<key folder>/<client id>.key, client id + suffix)).
#include "platform/mqtt/LocalAccount.h"

#include "bus/MqttClient.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Secret.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nettle/hmac.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

const char* mqttKeyFolder = UPDATER_MQTT_KEY_DIR;

namespace {

// One "[E] " line per run of failures, not one every 500 ms retry.
std::atomic<bool> failureLogged{false};

void reportOnce(const std::string& keyFile, const std::string& why, std::string* problem) {
    if (problem != nullptr) *problem = keyFile + ": " + why;
    if (!failureLogged.exchange(true))
        syslog(LOG_ERR, "[E] Can't build MQTT credentials from key file '%s': %s", keyFile.c_str(), why.c_str());
}

// Reads exactly kAccountKeySize bytes from a regular file that only its
// owner may write: the reading user's, mode 0600, or the reading user's or
// root's, mode 0640 (a group whose members may read it, the sending
// service's); with ownerAlone (the daemon's own identity, which is never
// shared), only the reading user's of mode 0600 or 0400. Anything else
// counts as no key. Opened without following a
// link and without blocking, so that a FIFO planted at the name cannot hold
// the caller (and its stop) in open(). The problem, or empty.
std::string readKey(const std::string& path, uint8_t* key, bool ownerAlone) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) return "missing";
        if (error == ELOOP) return "a symbolic link";
        return std::string("cannot be opened: ") + std::strerror(error);
    }
    struct stat st;
    const mode_t mode = ::fstat(fd.get(), &st) == 0 ? st.st_mode & 07777 : 0;
    if (mode == 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    if (ownerAlone) {
        // A key that a group may read lets every member log in as its identity.
        if (st.st_uid != ::geteuid()) return "not owned by the reading user";
        if (mode != 0600 && mode != 0400) return "not its owner's alone (mode 0600)";
    } else {
        if (st.st_uid != ::geteuid() && !(st.st_uid == 0 && mode == 0640)) return "not owned by the reading user";
        if (mode != 0600 && mode != 0640) return "not of mode 0600 (or 0640)";
    }
    if (st.st_size != off_t(kAccountKeySize)) return "not 32 bytes";
    if (::read(fd.get(), key, kAccountKeySize) != ssize_t(kAccountKeySize))
        return std::string("cannot be read: ") + std::strerror(errno);
    return "";
}

}  // namespace

// libnettle: no global initialisation and no allocation; one call to
// OpenSSL 3's HMAC loads its providers and adds some 2.4 MB of resident
// memory, nettle some 0.3 MB.
bool hmacSha256(const uint8_t* key, size_t keySize, const uint8_t* data, size_t dataSize, uint8_t mac[32]) {
    struct hmac_sha256_ctx context;
    const SecretGuard contextGuard(&context, sizeof context);  // it holds the key's inner and outer pads
    hmac_sha256_set_key(&context, keySize, key);
    hmac_sha256_update(&context, dataSize, data);
    hmac_sha256_digest(&context, SHA256_DIGEST_SIZE, mac);
    return true;
}

std::string base64Url(const uint8_t* bytes, size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t n = uint32_t(bytes[i]) << 16 | (i + 1 < size ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < size ? uint32_t(bytes[i + 2]) : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        if (i + 1 < size) out += kAlphabet[(n >> 6) & 63];
        if (i + 2 < size) out += kAlphabet[n & 63];
    }
    return out;
}

int buildLocalAccountCredentials(const char* keyFolder, const char* clientId, const char* suffix, char* user,
                                 char* password, std::string* problem, KeySharing sharing) {
    if (keyFolder == nullptr || clientId == nullptr || suffix == nullptr || user == nullptr || password == nullptr)
        return 0;
    const std::string keyFile = std::string(keyFolder) + "/" + clientId + ".key";
    // The id names the key file: it must not reach outside the folder.
    if (*clientId == '\0' || *clientId == '.' || std::strchr(clientId, '/') != nullptr) {
        reportOnce(keyFile, "the client id cannot name a key file", problem);
        return 0;
    }
    if (std::strlen(clientId) >= kMqttCredentialSize) {
        reportOnce(keyFile, "the client id is too long for a user name", problem);
        return 0;
    }

    SecretBuffer<kAccountKeySize> key;
    const std::string why = readKey(keyFile, key.data(), sharing == KeySharing::OwnerAlone);
    if (!why.empty()) {
        reportOnce(keyFile, why, problem);
        return 0;
    }
    std::string message = std::string(clientId) + suffix;
    SecretBuffer<32> mac;
    if (!hmacSha256(key.data(), key.size(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                    mac.data())) {
        reportOnce(keyFile, "HMAC failed", problem);
        return 0;
    }
    std::string secret = base64Url(mac.data(), mac.size());
    const SecretGuard secretGuard(secret);

    std::memcpy(user, clientId, std::strlen(clientId) + 1);
    std::memcpy(password, secret.c_str(), secret.size() + 1);
    failureLogged.store(false);
    return 1;
}

int BuildMqttLocalAccountCredentials(const char* clientId, const char* suffix, char* user, char* password) {
    // The daemon's entry: its key must be its own alone.
    return buildLocalAccountCredentials(mqttKeyFolder, clientId, suffix, user, password, nullptr,
                                        KeySharing::OwnerAlone);
}
