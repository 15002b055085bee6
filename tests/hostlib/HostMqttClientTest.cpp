// SPDX-License-Identifier: MIT
// The host side's client against a real mosquitto in the test's own network
// namespace: a session another client takes over stays lost, any other loss
// is reconnected, messages carry the connection they came on, and a wait
// ends when the caller interrupts it.
#include "hostlib/HostMqttClient.h"
#include "tests/support/Broker.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing_support::Broker;
using testing_support::MqttPeer;
using testing_support::TempDir;
using testing_support::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

const char kTopic[] = "test/messages";
const char kSharedId[] = "one-identity";

// Where the clients reach the broker: TCP, and the Unix socket when the
// build has one (the sender's default).
std::vector<HostMqttEndpoint> endpoints() {
    HostMqttEndpoint tcp, local;
    local.socketPath = testing_support::kBrokerSocket;
    if (local.socketPath.empty()) return {tcp};
    return {tcp, local};
}

class HostMqttConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::isolated()) << "run this program through tests/run-isolated.sh";
        broker.start();
    }

    static std::unique_ptr<HostMqttClient> client(const std::string& id, const HostMqttEndpoint& at = {},
                                                  bool stayOff = true, bool mqtt5 = true) {
        HostMqttSettings settings;
        settings.clientId = id;
        settings.endpoint = at;
        settings.mqtt5 = mqtt5;
        settings.stayOffWhenTakenOver = stayOff;
        settings.subscriptions = {kTopic};
        return std::make_unique<HostMqttClient>(std::move(settings));
    }

    // A message from a peer of the test's own reaches c within the timeout;
    // the connection it came on, or nothing.
    std::optional<uint32_t> reaches(HostMqttClient& c, const std::string& text,
                                    std::chrono::milliseconds timeout = 60s) {
        MqttPeer sender("sender-" + std::to_string(++peers));
        if (sender.connackCode() != 0 || !sender.publish(kTopic, text, 1)) return std::nullopt;
        const auto deadline = Clock::now() + timeout;
        while (const auto m = c.next(deadline))
            if (m->text() == text) return m->session;
        return std::nullopt;
    }

    TempDir dir;
    Broker broker{dir.path()};
    int peers = 0;
};

TEST_F(HostMqttConnectionTest, ASessionTakenOverStaysLostAndTheNewClientKeepsIt) {
    // MQTT 5 and 3.1.1 alike: mosquitto gives neither a reason.
    for (const HostMqttEndpoint& at : endpoints()) {
        for (const bool mqtt5 : {true, false}) {
            SCOPED_TRACE(at.describe() + (mqtt5 ? ", MQTT 5" : ", MQTT 3.1.1"));
            auto first = client(kSharedId, at, true, mqtt5);
            ASSERT_TRUE(first->connect(60s));
            EXPECT_EQ(first->session(), 1u);
            auto second = client(kSharedId, at, true, mqtt5);
            ASSERT_TRUE(second->connect(60s));

            ASSERT_TRUE(waitFor([&] { return first->sessionTakenOver(); }, 60s));
            EXPECT_FALSE(first->linkUp());
            // A wait of the old client ends at once instead of running out.
            const auto asked = Clock::now();
            EXPECT_FALSE(first->next(asked + 60s));
            EXPECT_LT(Clock::now() - asked, 30s);
            EXPECT_FALSE(first->publishText(kTopic, "from the old client"));

            // The old client would come back after its reconnect delay (1 s)
            // and take the session back; a few of those delays later the
            // new one still holds it, on its first connection.
            std::this_thread::sleep_for(3s);
            EXPECT_FALSE(second->sessionTakenOver());
            EXPECT_EQ(reaches(*second, "still connected"), std::optional<uint32_t>(1));
            EXPECT_EQ(first->session(), 1u);
        }
    }
}

TEST_F(HostMqttConnectionTest, WithoutStayingOffTheOldClientTakesTheSessionBack) {
    auto first = client(kSharedId, {}, false);
    ASSERT_TRUE(first->connect(60s));
    auto second = client(kSharedId);
    ASSERT_TRUE(second->connect(60s));
    EXPECT_TRUE(waitFor([&] { return second->sessionTakenOver(); }, 60s));
    EXPECT_TRUE(waitFor([&] { return first->session() == 2; }, 60s));
    EXPECT_FALSE(first->sessionTakenOver());
}

TEST_F(HostMqttConnectionTest, OfTwoClientsConnectingAtOnceOneKeepsTheSession) {
    // Which CONNECT the broker takes last is a race; either way one client
    // ends up taken over (its connect fails so, or it learns so later) and
    // the other keeps the session.
    auto a = client(kSharedId), b = client(kSharedId);
    HostMqttConnectResult ra, rb;
    std::thread other([&] { rb = b->connect(60s); });
    ra = a->connect(60s);
    other.join();
    ASSERT_TRUE(waitFor([&] { return a->sessionTakenOver() != b->sessionTakenOver(); }, 60s))
        << ra.error << " / " << rb.error;
    for (const auto* r : {&ra, &rb}) {
        if (!*r) {
            EXPECT_EQ(r->outcome, HostMqttConnectResult::Outcome::TakenOver) << r->error;
        }
    }
    HostMqttClient& kept = a->sessionTakenOver() ? *b : *a;
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(kept.sessionTakenOver());
    EXPECT_TRUE(reaches(kept, "kept"));
}

TEST_F(HostMqttConnectionTest, AnyOtherLossIsReconnectedAndCountedAsANewSession) {
    for (const HostMqttEndpoint& at : endpoints()) {
        SCOPED_TRACE(at.describe());
        auto c = client("restarted-" + std::to_string(peers), at);
        ASSERT_TRUE(c->connect(60s));
        EXPECT_EQ(reaches(*c, "before"), std::optional<uint32_t>(1));
        broker.stop();
        // Over TCP a broker back before the client looked would pass for
        // the same one (its socket file tells them apart).
        ASSERT_TRUE(waitFor([&] { return !c->linkUp(); }, 60s));
        broker.start();
        std::optional<uint32_t> session;
        EXPECT_TRUE(waitFor([&] { return (session = reaches(*c, "after the restart", 500ms)).has_value(); }, 60s));
        EXPECT_EQ(session, std::optional<uint32_t>(2));
        EXPECT_FALSE(c->sessionTakenOver());
        EXPECT_TRUE(c->linkUp());
    }
}

TEST_F(HostMqttConnectionTest, InterruptEndsEveryWait) {
    auto c = client("interrupted");
    ASSERT_TRUE(c->connect(60s));
    std::thread interrupter([&] {
        std::this_thread::sleep_for(200ms);
        c->interrupt();
    });
    const auto asked = Clock::now();
    EXPECT_FALSE(c->next(asked + 60s));
    interrupter.join();
    EXPECT_LT(Clock::now() - asked, 30s);
    EXPECT_FALSE(c->next(Clock::now() + 60s)) << "a later wait ends at once too";

    HostMqttSettings settings;
    settings.endpoint.port = 1884;  // nobody listens there
    HostMqttClient nowhere(std::move(settings));
    nowhere.interrupt();
    EXPECT_EQ(nowhere.connect(60s).outcome, HostMqttConnectResult::Outcome::Interrupted);
}

// A TCP port that refuses has nobody behind it: without retries of a
// refusal the connect fails at once (well within its 60 s), naming the
// port and the system's reason; with them it waits for a broker to start.
TEST_F(HostMqttConnectionTest, ARefusedConnectFailsAtOnceWhenRefusalsAreNotRetried) {
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retried" : "not retried");
        HostMqttSettings settings;
        settings.endpoint.port = 1884;  // nobody listens there
        settings.retryRefused = retry;
        HostMqttClient nowhere(std::move(settings));
        const auto asked = Clock::now();
        const auto result = nowhere.connect(retry ? 1500ms : 60s);
        if (retry) {
            EXPECT_EQ(result.outcome, HostMqttConnectResult::Outcome::NoAnswer);
            EXPECT_EQ(result.error, "no broker answered at 127.0.0.1:1884");
        } else {
            EXPECT_EQ(result.outcome, HostMqttConnectResult::Outcome::Failed);
            EXPECT_EQ(result.error, "cannot connect to 127.0.0.1:1884: Connection refused");
            EXPECT_LT(Clock::now() - asked, 30s);
        }
    }
}

TEST_F(HostMqttConnectionTest, AConnectThatTakesLongSaysSoOnce) {
    HostMqttSettings settings;
    settings.endpoint.port = 1884;  // nobody listens there
    HostMqttClient nowhere(std::move(settings));
    int notices = 0;
    const auto result = nowhere.connect(1500ms, [&] { ++notices; }, 100ms);
    EXPECT_EQ(result.outcome, HostMqttConnectResult::Outcome::NoAnswer);
    EXPECT_EQ(notices, 1);

    // Connected before the notice's time: no notice.
    auto c = client("quick");
    notices = 0;
    ASSERT_TRUE(c->connect(60s, [&] { ++notices; }, 60s));
    EXPECT_EQ(notices, 0);
}

}  // namespace
