/*
 * Exercises the sds string library through its calls: how the header form follows the length, how
 * room grows and shrinks, and what the appending, editing, splitting and template calls return.
 * Strings carry their length, so results are compared through str(), which keeps NUL bytes, while
 * typeOf() reads the header form stored in front of the text. A call that may reallocate returns
 * the string's address, so the tests assign the result back before using the string again. Strings
 * and split arrays are released by hand, and the last test compares the allocator's used memory
 * before and after a run of calls.
 */
#include "foundation/sds.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/zmalloc.h"

namespace {

// Copies by stored length, not up to the first NUL, so a comparison also covers bytes behind an
// embedded NUL.
std::string str(const sds s) { return std::string(s, sdslen(s)); }
// The flags byte sits directly before the text. The mask is needed because the one-byte header of
// the 5-bit form keeps the length in the same byte.
int typeOf(const sds s) { return s[-1] & SDS_TYPE_MASK; }

// Copies n pieces and leaves the array alone; the caller still has to release it with
// sdsfreesplitres.
std::vector<std::string> vec(sds *v, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(str(v[i]));
    return out;
}

// ---- Header forms ---------------------------------------------------------

TEST(Sds, HeaderFormFollowsLength) {
    // The lengths stand on both sides of each limit: 31 is the largest 5-bit value, 255 the
    // largest 8-bit one and 65535 the largest 16-bit one, so one byte more must select the next
    // form.
    struct Case {
        size_t len;
        int type;
    } cases[] = {
        {1, SDS_TYPE_5},    {31, SDS_TYPE_5},     {32, SDS_TYPE_8},     {255, SDS_TYPE_8},
        {256, SDS_TYPE_16}, {65535, SDS_TYPE_16}, {65536, SDS_TYPE_32},
    };
    for (const auto &c : cases) {
        std::string text(c.len, 'x');
        sds s = sdsnewlen(text.data(), c.len);
        EXPECT_EQ(typeOf(s), c.type) << c.len;
        EXPECT_EQ(sdslen(s), c.len);
        EXPECT_EQ(s[c.len], '\0');
        EXPECT_EQ(str(s), text);
        sdsfree(s);
    }
}

// One flags byte plus two counters gives 1+2*1=3, 1+2*2=5, 1+2*4=9 and 1+2*8=17. Padding would
// raise these sizes and move the flags byte away from s[-1], where typeOf() reads it.
TEST(Sds, HeaderSizes) {
    EXPECT_EQ(sizeof(sdshdr5), 1u);
    EXPECT_EQ(sizeof(sdshdr8), 3u);
    EXPECT_EQ(sizeof(sdshdr16), 5u);
    EXPECT_EQ(sizeof(sdshdr32), 9u);
    EXPECT_EQ(sizeof(sdshdr64), 17u);
}

// The 5-bit form has no field for spare room, so an empty string gets the 8-bit form although
// length 0 would fit in five bits. The 4 taken off the usable size is the 3-byte header plus the
// terminator, and 255 is the most a one-byte room field can hold.
TEST(Sds, EmptyCreationNeverUsesFiveBitForm) {
    sds a = sdsnewlen(NULL, 0), b = sdsnew(NULL), c = sdsempty(), d = sdsnew("");
    for (sds s : {a, b, c, d}) {
        EXPECT_EQ(typeOf(s), SDS_TYPE_8);
        EXPECT_EQ(sdslen(s), 0u);
        EXPECT_EQ(s[0], '\0');
        // Room comes from the allocator's usable size.
        EXPECT_EQ(sdsalloc(s), std::min<size_t>(zmalloc_size(sdsAllocPtr(s)) - 4, 255));
        sdsfree(s);
    }
}

TEST(Sds, CreationFromNullZeroFillsAndNoInitAllocates) {
    sds s = sdsnewlen(NULL, 40);
    EXPECT_EQ(sdslen(s), 40u);
    // The loop runs to index 40 inclusive, so it covers the terminator after the 40 zeroed bytes.
    for (int i = 0; i <= 40; i++) EXPECT_EQ(s[i], 0);
    sdsfree(s);
    // With SDS_NOINIT the contents are unspecified, so only the length and the terminator can be
    // checked.
    s = sdsnewlen(SDS_NOINIT, 100);
    EXPECT_EQ(sdslen(s), 100u);
    EXPECT_EQ(s[100], '\0');
    sdsfree(s);
    // The trying variant reports failure by returning NULL, hence the fatal check before the
    // string is read.
    s = sdstrynewlen("abc", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(str(s), "abc");
    sdsfree(s);
    sdsfree(NULL);
}

TEST(Sds, BinarySafeAndDup) {
    sds s = sdsnewlen("a\0b", 3);
    sds d = sdsdup(s);
    EXPECT_EQ(sdslen(d), 3u);
    // Four bytes are compared: the three of the text and the terminator, which the literal has as
    // well.
    EXPECT_EQ(memcmp(d, "a\0b", 4), 0);
    sdsfree(s);
    sdsfree(d);
}

TEST(Sds, FromLongLong) {
    // LLONG_MIN has no positive counterpart in long long, so a conversion that simply negates the
    // value would overflow. 99 and 100 lie on either side of a change in digit count.
    struct Case {
        long long v;
        const char *text;
    } cases[] = {{0, "0"},
                 {-1, "-1"},
                 {123456789, "123456789"},
                 {LLONG_MAX, "9223372036854775807"},
                 {LLONG_MIN, "-9223372036854775808"},
                 {10, "10"},
                 {99, "99"},
                 {100, "100"}};
    for (const auto &c : cases) {
        sds s = sdsfromlonglong(c.v);
        EXPECT_EQ(str(s), c.text);
        sdsfree(s);
        // LLONG_MIN takes 20 characters with its sign and ULLONG_MAX takes 20 digits, so the
        // buffer must hold at least 21 bytes with the terminator.
        char buf[SDS_LLSTR_SIZE];
        EXPECT_EQ(sdsll2str(buf, c.v), (int)strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
    char buf[SDS_LLSTR_SIZE];
    EXPECT_EQ(sdsull2str(buf, ULLONG_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
}

// ---- Growth and resizing --------------------------------------------------

TEST(Sds, MakeRoomForIsGreedy) {
    // A 10-byte string grown by 10 asks for 40 bytes of room.
    sds s = sdsnew("0123456789");
    // Ten bytes fit the 5-bit form. It cannot record spare room, so the available room is reported
    // as 0.
    EXPECT_EQ(typeOf(s), SDS_TYPE_5);
    EXPECT_EQ(sdsavail(s), 0u);
    EXPECT_EQ(sdsMakeRoomFor(s, 0), s); /* 5-bit form: unchanged for 0 */
    // The needed length is 10+10=20, which greedy growth doubles to 40. That is past the 5-bit
    // limit of 31, so the header changes as well and s may have moved.
    s = sdsMakeRoomFor(s, 10);
    EXPECT_EQ(typeOf(s), SDS_TYPE_8);
    EXPECT_EQ(str(s), "0123456789");
    EXPECT_GE(sdsalloc(s), 40u);
    // The allocator may round a request up and the string takes over the surplus, so the room is
    // checked as a range and not as exactly 40.
    EXPECT_LT(sdsalloc(s), 40u + 32);
    EXPECT_EQ(sdsalloc(s), zmalloc_size(sdsAllocPtr(s)) - 4);
    // The whole allocation is the 3-byte header, the room and the terminator.
    EXPECT_EQ(sdsAllocSize(s), 3 + sdsalloc(s) + 1);
    // Enough room: nothing moves.
    sds same = sdsMakeRoomFor(s, 5);
    // At least 40-10=30 bytes are free here, so a request for 5 must return the same pointer.
    EXPECT_EQ(same, s);
    sdsfree(s);

    // Above 1 MB the step is +1 MB: a full 2 MB string grown by one byte
    // asks for 3 MB + 1.
    s = sdsnewlen(NULL, 2 * 1024 * 1024);
    // The allocator's rounding may have left spare bytes that would satisfy the next request
    // without any growth. Counting them into the length makes the one-byte request below
    // reallocate.
    sdsIncrLen(s, (ssize_t)sdsavail(s)); /* no spare room left */
    size_t len = sdslen(s);
    s = sdsMakeRoomFor(s, 1);
    EXPECT_EQ(typeOf(s), SDS_TYPE_32);
    EXPECT_EQ(sdslen(s), len);
    // The needed length is len+1, beyond 1 MB, so SDS_MAX_PREALLOC is added in place of doubling.
    // The 8192 in the next check is slack for allocator rounding.
    EXPECT_GE(sdsalloc(s), len + 1 + SDS_MAX_PREALLOC);
    EXPECT_LT(sdsalloc(s), len + 1 + SDS_MAX_PREALLOC + 8192);
    sdsfree(s);
}

TEST(Sds, GrowthCrossesHeaderForms) {
    sds s = sdsempty();
    std::string expect;
    // One-byte appends pass 255 and 65535 on the way to 70000. The header grows from 3 to 5 to 9
    // bytes, so the text must end up at another offset each time without losing a byte.
    for (int i = 0; i < 70000; i++) {
        char c = (char)('a' + i % 26);
        s = sdscatlen(s, &c, 1);
        expect.push_back(c);
    }
    EXPECT_EQ(typeOf(s), SDS_TYPE_32);
    EXPECT_EQ(str(s), expect);
    sdsfree(s);
}

TEST(Sds, RoomIsCappedAtFormMaximum) {
    // 200 bytes in an 8-bit header: doubling exceeds 255, so growth moves
    // to the 16-bit form.
    sds s = sdsnewlen(NULL, 200);
    // Asking for one byte more than is available makes the needed length exactly sdsalloc(s)+1,
    // whatever the allocator's rounding added. It is at least 201, and twice that no longer fits a
    // one-byte room field.
    size_t need = sdsalloc(s) + 1;
    s = sdsMakeRoomFor(s, sdsavail(s) + 1);
    EXPECT_EQ(typeOf(s), SDS_TYPE_16);
    EXPECT_GE(sdsalloc(s), 2 * need);
    EXPECT_EQ(sdslen(s), 200u);
    sdsfree(s);
    // 100 -> about 200 fits the 8-bit form; room never exceeds 255.
    s = sdsnewlen(NULL, 100);
    // Without rounding, need is 101 and the doubled room 202, which still fits the 8-bit form.
    need = sdsalloc(s) + 1;
    s = sdsMakeRoomFor(s, sdsavail(s) + 1);
    EXPECT_EQ(typeOf(s), SDS_TYPE_8);
    EXPECT_LE(sdsalloc(s), 255u);
    EXPECT_GE(sdsalloc(s), 2 * need);
    sdsfree(s);
}

TEST(Sds, RemoveFreeSpaceAndResize) {
    sds s = sdsnew("0123456789");
    s = sdsMakeRoomFor(s, 100);
    sds t = sdsdup(s);
    // s and t hold the same text with spare room, so the two values of the flag below can be
    // compared from equal starts.
    t = sdsMakeRoomFor(t, 100);

    // With 0 as the last argument the 5-bit form may be used, and ten bytes fit it.
    s = sdsRemoveFreeSpace(s, 0);
    EXPECT_EQ(typeOf(s), SDS_TYPE_5);
    EXPECT_EQ(str(s), "0123456789");
    EXPECT_EQ(sdsavail(s), 0u);

    // With 1 the 5-bit form is avoided: the string keeps a header that can record room, and that
    // room is cut to exactly the length.
    t = sdsRemoveFreeSpace(t, 1);
    EXPECT_EQ(typeOf(t), SDS_TYPE_8);
    EXPECT_EQ(sdsalloc(t), 10u);
    EXPECT_EQ(str(t), "0123456789");

    // Truncating resize and an exact room afterwards.
    t = sdsResize(t, 4, 1);
    EXPECT_EQ(str(t), "0123");
    // The room equals the requested size and not the allocator's larger usable size.
    EXPECT_EQ(sdsalloc(t), 4u);
    t = sdsResize(t, 4, 1); /* no change */
    EXPECT_EQ(sdsalloc(t), 4u);
    sdsfree(s);
    sdsfree(t);

    // Shrinking a 32-bit string to a 16-bit size keeps the 32-bit header.
    s = sdsnewlen(NULL, 70000);
    // 1000 bytes would fit a 16-bit header, so the form alone does not tell the size. The string
    // is also truncated, as 1000 is below its length.
    s = sdsResize(s, 1000, 0);
    EXPECT_EQ(typeOf(s), SDS_TYPE_32);
    EXPECT_EQ(sdslen(s), 1000u);
    EXPECT_EQ(sdsalloc(s), 1000u);
    // ... but shrinking to 8-bit sizes changes the header.
    s = sdsResize(s, 100, 0);
    EXPECT_EQ(typeOf(s), SDS_TYPE_8);
    EXPECT_EQ(sdslen(s), 100u);
    sdsfree(s);
}

TEST(Sds, IncrLenAndGrowZero) {
    sds s = sdsempty();
    s = sdsMakeRoomFor(s, 10);
    memcpy(s, "hello", 5);
    // The pattern for writing into a string directly: make room, write behind the current end,
    // then let sdsIncrLen move the length and place the terminator. Without the last call the
    // length would still be 0.
    sdsIncrLen(s, 5);
    EXPECT_EQ(str(s), "hello");
    EXPECT_EQ(s[5], '\0');
    // A negative step cuts from the end: 5-2 leaves "hel" with a new terminator at index 3.
    sdsIncrLen(s, -2);
    EXPECT_EQ(str(s), "hel");
    EXPECT_EQ(s[3], '\0');

    s = sdsgrowzero(s, 8);
    EXPECT_EQ(sdslen(s), 8u);
    // Nine bytes are compared: three of text, five zeros up to length 8, and the terminator.
    EXPECT_EQ(memcmp(s, "hel\0\0\0\0\0\0", 9), 0);
    sds same = sdsgrowzero(s, 4); /* already longer */
    EXPECT_EQ(same, s);
    EXPECT_EQ(sdslen(s), 8u);
    sdsfree(s);

    // 5-bit form: shrink only.
    s = sdsnew("abcd");
    // The length of this form lives in the flags byte, so the step must change the length bits and
    // keep the type bits.
    sdsIncrLen(s, -1);
    EXPECT_EQ(str(s), "abc");
    sdsIncrLen(s, 0); /* accepted as a no-op */
    EXPECT_EQ(str(s), "abc");
    sdsfree(s);
}

// EXPECT_DEATH runs its statement in a child process, so s and t are unchanged in the parent and
// are freed there. The expected texts are regular expressions, hence the escaped parentheses in
// the second one.
TEST(SdsDeathTest, IncrLenBeyondRoomAborts) {
    sds s = sdsempty();
    EXPECT_DEATH(sdsIncrLen(s, (ssize_t)sdsavail(s) + 1), "sh->alloc - sh->len >= incr");
    sds t = sdsnew("ab");
    EXPECT_DEATH(sdsIncrLen(t, -3), "oldlen >= \\(unsigned int\\)\\(-incr\\)");
    sdsfree(s);
    sdsfree(t);
}

// ---- Appending, copying, clearing -----------------------------------------

TEST(Sds, CatCpyClearUpdateLen) {
    sds s = sdsnew("foo");
    s = sdscat(s, "bar");
    EXPECT_EQ(str(s), "foobar");
    sds t = sdsnew("!");
    s = sdscatsds(s, t);
    // The explicit length carries the NUL along: 6+1+2 gives 9 bytes, where a C-string append
    // would add nothing.
    s = sdscatlen(s, "\0x", 2);
    EXPECT_EQ(sdslen(s), 9u);
    s = sdscpy(s, "a");
    EXPECT_EQ(str(s), "a");
    std::string longtext(300, 'z');
    // 300 bytes exceed what an 8-bit header can describe, so the copy has to grow the string and s
    // may move.
    s = sdscpylen(s, longtext.data(), longtext.size());
    EXPECT_EQ(str(s), longtext);
    s[2] = '\0';
    // Writing a NUL into the text does not change the stored length. This call recomputes it up to
    // the first NUL, here 2.
    sdsupdatelen(s);
    EXPECT_EQ(str(s), "zz");
    // Clearing sets the length to 0 but keeps the allocation, so the room must be the same
    // afterwards.
    size_t room = sdsalloc(s);
    sdsclear(s);
    EXPECT_EQ(sdslen(s), 0u);
    EXPECT_EQ(s[0], '\0');
    EXPECT_EQ(sdsalloc(s), room);
    sdsfree(s);
    sdsfree(t);
}

TEST(Sds, CatPrintf) {
    sds s = sdscatprintf(sdsempty(), "%d-%s", 42, "x");
    EXPECT_EQ(str(s), "42-x");
    // Output longer than the stack buffer.
    std::string big(5000, 'q');
    s = sdscatprintf(s, "[%s]", big.c_str());
    EXPECT_EQ(str(s), "42-x[" + big + "]");
    // A format longer than half the stack buffer.
    std::string fmt(600, 'f');
    sdsclear(s);
    // The format has no directives, so the extra 0 is ignored and the output equals the format.
    s = sdscatprintf(s, fmt.c_str(), 0);
    EXPECT_EQ(str(s), fmt);
    sdsfree(s);
}

TEST(Sds, CatFmtDirectives) {
    sds x = sdsnewlen("S\0S", 3);
    struct {
        sds out;
        std::string expect;
    } cases[] = {
        {sdscatfmt(sdsempty(), "%s=%i", "x", -5), "x=-5"},
        {sdscatfmt(sdsempty(), "%S|", x), std::string("S\0S|", 4)},
        {sdscatfmt(sdsempty(), "%i %i", INT_MAX, INT_MIN), "2147483647 -2147483648"},
        {sdscatfmt(sdsempty(), "%I %I", LLONG_MAX, LLONG_MIN), "9223372036854775807 -9223372036854775808"},
        {sdscatfmt(sdsempty(), "%u %U", UINT_MAX, ULLONG_MAX), "4294967295 18446744073709551615"},
        {sdscatfmt(sdsempty(), "100%% %z%"), "100% z"},
        {sdscatfmt(sdsnew("pre:"), "%s", ""), "pre:"},
        {sdscatfmt(sdsempty(), ""), ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(str(c.out), c.expect);
        EXPECT_EQ(c.out[sdslen(c.out)], '\0');
        sdsfree(c.out);
    }
    // Long appended text forces growth in the middle of formatting.
    std::string big(3000, 'b');
    sds s = sdscatfmt(sdsempty(), "<%s><%s>", big.c_str(), big.c_str());
    EXPECT_EQ(str(s), "<" + big + "><" + big + ">");
    sdsfree(s);
    sdsfree(x);
}

TEST(Sds, CatRepr) {
    // The inputs are built with explicit lengths so that the final NUL of the third one is kept.
    // Space and ~ stay as they are, while \x7f and NUL have no short escape and become two hex
    // digits.
    struct {
        std::string in, out;
    } cases[] = {
        {std::string("a\n\x01\"\xff", 5), "\"a\\n\\x01\\\"\\xff\""},
        {"", "\"\""},
        {std::string("\r\t\a\b\\ ~\x7f\0", 9), "\"\\r\\t\\a\\b\\\\ ~\\x7f\\x00\""},
    };
    for (const auto &c : cases) {
        sds s = sdscatrepr(sdsempty(), c.in.data(), c.in.size());
        EXPECT_EQ(str(s), c.out);
        sdsfree(s);
    }
}

TEST(Sds, ReprRoundTripsThroughSplitArgs) {
    std::string bytes;
    for (int i = 0; i < 256; i++) bytes.push_back((char)i);
    // Quoting turns the NUL byte into the characters \x00, so r can be read as a C string by
    // sdssplitargs. The surrounding quotes keep the whitespace bytes from splitting it, hence one
    // argument.
    sds r = sdscatrepr(sdsempty(), bytes.data(), bytes.size());
    int argc;
    sds *argv = sdssplitargs(r, &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(str(argv[0]), bytes);
    sdsfreesplitres(argv, argc);
    sdsfree(r);
}

// ---- In-place editing -----------------------------------------------------

TEST(Sds, Trim) {
    // The second field is a set of characters, not a prefix. The last case guards the set's own
    // terminator: a strchr lookup would find NUL in any set and wrongly trim the NUL bytes.
    struct {
        std::string in;
        const char *set;
        std::string out;
    } cases[] = {
        {"xxciaoyyy", "xy", "ciao"},
        {"  ", " ", ""},
        {"", " ", ""},
        {"ab", "ab", ""},
        {"a", "x", "a"},
        {std::string("\0a\0", 3), "x", "a"},
    };
    for (const auto &c : cases) {
        sds s = sdsnewlen(c.in.data(), c.in.size());
        s = sdstrim(s, c.set);
        EXPECT_EQ(str(s), c.out) << c.in;
        EXPECT_EQ(s[sdslen(s)], '\0');
        sdsfree(s);
    }
}

TEST(Sds, RangeAndSubstr) {
    constexpr ssize_t kMin = std::numeric_limits<ssize_t>::min(), kMax = std::numeric_limits<ssize_t>::max();
    // Both ends are inclusive and negative ones count from the end: for "hello", -3 becomes 2 and
    // -1 becomes 4, giving "llo". An end beyond the text is clamped, but a start before it, such
    // as -10, gives an empty string.
    struct {
        const char *in;
        ssize_t start, end;
        const char *out;
    } cases[] = {
        {"hello", -3, -1, "llo"},
        {"hello", -10, 2, ""},
        {"hello", 3, 1, ""},
        {"hello", 0, 0, "h"},
        {"hello", 1, 100, "ello"},
        {"hello", 0, -1, "hello"},
        {"hello", 5, 10, ""},
        {"hello", 1, -2, "ell"},
        {"", 0, -1, ""},
        {"hello", -1, -1, "o"},
        {"hello", 2, -10, ""},
        // Extreme indexes: the span end - start does not fit a signed size.
        {"hello", kMin, kMax, ""},
        {"hello", 1, kMax, "ello"},
        {"hello", 0, kMax, "hello"},
    };
    for (const auto &c : cases) {
        sds s = sdsnew(c.in);
        sdsrange(s, c.start, c.end);
        EXPECT_EQ(str(s), c.out) << c.in << " " << c.start << " " << c.end;
        EXPECT_EQ(s[sdslen(s)], '\0');
        sdsfree(s);
    }
    // Here the second number is a length. It is cut to what is left, so {4, 10} gives "o", and a
    // start at or behind the end gives an empty string.
    struct {
        size_t start, len;
        const char *out;
    } sub[] = {{0, 5, "hello"}, {1, 2, "el"}, {4, 10, "o"}, {5, 1, ""}, {100, 1, ""}, {2, 0, ""}};
    for (const auto &c : sub) {
        sds s = sdsnew("hello");
        sdssubstr(s, c.start, c.len);
        EXPECT_EQ(str(s), c.out);
        sdsfree(s);
    }
}

TEST(Sds, CaseMapAndCompare) {
    sds s = sdsnew("HeLLo\xc0");
    sdstolower(s);
    EXPECT_EQ(str(s), "hello\xc0");
    sdstoupper(s);
    EXPECT_EQ(str(s), "HELLO\xc0");
    // The first match in the set wins: L becomes 0 and the second L, paired with b, has no effect.
    // H becomes a, so "HELLO" turns into "aE00O".
    s = sdsmapchars(s, "LHL", "0ab", 3);
    EXPECT_EQ(str(s), "aE00O\xc0");
    sdsfree(s);

    // Bytes compare as unsigned, so \xff sorts after a. When one string is a prefix of the other,
    // the shorter comes first.
    struct {
        const char *a, *b;
        int sign;
    } cases[] = {{"abc", "abcd", -1}, {"abd", "abc", 1}, {"", "", 0},
                 {"abc", "abc", 0},   {"b", "abc", 1},   {"\xff", "a", 1}};
    for (const auto &c : cases) {
        sds a = sdsnew(c.a), b = sdsnew(c.b);
        int r = sdscmp(a, b);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        sdsfree(a);
        sdsfree(b);
    }
}

// ---- Splitting, joining, templates ----------------------------------------

TEST(Sds, SplitLen) {
    // N separators give N+1 pieces, and empty pieces are kept: "a,b," yields a, b and an empty
    // string.
    struct {
        std::string in, sep;
        std::vector<std::string> out;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b", ""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"a", "--", {"a"}},
        {"a--b--c", "--", {"a", "b", "c"}},
        {"a-b--", "--", {"a-b", ""}},
        {"1,2,3,4,5,6,7,8,9,10,11,12", ",", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
    };
    for (const auto &c : cases) {
        int count = -1;
        sds *v = sdssplitlen(c.in.data(), c.in.size(), c.sep.data(), c.sep.size(), &count);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(vec(v, count), c.out) << c.in;
        sdsfreesplitres(v, count);
    }
    int count = 7;
    // Empty input is a success with zero pieces: the array is not NULL, unlike the bad arguments
    // below, and still has to be released.
    sds *v = sdssplitlen("", 0, ",", 1, &count);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(count, 0);
    sdsfreesplitres(v, count);
    count = 7;
    EXPECT_EQ(sdssplitlen("a", -1, ",", 1, &count), nullptr);
    EXPECT_EQ(sdssplitlen("a", 1, "", 0, &count), nullptr);
    EXPECT_EQ(count, 7); /* untouched on bad arguments */
    sdsfreesplitres(NULL, 0);
}

TEST(Sds, SplitArgs) {
    // Double quotes take escapes, with \x needing two hex digits: \x4a is J, while \xzz only loses
    // its backslash. Single quotes know just \', so 'a\b' keeps its backslash. A quote opened
    // inside a word continues it, which makes ab"cd" one argument.
    struct {
        const char *line;
        std::vector<std::string> out;
    } ok[] = {
        {"set \"a b\" 'c\\'d' \"\\x41\"", {"set", "a b", "c'd", "A"}},
        {"", {}},
        {"   \t\n ", {}},
        {"  foo   bar  ", {"foo", "bar"}},
        {"\"\\n\\r\\t\\b\\a\\q\\\\\\\"\"", {"\n\r\t\b\aq\\\""}},
        {"\"\\x4a\\x4B\\xzz\"", {"JKxzz"}},
        {"'a\\b'", {"a\\b"}},
        {"ab\"cd\" e", {"abcd", "e"}},
        {"\"\" ''", {"", ""}},
        {"a\rb\tc", {"a", "b", "c"}},
    };
    for (const auto &c : ok) {
        int argc = -1;
        sds *v = sdssplitargs(c.line, &argc);
        ASSERT_NE(v, nullptr) << c.line;
        EXPECT_EQ(vec(v, argc), c.out) << c.line;
        sdsfreesplitres(v, argc);
    }
    // A closing quote must be followed by whitespace or the end of the line, and an open quote
    // must be closed. On failure the result is NULL and argc is set to 0, not left at -1.
    const char *bad[] = {"\"foo\"bar",   "'foo'bar", "\"unterminated", "'unterminated",
                         "\"ends in \\", "a \"b",    "\"\\x4"};
    for (const char *line : bad) {
        int argc = -1;
        EXPECT_EQ(sdssplitargs(line, &argc), nullptr) << line;
        EXPECT_EQ(argc, 0);
    }
}

TEST(Sds, Join) {
    char a[] = "a", b[] = "b", c[] = "c", sep[] = ", ";
    char *items[] = {a, b, c};
    sds j = sdsjoin(items, 3, sep);
    EXPECT_EQ(str(j), "a, b, c");
    sdsfree(j);
    j = sdsjoin(items, 0, sep);
    EXPECT_EQ(str(j), "");
    sdsfree(j);
    sds parts[] = {sdsnew("x"), sdsnewlen("\0", 1)};
    // The separator's length is explicit, so its NUL counts: x, |, NUL and the NUL piece make four
    // bytes.
    j = sdsjoinsds(parts, 2, "|\0", 2);
    EXPECT_EQ(str(j), std::string("x|\0\0", 4));
    sdsfree(j);
    sdsfree(parts[0]);
    sdsfree(parts[1]);
}

// Receives the name between the braces and returns a new string, which sdstemplate takes over.
// Returning NULL makes the whole template fail, as {unknown} shows.
sds templateVar(const sds name, void *arg) {
    (*(int *)arg)++;
    if (!strcmp(name, "v")) return sdsnew("VALUE");
    if (!strcmp(name, "")) return sdsnew("<empty>");
    return NULL;
}

TEST(Sds, Template) {
    // A doubled opening brace stands for one literal brace, so "{{x}" becomes "{x}" without a
    // lookup, and a closing brace on its own is plain text. An opening brace without its end is an
    // error.
    struct {
        const char *t;
        const char *out; /* NULL: error */
    } cases[] = {
        {"{{x}", "{x}"},    {"a{v}b{v}", "aVALUEbVALUE"},
        {"plain", "plain"}, {"}", "}"},
        {"{}", "<empty>"},  {"x{", NULL},
        {"{v", NULL},       {"{unknown}", NULL},
        {"", ""},
    };
    for (const auto &c : cases) {
        int calls = 0;
        sds r = sdstemplate(c.t, templateVar, &calls);
        if (c.out == NULL) {
            EXPECT_EQ(r, nullptr) << c.t;
        } else {
            ASSERT_NE(r, nullptr) << c.t;
            EXPECT_EQ(str(r), c.out);
        }
        sdsfree(r);
    }
}

TEST(Sds, AllocatorWrappers) {
    void *p = sds_malloc(10);
    p = sds_realloc(p, 100);
    ASSERT_NE(p, nullptr);
    sds_free(p);
}

TEST(Sds, NoLeaks) {
    // The baseline is taken before the first allocation, so the equality at the end requires every
    // string and the split array to be given back.
    size_t start = zmalloc_used_memory();
    sds s = sdsnew("x");
    for (int i = 0; i < 100; i++) s = sdscatfmt(s, "%i,", i);
    int n;
    sds *parts = sdssplitlen(s, sdslen(s), ",", 1, &n);
    // The text is "x0,1,...,99,": 100 commas, hence 101 pieces, the last one empty.
    EXPECT_EQ(n, 101);
    sdsfreesplitres(parts, n);
    sdsfree(s);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

} // namespace
