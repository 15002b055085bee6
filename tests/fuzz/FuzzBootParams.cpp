// SPDX-License-Identifier: MIT
// The boot parameter lookup over arbitrary command lines, keys and
// capacities, against a reference written another way: the value is that
// of the first white-space-separated word that begins with the key.
#include "update/BootParams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string& cmdlineFile() {
    static std::string path = [] {
        char dir[] = "/dev/shm/updater-fuzz-cmdline.XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        return std::string(dir) + "/cmdline";
    }();
    return path;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool reference(const std::string& file, const std::string& key, uint32_t capacity, std::string& value) {
    // What fgets leaves: the first line with its newline, at most 2046 characters.
    std::string line = file.substr(0, file.find('\n') == std::string::npos ? file.size() : file.find('\n') + 1);
    line = line.substr(0, 2046);
    if (line.find('\0') != std::string::npos) line.resize(line.find('\0'));  // the lookup sees a C string
    const bool full = line.size() == 2046 && line.back() != '\n';
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && isSpace(line[pos])) ++pos;
        size_t end = pos;
        while (end < line.size() && !isSpace(line[end])) ++end;
        const std::string word = line.substr(pos, end - pos);
        if (!word.empty() && word.compare(0, key.size(), key) == 0) {
            if (end == line.size() && full) return false;
            value = word.substr(key.size());
            return value.size() <= capacity - 1;
        }
        pos = end;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Byte 0 picks the key, bytes 1-2 the capacity, the rest is the file.
    static const char* const kKeys[] = {"fallback=", "header=", "a=", "=", "x"};
    const std::string key = kKeys[data[0] % 5];
    const uint32_t capacity = 1 + ((uint32_t(data[1]) | uint32_t(data[2]) << 8) % 300);
    const std::string file(reinterpret_cast<const char*>(data + 3), size - 3);

    FILE* f = std::fopen(cmdlineFile().c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    cmdlinePath = cmdlineFile().c_str();

    // out sits between guard bytes that must never change.
    constexpr size_t kGuard = 64;
    char buffer[kGuard + 300 + kGuard];
    std::memset(buffer, 0x5A, sizeof buffer);
    char* out = buffer + kGuard;
    const bool found = getCmdlineParam(key.c_str(), out, capacity);
    for (size_t i = 0; i < sizeof buffer; ++i)
        if ((i < kGuard || i >= kGuard + capacity) && buffer[i] != 0x5A) std::abort();  // wrote past capacity

    std::string expected;
    const bool expectFound = reference(file, key, capacity, expected);
    if (found != expectFound) std::abort();
    if (found && std::string(out) != expected) std::abort();
    if (!found)
        for (uint32_t i = 0; i < capacity; ++i)
            if (out[i] != 0x5A) std::abort();  // out untouched on failure
    return 0;
}
