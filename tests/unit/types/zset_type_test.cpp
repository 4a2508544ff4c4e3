// The compact sorted-set encoding and the type layer: score storage, pair
// order, range walks over the ziplist, zsetAdd's flags, conversions both
// ways, rank, deep copy, payload validation and random picks; both encodings
// are driven through the same operations and must agree.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/sds.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/zset/t_zset.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// sdslen supplies the length, so a member with a zero byte inside comes through whole instead of
// being cut at the first one.
std::string str(sds s) { return std::string(s, sdslen(s)); }

struct Pair {
    std::string member;
    double score;
    // Scores compare exactly, without a tolerance: infinities match themselves, -0 matches 0, and
    // a NaN score would make a pair unequal even to itself.
    bool operator==(const Pair &o) const { return member == o.member && score == o.score; }
};

// The pairs of a sorted set in order, whatever its encoding.
std::vector<Pair> pairsOf(robj *z) {
    std::vector<Pair> out;
    if (z->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)z->ptr;
        // An empty ziplist has no entry at index 0, so eptr is NULL, the score lookup is skipped
        // and the loop body never runs. Otherwise each member entry is directly followed by its
        // score entry.
        unsigned char *eptr = ziplistIndex(zl, 0), *sptr = eptr ? ziplistNext(zl, eptr) : NULL;
        while (eptr) {
            // zzlGetObject builds a new sds, also for a member stored as an integer, so it has to
            // be freed once its text is copied.
            sds m = zzlGetObject(eptr);
            out.push_back({str(m), zzlGetScore(sptr)});
            sdsfree(m);
            // Moves both pointers one pair ahead, so eptr stays on members and sptr on scores.
            // Past the last pair eptr becomes NULL, which ends the loop.
            zzlNext(zl, &eptr, &sptr);
        }
    } else {
        zset *zs = (zset *)z->ptr;
        // The header node holds no element, so the walk starts at its successor. Level 0 links
        // every node in order; higher levels skip some.
        for (zskiplistNode *x = zs->zsl->header->level[0].forward; x; x = x->level[0].forward)
            out.push_back({str(x->ele), x->score});
    }
    return out;
}

// zsetAdd with a std::string member; returns the result, fills flags/score.
int add(robj *z, double score, const std::string &m, int in = ZADD_IN_NONE, int *out = nullptr,
        double *newscore = nullptr) {
    // Receives the result flags when the caller passes no out pointer, since zsetAdd is always
    // given a place to write them.
    int flags;
    sds ele = sdsnewlen(m.data(), m.size());
    int r = zsetAdd(z, score, ele, in, out ? out : &flags, newscore);
    // The caller still owns ele after zsetAdd, in both encodings. The tests read the members back
    // after this free, so the set must not depend on this buffer.
    sdsfree(ele);
    return r;
}

class ZsetTypeTest : public keldotest::RestoringTest {
protected:
    // The base SetUp runs first and the settings are changed after it. Both limits are pinned
    // because tests count on them: 128 pairs still fit the ziplist and the 129th does not, and a
    // member of 65 bytes is one too long.
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        createSharedObjects();
        server.zset_max_ziplist_entries = 128;
        server.zset_max_ziplist_value = 64;
    }
};

TEST_F(ZsetTypeTest, ScoresAreStoredAsShortestText) {
    robj *z = createZsetZiplistObject();
    add(z, 3.0, "three");
    add(z, 0.1, "tenth");
    add(z, kInf, "top");
    add(z, -kInf, "bottom");
    // Taken only after the last add, because an insertion may reallocate the ziplist and replace
    // z->ptr.
    unsigned char *zl = (unsigned char *)z->ptr;
    // Takes an entry index, not a pair index: pair i has its member at 2i and its score at 2i + 1,
    // so the odd indexes 1, 3, 5 and 7 are the four scores.
    auto entryText = [&](int index) {
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        // ziplistGet sets vstr for a string entry; for an integer entry it leaves vstr NULL and
        // fills vll. The "int:" prefix below makes the two storage forms distinguishable in the
        // expectations.
        EXPECT_TRUE(ziplistGet(ziplistIndex(zl, index), &vstr, &vlen, &vll));
        return vstr ? std::string((char *)vstr, vlen) : "int:" + std::to_string(vll);
    };
    // bottom -inf, tenth 0.1, three 3, top inf
    EXPECT_EQ(entryText(1), "-inf");
    // Seventeen significant digits are enough for any double to read back as the same value, so
    // 0.1 shows its rounding tail.
    EXPECT_EQ(entryText(3), "0.10000000000000001");
    // The whole number 3.0 is written as "3", which the ziplist then packs as an integer entry.
    EXPECT_EQ(entryText(5), "int:3");
    EXPECT_EQ(entryText(7), "inf");
    EXPECT_EQ(pairsOf(z),
              (std::vector<Pair>{{"bottom", -kInf}, {"tenth", 0.1}, {"three", 3}, {"top", kInf}}));
    decrRefCount(z);
}

TEST_F(ZsetTypeTest, PairsOrderByScoreThenMemberBytesInBothEncodings) {
    for (int enc : {OBJ_ENCODING_ZIPLIST, OBJ_ENCODING_SKIPLIST}) {
        robj *z = enc == OBJ_ENCODING_ZIPLIST ? createZsetZiplistObject() : createZsetObject();
        add(z, 1, "b");
        add(z, 1, "a");
        add(z, 0, "c");
        // 123 is an integer entry in the ziplist; it still sorts as text.
        add(z, 5, "13");
        add(z, 5, "123");
        // As numbers 13 would precede 123. As bytes they first differ at the second character,
        // where '2' is less than '3', so "123" comes first.
        EXPECT_EQ(pairsOf(z), (std::vector<Pair>{{"c", 0}, {"a", 1}, {"b", 1}, {"123", 5}, {"13", 5}}))
            << "encoding " << enc;
        decrRefCount(z);
    }
}

TEST_F(ZsetTypeTest, CompactRangeWalksAndDeletes) {
    robj *z = createZsetZiplistObject();
    for (int i = 1; i <= 10; i++) add(z, i, "m" + std::to_string(i));
    unsigned char *zl = (unsigned char *)z->ptr;

    // The fields are min, max, then flags that exclude min and max. So mid is 3 < score <= 5,
    // which leaves out m3 and selects m4 and m5.
    zrangespec above = {11, 20, 0, 0}, below = {-5, 0.5, 0, 0}, mid = {3, 5, 1, 0};
    EXPECT_EQ(zzlFirstInRange(zl, &above), nullptr);
    EXPECT_EQ(zzlLastInRange(zl, &below), nullptr);
    sds first = zzlGetObject(zzlFirstInRange(zl, &mid)), last = zzlGetObject(zzlLastInRange(zl, &mid));
    EXPECT_EQ(str(first), "m4");
    EXPECT_EQ(str(last), "m5");
    sdsfree(first);
    sdsfree(last);

    unsigned long deleted = 0;
    // Deletion may move the ziplist, so the returned pointer must replace z->ptr. From here on zl
    // is stale and the code reads z->ptr afresh each time.
    z->ptr = zzlDeleteRangeByScore((unsigned char *)z->ptr, &mid, &deleted);
    EXPECT_EQ(deleted, 2u);
    EXPECT_EQ(zzlLength((unsigned char *)z->ptr), 8u);

    // Ranks beyond 32 bits delete nothing instead of wrapping to small ones.
    z->ptr = zzlDeleteRangeByRank((unsigned char *)z->ptr, (1UL << 32) + 1, (1UL << 32) + 2, &deleted);
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(zzlLength((unsigned char *)z->ptr), 8u);

    // Ranks here start at 1 and both ends are included, so 1 to 8 covers all eight remaining
    // pairs.
    z->ptr = zzlDeleteRangeByRank((unsigned char *)z->ptr, 1, 8, &deleted);
    EXPECT_EQ(deleted, 8u);
    // An empty ziplist is a 10-byte header (two 4-byte fields and a 2-byte count) plus the
    // one-byte end marker.
    EXPECT_EQ(ziplistBlobLen((unsigned char *)z->ptr), 11u);
    decrRefCount(z);
}

TEST_F(ZsetTypeTest, AddFlags) {
    struct Case {
        const char *what;
        double current; // NAN: member absent
        // The score argument given to zsetAdd; with ZADD_IN_INCR it is the increment, not the
        // final score.
        double score;
        int in;
        // Zero only in the two cases that end in NaN; an add turned down by NX, XX, GT or LT still
        // returns 1.
        int ret;
        // Compared as a whole, so a stray extra flag fails the case as well. Zero means the member
        // was there and its score did not change.
        int out;
        double after; // NAN: member absent afterwards
    } cases[] = {
        {"add", NAN, 1, 0, 1, ZADD_OUT_ADDED, 1},
        {"same score", 5, 5, 0, 1, 0, 5},
        {"update", 5, 6, 0, 1, ZADD_OUT_UPDATED, 6},
        {"nx on existing", 5, 6, ZADD_IN_NX, 1, ZADD_OUT_NOP, 5},
        {"nx on missing", NAN, 6, ZADD_IN_NX, 1, ZADD_OUT_ADDED, 6},
        {"xx on missing", NAN, 6, ZADD_IN_XX, 1, ZADD_OUT_NOP, NAN},
        {"gt equal", 5, 5, ZADD_IN_GT, 1, ZADD_OUT_NOP, 5},
        {"gt greater", 5, 6, ZADD_IN_GT, 1, ZADD_OUT_UPDATED, 6},
        {"gt lower", 5, 4, ZADD_IN_GT, 1, ZADD_OUT_NOP, 5},
        {"lt lower", 5, 4, ZADD_IN_LT, 1, ZADD_OUT_UPDATED, 4},
        {"lt greater", 5, 6, ZADD_IN_LT, 1, ZADD_OUT_NOP, 5},
        {"gt on missing adds", NAN, 1, ZADD_IN_GT, 1, ZADD_OUT_ADDED, 1},
        {"incr", 2, 1, ZADD_IN_INCR, 1, ZADD_OUT_UPDATED, 3},
        {"incr missing", NAN, 5, ZADD_IN_INCR, 1, ZADD_OUT_ADDED, 5},
        // GT compares the incremented score: 2 + 1 = 3 > 2.
        {"gt incr", 2, 1, ZADD_IN_GT | ZADD_IN_INCR, 1, ZADD_OUT_UPDATED, 3},
        {"incr to nan", kInf, -kInf, ZADD_IN_INCR, 0, ZADD_OUT_NAN, kInf},
        {"nan score", 5, NAN, 0, 0, ZADD_OUT_NAN, 5},
    };
    for (int enc : {OBJ_ENCODING_ZIPLIST, OBJ_ENCODING_SKIPLIST}) {
        for (const Case &c : cases) {
            robj *z = enc == OBJ_ENCODING_ZIPLIST ? createZsetZiplistObject() : createZsetObject();
            // A second member keeps the set from being empty when "m" is absent, so the lookup has
            // to pass over a pair that does not match.
            add(z, -100, "other");
            // NAN marks absence and is never equal to itself, so it must be tested with isnan
            // rather than ==.
            if (!std::isnan(c.current)) add(z, c.current, "m");
            // Neither start value is an expected result: -1 shows whether the flags were written,
            // and -12345 shows whether newscore was left untouched.
            int out = -1;
            double newscore = -12345;
            EXPECT_EQ(add(z, c.score, "m", c.in, &out, &newscore), c.ret) << c.what << " enc " << enc;
            EXPECT_EQ(out, c.out) << c.what << " enc " << enc;
            if (c.out & (ZADD_OUT_ADDED | ZADD_OUT_UPDATED)) { EXPECT_EQ(newscore, c.after) << c.what; }
            // A refused or NaN add must not write newscore. The "same score" case carries none of
            // these flags, so newscore is not checked there.
            if (c.out & (ZADD_OUT_NOP | ZADD_OUT_NAN)) { EXPECT_EQ(newscore, -12345) << c.what; }
            double s;
            sds m = sdsnew("m");
            if (std::isnan(c.after)) {
                EXPECT_EQ(zsetScore(z, m, &s), C_ERR) << c.what;
            } else {
                // ASSERT rather than EXPECT, because s is uninitialized when the lookup fails and
                // the next line reads it.
                ASSERT_EQ(zsetScore(z, m, &s), C_OK) << c.what;
                EXPECT_EQ(s, c.after) << c.what << " enc " << enc;
            }
            sdsfree(m);
            // Two short members stay far below the limits, so a ziplist must not convert, and a
            // small skiplist must not turn back into a ziplist.
            EXPECT_EQ((int)z->encoding, enc) << c.what;
            decrRefCount(z);
        }
    }
}

TEST_F(ZsetTypeTest, ConvertsAtTheLimitsAndNotBackOnRemoval) {
    robj *z = createZsetZiplistObject();
    for (int i = 0; i < 128; i++) add(z, i, "m" + std::to_string(i));
    EXPECT_EQ(z->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    std::vector<Pair> before = pairsOf(z);
    // The 129th pair crosses the limit of 128. Its score of 200 is above the highest so far, 127,
    // so it belongs at the end of the expected list.
    add(z, 200, "m128");
    EXPECT_EQ(z->encoding, (unsigned)OBJ_ENCODING_SKIPLIST);
    before.push_back({"m128", 200});
    EXPECT_EQ(pairsOf(z), before);
    for (int i = 0; i < 100; i++) {
        sds m = sdscatprintf(sdsempty(), "m%d", i);
        EXPECT_EQ(zsetDel(z, m), 1);
        // A second delete of the same member finds nothing and returns 0.
        EXPECT_EQ(zsetDel(z, m), 0);
        sdsfree(m);
    }
    EXPECT_EQ(z->encoding, (unsigned)OBJ_ENCODING_SKIPLIST);
    // 129 pairs less the 100 deleted leaves m100 to m128.
    EXPECT_EQ(zsetLength(z), 29u);

    // Explicit conversion back keeps the pairs.
    std::vector<Pair> pairs = pairsOf(z);
    // The arguments are the longest member length and the total member length: all 29 remaining
    // names, m100 to m128, have 4 bytes.
    zsetConvertToZiplistIfNeeded(z, 4, 4 * 29);
    EXPECT_EQ(z->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    EXPECT_EQ(pairsOf(z), pairs);
    decrRefCount(z);

    // A member longer than the value limit converts a small set.
    z = createZsetZiplistObject();
    add(z, 1, "a");
    add(z, 2, std::string(65, 'x'));
    EXPECT_EQ(z->encoding, (unsigned)OBJ_ENCODING_SKIPLIST);
    // Two pairs are few enough, but the longest member, 65 bytes, is over the limit of 64, so the
    // call leaves the skiplist as it is.
    zsetConvertToZiplistIfNeeded(z, 65, 66);
    EXPECT_EQ(z->encoding, (unsigned)OBJ_ENCODING_SKIPLIST);
    decrRefCount(z);
}

TEST_F(ZsetTypeTest, RankAndDupAgreeAcrossEncodings) {
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(4);
    robj *zl = createZsetZiplistObject(), *sk = createZsetObject();
    for (int i = 0; i < 100; i++) {
        // With 20 scores and 60 members over 100 draws, many adds update an existing member and
        // many scores tie. At most 60 distinct members can arise, so zl stays under 128 pairs and
        // remains a ziplist.
        double s = (double)(rng() % 20);
        std::string m = std::to_string(rng() % 60); // integer-looking members
        add(zl, s, m);
        add(sk, s, m);
    }
    ASSERT_EQ(zl->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    ASSERT_EQ(pairsOf(zl), pairsOf(sk));
    std::vector<Pair> pairs = pairsOf(zl);
    long n = (long)pairs.size();
    for (long r = 0; r < n; r++) {
        sds m = sdsnewlen(pairs[r].member.data(), pairs[r].member.size());
        // Ranks returned here start at 0. The last argument reverses the order, so rank r from the
        // front is n - 1 - r from the back.
        EXPECT_EQ(zsetRank(zl, m, 0), r);
        EXPECT_EQ(zsetRank(sk, m, 0), r);
        EXPECT_EQ(zsetRank(zl, m, 1), n - 1 - r);
        EXPECT_EQ(zsetRank(sk, m, 1), n - 1 - r);
        sdsfree(m);
    }
    sds missing = sdsnew("missing");
    EXPECT_EQ(zsetRank(zl, missing, 0), -1);
    EXPECT_EQ(zsetRank(sk, missing, 1), -1);
    sdsfree(missing);

    for (robj *src : {zl, sk}) {
        robj *copy = zsetDup(src);
        EXPECT_EQ(copy->encoding, src->encoding);
        EXPECT_EQ(pairsOf(copy), pairs);
        // Adding to the copy must leave the source alone, which shows that the two share no
        // storage.
        add(copy, 1000, "only-in-copy");
        EXPECT_EQ(pairsOf(src), pairs);
        decrRefCount(copy);
    }
    decrRefCount(zl);
    decrRefCount(sk);
}

TEST_F(ZsetTypeTest, DeepValidationRefusesDuplicatesAndOddCounts) {
    // Builds a raw ziplist with no checks, so it can hold duplicates or a member without a score.
    // ziplistPush stores text that reads as an integer in integer form and may move the list,
    // hence the reassignment.
    auto build = [](const std::vector<std::string> &entries) {
        unsigned char *zl = ziplistNew();
        for (const std::string &e : entries)
            zl = ziplistPush(zl, (unsigned char *)e.data(), (unsigned)e.size(), ZIPLIST_TAIL);
        return zl;
    };
    struct Case {
        std::vector<std::string> entries;
        bool valid;
    } cases[] = {
        {{"a", "1", "b", "2"}, true},
        {{}, true},
        {{"a", "1", "a", "2"}, false},
        {{"a", "1", "b"}, false},
        // 12 as an integer entry and as text are the same member.
        {{"12", "1", "x", "2"}, true},
        {{"12", "1", "12", "2"}, false},
    };
    for (const Case &c : cases) {
        unsigned char *zl = build(c.entries);
        EXPECT_EQ(zsetZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 1), c.valid ? 1 : 0)
            << c.entries.size();
        // The shallow check looks at the header only.
        EXPECT_EQ(zsetZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 0), 1);
        // This is a bare ziplist with no object around it, so it is freed directly rather than
        // through decrRefCount.
        zfree(zl);
    }
}

// A score the readers would take as NaN (or as a number it is not) is
// refused; every text the writer stores is accepted.
TEST_F(ZsetTypeTest, DeepValidationReadsEveryScoreAsANumber) {
    struct Case {
        std::string score;
        bool valid;
    } cases[] = {
        {"nan", false},
        {"-nan", false},
        {"NaN", false},
        {"abc", false},
        {"", false},
        {"1.5x", false},
        {" 1", false},
        {"1e999", false},
        {std::string(200, '1'), false},
        {"inf", true},
        {"-inf", true},
        {"-0", true},
        {"2.5", true},
        {"17", true}, // an integer entry
        {"-1.2345678901234567e+300", true},
        {"4.9406564584124654e-324", true},
    };
    for (const Case &c : cases) {
        unsigned char *zl = ziplistNew();
        // The first pair scores lowest, so the pairs stand in order.
        for (const std::string &e : {std::string("a"), std::string("-inf"), std::string("b"), c.score})
            zl = ziplistPush(zl, (unsigned char *)e.data(), (unsigned)e.size(), ZIPLIST_TAIL);
        // When the tested score is itself "-inf" the two pairs tie, and they are still in order
        // because "a" sorts before "b".
        EXPECT_EQ(zsetZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 1), c.valid ? 1 : 0) << c.score;
        zfree(zl);
    }
    // Whatever d2string writes reads back.
    for (double d : {0.1, -3.0, 1e300, -kInf, 5e-324, 123456789.125}) {
        robj *z = createZsetZiplistObject();
        add(z, d, "m");
        unsigned char *zl = (unsigned char *)z->ptr;
        EXPECT_EQ(zsetZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 1), 1) << d;
        decrRefCount(z);
    }
}

// Deep validation takes the pairs in the order the set keeps them only: by
// score, equal scores by member bytes, integer entries as their decimal text.
TEST_F(ZsetTypeTest, DeepValidationRefusesPairsOutOfOrder) {
    // Equal scores fall back to bytes: "-1" precedes "-2" since '1' is less than '2', and "a"
    // precedes "ab" as its prefix. -0 and 0 count as equal, so there too the members decide. In
    // the last case only the final step, from 1 to 0.75, breaks the order, so checking the first
    // two pairs would not be enough.
    struct Case {
        std::vector<std::string> entries;
        bool valid;
    } cases[] = {
        {{"a", "1", "b", "2"}, true},
        {{"b", "1", "a", "2"}, true},
        {{"a", "2", "b", "1"}, false},
        {{"a", "1", "b", "1"}, true},
        {{"b", "1", "a", "1"}, false},
        {{"a", "1", "ab", "1"}, true},
        {{"ab", "1", "a", "1"}, false},
        {{"123", "5", "13", "5"}, true}, // integer entries, compared as text
        {{"13", "5", "123", "5"}, false},
        {{"-1", "5", "-2", "5"}, true},
        {{"x", "-inf", "y", "-5", "z", "inf"}, true},
        {{"x", "-inf", "y", "inf", "z", "-5"}, false},
        {{"a", "-0", "b", "0"}, true},
        {{"b", "0", "a", "-0"}, false},
        {{"a", "0.5", "b", "1", "c", "0.75"}, false},
    };
    for (const Case &c : cases) {
        unsigned char *zl = ziplistNew();
        std::string shown;
        for (const std::string &e : c.entries) {
            zl = ziplistPush(zl, (unsigned char *)e.data(), (unsigned)e.size(), ZIPLIST_TAIL);
            shown += e + " ";
        }
        EXPECT_EQ(zsetZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 1), c.valid ? 1 : 0) << shown;
        zfree(zl);
    }
}

TEST_F(ZsetTypeTest, RandomElementComesFromTheSet) {
    for (int enc : {OBJ_ENCODING_ZIPLIST, OBJ_ENCODING_SKIPLIST}) {
        robj *z = enc == OBJ_ENCODING_ZIPLIST ? createZsetZiplistObject() : createZsetObject();
        add(z, 1.5, "a");
        // Looks like an integer, so the ziplist holds it as one and a pick can return a number
        // instead of a string.
        add(z, 2, "17");
        add(z, 3, "c");
        std::vector<Pair> pairs = pairsOf(z);
        for (int i = 0; i < 50; i++) {
            ziplistEntry e;
            double score;
            zsetTypeRandomElement(z, zsetLength(z), &e, &score);
            // Turns either form of the picked entry into a new sds, so "17" compares as text and
            // must be freed on each round.
            sds m = zsetSdsFromZiplistEntry(&e);
            bool found = false;
            // Member and score must come from the same pair; a real member with another member's
            // score does not count. How evenly the picks are spread is not tested.
            for (const Pair &p : pairs) found |= (p.member == str(m) && p.score == score);
            EXPECT_TRUE(found) << str(m) << " " << score;
            sdsfree(m);
        }
        decrRefCount(z);
    }
}

} // namespace
