// SPDX-License-Identifier: MIT
// updater-send: installs a firmware image through the updater daemon, the
// way the device's sending service does: chunk by chunk, stop-and-wait,
// each acknowledgement checked against the block's CRC-32.
//
// Two senders under one identity share one session of the broker, which
// keeps the one that connected last. The other stops and never takes the
// session back. An outcome counts as this sender's own only when it came on
// the connection that carried its block 0 and, after that, its last chunk:
// nobody else can send a chunk on that connection meanwhile.
#include "checksum/Crc.h"
#include "cli/ToolOptions.h"
#include "hostlib/HostMqttClient.h"
#include "hostlib/ImageBuilder.h"
#include "platform/ipc/Readiness.h"
#include "platform/notify/UnitStatus.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/ReadAccess.h"
#include "platform/posix/Secret.h"
#include "update/ChunkMessage.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kProgram[] = "updater-send";
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRestart = 3;
constexpr char kDefaultIdentity[] = "FirmwareSender";
// The daemon's own identity (its client id and user name): a sender that
// logged in as it would push the daemon off its session.
constexpr char kDaemonIdentity[] = "Updater";
// A password file holds one line; anything longer is not one.
constexpr size_t kPasswordFileLimit = 4096;
// The last chunk goes again when no final status came within this time.
constexpr auto kLastChunkResend = std::chrono::seconds(15);
// After this long without progress the sender says what it waits for.
constexpr auto kStillWaitingAfter = std::chrono::seconds(2);

const char kUsage[] =
    "usage: updater-send [--socket PATH | --host H --port P]\n"
    "                    [--identity NAME [--key-dir DIR] | --user U --password-file F | --anonymous]\n"
    "                    [--from N] [--retry-time S] [--ack-wait MS] [--status-time S]\n"
    "                    [--connect-time S] [--keepalive S] [--quiet] [--force] IMAGE\n"
    "\n"
    "Installs IMAGE (exactly 14876672 bytes, a well-formed header and checksum)\n"
    "through the updater daemon.\n"
    "\n"
    "  --socket PATH       the broker's Unix socket (default: %s)\n"
    "  --host H            the broker's host over TCP (default 127.0.0.1)\n"
    "  --port P            the broker's TCP port (default 1883); --host or --port\n"
    "                      selects TCP\n"
    "  --identity NAME     log in as this local identity, with the password derived\n"
    "                      from its key file NAME.key in the key folder\n"
    "                      (default FirmwareSender)\n"
    "  --key-dir DIR       the key folder (default " UPDATER_MQTT_KEY_DIR ")\n"
    "  --user NAME --password-file FILE\n"
    "                      log in with this user name and the password in FILE\n"
    "  --anonymous         log in without credentials\n"
    "  --from N            resume at block N (block 0 is sent first all the same)\n"
    "  --retry-time S      give up a block after S seconds of resending (default 20)\n"
    "  --ack-wait MS       resend a block after MS ms without acknowledgement (default 1000)\n"
    "  --status-time S     wait S seconds for the final status (default 60)\n"
    "  --connect-time S    wait S seconds for the broker to accept us (default 10)\n"
    "  --keepalive S       the MQTT keepalive in seconds (default 30, at least 5)\n"
    "  --quiet             failures only: no progress, notes or Success line\n"
    "  --force             send an image whose header or checksum is wrong (for tests)\n"
    "\n"
    "Numbers are decimal or 0x hex. Exit status: 0 \"Success\"; 3 \"Restart\": the\n"
    "image is installed and the device must restart with migrated settings (the\n"
    "versions document is printed); 1 a malformed image, an error text, a timeout,\n"
    "a refused connection, another sender that took the session over or another\n"
    "install that ended first; 2 bad usage; 130, 143 stopped by SIGINT, SIGTERM.\n";

struct Options {
    HostMqttEndpoint broker;
    std::string identity = kDefaultIdentity;
    bool identityGiven = false;
    std::string keyDir = UPDATER_MQTT_KEY_DIR;
    std::string user;
    std::string passwordFile;
    bool anonymous = false;
    uint32_t from = 0;
    int retrySeconds = 20;
    int ackWaitMs = 1000;
    int statusSeconds = 60;
    int connectSeconds = 10;
    int keepaliveSeconds = 30;
    bool quiet = false;
    bool force = false;
    std::string image;
};

int fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return kExitFailed;
}

// The exit status of a process ended by the signal, as a shell reports it.
int exitStatusOf(int signal) { return 128 + signal; }

// Blocks are named by their index everywhere, as --from takes them.
std::string blockRange() { return "(blocks 0 to " + std::to_string(kBlockCount - 1) + ")"; }

// What an interrupt leaves to do: block, and those after it.
std::string stoppedBefore(uint32_t block) {
    const std::string from = std::to_string(block);
    return "stopped before block " + from + " " + blockRange() + "; resume with --from " + from;
}
constexpr char kStoppedBeforeSending[] = "stopped before anything was sent";

// What a file is when it is none to read an input from, or null: a folder,
// a character device (such as /dev/zero or a terminal) or a socket. A
// regular file, a block device and a pipe are read with a bound.
const char* notAnInput(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return nullptr;
    return "not a file";
}

// Opens path to read it, with a reason in error when it cannot be an input.
FileDescriptor openInput(const std::string& path, const char* what, std::string& error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = "cannot open " + std::string(what) + " " + path + ": " + std::strerror(errno);
        fd.reset();
    } else if (const char* kind = notAnInput(st)) {
        error = std::string(what) + " " + path + " is " + kind + ", not a file to read";
        fd.reset();
    }
    return fd;
}

// Reads at most limit bytes (until the end when it comes first); false
// with a reason in error when a read fails.
bool readUpTo(int fd, const std::string& path, uint8_t* into, size_t limit, size_t& got, std::string& error) {
    got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, into + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return true;
}

// The first line of a password file: a regular file or a pipe of at most
// kPasswordFileLimit bytes.
bool readPassword(const std::string& path, std::string& password, std::string& error) {
    const FileDescriptor fd = openInput(path, "the password file", error);
    if (!fd) return false;
    SecretBuffer<kPasswordFileLimit + 1> buffer;
    size_t got = 0;
    if (!readUpTo(fd.get(), path, buffer.data(), buffer.size(), got, error)) return false;
    if (got > kPasswordFileLimit) {
        error = "the password file " + path + " holds more than " + std::to_string(kPasswordFileLimit) +
                " bytes; it holds the password on its first line";
        return false;
    }
    const char* text = buffer.chars();
    const size_t length = size_t(std::find(text, text + got, '\n') - text);
    password.assign(text, length);
    if (password.empty()) {
        error = "no password on the first line of " + path;
        return false;
    }
    return true;
}

// Reads the whole file with one read where the kernel allows it, and
// flushes the file's own dirty pages, so that the device's first
// system-wide sync does not pay for an image written just before. Empty
// with a reason in error when the file cannot be an image.
std::vector<uint8_t> readImage(const std::string& path, std::string& error) {
    const FileDescriptor fd = openInput(path, "the image", error);
    if (!fd) return {};
    // One byte more than an image tells a longer file from a whole image.
    std::vector<uint8_t> image(size_t(kImageSize) + 1);
    size_t got = 0;
    if (!readUpTo(fd.get(), path, image.data(), image.size(), got, error)) return {};
    // Only an optimisation: a pipe or a read-only file system cannot flush,
    // and the device syncs everything all the same.
    (void)::fdatasync(fd.get());
    if (got != kImageSize) {
        error = path + " holds " + (got > kImageSize ? "more than " + std::to_string(kImageSize) : std::to_string(got)) +
                " bytes; an image is exactly " + std::to_string(kImageSize) + " (" + hex32(kImageSize) + ")";
        return {};
    }
    image.resize(kImageSize);
    return image;
}

// What the sender prints on standard error while it installs: the progress
// (on a terminal a bar redrawn in place, elsewhere a line per tenth), notes
// and the outcome. Every note and the outcome stand on a line of their own:
// the bar is cleared before them, and it is never drawn after the outcome.
// --quiet keeps the failures and the versions document alone.
class Output {
public:
    Output(bool silent, uint32_t blocks) : quiet(silent), total(blocks), terminal(::isatty(STDERR_FILENO) != 0) {}

    // The transfer starts: the rate counts from here.
    void begin() { started = Clock::now(); }

    void progress(uint32_t done) {
        if (quiet || ended) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double mbPerSecond = seconds > 0 ? done * double(kBlockSize) / 1e6 / seconds : 0;
        const double left = done > 0 ? seconds * (total - done) / done : 0;
        if (terminal) {
            const int width = 30, filled = int(width * done / total);
            char line[160];
            std::snprintf(line, sizeof line, "[%.*s%.*s] %3u/%u blocks %6.1f MB/s %5.1f s left", filled,
                          "##############################", width - filled, "..............................", done,
                          total, mbPerSecond, left);
            bar = line;
            std::fprintf(stderr, "\r%s", bar.c_str());
        } else {
            const uint32_t tenth = done * 10 / total;
            if (tenth > lastTenth || done == total) {
                lastTenth = tenth;
                std::fprintf(stderr, "%s: %u/%u blocks (%u%%), %.1f MB/s\n", kProgram, done, total, done * 100 / total,
                             mbPerSecond);
            }
        }
    }

    // A line between the progress, as "waiting for ...", or a hint after a failure.
    void note(const std::string& text) {
        if (quiet) return;
        clearBar();
        std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
        if (!bar.empty() && !ended) std::fprintf(stderr, "%s", bar.c_str());
    }

    // The versions document of a Restart, on standard output.
    void document(const std::string& text) {
        clearBar();
        bar.clear();
        std::fflush(stderr);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    // The outcome; a failure is printed with --quiet too.
    int outcome(const std::string& text, int status) {
        ended = true;
        if (quiet && status == kExitSuccess) return status;
        clearBar();
        bar.clear();
        std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
        return status;
    }
    int failure(const std::string& text) { return outcome(text, kExitFailed); }

private:
    void clearBar() {
        if (terminal && !bar.empty()) std::fputs("\r\033[K", stderr);
    }

    bool quiet;
    uint32_t total;
    bool terminal;
    bool ended = false;
    std::string bar;  // as drawn last, while it is on the screen
    uint32_t lastTenth = 0;
    Clock::time_point started = Clock::now();
};

// Turns SIGINT and SIGTERM into a number to look at and a wake-up of the
// client's waits, on a thread of its own. Made first in main: the signals
// are blocked in every thread started after it, and the thread reads them
// from a signalfd. Until the client's waits are handed to it (Waking), the
// program may block anywhere (an input that is a FIFO without a writer, a
// slow file system): a signal then ends it at once, with nothing sent.
class InterruptWatch {
public:
    InterruptWatch() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signalFd.reset(::signalfd(-1, &set, SFD_CLOEXEC));
        stopFd.reset(::eventfd(0, EFD_CLOEXEC));
        try {
            if (signalFd && stopFd) watcher = std::thread(&InterruptWatch::watch, this);
        } catch (const std::system_error&) {
        }
        // Without the watch the signals end the process as they always did.
        if (!watcher.joinable()) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    ~InterruptWatch() {
        if (watcher.joinable()) {
            const uint64_t one = 1;
            (void)!::write(stopFd.get(), &one, sizeof one);
            watcher.join();
        }
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The first signal that came, or 0.
    int caught() const { return signal.load(); }

    // While it lives, a signal interrupts the client's waits (at once when one came already).
    class Waking {
    public:
        Waking(InterruptWatch& w, HostMqttClient& client) : watch(w) { watch.setTarget(&client); }
        ~Waking() { watch.setTarget(nullptr); }
        Waking(const Waking&) = delete;
        Waking& operator=(const Waking&) = delete;

    private:
        InterruptWatch& watch;
    };

private:
    void watch() {
        pollfd fds[2] = {{signalFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            if ((fds[0].revents & POLLIN) == 0 || ::read(signalFd.get(), &info, sizeof info) != ssize_t(sizeof info))
                continue;
            int none = 0;
            signal.compare_exchange_strong(none, int(info.ssi_signo));
            // Held while it calls: setTarget(nullptr) cannot return while
            // the client is being woken. interrupt() only sets a flag.
            std::lock_guard<std::mutex> guard(lock);
            if (target != nullptr) target->interrupt();
            if (!handedOver) {
                // Nothing is buffered on standard error, and nothing was sent.
                const std::string line = std::string(kProgram) + ": " + kStoppedBeforeSending + "\n";
                (void)!::write(STDERR_FILENO, line.data(), line.size());
                ::_exit(exitStatusOf(signal.load()));
            }
        }
    }
    void setTarget(HostMqttClient* client) {
        std::lock_guard<std::mutex> guard(lock);
        target = client;
        handedOver = true;
        if (target != nullptr && signal.load() != 0) target->interrupt();
    }

    // Closed after the watcher was joined (the destructor's body runs first).
    FileDescriptor signalFd, stopFd;
    std::atomic<int> signal{0};
    std::mutex lock;
    HostMqttClient* target = nullptr;
    bool handedOver = false;  // a Waking was made: main looks at the signal itself from then on
    std::thread watcher;
};

// The status texts that end a transfer: a refusal of the chunk being sent,
// or the outcome of the writer.
bool refusesChunk(const std::string& status, uint32_t index) {
    // The sender builds every chunk whole and within range, so "Bad chunk
    // size!" and "Out of range!" refuse somebody else's message; block 0
    // alone undergoes the header rule.
    return index == 0 && status == errorStatus(kErrorBlockInvalid);
}
bool isWriterFailure(const std::string& status) { return status == errorStatus(kErrorReflash); }
bool isInstalled(const std::string& status) { return status == kStatusSuccess || status == kStatusRestart; }
bool isFinalStatus(const std::string& status) {
    return isInstalled(status) || isWriterFailure(status) || status == errorStatus(kErrorFinalize) ||
           status == errorStatus(kErrorBadFirmwareCrc);
}

// The broker is this machine's: the daemon's unit and readiness marker
// here are the ones that decide.
bool brokerIsLocal(const HostMqttEndpoint& broker) {
    if (!broker.socketPath.empty()) return true;
    const std::string& h = broker.host;
    return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

// Why the daemon may not have answered block 0, as this machine tells it:
// the daemon's status line (the service manager's), or where to look
// when it cannot be read, and readiness when it is not published.
std::string daemonSays(const HostMqttEndpoint& broker) {
    if (!brokerIsLocal(broker))
        return "the daemon's status line on the device says why (systemctl status updater, or updater-status, there)";
    const UnitStatus unit = readUnitStatus("updater.service");
    std::string says;
    if (unit.running())
        says = unit.statusText.empty() ? "the daemon (updater.service) shows no status line; its log (journalctl -u updater) says more"
                                       : "the daemon's status line says: " + unit.statusText;
    else if (unit.known && unit.loadState == "not-found")
        says = "there is no updater.service here; the daemon's log says why it is silent";
    else if (unit.known)
        says = "the daemon is not running (updater.service is " + unit.activeState +
               "): systemctl status updater and journalctl -u updater say why";
    else
        says = "the daemon's status line cannot be read here (" + unit.problem +
               "): its log (journalctl -u updater, or wherever its standard error goes) says why";
    const Readiness readiness = readReadiness();
    if (readiness != Readiness::Published) says += std::string("; readiness is ") + describeReadiness(readiness);
    return says;
}

std::string seconds1(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

class Install {
public:
    Install(HostMqttClient& broker, const Options& settings, const std::vector<uint8_t>& content, Output& output,
            const InterruptWatch& signals)
        : client(broker), options(settings), image(content), out(output), interrupts(signals), message(kChunkSize) {
        order.push_back(0);
        for (uint32_t i = options.from == 0 ? 1 : options.from; i < kBlockCount; ++i) order.push_back(i);
    }

    int run() {
        // The outcome's time is the clock's; the deadlines count the sender's own.
        started = Clock::now();
        lastProgress = now();
        out.begin();
        for (position = 0; position + 1 < order.size(); ++position) {
            const int result = sendAcknowledged(order[position]);
            if (result != kExitSuccess) return result;
            madeProgress();
            out.progress(uint32_t(position + 1));
        }
        return sendLast(order.back());
    }

private:
    const uint8_t* block(uint32_t index) const { return &image[size_t(index) * kBlockSize]; }

    // The sender's own time: the clock without the time this process did
    // not run (stopped by Ctrl-Z or a debugger, or starved), which no
    // deadline of the device's counts.
    Clock::time_point now() const { return Clock::now() - client.timeNotRun(); }
    Clock::time_point onTheClock(Clock::time_point own) const {
        return own == Clock::time_point::max() ? own : own + client.timeNotRun();
    }

    // Builds the chunk in the one message buffer (the library copies it on publish).
    bool publishChunk(uint32_t index, bool last) {
        message[0] = last ? kLastChunkFlag : 0;
        message[1] = uint8_t(index), message[2] = uint8_t(index >> 8), message[3] = uint8_t(index >> 16);
        writeLe32(&message[4], kBlockSize);
        std::memcpy(&message[kChunkHeaderSize], block(index), kBlockSize);
        return client.publish(kTopicChunkPut, message);
    }

    // Where a later run must begin to send what this one did not get acknowledged.
    uint32_t resumeBlock() const {
        const uint32_t index = order[position];
        return index == 0 ? options.from : index;
    }
    // Nothing of this image reached the device: no block was acknowledged.
    bool nothingSent() const { return options.from == 0 && position == 0 && !acknowledged; }
    // A block sent again to catch up (the one acknowledged last) comes
    // before the order's: a later run must begin there.
    std::string resumeHint(uint32_t failed) const {
        const uint32_t from = failed == 0 ? resumeBlock() : std::min(failed, resumeBlock());
        return "resume with --from " + std::to_string(from);
    }

    // The next block of the order is acknowledged (or the last one sent):
    // a block sent again to catch up is no progress.
    void madeProgress() {
        lastProgress = now();
        noticed = false;
    }

    // A signal or the loss of the session to another sender ends the
    // install at once: its exit status.
    std::optional<int> stopped() {
        if (const int signal = interrupts.caught())
            return out.outcome(nothingSent() ? kStoppedBeforeSending : stoppedBefore(resumeBlock()),
                               exitStatusOf(signal));
        if (client.sessionTakenOver()) return out.failure("another sender took over the device's session");
        return std::nullopt;
    }

    // The next message within the deadline (nothing when the wait ran out),
    // or the exit status of a stop. After kStillWaitingAfter without
    // progress it says once what it waits for.
    struct Received {
        std::optional<HostMqttMessage> message;
        std::optional<int> stop;
    };
    Received receive(Clock::time_point deadline, const std::string& waitingFor) {
        for (;;) {
            const auto noticeAt = noticed ? Clock::time_point::max() : lastProgress + kStillWaitingAfter;
            auto m = client.next(onTheClock(std::min(deadline, noticeAt)));
            if (const auto stop = stopped()) return {std::nullopt, stop};
            const auto stop = client.takeStop();
            if (stop.count() > 0)
                out.note("this sender did not run for " + seconds1(stop) + ", longer than its keepalive of " +
                         std::to_string(options.keepaliveSeconds) +
                         " s (stopped, or a starved machine); a link the broker dropped for that silence is made anew,"
                         " not taken for another sender's");
            if (m) return {std::move(m), std::nullopt};
            const auto at = now();
            if (!noticed && at >= noticeAt) {
                noticed = true;
                out.note(client.linkUp() ? waitingFor : "connecting to " + options.broker.describe());
            }
            if (at >= deadline) return {};
        }
    }

    // What ends a wait that ran out: the device said nothing, or there was
    // no broker to carry it.
    int noAnswer(uint32_t index, const std::string& what) {
        if (!client.linkUp())
            return out.failure("lost the broker at " + options.broker.describe() + " (no connection now): " + what +
                               "; " + resumeHint(index));
        // No answer to block 0 is no answer from the daemon at all: it
        // waits, or has no link, or is not there.
        const int result = out.failure(index == 0 ? what + "; " + daemonSays(options.broker) : what);
        out.note(resumeHint(index));
        return result;
    }

    // Block 0 goes again on every new connection before any other block:
    // another sender may have written the partition while this one was
    // away, and the outcome must be verified against this image's header.
    int sendBlock0OnThisConnection(uint32_t index) {
        if (index == 0 || client.session() == block0Session) return kExitSuccess;
        return sendAcknowledged(0, false);
    }

    // The daemon acknowledges a block once its burn has begun and finishes
    // that burn before it takes the next block. A daemon that died and came
    // back meanwhile may have lost the last block it acknowledged, so before
    // a block goes a second time, that one goes again (at most once).
    int sendPreviousAgain() {
        if (!acknowledged) return kExitSuccess;
        const uint32_t index = *acknowledged;
        acknowledged.reset();
        return sendAcknowledged(index);
    }

    // Sends the block until its acknowledgement arrives, within the retry
    // time. catchUp: first block 0 on a new connection and, for a block's
    // second time, the one acknowledged last.
    int sendAcknowledged(uint32_t index, bool catchUp = true) {
        std::vector<uint8_t> expected;
        const std::string waitingFor = "waiting for the device to acknowledge block " + std::to_string(index);
        const auto giveUp = now() + std::chrono::seconds(options.retrySeconds);
        for (bool first = true; now() < giveUp; first = false) {
            if (catchUp) {
                if (const int result = sendBlock0OnThisConnection(index)) return result;
                if (!first)
                    if (const int result = sendPreviousAgain()) return result;
            }
            const uint32_t session = client.session();
            // Not handed over (no connection at this moment): the wait
            // below runs out and the block goes again.
            (void)publishChunk(index, false);
            if (expected.empty()) {  // while the chunk travels
                expected.resize(4);
                writeLe32(expected.data(), crc32(0, block(index), kBlockSize));
            }
            const auto resend = std::min(giveUp, now() + milliseconds(options.ackWaitMs));
            // A wrong acknowledgement (a late duplicate of the previous
            // block's, or corrupted) or an error about somebody else's
            // message sends the block again only when this attempt's wait
            // is over, so that stray replies do not start a storm.
            for (;;) {
                Received r = receive(resend, waitingFor);
                if (r.stop) return *r.stop;
                if (!r.message) break;
                const HostMqttMessage& m = *r.message;
                if (m.topic == kTopicChunkResponse && m.payload == expected) {
                    // Sent and acknowledged on one connection: nothing of
                    // another sender's can have come after it.
                    if (index == 0 && m.session == session) block0Session = session;
                    if (catchUp) acknowledged = index;
                    return kExitSuccess;
                }
                if (m.topic == kTopicStatus) {
                    const std::string status = m.text();
                    if (refusesChunk(status, index) || isWriterFailure(status)) {
                        const int result = out.failure("block " + std::to_string(index) + ": " + status);
                        // Block 0's burn may fail while the next block travels.
                        if (isWriterFailure(status)) out.note(reflashHint(index == 0 || position <= 1));
                        return result;
                    }
                    // Before this sender's last chunk an install can only
                    // have been somebody else's; after it (block 0 goes
                    // again on a new connection) it is left to the status
                    // that follows the last chunk sent again.
                    if (isInstalled(status) && !lastChunkSent)
                        return out.failure("another install ended on the device");
                }
            }
        }
        return noAnswer(index, "block " + std::to_string(index) + " was not acknowledged within " +
                        std::to_string(options.retrySeconds) + " s");
    }

    // The last chunk gets no acknowledgement; its outcome is the status. A
    // lost last chunk is sent again: finalising twice gives the same image.
    int sendLast(uint32_t index) {
        const auto giveUp = now() + std::chrono::seconds(options.statusSeconds);
        for (bool first = true; now() < giveUp; first = false) {
            if (const int result = sendBlock0OnThisConnection(index)) return result;
            if (!first)
                if (const int result = sendPreviousAgain()) return result;
            const uint32_t session = client.session();
            (void)publishChunk(index, true);
            lastChunkSent = true;
            out.progress(uint32_t(order.size()));
            madeProgress();
            // The versions document that comes before this Restart.
            std::vector<std::string> documents;
            const auto resend = std::min<Clock::time_point>(giveUp, now() + kLastChunkResend);
            for (;;) {
                Received r = receive(resend, "waiting for the device's final status");
                if (r.stop) return *r.stop;
                if (!r.message) break;
                const HostMqttMessage& m = *r.message;
                if (m.topic == kTopicDowngradeVersions) {
                    if (m.session == session) documents.push_back(m.text());
                    continue;
                }
                if (m.topic != kTopicStatus || !isFinalStatus(m.text())) continue;
                // Block 0, the last chunk and the outcome on one connection,
                // or the outcome may be another's: everything goes again.
                if (session != block0Session || m.session != session) break;
                return outcome(m.text(), documents);
            }
        }
        return noAnswer(index, "no final status within " + std::to_string(options.statusSeconds) + " s");
    }

    int outcome(const std::string& status, const std::vector<std::string>& documents) {
        const std::string installed =
            std::string(FirmwareHeader::versionString(ImageHeader::fromBytes(image.data()))) + " installed in " +
            seconds1(Clock::now() - started);
        if (status == kStatusSuccess) return out.outcome("Success: " + installed, kExitSuccess);
        if (status == kStatusRestart) {
            for (const std::string& document : documents) out.document(document);
            // --quiet keeps the line scripts have always seen.
            return out.outcome(std::string("Restart: ") + (options.quiet ? "installed" : installed) +
                                   "; the device must restart with migrated settings",
                               kExitRestart);
        }
        const int result = out.failure(status);
        if (isWriterFailure(status)) out.note(reflashHint(false));
        if (status == errorStatus(kErrorBadFirmwareCrc) && options.from > 1)
            out.note("with --from " + std::to_string(options.from) + " the device kept blocks 1 to " +
                     std::to_string(options.from - 1) + " of an earlier transfer, and they are not this image's: "
                     "send it whole (without --from)");
        return result;
    }

    // Block 0 is where the device looks at the fallback partition first:
    // its size and its storage.
    static std::string reflashHint(bool atBlock0) {
        std::string hint = "the device did not burn the block; its log (journalctl -u updater on the device) says why, "
                           "for example that the running-image guard refused the fallback partition";
        if (atBlock0)
            hint += "; at block 0 it refuses a fallback partition that is not " + std::to_string(kImageSize) + " (" +
                    hex32(kImageSize) + ") bytes, an image's size, and one whose storage it cannot identify: "
                    "updater-status on the device shows the fallback's size and storage";
        return hint;
    }

    HostMqttClient& client;
    const Options& options;
    const std::vector<uint8_t>& image;
    Output& out;
    const InterruptWatch& interrupts;
    std::vector<uint8_t> message;
    std::vector<uint32_t> order;  // block 0, then options.from (or 1) to the last
    size_t position = 0;          // in order: the block being sent
    std::optional<uint32_t> acknowledged;  // the last block acknowledged
    uint32_t block0Session = 0;   // the connection block 0 was last sent and acknowledged on
    Clock::time_point started, lastProgress;
    bool noticed = false;  // said what it waits for since the last progress
    bool lastChunkSent = false;
};

int usage(const std::string& why) { return usageError(kProgram, why); }

// Reads the options into o; the exit status of bad usage or --help, or nothing to go on.
std::optional<int> parseOptions(int argc, char** argv, Options& o) {
    enum : int { kSocket = 256, kHost, kPort, kIdentity, kKeyDir, kUser, kPasswordFile, kPassword, kAnonymous,
                 kFrom, kRetryTime, kAckWait, kStatusTime, kConnectTime, kKeepalive, kQuiet, kForce };
    static const option kLongOptions[] = {
        {"socket", required_argument, nullptr, kSocket},
        {"host", required_argument, nullptr, kHost},
        {"port", required_argument, nullptr, kPort},
        {"identity", required_argument, nullptr, kIdentity},
        {"key-dir", required_argument, nullptr, kKeyDir},
        {"user", required_argument, nullptr, kUser},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"password", optional_argument, nullptr, kPassword},
        {"anonymous", no_argument, nullptr, kAnonymous},
        {"from", required_argument, nullptr, kFrom},
        {"retry-time", required_argument, nullptr, kRetryTime},
        {"ack-wait", required_argument, nullptr, kAckWait},
        {"status-time", required_argument, nullptr, kStatusTime},
        {"connect-time", required_argument, nullptr, kConnectTime},
        {"keepalive", required_argument, nullptr, kKeepalive},
        {"quiet", no_argument, nullptr, kQuiet},
        {"force", no_argument, nullptr, kForce},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    o.broker.socketPath = UPDATER_MQTT_SOCKET;
    bool socketGiven = false, tcpGiven = false;
    // Numbers: the option, its text, its range and where it goes.
    auto number = [&](const char* name, uint64_t low, uint64_t high, auto& into) -> std::optional<int> {
        const NumberOption n = parseNumberOption(name, optarg, low, high);
        if (!n.value) return usage(n.error);
        into = static_cast<std::remove_reference_t<decltype(into)>>(*n.value);
        return std::nullopt;
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        std::optional<int> bad;
        switch (c) {
        case 'h':
            std::printf(kUsage, *UPDATER_MQTT_SOCKET ? UPDATER_MQTT_SOCKET : "none, TCP");
            return 0;
        case 'V': return printVersion(kProgram);
        case kSocket: o.broker.socketPath = optarg; socketGiven = true; break;
        case kHost: o.broker.host = optarg; tcpGiven = true; break;
        case kPort: bad = number("--port", 1, 65535, o.broker.port); tcpGiven = true; break;
        case kIdentity: o.identity = optarg; o.identityGiven = true; break;
        case kKeyDir: o.keyDir = optarg; break;
        case kUser: o.user = optarg; break;
        case kPasswordFile: o.passwordFile = optarg; break;
        case kPassword:
            return usage("no password on the command line, where every local user can read it: use --password-file");
        case kAnonymous: o.anonymous = true; break;
        case kFrom: bad = number("--from", 0, kBlockCount - 1, o.from); break;
        case kRetryTime: bad = number("--retry-time", 1, 86400, o.retrySeconds); break;
        case kAckWait: bad = number("--ack-wait", 10, 600000, o.ackWaitMs); break;
        case kStatusTime: bad = number("--status-time", 1, 86400, o.statusSeconds); break;
        case kConnectTime: bad = number("--connect-time", 1, 86400, o.connectSeconds); break;
        // libmosquitto takes no keepalive below 5 s; the broker's own bound is 65535.
        case kKeepalive: bad = number("--keepalive", 5, 65535, o.keepaliveSeconds); break;
        case kQuiet: o.quiet = true; break;
        case kForce: o.force = true; break;
        default: return optionError(kProgram, c, argv, kLongOptions);
        }
        if (bad) return bad;
    }
    if (optind == argc) return usage("no IMAGE given");
    if (optind + 1 < argc) return usage("one IMAGE only, not also '" + std::string(argv[optind + 1]) + "'");
    o.image = argv[optind];
    if (socketGiven && tcpGiven) return usage("--socket, or --host and --port for TCP: not both");
    if (tcpGiven) o.broker.socketPath.clear();
    if (o.user.empty() != o.passwordFile.empty()) return usage("--user and --password-file go together");
    if (o.anonymous && !o.user.empty()) return usage("--anonymous or --user: not both");
    if (o.identityGiven && (o.anonymous || !o.user.empty()))
        return usage(std::string("--identity or ") + (o.anonymous ? "--anonymous" : "--user") + ": not both");
    if (o.identityGiven && o.identity.empty()) return usage("--identity takes a name");
    for (const std::string* name : {&o.identity, &o.user})
        if (*name == kDaemonIdentity)
            return usage(std::string(name == &o.user ? "--user " : "--identity ") + kDaemonIdentity +
                         " is the daemon's own: it would push the daemon off its session");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: they all inherit the blocked signals.
    InterruptWatch interrupts;
    Options o;
    if (const auto status = parseOptions(argc, argv, o)) return *status;
    Output out(o.quiet, kBlockCount - (o.from == 0 ? 0 : o.from - 1));
    const auto stoppedBeforeSending = [&] {
        return out.outcome(kStoppedBeforeSending, exitStatusOf(interrupts.caught()));
    };

    std::string error;
    const std::vector<uint8_t> image = readImage(o.image, error);
    if (image.empty()) return fail(error);
    // The daemon's own rules for block 0, and the checksum rule it verifies
    // after the last block: a refusal here saves a whole transfer.
    const std::string wrong = imageFault(image);
    if (!wrong.empty()) {
        if (!o.force) return fail(o.image + " is not a well-formed image: " + wrong + "; nothing was sent");
        std::fprintf(stderr, "%s: sending all the same (--force): %s\n", kProgram, wrong.c_str());
    }
    if (interrupts.caught() != 0) return stoppedBeforeSending();

    HostMqttSettings settings;
    // The device's broker binds the client id to the user name, so this id
    // counts only on a broker that does not: there two senders must not push
    // each other off.
    settings.clientId = o.identity + "-" + std::to_string(::getpid());
    settings.endpoint = o.broker;
    settings.subscriptions = {kTopicChunkResponse, kTopicStatus, kTopicDowngradeVersions};
    settings.mqtt5 = true;
    settings.stayOffWhenTakenOver = true;
    settings.keepaliveSeconds = o.keepaliveSeconds;
    // A TCP port that refuses has no broker behind it; a Unix socket that
    // refuses may belong to one that is starting.
    settings.retryRefused = !o.broker.socketPath.empty();
    if (!o.user.empty()) {
        if (!readPassword(o.passwordFile, settings.password, error)) return fail(error);
        settings.user = o.user;
    } else if (!o.anonymous) {
        std::string why;
        auto credentials = localAccountCredentials(o.identity, o.keyDir, &why);
        if (!credentials) {
            // The key's group is what a user outside it must join.
            const ReadAccess access = readAccess(o.keyDir + "/" + o.identity + ".key");
            const bool denied = access.verdict == ReadAccess::Verdict::JoinGroup ||
                                access.verdict == ReadAccess::Verdict::LogInAgain ||
                                access.verdict == ReadAccess::Verdict::OwnerOnly ||
                                access.verdict == ReadAccess::Verdict::FolderClosed;
            std::string advice = denied ? "; " + readAccessAdvice(access) : "";
            if (access.verdict == ReadAccess::Verdict::OwnerOnly)
                advice += " (the device's provisioning, updater-provision, gives a sending identity's key to its group)";
            return fail("no credentials for identity '" + o.identity + "': " + why + advice);
        }
        settings.user = credentials->user;
        settings.password = credentials->password;
        std::fill(credentials->password.begin(), credentials->password.end(), '\0');
    }
    // A socket that is not there is a wrong path or a broker that is not
    // installed, not one that is starting: say so at once.
    struct stat socketFile {};
    if (!o.broker.socketPath.empty() &&
        (::stat(o.broker.socketPath.c_str(), &socketFile) != 0 ? errno == ENOENT || errno == ENOTDIR
                                                              : !S_ISSOCK(socketFile.st_mode)))
        return fail("no broker socket at " + o.broker.socketPath);

    HostMqttClient client(std::move(settings));
    const InterruptWatch::Waking waking(interrupts, client);
    const HostMqttConnectResult connected = client.connect(std::chrono::seconds(o.connectSeconds), [&] {
        out.note("connecting to " + o.broker.describe());
    }, kStillWaitingAfter);
    if (connected.outcome == HostMqttConnectResult::Outcome::Interrupted) return stoppedBeforeSending();
    if (connected.outcome == HostMqttConnectResult::Outcome::TakenOver)
        return out.failure("another sender took over the device's session");
    if (!connected) return out.failure(connected.error);
    client.drop();
    return Install(client, o, image, out, interrupts).run();
}
