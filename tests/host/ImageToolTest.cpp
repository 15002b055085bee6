// SPDX-License-Identifier: MIT
#include "hostlib/ImageBuilder.h"
#include "tests/support/Testing.h"
#include "update/ImageHeader.h"

#include <gtest/gtest.h>

#include <dirent.h>

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::run;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const std::string kTool = testing_support::programOfTheBuild(UPDATER_IMAGE_TOOL);

size_t entriesIn(const std::string& path) {
    size_t count = 0;
    DIR* d = ::opendir(path.c_str());
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++count;
    ::closedir(d);
    return count;
}

TEST(ImageTool, BuildsAWellFormedImageThatInfoShows) {
    TempDir dir;
    const std::string image = dir.file("fw.img");
    const auto built = run(kTool + " build -o " + image + " --set settings=3 --set vLan=0x10");
    ASSERT_EQ(built.exitCode, 0) << built.output;
    const auto bytes = readFile(image);
    ASSERT_EQ(bytes.size(), kImageSize);
    const ImageHeader h = ImageHeader::fromBytes(bytes.data());
    EXPECT_TRUE(isAcceptableBlock0(h));
    EXPECT_EQ(h.imageCrc64, imageChecksum(bytes.data(), bytes.size()));
    EXPECT_EQ(h.settings, 3u);
    EXPECT_EQ(h.vLan, 16u);
    EXPECT_EQ(h.networkSettings, 0u);

    const auto shown = run(kTool + " info " + image);
    EXPECT_EQ(shown.exitCode, 0) << shown.output;
    for (const char* expected : {"version:       1.05.3", "checksum:      ok", "block 0:       accepted",
                                 "  settings             3 (0x00000003)", "image:         well-formed"})
        EXPECT_NE(shown.output.find(expected), std::string::npos) << expected << "\n" << shown.output;
}

// The payload generator is part of the tool's contract: the same seed must
// give the same image on every machine, so its checksum is pinned here.
TEST(ImageTool, TheSameSeedGivesTheSameImageEverywhere) {
    // SplitMix64's published first output for seed 0.
    EXPECT_EQ(PayloadGenerator(0).next(), 0xE220A8397B1DCDAFull);

    ImageRecipe recipe;
    recipe.seed = 1;
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(buildImage(recipe, image, error));
    EXPECT_EQ(ImageHeader::fromBytes(image.data()).imageCrc64, 0xE3A2A2F18167F652ull);

    TempDir dir;
    ASSERT_EQ(run(kTool + " build -o " + dir.file("a") + " --seed 1").exitCode, 0);
    EXPECT_EQ(readFile(dir.file("a")), image);
    ASSERT_EQ(run(kTool + " build -o " + dir.file("b") + " --seed 2 --version 3.14.15").exitCode, 0);
    const auto other = readFile(dir.file("b"));
    EXPECT_NE(other, image);
    EXPECT_NE(run(kTool + " info " + dir.file("b")).output.find("version:       3.14.15"), std::string::npos);
}

TEST(ImageTool, PayloadFileFollowsTheHeaderPaddedWithErasedBytes) {
    TempDir dir;
    writeFile(dir.file("payload"), std::string("firmware!"));
    ASSERT_EQ(run(kTool + " build -o " + dir.file("fw") + " --payload " + dir.file("payload")).exitCode, 0);
    const auto bytes = readFile(dir.file("fw"));
    EXPECT_EQ(std::string(bytes.begin() + 116, bytes.begin() + 125), "firmware!");
    EXPECT_EQ(bytes[125], 0xFF);
    EXPECT_EQ(bytes.back(), 0xFF);
}

TEST(ImageTool, InfoFlagsImagesThatAreNotWellFormed) {
    TempDir dir;
    ASSERT_EQ(run(kTool + " build -o " + dir.file("crc") + " --set imageCrc64=0x1234").exitCode, 0);
    auto shown = run(kTool + " info " + dir.file("crc"));
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.output.find("checksum:      MISMATCH (stored 0x0000000000001234"), std::string::npos)
        << shown.output;

    ASSERT_EQ(run(kTool + " build -o " + dir.file("magic") + " --set magic=0x8EF094A6").exitCode, 0);
    shown = run(kTool + " info " + dir.file("magic"));
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.output.find("REJECTED"), std::string::npos);

    auto bytes = readFile(dir.file("magic"));
    bytes.resize(kBlockSize);
    writeFile(dir.file("short"), bytes);
    shown = run(kTool + " info " + dir.file("short"));
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.output.find("WRONG"), std::string::npos);

    EXPECT_EQ(run(kTool + " info " + dir.file("absent")).exitCode, 1);
}

// Numbers are decimal or 0x hex; a leading zero does not make octal.
TEST(ImageTool, SetTakesDecimalOrHexNeverOctal) {
    TempDir dir;
    const auto built = run(kTool + " build -o " + dir.file("fw") + " --set settings=010 --set route=0x010 --seed 010");
    ASSERT_EQ(built.exitCode, 0) << built.output;
    const auto bytes = readFile(dir.file("fw"));
    const ImageHeader h = ImageHeader::fromBytes(bytes.data());
    EXPECT_EQ(h.settings, 10u);
    EXPECT_EQ(h.route, 16u);
    ImageRecipe ten;
    ten.seed = 10;
    ten.fields = {{"settings", 10}, {"route", 16}};
    std::vector<uint8_t> expected;
    std::string error;
    ASSERT_TRUE(buildImage(ten, expected, error));
    EXPECT_EQ(bytes, expected);
}

// Bad usage names what is wrong and points to --help instead of printing it all.
TEST(ImageTool, BadUsageSaysWhatIsWrong) {
    const auto result = run(kTool + " build -o /dev/null --seed 0x1g");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.output,
              "updater-image: --seed takes a whole number from 0 to 18446744073709551615 (decimal or 0x hex), "
              "not '0x1g'\nsee updater-image --help\n");
}

TEST(ImageTool, BadArgumentsLeaveNoOutputFile) {
    TempDir dir;
    writeFile(dir.file("huge"), std::vector<uint8_t>(kImageSize, 1));
    const std::string out = " -o " + dir.file("out");
    struct Case {
        std::string args;
        int exitCode;
    } cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"build", 2},
        {"build" + out + " --version 1.5", 2},
        {"build" + out + " --version 1.x.3", 2},
        {"build" + out + " --set nosuchfield=1", 1},
        {"build" + out + " --set settings", 2},
        {"build" + out + " --set settings=0x100000000", 1},
        {"build" + out + " --seed -3", 2},
        {"build" + out + " --seed 0x", 2},
        {"build" + out + " --seed 12abc", 2},
        {"build" + out + " --release 13", 2},
        {"build" + out + " --variant c", 2},
        {"build" + out + " --frobnicate", 2},
        {"build" + out + " extra", 2},
        {"build" + out + " --set settings=", 2},
        {"build" + out + " --seed 1 --payload " + dir.file("huge"), 2},
        {"build" + out + " --payload " + dir.file("huge"), 1},
        {"build" + out + " --payload " + dir.file("absent"), 1},
        {"build -o " + dir.file("no/such/folder/out"), 1},
        {"info", 2},
    };
    for (const Case& c : cases) {
        const auto result = run(kTool + " " + c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args << "\n" << result.output;
        EXPECT_FALSE(result.output.empty()) << c.args;
    }
    EXPECT_FALSE(fileExists(dir.file("out")));
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // only "huge": no temporary files left either
}

}  // namespace
