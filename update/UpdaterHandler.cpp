// SPDX-License-Identifier: MIT
#include "update/UpdaterHandler.h"

#include "checksum/Crc.h"
#include "update/BootParams.h"
#include "update/ChunkMessage.h"
#include "update/DowngradeVersions.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <cstring>
#include <string>
#include <syslog.h>

namespace {

// The writer holds up to three blocks on its stack (finalize, and
// verification while the running version is read) and the libraries more.
constexpr size_t kWriterStackSize = 1024 * 1024;
constexpr uint32_t kImageBlocks = kImageSize / kBlockSize;
static_assert(kImageSize % kBlockSize == 0, "an image is whole blocks");

}  // namespace

UpdaterHandler::UpdaterHandler(MqttConnection& c, ThreadStarter starter) : connection(c), writer(starter) {
    topicSet.insert(kTopicChunkPut);
    topicSet.insert(kTopicChunkResponse);
    topicSet.insert(kTopicStatus);
    connection.addHandler(this);
}

UpdaterHandler::~UpdaterHandler() {
    // Unregister first: after removeHandler no delivery can start the next writer.
    connection.removeHandler(this);
    joinWriter();
    // A stop in the middle of an install (systemctl stop, an upgrade) says
    // how far it got: the sender's next install starts again from block 0.
    const int burned = lastBurned.load();
    if (burned >= 0)
        syslog(LOG_NOTICE, "[I] Stopped during an install: block %d (blocks 0 to %u) was the last one burned",
               burned, unsigned(kImageBlocks) - 1u);
    burner.reset();
    spareJob.reset();
    downgrade.reset();
}

void UpdaterHandler::onConnected() { statusLine.linkUp(); }

void UpdaterHandler::onDisconnected() { statusLine.linkDown(); }

UpdaterHandler::WriterThread::~WriterThread() { takeBack(); }

bool UpdaterHandler::WriterThread::handOver(std::unique_ptr<BlockJob>& job) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWriterStackSize);
    running = startThread(&thread, &attributes, &WriterThread::run, job.get()) == 0;
    pthread_attr_destroy(&attributes);
    // The thread has the job now; it comes back as the thread's result.
    if (running) (void)job.release();
    return running;
}

std::unique_ptr<UpdaterHandler::BlockJob> UpdaterHandler::WriterThread::takeBack() {
    if (!running) return nullptr;
    void* result = nullptr;
    pthread_join(thread, &result);
    running = false;
    return std::unique_ptr<BlockJob>(static_cast<BlockJob*>(result));
}

void* UpdaterHandler::WriterThread::run(void* argument) {
    BlockJob* job = static_cast<BlockJob*>(argument);
    job->handler.writeBlock(*job);
    return job;
}

void UpdaterHandler::joinWriter() {
    if (std::unique_ptr<BlockJob> job = writer.takeBack()) spareJob = std::move(job);
}

bool UpdaterHandler::onMessage(const char* topic, const uint8_t* payload, uint32_t length) {
    if (!stringsEqual(topic, kTopicChunkPut, -1)) return true;
    if (length != kChunkSize || chunkBlockSize(payload) != kBlockSize) {
        reportError(kErrorBadChunkSize);
        return false;
    }
    const uint32_t index = chunkBlockIndex(payload);
    const uint8_t* data = payload + kChunkHeaderSize;
    if (uint64_t(index) * kBlockSize > kImageSize) {
        reportError(kErrorOutOfRange);
        return false;
    }
    // Only block 0 carries the header; the other chunks are not decoded.
    ImageHeader header{};
    if (index == 0) {
        header = ImageHeader::fromBytes(data);
        if (!isAcceptableBlock0(header)) {
            reportError(kErrorBlockInvalid);
            return false;
        }
    }

    // The checksum reads only the received message: computed here, it
    // overlaps the previous block's burn instead of following it.
    const bool last = chunkIsLast(payload);
    const uint32_t checksum = last ? 0 : crc32(0, data, kBlockSize);

    joinWriter();
    if (index == 0) downgrade = selectRelease(header);
    if (!burner) burner = std::make_unique<Updater>();

    // The previous block's job, back from its joined writer, carries this
    // one: the message is valid only during this call.
    std::unique_ptr<BlockJob> job = spareJob ? std::move(spareJob) : std::make_unique<BlockJob>(*this);
    job->index = index;
    job->last = last;
    std::memcpy(job->data, data, kBlockSize);
    // Without a writer thread the block is burned here, so that an
    // acknowledged chunk is always burned and a last chunk always ends in a
    // status; the acknowledgement then follows the burn.
    if (!writer.handOver(job)) {
        writeBlock(*job);
        spareJob = std::move(job);
    }

    if (last) return true;
    uint8_t ack[4];
    writeLe32(ack, checksum);
    connection.publishRaw(kTopicChunkResponse, ack, sizeof ack);
    return true;
}

void UpdaterHandler::writeBlock(const BlockJob& job) {
    const uint32_t index = job.index;
    ImageHeader installed{};
    // Index 227 passes onMessage's range test (its offset is the image's
    // size, not past it); the burner's own test refuses it, since its
    // block would end past an image's bytes, whatever the partition's size.
    // Like the refused chunks it concerns one message, not an install:
    // no fit check and no status line.
    const bool inImage = index < kImageBlocks;
    if (inImage) statusLine.block(index);
    const char* failure = nullptr;
    // A partition that cannot take an image (another size, no storage)
    // keeps its bytes: nothing of the install is burned into it.
    if (inImage && (index == 0 || !fallbackFitted)) fallbackFitted = burner->fallbackFits();
    if ((inImage && !fallbackFitted) || !burner->reflashBlock64k(job.data, index)) {
        failure = kErrorReflash;
    } else if (!job.last) {
        lastBurned.store(int(index));
    } else {
        if (!burner->finalize())
            failure = kErrorFinalize;
        else if (!burner->verifyPartition(&installed))
            failure = kErrorBadFirmwareCrc;
        else
            reportCompletion(installed);
    }
    if (failure != nullptr) {
        reportError(failure);
        if (inImage) reportInstallEnd(errorStatus(failure), nullptr);
    }
}

void UpdaterHandler::reportInstallEnd(const std::string& status, const char* version) {
    std::string line = "STATUS=last install: " + status;
    if (version != nullptr) line += std::string(", ") + version;
    lastBurned.store(-1);
    statusLine.ended(line);
}

void UpdaterHandler::reportError(const char* message) {
    syslog(LOG_ERR, "[E] %s", message);
    const std::string status = errorStatus(message);
    connection.publish(kTopicStatus, status.c_str());
}

void UpdaterHandler::reportCompletion(const ImageHeader& installed) {
    // A daemon that restarted during a transfer never saw its block 0: the
    // image that was actually installed decides then.
    if (!downgrade) downgrade = selectRelease(installed);
    if (downgrade) {
        publishDowngradeVersions(connection, *downgrade);
        downgrade.reset();
        connection.publish(kTopicStatus, kStatusRestart);
        reportInstallEnd(kStatusRestart, FirmwareHeader::versionString(installed));
    } else {
        connection.publish(kTopicStatus, kStatusSuccess);
        reportInstallEnd(kStatusSuccess, FirmwareHeader::versionString(installed));
    }
}
