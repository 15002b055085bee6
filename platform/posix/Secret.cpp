// SPDX-License-Identifier: MIT
#include "platform/posix/Secret.h"

#include <cstring>

void wipeSecret(void* bytes, size_t size) noexcept {
    // A null pointer or zero size is a no-op, so callers need no check.
    if (bytes != nullptr && size != 0) ::explicit_bzero(bytes, size);
}

void wipeSecret(std::string& text) noexcept {
    if (!text.empty()) wipeSecret(&text[0], text.size());
}
