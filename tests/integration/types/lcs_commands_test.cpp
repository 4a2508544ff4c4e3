// STRALGO LCS end to end: the subsequence, its length, the match ranges with
// their options in both protocols, keys as inputs, the argument errors, and
// the refusal of inputs whose table would be too large.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Runs STRALGO LCS against a live server and compares the printed replies with literals worked out
// by hand. The tests go from literal strings to stored keys, then to refused arguments and refused
// sizes. Rows that read keys depend on the SET rows before them, while the rows with literal
// strings stand alone.
class LcsTest : public keldotest::ConnectedServerTest {};

// Counting from 0, kitchen and sitting share "it" at 1-2 in both, and "n" at 6 and 5. Ranges
// include both ends and are listed from the end of the strings backwards, so n comes first.
// MINMATCHLEN 2 drops the one-byte match from the list, but len stays 3; a negative minimum
// filters nothing. For abcdxyz and xyzabcd the longer block abcd wins over xyz.
TEST_F(LcsTest, SubsequenceLengthAndMatches) {
    Check({
        {{"STRALGO", "LCS", "STRINGS", "kitchen", "sitting"}, "\"itn\""},
        {{"stralgo", "lcs", "strings", "kitchen", "sitting", "len"}, ":3"},
        {{"STRALGO", "LCS", "STRINGS", "kitchen", "sitting", "IDX"},
         "[\"matches\", [[[:6, :6], [:5, :5]], [[:1, :2], [:1, :2]]], \"len\", :3]"},
        {{"STRALGO", "LCS", "STRINGS", "kitchen", "sitting", "IDX", "MINMATCHLEN", "2"},
         "[\"matches\", [[[:1, :2], [:1, :2]]], \"len\", :3]"},
        {{"STRALGO", "LCS", "IDX", "WITHMATCHLEN", "STRINGS", "kitchen", "sitting"},
         "[\"matches\", [[[:6, :6], [:5, :5], :1], [[:1, :2], [:1, :2], :2]], \"len\", :3]"},
        {{"STRALGO", "LCS", "STRINGS", "kitchen", "sitting", "IDX", "MINMATCHLEN", "-5"},
         "[\"matches\", [[[:6, :6], [:5, :5]], [[:1, :2], [:1, :2]]], \"len\", :3]"},
        {{"STRALGO", "LCS", "STRINGS", "abcdxyz", "xyzabcd", "IDX"},
         "[\"matches\", [[[:0, :3], [:3, :6]]], \"len\", :4]"},
        {{"STRALGO", "LCS", "STRINGS", "abcdxyz", "xyzabcd"}, "\"abcd\""},
        {{"STRALGO", "LCS", "STRINGS", "", "abc"}, "\"\""},
        {{"STRALGO", "LCS", "STRINGS", "abc", "xyz", "IDX"}, "[\"matches\", [], \"len\", :0]"},
        {{"STRALGO", "LCS", "STRINGS", "same", "same", "IDX", "WITHMATCHLEN"},
         "[\"matches\", [[[:0, :3], [:0, :3], :4]], \"len\", :4]"},
    });
    // KWP3: IDX replies a map.
    auto c3 = Connect(3);
    ASSERT_TRUE(c3);
    // Same match data as in the table above, but printed in braces as a map instead of a flat list
    // of names and values.
    EXPECT_EQ(keldotest::Show(
                  keldotest::CommandArgv(c3.get(), {"STRALGO", "LCS", "STRINGS", "kitchen", "sitting", "IDX"})
                      .get()),
              "{\"matches\": [[[:6, :6], [:5, :5]], [[:1, :2], [:1, :2]]], \"len\": :3}");
}

// A missing key counts as an empty string and gives an empty result or length 0, not an error.
// Numeric values are compared as text: 12345 and 2468 share 24.
TEST_F(LcsTest, KeysAsInputs) {
    Check({
        {{"SET", "a", "ohmytext"}, "+OK"},
        {{"SET", "b", "mynewtext"}, "+OK"},
        {{"STRALGO", "LCS", "KEYS", "a", "b"}, "\"mytext\""},
        {{"STRALGO", "LCS", "KEYS", "a", "missing"}, "\"\""},
        {{"STRALGO", "LCS", "KEYS", "missing", "b", "LEN"}, ":0"},
        {{"SET", "n1", "12345"}, "+OK"},
        {{"SET", "n2", "2468"}, "+OK"},
        {{"STRALGO", "LCS", "KEYS", "n1", "n2"}, "\"24\""},
    });
}

// The message about mandatory options appears when neither input form is given, even if IDX is.
// STRINGS with one operand is a syntax error instead. Giving a second pair of inputs is refused in
// whichever order the two forms come, and also when STRINGS is repeated.
TEST_F(LcsTest, ArgumentErrors) {
    const std::string mandatory = "-ERR Please specify two strings: STRINGS or KEYS options are mandatory";
    const std::string either = "-ERR Either use STRINGS or KEYS";
    Check({
        {{"STRALGO", "LCS"}, mandatory},
        {{"STRALGO", "LCS", "IDX"}, mandatory},
        {{"STRALGO", "FOO", "STRINGS", "a", "b"}, "-ERR syntax error"},
        {{"STRALGO", "LCS", "STRINGS", "a"}, "-ERR syntax error"},
        {{"STRALGO", "LCS", "STRINGS", "a", "b", "MINMATCHLEN"}, "-ERR syntax error"},
        {{"STRALGO", "LCS", "STRINGS", "a", "b", "BOGUS"}, "-ERR syntax error"},
        {{"STRALGO", "LCS", "STRINGS", "a", "b", "MINMATCHLEN", "x"},
         "-ERR value is not an integer or out of range"},
        {{"STRALGO", "LCS", "STRINGS", "a", "b", "STRINGS", "c", "d"}, either},
        {{"STRALGO", "LCS", "STRINGS", "a", "b", "KEYS", "c", "d"}, either},
        {{"STRALGO", "LCS", "KEYS", "c", "d", "STRINGS", "a", "b"}, either},
        {{"STRALGO", "LCS", "STRINGS", "a", "b", "IDX", "LEN"},
         "-ERR If you want both the length and indexes, please just use IDX."},
    });
}

// The limit applies to the product of the lengths: 20000 x 20000 is 400,000,000 cells against
// 268,435,456 allowed, while 1000000 x 3 is just 3,000,000 and passes.
TEST_F(LcsTest, InputsBeyondTheTableLimitAreRefused) {
    // 16384 x 16384 bytes is the largest table; one byte more on each side
    // would need more than a gigabyte.
    std::string big(20000, 'a'), other(20000, 'b');
    // The strings have no byte in common, so an input that was let through would give an empty
    // string and not this error.
    EXPECT_EQ(Run({"STRALGO", "LCS", "STRINGS", big, other}), "-ERR String too long for LCS");
    EXPECT_EQ(Run({"SET", "x", big}), "+OK");
    EXPECT_EQ(Run({"SET", "y", other}), "+OK");
    // Asking for the length alone does not lift the limit, nor does reading the inputs from keys.
    EXPECT_EQ(Run({"STRALGO", "LCS", "KEYS", "x", "y", "LEN"}), "-ERR String too long for LCS");
    // Long on one side and short on the other is fine.
    EXPECT_EQ(Run({"STRALGO", "LCS", "STRINGS", std::string(1000000, 'a'), "xay", "LEN"}), ":1");
    // Shows that the server still answers after the refusals and the long input.
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

} // namespace
