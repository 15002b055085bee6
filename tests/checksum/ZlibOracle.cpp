// SPDX-License-Identifier: MIT
// Deliberately does not include checksum/Crc.h: crc32_z is zlib's own code.
#include "tests/checksum/ZlibOracle.h"

#include <zlib.h>

uint32_t zlibCrc32(uint32_t crc, const uint8_t* data, size_t length) {
    return uint32_t(crc32_z(crc, data, length));
}
