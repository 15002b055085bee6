// SPDX-License-Identifier: MIT
// The firmware image: its size and blocks, the 116-byte header at the start
// of block 0, the block 0 acceptance rule and the image checksum rule.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kBlockSize = 65536;
constexpr uint32_t kImageSize = 0xE30000;  // the whole fallback partition
constexpr uint32_t kBlockCount = kImageSize / kBlockSize;
static_assert(kBlockCount * kBlockSize == kImageSize && kBlockCount == 227, "image is 227 whole blocks");

constexpr uint32_t kImageMagic = 0xA694F08Eu;
constexpr uint32_t kSizeWordMin = 0x10000;
constexpr uint32_t kSizeWordMax = 0x8000000;

// Bytes 32..47 of block 0 (imageCrc64, bootSequence and the word at 44) count
// as 0xFF for the image checksum, so raising bootSequence keeps it valid.
constexpr uint32_t kChecksumHoleOffset = 32;
constexpr uint32_t kChecksumHoleSize = 16;

#pragma pack(push, 4)
// All fields little-endian in the image. Packed to 4 so that the 64-bit word
// at 32 adds no tail padding: the record is exactly the 116 header bytes.
struct ImageHeader {
    uint32_t word0;
    uint32_t magic;
    uint32_t word8;
    uint32_t versionMajor;
    uint32_t versionMinor;
    uint32_t versionPatch;
    uint32_t sizeWord1;
    uint32_t sizeWord2;
    uint64_t imageCrc64;
    uint32_t bootSequence;
    uint32_t word44;
    // Settings schema versions of the image's components.
    uint32_t settings;
    uint32_t networkSettings;
    uint32_t timeSettings;
    uint32_t callerAlias;
    uint32_t apartmentRange;
    uint32_t route;
    uint32_t vLan;
    uint32_t periphBoardSettings;
    uint32_t nfcSettings;
    uint32_t digitalStates;
    uint32_t keypadSettings;
    uint32_t ukdSettings;
    uint32_t generalStates;
    uint32_t callerAliasSettings;
    uint32_t reservedVersion1;
    uint32_t reservedVersion2;
    uint32_t reservedVersion3;

    // Decodes the first 116 bytes of a block 0, field by field as little-endian.
    static ImageHeader fromBytes(const uint8_t* block);
    // Writes the record back as 116 little-endian bytes.
    void toBytes(uint8_t* block) const;
};
#pragma pack(pop)

static_assert(sizeof(ImageHeader) == 116, "header is 116 bytes");
static_assert(offsetof(ImageHeader, magic) == 4 && offsetof(ImageHeader, versionMajor) == 12 &&
                  offsetof(ImageHeader, versionMinor) == 16 && offsetof(ImageHeader, versionPatch) == 20 &&
                  offsetof(ImageHeader, sizeWord1) == 24 && offsetof(ImageHeader, sizeWord2) == 28 &&
                  offsetof(ImageHeader, imageCrc64) == kChecksumHoleOffset &&
                  offsetof(ImageHeader, bootSequence) == 40 && offsetof(ImageHeader, word44) == 44 &&
                  offsetof(ImageHeader, settings) == kChecksumHoleOffset + kChecksumHoleSize &&
                  offsetof(ImageHeader, callerAliasSettings) == 100 &&
                  offsetof(ImageHeader, reservedVersion3) == 112,
              "header offsets");

// One named word of the header, for tools and documents that list fields by name.
struct HeaderField {
    const char* name;
    uint32_t offset;
    uint32_t width;  // 4 or 8 bytes
};
// Every named field in header order; the seventeen component versions are
// the last entries, from kFirstComponentField on.
extern const HeaderField kHeaderFields[];
constexpr size_t kHeaderFieldCount = 28;
constexpr size_t kFirstComponentField = 11;
constexpr size_t kComponentFieldCount = 17;
static_assert(kFirstComponentField + kComponentFieldCount == kHeaderFieldCount, "field table");

uint32_t readLe32(const uint8_t* p);
uint64_t readLe64(const uint8_t* p);
void writeLe32(uint8_t* p, uint32_t value);
void writeLe64(uint8_t* p, uint64_t value);

// Block 0 acceptance: magic, then sizeWord1, then sizeWord2 in range.
[[nodiscard]] bool isAcceptableBlock0(const ImageHeader& header);

// The image checksum over size bytes starting with block 0, bytes 32..47
// counted as 0xFF, completed with crc64Final.
[[nodiscard]] uint64_t imageChecksum(const uint8_t* image, size_t size);

// The same checksum fed piece by piece, in pieces of any size, for an image
// read from a partition without holding all of it.
class ImageChecksum {
public:
    // The next size bytes of the image, in order from its first byte.
    void add(const uint8_t* data, size_t size);
    [[nodiscard]] uint64_t value() const;  // of the bytes added so far
    [[nodiscard]] uint64_t bytesAdded() const { return added; }

private:
    uint64_t crc = 0;
    uint64_t added = 0;
};
