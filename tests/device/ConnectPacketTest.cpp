// SPDX-License-Identifier: MIT
#include "device/ConnectPacket.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using Bytes = std::string;
using Status = ConnectScan::Status;

// Builds MQTT CONNECT packets byte by byte and checks what scanConnect() reads from them, which of
// them connectAllowed() lets through and which names readIdentityNames() takes from a table.
// field() writes a string behind its two-byte length, high byte first, and varint() a number of
// variable length; Connect::packet() joins them in the protocol's order. Cases start from a sound
// default packet and change a few members.
Bytes field(const Bytes& text) { return Bytes{char(text.size() >> 8), char(text.size() & 0xff)} + text; }

// Seven bits to a byte, the lowest first, with the top bit set while more bytes follow: 300
// becomes AC 02. The loop runs at least once, so 0 gives the single byte 00, which an empty
// property list needs.
Bytes varint(size_t n) {
    Bytes out;
    do {
        char b = char(n & 0x7f);
        n >>= 7;
        if (n) b = char(b | 0x80);
        out += b;
    } while (n);
    return out;
}

// A CONNECT as a client library writes it.
struct Connect {
    Bytes protocol = "MQTT";
    // 3 is MQTT 3.1, whose protocol name is MQIsdp, 4 is 3.1.1 and 5 is version 5. A bridge adds
    // 0x80, as in 0x84.
    unsigned level = 4;
    // Set on top of the flags that packet() derives, without adding the field they announce; this
    // is how a case makes the flags contradict the rest.
    unsigned extraFlags = 0;
    Bytes properties;  // v5: the list's bytes (its length is added)
    Bytes clientId = "Updater";
    bool will = false;
    Bytes willProperties, willTopic = "status/Updater", willPayload = "gone";
    std::optional<Bytes> user, password;
    Bytes trailing;  // inside the remaining length

    Bytes packet() const {
        const bool v5 = level == 5;
        // 0x02, the clean session flag, is set in every packet. The other flags follow from the
        // members present, so flags and fields agree unless extraFlags breaks that.
        unsigned flags = extraFlags | 0x02;
        if (will) flags |= 0x04;
        if (user) flags |= 0x80;
        if (password) flags |= 0x40;
        // The keep-alive is 0x003C, 60 seconds. The length 2 is given because the literal begins
        // with a NUL, which would otherwise end the string at once.
        Bytes body = field(protocol) + char(level) + char(flags) + Bytes("\x00\x3c", 2);
        if (v5) body += varint(properties.size()) + properties;
        body += field(clientId);
        // The protocol fixes the order: client id, will, user name, password. Only version 5 puts
        // a property list before the will's topic.
        if (will) body += (v5 ? varint(willProperties.size()) + willProperties : "") + field(willTopic) + field(willPayload);
        if (user) body += field(*user);
        if (password) body += field(*password);
        body += trailing;
        // 0x10 is the type of a CONNECT with its four lower bits zero. The length that follows
        // counts the bytes after itself, trailing included.
        return "\x10" + varint(body.size()) + body;
    }
};

ConnectScan scan(const Bytes& bytes, size_t limit = kConnectLimit) {
    return scanConnect(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), limit);
}

const std::set<std::string> kProtected = {"Updater", "FirmwareSender", "Watcher"};

Connect v5WithWill(const char* user) {
    Connect c;
    c.level = 5;
    c.properties = Bytes("\x11\x00\x00\x00\x3c", 5) + "\x26" + field("k") + field("v");  // expiry, user property
    c.will = true;
    c.willProperties = Bytes("\x18\x00\x00\x00\x05", 5);  // will delay
    c.willTopic = "FirmwareSender";  // names in the will are not the client id
    // The length 8 counts the NUL and the seven letters. A will's payload is binary data, so a NUL
    // is allowed here, while one in the client id or the user name makes the packet unsound.
    c.willPayload = Bytes("\x00Watcher", 8);
    c.user = user;
    c.password = "secret";
    return c;
}

// A protected client id is allowed only together with the user name of the same spelling; other
// ids are free, with or without a user name. The comparison is exact, so "updater" is not the
// daemon's id.
TEST(ConnectPacket, ReadsEachVersionsFieldsAndAllowsOnlyAnIdentitysOwnId) {
    const auto with = [](Connect c, auto change) { change(c); return c; };
    const struct {
        const char* what;
        Connect connect;
        std::string clientId;
        std::optional<std::string> user;
        bool allowed;
    } cases[] = {
        {"3.1.1, the daemon's id without credentials", Connect{}, "Updater", std::nullopt, false},
        {"3.1.1, the daemon's id under Watcher's name",
         with(Connect{}, [](Connect& c) { c.user = "Watcher"; c.password = "pw"; }), "Updater", "Watcher", false},
        {"3.1.1, the daemon's id under its own name",
         with(Connect{}, [](Connect& c) { c.user = "Updater"; c.password = "pw"; }), "Updater", "Updater", true},
        {"3.1.1, an id of its own without credentials",
         with(Connect{}, [](Connect& c) { c.clientId = "mosq-sensor"; }), "mosq-sensor", std::nullopt, true},
        {"3.1.1, an empty id (the broker gives one)", with(Connect{}, [](Connect& c) { c.clientId = ""; }), "",
         std::nullopt, true},
        {"3.1.1, an id that differs in case", with(Connect{}, [](Connect& c) { c.clientId = "updater"; }), "updater",
         std::nullopt, true},
        {"3.1.1, a will and Watcher's own id under its name",
         with(Connect{}, [](Connect& c) { c.clientId = "Watcher"; c.will = true; c.user = "Watcher"; }), "Watcher",
         "Watcher", true},
        {"3.1, another identity's id", with(Connect{}, [](Connect& c) { c.protocol = "MQIsdp"; c.level = 3; c.clientId = "FirmwareSender"; }),
         "FirmwareSender", std::nullopt, false},
        {"3.1.1 of a bridge (0x84), an id of its own",
         with(Connect{}, [](Connect& c) { c.level = 0x84; c.clientId = "bridge-1"; }), "bridge-1", std::nullopt, true},
        {"5, properties and a will, under Watcher's name", v5WithWill("Watcher"), "Updater", "Watcher", false},
        {"5, properties and a will, under its own name", v5WithWill("Updater"), "Updater", "Updater", true},
    };
    for (const auto& c : cases) {
        const Bytes packet = c.connect.packet();
        // What the client sends next is not part of the packet.
        const ConnectScan s = scan(packet + "\x30\x02\x00\x00");
        ASSERT_EQ(s.status, Status::Complete) << c.what;
        // size ends with the CONNECT and leaves out the four bytes added behind it.
        EXPECT_EQ(s.size, packet.size()) << c.what;
        EXPECT_EQ(s.clientId, c.clientId) << c.what;
        EXPECT_EQ(s.userName, c.user) << c.what;
        EXPECT_EQ(connectAllowed(s, kProtected), c.allowed) << c.what;
        // Every prefix is still coming, and none is let through.
        for (size_t n = 0; n < packet.size(); ++n) {
            // A packet may arrive in pieces of any length, so n runs from no byte at all to one
            // byte short of the whole.
            const ConnectScan part = scan(packet.substr(0, n));
            EXPECT_EQ(part.status, Status::Incomplete) << c.what << ", " << n << " bytes";
            EXPECT_FALSE(connectAllowed(part, kProtected)) << c.what << ", " << n << " bytes";
        }
    }
}

TEST(ConnectPacket, RefusesAnythingButAWholeSoundConnectWithinTheLimit) {
    const auto with = [](auto change) { Connect c; c.clientId = "mine"; change(c); return c.packet(); };
    const Bytes sound = with([](Connect&) {});
    Bytes fieldBeyondEnd = sound;
    // The packet ends with 00 04 and the letters of "mine", so the fifth byte from the end is the
    // low byte of that length. It now claims 16 bytes where 4 are left.
    fieldBeyondEnd[fieldBeyondEnd.size() - 5] = 0x10;  // the client id's length, beyond the packet
    Bytes propertiesBeyondEnd = with([](Connect& c) { c.level = 5; });
    // Two bytes of fixed header, six of name, one each of level and flags and two of keep-alive
    // put the property list's length at index 12. It claims 127 bytes where 6 are left.
    propertiesBeyondEnd[12] = 0x7f;  // after the fixed header, name, level, flags and keep-alive
    const struct {
        const char* what;
        Bytes bytes;
        Status status;
    } cases[] = {
        {"a PUBLISH first", Bytes("\x30\x05\x00\x01t", 5) + "ab", Status::NotConnect},
        {"a SUBSCRIBE first", Bytes("\x82\x06\x00\x01\x00\x01t\x00", 8), Status::NotConnect},
        {"CONNECT with fixed header flags", "\x11" + sound.substr(1), Status::NotConnect},
        {"a fifth length byte", Bytes("\x10\x80\x80\x80\x80\x01", 6), Status::NotConnect},
        {"a length beyond the limit", "\x10" + varint(kConnectLimit), Status::TooLarge},
        {"the largest length there is", Bytes("\x10\xff\xff\xff\x7f", 5), Status::TooLarge},
        {"another protocol name", with([](Connect& c) { c.protocol = "MQTX"; }), Status::NotConnect},
        {"MQTT with level 3", with([](Connect& c) { c.level = 3; }), Status::NotConnect},
        {"MQIsdp with level 4", with([](Connect& c) { c.protocol = "MQIsdp"; }), Status::NotConnect},
        {"level 5 as a bridge's", with([](Connect& c) { c.level = 0x85; }), Status::NotConnect},
        {"the reserved flag", with([](Connect& c) { c.extraFlags = 0x01; }), Status::NotConnect},
        {"a NUL in the client id", with([](Connect& c) { c.clientId = Bytes("Updater\0", 8); }), Status::NotConnect},
        {"a NUL in the user name", with([](Connect& c) { c.user = Bytes("Updater\0x", 9); }), Status::NotConnect},
        {"bytes after the last field", with([](Connect& c) { c.trailing = "x"; }), Status::NotConnect},
        {"a will flag without a will", with([](Connect& c) { c.trailing = ""; c.extraFlags = 0x04; }),
         Status::NotConnect},
        {"a user name flag without a name", with([](Connect& c) { c.extraFlags = 0x80; }), Status::NotConnect},
        {"a field beyond the packet's end", fieldBeyondEnd, Status::NotConnect},
        {"v5 properties beyond the packet's end", propertiesBeyondEnd, Status::NotConnect},
    };
    for (const auto& c : cases) {
        const ConnectScan s = scan(c.bytes);
        EXPECT_EQ(s.status, c.status) << c.what;
        // The empty set protects no name, so the refusal can come only from the status.
        EXPECT_FALSE(connectAllowed(s, {})) << c.what;
    }
    // The limit counts the whole packet, fixed header included.
    const Bytes big = with([](Connect& c) { c.password = Bytes(1000, 'p'); });
    // The password makes the remaining length 10 + 6 + 1002 = 1018, which takes two bytes, so the
    // packet has 1021 bytes and a limit of just that size lets it pass.
    EXPECT_EQ(scan(big, big.size()).status, Status::Complete);
    EXPECT_EQ(scan(big.substr(0, 2), big.size() - 1).status, Status::Incomplete);  // its length not yet whole
    // The third byte completes the length, and the packet is refused at once, without waiting for
    // the rest of it.
    EXPECT_EQ(scan(big.substr(0, 3), big.size() - 1).status, Status::TooLarge);
}

TEST(IdentityNames, AreTheTablesBracketedNamesAndAnUnreadableTableChangesNothing) {
    testing_support::TempDir dir;
    // Spaces before a name and a comment behind it are accepted, while a commented name, an
    // unclosed bracket and an empty one are passed over without failing the whole table.
    testing_support::writeFile(dir.file("table"), "# [Commented]\n[Updater]\nreadwrite a/b\n  [Sensors]  # x\n"
                                                  "anonymous loopback\n[bad\n[]\n[Watcher]\n");
    std::set<std::string> names = builtInIdentities();
    std::string why;
    ASSERT_TRUE(readIdentityNames(dir.file("table"), names, why)) << why;
    // FirmwareSender is not in the table: the names read are added to those already in the set.
    EXPECT_EQ(names, (std::set<std::string>{"FirmwareSender", "Sensors", "Updater", "Watcher"}));

    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The empty entry stands for the folder itself. The FIFO has no writer, so a read that waited
    // for one would never return.
    for (const char* unreadable : {"missing", "fifo", ""}) {
        // Filled anew for each round, so that a name added or lost on failure shows.
        std::set<std::string> kept = builtInIdentities();
        why.clear();
        EXPECT_FALSE(readIdentityNames(unreadable[0] ? dir.file(unreadable) : dir.path(), kept, why)) << unreadable;
        EXPECT_FALSE(why.empty()) << unreadable;
        EXPECT_EQ(kept, (std::set<std::string>{"FirmwareSender", "Updater"})) << unreadable;
    }
}

}  // namespace
