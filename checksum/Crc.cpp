// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"

#include <array>
#include <cstring>

namespace {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;
constexpr uint64_t kCrc64Polynomial = 0x42F0E1EBA9EA3693ull;

constexpr std::array<uint32_t, 256> makeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kCrc32Polynomial : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint64_t, 256> makeCrc64Table() {
    std::array<uint64_t, 256> table{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t c = i << 56;
        for (int bit = 0; bit < 8; ++bit) c = (c >> 63) ? (c << 1) ^ kCrc64Polynomial : c << 1;
        table[i] = c;
    }
    return table;
}

// constexpr variables: the tables are read-only data of the binary, never
// built at start-up.
constexpr std::array<uint32_t, 256> kCrc32Table = makeCrc32Table();
constexpr std::array<uint64_t, 256> kCrc64Table = makeCrc64Table();

static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[128] == 0xEDB88320u &&
              kCrc32Table[255] == 0x2D02EF8Du, "CRC-32 table");
static_assert(kCrc64Table[1] == 0x42F0E1EBA9EA3693ull && kCrc64Table[128] == 0xF6FAE5C07D3274CDull &&
              kCrc64Table[255] == 0x9AFCE626CE85B507ull, "CRC-64 table");

constexpr uint32_t crc32Step(uint32_t c, uint8_t b) { return kCrc32Table[(c ^ b) & 0xFFu] ^ (c >> 8); }
constexpr uint64_t crc64Step(uint64_t c, uint8_t b) {
    return (c << 8) ^ kCrc64Table[static_cast<uint8_t>((c >> 56) ^ b)];
}

// The check values, computed by the compiler with the same steps.
constexpr char kCheck[] = "123456789";
constexpr uint32_t checkCrc32() {
    uint32_t c = ~0u;
    for (int i = 0; i < 9; ++i) c = crc32Step(c, static_cast<uint8_t>(kCheck[i]));
    return ~c;
}
constexpr uint64_t checkCrc64() {
    uint64_t c = 0;
    for (int i = 0; i < 9; ++i) c = crc64Step(c, static_cast<uint8_t>(kCheck[i]));
    return c;
}
static_assert(checkCrc32() == 0xCBF43926u, "CRC-32 check value");
static_assert(checkCrc64() == 0x6C40DF5F0B497347ull, "CRC-64/ECMA-182 check value");
static_assert(~checkCrc64() == 0x93BF20A0F4B68CB8ull, "CRC-64 with final complement");

inline uint32_t loadLe32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

}  // namespace

extern "C" uint32_t crc32(uint32_t crc, const uint8_t* data, uint32_t length) {
    uint32_t c = ~crc;
    while (length > 0 && (reinterpret_cast<uintptr_t>(data) & 3u) != 0) {
        c = crc32Step(c, *data++);
        --length;
    }
    // Aligned middle a word at a time: XOR the little-endian word in, then
    // four table steps, which equals four byte steps.
    for (; length >= 4; length -= 4, data += 4) {
        c ^= loadLe32(data);
        c = kCrc32Table[c & 0xFFu] ^ (c >> 8);
        c = kCrc32Table[c & 0xFFu] ^ (c >> 8);
        c = kCrc32Table[c & 0xFFu] ^ (c >> 8);
        c = kCrc32Table[c & 0xFFu] ^ (c >> 8);
    }
    while (length-- > 0) c = crc32Step(c, *data++);
    return ~c;
}

extern "C" uint32_t CalcCrc32(uint32_t crc, const uint32_t* words, uint32_t count) {
    return crc32(crc, reinterpret_cast<const uint8_t*>(words), count * 4u);
}

uint64_t crc64Update(const uint8_t* data, uint32_t length, uint64_t crc) {
    for (uint32_t i = 0; i < length; ++i) crc = crc64Step(crc, data[i]);
    return crc;
}
