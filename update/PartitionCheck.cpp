// SPDX-License-Identifier: MIT
#include "update/PartitionCheck.h"

namespace {

// The image checksum over what the medium read hands over, and the header
// from its first piece, which is block 0's start.
class ChecksumSink final : public MediumSink {
public:
    explicit ChecksumSink(PartitionCheck& into) : check(into) {}
    void take(const uint8_t* data, size_t size) override {
        if (first && size >= sizeof(ImageHeader)) {
            check.header = ImageHeader::fromBytes(data);
            check.hasHeader = true;
        }
        first = false;
        checksum.add(data, size);
    }
    ImageChecksum checksum;

private:
    PartitionCheck& check;
    bool first = true;
};

}  // namespace

PartitionCheck checkPartition(const char* path, uint32_t readChunk) {
    PartitionCheck check;
    ChecksumSink sink(check);
    MediumReadPlan plan;
    plan.readChunk = readChunk;
    plan.expectedSize = kImageSize;
    static_cast<MediumRead&>(check) = readMedium(path, plan, sink);
    // Nothing was summed of what was never opened or is no storage.
    if (check.outcome != MediumRead::Outcome::NotOpened && check.outcome != MediumRead::Outcome::NotStorage)
        check.computedCrc64 = sink.checksum.value();
    return check;
}
