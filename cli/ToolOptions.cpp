// SPDX-License-Identifier: MIT
#include "cli/ToolOptions.h"

#include "UpdaterVersion.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <vector>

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

int optionError(const char* program, int returned, char** argv, const option* longOptions) {
    // getopt_long leaves optopt at a short option's letter, at a long
    // option's value, or at 0 for a long option it does not know. Within a
    // group of short options ("-xq") optind has not moved past the group
    // yet, so the argument before it is no guide to a short option.
    const std::string given = argv[optind - 1];
    const std::string word = given.compare(0, 2, "--") == 0 ? given.substr(2, given.find('=') - 2) : "";
    const bool hasValue = given.find('=') != std::string::npos;
    std::vector<const option*> matches;  // the long options that word abbreviates
    const option* exact = nullptr;
    bool isLong = !word.empty() && optopt == 0;
    for (const option* o = longOptions; !word.empty() && o != nullptr && o->name != nullptr; ++o) {
        if (std::strncmp(o->name, word.c_str(), word.size()) != 0) continue;
        matches.push_back(o);
        if (word == o->name) exact = o;
        if (o->val == optopt) isLong = true;
    }
    if (exact != nullptr) matches.assign(1, exact);
    if (!isLong) {
        const std::string name = optopt > 0 && optopt < 128 ? std::string("-") + char(optopt) : given;
        return usageError(program, returned == ':' ? name + " needs a value" : "unknown option '" + name + "'");
    }
    const std::string name = matches.size() == 1 ? std::string("--") + matches[0]->name : given;
    if (returned == ':') return usageError(program, name + " needs a value");
    if (matches.size() == 1 && hasValue) return usageError(program, name + " takes no value");
    if (matches.size() > 1) {
        std::string which;
        for (size_t i = 0; i < matches.size(); ++i)
            which += std::string(i == 0 ? "" : i + 1 == matches.size() ? " or " : ", ") + "--" + matches[i]->name;
        return usageError(program, "ambiguous option '" + given + "': " + which);
    }
    return usageError(program, "unknown option '" + given + "'");
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
    return text;
}

std::string hex64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
    return text;
}
