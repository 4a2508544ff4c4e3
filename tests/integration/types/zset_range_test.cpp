// Sorted-set range queries end to end: ZRANGE's option grammar and its
// errors, the fixed forms, LIMIT, reversed ranges, ZRANGESTORE's encodings
// and ZCOUNT/ZLEXCOUNT, each over both encodings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Sends sorted-set range commands to a server and compares the printed replies with expected text.
// MakeSet rebuilds one five-member set under a chosen entry limit, so the same table of queries
// can run against the compact and the skiplist encoding. The rows of a table run in order and
// share the server's keys: later rows read what earlier ones stored, so moving a row can change
// the replies after it. RangeStore builds its own keys and relies on finding neither the keys nor
// the changed entry limit of the tests before it.
class ZsetRangeTest : public keldotest::ConnectedServerTest {
protected:
    // z: a 1, b 2, c 3, d 4, e 5 in the encoding the limit gives.
    void MakeSet(const char *entries_limit) {
        // Without the delete, a second call would find the five members already there and ZADD
        // would not answer :5. The reply goes unchecked because it depends on whether the key
        // existed.
        Run({"DEL", "z"});
        // The limit has to be set before ZADD, since adding the members is what settles the
        // encoding; the last row proves the set got the intended one. Only the first character of
        // the limit is examined: "0" expects a skiplist, while "128" starts with '1' and expects a
        // ziplist. A new caller should therefore pass 0 or a limit of at least 5, the size of the
        // set.
        Check({
            {{"CONFIG", "SET", "zset-max-ziplist-entries", entries_limit}, "+OK"},
            {{"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e"}, ":5"},
            {{"OBJECT", "ENCODING", "z"}, entries_limit[0] == '0' ? "\"skiplist\"" : "\"ziplist\""},
        });
    }
};

TEST_F(ZsetRangeTest, OptionErrors) {
    // With z present as a sorted set, the rows that query it fail on their arguments and not on
    // the key.
    MakeSet("128");
    const std::string syntax = "-ERR syntax error";
    // An option is refused when repeated, when it clashes with another, or when the command's name
    // already implies it, as REV does for ZREVRANGE. Bounds are parsed by kind: integers for index
    // ranges, floats for scores, where "1a" fails on its trailing letter. A lex bound needs a
    // leading "[" or "(" unless it is exactly "-" or "+", so "+x" fails. The closing EXISTS shows
    // that neither refused ZRANGESTORE left a destination behind.
    Check({
        {{"ZRANGE", "z", "0", "-1", "LIMIT", "0", "5"},
         "-ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX"},
        {{"ZRANGE", "z", "[a", "[z", "BYLEX", "WITHSCORES"},
         "-ERR syntax error, WITHSCORES not supported in combination with BYLEX"},
        {{"ZRANGEBYLEX", "z", "-", "+", "WITHSCORES"},
         "-ERR syntax error, WITHSCORES not supported in combination with BYLEX"},
        {{"ZREVRANGE", "z", "0", "0", "REV"}, syntax},
        {{"ZRANGE", "z", "0", "1", "BYSCORE", "BYLEX"}, syntax},
        {{"ZRANGE", "z", "0", "1", "BYSCORE", "BYSCORE"}, syntax},
        {{"ZRANGE", "z", "0", "1", "REV", "REV"}, syntax},
        {{"ZRANGE", "z", "0", "1", "LIMIT", "0"}, syntax},
        {{"ZRANGE", "z", "0", "1", "bogus"}, syntax},
        {{"ZRANGEBYSCORE", "z", "0", "1", "BYSCORE"}, syntax},
        {{"ZRANGESTORE", "dst", "z", "0", "-1", "WITHSCORES"}, syntax},
        {{"ZRANGE", "z", "x", "1"}, "-ERR value is not an integer or out of range"},
        {{"ZRANGE", "z", "0", "1", "BYSCORE", "LIMIT", "x", "1"},
         "-ERR value is not an integer or out of range"},
        {{"ZRANGE", "z", "x", "1", "BYSCORE"}, "-ERR min or max is not a float"},
        {{"ZRANGEBYSCORE", "z", "1", "nan"}, "-ERR min or max is not a float"},
        {{"ZRANGEBYSCORE", "z", "1a", "2"}, "-ERR min or max is not a float"},
        {{"ZRANGE", "z", "a", "[b", "BYLEX"}, "-ERR min or max not valid string range item"},
        {{"ZRANGEBYLEX", "z", "-", "+x"}, "-ERR min or max not valid string range item"},
        {{"ZRANGEBYLEX", "z", "1", "+"}, "-ERR min or max not valid string range item"},
        {{"SET", "str", "v"}, "+OK"},
        {{"ZRANGE", "str", "0", "-1"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZRANGESTORE", "dst", "str", "0", "-1"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"EXISTS", "dst"}, ":0"},
    });
}

TEST_F(ZsetRangeTest, RangesInBothEncodings) {
    for (const char *limit : {"128", "0"}) {
        // Rebuilding z in each round gives both encodings the same five members to start from.
        MakeSet(limit);
        SCOPED_TRACE(limit);
        // Negative indexes count from the end, so -2 to -1 is d and e, and indexes past either end
        // are clamped. Reversed score and lex ranges take the higher bound first: 5 to 1 gives the
        // whole set, 1 to 5 nothing. LIMIT works on what the bounds let through: 2 to (4 matches b
        // and c, and offset 1 leaves c. A negative offset gives nothing, a negative count means no
        // limit. The member "zero" must be removed before the ZCOUNT rows, which expect five
        // members.
        Check({
            {{"ZRANGE", "missing", "0", "-1"}, "[]"},
            {{"ZRANGE", "z", "2", "1"}, "[]"},
            {{"ZRANGE", "z", "-2", "-1", "WITHSCORES"}, "[\"d\", \"4\", \"e\", \"5\"]"},
            {{"ZRANGE", "z", "-100", "1"}, "[\"a\", \"b\"]"},
            {{"ZRANGE", "z", "3", "100"}, "[\"d\", \"e\"]"},
            {{"ZRANGE", "z", "0", "-1", "LIMIT", "0", "-1"}, "[\"a\", \"b\", \"c\", \"d\", \"e\"]"},
            {{"ZRANGE", "z", "0", "1", "REV"}, "[\"e\", \"d\"]"},
            {{"ZREVRANGE", "z", "1", "2", "WITHSCORES"}, "[\"d\", \"4\", \"c\", \"3\"]"},
            {{"ZREVRANGE", "z", "4", "10"}, "[\"a\"]"},

            {{"ZRANGE", "z", "5", "1", "BYSCORE", "REV"}, "[\"e\", \"d\", \"c\", \"b\", \"a\"]"},
            {{"ZRANGE", "z", "1", "5", "BYSCORE", "REV"}, "[]"},
            {{"ZRANGE", "z", "(1", "3", "BYSCORE", "WITHSCORES"}, "[\"b\", \"2\", \"c\", \"3\"]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "-1", "10"}, "[]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "0", "-5"},
             "[\"a\", \"b\", \"c\", \"d\", \"e\"]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "0", "0"}, "[]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "1", "1"}, "[\"b\"]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "5", "1"}, "[]"},
            // The extreme offsets and counts neither wrap nor trap.
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "-9223372036854775808", "1"}, "[]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "3", "-9223372036854775808"}, "[\"d\", \"e\"]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "4", "9223372036854775807"}, "[\"e\"]"},
            {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", "9223372036854775807", "1"}, "[]"},
            {{"ZREVRANGEBYSCORE", "z", "+inf", "-inf", "LIMIT", "-9223372036854775808",
              "-9223372036854775808"},
             "[]"},
            {{"ZREVRANGEBYSCORE", "z", "+inf", "-inf", "LIMIT", "3", "-9223372036854775808"},
             "[\"b\", \"a\"]"},
            {{"ZRANGEBYLEX", "z", "-", "+", "LIMIT", "-9223372036854775808", "1"}, "[]"},
            {{"ZRANGEBYLEX", "z", "-", "+", "LIMIT", "3", "-9223372036854775808"}, "[\"d\", \"e\"]"},
            {{"ZREVRANGEBYLEX", "z", "+", "-", "LIMIT", "3", "-9223372036854775808"}, "[\"b\", \"a\"]"},
            {{"ZRANGESTORE", "dst", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "-9223372036854775808", "1"},
             ":0"},
            {{"ZRANGESTORE", "dst", "z", "-", "+", "BYLEX", "LIMIT", "4", "-9223372036854775808"}, ":1"},
            {{"ZRANGEBYSCORE", "z", "2", "(4", "WITHSCORES", "LIMIT", "1", "5"}, "[\"c\", \"3\"]"},
            {{"ZREVRANGEBYSCORE", "z", "+inf", "(3", "LIMIT", "1", "1"}, "[\"d\"]"},
            {{"ZREVRANGEBYSCORE", "z", "4", "2", "WITHSCORES"}, "[\"d\", \"4\", \"c\", \"3\", \"b\", \"2\"]"},
            {{"ZRANGEBYSCORE", "z", "(3", "(3"}, "[]"},
            {{"ZRANGEBYSCORE", "z", "3", "3"}, "[\"c\"]"},
            // A lone "(" is an exclusive 0.
            {{"ZADD", "z", "0", "zero"}, ":1"},
            {{"ZRANGEBYSCORE", "z", "(", "1"}, "[\"a\"]"},
            {{"ZRANGEBYSCORE", "z", "", "(1"}, "[\"zero\"]"},
            {{"ZREM", "z", "zero"}, ":1"},
            {{"ZCOUNT", "z", "(1", "1"}, ":0"},
            {{"ZCOUNT", "z", "-inf", "+inf"}, ":5"},
            {{"ZCOUNT", "z", "(1", "4"}, ":3"},
            {{"ZCOUNT", "z", "6", "7"}, ":0"},
            {{"ZCOUNT", "missing", "0", "1"}, ":0"},
            {{"ZCOUNT", "z", "a", "1"}, "-ERR min or max is not a float"},
        });
    }
}

// Member ranges over members of one score.
TEST_F(ZsetRangeTest, LexRangesInBothEncodings) {
    // The set is deleted and refilled after the limit changes, so each round is built under its
    // own limit.
    for (const char *limit : {"128", "0"}) {
        SCOPED_TRACE(limit);
        Run({"DEL", "lex"});
        // With every score 0 the order falls to the members' bytes, where "a" comes before its
        // extension "aa". From (a to [b the matches are aa and b, and offset 1 leaves b. ZLEXCOUNT
        // from (a to [c counts aa, b and c, hence 3. Asking from + to - without REV is an empty
        // range, not an error.
        Check({
            {{"CONFIG", "SET", "zset-max-ziplist-entries", limit}, "+OK"},
            {{"ZADD", "lex", "0", "a", "0", "aa", "0", "b", "0", "c", "0", "d"}, ":5"},
            {{"ZRANGEBYLEX", "lex", "-", "+"}, "[\"a\", \"aa\", \"b\", \"c\", \"d\"]"},
            {{"ZRANGEBYLEX", "lex", "[aa", "(c"}, "[\"aa\", \"b\"]"},
            {{"ZRANGEBYLEX", "lex", "(a", "[b", "LIMIT", "1", "5"}, "[\"b\"]"},
            {{"ZRANGEBYLEX", "lex", "[a", "(a"}, "[]"},
            {{"ZRANGEBYLEX", "lex", "+", "-"}, "[]"},
            {{"ZREVRANGEBYLEX", "lex", "+", "[c"}, "[\"d\", \"c\"]"},
            {{"ZREVRANGEBYLEX", "lex", "+", "-", "LIMIT", "1", "2"}, "[\"c\", \"b\"]"},
            {{"ZRANGE", "lex", "(b", "+", "BYLEX"}, "[\"c\", \"d\"]"},
            {{"ZRANGE", "lex", "[b", "-", "BYLEX", "REV"}, "[\"b\", \"aa\", \"a\"]"},
            {{"ZLEXCOUNT", "lex", "-", "+"}, ":5"},
            {{"ZLEXCOUNT", "lex", "(a", "[c"}, ":3"},
            {{"ZLEXCOUNT", "lex", "[e", "+"}, ":0"},
            {{"ZLEXCOUNT", "lex", "x", "+"}, "-ERR min or max not valid string range item"},
            {{"ZLEXCOUNT", "missing", "-", "+"}, ":0"},
        });
    }
}

TEST_F(ZsetRangeTest, RangeStore) {
    std::vector<std::string> add = {"ZADD", "src"};
    // Member m<i> has score i, so index, score and name agree and a stored range can be checked by
    // its end members.
    for (int i = 0; i < 200; i++) {
        add.push_back(std::to_string(i));
        add.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(Run(add), ":200");
    // The encodings expected here need an entry limit of at least 100 and below 150: 100 members
    // stay compact, 150 do not. Scores 10 to (160 are 10 through 159, which makes 150. The
    // reversed range from +inf down to 190 starts at m199; offset 1 with count 2 picks m198 and
    // m197, which then read back in ascending order. In the last rows the source is read before it
    // is replaced, so its 200 members shrink to the three selected.
    Check({
        {{"ZRANGESTORE", "dst", "src", "0", "-1"}, ":200"},
        {{"OBJECT", "ENCODING", "dst"}, "\"skiplist\""},
        {{"ZRANGESTORE", "dst", "src", "0", "99"}, ":100"},
        {{"OBJECT", "ENCODING", "dst"}, "\"ziplist\""},
        {{"ZRANGE", "dst", "-1", "-1", "WITHSCORES"}, "[\"m99\", \"99\"]"},
        // Score ranges start compact and convert while adding.
        {{"ZRANGESTORE", "dst", "src", "10", "(160", "BYSCORE"}, ":150"},
        {{"OBJECT", "ENCODING", "dst"}, "\"skiplist\""},
        {{"ZRANGESTORE", "dst", "src", "+inf", "190", "BYSCORE", "REV", "LIMIT", "1", "2"}, ":2"},
        {{"ZRANGE", "dst", "0", "-1", "WITHSCORES"}, "[\"m197\", \"197\", \"m198\", \"198\"]"},
        {{"OBJECT", "ENCODING", "dst"}, "\"ziplist\""},
        {{"ZADD", "lex", "0", "a", "0", "b", "0", "c"}, ":3"},
        {{"ZRANGESTORE", "dst", "lex", "(a", "+", "BYLEX"}, ":2"},
        {{"ZRANGE", "dst", "0", "-1"}, "[\"b\", \"c\"]"},
        // An empty result deletes the destination, whatever it held.
        {{"ZRANGESTORE", "dst", "src", "5", "1"}, ":0"},
        {{"EXISTS", "dst"}, ":0"},
        {{"SET", "dst", "string"}, "+OK"},
        {{"ZRANGESTORE", "dst", "missing", "0", "-1"}, ":0"},
        {{"EXISTS", "dst"}, ":0"},
        {{"SET", "dst", "string"}, "+OK"},
        {{"ZRANGESTORE", "dst", "lex", "0", "0"}, ":1"},
        {{"TYPE", "dst"}, "+zset"},
        // The source may be the destination.
        {{"ZRANGESTORE", "src", "src", "0", "2"}, ":3"},
        {{"ZRANGE", "src", "0", "-1"}, "[\"m0\", \"m1\", \"m2\"]"},
    });
}

} // namespace
