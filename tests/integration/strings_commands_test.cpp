// String commands end to end: SET and its options, the expiry validation,
// counters, APPEND/SETRANGE/GETRANGE, the multi-key forms and their errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::Show;

// Starts a server for each test, talks to it over a client connection, and compares each reply,
// rendered as text, with the expected one. Most tests are a table of commands that Check sends one
// after another through Run, so a row sees the keys and expiry times left by the rows above it.
// Reordering, adding or removing a row can therefore change what later rows should return. The
// last test leaves this path and compares raw protocol bytes instead.
class StringsTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and GoogleTest skips the test body, so no test runs
        // without a server or with a null c_. TearDown still runs in that case.
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
    }
    void TearDown() override {
        // The connection is released before the base class tears down its side. Since this
        // override replaces the base TearDown, the base version has to be called explicitly.
        c_.reset();
        keldotest::ServerTest::TearDown();
    }
    struct Case {
        // Separate arguments, not a line to split, so that an empty value or one with a leading
        // space, such as " 1", reaches the server intact.
        std::vector<std::string> args;
        // Uses the notation of Show: "+" starts a status, "-" an error and ":" an integer, while
        // strings are quoted, a null is (nil) and arrays stand in brackets.
        std::string reply;
    };
    // The reply of a command given as separate arguments, as text.
    std::string Run(const std::vector<std::string> &args) {
        // The temporary reply lives until the end of the full expression, long enough for Show to
        // read it through the bare pointer.
        return Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    void Check(const std::vector<Case> &cases) {
        for (const Case &k : cases) {
            std::string cmd;
            for (auto &a : k.args) cmd += a + " ";
            // A mismatch doesn't stop the loop, so one wrong reply can make later rows fail too;
            // look at the first failure first. The joined command serves only the failure message.
            EXPECT_EQ(Run(k.args), k.reply) << "command: " << cmd;
        }
    }

    keldotest::ContextPtr c_;
};

// The first EXISTS proves that none of the rejected forms above it stored anything. Conflicting
// options are errors but a repeated one is accepted, and the last value wins: EX 10 EX 20 gives a
// TTL of 20. KEEPTTL preserves that 20, whereas a plain SET clears it to -1. Exact TTL rows rely
// on following their SET closely.
TEST_F(StringsTest, SetOptionGrammar) {
    const std::string syntax = "-ERR syntax error";
    Check({
                 {{"SET", "k", "v", "NX", "GET"}, syntax},
                 {{"SET", "k", "v", "GET", "NX"}, syntax},
                 {{"SET", "k", "v", "NX", "XX"}, syntax},
                 {{"SET", "k", "v", "EX", "10", "KEEPTTL"}, syntax},
                 {{"SET", "k", "v", "KEEPTTL", "PX", "10"}, syntax},
                 {{"SET", "k", "v", "EX", "10", "PX", "10"}, syntax},
                 {{"SET", "k", "v", "EXAT", "10", "PXAT", "10"}, syntax},
                 {{"SET", "k", "v", "PERSIST"}, syntax},
                 {{"SET", "k", "v", "EX"}, syntax},
                 {{"SET", "k", "v", "bogus"}, syntax},
                 {{"EXISTS", "k"}, ":0"},
                 // XX GET on a missing key: null and nothing stored.
                 {{"SET", "k", "v", "XX", "GET"}, "(nil)"},
                 {{"EXISTS", "k"}, ":0"},
                 {{"SET", "k", "v", "nx", "nx"}, "+OK"},
                 {{"SET", "k", "w", "NX"}, "(nil)"},
                 {{"SET", "k", "w", "xx", "get"}, "\"v\""},
                 {{"GET", "k"}, "\"w\""},
                 {{"SET", "k", "x", "GET"}, "\"w\""},
                 {{"SET", "k", "v", "EX", "10", "EX", "20"}, "+OK"},
                 {{"TTL", "k"}, ":20"},
                 {{"SET", "k", "v", "KEEPTTL"}, "+OK"},
                 {{"TTL", "k"}, ":20"},
                 {{"SET", "k", "v"}, "+OK"},
                 {{"TTL", "k"}, ":-1"},
                 {{"SETNX", "k", "z"}, ":0"},
                 {{"SETNX", "n", "z"}, ":1"},
             });
}

// 9223372036854776 seconds is 9223372036854776000 ms, 193 above the signed 64-bit maximum. The PX
// maximum fits by itself but overflows once added to the current time, while PXAT is already
// absolute and is accepted. Failed GETEX calls leave k in place for the rows after them. EXAT 1
// lies in the past, so GETEX still returns the value and the key is then gone.
TEST_F(StringsTest, ExpireArgumentsAreValidatedWithoutOverflow) {
    Check({
                 {{"SET", "k", "v", "EX", "0"}, "-ERR invalid expire time in set"},
                 {{"SET", "k", "v", "PX", "-5"}, "-ERR invalid expire time in set"},
                 {{"SET", "k", "v", "EX", "9223372036854776"}, "-ERR invalid expire time in set"},
                 {{"SET", "k", "v", "PX", "9223372036854775807"}, "-ERR invalid expire time in set"},
                 {{"SET", "k", "v", "EX", "abc"}, "-ERR value is not an integer or out of range"},
                 {{"SETEX", "k", "0", "v"}, "-ERR invalid expire time in setex"},
                 {{"PSETEX", "k", "0", "v"}, "-ERR invalid expire time in psetex"},
                 {{"EXISTS", "k"}, ":0"},
                 // EXAT with a large absolute time is fine.
                 {{"SET", "k", "v", "PXAT", "9223372036854775807"}, "+OK"},
                 {{"GETEX", "k", "EX", "0"}, "-ERR invalid expire time in getex"},
                 {{"GETEX", "k", "EX", "9223372036854775807"}, "-ERR invalid expire time in getex"},
                 // A missing key answers null before the number is examined.
                 {{"GETEX", "missing", "EX", "abc"}, "(nil)"},
                 {{"GETEX", "k", "PERSIST", "EX", "10"}, "-ERR syntax error"},
                 {{"GETEX", "k", "KEEPTTL"}, "-ERR syntax error"},
                 {{"GETEX", "k", "PERSIST"}, "\"v\""},
                 {{"TTL", "k"}, ":-1"},
                 {{"GETEX", "k", "PX", "5000"}, "\"v\""},
                 {{"GETEX", "k", "EXAT", "1"}, "\"v\""},
                 {{"EXISTS", "k"}, ":0"},
             });
}

TEST_F(StringsTest, Counters) {
    Check({
                 {{"INCR", "c"}, ":1"},
                 {{"INCRBY", "c", "41"}, ":42"},
                 {{"DECR", "c"}, ":41"},
                 {{"DECRBY", "c", "50"}, ":-9"},
                 {{"SET", "c", "9223372036854775807"}, "+OK"},
                 {{"INCR", "c"}, "-ERR increment or decrement would overflow"},
                 {{"SET", "c", "-9223372036854775808"}, "+OK"},
                 {{"DECR", "c"}, "-ERR increment or decrement would overflow"},
                 {{"SET", "c", "0"}, "+OK"},
                 {{"DECRBY", "c", "-9223372036854775808"}, "-ERR increment or decrement would overflow"},
                 {{"INCRBY", "c", "abc"}, "-ERR value is not an integer or out of range"},
                 {{"SET", "s", "abc"}, "+OK"},
                 {{"INCR", "s"}, "-ERR value is not an integer or out of range"},
                 {{"SET", "s", " 1"}, "+OK"},
                 {{"INCR", "s"}, "-ERR value is not an integer or out of range"},
                 // A TTL survives INCR and INCRBYFLOAT.
                 {{"SET", "t", "10000", "EX", "100"}, "+OK"},
                 {{"INCR", "t"}, ":10001"},
                 {{"TTL", "t"}, ":100"},
                 {{"INCRBYFLOAT", "t", "0.5"}, "\"10001.5\""},
                 {{"TTL", "t"}, ":100"},
                 {{"SET", "f", "10.5"}, "+OK"},
                 {{"INCRBYFLOAT", "f", "0.1"}, "\"10.6\""},
                 {{"INCRBYFLOAT", "f", "-10.6"}, "\"0\""},
                 {{"SET", "f", "5.0e3"}, "+OK"},
                 {{"INCRBYFLOAT", "f", "2.0e2"}, "\"5200\""},
                 {{"INCRBYFLOAT", "g", "3"}, "\"3\""},
                 {{"INCRBYFLOAT", "f", "abc"}, "-ERR value is not a valid float"},
                 {{"SET", "f", "1e4932"}, "+OK"},
                 {{"INCRBYFLOAT", "f", "1e4932"}, "-ERR increment would produce NaN or Infinity"},
                 {{"GET", "f"}, "\"1e4932\""},
             });
}

// Writing at offset 10 of a missing key fills ten zero bytes first, giving length 11. An empty
// SETRANGE value creates no key and just reports the current length, 0 or 11. For "12345",
// GETRANGE turns -1 and -5 into indexes 4 and 0, an inverted and so empty range, while -100 and
// 100 are clamped to the whole string.
TEST_F(StringsTest, AppendSetrangeGetrangeStrlen) {
    Check({
                 {{"SET", "k", "12"}, "+OK"},
                 {{"APPEND", "k", "3"}, ":3"},
                 {{"GET", "k"}, "\"123\""},
                 {{"APPEND", "new", "abc"}, ":3"},
                 {{"SETRANGE", "pad", "0", ""}, ":0"},
                 {{"EXISTS", "pad"}, ":0"},
                 {{"SETRANGE", "pad", "10", "x"}, ":11"},
                 {{"GET", "pad"}, "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00x\""},
                 {{"SETRANGE", "pad", "1", "ab"}, ":11"},
                 {{"SETRANGE", "pad", "-1", "ab"}, "-ERR offset is out of range"},
                 {{"SETRANGE", "pad", "536870912", "x"},
                  "-ERR string exceeds maximum allowed size (proto-max-bulk-len)"},
                 {{"SETRANGE", "pad", "0", ""}, ":11"},
                 {{"SET", "n", "12345"}, "+OK"},
                 {{"GETRANGE", "n", "1", "2"}, "\"23\""},
                 {{"GETRANGE", "n", "0", "-1"}, "\"12345\""},
                 {{"GETRANGE", "n", "-1", "-5"}, "\"\""},
                 {{"GETRANGE", "n", "-100", "100"}, "\"12345\""},
                 {{"GETRANGE", "n", "3", "1"}, "\"\""},
                 {{"GETRANGE", "missing", "0", "-1"}, "\"\""},
                 {{"SUBSTR", "n", "0", "0"}, "\"1\""},
                 {{"GETRANGE", "n", "x", "1"}, "-ERR value is not an integer or out of range"},
                 {{"SET", "neg", "-100"}, "+OK"},
                 {{"STRLEN", "neg"}, ":4"},
                 {{"STRLEN", "missing"}, ":0"},
             });
}

// MSETNX is all or nothing: b already exists, so c isn't written either, which the EXISTS row
// confirms. Its argument count error names MSET, as the table expects. GETSET returns the old
// value, or null for a new key, and GETDEL relies on the 10 it stored in a.
TEST_F(StringsTest, MultiKeyForms) {
    Check({
                 {{"MSET", "a", "1", "b"}, "-ERR wrong number of arguments for MSET"},
                 {{"MSETNX", "a", "1", "b"}, "-ERR wrong number of arguments for MSET"},
                 {{"MSET", "a", "1", "b", "2"}, "+OK"},
                 {{"MGET", "a", "b", "c"}, "[\"1\", \"2\", (nil)]"},
                 {{"MSETNX", "c", "3", "b", "9"}, ":0"},
                 {{"EXISTS", "c"}, ":0"},
                 {{"MSETNX", "c", "3", "d", "4"}, ":1"},
                 {{"GETSET", "a", "10"}, "\"1\""},
                 {{"GETSET", "zz", "10"}, "(nil)"},
                 {{"GETDEL", "a"}, "\"10\""},
                 {{"GETDEL", "a"}, "(nil)"},
                 {{"EXISTS", "a"}, ":0"},
             });
}

TEST_F(StringsTest, MissingKeyIsTheNullBulk) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Sent as bytes because the text form (nil) would not show how the null is encoded. Each "$"
    // length must match its argument, as 7 does for "missing".
    ASSERT_TRUE(raw->Send("*2\r\n$3\r\nGET\r\n$7\r\nmissing\r\n"));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
    ASSERT_TRUE(raw->Send("*2\r\n$6\r\nSTRLEN\r\n$7\r\nmissing\r\n"));
    // STRLEN treats the same missing key as length zero, an integer and not a null.
    EXPECT_TRUE(raw->Expect(":0\r\n"));
}

} // namespace
