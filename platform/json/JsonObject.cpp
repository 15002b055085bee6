// SPDX-License-Identifier: MIT
#include "platform/json/JsonObject.h"

#include "platform/json/JsonString.h"

#include <cstring>

uint32_t JsonObject::InsertValue(const char* key, uint32_t value, bool replace) {
    const std::string name = key != nullptr ? key : "";
    for (auto& member : members) {
        if (member.first != name) continue;
        if (replace) member.second = value;
        return member.second;
    }
    members.emplace_back(name, value);
    return value;
}

bool JsonObject::ToJsonString(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return false;
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, members[i].first);
        out += ':';
        out += std::to_string(members[i].second);
    }
    out += '}';
    if (out.size() + 1 > size) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return true;
}
