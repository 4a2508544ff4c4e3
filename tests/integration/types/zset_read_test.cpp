// Sorted-set reads, pops and random members end to end: ZCARD, ZSCORE,
// ZMSCORE, ZRANK, ZREVRANK, ZSCAN, ZPOPMIN, ZPOPMAX and ZRANDMEMBER.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Checks sorted-set lookups, scans, pops and random picks against a live server. Fixed replies are
// compared through tables whose rows run in order, so a pop changes what the following rows see.
// Scan pages and random picks have no fixed text, so those tests read the raw reply elements and
// check properties instead: pairing of member and score, number of elements, distinctness. To make
// that possible, the larger sets derive each member's name from its score. The tests reuse key
// names such as z and expect to start without the keys of earlier tests.
class ZsetReadTest : public keldotest::ConnectedServerTest {};

TEST_F(ZsetReadTest, PointReads) {
    for (const char *limit : {"128", "0"}) {
        SCOPED_TRACE(limit);
        // ZADD must report three new members in both rounds, so the previous round's set has to go
        // first.
        Run({"DEL", "z"});
        // ZMSCORE keeps one slot per requested member, with nil for an absent one, even when the
        // whole key is missing. ZRANK and ZREVRANK mirror each other: among three members, a is at
        // 0 and at 2.
        Check({
            {{"CONFIG", "SET", "zset-max-ziplist-entries", limit}, "+OK"},
            {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}, ":3"},
            {{"ZCARD", "z"}, ":3"},
            {{"ZCARD", "missing"}, ":0"},
            {{"ZSCORE", "z", "b"}, "\"2\""},
            {{"ZSCORE", "z", "x"}, "(nil)"},
            {{"ZSCORE", "missing", "x"}, "(nil)"},
            {{"ZMSCORE", "z", "a", "x", "c"}, "[\"1\", (nil), \"3\"]"},
            {{"ZMSCORE", "missing", "a", "b"}, "[(nil), (nil)]"},
            {{"ZRANK", "z", "a"}, ":0"},
            {{"ZRANK", "z", "c"}, ":2"},
            {{"ZREVRANK", "z", "a"}, ":2"},
            {{"ZREVRANK", "z", "c"}, ":0"},
            {{"ZRANK", "z", "x"}, "(nil)"},
            {{"ZRANK", "missing", "x"}, "(nil)"},
        });
    }
    // No sorted set is involved in these rows, so they need not run once per encoding. A key of
    // another type is an error here, unlike a missing key, which reads as nil or 0.
    Check({
        {{"SET", "s", "v"}, "+OK"},
        {{"ZCARD", "s"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZSCORE", "s", "a"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZMSCORE", "s", "a"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZRANK", "s", "a"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });
}

TEST_F(ZsetReadTest, Scan) {
    // The bad cursor is refused although z does not exist yet. The small set comes back whole in
    // one reply with cursor 0, in score order: ab at 0.5 precedes a at 1.
    Check({
        {{"ZSCAN", "missing", "0"}, "[\"0\", []]"},
        {{"ZSCAN", "z", "x"}, "-ERR invalid cursor"},
        {{"ZADD", "z", "1", "a", "2", "b", "0.5", "ab"}, ":3"},
        {{"ZSCAN", "z", "0"}, "[\"0\", [\"ab\", \"0.5\", \"a\", \"1\", \"b\", \"2\"]]"},
        {{"ZSCAN", "z", "0", "MATCH", "a*"}, "[\"0\", [\"ab\", \"0.5\", \"a\", \"1\"]]"},
        {{"SET", "s", "v"}, "+OK"},
        {{"ZSCAN", "s", "0"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });
    // A skiplist set is scanned through its dict until the cursor is 0.
    std::vector<std::string> add = {"ZADD", "big"};
    for (int i = 0; i < 300; i++) {
        add.push_back(std::to_string(i));
        add.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(Run(add), ":300");
    // A set, because a scan may return the same member more than once; repeats must not count
    // towards the 300.
    std::set<std::string> seen;
    std::string cursor = "0";
    // The bound keeps a cursor that never returns to 0 from hanging the test; running out of
    // rounds shows up in the cursor check after the loop.
    for (int rounds = 0; rounds < 1000; rounds++) {
        keldotest::ReplyPtr r = keldotest::CommandArgv(c_.get(), {"ZSCAN", "big", cursor, "COUNT", "50"});
        ASSERT_TRUE(r);
        // A scan reply is a pair: the next cursor, then a flat list of members and scores. The
        // assertion guards the element accesses below.
        ASSERT_EQ(r->elements, 2u);
        cursor = std::string(r->element[0]->str, r->element[0]->len);
        keldoReply *items = r->element[1];
        // The loop reads items two at a time, so an odd length would take it past the end.
        ASSERT_EQ(items->elements % 2, 0u);
        for (size_t i = 0; i < items->elements; i += 2) {
            std::string m(items->element[i]->str, items->element[i]->len);
            // Members were added as "m" plus their score, so m42 must arrive with 42; a mismatch
            // means the pairing has slipped.
            EXPECT_EQ("m" + std::string(items->element[i + 1]->str, items->element[i + 1]->len), m);
            seen.insert(m);
        }
        // Tested after the items are collected, since the reply that carries cursor 0 can still
        // hold members.
        if (cursor == "0") break;
    }
    EXPECT_EQ(cursor, "0");
    EXPECT_EQ(seen.size(), 300u);
}

TEST_F(ZsetReadTest, Pops) {
    // A count of 0 or below pops nothing, as the later ZPOPMIN still finds a. ZPOPMAX with 10 then
    // takes the two that remain, highest first, and the emptied key disappears.
    Check({
        {{"ZPOPMIN", "missing"}, "[]"},
        {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}, ":3"},
        {{"ZPOPMIN", "z", "0"}, "[]"},
        {{"ZPOPMIN", "z", "-1"}, "[]"},
        {{"ZPOPMIN", "z", "1", "2"}, "-ERR syntax error"},
        {{"ZPOPMIN", "z", "x"}, "-ERR value is not an integer or out of range"},
        {{"ZPOPMIN", "z"}, "[\"a\", \"1\"]"},
        {{"ZPOPMAX", "z", "10"}, "[\"c\", \"3\", \"b\", \"2\"]"},
        {{"EXISTS", "z"}, ":0"},
        {{"SET", "s", "v"}, "+OK"},
        {{"ZPOPMAX", "s"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });
    std::vector<std::string> add = {"ZADD", "big"};
    for (int i = 0; i < 200; i++) {
        add.push_back(std::to_string(i));
        add.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(Run(add), ":200");
    // Popping two from the top and one from the bottom of 200 leaves 197.
    Check({
        {{"ZPOPMAX", "big", "2"}, "[\"m199\", \"199\", \"m198\", \"198\"]"},
        {{"ZPOPMIN", "big", "1"}, "[\"m0\", \"0\"]"},
        {{"ZCARD", "big"}, ":197"},
        {{"OBJECT", "ENCODING", "big"}, "\"skiplist\""},
    });
}

TEST_F(ZsetReadTest, RandomMemberArgumentsAndShapes) {
    // With a single member even a random pick has one possible answer. A negative count allows
    // repeats, so -5 gives it five times; a positive one is capped at the set's size. The count is
    // checked before the key is found missing. With scores, 4611686018427387903 doubles to just
    // under the largest 64-bit value and passes, while one more overflows and is refused.
    Check({
        {{"ZRANDMEMBER", "missing"}, "(nil)"},
        {{"ZRANDMEMBER", "missing", "5"}, "[]"},
        {{"ZRANDMEMBER", "missing", "x"}, "-ERR value is not an integer or out of range"},
        {{"ZADD", "one", "7", "only"}, ":1"},
        {{"ZRANDMEMBER", "one"}, "\"only\""},
        {{"ZRANDMEMBER", "one", "0"}, "[]"},
        {{"ZRANDMEMBER", "one", "-5"}, "[\"only\", \"only\", \"only\", \"only\", \"only\"]"},
        {{"ZRANDMEMBER", "one", "-2", "WITHSCORES"}, "[\"only\", \"7\", \"only\", \"7\"]"},
        {{"ZRANDMEMBER", "one", "1", "foo"}, "-ERR syntax error"},
        {{"ZRANDMEMBER", "one", "1", "WITHSCORES", "x"}, "-ERR syntax error"},
        // Counts are bounded like SRANDMEMBER's: the most negative long is
        // refused (its magnitude does not fit), picks with repeats are
        // capped, and with scores the doubled reply length must fit.
        {{"ZRANDMEMBER", "one", "-9223372036854775808"},
         "-ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807"},
        {{"ZRANDMEMBER", "one", "-9223372036854775807"},
         "-ERR value is out of range, value must between -10000000 and 9223372036854775807"},
        {{"ZRANDMEMBER", "one", "-10000001"},
         "-ERR value is out of range, value must between -10000000 and 9223372036854775807"},
        {{"ZRANDMEMBER", "one", "-10000001", "WITHSCORES"},
         "-ERR value is out of range, value must between -10000000 and 4611686018427387903"},
        {{"ZRANDMEMBER", "missing", "-10000001"},
         "-ERR value is out of range, value must between -10000000 and 9223372036854775807"},
        {{"ZRANDMEMBER", "one", "4611686018427387904", "WITHSCORES"}, "-ERR value is out of range"},
        {{"ZRANDMEMBER", "one", "-4611686018427387904", "WITHSCORES"}, "-ERR value is out of range"},
        {{"ZRANDMEMBER", "one", "4611686018427387904"}, "[\"only\"]"},
        {{"ZRANDMEMBER", "one", "4611686018427387903", "withscores"}, "[\"only\", \"7\"]"},
        {{"SET", "s", "v"}, "+OK"},
        {{"ZRANDMEMBER", "s"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZRANDMEMBER", "s", "3"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });
}

// Every strategy (repeats, whole set, copy and trim, draw until distinct)
// in both encodings gives members of the set with their scores, distinct
// when the count is positive.
TEST_F(ZsetReadTest, RandomMemberStrategies) {
    // Ten members fit the compact encoding, 300 need a skiplist.
    for (int size : {10, 300}) {
        Run({"DEL", "z"});
        std::vector<std::string> add = {"ZADD", "z"};
        for (int i = 0; i < size; i++) {
            add.push_back(std::to_string(i));
            add.push_back(std::to_string(i)); // member i has score i
        }
        EXPECT_EQ(Run(add), ":" + std::to_string(size));
        // The counts sit around the set's size: for 10 members they are 1, 2, 5, 9, 10, 15, -3 and
        // -30.
        for (long count :
             {1L, 2L, (long)size / 2, (long)size - 1, (long)size, (long)size + 5, -3L, -(long)size * 3}) {
            SCOPED_TRACE(std::to_string(size) + " " + std::to_string(count));
            keldotest::ReplyPtr r =
                keldotest::CommandArgv(c_.get(), {"ZRANDMEMBER", "z", std::to_string(count), "WITHSCORES"});
            ASSERT_TRUE(r);
            // A positive count is capped at the set's size, a negative one is met exactly: for 10
            // members, 15 expects 10 and -30 expects 30.
            size_t expect = count < 0 ? (size_t)-count : (size_t)std::min<long>(count, size);
            // WITHSCORES adds a score after each member, doubling the length.
            ASSERT_EQ(r->elements, 2 * expect);
            std::set<std::string> members;
            for (size_t i = 0; i < r->elements; i += 2) {
                std::string m(r->element[i]->str, r->element[i]->len);
                std::string s(r->element[i + 1]->str, r->element[i + 1]->len);
                EXPECT_EQ(m, s);
                EXPECT_LT(std::stol(m), size);
                members.insert(m);
            }
            // Negative counts may repeat members, and -30 out of 10 has to, so distinctness is
            // required for positive counts alone.
            if (count > 0) { EXPECT_EQ(members.size(), expect); }
        }
    }
}

} // namespace
