// The bitmap kernels and bit-field accessors against plain bit-by-bit
// models: every alignment and length around the word boundaries, field
// round trips across byte edges, and the overflow tables of the policies.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "types/bitops.h"

namespace {

size_t naivePopcount(const unsigned char *p, size_t n) {
    size_t bits = 0;
    for (size_t j = 0; j < n * 8; j++) bits += (p[j / 8] >> (7 - j % 8)) & 1;
    return bits;
}

long long naiveBitpos(const unsigned char *p, size_t n, int bit) {
    for (size_t j = 0; j < n * 8; j++) {
        if (((p[j / 8] >> (7 - j % 8)) & 1) == bit) return (long long)j;
    }
    return bit ? -1 : (long long)n * 8;
}

// A buffer with 8 spare bytes in front, so every start alignment is tried.
struct Buffer {
    std::vector<unsigned char> bytes;
    explicit Buffer(size_t n) : bytes(n + 8) {}
    unsigned char *at(size_t shift) { return bytes.data() + shift; }
};

TEST(BitopsKernels, PopcountMatchesTheModelAtEveryAlignment) {
    std::mt19937 rng(7);
    for (size_t n : {0, 1, 3, 4, 7, 27, 28, 29, 56, 57, 100, 333}) {
        for (size_t shift = 0; shift < 8; shift++) {
            Buffer b(n);
            for (auto &x : b.bytes) x = (unsigned char)rng();
            EXPECT_EQ(bitmapPopcount(b.at(shift), (long)n), naivePopcount(b.at(shift), n))
                << "n=" << n << " shift=" << shift;
        }
    }
}

TEST(BitopsKernels, BitposMatchesTheModel) {
    // Runs of all-ones or all-zeros bytes followed by one odd byte, so both
    // the byte and the word skipping loops stop at every position.
    for (int bit = 0; bit <= 1; bit++) {
        unsigned char fill = bit ? 0x00 : 0xff;
        for (size_t n : {1, 7, 8, 9, 16, 17, 40}) {
            for (size_t shift = 0; shift < 8; shift++) {
                for (size_t odd = 0; odd <= n; odd++) {
                    Buffer b(n);
                    for (size_t j = 0; j < n; j++) b.at(shift)[j] = fill;
                    if (odd < n) b.at(shift)[odd] = bit ? 0x10 : 0xef;
                    EXPECT_EQ(keldoBitpos(b.at(shift), n, bit), naiveBitpos(b.at(shift), n, bit))
                        << "bit=" << bit << " n=" << n << " shift=" << shift << " odd=" << odd;
                }
            }
        }
    }
    // Looking for 0 in all ones finds the padding after the range.
    unsigned char ones[3] = {0xff, 0xff, 0xff};
    EXPECT_EQ(keldoBitpos(ones, 3, 0), 24);
    EXPECT_EQ(keldoBitpos(ones, 3, 1), 0);
    unsigned char zeros[3] = {0, 0, 0};
    EXPECT_EQ(keldoBitpos(zeros, 3, 1), -1);
}

TEST(BitopsKernels, FieldsRoundTripAcrossByteEdges) {
    std::mt19937_64 rng(11);
    for (uint64_t bits = 1; bits <= 64; bits++) {
        for (uint64_t offset = 0; offset < 17; offset++) {
            unsigned char buf[16] = {0};
            uint64_t v = rng();
            setUnsignedBitfield(buf, offset, bits, v);
            uint64_t mask = bits == 64 ? UINT64_MAX : (1ULL << bits) - 1;
            EXPECT_EQ(getUnsignedBitfield(buf, offset, bits), v & mask) << bits << "@" << offset;
            // No bit outside the field was touched.
            EXPECT_EQ(naivePopcount(buf, sizeof(buf)), (size_t)__builtin_popcountll(v & mask));
            int64_t s = getSignedBitfield(buf, offset, bits);
            bool negative = (v >> (bits - 1)) & 1;
            EXPECT_EQ(s < 0, negative) << bits << "@" << offset;
            EXPECT_EQ((uint64_t)s & mask, v & mask);
        }
    }
    // Offset 0 is the most significant bit of the first byte.
    unsigned char one[2] = {0, 0};
    setUnsignedBitfield(one, 7, 1, 1);
    EXPECT_EQ(one[0], 0x01);
    setUnsignedBitfield(one, 8, 4, 0xA);
    EXPECT_EQ(one[1], 0xA0);
}

TEST(BitopsKernels, UnsignedOverflowTable) {
    struct Case {
        uint64_t value;
        int64_t incr;
        uint64_t bits;
        int owtype;
        int result;
        uint64_t limit; // when result != 0 and the policy fills it
    };
    const Case cases[] = {
        {3, 0, 2, BFOVERFLOW_WRAP, 0, 0},
        {3, 1, 2, BFOVERFLOW_WRAP, 1, 0},
        {3, 1, 2, BFOVERFLOW_SAT, 1, 3},
        {3, 1, 2, BFOVERFLOW_FAIL, 1, 0},
        {0, -1, 2, BFOVERFLOW_WRAP, 1, 3},
        {0, -1, 2, BFOVERFLOW_SAT, -1, 0},
        {0, -1, 2, BFOVERFLOW_FAIL, -1, 0},
        {200, 0, 8, BFOVERFLOW_WRAP, 0, 0},
        // A SET value beyond the field: -1 as unsigned.
        {UINT64_MAX, 0, 8, BFOVERFLOW_WRAP, 1, 255},
        {UINT64_MAX, 0, 8, BFOVERFLOW_SAT, 1, 255},
        {0, INT64_MAX, 63, BFOVERFLOW_WRAP, 0, 0},
        {1, INT64_MAX, 63, BFOVERFLOW_SAT, 1, (uint64_t)INT64_MAX},
        {1, INT64_MIN, 63, BFOVERFLOW_SAT, -1, 0},
        {1, INT64_MIN, 63, BFOVERFLOW_WRAP, 1, (1ULL + (uint64_t)INT64_MIN) & (uint64_t)INT64_MAX},
    };
    for (const Case &k : cases) {
        uint64_t limit = 12345;
        int r = checkUnsignedBitfieldOverflow(k.value, k.incr, k.bits, k.owtype, &limit);
        EXPECT_EQ(r, k.result) << k.value << "+" << k.incr << " u" << k.bits << " ow" << k.owtype;
        if (r != 0 && k.owtype != BFOVERFLOW_FAIL) { EXPECT_EQ(limit, k.limit) << k.value << "+" << k.incr; }
        if (k.owtype == BFOVERFLOW_FAIL) { EXPECT_EQ(limit, 12345u); }
    }
}

TEST(BitopsKernels, SignedOverflowTable) {
    struct Case {
        int64_t value;
        int64_t incr;
        uint64_t bits;
        int owtype;
        int result;
        int64_t limit;
    };
    const Case cases[] = {
        {0, 200, 8, BFOVERFLOW_WRAP, 1, -56},
        {200, 0, 8, BFOVERFLOW_WRAP, 1, -56},
        {200, 0, 8, BFOVERFLOW_SAT, 1, 127},
        {200, 0, 8, BFOVERFLOW_FAIL, 1, 0},
        {-128, -1, 8, BFOVERFLOW_WRAP, 1, 127},
        {-128, -1, 8, BFOVERFLOW_SAT, -1, -128},
        {127, 0, 8, BFOVERFLOW_SAT, 0, 0},
        // Operands whose difference leaves 64 bits.
        {INT64_MIN, 0, 8, BFOVERFLOW_SAT, -1, -128},
        {INT64_MAX, 0, 8, BFOVERFLOW_SAT, 1, 127},
        {INT64_MAX, 1, 64, BFOVERFLOW_WRAP, 1, INT64_MIN},
        {INT64_MAX, 1, 64, BFOVERFLOW_SAT, 1, INT64_MAX},
        {INT64_MIN, -1, 64, BFOVERFLOW_SAT, -1, INT64_MIN},
        {INT64_MIN, INT64_MAX, 64, BFOVERFLOW_SAT, 0, 0},
        {-1, 1, 1, BFOVERFLOW_WRAP, 0, 0},
        {0, 1, 1, BFOVERFLOW_WRAP, 1, -1},
    };
    for (const Case &k : cases) {
        int64_t limit = 12345;
        int r = checkSignedBitfieldOverflow(k.value, k.incr, k.bits, k.owtype, &limit);
        EXPECT_EQ(r, k.result) << k.value << "+" << k.incr << " i" << k.bits << " ow" << k.owtype;
        if (r != 0 && k.owtype != BFOVERFLOW_FAIL) { EXPECT_EQ(limit, k.limit) << k.value << "+" << k.incr; }
    }
}

} // namespace
