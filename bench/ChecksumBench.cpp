// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"
#include "tests/checksum/ZlibOracle.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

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

}  // namespace

BENCHMARK(crc32Ours)->Arg(65536)->Arg(0xE30000);
BENCHMARK(crc32Zlib)->Arg(65536)->Arg(0xE30000);
BENCHMARK(crc64Ours)->Arg(65536)->Arg(0xE30000);
BENCHMARK_MAIN();
