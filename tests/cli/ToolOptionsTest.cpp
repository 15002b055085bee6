// SPDX-License-Identifier: MIT
#include "cli/ToolOptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// Pins how the tools read numbers from the command line and how they print them in hex.
// parseNumber() gives the value or nothing, parseNumberOption() adds the message for the user, and
// hex32() and hex64() print at a fixed width. The rows cover accepted spellings, both bounds of a
// range, values beyond 64 bits and stray characters before, in and after the digits.
TEST(NumberParser, DecimalOrHexNeverOctalWithinTheRange) {
    struct Case {
        const char* text;
        uint64_t low, high;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"0", 0, 10, 0},
        {"7", 0, 10, 7},
        {"010", 0, 100, 10},  // a leading zero is not octal
        {"0008", 0, 100, 8},
        {"0x10", 0, 100, 16},
        {"0X1f", 0, 100, 31},
        {"0xFF", 0, 255, 255},
        {"0x0", 0, 1, 0},
        {"18446744073709551615", 0, UINT64_MAX, UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", 0, UINT64_MAX, std::nullopt},  // overflows 64 bits
        {"0x10000000000000000", 0, UINT64_MAX, std::nullopt},
        {"226", 0, 226, 226},  // the bounds are included
        {"227", 0, 226, std::nullopt},
        {"0", 1, 65535, std::nullopt},
        {"65536", 1, 65535, std::nullopt},
        {"", 0, 10, std::nullopt},
        {"0x", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
        {"1x", 0, 10, std::nullopt},
        {"0x1g", 0, 100, std::nullopt},
        {"1e3", 0, 10000, std::nullopt},
        {"08", 0, 10, 8},
        {"0b1", 0, 10, std::nullopt},
        {"x10", 0, 100, std::nullopt},
    };
    // The quotes in the failure message make the rows for an empty text and for a leading or
    // trailing space readable.
    for (const Case& c : cases) EXPECT_EQ(parseNumber(c.text, c.low, c.high), c.expected) << '"' << c.text << '"';
    // Kept out of the table, whose failure message prints the text as a C string and so needs a
    // real one.
    EXPECT_EQ(parseNumber(nullptr, 0, 10), std::nullopt);
}

TEST(NumberParser, TheOptionErrorNamesTheOptionTheRangeAndTheText) {
    // The text comes back as it was typed, so the user can find it again on the command line.
    const NumberOption bad = parseNumberOption("--port", "99999", 1, 65535);
    EXPECT_FALSE(bad.value);
    EXPECT_EQ(bad.error, "--port takes a whole number from 1 to 65535 (decimal or 0x hex), not '99999'");
    const NumberOption good = parseNumberOption("--port", "0x75B", 1, 65535);
    // 0x75B is 7 * 256 + 5 * 16 + 11 = 1883. Of value and error just one is set: the refused text
    // has no value, the accepted one no error.
    EXPECT_EQ(good.value, std::optional<uint64_t>(1883));
    EXPECT_TRUE(good.error.empty());
}

// One hex format in every tool: 0x, upper-case digits, the value's width.
TEST(HexFormat, UpperCaseDigitsAsManyAsTheWidth) {
    EXPECT_EQ(hex32(0), "0x00000000");
    // The six digits of the value are filled up with zeros to eight.
    EXPECT_EQ(hex32(0xE30000), "0x00E30000");
    EXPECT_EQ(hex32(0xA694F08Eu), "0xA694F08E");
    EXPECT_EQ(hex32(UINT32_MAX), "0xFFFFFFFF");
    EXPECT_EQ(hex64(1), "0x0000000000000001");
    EXPECT_EQ(hex64(0xe3a2a2f18167f652ull), "0xE3A2A2F18167F652");
    EXPECT_EQ(hex64(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
}

}  // namespace
