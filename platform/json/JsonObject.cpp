// SPDX-License-Identifier: MIT
#include "platform/json/JsonObject.h"

#include <cstdio>
#include <cstring>

namespace {

void appendEscaped(std::string& out, const std::string& text) {
    out += '"';
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

}  // namespace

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
        appendEscaped(out, members[i].first);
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
