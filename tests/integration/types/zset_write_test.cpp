// Sorted-set write commands end to end: ZADD and its options, encodings and
// conversions, score formatting, ZINCRBY, ZREM and the range removals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Sends sorted-set write commands to a server and compares the replies as text: :3 is an integer,
// quotes mark a string, + a status, - an error and (nil) no value. Check takes a table of commands
// and expected replies, and its rows build on one another, so moving or dropping one changes what
// later rows must expect. Run sends a single command assembled in code, which Fill uses for larger
// sets. Tests reuse key names such as z and need them missing at the start, with the compact
// encoding's limits at 128 entries and 64 bytes.
class ZsetWriteTest : public keldotest::ConnectedServerTest {
protected:
    // Adds members m0..m(n-1) scored 0..n-1 to key.
    void Fill(const std::string &key, int n) {
        // All pairs go into one ZADD. Score and rank are both i, so m7 sits at rank 7 and range
        // results can be worked out by hand. n must be at least 1, since ZADD without a pair is an
        // error.
        std::vector<std::string> args = {"ZADD", key};
        for (int i = 0; i < n; i++) {
            args.push_back(std::to_string(i));
            args.push_back("m" + std::to_string(i));
        }
        // ZADD counts only new members, so this holds only if key has none of them yet.
        EXPECT_EQ(Run(args), ":" + std::to_string(n));
    }
};

TEST_F(ZsetWriteTest, AddOrderAndEncodings) {
    // c leads with score 0; a and b tie at 1 and sort by member bytes, although b was added first.
    Check({
        {{"ZADD", "z", "1", "b", "1", "a", "0", "c"}, ":3"},
        {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}, "[\"c\", \"0\", \"a\", \"1\", \"b\", \"1\"]"},
        {{"OBJECT", "ENCODING", "z"}, "\"ziplist\""},
        {{"TYPE", "z"}, "+zset"},
    });
    // 128 entries is the largest count that still stays compact; the next row that adds a member
    // crosses the limit.
    Fill("big", 128);
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "big"}), "\"ziplist\"");
    // The 129th member converts the set. Removing three leaves 126, under the limit again, yet the
    // skiplist stays. Adding m128 back makes 127 members, so ranks 0 to -3 cover 127 - 2 = 125 of
    // them and leave the two highest scores.
    Check({
        {{"ZADD", "big", "500", "m128"}, ":1"},
        {{"OBJECT", "ENCODING", "big"}, "\"skiplist\""},
        {{"ZREM", "big", "m0", "m1", "m128"}, ":3"},
        {{"OBJECT", "ENCODING", "big"}, "\"skiplist\""},
        {{"ZADD", "big", "500", "m128"}, ":1"},
        {{"ZREMRANGEBYRANK", "big", "0", "-3"}, ":125"},
        {{"ZCARD", "big"}, ":2"},
        // Removing never converts back.
        {{"OBJECT", "ENCODING", "big"}, "\"skiplist\""},
        {{"ZRANGE", "big", "0", "-1", "WITHSCORES"}, "[\"m127\", \"127\", \"m128\", \"500\"]"},
        // A first member longer than zset-max-ziplist-value starts a skiplist.
        {{"ZADD", "long", "1", std::string(65, 'x')}, ":1"},
        {{"OBJECT", "ENCODING", "long"}, "\"skiplist\""},
        {{"ZADD", "short", "1", std::string(64, 'x')}, ":1"},
        {{"OBJECT", "ENCODING", "short"}, "\"ziplist\""},
        {{"ZADD", "short", "2", std::string(65, 'y')}, ":1"},
        {{"OBJECT", "ENCODING", "short"}, "\"skiplist\""},
    });
}

// Members compare as bytes in both encodings, integer-looking ones too.
TEST_F(ZsetWriteTest, MembersOrderByBytesInBothEncodings) {
    // The first pass uses the compact encoding, the second a skiplist, because the limit is read
    // when the set is created. The closing DEL lets the second pass start without the key. The
    // limit stays at 0 after the loop, and the check on s relies on that.
    for (const char *entries : {"128", "0"}) {
        // -1 comes first by its score 0. The others tie at 1, and byte order gives 123, 13, 2,
        // where numeric order would put 2 first; hence rank 2 for 13.
        Check({
            {{"CONFIG", "SET", "zset-max-ziplist-entries", entries}, "+OK"},
            {{"DEL", "z"}, ":0"},
            {{"ZADD", "z", "1", "13", "1", "123", "1", "2", "0", "-1"}, ":4"},
            {{"ZRANGE", "z", "0", "-1"}, "[\"-1\", \"123\", \"13\", \"2\"]"},
            {{"ZRANK", "z", "13"}, ":2"},
            {{"ZSCORE", "z", "123"}, "\"1\""},
            {{"DEL", "z"}, ":1"},
        });
    }
    // With no compact entries allowed, new sets start as skiplists.
    Check({
        {{"ZADD", "s", "1", "a"}, ":1"},
        {{"OBJECT", "ENCODING", "s"}, "\"skiplist\""},
    });
}

TEST_F(ZsetWriteTest, ScoresPrintAsShortestExactText) {
    // Scores are doubles printed with up to 17 significant digits and no trailing zeros: 3.0
    // becomes 3, while 0.1 shows its nearest double, 0.10000000000000001. Adding 0.2 to that gives
    // 0.30000000000000004, so the increment works on the double and not on the decimal text.
    Check({
        {{"ZADD", "z", "0.1", "a", "3.0", "b", "-inf", "c", "+inf", "d", "1e300", "e", "-0.5", "f"}, ":6"},
        {{"ZSCORE", "z", "a"}, "\"0.10000000000000001\""},
        {{"ZSCORE", "z", "b"}, "\"3\""},
        {{"ZSCORE", "z", "c"}, "\"-inf\""},
        {{"ZSCORE", "z", "d"}, "\"inf\""},
        {{"ZSCORE", "z", "e"}, "\"1.0000000000000001e+300\""},
        {{"ZSCORE", "z", "f"}, "\"-0.5\""},
        {{"ZINCRBY", "z", "0.2", "a"}, "\"0.30000000000000004\""},
    });
}

// The rows before the first EXISTS must all fail without writing. In 1 a x b the first pair is
// valid, but the bad second score has to be found before a is stored, or the key would exist.
TEST_F(ZsetWriteTest, AddOptionsAndTheirErrors) {
    // Pairs are counted before option conflicts are looked at: NX XX with no pair gives this error
    // and not the incompatibility one.
    const std::string syntax = "-ERR syntax error";
    // Options are read only before the first score, so a trailing ch ch is taken as a pair with a
    // bad score. CH counts changed members as well as new ones. GT CH 5 a 1 new gives 2, as GT
    // does not stop additions; LT CH 6 a 4 a gives 1, as 6 > 5 is refused and 4 < 5 applies. For
    // str, the bad score is reported before the wrong type.
    Check({
        {{"ZADD", "z", "NX", "XX", "1", "m"}, "-ERR XX and NX options at the same time are not compatible"},
        {{"ZADD", "z", "GT", "LT", "1", "m"},
         "-ERR GT, LT, and/or NX options at the same time are not compatible"},
        {{"ZADD", "z", "NX", "GT", "1", "m"},
         "-ERR GT, LT, and/or NX options at the same time are not compatible"},
        {{"ZADD", "z", "lt", "nx", "1", "m"},
         "-ERR GT, LT, and/or NX options at the same time are not compatible"},
        {{"ZADD", "z", "INCR", "1", "a", "2", "b"},
         "-ERR INCR option supports a single increment-element pair"},
        {{"ZADD", "z", "1", "a", "2"}, syntax},
        {{"ZADD", "z", "NX", "XX"}, syntax},
        {{"ZADD", "z", "1", "a", "x", "b"}, "-ERR value is not a valid float"},
        {{"ZADD", "z", "nan", "a"}, "-ERR value is not a valid float"},
        {{"EXISTS", "z"}, ":0"},
        // XX on a missing key: nothing created.
        {{"ZADD", "z", "XX", "INCR", "1", "m"}, "(nil)"},
        {{"ZADD", "z", "XX", "1", "m"}, ":0"},
        {{"EXISTS", "z"}, ":0"},
        {{"ZADD", "z", "xx", "gt", "ch", "1", "m"}, ":0"},
        {{"ZADD", "z", "2", "a"}, ":1"},
        {{"ZADD", "z", "CH", "1", "a"}, ":1"},
        {{"ZADD", "z", "2", "a"}, ":0"},
        {{"ZADD", "z", "2", "a", "ch", "ch"}, "-ERR value is not a valid float"},
        {{"ZADD", "z", "CH", "2", "a"}, ":0"},
        {{"ZADD", "z", "GT", "1", "a"}, ":0"},
        {{"ZSCORE", "z", "a"}, "\"2\""},
        {{"ZADD", "z", "GT", "CH", "5", "a", "1", "new"}, ":2"},
        {{"ZADD", "z", "LT", "CH", "6", "a", "4", "a"}, ":1"},
        {{"ZADD", "z", "NX", "9", "a", "9", "b"}, ":1"},
        {{"ZADD", "z", "XX", "CH", "3", "a", "3", "c"}, ":1"},
        {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}, "[\"new\", \"1\", \"a\", \"3\", \"b\", \"9\"]"},
        // GT INCR compares the incremented score: 3 + 1 > 3, so it applies.
        {{"ZADD", "z", "GT", "INCR", "1", "a"}, "\"4\""},
        {{"ZADD", "z", "LT", "INCR", "1", "a"}, "(nil)"},
        {{"ZADD", "z", "NX", "INCR", "1", "a"}, "(nil)"},
        {{"ZADD", "z", "XX", "INCR", "1", "missing"}, "(nil)"},
        {{"ZADD", "z", "INCR", "-1", "a"}, "\"3\""},
        {{"ZSCORE", "z", "a"}, "\"3\""},
        {{"SET", "str", "v"}, "+OK"},
        {{"ZADD", "str", "1", "a"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZADD", "str", "x", "a"}, "-ERR value is not a valid float"},
    });
}

// A missing key or member counts as 0, so the first increment creates m with 5, and 5 - 2.5 leaves
// 2.5.
TEST_F(ZsetWriteTest, IncrBy) {
    // xx is read as the XX option, which leaves m without a partner and makes a syntax error; abc
    // is no option and fails as a score. Infinity minus infinity is not a number, so that
    // increment is refused and top keeps inf.
    Check({
        {{"ZINCRBY", "z", "5", "m"}, "\"5\""},
        {{"ZINCRBY", "z", "-2.5", "m"}, "\"2.5\""},
        {{"ZINCRBY", "z", "xx", "m"}, "-ERR syntax error"},
        {{"ZINCRBY", "z", "abc", "m"}, "-ERR value is not a valid float"},
        {{"ZADD", "z", "+inf", "top"}, ":1"},
        {{"ZINCRBY", "z", "-inf", "top"}, "-ERR resulting score is not a number (NaN)"},
        {{"ZSCORE", "z", "top"}, "\"inf\""},
        {{"ZINCRBY", "z", "1", "top"}, "\"inf\""},
    });
}

// A member named twice in one ZREM counts once, and removing the last member deletes the key,
// whichever command does it.
TEST_F(ZsetWriteTest, RemAndRangeRemovals) {
    // Ranks below the start are clamped, so -100 to 0 removes just a; a start past the end or
    // after the stop removes nothing. A parenthesis excludes the bound: (1.5 to 2 takes c but
    // spares b. Lexical bounds need [ or ( in front, or must be - or +, so a bare a is refused.
    Check({
        {{"ZREM", "missing", "a"}, ":0"},
        {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}, ":3"},
        {{"ZREM", "z", "x", "a", "a"}, ":1"},
        {{"ZREM", "z", "b", "c", "d"}, ":2"},
        {{"EXISTS", "z"}, ":0"},

        {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}, ":3"},
        {{"ZREMRANGEBYRANK", "z", "5", "2"}, ":0"},
        {{"ZREMRANGEBYRANK", "z", "3", "10"}, ":0"},
        {{"ZREMRANGEBYRANK", "z", "x", "1"}, "-ERR value is not an integer or out of range"},
        {{"ZREMRANGEBYRANK", "z", "-100", "0"}, ":1"},
        {{"ZRANGE", "z", "0", "-1"}, "[\"b\", \"c\"]"},
        {{"ZREMRANGEBYRANK", "z", "0", "-1"}, ":2"},
        {{"EXISTS", "z"}, ":0"},

        {{"ZADD", "z", "1", "a", "1.5", "b", "2", "c", "3", "d"}, ":4"},
        {{"ZREMRANGEBYSCORE", "z", "(1", "(1"}, ":0"},
        {{"ZREMRANGEBYSCORE", "z", "x", "1"}, "-ERR min or max is not a float"},
        {{"ZREMRANGEBYSCORE", "z", "(1.5", "2"}, ":1"},
        {{"ZREMRANGEBYSCORE", "z", "-inf", "(1.5"}, ":1"},
        {{"ZRANGE", "z", "0", "-1"}, "[\"b\", \"d\"]"},
        {{"ZREMRANGEBYLEX", "z", "a", "+"}, "-ERR min or max not valid string range item"},
        {{"ZREMRANGEBYLEX", "z", "-", "+"}, ":2"},
        {{"EXISTS", "z"}, ":0"},
        {{"ZREMRANGEBYSCORE", "z", "-inf", "+inf"}, ":0"},
        {{"ZREMRANGEBYLEX", "z", "[a", "(b"}, ":0"},
    });
}

// The same removals on a skiplist-encoded set.
TEST_F(ZsetWriteTest, RangeRemovalsOnSkiplist) {
    // 200 members exceed the 128-entry limit, which makes the set a skiplist from here on.
    Fill("z", 200);
    // The three removals take m190 to m199, then m11 to m20, then m0 to m9, ten each. That leaves
    // 200 - 30 = 170, starting with m10 and m21.
    Check({
        {{"OBJECT", "ENCODING", "z"}, "\"skiplist\""},
        {{"ZREMRANGEBYRANK", "z", "-10", "-1"}, ":10"},
        {{"ZREMRANGEBYSCORE", "z", "(10", "20"}, ":10"},
        {{"ZREMRANGEBYRANK", "z", "0", "9"}, ":10"},
        {{"ZCARD", "z"}, ":170"},
        {{"ZRANGE", "z", "0", "1"}, "[\"m10\", \"m21\"]"},
        {{"ZREMRANGEBYSCORE", "z", "-inf", "+inf"}, ":170"},
        {{"EXISTS", "z"}, ":0"},
    });
    // All members share score 0, because lexical ranges are only meaningful among equal scores.
    std::vector<std::string> args = {"ZADD", "lex"};
    for (int i = 0; i < 150; i++) {
        char m[16];
        // Zero padding makes byte order match numeric order; without it w10 would sort before w9.
        snprintf(m, sizeof(m), "w%03d", i);
        args.push_back("0");
        args.push_back(m);
    }
    EXPECT_EQ(Run(args), ":150");
    // The first range takes w010 to w019, as w020 is excluded, and the second only w149. Then 150
    // - 11 = 139 remain, and w020 follows w009 at rank 10.
    Check({
        {{"ZREMRANGEBYLEX", "lex", "[w010", "(w020"}, ":10"},
        {{"ZREMRANGEBYLEX", "lex", "(w148", "+"}, ":1"},
        {{"ZRANGE", "lex", "9", "10"}, "[\"w009\", \"w020\"]"},
        {{"ZCARD", "lex"}, ":139"},
    });
}

} // namespace

namespace {

// The generic key commands on sorted sets: COPY makes a deep copy in either
// encoding, UNLINK frees a large set in the background, RENAME and MEMORY
// USAGE see the value.
class ZsetKeyspaceTest : public keldotest::ConnectedServerTest {};

// Each copy is changed after COPY and the source counted again, so storage shared between the two
// would show up as a wrong count.
TEST_F(ZsetKeyspaceTest, CopyRenameUnlink) {
    std::vector<std::string> add = {"ZADD", "big"};
    for (int i = 0; i < 1000; i++) {
        add.push_back(std::to_string(i));
        add.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(Run(add), ":1000");
    // Removing m0 and m1 from big2 leaves 998 members and moves m999 from rank 999 to 997, while
    // big must still report 1000.
    Check({
        {{"ZADD", "small", "1", "a", "2", "b"}, ":2"},
        {{"COPY", "small", "small2"}, ":1"},
        {{"COPY", "big", "big2"}, ":1"},
        {{"OBJECT", "ENCODING", "small2"}, "\"ziplist\""},
        {{"OBJECT", "ENCODING", "big2"}, "\"skiplist\""},
        {{"ZADD", "small2", "3", "c"}, ":1"},
        {{"ZREM", "big2", "m0", "m1"}, ":2"},
        {{"ZCARD", "small"}, ":2"},
        {{"ZCARD", "big"}, ":1000"},
        {{"ZCARD", "big2"}, ":998"},
        {{"ZRANGE", "big2", "0", "0", "WITHSCORES"}, "[\"m2\", \"2\"]"},
        {{"ZRANK", "big2", "m999"}, ":997"},
        {{"RENAME", "big2", "moved"}, "+OK"},
        {{"ZSCORE", "moved", "m500"}, "\"500\""},
        {{"UNLINK", "big", "moved"}, ":2"},
        {{"EXISTS", "big", "moved"}, ":0"},
        {{"ZCARD", "small"}, ":2"},
    });
    // Only the integer marker is compared, since the byte count depends on the allocator and the
    // build.
    std::string usage = Run({"MEMORY", "USAGE", "small"});
    EXPECT_EQ(usage.substr(0, 1), ":") << usage;
}

} // namespace
