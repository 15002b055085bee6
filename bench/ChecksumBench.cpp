// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"
#include "storage/Fingerprint.h"
#include "tests/checksum/ZlibOracle.h"

#include <benchmark/benchmark.h>
#include <nettle/poly1305.h>
#include <nettle/sha2.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Times checksums and fingerprints over one shared buffer of pseudo-random bytes, filled on first
// use and only read after that. The CRC benchmarks hash a prefix of it in one call; the
// fingerprint benchmarks feed it through inBlocks in pieces, starting a new sum for each
// iteration. Each reports its throughput from the size registered at the bottom, which must not
// exceed the buffer's.
const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(0xE30000);
        std::mt19937 rng(1);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    }();
    return bytes;
}

void crc32Ours(benchmark::State& state) {
    // DoNotOptimize keeps the compiler from dropping a checksum nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data().data(), uint32_t(state.range(0))));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void crc32Zlib(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zlibCrc32(0, data().data(), size_t(state.range(0))));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void crc64Ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crc64Update(data().data(), uint32_t(state.range(0)), 0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}


// The running image's fingerprint as it was, an unkeyed invertible mix,
// beside the keyed one that replaced it and two keyed or cryptographic
// alternatives, over the image's 14.8 MB: what the net costs per read.
class PreviousFingerprint {
public:
    // Mixes whole 8-byte words only, so a shorter tail would be left out. Pieces of 65536 bytes
    // leave none.
    void add(const uint8_t* data, size_t size) {
        for (; size >= 8; data += 8, size -= 8) {
            uint64_t word;
            // memcpy reads the word without requiring data to be aligned.
            std::memcpy(&word, data, 8);
            state ^= word * kOdd1;
            // Rotates left by 31 bits (31 + 33 = 64), so high bits, which a multiplication cannot
            // carry downwards, reach the low end before the next one.
            state = ((state << 31) | (state >> 33)) * kOdd2;
            ++count;
        }
    }
    uint64_t value() const {
        // The word count goes in here, so the length also affects the result. Works on a copy:
        // state stays as it was.
        uint64_t h = state ^ count;
        h ^= h >> 33;
        h *= kOdd2;
        return h ^ (h >> 29);
    }

private:
    static constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull, kOdd2 = 0xC2B2AE3D27D4EB4Full;
    uint64_t state = kOdd2;
    uint64_t count = 0;
};

// The running image is read a block at a time; each piece goes to the sum.
template <typename Add>
void inBlocks(benchmark::State& state, Add add) {
    const size_t size = size_t(state.range(0));
    // The minimum shortens the last piece when size is no multiple of 65536. For 0xE30000 it never
    // does: that is exactly 227 full pieces.
    for (size_t at = 0; at < size; at += 65536) add(data().data() + at, std::min<size_t>(65536, size - at));
}

void fingerprintPrevious(benchmark::State& state) {
    for (auto _ : state) {
        PreviousFingerprint print;
        inBlocks(state, [&](const uint8_t* d, size_t n) { print.add(d, n); });
        benchmark::DoNotOptimize(print.value());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void fingerprintUmac64(benchmark::State& state) {
    FingerprintKey key{};
    // Drawn once, outside the timing. After SkipWithError the loop below does not run its body.
    if (!drawFingerprintKey(key)) state.SkipWithError("no random key");
    for (auto _ : state) {
        Fingerprint print(key);
        inBlocks(state, [&](const uint8_t* d, size_t n) { print.add(d, n); });
        benchmark::DoNotOptimize(print.value());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void fingerprintPoly1305Aes(benchmark::State& state) {
    uint8_t key[POLY1305_AES_KEY_SIZE] = {1, 2, 3}, nonce[POLY1305_AES_NONCE_SIZE] = {0}, digest[16];
    for (auto _ : state) {
        struct poly1305_aes_ctx context;
        poly1305_aes_set_key(&context, key);
        // Set again on each pass because nettle's digest call increments the nonce in the context.
        // Key and nonce setup are thus part of the measured time.
        poly1305_aes_set_nonce(&context, nonce);
        inBlocks(state, [&](const uint8_t* d, size_t n) { poly1305_aes_update(&context, n, d); });
        poly1305_aes_digest(&context, sizeof digest, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void fingerprintSha256(benchmark::State& state) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    for (auto _ : state) {
        struct sha256_ctx context;
        sha256_init(&context);
        inBlocks(state, [&](const uint8_t* d, size_t n) { sha256_update(&context, n, d); });
        sha256_digest(&context, sizeof digest, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// The first size is a single block, the second the whole buffer.
BENCHMARK(crc32Ours)->Arg(65536)->Arg(0xE30000);
BENCHMARK(crc32Zlib)->Arg(65536)->Arg(0xE30000);
BENCHMARK(crc64Ours)->Arg(65536)->Arg(0xE30000);
BENCHMARK(fingerprintPrevious)->Arg(0xE30000)->Unit(benchmark::kMillisecond);
BENCHMARK(fingerprintUmac64)->Arg(0xE30000)->Unit(benchmark::kMillisecond);
BENCHMARK(fingerprintPoly1305Aes)->Arg(0xE30000)->Unit(benchmark::kMillisecond);
BENCHMARK(fingerprintSha256)->Arg(0xE30000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
