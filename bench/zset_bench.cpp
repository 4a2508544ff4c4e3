// Sorted sets: the skiplist's costs in process (insert into a small and a
// large list, rank, a 100-member range walk), and, when KELDO_BENCH_PORT
// names a running server holding the sorted set "myzset", ZRANGE of 100
// members with scores and ZRANK against it (16 requests in flight).
// Built in the release configuration only; scripts/bench runs it:
//   KELDO_BENCH_PORT=6379 ./build/release/zset_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "server/objects/dicttypes.h"
#include "tarlink/tarlink.h"
#include "types/zset/t_zset.h"

namespace {

sds memberName(uint64_t i) {
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "member:%012llu", (unsigned long long)i);
    return sdsnewlen(buf, (size_t)n);
}

// A skiplist of n members with random scores, and the scores.
struct Filled {
    zskiplist *zsl = zslCreate();
    std::vector<double> scores;
    explicit Filled(size_t n) {
        std::mt19937_64 rng(42);
        scores.resize(n);
        for (size_t i = 0; i < n; i++) {
            scores[i] = (double)(rng() % 1000000);
            zslInsert(zsl, scores[i], memberName(i));
        }
    }
    ~Filled() { zslFree(zsl); }
};

// Moving a random member to a random score (ZADD on an existing member):
// the cost must grow with log n, not n.
void BM_ZslUpdateScore(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    Filled f(n);
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        size_t i = rng() % n;
        double s = (double)(rng() % 1000000);
        sds m = memberName(i);
        zslUpdateScore(f.zsl, f.scores[i], m, s);
        f.scores[i] = s;
        sdsfree(m);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_ZslUpdateScore)->Arg(1000)->Arg(1000000);

void BM_ZslGetRank(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    Filled f(n);
    std::mt19937_64 rng(8);
    std::vector<sds> names;
    for (size_t i = 0; i < 1024; i++) names.push_back(memberName(rng() % n));
    size_t k = 0;
    for (auto _ : state) {
        size_t i = (size_t)strtoull(names[k] + 7, nullptr, 10);
        benchmark::DoNotOptimize(zslGetRank(f.zsl, f.scores[i], names[k]));
        k = (k + 1) & 1023;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    for (sds s : names) sdsfree(s);
}
BENCHMARK(BM_ZslGetRank)->Arg(1000000);

// Jump to a random rank, then walk 100 members.
void BM_ZslRange100(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    Filled f(n);
    std::mt19937_64 rng(9);
    for (auto _ : state) {
        zskiplistNode *x = zslGetElementByRank(f.zsl, 1 + rng() % (n - 100));
        double sum = 0;
        for (int j = 0; j < 100 && x; j++, x = x->level[0].forward) sum += x->score;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_ZslRange100)->Arg(1000000);

// ---- Against a running server ------------------------------------------------

keldoContext *serverContext(benchmark::State &state) {
    const char *port = getenv("KELDO_BENCH_PORT");
    if (port == nullptr) {
        state.SkipWithError("KELDO_BENCH_PORT is not set");
        return nullptr;
    }
    keldoContext *c = keldoConnect("127.0.0.1", atoi(port));
    if (c == nullptr || c->err) {
        state.SkipWithError("cannot connect");
        if (c) keldoFree(c);
        return nullptr;
    }
    return c;
}

// Sends `depth` requests made by make(), then reads their replies; fails on
// an error reply.
template <typename Make> void pipelined(benchmark::State &state, Make make) {
    const int depth = 16;
    keldoContext *c = serverContext(state);
    if (c == nullptr) return;
    std::mt19937_64 rng(11);
    for (auto _ : state) {
        for (int i = 0; i < depth; i++) {
            std::vector<std::string> args = make(rng);
            std::vector<const char *> argv;
            std::vector<size_t> lens;
            for (auto &a : args) {
                argv.push_back(a.data());
                lens.push_back(a.size());
            }
            keldoAppendCommandArgv(c, (int)argv.size(), argv.data(), lens.data());
        }
        for (int i = 0; i < depth; i++) {
            void *r = nullptr;
            if (keldoGetReply(c, &r) != KELDO_OK || r == nullptr ||
                ((keldoReply *)r)->type == KELDO_REPLY_ERROR) {
                state.SkipWithError("bad reply");
                if (r) freeReplyObject(r);
                keldoFree(c);
                return;
            }
            freeReplyObject(r);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * depth);
    keldoFree(c);
}

// The server's set holds members member:000000000000 .. of `size` (from
// kwp-bench's zadd test); KELDO_BENCH_ZSET_SIZE gives it.
uint64_t serverSetSize() {
    const char *s = getenv("KELDO_BENCH_ZSET_SIZE");
    return s ? strtoull(s, nullptr, 10) : 1000000;
}

void BM_ServerZrange100WithScores(benchmark::State &state) {
    uint64_t n = serverSetSize();
    pipelined(state, [n](std::mt19937_64 &rng) {
        uint64_t start = rng() % (n > 100 ? n - 100 : 1);
        return std::vector<std::string>{"ZRANGE", "myzset", std::to_string(start), std::to_string(start + 99),
                                        "WITHSCORES"};
    });
}
BENCHMARK(BM_ServerZrange100WithScores)->UseRealTime();

void BM_ServerZrank(benchmark::State &state) {
    uint64_t n = serverSetSize();
    pipelined(state, [n](std::mt19937_64 &rng) {
        sds m = memberName(rng() % n);
        std::vector<std::string> args{"ZRANK", "myzset", std::string(m, sdslen(m))};
        sdsfree(m);
        return args;
    });
}
BENCHMARK(BM_ServerZrank)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
