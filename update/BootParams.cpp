// SPDX-License-Identifier: MIT
#include "update/BootParams.h"

#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* cmdlinePath = "/proc/cmdline";

namespace {

constexpr int kLineBuffer = 2048;
// fgets limit: at most 2046 characters and the terminator.
constexpr int kLineLimit = kLineBuffer - 1;

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

int openCmdline(const char** why) {
    const char* reason = nullptr;
    FileDescriptor fd(::open(cmdlinePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd) {
        reason = std::strerror(errno);
    } else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        fd.reset();
    }
    if (why != nullptr) *why = reason;
    return fd.release();
}

bool getCmdlineParam(const char* key, char* out, uint32_t capacity) {
    if (key == nullptr || *key == '\0' || out == nullptr || capacity == 0) return false;

    char line[kLineBuffer];
    std::memset(line, 0, sizeof line);
    FileDescriptor fd(openCmdline());
    if (!fd) return false;
    const Stream file = openStream(fd, "r");
    if (!file) return false;
    const bool got = std::fgets(line, kLineLimit, file.get()) != nullptr;
    if (!got) return false;

    const size_t lineLength = std::strlen(line);
    // A line that filled the buffer without its newline may go on in the
    // file: a value that runs into the buffer's end may have been cut.
    const bool maybeCut = lineLength == size_t(kLineLimit - 1) && line[lineLength - 1] != '\n';

    const size_t keyLength = std::strlen(key);
    const char* match = line;
    while ((match = std::strstr(match, key)) != nullptr) {
        // Only a whole parameter name counts, never the tail of a longer
        // name or a piece of another parameter's value.
        if (match == line || isSeparator(match[-1])) break;
        ++match;
    }
    if (match == nullptr) return false;

    const char* value = match + keyLength;
    const char* end = value;
    while (*end != '\0' && !isSeparator(*end)) ++end;
    if (*end == '\0' && maybeCut) return false;

    const size_t valueLength = size_t(end - value);
    if (valueLength > capacity - 1) return false;
    std::memcpy(out, value, valueLength);
    out[valueLength] = '\0';
    return true;
}

bool stringsEqual(const char* a, const char* b, int32_t n) {
    if (a == nullptr || b == nullptr) return false;
    if (n == -1) return std::strcmp(a, b) == 0;
    if (n < 0) return false;
    return std::strncmp(a, b, size_t(n)) == 0;
}
