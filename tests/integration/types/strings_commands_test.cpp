// String commands end to end: SET and its options, the expiry validation,
// counters, APPEND/SETRANGE/GETRANGE, the multi-key forms and their errors.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Sends string commands to a server and compares each reply, rendered as text: "+" for a status,
// ":" for an integer, quotes for a string, "(nil)" for null and "-" for an error. Most tests hand
// Check one table of command and reply rows. The rows of a table share keys, so a row often relies
// on what earlier rows stored, or proves with EXISTS, GET or TTL that a refused command changed
// nothing; reordering them breaks the expectations. The TTL table resets its key before each case
// instead, and the last test compares raw protocol bytes.
class StringsTest : public keldotest::ConnectedServerTest {};

// The first ten rows must fail as a whole: the EXISTS after them shows that no value was stored
// before the bad option was noticed. Repeating an option is not a conflict, and the last one wins:
// EX 10 EX 20 leaves a TTL of 20. A refused NX keeps the old value, which the following "xx get"
// row reads back as "v". KEEPTTL then carries the 20 seconds over, while a plain SET drops them
// and TTL answers -1.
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

// The limits come from keeping expiry times as signed 64-bit milliseconds. EX 9223372036854776
// becomes 9223372036854776000 ms, 193 above the maximum of 9223372036854775807. PX with that
// maximum fits by itself but overflows once the current time is added; the same number as PXAT is
// absolute, so nothing is added and it is accepted. That row also creates the key that the GETEX
// rows need. GETEX with a past EXAT still returns the value, and the key is gone afterwards.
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

// A missing counter starts from 0, so the first INCR gives 1. DECRBY by -9223372036854775808 is
// refused even on 0, because its negation, 2^63, does not fit in 64 signed bits. A leading space
// makes a stored value a non-integer. The 1e4932 rows expect a range wider than a double's, which
// ends near 1.8e308: the value is accepted, but doubling it passes the 80-bit long double maximum
// of about 1.19e4932. The refused increment leaves the stored text as it was.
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

// An empty SETRANGE value writes nothing: it creates no key and answers the current length, 0 at
// first and 11 later. Writing one byte at offset 10 of a missing key gives 11 bytes, the first ten
// of them zero. GETRANGE counts negative indexes from the end and clamps what falls outside: on
// "12345", -1 to -5 means 4 to 0, which is empty, while -100 to 100 becomes 0 to 4, the whole
// string.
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

// MSETNX is all or nothing: b already exists, so c is not created either, and the next attempt
// with c and d, both missing, succeeds. An odd argument list gets the same error text from both
// commands, naming MSET. GETDEL returns the value once and null after that.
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

// The limit applies to offset plus length: 1048575 + 1 is exactly 1048576 and passes, while "xy"
// at the same offset makes 1048577. An offset of 9223372036854775807 plus one byte does not fit in
// 64 signed bits, so it must be refused as too big and not wrap to a negative size. The lowered
// limit is a server setting, hence the row that raises it to 536870912 before the other checks. A
// GETRANGE end far below zero clamps to 0, so 0 to -9223372036854775808 returns "1", not an empty
// string.
TEST_F(StringsTest, SizeLimitsAndExtremeNumbers) {
    const std::string toobig = "-ERR string exceeds maximum allowed size (proto-max-bulk-len)";
    // Expected when a number does not parse as a signed 64-bit integer, whether it is an argument
    // or the stored value: 9223372036854775808 gets it both as an increment and as the content of
    // c.
    const std::string notint = "-ERR value is not an integer or out of range";
    // Expected when both operands parse but the result does not fit: -2 minus 9223372036854775807
    // is one below the minimum. Going from 0 exactly to the minimum is still allowed.
    const std::string overflow = "-ERR increment or decrement would overflow";
    Check({
        {{"CONFIG", "SET", "proto-max-bulk-len", "1048576"}, "+OK"},
        // Exactly the limit is allowed, one byte more is not.
        {{"SETRANGE", "big", "1048575", "x"}, ":1048576"},
        {{"APPEND", "big", "y"}, toobig},
        {{"SETRANGE", "big", "1048576", "x"}, toobig},
        {{"SETRANGE", "big", "1048575", "xy"}, toobig},
        {{"SETRANGE", "big", "0", ""}, ":1048576"},
        {{"SETRANGE", "big", "0", "ab"}, ":1048576"},
        {{"STRLEN", "big"}, ":1048576"},
        {{"SETRANGE", "nk", "1048576", "x"}, toobig},
        // Offsets whose sum with the length leaves 64 bits.
        {{"SETRANGE", "big", "9223372036854775807", "x"}, toobig},
        {{"SETRANGE", "nk", "9223372036854775807", "x"}, toobig},
        {{"SETRANGE", "nk", "9223372036854775808", "x"}, notint},
        {{"EXISTS", "nk"}, ":0"},
        {{"CONFIG", "SET", "proto-max-bulk-len", "536870912"}, "+OK"},

        {{"SET", "n", "12345"}, "+OK"},
        {{"GETRANGE", "n", "-9223372036854775808", "9223372036854775807"}, "\"12345\""},
        {{"GETRANGE", "n", "9223372036854775807", "9223372036854775807"}, "\"\""},
        {{"GETRANGE", "n", "0", "-9223372036854775808"}, "\"1\""},
        {{"GETRANGE", "n", "-9223372036854775808", "-9223372036854775808"}, "\"1\""},
        {{"GETRANGE", "n", "-2", "-1"}, "\"45\""},
        {{"GETRANGE", "n", "9223372036854775808", "1"}, notint},
        {{"SET", "e", ""}, "+OK"},
        {{"GETRANGE", "e", "0", "-1"}, "\"\""},

        {{"SET", "c", "1"}, "+OK"},
        {{"INCRBY", "c", "9223372036854775807"}, overflow},
        {{"SET", "c", "-1"}, "+OK"},
        {{"INCRBY", "c", "-9223372036854775808"}, overflow},
        {{"SET", "c", "-2"}, "+OK"},
        {{"DECRBY", "c", "9223372036854775807"}, overflow},
        {{"GET", "c"}, "\"-2\""},
        {{"SET", "c", "0"}, "+OK"},
        {{"INCRBY", "c", "-9223372036854775808"}, ":-9223372036854775808"},
        {{"DECR", "c"}, overflow},
        {{"GET", "c"}, "\"-9223372036854775808\""},
        {{"INCRBY", "c", "9223372036854775808"}, notint},
        {{"SET", "c", "9223372036854775808"}, "+OK"},
        {{"INCR", "c"}, notint},
        {{"SET", "c", "1.5"}, "+OK"},
        {{"INCR", "c"}, notint},
    });
}

// Results are plain decimals without exponent or trailing zeros: 1e20 is written out in full,
// 3.0e-5 becomes 0.00003 and -2.50 becomes -2.5. 0.1 plus 0.2 must read 0.3, with no binary
// rounding digits showing. The GET after the refused increments proves that f still holds 3001.5.
TEST_F(StringsTest, IncrbyfloatFormatting) {
    // Covers nan, the empty string and spaces on either side of the increment, as well as a stored
    // value with trailing characters such as "1x".
    const std::string notfloat = "-ERR value is not a valid float";
    // An infinity gets this error rather than the one for invalid floats, whether it is the
    // increment or the stored value.
    const std::string naninf = "-ERR increment would produce NaN or Infinity";
    Check({
        {{"SET", "f", "0.1"}, "+OK"},
        {{"INCRBYFLOAT", "f", "0.2"}, "\"0.3\""},
        {{"INCRBYFLOAT", "f", "-0.3"}, "\"0\""},
        {{"SET", "f", "3.0e3"}, "+OK"},
        {{"INCRBYFLOAT", "f", "1.5"}, "\"3001.5\""},
        {{"INCRBYFLOAT", "g", "1e20"}, "\"100000000000000000000\""},
        {{"INCRBYFLOAT", "h", "3.0e-5"}, "\"0.00003\""},
        {{"INCRBYFLOAT", "h2", "-2.50"}, "\"-2.5\""},
        {{"SET", "i", "10"}, "+OK"},
        {{"INCRBYFLOAT", "i", "-5"}, "\"5\""},
        {{"GET", "i"}, "\"5\""},
        {{"INCRBYFLOAT", "f", "inf"}, naninf},
        {{"INCRBYFLOAT", "f", "-inf"}, naninf},
        {{"INCRBYFLOAT", "f", "nan"}, notfloat},
        {{"INCRBYFLOAT", "f", " 1"}, notfloat},
        {{"INCRBYFLOAT", "f", "1 "}, notfloat},
        {{"INCRBYFLOAT", "f", ""}, notfloat},
        {{"GET", "f"}, "\"3001.5\""},
        {{"SET", "s", "inf"}, "+OK"},
        {{"INCRBYFLOAT", "s", "1"}, naninf},
        {{"SET", "s", "1x"}, "+OK"},
        {{"INCRBYFLOAT", "s", "1"}, notfloat},
    });
}

// 9223372036854775 seconds are 9223372036854775000 ms, which fits as an absolute EXAT; as a
// relative EX the current time is added and the sum overflows, so it is refused. The TTL rows
// after the refused SETEX, PSETEX and GETEX calls show that the earlier expiry survives them.
// GETEX without options only reads.
TEST_F(StringsTest, AbsoluteAndRelativeExpiryOptions) {
    long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Slightly less than 50000 ms remain when the server answers TTL, so the expected 50 depends
    // on TTL not truncating to whole seconds, and on the test and the server agreeing on the wall
    // clock.
    const std::string later_ms = std::to_string(now_ms + 50000);
    Check({
        {{"SET", "k", "v", "EXAT", "0"}, "-ERR invalid expire time in set"},
        {{"SET", "k", "v", "PXAT", "-1"}, "-ERR invalid expire time in set"},
        {{"SET", "k", "v", "EXAT", "9223372036854776"}, "-ERR invalid expire time in set"},
        {{"SET", "k", "v", "EX", "9223372036854775"}, "-ERR invalid expire time in set"},
        {{"SET", "k", "v", "EXAT", "x"}, "-ERR value is not an integer or out of range"},
        {{"EXISTS", "k"}, ":0"},
        {{"SET", "k", "v", "PXAT", later_ms}, "+OK"},
        {{"TTL", "k"}, ":50"},
        // The largest EXAT whose milliseconds fit.
        {{"SET", "k", "v", "EXAT", "9223372036854775"}, "+OK"},
        {{"EXISTS", "k"}, ":1"},
        // A time already past is stored and the key is gone at once.
        {{"SET", "k", "v", "PXAT", "1"}, "+OK"},
        {{"GET", "k"}, "(nil)"},
        {{"SETEX", "k", "100", "v"}, "+OK"},
        {{"TTL", "k"}, ":100"},
        {{"PSETEX", "k", "100000", "v"}, "+OK"},
        {{"TTL", "k"}, ":100"},
        {{"SETEX", "k", "abc", "v"}, "-ERR value is not an integer or out of range"},
        {{"SETEX", "k", "9223372036854776", "v"}, "-ERR invalid expire time in setex"},
        {{"PSETEX", "k", "-1", "v"}, "-ERR invalid expire time in psetex"},
        {{"PSETEX", "k", "9223372036854775807", "v"}, "-ERR invalid expire time in psetex"},
        {{"TTL", "k"}, ":100"},

        {{"SET", "g", "v"}, "+OK"},
        {{"GETEX", "g", "EX", "100"}, "\"v\""},
        {{"TTL", "g"}, ":100"},
        {{"GETEX", "g", "PXAT", later_ms}, "\"v\""},
        {{"TTL", "g"}, ":50"},
        {{"GETEX", "g"}, "\"v\""},
        {{"TTL", "g"}, ":50"},
        {{"GETEX", "g", "EXAT", "9223372036854776"}, "-ERR invalid expire time in getex"},
        {{"GETEX", "g", "PX", "abc"}, "-ERR value is not an integer or out of range"},
        {{"GETEX", "g", "EX"}, "-ERR syntax error"},
        {{"GETEX", "g", "NX"}, "-ERR syntax error"},
        {{"GETEX", "g", "GET"}, "-ERR syntax error"},
        {{"GETEX", "g", "EX", "10", "PX", "10"}, "-ERR syntax error"},
        {{"TTL", "g"}, ":50"},
        {{"GETEX", "g", "exat", "1"}, "\"v\""},
        {{"EXISTS", "g"}, ":0"},
    });
}

TEST_F(StringsTest, WhichWritesKeepTheTtl) {
    // In-place edits and KEEPTTL keep a key's TTL; a write of a whole new
    // value drops it.
    struct Case {
        // Run against k while it holds "10" with a TTL of 100 seconds.
        std::vector<std::string> command;
        // The TTL reply expected afterwards; ":-1" means the key exists without an expiry.
        std::string ttl;
    };
    // The last two rows use 50 so that a replaced expiry can be told from a kept one, which would
    // still show 100.
    std::vector<Case> cases = {
        {{"APPEND", "k", "x"}, ":100"},
        {{"SETRANGE", "k", "0", "x"}, ":100"},
        {{"INCR", "k"}, ":100"},
        {{"DECRBY", "k", "5"}, ":100"},
        {{"INCRBYFLOAT", "k", "0.5"}, ":100"},
        {{"SET", "k", "v", "KEEPTTL"}, ":100"},
        {{"SET", "k", "v", "XX", "KEEPTTL", "GET"}, ":100"},
        {{"GET", "k"}, ":100"},
        {{"GETEX", "k"}, ":100"},
        {{"SET", "k", "v"}, ":-1"},
        {{"SET", "k", "v", "GET"}, ":-1"},
        {{"GETSET", "k", "v"}, ":-1"},
        {{"MSET", "k", "v", "other", "w"}, ":-1"},
        {{"GETEX", "k", "PERSIST"}, ":-1"},
        {{"SET", "k", "v", "EX", "50"}, ":50"},
        {{"GETEX", "k", "EX", "50"}, ":50"},
    };
    for (const Case &k : cases) {
        std::string cmd;
        for (auto &a : k.command) cmd += a + " ";
        // Restores value and TTL for each case, so the cases do not depend on their order. The
        // value has to be a number: after a row that stores "v", INCR would fail.
        ASSERT_EQ(Run({"SET", "k", "10", "EX", "100"}), "+OK");
        std::string reply = Run(k.command);
        // A command refused with an error would leave the TTL at 100 and pass the rows that expect
        // it kept, so an error reply has to fail the case by itself.
        EXPECT_NE(reply.substr(0, 1), "-") << cmd << reply;
        EXPECT_EQ(Run({"TTL", "k"}), k.ttl) << cmd;
    }
}

// Works on the wire because the protocol has two nulls, the bulk "$-1" and the array "*-1", and
// the rendered "(nil)" does not say which one was sent.
TEST_F(StringsTest, MissingKeyIsTheNullBulk) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // The request is spelled out as an array of two bulk strings; each "$" prefix must equal the
    // byte length of the word after it, 3 for GET and 7 for missing.
    ASSERT_TRUE(raw->Send("*2\r\n$3\r\nGET\r\n$7\r\nmissing\r\n"));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
    // Sent on the same connection once the first reply has been checked. For a missing key STRLEN
    // answers the integer 0, not a null.
    ASSERT_TRUE(raw->Send("*2\r\n$6\r\nSTRLEN\r\n$7\r\nmissing\r\n"));
    EXPECT_TRUE(raw->Expect(":0\r\n"));
}

} // namespace
