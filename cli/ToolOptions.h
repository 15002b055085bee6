// SPDX-License-Identifier: MIT
// What the command-line tools share in reading their options: one number
// parser and one way of refusing bad usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A whole number in decimal or, after "0x" or "0X", in hex, within
// low..high. Never octal: "010" is ten. No sign, no white space, no empty
// digits, nothing after them, nothing that overflows 64 bits.
[[nodiscard]] std::optional<uint64_t> parseNumber(const char* text, uint64_t low, uint64_t high);

// The number of an option, or a usage message naming the option and its range.
struct NumberOption {
    std::optional<uint64_t> value;
    std::string error;  // set when value is not
};
[[nodiscard]] NumberOption parseNumberOption(const char* option, const char* text, uint64_t low, uint64_t high);

// Exit status of bad usage.
constexpr int kExitUsage = 2;

// Prints "PROGRAM: MESSAGE" and "see PROGRAM --help" on standard error and
// returns kExitUsage.
int usageError(const char* program, const std::string& message);

// Prints "PROGRAM VERSION", the build's version, on standard output and
// returns 0: what every program answers to --version.
int printVersion(const char* program);
