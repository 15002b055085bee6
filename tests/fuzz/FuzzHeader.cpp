// SPDX-License-Identifier: MIT
// The header record, the block 0 rule, the version text, the release
// selection and the image checksum over arbitrary bytes, each against an
// independent reading of the same bytes.
#include "checksum/Crc.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"
#include "update/ReleaseVersions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
uint32_t word(const uint8_t* p, size_t offset) {
    return uint32_t(p[offset]) | uint32_t(p[offset + 1]) << 8 | uint32_t(p[offset + 2]) << 16 |
           uint32_t(p[offset + 3]) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(data, data + size);
    if (block.size() < 116) block.resize(116, 0);
    const uint8_t* b = block.data();
    const ImageHeader h = ImageHeader::fromBytes(b);

    uint8_t back[116];
    h.toBytes(back);
    if (std::memcmp(back, b, 116) != 0) std::abort();

    auto inRange = [](uint32_t w) { return w >= 0x10000 && w <= 0x8000000; };
    if (isAcceptableBlock0(h) != (word(b, 4) == 0xA694F08E && inRange(word(b, 24)) && inRange(word(b, 28))))
        std::abort();

    char expected[64];
    std::snprintf(expected, sizeof expected, "%u.%02u.%u", word(b, 12), word(b, 16), word(b, 20));
    const char* text = FirmwareHeader::versionString(h);
    if (std::strcmp(text, expected) != 0 || std::strlen(text) > 32) std::abort();

    // Older when a tested word (by its header offset) is nonzero and below this build's.
    const struct {
        size_t offset;
        uint32_t builtIn;
    } tested[] = {{48, 0x10240723}, {52, 0x30240416}, {56, 5},          {60, 8},
                  {64, 0xA0221028}, {72, 6},          {68, 7},          {100, 0x20240524},
                  {88, 0x20240130}, {80, 3},          {76, 0x10231205}, {92, 0x20240126}};
    bool older = false;
    for (const auto& t : tested) older = older || (word(b, t.offset) != 0 && word(b, t.offset) < t.builtIn);
    const auto selected = checkAutoDowngrade(h);
    if (selected.has_value() != older) std::abort();
    if (selected && (selected->settings != word(b, 48) || selected->generalStates != word(b, 96) ||
                     selected->reservedVersion3 != word(b, 112) || selected->knownImageCrc64[0] != 0))
        std::abort();

    std::vector<uint8_t> filled = block;
    std::memset(filled.data() + 32, 0xFF, 16);
    if (imageChecksum(b, block.size()) != crc64Final(crc64Update(filled.data(), uint32_t(filled.size()), 0)))
        std::abort();
    return 0;
}
