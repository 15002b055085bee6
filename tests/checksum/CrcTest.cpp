// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"
#include "tests/checksum/ZlibOracle.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <cstring>

using testing_support::randomBytes;

namespace {

const uint8_t* text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Bit by bit from the polynomial, with no table: an oracle independent of
// the implementation's table and loop.
uint64_t bitwiseCrc64(const uint8_t* data, size_t length, uint64_t crc) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint64_t(data[i]) << 56;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 63) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ull : crc << 1;
    }
    return crc;
}

TEST(Crc, CheckValues) {
    EXPECT_EQ(crc32(0, text("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(crc64Update(text("123456789"), 9, 0), 0x6C40DF5F0B497347ull);
    EXPECT_EQ(crc64Final(crc64Update(text("123456789"), 9, 0)), 0x93BF20A0F4B68CB8ull);
}

TEST(Crc, EmptyInputKeepsTheValue) {
    const uint8_t byte = 0x5A;
    EXPECT_EQ(crc32(0, &byte, 0), 0u);
    EXPECT_EQ(crc32(0xDEADBEEF, &byte, 0), 0xDEADBEEFu);
    EXPECT_EQ(crc32(0xDEADBEEF, nullptr, 0), 0xDEADBEEFu);
    EXPECT_EQ(crc64Update(&byte, 0, 0x1234567890ABCDEFull), 0x1234567890ABCDEFull);
}

// Every alignment and every short length, so that the head, word and tail
// steps of crc32 all take part, and long runs at each alignment.
TEST(Crc, Crc32MatchesZlibAtEveryAlignmentAndLength) {
    const auto data = randomBytes(300000, 1);
    for (size_t align = 0; align < 8; ++align) {
        for (size_t length = 0; length <= 80; ++length)
            ASSERT_EQ(crc32(0, data.data() + align, uint32_t(length)), zlibCrc32(0, data.data() + align, length))
                << "align " << align << " length " << length;
        for (size_t length : {1023u, 4096u, 65536u, 65539u, 299990u})
            ASSERT_EQ(crc32(0x12345678, data.data() + align, uint32_t(length)),
                      zlibCrc32(0x12345678, data.data() + align, length))
                << "align " << align << " length " << length;
    }
}

TEST(Crc, SplittingAnywhereGivesTheSameValue) {
    const auto data = randomBytes(1000, 2);
    const uint32_t whole32 = crc32(0, data.data(), 1000);
    const uint64_t whole64 = crc64Final(crc64Update(data.data(), 1000, 0));
    EXPECT_EQ(crc64Final(bitwiseCrc64(data.data(), 1000, 0)), whole64);
    for (uint32_t cut = 0; cut <= 1000; cut += 7) {
        EXPECT_EQ(crc32(crc32(0, data.data(), cut), data.data() + cut, 1000 - cut), whole32) << cut;
        EXPECT_EQ(crc64Final(crc64Update(data.data() + cut, 1000 - cut, crc64Update(data.data(), cut, 0))), whole64)
            << cut;
    }
}

TEST(Crc, Crc64MatchesBitwiseReferenceOverRandomData) {
    const auto data = randomBytes(70000, 3);
    for (size_t length : {1u, 2u, 7u, 8u, 9u, 255u, 4096u, 65536u, 69999u})
        EXPECT_EQ(crc64Update(data.data() + 1, uint32_t(length), 0x0123456789ABCDEFull),
                  bitwiseCrc64(data.data() + 1, length, 0x0123456789ABCDEFull))
            << length;
}

TEST(Crc, CalcCrc32IsCrc32OfTheWordsBytesInMemory) {
    const uint32_t words[] = {0x04030201u, 0x08070605u, 0xFFFFFFFFu, 0u, 0xA694F08Eu};
    uint8_t bytes[sizeof words];
    std::memcpy(bytes, words, sizeof words);
    EXPECT_EQ(CalcCrc32(0, words, 5), crc32(0, bytes, sizeof bytes));
    EXPECT_EQ(CalcCrc32(0, words, 5), zlibCrc32(0, bytes, sizeof bytes));
    EXPECT_EQ(CalcCrc32(0x77, words, 0), 0x77u);
}

}  // namespace
