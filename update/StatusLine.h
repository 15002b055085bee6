// SPDX-License-Identifier: MIT
// The daemon's status line for the service manager: "connected" once the
// broker has accepted it, "broker unreachable: reconnecting" while the link
// is down, "installing: block N (blocks 0 to 226)" for each block it burns,
// the last install's outcome at the end, and "abandoned" once no chunk has
// come for the idle time while an install was under way (a sender that gave
// up or died leaves no last chunk behind). The idle time is
// $UPDATER_ABANDONED_AFTER seconds when set (1 to 86400), else 120 s: six
// times the 20 s for which updater-send resends a block by default.
//
// The link and the installs are told apart: while the link is down the line
// says so, whatever the install's line would be, and the install's progress
// or outcome that comes meanwhile (a writer that finishes its block or its
// verification) is kept; when the link is back the line is the install's
// again, or "connected" when no install has begun since the start.
//
// Threads: block() and ended() come from the thread that burns the block,
// one at a time: the update handler's block writer, or the client
// library's callback thread when no writer thread can be started.
// linkUp() and linkDown() come from the callback thread (and linkDown()
// also from the reconnect timer's or the owner's thread), also while a
// writer is in block() or ended(). A watch thread of the object's own
// looks for the idle time and is joined by the destructor. A block costs an
// uncontended lock and the datagram; the lock serialises the lines (a
// non-blocking datagram each, see ServiceManager.h), so that "abandoned"
// can never follow the outcome and no install's line can follow the link's
// loss.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class StatusLine {
public:
    explicit StatusLine(std::chrono::milliseconds idle = idleTimeFromEnvironment());
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // The burn of block index (within the image) begins.
    void block(uint32_t index);
    // The install ended: line is the whole status line that says how.
    void ended(const std::string& line);
    // The broker accepted the connection / the link is down.
    void linkUp();
    void linkDown();

    static std::chrono::milliseconds idleTimeFromEnvironment();

private:
    void watch();
    // The install's line: shown unless the link is down. Under lock.
    void showInstall(std::string line);

    const std::chrono::milliseconds idle;
    std::mutex lock;
    uint32_t blocks = 0;      // under lock: blocks begun, for the watch to see progress
    uint32_t lastBlock = 0;   // under lock
    std::condition_variable wake;
    bool installing = false;  // under lock: between the first block and the end
    bool stopping = false;    // under lock
    enum class Link { Unknown, Up, Down };
    Link link = Link::Unknown;  // under lock
    std::string installLine;    // under lock: the install's last line, empty before the first
    std::thread watcher;
};
