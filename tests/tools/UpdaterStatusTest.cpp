// SPDX-License-Identifier: MIT
// updater-status as an operator runs it: partitions as files named by a
// command line file, the report read back as JSON and as text.
#include "tests/support/Testing.h"
#include "tools/ImageBuilder.h"
#include "update/ImageHeader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using testing_support::programOfTheBuild;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const std::string kTool = programOfTheBuild(UPDATER_STATUS_TOOL);

enum class Damage { None, FlippedPayloadByte, Truncated, Missing, Erased };

struct Partition {
    std::string version;
    uint32_t bootSequence;
    Damage damage = Damage::None;
};

// Writes the partition file: a built image with its boot sequence set the
// way the daemon sets it after the burn (inside the checksum's hole).
void makePartition(const std::string& path, const Partition& p, uint64_t seed) {
    if (p.damage == Damage::Missing) return;
    if (p.damage == Damage::Erased) {
        writeFile(path, std::vector<uint8_t>(kImageSize, 0xFF));
        return;
    }
    ImageRecipe recipe;
    ASSERT_TRUE(parseVersion(p.version, recipe.versionMajor, recipe.versionMinor, recipe.versionPatch));
    recipe.seed = seed;
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(buildImage(recipe, image, error)) << error;
    writeLe32(image.data() + 40, p.bootSequence);
    if (p.damage == Damage::FlippedPayloadByte) image[kImageSize / 2] ^= 0x10;
    if (p.damage == Damage::Truncated) image.resize(kImageSize - 1);
    writeFile(path, image);
}

struct StatusCase {
    const char* name;
    Partition running;
    Partition fallback;
    const char* nextBoot;  // nullptr: none
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class UpdaterStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(UpdaterStatus, ReportsBothPartitionsAndTheNextBoot) {
    const StatusCase& c = GetParam();
    TempDir dir;
    makePartition(dir.file("a"), c.running, 1);
    makePartition(dir.file("b"), c.fallback, 2);
    writeFile(dir.file("cmdline"), "console=ttyS0 header=" + dir.file("a") + " root=/dev/vda1 fallback=" +
                                       dir.file("b") + " quiet\n");

    const RunResult r = run(kTool + " --json --cmdline " + dir.file("cmdline"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto report = nlohmann::json::parse(r.output);
    const std::pair<const char*, const Partition*> slots[] = {{"running", &c.running}, {"fallback", &c.fallback}};
    for (const auto& [role, p] : slots) {
        SCOPED_TRACE(role);
        const auto& s = report.at(role);
        EXPECT_EQ(s.at("path"), dir.file(std::string(role) == "running" ? "a" : "b"));
        const bool whole = p->damage == Damage::None || p->damage == Damage::FlippedPayloadByte ||
                           p->damage == Damage::Erased;
        EXPECT_EQ(s.at("readable"), whole);
        EXPECT_EQ(s.at("checksumOk"), p->damage == Damage::None);
        if (p->damage == Damage::Missing) {
            EXPECT_TRUE(s.at("version").is_null());
            EXPECT_TRUE(s.at("bootSequence").is_null());
            EXPECT_EQ(s.at("problem"), "No such file or directory");
        } else if (p->damage != Damage::Erased) {
            EXPECT_EQ(s.at("version"), p->version);
            EXPECT_EQ(s.at("bootSequence"), p->bootSequence);
        }
    }
    if (c.nextBoot == nullptr)
        EXPECT_TRUE(report.at("nextBoot").is_null());
    else
        EXPECT_EQ(report.at("nextBoot"), c.nextBoot);

    const RunResult text = run(kTool + " --cmdline " + dir.file("cmdline"));
    ASSERT_EQ(text.exitCode, 0) << text.output;
    const std::string expected =
        c.nextBoot == nullptr
            ? "next boot: none (no image whose checksum verifies)\n"
            : "next boot: " + std::string(c.nextBoot) + " (" +
                  dir.file(std::string(c.nextBoot) == "running" ? "a" : "b") + ")\n";
    EXPECT_NE(text.output.find(expected), std::string::npos) << text.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterStatus,
    ::testing::Values(
        StatusCase{"JustInstalled", {"1.05.3", 41}, {"1.06.0", 42}, "fallback"},
        StatusCase{"AlreadyBootedTheNewer", {"1.06.0", 42}, {"1.05.3", 41}, "running"},
        StatusCase{"EqualSequencesKeepTheRunning", {"1.05.3", 7}, {"1.06.0", 7}, "running"},
        StatusCase{"SequenceWrapsAfterAllOnes", {"1.05.3", 0xFFFFFFFFu}, {"1.06.0", 0}, "fallback"},
        StatusCase{"WrappedRunningStaysAhead", {"1.06.0", 0}, {"1.05.3", 0xFFFFFFFFu}, "running"},
        StatusCase{"NewerButCorruptFallback", {"1.05.3", 41}, {"1.06.0", 42, Damage::FlippedPayloadByte}, "running"},
        StatusCase{"ShortFallback", {"1.05.3", 41}, {"1.06.0", 42, Damage::Truncated}, "running"},
        StatusCase{"MissingFallback", {"1.05.3", 41}, {"1.06.0", 42, Damage::Missing}, "running"},
        StatusCase{"ErasedFallback", {"1.05.3", 41}, {"", 0, Damage::Erased}, "running"},
        StatusCase{"CorruptRunningOlderFallback", {"1.06.0", 42, Damage::FlippedPayloadByte}, {"1.05.3", 41},
                   "fallback"},
        StatusCase{"NothingVerifies", {"1.06.0", 42, Damage::FlippedPayloadByte},
                   {"1.05.3", 41, Damage::Truncated}, nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(UpdaterStatusCli, TheTextReportShowsVersionSequenceAndChecksum) {
    TempDir dir;
    makePartition(dir.file("a"), {"1.05.3", 41}, 1);
    makePartition(dir.file("b"), {"1.06.0", 42, Damage::FlippedPayloadByte}, 2);
    writeFile(dir.file("cmdline"), "header=" + dir.file("a") + " fallback=" + dir.file("b") + "\n");
    const RunResult r = run(kTool + " --cmdline " + dir.file("cmdline"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "running   " + dir.file("a") + "\n          version 1.05.3, boot sequence 41, checksum ok\n" +
                            "fallback  " + dir.file("b") +
                            "\n          version 1.06.0, boot sequence 42, checksum MISMATCH\n" +
                            "next boot: running (" + dir.file("a") + ")\n");
}

TEST(UpdaterStatusCli, ACommandLineWithoutEitherPartitionOrABadOptionFails) {
    TempDir dir;
    writeFile(dir.file("cmdline"), "console=ttyS0 xheader=/dev/null fallbacks=/dev/null\n");
    const RunResult none = run(kTool + " --cmdline " + dir.file("cmdline"));
    EXPECT_EQ(none.exitCode, 1) << none.output;
    EXPECT_NE(none.output.find("names neither"), std::string::npos) << none.output;
    EXPECT_EQ(run(kTool + " --cmdline " + dir.file("absent")).exitCode, 1);
    EXPECT_EQ(run(kTool + " --jsn").exitCode, 2);
    EXPECT_EQ(run(kTool + " --cmdline").exitCode, 2);
}

TEST(UpdaterStatusCli, OnlyOnePartitionNamedIsShownAndTheOtherIsNull) {
    TempDir dir;
    makePartition(dir.file("a"), {"1.05.3", 41}, 1);
    writeFile(dir.file("cmdline"), "header=" + dir.file("a") + "\n");
    const RunResult r = run(kTool + " --json --cmdline " + dir.file("cmdline"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto report = nlohmann::json::parse(r.output);
    EXPECT_TRUE(report.at("fallback").is_null());
    EXPECT_EQ(report.at("running").at("checksumOk"), true);
    EXPECT_EQ(report.at("nextBoot"), "running");
}

}  // namespace
