#include "foundation/pqsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

long comparisons = 0;

int cmpLong(const void *a, const void *b) {
    comparisons++;
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

// Elements of arbitrary size ordered by their first byte only, so the
// remaining bytes show that whole elements move together.
template <size_t N> struct Blob {
    unsigned char key;
    unsigned char payload[N - 1];
};

template <size_t N> int cmpBlob(const void *a, const void *b) {
    const Blob<N> *x = (const Blob<N> *)a, *y = (const Blob<N> *)b;
    return (int)x->key - (int)y->key;
}

// Checks the partial-sort contract for [l, r] against a full sort.
void checkWindow(const std::vector<long> &orig, const std::vector<long> &got, size_t l, size_t r) {
    std::vector<long> full = orig;
    std::sort(full.begin(), full.end());
    for (size_t i = l; i <= r; i++) ASSERT_EQ(got[i], full[i]) << "position " << i;
    for (size_t i = 0; i < l; i++) ASSERT_LE(got[i], full[l]);
    for (size_t i = r + 1; i < got.size(); i++) ASSERT_GE(got[i], full[r]);
    std::vector<long> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, full); /* a permutation */
}

TEST(Pqsort, WindowsOfRandomArrays) {
    std::mt19937_64 rng(7);
    struct {
        size_t n;
        long maxval;
    } shapes[] = {{1, 10},    {2, 10},        {6, 100}, {7, 100},        {8, 100}, {40, 1000},
                  {41, 1000}, {500, 1000000}, {500, 3}, {3000, 1000000}, {3000, 1}};
    for (const auto &shape : shapes) {
        std::vector<long> orig(shape.n);
        for (auto &v : orig) v = (long)(rng() % shape.maxval);
        size_t n = shape.n;
        std::vector<std::pair<size_t, size_t>> windows = {{0, n - 1},     {0, 0},
                                                          {n - 1, n - 1}, {n / 2, n / 2},
                                                          {n / 3, n / 2}, {0, std::min<size_t>(9, n - 1)}};
        for (auto [l, r] : windows) {
            std::vector<long> got = orig;
            pqsort(got.data(), n, sizeof(long), cmpLong, l, r);
            checkWindow(orig, got, l, r);
        }
    }
}

TEST(Pqsort, ShortArraysAreFullySorted) {
    std::vector<long> v = {5, 3, 9, 1, 7, 2};
    pqsort(v.data(), v.size(), sizeof(long), cmpLong, 5, 5);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(Pqsort, PresortedAndReversedInputs) {
    for (int reversed = 0; reversed < 2; reversed++) {
        std::vector<long> v(10000);
        for (size_t i = 0; i < v.size(); i++) v[i] = reversed ? (long)(v.size() - i) : (long)i;
        std::vector<long> orig = v;
        pqsort(v.data(), v.size(), sizeof(long), cmpLong, 0, v.size() - 1);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}

TEST(Pqsort, OddElementSizesUseByteSwaps) {
    std::mt19937 rng(3);
    auto run = [&](auto blobTag) {
        using B = decltype(blobTag);
        constexpr size_t N = sizeof(B);
        std::vector<B> v(300);
        for (auto &b : v) {
            b.key = (unsigned char)(rng() % 256);
            memset(b.payload, b.key ^ 0x5a, sizeof(b.payload));
        }
        pqsort(v.data(), v.size(), N, cmpBlob<N>, 0, v.size() - 1);
        for (size_t i = 0; i < v.size(); i++) {
            if (i) { ASSERT_LE(v[i - 1].key, v[i].key); }
            for (unsigned char c : v[i].payload) ASSERT_EQ(c, (unsigned char)(v[i].key ^ 0x5a));
        }
    };
    run(Blob<3>{});
    run(Blob<16>{});
    run(Blob<40>{});
    // 8-byte elements at an address that is not 8-byte aligned.
    std::vector<unsigned char> raw(8 * 100 + 1);
    Blob<8> *un = (Blob<8> *)(raw.data() + 1);
    for (int i = 0; i < 100; i++) {
        Blob<8> b;
        b.key = (unsigned char)(rng() % 256);
        memset(b.payload, b.key, sizeof(b.payload));
        memcpy(&un[i], &b, sizeof(b));
    }
    pqsort(un, 100, 8, cmpBlob<8>, 0, 99);
    for (int i = 1; i < 100; i++) {
        Blob<8> p, c;
        memcpy(&p, &un[i - 1], 8);
        memcpy(&c, &un[i], 8);
        ASSERT_LE(p.key, c.key);
        ASSERT_EQ(c.payload[6], c.key);
    }
}

TEST(Pqsort, SmallWindowCostsFarLessThanFullSort) {
    std::mt19937_64 rng(11);
    std::vector<long> v(100000);
    for (auto &x : v) x = (long)rng();
    std::vector<long> orig = v;
    comparisons = 0;
    pqsort(v.data(), v.size(), sizeof(long), cmpLong, 0, 9);
    long partial = comparisons;
    checkWindow(orig, v, 0, 9);
    comparisons = 0;
    std::vector<long> w = orig;
    pqsort(w.data(), w.size(), sizeof(long), cmpLong, 0, w.size() - 1);
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
    EXPECT_LT(partial * 4, comparisons);
}

// An adversarial comparator (after McIlroy's "A Killer Adversary for
// Quicksort") that decides element values lazily so that every pivot ends up
// the greatest element: each partition leaves all the other elements on the
// smaller side. It also records the deepest stack address reached.
struct Adversary {
    std::vector<long> val;
    long gas, nsolid = 0, candidate = 0;
    uintptr_t lowestStack = UINTPTR_MAX;
} adv;

int cmpAdversary(const void *px, const void *py) {
    volatile char marker;
    adv.lowestStack = std::min(adv.lowestStack, (uintptr_t)&marker);
    long x = *(const long *)px, y = *(const long *)py;
    if (adv.val[x] == adv.gas && adv.val[y] == adv.gas) {
        if (x == adv.candidate)
            adv.val[x] = adv.nsolid++;
        else
            adv.val[y] = adv.nsolid++;
    }
    if (adv.val[x] == adv.gas)
        adv.candidate = x;
    else if (adv.val[y] == adv.gas)
        adv.candidate = y;
    // Reversed: the first frozen (pivot) elements sort last.
    return (adv.val[y] > adv.val[x]) - (adv.val[y] < adv.val[x]);
}

TEST(Pqsort, StackStaysBoundedOnAdversarialInput) {
    const long n = 3000;
    adv.val.assign(n, n);
    adv.gas = n;
    std::vector<long> idx(n);
    for (long i = 0; i < n; i++) idx[i] = i;
    volatile char top;
    pqsort(idx.data(), n, sizeof(long), cmpAdversary, 0, n - 1);
    // Sorted under the values the adversary settled on.
    for (long i = 1; i < n; i++) ASSERT_LE(cmpAdversary(&idx[i - 1], &idx[i]), 0);
    // Quadratic work here means about n/2 partitions; with unbounded
    // recursion they would stack up hundreds of kilobytes.
    uintptr_t used = (uintptr_t)&top - adv.lowestStack;
    EXPECT_LT(used, 32u * 1024) << "stack bytes used";
}

} // namespace
