// SPDX-License-Identifier: MIT
#include "tests/support/Testing.h"
#include "update/BootParams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

class CmdlineFixture : public ::testing::Test {
protected:
    void setCmdline(const std::string& content) { writeFile(path, content); }

    TempDir dir;
    std::string path = dir.file("cmdline");
    testing_support::ScopedValue<const char*> cmdlineAt{cmdlinePath, path.c_str()};
};

struct LookupCase {
    const char* name;
    std::string cmdline;
    const char* key;
    uint32_t capacity;
    bool found;
    const char* value;  // expected in out; "untouched" when not found
};

class Lookup : public CmdlineFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, FindsWholeParametersOnly) {
    const LookupCase& c = GetParam();
    setCmdline(c.cmdline);
    char out[512];
    std::strcpy(out, "untouched");
    ASSERT_LE(c.capacity, sizeof out);
    EXPECT_EQ(getCmdlineParam(c.key, out, c.capacity), c.found);
    EXPECT_STREQ(out, c.found ? c.value : "untouched");
}

const std::string kLong(300, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, Lookup,
    ::testing::Values(
        LookupCase{"MiddleParameter", "console=ttyS0 fallback=/dev/mtd5 quiet\n", "fallback=", 128, true, "/dev/mtd5"},
        LookupCase{"FirstParameter", "header=/dev/mtd4 quiet\n", "header=", 128, true, "/dev/mtd4"},
        // A device whose command line ends with the fallback must be able to update.
        LookupCase{"LastParameterBeforeNewline", "quiet fallback=/dev/mtd5\n", "fallback=", 128, true, "/dev/mtd5"},
        LookupCase{"LastParameterWithoutNewline", "quiet fallback=/dev/mtd5", "fallback=", 128, true, "/dev/mtd5"},
        LookupCase{"TabsSeparate", "quiet\tfallback=/dev/mtd5\theader=x\n", "fallback=", 128, true, "/dev/mtd5"},
        // A key inside a longer name or inside a value must not select a partition.
        LookupCase{"LongerNameIsNotTheKey", "xfallback=/dev/a fallback=/dev/b\n", "fallback=", 128, true, "/dev/b"},
        LookupCase{"OnlyLongerName", "xfallback=/dev/a quiet\n", "fallback=", 128, false, nullptr},
        LookupCase{"KeyInsideAValue", "root=fallback=/dev/a fallback=/dev/b\n", "fallback=", 128, true, "/dev/b"},
        LookupCase{"FirstOccurrenceCounts", "fallback=/dev/a fallback=/dev/b\n", "fallback=", 128, true, "/dev/a"},
        LookupCase{"Missing", "console=ttyS0 quiet\n", "fallback=", 128, false, nullptr},
        LookupCase{"EmptyValue", "fallback= quiet\n", "fallback=", 128, true, ""},
        LookupCase{"EmptyValueAtEnd", "quiet fallback=\n", "fallback=", 128, true, ""},
        LookupCase{"ValueFillsCapacity", "fallback=abcdefg x\n", "fallback=", 8, true, "abcdefg"},
        LookupCase{"ValueOneOverCapacity", "fallback=abcdefgh x\n", "fallback=", 8, false, nullptr},
        LookupCase{"CapacityOneTakesOnlyEmpty", "fallback= x\n", "fallback=", 1, true, ""},
        LookupCase{"OnlyTheFirstLine", "quiet\nfallback=/dev/b \n", "fallback=", 128, false, nullptr},
        LookupCase{"EmptyFile", "", "fallback=", 128, false, nullptr},
        LookupCase{"BeyondTheFirst2046Characters", std::string(2046, 'a') + " fallback=/dev/b \n", "fallback=", 128,
                   false, nullptr},
        // The line filled the buffer without its newline: the value may be cut.
        LookupCase{"ValueRunningIntoTheBufferEnd", std::string(2030, 'a') + " fallback=/dev/mtd5x\n", "fallback=",
                   128, false, nullptr},
        LookupCase{"ValueEndingBeforeTheBufferEnd", std::string(2020, 'a') + " fallback=/dev/b " + kLong + "\n",
                   "fallback=", 128, true, "/dev/b"},
        LookupCase{"NewlineAsTheBuffersLastCharacter", std::string(2026, 'a') + " fallback=/dev/mtd5\n",
                   "fallback=", 128, true, "/dev/mtd5"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CmdlineFixture, MissingFileIsNotFound) {
    cmdlinePath = "/nonexistent/cmdline";
    char out[16] = "untouched";
    EXPECT_FALSE(getCmdlineParam("fallback=", out, sizeof out));
    EXPECT_STREQ(out, "untouched");
}

// A file dated past 2038, more than a 32-bit time_t holds, is read as any
// other: with a 32-bit time_t, fstat fails on it with EOVERFLOW, and the
// command line of a device whose clock is past 2038 would not be read.
// touch (a program of its own) dates it, whatever this build's time_t.
TEST_F(CmdlineFixture, AFileDatedPast2038IsRead) {
    setCmdline("root=/dev/mmcblk0p2 fallback=/dev/mtd5\n");
    ASSERT_EQ(std::system(("touch -d @2190499200 '" + path + "'").c_str()), 0);  // 2039-06-01
    char out[16] = "untouched";
    EXPECT_TRUE(getCmdlineParam("fallback=", out, sizeof out));
    EXPECT_STREQ(out, "/dev/mtd5");
}

// Only a regular file is a command line, and none is waited for: a FIFO
// without a writer would hold the reader in its open. Each lookup runs in a
// child that a 60 s alarm ends, so that a hang fails the test.
TEST_F(CmdlineFixture, WhatIsNotARegularFileIsNotFoundWithoutBlocking) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {{path, "not a regular file"}, {dir.path(), "not a regular file"},
                 {dir.file("absent"), "No such file or directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cmdlinePath = c.path.c_str();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);
            char out[16] = "untouched";
            const char* why = nullptr;
            const int fd = openCmdline(&why);
            const bool refused = fd < 0 && why != nullptr && std::strcmp(why, c.why) == 0;
            const bool found = getCmdlineParam("fallback=", out, sizeof out);
            const bool asExpected = refused && !found && std::strcmp(out, "untouched") == 0;
            ::_exit(asExpected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

struct EqualCase {
    const char *a, *b;
    int32_t n;
    bool equal;
};

TEST(StringsEqual, ComparesLikeStrcmpAndStrncmp) {
    const EqualCase cases[] = {
        {nullptr, "x", -1, false}, {"x", nullptr, -1, false}, {nullptr, nullptr, -1, false},
        {nullptr, nullptr, 0, false}, {"abc", "abc", -1, true}, {"abc", "abd", -1, false},
        {"abc", "abcd", -1, false},  {"abc", "abd", 2, true},  {"abc", "xyz", 0, true},
        {"ab", "ab", 10, true},      {"ab", "abc", 3, false},  {"", "", -1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stringsEqual(c.a, c.b, c.n), c.equal)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)") << " n=" << c.n;
}

}  // namespace
