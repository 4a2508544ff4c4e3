// The sorted-set skiplist: order, spans and ranks, score updates, the range
// walks and deletions, checked against a std::multimap model; and the score
// and member range parsers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "server/objects/dicttypes.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "types/zset/t_zset.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"

namespace {

using Model = std::multimap<double, std::string>;

std::string str(sds s) { return std::string(s, sdslen(s)); }

sds mk(const std::string &s) { return sdsnewlen(s.data(), s.size()); }

// A skiplist with the dict of a sorted set, built through the same steps as
// the type layer.
struct Zs {
    zskiplist *zsl = zslCreate();
    dict *d = dictCreate(&zsetMemberDictType, NULL);
    ~Zs() {
        dictRelease(d);
        zslFree(zsl);
    }
    void add(double score, const std::string &m) {
        sds ele = mk(m);
        zskiplistNode *n = zslInsert(zsl, score, ele);
        ASSERT_EQ(dictAdd(d, ele, &n->score), DICT_OK);
    }
    bool del(const std::string &m) {
        sds ele = mk(m);
        dictEntry *de = dictFind(d, ele);
        bool found = de != NULL;
        if (found) {
            double score = *(double *)dictGetVal(de);
            dictDelete(d, ele);
            EXPECT_EQ(zslDelete(zsl, score, ele, NULL), 1);
        }
        sdsfree(ele);
        return found;
    }
    void update(const std::string &m, double newscore) {
        sds ele = mk(m);
        dictEntry *de = dictFind(d, ele);
        ASSERT_NE(de, nullptr);
        zskiplistNode *n = zslUpdateScore(zsl, *(double *)dictGetVal(de), ele, newscore);
        de->v.val = &n->score;
        sdsfree(ele);
    }
};

// Model order: by score, then by member bytes.
void modelInsert(Model &m, double score, const std::string &member) {
    auto range = m.equal_range(score);
    auto pos = range.first;
    while (pos != range.second && pos->second < member) ++pos;
    m.emplace_hint(pos, score, member);
}

Model::iterator modelFind(Model &m, const std::string &member) {
    for (auto it = m.begin(); it != m.end(); ++it)
        if (it->second == member) return it;
    return m.end();
}

// Walks every level checking spans against level-0 positions, the backward
// links, the tail, the length and the level; then compares with the model.
void checkStructure(const Zs &z, const Model &m) {
    zskiplist *zsl = z.zsl;
    ASSERT_EQ(zsl->length, m.size());
    ASSERT_EQ(dictSize(z.d), m.size());
    ASSERT_GE(zsl->level, 1);
    std::map<const zskiplistNode *, unsigned long> rank;
    rank[zsl->header] = 0;
    unsigned long r = 0;
    const zskiplistNode *prev = nullptr;
    auto it = m.begin();
    for (zskiplistNode *x = zsl->header->level[0].forward; x; x = x->level[0].forward) {
        rank[x] = ++r;
        ASSERT_EQ(x->backward, prev) << "rank " << r;
        ASSERT_NE(it, m.end());
        ASSERT_EQ(x->score, it->first);
        ASSERT_EQ(str(x->ele), it->second);
        double *dv = (double *)dictFetchValue(z.d, x->ele);
        ASSERT_EQ(dv, &x->score);
        prev = x;
        ++it;
    }
    ASSERT_EQ(zsl->tail, prev);
    for (int i = 0; i < ZSKIPLIST_MAXLEVEL; i++) {
        for (const zskiplistNode *x = zsl->header;; x = x->level[i].forward) {
            const zskiplistNode *f = x->level[i].forward;
            if (i >= zsl->level) {
                ASSERT_EQ(zsl->header->level[i].forward, nullptr) << "level " << i;
                break;
            }
            unsigned long expect = f ? rank[f] - rank[x] : zsl->length - rank[x];
            ASSERT_EQ(x->level[i].span, expect) << "level " << i << " rank " << rank[x];
            if (!f) break;
        }
    }
    if (zsl->level > 1) { ASSERT_NE(zsl->header->level[zsl->level - 1].forward, nullptr); }
}

class SkiplistTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        // The levels nodes draw: the same in every run of a test, whatever
        // ran before it.
        seedRandom(1);
        keldotest::setObjectDefaults();
        createSharedObjects();
    }
};

TEST_F(SkiplistTest, OrderAndRanks) {
    Zs z;
    z.add(1, "b");
    z.add(1, "aa");
    z.add(1, "a");
    z.add(0, "z");
    std::vector<std::string> order;
    for (zskiplistNode *x = z.zsl->header->level[0].forward; x; x = x->level[0].forward)
        order.push_back(str(x->ele));
    EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "aa", "b"}));

    sds a = mk("a"), missing = mk("q");
    EXPECT_EQ(zslGetRank(z.zsl, 1, a), 2u);
    EXPECT_EQ(zslGetRank(z.zsl, 1, missing), 0u);
    EXPECT_EQ(zslGetRank(z.zsl, 2, a), 0u); // right member, wrong score
    sdsfree(a);
    sdsfree(missing);

    EXPECT_EQ(str(zslGetElementByRank(z.zsl, 1)->ele), "z");
    EXPECT_EQ(zslGetElementByRank(z.zsl, 4), z.zsl->tail);
    EXPECT_EQ(zslGetElementByRank(z.zsl, 5), nullptr);
}

// A member asked for under another score has no rank, wherever the walk
// stops: past the tail (a higher score), or on the member at a level above
// the bottom one, which depends on the levels the nodes drew.
TEST_F(SkiplistTest, MemberUnderAnotherScoreHasNoRank) {
    const std::vector<std::string> members = {"a", "b", "c", "d", "e"};
    for (int round = 0; round < 64; round++) {
        Zs z;
        for (const auto &m : members) z.add(1, m);
        for (size_t j = 0; j < members.size(); j++) {
            sds m = mk(members[j]);
            EXPECT_EQ(zslGetRank(z.zsl, 1, m), j + 1) << members[j];
            EXPECT_EQ(zslGetRank(z.zsl, 2, m), 0u) << members[j] << " round " << round;
            EXPECT_EQ(zslGetRank(z.zsl, 0, m), 0u) << members[j] << " round " << round;
            sdsfree(m);
        }
    }
}

TEST_F(SkiplistTest, UpdateToANeighboursScoreAppliesTheMemberOrder) {
    Zs z;
    Model m;
    for (auto &p : std::vector<std::pair<double, std::string>>{{1, "c"}, {2, "b"}, {3, "a"}}) {
        z.add(p.first, p.second);
        modelInsert(m, p.first, p.second);
    }
    // c moves to 2: equal to b's score, so it goes after b.
    z.update("c", 2);
    m.erase(modelFind(m, "c"));
    modelInsert(m, 2, "c");
    checkStructure(z, m);
    // a moves to 2 as well: before b.
    z.update("a", 2);
    m.erase(modelFind(m, "a"));
    modelInsert(m, 2, "a");
    checkStructure(z, m);
    // In place: strictly between neighbours keeps the node.
    zskiplistNode *before = zslGetElementByRank(z.zsl, 2);
    ASSERT_EQ(str(before->ele), "b");
    z.update("c", 7);
    z.update("b", 5);
    EXPECT_EQ(zslGetElementByRank(z.zsl, 2), before);
}

TEST_F(SkiplistTest, DeleteByWholeRankRangeEmpties) {
    Zs z;
    for (int i = 0; i < 300; i++) z.add(i, "m" + std::to_string(i));
    EXPECT_EQ(zslDeleteRangeByRank(z.zsl, 1, z.zsl->length, z.d), 300u);
    EXPECT_EQ(z.zsl->length, 0u);
    EXPECT_EQ(z.zsl->level, 1);
    EXPECT_EQ(z.zsl->tail, nullptr);
    EXPECT_EQ(dictSize(z.d), 0u);
}

// Ranks are 64-bit: a rank past 2^32 is not cut down to a small one.
TEST_F(SkiplistTest, RanksAreNotTruncatedTo32Bits) {
    Zs z;
    Model m;
    for (int i = 0; i < 10; i++) {
        z.add(i, "m" + std::to_string(i));
        modelInsert(m, i, "m" + std::to_string(i));
    }
    const unsigned long big = (1UL << 32) + 1;
    EXPECT_EQ(zslDeleteRangeByRank(z.zsl, big, big + 3, z.d), 0u);
    EXPECT_EQ(zslGetElementByRank(z.zsl, big), nullptr);
    checkStructure(z, m);
}

// Random inserts, deletes and updates; after each round every query is
// compared with the model.
TEST_F(SkiplistTest, DifferentialAgainstMultimap) {
    std::mt19937 rng(12345);
    srandom(777);
    Zs z;
    Model m;
    auto member = [&](int i) { return std::string(1 + i % 3, (char)('a' + i % 7)) + std::to_string(i / 7); };
    auto randScore = [&]() { return (double)(rng() % 40) / 2; }; // many ties

    for (int round = 0; round < 60; round++) {
        for (int op = 0; op < 40; op++) {
            std::string mem = member((int)(rng() % 150));
            auto found = modelFind(m, mem);
            int kind = (int)(rng() % 4);
            if (found == m.end()) {
                double s = randScore();
                z.add(s, mem);
                modelInsert(m, s, mem);
            } else if (kind == 0) {
                ASSERT_TRUE(z.del(mem));
                m.erase(found);
            } else {
                double s = randScore();
                z.update(mem, s);
                m.erase(found);
                modelInsert(m, s, mem);
            }
        }
        ASSERT_NO_FATAL_FAILURE(checkStructure(z, m));

        // Ranks of every member, and element by rank.
        unsigned long r = 1;
        for (auto it = m.begin(); it != m.end(); ++it, ++r) {
            sds ele = mk(it->second);
            ASSERT_EQ(zslGetRank(z.zsl, it->first, ele), r);
            sdsfree(ele);
            ASSERT_EQ(str(zslGetElementByRank(z.zsl, r)->ele), it->second);
        }

        // Score ranges with every bound kind.
        for (int q = 0; q < 20; q++) {
            zrangespec range;
            range.min = randScore() - 0.5 * (rng() % 2);
            range.max = range.min + (double)(rng() % 10) / 2;
            range.minex = (int)(rng() % 2);
            range.maxex = (int)(rng() % 2);
            std::vector<std::string> expect;
            for (auto &p : m)
                if (zslValueGteMin(p.first, &range) && zslValueLteMax(p.first, &range))
                    expect.push_back(p.second);
            zskiplistNode *first = zslFirstInRange(z.zsl, &range), *last = zslLastInRange(z.zsl, &range);
            if (expect.empty()) {
                ASSERT_EQ(first, nullptr);
                ASSERT_EQ(last, nullptr);
                continue;
            }
            ASSERT_NE(first, nullptr);
            ASSERT_NE(last, nullptr);
            ASSERT_EQ(str(first->ele), expect.front());
            ASSERT_EQ(str(last->ele), expect.back());
        }

        // Member ranges over a set of equal scores only make sense when all
        // scores are equal; check them on the member order of one score.
        if (round % 10 == 9) {
            // Delete a score range, a lex-free rank range, and compare.
            zrangespec range = {5, 8, (int)(rng() % 2), (int)(rng() % 2)};
            unsigned long expect = 0;
            for (auto it = m.begin(); it != m.end();) {
                if (zslValueGteMin(it->first, &range) && zslValueLteMax(it->first, &range)) {
                    it = m.erase(it);
                    expect++;
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(zslDeleteRangeByScore(z.zsl, &range, z.d), expect);
            ASSERT_NO_FATAL_FAILURE(checkStructure(z, m));

            if (m.size() > 4) {
                unsigned long start = 2 + rng() % (m.size() - 3), end = start + rng() % 5;
                unsigned long removed = 0;
                auto it = m.begin();
                std::advance(it, start - 1);
                for (unsigned long k = start; k <= end && it != m.end(); k++, removed++) it = m.erase(it);
                ASSERT_EQ(zslDeleteRangeByRank(z.zsl, start, end, z.d), removed);
                ASSERT_NO_FATAL_FAILURE(checkStructure(z, m));
            }
        }
    }
}

// With one score for everybody the member order is the whole order, so the
// lex walks can be compared with the model too.
TEST_F(SkiplistTest, LexRangesAgainstModel) {
    std::mt19937 rng(99);
    Zs z;
    Model m;
    const char *words[] = {"", "a", "aa", "ab", "b", "ba", "c", "cc", "d", "minstring", "maxstring", "zz"};
    for (const char *w : words) {
        z.add(0, w);
        modelInsert(m, 0, w);
    }
    std::vector<std::string> bounds = {"-",  "+",   "[",  "(",   "[a",  "(a", "[b",
                                       "(b", "[bb", "(c", "[zz", "(zz", "[z"};
    for (const std::string &lo : bounds) {
        for (const std::string &hi : bounds) {
            robj *mino = createStringObject(lo.data(), lo.size());
            robj *maxo = createStringObject(hi.data(), hi.size());
            zlexrangespec range;
            ASSERT_EQ(zslParseLexRange(mino, maxo, &range), C_OK) << lo << " " << hi;
            std::vector<std::string> expect;
            for (auto &p : m) {
                sds v = mk(p.second);
                if (zslLexValueGteMin(v, &range) && zslLexValueLteMax(v, &range)) expect.push_back(p.second);
                sdsfree(v);
            }
            zskiplistNode *first = zslFirstInLexRange(z.zsl, &range),
                          *last = zslLastInLexRange(z.zsl, &range);
            if (expect.empty()) {
                EXPECT_EQ(first, nullptr) << lo << " " << hi;
                EXPECT_EQ(last, nullptr) << lo << " " << hi;
            } else {
                ASSERT_NE(first, nullptr) << lo << " " << hi;
                ASSERT_NE(last, nullptr) << lo << " " << hi;
                EXPECT_EQ(str(first->ele), expect.front());
                EXPECT_EQ(str(last->ele), expect.back());
            }
            zslFreeLexRange(&range);
            decrRefCount(mino);
            decrRefCount(maxo);
        }
    }
    // "-" to "+" holds everything; deleting it empties the list.
    robj *mino = createStringObject("-", 1), *maxo = createStringObject("+", 1);
    zlexrangespec all;
    ASSERT_EQ(zslParseLexRange(mino, maxo, &all), C_OK);
    EXPECT_EQ(zslDeleteRangeByLex(z.zsl, &all, z.d), m.size());
    EXPECT_EQ(z.zsl->length, 0u);
    zslFreeLexRange(&all);
    decrRefCount(mino);
    decrRefCount(maxo);
    (void)rng;
}

TEST_F(SkiplistTest, ScoreRangeParsing) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *min, *max;
        bool ok;
        double lo, hi;
        int minex, maxex;
    } cases[] = {
        {"1", "2", true, 1, 2, 0, 0},
        {"(1.5", "2", true, 1.5, 2, 1, 0},
        {"(5", "(5", true, 5, 5, 1, 1},
        {"-inf", "+inf", true, -inf, inf, 0, 0},
        {"-INFINITY", "inf", true, -inf, inf, 0, 0},
        {"(", "", true, 0, 0, 1, 0}, // a lone "(" and an empty text are 0
        {" 1", "0x10", true, 1, 16, 0, 0},
        {"1a", "2", false, 0, 0, 0, 0},
        {"1", "nan", false, 0, 0, 0, 0},
        {"(nan", "1", false, 0, 0, 0, 0},
        {"1", "((2", false, 0, 0, 0, 0},
        {"[1", "2", false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        robj *mino = createStringObject(c.min, strlen(c.min));
        robj *maxo = createStringObject(c.max, strlen(c.max));
        zrangespec range;
        int rc = zslParseRange(mino, maxo, &range);
        EXPECT_EQ(rc == C_OK, c.ok) << c.min << " " << c.max;
        if (rc == C_OK) {
            EXPECT_EQ(range.min, c.lo) << c.min;
            EXPECT_EQ(range.max, c.hi) << c.max;
            EXPECT_EQ(range.minex, c.minex) << c.min;
            EXPECT_EQ(range.maxex, c.maxex) << c.max;
        }
        decrRefCount(mino);
        decrRefCount(maxo);
    }
    // An integer-encoded bound is its value; a bound with a NUL inside is
    // not a number.
    robj *five = createStringObjectFromLongLong(5);
    robj *nul = createStringObject("1\0x", 3);
    zrangespec range;
    EXPECT_EQ(zslParseRange(five, five, &range), C_OK);
    EXPECT_EQ(range.min, 5);
    EXPECT_EQ(zslParseRange(five, nul, &range), C_ERR);
    decrRefCount(five);
    decrRefCount(nul);
}

TEST_F(SkiplistTest, LexRangeParsing) {
    struct Case {
        const char *min, *max;
        bool ok;
    } cases[] = {
        {"-", "+", true},  {"[a", "(b", true}, {"+", "-", true},   {"[", "(", true},
        {"a", "+", false}, {"", "+", false},   {"-", "+x", false}, {"-x", "+", false},
    };
    for (const Case &c : cases) {
        robj *mino = createStringObject(c.min, strlen(c.min));
        robj *maxo = createStringObject(c.max, strlen(c.max));
        zlexrangespec range;
        int rc = zslParseLexRange(mino, maxo, &range);
        EXPECT_EQ(rc == C_OK, c.ok) << c.min << " " << c.max;
        if (rc == C_OK) zslFreeLexRange(&range);
        decrRefCount(mino);
        decrRefCount(maxo);
    }
    robj *mino = createStringObject("-", 1), *maxo = createStringObject("+", 1);
    zlexrangespec range;
    ASSERT_EQ(zslParseLexRange(mino, maxo, &range), C_OK);
    EXPECT_EQ(range.min, shared.minstring);
    EXPECT_EQ(range.max, shared.maxstring);
    EXPECT_TRUE(range.minex && range.maxex);
    zslFreeLexRange(&range);
    // Integer-encoded bounds are refused for member ranges.
    robj *num = createStringObjectFromLongLong(7);
    EXPECT_EQ(zslParseLexRange(num, maxo, &range), C_ERR);
    EXPECT_EQ(zslParseLexRange(mino, num, &range), C_ERR);
    decrRefCount(num);
    decrRefCount(mino);
    decrRefCount(maxo);

    // Only the sentinel pointers sort outside: their text is an ordinary member.
    sds text = mk("minstring");
    EXPECT_GT(sdscmplex(text, shared.minstring), 0);
    EXPECT_LT(sdscmplex(text, shared.maxstring), 0);
    EXPECT_EQ(sdscmplex(shared.minstring, shared.minstring), 0);
    sdsfree(text);
}

} // namespace
