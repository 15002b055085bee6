// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// zlib's own CRC-32, continued from crc.
uint32_t zlibCrc32(uint32_t crc, const uint8_t* data, size_t length);
