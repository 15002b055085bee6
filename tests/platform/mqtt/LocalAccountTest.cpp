// SPDX-License-Identifier: MIT
#include "bus/MqttClient.h"
#include "platform/mqtt/LocalAccount.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Two lower-case digits for each byte, the form of the expected values below; the small buffer has
// room for the two digits and the closing NUL.
std::string hex(const uint8_t* bytes, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

TEST(LocalAccount, HmacSha256MatchesThePublishedVectors) {
    // RFC 4231, test cases 2 (a short key) and 6 (a key longer than the
    // hash's block, which is hashed first).
    const struct {
        std::string key, data, mac;
    } cases[] = {
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        uint8_t mac[32];
        ASSERT_TRUE(hmacSha256(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size(),
                               reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), mac));
        EXPECT_EQ(hex(mac, 32), c.mac) << "key of " << c.key.size() << " bytes";
    }
}

TEST(LocalAccount, Base64UrlWithoutPadding) {
    // Takes the length from strlen(), which is enough for plain text; the bytes below are passed
    // with their size.
    const auto b = [](const char* s) { return base64Url(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); };
    EXPECT_EQ(b(""), "");
    EXPECT_EQ(b("f"), "Zg");
    EXPECT_EQ(b("fo"), "Zm8");
    EXPECT_EQ(b("foo"), "Zm9v");
    EXPECT_EQ(b("foob"), "Zm9vYg");
    // In groups of six bits these three bytes are 62, 63, 62, 63, the two values where the URL
    // alphabet has "-" and "_" instead of "+" and "/".
    const uint8_t high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64Url(high, 3), "-_-_");
}

class Credentials : public ::testing::Test {
protected:
    // The mode is set by chmod after writing, so the umask of the test run has no say in it.
    void writeKey(const std::string& id, const std::vector<uint8_t>& key, mode_t mode = 0600) {
        const std::string path = keys.file(id + ".key");
        writeFile(path, key);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Clears both buffers first, so that nothing of an earlier build can pass for the result of
    // this one. Returns 0 when no credentials were made.
    int build(const char* id) {
        std::memset(user, 0, sizeof user);
        std::memset(password, 0, sizeof password);
        return BuildMqttLocalAccountCredentials(id, kMqttAccountSuffix, user, password);
    }

    // Must stand before keysAt, which is set up from its path. Members go in reverse order, so
    // keysAt ends while this object still exists.
    TempDir keys;
    testing_support::ScopedValue<const char*> keysAt{mqttKeyFolder, keys.path().c_str()};
    char user[kMqttCredentialSize];
    char password[kMqttCredentialSize];
};

TEST_F(Credentials, PasswordIsTheKeyedHmacOfIdAndSuffix) {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
    writeKey("Updater", key);
    ASSERT_NE(build("Updater"), 0);
    EXPECT_STREQ(user, "Updater");
    // The expected password is worked out here step by step: the HMAC of id and suffix under the
    // file's key, then Base64 for URLs.
    const std::string message = std::string("Updater") + kMqttAccountSuffix;
    uint8_t mac[32];
    ASSERT_TRUE(hmacSha256(key.data(), key.size(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                           mac));
    EXPECT_EQ(password, base64Url(mac, 32));
    // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
    EXPECT_EQ(std::strlen(password), 43u);

    // Another identity's key gives another password.
    key[0] ^= 1;
    writeKey("Sender", key);
    // Copied, because the next build() overwrites the buffer.
    const std::string updaterPassword = password;
    ASSERT_NE(build("Sender"), 0);
    EXPECT_NE(updaterPassword, password);
}

TEST_F(Credentials, NoKeyNoCredentialsAndOneLogLine) {
    // One byte under and one byte over the 32 that a key must have.
    writeKey("Short", std::vector<uint8_t>(31, 1));
    writeKey("Long", std::vector<uint8_t>(33, 1));
    writeKey("Open", std::vector<uint8_t>(32, 1), 0644);
    // The key itself has the right size and mode, so only its name can be the reason for the
    // refusal.
    writeKey("..hidden", std::vector<uint8_t>(32, 1));
    {
        LogCapture log;
        for (const char* id : {"Missing", "Short", "Long", "Open", "../keys/Open", "..hidden", ""}) {
            EXPECT_EQ(build(id), 0) << id;
            EXPECT_EQ(build(id), 0) << id;  // retries every 500 ms log nothing more
            EXPECT_EQ(user[0], '\0');
            EXPECT_EQ(password[0], '\0');
        }
        const auto lines = log.lines();
        // Fourteen failures with seven different ids give one line, and it names the first: a
        // change of id or of reason does not start a new report.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "[E] Can't build MQTT credentials from key file '" + keys.file("Missing.key") + "': missing");
    }
    // After a success the next failure is reported again, naming the file.
    writeKey("Good", std::vector<uint8_t>(32, 7));
    ASSERT_NE(build("Good"), 0);
    const std::string goodPassword = password;
    LogCapture log;
    EXPECT_EQ(build("Missing"), 0);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(keys.file("Missing.key")), std::string::npos) << lines[0];
    // The buffers held a good password just before, and the log must not show it.
    EXPECT_EQ(lines[0].find(goodPassword), std::string::npos);
}

// The daemon's own key is never shared: a key that a group may read (as the
// table's group line makes it) would let every member log in as the daemon.
// The sending service's key, root's and of mode 0640 for its group, stays
// good for the host tools' entry.
TEST_F(Credentials, TheDaemonTakesOnlyAKeyOfItsOwnerAlone) {
    // The two entries differ both ways: the daemon takes 0400 and refuses 0640, while the host
    // tools' entry takes 0640 and refuses 0400. Both take 0600, and neither takes the other modes
    // listed.
    const struct {
        mode_t mode;
        bool daemonTakesIt, hostToolsTakeIt;
    } cases[] = {
        {0600, true, true}, {0400, true, false}, {0640, false, true}, {0660, false, false},
        {0644, false, false}, {0604, false, false}, {0610, false, false},
    };
    for (const auto& c : cases) {
        writeKey("Updater", std::vector<uint8_t>(32, 5), c.mode);
        LogCapture log;
        EXPECT_EQ(build("Updater") != 0, c.daemonTakesIt) << std::oct << c.mode;
        if (!c.daemonTakesIt) {
            const auto lines = log.lines();
            // Exactly one line is due for each refused mode, which holds only because the build of
            // "Good" at the end of each round ends the silence.
            ASSERT_EQ(lines.size(), 1u) << std::oct << c.mode;
            EXPECT_NE(lines[0].find("Updater.key"), std::string::npos) << lines[0];
        }
        std::string problem;
        // Called without the last argument, so this is the sharing rule that applies by default.
        EXPECT_EQ(buildLocalAccountCredentials(keys.path().c_str(), "Updater", kMqttAccountSuffix, user, password,
                                               &problem) != 0,
                  c.hostToolsTakeIt)
            << std::oct << c.mode << " " << problem;
        // A success in between resets the one-line report.
        writeKey("Good", std::vector<uint8_t>(32, 7));
        ASSERT_NE(build("Good"), 0);
    }
    // The same mode that the default rule took in the table is refused once OwnerAlone is asked
    // for, and the problem text names the file and the mode wanted.
    writeKey("Updater", std::vector<uint8_t>(32, 5), 0640);
    std::string problem;
    EXPECT_EQ(buildLocalAccountCredentials(keys.path().c_str(), "Updater", kMqttAccountSuffix, user, password, &problem,
                                           KeySharing::OwnerAlone),
              0);
    EXPECT_EQ(problem, keys.file("Updater.key") + ": not its owner's alone (mode 0600)");
}

}  // namespace
