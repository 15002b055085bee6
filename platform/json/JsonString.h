// SPDX-License-Identifier: MIT
// JSON string literals from any bytes.
#pragma once

#include <string>

// Appends text to out as a JSON string literal, quotes included. Quotes,
// backslashes and control characters (and DEL) are escaped; each byte that
// is not part of a well-formed UTF-8 sequence is written as \ufffd (the
// replacement character), so that out stays valid UTF-8 JSON whatever
// bytes text holds, such as a path in another encoding.
void appendJsonString(std::string& out, const std::string& text);

// The same as a new string.
[[nodiscard]] std::string jsonString(const std::string& text);
