// SPDX-License-Identifier: MIT
#include "hostlib/Install.h"

#include "checksum/Crc.h"
#include "cli/ToolOptions.h"
#include "hostlib/SendStatus.h"
#include "platform/ipc/Readiness.h"
#include "platform/notify/UnitStatus.h"
#include "update/ChunkMessage.h"
#include "update/FirmwareHeader.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

using std::chrono::milliseconds;
using Clock = SendLink::Clock;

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

// The image's version as the daemon writes it, in storage of our own: the
// tests run an install beside the daemon's writer thread.
std::string versionOf(const std::vector<uint8_t>& image) {
    return FirmwareHeader::versionText(ImageHeader::fromBytes(image.data())).text;
}

// Block 0 is where the device looks at the fallback partition first:
// its size and its storage.
std::string reflashHint(bool atBlock0) {
    std::string hint = "the device did not burn the block; its log (journalctl -u updater on the device) says why, "
                       "for example that the running-image guard refused the fallback partition";
    if (atBlock0)
        hint += "; at block 0 it refuses a fallback partition that is not " + std::to_string(kImageSize) + " (" +
                hex32(kImageSize) + ") bytes, an image's size, and one whose storage it cannot identify: "
                "updater-status on the device shows the fallback's size and storage";
    return hint;
}

}  // namespace

std::vector<uint32_t> sendOrder(const InstallSettings& settings) {
    std::vector<uint32_t> order;
    uint32_t first = settings.from;
    if (settings.block0First) {
        order.push_back(0);
        first = std::max<uint32_t>(first, 1);
    }
    for (uint32_t i = first; i <= settings.last && i < kBlockCount; ++i) order.push_back(i);
    return order;
}

Install::Install(SendLink& broker, const InstallSettings& settings, const std::vector<uint8_t>& content,
                 SendOutput& output, std::function<int()> signals)
    : link(broker),
      options(settings),
      image(content),
      out(output),
      caughtSignal(std::move(signals)),
      order(sendOrder(settings)) {}

int Install::run() {
    // The outcome's time is the clock's; the deadlines count the sender's own.
    started = std::chrono::steady_clock::now();
    lastProgress = link.sendTime();
    out.begin();
    for (position = 0; position + 1 < order.size(); ++position) {
        const int result = sendAcknowledged(order[position]);
        if (result != kSendSuccess) return result;
        madeProgress();
        out.progress(uint32_t(position + 1));
    }
    return sendLast(order.back());
}

// The library copies the message on publish.
bool Install::publishChunk(uint32_t index, bool isLast) {
    return link.sendMessage(kTopicChunkPut, makeChunk(index, isLast ? kLastChunkFlag : 0, block(index)));
}

// Where a later run must begin to send what this one did not get acknowledged.
uint32_t Install::resumeBlock() const {
    const uint32_t index = order[position];
    return index == 0 ? options.from : index;
}

// Nothing of this image reached the device: no block was acknowledged.
bool Install::nothingSent() const { return options.from == 0 && position == 0 && !acknowledged; }

// A block sent again to catch up (the one acknowledged last) comes before
// the order's: a later run must begin there.
std::string Install::resumeHint(uint32_t failed) const {
    const uint32_t from = failed == 0 ? resumeBlock() : std::min(failed, resumeBlock());
    return "resume with --from " + std::to_string(from);
}

// The next block of the order is acknowledged (or the last one sent): a
// block sent again to catch up is no progress.
void Install::madeProgress() {
    lastProgress = link.sendTime();
    noticed = false;
}

// A signal or the loss of the session to another sender ends the install
// at once: its exit status.
std::optional<int> Install::stopped() {
    if (const int signal = caughtSignal())
        return out.outcome(nothingSent() ? kStoppedBeforeSending : stoppedBefore(resumeBlock()),
                           exitStatusOf(signal));
    if (link.sessionTakenOver()) return out.failure("another sender took over the device's session");
    return std::nullopt;
}

// The next message within the deadline (nothing when the wait ran out), or
// the exit status of a stop. After kStillWaitingAfter without progress it
// says once what it waits for.
Install::Received Install::receive(Clock::time_point deadline, const std::string& waitingFor) {
    for (;;) {
        const auto noticeAt = noticed ? Clock::time_point::max() : lastProgress + kStillWaitingAfter;
        auto m = link.awaitMessage(std::min(deadline, noticeAt));
        if (const auto stop = stopped()) return {std::nullopt, stop};
        const auto stop = link.takeStop();
        if (stop.count() > 0)
            out.note("this sender did not run for " + seconds1(stop) + ", longer than its keepalive of " +
                     std::to_string(options.keepaliveSeconds) +
                     " s (stopped, or a starved machine); a link the broker dropped for that silence is made anew,"
                     " not taken for another sender's");
        if (m) return {std::move(m), std::nullopt};
        const auto at = link.sendTime();
        if (!noticed && at >= noticeAt) {
            noticed = true;
            out.note(link.linkUp() ? waitingFor : "connecting to " + options.broker.describe());
        }
        if (at >= deadline) return {};
    }
}

// What ends a wait that ran out: the device said nothing, or there was no
// broker to carry it.
int Install::noAnswer(uint32_t index, const std::string& what) {
    if (!link.linkUp())
        return out.failure("lost the broker at " + options.broker.describe() + " (no connection now): " + what +
                           "; " + resumeHint(index));
    // No answer to block 0 is no answer from the daemon at all: it waits,
    // or has no link, or is not there.
    const int result = out.failure(index == 0 ? what + "; " + daemonSays(options.broker) : what);
    out.note(resumeHint(index));
    return result;
}

// Block 0 goes again on every new connection before any other block:
// another sender may have written the partition while this one was away,
// and the outcome must be verified against this image's header.
int Install::sendBlock0OnThisConnection(uint32_t index) {
    if (!options.block0First || index == 0 || link.session() == block0Session) return kSendSuccess;
    return sendAcknowledged(0, false);
}

// The daemon acknowledges a block once its burn has begun and finishes that
// burn before it takes the next block. A daemon that died and came back
// meanwhile may have lost the last block it acknowledged, so before a block
// goes again, that one goes again first: before each further send, since
// its new acknowledgement makes it the one acknowledged last once more.
int Install::sendPreviousAgain() {
    if (!acknowledged) return kSendSuccess;
    const uint32_t index = *acknowledged;
    acknowledged.reset();
    return sendAcknowledged(index);
}

// Sends the block until its acknowledgement arrives, within the retry time.
// catchUp: first block 0 on a new connection and, for a block's second
// time, the one acknowledged last.
int Install::sendAcknowledged(uint32_t index, bool catchUp) {
    std::vector<uint8_t> expected;
    const std::string waitingFor = "waiting for the device to acknowledge block " + std::to_string(index);
    const auto giveUp = link.sendTime() + std::chrono::seconds(options.retrySeconds);
    for (bool first = true; link.sendTime() < giveUp; first = false) {
        if (catchUp) {
            if (const int result = sendBlock0OnThisConnection(index)) return result;
            if (!first)
                if (const int result = sendPreviousAgain()) return result;
        }
        const uint32_t session = link.session();
        // Not handed over (no connection at this moment): the wait below
        // runs out and the block goes again.
        (void)publishChunk(index, false);
        if (expected.empty()) {  // while the chunk travels
            expected.resize(4);
            writeLe32(expected.data(), crc32(0, block(index), kBlockSize));
        }
        const auto resend = std::min(giveUp, link.sendTime() + milliseconds(options.ackWaitMs));
        // A wrong acknowledgement (a late duplicate of the previous block's,
        // or corrupted) or an error about somebody else's message sends the
        // block again only when this attempt's wait is over, so that stray
        // replies do not start a storm.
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
                return kSendSuccess;
            }
            if (m.topic == kTopicStatus) {
                const std::string text = m.text();
                if (refusesChunk(text, index) || isWriterFailure(text)) {
                    const int result = out.failure("block " + std::to_string(index) + ": " + text);
                    // Block 0's burn may fail while the next block travels.
                    if (isWriterFailure(text)) out.note(reflashHint(index == 0 || position <= 1));
                    return result;
                }
                // Before this sender's last chunk an install can only have
                // been somebody else's; after it (block 0 goes again on a
                // new connection) it is left to the status that follows the
                // last chunk sent again.
                if (isInstalled(text) && !lastChunkSent) return out.failure("another install ended on the device");
            }
        }
    }
    return noAnswer(index, "block " + std::to_string(index) + " was not acknowledged within " +
                    std::to_string(options.retrySeconds) + " s");
}

// The last chunk gets no acknowledgement; its outcome is the status. A lost
// last chunk is sent again: finalising twice gives the same image.
int Install::sendLast(uint32_t index) {
    const auto giveUp = link.sendTime() + std::chrono::seconds(options.statusSeconds);
    for (bool first = true; link.sendTime() < giveUp; first = false) {
        if (const int result = sendBlock0OnThisConnection(index)) return result;
        if (!first)
            if (const int result = sendPreviousAgain()) return result;
        const uint32_t session = link.session();
        (void)publishChunk(index, true);
        lastChunkSent = true;
        out.progress(uint32_t(order.size()));
        madeProgress();
        // The versions document that comes before this Restart.
        std::vector<std::string> documents;
        const auto resend = std::min<Clock::time_point>(giveUp, link.sendTime() + options.lastChunkResend);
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
            // Block 0, the last chunk and the outcome on one connection, or
            // the outcome may be another's: everything goes again.
            if ((options.block0First && session != block0Session) || m.session != session) break;
            return outcome(m.text(), documents);
        }
    }
    return noAnswer(index, "no final status within " + std::to_string(options.statusSeconds) + " s");
}

int Install::outcome(const std::string& text, const std::vector<std::string>& documents) {
    status = text;
    const std::string installed =
        versionOf(image) + " installed in " + seconds1(std::chrono::steady_clock::now() - started);
    if (text == kStatusSuccess) return out.outcome("Success: " + installed, kSendSuccess);
    if (text == kStatusRestart) {
        for (const std::string& document : documents) out.versionsDocument(document);
        // Quiet keeps the line scripts have always seen.
        return out.outcome(std::string("Restart: ") + (options.quiet ? "installed" : installed) +
                               "; the device must restart with migrated settings",
                           kSendRestart);
    }
    const int result = out.failure(text);
    if (isWriterFailure(text)) out.note(reflashHint(false));
    if (text == errorStatus(kErrorBadFirmwareCrc) && options.from > 1)
        out.note("with --from " + std::to_string(options.from) + " the device kept blocks 1 to " +
                 std::to_string(options.from - 1) + " of an earlier transfer, and they are not this image's: "
                 "send it whole (without --from)");
    return result;
}
