// SPDX-License-Identifier: MIT
// updater-status as an operator runs it: partitions as files named by a
// command line file, the report read back as JSON and as text.
#include "hostlib/ImageBuilder.h"
#include "platform/ipc/ReadinessMarker.h"
#include "tests/support/Testing.h"
#include "update/ImageHeader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::PrivateMounts;
using testing_support::programOfTheBuild;
using testing_support::readFile;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Every run has a watchdog: a tool that blocks on a FIFO fails the test
// (exit status 124) instead of stalling it. No run comes near it otherwise.
const std::string kTool = "timeout 120 " + programOfTheBuild(UPDATER_STATUS_TOOL);
// 16 × 1048576 = 16777216 bytes, larger than an image's 14876672. It is the size for partitions
// that hold a whole image and still have the wrong length.
constexpr uint64_t k16MiB = 16u << 20;

// A value must agree in several places: factsOf says what the report shows, makePartition produces
// the state, and pathOf has its own branch where the path itself is the trouble. A new value that
// makePartition does not name falls to its default and becomes a built, undamaged image.
enum class Damage {
    None,
    FlippedPayloadByte,
    Truncated,       // a byte short
    Oversized,       // the image, then zeros to 16 MiB
    BadMagic,        // the magic reversed, the checksum made anew: valid
    Erased,          // all 0xFF
    Blank,           // all 0x00
    TooShortForHeader,
    Missing,
    ThroughAFile,    // a path whose folder is a file
    NoPermission,    // mode 0000, read by a user other than root
    ReadError,       // open succeeds, the first read fails (EIO)
    Fifo,
    Directory,
};

// What the report must say of a partition with that damage.
struct Facts {
    // When false, the report must give size and checksumOk as null, add a problem, and print a
    // line on standard error.
    bool readable;
    // Compared whole with the JSON's problem. It is also joined into the expected error line for
    // readable partitions, so it has to be an empty string there and not a null pointer.
    const char* problem;  // when not readable
    uint64_t size;        // when readable
    // Three states, because a block 0 that was read and refused (0) differs from one too short to
    // judge (-1). A 100-byte file gives -1, an erased one of full size gives 0.
    int block0Ok;         // 1, 0, or -1 for null (no header read)
    // Independent of block0Ok: with a bad magic the version and boot sequence still appear,
    // although the image is refused.
    bool hasImage;        // version and boot sequence shown
    // Compared with the report just for readable partitions; for the others it still feeds the
    // expected bootable, which is then false.
    bool checksumOk;
};

// The one table of expectations, used for both roles. The switch has no default, so a compiler
// that warns about unhandled enumerators can point at a value added to Damage and forgotten here.
Facts factsOf(Damage d) {
    switch (d) {
        case Damage::None: return {true, "", kImageSize, 1, true, true};
        // The flipped byte lies in the middle of the image, far from the header: block 0 passes,
        // the version is shown, and the checksum alone fails.
        case Damage::FlippedPayloadByte: return {true, "", kImageSize, 1, true, false};
        // One byte short is 14876671 bytes. The header is whole, so the partition is described as
        // usual and fails by its checksum.
        case Damage::Truncated: return {true, "", kImageSize - 1, 1, true, false};
        case Damage::Oversized: return {true, "", k16MiB, 1, true, false};
        // Here the two verdicts part: the checksum matches, block 0 does not pass, and the
        // partition is therefore not bootable.
        case Damage::BadMagic: return {true, "", kImageSize, 0, true, true};
        case Damage::Erased: return {true, "", kImageSize, 0, false, false};
        case Damage::Blank: return {true, "", kImageSize, 0, false, false};
        // The file opens and reads without error, so it counts as readable; 100 bytes yield no
        // header, hence null for block 0 and no version.
        case Damage::TooShortForHeader: return {true, "", 100, -1, false, false};
        case Damage::Missing: return {false, "No such file or directory", 0, -1, false, false};
        case Damage::ThroughAFile: return {false, "Not a directory", 0, -1, false, false};
        case Damage::NoPermission: return {false, "Permission denied", 0, -1, false, false};
        // The count in brackets is how far reading got. /proc/self/mem fails at its first byte, so
        // it is 0 here.
        case Damage::ReadError: return {false, "Input/output error (after 0 bytes)", 0, -1, false, false};
        case Damage::Fifo:
            return {false, "not a regular file, block device or MTD partition: a FIFO", 0, -1, false, false};
        case Damage::Directory:
            return {false, "not a regular file, block device or MTD partition: a directory", 0, -1, false, false};
    }
    // Reached just by a value outside the enumeration, since each enumerator above returns.
    return {};
}

// An aggregate, so a case can write {"1.05.3", 41} and leave the damage at None. The version is
// empty where no image is built, since makePartition returns before parsing it.
struct Partition {
    std::string version;
    uint32_t bootSequence;
    Damage damage = Damage::None;
};

// The path the command line names for a partition with that damage.
std::string pathOf(const TempDir& dir, const std::string& name, Damage d) {
    // The tool's own memory at address 0, never mapped: a regular file
    // whose first read fails, for any user.
    if (d == Damage::ReadError) return "/proc/self/mem";
    // Two parts for one damage: the path goes through name as if it were a folder, and
    // makePartition later puts a regular file at name. Opening dir/b/image then fails with
    // ENOTDIR.
    if (d == Damage::ThroughAFile) return dir.file(name) + "/image";
    return dir.file(name);
}

// Writes the partition: a built image with its boot sequence set the way
// the daemon sets it after the burn (inside the checksum's hole).
void makePartition(const std::string& path, const Partition& p, uint64_t seed) {
    // States without an image are produced here and return at once; those left over start from a
    // complete image below and are damaged step by step. The ASSERTs leave this function alone, so
    // after a failure the calling test carries on with its next statement.
    switch (p.damage) {
        case Damage::Missing:
        // Nothing to write: a missing partition must stay absent, and the path of a read error is
        // /proc/self/mem, not a file of the test's.
        case Damage::ReadError: return;
        case Damage::Erased: writeFile(path, std::vector<uint8_t>(kImageSize, 0xFF)); return;
        case Damage::Blank: writeFile(path, std::vector<uint8_t>(kImageSize, 0x00)); return;
        // Nobody ever opens the other end, so a tool that opened it for reading in the ordinary
        // way would block until the timeout ends it.
        case Damage::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); return;
        case Damage::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); return;
        // The path ends in "/image", which cannot be created; cutting at the last slash turns
        // dir/b/image into dir/b, where the file that blocks the way goes.
        case Damage::ThroughAFile: writeFile(path.substr(0, path.rfind('/')), std::string("a file")); return;
        default: break;
    }
    // From here on the partition begins as a valid image, so that each damage below is the single
    // thing wrong with it.
    ImageRecipe recipe;
    ASSERT_TRUE(parseVersion(p.version, recipe.versionMajor, recipe.versionMinor, recipe.versionPatch));
    recipe.seed = seed;
    // Set in the recipe, before the build, so that the checksum is computed over the changed
    // magic. Changing the bytes afterwards would spoil the checksum too, and the case would no
    // longer show a block 0 refused on its own.
    if (p.damage == Damage::BadMagic) recipe.fields = {{"magic", 0x8EF094A6u}};
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(buildImage(recipe, image, error)) << error;
    // Bytes 40 to 43, written after the build. The checksum still matches because these bytes are
    // left out of it: an undamaged partition is expected to verify with whatever sequence its case
    // gives.
    writeLe32(image.data() + 40, p.bootSequence);
    // An exclusive or with a nonzero mask changes the byte whatever it held, so the damage cannot
    // come to nothing for some seed.
    if (p.damage == Damage::FlippedPayloadByte) image[kImageSize / 2] ^= 0x10;
    if (p.damage == Damage::Truncated) image.resize(kImageSize - 1);
    // Appends 16777216 - 14876672 = 1900544 zero bytes behind an intact image.
    if (p.damage == Damage::Oversized) image.resize(k16MiB, 0x00);
    // Keeps the first 100 bytes, the boot sequence at 40 among them, yet the report is expected to
    // show none of it, as this is less than a header.
    if (p.damage == Damage::TooShortForHeader) image.resize(100);
    writeFile(path, image);
    // Last, after the contents are in place: without root, a file of mode 0000 could not be opened
    // for writing any more.
    if (p.damage == Damage::NoPermission) {
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
}

// One pair of partitions and the choice the tool must make between them. What each partition's own
// entry says is not repeated here but derived from its damage by factsOf.
struct StatusCase {
    const char* name;
    Partition running;
    Partition fallback;
    // Null stands for two outcomes, no bootable image and an unknown choice; nextBootLine and
    // exitCode tell them apart.
    const char* nextBoot;  // nullptr: null in JSON
    // The temporary folder's name is not known when the cases are built, so RUNNING and FALLBACK
    // in capitals hold the place of the paths until the test fills them in.
    const char* nextBootLine;
    // 1 when a partition could not be read. Finding nothing bootable is a complete answer and
    // exits with 0.
    int exitCode;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the bytes of the structure.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Standard output and, apart, standard error.
struct Output {
    // Its output holds standard output alone, since runApart sends the error stream to a file.
    // That keeps it parseable as JSON even when the tool also complains.
    RunResult result;
    std::string errors;
};
// Runs a command with standard error diverted to the file "stderr" in dir and reads that back
// after the command has ended. The shell truncates the file on each call, so lines of an earlier
// run cannot show up in a later one.
Output runApart(const std::string& commandLine, const TempDir& dir) {
    const std::string errors = dir.file("stderr");
    Output out;
    // The redirection belongs to the command directly before it, so commandLine has to be one
    // simple command: in "x; y" the errors of x would escape. The text is also parsed by the
    // shell, so paths in it must not need quoting.
    out.result = run("{ " + commandLine + " 2>" + errors + "; }");
    const auto bytes = readFile(errors);
    out.errors.assign(bytes.begin(), bytes.end());
    return out;
}

class UpdaterStatus : public ::testing::TestWithParam<StatusCase> {};

// Builds both partitions, runs the tool once for JSON and once for text, and checks each entry
// against factsOf. Both runs must agree in exit status and in what they write to standard error.
TEST_P(UpdaterStatus, ReportsBothPartitionsAndTheNextBoot) {
    const StatusCase& c = GetParam();
    TempDir dir;
    // The paths come first because the damage decides them; the same strings then serve to create
    // the partitions, name them on the command line and check the report.
    const std::string a = pathOf(dir, "a", c.running.damage), b = pathOf(dir, "b", c.fallback.damage);
    makePartition(a, c.running, 1);
    makePartition(b, c.fallback, 2);
    // The two names stand among unrelated words, as on a kernel command line, so the tool has to
    // pick them out from the middle.
    writeFile(dir.file("cmdline"), "console=ttyS0 header=" + a + " root=/dev/vda1 fallback=" + b + " quiet\n");
    // Root reads a file of mode 0000: the tool runs as nobody then, with
    // the folder opened to it.
    std::string tool = kTool;
    // Needed for root alone: any other user is already refused by the mode, even on a file of its
    // own.
    if (::geteuid() == 0 && (c.running.damage == Damage::NoPermission || c.fallback.damage == Damage::NoPermission)) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        // setpriv stands in front of timeout, so the whole chain runs as 65534. The file for
        // standard error is opened by the shell before the change of user, so the folder need not
        // be writable for nobody.
        tool = "setpriv --reuid=65534 --regid=65534 --clear-groups " + tool;
    }

    const Output json = runApart(tool + " --json --cmdline " + dir.file("cmdline"), dir);
    // An ASSERT, because the parse below throws on text that is not JSON; the streamed output then
    // shows what the tool said instead.
    ASSERT_EQ(json.result.exitCode, c.exitCode) << json.result.output << json.errors;
    const auto report = nlohmann::json::parse(json.result.output);
    if (c.nextBoot == nullptr)
        EXPECT_TRUE(report.at("nextBoot").is_null());
    else
        EXPECT_EQ(report.at("nextBoot"), c.nextBoot);
    // The first member doubles as the key in the report; the second points into the test's
    // parameter, which outlives the loop.
    const std::pair<const char*, const Partition*> slots[] = {{"running", &c.running}, {"fallback", &c.fallback}};
    for (const auto& [role, p] : slots) {
        SCOPED_TRACE(role);
        const Facts f = factsOf(p->damage);
        const auto& s = report.at(role);
        // The path is reported exactly as the command line gave it, also for a partition that
        // could not be opened.
        EXPECT_EQ(s.at("path"), std::string(role) == "running" ? a : b);
        EXPECT_EQ(s.at("readable"), f.readable);
        if (f.readable) {
            EXPECT_FALSE(s.contains("problem"));
            // The size of the file, not of the image in it: an image followed by zeros must show
            // 16777216.
            EXPECT_EQ(s.at("size"), f.size);
        } else {
            EXPECT_EQ(s.at("problem"), f.problem);
            // Null and not 0, which would read as an empty partition.
            EXPECT_TRUE(s.at("size").is_null());
        }
        if (f.block0Ok < 0)
            EXPECT_TRUE(s.at("block0Ok").is_null());
        else
            EXPECT_EQ(s.at("block0Ok"), f.block0Ok == 1);
        // Unknown, not false, for a partition that could not be read: no checksum was computed.
        if (f.readable)
            EXPECT_EQ(s.at("checksumOk"), f.checksumOk);
        else
            EXPECT_TRUE(s.at("checksumOk").is_null());
        // Unlike checksumOk, this is a plain true or false in each case: an unreadable partition
        // is false here while its checksum is null. A valid checksum with a refused block 0 gives
        // false as well.
        EXPECT_EQ(s.at("bootable"), f.checksumOk && f.block0Ok == 1);
        if (f.hasImage) {
            EXPECT_EQ(s.at("version"), p->version);
            EXPECT_EQ(s.at("bootSequence"), p->bootSequence);
        } else {
            // Null rather than an empty version and sequence 0, because 0 is a real boot sequence:
            // two cases below use it.
            EXPECT_TRUE(s.at("version").is_null());
            EXPECT_TRUE(s.at("bootSequence").is_null());
        }
        // A partition that cannot be read is named, with the reason.
        const std::string line = "updater-status: cannot read the " + std::string(role) + " partition " +
                                 (std::string(role) == "running" ? a : b) + ": " + f.problem +
                                 "; no next boot named\n";
        EXPECT_EQ(json.errors.find(line) != std::string::npos, !f.readable) << json.errors;
    }

    // The same partitions and command line once more, without --json; nothing is rebuilt between
    // the two runs.
    const Output text = runApart(tool + " --cmdline " + dir.file("cmdline"), dir);
    EXPECT_EQ(text.result.exitCode, c.exitCode) << text.result.output;
    // The choice of format must not change the error stream, so the partition lines checked above
    // hold for the text report too.
    EXPECT_EQ(text.errors, json.errors);
    // Example: "fallback (FALLBACK)" becomes "next boot: fallback (", then the path b, then ")".
    // The search is case-sensitive, so the lower-case role in front stays. Lines such as "none (no
    // bootable image)" hold neither word and pass unchanged.
    std::string expected = std::string("next boot: ") + c.nextBootLine + "\n";
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"RUNNING", a}, {"FALLBACK", b}}) {
        const size_t at = expected.find(from);
        if (at != std::string::npos) expected.replace(at, from.size(), to);
    }
    EXPECT_NE(text.result.output.find(expected), std::string::npos) << text.result.output;
}

// The first five cases are about order: the higher sequence wins, a tie keeps the running
// partition, and the counter wraps. From 0xFFFFFFFF to 0 the difference modulo 2^32 is 1, so 0
// counts as newer, in either role. In the cases after them a damaged partition loses whatever its
// sequence, and one that cannot be read leaves no choice at all, with exit status 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterStatus,
    ::testing::Values(
        StatusCase{"JustInstalled", {"1.05.3", 41}, {"1.06.0", 42}, "fallback", "fallback (FALLBACK)", 0},
        StatusCase{"AlreadyBootedTheNewer", {"1.06.0", 42}, {"1.05.3", 41}, "running", "running (RUNNING)", 0},
        StatusCase{"EqualSequencesKeepTheRunning", {"1.05.3", 7}, {"1.06.0", 7}, "running", "running (RUNNING)", 0},
        StatusCase{"SequenceWrapsAfterAllOnes", {"1.05.3", 0xFFFFFFFFu}, {"1.06.0", 0}, "fallback",
                   "fallback (FALLBACK)", 0},
        StatusCase{"WrappedRunningStaysAhead", {"1.06.0", 0}, {"1.05.3", 0xFFFFFFFFu}, "running",
                   "running (RUNNING)", 0},
        StatusCase{"NewerButCorruptFallback", {"1.05.3", 41}, {"1.06.0", 42, Damage::FlippedPayloadByte}, "running",
                   "running (RUNNING)", 0},
        StatusCase{"ShortFallback", {"1.05.3", 41}, {"1.06.0", 42, Damage::Truncated}, "running",
                   "running (RUNNING)", 0},
        // The daemon's checksum covers the whole partition: the image's own
        // bytes verify, the partition does not.
        StatusCase{"NewerImageInA16MiBFallback", {"1.05.3", 41}, {"1.06.0", 42, Damage::Oversized}, "running",
                   "running (RUNNING)", 0},
        StatusCase{"NewerBadMagicWithValidChecksum", {"1.05.3", 41}, {"1.06.0", 42, Damage::BadMagic}, "running",
                   "running (RUNNING)", 0},
        StatusCase{"ErasedFallback", {"1.05.3", 41}, {"", 0, Damage::Erased}, "running", "running (RUNNING)", 0},
        StatusCase{"BlankFallback", {"1.05.3", 41}, {"", 0, Damage::Blank}, "running", "running (RUNNING)", 0},
        StatusCase{"FallbackShorterThanAHeader", {"1.05.3", 41}, {"1.06.0", 42, Damage::TooShortForHeader},
                   "running", "running (RUNNING)", 0},
        StatusCase{"CorruptRunningOlderFallback", {"1.06.0", 42, Damage::FlippedPayloadByte}, {"1.05.3", 41},
                   "fallback", "fallback (FALLBACK)", 0},
        StatusCase{"NothingBootable", {"1.06.0", 42, Damage::BadMagic}, {"1.05.3", 41, Damage::Truncated}, nullptr,
                   "none (no bootable image)", 0},
        // A partition that cannot be read leaves the choice unknown.
        StatusCase{"MissingFallback", {"1.05.3", 41}, {"", 0, Damage::Missing}, nullptr,
                   "unknown (a partition cannot be read)", 1},
        StatusCase{"FallbackThroughAFile", {"1.05.3", 41}, {"", 0, Damage::ThroughAFile}, nullptr,
                   "unknown (a partition cannot be read)", 1},
        StatusCase{"FallbackTheCallerCannotRead", {"1.05.3", 41}, {"1.06.0", 42, Damage::NoPermission}, nullptr,
                   "unknown (a partition cannot be read)", 1},
        StatusCase{"RunningWithAReadError", {"", 0, Damage::ReadError}, {"1.06.0", 42}, nullptr,
                   "unknown (a partition cannot be read)", 1},
        StatusCase{"FifoAsFallback", {"1.05.3", 41}, {"", 0, Damage::Fifo}, nullptr,
                   "unknown (a partition cannot be read)", 1},
        StatusCase{"DirectoryAsRunning", {"", 0, Damage::Directory}, {"1.06.0", 42}, nullptr,
                   "unknown (a partition cannot be read)", 1}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Compares the partition part of the text report whole, down to spaces and line ends, with one
// good running partition and four fallbacks that fail for different reasons.
TEST(UpdaterStatusCli, TheTextReportSaysWhyAPartitionDoesNotBoot) {
    TempDir dir;
    makePartition(dir.file("a"), {"1.05.3", 41}, 1);
    makePartition(dir.file("b"), {"1.06.0", 42, Damage::FlippedPayloadByte}, 2);
    // Sequence 43 is above the running 41, so only the damage can keep this partition from being
    // next; the same goes for the oversized one below.
    makePartition(dir.file("c"), {"1.07.0", 43, Damage::BadMagic}, 3);
    makePartition(dir.file("d"), {"1.07.0", 43, Damage::Oversized}, 4);
    makePartition(dir.file("e"), {"", 0, Damage::Erased}, 5);
    // The partitions' lines as they always were; the install's lines follow.
    const auto report = [&](const std::string& fallback) {
        // Rewritten on each call, so the calls do not depend on one another; just the fallback
        // changes.
        writeFile(dir.file("cmdline"), "header=" + dir.file("a") + " fallback=" + dir.file(fallback) + "\n");
        const RunResult r = run(kTool + " --cmdline " + dir.file("cmdline"));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The leading newline ties the search to the start of a line, so a path that contains
        // "install:" cannot match.
        const size_t install = r.output.find("\ninstall:  ");
        EXPECT_NE(install, std::string::npos) << r.output;
        // The + 1 keeps the newline that ends the "next boot" line. Without an install line, npos
        // + 1 wraps to 0 and the result is empty, so the caller's comparison fails as well.
        return r.output.substr(0, install + 1);
    };
    // Labels are padded to ten columns, and the lines below them are indented by the same ten.
    const std::string running =
        "running   " + dir.file("a") + "\n          version 1.05.3, boot sequence 41, checksum ok\n";
    // The same in the four comparisons, as none of the fallbacks is bootable.
    const std::string next = "next boot: running (" + dir.file("a") + ")\n";
    EXPECT_EQ(report("b"), running + "fallback  " + dir.file("b") +
                               "\n          version 1.06.0, boot sequence 42, checksum MISMATCH\n" + next);
    // "checksum ok" and "not bootable" appear together: without the extra line the operator would
    // see a sound, newer image passed over for no visible reason.
    EXPECT_EQ(report("c"), running + "fallback  " + dir.file("c") +
                               "\n          version 1.07.0, boot sequence 43, checksum ok\n"
                               "          block 0 REJECTED (magic or size words): not bootable\n" +
                               next);
    // The image's own bytes are undamaged here, so the mismatch alone would mislead; the added
    // line puts it down to the partition's length.
    EXPECT_EQ(report("d"), running + "fallback  " + dir.file("d") +
                               "\n          version 1.07.0, boot sequence 43, checksum MISMATCH\n"
                               "          16777216 bytes, not an image's 14876672: the checksum covers the whole "
                               "partition and cannot match an image's\n" +
                               next);
    // An erased partition has no version or checksum line; a single line takes their place.
    EXPECT_EQ(report("e"),
              running + "fallback  " + dir.file("e") + "\n          no image: block 0 erased (all 0xFF)\n" + next);
}

// The command line file is read without blocking and only when it is a
// regular file; what cannot be read says so.
TEST(UpdaterStatusCli, ACommandLineThatCannotBeUsedFails) {
    // Four command line files that cannot be used, each run as text and as JSON, then two wrong
    // invocations.
    TempDir dir;
    // Without a writer an ordinary open for reading would wait here, so an answer within the
    // timeout shows that the tool does not wait.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Near misses on both sides: "xheader=" ends in the wanted word and "fallbacks=" begins with
    // one. Neither may be taken for the real name, which has to match from the start of the word
    // up to the equals sign.
    writeFile(dir.file("neither"), std::string("console=ttyS0 xheader=/dev/null fallbacks=/dev/null\n"));
    struct Case {
        std::string cmdline;
        std::string problem;
    } cases[] = {
        {dir.file("absent"), "cannot open " + dir.file("absent") + ": No such file or directory"},
        {dir.file("fifo"), "cannot open " + dir.file("fifo") + ": not a regular file"},
        {dir.path(), "cannot open " + dir.path() + ": not a regular file"},
        {dir.file("neither"), dir.file("neither") + " names neither \"header=\" nor \"fallback=\""},
    };
    // Both runs must exit with 1 and give the same problem text, which the JSON repeats as a
    // member.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        const RunResult text = run(kTool + " --cmdline " + c.cmdline);
        EXPECT_EQ(text.exitCode, 1);
        // Compared whole: run returns both streams together, so this also shows that no part of a
        // report is printed beside the error.
        EXPECT_EQ(text.output, "updater-status: " + c.problem + "\n");
        // --json prints its one object all the same: every member null,
        // and the problem (standard output, a pipe, comes at the exit,
        // after the line on standard error).
        const RunResult json = run(kTool + " --json --cmdline " + c.cmdline);
        EXPECT_EQ(json.exitCode, 1);
        const std::string line = "updater-status: " + c.problem + "\n";
        // An ASSERT, because the next statement cuts off line.size() characters and would parse
        // the wrong part if the line were not in front.
        ASSERT_EQ(json.output.rfind(line, 0), 0u) << json.output;
        // The parser takes exactly one value and throws on anything after it but white space, so
        // "one object" is checked here too.
        const auto report = nlohmann::json::parse(json.output.substr(line.size()));
        auto expected = nlohmann::json::parse(R"({"running":null,"fallback":null,"nextBoot":null})");
        expected["problem"] = c.problem;
        // Whole objects are compared, so an additional member would fail the test; this report has
        // no "install", unlike one from a usable command line.
        EXPECT_EQ(report, expected);
    }
    // Wrong usage exits with 2, apart from the 1 of a command line file that cannot be used: first
    // an option that does not exist, then one without its value.
    EXPECT_EQ(run(kTool + " --jsn").exitCode, 2);
    EXPECT_EQ(run(kTool + " --cmdline").exitCode, 2);
}

// A partition that is not named is not an error, unlike one that is named and cannot be read: the
// exit status is 0 and the next boot is still decided.
TEST(UpdaterStatusCli, OnlyOnePartitionNamedIsShownAndTheOtherIsNull) {
    TempDir dir;
    makePartition(dir.file("a"), {"1.05.3", 41}, 1);
    writeFile(dir.file("cmdline"), "header=" + dir.file("a") + "\n");
    const RunResult r = run(kTool + " --json --cmdline " + dir.file("cmdline"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto report = nlohmann::json::parse(r.output);
    // The whole entry is null; a named but unreadable partition would have an object here with
    // readable false.
    EXPECT_TRUE(report.at("fallback").is_null());
    EXPECT_EQ(report.at("running").at("checksumOk"), true);
    EXPECT_EQ(report.at("nextBoot"), "running");
}

// Paths are bytes: the JSON report stays valid UTF-8 whatever they hold,
// each byte outside a well-formed sequence written as U+FFFD, and the text
// report shows the bytes as they are.
TEST(UpdaterStatusCli, TheJsonReportIsValidUtf8WhateverBytesAPathHolds) {
    TempDir dir;
    // Bytes ff and fe occur nowhere in UTF-8; c3 a4 is a complete character; e2 82 is a three-byte
    // character cut short; ed a0 80 encodes a surrogate, which UTF-8 excludes; 7f and 01 are plain
    // ASCII controls. The dashes also end the hexadecimal escapes, which would otherwise take in
    // following hex digits.
    const std::string name = "fw-\xff\xfe-\xc3\xa4-\xe2\x82-\xed\xa0\x80-\x7f\x01";
    // One replacement for each bad byte, not for each bad sequence: 2 for ff fe, 2 for e2 82 and 3
    // for ed a0 80. The valid character and the two controls come back unchanged.
    const std::string shown = "fw-\xef\xbf\xbd\xef\xbf\xbd-\xc3\xa4-\xef\xbf\xbd\xef\xbf\xbd-"
                              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd-\x7f\x01";
    // Created under the raw bytes: Linux allows anything in a file name but the slash and the zero
    // byte.
    makePartition(dir.file(name), {"1.06.0", 42}, 2);
    makePartition(dir.file("a"), {"1.05.3", 41}, 1);
    writeFile(dir.file("cmdline"), "header=" + dir.file("a") + " fallback=" + dir.file(name) + "\n");
    const RunResult r = run(kTool + " --json --cmdline " + dir.file("cmdline"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own.
    nlohmann::json report;
    // The parser rejects malformed UTF-8 and unescaped control characters in strings, so a
    // successful parse proves both the replacement and the escaping of 01.
    ASSERT_NO_THROW(report = nlohmann::json::parse(r.output)) << r.output;
    EXPECT_EQ(report.at("fallback").at("path"), dir.file(shown));
    EXPECT_EQ(report.at("nextBoot"), "fallback");
    const RunResult text = run(kTool + " --cmdline " + dir.file("cmdline"));
    // The newline directly after the path shows that the name is printed to its end.
    EXPECT_NE(text.output.find("fallback  " + dir.file(name) + "\n"), std::string::npos);
}

// Whether an install can start, and why not, as the device meets it: a
// /dev/shm of the test's own (a tmpfs, in a private mount namespace) where
// readiness is published or not, and systemctl on PATH a stand-in that
// answers as the service manager does for the daemon's unit (and records
// what it was asked). Needs root.
class InstallReadiness : public ::testing::Test {
public:
    // Leaves a device on which everything is in order but readiness, which a test publishes
    // itself. The root check comes first because the mount needs it; after a skip or a failed
    // ASSERT here GoogleTest does not run the test body.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a /dev/shm of the test's own needs root";
        ASSERT_TRUE(mounts.available());
        std::string error;
        ASSERT_TRUE(mounts.mount("mount -t tmpfs -o mode=1777 tmpfs /dev/shm", "/dev/shm", error)) << error;
        // Everything readable by nobody, who runs some cases.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        makePartition(dir.file("a"), {"1.05.3", 41}, 1);
        // A valid, newer fallback of the right size, in a file of its own: nothing about it stands
        // in the way of an install until a case changes it.
        makePartition(dir.file("b"), {"1.06.0", 42}, 2);
        // "none" stays empty and later serves as a PATH without systemctl. The mode is given
        // outright so that it does not depend on the umask.
        ASSERT_EQ(run("mkdir -m 0755 " + dir.file("bin") + " " + dir.file("keys") + " " + dir.file("none")).exitCode, 0);
        // PATH holds this folder alone: every other program by its path.
        const std::string bin = dir.file("bin");
        // The script writes its arguments to "asked", prints "answer" and exits with the number in
        // "status". It calls /bin/cat by its path because the PATH it inherits has this folder
        // alone.
        writeFile(dir.file("bin/systemctl"), "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + bin + "/asked\n/bin/cat " + bin +
                                                 "/answer\nexit \"$(/bin/cat " + bin + "/status)\"\n");
        ASSERT_EQ(::chmod(dir.file("bin/systemctl").c_str(), 0755), 0);
        // A healthy daemon as the starting point; cases about the daemon overwrite it.
        answer("LoadState=loaded\nActiveState=active\nStatusText=connected\n");
        writeFile(dir.file("keys/FirmwareSender.key"), std::string(32, 'k'));
        // Owned by root and readable by its group, so whether nobody can read it turns on the
        // group alone, which the key tests change.
        ASSERT_EQ(::chmod(dir.file("keys/FirmwareSender.key").c_str(), 0640), 0);
        cmdline("a", "b");
    }
    // Takes effect at the next run of the tool, as the script reads both files anew each time. The
    // status is kept as text because the script passes it to exit.
    void answer(const std::string& text, int status = 0) {
        writeFile(dir.file("bin/answer"), text);
        writeFile(dir.file("bin/status"), std::to_string(status));
        ASSERT_EQ(run("chmod 0644 " + dir.file("bin/answer") + " " + dir.file("bin/status")).exitCode, 0);
    }
    // Takes names within dir, not paths. Calling it again replaces the earlier line, which is how
    // a case swaps a partition after SetUp.
    void cmdline(const std::string& running, const std::string& fallback) {
        writeFile(dir.file("cmdline"), "header=" + dir.file(running) + " fallback=" + dir.file(fallback) + "\n");
        ASSERT_EQ(::chmod(dir.file("cmdline").c_str(), 0644), 0);
    }
    // Must run after SetUp has mounted the private tmpfs, since the path is fixed and would
    // otherwise be the machine's own. With an owner other than 0 the content and mode are still
    // right, so ownership alone makes the segment unacceptable.
    static void publish(uid_t owner = 0) {
        writeFile("/dev/shm/SystemAvailability", std::string(kSystemReadyMarker, sizeof kSystemReadyMarker));
        ASSERT_EQ(::chmod("/dev/shm/SystemAvailability", 0644), 0);
        ASSERT_EQ(::chown("/dev/shm/SystemAvailability", owner, owner), 0);
    }
    // The report's "install" object and its text, run as user (empty: root)
    // with systemctl looked up on path.
    struct Report {
        // Taken from the JSON run, while text comes from a second run of the same command.
        nlohmann::json install;
        std::string text;
    };
    Report report(const std::string& path, const std::string& user = "") {
        // The tool alone sees that PATH; a cross build's emulator is
        // found by its path first.
        const std::string program = testing_support::emulator().empty()
                                        ? std::string(UPDATER_STATUS_TOOL)
                                        : "\"$(command -v " + testing_support::emulator() + ")\" " UPDATER_STATUS_TOOL;
        // The order matters: timeout stays root and can end a child of another user, and env comes
        // last so that the narrow PATH reaches the tool and not the programs that start it.
        const std::string tool = "/usr/bin/timeout 120 " + (user.empty() ? "" : "/usr/bin/setpriv " + user + " ") +
                                 "/usr/bin/env PATH=" + path + " " + program + " --cmdline " + dir.file("cmdline") +
                                 " --key-dir " + dir.file("keys");
        Report r;
        const Output json = runApart(tool + " --json", dir);
        // Expected whatever the answer is: "cannot start" is a result of the report, not a failure
        // of the tool.
        EXPECT_EQ(json.result.exitCode, 0) << json.result.output << json.errors;
        const auto whole = nlohmann::json::parse(json.result.output);
        r.install = whole.at("install");
        // The partitions' report as it was, "nextBoot" last.
        EXPECT_TRUE(whole.at("running").is_object() && whole.at("fallback").is_object());
        // Order has to be checked in the raw text, because the parsed object sorts its keys. No
        // comma may follow the one before "nextBoot", which works because its value is a single
        // word or null. If the member were absent, npos + 1 would be 0 and the search would find
        // an earlier comma.
        const size_t next = json.result.output.find(",\"nextBoot\":");
        EXPECT_EQ(json.result.output.find(',', next + 1), std::string::npos) << json.result.output;
        // running, fallback, install and nextBoot.
        EXPECT_EQ(whole.size(), 4u);
        const Output text = runApart(tool, dir);
        r.text = text.result.output;
        return r;
    }
    Report report() { return report(dir.file("bin")); }

    PrivateMounts mounts;
    // Public, like the helpers, because the cases' arrange functions change the files from outside
    // the class.
    TempDir dir;
};

struct InstallCase {
    const char* name;
    // Runs in the test body, on top of what SetUp left, so it states just the difference; a case
    // that does not publish runs without readiness.
    std::function<void(InstallReadiness&)> arrange;
    int canStart;  // 1, 0, or -1 for null: nothing known in the way, something unknown
    // Known obstacles, in the order of the report. In the cases below a reason goes with canStart
    // 0, and an entry in unknown without a reason goes with -1.
    std::vector<std::string> reasons;
    std::vector<std::string> unknown;
    // A selection: the lines listed must occur, others may, and an empty list leaves the text
    // unchecked.
    std::vector<std::string> lines;  // of the text report
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

// The fixture supplies the device and this adds the parameter, so the skip without root applies to
// these cases too.
class InstallCases : public InstallReadiness, public ::testing::WithParamInterface<InstallCase> {};

// Used for the JSON reason and for two lines of the text, which must agree word for word.
const std::string kNotPublished = "not published: the daemon waits for it (system-ready up publishes it)";
const std::string kOtherSize =
    "the fallback partition is 16777216 bytes, not an image's 14876672: the daemon refuses it at block 0";

// Arranges the device, asks for the report once, and compares the verdict and both lists from the
// JSON, then the chosen lines from the text.
TEST_P(InstallCases, SaysWhetherAnInstallCanStartAndWhyNot) {
    const InstallCase& c = GetParam();
    c.arrange(*this);
    const Report r = report();
    const auto& i = r.install;
    // Null has to be told from false: "cannot be known here" is not the same answer as "cannot
    // start".
    if (c.canStart < 0)
        EXPECT_TRUE(i.at("canStart").is_null()) << i.dump();
    else
        EXPECT_EQ(i.at("canStart"), c.canStart == 1) << i.dump();
    // Whole lists are compared, so an additional reason or another order fails.
    EXPECT_EQ(i.at("reasons"), nlohmann::json(c.reasons));
    EXPECT_EQ(i.at("unknown"), nlohmann::json(c.unknown));
    // The appended newline makes the match run to the end of a line, so longer text after the
    // expected words is noticed.
    for (const std::string& line : c.lines) EXPECT_NE(r.text.find(line + "\n"), std::string::npos) << line << "\n" << r.text;
}

// First readiness and the daemon's state, then cases where the daemon cannot be asked, then the
// fallback's size and storage. In the last two groups the device is otherwise ready, so what is
// reported comes from the one thing changed.
INSTANTIATE_TEST_SUITE_P(
    Device, InstallCases,
    ::testing::Values(
        InstallCase{"EverythingReady", [](InstallReadiness&) { InstallReadiness::publish(); }, 1, {}, {},
                    {"install:  can start", "  readiness    published", "  daemon       connected",
                     "  fallback     14876672 bytes, an image's size", "  storage      apart from the running image's"}},
        InstallCase{"WaitingForReadiness",
                    [](InstallReadiness& device) {
                        // Nothing is published here, so two reasons are expected, from separate
                        // sources: the absent segment and the daemon's own status line.
                        device.answer("LoadState=loaded\nActiveState=active\nStatusText=waiting for the system to be ready\n");
                    },
                    0,
                    {"readiness " + kNotPublished, "the daemon waits for the system to be ready"},
                    {},
                    {"install:  cannot start: readiness " + kNotPublished + "; the daemon waits for the system to be ready",
                     "  readiness    " + kNotPublished, "  daemon       waiting for the system to be ready"}},
        InstallCase{"AMarkerOfNobodys",
                    [](InstallReadiness&) { InstallReadiness::publish(65534); },
                    0,
                    {"readiness not published: the segment there is not root's, or others may write it, and the daemon "
                     "ignores it (system-ready up replaces it)"},
                    {},
                    {}},
        InstallCase{"BrokerAway",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // The unit is active, so running is not enough: the status text decides
                        // that the daemon is of no use for an install now.
                        device.answer("LoadState=loaded\nActiveState=active\nStatusText=broker unreachable: reconnecting\n");
                    },
                    0,
                    {"the daemon cannot reach the broker"},
                    {},
                    {"  daemon       broker unreachable: reconnecting"}},
        InstallCase{"InstallUnderWay",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // An install in progress is no obstacle: canStart stays true, and the
                        // daemon's text is passed on unchanged.
                        device.answer("LoadState=loaded\nActiveState=active\nStatusText=installing: block 7 (blocks 0 to 226)\n");
                    },
                    1, {}, {}, {"  daemon       installing: block 7 (blocks 0 to 226)"}},
        InstallCase{"DaemonStopped",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // The status text is empty for a unit that is not running, so the reason
                        // is built from the active state instead.
                        device.answer("LoadState=loaded\nActiveState=failed\nStatusText=\n");
                    },
                    0,
                    {"the daemon is not running (updater.service is failed)"},
                    {},
                    {"  daemon       not running: updater.service is failed (systemctl status updater, journalctl -u "
                     "updater)"}},
        InstallCase{"NoSuchUnit",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // Counts as unknown and not as a reason, so the verdict is null although
                        // the unit is certainly absent.
                        device.answer("LoadState=not-found\nActiveState=inactive\nStatusText=\n");
                    },
                    -1, {}, {"there is no updater.service here"}, {}},
        // As systemctl answers where systemd is not running.
        InstallCase{"NoServiceManager",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // No output and exit status 1; that number reappears in the expected
                        // message.
                        device.answer("", 1);
                    },
                    -1,
                    {},
                    {"the daemon's status line cannot be read here (systemctl show failed (exit status 1): no service "
                     "manager to ask here)"},
                    {"install:  nothing known stands in the way, but the daemon's status line cannot be read here "
                     "(systemctl show failed (exit status 1): no service manager to ask here)",
                     "  daemon       cannot be read here (systemctl show failed (exit status 1): no service manager "
                     "to ask here): see journalctl -u updater, or wherever its standard error goes"}},
        InstallCase{"FallbackOfAnotherSize",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // Grows the file from 14876672 to 16777216 bytes with zeros at the end.
                        // The image at the front is untouched, so the size alone is at fault.
                        ASSERT_EQ(::truncate(device.dir.file("b").c_str(), k16MiB), 0);
                    },
                    0,
                    {kOtherSize},
                    {},
                    {"  fallback     16777216 bytes, not an image's 14876672: refused at block 0"}},
        InstallCase{"FallbackIsTheRunningImage",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // A hard link is a second name for the same file. The two paths differ, so
                        // comparing names would miss that burning the fallback would overwrite the
                        // running image.
                        ASSERT_EQ(::link(device.dir.file("a").c_str(), device.dir.file("a-again").c_str()), 0);
                        device.cmdline("a", "a-again");
                    },
                    0,
                    {"the fallback's storage: the running image's storage: the daemon refuses to burn it"},
                    {},
                    {"  storage      the running image's storage: the daemon refuses to burn it"}},
        InstallCase{"RunningImageNotIdentified",
                    [](InstallReadiness& device) {
                        InstallReadiness::publish();
                        // The fallback is in order here; it is the running side, erased, that
                        // stops the install, since without an image there the daemon cannot tell
                        // what it must not burn.
                        makePartition(device.dir.file("erased"), {"", 0, Damage::Erased}, 3);
                        device.cmdline("erased", "b");
                    },
                    0,
                    {"the fallback's storage: the running image is not identified (\"header=\" holds no image's block "
                     "0); the daemon burns nothing"},
                    {},
                    {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What the daemon is asked by: systemctl show, for updater.service; and
// without any systemctl, where to look.
TEST_F(InstallReadiness, TheStatusLineIsAskedOfTheServiceManager) {
    // With readiness in place the daemon's state is the single open point, so the null expected
    // further down comes from the missing systemctl.
    publish();
    (void)report();
    const auto asked = readFile(dir.file("bin/asked"));
    const std::string line(asked.begin(), asked.end());
    // A search from the end limited to position 0 is a test for how the line begins.
    EXPECT_EQ(line.rfind("show ", 0), 0u) << line;
    EXPECT_NE(line.find("-p StatusText"), std::string::npos) << line;
    // The newline shows that the unit is the last argument.
    EXPECT_NE(line.find("updater.service\n"), std::string::npos) << line;

    // An empty folder as PATH: systemctl is not found, which leaves the verdict open and does not
    // make it false.
    const Report none = report(dir.file("none"));
    EXPECT_TRUE(none.install.at("canStart").is_null());
    EXPECT_NE(none.text.find("  daemon       cannot be read here (no systemctl here): see journalctl -u updater"),
              std::string::npos)
        << none.text;
}

// The sending key as the calling user meets it: which group to join, or
// that this session predates the membership, or that the key is its
// owner's alone.
TEST_F(InstallReadiness, TheSendingKeySaysWhichGroupToJoin) {
    publish();
    const std::string key = dir.file("keys/FirmwareSender.key");
    // Drops the supplementary groups as well; otherwise those of root's session would stay and
    // could open the key.
    const std::string nobody = "--reuid=65534 --regid=65534 --clear-groups";
    // The cases share one device and nothing is reset between them, so each setup builds on the
    // one before and the order matters. The last, for example, reopens the folder that the case
    // before it closed to nobody, so that the key is seen to be missing and not merely out of
    // reach, and then deletes it.
    struct Case {
        const char* what;
        std::string setup;  // shell commands, as root
        std::string user;   // setpriv's options
        std::string shown;
        bool readable;
    } cases[] = {
        {"root", "", "", key + ": readable by root", true},
        {"a member", "chgrp users " + key, "--reuid=65534 --regid=65534 --groups=100", key + ": readable by nobody", true},
        {"outside its group", "chgrp users " + key, nobody,
         key + ": not readable by nobody: its readers are the group users, which nobody is not in: join it (sudo "
               "adduser nobody users), then log in again",
         false},
        {"its owner's alone", "chgrp root " + key + " && chmod 0600 " + key, nobody,
         key + ": not readable by nobody: only its owner root may read it", false},
        {"a folder outside its group", "chmod 0640 " + key + " && chgrp users " + dir.file("keys") + " && chmod 0750 " +
                                           dir.file("keys"),
         nobody,
         key + ": not readable by nobody: the folder " + dir.file("keys") +
             " may be entered by the group users, which nobody is not in: join it (sudo adduser nobody users), then "
             "log in again",
         false},
        {"missing", "chmod 0755 " + dir.file("keys") + " && rm " + key, nobody,
         key + ": missing (the device's provisioning, updater-provision, makes it)", false},
    };
    // One report for each case, with the text and the JSON entry checked together.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.setup.empty()) {
            ASSERT_EQ(run(c.setup).exitCode, 0);
        }
        const Report r = report(dir.file("bin"), c.user);
        // Searched from the label to the end of the line, so the advice has to match in full.
        EXPECT_NE(r.text.find("  sending key  " + c.shown + "\n"), std::string::npos) << r.text;
        EXPECT_EQ(r.install.at("sendingKey").at("readable"), c.readable);
        EXPECT_EQ(r.install.at("sendingKey").at("path"), key);
    }
}

// A segment of the calling user's own is no readiness for the daemon,
// which runs as root: the tool, run by that user, does not take it either.
TEST_F(InstallReadiness, ASegmentOfTheCallersOwnIsNoReadiness) {
    // The segment belongs to the very user who runs the tool below, so a check against the
    // caller's own id in place of root's would accept it.
    publish(65534);
    const Report r = report(dir.file("bin"), "--reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(r.install.at("readiness"), "untrusted");
    // False and not null: the tool could read the segment and knows that the daemon will not take
    // it.
    EXPECT_EQ(r.install.at("canStart"), false);
}

// In the group by the group database, but not in this session (added
// since the login): log in again. The database is a copy of the test's,
// bound over /etc/group in its own mount namespace.
TEST_F(InstallReadiness, AMembershipTheSessionLacksSaysLogInAgain) {
    publish();
    const std::string key = dir.file("keys/FirmwareSender.key");
    // The key's group is now users, with mode 0640 from SetUp, so membership in it is what
    // decides.
    ASSERT_EQ(run("chgrp users " + key).exitCode, 0);
    // Turns a line such as "users:x:100:" into "users:x:100:nobody". The pattern matches just an
    // empty member list; the grep at the end makes the command fail if nothing was changed, so the
    // test cannot go on with a plain copy.
    ASSERT_EQ(run("sed 's/^users:\\([^:]*\\):\\([^:]*\\):$/users:\\1:\\2:nobody/' /etc/group > " + dir.file("group") +
                  " && chmod 0644 " + dir.file("group") + " && grep -q '^users:.*:nobody$' " + dir.file("group"))
                  .exitCode,
              0);
    std::string error;
    // After the copy is finished, since sed reads the real /etc/group through the same path.
    ASSERT_TRUE(mounts.mount("mount --bind " + dir.file("group") + " /etc/group", "/etc/group", error)) << error;
    // With the groups cleared the process is not in users, although the database now says nobody
    // is: the state of a session begun before the user was added.
    const Report r = report(dir.file("bin"), "--reuid=65534 --regid=65534 --clear-groups");
    EXPECT_NE(r.text.find("  sending key  " + key +
                          ": not readable by nobody: nobody is in the group users that may read it, but this session "
                          "began before: log in again (or run newgrp users)\n"),
              std::string::npos)
        << r.text;
}

}  // namespace
