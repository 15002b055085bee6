// SPDX-License-Identifier: MIT
#include "tests/support/ChunkSender.h"

#include "checksum/Crc.h"
#include "tests/support/Device.h"
#include "update/ImageHeader.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <algorithm>
#include <thread>

namespace testing_support {

std::string text(const Received& r) { return std::string(r.payload.begin(), r.payload.end()); }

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

bool ChunkSender::quiet(std::chrono::milliseconds window) {
    const size_t before = peer.receivedCount();
    std::this_thread::sleep_for(window);
    return peer.receivedCount() == before;
}

void ChunkSender::forget() { seen = peer.receivedCount(); }

std::string ChunkSender::install(const std::vector<uint8_t>& image, uint32_t first, uint32_t last) {
    forget();
    for (uint32_t i = first; i <= last; ++i) {
        const bool isLast = i == last;
        const size_t acks = on(kTopicChunkResponse).size();
        send(imageChunk(image, i, isLast ? 2 : 0));
        if (isLast) break;
        if (!waitForOn(kTopicChunkResponse, acks + 1, std::chrono::seconds(60)))
            return "no acknowledgement of block " + std::to_string(i);
        uint8_t expected[4];
        writeLe32(expected, crc32(0, &image[size_t(i) * kBlockSize], kBlockSize));
        if (on(kTopicChunkResponse).back().payload != std::vector<uint8_t>(expected, expected + 4))
            return "wrong acknowledgement of block " + std::to_string(i);
        if (!statuses().empty()) return "unexpected status " + statuses().front();
    }
    if (!waitForOn(kTopicStatus, 1, std::chrono::seconds(60))) return "no status";
    return statuses().front();
}

}  // namespace testing_support
