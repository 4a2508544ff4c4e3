// Bit commands end to end: bit order, offset and value errors, the ranges of
// BITCOUNT and BITPOS, BITOP on both of its paths, and BITFIELD with its
// overflow policies and its read-only form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// Each test sends commands to a live server and compares the reply, rendered as text, with the
// expected one: a colon marks an integer, a plus a status, quotes a string with unprintable bytes
// as hex escapes, and brackets an array. The pairs given to Check build on each other, since one
// writes the key that a later one reads, so their order matters. Run covers single commands whose
// arguments are computed in the test, and one raw reply is read where exact bytes count.
class BitopsTest : public keldotest::ConnectedServerTest {};

// SETBIT, GETBIT and BITFIELD share this text, whether the offset is not a number, is negative or
// lies past the limit.
const std::string kOffsetErr = "-ERR bit offset is not an integer or out of range";
// Expected for a width out of range, a missing width and an uppercase sign letter. An integer
// reply is a signed 64-bit number, which is why i64 passes and u64 does not.
const std::string kTypeErr =
    "-ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.";

// Bit 0 is the most significant bit of the first byte: setting bit 7 gives 0x01, and adding bit 0
// gives 0x81. SETBIT answers with the bit's previous value, so repeating the same write turns the
// reply from 0 to 1.
TEST_F(BitopsTest, SetbitGetbitOrderAndErrors) {
    // Offset 17 falls in byte 17 / 8 = 2, so that write grows the string to 3 bytes, while reads
    // past the end or of a missing key give 0. Near the end, setting bit 6 of "1" turns 0x31 into
    // 0x33, which is the text "3".
    Check({
        {{"SETBIT", "k", "7", "1"}, ":0"},
        {{"GET", "k"}, "\"\\x01\""},
        {{"SETBIT", "k", "7", "1"}, ":1"},
        {{"SETBIT", "k", "0", "1"}, ":0"},
        {{"GET", "k"}, "\"\\x81\""},
        {{"SETBIT", "k", "7", "0"}, ":1"},
        {{"SETBIT", "k", "17", "1"}, ":0"},
        {{"STRLEN", "k"}, ":3"},
        {{"GETBIT", "k", "0"}, ":1"},
        {{"GETBIT", "k", "17"}, ":1"},
        {{"GETBIT", "k", "100"}, ":0"},
        {{"GETBIT", "missing", "0"}, ":0"},
        {{"SETBIT", "k", "4294967296", "1"}, kOffsetErr},
        {{"SETBIT", "k", "-1", "1"}, kOffsetErr},
        {{"SETBIT", "k", "x", "1"}, kOffsetErr},
        {{"SETBIT", "k", "0", "2"}, "-ERR bit is not an integer or out of range"},
        {{"SETBIT", "k", "0", "-1"}, "-ERR bit is not an integer or out of range"},
        {{"SETBIT", "k", "0", "a"}, "-ERR bit is not an integer or out of range"},
        {{"GETBIT", "k", "#1"}, kOffsetErr},
        // An integer value reads as its decimal text: "1" is 0x31.
        {{"SET", "n", "1"}, "+OK"},
        {{"GETBIT", "n", "2"}, ":1"},
        {{"GETBIT", "n", "3"}, ":1"},
        {{"GETBIT", "n", "7"}, ":1"},
        {{"GETBIT", "n", "1"}, ":0"},
        {{"GETBIT", "n", "6"}, ":0"},
        {{"SETBIT", "n", "6", "1"}, ":0"},
        {{"GET", "n"}, "\"3\""},
    });
}

// The limit is in bytes and the offset in bits: 1048576 bytes hold 8388608 bits, so 8388607 is the
// last offset accepted and writing it makes the string exactly as long as the limit. BITFIELD is
// held to the same bound even for a GET.
TEST_F(BitopsTest, OffsetLimitFollowsProtoMaxBulkLen) {
    Check({
        {{"CONFIG", "SET", "proto-max-bulk-len", "1048576"}, "+OK"},
        {{"SETBIT", "k", "8388608", "1"}, kOffsetErr},
        {{"SETBIT", "k", "8388607", "1"}, ":0"},
        {{"STRLEN", "k"}, ":1048576"},
        {{"BITFIELD", "k", "GET", "u8", "8388608"}, kOffsetErr},
    });
}

// Ranges count bytes, include both ends and take negative positions from the end. The letters of
// "foobar" have 4, 6, 6, 3, 3 and 4 bits set, 26 in all. A range that is reversed after conversion
// counts 0, and one that reaches too far is clamped. The integer value "12" is counted as its
// text, 0x31 0x32, giving 3 + 3.
TEST_F(BitopsTest, BitcountRanges) {
    Check({
        {{"BITCOUNT", "missing"}, ":0"},
        {{"SET", "k", "foobar"}, "+OK"},
        {{"BITCOUNT", "k"}, ":26"},
        {{"BITCOUNT", "k", "0", "0"}, ":4"},
        {{"BITCOUNT", "k", "1", "1"}, ":6"},
        {{"BITCOUNT", "k", "-1", "-1"}, ":4"},
        {{"BITCOUNT", "k", "-1", "-2"}, ":0"},
        {{"BITCOUNT", "k", "-100", "100"}, ":26"},
        {{"BITCOUNT", "k", "4", "2"}, ":0"},
        {{"BITCOUNT", "k", "1"}, "-ERR syntax error"},
        {{"BITCOUNT", "k", "1", "2", "3"}, "-ERR syntax error"},
        {{"BITCOUNT", "k", "a", "2"}, "-ERR value is not an integer or out of range"},
        {{"SET", "e", ""}, "+OK"},
        {{"BITCOUNT", "e", "0", "-1"}, ":0"},
        {{"SET", "n", "12"}, "+OK"},
        {{"BITCOUNT", "n"}, ":6"},
    });
}

// The position is counted from the start of the string even when the search starts later: in z the
// set bit is bit 3 of byte 2, so 2 * 8 + 3 = 19. Looking for a 0 in all ones gives 24, as if zeros
// followed the string, but an explicit end turns that into -1.
TEST_F(BitopsTest, BitposRanges) {
    // The value of z is built with an explicit length, because a plain literal would stop at its
    // first zero byte.
    Check({
        {{"BITPOS", "missing", "1"}, ":-1"},
        {{"BITPOS", "missing", "0"}, ":0"},
        {{"BITPOS", "missing", "2"}, "-ERR The bit argument must be 1 or 0."},
        {{"SETRANGE", "f", "0", "\xff\xff\xff"}, ":3"},
        {{"BITPOS", "f", "0"}, ":24"},
        {{"BITPOS", "f", "0", "0"}, ":24"},
        {{"BITPOS", "f", "0", "0", "-1"}, ":-1"},
        {{"BITPOS", "f", "1"}, ":0"},
        {{"BITPOS", "f", "1", "2", "1"}, ":-1"},
        {{"BITPOS", "f", "1", "1"}, ":8"},
        {{"BITPOS", "f", "1", "0", "1", "2"}, "-ERR syntax error"},
        {{"SETRANGE", "z", "0", std::string("\x00\x00\x10\x00", 4)}, ":4"},
        {{"BITPOS", "z", "1"}, ":19"},
        {{"BITPOS", "z", "1", "3"}, ":-1"},
        {{"BITPOS", "z", "1", "-2"}, ":19"},
        {{"BITPOS", "z", "0", "2"}, ":16"},
        {{"SET", "e", ""}, "+OK"},
        {{"BITPOS", "e", "1"}, ":-1"},
    });
}

TEST_F(BitopsTest, BitopOperationsAndPaths) {
    std::string a40(40, '\x0f');
    // A different last byte shows whether the tail is processed: its inverse is 0xfe, while the
    // other bytes invert to 0xf0.
    a40[39] = '\x01';
    // This holds the reply to SET; the inverted bytes are made later, by BITOP NOT into dst.
    std::string not40 = Run({"SET", "src", a40});
    EXPECT_EQ(not40, "+OK");
    // Inverting gives 39 bytes with 4 bits set and one with 7, so BITCOUNT is 163. Shorter sources
    // are padded with zeros: 0f f0 AND ff gives 0f 00. The result replaces the destination along
    // with its expiry, and an empty result deletes the key.
    Check({
        {{"BITOP", "NOT", "dst", "src"}, ":40"},
        {{"GETRANGE", "dst", "0", "0"}, "\"\\xf0\""},
        {{"GETRANGE", "dst", "31", "32"}, "\"\\xf0\\xf0\""},
        {{"GETRANGE", "dst", "39", "39"}, "\"\\xfe\""},
        {{"BITCOUNT", "dst"}, ":" + std::to_string(39 * 4 + 7)},
        {{"BITOP", "NOT", "dst", "src", "src"}, "-ERR BITOP NOT must be called with a single source key."},
        {{"BITOP", "NAND", "dst", "src"}, "-ERR syntax error"},
        {{"SET", "a", "\x0f\xf0"}, "+OK"},
        {{"SET", "b", "\xff"}, "+OK"},
        {{"BITOP", "and", "d", "a", "b"}, ":2"},
        {{"GET", "d"}, "\"\\x0f\\x00\""},
        {{"BITOP", "Or", "d", "a", "b"}, ":2"},
        {{"GET", "d"}, "\"\\xff\\xf0\""},
        {{"BITOP", "XOR", "d", "a", "b"}, ":2"},
        {{"GET", "d"}, "\"\\xf0\\xf0\""},
        // A missing source is an empty string: AND gives zeros of the longest length.
        {{"BITOP", "AND", "d", "a", "missing"}, ":2"},
        {{"GET", "d"}, "\"\\x00\\x00\""},
        {{"SET", "d", "x", "EX", "100"}, "+OK"},
        {{"BITOP", "OR", "d", "a"}, ":2"},
        {{"TTL", "d"}, ":-1"},
        {{"BITOP", "OR", "d", "missing", "missing2"}, ":0"},
        {{"EXISTS", "d"}, ":0"},
        {{"BITOP", "OR", "d", "missing"}, ":0"},
        {{"SET", "n", "12"}, "+OK"},
        {{"BITOP", "OR", "d", "n"}, ":2"},
        {{"GET", "d"}, "\"12\""},
    });
    // The block path and the byte path agree: 48 bytes with 3 sources.
    std::string x(48, '\0'), y(48, '\0'), z(48, '\0'), expect(48, '\0');
    // The expected bytes are computed here, independently of the server. Values wrap at one byte,
    // so x[7] is 260 - 256 = 4, and the first result byte is 1 ^ 5 ^ 255 = 0xfb.
    for (int j = 0; j < 48; j++) {
        x[j] = (char)(j * 37 + 1);
        y[j] = (char)(j * 11 + 5);
        z[j] = (char)(255 - j);
        expect[j] = (char)(x[j] ^ y[j] ^ z[j]);
    }
    Run({"SET", "x", x});
    Run({"SET", "y", y});
    Run({"SET", "z", z});
    EXPECT_EQ(Run({"BITOP", "XOR", "r", "x", "y", "z"}), ":48");
    EXPECT_EQ(Run({"GET", "r"}), Run({"GETRANGE", "r", "0", "-1"}));
    // Run would return escaped text, so the raw reply is fetched, and its length is used to keep
    // any zero bytes in the comparison.
    auto reply = keldotest::CommandArgv(c_.get(), {"GET", "r"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->str, reply->len), expect);
}

// SET replies with the old value and INCRBY with the new one. By default 200 in an i8 wraps to 200
// - 256 = -56, SAT clamps it to 127, and FAIL answers nil without storing it, though the key is
// still created with one zero byte.
TEST_F(BitopsTest, BitfieldOperationsAndOverflow) {
    // In w, 255 + 10 wraps to 9 before SAT is named, then 9 + 250 is clamped to 255. A # offset is
    // multiplied by the width: #1 with u8 is bit 8, and #3 with u4 is bit 12, the low half of
    // 0xaa, which is 10. Reads past the end see zeros.
    Check({
        {{"BITFIELD", "k", "SET", "i8", "0", "200"}, "[:0]"},
        {{"BITFIELD", "k", "GET", "i8", "0"}, "[:-56]"},
        {{"BITFIELD", "k", "OVERFLOW", "SAT", "SET", "i8", "0", "200"}, "[:-56]"},
        {{"BITFIELD", "k", "GET", "i8", "0"}, "[:127]"},
        {{"DEL", "k"}, ":1"},
        {{"BITFIELD", "k", "OVERFLOW", "FAIL", "SET", "i8", "0", "200"}, "[(nil)]"},
        {{"STRLEN", "k"}, ":1"},
        {{"GET", "k"}, "\"\\x00\""},
        {{"BITFIELD", "c", "INCRBY", "u2", "100", "1"}, "[:1]"},
        {{"BITFIELD", "c", "INCRBY", "u2", "100", "1"}, "[:2]"},
        {{"BITFIELD", "c", "INCRBY", "u2", "100", "1"}, "[:3]"},
        {{"BITFIELD", "c", "INCRBY", "u2", "100", "1"}, "[:0]"},
        {{"BITFIELD", "s", "overflow", "sat", "incrby", "u2", "100",    "1",  "incrby", "u2",
          "100",      "1", "incrby",   "u2",  "100",    "1",  "incrby", "u2", "100",    "1"},
         "[:1, :2, :3, :3]"},
        {{"BITFIELD", "s", "OVERFLOW", "FAIL", "INCRBY", "u2", "100", "1", "GET", "u2", "100"},
         "[(nil), :3]"},
        // The policy applies to the operations after it only.
        {{"BITFIELD", "w", "SET", "u8", "0", "255", "INCRBY", "u8", "0", "10", "OVERFLOW", "SAT", "INCRBY",
          "u8", "0", "250"},
         "[:0, :9, :255]"},
        {{"BITFIELD", "h", "SET", "u8", "#1", "170"}, "[:0]"},
        {{"GET", "h"}, "\"\\x00\\xaa\""},
        {{"BITFIELD", "h", "GET", "u8", "#1", "GET", "u4", "#3", "GET", "i64", "0"},
         "[:170, :10, :" + std::to_string((long long)0x00aa000000000000LL) + "]"},
        {{"BITFIELD", "h", "GET", "U8", "0"}, kTypeErr},
        {{"BITFIELD", "h", "GET", "u64", "0"}, kTypeErr},
        {{"BITFIELD", "h", "GET", "i65", "0"}, kTypeErr},
        {{"BITFIELD", "h", "GET", "i0", "0"}, kTypeErr},
        {{"BITFIELD", "h", "GET", "i", "0"}, kTypeErr},
        {{"BITFIELD", "h", "GET", "u8"}, "-ERR syntax error"},
        {{"BITFIELD", "h", "FOO", "u8", "0"}, "-ERR syntax error"},
        {{"BITFIELD", "h", "OVERFLOW", "MAYBE"}, "-ERR Invalid OVERFLOW type specified"},
        {{"BITFIELD", "h", "SET", "u8", "0", "x"}, "-ERR value is not an integer or out of range"},
        {{"BITFIELD", "h", "GET", "u8", "-1"}, kOffsetErr},
        // An error anywhere means no effect at all.
        {{"BITFIELD", "h", "SET", "u8", "0", "1", "GET", "u99", "0"}, kTypeErr},
        {{"GET", "h"}, "\"\\x00\\xaa\""},
        {{"BITFIELD", "missing", "GET", "u8", "0", "GET", "i5", "100"}, "[:0, :0]"},
        {{"EXISTS", "missing"}, ":0"},
        {{"BITFIELD", "h"}, "[]"},
    });
}

// 2^60 * 16 is 2^64, which would wrap to offset 0 and write to the wrong place if the product were
// not checked. The largest accepted case, 67108863 * 64 = 4294967232, ends at bit 4294967295, just
// below the 2^32 that SETBIT refuses above.
TEST_F(BitopsTest, BitfieldHashOffsetsThatOverflowAreRefused) {
    Check({
        // 2^60 fields of 16 bits: the product leaves 64 bits.
        {{"BITFIELD", "k", "SET", "u16", "#1152921504606846976", "1"}, kOffsetErr},
        {{"BITFIELD", "k", "GET", "i64", "#9223372036854775807"}, kOffsetErr},
        {{"BITFIELD", "k", "GET", "i64", "#-1"}, kOffsetErr},
        {{"BITFIELD", "k", "GET", "i64", "#"}, kOffsetErr},
        {{"BITFIELD", "k", "GET", "i64", "#x"}, kOffsetErr},
        // Large but in range.
        {{"BITFIELD", "k", "GET", "i64", "#67108863"}, "[:0]"},
        {{"EXISTS", "k"}, ":0"},
    });
}

// The same four set bits read as 15 unsigned and as -1 signed. The final GET shows that the
// refused subcommands left the value alone.
TEST_F(BitopsTest, BitfieldRoRefusesWrites) {
    Check({
        {{"SET", "k", "\xff"}, "+OK"},
        {{"BITFIELD_RO", "k", "GET", "u4", "0", "GET", "i4", "4"}, "[:15, :-1]"},
        {{"BITFIELD_RO", "k", "SET", "u8", "0", "1"}, "-ERR BITFIELD_RO only supports the GET subcommand"},
        {{"BITFIELD_RO", "k", "INCRBY", "u8", "0", "1"}, "-ERR BITFIELD_RO only supports the GET subcommand"},
        {{"GET", "k"}, "\"\\xff\""},
    });
}

} // namespace
