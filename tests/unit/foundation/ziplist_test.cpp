/*
 * Checks the ziplist functions at two levels: the exact bytes of a blob, and the values read back
 * through index, next, prev and get. The small helpers at the top build a blob from strings, copy
 * its bytes and turn entries back into text, and the tests combine them with a deep integrity
 * check after edits. Calls that edit a ziplist return the pointer to use from then on, so each
 * test reassigns it and frees the last one. The validation tests damage a good blob by hand or at
 * random, and one long test mirrors random edits in a vector.
 */
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Drops const without copying, so the pointer lasts only as long as the string. A temporary as in
// us(std::string("z")) is fine inside a call's argument list, because it lives until the full
// expression ends.
unsigned char *us(const std::string &s) { return (unsigned char *)s.data(); }

// The caller owns the result and must release it with zfree. Tail pushes keep the order of vals.
unsigned char *build(const std::vector<std::string> &vals) {
    unsigned char *zl = ziplistNew();
    // The push may move the blob, so the returned pointer has to replace the old one.
    for (const auto &v : vals) zl = ziplistPush(zl, us(v), (unsigned)v.size(), ZIPLIST_TAIL);
    return zl;
}

// Copies the bytes out, so the result stays usable after the ziplist is freed or edited.
Bytes blob(unsigned char *zl) { return Bytes(zl, zl + ziplistBlobLen(zl)); }

// The entry's value rendered as text (integers in decimal).
std::string valueAt(unsigned char *p) {
    // A null s after the call marks an integer entry, whose value is in v. An empty string entry
    // must therefore come back with a non-null s and len 0, or it would be rendered as "0".
    unsigned char *s = nullptr;
    unsigned int len = 0;
    long long v = 0;
    EXPECT_TRUE(ziplistGet(p, &s, &len, &v));
    return s ? std::string((char *)s, len) : std::to_string(v);
}

std::vector<std::string> contents(unsigned char *zl) {
    std::vector<std::string> out;
    // Index 0 of an empty ziplist is null, so the loop is skipped and the result is empty.
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) out.push_back(valueAt(p));
    return out;
}

// The third argument turns on the deep check, which walks the entries as well as looking at the
// header. No callback is passed.
bool deepValid(unsigned char *zl) {
    return ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, nullptr, nullptr) == 1;
}

// The top byte is cast before the shift because p[3] promotes to int, and a value of 128 or more
// shifted by 24 would reach the sign bit.
uint32_t le32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Bytes of the single entry of a ziplist holding only v.
Bytes singleEntry(const std::string &v) {
    unsigned char *zl = build({v});
    // Cuts off the header in front and the single 0xFF end byte behind, leaving prevlen, encoding
    // and data.
    Bytes b(zl + ZIPLIST_HEADER_SIZE, zl + ziplistBlobLen(zl) - 1);
    zfree(zl);
    return b;
}

TEST(Ziplist, EmptyBlobIsElevenExactBytes) {
    unsigned char *zl = ziplistNew();
    // Little-endian total size 11 at offset 0, tail offset 10 at offset 4, a two-byte entry count
    // of 0 at offset 8, then the end byte. With no entries the tail offset points at the end byte.
    Bytes expect = {0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(blob(zl), expect);
    EXPECT_EQ(ziplistLen(zl), 0u);
    EXPECT_EQ(ziplistIndex(zl, 0), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -1), nullptr);
    EXPECT_TRUE(deepValid(zl));
    zfree(zl);
}

// Integers take the narrowest form that fits, so the cases sit on both sides of the size limits.
// Values 0 to 12 live in the encoding byte itself as 0xF1 + value: 12 gives 0xFD, while 13 needs
// 0xFE and a data byte. Wider integers are little-endian, so 128 is stored as 80 00.
TEST(Ziplist, ValueEncodings) {
    struct Case {
        std::string value;
        Bytes entry; // prevlen, encoding, data
    } cases[] = {
        {"0", {0x00, 0xF1}},
        {"12", {0x00, 0xFD}},
        {"13", {0x00, 0xFE, 0x0D}},
        {"-1", {0x00, 0xFE, 0xFF}},
        {"127", {0x00, 0xFE, 0x7F}},
        {"128", {0x00, 0xC0, 0x80, 0x00}},
        {"-32768", {0x00, 0xC0, 0x00, 0x80}},
        {"32768", {0x00, 0xF0, 0x00, 0x80, 0x00}},
        {"-8388608", {0x00, 0xF0, 0x00, 0x00, 0x80}},
        {"8388608", {0x00, 0xD0, 0x00, 0x00, 0x80, 0x00}},
        {"2147483648", {0x00, 0xE0, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
        {"-9223372036854775808", {0x00, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        // Not canonical integers: stored as strings.
        {"012", {0x00, 0x03, '0', '1', '2'}},
        {"+5", {0x00, 0x02, '+', '5'}},
        {" 5", {0x00, 0x02, ' ', '5'}},
        {"-0", {0x00, 0x02, '-', '0'}},
        {"", {0x00, 0x00}},
        {"9223372036854775808", {0x00, 0x13, '9', '2', '2', '3', '3', '7', '2', '0', '3',
                                 '6',  '8',  '5', '4', '7', '7', '5', '8', '0', '8'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(singleEntry(c.value), c.entry);
        unsigned char *zl = build({c.value});
        // Reading back must give the original text exactly, which is why forms such as "012" or
        // "-0" cannot be stored as integers: they would return as "12" and "0".
        EXPECT_EQ(valueAt(ziplistIndex(zl, 0)), c.value);
        zfree(zl);
    }
    // A 32-digit number is a string even though it is all digits.
    std::string digits32(32, '1');
    Bytes e = singleEntry(digits32);
    // Byte 0 is prevlen, so byte 1 is the encoding. For strings of up to 63 bytes it is the length
    // itself.
    EXPECT_EQ(e[1], 32);
}

// The lengths straddle the limits of the three forms: 63 and 64, then 16383 and 16384. In the
// two-byte form the low six bits of the first byte are the high bits of the length: 300 is 0x012C,
// giving 0x41 0x2C. The five-byte form is 0x80 followed by four length bytes, so 70000
// (0x00011170) ends in 01 11 70.
TEST(Ziplist, StringLengthFormsAreBigEndian) {
    struct Case {
        size_t len;
        Bytes encoding;
    } cases[] = {
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {300, {0x41, 0x2C}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x80, 0x00, 0x00, 0x40, 0x00}},
        {70000, {0x80, 0x00, 0x01, 0x11, 0x70}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string v(c.len, 'x');
        unsigned char *zl = build({v});
        unsigned char *p = ziplistIndex(zl, 0);
        // First entry: 1-byte prevlen, then the encoding field.
        EXPECT_EQ(Bytes(p + 1, p + 1 + c.encoding.size()), c.encoding);
        EXPECT_EQ(valueAt(p), v);
        EXPECT_TRUE(deepValid(zl));
        zfree(zl);
    }
}

// The values mix integers, short and long strings and an empty string, so traversal has to cope
// with both prevlen widths. The entry after the 300-byte string, for example, must record a
// previous size of 303, too large for the one-byte field.
TEST(Ziplist, PushIndexNextPrevRoundTrip) {
    std::vector<std::string> vals = {
        "a", "12", std::string(300, 'b'), "-77", "hello", std::string(20000, 'c'), "9999999999", ""};
    unsigned char *zl = ziplistNew();
    // Head pushes in reverse give the same order as tail pushes.
    for (auto it = vals.rbegin(); it != vals.rend(); ++it)
        zl = ziplistPush(zl, us(*it), (unsigned)it->size(), ZIPLIST_HEAD);
    EXPECT_EQ(contents(zl), vals);
    EXPECT_EQ(ziplistLen(zl), vals.size());
    EXPECT_TRUE(deepValid(zl));
    for (int i = 0; i < (int)vals.size(); i++) {
        EXPECT_EQ(valueAt(ziplistIndex(zl, i)), vals[i]);
        // Negative indexes count from the tail: i = 0 asks for -1, the last entry, and i = 7 asks
        // for -8, the first of the eight.
        EXPECT_EQ(valueAt(ziplistIndex(zl, -i - 1)), vals[vals.size() - 1 - i]);
    }
    // One step past either end gives null rather than wrapping round.
    EXPECT_EQ(ziplistIndex(zl, (int)vals.size()), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -(int)vals.size() - 1), nullptr);
    // Backwards from the end byte.
    std::vector<std::string> back;
    // The end byte is a valid start for ziplistPrev, which then yields the last entry.
    unsigned char *end = zl + ziplistBlobLen(zl) - 1;
    for (unsigned char *p = ziplistPrev(zl, end); p; p = ziplistPrev(zl, p)) back.push_back(valueAt(p));
    EXPECT_EQ(back, std::vector<std::string>(vals.rbegin(), vals.rend()));
    EXPECT_EQ(ziplistNext(zl, end), nullptr);
    // Get returns 0 both for the end byte and for a null pointer, so the null output arguments are
    // not a problem here.
    EXPECT_EQ(ziplistGet(end, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ziplistGet(nullptr, nullptr, nullptr, nullptr), 0u);
    zfree(zl);
}

TEST(Ziplist, InsertDeleteReplaceKeepBlobConsistent) {
    unsigned char *zl = build({"a", "b", "c"});
    // The new entry takes 1 + 2 + 400 = 403 bytes, so "b" behind it must switch from a one-byte to
    // a five-byte prevlen.
    zl = ziplistInsert(zl, ziplistIndex(zl, 1), us(std::string(400, 'x')), 400);
    // Passing the position of the end byte makes the insert an append.
    zl = ziplistInsert(zl, zl + ziplistBlobLen(zl) - 1, us(std::string("tail")), 4);
    EXPECT_EQ(contents(zl), (std::vector<std::string>{"a", std::string(400, 'x'), "b", "c", "tail"}));
    EXPECT_TRUE(deepValid(zl));

    unsigned char *p = ziplistIndex(zl, 1);
    // Takes the address of p because the deletion may move the blob. Afterwards p refers to the
    // new blob, which lets a caller delete while iterating.
    zl = ziplistDelete(zl, &p);
    EXPECT_EQ(valueAt(p), "b"); // p now at the entry that took the position
    EXPECT_TRUE(deepValid(zl));

    // In place (same room) and with a different size.
    size_t before = ziplistBlobLen(zl);
    // "z" needs as many bytes as "b", so the total size must not change.
    zl = ziplistReplace(zl, ziplistIndex(zl, 1), us(std::string("z")), 1);
    EXPECT_EQ(ziplistBlobLen(zl), before);
    zl = ziplistReplace(zl, ziplistIndex(zl, 2), us(std::string(500, 'y')), 500);
    EXPECT_EQ(contents(zl), (std::vector<std::string>{"a", "z", std::string(500, 'y'), "tail"}));
    EXPECT_TRUE(deepValid(zl));

    // Starts at the second entry from the end and asks for ten. The count is cut off at the tail,
    // so just the 500-byte string and "tail" go.
    zl = ziplistDeleteRange(zl, -2, 10);
    EXPECT_EQ(contents(zl), (std::vector<std::string>{"a", "z"}));
    zl = ziplistDeleteRange(zl, 5, 1); // no such index: unchanged
    EXPECT_EQ(ziplistLen(zl), 2u);
    zl = ziplistDeleteRange(zl, 0, 2);
    // Removing the last entries must restore the exact bytes of a new ziplist, tail offset and
    // count included.
    EXPECT_EQ(blob(zl), (Bytes{0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF}));
    zfree(zl);
}

// Size of an entry with a 1-byte prevlen and a 2-byte string encoding is
// len + 3; 247..250 bytes of data give entries of 250..253 bytes.
TEST(Ziplist, CascadeUpdateWidensTheWholeRun) {
    std::vector<std::string> vals;
    // All entries stay below 254 bytes, so each prevlen starts as one byte. Growing by 4 turns
    // 250..253 into 254..257, which pushes every one of them over the limit and forces the next
    // entry to widen too.
    for (int i = 0; i < 8; i++) vals.push_back(std::string(247 + (i % 4), (char)('a' + i)));
    unsigned char *zl = build(vals);
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) ASSERT_LT(p[0], 254);
    size_t before = ziplistBlobLen(zl);

    std::string big(300, 'B');
    zl = ziplistPush(zl, us(big), 300, ZIPLIST_HEAD);
    // New entry: 1 + 2 + 300; each of the 8 old entries grows by 4.
    EXPECT_EQ(ziplistBlobLen(zl), before + 303 + 8 * 4);
    unsigned char *p = ziplistNext(zl, ziplistIndex(zl, 0));
    // Follows the chain: the first old entry must record the new head's 303 bytes, and each later
    // one the widened size of its predecessor. For vals[0] that is 247 + 3 + 4 = 254.
    unsigned int expectPrev = 303;
    for (int i = 0; p; i++, p = ziplistNext(zl, p)) {
        EXPECT_EQ(p[0], 0xFE) << "entry " << i;
        EXPECT_EQ(le32(p + 1), expectPrev);
        expectPrev = (unsigned)vals[i].size() + 3 + 4;
    }
    EXPECT_TRUE(deepValid(zl));
    vals.insert(vals.begin(), big);
    EXPECT_EQ(contents(zl), vals);
    // zltail points at the (moved) last entry.
    EXPECT_EQ(valueAt(ziplistIndex(zl, -1)), vals.back());
    zfree(zl);
}

TEST(Ziplist, DeleteNarrowsOneFieldAndKeepsTheNextWide) {
    // 300-byte first entry, then an entry of 256 bytes (5-byte prevlen), then a third.
    unsigned char *zl = build({std::string(297, 'a'), std::string(249, 'b'), "third"});
    unsigned char *second = ziplistIndex(zl, 1);
    // Confirms the starting state, since the rest of the test means nothing unless the second
    // entry has a wide prevlen.
    ASSERT_EQ(second[0], 0xFE);
    ASSERT_EQ(le32(second + 1), 300u);
    unsigned char *p = ziplistIndex(zl, 0);
    zl = ziplistDelete(zl, &p);
    // The former second entry now has a 1-byte prevlen and is 252 bytes.
    unsigned char *first = ziplistIndex(zl, 0);
    EXPECT_EQ(first[0], 0);
    unsigned char *third = ziplistIndex(zl, 1);
    // Entries are contiguous, so the distance between two neighbours is the size of the first: 1 +
    // 2 + 249 = 252.
    EXPECT_EQ(third - first, 252);
    // The third keeps its 5-byte field, now holding 252.
    EXPECT_EQ(third[0], 0xFE);
    EXPECT_EQ(le32(third + 1), 252u);
    EXPECT_TRUE(deepValid(zl));

    // A tiny entry inserted before the wide field keeps it 5 bytes wide.
    zl = ziplistInsert(zl, ziplistIndex(zl, 1), us(std::string("5")), 1);
    unsigned char *imm = ziplistIndex(zl, 1);
    // The value 5 is packed as 0xF1 + 5 = 0xF6. With its one-byte prevlen the entry takes two
    // bytes, which is the 2 expected in the wide field after it.
    EXPECT_EQ(imm[1], 0xF6);
    unsigned char *last = ziplistIndex(zl, 2);
    EXPECT_EQ(last[0], 0xFE);
    EXPECT_EQ(le32(last + 1), 2u);
    EXPECT_TRUE(deepValid(zl));
    EXPECT_EQ(contents(zl), (std::vector<std::string>{std::string(249, 'b'), "5", "third"}));
    zfree(zl);
}

TEST(Ziplist, LengthSaturatesAt65535) {
    // Doubling by merging copies reaches 65536 entries quickly.
    unsigned char *zl = build({"1"});
    // Each round doubles the count, and 2 to the power 16 is 65536, one more than the two-byte
    // field can hold.
    for (int i = 0; i < 16; i++) {
        size_t n = ziplistBlobLen(zl);
        // The merge consumes the second blob and nulls its pointer, so it needs its own zmalloc
        // allocation and is not freed here.
        unsigned char *copy = (unsigned char *)zmalloc(n);
        memcpy(copy, zl, n);
        ASSERT_NE(ziplistMerge(&zl, &copy), nullptr);
        EXPECT_EQ(copy, nullptr);
    }
    EXPECT_EQ(zl[8] | (zl[9] << 8), 65535);
    // A stored 65535 means that the count is unknown, so the length has to come from walking the
    // entries.
    EXPECT_EQ(ziplistLen(zl), 65536u);
    zl = ziplistPush(zl, us(std::string("x")), 1, ZIPLIST_TAIL);
    EXPECT_EQ(zl[8] | (zl[9] << 8), 65535);
    EXPECT_TRUE(deepValid(zl)); // 65535 is accepted with any count
    zl = ziplistDeleteRange(zl, 0, 10);
    EXPECT_EQ(zl[8] | (zl[9] << 8), 65535); // deletions leave it saturated
    // After one push and ten deletions, 65536 + 1 - 10 = 65527 entries remain. That fits the field
    // again, so this call also writes it back, as the next check shows.
    EXPECT_EQ(ziplistLen(zl), 65527u);      // until a count rewrites it
    EXPECT_EQ(zl[8] | (zl[9] << 8), 65527);
    EXPECT_TRUE(deepValid(zl));
    zfree(zl);
}

// Longer here means more entries, not more bytes: a has three entries and over 300 bytes, b has
// five short ones, and b is the pointer that survives. The entries of a still come first in the
// result.
TEST(Ziplist, MergeKeepsTheLongerBlob) {
    unsigned char *a = build({"a1", "a2", std::string(300, 'a')});
    unsigned char *b = build({"b1", "b2", "b3", "b4", "b5"});
    unsigned char *res = ziplistMerge(&a, &b);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, res);
    EXPECT_EQ(contents(res),
              (std::vector<std::string>{"a1", "a2", std::string(300, 'a'), "b1", "b2", "b3", "b4", "b5"}));
    EXPECT_TRUE(deepValid(res));
    // Merging a blob with itself or with a null one returns null and leaves res intact, so it can
    // still be used below.
    EXPECT_EQ(ziplistMerge(&res, &res), nullptr);
    unsigned char *null = nullptr;
    EXPECT_EQ(ziplistMerge(&res, &null), nullptr);

    // Merging with an empty ziplist keeps the tail on the real last entry.
    unsigned char *empty = ziplistNew();
    // The empty blob is consumed by the merge, which leaves res as the only one to free.
    res = ziplistMerge(&res, &empty);
    EXPECT_EQ(valueAt(ziplistIndex(res, -1)), "b5");
    EXPECT_TRUE(deepValid(res));
    zfree(res);
}

// The last argument is how many entries to pass over between comparisons. With 1 the search sees
// indexes 0, 2 and 4, so "value1" at index 1 is not found; with 0 it also reaches "70" at index 5.
TEST(Ziplist, FindWithSkipLooksAtKeysOnly) {
    unsigned char *zl = build({"field1", "value1", "field2", "value2", "7", "70"});
    unsigned char *head = ziplistIndex(zl, 0);
    EXPECT_EQ(ziplistFind(zl, head, us(std::string("value1")), 6, 1), nullptr);
    EXPECT_EQ(ziplistFind(zl, head, us(std::string("field2")), 6, 1), ziplistIndex(zl, 2));
    EXPECT_EQ(ziplistFind(zl, head, us(std::string("7")), 1, 1), ziplistIndex(zl, 4));
    EXPECT_EQ(ziplistFind(zl, head, us(std::string("70")), 2, 0), ziplistIndex(zl, 5));
    // The stored integer 7 matches just its canonical text, so "07" finds nothing, and "+7" fails
    // in the comparison below for the same reason.
    EXPECT_EQ(ziplistFind(zl, head, us(std::string("07")), 2, 0), nullptr);
    EXPECT_TRUE(ziplistCompare(ziplistIndex(zl, 4), us(std::string("7")), 1));
    EXPECT_FALSE(ziplistCompare(ziplistIndex(zl, 4), us(std::string("+7")), 2));
    // A prefix is not a match: lengths must be equal too.
    EXPECT_FALSE(ziplistCompare(ziplistIndex(zl, 0), us(std::string("field")), 5));
    zfree(zl);
}

TEST(Ziplist, RandomPairs) {
    unsigned char *zl = build({"k0", "v0", "k1", "v1", "k2", "v2"});
    // Reads just the string fields of the entry, so the test data must be values stored as
    // strings. Plain numbers would not work with this helper.
    auto str = [](const ziplistEntry &e) { return std::string((char *)e.sval, e.slen); };
    ziplistEntry k, v;
    for (int i = 0; i < 20; i++) {
        // The 3 is the number of key/value pairs, half the number of entries.
        ziplistRandomPair(zl, 3, &k, &v);
        // Swaps the key's first letter for v, so "k1" must arrive with "v1". This checks that key
        // and value belong together without knowing which pair was drawn.
        EXPECT_EQ("v" + str(k).substr(1), str(v));
    }
    ziplistEntry keys[10], vals[10];
    // Ten picks from three pairs, so repeats are allowed here.
    ziplistRandomPairs(zl, 10, keys, vals);
    for (int i = 0; i < 10; i++) EXPECT_EQ("v" + str(keys[i]).substr(1), str(vals[i]));
    // Without repeats the result is capped at the three existing pairs, and the return value says
    // how many slots were filled. They come out in ziplist order, which the next checks rely on.
    EXPECT_EQ(ziplistRandomPairsUnique(zl, 10, keys, vals), 3u);
    EXPECT_EQ(str(keys[0]), "k0");
    EXPECT_EQ(str(keys[2]), "k2");
    EXPECT_EQ(ziplistRandomPairsUnique(zl, 0, keys, nullptr), 0u);
    zfree(zl);
}

// The limit is 2 to the power 30 bytes for blob plus addition, and a null ziplist counts as 0. An
// empty blob has 11 bytes, so 11 below the limit still fits and 10 below does not.
TEST(Ziplist, SafeToAdd) {
    EXPECT_TRUE(ziplistSafeToAdd(nullptr, 1u << 30));
    EXPECT_FALSE(ziplistSafeToAdd(nullptr, (1u << 30) + 1));
    unsigned char *zl = ziplistNew();
    EXPECT_TRUE(ziplistSafeToAdd(zl, (1u << 30) - 11));
    EXPECT_FALSE(ziplistSafeToAdd(zl, (1u << 30) - 10));
    // Adding 11 to SIZE_MAX would wrap round to 10, so this catches a check that does a plain
    // size_t sum.
    EXPECT_FALSE(ziplistSafeToAdd(zl, SIZE_MAX));
    zfree(zl);
}

// ---- validation ----

// A valid blob of 4 entries: "ab", 300 x 'c', "5", "hello".
Bytes validFour() {
    unsigned char *zl = build({"ab", std::string(300, 'c'), "5", "hello"});
    Bytes b = blob(zl);
    zfree(zl);
    return b;
}

// Writes the low byte first, so the result does not depend on the host's byte order. The caller
// must make sure that off + 3 lies inside b.
void setLE32(Bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = (unsigned char)(v >> (8 * i));
}

// Returns the validator's own result, 1 for valid and 0 for rejected. The size may be smaller than
// b but not larger, because that many bytes are copied from it.
int validate(const Bytes &b, size_t size, int deep) {
    // An exact-size copy, so any read past the end is caught.
    unsigned char *copy = (unsigned char *)zmalloc(size ? size : 1);
    memcpy(copy, b.data(), size);
    int r = ziplistValidateIntegrity(copy, size, deep, nullptr, nullptr);
    zfree(copy);
    return r;
}

TEST(ZiplistValidate, RejectsEachBrokenForm) {
    const Bytes good = validFour();
    // 331 bytes: 10 of header, entries of 4, 303, 6 and 7, and the end byte.
    const size_t n = good.size();
    // Offsets in `good`: entry "ab" at 10 (4 bytes), the 300-byte string at
    // 14 (1 + 2 + 300 = 303 bytes), "5" at 317 (5 + 1 = 6 bytes), "hello" at 323.
    ASSERT_EQ(good[317], 0xFE);
    // The prevlen of "hello" is the size of the "5" entry. This check and the one before it pin
    // the offsets that the mutations write to.
    ASSERT_EQ(good[323], 6);
    struct Case {
        const char *name;
        void (*mutate)(Bytes &);
        // The first case subtracts n - 10, leaving 10 bytes, one short of the smallest possible
        // blob.
        size_t sizeDelta; // subtracted from the size handed to the validator
        bool shallowOk;   // the shallow check passes too
    } cases[] = {
        {"size below the header", [](Bytes &) {}, n - 10, false},
        {"zlbytes differs from size", [](Bytes &b) { setLE32(b, 0, (uint32_t)b.size() + 1); }, 0, false},
        {"last byte not 0xFF", [](Bytes &b) { b.back() = 0xFE; }, 0, false},
        {"zltail past the end", [](Bytes &b) { setLE32(b, 4, (uint32_t)b.size()); }, 0, false},
        {"invalid encoding 0xC1", [](Bytes &b) { b[11] = 0xC1; }, 0, true},
        {"invalid encoding 0xFF", [](Bytes &b) { b[11] = 0xFF; }, 0, true},
        {"prevlen not the previous size", [](Bytes &b) { b[14] = 5; }, 0, true},
        {"first prevlen not 0", [](Bytes &b) { b[10] = 1; }, 0, true},
        {"string runs past the end byte", [](Bytes &b) { b[324] = 0x3F; }, 0, true},
        {"14-bit length past the end", [](Bytes &b) { b[15] = 0x7F; }, 0, true},
        {"32-bit length past the end", [](Bytes &b) { b[11] = 0x80; }, 0, true},
        {"prevlen 5-byte field past the end", [](Bytes &b) { b[323] = 0xFE; }, 0, true},
        {"zltail not at the last entry", [](Bytes &b) { setLE32(b, 4, 317); }, 0, true},
        {"zllen 3 with 4 entries", [](Bytes &b) { b[8] = 3; }, 0, true},
        {"zllen 5 with 4 entries", [](Bytes &b) { b[8] = 5; }, 0, true},
        {"end byte inside the entries", [](Bytes &b) { b[317] = 0xFF; }, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so exactly one defect is present at a time.
        Bytes b = good;
        c.mutate(b);
        size_t size = b.size() - c.sizeDelta;
        EXPECT_EQ(validate(b, size, 1), 0);
        // The shallow check covers just the size, the total in the header, the end byte and the
        // range of the tail offset. Defects in entries or in the count show up only when the
        // entries are walked.
        EXPECT_EQ(validate(b, size, 0), c.shallowOk ? 1 : 0);
    }
    EXPECT_EQ(validate(good, n, 1), 1);
    Bytes sat = good;
    // A saturated count of 65535 is accepted although there are four entries.
    sat[8] = sat[9] = 0xFF;
    EXPECT_EQ(validate(sat, n, 1), 1);
    // The empty blob: zllen 0 or 65535.
    Bytes empty = {0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(validate(empty, 11, 1), 1);
    empty[8] = empty[9] = 0xFF;
    EXPECT_EQ(validate(empty, 11, 1), 1);
    empty[8] = 1;
    EXPECT_EQ(validate(empty, 11, 1), 0);
    // An empty blob whose zltail points into the header.
    empty[8] = 0;
    empty[4] = 2;
    EXPECT_EQ(validate(empty, 11, 0), 1);
    EXPECT_EQ(validate(empty, 11, 1), 0);
}

// The callback runs once for each entry and gets the last argument passed through as its user
// data. Returning 0 makes the whole blob invalid even though its structure is sound.
TEST(ZiplistValidate, CallbackCanReject) {
    Bytes b = validFour();
    int calls = 0;
    auto countAll = [](unsigned char *, void *ud) {
        ++*(int *)ud;
        return 1;
    };
    EXPECT_EQ(ziplistValidateIntegrity(b.data(), b.size(), 1, countAll, &calls), 1);
    EXPECT_EQ(calls, 4);
    auto refuse = [](unsigned char *, void *) { return 0; };
    EXPECT_EQ(ziplistValidateIntegrity(b.data(), b.size(), 1, refuse, nullptr), 0);
}

TEST(ZiplistDeathTest, CorruptEntryEndsTheProcess) {
    Bytes b = validFour();
    b[11] = 0xC1; // passes the shallow check only
    ASSERT_EQ(validate(b, b.size(), 0), 1);
    // Reaching index 1 means stepping over the damaged first entry. EXPECT_DEATH runs the call in
    // a child process and needs zipEntrySafe in its error output.
    EXPECT_DEATH(ziplistIndex(b.data(), 1), "zipEntrySafe");
}

// Exercises a blob that passed deep validation: reads every entry both ways
// and changes it, which must neither crash nor assert.
void exerciseValid(unsigned char *zl) {
    // Takes ownership of zl: the edits below may move the blob, so the caller's pointer must not
    // be used afterwards.
    unsigned int n = ziplistLen(zl);
    unsigned int seen = 0;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) {
        unsigned char *s;
        unsigned int len;
        long long v;
        ziplistGet(p, &s, &len, &v);
        seen++;
    }
    EXPECT_EQ(seen, n);
    // Counts back down what the forward walk counted up, so reaching zero shows that both
    // directions see the same number of entries.
    for (unsigned char *p = ziplistIndex(zl, -1); p; p = ziplistPrev(zl, p)) seen--;
    EXPECT_EQ(seen, 0u);
    std::string big(300, 'q');
    // A 303-byte entry at the head forces the old first entry to a five-byte prevlen, if it does
    // not have one already, and may set off a cascade. Deleting index 1 and then index 0 next
    // removes that neighbour and the big entry itself.
    zl = ziplistPush(zl, us(big), 300, ZIPLIST_HEAD);
    zl = ziplistPush(zl, us(std::string("7")), 1, ZIPLIST_TAIL);
    zl = ziplistDeleteRange(zl, 1, 1);
    zl = ziplistDeleteRange(zl, 0, 1);
    EXPECT_TRUE(deepValid(zl));
    zfree(zl);
}

TEST(ZiplistValidate, RandomMutationsNeverReadOutOfBounds) {
    // A fixed seed makes a failing run repeatable.
    std::mt19937 rng(12345);
    unsigned char *empty = ziplistNew();
    std::vector<Bytes> seeds = {validFour(), blob(empty)};
    zfree(empty);
    {
        // Adds encodings that the other seeds lack, among them 16-bit and 64-bit integers and a
        // 70-byte string with a two-byte length.
        unsigned char *zl =
            build({"1", "-300", "99999999999", std::string(20, 'x'), std::string(70, 'y'), "12"});
        seeds.push_back(blob(zl));
        zfree(zl);
    }
    long iterations = 0, deepPassed = 0;
    while (iterations < 300000) {
        iterations++;
        Bytes b = seeds[rng() % seeds.size()];
        int nmut = 1 + rng() % 4;
        for (int m = 0; m < nmut; m++) {
            switch (rng() % 6) {
                case 0:
                case 1:
                    if (!b.empty()) b[rng() % b.size()] = (unsigned char)rng();
                    break;
                case 2:
                    if (!b.empty()) b[rng() % b.size()] ^= (unsigned char)(1u << (rng() % 8));
                    break;
                case 3:
                    // The new size is always smaller and may be 0, which is why the other
                    // mutations have to cope with an empty vector.
                    if (!b.empty()) b.resize(rng() % b.size());
                    break;
                case 4: b.insert(b.begin() + (b.empty() ? 0 : rng() % b.size()), (unsigned char)rng()); break;
                case 5:
                    // Picks an offset from 10 to size - 2, so the header and the last byte stay.
                    // With 12 bytes only offset 10 is possible.
                    if (b.size() > 11) b.erase(b.begin() + 10 + rng() % (b.size() - 11));
                    break;
            }
        }
        // Most of the time repair the header so the walk gets exercised.
        if (b.size() >= 11 && rng() % 4 != 0) {
            // Without a matching total size the header check would turn the blob away before its
            // entries are looked at. The end byte is repaired just half of the time, so that check
            // is exercised as well.
            setLE32(b, 0, (uint32_t)b.size());
            if (rng() % 2) b.back() = 0xFF;
        }
        unsigned char *copy = (unsigned char *)zmalloc(b.size() ? b.size() : 1);
        if (!b.empty()) memcpy(copy, b.data(), b.size());
        // The result is ignored; the call is here for the reads it makes on damaged input.
        ziplistValidateIntegrity(copy, b.size(), 0, nullptr, nullptr);
        if (ziplistValidateIntegrity(copy, b.size(), 1, nullptr, nullptr)) {
            deepPassed++;
            exerciseValid(copy); // takes ownership
        } else {
            zfree(copy);
        }
    }
    EXPECT_GT(iterations, 1000);
    // Makes sure that some mutated blobs passed the deep check, as otherwise exerciseValid would
    // not have run at all.
    EXPECT_GT(deepPassed, 0);
}

} // namespace

namespace {
// Random changes checked against a vector; sizes near the 254-byte prevlen
// threshold make cascade updates (and the kept-wide prevlen fields) common.
TEST(Ziplist, RandomOperationsMatchAModel) {
    std::mt19937 rng(2024);
    unsigned char *zl = ziplistNew();
    std::vector<std::string> model;
    // Two cases in five give strings of 240 to 309 bytes, hence entries on both sides of the
    // 254-byte threshold. The others cover integers up to a million in size, the packed range 0 to
    // 12, and short strings.
    auto randomValue = [&]() {
        switch (rng() % 5) {
            case 0: return std::to_string((long long)(rng() % 2000000) - 1000000);
            case 1: return std::to_string(rng() % 13);
            case 2: return std::string(1 + rng() % 10, 's');
            default: return std::string(240 + rng() % 70, (char)('a' + rng() % 26));
        }
    };
    for (int step = 0; step < 3000; step++) {
        std::string v = randomValue();
        // Gives -2 to 5: four of the eight outcomes push, and insert, delete, range delete and
        // replace get one each.
        int op = rng() % 8 - 2; // below 2: push, biased towards growth
        // An empty model has to push, because the delete and replace branches take a remainder by
        // its size.
        if (op <= 1 || model.empty()) {
            bool head = rng() % 2;
            zl = ziplistPush(zl, us(v), (unsigned)v.size(), head ? ZIPLIST_HEAD : ZIPLIST_TAIL);
            model.insert(head ? model.begin() : model.end(), v);
        } else if (op == 2) {
            int idx = (int)(rng() % (model.size() + 1));
            // An index equal to the size stands for the end byte, which makes the insert an
            // append.
            unsigned char *p = idx == (int)model.size() ? zl + ziplistBlobLen(zl) - 1 : ziplistIndex(zl, idx);
            zl = ziplistInsert(zl, p, us(v), (unsigned)v.size());
            model.insert(model.begin() + idx, v);
        } else if (op == 3) {
            int idx = (int)(rng() % model.size());
            unsigned char *p = ziplistIndex(zl, idx);
            zl = ziplistDelete(zl, &p);
            model.erase(model.begin() + idx);
        } else if (op == 4) {
            int idx = (int)(rng() % model.size());
            unsigned int n = 1 + rng() % 4;
            zl = ziplistDeleteRange(zl, idx, n);
            // Clips the range at the end of the model, just as ziplistDeleteRange stops at the
            // tail when the count runs past it.
            model.erase(model.begin() + idx, model.begin() + std::min<size_t>(model.size(), idx + n));
        } else {
            int idx = (int)(rng() % model.size());
            zl = ziplistReplace(zl, ziplistIndex(zl, idx), us(v), (unsigned)v.size());
            model[idx] = v;
        }
        ASSERT_TRUE(deepValid(zl)) << "step " << step << " op " << op;
        ASSERT_EQ(ziplistLen(zl), model.size());
        // Comparing all contents is costly, so it is done every 100 steps, while structure and
        // length are checked after each one.
        if (step % 100 == 0) { ASSERT_EQ(contents(zl), model); }
    }
    ASSERT_EQ(contents(zl), model);
    // Guards against a run that stays too small to be useful. Pushes and inserts outweigh
    // deletions by roughly 0.19 entries a step, so several hundred should remain.
    EXPECT_GT(model.size(), 100u);
    zfree(zl);
}
} // namespace

namespace {
TEST(Ziplist, ReprPrintsEveryEntry) {
    unsigned char *zl = build({"hi", "12", std::string(50, 'z')});
    testing::internal::CaptureStdout();
    ziplistRepr(zl);
    std::string out = testing::internal::GetCapturedStdout();
    // The entries take 4, 2 and 52 bytes, so the total is 10 + 58 + 1 = 69 and the last one starts
    // at 10 + 4 + 2 = 16.
    EXPECT_NE(out.find("{total bytes 69} {num entries 3}\n{tail offset 16}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\t[str]hi\n}"), std::string::npos);
    EXPECT_NE(out.find("\t[int]12\n}"), std::string::npos);
    // A string longer than 40 bytes is cut there and marked with dots.
    EXPECT_NE(out.find("\t[str]" + std::string(40, 'z') + "...\n}"), std::string::npos);
    // The raw bytes of "hi": prevlen 0, length 2, then the two characters in hex.
    EXPECT_NE(out.find("\tbytes: 00|02|68|69|\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 7), "{end}\n\n");
    zfree(zl);
}
} // namespace
