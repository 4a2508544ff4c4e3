// The hash type layer: when a hash leaves the ziplist, lookups over both
// encodings (integer entries included), ownership of the passed strings,
// deep copies, random pairs and the integrity check of outside payloads.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/t_hash.h"
#include "unit/server_fixture.h"

namespace {

using PairSet = std::set<std::pair<std::string, std::string>>;

class HashTypeTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        server.hash_max_ziplist_entries = 512;
        server.hash_max_ziplist_value = 64;
        createSharedObjects();
        h_ = createHashObject();
    }
    void TearDown() override {
        decrRefCount(h_);
        RestoringTest::TearDown();
    }

    // hashTypeSet with copies of both strings.
    int Set(const std::string &f, const std::string &v) {
        sds field = sdsnewlen(f.data(), f.size()), value = sdsnewlen(v.data(), v.size());
        int update = hashTypeSet(h_, field, value, HASH_SET_COPY);
        sdsfree(field);
        sdsfree(value);
        return update;
    }
    // The value of f as text, or "(absent)".
    std::string Get(const std::string &f) {
        sds field = sdsnewlen(f.data(), f.size());
        robj *v = hashTypeGetValueObject(h_, field);
        sdsfree(field);
        if (!v) return "(absent)";
        robj *d = getDecodedObject(v);
        std::string s((char *)d->ptr, sdslen((sds)d->ptr));
        decrRefCount(d);
        decrRefCount(v);
        return s;
    }
    size_t ValueLength(const std::string &f) {
        sds field = sdsnew(f.c_str());
        size_t len = hashTypeGetValueLength(h_, field);
        sdsfree(field);
        return len;
    }
    int Delete(const std::string &f) {
        sds field = sdsnew(f.c_str());
        int r = hashTypeDelete(h_, field);
        sdsfree(field);
        return r;
    }
    // Every pair in iteration order.
    static std::vector<std::pair<std::string, std::string>> Pairs(robj *h) {
        std::vector<std::pair<std::string, std::string>> out;
        hashTypeIterator *hi = hashTypeInitIterator(h);
        while (hashTypeNext(hi) != C_ERR) {
            sds f = hashTypeCurrentObjectNewSds(hi, HASH_ITEM_FIELD);
            sds v = hashTypeCurrentObjectNewSds(hi, HASH_ITEM_VALUE);
            out.emplace_back(std::string(f, sdslen(f)), std::string(v, sdslen(v)));
            sdsfree(f);
            sdsfree(v);
        }
        hashTypeReleaseIterator(hi);
        return out;
    }

    robj *h_ = nullptr;
};

TEST_F(HashTypeTest, EntryLimitConvertsOnTheFirstFieldPastItAndNeverBack) {
    for (int i = 0; i < 512; i++) ASSERT_EQ(Set("f" + std::to_string(i), "v"), 0);
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    // Updating a field at the limit adds nothing and converts nothing.
    EXPECT_EQ(Set("f0", "new"), 1);
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    EXPECT_EQ(Set("f512", "v"), 0);
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_HT);
    EXPECT_EQ(hashTypeLength(h_), 513u);
    EXPECT_EQ(Get("f0"), "new");
    for (int i = 0; i < 500; i++) ASSERT_EQ(Delete("f" + std::to_string(i)), 1);
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_HT);
    EXPECT_EQ(hashTypeLength(h_), 13u);
}

// hashTypeSet leaves the length rule to hashTypeTryConversion, which HSET,
// HMSET and HSETNX run before they write (HINCRBY and HINCRBYFLOAT do not):
// a long field or value set directly stays in the ziplist and reads back
// whole. Only the field count converts.
TEST_F(HashTypeTest, SetLeavesTheLengthRuleToTryConversion) {
    struct Case {
        size_t field_len, value_len;
    } cases[] = {{1, 64}, {64, 1}, {1, 65}, {65, 1}, {1000, 1000}};
    for (const Case &c : cases) {
        robj *h = createHashObject();
        std::string f(c.field_len, 'f'), v(c.value_len, 'v');
        hashTypeSet(h, sdsnewlen(f.data(), f.size()), sdsnewlen(v.data(), v.size()),
                    HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        EXPECT_EQ(h->encoding, (unsigned)OBJ_ENCODING_ZIPLIST) << c.field_len << "/" << c.value_len;
        EXPECT_EQ(hashTypeLength(h), 1u);
        decrRefCount(h);
    }
    // An update to a long value keeps the compact hash too, and the long
    // value survives a later conversion.
    Set("a", "1");
    Set("a", std::string(100, 'x'));
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    EXPECT_EQ(Get("a"), std::string(100, 'x'));
    EXPECT_EQ(ValueLength("a"), 100u);
    hashTypeConvert(h_, OBJ_ENCODING_HT);
    EXPECT_EQ(Get("a"), std::string(100, 'x'));
}

TEST_F(HashTypeTest, TryConversionLooksAtStringArgumentsOnly) {
    robj *argv[4] = {createStringObject("f", 1), createStringObject("v", 1),
                     createStringObjectFromLongLong(5), createStringObject(std::string(65, 'x').data(), 65)};
    hashTypeTryConversion(h_, argv, 0, 2);
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    hashTypeTryConversion(h_, argv, 0, 3);
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_HT);
    // Nothing happens to a table.
    hashTypeTryConversion(h_, argv, 0, 3);
    EXPECT_EQ(h_->encoding, (unsigned)OBJ_ENCODING_HT);
    for (robj *o : argv) decrRefCount(o);
}

TEST_F(HashTypeTest, LookupsOverBothEncodingsAndIntegerEntries) {
    for (bool table : {false, true}) {
        robj *saved = h_;
        h_ = createHashObject();
        Set("n", "12345");
        Set("neg", "-12");
        Set("s", "hello");
        Set("empty", "");
        if (table) hashTypeConvert(h_, OBJ_ENCODING_HT);
        EXPECT_EQ(Get("n"), "12345");
        EXPECT_EQ(ValueLength("n"), 5u);
        EXPECT_EQ(ValueLength("neg"), 3u);
        EXPECT_EQ(ValueLength("s"), 5u);
        EXPECT_EQ(ValueLength("empty"), 0u);
        EXPECT_EQ(ValueLength("absent"), 0u);
        EXPECT_EQ(Get("absent"), "(absent)");
        sds f = sdsnew("s"), g = sdsnew("x");
        EXPECT_EQ(hashTypeExists(h_, f), 1);
        EXPECT_EQ(hashTypeExists(h_, g), 0);
        sdsfree(f);
        sdsfree(g);
        EXPECT_EQ(Delete("absent"), 0);
        EXPECT_EQ(Delete("n"), 1);
        EXPECT_EQ(Get("n"), "(absent)");
        EXPECT_EQ(hashTypeLength(h_), 3u);
        // Deleting the last field leaves an empty hash.
        Delete("neg");
        Delete("s");
        Delete("empty");
        EXPECT_EQ(hashTypeLength(h_), 0u);
        decrRefCount(h_);
        h_ = saved;
    }
}

// Under the leak checker: what the layer takes over is either stored or
// freed, on both encodings, for new and existing fields.
TEST_F(HashTypeTest, TakenStringsAreStoredOrFreed) {
    for (bool table : {false, true}) {
        robj *h = createHashObject();
        if (table) hashTypeConvert(h, OBJ_ENCODING_HT);
        for (int flags : {HASH_SET_COPY, HASH_SET_TAKE_FIELD, HASH_SET_TAKE_VALUE,
                          HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE}) {
            for (int round = 0; round < 2; round++) { // add, then update
                sds f = sdsnew("field"), v = sdsfromlonglong(flags * 10 + round);
                hashTypeSet(h, f, v, flags);
                if (!(flags & HASH_SET_TAKE_FIELD)) sdsfree(f);
                if (!(flags & HASH_SET_TAKE_VALUE)) sdsfree(v);
            }
        }
        EXPECT_EQ(hashTypeLength(h), 1u);
        auto pairs = Pairs(h);
        EXPECT_EQ(pairs[0].second, "31");
        decrRefCount(h);
    }
}

TEST_F(HashTypeTest, DupCopiesBothEncodingsDeeply) {
    for (bool table : {false, true}) {
        robj *h = createHashObject();
        for (int i = 0; i < 10; i++) {
            sds f = sdscatprintf(sdsempty(), "f%d", i);
            hashTypeSet(h, f, sdsfromlonglong(i * 7), HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        }
        if (table) hashTypeConvert(h, OBJ_ENCODING_HT);
        robj *copy = hashTypeDup(h);
        EXPECT_EQ(copy->encoding, h->encoding);
        EXPECT_NE(copy->ptr, h->ptr);
        auto a = Pairs(h), b = Pairs(copy);
        EXPECT_EQ(PairSet(a.begin(), a.end()), PairSet(b.begin(), b.end()));
        decrRefCount(h);
        // The copy stands on its own.
        EXPECT_EQ(hashTypeLength(copy), 10u);
        decrRefCount(copy);
    }
}

TEST_F(HashTypeTest, RandomElementComesFromTheHash) {
    for (bool table : {false, true}) {
        robj *h = createHashObject();
        for (int i = 0; i < 5; i++) {
            sds f = sdscatprintf(sdsempty(), "f%d", i);
            hashTypeSet(h, f, sdscatprintf(sdsempty(), "v%d", i), HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        }
        if (table) hashTypeConvert(h, OBJ_ENCODING_HT);
        std::set<std::string> seen;
        for (int i = 0; i < 200; i++) {
            ziplistEntry field, value;
            hashTypeRandomElement(h, hashTypeLength(h), &field, &value);
            sds f = hashSdsFromZiplistEntry(&field), v = hashSdsFromZiplistEntry(&value);
            ASSERT_EQ(std::string(v), "v" + std::string(f + 1));
            seen.insert(f);
            sdsfree(f);
            sdsfree(v);
        }
        EXPECT_EQ(seen.size(), 5u);
        decrRefCount(h);
    }
}

// A ziplist blob holding the given entries (integers where they parse).
unsigned char *ziplistOf(const std::vector<std::string> &entries) {
    unsigned char *zl = ziplistNew();
    for (const std::string &e : entries)
        zl = ziplistPush(zl, (unsigned char *)e.data(), (unsigned int)e.size(), ZIPLIST_TAIL);
    return zl;
}

TEST_F(HashTypeTest, IntegrityCheckOfOutsidePayloads) {
    struct Case {
        std::vector<std::string> entries;
        int shallow, deep;
    } cases[] = {
        {{"a", "1", "b", "2"}, 1, 1},
        {{"a", "1", "a", "2"}, 1, 0}, // the same field twice
        {{"7", "x", "7", "y"}, 1, 0}, // twice, as integer entries
        {{"a", "1", "b"}, 1, 0},      // a field without a value
        {{"a", "a", "b", "b"}, 1, 1}, // values may repeat fields
        {{}, 1, 1},
    };
    for (const Case &c : cases) {
        unsigned char *zl = ziplistOf(c.entries);
        size_t len = ziplistBlobLen(zl);
        EXPECT_EQ(hashZiplistValidateIntegrity(zl, len, 0), c.shallow) << c.entries.size();
        EXPECT_EQ(hashZiplistValidateIntegrity(zl, len, 1), c.deep) << c.entries.size();
        zfree(zl);
    }
}

TEST_F(HashTypeTest, ConversionKeepsEveryPair) {
    for (int i = 0; i < 100; i++)
        Set("f" + std::to_string(i), i % 2 ? std::to_string(i) : "s" + std::to_string(i));
    auto before = Pairs(h_);
    hashTypeConvert(h_, OBJ_ENCODING_HT);
    auto after = Pairs(h_);
    EXPECT_EQ(PairSet(before.begin(), before.end()), PairSet(after.begin(), after.end()));
    EXPECT_EQ(after.size(), 100u);
}

} // namespace
