// SPDX-License-Identifier: MIT
// The host tools' credentials come from the key folder they name, whatever
// another thread asks for at the same time, the daemon's own function on
// its global key folder included.
#include "bus/MqttClient.h"
#include "hostlib/HostMqttClient.h"
#include "platform/mqtt/LocalAccount.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using testing_support::TempDir;

namespace {

constexpr char kIdentity[] = "Sender";
constexpr int kRounds = 2000;

// A key of 32 bytes, all seed, in folder; the password it gives.
std::string keyIn(const TempDir& folder, uint8_t seed) {
    const std::vector<uint8_t> key(kAccountKeySize, seed);
    const std::string path = folder.file(std::string(kIdentity) + ".key");
    testing_support::writeFile(path, key);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string message = std::string(kIdentity) + kMqttAccountSuffix;
    uint8_t mac[32];
    EXPECT_TRUE(hmacSha256(key.data(), key.size(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                           mac));
    return base64Url(mac, sizeof mac);
}

TEST(HostCredentials, TwoThreadsWithTwoKeyFoldersAtOnce) {
    TempDir first, second, daemons;
    const std::string firstPassword = keyIn(first, 0x11), secondPassword = keyIn(second, 0x22),
                      daemonPassword = keyIn(daemons, 0x33);
    ASSERT_NE(firstPassword, secondPassword);
    testing_support::ScopedValue<const char*> keysAt{mqttKeyFolder, daemons.path().c_str()};

    // Each thread counts the rounds whose credentials were not its folder's.
    std::atomic<int> wrong{0};
    const auto host = [&](const TempDir* folder, const std::string* expected) {
        for (int i = 0; i < kRounds; ++i) {
            const auto credentials = localAccountCredentials(kIdentity, folder->path());
            if (!credentials || credentials->user != kIdentity || credentials->password != *expected) ++wrong;
        }
    };
    const auto daemon = [&] {
        for (int i = 0; i < kRounds; ++i) {
            char user[kMqttCredentialSize] = {}, password[kMqttCredentialSize] = {};
            if (BuildMqttLocalAccountCredentials(kIdentity, kMqttAccountSuffix, user, password) == 0 ||
                daemonPassword != password)
                ++wrong;
        }
    };
    std::thread a(host, &first, &firstPassword), b(host, &second, &secondPassword), c(daemon);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_STREQ(mqttKeyFolder, daemons.path().c_str());  // nobody swapped the global
}

TEST(HostCredentials, NothingWithoutAKeyInTheFolder) {
    TempDir empty;
    std::string why;
    EXPECT_FALSE(localAccountCredentials(kIdentity, empty.path(), &why).has_value());
    EXPECT_EQ(why, empty.path() + "/" + kIdentity + ".key: missing");
    TempDir folder;
    const std::string password = keyIn(folder, 0x44);
    const auto credentials = localAccountCredentials(kIdentity, folder.path());
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->user, kIdentity);
    EXPECT_EQ(credentials->password, password);
}

// A key that only its owner may write is taken, whether its group may read
// it (the sending service's group) or not; one that anybody else may write,
// or read beyond the group, is no key, and the reason names the file.
TEST(HostCredentials, KeyModes) {
    const struct {
        mode_t mode;
        const char* why;  // empty: taken
    } kCases[] = {
        {0600, ""},
        {0640, ""},
        {0660, "not of mode 0600 (or 0640)"},
        {0644, "not of mode 0600 (or 0640)"},
        {0620, "not of mode 0600 (or 0640)"},
        {0400, "not of mode 0600 (or 0640)"},
    };
    for (const auto& c : kCases) {
        TempDir folder;
        const std::string password = keyIn(folder, 0x55);
        const std::string path = folder.file(std::string(kIdentity) + ".key");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::string why;
        const auto credentials = localAccountCredentials(kIdentity, folder.path(), &why);
        if (*c.why == '\0') {
            ASSERT_TRUE(credentials.has_value()) << std::oct << c.mode << ": " << why;
            EXPECT_EQ(credentials->password, password);
        } else {
            EXPECT_FALSE(credentials.has_value()) << std::oct << c.mode;
            EXPECT_EQ(why, path + ": " + c.why) << std::oct << c.mode;
        }
    }
}

}  // namespace
