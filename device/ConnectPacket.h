// SPDX-License-Identifier: MIT
// A client's first packet on the broker's TCP port, read before any of it
// reaches the broker: the forwarder lets it through only when its client id
// is no identity's or its user name is that identity's, so that nobody
// takes over an identity's session (a client id is one session in the
// whole broker) without that identity's password.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

// The largest first packet the forwarder holds for a client: far above a
// real CONNECT (a few dozen bytes, a will message of a few hundred), and
// small enough that every connection of the port at once holds little.
constexpr size_t kConnectLimit = 64 * 1024;

struct ConnectScan {
    enum class Status {
        Incomplete,  // a prefix of a CONNECT of at most the limit: more to come
        Complete,    // a whole CONNECT, read
        NotConnect,  // not a CONNECT of MQTT 3.1, 3.1.1 or 5 (another packet, a bad field)
        TooLarge,    // it says it is longer than the limit
    };
    Status status = Status::Incomplete;
    size_t size = 0;  // Complete: the packet's bytes, fixed header included
    std::string clientId;
    std::optional<std::string> userName;
};

// Reads the first bytes a client sent (size of them, perhaps more than the
// packet: what follows it is not looked at).
ConnectScan scanConnect(const unsigned char* bytes, size_t size, size_t limit = kConnectLimit);

// Whether a CONNECT may go to the broker: its client id is none of the
// protected names, or its user name is that same name (the broker then
// checks the password).
bool connectAllowed(const ConnectScan& scan, const std::set<std::string>& protectedIds);

// The names that are protected whatever a table says: the daemon's and the
// sending service's.
std::set<std::string> builtInIdentities();

// The identity names of the table at path (its "[Name]" lines), added to
// names. False, with why, when the table cannot be read; names then holds
// what it held before.
bool readIdentityNames(const std::string& path, std::set<std::string>& names, std::string& why);
