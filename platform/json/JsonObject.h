// SPDX-License-Identifier: MIT
// A minimal JSON object: named unsigned numbers, rendered as one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class JsonObject {
public:
    JsonObject() = default;
    virtual ~JsonObject() = default;

    // Adds a member, or, for a key already present, replaces its value when
    // replace is true and keeps it when false. Returns the value the member
    // holds afterwards.
    uint32_t InsertValue(const char* key, uint32_t value, bool replace);

    // Renders the object into buffer as NUL-terminated JSON, members in the
    // order they were first inserted. False when it does not fit; buffer
    // then holds an empty text (when size is at least 1).
    bool ToJsonString(char* buffer, size_t size) const;

private:
    std::vector<std::pair<std::string, uint32_t>> members;
};
