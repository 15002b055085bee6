// SPDX-License-Identifier: MIT
#include "update/ImageHeader.h"

#include "checksum/Crc.h"

#include <algorithm>
#include <cstring>

#define HEADER_FIELD(name, width) {#name, offsetof(ImageHeader, name), width}
const HeaderField kHeaderFields[kHeaderFieldCount] = {
    HEADER_FIELD(word0, 4),           HEADER_FIELD(magic, 4),
    HEADER_FIELD(word8, 4),           HEADER_FIELD(versionMajor, 4),
    HEADER_FIELD(versionMinor, 4),    HEADER_FIELD(versionPatch, 4),
    HEADER_FIELD(sizeWord1, 4),       HEADER_FIELD(sizeWord2, 4),
    HEADER_FIELD(imageCrc64, 8),      HEADER_FIELD(bootSequence, 4),
    HEADER_FIELD(word44, 4),          HEADER_FIELD(settings, 4),
    HEADER_FIELD(networkSettings, 4), HEADER_FIELD(timeSettings, 4),
    HEADER_FIELD(callerAlias, 4),     HEADER_FIELD(apartmentRange, 4),
    HEADER_FIELD(route, 4),           HEADER_FIELD(vLan, 4),
    HEADER_FIELD(periphBoardSettings, 4), HEADER_FIELD(nfcSettings, 4),
    HEADER_FIELD(digitalStates, 4),   HEADER_FIELD(keypadSettings, 4),
    HEADER_FIELD(ukdSettings, 4),     HEADER_FIELD(generalStates, 4),
    HEADER_FIELD(callerAliasSettings, 4), HEADER_FIELD(reservedVersion1, 4),
    HEADER_FIELD(reservedVersion2, 4), HEADER_FIELD(reservedVersion3, 4),
};
#undef HEADER_FIELD

uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t readLe64(const uint8_t* p) { return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32; }

void writeLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

void writeLe64(uint8_t* p, uint64_t value) {
    writeLe32(p, uint32_t(value));
    writeLe32(p + 4, uint32_t(value >> 32));
}

// The record is filled through the field table, so decoding and encoding
// cannot disagree with the offsets checked in the header.
ImageHeader ImageHeader::fromBytes(const uint8_t* block) {
    ImageHeader header;
    auto* raw = reinterpret_cast<uint8_t*>(&header);
    for (size_t i = 0; i < kHeaderFieldCount; ++i) {
        const HeaderField& f = kHeaderFields[i];
        if (f.width == 8) {
            uint64_t v = readLe64(block + f.offset);
            std::memcpy(raw + f.offset, &v, sizeof v);
        } else {
            uint32_t v = readLe32(block + f.offset);
            std::memcpy(raw + f.offset, &v, sizeof v);
        }
    }
    return header;
}

void ImageHeader::toBytes(uint8_t* block) const {
    const auto* raw = reinterpret_cast<const uint8_t*>(this);
    for (size_t i = 0; i < kHeaderFieldCount; ++i) {
        const HeaderField& f = kHeaderFields[i];
        if (f.width == 8) {
            uint64_t v;
            std::memcpy(&v, raw + f.offset, sizeof v);
            writeLe64(block + f.offset, v);
        } else {
            uint32_t v;
            std::memcpy(&v, raw + f.offset, sizeof v);
            writeLe32(block + f.offset, v);
        }
    }
}

static bool sizeWordInRange(uint32_t word) { return word >= kSizeWordMin && word <= kSizeWordMax; }

bool isAcceptableBlock0(const ImageHeader& header) {
    return header.magic == kImageMagic && sizeWordInRange(header.sizeWord1) && sizeWordInRange(header.sizeWord2);
}

void ImageChecksum::add(const uint8_t* data, size_t size) {
    static const uint8_t kHole[kChecksumHoleSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    constexpr uint64_t kHoleEnd = kChecksumHoleOffset + kChecksumHoleSize;
    while (size > 0) {
        // The piece up to the next boundary of the hole, or a block at most
        // (crc64Update takes 32-bit lengths).
        const uint64_t limit = added < kChecksumHoleOffset ? kChecksumHoleOffset
                               : added < kHoleEnd          ? kHoleEnd
                                                           : added + kBlockSize;
        const size_t piece = size_t(std::min<uint64_t>(size, limit - added));
        const bool inHole = added >= kChecksumHoleOffset && added < kHoleEnd;
        crc = crc64Update(inHole ? kHole : data, uint32_t(piece), crc);
        data += piece;
        size -= piece;
        added += piece;
    }
}

uint64_t ImageChecksum::value() const { return crc64Final(crc); }

uint64_t imageChecksum(const uint8_t* image, size_t size) {
    ImageChecksum checksum;
    checksum.add(image, size);
    return checksum.value();
}
