// SPDX-License-Identifier: MIT
// The update handler behind a real connection and broker, burning real
// partition files (CTest runs it in namespaces of its own).
#include "bus/MqttConnection.h"
#include "checksum/Crc.h"
#include "platform/mqtt/LocalAccount.h"
#include "tests/support/Broker.h"
#include "tests/support/ChunkSender.h"
#include "tests/support/Device.h"
#include "update/BootParams.h"
#include "update/ChunkMessage.h"
#include "update/Topics.h"
#include "update/UpdaterHandler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(isolated());
        device.writeKey("Updater");
        broker.start();
        sender = std::make_unique<ChunkSender>();
    }
    void TearDown() override {
        handler.reset();
        connection.reset();
    }

    // The service's two objects, once their subscription is in place.
    void startHandler(UpdaterHandler::ThreadStarter starter = &pthread_create) {
        connection = std::make_unique<MqttConnection>();
        handler = std::make_unique<UpdaterHandler>(*connection, starter);
        connection->setClientId("Updater");
        ASSERT_TRUE(sender->waitUntilServed(60s));
    }
    std::vector<Received> on(const std::string& topic) { return sender->on(topic); }
    bool waitForOn(const std::string& topic, size_t count, std::chrono::milliseconds timeout) {
        return sender->waitForOn(topic, count, timeout);
    }
    std::vector<std::string> statuses() { return sender->statuses(); }
    void forget() { sender->forget(); }
    std::string install(const std::vector<uint8_t>& image, uint32_t first = 0, uint32_t last = kBlockCount - 1) {
        return sender->install(image, first, last);
    }

    DeviceFiles device;
    ScopedValue<const char*> cmdlineAt{cmdlinePath, device.cmdline.c_str()};
    ScopedValue<const char*> keysAt{mqttKeyFolder, device.keys.c_str()};
    Broker broker{device.dir.path()};
    std::unique_ptr<ChunkSender> sender;
    std::unique_ptr<MqttConnection> connection;
    std::unique_ptr<UpdaterHandler> handler;
};

TEST_F(HandlerTest, InstallsAnImageAndReportsSuccess) {
    startHandler();
    const auto image = buildTestImage(ImageRecipe{});
    LogCapture log;
    EXPECT_EQ(install(image), "Success");
    EXPECT_EQ(readFile(device.partition), installed(image));
    EXPECT_TRUE(on(kTopicDowngradeVersions).empty());
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[I] Updater:current SW version: 2.00.7 --> new SW version: 1.05.3"),
              lines.end());
    // A stop after the install has ended has no install to tell of.
    handler.reset();
    const auto after = log.lines();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                             [](const std::string& l) { return l.find("Stopped during an install") != std::string::npos; }));
}

// A stop in the middle of an install tells the last block it burned: the
// handler's end waits for the writer, so the block in flight counts.
TEST_F(HandlerTest, AStopDuringAnInstallLogsItsLastBlock) {
    const auto image = buildTestImage(ImageRecipe{});
    startHandler();
    LogCapture log;
    for (uint32_t index = 0; index < 3; ++index) sender->send(imageChunk(image, index, 0));
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 3, 60s));
    handler.reset();
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[I] Stopped during an install: block 2 (blocks 0 to 226) was the last one burned"),
              lines.end());
}

struct BadChunk {
    const char* name;
    std::vector<uint8_t> message;
    const char* error;
};

TEST_F(HandlerTest, RefusesBadChunksWithoutBurningOrAcknowledging) {
    startHandler();
    const std::vector<uint8_t> block(kBlockSize, 0x11);
    ImageRecipe badMagic;
    badMagic.fields = {{"magic", 0x8EF094A6}};
    const auto badHeader = buildTestImage(badMagic);
    auto tooLong = chunkMessage(5, 0, block.data());
    tooLong.push_back(0);
    const BadChunk cases[] = {
        {"three bytes", {1, 2, 3}, "Error: Bad chunk size!"},
        {"blockSize 65535", chunkMessage(5, 0, block.data(), 65535), "Error: Bad chunk size!"},
        {"65545 bytes", tooLong, "Error: Bad chunk size!"},
        {"index 228", chunkMessage(228, 0, block.data()), "Error: Out of range!"},
        {"index 65536", chunkMessage(65536, 0, block.data()), "Error: Out of range!"},
        {"index 0xFFFFFF", chunkMessage(0xFFFFFF, 2, block.data()), "Error: Out of range!"},
        {"invalid header", imageChunk(badHeader, 0, 0), "Error: Block is invalid!"},
    };
    for (const BadChunk& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        sender->send(c.message);
        ASSERT_TRUE(waitForOn(kTopicStatus, 1, 60s));
        EXPECT_EQ(statuses(), std::vector<std::string>{c.error});
        EXPECT_TRUE(on(kTopicChunkResponse).empty());
    }
    EXPECT_TRUE(sender->quiet(300ms));
    const auto content = readFile(device.partition);
    EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(HandlerTest, BurnsWhereTheIndexSaysAndFlagsDecideTheLastChunk) {
    startHandler();
    const auto block = randomBytes(kBlockSize, 5);
    uint8_t ack[4];
    writeLe32(ack, crc32(0, block.data(), kBlockSize));

    sender->send(chunkMessage(226, 0xFD, block.data()));  // 0xFD: not last
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 1, 60s));
    EXPECT_EQ(on(kTopicChunkResponse)[0].payload, std::vector<uint8_t>(ack, ack + 4));
    ASSERT_TRUE(waitFor([&] { return readFile(device.partition)[0xE20000] == block[0]; }, 60s));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), readFile(device.partition).begin() + 0xE20000));

    // 227 passes the range test, is acknowledged, and the burner refuses it.
    forget();
    sender->send(chunkMessage(227, 0, block.data()));
    // The writer's status may overtake the acknowledgement, which goes out
    // once the writer has started: wait for both before the next case.
    ASSERT_TRUE(waitForOn(kTopicStatus, 1, 60s));
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 1, 60s));
    EXPECT_EQ(on(kTopicChunkResponse).size(), 1u);
    EXPECT_EQ(statuses(),
              std::vector<std::string>{"Error: Couldn't reflash block! Possible reason: firmware file is invalid."});

    // 0xFF and 2 are last chunks: no acknowledgement, a status.
    for (uint8_t flags : {uint8_t(0xFF), uint8_t(2)}) {
        forget();
        sender->send(chunkMessage(3, flags, block.data()));
        ASSERT_TRUE(waitForOn(kTopicStatus, 1, 60s));
        EXPECT_TRUE(on(kTopicChunkResponse).empty());
        EXPECT_EQ(statuses(), std::vector<std::string>{"Error: Bad firmware crc!"});
    }
}

TEST_F(HandlerTest, IgnoresWhatArrivesOnItsOwnTopics) {
    startHandler();
    sender->sendText(kTopicStatus, "Success");
    sender->sendRaw(kTopicChunkResponse, std::vector<uint8_t>(65544, 0));
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 1, 60s));
    EXPECT_TRUE(sender->quiet(500ms));  // the handler answers neither
    EXPECT_EQ(statuses(), std::vector<std::string>{"Success"});
}

TEST_F(HandlerTest, OneChunkImage) {
    const auto image = buildTestImage(ImageRecipe{});
    auto prefilled = image;
    std::fill(prefilled.begin(), prefilled.begin() + kBlockSize, 0);
    writeFile(device.partition, prefilled);
    startHandler();
    EXPECT_EQ(install(image, 0, 0), "Success");
    EXPECT_EQ(readFile(device.partition), installed(image));
}

TEST_F(HandlerTest, WithoutAFallbackPartitionEveryChunkFails) {
    device.setCmdline("", device.running);
    startHandler();
    const std::vector<uint8_t> block(kBlockSize, 1);
    for (uint32_t index : {5u, 6u}) {
        forget();
        sender->send(chunkMessage(index, 0, block.data()));
        ASSERT_TRUE(waitForOn(kTopicStatus, 1, 60s));
        EXPECT_EQ(statuses(),
                  std::vector<std::string>{"Error: Couldn't reflash block! Possible reason: firmware file is invalid."});
    }
}

// A fallback partition of another size than an image's (a layout cut for
// 16 MiB, say) could never verify: block 0 is refused before anything is
// written, with the reflash error the sender knows, and the slot keeps
// what it held. So is every later block, and the first block of a resumed
// install (one that does not begin at block 0). A 16 MiB file and, as root, a
// 16 MiB loop block device.
TEST_F(HandlerTest, AFallbackOfAnotherSizeKeepsItsBytes) {
    constexpr uint64_t k16MiB = 16u << 20;
    std::vector<std::string> fallbacks{device.dir.file("16MiB")};
    writeFile(fallbacks[0], randomBytes(k16MiB, 3));
    LoopDevice loop(device.dir.file("16MiB-backing"), k16MiB);
    if (loop.available()) {
        writeFile(loop.path(), randomBytes(k16MiB, 4));
        fallbacks.push_back(loop.path());
    } else {
        std::cout << "skipped: the block device case needs root and a free loop device\n";
    }
    const auto image = buildTestImage(ImageRecipe{});
    for (const std::string& fallback : fallbacks) {
        SCOPED_TRACE(fallback);
        device.setCmdline(fallback, device.running);
        handler.reset();
        connection.reset();
        const auto before = readFile(fallback);
        LogCapture log;
        startHandler();
        // A resumed install's first block (5), then an install from block 0.
        for (uint32_t index : {5u, 0u, 1u}) {
            forget();
            sender->send(imageChunk(image, index, 0));
            ASSERT_TRUE(waitForOn(kTopicStatus, 1, 60s));
            EXPECT_EQ(statuses(), std::vector<std::string>{
                                      "Error: Couldn't reflash block! Possible reason: firmware file is invalid."});
        }
        EXPECT_EQ(readFile(fallback), before);
        const auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "[E] Updater::fallbackFits. Fallback partition '" + fallback +
                                 "' is 16777216 bytes, not an image's 14876672: nothing burned!"),
                  3);
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("burn offset") != std::string::npos;
        }));
    }
}

// The versions document: fourteen named members, reserved words left out.
void expectDocument(const std::string& document, const ReleaseVersions& r) {
    const auto json = nlohmann::json::parse(document);
    ASSERT_TRUE(json.is_object());
    for (size_t i = 0; i < kDocumentComponentCount; ++i) {
        const char* key = kComponentFields[i].name;
        ASSERT_TRUE(json.contains(key)) << key;
        EXPECT_TRUE(json[key].is_number_unsigned()) << key;
        EXPECT_EQ(json[key].get<uint64_t>(), r.*kComponentFields[i].member) << key;
    }
}

TEST_F(HandlerTest, AKnownOlderReleaseIsAnnouncedThenRestart) {
    startHandler();
    const auto image = referenceImage(5, 'b');
    EXPECT_EQ(install(image), "Restart");
    const auto versions = on(kTopicDowngradeVersions);
    ASSERT_EQ(versions.size(), 1u);
    expectDocument(text(versions[0]), knownReleases[5]);
    const auto json = nlohmann::json::parse(text(versions[0]));
    EXPECT_EQ(json["settings"], 270730793u);
    EXPECT_EQ(json["callerAliasSettings"], 4045668609u);
    // The document comes before the status.
    const auto all = sender->all();
    const auto doc = std::find_if(all.begin(), all.end(), [](const Received& r) { return r.topic == kTopicDowngradeVersions; });
    const auto restart = std::find_if(all.begin(), all.end(), [](const Received& r) { return text(r) == "Restart"; });
    EXPECT_LT(doc - all.begin(), restart - all.begin());
}

TEST_F(HandlerTest, OlderHeaderWordsAreAnnouncedAsTheyStand) {
    startHandler();
    ImageRecipe recipe;
    recipe.fields = {{"settings", 0x10240724}, {"timeSettings", 4}, {"digitalStates", 9}, {"reservedVersion1", 7}};
    const auto image = buildTestImage(recipe);
    LogCapture log;
    EXPECT_EQ(install(image), "Restart");
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] Auto downgrade"), 1);
    ASSERT_EQ(on(kTopicDowngradeVersions).size(), 1u);
    expectDocument(text(on(kTopicDowngradeVersions)[0]), releaseFromHeader(ImageHeader::fromBytes(image.data())));
}

TEST_F(HandlerTest, ALaterBlock0ReplacesOrClearsTheSelection) {
    startHandler();
    const auto older = referenceImage(3);
    const auto plain = buildTestImage(ImageRecipe{});
    forget();
    sender->send(imageChunk(older, 0, 0));
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 1, 60s));
    EXPECT_EQ(install(plain), "Success");  // its block 0 cleared the selection
    EXPECT_TRUE(on(kTopicDowngradeVersions).empty());
}

TEST_F(HandlerTest, TheSelectionSurvivesABadChecksumAndARestart) {
    startHandler();
    const auto image = referenceImage(7);
    auto corrupt = image;
    corrupt[100 * kBlockSize + 17] ^= 1;
    EXPECT_EQ(install(corrupt), "Error: Bad firmware crc!");
    // The sender sends the bad block again, as the last one: the selection
    // of the first block 0 still holds.
    EXPECT_EQ(install(image, 100, 100), "Restart");
    ASSERT_EQ(on(kTopicDowngradeVersions).size(), 1u);
    expectDocument(text(on(kTopicDowngradeVersions)[0]), knownReleases[7]);

    // A restarted daemon never saw block 0: the installed image decides.
    EXPECT_EQ(install(corrupt, 100, 100), "Error: Bad firmware crc!");
    handler.reset();
    connection.reset();
    startHandler();
    EXPECT_EQ(install(image, 100, 226), "Restart");
    ASSERT_EQ(on(kTopicDowngradeVersions).size(), 1u);
    expectDocument(text(on(kTopicDowngradeVersions)[0]), knownReleases[7]);
    // ...and an image that is not older still ends in "Success".
    const auto plain = buildTestImage(ImageRecipe{});
    EXPECT_EQ(install(plain), "Success");
    EXPECT_EQ(install(plain, 226, 226), "Success");
}

int failingStart(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

std::atomic<unsigned> startsAsked{0};
int everyOtherStart(pthread_t* thread, const pthread_attr_t* attributes, void* (*work)(void*), void* argument) {
    return startsAsked++ % 2 == 0 ? EAGAIN : pthread_create(thread, attributes, work, argument);
}

// Without writer threads the message thread burns: every acknowledged
// chunk is on flash, and the last one still gets its status.
TEST_F(HandlerTest, WithoutWriterThreadsEveryChunkIsStillBurnedAndReported) {
    startHandler(&failingStart);
    const auto image = buildTestImage(ImageRecipe{});
    forget();
    sender->send(imageChunk(image, 9, 0));
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 1, 60s));
    const auto content = readFile(device.partition);  // burned before the acknowledgement
    EXPECT_TRUE(std::equal(content.begin() + 9 * kBlockSize, content.begin() + 10 * kBlockSize,
                           image.begin() + 9 * kBlockSize));
    EXPECT_EQ(install(image), "Success");

    // When only every other writer starts, each block's job comes from a
    // joined writer or from a burn on the message thread, in turn.
    handler.reset();
    connection.reset();
    startHandler(&everyOtherStart);
    ImageRecipe another;
    another.seed = 9;
    const auto next = buildTestImage(another);
    EXPECT_EQ(install(next), "Success");
    EXPECT_EQ(readFile(device.partition), installed(next));
}

// Writers that wait, before they burn, until the chunk of block
// kReleasingIndex has come to the handler: the burn of the block before it
// and the handling of that chunk then overlap.
constexpr uint32_t kReleasingIndex = 6;
struct HeldWriters {
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    int acksHeard = 0;  // of the handler's own acknowledgements, come back to it

    void release() {
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
        }
        wake.notify_all();
    }
};
HeldWriters held;

struct HeldWork {
    void* (*work)(void*);
    void* argument;
};

void* heldWriter(void* started) {
    const std::unique_ptr<HeldWork> work(static_cast<HeldWork*>(started));
    {
        std::unique_lock<std::mutex> guard(held.lock);
        held.wake.wait(guard, [] { return held.released; });
    }
    return work->work(work->argument);
}

int heldStart(pthread_t* thread, const pthread_attr_t* attributes, void* (*work)(void*), void* argument) {
    auto* started = new HeldWork{work, argument};
    const int result = pthread_create(thread, attributes, &heldWriter, started);
    if (result != 0) delete started;
    return result;
}

// The handler as a client library may drive it: each chunk arrives in one
// receive buffer that is overwritten once the call has returned. The chunk
// of kReleasingIndex lets the held writers go as it comes. The handler is
// subscribed to its own acknowledgements (to ignore them): counting them as
// they come back tells the test when the last delivery to it is over.
class WatchedHandler : public UpdaterHandler {
public:
    using UpdaterHandler::UpdaterHandler;
    bool onMessage(const char* topic, const uint8_t* payload, uint32_t length) override {
        if (std::string(topic) == kTopicChunkResponse) {
            const bool result = UpdaterHandler::onMessage(topic, payload, length);
            std::lock_guard<std::mutex> guard(held.lock);
            ++held.acksHeard;
            return result;
        }
        if (length >= kChunkHeaderSize && chunkBlockIndex(payload) == kReleasingIndex) held.release();
        received.assign(payload, payload + length);
        const bool result = UpdaterHandler::onMessage(topic, received.data(), length);
        std::fill(received.begin(), received.end(), uint8_t(0xEE));
        return result;
    }

private:
    std::vector<uint8_t> received;  // the message thread's only
};

// The next chunk comes while the writer of the one before has not yet
// burned, and the message it came in is gone: each block is still burned
// with the bytes of its own chunk.
TEST_F(HandlerTest, EachWriterBurnsTheBytesOfItsOwnChunk) {
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.released = false;
        held.acksHeard = 0;
    }
    // A test that stops early lets the writers go, so that its end can join them.
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { held.release(); }
    } releaseAtEnd;
    connection = std::make_unique<MqttConnection>();
    handler = std::make_unique<WatchedHandler>(*connection, &heldStart);
    connection->setClientId("Updater");
    ASSERT_TRUE(sender->waitUntilServed(60s));

    const auto first = randomBytes(kBlockSize, 11);
    const auto second = randomBytes(kBlockSize, 12);
    sender->send(chunkMessage(5, 0, first.data()));
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 1, 60s));  // its writer started, and waits
    sender->send(chunkMessage(kReleasingIndex, 0, second.data()));
    ASSERT_TRUE(waitForOn(kTopicChunkResponse, 2, 60s));
    // The second comes back after the handler's last chunk: no delivery to
    // it is left when it ends.
    ASSERT_TRUE(waitFor(
        [] {
            std::lock_guard<std::mutex> guard(held.lock);
            return held.acksHeard == 2;
        },
        60s));
    handler.reset();  // joins the last writer
    const auto content = readFile(device.partition);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), content.begin() + 5 * kBlockSize));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), content.begin() + kReleasingIndex * kBlockSize));
}

}  // namespace
