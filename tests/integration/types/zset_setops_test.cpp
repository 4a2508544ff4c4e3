// ZUNION, ZINTER, ZDIFF and their STORE forms end to end: argument errors,
// weights and aggregates, repeated and missing inputs, stored encodings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Runs unions, intersections and differences of sorted sets on a server and compares the replies,
// first for refused arguments, then for computed scores, then for stored results. Within a test
// the rows share keys and run in order, so inputs are added before the operations that use them
// and a stored destination is inspected before the next row overwrites it. Results are listed by
// their final score, so weights can change the order as well as the numbers. Each test expects to
// start without the keys of the one before.
class ZsetSetOpsTest : public keldotest::ConnectedServerTest {};

TEST_F(ZsetSetOpsTest, ArgumentErrors) {
    const std::string syntax = "-ERR syntax error";
    // The key count must be at least 1 and no larger than the keys given, and WEIGHTS needs one
    // number per key. ZDIFF refuses weights and aggregates even when well formed, and the STORE
    // forms refuse WITHSCORES. In the ZINTERSTORE row the missing input already makes the result
    // empty, yet the wrong type of s is still reported and no destination is created.
    Check({
        {{"ZADD", "a", "1", "x"}, ":1"},
        {{"ZUNIONSTORE", "dst", "0", "a"}, "-ERR at least 1 input key is needed for zunionstore"},
        {{"ZINTER", "-1", "a"}, "-ERR at least 1 input key is needed for zinter"},
        {{"ZDIFF", "0", "a"}, "-ERR at least 1 input key is needed for zdiff"},
        {{"ZUNION", "x", "a"}, "-ERR value is not an integer or out of range"},
        {{"ZUNION", "3", "a", "b"}, syntax},
        {{"ZINTER", "2", "a", "b", "WEIGHTS", "1"}, syntax},
        {{"ZINTER", "2", "a", "b", "WEIGHTS", "1", "x"}, "-ERR weight value is not a float"},
        {{"ZDIFF", "2", "a", "b", "WEIGHTS", "1", "2"}, syntax},
        {{"ZDIFF", "2", "a", "b", "AGGREGATE", "MIN"}, syntax},
        {{"ZUNION", "2", "a", "b", "AGGREGATE", "AVG"}, syntax},
        {{"ZUNION", "2", "a", "b", "AGGREGATE"}, syntax},
        {{"ZUNIONSTORE", "d", "1", "a", "WITHSCORES"}, syntax},
        {{"ZUNION", "1", "a", "bogus"}, syntax},
        {{"SET", "s", "v"}, "+OK"},
        {{"ZUNION", "2", "a", "s"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZINTERSTORE", "dst", "2", "missing", "s"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"EXISTS", "dst"}, ":0"},
    });
}

TEST_F(ZsetSetOpsTest, WeightsAndAggregates) {
    // Weights multiply before the aggregate: with 2 and -1, y is 2*2 - 10 = -6 and z is 3*2 - 20 =
    // -14, so the order turns round. When AGGREGATE is repeated the last one wins, giving y the
    // sum 12 and not the maximum 10. ZDIFF keeps the scores of its first input and removes members
    // whatever their score elsewhere: c holds x at 0 and still takes out the x of a.
    Check({
        {{"ZADD", "a", "1", "x", "2", "y", "3", "z"}, ":3"},
        {{"ZADD", "b", "10", "y", "20", "z", "30", "w"}, ":3"},
        {{"ZUNION", "2", "a", "b", "WITHSCORES"},
         "[\"x\", \"1\", \"y\", \"12\", \"z\", \"23\", \"w\", \"30\"]"},
        {{"ZUNION", "2", "a", "b", "WEIGHTS", "2", "-1", "WITHSCORES"},
         "[\"w\", \"-30\", \"z\", \"-14\", \"y\", \"-6\", \"x\", \"2\"]"},
        {{"ZUNION", "2", "a", "b", "AGGREGATE", "MIN", "WITHSCORES"},
         "[\"x\", \"1\", \"y\", \"2\", \"z\", \"3\", \"w\", \"30\"]"},
        {{"ZUNION", "2", "a", "b", "aggregate", "max", "aggregate", "sum", "WITHSCORES"},
         "[\"x\", \"1\", \"y\", \"12\", \"z\", \"23\", \"w\", \"30\"]"},
        {{"ZINTER", "2", "a", "b", "WITHSCORES"}, "[\"y\", \"12\", \"z\", \"23\"]"},
        {{"ZINTER", "2", "a", "b", "AGGREGATE", "MAX"}, "[\"y\", \"z\"]"},
        {{"ZINTER", "2", "a", "b", "WEIGHTS", "0", "1", "AGGREGATE", "MIN", "WITHSCORES"},
         "[\"y\", \"0\", \"z\", \"0\"]"},
        {{"ZDIFF", "2", "b", "a", "WITHSCORES"}, "[\"w\", \"30\"]"},
        {{"ZDIFF", "1", "a"}, "[\"x\", \"y\", \"z\"]"},
        {{"ZADD", "c", "0", "x"}, ":1"},
        {{"ZDIFF", "3", "a", "b", "c"}, "[]"},
        {{"ZDIFF", "2", "a", "c", "WITHSCORES"}, "[\"y\", \"2\", \"z\", \"3\"]"},
        // An input listed twice counts twice.
        {{"ZINTER", "2", "a", "a", "WITHSCORES"}, "[\"x\", \"2\", \"y\", \"4\", \"z\", \"6\"]"},
        {{"ZUNION", "2", "a", "a", "WITHSCORES"}, "[\"x\", \"2\", \"y\", \"4\", \"z\", \"6\"]"},
        {{"ZDIFF", "2", "a", "a"}, "[]"},
        // Missing inputs are empty.
        {{"ZINTER", "2", "a", "missing"}, "[]"},
        {{"ZUNION", "2", "a", "missing"}, "[\"x\", \"y\", \"z\"]"},
        {{"ZDIFF", "2", "missing", "a"}, "[]"},
        {{"ZDIFF", "2", "a", "missing"}, "[\"x\", \"y\", \"z\"]"},
    });
}

// inf - inf aggregates to 0 rather than NaN; so does a weight of 0 on inf.
TEST_F(ZsetSetOpsTest, InfinitiesNeverMakeNaN) {
    // The stored form is read back as well, because a NaN compares false with every score and
    // could not be given a place in the set's order.
    Check({
        {{"ZADD", "p", "+inf", "x"}, ":1"},
        {{"ZADD", "q", "+inf", "x"}, ":1"},
        {{"ZUNION", "2", "p", "q", "WEIGHTS", "1", "-1", "WITHSCORES"}, "[\"x\", \"0\"]"},
        {{"ZINTER", "2", "p", "q", "WEIGHTS", "1", "-1", "WITHSCORES"}, "[\"x\", \"0\"]"},
        {{"ZUNION", "1", "p", "WEIGHTS", "0", "WITHSCORES"}, "[\"x\", \"0\"]"},
        {{"ZUNIONSTORE", "d", "2", "p", "q", "WEIGHTS", "1", "-1"}, ":1"},
        {{"ZSCORE", "d", "x"}, "\"0\""},
    });
}

TEST_F(ZsetSetOpsTest, StoreFormsAndEncodings) {
    std::vector<std::string> big = {"ZADD", "big"}, small = {"ZADD", "small"};
    // The small set is the first 100 members of the big one with equal scores, so their
    // intersection and difference have 100 members each.
    for (int i = 0; i < 200; i++) {
        big.push_back(std::to_string(i));
        big.push_back("m" + std::to_string(i));
        if (i < 100) {
            small.push_back(std::to_string(i));
            small.push_back("m" + std::to_string(i));
        }
    }
    EXPECT_EQ(Run(big), ":200");
    EXPECT_EQ(Run(small), ":100");
    // The intersection adds both scores, so m99 gets 99 + 99 = 198, while the difference leaves
    // m100 at 100. The union of small and long has only 101 members but still becomes a skiplist,
    // because one member is 65 bytes long. In the last rows small is both input and destination,
    // and the long member's score is 1 * 5 = 5.
    Check({
        {{"OBJECT", "ENCODING", "big"}, "\"skiplist\""},
        // 128 members or fewer, members of 64 bytes or fewer: compact.
        {{"ZINTERSTORE", "dst", "2", "big", "small"}, ":100"},
        {{"OBJECT", "ENCODING", "dst"}, "\"ziplist\""},
        {{"ZRANGE", "dst", "-1", "-1", "WITHSCORES"}, "[\"m99\", \"198\"]"},
        {{"ZDIFFSTORE", "dst", "2", "big", "small"}, ":100"},
        {{"OBJECT", "ENCODING", "dst"}, "\"ziplist\""},
        {{"ZRANGE", "dst", "0", "0", "WITHSCORES"}, "[\"m100\", \"100\"]"},
        {{"ZUNIONSTORE", "dst", "2", "big", "small"}, ":200"},
        {{"OBJECT", "ENCODING", "dst"}, "\"skiplist\""},
        {{"ZDIFFSTORE", "dst", "1", "small"}, ":100"},
        {{"ZADD", "long", "1", std::string(65, 'l')}, ":1"},
        {{"ZUNIONSTORE", "dst", "2", "small", "long"}, ":101"},
        {{"OBJECT", "ENCODING", "dst"}, "\"skiplist\""},
        // An empty result deletes the destination.
        {{"ZINTERSTORE", "dst", "2", "small", "long"}, ":0"},
        {{"EXISTS", "dst"}, ":0"},
        {{"ZINTERSTORE", "dst", "2", "small", "long"}, ":0"},
        {{"SET", "dst", "v"}, "+OK"},
        {{"ZDIFFSTORE", "dst", "2", "small", "small"}, ":0"},
        {{"EXISTS", "dst"}, ":0"},
        // A destination may be one of the inputs.
        {{"ZUNIONSTORE", "small", "2", "small", "long", "WEIGHTS", "1", "5"}, ":101"},
        {{"ZSCORE", "small", std::string(65, 'l')}, "\"5\""},
    });
}

} // namespace
