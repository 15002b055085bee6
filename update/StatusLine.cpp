// SPDX-License-Identifier: MIT
#include "update/StatusLine.h"

#include "platform/notify/ServiceManager.h"
#include "update/ImageHeader.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDefaultIdle = std::chrono::seconds(120);
constexpr uint32_t kBlocks = kImageSize / kBlockSize;

std::string blockRange() { return "(blocks 0 to " + std::to_string(kBlocks - 1) + ")"; }

}  // namespace

// The whole value must be a decimal number in range: "90" gives 90 s, while "90s" leaves end on
// the "s" and falls back to the default. "-1" wraps to a huge unsigned value, which the upper
// bound turns away.
std::chrono::milliseconds StatusLine::idleTimeFromEnvironment() {
    const char* value = std::getenv("UPDATER_ABANDONED_AFTER");
    if (value == nullptr || *value == '\0') return kDefaultIdle;
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(value, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 86400) return kDefaultIdle;
    return std::chrono::seconds(seconds);
}

StatusLine::StatusLine(std::chrono::milliseconds idleTime) : idle(idleTime) {
    try {
        watcher = std::thread(&StatusLine::watch, this);
    } catch (const std::system_error&) {
        // Without the watch an abandoned install keeps its last block's line.
    }
}

StatusLine::~StatusLine() {
    {
        // Set under the lock, so that the watch cannot miss the wake between testing its condition
        // and going to sleep. The scope releases the lock before join(), since the watch needs it
        // to leave its wait.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
}

// The line is stored even while the link is down, for linkUp() to send. Link::Unknown lets it
// through, so an install is shown before any link event.
void StatusLine::showInstall(std::string line) {
    installLine = std::move(line);
    if (link != Link::Down) notifyServiceManager(installLine);
}

void StatusLine::block(uint32_t index) {
    std::unique_lock<std::mutex> guard(lock);
    lastBlock = index;
    // Counts calls, not indices, so a block burned again under the same index still counts as
    // progress.
    ++blocks;
    showInstall("STATUS=installing: block " + std::to_string(index) + " " + blockRange());
    // Only an install's first block has to wake the watch; it finds later ones by the counter at
    // its next look.
    if (!installing) {
        installing = true;
        guard.unlock();
        wake.notify_all();
    }
}

void StatusLine::ended(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    installing = false;
    showInstall(line);
}

void StatusLine::linkUp() {
    std::lock_guard<std::mutex> guard(lock);
    link = Link::Up;
    notifyServiceManager(installLine.empty() ? std::string("STATUS=connected") : installLine);
}

void StatusLine::linkDown() {
    std::lock_guard<std::mutex> guard(lock);
    // Every failed attempt tells it again: one line for the whole outage.
    if (link == Link::Down) return;
    link = Link::Down;
    notifyServiceManager("STATUS=broker unreachable: reconnecting");
}

// With 120 s idle the step is 30 s: a block just after one look is noticed 30 s later, and its
// silence is reported at about 150 s.
void StatusLine::watch() {
    // Looked at four times per idle time: an abandoned install shows
    // within 1.25 idle times of its last block.
    const auto step = std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(50));
    std::unique_lock<std::mutex> guard(lock);
    uint32_t seen = blocks;
    auto since = Clock::now();
    bool shown = false;
    while (!stopping) {
        if (!installing) {
            wake.wait(guard, [this] { return installing || stopping; });
            seen = blocks;
            since = Clock::now();
            shown = false;
            continue;
        }
        wake.wait_for(guard, step, [this] { return stopping; });
        // The wait gave up the lock, so a block or the end may have come meanwhile; hence
        // installing is tested again below. One silence is reported once, until another block
        // clears shown.
        if (blocks != seen) {
            seen = blocks;
            since = Clock::now();
            shown = false;
        } else if (installing && !shown && Clock::now() - since >= idle) {
            shown = true;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
            showInstall("STATUS=abandoned: no chunk for " + std::to_string(seconds) + " s after block " +
                        std::to_string(lastBlock) + " " + blockRange());
        }
    }
}
