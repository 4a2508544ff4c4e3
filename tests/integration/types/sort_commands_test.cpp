// SORT end to end: numbers and their ties, ALPHA, windows, BY and GET
// patterns with "#" and "->field", the unsorted forms, STORE, and the
// sources of every type.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Exercises SORT against a running server by sending commands and comparing the printed replies.
// Each SortTest case is a table of commands and expected replies run in order, so a row relies on
// keys written by the rows before it. SortAofTest starts its own server with the append-only file
// on, stores several results, restarts and checks that replay rebuilds the same lists. Its
// connection has to be dropped and made again around the restart, and loading must finish before
// anything is read back.
class SortTest : public keldotest::ConnectedServerTest {};

// One element that does not convert fails the whole SORT: "abc", the out-of-range "1e400" and
// "nan" all give this reply.
const std::string kNotDouble = "-ERR One or more scores can't be converted into double";

// "1.0" and "1" are equal as numbers, so their bytes break the tie and "1" comes first. DESC
// reverses ties too, giving "1.0" before "1".
TEST_F(SortTest, NumbersTiesAndAlpha) {
    Check({
        {{"SORT", "missing"}, "[]"},
        {{"RPUSH", "l", "3", "1", "2"}, ":3"},
        {{"SORT", "l"}, "[\"1\", \"2\", \"3\"]"},
        {{"SORT", "l", "DESC"}, "[\"3\", \"2\", \"1\"]"},
        {{"RPUSH", "t", "1.0", "1", "0.5", "  2"}, ":4"},
        {{"SORT", "t"}, "[\"0.5\", \"1\", \"1.0\", \"  2\"]"},
        {{"SORT", "t", "desc"}, "[\"  2\", \"1.0\", \"1\", \"0.5\"]"},
        {{"RPUSH", "w", "10", "abc", "2"}, ":3"},
        {{"SORT", "w"}, kNotDouble},
        {{"SORT", "w", "ALPHA"}, "[\"10\", \"2\", \"abc\"]"},
        {{"SORT", "w", "ALPHA", "DESC"}, "[\"abc\", \"2\", \"10\"]"},
        {{"RPUSH", "big", "1", "1e400"}, ":2"},
        {{"SORT", "big"}, kNotDouble},
        {{"RPUSH", "nan", "nan"}, ":1"},
        {{"SORT", "nan"}, kNotDouble},
        {{"SORT", "l", "BOGUS"}, "-ERR syntax error"},
        {{"SORT", "l", "LIMIT", "1"}, "-ERR syntax error"},
        {{"SORT", "l", "LIMIT", "x", "1"}, "-ERR value is not an integer or out of range"},
        {{"SET", "s", "x"}, "+OK"},
        {{"SORT", "s"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });
}

// LIMIT takes an offset and a count. Offset -5 acts as 0 and count -1 means up to the end. Offset
// 1 with the largest 64-bit count would overflow if simply added, yet must still give two
// elements. With BY nosort, DESC walks the source backwards before the window applies: z becomes
// c, b, a and LIMIT 1 1 picks b.
TEST_F(SortTest, Windows) {
    Check({
        {{"RPUSH", "l", "3", "1", "2"}, ":3"},
        {{"SORT", "l", "LIMIT", "5", "10"}, "[]"},
        {{"SORT", "l", "LIMIT", "-5", "2"}, "[\"1\", \"2\"]"},
        {{"SORT", "l", "LIMIT", "1", "-1"}, "[\"2\", \"3\"]"},
        {{"SORT", "l", "LIMIT", "1", "9223372036854775807"}, "[\"2\", \"3\"]"},
        {{"SORT", "l", "LIMIT", "9223372036854775807", "9223372036854775807"}, "[]"},
        {{"SORT", "l", "LIMIT", "0", "0"}, "[]"},
        {{"SORT", "l", "BY", "nosort"}, "[\"3\", \"1\", \"2\"]"},
        {{"SORT", "l", "BY", "nosort", "DESC"}, "[\"2\", \"1\", \"3\"]"},
        {{"SORT", "l", "BY", "nosort", "LIMIT", "0", "2", "DESC"}, "[\"2\", \"1\"]"},
        {{"SORT", "l", "BY", "nosort", "LIMIT", "1", "5"}, "[\"1\", \"2\"]"},
        {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}, ":3"},
        {{"SORT", "z", "BY", "nosort"}, "[\"a\", \"b\", \"c\"]"},
        {{"SORT", "z", "BY", "nosort", "DESC", "LIMIT", "1", "1"}, "[\"b\"]"},
        {{"SORT", "z", "BY", "nosort", "LIMIT", "2", "5"}, "[\"c\"]"},
        {{"SORT", "z", "ALPHA", "DESC"}, "[\"c\", \"b\", \"a\"]"},
        {{"OBJECT", "ENCODING", "z"}, "\"skiplist\""},
    });
}

// c has no w_c, so it weighs 0 and precedes b (1) and a (2); under ALPHA the missing weight also
// sorts first. Each GET adds one item per element, nil where the key, the field or the star is
// absent.
TEST_F(SortTest, ByAndGetPatterns) {
    Check({
        {{"RPUSH", "l", "a", "b", "c"}, ":3"},
        {{"MSET", "w_a", "2", "w_b", "1", "v_a", "A", "v_c", "C"}, "+OK"},
        {{"SORT", "l", "BY", "w_*"}, "[\"c\", \"b\", \"a\"]"},
        {{"SORT", "l", "BY", "w_*", "ALPHA"}, "[\"c\", \"b\", \"a\"]"},
        {{"SORT", "l", "BY", "w_*", "GET", "#", "GET", "v_*"}, "[\"c\", \"C\", \"b\", (nil), \"a\", \"A\"]"},
        {{"SORT", "l", "BY", "w_*", "LIMIT", "0", "1", "GET", "v_*"}, "[\"C\"]"},
        {{"SORT", "l", "ALPHA", "GET", "nostar"}, "[(nil), (nil), (nil)]"},
        {{"HSET", "h_a", "f", "3"}, ":1"},
        {{"HSET", "h_b", "f", "1"}, ":1"},
        {{"HSET", "h_c", "f", "2"}, ":1"},
        {{"SORT", "l", "BY", "h_*->f"}, "[\"b\", \"c\", \"a\"]"},
        {{"SORT", "l", "BY", "h_*->f", "GET", "h_*->f", "GET", "h_*->g"},
         "[\"1\", (nil), \"2\", (nil), \"3\", (nil)]"},
        // A pattern ending in "->" names plain keys.
        {{"SET", "x_a->", "5"}, "+OK"},
        {{"SORT", "l", "ALPHA", "GET", "x_*->"}, "[\"5\", (nil), (nil)]"},
        // A field of a key that is no hash finds nothing: all score 0.
        {{"SORT", "l", "BY", "w_*->f"}, "[\"a\", \"b\", \"c\"]"},
    });
}

// STORE replies with the list length and replaces what the key held. A nil from GET is stored as
// an empty string, and an empty result deletes the destination, here a string with an expiry.
TEST_F(SortTest, StoreAndSources) {
    Check({
        {{"RPUSH", "l", "3", "1", "2"}, ":3"},
        {{"SORT", "l", "STORE", "dst"}, ":3"},
        {{"LRANGE", "dst", "0", "-1"}, "[\"1\", \"2\", \"3\"]"},
        {{"SORT", "l", "GET", "missing_*", "STORE", "dst"}, ":3"},
        {{"LRANGE", "dst", "0", "-1"}, "[\"\", \"\", \"\"]"},
        {{"SET", "other", "x", "EX", "100"}, "+OK"},
        {{"SORT", "missing", "STORE", "other"}, ":0"},
        {{"EXISTS", "other"}, ":0"},
        {{"SADD", "s", "5", "3", "4"}, ":3"},
        {{"SORT", "s"}, "[\"3\", \"4\", \"5\"]"},
        // A set's own order is replaced by ALPHA when stored.
        {{"SADD", "words", "b", "c", "a"}, ":3"},
        {{"SORT", "words", "BY", "nosort", "STORE", "dst"}, ":3"},
        {{"LRANGE", "dst", "0", "-1"}, "[\"a\", \"b\", \"c\"]"},
        {{"ZADD", "z", "3", "x", "1", "y"}, ":2"},
        {{"SORT", "z", "ALPHA"}, "[\"x\", \"y\"]"},
    });
}

// Stored results come back from the append-only file at start-up: SORT ...
// STORE is written as received, so replaying it must build the same list,
// also from a set whose internal order changes with every process.
class SortAofTest : public keldotest::ServerTest {
protected:
    std::string Run(const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    // Start-up answers -LOADING while the file is read: waits, bounded.
    void WaitLoaded() { EXPECT_TRUE(keldotest::WaitLoaded(c_.get())); }
    // Empty until the test calls Connect, so Run and WaitLoaded may be used only after that.
    keldotest::ContextPtr c_;
};

TEST_F(SortAofTest, StoredResultsReplayTheSame) {
    // Syncing on every write keeps the file level with the replies, so the restart replays the
    // commands sent here.
    ASSERT_TRUE(StartServer({"appendonly yes", "appendfsync always"}));
    c_ = Connect();
    ASSERT_TRUE(c_);
    std::vector<std::string> sadd = {"SADD", "s"};
    // The letter prefix makes the members non-numeric, so without ALPHA they can be sorted only by
    // an outside weight, as in d5.
    for (int i = 0; i < 40; i++) sadd.push_back("m" + std::to_string(i));
    ASSERT_EQ(Run(sadd), ":40");
    ASSERT_EQ(Run({"RPUSH", "l", "3", "1", "2"}), ":3");
    // w_m2 and w_m3 are equal, so d4 meets a tie between present weights as well as among absent
    // ones.
    ASSERT_EQ(Run({"MSET", "w_m1", "b", "w_m2", "a", "w_m3", "a", "v_m1", "x"}), "+OK");
    ASSERT_EQ(Run({"ZADD", "z", "1", "a", "2", "b", "3", "c"}), ":3");
    // Exists so that storing an empty result has a key to delete.
    ASSERT_EQ(Run({"SET", "gone", "x"}), "+OK");
    const std::vector<std::vector<std::string>> sorts = {
        {"SORT", "l", "STORE", "d1"},
        {"SORT", "s", "BY", "nosort", "STORE", "d2"},
        // Every by-value missing or equal: the ties decide the order.
        {"SORT", "s", "BY", "nokey_*", "ALPHA", "STORE", "d3"},
        {"SORT", "s", "BY", "w_*", "ALPHA", "DESC", "LIMIT", "0", "10", "STORE", "d4"},
        {"SORT", "s", "BY", "nokey_*", "GET", "#", "GET", "v_*", "STORE", "d5"},
        {"SORT", "z", "BY", "nosort", "DESC", "LIMIT", "1", "2", "STORE", "d6"},
        {"SORT", "missing", "STORE", "gone"},
    };
    std::vector<std::string> before;
    for (const auto &cmd : sorts) {
        std::string reply = Run(cmd);
        // rfind from position 0 tests only the start of the reply; an error would begin with "-".
        ASSERT_EQ(reply.rfind(":", 0), 0u) << reply;
    }
    for (const char *key : {"d1", "d2", "d3", "d4", "d5", "d6"})
        before.push_back(Run({"LRANGE", key, "0", "-1"}));
    EXPECT_EQ(before[0], "[\"1\", \"2\", \"3\"]");
    // Backwards, z is c, b, a; skipping one and taking two leaves b, a.
    EXPECT_EQ(before[5], "[\"b\", \"a\"]");
    EXPECT_EQ(before[2], before[1]); // all tied: the members' bytes decide
    EXPECT_EQ(Run({"EXISTS", "gone"}), ":0");

    c_.reset();
    ASSERT_TRUE(server().Restart());
    c_ = Connect();
    ASSERT_TRUE(c_);
    WaitLoaded();
    std::vector<std::string> after;
    for (const char *key : {"d1", "d2", "d3", "d4", "d5", "d6"})
        after.push_back(Run({"LRANGE", key, "0", "-1"}));
    // Compares all six lists, including d4 and d5, whose contents are not spelled out above.
    EXPECT_EQ(after, before);
    EXPECT_EQ(Run({"EXISTS", "gone"}), ":0");
}

} // namespace
