// SPDX-License-Identifier: MIT
// How a send ends, as the sender's exit status and the texts of a stop:
// shared by the install, its output and the interrupt watch.
#pragma once

#include "update/ImageHeader.h"

#include <cstdint>
#include <string>

constexpr int kSendSuccess = 0;
constexpr int kSendFailed = 1;
constexpr int kSendRestart = 3;

// The exit status of a process ended by the signal, as a shell reports it.
constexpr int exitStatusOf(int signal) { return 128 + signal; }

// Blocks are named by their index everywhere, as --from takes them.
inline std::string blockRange() { return "(blocks 0 to " + std::to_string(kBlockCount - 1) + ")"; }

// What an interrupt leaves to do: block, and those after it.
inline std::string stoppedBefore(uint32_t block) {
    const std::string from = std::to_string(block);
    return "stopped before block " + from + " " + blockRange() + "; resume with --from " + from;
}
inline constexpr char kStoppedBeforeSending[] = "stopped before anything was sent";
