// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"
#include "hostlib/ImageBuilder.h"
#include "update/ImageHeader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> makeImage(uint64_t seed = 7) {
    ImageRecipe recipe;
    recipe.seed = seed;
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(buildImage(recipe, image, error)) << error;
    return image;
}

TEST(ImageHeader, FieldsAreReadLittleEndianAtTheirOffsets) {
    uint8_t block[116];
    for (int i = 0; i < 116; ++i) block[i] = uint8_t(i);
    block[4] = 0x8E, block[5] = 0xF0, block[6] = 0x94, block[7] = 0xA6;
    const ImageHeader h = ImageHeader::fromBytes(block);
    EXPECT_EQ(h.magic, kImageMagic);
    EXPECT_EQ(h.versionMajor, 0x0F0E0D0Cu);
    EXPECT_EQ(h.sizeWord2, 0x1F1E1D1Cu);
    EXPECT_EQ(h.imageCrc64, 0x2726252423222120ull);
    EXPECT_EQ(h.bootSequence, 0x2B2A2928u);
    EXPECT_EQ(h.settings, 0x33323130u);
    EXPECT_EQ(h.callerAliasSettings, 0x67666564u);
    EXPECT_EQ(h.reservedVersion3, 0x73727170u);

    uint8_t back[116] = {};
    h.toBytes(back);
    EXPECT_EQ(std::memcmp(block, back, sizeof block), 0);
}

struct AcceptanceCase {
    const char* name;
    uint32_t magic, sizeWord1, sizeWord2;
    bool accepted;
};

class Block0Acceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(Block0Acceptance, FollowsTheRule) {
    const AcceptanceCase& c = GetParam();
    ImageHeader h{};
    h.magic = c.magic;
    h.sizeWord1 = c.sizeWord1;
    h.sizeWord2 = c.sizeWord2;
    h.bootSequence = 0xFFFFFFFF;  // takes no part
    EXPECT_EQ(isAcceptableBlock0(h), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Block0Acceptance,
    ::testing::Values(AcceptanceCase{"LowerBounds", kImageMagic, 0x10000, 0x10000, true},
                      AcceptanceCase{"UpperBounds", kImageMagic, 0x8000000, 0x8000000, true},
                      AcceptanceCase{"Size1BelowRange", kImageMagic, 0xFFFF, 0x10000, false},
                      AcceptanceCase{"Size1AboveRange", kImageMagic, 0x8000001, 0x10000, false},
                      AcceptanceCase{"Size2BelowRange", kImageMagic, 0x10000, 0xFFFF, false},
                      AcceptanceCase{"Size2AboveRange", kImageMagic, 0x10000, 0x8000001, false},
                      AcceptanceCase{"MagicBytesReversed", 0x8EF094A6, 0x10000, 0x10000, false},
                      AcceptanceCase{"NoMagic", 0, 0xE30000, 0xE30000, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ImageChecksum, IsCrc64OfTheImageWithTheHoleFilled) {
    auto image = makeImage();
    const ImageHeader h = ImageHeader::fromBytes(image.data());
    std::memset(image.data() + 32, 0xFF, 16);
    uint64_t crc = 0;
    for (size_t pos = 0; pos < image.size(); pos += kBlockSize) crc = crc64Update(image.data() + pos, kBlockSize, crc);
    EXPECT_EQ(crc64Final(crc), h.imageCrc64);
    EXPECT_EQ(imageChecksum(image.data(), image.size()), h.imageCrc64);
}

TEST(ImageChecksum, IgnoresBytes32To47AndNothingElse) {
    const auto image = makeImage();
    const uint64_t original = imageChecksum(image.data(), image.size());
    for (size_t offset = 32; offset < 48; ++offset) {
        auto changed = image;
        changed[offset] ^= 0xA5;
        EXPECT_EQ(imageChecksum(changed.data(), changed.size()), original) << offset;
    }
    for (size_t offset : {size_t(0), size_t(4), size_t(31), size_t(48), size_t(115), size_t(116), size_t(65535),
                          size_t(65536), size_t(kImageSize - 1)}) {
        auto changed = image;
        changed[offset] ^= 0x01;
        EXPECT_NE(imageChecksum(changed.data(), changed.size()), original) << offset;
    }
}

// A partition is read a block or less at a time; the hole may fall inside a
// piece, on its edges or across several pieces.
TEST(ImageChecksum, FedInPiecesGivesTheSameValueAsAtOnce) {
    const auto image = makeImage();
    const uint64_t whole = imageChecksum(image.data(), image.size());
    for (size_t piece : {size_t(1), size_t(7), size_t(32), size_t(33), size_t(40), size_t(48), size_t(4096),
                         size_t(65535), size_t(65536), size_t(100000)}) {
        ImageChecksum checksum;
        for (size_t pos = 0; pos < image.size(); pos += piece)
            checksum.add(image.data() + pos, std::min(piece, image.size() - pos));
        EXPECT_EQ(checksum.value(), whole) << piece;
        EXPECT_EQ(checksum.bytesAdded(), image.size());
    }
}
}  // namespace
