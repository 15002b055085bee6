// SPDX-License-Identifier: MIT
#include "platform/json/JsonObject.h"
#include "platform/json/JsonString.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// InsertValue() returns the value the object holds for the key after the call, so the result alone
// shows whether the old one was kept or replaced.
TEST(JsonObject, EscapesKeysKeepsOrReplacesAndRefusesSmallBuffers) {
    JsonObject object;
    EXPECT_EQ(object.InsertValue("a\"b\\c\n", 1, false), 1u);
    EXPECT_EQ(object.InsertValue("n", 2, false), 2u);
    EXPECT_EQ(object.InsertValue("n", 3, false), 2u);  // kept
    EXPECT_EQ(object.InsertValue("n", 4, true), 4u);   // replaced
    char text[64];
    ASSERT_TRUE(object.ToJsonString(text, sizeof text));
    // Reading the text back with another parser checks the escaping of the quote, the backslash
    // and the newline without fixing the order of the keys.
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["a\"b\\c\n"], 1);
    EXPECT_EQ(json["n"], 4);
    // Filled beforehand, so that the empty string expected below can only come from the refused
    // call.
    char small[8] = "xxxxxxx";
    EXPECT_FALSE(object.ToJsonString(small, sizeof small));
    EXPECT_STREQ(small, "");
    JsonObject empty;
    // "{}" and its end need three bytes, so the buffer that was too small above is enough here.
    ASSERT_TRUE(empty.ToJsonString(small, sizeof small));
    EXPECT_STREQ(small, "{}");
}

// Any bytes give a literal that a strict parser takes (nlohmann refuses
// invalid UTF-8): well-formed UTF-8 kept as it is, every other byte one
// U+FFFD.
TEST(JsonString, IsValidUtf8WhateverTheBytes) {
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        const char* what;
        // Strings rather than pointers, since the row with a NUL byte needs its length given.
        std::string bytes, decoded;
    } cases[] = {
        {"ascii and escapes", "a\"b\\c\n\x01\x7f", "a\"b\\c\n\x01\x7f"},
        {"two, three and four bytes", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"the highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"lone continuation bytes", "\x80x\xbf", fffd + "x" + fffd},
        {"bytes never in UTF-8", "\xc0\xc1\xf5\xff", fffd + fffd + fffd + fffd},
        {"an overlong slash", "\xc0\xaf", fffd + fffd},
        {"an overlong three-byte form", "\xe0\x80\xaf", fffd + fffd + fffd},
        {"a surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a sequence cut by the end", "ab\xe2\x82", "ab" + fffd + fffd},
        {"a sequence cut by another character", "\xe2\x82z", fffd + fffd + "z"},
        {"a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string literal = jsonString(c.bytes);
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(literal)) << literal;
        // Compared after decoding, so jsonString() is free in how it escapes. The cut sequence e2
        // 82 before "z" must give two U+FFFD, one for each byte, and keep the "z".
        EXPECT_EQ(parsed.get<std::string>(), c.decoded);
    }
}

}  // namespace
