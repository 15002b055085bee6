// SPDX-License-Identifier: MIT
// The port forwarder's reading of a client's first packet, over arbitrary
// bytes: a whole CONNECT is read the same whatever follows it, every
// shorter prefix is still coming, and nothing outside the limit is read.
#include "device/ConnectPacket.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t limit = 4096;
    const ConnectScan scan = scanConnect(data, size, limit);
    if (scan.status != ConnectScan::Status::Complete) {
        if (connectAllowed(scan, {})) std::abort();
        return 0;
    }
    if (scan.size == 0 || scan.size > size || scan.size > limit) std::abort();
    const ConnectScan exact = scanConnect(data, scan.size, limit);
    if (exact.status != ConnectScan::Status::Complete || exact.size != scan.size || exact.clientId != scan.clientId ||
        exact.userName != scan.userName)
        std::abort();
    for (size_t n = 0; n < scan.size; ++n)
        if (scanConnect(data, n, limit).status != ConnectScan::Status::Incomplete) std::abort();
    // The rule itself: a protected id passes only under its own name.
    const std::set<std::string> ids = {scan.clientId};
    if (connectAllowed(scan, ids) != (scan.userName == scan.clientId)) std::abort();
    if (!connectAllowed(scan, {})) std::abort();
    return 0;
}
