// SPDX-License-Identifier: MIT
// Builds complete firmware images for tests, tools and benchmarks.
#pragma once

#include "update/ImageHeader.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Deterministic payload bytes: SplitMix64 started at the seed, each output
// word written least significant byte first, so the same seed gives the same
// bytes on every machine. The payload fills the image from byte 116 (right
// after the header) to its end.
class PayloadGenerator {
public:
    explicit PayloadGenerator(uint64_t seed) : state(seed) {}
    uint64_t next();
    void fill(uint8_t* out, size_t size);

private:
    uint64_t state;
};

struct ImageRecipe {
    uint32_t versionMajor = 1;
    uint32_t versionMinor = 5;
    uint32_t versionPatch = 3;
    uint64_t seed = 1;
    // Payload bytes from a file instead of the generator; a shorter payload
    // is padded with 0xFF, as erased flash reads.
    const std::vector<uint8_t>* payload = nullptr;
    // Header fields set by name after the defaults ("magic", "settings", ...).
    // Setting imageCrc64 stores that value instead of the computed one.
    std::vector<std::pair<std::string, uint64_t>> fields;
};

// Fills image with a complete kImageSize-byte image; false with a reason in
// error for an unknown field, an out-of-range value or an oversized payload.
[[nodiscard]] bool buildImage(const ImageRecipe& recipe, std::vector<uint8_t>& image, std::string& error);

// What makes a whole image (kImageSize bytes) one that the device refuses,
// by the daemon's own rules: block 0's magic or size words, or a stored
// imageCrc64 that is not the content's. Empty for a well-formed image.
std::string imageFault(const std::vector<uint8_t>& image);

// The reference image of a known release: that row's component words,
// version 1.row.0 and the generator seeded with 0x52454C00 + 2 * row, plus
// 1 for variant 'b'. Its checksum is the row's knownImageCrc64[variant].
// False for a row or variant that does not exist.
[[nodiscard]] bool referenceImageRecipe(size_t row, char variant, ImageRecipe& recipe);

// The first block of a running image, as the "header=" path shows it: a
// header with the magic, size words that pass the block 0 rule, the
// version, bootSequence and settings (its other words 0), then fill; size bytes long (shorter than a header: fill only).
struct RunningBlock0Recipe {
    uint32_t versionMajor = 2;
    uint32_t versionMinor = 0;
    uint32_t versionPatch = 7;
    uint32_t bootSequence = 41;
    uint32_t settings = 0;
    uint8_t fill = 0x5A;
    size_t size = kBlockSize;
};
std::vector<uint8_t> runningBlock0(const RunningBlock0Recipe& recipe = {});

// Parses "MAJOR.MINOR.PATCH" of decimal numbers.
[[nodiscard]] bool parseVersion(const std::string& text, uint32_t& major, uint32_t& minor, uint32_t& patch);

// Finds a header field by name; null when there is none.
const HeaderField* findHeaderField(const std::string& name);
