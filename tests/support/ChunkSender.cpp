// SPDX-License-Identifier: MIT
#include "tests/support/ChunkSender.h"

#include "hostlib/Install.h"
#include "hostlib/SendLink.h"
#include "hostlib/SendOutput.h"
#include "tests/support/Device.h"
#include "tests/support/Testing.h"
#include "update/ImageHeader.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace testing_support {

// Lets a test publish to the broker and examine what comes back. The peer collects messages in
// order of arrival, and seen marks where the test's current view of them starts: forget() moves it
// to the present count, all() returns what lies after it, and on(), statuses() and waitForOn()
// filter that. So a test calls forget() before the step whose answers it wants to see alone.
// install() runs the real Install over the same peer through PeerLink, which reads with a cursor
// of its own.
std::string text(const Received& r) { return std::string(r.payload.begin(), r.payload.end()); }

namespace {

// The install's link over the peer: what it received since from, in order.
class PeerLink final : public SendLink {
public:
    // Borrows the peer, which must outlive the link. A from of 5 makes the sixth message received
    // the first one handed over.
    PeerLink(MqttPeer& p, size_t from) : peer(p), cursor(from) {}

    bool sendMessage(const std::string& topic, const std::vector<uint8_t>& payload) override {
        return peer.publish(topic, payload);
    }
    // Waits until the peer holds one message more than were handed over, then takes that one and
    // advances. A timeout leaves the cursor alone, so a late message is returned by the next call
    // instead of being lost.
    std::optional<HostMqttMessage> awaitMessage(Clock::time_point deadline) override {
        // Rounded up, so that 0.4 ms left waits 1 ms and not zero, which would give up before the
        // deadline. A deadline already past comes out negative and is raised to 0 below.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!peer.waitForCount(cursor + 1, std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
        Received r = peer.receivedAt(cursor++);
        return HostMqttMessage{std::move(r.topic), std::move(r.payload), r.session};
    }
    Clock::time_point sendTime() const override { return Clock::now(); }
    uint32_t session() const override { return peer.session(); }
    bool linkUp() const override { return peer.linkUp(); }
    // The peer takes its session back: it is the test's only one of its id.
    bool sessionTakenOver() const override { return false; }
    std::chrono::milliseconds takeStop() override { return std::chrono::milliseconds(0); }

private:
    MqttPeer& peer;
    size_t cursor;
};

}  // namespace

ChunkSender::ChunkSender(const std::string& id) : peer(id) {
    peer.connackCode();
    peer.subscribe(kTopicChunkResponse);
    peer.subscribe(kTopicStatus);
    peer.subscribe(kTopicDowngradeVersions);
}

bool ChunkSender::waitUntilServed(std::chrono::milliseconds timeout) {
    forget();
    const bool served = waitFor(
        [&] {
            // Three bytes are fewer than the flags and index alone take, so this cannot pass for a
            // chunk. It is published anew each round because one sent before the daemon subscribed
            // gets no answer.
            peer.publish(kTopicChunkPut, std::string("abc"));
            return waitForOn(kTopicStatus, 1, std::chrono::milliseconds(200));
        },
        timeout);
    if (!served) return false;
    // More of the probes may have reached the handler, and their statuses
    // may still be on the way. The handler answers in order: once the
    // status of a last probe of another kind is here, no other is to come.
    forget();
    const std::vector<uint8_t> block(kBlockSize, 0);
    // Index 65536 is far above 226, the last block of an image, so the answer is the out of range
    // error, which the short probes do not cause.
    send(chunkMessage(65536, 0, block.data()));
    const std::string last = std::string(kStatusErrorPrefix) + kErrorOutOfRange;
    const bool drained = waitFor(
        [&] {
            const auto s = statuses();
            return std::find(s.begin(), s.end(), last) != s.end();
        },
        timeout);
    forget();
    return drained;
}

void ChunkSender::send(const std::vector<uint8_t>& message) { peer.publish(kTopicChunkPut, message); }
void ChunkSender::sendText(const std::string& topic, const std::string& t) { peer.publish(topic, t); }
void ChunkSender::sendRaw(const std::string& topic, const std::vector<uint8_t>& bytes) { peer.publish(topic, bytes); }

std::vector<Received> ChunkSender::all() {
    const auto everything = peer.received();
    // The min keeps the start within the list: a seen beyond its size gives an empty result.
    return std::vector<Received>(everything.begin() + long(std::min(seen, everything.size())), everything.end());
}

std::vector<Received> ChunkSender::on(const std::string& topic) {
    std::vector<Received> out;
    for (auto& r : all())
        if (r.topic == topic) out.push_back(std::move(r));
    return out;
}

std::vector<std::string> ChunkSender::statuses() {
    std::vector<std::string> out;
    for (const auto& r : on(kTopicStatus)) out.push_back(text(r));
    return out;
}

bool ChunkSender::waitForOn(const std::string& topic, size_t count, std::chrono::milliseconds timeout) {
    return waitFor([&] { return on(topic).size() >= count; }, timeout);
}

// Counts messages on all subscribed topics, whatever forget() did, and sleeps the full window even
// if something arrives early.
bool ChunkSender::quiet(std::chrono::milliseconds window) {
    const size_t before = peer.receivedCount();
    std::this_thread::sleep_for(window);
    return peer.receivedCount() == before;
}

void ChunkSender::forget() { seen = peer.receivedCount(); }

std::string ChunkSender::install(const std::vector<uint8_t>& image, uint32_t first, uint32_t last) {
    forget();
    // Starting at seen, just set by forget(), keeps acknowledgements of earlier chunks from being
    // taken for this run's. The link never moves seen, so afterwards statuses() and on() still
    // show what this install received.
    PeerLink link(peer, seen);
    InstallSettings settings;
    settings.block0First = false;
    settings.from = first;
    settings.last = last;
    // One chunk each, as the test sends them: a device under test answers
    // well within these bounds, and nothing goes twice.
    settings.ackWaitMs = 60000;
    settings.retrySeconds = 60;
    settings.statusSeconds = 60;
    settings.lastChunkResend = std::chrono::seconds(60);
    settings.quiet = true;
    MemoryStream errors;
    // The total comes from sendOrder(settings), so the settings must be complete before this line.
    SendOutput out("chunk sender", true, uint32_t(sendOrder(settings).size()), errors.file(), errors.file());
    Install sending(link, settings, image, out, [] { return 0; });
    (void)sending.run();
    // A final status wins over printed lines. Without one, the lines are joined by newlines, with
    // none at the end; the result is empty if nothing was printed either.
    if (!sending.finalStatus().empty()) return sending.finalStatus();
    std::string failure;
    for (const std::string& line : errors.lines()) failure += (failure.empty() ? "" : "\n") + line;
    return failure;
}

}  // namespace testing_support
