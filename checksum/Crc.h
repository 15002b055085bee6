// SPDX-License-Identifier: MIT
// CRC-32 (the reflected 0xEDB88320 one of zlib, Ethernet and PNG) and the
// image CRC-64 (ECMA-182 polynomial, most significant bit first).
#pragma once

#include <cstdint>

extern "C" {
// Exported by the daemon for other programs, so C linkage and these exact
// parameter lists. crc is 0 to start or an earlier result to continue.
uint32_t crc32(uint32_t crc, const uint8_t* data, uint32_t length);
// crc32 over count words as they lie in memory; count must stay below 2^30.
uint32_t CalcCrc32(uint32_t crc, const uint32_t* words, uint32_t count);
}

// Running CRC-64 with no inversion on the way in or out, so the value can be
// passed from call to call; start at 0 and apply crc64Final once at the end.
uint64_t crc64Update(const uint8_t* data, uint32_t length, uint64_t crc);
inline uint64_t crc64Final(uint64_t crc) { return ~crc; }
