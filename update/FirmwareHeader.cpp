// SPDX-License-Identifier: MIT
#include "update/FirmwareHeader.h"

#include "update/BootParams.h"

#include "platform/posix/FileDescriptor.h"

#include <cstdio>
#include <syslog.h>

char FirmwareHeader::versionText[kTextSize];
char FirmwareHeader::currentVersionText[kTextSize];

namespace {

void formatVersion(char* text, uint32_t major, uint32_t minor, uint32_t patch) {
    // 63 characters and the terminator; the longest text has 32.
    std::snprintf(text, 63, "%u.%02u.%u", major, minor, patch);
}

}  // namespace

bool FirmwareHeader::readCurrentHeader(ImageHeader& header) {
    char path[128];
    if (!getCmdlineParam("header=", path, sizeof path)) {
        syslog(LOG_ERR, "[E] FirmwareHeader. Can't find current header in cmdline!");
        return false;
    }
    uint8_t block[kBlockSize];
    size_t got = 0;
    {
        const Stream file(std::fopen(path, "rbe"));
        if (!file) return false;
        got = std::fread(block, 1, sizeof block, file.get());
    }
    if (got < sizeof block) return false;
    header = ImageHeader::fromBytes(block);
    return true;
}

const char* FirmwareHeader::currentVersion() {
    if (currentVersionText[0] == '\0') {
        ImageHeader header{};
        if (!readCurrentHeader(header)) header = ImageHeader{};
        formatVersion(currentVersionText, header.versionMajor, header.versionMinor, header.versionPatch);
    }
    return currentVersionText;
}

const char* FirmwareHeader::versionString(const ImageHeader& header) {
    formatVersion(versionText, header.versionMajor, header.versionMinor, header.versionPatch);
    return versionText;
}
