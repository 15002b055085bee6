// SPDX-License-Identifier: MIT
// updater-broker-port: forwards the clients of the local broker's TCP port
// (listening sockets handed over by systemd) to the broker's Unix socket
// behind it. Any local user may connect to the port, so two bounds keep one
// of them from holding it: a connection must log in (the broker's CONNACK
// with a success code) within the login time or it is closed, and one user
// (the owner of the peer's socket, as the kernel's socket diagnostics tell;
// on the loopback every peer's address is the same) holds at most so many
// connections. A peer whose owner cannot be told is refused.
//
// On the broker's listener behind the port a client without credentials
// may be let in (the identity table's "anonymous loopback"), and then the
// broker cannot bind its client id to a user name: so each client's first
// packet, its CONNECT, is held and read here before any of it reaches the
// broker, and a client that names an identity of the table as its client id
// under another user name (or none) is closed. Otherwise it could take that
// identity's session over, the daemon's included.
//
// One thread, one epoll loop: every descriptor is the loop's.
#include "cli/ToolOptions.h"
#include "device/ConnectPacket.h"
#include "platform/posix/FileDescriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr char kProgram[] = "updater-broker-port";
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: updater-broker-port [--connections-max N] [--per-user N] [--login-time S] [--table FILE] SOCKET\n"
    "  Forwards the connections of the listening TCP sockets that systemd passes\n"
    "  (LISTEN_FDS) to the broker's Unix socket SOCKET.\n"
    "  --connections-max N  connections at most (default 512)\n"
    "  --per-user N         connections of one local user at most (default 64)\n"
    "  --login-time S       seconds a connection has to log in (default 10)\n"
    "  --table FILE         the identity table whose names are protected client ids\n"
    "                       (default " UPDATER_IDENTITY_TABLE_ETC " where there is one,\n"
    "                       otherwise " UPDATER_IDENTITY_TABLE ")\n";

// What one direction holds between a read and the write that takes it: 8
// KiB, allocated only while bytes wait, so an idle connection holds none.
constexpr size_t kBufferSize = 8192;
// Reads per direction and per wake-up, so that one busy connection does
// not keep the others waiting (the descriptors are level-triggered).
constexpr int kReadsPerWake = 4;
// Accepts per wake-up of a listener, for the same reason.
constexpr int kAcceptsPerWake = 64;
// How soon a client whose connect found the broker's backlog full tries again.
constexpr std::chrono::milliseconds kBrokerRetry{20};

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", kProgram, line);
}

struct Settings {
    unsigned connectionsMax = 512;
    unsigned perUser = 64;
    unsigned loginSeconds = 10;
    std::string brokerSocket;
    std::string table;
    // Client ids that only their own identity may take.
    std::set<std::string> protectedIds;
};

// An address and port as the logs show them: 127.0.0.1:1883, [::1]:1883.
std::string endpointText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// The owner of a local TCP socket, asked of the kernel's socket diagnostics
// (the request ss makes) by the socket's own four-tuple.
class SocketOwners {
public:
    explicit SocketOwners(FileDescriptor netlink) : fd(std::move(netlink)) {}

    // The uid that owns the peer's end of the accepted connection, or none
    // when it cannot be told (the peer is gone, the kernel said no).
    std::optional<uid_t> peerOwner(int accepted) {
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            local.ss_family != peer.ss_family)
            return std::nullopt;
        // The peer's socket: its own address is our peer's, its remote ours.
        inet_diag_sockid id{};
        uint8_t family = uint8_t(peer.ss_family);
        if (family == AF_INET) {
            const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
            const auto& l = reinterpret_cast<const sockaddr_in&>(local);
            id.idiag_sport = p.sin_port;
            id.idiag_dport = l.sin_port;
            std::memcpy(id.idiag_src, &p.sin_addr, 4);
            std::memcpy(id.idiag_dst, &l.sin_addr, 4);
        } else if (family == AF_INET6) {
            const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
            const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
            id.idiag_sport = p.sin6_port;
            id.idiag_dport = l.sin6_port;
            std::memcpy(id.idiag_src, &p.sin6_addr, 16);
            std::memcpy(id.idiag_dst, &l.sin6_addr, 16);
        } else {
            return std::nullopt;
        }
        id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        return ask(family, id);
    }

private:
    std::optional<uid_t> ask(uint8_t family, const inet_diag_sockid& id) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = ++sequence;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0u;
        message.request.id = id;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
            ssize_t(sizeof message))
            return std::nullopt;
        // The kernel answers a single socket's request before sendto
        // returns; what is not there now never comes.
        alignas(nlmsghdr) char reply[8192];
        for (;;) {
            const ssize_t got = ::recv(fd.get(), reply, sizeof reply, MSG_DONTWAIT);
            if (got <= 0) return std::nullopt;
            size_t left = size_t(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != sequence) continue;  // an answer that came too late before
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return std::nullopt;
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport)
                    return std::nullopt;
                return uid_t(found->idiag_uid);
            }
        }
    }

    FileDescriptor fd;
    uint32_t sequence = 0;
};

// Reads the first packet the broker sends on a connection: logged in when
// it is a CONNACK whose code is 0 (success, in MQTT 3.1.1 and 5 alike).
class ConnackReader {
public:
    enum class Verdict { Reading, LoggedIn, Refused };
    Verdict feed(const char* bytes, size_t size) {
        for (size_t i = 0; i < size && verdict == Verdict::Reading; ++i) step(uint8_t(bytes[i]));
        return verdict;
    }

private:
    void step(uint8_t byte) {
        switch (stage) {
        case 0:  // the fixed header's first byte
            verdict = byte == 0x20 ? Verdict::Reading : Verdict::Refused;
            stage = 1;
            break;
        case 1:  // the remaining length, 1 to 4 bytes of 7 bits
            length |= uint32_t(byte & 0x7f) << (7 * lengthBytes);
            if (++lengthBytes > 4) verdict = Verdict::Refused;
            if (!(byte & 0x80)) {
                stage = 2;
                if (length < 2) verdict = Verdict::Refused;
            }
            break;
        case 2:  // the acknowledge flags
            stage = 3;
            break;
        default:  // the return (reason) code
            verdict = byte == 0 ? Verdict::LoggedIn : Verdict::Refused;
        }
    }

    Verdict verdict = Verdict::Reading;
    int stage = 0;
    uint32_t length = 0;
    int lengthBytes = 0;
};

// One direction of a connection: what was read from one side and waits to
// be written to the other, and how far each side is.
struct Direction {
    std::vector<char> buffer;
    size_t begin = 0, end = 0;
    bool sourceEnded = false;  // read 0: the source sent its last byte
    bool shut = false;         // all of it written and the other side told (SHUT_WR)
    bool waiting() const { return begin < end; }
    void release() { std::vector<char>().swap(buffer); }
};

struct Connection;
// What epoll's data points at: one side of a connection, or a listener.
struct Endpoint {
    Connection* connection;  // null for a listener
    int fd;
};

struct Connection {
    FileDescriptor client, broker;
    Endpoint clientEnd{this, -1}, brokerEnd{this, -1};
    uid_t uid = 0;
    Clock::time_point loginBy;
    bool loggedIn = false;
    bool brokerPending = false;  // the broker's backlog was full: connect again
    bool dead = false;
    ConnackReader connack;
    // The client's first bytes, held until they hold its whole CONNECT and
    // it is let through (they then become up's), growing as they come.
    bool connectChecked = false;
    std::vector<char> hello;
    size_t helloSize = 0;
    Direction up;    // client -> broker
    Direction down;  // broker -> client
    uint32_t clientMask = 0, brokerMask = 0;
};

class Forwarder {
public:
    Forwarder(Settings s, FileDescriptor poll, FileDescriptor signals, SocketOwners socketOwners)
        : settings(std::move(s)), epoll(std::move(poll)), signalFd(std::move(signals)), owners(std::move(socketOwners)) {}

    void addListener(FileDescriptor listener) { listeners.push_back(std::move(listener)); }

    // Runs until SIGTERM or SIGINT; 0 then, 1 when the loop itself fails.
    int run() {
        listenerEnds.reserve(listeners.size());
        for (const FileDescriptor& l : listeners) listenerEnds.push_back(Endpoint{nullptr, l.get()});
        for (Endpoint& e : listenerEnds)
            if (!watch(e.fd, EPOLLIN, &e, EPOLL_CTL_ADD)) return 1;
        Endpoint signalEnd{nullptr, signalFd.get()};
        if (!watch(signalFd.get(), EPOLLIN, &signalEnd, EPOLL_CTL_ADD)) return 1;
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(epoll.get(), events, 64, timeoutMs());
            if (n < 0 && errno != EINTR) {
                logLine("epoll_wait: %s", std::strerror(errno));
                return 1;
            }
            for (int i = 0; i < n; ++i) {
                auto* end = static_cast<Endpoint*>(events[i].data.ptr);
                if (end == &signalEnd) return 0;
                if (!end->connection) {
                    acceptFrom(end->fd);
                } else if (!end->connection->dead) {
                    serve(*end->connection, end == &end->connection->clientEnd, events[i].events);
                }
            }
            if (pausedUntil && Clock::now() >= *pausedUntil) resumeListening();
            if (nextBrokerRetry && Clock::now() >= *nextBrokerRetry) retryBroker();
            if (Clock::now() >= nextLoginDeadline) closeLate();
            reap();
        }
    }

private:
    bool watch(int fd, uint32_t mask, Endpoint* end, int op) {
        epoll_event event{};
        event.events = mask;
        event.data.ptr = end;
        if (::epoll_ctl(epoll.get(), op, fd, &event) == 0) return true;
        logLine("epoll_ctl: %s", std::strerror(errno));
        return false;
    }

    int timeoutMs() const {
        auto next = nextLoginDeadline;
        if (pausedUntil && *pausedUntil < next) next = *pausedUntil;
        if (nextBrokerRetry && *nextBrokerRetry < next) next = *nextBrokerRetry;
        if (next == Clock::time_point::max()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return left < 0 ? 0 : int(left) + 1;
    }

    void acceptFrom(int listener) {
        for (int i = 0; i < kAcceptsPerWake; ++i) {
            FileDescriptor client(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
                // Out of descriptors or memory: the pending clients wait in
                // the backlog, and the loop does not spin on them.
                logLine("accept: %s; not accepting for a second", std::strerror(errno));
                pauseListening();
                return;
            }
            admit(std::move(client));
        }
    }

    void admit(FileDescriptor client) {
        if (connections.size() >= settings.connectionsMax) {
            refused("all %u connections are taken", settings.connectionsMax);
            return;
        }
        const std::optional<uid_t> uid = owners.peerOwner(client.get());
        if (!uid) {
            refused("a client whose owner cannot be told");
            return;
        }
        unsigned& held = perUser[*uid];
        if (held >= settings.perUser) {
            refused("user %u holds %u connections", unsigned(*uid), held);
            return;
        }
        // MQTT's packets are small and answered: no waiting to fill a segment.
        const int one = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        FileDescriptor broker(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const bool connected = broker && connectBroker(broker.get());
        // EAGAIN: the broker's backlog is full (a burst of clients); this
        // one waits and tries again, within its login time.
        if (!broker || (!connected && errno != EAGAIN)) {
            brokerAway();
            if (held == 0) perUser.erase(*uid);
            return;
        }
        connections.emplace_back();
        Connection& c = connections.back();
        c.client = std::move(client);
        c.broker = std::move(broker);
        c.clientEnd.fd = c.client.get();
        c.brokerEnd.fd = c.broker.get();
        c.uid = *uid;
        c.loginBy = Clock::now() + std::chrono::seconds(settings.loginSeconds);
        if (c.loginBy < nextLoginDeadline) nextLoginDeadline = c.loginBy;
        ++held;
        c.brokerPending = !connected;
        if (!watch(c.client.get(), 0, &c.clientEnd, EPOLL_CTL_ADD)) {
            close(c);
        } else if (connected) {
            startRelaying(c);
        } else if (!nextBrokerRetry) {
            nextBrokerRetry = Clock::now() + kBrokerRetry;
        }
    }

    bool connectBroker(int fd) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, settings.brokerSocket.c_str(), settings.brokerSocket.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        if (!brokerReachable) logLine("the broker's socket answers again");
        brokerReachable = true;
        return true;
    }

    // The broker restarts: a client is closed at once and tries again.
    // Said once per outage, not once per client.
    void brokerAway() {
        if (brokerReachable)
            logLine("the broker's socket %s: %s; closing new clients until it answers", settings.brokerSocket.c_str(),
                    std::strerror(errno));
        brokerReachable = false;
    }

    void startRelaying(Connection& c) {
        c.clientMask = c.brokerMask = EPOLLIN;
        if (!watch(c.client.get(), EPOLLIN, &c.clientEnd, EPOLL_CTL_MOD) ||
            !watch(c.broker.get(), EPOLLIN, &c.brokerEnd, EPOLL_CTL_ADD))
            close(c);
    }

    void retryBroker() {
        nextBrokerRetry.reset();
        for (Connection& c : connections) {
            if (c.dead || !c.brokerPending) continue;
            if (connectBroker(c.broker.get())) {
                c.brokerPending = false;
                startRelaying(c);
            } else if (errno == EAGAIN) {
                nextBrokerRetry = Clock::now() + kBrokerRetry;
            } else {
                brokerAway();
                close(c);
            }
        }
    }

    // A refused client is closed at once; the reasons go to the journal at
    // most once a minute, with how many there were.
    void refused(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        ++refusals;
        const auto now = Clock::now();
        if (lastRefusalLog && now < *lastRefusalLog + std::chrono::minutes(1)) return;
        char why[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(why, sizeof why, format, args);
        va_end(args);
        logLine("refused a client: %s (%lu refused in all since the last such line)", why, refusals);
        refusals = 0;
        lastRefusalLog = now;
    }

    void serve(Connection& c, bool clientSide, uint32_t events) {
        if ((events & EPOLLERR) || (c.brokerPending && (events & EPOLLHUP))) {
            close(c);
            return;
        }
        // Either side's readiness may move both directions.
        if (!c.connectChecked) readConnect(c);
        if (!c.dead && c.connectChecked) pump(c, c.up, c.client.get(), c.broker.get(), false);
        if (!c.dead) pump(c, c.down, c.broker.get(), c.client.get(), true);
        if (c.dead) return;
        if (c.up.shut && c.down.shut) {
            close(c);
            return;
        }
        updateMasks(c);
        // A hang-up that leaves nothing to wait for on that side ends it,
        // so a level-triggered hang-up cannot spin.
        if ((events & EPOLLHUP) && (clientSide ? c.clientMask : c.brokerMask) == 0) close(c);
    }

    // Reads the client's first packet, and lets it through (with whatever
    // came after it) once it is a whole CONNECT that takes no identity's
    // client id but its own. Anything else closes the connection.
    void readConnect(Connection& c) {
        for (int reads = 0; reads < kReadsPerWake; ++reads) {
            if (c.helloSize == c.hello.size()) {
                // A CONNECT of at most the limit is whole before this.
                if (c.hello.size() >= kConnectLimit) break;
                c.hello.resize(std::min(kConnectLimit, std::max<size_t>(2 * c.hello.size(), 1024)));
            }
            const ssize_t got =
                ::recv(c.client.get(), c.hello.data() + c.helloSize, c.hello.size() - c.helloSize, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (got <= 0) {  // gone before its CONNECT was whole: nothing to pass on
                close(c);
                return;
            }
            c.helloSize += size_t(got);
            const ConnectScan scan =
                scanConnect(reinterpret_cast<const unsigned char*>(c.hello.data()), c.helloSize);
            if (scan.status == ConnectScan::Status::Incomplete) continue;
            if (scan.status != ConnectScan::Status::Complete) {
                refused(scan.status == ConnectScan::Status::TooLarge
                            ? "a first packet of more than %zu bytes"
                            : "a first packet that is not a CONNECT of MQTT 3.1, 3.1.1 or 5 (of at most %zu bytes)",
                        kConnectLimit);
                close(c);
                return;
            }
            if (!connectAllowed(scan, settings.protectedIds)) {
                // The id is one of the table's names: no stranger's text in the journal.
                refused("client id %s, which only the identity %s may take (user %u)", scan.clientId.c_str(),
                        scan.clientId.c_str(), unsigned(c.uid));
                close(c);
                return;
            }
            c.connectChecked = true;
            c.up.buffer = std::move(c.hello);
            c.up.begin = 0;
            c.up.end = c.helloSize;
            c.helloSize = 0;
            return;
        }
        if (c.helloSize == c.hello.size() && c.hello.size() >= kConnectLimit) {
            refused("a first packet of more than %zu bytes", kConnectLimit);
            close(c);
        }
    }

    void pump(Connection& c, Direction& d, int from, int to, bool fromBroker) {
        for (int reads = 0; !d.shut;) {
            if (!d.waiting() && !d.sourceEnded) {
                if (reads++ == kReadsPerWake) break;
                if (d.buffer.empty()) d.buffer.resize(kBufferSize);
                const ssize_t got = ::recv(from, d.buffer.data(), d.buffer.size(), MSG_DONTWAIT);
                if (got < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                    close(c);
                    return;
                }
                if (got == 0) {
                    d.sourceEnded = true;
                } else {
                    d.begin = 0;
                    d.end = size_t(got);
                    if (fromBroker && !c.loggedIn) noteLogin(c, d.buffer.data(), d.end);
                }
            }
            if (d.waiting()) {
                const ssize_t put = ::send(to, d.buffer.data() + d.begin, d.end - d.begin, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (put < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                    close(c);
                    return;
                }
                d.begin += size_t(put);
                if (d.waiting()) break;
            }
            if (d.sourceEnded && !d.waiting()) {
                ::shutdown(to, SHUT_WR);
                d.shut = true;
            }
        }
        if (!d.waiting()) d.release();
    }

    void noteLogin(Connection& c, const char* bytes, size_t size) {
        const ConnackReader::Verdict verdict = c.connack.feed(bytes, size);
        // A refused login is the broker's to close; until it does, the
        // deadline still holds.
        if (verdict == ConnackReader::Verdict::LoggedIn) c.loggedIn = true;
    }

    // Read a side while its direction has room; wait for a side to take
    // bytes while they wait for it.
    void updateMasks(Connection& c) {
        const uint32_t clientMask = (!c.up.waiting() && !c.up.sourceEnded ? EPOLLIN : 0u) |
                                    (c.down.waiting() ? EPOLLOUT : 0u);
        const uint32_t brokerMask = (!c.down.waiting() && !c.down.sourceEnded ? EPOLLIN : 0u) |
                                    (c.up.waiting() ? EPOLLOUT : 0u);
        if (clientMask != c.clientMask && !watch(c.client.get(), clientMask, &c.clientEnd, EPOLL_CTL_MOD)) {
            close(c);
            return;
        }
        c.clientMask = clientMask;
        if (brokerMask != c.brokerMask && !watch(c.broker.get(), brokerMask, &c.brokerEnd, EPOLL_CTL_MOD)) {
            close(c);
            return;
        }
        c.brokerMask = brokerMask;
    }

    // Closes both sides now; the entry goes after the current batch of
    // events, which may still name it.
    void close(Connection& c) {
        if (c.dead) return;
        c.dead = true;
        c.client.reset();
        c.broker.reset();
        c.up.release();
        c.down.release();
        std::vector<char>().swap(c.hello);
        auto held = perUser.find(c.uid);
        if (held != perUser.end() && --held->second == 0) perUser.erase(held);
    }

    void closeLate() {
        const auto now = Clock::now();
        nextLoginDeadline = Clock::time_point::max();
        unsigned late = 0;
        for (Connection& c : connections) {
            if (c.dead || c.loggedIn) continue;
            if (now >= c.loginBy) {
                close(c);
                ++late;
            } else if (c.loginBy < nextLoginDeadline) {
                nextLoginDeadline = c.loginBy;
            }
        }
        lateClosed += late;
        if (late > 0 && (!lastLateLog || now >= *lastLateLog + std::chrono::minutes(1))) {
            logLine("closed %lu connection(s) that did not log in within %u s", lateClosed, settings.loginSeconds);
            lateClosed = 0;
            lastLateLog = now;
        }
    }

    void reap() {
        for (auto i = connections.begin(); i != connections.end();) i = i->dead ? connections.erase(i) : std::next(i);
    }

    void pauseListening() {
        for (Endpoint& e : listenerEnds) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, e.fd, nullptr);
        pausedUntil = Clock::now() + std::chrono::seconds(1);
    }

    void resumeListening() {
        pausedUntil.reset();
        for (Endpoint& e : listenerEnds) watch(e.fd, EPOLLIN, &e, EPOLL_CTL_ADD);
    }

    Settings settings;
    FileDescriptor epoll, signalFd;
    SocketOwners owners;
    std::vector<FileDescriptor> listeners;
    std::vector<Endpoint> listenerEnds;
    // A list: epoll holds pointers into its entries.
    std::list<Connection> connections;
    std::unordered_map<uid_t, unsigned> perUser;
    Clock::time_point nextLoginDeadline = Clock::time_point::max();
    std::optional<Clock::time_point> pausedUntil, nextBrokerRetry;
    bool brokerReachable = true;
    // What the journal is told at most once a minute, and how many since.
    unsigned long refusals = 0, lateClosed = 0;
    std::optional<Clock::time_point> lastRefusalLog, lastLateLog;
};

int intOption(const int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

// The descriptors systemd passed (LISTEN_FDS, for this process alone):
// listening TCP sockets, and at most one socket-diagnostics netlink socket,
// made in the host's network namespace. Anything else is refused.
bool takePassedSockets(std::vector<FileDescriptor>& listeners, FileDescriptor& netlink, std::string& names) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    const std::optional<uint64_t> n = count ? parseNumber(count, 1, 64) : std::nullopt;
    if (!pid || !n || parseNumber(pid, 1, UINT32_MAX) != std::optional<uint64_t>(uint64_t(::getpid()))) {
        logLine("no listening sockets passed (LISTEN_FDS and LISTEN_PID, as systemd sets them)");
        return false;
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    for (int fd = 3; fd < 3 + int(*n); ++fd) {
        FileDescriptor owned(fd);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        const int domain = intOption(fd, SOL_SOCKET, SO_DOMAIN);
        if (domain == AF_NETLINK && intOption(fd, SOL_SOCKET, SO_PROTOCOL) == NETLINK_SOCK_DIAG && !netlink) {
            netlink = std::move(owned);
            continue;
        }
        if ((domain != AF_INET && domain != AF_INET6) || intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
            intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) {
            logLine("passed descriptor %d is not a listening TCP socket", fd);
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        names += (names.empty() ? "" : ", ") + endpointText(address);
        listeners.push_back(std::move(owned));
    }
    if (listeners.empty()) {
        logLine("no listening TCP socket passed");
        return false;
    }
    return true;
}

int usage(const std::string& why) { return usageError(kProgram, why); }

}  // namespace

int main(int argc, char** argv) {
    static const option kOptions[] = {{"connections-max", required_argument, nullptr, 'c'},
                                      {"per-user", required_argument, nullptr, 'u'},
                                      {"login-time", required_argument, nullptr, 't'},
                                      {"table", required_argument, nullptr, 'T'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    Settings settings;
    // An administrator's table in /etc, where there is one, stands for the
    // package's, as for provisioning.
    // A table there that this user may not see is still the one in force:
    // it is named, and its failed read logged, rather than passed over.
    settings.table = ::access(UPDATER_IDENTITY_TABLE_ETC, F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR)
                         ? UPDATER_IDENTITY_TABLE_ETC
                         : UPDATER_IDENTITY_TABLE;
    opterr = 0;
    int c;
    while ((c = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        NumberOption number;
        switch (c) {
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case 'V':
            return printVersion(kProgram);
        case 'c':
            number = parseNumberOption("--connections-max", optarg, 1, 65536);
            if (number.value) settings.connectionsMax = unsigned(*number.value);
            break;
        case 'u':
            number = parseNumberOption("--per-user", optarg, 1, 65536);
            if (number.value) settings.perUser = unsigned(*number.value);
            break;
        case 't':
            number = parseNumberOption("--login-time", optarg, 1, 3600);
            if (number.value) settings.loginSeconds = unsigned(*number.value);
            break;
        case 'T':
            settings.table = optarg;
            if (settings.table.empty()) return usage("--table takes a file");
            break;
        default:
            return optionError(kProgram, c, argv, kOptions);
        }
        if (!number.error.empty()) return usage(number.error);
    }
    if (optind == argc) return usage("no broker socket given");
    if (argc - optind > 1) return usage("one broker socket only: unexpected '" + std::string(argv[optind + 1]) + "'");
    settings.brokerSocket = argv[optind];
    if (settings.brokerSocket.empty() || settings.brokerSocket.size() >= sizeof(sockaddr_un{}.sun_path))
        return usage("the broker socket's path is empty or too long");

    // Read once, at the start (the unit is part of the broker's, so that
    // the broker's restart after provisioning restarts it too); the
    // daemon's and the sender's ids whatever it says.
    settings.protectedIds = builtInIdentities();
    std::string why;
    if (readIdentityNames(settings.table, settings.protectedIds, why)) {
        std::string shownNames;
        for (const std::string& name : settings.protectedIds) shownNames += (shownNames.empty() ? "" : ", ") + name;
        logLine("client ids that only their own identity may take: %s (from %s)", shownNames.c_str(),
                settings.table.c_str());
    } else {
        logLine("cannot read the identity table %s: %s; protecting the client ids Updater and FirmwareSender alone",
                settings.table.c_str(), why.c_str());
    }
    std::vector<FileDescriptor> listeners;
    FileDescriptor netlink;
    std::string names;
    if (!takePassedSockets(listeners, netlink, names)) return 1;
    // Two descriptors per connection, and room for the rest: never
    // EMFILE on accept while the bound holds.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2 * rlim_t(settings.connectionsMax) + 64) {
        logLine("the descriptor limit (%llu) is too low for %u connections", (unsigned long long)files.rlim_cur,
                settings.connectionsMax);
        return 1;
    }
    if (!netlink) netlink.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink) {
        logLine("no socket diagnostics (netlink): %s; cannot tell one user from another", std::strerror(errno));
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    FileDescriptor signals(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    FileDescriptor poll(::epoll_create1(EPOLL_CLOEXEC));
    if (!signals || !poll) {
        logLine("cannot set up the loop: %s", std::strerror(errno));
        return 1;
    }
    logLine("forwarding %s to %s: at most %u connections, %u per user, %u s to log in", names.c_str(),
            settings.brokerSocket.c_str(), settings.connectionsMax, settings.perUser, settings.loginSeconds);
    Forwarder forwarder(settings, std::move(poll), std::move(signals), SocketOwners(std::move(netlink)));
    for (FileDescriptor& l : listeners) forwarder.addListener(std::move(l));
    return forwarder.run();
}
