// Value objects: string encodings, compaction, shared integers, decoding,
// comparison and access stamps.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "foundation/sds.h"
#include "server/keyspace/evict.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/server_fixture.h"

namespace {

// Fixes the clock values and starts each test with no memory limit and no eviction, the state in
// which small integers are shared. Tests then change the limit and policy to see when sharing
// stops and how the access stamp is built.
class ObjectEncodingTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ; // the LRU clock reads it
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        set(server.lruclock, 4242u);
        set(server.unixtime, (time_t)1700000000);
        createSharedObjects();
    }
    void TearDown() override {
        // Several tests assign the limit and policy directly and leave them changed, so both go
        // back to the defaults here.
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        RestoringTest::TearDown();
    }
};

// Returns the text of a string object in any encoding. Decoding yields either a new object or one
// more reference to o, and the release below is right for both. The text is copied before that
// release and by length, so NUL bytes survive.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((const char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

// Compares addresses, not values: a private object holding 5 is not shared even though
// shared.integers[5] holds the same number.
bool isSharedInteger(robj *o) {
    for (int i = 0; i < OBJ_SHARED_INTEGERS; i++)
        if (shared.integers[i] == o) return true;
    return false;
}

// With 8-byte pointers that is 4 bytes for the word, 4 for the count and 8 for the pointer. The
// limit for embedded strings depends on this size.
TEST_F(ObjectEncodingTest, RecordIsOneWordPlusCountPlusPointer) { EXPECT_EQ(sizeof(robj), 16u); }

TEST_F(ObjectEncodingTest, EmbeddedUpTo44BytesRawFrom45) {
    // The limit follows from a 64-byte block: 16 bytes of object, 3 of string header, 44 of text
    // and 1 for the final NUL. One more byte of text no longer fits, so 45 gets a separate string.
    struct Case {
        size_t len;
        unsigned encoding;
    } cases[] = {{0, OBJ_ENCODING_EMBSTR},
                 {1, OBJ_ENCODING_EMBSTR},
                 {44, OBJ_ENCODING_EMBSTR},
                 {45, OBJ_ENCODING_RAW},
                 {300, OBJ_ENCODING_RAW}};
    for (const Case &c : cases) {
        std::string s(c.len, 'a');
        // A repeating alphabet instead of one letter, so a copy shifted by a few bytes would not
        // compare equal.
        for (size_t i = 0; i < c.len; i++) s[i] = (char)('a' + i % 26);
        robj *o = createStringObject(s.data(), s.size());
        EXPECT_EQ(o->type, (unsigned)OBJ_STRING);
        EXPECT_EQ(o->encoding, c.encoding) << c.len;
        EXPECT_EQ(o->refcount, 1);
        EXPECT_EQ(sdslen((sds)o->ptr), c.len);
        EXPECT_EQ(std::string((char *)o->ptr, c.len), s);
        // The NUL lies beyond the stated length, so it is checked apart from the text.
        EXPECT_EQ(((char *)o->ptr)[c.len], '\0');
        if (c.encoding == OBJ_ENCODING_EMBSTR) {
            // The text sits in the object's own block, behind an 8-bit header
            // whose room equals the length.
            EXPECT_EQ((char *)o->ptr, (char *)(o + 1) + 3);
            EXPECT_EQ(sdsalloc((sds)o->ptr), c.len);
            EXPECT_EQ(sdsavail((sds)o->ptr), 0u);
        }
        decrRefCount(o);
    }
}

TEST_F(ObjectEncodingTest, EmbeddedNullAndNoInitSources) {
    robj *z = createEmbeddedStringObject(NULL, 10);
    // A NULL source gives zeroed text. Running to 10 inclusive covers the ten bytes and the
    // terminator.
    for (int i = 0; i <= 10; i++) EXPECT_EQ(((char *)z->ptr)[i], 0);
    decrRefCount(z);

    // With SDS_NOINIT the text bytes are left unset, so only the length and the terminator may be
    // checked.
    robj *n = createEmbeddedStringObject(SDS_NOINIT, 7);
    EXPECT_EQ(sdslen((sds)n->ptr), 7u);
    EXPECT_EQ(((char *)n->ptr)[7], '\0');
    decrRefCount(n);
}

TEST_F(ObjectEncodingTest, TryConstructors) {
    robj *a = tryCreateStringObject("abc", 3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->encoding, (unsigned)OBJ_ENCODING_EMBSTR);
    std::string big(100, 'x');
    robj *b = tryCreateStringObject(big.data(), big.size());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->encoding, (unsigned)OBJ_ENCODING_RAW);
    // The raw constructor stays raw even for three bytes, a length the general one would embed.
    robj *c = tryCreateRawStringObject("abc", 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->encoding, (unsigned)OBJ_ENCODING_RAW);
    decrRefCount(a);
    decrRefCount(b);
    decrRefCount(c);
}

// How tryObjectEncoding treats a text, by policy.
enum class Want { Shared, Int, Embstr, Raw };

// One row of the table: the text and starting encoding, the memory limit and policy in force, and
// the form expected afterwards.
struct EncCase {
    const char *input;
    bool createRaw; // start from a raw object instead of embstr
    unsigned long long maxmemory;
    int policy;
    Want want;
};

TEST_F(ObjectEncodingTest, TryObjectEncodingTable) {
    // A text becomes an integer only if printing that integer gives the same text back. That rules
    // out "007", "-0" and " 1", and the 20 and 21 digit rows exceed the long long range. The
    // shared range ends at 9999, so 10000 and -1 become private integers.
    const EncCase cases[] = {
        {"123", false, 0, MAXMEMORY_NO_EVICTION, Want::Shared},
        {"0", true, 0, MAXMEMORY_NO_EVICTION, Want::Shared},
        {"9999", false, 0, MAXMEMORY_NO_EVICTION, Want::Shared},
        {"10000", false, 0, MAXMEMORY_NO_EVICTION, Want::Int},
        {"-1", false, 0, MAXMEMORY_NO_EVICTION, Want::Int},
        {"-1", true, 0, MAXMEMORY_NO_EVICTION, Want::Int},
        {"007", false, 0, MAXMEMORY_NO_EVICTION, Want::Embstr},
        {"-0", false, 0, MAXMEMORY_NO_EVICTION, Want::Embstr},
        {" 1", false, 0, MAXMEMORY_NO_EVICTION, Want::Embstr},
        {"9223372036854775807", false, 0, MAXMEMORY_NO_EVICTION, Want::Int},
        {"-9223372036854775808", true, 0, MAXMEMORY_NO_EVICTION, Want::Int},
        {"99999999999999999999", false, 0, MAXMEMORY_NO_EVICTION, Want::Embstr},
        {"123456789012345678901", false, 0, MAXMEMORY_NO_EVICTION, Want::Embstr},
        {"hello", true, 0, MAXMEMORY_NO_EVICTION, Want::Embstr},
        {"hello", false, 0, MAXMEMORY_NO_EVICTION, Want::Embstr},
        // A memory limit with an LRU or LFU policy: each value keeps its own
        // access stamp, so no sharing.
        {"100", false, 1 << 30, MAXMEMORY_ALLKEYS_LRU, Want::Int},
        {"100", true, 1 << 30, MAXMEMORY_VOLATILE_LFU, Want::Int},
        {"100", false, 1 << 30, MAXMEMORY_ALLKEYS_LFU, Want::Int},
        {"100", false, 1 << 30, MAXMEMORY_VOLATILE_LRU, Want::Int},
        // A limit with another policy, or a policy without a limit, shares.
        {"100", false, 1 << 30, MAXMEMORY_ALLKEYS_RANDOM, Want::Shared},
        {"100", false, 1 << 30, MAXMEMORY_VOLATILE_TTL, Want::Shared},
        {"100", false, 0, MAXMEMORY_ALLKEYS_LRU, Want::Shared},
    };
    for (const EncCase &c : cases) {
        server.maxmemory = c.maxmemory;
        server.maxmemory_policy = c.policy;
        size_t len = strlen(c.input);
        robj *o = c.createRaw ? createRawStringObject(c.input, len) : createStringObject(c.input, len);
        // The call takes over the reference to o and may return another object, such as a shared
        // integer. From here on only r is used and released.
        robj *r = tryObjectEncoding(o);
        SCOPED_TRACE(std::string(c.input) + (c.createRaw ? " raw" : " embstr"));
        // Whatever encoding was chosen, the visible text must not change.
        EXPECT_EQ(text(r), c.input);
        switch (c.want) {
            case Want::Shared:
                EXPECT_TRUE(isSharedInteger(r));
                EXPECT_EQ(r->refcount, OBJ_SHARED_REFCOUNT);
                break;
            case Want::Int:
                EXPECT_FALSE(isSharedInteger(r));
                EXPECT_EQ(r->encoding, (unsigned)OBJ_ENCODING_INT);
                // A private integer has a single owner, unlike a shared one with its special
                // count.
                EXPECT_EQ(r->refcount, 1);
                break;
            case Want::Embstr: EXPECT_EQ(r->encoding, (unsigned)OBJ_ENCODING_EMBSTR); break;
            case Want::Raw: EXPECT_EQ(r->encoding, (unsigned)OBJ_ENCODING_RAW); break;
        }
        decrRefCount(r);
    }
}

TEST_F(ObjectEncodingTest, RawIntegerIsConvertedInPlace) {
    robj *o = createRawStringObject("12345678901", 11);
    robj *r = tryObjectEncoding(o);
    // A raw object that becomes an integer is reused: its string is dropped and the number is
    // stored in the pointer field itself. The value here is too large for 32 bits, so a cut to int
    // would show.
    EXPECT_EQ(r, o);
    EXPECT_EQ(r->encoding, (unsigned)OBJ_ENCODING_INT);
    EXPECT_EQ((long)r->ptr, 12345678901L);
    decrRefCount(r);
}

TEST_F(ObjectEncodingTest, ReferencedOrSharedObjectsAreLeftAlone) {
    robj *o = createRawStringObject("42", 2);
    // With a second holder the object must stay as it is, since that holder may be relying on its
    // present encoding. Two releases are needed at the end.
    incrRefCount(o);
    EXPECT_EQ(tryObjectEncoding(o), o);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_RAW);
    decrRefCount(o);
    decrRefCount(o);

    // Shared objects come back unchanged too, whether they hold an integer or a text.
    robj *s = shared.integers[7];
    EXPECT_EQ(tryObjectEncoding(s), s);
    EXPECT_EQ(tryObjectEncoding(shared.redacted), shared.redacted);
}

TEST_F(ObjectEncodingTest, LongRawStringIsTrimmedOnlyWhenWasteful) {
    // 100 bytes plus 200 of spare room: trimmed to the exact length.
    sds s = sdsnewlen(NULL, 100);
    memset(s, 'x', 100);
    // Making room may move the string, so the result replaces s; the old pointer must not be used
    // again.
    s = sdsMakeRoomFor(s, 200);
    robj *o = createObject(OBJ_STRING, s);
    // The spare room must exceed a tenth of the length, 10 bytes for 100, before trimming applies.
    EXPECT_GT(sdsavail((sds)o->ptr), 10u);
    robj *r = tryObjectEncoding(o);
    EXPECT_EQ(r, o);
    EXPECT_EQ(r->encoding, (unsigned)OBJ_ENCODING_RAW);
    EXPECT_EQ(sdsavail((sds)r->ptr), 0u);
    EXPECT_EQ(sdslen((sds)r->ptr), 100u);
    decrRefCount(r);

    // Spare room of at most a tenth of the length is kept.
    sds t = sdsnewlen(NULL, 100);
    // Room for 110 bytes with 100 in use leaves exactly 10 spare, the largest amount that is still
    // kept.
    t = sdsResize(t, 110, 0);
    robj *p = createObject(OBJ_STRING, t);
    ASSERT_EQ(sdsavail((sds)p->ptr), 10u);
    tryObjectEncoding(p);
    EXPECT_EQ(sdsavail((sds)p->ptr), 10u);
    decrRefCount(p);
}

TEST_F(ObjectEncodingTest, IntegerConstructorsShareByPolicy) {
    // forValue picks the constructor for values stored in the keyspace. Only that one looks at the
    // eviction policy; the other shares 0 to 9999 under any of the policies listed.
    struct Case {
        long long value;
        bool forValue;
        int policy;
        bool wantShared;
    } cases[] = {
        {0, false, MAXMEMORY_NO_EVICTION, true},
        {9999, true, MAXMEMORY_NO_EVICTION, true},
        {10000, false, MAXMEMORY_NO_EVICTION, false},
        {-1, false, MAXMEMORY_NO_EVICTION, false},
        {LLONG_MIN, false, MAXMEMORY_NO_EVICTION, false},
        {5, true, MAXMEMORY_ALLKEYS_LRU, false},
        {5, true, MAXMEMORY_ALLKEYS_LFU, false},
        {5, false, MAXMEMORY_ALLKEYS_LRU, true}, // not a stored value
        {5, true, MAXMEMORY_ALLKEYS_RANDOM, true},
    };
    // A limit must be set for the policy to matter; without one, even the LRU and LFU rows would
    // share.
    server.maxmemory = 1 << 30;
    for (const Case &c : cases) {
        server.maxmemory_policy = c.policy;
        robj *o = c.forValue ? createStringObjectFromLongLongForValue(c.value)
                             : createStringObjectFromLongLong(c.value);
        SCOPED_TRACE(c.value);
        EXPECT_EQ(isSharedInteger(o), c.wantShared);
        EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_INT);
        // The number sits in the pointer field, and LLONG_MIN checks that the full 64 bits come
        // back.
        EXPECT_EQ((long long)(long)o->ptr, c.value);
        decrRefCount(o);
    }
}

TEST_F(ObjectEncodingTest, LongDoubleObjects) {
    robj *a = createStringObjectFromLongDouble(1.5L, 1);
    EXPECT_EQ(text(a), "1.5");
    robj *b = createStringObjectFromLongDouble(3.0L, 1);
    EXPECT_EQ(text(b), "3");
    robj *c = createStringObjectFromLongDouble(0.1L, 0);
    // Four characters are taken but only three expected, so this holds only if the text ends right
    // after "0.1"; "0.10" would fail.
    EXPECT_EQ(text(c).substr(0, 4), "0.1");
    decrRefCount(a);
    decrRefCount(b);
    decrRefCount(c);
}

TEST_F(ObjectEncodingTest, DupKeepsEncodingAndIsPrivate) {
    std::string big(60, 'q');
    // Covers each string form: raw by request, embedded, raw because 60 bytes exceed the 44-byte
    // limit, and a private integer.
    robj *srcs[] = {createRawStringObject("raw", 3), createStringObject("emb", 3),
                    createStringObject(big.data(), big.size()),
                    createStringObjectFromLongLongForValue(123456)};
    for (robj *o : srcs) {
        robj *d = dupStringObject(o);
        EXPECT_NE(d, o);
        EXPECT_EQ(d->encoding, o->encoding);
        EXPECT_EQ(d->refcount, 1);
        EXPECT_EQ(text(d), text(o));
        // Integers are left out because their pointer field is the number itself, which is equal
        // in both copies.
        if (sdsEncodedObject(o)) { EXPECT_NE(d->ptr, o->ptr); }
        decrRefCount(d);
        decrRefCount(o);
    }
}

TEST_F(ObjectEncodingTest, DecodingIntegers) {
    robj *o = createStringObjectFromLongLong(-98765);
    robj *d = getDecodedObject(o);
    // An integer has no text to point to, so decoding builds a new string object and leaves o
    // alone.
    EXPECT_NE(d, o);
    EXPECT_TRUE(sdsEncodedObject(d));
    EXPECT_EQ(std::string((char *)d->ptr), "-98765");
    decrRefCount(d);

    robj *e = createStringObject("x", 1);
    robj *f = getDecodedObject(e);
    // A string object is returned as it is with one more reference, so callers release the result
    // in the same way in both cases.
    EXPECT_EQ(f, e);
    EXPECT_EQ(e->refcount, 2);
    decrRefCount(f);
    decrRefCount(e);
    decrRefCount(o);
}

TEST_F(ObjectEncodingTest, RepresentableAsLongLong) {
    long long v = 0;
    robj *a = createStringObject("-42", 3);
    EXPECT_EQ(isObjectRepresentableAsLongLong(a, &v), C_OK);
    EXPECT_EQ(v, -42);
    // Digits followed by other characters are refused as a whole rather than read as 4.
    robj *b = createStringObject("4x", 2);
    EXPECT_EQ(isObjectRepresentableAsLongLong(b, &v), C_ERR);
    robj *c = createStringObjectFromLongLong(77777);
    EXPECT_EQ(isObjectRepresentableAsLongLong(c, &v), C_OK);
    EXPECT_EQ(v, 77777);
    decrRefCount(a);
    decrRefCount(b);
    decrRefCount(c);
}

TEST_F(ObjectEncodingTest, ComparisonAcrossEncodings) {
    // Despite the variable's name the value is 10010, just above the shared range, so this object
    // is private.
    robj *ten = createStringObjectFromLongLong(10000 + 10); // private int
    robj *nine = createStringObject("9", 1);
    robj *tenInt = createStringObjectFromLongLong(10);
    // Binary comparison of the decimal texts: "10" sorts before "9".
    EXPECT_LT(compareStringObjects(tenInt, nine), 0);
    EXPECT_GT(compareStringObjects(nine, tenInt), 0);
    EXPECT_EQ(compareStringObjects(nine, nine), 0);

    robj *abc = createStringObject("abc", 3);
    robj *abcd = createStringObject("abcd", 4);
    // When one text is a prefix of the other, the shorter sorts first.
    EXPECT_LT(compareStringObjects(abc, abcd), 0);
    EXPECT_GT(compareStringObjects(abcd, abc), 0);
    EXPECT_LT(collateStringObjects(abc, abcd), 0);

    robj *t1 = createStringObject("10010", 5);
    // An integer and a string are equal if their decimal texts match, in either argument order.
    EXPECT_TRUE(equalStringObjects(ten, t1));
    EXPECT_TRUE(equalStringObjects(t1, ten));
    // A second private object with the same number, so equality can't come from comparing
    // addresses.
    robj *ten2 = createStringObjectFromLongLong(10010);
    EXPECT_TRUE(equalStringObjects(ten, ten2));
    EXPECT_FALSE(equalStringObjects(ten, nine));

    for (robj *o : {ten, nine, tenInt, abc, abcd, t1, ten2}) decrRefCount(o);
}

TEST_F(ObjectEncodingTest, StringLengths) {
    robj *a = createStringObjectFromLongLong(-123);
    robj *b = createStringObjectFromLongLong(LLONG_MIN);
    robj *c = createStringObject("hello", 5);
    // The length is that of the decimal text with its sign: "-123" has 4 characters, and the
    // lowest long long has 19 digits plus the sign, 20 in all.
    EXPECT_EQ(stringObjectLen(a), 4u);
    EXPECT_EQ(stringObjectLen(b), 20u);
    EXPECT_EQ(stringObjectLen(c), 5u);
    for (robj *o : {a, b, c}) decrRefCount(o);
}

TEST_F(ObjectEncodingTest, EncodingNames) {
    // Pins the numeric codes as well as the names. Codes 3, 4 and 11 have no name and must give
    // "unknown".
    struct Case {
        int code;
        const char *name;
    } cases[] = {{0, "raw"},     {1, "int"},       {2, "hashtable"}, {3, "unknown"},
                 {4, "unknown"}, {5, "ziplist"},   {6, "intset"},    {7, "skiplist"},
                 {8, "embstr"},  {9, "quicklist"}, {10, "stream"},   {11, "unknown"}};
    for (const Case &c : cases) EXPECT_STREQ(strEncoding(c.code), c.name) << c.code;
}

TEST_F(ObjectEncodingTest, NewObjectsCarryTheAccessStamp) {
    robj *a = createStringObject("a", 1);
    // The clock is masked to the width of the lru field, so the comparison holds after the clock
    // wraps.
    EXPECT_EQ(a->lru, LRU_CLOCK() & LRU_CLOCK_MAX);
    decrRefCount(a);

    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LFU;
    robj *b = createStringObject("b", 1);
    // Under an LFU policy the same field is split: minutes in the upper bits and the access
    // counter in the low 8, which starts at LFU_INIT_VAL rather than 0.
    EXPECT_EQ(b->lru, (unsigned)((LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL));
    EXPECT_EQ(b->lru & 0xff, (unsigned)LFU_INIT_VAL);
    decrRefCount(b);
}

TEST_F(ObjectEncodingTest, SetLRUOrLFUFromHints) {
    robj *o = createStringObject("v", 1);

    // LRU: the stamp goes back by the idle time.
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, 10, 1000, 1000), 1);
    // 1000 - 10 = 990.
    EXPECT_EQ(o->lru, 990u);
    // Idle longer than the clock's age: half-way round the 24-bit clock.
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, 5000, 1000, 1000), 1);
    // 1000 - 5000 would be negative, so the stamp becomes 1000 + 8388607 = 8389607, which is below
    // 16777215 and so not reduced. 8388607 is half of 16777215, rounded down.
    EXPECT_EQ(o->lru, (1000u + 8388607u) % 16777215u);
    // An absurd idle time does not overflow; the object looks long idle.
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, LLONG_MAX, 1000, 1000), 1);
    EXPECT_EQ(o->lru, (1000u + 8388607u) % 16777215u);
    // No hint.
    o->lru = 77;
    // Without an LFU policy the frequency is ignored, and an idle time of -1 means none was given.
    // The call returns 0 and leaves the stamp alone.
    EXPECT_EQ(objectSetLRUOrLFU(o, 3, -1, 1000, 1000), 0);
    EXPECT_EQ(o->lru, 77u);

    // LFU: the frequency goes into the low byte.
    server.maxmemory_policy = MAXMEMORY_VOLATILE_LFU;
    EXPECT_EQ(objectSetLRUOrLFU(o, 200, -1, 1000, 1000), 1);
    EXPECT_EQ(o->lru, (unsigned)((LFUGetTimeInMinutes() << 8) | 200));
    o->lru = 77;
    // The reverse case: under LFU the idle time is ignored, and a frequency of -1 changes nothing.
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, 10, 1000, 1000), 0);
    EXPECT_EQ(o->lru, 77u);
    // 256 needs a ninth bit, which would spill into the minutes, so it ends the process. The death
    // test does this in a child, so o is still valid here and must be released.
    EXPECT_DEATH(objectSetLRUOrLFU(o, 256, -1, 1000, 1000), "lfu_freq <= 255");
    decrRefCount(o);
}

} // namespace
