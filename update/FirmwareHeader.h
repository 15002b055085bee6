// SPDX-License-Identifier: MIT
// The running firmware's header and version texts ("%u.%02u.%u").
#pragma once

#include "update/ImageHeader.h"

class FirmwareHeader {
public:
    FirmwareHeader() = delete;

    // Fills header from the first block of the file named by "header=".
    // Logs only when the command line names no usable path.
    [[nodiscard]] static bool readCurrentHeader(ImageHeader& header);

    // The running version, read at the first call and kept for the life of
    // the process (0.00.0 when the header could not be read then).
    static const char* currentVersion();

    // The header's version text, valid until the next call.
    static const char* versionString(const ImageHeader& header);

    // The same text in storage of the caller's: for a thread other than
    // the block writer's, such as a sender's in the same process.
    struct VersionText {
        char text[40];  // the longest text has 32 characters
    };
    static VersionText versionText(const ImageHeader& header);

private:
    static constexpr int kTextSize = 64;
    // Unlocked static buffers: only the one block writer thread calls these.
    static char lastVersionText[kTextSize];
    static char currentVersionText[kTextSize];
};
