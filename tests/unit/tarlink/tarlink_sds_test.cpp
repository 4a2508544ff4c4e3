// tl_ strings: header choice, room rules, editing, and out-of-memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tarlink/alloc.h"
#include "tarlink/tl_sds.h"

namespace {

// Takes the length from the header rather than looking for a NUL, so zero bytes inside a string
// count in comparisons.
std::string str(tl_sds s) { return std::string(s, tl_sdslen(s)); }

TEST(TarlinkSds, HeaderTypeAtBoundaries) {
    // Each pair of rows sits on both sides of a switch: 31 and 32, 254 and 255, 65534 and 65535.
    // The wider header starts one value before the length field would be full. Length 0 is the
    // exception, taking type 8 although it would fit the 5-bit header.
    struct Case {
        size_t len;
        int type;
    } cases[] = {
        {0, TL_SDS_TYPE_8},   {1, TL_SDS_TYPE_5},    {31, TL_SDS_TYPE_5},     {32, TL_SDS_TYPE_8},
        {254, TL_SDS_TYPE_8}, {255, TL_SDS_TYPE_16}, {65534, TL_SDS_TYPE_16}, {65535, TL_SDS_TYPE_32},
    };
    for (const Case &c : cases) {
        tl_sds s = tl_sdsnewlen(nullptr, c.len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(tl_sdstype(s), c.type) << "length " << c.len;
        EXPECT_EQ(tl_sdslen(s), c.len);
        EXPECT_EQ(tl_sdsalloc(s), c.len) << "room is exactly what was asked";
        EXPECT_EQ(s[c.len], '\0');
        tl_sdsfree(s);
    }
}

// Hands out one small block for multi-GiB requests: growth only writes the
// header and the terminator, so the header chosen for a 4 GiB capacity can be
// read without touching 4 GiB.
alignas(16) char g_bigBlock[64];
// Size of the last multi-GiB request, kept so the test can check that header, capacity and
// terminator were all asked for.
size_t g_bigRequest = 0;
void *bigMalloc(size_t n) {
    // Even the smaller capacity, 4294967294, passes 2^32 once header and terminator are added, so
    // both test rows land in the static block while ordinary allocations still go to malloc.
    if (n < (size_t)1 << 32) return malloc(n);
    g_bigRequest = n;
    return g_bigBlock;
}
void bigFree(void *p) {
    // The static block did not come from malloc, so passing it to free would be undefined
    // behaviour.
    if (p != g_bigBlock) free(p);
}

TEST(TarlinkSds, HeaderTypeAtThe32BitBoundary) {
    struct Case {
        size_t capacity;
        int type;
        size_t header;
    } cases[] = {
        {4294967294u, TL_SDS_TYPE_32, sizeof(struct tl_sdshdr32)},
        {4294967295u, TL_SDS_TYPE_64, sizeof(struct tl_sdshdr64)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        tl_sds s = tl_sdsempty();
        tarlinkAllocFuncs big = {bigMalloc, calloc, realloc, strdup, bigFree};
        tarlinkAllocFuncs previous = tarlinkSetAllocators(&big);
        // Past 1 MiB growth adds 1 MiB to length + add.
        tl_sds grown = tl_sdsMakeRoomFor(s, c.capacity - 1024 * 1024);
        // A string pointer addresses the first character, just behind its header, so its distance
        // from the block start reveals the header size.
        ASSERT_EQ(grown, g_bigBlock + c.header);
        EXPECT_EQ(tl_sdstype(grown), c.type);
        EXPECT_EQ(tl_sdsalloc(grown), c.capacity);
        EXPECT_EQ(tl_sdslen(grown), 0u);
        EXPECT_EQ(g_bigRequest, c.header + c.capacity + 1);
        // Has to run while bigFree is still installed, because the string lies in the static
        // block.
        tl_sdsfree(grown);
        tarlinkSetAllocators(&previous);
    }
}

TEST(TarlinkSds, EmptyStringHasType8AndNoRoom) {
    tl_sds s = tl_sdsempty();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tl_sdstype(s), TL_SDS_TYPE_8);
    EXPECT_EQ(tl_sdsalloc(s), 0u);
    tl_sdsfree(s);
}

TEST(TarlinkSds, MakeRoomForCapacity) {
    tl_sds s = tl_sdsempty();
    s = tl_sdsMakeRoomFor(s, 10);
    ASSERT_NE(s, nullptr);
    // Below 1 MiB growth doubles length plus request: (0 + 10) * 2 = 20.
    EXPECT_EQ(tl_sdsalloc(s), 20u);
    EXPECT_EQ(tl_sdstype(s), TL_SDS_TYPE_8);
    tl_sdsfree(s);

    // Growth of a 5-bit string never keeps the 5-bit header.
    s = tl_sdsnew("abc");
    EXPECT_EQ(tl_sdstype(s), TL_SDS_TYPE_5);
    s = tl_sdsMakeRoomFor(s, 1);
    EXPECT_EQ(tl_sdstype(s), TL_SDS_TYPE_8);
    // (3 + 1) * 2 = 8 would fit the 5-bit header by size, yet the string moves to type 8 as soon
    // as it has room to spare.
    EXPECT_EQ(tl_sdsalloc(s), 8u);
    EXPECT_EQ(str(s), "abc");
    tl_sdsfree(s);

    // 1 MiB + 1 byte is past the doubling limit: + 1 MiB.
    s = tl_sdsnewlen(nullptr, 1024 * 1024);
    s = tl_sdsMakeRoomFor(s, 1);
    ASSERT_NE(s, nullptr);
    // 1048576 + 1 needed, plus 1048576 extra, is 2097153; plain doubling would have given 2097154.
    EXPECT_EQ(tl_sdsalloc(s), 2u * 1024 * 1024 + 1);
    EXPECT_EQ(tl_sdstype(s), TL_SDS_TYPE_32);
    tl_sdsfree(s);

    // 127 + 1 doubles to 256, one past the type-8 limit.
    s = tl_sdsnewlen(nullptr, 127);
    s = tl_sdsMakeRoomFor(s, 1);
    EXPECT_EQ(tl_sdstype(s), TL_SDS_TYPE_16);
    EXPECT_EQ(tl_sdsalloc(s), 256u);
    tl_sdsfree(s);
}

TEST(TarlinkSds, RemoveFreeSpacePicksSmallestHeader) {
    tl_sds s = tl_sdsnew("0123456789");
    s = tl_sdsMakeRoomFor(s, 100);
    // Room was (10 + 100) * 2 = 220 under a type 8 header. Trimming to 10 bytes allows the shorter
    // 5-bit header, which moves the characters, so the returned pointer must replace the old one.
    s = tl_sdsRemoveFreeSpace(s);
    EXPECT_EQ(tl_sdstype(s), TL_SDS_TYPE_5);
    EXPECT_EQ(tl_sdsavail(s), 0u);
    EXPECT_EQ(str(s), "0123456789");
    tl_sdsfree(s);
}

TEST(TarlinkSds, RangeTable) {
    // Both ends are inclusive and negative values count from the end, so -3 to -1 is the last
    // three characters. Ends beyond the string are clamped: -100 becomes the first character, 100
    // the last. A start past the end of the range or of the string leaves it empty.
    struct Case {
        const char *in;
        ssize_t start, end;
        const char *out;
    } cases[] = {
        {"0123456789", -100, -1, "0123456789"},
        {"0123456789", -3, -1, "789"},
        {"0123456789", 3, 1, ""},
        {"0123456789", 20, 30, ""},
        {"0123456789", 2, 100, "23456789"},
        {"", 0, -1, ""},
        {"hello", 1, 1, "e"},
    };
    for (const Case &c : cases) {
        tl_sds s = tl_sdsnew(c.in);
        // Edits in place and returns a status, so s stays the valid pointer.
        EXPECT_EQ(tl_sdsrange(s, c.start, c.end), 0);
        EXPECT_EQ(str(s), c.out) << c.in << " " << c.start << " " << c.end;
        tl_sdsfree(s);
    }
}

TEST(TarlinkSds, PrintfAndFmt) {
    tl_sds s = tl_sdsempty();
    s = tl_sdscatprintf(s, "%c", 0);
    EXPECT_EQ(tl_sdslen(s), 0u) << "the appended text ends at its first NUL";
    s = tl_sdscatprintf(s, "%d-%s", 42, "x");
    EXPECT_EQ(str(s), "42-x");
    // Output longer than the first buffer is retried with bigger ones.
    std::string big(5000, 'z');
    s = tl_sdscatprintf(s, "%s", big.c_str());
    EXPECT_EQ(tl_sdslen(s), 4u + 5000u);
    tl_sdsclear(s);
    tl_sds other = tl_sdsnew("SDS");
    s = tl_sdscatfmt(s, "%s=%i %I %u %U %S %% %z", "x", -5, -9000000000LL, 7u, 18446744073709551615ULL,
                     other);
    EXPECT_EQ(str(s), "x=-5 -9000000000 7 18446744073709551615 SDS % z");
    tl_sdsfree(other);
    tl_sdsfree(s);
}

TEST(TarlinkSds, CompareSplitJoinRepr) {
    tl_sds a = tl_sdsnew("abc"), b = tl_sdsnew("abcde"), c = tl_sdsnew("abd");
    EXPECT_EQ(tl_sdscmp(a, b), -2) << "common prefix: difference of lengths";
    EXPECT_EQ(tl_sdscmp(b, a), 2);
    EXPECT_GT(tl_sdscmp(c, a), 0);
    tl_sdsfree(a);
    tl_sdsfree(b);
    tl_sdsfree(c);

    int count = -1;
    tl_sds *parts = tl_sdssplitlen("a,,b", 4, ",", 1, &count);
    // Two neighbouring separators enclose an empty part, which is kept; joining with "--" then
    // puts both separators side by side as "a----b".
    ASSERT_EQ(count, 3);
    EXPECT_EQ(str(parts[0]), "a");
    EXPECT_EQ(str(parts[1]), "");
    EXPECT_EQ(str(parts[2]), "b");
    tl_sds joined = tl_sdsjoinsds(parts, count, "--", 2);
    EXPECT_EQ(str(joined), "a----b");
    tl_sdsfree(joined);
    tl_sdsfreesplitres(parts, count);
    // An empty separator and a negative length are refused with null rather than treated as no
    // match.
    EXPECT_EQ(tl_sdssplitlen("a", 1, "", 0, &count), nullptr);
    EXPECT_EQ(tl_sdssplitlen("a", -1, ",", 1, &count), nullptr);

    tl_sds r = tl_sdscatrepr(tl_sdsempty(), "a\n\x01\"\xff", 5);
    EXPECT_EQ(str(r), "\"a\\n\\x01\\\"\\xff\"");
    tl_sdsfree(r);

    int argc = 0;
    // Double quotes decode escapes such as \x41 to "A", while the single-quoted argument shows an
    // escaped quote. A closing quote must be followed by a space or the end, so "a"b is refused
    // below.
    tl_sds *argv = tl_sdssplitargs("set \"a b\" 'c\\'d' \"\\x41\"", &argc);
    ASSERT_EQ(argc, 4);
    EXPECT_EQ(str(argv[1]), "a b");
    EXPECT_EQ(str(argv[2]), "c'd");
    EXPECT_EQ(str(argv[3]), "A");
    tl_sdsfreesplitres(argv, argc);
    EXPECT_EQ(tl_sdssplitargs("\"unterminated", &argc), nullptr);
    EXPECT_EQ(tl_sdssplitargs("\"a\"b", &argc), nullptr);
}

TEST(TarlinkSds, TrimMapCaseGrowAndIncrLen) {
    tl_sds s = tl_sdsnew("xxhixx");
    s = tl_sdstrim(s, "x");
    EXPECT_EQ(str(s), "hi");
    tl_sdstoupper(s);
    EXPECT_EQ(str(s), "HI");
    s = tl_sdsmapchars(s, "H", "J", 1);
    EXPECT_EQ(str(s), "JI");
    s = tl_sdsgrowzero(s, 5);
    EXPECT_EQ(tl_sdslen(s), 5u);
    EXPECT_EQ(s[3], '\0');
    // Order matters for direct writes: reserve room, write behind the current end, then let
    // tl_sdsIncrLen take the new bytes into the length, here 5 + 3 = 8. A negative step shortens
    // the string again.
    s = tl_sdsMakeRoomFor(s, 10);
    memcpy(s + 5, "abc", 3);
    tl_sdsIncrLen(s, 3);
    EXPECT_EQ(tl_sdslen(s), 8u);
    tl_sdsIncrLen(s, -8);
    EXPECT_EQ(tl_sdslen(s), 0u);
    tl_sdsfree(s);
    // The smallest value has no positive counterpart in long long, so a conversion that merely
    // negates its input would overflow.
    tl_sds n = tl_sdsfromlonglong(LLONG_MIN);
    EXPECT_EQ(str(n), "-9223372036854775808");
    tl_sdsfree(n);
}

// Allocator that fails every call after a budget runs out.
int g_budget = 0;
// Tests before decrementing, so a budget of n lets exactly n calls through, counted across all
// four functions.
void *failingMalloc(size_t n) { return g_budget-- > 0 ? malloc(n) : nullptr; }
void *failingCalloc(size_t c, size_t n) { return g_budget-- > 0 ? calloc(c, n) : nullptr; }
void *failingRealloc(void *p, size_t n) { return g_budget-- > 0 ? realloc(p, n) : nullptr; }
char *failingStrdup(const char *s) { return g_budget-- > 0 ? strdup(s) : nullptr; }

TEST(TarlinkSds, OutOfMemoryReturnsNullAndKeepsTheString) {
    tarlinkAllocFuncs failing = {failingMalloc, failingCalloc, failingRealloc, failingStrdup, free};
    tarlinkAllocFuncs previous = tarlinkSetAllocators(&failing);
    g_budget = 0;
    EXPECT_EQ(tl_sdsnew("abc"), nullptr);
    EXPECT_EQ(tl_sdsempty(), nullptr);
    // The single allocation goes to creating s; every call after it that needs memory fails.
    g_budget = 1;
    tl_sds s = tl_sdsnew("abc");
    ASSERT_NE(s, nullptr);
    // 3 + 33 characters exceed the room of "abc", so growth is required. The result is not
    // assigned to s: on failure the caller still owns the old string, and overwriting the pointer
    // would lose it.
    EXPECT_EQ(tl_sdscatlen(s, "defghijklmnopqrstuvwxyz0123456789", 33), nullptr);
    EXPECT_EQ(str(s), "abc") << "the old string stays valid";
    EXPECT_EQ(tl_sdscatfmt(s, "%s", "x"), nullptr);
    EXPECT_EQ(tl_sdscatrepr(s, "x", 1), nullptr);
    EXPECT_EQ(tl_sdscatprintf(s, "%0500d", 1), nullptr);
    // Starts at a value the call cannot leave by accident, so the 0 below proves that failure
    // resets the count.
    int argc = 7;
    EXPECT_EQ(tl_sdssplitargs("a b c", &argc), nullptr);
    EXPECT_EQ(argc, 0);
    // Fail at every step of a multi-allocation call: never a leak or abort.
    for (int budget = 0; budget < 8; budget++) {
        g_budget = budget;
        tl_sds *v = tl_sdssplitargs("one two three", &argc);
        if (v) tl_sdsfreesplitres(v, argc);
        // The first call has used up part of the budget, so it is set again to have both splitters
        // fail at the same step.
        g_budget = budget;
        int count;
        tl_sds *parts = tl_sdssplitlen("a,b,c,d,e,f,g", 13, ",", 1, &count);
        if (parts) tl_sdsfreesplitres(parts, count);
    }
    tarlinkSetAllocators(&previous);
    tl_sdsfree(s);
}

} // namespace
