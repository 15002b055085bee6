// SPDX-License-Identifier: MIT
// What the command-line tools share in reading their options and writing
// numbers: one number parser, one way of refusing bad usage, one hex format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct option;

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

// The usage error for what getopt_long returned instead of an option of
// the table: ':' (an option without its value) or '?' (an option that is
// unknown, an abbreviation of more than one, or given a value it does not
// take). Reads optind and optopt as getopt_long left them.
int optionError(const char* program, int returned, char** argv, const option* longOptions);

// Hex as every tool prints it: "0x", then upper-case digits, as many as the
// value's width holds (8 for a 32-bit word, 16 for a 64-bit one), so that
// the same field always reads the same way and two values line up.
std::string hex32(uint32_t value);
std::string hex64(uint64_t value);

// Prints "PROGRAM VERSION", the build's version, on standard output and
// returns 0: what every program answers to --version.
int printVersion(const char* program);
