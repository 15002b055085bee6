// SPDX-License-Identifier: MIT
// The texts on "updater/camera/status": "Success", "Restart", or "Error: "
// and one of the error messages below (the daemon logs the same message
// after "[E] "). The daemon, the sender, the bench and the test clients
// take them from here, so that a reworded message cannot silently change
// how a sender reads it.
#pragma once

#include <string>

inline constexpr char kStatusSuccess[] = "Success";
inline constexpr char kStatusRestart[] = "Restart";
inline constexpr char kStatusErrorPrefix[] = "Error: ";

// Refusals of one chunk, before anything of it is burned or acknowledged.
inline constexpr char kErrorBadChunkSize[] = "Bad chunk size!";
inline constexpr char kErrorOutOfRange[] = "Out of range!";
inline constexpr char kErrorBlockInvalid[] = "Block is invalid!";
// From the block writer, after the chunk was acknowledged (or, for the last
// chunk, instead of a final status).
inline constexpr char kErrorReflash[] = "Couldn't reflash block! Possible reason: firmware file is invalid.";
inline constexpr char kErrorFinalize[] = "Couldn't finalize update!";
inline constexpr char kErrorBadFirmwareCrc[] = "Bad firmware crc!";

// The status text of an error message: "Error: " and the message.
inline std::string errorStatus(const char* message) { return std::string(kStatusErrorPrefix) + message; }

// Whether a status text is an error, and its message when it is.
inline bool isErrorStatus(const std::string& status) { return status.rfind(kStatusErrorPrefix, 0) == 0; }
inline std::string errorMessageOf(const std::string& status) {
    return isErrorStatus(status) ? status.substr(sizeof kStatusErrorPrefix - 1) : std::string();
}
