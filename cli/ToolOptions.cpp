// SPDX-License-Identifier: MIT
#include "cli/ToolOptions.h"

#include "UpdaterVersion.h"

#include <cstdio>

std::optional<uint64_t> parseNumber(const char* text, uint64_t low, uint64_t high) {
    if (text == nullptr) return std::nullopt;
    unsigned base = 10;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0') return std::nullopt;
    uint64_t value = 0;
    for (; *p != '\0'; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = unsigned(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = unsigned(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = unsigned(*p - 'A' + 10);
        else
            return std::nullopt;
        if (value > (UINT64_MAX - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

NumberOption parseNumberOption(const char* option, const char* text, uint64_t low, uint64_t high) {
    NumberOption result;
    result.value = parseNumber(text, low, high);
    if (!result.value)
        result.error = std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
                       std::to_string(high) + " (decimal or 0x hex), not '" + (text ? text : "") + "'";
    return result;
}

int printVersion(const char* program) {
    std::printf("%s %s\n", program, UPDATER_VERSION);
    return 0;
}

int usageError(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nsee %s --help\n", program, message.c_str(), program);
    return kExitUsage;
}
