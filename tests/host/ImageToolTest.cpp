// SPDX-License-Identifier: MIT
#include "hostlib/ImageBuilder.h"
#include "tests/support/Testing.h"
#include "update/ImageHeader.h"

#include <cctype>
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

using testing_support::entriesIn;
using testing_support::fileExists;
using testing_support::LoopDevice;
using testing_support::PrivateMounts;
using testing_support::readFile;
using testing_support::run;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Arguments are glued straight onto this and the result is run by a shell, so it has to stand as a
// single command word.
const std::string kTool = testing_support::programOfTheBuild(UPDATER_IMAGE_TOOL);

// Standard error alone (standard output thrown away, or into a file).
testing_support::RunResult runForStderr(const std::string& commandLine, const std::string& stdoutTo = "/dev/null") {
    // The braces make one group of the command, so its standard output goes to stdoutTo while its
    // standard error still reaches run's capture; the semicolon before the closing brace is
    // required by the shell. In a chain such as "cd X && tool" the redirection binds to the last
    // command, so a relative stdoutTo would be resolved after the cd.
    return run("{ " + commandLine + " > " + stdoutTo + "; }");
}

std::string hex64(uint64_t value) {
    // "0x", 16 digits and the terminating null take 19 of these bytes. PRIX64 makes the digits
    // upper-case while the literal x in the format stays lower-case, which is the form the tool's
    // output is compared against.
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
    return text;
}

std::vector<uint8_t> imageOf(const ImageRecipe& recipe) {
    std::vector<uint8_t> image;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    // After a failed build the caller therefore still gets whatever buildImage left in the vector.
    EXPECT_TRUE(buildImage(recipe, image, error)) << error;
    return image;
}

TEST(ImageTool, BuildsAWellFormedImageThatInfoShows) {
    TempDir dir;
    const std::string image = dir.file("fw.img");
    const auto built = run(kTool + " build -o " + image + " --set settings=3 --set vLan=0x10");
    ASSERT_EQ(built.exitCode, 0) << built.output;
    const auto bytes = readFile(image);
    // Fatal on purpose: the header and checksum calls below read through bytes.data() and would
    // run past the end of a short file.
    ASSERT_EQ(bytes.size(), kImageSize);
    const ImageHeader h = ImageHeader::fromBytes(bytes.data());
    EXPECT_TRUE(isAcceptableBlock0(h));
    // The sum can be taken over the finished file, stored checksum and all, because imageChecksum
    // counts the 16 bytes from offset 32 as 0xFF; FuzzHeader.cpp holds it to that.
    EXPECT_EQ(h.imageCrc64, imageChecksum(bytes.data(), bytes.size()));
    EXPECT_EQ(h.settings, 3u);
    EXPECT_EQ(h.vLan, 16u);
    // A field that no --set names, as here, is expected to stay 0.
    EXPECT_EQ(h.networkSettings, 0u);

    // The texts are searched for one by one, so their order in the output is free but their column
    // spacing is not. The version's middle number is padded to two digits, so 1, 5 and 3 read as
    // 1.05.3.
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
    // The builds without a seed further down expect this same checksum, so a change to the
    // generator, the default header fields or the checksum breaks those tests together with this
    // one.
    EXPECT_EQ(ImageHeader::fromBytes(image.data()).imageCrc64, 0xE3A2A2F18167F652ull);

    TempDir dir;
    ASSERT_EQ(run(kTool + " build -o " + dir.file("a") + " --seed 1").exitCode, 0);
    // Comparing whole files ties the command line tool to the library call above: both must turn
    // seed 1 into the same bytes, not merely the same checksum.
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
    // The header takes 116 bytes, so the nine characters of the payload fill offsets 116 to 124.
    // Offset 125 is then the first byte of padding, and the last byte of the image shows that the
    // padding runs to the end.
    EXPECT_EQ(std::string(bytes.begin() + 116, bytes.begin() + 125), "firmware!");
    EXPECT_EQ(bytes[125], 0xFF);
    EXPECT_EQ(bytes.back(), 0xFF);
}

TEST(ImageTool, InfoFlagsImagesThatAreNotWellFormed) {
    TempDir dir;
    ASSERT_EQ(run(kTool + " build -o " + dir.file("crc") + " --set imageCrc64=0x1234 --malformed").exitCode, 0);
    auto shown = run(kTool + " info " + dir.file("crc"));
    EXPECT_EQ(shown.exitCode, 1);
    // The stored value is shown at full width, so 0x1234 appears with twelve leading zeros. The
    // computed value is left out of the expected text.
    EXPECT_NE(shown.output.find("checksum:      MISMATCH (stored 0x0000000000001234"), std::string::npos)
        << shown.output;

    ASSERT_EQ(run(kTool + " build -o " + dir.file("magic") + " --set magic=0x8EF094A6 --malformed").exitCode, 0);
    shown = run(kTool + " info " + dir.file("magic"));
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.output.find("REJECTED"), std::string::npos);

    // Cut down from the image with the wrong magic, so this file has two faults and the exit code
    // alone would not show that its size was noticed. The search for WRONG does that, since the
    // magic is reported as REJECTED.
    auto bytes = readFile(dir.file("magic"));
    bytes.resize(kBlockSize);
    writeFile(dir.file("short"), bytes);
    shown = run(kTool + " info " + dir.file("short"));
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.output.find("WRONG"), std::string::npos);

    // A file that cannot be opened gives 1, the same code as a malformed image; 2 is kept for a
    // wrong command line.
    EXPECT_EQ(run(kTool + " info " + dir.file("absent")).exitCode, 1);
}

// Numbers are decimal or 0x hex; a leading zero does not make octal.
TEST(ImageTool, SetTakesDecimalOrHexNeverOctal) {
    TempDir dir;
    // Read as octal, 010 would be 8; it must come out as 10, and 0x010 as 16.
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
    // The header checks above say nothing about the seed, which shows in the generated payload.
    // Equality with a recipe of seed 10 is what proves that --seed 010 was not taken as 8.
    EXPECT_EQ(bytes, expected);
}

// Bad usage names what is wrong and points to --help instead of printing it all.
TEST(ImageTool, BadUsageSaysWhatIsWrong) {
    const auto result = run(kTool + " build -o /dev/null --seed 0x1g");
    EXPECT_EQ(result.exitCode, 2);
    // The whole output is compared, so a usage text printed in full after the message would fail
    // here. The upper bound in the message is 2^64 - 1, the largest value of a 64-bit seed.
    EXPECT_EQ(result.output,
              "updater-image: --seed takes a whole number from 0 to 18446744073709551615 (decimal or 0x hex), "
              "not '0x1g'\nsee updater-image --help\n");
}

TEST(ImageTool, BadArgumentsLeaveNoOutputFile) {
    TempDir dir;
    // As long as a whole image, so it cannot fit behind the 116-byte header.
    writeFile(dir.file("huge"), std::vector<uint8_t>(kImageSize, 1));
    // The cases that name this path share it, so a single check after the loop covers them all.
    const std::string out = " -o " + dir.file("out");
    struct Case {
        std::string args;
        // 2 means the command line itself is wrong, 1 that it is sound but a file cannot be used.
        // The huge payload gives 1 by itself and 2 together with --seed, so the clash of options
        // is reported ahead of the file's size. The value 0x100000000 is 2^32, one more than a
        // 32-bit field can hold.
        int exitCode;
    } cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"build", 2},
        {"build" + out + " --version 1.5", 2},
        {"build" + out + " --version 1.x.3", 2},
        {"build" + out + " --set nosuchfield=1", 2},
        {"build" + out + " --set settings", 2},
        {"build" + out + " --set settings=0x100000000", 2},
        {"build" + out + " --set magic=0", 2},
        {"build" + out + " --set sizeWord2=0", 2},
        {"build" + out + " --set imageCrc64=1", 2},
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
        // A failure must also say something, whichever of the two codes it ends with.
        EXPECT_FALSE(result.output.empty()) << c.args;
    }
    EXPECT_FALSE(fileExists(dir.file("out")));
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // only "huge": no temporary files left either
}

// What info says of a file's size is the file's size, also past an image's.
TEST(ImageTool, InfoGivesTheFileSizeAsItIs) {
    TempDir dir;
    const std::vector<uint8_t> image = imageOf(ImageRecipe{});
    struct Case {
        size_t size;
        // A pipe has no size to ask for in advance, so for an overlong input the tool is expected
        // to say "more than" an image instead of an exact number.
        bool throughAPipe;
        std::string sizeLine;
        std::string checksumLine;  // the part after "checksum:      "
    } cases[] = {
        {kImageSize, false, "14876672 bytes (ok)", "ok (stored 0xE3A2A2F18167F652, computed 0xE3A2A2F18167F652)"},
        {kImageSize + 1, false, "14876673 bytes (WRONG: an image is 14876672)",
         "ok (stored 0xE3A2A2F18167F652, computed 0xE3A2A2F18167F652 over the first 14876672 bytes)"},
        {kImageSize + 3 * kBlockSize + 7, false, "15073287 bytes (WRONG: an image is 14876672)",
         "ok (stored 0xE3A2A2F18167F652, computed 0xE3A2A2F18167F652 over the first 14876672 bytes)"},
        {kImageSize - 1, false, "14876671 bytes (WRONG: an image is 14876672)", "MISMATCH (stored 0xE3A2A2F18167F652"},
        {kImageSize, true, "14876672 bytes (ok)", "ok (stored 0xE3A2A2F18167F652, computed 0xE3A2A2F18167F652)"},
        {kImageSize + 1, true, "more than 14876672 bytes (WRONG: an image is 14876672)",
         "ok (stored 0xE3A2A2F18167F652, computed 0xE3A2A2F18167F652 over the first 14876672 bytes)"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = image;
        // Grows the copy with 0x5A bytes or, for kImageSize - 1, cuts off its last byte. With a
        // block of 65536 bytes the third case is 14876672 + 196608 + 7 = 15073287.
        bytes.resize(c.size, 0x5A);
        writeFile(dir.file("fw"), bytes);
        // The status of a pipeline is that of its last command, so the exit code checked below is
        // the tool's and not that of cat.
        const auto shown = run(c.throughAPipe ? "cat " + dir.file("fw") + " | " + kTool + " info /dev/stdin"
                                              : kTool + " info " + dir.file("fw"));
        const std::string what = std::to_string(c.size) + (c.throughAPipe ? " bytes through a pipe" : " bytes");
        // Extra bytes leave the checksum "ok", since it covers the first 14876672 bytes, yet the
        // file as a whole still has to fail.
        EXPECT_EQ(shown.exitCode, c.size == kImageSize ? 0 : 1) << what << "\n" << shown.output;
        EXPECT_NE(shown.output.find("\nsize:          " + c.sizeLine + "\n"), std::string::npos) << what << "\n"
                                                                                              << shown.output;
        // There is no closing newline in this search, unlike the one for the size: the expected
        // text of the shortened file stops after the stored value.
        EXPECT_NE(shown.output.find("\nchecksum:      " + c.checksumLine), std::string::npos) << what << "\n"
                                                                                            << shown.output;
    }
}

// An image the device refuses is built only on request, and then with a
// word on standard error of what is wrong with it.
TEST(ImageTool, BuildsAMalformedImageOnlyWhenAskedTo) {
    TempDir dir;
    struct Case {
        std::string set;
        // Used twice below, inside the refusal and inside the notice given with --malformed, so
        // both must word the fault identically.
        std::string fault;
    } cases[] = {
        {"magic=0", "its magic is 0x00000000, not 0xA694F08E"},
        {"magic=0x8EF094A6", "its magic is 0x8EF094A6, not 0xA694F08E"},
        {"sizeWord1=0xFFFF",
         "its size words 0x0000FFFF and 0x00E30000 are not both within 0x00010000..0x08000000"},
        {"sizeWord2=0x8000001",
         "its size words 0x00E30000 and 0x08000001 are not both within 0x00010000..0x08000000"},
        {"imageCrc64=1", "its stored checksum 0x0000000000000001 is not the content's 0xE3A2A2F18167F652"},
    };
    const std::string image = dir.file("fw");
    for (const Case& c : cases) {
        const auto refused = run(kTool + " build -o " + image + " --set " + c.set);
        EXPECT_EQ(refused.exitCode, 2) << c.set << "\n" << refused.output;
        EXPECT_EQ(refused.output, "updater-image: the device would refuse this image: " + c.fault +
                                      "; nothing written (--malformed builds it)\nsee updater-image --help\n");
        // Holds for this round alone because the image built with --malformed is unlinked at the
        // end of the previous one.
        EXPECT_FALSE(fileExists(image)) << c.set;

        // With -o FILE the line that reports what was written goes to standard output, so it is
        // dropped here and the notice must be all that is left.
        const auto built = runForStderr(kTool + " build -o " + image + " --set " + c.set + " --malformed");
        EXPECT_EQ(built.exitCode, 0) << c.set << "\n" << built.output;
        EXPECT_EQ(built.output, "updater-image: building a malformed image (--malformed): " + c.fault + "\n");
        EXPECT_EQ(run(kTool + " info " + image).exitCode, 1) << c.set;
        ::unlink(image.c_str());
    }
    // Words the device accepts need no flag, and the flag asks for nothing
    // when there is nothing wrong.
    for (const std::string set : {"imageCrc64=0xE3A2A2F18167F652", "sizeWord1=0x10000", "sizeWord2=0x8000000"}) {
        // The two size words sit on the ends of the accepted range, which belong to it: 0x10000
        // and 0x8000000 pass where 0xFFFF and 0x8000001 were refused above. The checksum is the
        // one the default image has anyway, so naming it by hand changes nothing.
        const auto built = runForStderr(kTool + " build -o " + image + " --set " + set);
        EXPECT_EQ(built.exitCode, 0) << set << "\n" << built.output;
        EXPECT_EQ(built.output, "") << set;
        // Changing a size word changes the content, so a result of 0 also shows that the stored
        // checksum was computed after --set was applied.
        EXPECT_EQ(run(kTool + " info " + image).exitCode, 0) << set;
    }
    const auto quiet = runForStderr(kTool + " build -o " + image + " --malformed");
    EXPECT_EQ(quiet.exitCode, 0) << quiet.output;
    EXPECT_EQ(quiet.output, "");
}

// "-o -" is standard output, and what was written is said on standard error.
TEST(ImageTool, DashWritesTheImageToStandardOutput) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.seed = 3;
    const std::vector<uint8_t> expected = imageOf(recipe);
    // Run from inside the temporary folder, so that a tool taking "-" for a file name would leave
    // that file where the count below finds it.
    const auto built = runForStderr("cd " + dir.path() + " && " + kTool + " build -o - --seed 3", dir.file("out"));
    EXPECT_EQ(built.exitCode, 0) << built.output;
    EXPECT_EQ(built.output, "wrote standard output: 14876672 bytes, version 1.05.3, imageCrc64 " +
                                hex64(ImageHeader::fromBytes(expected.data()).imageCrc64) + "\n");
    EXPECT_EQ(readFile(dir.file("out")), expected);
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // "out", and no file named "-"

    // Through a pipe, as a script uses it.
    const auto piped = run(kTool + " build -o - --seed 3 2>/dev/null | cmp - " + dir.file("out"));
    // This status comes from cmp, which gives 0 when both inputs have the same bytes and the same
    // length, so a truncated stream fails as well.
    EXPECT_EQ(piped.exitCode, 0) << piped.output;
}

// An image is no text for a terminal.
TEST(ImageTool, DashRefusesAStandardOutputThatIsATerminal) {
    // The master side of a pseudo-terminal. O_NOCTTY keeps it from becoming this process's
    // controlling terminal, and O_CLOEXEC keeps the tool from inheriting it.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // Granting and unlocking have to come before the other side of the terminal is opened.
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    // Copied into a string at once, because ptsname returns a buffer that a later call may
    // overwrite.
    const std::string screen = ::ptsname(terminal);
    // Held open, so that the terminal does not hang up when the tool ends.
    const int held = ::open(screen.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    TempDir dir;
    // A watchdog, should it write all the same into a terminal nobody reads.
    const auto refused = runForStderr("cd " + dir.path() + " && timeout 120 " + kTool + " build -o -", screen);
    // timeout ends with 124 when it has to stop a command, so 2 is the tool's own refusal and not
    // the watchdog.
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_EQ(refused.output,
              "updater-image: -o - writes the image to standard output, which is a terminal: redirect it or give "
              "-o FILE\nsee updater-image --help\n");
    // The tool has ended by now, so anything it wrote would already be readable here and no
    // waiting is needed. poll also reports a hang-up that was not asked for, which would make it
    // return 1; the descriptor held open on the other side prevents that.
    pollfd fd{terminal, POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 0) << "something was written to the terminal";
    EXPECT_EQ(entriesIn(dir.path()), 0u);
    ::close(held);
    ::close(terminal);
}

// Every tool writes hex one way: 0x, upper-case digits, the field's width.
TEST(ImageTool, WritesHexOneWay) {
    TempDir dir;
    ImageRecipe recipe;
    // The digits are lower-case here and on the command line below, so upper-case ones in the
    // output come from the tool's formatting and are not an echo of its arguments.
    recipe.fields = {{"vLan", 0x1a}, {"word0", 0xabcdef}};
    const std::string checksum = hex64(ImageHeader::fromBytes(imageOf(recipe).data()).imageCrc64);
    const auto built = run(kTool + " build -o " + dir.file("fw") + " --set vLan=0x1a --set word0=0xabcdef");
    ASSERT_EQ(built.exitCode, 0) << built.output;
    EXPECT_EQ(built.output, "wrote " + dir.file("fw") + ": 14876672 bytes, version 1.05.3, imageCrc64 " + checksum +
                                "\n");
    const auto shown = run(kTool + " info " + dir.file("fw"));
    ASSERT_EQ(shown.exitCode, 0) << shown.output;
    // The newlines at both ends tie each text to a complete line. 0x1a has to appear as 26 and,
    // padded to the eight digits of a 32-bit field, as 0x0000001A.
    for (const std::string& expected : std::vector<std::string>{
             "\nchecksum:      ok (stored " + checksum + ", computed " + checksum + ")\n",
          "\n  imageCrc64           " + checksum + "\n", "\n  vLan                 26 (0x0000001A)\n",
          "\n  word0                11259375 (0x00ABCDEF)\n", "\n  magic                2794778766 (0xA694F08E)\n",
          "\n  sizeWord1            14876672 (0x00E30000)\n"})
        EXPECT_NE(shown.output.find(expected), std::string::npos) << expected << "\n" << shown.output;
    // Every hexadecimal number shown: 8 or 16 upper-case digits after "0x".
    // The file's path is not a number: its folder's random name may hold a
    // "0x" of its own.
    std::string text = shown.output;
    // After an erase the search goes on from the same position, where the following text has moved
    // up, so paths that stand next to each other are found too.
    for (size_t at = text.find(dir.path()); at != std::string::npos; at = text.find(dir.path(), at))
        text.erase(at, dir.path().size());
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
        // The run takes in letters beyond F, so a malformed number is judged as a whole instead of
        // being cut off at its first wrong character. In "0x0000001A)" it stops at the bracket and
        // leaves eight digits.
        size_t end = at + 2;
        while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
        const std::string digits = text.substr(at + 2, end - at - 2);
        EXPECT_TRUE(digits.size() == 8 || digits.size() == 16) << text.substr(at, end - at);
        EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text.substr(at, end - at);
    }
}

// -o a block device that another device reads without claiming it (which
// O_EXCL would refuse): a loop device bound over it, over a partition of
// it, or over the disk it is a partition of, mounted or merely bound. It
// is refused, naming the reader, and nothing is written; a loop device
// over another partition of the same disk changes nothing.
struct StackedCase {
    // Becomes the last part of the test's name, so it must be unique in the list and consist of
    // characters GoogleTest accepts there.
    const char* name;
    const char* target;  // "disk", "p1" or "p2"
    const char* reader;  // what the other loop device is bound over
    bool mounted;        // with a file system on the reader, mounted
    const char* refusal;  // READER for the reader's name, DISK for the disk's; null: written
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it, it would dump the bytes of the struct, which are mostly pointers.
void PrintTo(const StackedCase& c, std::ostream* os) { *os << c.name; }

class ImageToolStacked : public ::testing::TestWithParam<StackedCase> {};

TEST_P(ImageToolStacked, RefusesADeviceThatABoundLoopDeviceReads) {
    const StackedCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    PrivateMounts mounts;
    ASSERT_TRUE(mounts.available());
    TempDir dir;
    // A disk of two partitions of 16 MiB each, from sector 2048 and 34816.
    LoopDevice disk(dir.file("disk"), 40u << 20, "--partscan");
    ASSERT_TRUE(disk.available()) << "no free loop device";
    // 32768 sectors of 512 bytes are 16777216 bytes, so an image of 14876672 fits into either
    // partition. The second one ends at sector 67584, which is 33 MiB into the disk of 40.
    const auto table = run("printf 'start=2048,size=32768\\nstart=34816,size=32768\\n' | sfdisk -q " + disk.path() +
                           " && partx -a " + disk.path());
    ASSERT_EQ(table.exitCode, 0) << table.output;
    const auto path = [&](const std::string& part) { return part == "disk" ? disk.path() : disk.path() + part; };
    // The partitions' device nodes may turn up some time after partx returns, and the steps below
    // open them by path.
    ASSERT_TRUE(testing_support::waitFor([&] { return fileExists(path("p1")) && fileExists(path("p2")); },
                                         std::chrono::seconds(60)));
    // Declared after disk, and therefore destroyed before the device it is bound over.
    LoopDevice reader(LoopDevice::Existing{}, path(c.reader));
    ASSERT_TRUE(reader.available()) << "no free loop device";
    if (c.mounted) {
        // Made whole with its file, and mounted read-only: nothing but the
        // write under test changes the device's bytes.
        ASSERT_EQ(run("mkdir " + dir.file("mnt") + " " + dir.file("content")).exitCode, 0);
        writeFile(dir.file("content/data"), std::string("the reader's file system"));
        // -d fills the new file system from a folder, so it never has to be mounted writable. The
        // two lazy options set to 0 make mkfs write the inode tables and the journal now, where
        // the kernel could otherwise finish the tables in the background after mounting.
        const auto made = run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 -d " + dir.file("content") +
                              " " + reader.path());
        ASSERT_EQ(made.exitCode, 0) << made.output;
        std::string error;
        // noload skips the journal, which a read-only mount may otherwise replay and so write to
        // the device.
        ASSERT_TRUE(mounts.mount("mount -o ro,noload " + reader.path() + " " + dir.file("mnt"), dir.file("mnt"), error))
            << error;
        // The text written above is 24 characters long; reading it back shows that the mount
        // really serves this file system.
        ASSERT_EQ(readFile(dir.file("mnt/data")).size(), 24u);
    }
    const std::string target = path(c.target);
    // Covers the bytes an image would occupy from the start of the target, so a partial write
    // shows up as well as a complete one.
    const auto sum = [&] { return run("head -c 14876672 " + target + " | sha256sum").output; };
    const std::string before = sum();

    const auto built = runForStderr(kTool + " build -o " + target);
    // The reader is on the other partition here, so the build must go through, and a changed sum
    // shows that it really wrote.
    if (c.refusal == nullptr) {
        EXPECT_EQ(built.exitCode, 0) << built.output;
        EXPECT_NE(sum(), before);
        return;
    }
    // The loop devices' numbers are known only at run time, so the placeholders are filled in
    // here, with substr(5) dropping "/dev/". With /dev/loop7 over the second partition of
    // /dev/loop6, the text becomes "loop7 reads from loop6p2, a partition of it".
    std::string users = c.refusal;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"READER", reader.path().substr(5)},
                                   {"DISK", disk.path().substr(5)}})
        if (const size_t at = users.find(from); at != std::string::npos) users.replace(at, from.size(), to);
    // A busy device is no mistake in the arguments, hence 1 and not 2.
    EXPECT_EQ(built.exitCode, 1) << built.output;
    EXPECT_EQ(built.output, "updater-image: the block device " + target + " is in use: " + users +
                                "; nothing written\n");
    EXPECT_EQ(sum(), before);
    if (c.mounted) {
        // Unmounted first, so that e2fsck looks at a device no longer in use. -f forces a full
        // check even if the file system is marked clean, and -n keeps the check from changing
        // anything.
        EXPECT_EQ(run("umount " + dir.file("mnt")).exitCode, 0);
        const auto checked = run("e2fsck -f -n " + reader.path());
        EXPECT_EQ(checked.exitCode, 0) << checked.output;
    }
}

// The last function names the tests after their cases, so a failure reads as BoundOverIt or
// OverItsDisk instead of a bare index.
INSTANTIATE_TEST_SUITE_P(
    Readers, ImageToolStacked,
    ::testing::Values(
        StackedCase{"BoundOverIt", "p1", "p1", false, "READER reads from it"},
        StackedCase{"MountedOverIt", "p1", "p1", true, "READER reads from it"},
        StackedCase{"OverTheDisk", "disk", "disk", false, "READER reads from it"},
        StackedCase{"OverAPartitionOfIt", "disk", "p2", false, "READER reads from DISKp2, a partition of it"},
        StackedCase{"OverItsDisk", "p2", "disk", false, "READER reads from DISK, the disk it is a partition of"},
        StackedCase{"OverAnotherPartition", "p2", "p1", false, nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
