// SPDX-License-Identifier: MIT
// The update handler's onMessage over arbitrary topics and payloads, with
// real partition files on tmpfs and the recording client library, checking
// what it publishes and burns:
// - a message on another topic: nothing published, nothing burned;
// - a rejected message: exactly one "Error: " text, nothing burned;
// - an accepted chunk that is not last: exactly one acknowledgement, the
//   CRC-32 of its block, and no final status or versions document;
// - a final status ("Success"/"Restart") only after a last chunk.
#include "bus/MqttConnection.h"
#include "checksum/Crc.h"
#include "hostlib/ImageBuilder.h"
#include "platform/mqtt/RecordingMqttClient.h"
#include "update/BootParams.h"
#include "update/ImageHeader.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"
#include "update/UpdaterHandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

namespace {

struct Device {
    std::string dir, cmdline, partition, running;
    Device() {
        char folder[] = "/dev/shm/updater-fuzz-handler.XXXXXX";  // tmpfs: every burn syncs
        if (::mkdtemp(folder) == nullptr) std::abort();
        dir = folder;
        cmdline = dir + "/cmdline";
        partition = dir + "/fallback";
        running = dir + "/running";
        write(partition, std::vector<uint8_t>(kImageSize, 0));
        RunningBlock0Recipe block;
        block.versionMajor = 2, block.versionMinor = 0, block.versionPatch = 0;
        block.bootSequence = 0;
        block.fill = 0;
        write(running, runningBlock0(block));
        const std::string line = "quiet header=" + running + " fallback=" + partition + "\n";
        write(cmdline, std::vector<uint8_t>(line.begin(), line.end()));
        cmdlinePath = cmdline.c_str();
        setlogmask(LOG_UPTO(LOG_EMERG));  // the handler's lines would flood the output
    }
    static void write(const std::string& path, const std::vector<uint8_t>& content) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    struct timespec modified() const {
        struct stat st;
        ::stat(partition.c_str(), &st);
        return st.st_mtim;
    }
};

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Device device;
    if (size < 2) return 0;
    // Byte 0: the topic; byte 1: a raw payload, or a chunk message built
    // from the rest (flags, index, blockSize, a valid header for block 0 or
    // not, the block filled by repeating the input).
    static const char* const kTopics[] = {kTopicChunkPut, kTopicChunkResponse, kTopicStatus, "updater/camera/chunk/pu"};
    const char* topic = kTopics[data[0] % 4];
    std::vector<uint8_t> payload;
    if ((data[1] & 1) == 0 || size < 10) {
        payload.assign(data + 2, data + size);
    } else {
        payload.assign(8 + kBlockSize, 0);
        payload[0] = data[2];
        payload[1] = data[3] % 2 == 0 ? data[4] : 0;
        payload[2] = data[3] % 4 == 1 ? data[5] : 0;
        payload[3] = data[3] % 8 == 3 ? data[6] : 0;
        writeLe32(&payload[4], (data[1] & 2) != 0 ? kBlockSize : readLe32(data + 4));
        for (size_t i = 0; i < kBlockSize; ++i) payload[8 + i] = data[7 + i % (size - 7)];
        if ((data[1] & 4) != 0) {  // a header that passes the block 0 rule
            writeLe32(&payload[8 + 4], kImageMagic);
            writeLe32(&payload[8 + 24], 0x10000 + data[3]);
            writeLe32(&payload[8 + 28], kImageSize);
        }
        if ((data[1] & 8) != 0) payload.push_back(data[2]);  // one byte too many
    }

    const timespec before = device.modified();
    takeRecordedPublications();
    bool result;
    {
        MqttConnection connection;
        UpdaterHandler handler(connection);
        result = handler.onMessage(topic, payload.data(), uint32_t(payload.size()));
    }  // the handler's destructor waits for its writer
    const auto published = takeRecordedPublications();
    const bool burned = !same(before, device.modified());

    size_t errors = 0, acks = 0, finals = 0, documents = 0;
    for (const auto& p : published) {
        const std::string text(p.payload.begin(), p.payload.end());
        if (p.topic == kTopicStatus && isErrorStatus(text)) ++errors;
        else if (p.topic == kTopicStatus && (text == kStatusSuccess || text == kStatusRestart)) ++finals;
        else if (p.topic == kTopicChunkResponse && p.raw && p.payload.size() == 4) ++acks;
        else if (p.topic == kTopicDowngradeVersions) ++documents;
        else std::abort();  // nothing else is ever published
        if (p.retained) std::abort();
    }

    if (std::strcmp(topic, kTopicChunkPut) != 0) {
        if (!result || !published.empty() || burned) std::abort();
        return 0;
    }
    if (!result) {
        if (published.size() != 1 || errors != 1 || burned) std::abort();
        return 0;
    }
    const bool last = (payload[0] & 0x02) != 0;
    if (!last) {
        if (acks != 1 || finals != 0 || documents != 0) std::abort();
        uint32_t expected = crc32(0, &payload[8], kBlockSize);
        for (const auto& p : published)
            if (p.topic == kTopicChunkResponse && readLe32(p.payload.data()) != expected) std::abort();
    } else {
        if (acks != 0 || finals + errors != 1 || documents > 1) std::abort();
    }
    return 0;
}
