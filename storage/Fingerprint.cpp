// SPDX-License-Identifier: MIT
#include "storage/Fingerprint.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

class FingerprintSink final : public MediumSink {
public:
    explicit FingerprintSink(const FingerprintKey& key) : print(key) {}
    void take(const uint8_t* data, size_t size) override { print.add(data, size); }
    Fingerprint print;
};

}  // namespace

bool drawFingerprintKey(FingerprintKey& key) {
    size_t got = 0;
    while (got < sizeof key.bytes) {
        const ssize_t n = ::getrandom(key.bytes + got, sizeof key.bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

Fingerprint::Fingerprint(const FingerprintKey& key) {
    umac64_set_key(&context, key.bytes);
    // One key, one nonce: every fingerprint under the key is comparable
    // with every other (no value is ever shown, so none can be replayed).
    const uint8_t nonce[UMAC_MIN_NONCE_SIZE] = {0};
    umac64_set_nonce(&context, sizeof nonce, nonce);
}

void Fingerprint::add(const uint8_t* data, size_t size) { umac64_update(&context, size, data); }

uint64_t Fingerprint::value() {
    uint8_t digest[UMAC64_DIGEST_SIZE];
    umac64_digest(&context, sizeof digest, digest);
    uint64_t value = 0;
    std::memcpy(&value, digest, sizeof value);
    return value;
}

MediumPrint readPartitionStart(const char* path, uint64_t limit, const FingerprintKey& key) {
    FingerprintSink sink(key);
    MediumReadPlan plan;
    plan.limit = limit;
    MediumPrint print;
    static_cast<MediumRead&>(print) = readMedium(path, plan, sink);
    // Nothing was summed of what was never opened or is no storage.
    if (print.outcome != MediumRead::Outcome::NotOpened && print.outcome != MediumRead::Outcome::NotStorage)
        print.fingerprint = sink.print.value();
    return print;
}
