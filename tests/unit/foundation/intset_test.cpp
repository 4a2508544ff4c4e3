/*
 * Checks the sorted integer set against hand-computed layouts, a std::set model and damaged blobs.
 * Calls that change the set return the pointer to use from then on, so the tests keep reassigning
 * it and free the last one. Contents are read back by index through members(), while blob() builds
 * raw bytes whose header need not be truthful. The random tests use fixed seeds, so a failure
 * repeats from run to run.
 */
#include "foundation/encodings/intset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "foundation/zmalloc.h"

namespace {

std::vector<int64_t> members(intset *is) {
    std::vector<int64_t> out;
    int64_t v;
    for (uint32_t i = 0; intsetGet(is, i, &v); i++) out.push_back(v);
    return out;
}

// Builds a raw blob: header then members of the given width.
std::vector<unsigned char> blob(uint32_t enc, uint32_t len, const std::vector<int64_t> &vals) {
    // The size follows the values given, not len, so a caller can declare a false length. Encoding
    // 0 leaves just the 8 header bytes.
    std::vector<unsigned char> b(8 + (size_t)enc * vals.size());
    memcpy(b.data(), &enc, 4);
    memcpy(b.data() + 4, &len, 4);
    for (size_t i = 0; i < vals.size(); i++) memcpy(b.data() + 8 + i * enc, &vals[i], enc); // little-endian
    return b;
}

TEST(Intset, NewIsEmptySixteenBit) {
    intset *is = intsetNew();
    EXPECT_EQ(is->encoding, INTSET_ENC_INT16);
    EXPECT_EQ(intsetLen(is), 0u);
    EXPECT_EQ(intsetBlobLen(is), 8u);
    int64_t v;
    EXPECT_EQ(intsetGet(is, 0, &v), 0);
    zfree(is);
}

TEST(Intset, UpgradesPlaceTheWiderValueAtTheRightEnd) {
    uint8_t ok;
    intset *is = intsetNew();
    is = intsetAdd(is, 5, &ok);
    is = intsetAdd(is, -3, &ok);
    is = intsetAdd(is, 32767, &ok);
    EXPECT_EQ(is->encoding, INTSET_ENC_INT16);
    EXPECT_EQ(members(is), (std::vector<int64_t>{-3, 5, 32767}));

    is = intsetAdd(is, 32768, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(is->encoding, INTSET_ENC_INT32);
    EXPECT_EQ(members(is), (std::vector<int64_t>{-3, 5, 32767, 32768}));
    EXPECT_EQ(intsetBlobLen(is), 8u + 4 * 4);

    is = intsetAdd(is, -2147483649LL, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(is->encoding, INTSET_ENC_INT64);
    // A value that forces an upgrade lies outside the old range, so it belongs at one end: 32768
    // went last, and this negative one goes first.
    EXPECT_EQ(members(is), (std::vector<int64_t>{-2147483649LL, -3, 5, 32767, 32768}));
    EXPECT_EQ(intsetBlobLen(is), 8u + 8 * 5);

    // Removing every wide member does not narrow the encoding.
    is = intsetRemove(is, -2147483649LL, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(is->encoding, INTSET_ENC_INT64);
    zfree(is);
}

TEST(Intset, DuplicateAndMissingValues) {
    uint8_t ok;
    intset *is = intsetNew();
    is = intsetAdd(is, 10, nullptr);
    intset *same = intsetAdd(is, 10, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(same, is);
    EXPECT_EQ(intsetLen(is), 1u);

    // Wider than the encoding: absent without a search.
    is = intsetRemove(is, 1LL << 40, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(intsetFind(is, 1LL << 40), 0);
    is = intsetRemove(is, 11, &ok);
    EXPECT_EQ(ok, 0);
    is = intsetRemove(is, 10, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(intsetLen(is), 0u);
    EXPECT_EQ(intsetBlobLen(is), 8u);
    zfree(is);
}

TEST(Intset, RandomOperationsMatchStdSet) {
    std::mt19937_64 rng(42);
    std::set<int64_t> ref;
    intset *is = intsetNew();
    const int64_t ranges[] = {100, 40000, 3000000000LL, INT64_MAX};
    for (int i = 0; i < 20000; i++) {
        // Each range lasts 5000 steps. The first two, at most -20000 to 19999, fit 16 bits; the
        // third can need 32 and the last 64, so the set is upgraded while it already holds
        // members.
        int64_t range = ranges[(i / 5000) % 4];
        // Centres the value on zero: with range 100 the remainder 0 to 99 becomes -50 to 49.
        int64_t v = (int64_t)(rng() % (uint64_t)range) - range / 2;
        if (rng() % 3) {
            uint8_t ok;
            is = intsetAdd(is, v, &ok);
            EXPECT_EQ(ok, ref.insert(v).second);
        } else {
            uint8_t ok;
            is = intsetRemove(is, v, &ok);
            EXPECT_EQ(ok, ref.erase(v) == 1);
        }
        ASSERT_EQ(intsetFind(is, v), ref.count(v));
    }
    EXPECT_EQ(members(is), std::vector<int64_t>(ref.begin(), ref.end()));
    // intsetRandom asserts on an empty set, so this must hold before the draws below.
    ASSERT_FALSE(ref.empty());
    for (int i = 0; i < 100; i++) EXPECT_EQ(ref.count(intsetRandom(is)), 1u);
    EXPECT_EQ(intsetValidateIntegrity((unsigned char *)is, intsetBlobLen(is), 1), 1);
    zfree(is);
}

TEST(Intset, RandomOnEmptySetAsserts) {
    intset *is = intsetNew();
    // The death happens in a child process, so the set in this process is intact and still has to
    // be freed.
    EXPECT_DEATH(intsetRandom(is), "len");
    zfree(is);
}

TEST(Intset, ValidateIntegrity) {
    struct Case {
        const char *what;
        std::vector<unsigned char> b;
        // Nonzero also checks the order of the members; zero checks just the header against the
        // size, which is why {3, 1} passes one way and fails the other.
        int deep;
        int expect;
    } cases[] = {
        {"ok 16-bit", blob(2, 3, {1, 2, 3}), 1, 1},
        {"ok 32-bit", blob(4, 2, {-70000, 70000}), 1, 1},
        {"ok 64-bit", blob(8, 2, {INT64_MIN, INT64_MAX}), 1, 1},
        {"unsorted passes shallow", blob(2, 2, {3, 1}), 0, 1},
        {"descending pair", blob(2, 2, {3, 1}), 1, 0},
        {"equal neighbours", blob(4, 3, {1, 7, 7}), 1, 0},
        {"length 0", blob(2, 0, {}), 0, 0},
        {"encoding 3", blob(3, 1, {1}), 0, 0},
        {"encoding 0", blob(0, 5, {}), 0, 0},
        {"size not 8 + width * length", blob(2, 4, {1, 2, 3}), 0, 0},
        {"length overflowing 32 bits", blob(8, 0x20000001u, {1}), 0, 0},
        {"seven bytes", std::vector<unsigned char>(7, 0), 0, 0},
    };
    // The overflow case is sized to fool 32-bit arithmetic: 0x20000001 members of 8 bytes come to
    // 0x100000008, which truncates to 8, and with the header that gives 16, the blob's true size.
    for (auto &c : cases)
        EXPECT_EQ(intsetValidateIntegrity(c.b.data(), c.b.size(), c.deep), c.expect) << c.what;
}

// Random mutations of valid blobs must never make the validator read out of
// bounds; whatever it accepts must then be usable.
TEST(Intset, ValidatorSurvivesRandomMutations) {
    std::mt19937_64 rng(7);
    int accepted = 0, rounds = 0;
    while (rounds < 100000) {
        intset *is = intsetNew();
        int n = 1 + rng() % 20;
        // The random right shift spreads the magnitudes, so that sets of different widths turn up.
        // A repeated value is absorbed, so the set may hold fewer than n members.
        for (int i = 0; i < n; i++) is = intsetAdd(is, (int64_t)rng() >> (rng() % 64), nullptr);
        std::vector<unsigned char> b((unsigned char *)is, (unsigned char *)is + intsetBlobLen(is));
        zfree(is);
        int muts = 1 + rng() % 4;
        for (int m = 0; m < muts; m++) {
            switch (rng() % 3) {
                case 0: b[rng() % b.size()] ^= (unsigned char)(1u << (rng() % 8)); break;
                case 1: b[rng() % b.size()] = (unsigned char)rng(); break;
                case 2: b.resize(rng() % (b.size() + 9)); break;
            }
            // A resize to 0 ends the mutations, since rng() % b.size() would then divide by zero.
            if (b.empty()) break;
        }
        // Exact-size heap copy so ASan sees any overread.
        unsigned char *copy = (unsigned char *)malloc(b.size() ? b.size() : 1);
        memcpy(copy, b.data(), b.size());
        if (intsetValidateIntegrity(copy, b.size(), 1)) {
            accepted++;
            intset *v = (intset *)copy;
            int64_t prev = 0, cur;
            for (uint32_t i = 0; intsetGet(v, i, &cur); i++) {
                if (i) { ASSERT_LT(prev, cur); }
                prev = cur;
                ASSERT_TRUE(intsetFind(v, cur));
            }
        }
        free(copy);
        rounds++;
    }
    EXPECT_GT(rounds, 1000);
    // Without an accepted blob the checks inside the loop would never have run.
    EXPECT_GT(accepted, 0);
}

} // namespace
