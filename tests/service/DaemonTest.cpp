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

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
    std::unique_ptr<ChildProcess> startDaemon() {
        std::vector<std::string> args{UPDATER_RUNNER, "--cmdline", device.cmdline, "--keys",
                                      device.keys + ":" + UPDATER_MQTT_KEY_DIR};
        if (!emulator().empty()) args.insert(args.end(), {"--emulator", emulator()});
        args.insert(args.end(), {"--", UPDATER_DAEMON});
        return std::make_unique<ChildProcess>(args, device.dir.file("stderr"));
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
    EXPECT_TRUE(logged(*daemon, "[I] Update is ok!"));
    EXPECT_TRUE(logged(*daemon, "[I] Updater:current SW version: 2.00.7 --> new SW version: 1.05.3"));

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(60s), 0);
    EXPECT_EQ(daemon->errors().rfind(kBanner, 0), 0u);
}

// A fallback that is a FIFO holds the writer in its open until someone
// reads: a stop in that time must wait for the writer to finish.
TEST_F(DaemonTest, AStopWhileABlockIsBeingBurnedWaitsForTheWriter) {
    const std::string fifo = device.dir.file("slow-partition");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    device.setCmdline(fifo, device.running);
    Broker broker(device.dir.path());
    broker.start();
    ChunkSender sender;
    setReady(true);
    auto daemon = startDaemon();
    ASSERT_TRUE(sender.waitUntilServed(60s)) << daemon->errors();

    const std::vector<uint8_t> block(kBlockSize, 3);
    sender.send(chunkMessage(5, 0, block.data()));
    ASSERT_TRUE(sender.waitForOn(kTopicChunkResponse, 1, 60s));
    daemon->signal(SIGTERM);
    daemon->signal(SIGTERM);  // a second stop changes nothing
    std::this_thread::sleep_for(700ms);  // an observation window: the writer is still in open()
    EXPECT_TRUE(daemon->running());

    // Let the writer go: both attempts open, and fail to seek in a FIFO.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(daemon->waitExit(60s), 0);
    ::close(reader);
    // Logged during the stop, still with the ident.
    EXPECT_TRUE(logged(*daemon, "[E] Burn failed!!!")) << daemon->errors();
    EXPECT_TRUE(logged(*daemon, "[E] Couldn't reflash block! Possible reason: firmware file is invalid."));
}

}  // namespace
