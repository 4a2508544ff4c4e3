// List commands end to end: pushes and ranges, pops with a count, LINSERT,
// LINDEX, LSET, LPOS options, LREM, LTRIM, LMOVE, type errors, the exact null
// forms, and a model check of many random operations on a list kept in small
// compressed nodes.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Runs the list commands against a live server and compares replies in text form: ":3" for an
// integer, "+OK" for a status, "-ERR ..." for an error, "(nil)" for a null and brackets for an
// array. Most tests pass a table of commands with their expected replies, and row order matters
// because later rows rely on the keys earlier rows left behind. Where the exact bytes matter, a
// raw connection is used instead. The last test applies random commands both to the server and to
// a deque, and stops at the first difference.
const std::string kWrongType = "-WRONGTYPE Operation against a key holding the wrong kind of value";

class ListCommandsTest : public keldotest::ConnectedServerTest {};

// A multiple push inserts its values one by one, so LPUSH a b c leaves c at the head. After RPUSHX
// the list is c b a z: RPOP 2 takes z then a, LPOP takes c, and LPOP 5 takes the remaining b,
// which removes the key. A count of 0 on an existing list answers an empty array, while a pop from
// a missing key answers null. The 20-digit value does not fit a signed 64-bit integer, so it must
// survive as text.
TEST_F(ListCommandsTest, PushesRangesAndPops) {
    Check({
        {{"LPUSH", "k", "a", "b", "c"}, ":3"},
        {{"LRANGE", "k", "0", "-1"}, "[\"c\", \"b\", \"a\"]"},
        {{"RPUSHX", "missing", "a"}, ":0"},
        {{"LPUSHX", "missing", "a"}, ":0"},
        {{"EXISTS", "missing"}, ":0"},
        {{"RPUSHX", "k", "z"}, ":4"},
        {{"LPOP", "k", "0"}, "[]"},
        {{"LLEN", "k"}, ":4"},
        {{"RPOP", "k", "2"}, "[\"z\", \"a\"]"},
        {{"LPOP", "k"}, "\"c\""},
        {{"LPOP", "k", "5"}, "[\"b\"]"},
        {{"EXISTS", "k"}, ":0"},
        {{"LPOP", "k"}, "(nil)"},
        {{"LLEN", "k"}, ":0"},
        {{"LPOP", "k", "1", "2"}, "-ERR wrong number of arguments for 'lpop' command"},
        {{"RPOP", "k", "-1"}, "-ERR value is out of range, must be positive"},
        {{"RPOP", "k", "x"}, "-ERR value is out of range, must be positive"},
        // Integer-encoded arguments are stored and read back as text.
        {{"RPUSH", "n", "42", "-7", "12345678901234567890"}, ":3"},
        {{"LRANGE", "n", "0", "-1"}, "[\"42\", \"-7\", \"12345678901234567890\"]"},
        {{"RPUSH", "r", "a", "b", "c"}, ":3"},
        {{"LRANGE", "r", "5", "2"}, "[]"},
        {{"LRANGE", "r", "10", "20"}, "[]"},
        {{"LRANGE", "r", "-100", "100"}, "[\"a\", \"b\", \"c\"]"},
        {{"LRANGE", "r", "-2", "-1"}, "[\"b\", \"c\"]"},
        {{"LRANGE", "r", "-9223372036854775808", "9223372036854775807"}, "[\"a\", \"b\", \"c\"]"},
        {{"LRANGE", "r", "0", "x"}, "-ERR value is not an integer or out of range"},
        {{"LRANGE", "missing", "0", "-1"}, "[]"},
    });
}

// The key m is never created, so each reply here is the one for a missing key.
TEST_F(ListCommandsTest, NullFormsAreExact) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Each $ number is the byte length of the argument after it and * is the argument count, so
    // changing a name or adding an option means changing these numbers too.
    ASSERT_TRUE(raw->Send("*3\r\n$4\r\nLPOP\r\n$1\r\nm\r\n$1\r\n2\r\n"));
    // With a count the reply would be an array, so its null is the null array.
    EXPECT_TRUE(raw->Expect("*-1\r\n"));
    ASSERT_TRUE(raw->Send("*2\r\n$4\r\nRPOP\r\n$1\r\nm\r\n"));
    // Without a count the reply would be one string, so its null is the null bulk string.
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
    ASSERT_TRUE(raw->Send("*3\r\n$6\r\nLINDEX\r\n$1\r\nm\r\n$1\r\n0\r\n"));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
    ASSERT_TRUE(raw->Send("*3\r\n$4\r\nLPOS\r\n$1\r\nm\r\n$1\r\na\r\n"));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
    ASSERT_TRUE(raw->Send("*5\r\n$4\r\nLPOS\r\n$1\r\nm\r\n$1\r\na\r\n$5\r\nCOUNT\r\n$1\r\n0\r\n"));
    // COUNT turns the LPOS reply into an array, and no match is then an empty array, not a null.
    EXPECT_TRUE(raw->Expect("*0\r\n"));
    ASSERT_TRUE(raw->Send("*5\r\n$5\r\nLMOVE\r\n$1\r\nm\r\n$1\r\nd\r\n$4\r\nLEFT\r\n$4\r\nLEFT\r\n"));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
}

// LINSERT answers the new length, -1 when the pivot is absent and 0 when the key is. After three
// inserts the list has six elements, so the valid indexes are 0 to 5 and -6 to -1; 6 and -7 are
// the first ones outside. There LINDEX answers null but LSET an error.
TEST_F(ListCommandsTest, InsertIndexAndSet) {
    Check({
        {{"RPUSH", "k", "a", "b", "c"}, ":3"},
        {{"LINSERT", "k", "BEFORE", "b", "x"}, ":4"},
        {{"LINSERT", "k", "after", "c", "y"}, ":5"},
        {{"LINSERT", "k", "BeFoRe", "a", "w"}, ":6"},
        {{"LRANGE", "k", "0", "-1"}, "[\"w\", \"a\", \"x\", \"b\", \"c\", \"y\"]"},
        {{"LINSERT", "k", "BEFORE", "nope", "x"}, ":-1"},
        {{"LINSERT", "missing", "BEFORE", "a", "x"}, ":0"},
        {{"LINSERT", "k", "AROUND", "a", "x"}, "-ERR syntax error"},
        {{"LINDEX", "k", "0"}, "\"w\""},
        {{"LINDEX", "k", "-1"}, "\"y\""},
        {{"LINDEX", "k", "6"}, "(nil)"},
        {{"LINDEX", "k", "-7"}, "(nil)"},
        {{"LINDEX", "k", "x"}, "-ERR value is not an integer or out of range"},
        // A missing key answers null before the index is examined.
        {{"LINDEX", "missing", "x"}, "(nil)"},
        {{"LSET", "k", "1", "A"}, "+OK"},
        {{"LSET", "k", "-1", "Y"}, "+OK"},
        {{"LRANGE", "k", "0", "-1"}, "[\"w\", \"A\", \"x\", \"b\", \"c\", \"Y\"]"},
        {{"LSET", "k", "6", "v"}, "-ERR index out of range"},
        {{"LSET", "k", "-7", "v"}, "-ERR index out of range"},
        {{"LSET", "missing", "0", "v"}, "-ERR no such key"},
        {{"LSET", "k", "x", "v"}, "-ERR value is not an integer or out of range"},
    });
}

TEST_F(ListCommandsTest, PositionsWithRankCountAndMaxlen) {
    // The matches of a are at 0, 2 and 4. The cases below only read this list, so their order does
    // not matter.
    Check({{{"RPUSH", "k", "a", "b", "a", "c", "a"}, ":5"}});
    // The options follow "LPOS k a". RANK picks the match to start from, and a negative one
    // searches from the tail. MAXLEN limits the elements compared, with 0 for no limit: RANK 2
    // with MAXLEN 1 looks only at index 0, sees one match and answers null, while MAXLEN 3 covers
    // indexes 0 to 2 and finds 0 and 2. When an option is repeated the last one counts.
    struct Case {
        std::vector<std::string> options;
        // Positions count from the head even when the search runs from the tail, so RANK -1 gives
        // :4.
        std::string reply;
    } cases[] = {
        {{}, ":0"},
        {{"RANK", "1"}, ":0"},
        {{"RANK", "2"}, ":2"},
        {{"RANK", "-1"}, ":4"},
        {{"RANK", "-3"}, ":0"},
        {{"RANK", "4"}, "(nil)"},
        {{"COUNT", "0"}, "[:0, :2, :4]"},
        {{"COUNT", "2"}, "[:0, :2]"},
        {{"COUNT", "2", "RANK", "-1"}, "[:4, :2]"},
        {{"RANK", "2", "COUNT", "0"}, "[:2, :4]"},
        {{"RANK", "2", "MAXLEN", "1"}, "(nil)"},
        {{"MAXLEN", "3", "COUNT", "0"}, "[:0, :2]"},
        {{"RANK", "-1", "MAXLEN", "1"}, ":4"},
        {{"rank", "-1", "maxlen", "0", "count", "10"}, "[:4, :2, :0]"},
        {{"RANK", "1", "RANK", "3"}, ":4"},
        {{"RANK", "0"},
         "-ERR RANK can't be zero: use 1 to start from the first match, 2 from the second, ..."},
        // The most negative rank has no positive counterpart: refused.
        {{"RANK", "-9223372036854775808"},
         "-ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807"},
        {{"RANK", "-9223372036854775807"}, "(nil)"},
        {{"RANK", "x"}, "-ERR value is not an integer or out of range"},
        {{"COUNT", "-1"}, "-ERR COUNT can't be negative"},
        {{"COUNT", "x"}, "-ERR COUNT can't be negative"},
        {{"MAXLEN", "-1"}, "-ERR MAXLEN can't be negative"},
        // Values are checked in the order the options come.
        {{"COUNT", "-1", "RANK", "0"}, "-ERR COUNT can't be negative"},
        {{"RANK", "0", "COUNT", "-1"},
         "-ERR RANK can't be zero: use 1 to start from the first match, 2 from the second, ..."},
        {{"RANK"}, "-ERR syntax error"},
        {{"BOGUS", "1"}, "-ERR syntax error"},
        {{"COUNT", "1", "MAXLEN"}, "-ERR syntax error"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = {"LPOS", "k", "a"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        std::string shown;
        // The key and element are the same in each case, so the options are what identifies a
        // failing one.
        for (auto &a : k.options) shown += a + " ";
        EXPECT_EQ(Run(args), k.reply) << shown;
    }
    Check({
        {{"LPOS", "k", "c"}, ":3"},
        {{"LPOS", "k", "zz"}, "(nil)"},
        {{"LPOS", "k", "zz", "COUNT", "0"}, "[]"},
        {{"LPOS", "missing", "a", "COUNT", "1"}, "[]"},
        {{"LPOS", "missing", "a"}, "(nil)"},
    });
}

// The sign of the LREM count sets the direction: -1 removes the a at index 4, 1 the a at index 0.
// The key is already gone when LREM is sent the count x, and t when LTRIM is sent the start a, so
// both show that numbers are parsed before the key is looked up. LTRIM 1 -2 on five elements keeps
// indexes 1 to 3, and a range past the end removes the key.
TEST_F(ListCommandsTest, RemoveAndTrim) {
    Check({
        {{"RPUSH", "k", "a", "b", "a", "c", "a"}, ":5"},
        {{"LREM", "k", "-1", "a"}, ":1"},
        {{"LRANGE", "k", "0", "-1"}, "[\"a\", \"b\", \"a\", \"c\"]"},
        {{"LREM", "k", "1", "a"}, ":1"},
        {{"LRANGE", "k", "0", "-1"}, "[\"b\", \"a\", \"c\"]"},
        {{"LREM", "k", "0", "x"}, ":0"},
        {{"RPUSH", "k", "a", "a"}, ":5"},
        // The most negative count walks from the tail without wrapping.
        {{"LREM", "k", "-9223372036854775808", "a"}, ":3"},
        {{"LRANGE", "k", "0", "-1"}, "[\"b\", \"c\"]"},
        {{"LREM", "k", "0", "b"}, ":1"},
        {{"LREM", "k", "0", "c"}, ":1"},
        {{"EXISTS", "k"}, ":0"},
        {{"LREM", "k", "0", "c"}, ":0"},
        {{"LREM", "k", "x", "c"}, "-ERR value is not an integer or out of range"},
        {{"RPUSH", "t", "0", "1", "2", "3", "4"}, ":5"},
        {{"LTRIM", "t", "1", "-2"}, "+OK"},
        {{"LRANGE", "t", "0", "-1"}, "[\"1\", \"2\", \"3\"]"},
        {{"LTRIM", "t", "-100", "100"}, "+OK"},
        {{"LLEN", "t"}, ":3"},
        {{"LTRIM", "t", "5", "10"}, "+OK"},
        {{"EXISTS", "t"}, ":0"},
        {{"LTRIM", "t", "0", "1"}, "+OK"},
        {{"LTRIM", "t", "a", "1"}, "-ERR value is not an integer or out of range"},
    });
}

// With one key as source and destination LMOVE rotates the list: RIGHT LEFT turns a b c into c a
// b, and left right turns it back. Rotating a single element must not lose the key, although the
// list is briefly empty in principle. Later b, the last element of k, moves away and k disappears.
// LLEN d staying at 3 after the refused move to s shows that the destination type is checked
// before anything is popped.
TEST_F(ListCommandsTest, MovesAndRotations) {
    Check({
        {{"RPUSH", "k", "a", "b", "c"}, ":3"},
        {{"LMOVE", "k", "k", "RIGHT", "LEFT"}, "\"c\""},
        {{"LRANGE", "k", "0", "-1"}, "[\"c\", \"a\", \"b\"]"},
        {{"LMOVE", "k", "k", "left", "right"}, "\"c\""},
        {{"LRANGE", "k", "0", "-1"}, "[\"a\", \"b\", \"c\"]"},
        {{"LMOVE", "k", "d", "LEFT", "LEFT"}, "\"a\""},
        {{"RPOPLPUSH", "k", "d"}, "\"c\""},
        {{"LRANGE", "d", "0", "-1"}, "[\"c\", \"a\"]"},
        {{"LMOVE", "k", "d", "UP", "LEFT"}, "-ERR syntax error"},
        {{"LMOVE", "k", "d", "LEFT", "LEFTX"}, "-ERR syntax error"},
        {{"LMOVE", "missing", "d", "LEFT", "LEFT"}, "(nil)"},
        {{"RPUSH", "one", "x"}, ":1"},
        {{"LMOVE", "one", "one", "RIGHT", "LEFT"}, "\"x\""},
        {{"LRANGE", "one", "0", "-1"}, "[\"x\"]"},
        {{"RPOPLPUSH", "k", "d"}, "\"b\""},
        {{"EXISTS", "k"}, ":0"},
        {{"SET", "s", "v"}, "+OK"},
        {{"LMOVE", "d", "s", "LEFT", "LEFT"}, kWrongType},
        {{"LLEN", "d"}, ":3"},
        {{"LMOVE", "s", "d", "LEFT", "LEFT"}, kWrongType},
    });
}

TEST_F(ListCommandsTest, OtherTypesAreRefused) {
    Check({{{"SET", "s", "v"}, "+OK"}});
    // BLPOP and BLMOVE get a timeout of 0, which means no time limit, so they must refuse the
    // wrong type at once instead of waiting for a push.
    std::vector<std::vector<std::string>> commands = {
        {"LPUSH", "s", "a"},
        {"RPUSHX", "s", "a"},
        {"LINSERT", "s", "BEFORE", "a", "b"},
        {"LLEN", "s"},
        {"LINDEX", "s", "0"},
        {"LSET", "s", "0", "a"},
        {"LRANGE", "s", "0", "-1"},
        {"LTRIM", "s", "0", "-1"},
        {"LPOS", "s", "a"},
        {"LREM", "s", "0", "a"},
        {"LPOP", "s"},
        {"RPOP", "s", "1"},
        {"RPOPLPUSH", "s", "d"},
        {"BLPOP", "s", "0"},
        {"BLMOVE", "s", "d", "LEFT", "LEFT", "0"},
    };
    for (auto &cmd : commands) EXPECT_EQ(Run(cmd), kWrongType) << cmd[0];
    // None of the refused writes may have replaced or changed the string.
    EXPECT_EQ(Run({"GET", "s"}), "\"v\"");
}

// Random operations against a model, on a list kept in nodes of at most four
// entries with compression: splits, merges and compressed inner nodes are
// all exercised. The seed and the round count are fixed.
TEST_F(ListCommandsTest, RandomOperationsMatchAModel) {
    // A positive size limits the entries per node, and depth 1 leaves one node at each end
    // uncompressed. Both are set before the first push so that the whole list is built under them.
    Check({
        {{"CONFIG", "SET", "list-max-ziplist-size", "4"}, "+OK"},
        {{"CONFIG", "SET", "list-compress-depth", "1"}, "+OK"},
    });
    // With a fixed seed the same build repeats the same run, so a reported round can be
    // reproduced. Adding or removing one draw changes the operations that follow it.
    std::mt19937 rng(20240601);
    // What the key m should hold, with the front as the head of the list.
    std::deque<std::string> model;
    // Gives 0 to n - 1. n must be above zero, since it is the divisor.
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    auto value = [&]() {
        // Repetitive text compresses; small numbers are kept as integers.
        if (pick(3) == 0) return std::to_string(pick(20));
        // 20 to 49 copies of one of four letters. With so few distinct values duplicates are
        // common, which LINSERT and LREM need to be tested on first matches.
        return std::string(20 + pick(30), (char)('a' + pick(4)));
    };
    // Renders the model as the server's array reply, both ends included. The indexes must lie
    // within the model; nothing is escaped, because values hold only letters and digits.
    auto rangeOf = [&](long start, long end) {
        std::string out = "[";
        for (long i = start; i <= end; i++) out += (i > start ? ", \"" : "\"") + model[i] + "\"";
        return out + "]";
    };
    for (int round = 0; round < 1500; round++) {
        long n = (long)model.size();
        int op = pick(9);
        // A list shorter than four always gets a push, so the branches below have at least four
        // elements to pop or pick from.
        if (op <= 1 || n < 4) {
            std::string v = value();
            bool head = pick(2);
            EXPECT_EQ(Run({head ? "LPUSH" : "RPUSH", "m", v}), ":" + std::to_string(n + 1));
            head ? model.push_front(v) : model.push_back(v);
        } else if (op == 2) {
            bool head = pick(2);
            // The expected value is read from the model before the pop below removes it.
            EXPECT_EQ(Run({head ? "LPOP" : "RPOP", "m"}),
                      "\"" + (head ? model.front() : model.back()) + "\"");
            head ? model.pop_front() : model.pop_back();
        } else if (op == 3) {
            long i = pick((int)n);
            // The index picks a value, not a place: the same value may stand nearer the head, and
            // LINSERT uses that one. The pivot is a copy because inserting into the deque would
            // invalidate a reference.
            std::string pivot = model[i], v = value();
            bool after = pick(2);
            // The first match in the model is the pivot's first occurrence.
            long at = 0;
            while (model[at] != pivot) at++;
            EXPECT_EQ(Run({"LINSERT", "m", after ? "AFTER" : "BEFORE", pivot, v}),
                      ":" + std::to_string(n + 1));
            model.insert(model.begin() + at + (after ? 1 : 0), v);
        } else if (op == 4) {
            long i = pick((int)n);
            std::string v = value();
            // Half the time the same element is addressed from the tail: with n = 10, index 3 is
            // sent as -7.
            EXPECT_EQ(Run({"LSET", "m", std::to_string(i - (pick(2) ? n : 0)), v}), "+OK");
            model[i] = v;
        } else if (op == 5) {
            long i = pick((int)n);
            EXPECT_EQ(Run({"LINDEX", "m", std::to_string(i)}), "\"" + model[i] + "\"");
        } else if (op == 6) {
            long s = pick((int)n), e = s + pick(10);
            // Clamped for the model's sake, as rangeOf must not read past the end.
            if (e >= n) e = n - 1;
            EXPECT_EQ(Run({"LRANGE", "m", std::to_string(s), std::to_string(e)}), rangeOf(s, e));
        } else if (op == 7) {
            // Taken from the model, so at least one removal is expected.
            std::string v = model[pick((int)n)];
            long removed = 0;
            // Removes up to two matches starting at the front, as LREM does with a count of 2.
            for (auto it = model.begin(); it != model.end();)
                if (*it == v && removed < 2) {
                    // erase returns the element after the removed one, so the iterator advances by
                    // itself only in the other branch.
                    it = model.erase(it);
                    removed++;
                } else {
                    ++it;
                }
            EXPECT_EQ(Run({"LREM", "m", "2", v}), ":" + std::to_string(removed));
        } else if (n > 40) {
            // Drops one element at each end. With 40 elements or fewer this operation sends
            // nothing and the round passes idle.
            EXPECT_EQ(Run({"LTRIM", "m", "1", "-2"}), "+OK");
            model.pop_front();
            model.pop_back();
        }
        // Once the two lists differ, later rounds would fail as well, so only the first divergence
        // is reported.
        if (HasFailure()) {
            ADD_FAILURE() << "diverged at round " << round;
            break;
        }
    }
    // Compares the whole list, including elements that no random read touched. It also runs after
    // an early stop, and then shows the full state on both sides.
    if (!model.empty()) { EXPECT_EQ(Run({"LRANGE", "m", "0", "-1"}), rangeOf(0, (long)model.size() - 1)); }
}

} // namespace
