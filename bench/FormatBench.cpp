// The formatter on a typical log line, and a page-sized memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Std/Runtime.h"

namespace {

void BM_FormatLogLine(benchmark::State& state)
{
    char buf[256];
    uint64_t tsc = 0x1234567890ull;
    for (auto _ : state) {
        int n = Mon::snprintf(buf, sizeof buf,
                              "[PHY_MEM] Memory limit reached. type %#x range [%#x..%#x] limit %#x tsc %zx %s %d", 3,
                              0x1000, 0x7fff, 0x8000, tsc++, "ok", -42);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_FormatLogLine);

void BM_Memcpy4K(benchmark::State& state)
{
    std::vector<uint8_t> src(4096, 0x5A), dst(4096);
    for (auto _ : state) {
        Mon::memcpy(dst.data(), src.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
BENCHMARK(BM_Memcpy4K);

} // namespace
