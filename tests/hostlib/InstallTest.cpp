// SPDX-License-Identifier: MIT
// The sender's install over a fake link that answers as a device would and
// keeps its own time: a wait that nothing ends jumps to its deadline, so the
// resends, the timeouts and the notes come out the same on any machine.
// Each row says how the device departs from a well-behaved one, and what
// the sender then sends, prints and exits with.
#include "checksum/Crc.h"
#include "hostlib/ImageBuilder.h"
#include "hostlib/Install.h"
#include "hostlib/SendLink.h"
#include "hostlib/SendOutput.h"
#include "hostlib/SendStatus.h"
#include "tests/support/Testing.h"
#include "update/ChunkMessage.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::MemoryStream;

// A chunk as it left the sender.
struct Sent {
    // The block number read back from the chunk's header, not taken from a counter of the fake.
    uint32_t index;
    bool last;
    uint32_t session;  // the connection it went on
};

// The device and the broker between: it answers every chunk as a
// well-behaved device does (the block's CRC-32, "Success" to the last)
// unless a row's device answers instead.
class FakeDevice final : public SendLink {
public:
    using Reaction = std::function<void(FakeDevice&, const Sent&)>;
    // The image is kept by reference, so the vector given must outlive the device; the tests pass
    // testImage(), whose static lives to the end of the run.
    FakeDevice(const std::vector<uint8_t>& content, Reaction reaction) : image(content), react(std::move(reaction)) {}

    // Checks that the chunk is well formed and carries the image's own bytes, records it, and then
    // lets the reaction or answer() queue the replies. Nothing is returned to the sender here but
    // whether the link took the chunk: the replies wait in inbox until awaitMessage() hands them
    // out.
    bool sendMessage(const std::string& topic, const std::vector<uint8_t>& payload) override {
        EXPECT_EQ(topic, kTopicChunkPut);
        EXPECT_EQ(payload.size(), kChunkSize);
        EXPECT_EQ(chunkBlockSize(payload.data()), kBlockSize);
        const uint32_t index = chunkBlockIndex(payload.data());
        EXPECT_EQ(std::vector<uint8_t>(payload.begin() + kChunkHeaderSize, payload.end()),
                  std::vector<uint8_t>(block(index), block(index) + kBlockSize));
        // The session is noted before the reaction runs, so a reaction that calls reconnect() does
        // not change which connection this chunk went on.
        const Sent s{index, chunkIsLast(payload.data()), current};
        // Recorded before the link is looked at: a chunk offered to a link that is down still
        // shows in the row's expected text, as the three 4s of "0-5 4 4 4" do. It also lets
        // times() count the present sending.
        sent.push_back(s);
        if (!up) return false;
        // A reaction replaces the good answer altogether. One that does nothing is a silent
        // device, and one that wants the usual reply must call answer() itself.
        if (react) react(*this, s);
        else answer(s);
        return true;
    }
    // Never sleeps. A queued message is returned at once and costs no time; an empty queue moves
    // the clock to the deadline and returns nothing, which the sender sees as a wait that ran out.
    std::optional<HostMqttMessage> awaitMessage(Clock::time_point deadline) override {
        // A sender that never stops waiting loses its session rather than the test its run.
        if (++waits > 20000) takenOver = true;
        // A takeover is looked at before the inbox, so messages still queued are not delivered
        // after it, and the clock stays where it is.
        if (takenOver) return std::nullopt;
        if (inbox.empty()) {
            // The larger of the two keeps the clock from running backwards when the deadline has
            // already passed.
            time = std::max(time, deadline);
            return std::nullopt;
        }
        HostMqttMessage m = std::move(inbox.front());
        inbox.pop_front();
        return m;
    }
    Clock::time_point sendTime() const override { return time; }
    uint32_t session() const override { return current; }
    bool linkUp() const override { return up; }
    bool sessionTakenOver() const override { return takenOver; }
    // Hands the stop over once and leaves zero behind, so one 45 s stop is not reported again at
    // the next call.
    std::chrono::milliseconds takeStop() override { return std::exchange(stop, 0ms); }

    // What a well-behaved device says to the chunk.
    void answer(const Sent& s) {
        // The last chunk gets a final status and no checksum of its own; every other chunk gets
        // the checksum of its block.
        if (s.last) say(kTopicStatus, kStatusSuccess);
        else acknowledge(s.index);
    }
    // Queues the block's CRC-32 as four little-endian bytes. A crcXor other than 0 flips bits in
    // it: the message keeps its right length and topic but no longer fits the block.
    void acknowledge(uint32_t index, uint32_t crcXor = 0) {
        std::vector<uint8_t> crc(4);
        writeLe32(crc.data(), crc32(0, block(index), kBlockSize) ^ crcXor);
        // Stamped with the connection of this moment, so whether a reaction calls this before or
        // after reconnect() decides which connection the answer belongs to.
        inbox.push_back({kTopicChunkResponse, crc, current});
    }
    void say(const std::string& topic, const std::string& text) { sayOn(current, topic, text); }
    // Queues a text under a connection number of the caller's choice, so that a row can deliver a
    // message that does not belong to the present connection.
    void sayOn(uint32_t session, const std::string& topic, const std::string& text) {
        inbox.push_back({topic, std::vector<uint8_t>(text.begin(), text.end()), session});
    }
    // The link is made anew: a connection of another number.
    void reconnect() { ++current; }

    // How often the block went (not last) so far, this one included.
    int times(uint32_t index) const {
        // The last chunk is left out because it has an outcome, not an acknowledgement. During the
        // first sending of block 7 the result is 1, as sendMessage() records before it reacts.
        int n = 0;
        for (const Sent& s : sent) n += s.index == index && !s.last;
        return n;
    }

    // Where the fake clock starts; only awaitMessage() moves it on.
    static constexpr Clock::time_point kStart{std::chrono::hours(1)};
    std::vector<Sent> sent;
    // Once false, sendMessage() still records chunks but returns false and queues no reply.
    bool up = true;
    bool takenOver = false;
    // The device itself does nothing with it: the table's test hands it to Install through a
    // callback, so a reaction can raise a "signal" at an exact block without a real one.
    int signal = 0;
    std::chrono::milliseconds stop{0};

private:
    // The index is widened before the multiplication, so the offset is worked out in size_t. The
    // index must lie within the image, as nothing here checks it.
    const uint8_t* block(uint32_t index) const { return &image[size_t(index) * kBlockSize]; }

    const std::vector<uint8_t>& image;
    Reaction react;
    std::deque<HostMqttMessage> inbox;
    Clock::time_point time = kStart;
    // The first connection is number 1, and the row about an outcome on another connection relies
    // on that to reconnect only once.
    uint32_t current = 1;
    // Counts the calls of awaitMessage(), for its limit on endless waiting.
    long waits = 0;
};

// The chunks as text: ascending runs as "first-last", a last chunk as "226L".
std::string render(const std::vector<Sent>& sent) {
    std::ostringstream text;
    // Each round writes one group and goes on behind it. Blocks 0 to 7, then 6 to 225, then the
    // last chunk 226 come out as "0-7 6-225 226L": 6 does not follow 7, so it opens a new group.
    for (size_t i = 0; i < sent.size();) {
        size_t end = i + 1;
        // A last chunk neither opens nor joins a run, so 225 followed by the last 226 gives "225
        // 226L" and the mark stays visible.
        while (!sent[i].last && end < sent.size() && !sent[end].last && sent[end].index == sent[end - 1].index + 1)
            ++end;
        if (i > 0) text << ' ';
        text << sent[i].index;
        // A group of one chunk is its number alone, which is why three sendings of block 0 read "0
        // 0 0".
        if (end - i > 1) text << '-' << sent[end - 1].index;
        if (sent[i].last) text << 'L';
        i = end;
    }
    return text.str();
}

// Each copy gets a space in front, so the result can be appended to a first group: "0-7" +
// times(2, "6-7") is "0-7 6-7 6-7".
std::string times(int n, const std::string& group) {
    std::string text;
    for (int i = 0; i < n; ++i) text += " " + group;
    return text;
}

// Builds the image at the first call and returns the same one after that, so the rows share one
// build and the reference stays good for the devices that hold it.
const std::vector<uint8_t>& testImage() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> built;
        std::string error;
        // ADD_FAILURE is used because an ASSERT macro cannot return from a function that has a
        // result; the test goes on with whatever was built.
        if (!buildImage(ImageRecipe{}, built, error)) ADD_FAILURE() << error;
        return built;
    }();
    return image;
}

// The sender's lines without the progress, and with the outcome's time as T.
std::vector<std::string> withoutProgress(const std::vector<std::string>& lines) {
    // Speed and share vary in their text, so the whole line is matched by its form. A line that
    // differs anywhere from it stays in the output and fails the comparison.
    static const std::regex progress("updater-send: [0-9]+/[0-9]+ blocks \\([0-9]+%\\), [0-9.]+ MB/s");
    static const std::regex took("installed in [0-9.]+ s");
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (!std::regex_match(line, progress)) out.push_back(std::regex_replace(line, took, "installed in T s"));
    return out;
}

constexpr char kRemote[] = "192.0.2.7";  // a broker elsewhere: the daemon's state is not this machine's to read
const std::string kPrefix = "updater-send: ";
// The T is what withoutProgress() puts in place of the seconds.
const std::string kSuccess = kPrefix + "Success: 1.05.3 installed in T s";
const std::string kReflashed = kPrefix + "the device did not burn the block; its log (journalctl -u updater on the "
                               "device) says why, for example that the running-image guard refused the fallback partition";

// One row of the table. The fields with defaults stand at the end, so that a row which expects no
// document and no final status can leave them out.
struct Case {
    const char* name;
    FakeDevice::Reaction device;  // null: a well-behaved one
    // Changes the settings before anything is built from them; null leaves them as they are.
    std::function<void(InstallSettings&)> settings;
    int exitStatus;
    // The chunks in the form that render() gives.
    std::string sent;
    std::vector<std::string> errors;  // the sender's lines without its progress
    // The lines expected on the second stream, kept apart from the messages.
    std::vector<std::string> documents = {};
    // Stays empty when the install ends without a final status, also when an error cut it short at
    // an earlier block, as in the rows where a burn fails on the way.
    std::string finalStatus = "";
};

// Builds the rows from a few helpers that make reactions. What the reactions need is captured by
// value, since they run long after this function has returned.
std::vector<Case> cases() {
    // Makes a device that behaves well up to the last chunk and leaves the reply to that one to
    // the row.
    const auto lastAnswered = [](std::function<void(FakeDevice&, const Sent&)> last) {
        return [last](FakeDevice& d, const Sent& s) {
            if (s.last) last(d, s);
            else d.answer(s);
        };
    };
    // The outer capture by reference is used only while the table is being built; the status
    // itself is copied into the reaction.
    const auto sayAtLast = [&](std::string status) {
        return lastAnswered([status](FakeDevice& d, const Sent&) { d.say(kTopicStatus, status); });
    };
    const auto quiet = [](InstallSettings& s) { s.quiet = true; };
    // A short retry time keeps the expected text short: a block that is never acknowledged goes
    // three times in all before it is given up.
    const auto retry3 = [](InstallSettings& s) { s.retrySeconds = 3; };
    return {
        {"AWellBehavedDeviceTakesEveryBlockOnce", nullptr, nullptr, kSendSuccess, "0-225 226L", {kSuccess}, {},
         kStatusSuccess},
        {"QuietPrintsNoSuccess", nullptr, quiet, kSendSuccess, "0-225 226L", {}, {}, kStatusSuccess},
        {"RestartPrintsTheVersionsDocumentOfItsConnection",
         lastAnswered([](FakeDevice& d, const Sent&) {
             // This document bears the number of another connection and arrives first. Only the
             // second one may be printed, so a sender that took the first it saw would fail the
             // row.
             d.sayOn(d.session() + 1, kTopicDowngradeVersions, "{\"another\":1}");
             d.say(kTopicDowngradeVersions, "{\"settings\":4}");
             // The status comes after the document, because the sender is done once it has read
             // the outcome.
             d.say(kTopicStatus, kStatusRestart);
         }),
         nullptr, kSendRestart, "0-225 226L",
         {kPrefix + "Restart: 1.05.3 installed in T s; the device must restart with migrated settings"},
         {"{\"settings\":4}"}, kStatusRestart},
        {"QuietRestartKeepsTheLineScriptsHaveAlwaysSeen", sayAtLast(kStatusRestart), quiet, kSendRestart,
         "0-225 226L", {kPrefix + "Restart: installed; the device must restart with migrated settings"}, {},
         kStatusRestart},
        {"ABadChecksumAfterFromSaysToSendTheImageWhole", sayAtLast(errorStatus(kErrorBadFirmwareCrc)),
         [](InstallSettings& s) { s.from = 5; }, kSendFailed, "0 5-225 226L",
         {kPrefix + "Error: Bad firmware crc!",
          kPrefix + "with --from 5 the device kept blocks 1 to 4 of an earlier transfer, and they are not this "
                    "image's: send it whole (without --from)"},
         {}, errorStatus(kErrorBadFirmwareCrc)},
        {"AFailedFinalisationIsTheOutcome", sayAtLast(errorStatus(kErrorFinalize)), nullptr, kSendFailed,
         "0-225 226L", {kPrefix + "Error: Couldn't finalize update!"}, {}, errorStatus(kErrorFinalize)},
        {"TheLastBlocksBurnFailing", sayAtLast(errorStatus(kErrorReflash)), nullptr, kSendFailed, "0-225 226L",
         {kPrefix + errorStatus(kErrorReflash), kReflashed}, {}, errorStatus(kErrorReflash)},
        {"ABurnFailingWhileABlockTravels",
         [](FakeDevice& d, const Sent& s) {
             // The error takes the place of block 9's checksum, so the sender meets it while it
             // waits for that block, and sends nothing more.
             if (s.index == 9) d.say(kTopicStatus, errorStatus(kErrorReflash));
             else d.answer(s);
         },
         nullptr, kSendFailed, "0-9", {kPrefix + "block 9: " + errorStatus(kErrorReflash), kReflashed}},
        // Block 0's burn may fail while block 1 travels: the hint tells of block 0's checks.
        {"BlockZerosBurnFailingWhileBlockOneTravels",
         [](FakeDevice& d, const Sent& s) {
             if (s.index == 1) d.say(kTopicStatus, errorStatus(kErrorReflash));
             else d.answer(s);
         },
         nullptr, kSendFailed, "0-1",
         {kPrefix + "block 1: " + errorStatus(kErrorReflash),
          kReflashed + "; at block 0 it refuses a fallback partition that is not 14876672 (0x00E30000) bytes, an "
                       "image's size, and one whose storage it cannot identify: updater-status on the device shows "
                       "the fallback's size and storage"}},
        {"BlockZeroRefusedByTheHeaderRule",
         [](FakeDevice& d, const Sent& s) {
             if (s.index == 0) d.say(kTopicStatus, errorStatus(kErrorBlockInvalid));
             else d.answer(s);
         },
         nullptr, kSendFailed, "0", {kPrefix + "block 0: Error: Block is invalid!"}},
        // Only block 0 undergoes the header rule, and the sender builds
        // every chunk whole: these refuse somebody else's message.
        {"StrayErrorsOfOthersMessagesChangeNothing",
         [](FakeDevice& d, const Sent& s) {
             // The three errors are queued ahead of the good answer, so the sender must read past
             // each of them to reach the checksum. Block 30 goes only once, which shows that none
             // of them caused a resend.
             if (s.index == 30) {
                 d.say(kTopicStatus, errorStatus(kErrorBadChunkSize));
                 d.say(kTopicStatus, errorStatus(kErrorOutOfRange));
                 d.say(kTopicStatus, errorStatus(kErrorBlockInvalid));
             }
             d.answer(s);
         },
         nullptr, kSendSuccess, "0-225 226L", {kSuccess}, {}, kStatusSuccess},
        // Before it goes again, the block acknowledged last goes again: a
        // daemon that came back may have lost its burn.
        {"ALostAcknowledgementSendsTheBlockAgainAfterTheAckWait",
         [](FakeDevice& d, const Sent& s) {
             // Only the first sending of block 7 goes unanswered: times(7) is 1 then and 2 at the
             // resend. Block 6 is answered both times, hence "0-7 6-225".
             if (s.index != 7 || d.times(7) > 1) d.answer(s);
         },
         nullptr, kSendSuccess, "0-7 6-225 226L", {kSuccess}, {}, kStatusSuccess},
        {"AnAcknowledgementWithTheWrongCrcSendsTheBlockAgainAfterTheAckWait",
         [](FakeDevice& d, const Sent& s) {
             // One flipped bit makes the checksum wrong on the first sending only. The expected
             // chunks are those of the lost acknowledgement: a wrong checksum counts as none.
             if (s.index == 7 && d.times(7) == 1) d.acknowledge(7, 0x1);
             else d.answer(s);
         },
         nullptr, kSendSuccess, "0-7 6-225 226L", {kSuccess}, {}, kStatusSuccess},
        {"ABlockNeverAcknowledgedIsGivenUpAfterTheRetryTime",
         [](FakeDevice& d, const Sent& s) {
             // Block 6 is still answered in each round, so the sender gets back to 7 every time
             // and it is 7 that is given up.
             if (s.index != 7) d.answer(s);
         },
         retry3, kSendFailed, "0-7" + times(2, "6-7"),
         {kPrefix + "waiting for the device to acknowledge block 7",
          kPrefix + "block 7 was not acknowledged within 3 s", kPrefix + "resume with --from 7"}},
        {"BlockZeroNeverAcknowledgedPointsAtTheDaemon", [](FakeDevice&, const Sent&) {}, retry3, kSendFailed,
         "0 0 0",
         {kPrefix + "waiting for the device to acknowledge block 0",
          kPrefix + "block 0 was not acknowledged within 3 s; the daemon's status line on the device says why "
                    "(systemctl status updater, or updater-status, there)",
          kPrefix + "resume with --from 0"}},
        {"ALinkThatStaysDownIsTheBrokerLost",
         [](FakeDevice& d, const Sent& s) {
             // The link was up when block 5 went, so that sending succeeds but gets no reply. The
             // sendings after it return false, and block 4, the one that goes again first, never
             // gets through to be acknowledged.
             if (s.index == 5) d.up = false;
             else d.answer(s);
         },
         // Block 4 goes again first, and its own retry time runs out.
         retry3, kSendFailed, "0-5 4 4 4",
         {kPrefix + "connecting to 192.0.2.7:1883",
          kPrefix + "lost the broker at 192.0.2.7:1883 (no connection now): block 4 was not acknowledged within "
                    "3 s; resume with --from 4"}},
        {"NoFinalStatusSendsTheLastChunkAgainThenGivesUp", lastAnswered([](FakeDevice&, const Sent&) {}), nullptr,
         kSendFailed, "0-225 226L" + times(3, "225 226L"),
         // Every last chunk sent is progress: the note comes again after each.
         {kPrefix + "waiting for the device's final status", kPrefix + "waiting for the device's final status",
          kPrefix + "waiting for the device's final status", kPrefix + "waiting for the device's final status",
          kPrefix + "no final status within 60 s", kPrefix + "resume with --from 226"}},
        {"AnotherSenderTakesTheSessionOver",
         [](FakeDevice& d, const Sent& s) {
             // From here awaitMessage() returns nothing without moving the clock, and the sender
             // must ask about the takeover rather than resend block 50.
             if (s.index == 50) d.takenOver = true;
             else d.answer(s);
         },
         nullptr, kSendFailed, "0-50", {kPrefix + "another sender took over the device's session"}},
        {"AnotherInstallEndingBeforeTheLastChunk",
         [](FakeDevice& d, const Sent& s) {
             // Even a "Success" is a failure here: the sender has not sent its last chunk yet, so
             // the outcome cannot be its own.
             if (s.index == 30) d.say(kTopicStatus, kStatusSuccess);
             else d.answer(s);
         },
         nullptr, kSendFailed, "0-30", {kPrefix + "another install ended on the device"}},
        // Another sender may have written the partition meanwhile.
        {"ANewConnectionGetsBlockZeroFirst",
         [](FakeDevice& d, const Sent& s) {
             // Answered before the link changes, so the acknowledgement belongs to the connection
             // the block went on. Block 100 is therefore done, and after block 0 the sender goes
             // on with 101.
             d.answer(s);
             if (s.index == 100) d.reconnect();
         },
         nullptr, kSendSuccess, "0-100 0 101-225 226L", {kSuccess}, {}, kStatusSuccess},
        // Block 0, the last chunk and the outcome on one connection, or the
        // outcome may be another's.
        {"AnOutcomeOnAnotherConnectionThanTheLastChunkSendsItAllAgain",
         lastAnswered([](FakeDevice& d, const Sent&) {
             // The first last chunk goes on connection 1 and its "Success" comes on 2, so it does
             // not count. The second time no new connection is made, the numbers agree and the
             // install ends.
             if (d.session() == 1) d.reconnect();
             d.say(kTopicStatus, kStatusSuccess);
         }),
         nullptr, kSendSuccess, "0-225 226L 0 225 226L", {kSuccess}, {}, kStatusSuccess},
        {"ASignalStopsBeforeTheBlockWaitedFor",
         [](FakeDevice& d, const Sent& s) {
             // The block gets no answer, so the sender is still waiting for it when it sees the
             // signal; 40 is thus the block to resume from.
             if (s.index == 40) d.signal = SIGINT;
             else d.answer(s);
         },
         nullptr, exitStatusOf(SIGINT), "0-40",
         {kPrefix + "stopped before block 40 (blocks 0 to 226); resume with --from 40"}},
        {"ASignalBeforeAnyAcknowledgementHasNothingSent",
         [](FakeDevice& d, const Sent&) { d.signal = SIGTERM; }, quiet, exitStatusOf(SIGTERM), "0",
         {kPrefix + "stopped before anything was sent"}},
        {"ALongStopOfTheSenderIsToldAndTheInstallGoesOn",
         [](FakeDevice& d, const Sent& s) {
             // Set before the answer is queued and taken once by takeStop(). The sender reports it
             // and goes on; no block is sent twice for it.
             if (s.index == 10) d.stop = 45s;
             d.answer(s);
         },
         nullptr, kSendSuccess, "0-225 226L",
         {kPrefix + "this sender did not run for 45.0 s, longer than its keepalive of 30 s (stopped, or a starved "
                    "machine); a link the broker dropped for that silence is made anew, not taken for another "
                    "sender's",
          kSuccess},
         {}, kStatusSuccess},
    };
}

// GoogleTest finds this by its name and the namespace of Case, and prints the row's name in place
// of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InstallTable : public ::testing::TestWithParam<Case> {};

TEST_P(InstallTable, SendsPrintsAndExitsAsTheDeviceAnswers) {
    const Case& c = GetParam();
    InstallSettings settings;
    settings.broker.host = kRemote;
    if (c.settings) c.settings(settings);
    FakeDevice device(testImage(), c.device);
    MemoryStream errors, documents;
    // The total comes from the order to be sent, so it has to be worked out after the row has
    // changed the settings.
    SendOutput out("updater-send", settings.quiet, uint32_t(sendOrder(settings).size()), errors.file(),
                   documents.file());
    // The callback reads the device's field at each call, so a signal set by a reaction in the
    // middle of run() is seen.
    Install install(device, settings, testImage(), out, [&device] { return device.signal; });
    // run() has to come first: the checks below read what it left in the device, the streams and
    // the install.
    EXPECT_EQ(install.run(), c.exitStatus);
    EXPECT_EQ(render(device.sent), c.sent);
    EXPECT_EQ(withoutProgress(errors.lines()), c.errors);
    EXPECT_EQ(documents.lines(), c.documents);
    EXPECT_EQ(install.finalStatus(), c.finalStatus);
}

// The names become parts of the test names, so each must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Install, InstallTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// Off a terminal the progress is a line for each tenth, the last at 100%.
TEST(InstallProgress, ALineForEachTenth) {
    InstallSettings settings;
    FakeDevice device(testImage(), nullptr);
    MemoryStream errors, documents;
    SendOutput out("updater-send", false, kBlockCount, errors.file(), documents.file());
    ASSERT_EQ(Install(device, settings, testImage(), out, [] { return 0; }).run(), kSendSuccess);
    std::vector<std::string> shares;
    // The group keeps the count and the share and leaves out the speed.
    static const std::regex progress("updater-send: ([0-9]+/227 blocks \\([0-9]+%\\)), [0-9.]+ MB/s");
    for (const std::string& line : errors.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, progress)) shares.push_back(m[1]);
    }
    // Each line comes at the first block that reaches its tenth of 227: 10% is 22.7, so block 23,
    // and 40% is 90.8, so block 91.
    EXPECT_EQ(shares, (std::vector<std::string>{"23/227 blocks (10%)", "46/227 blocks (20%)", "69/227 blocks (30%)",
                                                "91/227 blocks (40%)", "114/227 blocks (50%)", "137/227 blocks (60%)",
                                                "159/227 blocks (70%)", "182/227 blocks (80%)", "205/227 blocks (90%)",
                                                "227/227 blocks (100%)"}));
}

// A test's part of an image: exactly the blocks asked for, block 0 neither
// first nor again.
TEST(InstallOrder, WithoutBlockZeroFirstExactlyTheRange) {
    InstallSettings settings;
    settings.block0First = false;
    settings.from = 100;
    // Block 120 carries the last mark although the image goes on to 226, so the fake answers it
    // with "Success".
    settings.last = 120;
    FakeDevice device(testImage(), [](FakeDevice& d, const Sent& s) {
        d.answer(s);
        // With block 0 first, a new connection would bring block 0 again, as a row of the table
        // shows; here the run must go on unbroken with 111.
        if (s.index == 110) d.reconnect();
    });
    MemoryStream errors, documents;
    SendOutput out("updater-send", true, uint32_t(sendOrder(settings).size()), errors.file(), documents.file());
    Install install(device, settings, testImage(), out, [] { return 0; });
    EXPECT_EQ(install.run(), kSendSuccess);
    EXPECT_EQ(render(device.sent), "100-119 120L");
    EXPECT_EQ(install.finalStatus(), kStatusSuccess);
}

}  // namespace
