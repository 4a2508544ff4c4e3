// The memory tester's steps on small regions: the generator, the fills and
// compares (and that a flipped word is found), the preserving variant and
// the argument check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "diagnostics/memtest.h"

namespace {

// A page-aligned region of the given bytes.
struct Region {
    unsigned long *words;
    size_t bytes;
    explicit Region(size_t b) : bytes(b) { words = (unsigned long *)aligned_alloc(4096, b); }
    ~Region() { free(words); }
};

TEST(Memtest, GeneratorFirstOutputFromTheFixedSeed) {
    uint64_t state = MEMTEST_RANDOM_SEED;
    EXPECT_EQ(memtest_xorshift64star(&state), 0x334d5f30b289f1ceULL);
}

TEST(Memtest, FillsWriteBothHalvesAlikeAndCompareFindsAFlippedWord) {
    Region r(16384);
    size_t half = r.bytes / 2 / sizeof(unsigned long);
    memtest_fill_random(r.words, r.bytes, 0);
    EXPECT_EQ(memtest_compare(r.words, r.bytes, 0), 0);
    // The random fill restarts its generator: a second fill writes the same.
    std::vector<unsigned long> first(r.words, r.words + half);
    memtest_fill_random(r.words, r.bytes, 0);
    EXPECT_EQ(std::vector<unsigned long>(r.words, r.words + half), first);
    // Word o of every stride follows the generator in stride order.
    uint64_t state = MEMTEST_RANDOM_SEED;
    EXPECT_EQ(r.words[0], (unsigned long)memtest_xorshift64star(&state));
    EXPECT_EQ(r.words[512], (unsigned long)memtest_xorshift64star(&state));

    r.words[half + 7] ^= 4;
    EXPECT_EQ(memtest_compare(r.words, r.bytes, 0), 1);
    EXPECT_EQ(memtest_compare_repeat(r.words, r.bytes, 1, 4, 0), 4);

    memtest_fill_value(r.words, r.bytes, 0xaaaaaaaaaaaaaaaaUL, 0x5555555555555555UL, 'C', 0);
    EXPECT_EQ(r.words[0], 0xaaaaaaaaaaaaaaaaUL);
    EXPECT_EQ(r.words[1], 0x5555555555555555UL);
    EXPECT_EQ(r.words[half + 1], 0x5555555555555555UL);
    EXPECT_EQ(memtest_compare(r.words, r.bytes, 0), 0);
    EXPECT_EQ(memtest_address_test(r.words, r.bytes, 0), 0);
    EXPECT_EQ(memtest_test(r.words, r.bytes, 2, 0), 0UL);
}

TEST(Memtest, PreservingTestLeavesTheContentAlone) {
    for (size_t bytes : {4096UL, 12288UL, 1024UL * 1024 + 3 * 4096}) {
        Region r(bytes);
        size_t words = bytes / sizeof(unsigned long);
        for (size_t j = 0; j < words; j++) r.words[j] = j * 2654435761UL;
        EXPECT_EQ(memtest_preserving_test(r.words, bytes, 1), 0UL) << bytes;
        for (size_t j = 0; j < words; j++) ASSERT_EQ(r.words[j], j * 2654435761UL) << bytes << " word " << j;
    }
}

TEST(Memtest, MegabyteArgument) {
    struct {
        const char *arg;
        size_t mb;
    } cases[] = {{"1", 1},
                 {"4096", 4096},
                 {"0", 0},
                 {"-1", 0},
                 {"abc", 0},
                 {"", 0},
                 {"12x", 0},
                 {"99999999999999999999", 0},
                 {"17592186044416", 0} /* 2^44 MB overflows the bytes */};
    for (auto &tc : cases) EXPECT_EQ(memtestParseMegabytes(tc.arg), tc.mb) << tc.arg;
}

} // namespace
