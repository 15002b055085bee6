// SPDX-License-Identifier: MIT
#include "bus/MqttConnection.h"
#include "bus/MqttHandler.h"

#include <gtest/gtest.h>

namespace {

const char kStatus[] = "updater/camera/status";
const char kStatusAgain[] = "updater/camera/status";  // same text, another constant
const char kChunk[] = "updater/camera/chunk/put";
const char kWildcard[] = "updater/camera/#";

struct Handler : MqttHandler {
    explicit Handler(std::initializer_list<const char*> topics) { topicSet.insert(topics); }
    bool onMessage(const char*, const uint8_t*, uint32_t) override { return true; }
};

TEST(MqttHandler, MatchesExactTextOnly) {
    Handler h{kStatus, kWildcard};
    EXPECT_TRUE(h.isSubscribed("updater/camera/status"));
    EXPECT_FALSE(h.isSubscribed("updater/camera/status/"));
    EXPECT_FALSE(h.isSubscribed("updater/camera/Status"));
    EXPECT_FALSE(h.isSubscribed("updater/camera/chunk/put"));  // no wildcard matching
    EXPECT_TRUE(h.isSubscribed("updater/camera/#"));
    EXPECT_FALSE(h.isSubscribed(nullptr));
}

TEST(MqttHandler, EntriesAreConstantsByIdentity) {
    Handler h{kStatus, kStatus, kStatusAgain, nullptr};
    EXPECT_EQ(h.topics().size(), 3u);  // kStatus once, kStatusAgain, null
    EXPECT_TRUE(h.isSubscribed("updater/camera/status"));
    Handler none{nullptr};
    EXPECT_FALSE(none.isSubscribed(""));
    h.onLinkEvent();  // the defaults do nothing
    h.onConnected();
}

TEST(SubscriptionList, UnionInRegistryOrderWithoutDuplicates) {
    Handler a{kStatus, kChunk};
    Handler b{kChunk, nullptr, kStatusAgain};
    Handler nullsOnly{nullptr};
    Handler empty{};
    const auto list = MqttConnection::subscriptionList({&a, &nullsOnly, &b, &empty});
    std::vector<const char*> expected;
    for (const char* t : a.topics()) expected.push_back(t);
    expected.push_back(kStatusAgain);  // same text, other constant: kept, as the registry says
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(MqttConnection::subscriptionList({}).empty());
    EXPECT_TRUE(MqttConnection::subscriptionList({&nullsOnly, &empty}).empty());
}

}  // namespace
