// SPDX-License-Identifier: MIT
#include "device/ConnectPacket.h"

#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A cursor over the bytes of one packet; every read checks the end first.
class Fields {
public:
    Fields(const unsigned char* bytes, size_t size) : at(bytes), end(bytes + size) {}

    bool byte(unsigned& value) {
        if (at == end) return false;
        value = *at++;
        return true;
    }
    bool skip(size_t n) {
        if (size_t(end - at) < n) return false;
        at += n;
        return true;
    }
    // A length-prefixed field: two bytes, big-endian, then that many.
    bool field(std::string& value) {
        unsigned high, low;
        if (!byte(high) || !byte(low)) return false;
        const size_t n = high << 8 | low;
        if (size_t(end - at) < n) return false;
        value.assign(reinterpret_cast<const char*>(at), n);
        at += n;
        return true;
    }
    bool skipField() {
        std::string ignored;
        return field(ignored);
    }
    // MQTT 5's variable byte integer (the length of a property list).
    bool varint(size_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            unsigned b;
            if (!byte(b)) return false;
            value |= size_t(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool skipProperties() {
        size_t n;
        return varint(n) && skip(n);
    }
    bool atEnd() const { return at == end; }

private:
    const unsigned char* at;
    const unsigned char* end;
};

// The broker refuses a string with U+0000 in it; here it is refused before
// a comparison could tell it from a name that it merely begins with.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

ConnectScan scanConnect(const unsigned char* bytes, size_t size, size_t limit) {
    ConnectScan scan;
    using Status = ConnectScan::Status;
    if (size == 0) return scan;
    // CONNECT, its flags 0.
    if (bytes[0] != 0x10) {
        scan.status = Status::NotConnect;
        return scan;
    }
    size_t remaining = 0, header = 1;
    for (;; ++header) {
        if (header > 4) {
            scan.status = Status::NotConnect;  // a fifth length byte
            return scan;
        }
        if (header >= size) return scan;  // the length is still coming
        remaining |= size_t(bytes[header] & 0x7f) << (7 * (header - 1));
        if (!(bytes[header] & 0x80)) break;
    }
    ++header;
    if (header + remaining > limit) {
        scan.status = Status::TooLarge;
        return scan;
    }
    if (size < header + remaining) return scan;

    scan.status = Status::NotConnect;
    Fields f(bytes + header, remaining);
    std::string protocol;
    unsigned level, flags;
    if (!f.field(protocol) || !f.byte(level) || !f.byte(flags) || !f.skip(2)) return scan;
    // 0x80 on the level: a bridge of another broker (3.1 and 3.1.1).
    const unsigned version = level & 0x7f;
    if (!((protocol == "MQIsdp" && version == 3) || (protocol == "MQTT" && version == 4) ||
          (protocol == "MQTT" && level == 5)))
        return scan;
    const bool v5 = level == 5;
    if (flags & 0x01) return scan;  // the reserved flag
    if (v5 && !f.skipProperties()) return scan;
    if (!f.field(scan.clientId) || holdsNul(scan.clientId)) return scan;
    if (flags & 0x04) {  // a will
        if (v5 && !f.skipProperties()) return scan;
        if (!f.skipField() || !f.skipField()) return scan;
    }
    if (flags & 0x80) {
        std::string name;
        if (!f.field(name) || holdsNul(name)) return scan;
        scan.userName = std::move(name);
    }
    if ((flags & 0x40) && !f.skipField()) return scan;
    // Nothing may follow: the broker would read bytes this reading skipped.
    if (!f.atEnd()) return scan;
    scan.status = Status::Complete;
    scan.size = header + remaining;
    return scan;
}

bool connectAllowed(const ConnectScan& scan, const std::set<std::string>& protectedIds) {
    if (scan.status != ConnectScan::Status::Complete) return false;
    return protectedIds.count(scan.clientId) == 0 || scan.userName == scan.clientId;
}

std::set<std::string> builtInIdentities() { return {"Updater", "FirmwareSender"}; }

bool readIdentityNames(const std::string& path, std::set<std::string>& names, std::string& why) {
    // A regular file of a bounded size, opened without waiting for a
    // FIFO's writer, as provisioning reads it.
    constexpr size_t kTableLimit = 1024 * 1024;
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        content.append(buffer, size_t(got));
        if (content.size() > kTableLimit) {
            why = "more than " + std::to_string(kTableLimit) + " bytes";
            return false;
        }
    }
    // An identity is a line whose first word is [Name]; a name that
    // provisioning would refuse protects a client id nobody has, harmless.
    std::istringstream lines(content);
    std::string line, first;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        if (words >> first && first.size() > 2 && first.front() == '[' && first.back() == ']')
            names.insert(first.substr(1, first.size() - 2));
    }
    return true;
}
