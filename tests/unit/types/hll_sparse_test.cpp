// HyperLogLog internals: the opcodes a sparse update leaves, agreement of the
// sparse and dense forms, promotion, the cached cardinality, and hostile
// sparse data (short, long and truncated coverage, random bytes) that every
// walker must refuse without touching memory outside the value.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "types/hyperloglog.h"
#include "unit/keyspace_fixture.h"
#include "unit/types/bits_command_fixture.h"
#include "unit/server_fixture.h"

namespace {

// An object holding a sparse HyperLogLog header followed by these opcodes.
robj *sparseWith(const std::string &opcodes) {
    std::string s("HYLL\x01\0\0\0\0\0\0\0\0\0\0\x80", 16);
    s += opcodes;
    return createObject(OBJ_STRING, sdsnewlen(s.data(), s.size()));
}

std::string opcodes(robj *o) {
    sds s = (sds)o->ptr;
    return std::string(s + HLL_HDR_SIZE, sdslen(s) - HLL_HDR_SIZE);
}

class HllSparseTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        server.hll_sparse_max_bytes = 3000;
    }
};

TEST_F(HllSparseTest, NewValueIsOneXzero) {
    robj *o = createHLLObject();
    sds s = (sds)o->ptr;
    EXPECT_EQ(std::string(s, sdslen(s)), std::string("HYLL\x01\0\0\0\0\0\0\0\0\0\0\0\x7f\xff", 18));
    int invalid = 0;
    EXPECT_EQ(hllCount((hllhdr *)o->ptr, &invalid), 0u);
    EXPECT_EQ(invalid, 0);
    decrRefCount(o);
}

TEST_F(HllSparseTest, UpdatesSplitAndMergeRuns) {
    robj *o = createHLLObject();
    // In the middle of the XZERO: XZERO(1000), VAL(5,1), XZERO(15383).
    EXPECT_EQ(hllSparseSet(o, 1000, 5), 1);
    EXPECT_EQ(opcodes(o), std::string("\x43\xe7\x90\x7c\x16", 5));
    EXPECT_EQ(hllSparseSet(o, 1000, 5), 0);
    EXPECT_EQ(hllSparseSet(o, 1000, 3), 0);
    // The neighbour with the same value merges into VAL(5,2).
    EXPECT_EQ(hllSparseSet(o, 1001, 5), 1);
    EXPECT_EQ(opcodes(o), std::string("\x43\xe7\x91\x7c\x15", 5));
    // A short zero run before becomes ZERO: register 0 then 2.
    EXPECT_EQ(hllSparseSet(o, 1, 2), 1);
    EXPECT_EQ(opcodes(o).substr(0, 3), std::string("\x00\x84\x43", 3));
    // Raising a register inside a VAL run splits it.
    EXPECT_EQ(hllSparseSet(o, 1000, 7), 1);
    uint8_t max[HLL_REGISTERS] = {0};
    ASSERT_EQ(hllMerge(max, o), C_OK);
    EXPECT_EQ(max[1], 2);
    EXPECT_EQ(max[1000], 7);
    EXPECT_EQ(max[1001], 5);
    EXPECT_EQ(max[1002], 0);
    decrRefCount(o);
}

TEST_F(HllSparseTest, CountAboveSparseRangePromotes) {
    robj *o = createHLLObject();
    EXPECT_EQ(hllSparseSet(o, 5, 33), 1);
    EXPECT_EQ(((hllhdr *)o->ptr)->encoding, HLL_DENSE);
    EXPECT_EQ(sdslen((sds)o->ptr), (size_t)HLL_DENSE_SIZE);
    EXPECT_EQ(hllDenseGet(((hllhdr *)o->ptr)->registers, 5), 33);
    decrRefCount(o);
}

TEST_F(HllSparseTest, SparseAndDenseAgreeAndGrowthPromotes) {
    server.hll_sparse_max_bytes = 600;
    robj *o = createHLLObject();
    std::vector<uint8_t> dense(HLL_DENSE_REGISTERS_SIZE + 1, 0);
    bool promoted = false;
    for (int j = 0; j < 5000; j++) {
        std::string e = "element:" + std::to_string(j);
        long idx;
        int count = hllPatLen((const unsigned char *)e.data(), e.size(), &idx);
        ASSERT_GE(count, 1);
        ASSERT_LE(count, 51);
        hllDenseSet(dense.data(), idx, (uint8_t)count);
        ASSERT_NE(hllAdd(o, (const unsigned char *)e.data(), e.size()), -1);
        hllhdr *hdr = (hllhdr *)o->ptr;
        if (hdr->encoding == HLL_SPARSE) {
            EXPECT_LE(sdslen((sds)o->ptr), server.hll_sparse_max_bytes);
        } else if (!promoted) {
            promoted = true;
            EXPECT_GT(j, 50);
        }
        if (j % 500 == 0 || j == 4999) {
            uint8_t a[HLL_REGISTERS] = {0};
            ASSERT_EQ(hllMerge(a, o), C_OK);
            for (long r = 0; r < HLL_REGISTERS; r++) ASSERT_EQ(a[r], hllDenseGet(dense.data(), r)) << r;
        }
    }
    EXPECT_TRUE(promoted);
    uint64_t n = hllCount((hllhdr *)o->ptr, NULL);
    EXPECT_NEAR((double)n, 5000.0, 5000 * 0.05);
    decrRefCount(o);
}

TEST_F(HllSparseTest, InvalidCoverageIsReportedByEveryWalker) {
    struct Case {
        const char *what;
        std::string ops;
    };
    const std::vector<Case> cases = {
        {"no opcodes", ""},
        {"truncated xzero", std::string("\x7f", 1)},
        {"truncated xzero after others", std::string("\x7f\xfe\x40", 3)},
        {"short", std::string("\x7f\xfe", 2)},
        {"long", std::string("\x7f\xff\x00", 3)},
        {"val past the end", std::string("\x7f\xfe\x83", 3)},
        {"many xzeros", std::string(2000, '\x7f')},
    };
    for (const Case &k : cases) {
        robj *o = sparseWith(k.ops);
        std::string before = opcodes(o);
        int invalid = 0;
        hllCount((hllhdr *)o->ptr, &invalid);
        EXPECT_EQ(invalid, 1) << k.what;
        uint8_t max[HLL_REGISTERS] = {0};
        EXPECT_EQ(hllMerge(max, o), C_ERR) << k.what;
        EXPECT_EQ(hllSparseToDense(o), C_ERR) << k.what;
        EXPECT_EQ(opcodes(o), before) << k.what;
        EXPECT_EQ(((hllhdr *)o->ptr)->encoding, HLL_SPARSE) << k.what;
        // Raising a count above the sparse range needs the dense form.
        EXPECT_EQ(hllSparseSet(o, 16383, 40), -1) << k.what;
        decrRefCount(o);
    }
    // A walk that reaches no opcode covering the register fails.
    robj *o = sparseWith(std::string("\x7f\xfe", 2));
    EXPECT_EQ(hllSparseSet(o, 16383, 3), -1);
    decrRefCount(o);
    o = sparseWith(std::string("\x7f", 1));
    EXPECT_EQ(hllSparseSet(o, 3, 3), -1);
    decrRefCount(o);
}

TEST_F(HllSparseTest, RandomOpcodesNeverEscapeTheValue) {
    // Under the address sanitizer any read or write outside the value fails.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        size_t len = rng() % 64;
        std::string ops(len, '\0');
        for (auto &ch : ops) ch = (char)rng();
        robj *o = sparseWith(ops);
        int invalid = 0;
        hllCount((hllhdr *)o->ptr, &invalid);
        uint8_t max[HLL_REGISTERS] = {0};
        int merged = hllMerge(max, o);
        EXPECT_EQ(merged == C_ERR, invalid == 1) << round;
        for (int k = 0; k < 8; k++) {
            int r = hllSparseSet(o, (long)(rng() % HLL_REGISTERS), (uint8_t)(1 + rng() % 51));
            if (r == -1 || ((hllhdr *)o->ptr)->encoding != HLL_SPARSE) break;
        }
        hllSparseToDense(o);
        decrRefCount(o);
    }
}

// PFCOUNT's cache: a stale value is counted once and the cache written back
// (a change); a fresh one is read without counting.
class HllCacheTest : public keldotest::BitsCommandTest {};

TEST_F(HllCacheTest, PfcountRewritesAStaleCacheOnce) {
    Run({"PFADD", "h", "a", "b", "c"});
    std::string v = Bytes("h");
    ASSERT_GE(v.size(), 16u);
    EXPECT_EQ((uint8_t)v[15], 0x80);
    EXPECT_EQ(Run({"PFCOUNT", "h"}), ":3\r\n");
    EXPECT_EQ(dirty_, 1);
    v = Bytes("h");
    EXPECT_EQ(v.substr(8, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(Run({"PFCOUNT", "h"}), ":3\r\n");
    EXPECT_EQ(dirty_, 0);
    // A cache that claims another value is believed while it is fresh.
    robj *o = Lookup("h");
    ((uint8_t *)o->ptr)[8] = 42;
    EXPECT_EQ(Run({"PFCOUNT", "h"}), ":42\r\n");
    EXPECT_EQ(Run({"PFADD", "h", "a"}), ":0\r\n");
    EXPECT_EQ(Run({"PFCOUNT", "h"}), ":42\r\n");
    EXPECT_EQ(Run({"PFADD", "h", "d"}), ":1\r\n");
    EXPECT_EQ(Run({"PFCOUNT", "h"}), ":4\r\n");
}

TEST_F(HllCacheTest, PfaddOnCorruptDataKeepsEarlierChangesVisible) {
    // Coverage ends early: registers below 16000 can be raised, a register
    // past the covered ones finds corrupt data.
    std::string value("HYLL\x01\0\0\0\x07\0\0\0\0\0\0\0\x7e\x7f", 18);
    Run({"SET", "h", value});
    // Find an element for a covered register and one for an uncovered one.
    std::string low, high;
    for (int j = 0; low.empty() || high.empty(); j++) {
        std::string e = "e" + std::to_string(j);
        long idx;
        hllPatLen((const unsigned char *)e.data(), e.size(), &idx);
        if (idx < 16000 && low.empty()) low = e;
        if (idx >= 16256 && high.empty()) high = e;
    }
    events().clear();
    EXPECT_EQ(Run({"PFADD", "h", low, high}), "-INVALIDOBJ Corrupted HLL object detected\r\n");
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(events(), std::vector<std::string>({"pfadd:h"}));
    // The cached 7 is no longer claimed fresh.
    EXPECT_EQ((uint8_t)Bytes("h")[15] & 0x80, 0x80);
}

} // namespace
