// SPDX-License-Identifier: MIT
#include "update/FirmwareHeader.h"

#include "update/BootParams.h"

#include "platform/posix/FileDescriptor.h"

#include <cstdio>
#include <syslog.h>

char FirmwareHeader::lastVersionText[kTextSize];
char FirmwareHeader::currentVersionText[kTextSize];

namespace {

void formatVersion(char* text, size_t size, uint32_t major, uint32_t minor, uint32_t patch) {
    std::snprintf(text, size, "%u.%02u.%u", major, minor, patch);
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
        formatVersion(currentVersionText, sizeof currentVersionText, header.versionMajor, header.versionMinor, header.versionPatch);
    }
    return currentVersionText;
}

const char* FirmwareHeader::versionString(const ImageHeader& header) {
    formatVersion(lastVersionText, sizeof lastVersionText, header.versionMajor, header.versionMinor,
                  header.versionPatch);
    return lastVersionText;
}

FirmwareHeader::VersionText FirmwareHeader::versionText(const ImageHeader& header) {
    VersionText version{};
    formatVersion(version.text, sizeof version.text, header.versionMajor, header.versionMinor, header.versionPatch);
    return version;
}
