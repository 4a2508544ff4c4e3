// Throughput of the foundation's hot paths: dict insertion and lookup, CRC-64
// and sds appends. Built in the release configuration only; run by hand:
//   ./build/release/foundation_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/hashing/crc64.h"
#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"

namespace {

uint64_t sdsKeyHash(const void *key) { return dictGenHashFunction(key, (int)sdslen((sds)key)); }
int sdsKeyCompare(void *, const void *a, const void *b) {
    size_t la = sdslen((sds)a), lb = sdslen((sds)b);
    return la == lb && memcmp(a, b, la) == 0;
}
void sdsKeyFree(void *, void *key) { sdsfree((sds)key); }

dictType keyType = {sdsKeyHash, nullptr, nullptr, sdsKeyCompare, sdsKeyFree, nullptr, nullptr};

std::vector<sds> makeKeys(size_t n) {
    std::vector<sds> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++) keys.push_back(sdscatprintf(sdsempty(), "key:%zu", i));
    return keys;
}

void seedOnce() {
    static bool done = false;
    if (done) return;
    uint8_t seed[16];
    for (int i = 0; i < 16; i++) seed[i] = (uint8_t)(i * 31 + 7);
    dictSetHashFunctionSeed(seed);
    crc64Init();
    done = true;
}

// Inserting n fresh keys into an empty table (growth and rehash included).
void BM_DictAdd(benchmark::State &state) {
    seedOnce();
    size_t n = (size_t)state.range(0);
    std::vector<sds> keys = makeKeys(n);
    for (auto _ : state) {
        dict *d = dictCreate(&keyType, nullptr);
        for (size_t i = 0; i < n; i++) dictAdd(d, sdsdup(keys[i]), nullptr);
        benchmark::DoNotOptimize(dictSize(d));
        state.PauseTiming();
        dictRelease(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * n));
    for (sds k : keys) sdsfree(k);
}
BENCHMARK(BM_DictAdd)->Arg(1000)->Arg(100000);

// Lookups of present keys (hit) and of absent ones (miss) in a stable table.
void BM_DictFind(benchmark::State &state) {
    seedOnce();
    size_t n = (size_t)state.range(0);
    bool hit = state.range(1) != 0;
    std::vector<sds> keys = makeKeys(n);
    dict *d = dictCreate(&keyType, nullptr);
    for (size_t i = 0; i < n; i++) dictAdd(d, sdsdup(keys[i]), nullptr);
    while (dictRehash(d, 1000)) {}
    std::vector<sds> probes = hit ? keys : std::vector<sds>();
    if (!hit)
        for (size_t i = 0; i < n; i++) probes.push_back(sdscatprintf(sdsempty(), "miss:%zu", i));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dictFind(d, probes[i]));
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    dictRelease(d);
    for (sds k : keys) sdsfree(k);
    if (!hit)
        for (sds k : probes) sdsfree(k);
}
BENCHMARK(BM_DictFind)->Args({1000, 1})->Args({1000000, 1})->Args({1000000, 0});

// CRC-64 over buffers of several sizes, starting unaligned.
void BM_Crc64(benchmark::State &state) {
    seedOnce();
    size_t len = (size_t)state.range(0);
    std::vector<unsigned char> buf(len + 1);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = (unsigned char)(i * 131);
    for (auto _ : state) benchmark::DoNotOptimize(crc64(0, buf.data() + 1, len));
    state.SetBytesProcessed((int64_t)(state.iterations() * len));
}
BENCHMARK(BM_Crc64)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Appending small pieces to one string until it holds 1 MB.
void BM_SdsAppend(benchmark::State &state) {
    size_t piece = (size_t)state.range(0);
    std::vector<char> chunk(piece, 'x');
    const size_t total = 1 << 20;
    for (auto _ : state) {
        sds s = sdsempty();
        for (size_t n = 0; n < total; n += piece) s = sdscatlen(s, chunk.data(), piece);
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * total));
}
BENCHMARK(BM_SdsAppend)->Arg(8)->Arg(128)->Arg(4096);

} // namespace

// An allocation and its release through the wrappers, accounting included:
// the path of every argument object and reply block.
void BM_ZmallocFree(benchmark::State &state) {
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = zmalloc(size);
        benchmark::DoNotOptimize(p);
        zfree(p);
    }
}
BENCHMARK(BM_ZmallocFree)->Arg(24)->Arg(16384);

BENCHMARK_MAIN();
