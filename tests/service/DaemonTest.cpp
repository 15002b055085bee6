// SPDX-License-Identifier: MIT
// The updater executable as a process: its own /proc/cmdline and key folder
// (through tests/run-isolated.sh), a broker and /dev/shm shared with this
// test, real signals.
#include "tests/support/Broker.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ChunkSender.h"
#include "tests/support/Device.h"
#include "update/Topics.h"

#include <gtest/gtest.h>

#include "platform/posix/FileDescriptor.h"
#include "update/StatusTexts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBanner = "Updater: \n\n/*************    Updater start    ***********************/\n";

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(isolated());
        device.writeKey("Updater");
        setReady(false);
    }
    void TearDown() override { setReady(false); }

    void setReady(bool ready) {
        ASSERT_EQ(run(programOfTheBuild(UPDATER_SYSTEM_READY) + (ready ? " up" : " down")).exitCode, 0);
    }
    std::unique_ptr<ChildProcess> startDaemon(const std::vector<std::string>& environment = {}) {
        std::vector<std::string> args{UPDATER_RUNNER, "--cmdline", device.cmdline, "--keys",
                                      device.keys + ":" + UPDATER_MQTT_KEY_DIR};
        if (!emulator().empty()) args.insert(args.end(), {"--emulator", emulator()});
        args.insert(args.end(), {"--", UPDATER_DAEMON});
        return std::make_unique<ChildProcess>(args, device.dir.file("stderr"), environment);
    }
    static bool logged(ChildProcess& daemon, const std::string& line) {
        return daemon.errors().find("Updater: " + line + "\n") != std::string::npos;
    }

    DeviceFiles device;
};

TEST_F(DaemonTest, AStopDuringTheReadinessWaitEndsWith255) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto daemon = startDaemon();
        // The handlers stand before the banner: from here on a stop is a stop.
        ASSERT_TRUE(waitFor([&] { return daemon->errors() == kBanner; }, 60s)) << daemon->errors();
        // Most likely into the polls by now; a stop before the first poll
        // ends the wait the same way. That the wait ends within a poll is
        // Readiness.StopDuringTheWaitEndsItWithinAPoll's to show.
        std::this_thread::sleep_for(300ms);
        daemon->signal(sig);
        EXPECT_EQ(daemon->waitExit(60s), 255);
        EXPECT_EQ(daemon->errors(), kBanner);  // nothing built, nothing logged
    }
}

TEST_F(DaemonTest, WaitsForTheSystemInstallsAnImageAndStopsWith0) {
    Broker broker(device.dir.path());
    broker.start();
    ChunkSender sender;
    auto daemon = startDaemon();
    ASSERT_TRUE(waitFor([&] { return daemon->errors().rfind(kBanner, 0) == 0; }, 60s)) << daemon->errors();
    // An observation window: a daemon that did not wait would connect in it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(logged(*daemon, "[I] OnConnect"));  // not before the system is ready
    setReady(true);
    ASSERT_TRUE(sender.waitUntilServed(60s)) << daemon->errors();

    const auto image = buildTestImage(ImageRecipe{});
    EXPECT_EQ(sender.install(image), "Success");
    EXPECT_EQ(readFile(device.partition), installed(image));
    EXPECT_TRUE(logged(*daemon, "[I] OnConnect"));
    EXPECT_TRUE(logged(*daemon, "[I] Updater::Updater. Selected fallback: '" + device.partition + "'"));
    // Said once at start, before the first connection.
    EXPECT_TRUE(logged(*daemon, "[I] Boot parameter header=" + device.running +
                                    ": the running image, on storage that can be traced"));
    EXPECT_TRUE(logged(*daemon, "[I] Boot parameter fallback=" + device.partition +
                                    ": a file of 14876672 bytes, apart from the running image: installs can start"));
    EXPECT_LT(daemon->errors().find("[I] Boot parameter fallback="), daemon->errors().find("[I] OnConnect"));
    EXPECT_TRUE(logged(*daemon, "[I] Update is ok!"));
    EXPECT_TRUE(logged(*daemon, "[I] Updater:current SW version: 2.00.7 --> new SW version: 1.05.3"));

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(60s), 0);
    EXPECT_EQ(daemon->errors().rfind(kBanner, 0), 0u);
}

// A FIFO at fallback= is no partition: it is refused by what the path is,
// before anything opens it, so no writer waits in an open for a reader
// that never comes and the message thread never waits for such a writer.
// Every chunk gets its acknowledgement and the reflash error at once, the
// start says why no install can start, and a stop ends promptly.
TEST_F(DaemonTest, AFifoAsFallbackIsRefusedAndTheDaemonKeepsServing) {
    const std::string fifo = device.dir.file("slow-partition");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    device.setCmdline(fifo, device.running);
    Broker broker(device.dir.path());
    broker.start();
    ChunkSender sender;
    setReady(true);
    auto daemon = startDaemon();
    ASSERT_TRUE(sender.waitUntilServed(60s)) << daemon->errors();
    EXPECT_TRUE(logged(*daemon, "[E] Boot parameter fallback=" + fifo +
                                    ": a FIFO, not storage (a regular file, a block device or an MTD character "
                                    "device): no install can start"))
        << daemon->errors();

    const std::vector<uint8_t> block(kBlockSize, 3);
    const std::string refused = "[E] Updater::fallbackFits. Fallback partition '" + fifo +
                                "' is a FIFO, not storage (a regular file, a block device or an MTD character "
                                "device): nothing burned!";
    // Nobody reads the FIFO at first, as a planted one would be left; then
    // a reader holds it, which would let an open for writing through.
    FileDescriptor reader;
    for (uint32_t index : {5u, 6u}) {
        SCOPED_TRACE(index);
        sender.forget();
        sender.send(chunkMessage(index, 0, block.data()));
        ASSERT_TRUE(sender.waitForOn(kTopicStatus, 1, 60s)) << daemon->errors();
        ASSERT_TRUE(sender.waitForOn(kTopicChunkResponse, 1, 60s)) << daemon->errors();
        EXPECT_EQ(sender.statuses(), std::vector<std::string>{errorStatus(kErrorReflash)});
        if (!reader) reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
    }
    EXPECT_TRUE(logged(*daemon, refused)) << daemon->errors();
    EXPECT_FALSE(logged(*daemon, "[E] Burn failed!!!"));
    // A FIFO that a writer had opened and closed would now signal the hang-up.
    pollfd wait{reader.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 0), 0) << "the fallback FIFO was opened for writing";

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(60s), 0);
}

// The service manager's side of the notification protocol: a datagram
// socket of the test's, named in NOTIFY_SOCKET for the daemon it starts. A
// thread of its own reads every datagram as it comes, so that the daemon's
// non-blocking sends never meet a full queue.
class ServiceManagerSocket {
public:
    explicit ServiceManagerSocket(const std::string& socketPath) : path(socketPath) {
        // The test's network namespace is its own: a longer datagram queue
        // than the default 10 there touches nobody else. Best effort; the
        // reader thread keeps the queue short anyway.
        std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << 1024;
        fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!fd || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        bound = true;
        reader = std::thread([this] { read(); });
    }
    ~ServiceManagerSocket() {
        stop.store(true);
        if (reader.joinable()) reader.join();
        ::unlink(path.c_str());
    }
    ServiceManagerSocket(const ServiceManagerSocket&) = delete;
    ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;

    bool ready() const { return bound; }
    // Waits until count messages have come; false at the deadline.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, timeout, [&] { return messages.size() >= count; });
    }
    // Waits until a message begins with prefix; false at the deadline.
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, timeout, [&] {
            for (const auto& m : messages)
                if (m.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    // Everything since the last take(), in order.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> all;
        all.swap(messages);
        return all;
    }

private:
    void read() {
        char buffer[4096];
        while (!stop.load()) {
            pollfd wait{fd.get(), POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (got < 0) continue;
            std::lock_guard<std::mutex> guard(lock);
            messages.emplace_back(buffer, size_t(got));
            arrived.notify_all();
        }
    }

    std::string path;
    FileDescriptor fd;
    bool bound = false;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> messages;
    std::thread reader;
};

// What the daemon tells the service manager through an install: "installing:
// block N (blocks 0 to 226)" for every block, in order, then the last
// install's line. Blocks are numbered as the sender's --from numbers them.
std::vector<std::string> installLines(const std::string& last) {
    std::vector<std::string> lines;
    for (int block = 0; block <= 226; ++block)
        lines.push_back("STATUS=installing: block " + std::to_string(block) + " (blocks 0 to 226)");
    lines.push_back("STATUS=last install: " + last);
    return lines;
}

TEST_F(DaemonTest, TellsTheServiceManagerItsStateThroughInstalls) {
    ServiceManagerSocket manager(device.dir.file("notify"));
    ASSERT_TRUE(manager.ready()) << std::strerror(errno);
    Broker broker(device.dir.path());
    broker.start();
    ChunkSender sender;
    // The daemon's alone: the broker would tell the socket its own READY=1.
    auto daemon = startDaemon({"NOTIFY_SOCKET=" + device.dir.file("notify")});

    // Ready once started, before the system is: a start job never waits for it.
    ASSERT_TRUE(manager.waitForCount(1, 60s)) << daemon->errors();
    EXPECT_EQ(daemon->errors().rfind(kBanner, 0), 0u);  // after the banner
    EXPECT_EQ(manager.take(), std::vector<std::string>{"READY=1\nSTATUS=waiting for the system to be ready"});
    setReady(true);
    ASSERT_TRUE(manager.waitForCount(1, 60s)) << daemon->errors();
    // Connected and subscribed: the connection's line was logged before.
    EXPECT_TRUE(logged(*daemon, "[I] OnConnect"));
    EXPECT_EQ(manager.take(), std::vector<std::string>{"STATUS=connected"});

    // The probes are refused chunks, not installs: they change no line.
    ASSERT_TRUE(sender.waitUntilServed(60s)) << daemon->errors();
    const auto image = buildTestImage(ImageRecipe{});
    EXPECT_EQ(sender.install(image), "Success");
    ASSERT_TRUE(manager.waitForPrefix("STATUS=last install:", 60s));
    EXPECT_EQ(manager.take(), installLines("Success, 1.05.3"));

    auto corrupt = image;
    corrupt[100 * kBlockSize + 17] ^= 1;
    EXPECT_EQ(sender.install(corrupt), errorStatus(kErrorBadFirmwareCrc));
    ASSERT_TRUE(manager.waitForPrefix("STATUS=last install:", 60s));
    EXPECT_EQ(manager.take(), installLines("Error: Bad firmware crc!"));

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(60s), 0);
    ASSERT_TRUE(manager.waitForCount(1, 60s));
    EXPECT_EQ(manager.take(), std::vector<std::string>{"STOPPING=1"});
}


// The status line follows the broker link: "broker unreachable:
// reconnecting" while it is down, whatever an install's line was; once it is
// back, the install's line again (the block it had reached, or its
// outcome), or "connected" before any install.
TEST_F(DaemonTest, TheStatusLineFollowsTheBrokerLink) {
    ServiceManagerSocket manager(device.dir.file("notify"));
    ASSERT_TRUE(manager.ready()) << std::strerror(errno);
    Broker broker(device.dir.path());
    broker.start();
    auto daemon = startDaemon({"NOTIFY_SOCKET=" + device.dir.file("notify")});
    ASSERT_TRUE(manager.waitForCount(1, 60s)) << daemon->errors();
    setReady(true);
    ASSERT_TRUE(manager.waitForPrefix("STATUS=connected", 60s)) << daemon->errors();
    manager.take();
    const std::string down = "STATUS=broker unreachable: reconnecting";
    // Stops the broker, then starts it again: the lines that came meanwhile.
    const auto outage = [&](const std::string& back) {
        broker.stop();
        EXPECT_TRUE(manager.waitForPrefix(down, 60s)) << daemon->errors();
        broker.start();
        EXPECT_TRUE(manager.waitForPrefix(back, 60s)) << daemon->errors();
        return manager.take();
    };
    EXPECT_EQ(outage("STATUS=connected"), (std::vector<std::string>{down, "STATUS=connected"}));

    // In the middle of an install: its line comes back with the link.
    const auto image = buildTestImage(ImageRecipe{});
    const std::string block2 = "STATUS=installing: block 2 (blocks 0 to 226)";
    {
        ChunkSender sender("sender-before");
        ASSERT_TRUE(sender.waitUntilServed(60s)) << daemon->errors();
        for (uint32_t index = 0; index <= 2; ++index) {
            sender.send(imageChunk(image, index, 0));
            ASSERT_TRUE(sender.waitForOn(kTopicChunkResponse, index + 1, 60s)) << daemon->errors();
        }
        ASSERT_TRUE(manager.waitForPrefix(block2, 60s)) << daemon->errors();
    }
    manager.take();
    EXPECT_EQ(outage(block2), (std::vector<std::string>{down, block2}));

    // After it: its outcome.
    ChunkSender sender("sender-after");
    ASSERT_TRUE(sender.waitUntilServed(60s)) << daemon->errors();
    EXPECT_EQ(sender.install(image, 3, 226), "Success");
    const std::string outcome = "STATUS=last install: Success, 1.05.3";
    ASSERT_TRUE(manager.waitForPrefix(outcome, 60s)) << daemon->errors();
    manager.take();
    EXPECT_EQ(outage(outcome), (std::vector<std::string>{down, outcome}));

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(60s), 0);
}

}  // namespace

// A sender that stops without its last chunk leaves the install abandoned:
// after the idle time ($UPDATER_ABANDONED_AFTER, 1 s here) the line says
// so, and the next chunk makes it an install again. A chunk of index 227
// passes the range test and the burner's size test refuses it (its block
// would end past an image's bytes): like the refused chunks it concerns one
// message and changes no line.
TEST_F(DaemonTest, TellsTheServiceManagerOfAnAbandonedInstallAndNotOfIndex227) {
    ServiceManagerSocket manager(device.dir.file("notify"));
    ASSERT_TRUE(manager.ready()) << std::strerror(errno);
    Broker broker(device.dir.path());
    broker.start();
    ChunkSender sender;
    auto daemon = startDaemon({"NOTIFY_SOCKET=" + device.dir.file("notify"), "UPDATER_ABANDONED_AFTER=1"});
    ASSERT_TRUE(manager.waitForCount(1, 60s)) << daemon->errors();
    setReady(true);
    ASSERT_TRUE(manager.waitForPrefix("STATUS=connected", 60s)) << daemon->errors();
    ASSERT_TRUE(sender.waitUntilServed(60s)) << daemon->errors();
    manager.take();

    const auto image = buildTestImage(ImageRecipe{});
    std::vector<std::string> expected;
    for (uint32_t block = 0; block <= 5; ++block) {
        sender.send(imageChunk(image, block, 0));
        ASSERT_TRUE(sender.waitForOn(kTopicChunkResponse, block + 1, 60s)) << daemon->errors();
        expected.push_back("STATUS=installing: block " + std::to_string(block) + " (blocks 0 to 226)");
    }
    // A burn slower than the idle time (a busy machine's sync) may be
    // called abandoned too, until the next block: such lines are left out.
    const auto progress = [](std::vector<std::string> lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.rfind("STATUS=abandoned", 0) == 0; }),
                    lines.end());
        return lines;
    };
    ASSERT_TRUE(manager.waitForPrefix("STATUS=installing: block 5 ", 60s)) << daemon->errors();
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && (lines.empty() || lines.back().rfind("STATUS=abandoned", 0) != 0 ||
                                       progress(lines) != expected)) {
        manager.waitForCount(1, 1s);
        for (auto& line : manager.take()) lines.push_back(std::move(line));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "STATUS=abandoned: no chunk for 1 s after block 5 (blocks 0 to 226)");
    EXPECT_EQ(progress(lines), expected);

    sender.forget();
    const std::vector<uint8_t> stray(kBlockSize, 0x5A);
    sender.send(chunkMessage(227, 0, stray.data()));
    // Acknowledged, then refused by the burn, as the protocol has it; the
    // writer's status may overtake the acknowledgement, which goes out once
    // the writer has started: both are waited for.
    ASSERT_TRUE(sender.waitForOn(kTopicStatus, 1, 60s)) << daemon->errors();
    ASSERT_TRUE(sender.waitForOn(kTopicChunkResponse, 1, 60s)) << daemon->errors();
    EXPECT_EQ(sender.statuses(), std::vector<std::string>{errorStatus(kErrorReflash)});
    EXPECT_EQ(sender.on(kTopicChunkResponse).size(), 1u);
    // The line changes no more: not to "installing", and not again to
    // "abandoned" (nothing counts as an install's progress).
    EXPECT_TRUE(sender.quiet(3s));
    EXPECT_EQ(manager.take(), std::vector<std::string>{});

    // The install goes on where it stood, and ends with its outcome.
    EXPECT_EQ(sender.install(image, 6, 226), "Success");
    ASSERT_TRUE(manager.waitForPrefix("STATUS=last install:", 60s));
    expected.clear();
    for (uint32_t block = 6; block <= 226; ++block)
        expected.push_back("STATUS=installing: block " + std::to_string(block) + " (blocks 0 to 226)");
    expected.push_back("STATUS=last install: Success, 1.05.3");
    EXPECT_EQ(progress(manager.take()), expected);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(60s), 0);
}
