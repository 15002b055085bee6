// SPDX-License-Identifier: MIT
#include "platform/json/JsonObject.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(JsonObject, EscapesKeysKeepsOrReplacesAndRefusesSmallBuffers) {
    JsonObject object;
    EXPECT_EQ(object.InsertValue("a\"b\\c\n", 1, false), 1u);
    EXPECT_EQ(object.InsertValue("n", 2, false), 2u);
    EXPECT_EQ(object.InsertValue("n", 3, false), 2u);  // kept
    EXPECT_EQ(object.InsertValue("n", 4, true), 4u);   // replaced
    char text[64];
    ASSERT_TRUE(object.ToJsonString(text, sizeof text));
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["a\"b\\c\n"], 1);
    EXPECT_EQ(json["n"], 4);
    char small[8] = "xxxxxxx";
    EXPECT_FALSE(object.ToJsonString(small, sizeof small));
    EXPECT_STREQ(small, "");
    JsonObject empty;
    ASSERT_TRUE(empty.ToJsonString(small, sizeof small));
    EXPECT_STREQ(small, "{}");
}

}  // namespace
