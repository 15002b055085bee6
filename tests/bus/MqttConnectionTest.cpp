// SPDX-License-Identifier: MIT
// The connection against a real mosquitto in the test's own network
// namespace (CTest runs this program through tests/run-isolated.sh).
#include "bus/MqttConnection.h"
#include "platform/mqtt/LocalAccount.h"
#include "tests/support/Broker.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using testing_support::Broker;
using testing_support::LogCapture;
using testing_support::MqttPeer;
using testing_support::TempDir;
using testing_support::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

const char kShared[] = "test/shared";
const char kOnlyFirst[] = "test/first";
const char kWildcard[] = "test/#";
const char kReply[] = "test/reply";

std::atomic<int> deliverySequence{0};

class RecordingHandler : public MqttHandler {
public:
    RecordingHandler(MqttConnection& c, std::initializer_list<const char*> topics) : connection(c) {
        topicSet.insert(topics);
        connection.addHandler(this);
    }
    ~RecordingHandler() override { connection.removeHandler(this); }

    bool onMessage(const char* topic, const uint8_t* payload, uint32_t length) override {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back({topic, std::string(reinterpret_cast<const char*>(payload), length), ++deliverySequence});
        return true;
    }
    void onConnected() override {
        std::lock_guard<std::mutex> guard(lock);
        connectedAt.push_back(Clock::now());
        linkEvents.push_back('c');
    }
    void onDisconnected() override {
        std::lock_guard<std::mutex> guard(lock);
        linkEvents.push_back('d');
    }
    // 'c' for each connection, 'd' for each time the link was told down.
    std::string links() {
        std::lock_guard<std::mutex> guard(lock);
        return linkEvents;
    }
    size_t connections() {
        std::lock_guard<std::mutex> guard(lock);
        return connectedAt.size();
    }
    Clock::time_point connectedTime(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return connectedAt.at(i);
    }
    struct Message {
        std::string topic, payload;
        int sequence;
    };
    std::vector<Message> received() {
        std::lock_guard<std::mutex> guard(lock);
        return messages;
    }

private:
    MqttConnection& connection;
    std::mutex lock;
    std::vector<Message> messages;
    std::vector<Clock::time_point> connectedAt;
    std::string linkEvents;
};

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::isolated()) << "run this program through tests/run-isolated.sh";
        writeKey("Updater", 1);
    }

    void writeKey(const std::string& id, uint8_t fill) {
        const std::string path = keys.file(id + ".key");
        testing_support::writeFile(path, std::vector<uint8_t>(kAccountKeySize, fill));
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    std::string derivedPassword(const std::string& id) {
        char user[kMqttCredentialSize] = {}, password[kMqttCredentialSize] = {};
        EXPECT_NE(BuildMqttLocalAccountCredentials(id.c_str(), kMqttAccountSuffix, user, password), 0);
        return password;
    }
    static size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
        return size_t(std::count(lines.begin(), lines.end(), text));
    }

    TempDir dir;
    TempDir keys;
    testing_support::ScopedValue<const char*> keysAt{mqttKeyFolder, keys.path().c_str()};
};

TEST_F(ConnectionTest, DispatchesToEveryMatchingHandlerInRegistryOrder) {
    Broker broker(dir.path());
    broker.start();
    MqttConnection connection;
    RecordingHandler first(connection, {kShared, kOnlyFirst});
    RecordingHandler second(connection, {kShared, nullptr});
    RecordingHandler wildcard(connection, {kWildcard});
    LogCapture log;
    connection.setClientId("Updater");
    ASSERT_TRUE(waitFor([&] { return wildcard.connections() == 1 && second.connections() == 1; }, 60s));

    MqttPeer peer("peer");
    ASSERT_EQ(peer.connackCode(), 0);
    peer.publish("test/other", "dropped");  // the broker sends it for test/#, no handler takes it
    peer.publish(kShared, "to both");
    peer.publish(kOnlyFirst, "to first");
    ASSERT_TRUE(waitFor([&] { return first.received().size() == 2 && second.received().size() == 1; }, 60s));
    EXPECT_EQ(first.received()[0].payload, "to both");
    EXPECT_EQ(first.received()[1].payload, "to first");
    EXPECT_EQ(second.received()[0].payload, "to both");
    // Registry order is address order.
    const bool firstIsLower = std::less<MqttHandler*>()(&first, &second);
    EXPECT_EQ(first.received()[0].sequence < second.received()[0].sequence, firstIsLower);
    std::this_thread::sleep_for(200ms);  // an observation window for stray deliveries
    EXPECT_TRUE(wildcard.received().empty());
    EXPECT_EQ(countLines(log.lines(), "[I] OnConnect"), 1u);
}

TEST_F(ConnectionTest, ConnectsWithAnEmptyRegistryAndNotWithAnEmptyId) {
    Broker broker(dir.path());
    broker.start();
    {
        LogCapture log;
        MqttConnection connection;
        connection.setClientId("Updater");
        EXPECT_TRUE(waitFor([&] { return countLines(log.lines(), "[I] OnConnect") == 1; }, 60s));
    }
    LogCapture log;
    MqttConnection connection;
    RecordingHandler handler(connection, {kShared});
    connection.setClientId("");
    std::this_thread::sleep_for(1s);  // an observation window: nothing may happen
    EXPECT_EQ(handler.connections(), 0u);
    EXPECT_EQ(handler.links(), "");  // no attempt, so no link to lose
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConnectionTest, ReconnectsAfterTheBrokerRestartsAndSubscribesAgain) {
    Broker broker(dir.path());
    broker.start();
    MqttConnection connection;
    RecordingHandler handler(connection, {kShared});
    connection.setClientId("Updater");
    ASSERT_TRUE(waitFor([&] { return handler.connections() == 1; }, 60s));

    LogCapture log;
    const auto lost = Clock::now();
    broker.stop();
    broker.start();
    const auto back = Clock::now();
    // The stale client is closed 500 ms after the trouble report, the new
    // one started 4000 ms after that.
    ASSERT_TRUE(waitFor([&] { return handler.connections() == 2; }, 60s));
    // The handlers heard of the loss before the new connection: the trouble
    // report and the close of the stale client ("cddc"; more on a machine
    // too slow for one cycle), and of no connection in between.
    const std::string links = handler.links();
    EXPECT_GE(links.size(), 4u) << links;
    EXPECT_EQ(links.find_first_not_of('d', 1), links.size() - 1) << links;
    EXPECT_EQ(links.front(), 'c');
    EXPECT_EQ(links.back(), 'c');
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(handler.connectedTime(1) - lost).count();
    EXPECT_GE(took, 4500 - 2);  // two periods counted in whole milliseconds
    // The timer logs its step after the connect it started: wait for it.
    ASSERT_TRUE(waitFor([&] { return countLines(log.lines(), "[I] Reconnect to mqtt") >= 2; }, 60s));
    const auto lines = log.lines();
    // One cycle did it, when the broker was back before its new client
    // started; on a machine too slow for that, another cycle may have been
    // needed.
    if (back - lost < 4000ms) {
        EXPECT_EQ(countLines(lines, "[I] Reconnect to mqtt"), 2u);
    }
    EXPECT_EQ(countLines(lines, "[I] OnConnect"), 1u);

    MqttPeer peer("peer");
    ASSERT_EQ(peer.connackCode(), 0);
    peer.publish(kShared, "after the restart");
    ASSERT_TRUE(waitFor([&] { return handler.received().size() == 1; }, 60s));
}

TEST_F(ConnectionTest, KeepsTryingUntilABrokerAppears) {
    MqttConnection connection;
    RecordingHandler handler(connection, {kShared});
    LogCapture log;
    connection.setClientId("Updater");
    // No broker yet: the first attempt fails, the client is closed (one
    // line) and started again 4 s later (another).
    ASSERT_TRUE(waitFor([&] { return countLines(log.lines(), "[I] Reconnect to mqtt") >= 2; }, 60s));
    EXPECT_EQ(handler.connections(), 0u);
    EXPECT_EQ(handler.links().substr(0, 1), "d");  // the first attempt failed
    Broker broker(dir.path());
    broker.start();
    EXPECT_TRUE(waitFor([&] { return handler.connections() == 1; }, 60s));
    EXPECT_EQ(handler.links().back(), 'c');
}

TEST_F(ConnectionTest, DerivedCredentialsOpenAPasswordProtectedBrokerAndNothingElseDoes) {
    const std::string passwords = dir.file("passwords");
    const std::string updaterPassword = derivedPassword("Updater");
    ASSERT_EQ(testing_support::run("mosquitto_passwd -c -b " + passwords + " Updater " + updaterPassword).exitCode,
              0);
    ::unlink(keys.file("Updater.key").c_str());  // no key yet: credentials cannot be built

    Broker broker(dir.path(), passwords);
    broker.start();
    MqttConnection connection;
    RecordingHandler handler(connection, {kShared});
    LogCapture log;
    const auto began = Clock::now();
    connection.setClientId("Updater");
    ASSERT_TRUE(waitFor([&] { return countLines(log.lines(), "[I] Reconnect to mqtt") >= 3; }, 60s));
    EXPECT_EQ(handler.connections(), 0u);
    writeKey("Updater", 1);
    ASSERT_TRUE(waitFor([&] { return handler.connections() == 1; }, 60s));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    const auto lines = log.lines();
    const size_t attempts = countLines(lines, "[I] Reconnect to mqtt");
    // Retries every 500 ms (counted in whole milliseconds), never faster,
    // however slow the machine: the first attempt, one a period since, and
    // the one that connected.
    EXPECT_LE(attempts, size_t(ms / 499) + 2) << ms << " ms";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("[E] ", 0) == 0; }),
              1);

    MqttPeer anonymous("anonymous");
    EXPECT_EQ(anonymous.connackCode(), 5);
    MqttPeer wrongPassword("wrong", "Updater", "not-the-password");
    EXPECT_EQ(wrongPassword.connackCode(), 5);
    writeKey("Updater", 2);  // another device's key
    MqttPeer otherDevice("other", "Updater", derivedPassword("Updater"));
    EXPECT_EQ(otherDevice.connackCode(), 5);
    MqttPeer right("right", "Updater", updaterPassword);
    EXPECT_EQ(right.connackCode(), 0);
}

// A handler like the update handler: each message joins the previous writer
// thread and starts a new one, which publishes through the connection. Its
// destructor unregisters, then joins the writer, as the service's does.
class WriterHandler : public MqttHandler {
public:
    WriterHandler(MqttConnection& c, const char* topic) : connection(c) {
        topicSet.insert(topic);
        connection.addHandler(this);
    }
    ~WriterHandler() override {
        connection.removeHandler(this);
        deliveryInProgressAfterRemoval = inside.load();
        gone = true;
        if (writer.joinable()) writer.join();
    }
    bool onMessage(const char*, const uint8_t*, uint32_t) override {
        if (gone.load()) ++lateDeliveries;
        inside = true;
        if (writer.joinable()) writer.join();
        writer = std::thread([this] { connection.publish(kReply, "burned"); });
        ++deliveries;
        inside = false;
        return true;
    }

    std::atomic<bool> gone{false}, inside{false};
    std::atomic<int> deliveries{0};
    static std::atomic<int> lateDeliveries;
    static std::atomic<bool> deliveryInProgressAfterRemoval;

private:
    MqttConnection& connection;
    std::thread writer;
};
std::atomic<int> WriterHandler::lateDeliveries{0};
std::atomic<bool> WriterHandler::deliveryInProgressAfterRemoval{false};

// Counts deliveries, and those that come after the connection is gone.
struct CountingHandler : MqttHandler {
    explicit CountingHandler(const char* topic) { topicSet.insert(topic); }
    bool onMessage(const char*, const uint8_t*, uint32_t) override {
        if (connectionGone.load()) ++late;
        ++deliveries;
        return true;
    }
    std::atomic<bool> connectionGone{false};
    std::atomic<int> deliveries{0}, late{0};
};

TEST_F(ConnectionTest, RemovalAndDestructionWhileMessagesFlowAndAWriterPublishes) {
    Broker broker(dir.path());
    broker.start();
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        MqttPeer peer("flood");
        peer.connackCode();
        const std::vector<uint8_t> chunk(65544, 0xAB);
        while (flooding.load()) {
            peer.publish(kShared, chunk);
            std::this_thread::sleep_for(200us);
        }
    });
    MqttPeer replies("replies");
    ASSERT_EQ(replies.connackCode(), 0);
    replies.subscribe(kReply);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto connection = std::make_unique<MqttConnection>();
        CountingHandler counting(kShared);
        connection->addHandler(&counting);
        auto writerHandler = std::make_unique<WriterHandler>(*connection, kShared);
        connection->setClientId("Updater");
        ASSERT_TRUE(waitFor([&] { return writerHandler->deliveries.load() > 20; }, 60s));

        writerHandler.reset();  // unregisters while messages arrive and its writer publishes
        const int countedBefore = counting.deliveries.load();
        ASSERT_TRUE(waitFor([&] { return counting.deliveries.load() > countedBefore + 20; }, 60s));

        connection.reset();  // while messages still arrive
        counting.connectionGone = true;
        std::this_thread::sleep_for(100ms);  // an observation window for late callbacks
        EXPECT_EQ(counting.late.load(), 0);
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(WriterHandler::lateDeliveries.load(), 0);
    EXPECT_FALSE(WriterHandler::deliveryInProgressAfterRemoval.load());
    EXPECT_GT(replies.receivedCount(), 0u);  // the writers did publish
}

}  // namespace
