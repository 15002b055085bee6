// SPDX-License-Identifier: MIT
// The chunk message on "updater/camera/chunk/put": flags (bit value 2: the
// last chunk), a 24-bit block index and blockSize, all little-endian, then
// the block. Read by the update handler, written by the senders.
#pragma once

#include "update/ImageHeader.h"

#include <cstdint>
#include <cstring>
#include <vector>

constexpr uint32_t kChunkHeaderSize = 8;
constexpr uint32_t kChunkSize = kChunkHeaderSize + kBlockSize;  // 65544
constexpr uint8_t kLastChunkFlag = 0x02;

inline uint32_t chunkBlockIndex(const uint8_t* chunk) {
    return uint32_t(chunk[1]) | uint32_t(chunk[2]) << 8 | uint32_t(chunk[3]) << 16;
}
inline bool chunkIsLast(const uint8_t* chunk) { return (chunk[0] & kLastChunkFlag) != 0; }
inline uint32_t chunkBlockSize(const uint8_t* chunk) { return readLe32(chunk + 4); }

// A chunk message for the kBlockSize bytes at block.
inline std::vector<uint8_t> makeChunk(uint32_t index, uint8_t flags, const uint8_t* block,
                                      uint32_t blockSize = kBlockSize) {
    std::vector<uint8_t> message(kChunkSize);
    message[0] = flags;
    message[1] = uint8_t(index), message[2] = uint8_t(index >> 8), message[3] = uint8_t(index >> 16);
    writeLe32(&message[4], blockSize);
    std::memcpy(&message[kChunkHeaderSize], block, kBlockSize);
    return message;
}
