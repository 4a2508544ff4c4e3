// The server's hash-table types: hashing and comparison callbacks, the
// ownership each instance implies, the growth veto and the resize test.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/objects/dicttypes.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"
#include "server/objects/sharedobjects.h"

namespace {

class DictTypesTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ; // the LRU clock reads it
        static const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        setHashSeed(seed);
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        createSharedObjects();
    }
};

TEST_F(DictTypesTest, SdsHashAndCompare) {
    sds a = sdsnew("Hello");
    sds b = sdsnew("hello");
    sds c = sdsnewlen("hello\0x", 7);
    sds d = sdsnewlen("hello\0y", 7);

    EXPECT_NE(dictSdsHash(a), dictSdsHash(b));
    EXPECT_EQ(dictSdsCaseHash(a), dictSdsCaseHash(b));
    EXPECT_FALSE(dictSdsKeyCompare(NULL, a, b));
    EXPECT_TRUE(dictSdsKeyCaseCompare(NULL, a, b));

    // Binary safe: bytes after a NUL count.
    EXPECT_FALSE(dictSdsKeyCompare(NULL, c, d));
    EXPECT_NE(dictSdsHash(c), dictSdsHash(d));
    EXPECT_FALSE(dictSdsKeyCompare(NULL, b, c)); // different lengths

    // Every length from 0 to 40 (inline compares up to 32 bytes, the library
    // call above): equal copies match, one byte changed anywhere does not.
    for (size_t len = 0; len <= 40; len++) {
        std::string s;
        for (size_t i = 0; i < len; i++) s += (char)('0' + (i * 5 + len) % 40);
        sds x = sdsnewlen(s.data(), len);
        sds y = sdsnewlen(s.data(), len);
        EXPECT_TRUE(dictSdsKeyCompare(NULL, x, y)) << len;
        for (size_t i = 0; i < len; i++) {
            y[i] ^= 0x40;
            EXPECT_FALSE(dictSdsKeyCompare(NULL, x, y)) << len << " at " << i;
            y[i] ^= 0x40;
        }
        sdsfree(x);
        sdsfree(y);
    }

    // The case-insensitive compare is binary safe too, and folds only ASCII
    // letters: "get\0x" is not "get", '@' is not '`', 0xC1 is not 0xE1.
    struct {
        const char *x;
        size_t xl;
        const char *y;
        size_t yl;
        bool equal;
    } cases[] = {
        {"GeT", 3, "gEt", 3, true}, {"get\0x", 5, "get", 3, false}, {"hello\0X", 7, "HELLO\0x", 7, true},
        {"@", 1, "`", 1, false},    {"[", 1, "{", 1, false},        {"\xC1", 1, "\xE1", 1, false},
        {"", 0, "", 0, true},       {"z", 1, "Z", 1, true},         {"a1", 2, "A2", 2, false},
    };
    for (const auto &k : cases) {
        sds x = sdsnewlen(k.x, k.xl), y = sdsnewlen(k.y, k.yl);
        EXPECT_EQ(dictSdsKeyCaseCompare(NULL, x, y), k.equal) << k.x << " vs " << k.y;
        if (k.equal) { EXPECT_EQ(dictSdsCaseHash(x), dictSdsCaseHash(y)) << k.x; }
        sdsfree(x);
        sdsfree(y);
    }

    sds abc = sdsnew("abc");
    EXPECT_EQ(dictStringHash("abc"), dictSdsHash(abc));
    sdsfree(abc);
    EXPECT_TRUE(dictStringKeyCompare(NULL, "abc", "abc"));
    EXPECT_FALSE(dictStringKeyCompare(NULL, "abc", "abd"));

    for (sds s : {a, b, c, d}) sdsfree(s);
}

TEST_F(DictTypesTest, CaseInsensitiveTablesFoldCase) {
    for (dictType *t : {&commandTableDictType, &configSetDictType, &modulesDictType,
                        &clusterBlacklistDictType, &replicaScriptCacheDictType}) {
        dict *d = dictCreate(t, NULL);
        ASSERT_EQ(dictAdd(d, sdsnew("get"), NULL), DICT_OK);
        sds upper = sdsnew("GET");
        sds mixed = sdsnew("gEt");
        sds other = sdsnew("set");
        EXPECT_NE(dictFind(d, upper), nullptr);
        EXPECT_NE(dictFind(d, mixed), nullptr);
        EXPECT_EQ(dictFind(d, other), nullptr);
        sds dup = sdsnew("GET");
        EXPECT_EQ(dictAdd(d, dup, NULL), DICT_ERR); // not stored
        sdsfree(dup);
        sdsfree(upper);
        sdsfree(mixed);
        sdsfree(other);
        dictRelease(d);
    }
}

TEST_F(DictTypesTest, CaseSensitiveTablesKeepCase) {
    dict *d = dictCreate(&sdsSetDictType, NULL);
    ASSERT_EQ(dictAdd(d, sdsnew("member"), NULL), DICT_OK);
    ASSERT_EQ(dictAdd(d, sdsnew("MEMBER"), NULL), DICT_OK);
    EXPECT_EQ(dictSize(d), 2u);
    dictRelease(d); // frees both member strings
}

TEST_F(DictTypesTest, EncodedObjectsMatchAcrossEncodings) {
    robj *twelveInt = createStringObjectFromLongLongForValue(12);
    robj *twelveRaw = createRawStringObject("12", 2);
    robj *twelveEmb = createStringObject("12", 2);
    robj *thirteen = createStringObject("13", 2);

    EXPECT_EQ(dictEncObjHash(twelveInt), dictEncObjHash(twelveRaw));
    EXPECT_EQ(dictEncObjHash(twelveInt), dictEncObjHash(twelveEmb));
    EXPECT_TRUE(dictEncObjKeyCompare(NULL, twelveInt, twelveRaw));
    EXPECT_TRUE(dictEncObjKeyCompare(NULL, twelveRaw, twelveInt));
    EXPECT_TRUE(dictEncObjKeyCompare(NULL, twelveEmb, twelveRaw));
    EXPECT_FALSE(dictEncObjKeyCompare(NULL, twelveInt, thirteen));

    // Decoded copies are released again: counts are back where they were.
    EXPECT_EQ(twelveRaw->refcount, 1);
    EXPECT_EQ(twelveEmb->refcount, 1);

    // In a table of objects, the int-encoded key finds the raw one.
    dict *d = dictCreate(&objectSetDictType, NULL);
    incrRefCount(twelveRaw);
    ASSERT_EQ(dictAdd(d, twelveRaw, NULL), DICT_OK);
    EXPECT_NE(dictFind(d, twelveInt), nullptr);
    EXPECT_EQ(dictFind(d, thirteen), nullptr);
    dictRelease(d); // drops the table's reference
    EXPECT_EQ(twelveRaw->refcount, 1);

    for (robj *o : {twelveInt, twelveRaw, twelveEmb, thirteen}) decrRefCount(o);
}

TEST_F(DictTypesTest, StackKeysAreNeitherDecodedNorReleased) {
    // Retaining a stack object ends the process, so a lookup that tried to
    // decode it would die here.
    sds name = sdsnew("12");
    robj key;
    initStaticStringObject(key, name);
    robj *stored = createStringObjectFromLongLongForValue(12);

    dict *d = dictCreate(&objectKeyHeapValueDictType, NULL);
    ASSERT_EQ(dictAdd(d, stored, zmalloc(16)), DICT_OK);
    EXPECT_NE(dictFind(d, &key), nullptr);
    EXPECT_EQ(key.refcount, OBJ_STATIC_REFCOUNT);
    EXPECT_TRUE(dictEncObjKeyCompare(NULL, &key, stored));
    dictRelease(d); // releases the key object and frees the heap value
    sdsfree(name);
}

TEST_F(DictTypesTest, ObjectKeyedListTable) {
    robj *key = createStringObject("chan", 4);
    dict *d = dictCreate(&objectKeyListDictType, NULL);
    list *l = listCreate();
    listAddNodeTail(l, (void *)1);
    ASSERT_EQ(dictAdd(d, key, l), DICT_OK);

    robj *probe = createRawStringObject("chan", 4);
    EXPECT_EQ(dictObjHash(key), dictObjHash(probe));
    EXPECT_TRUE(dictObjKeyCompare(NULL, key, probe));
    EXPECT_EQ(dictFetchValue(d, probe), l);
    decrRefCount(probe);
    dictRelease(d); // releases the key object and the list
}

TEST_F(DictTypesTest, KeyspaceTableOwnsKeysAndValues) {
    dict *db = dictCreate(&keyspaceDictType, NULL);
    dict *ex = dictCreate(&expireDictType, NULL);
    for (int i = 0; i < 100; i++) {
        sds k = sdsfromlonglong(i);
        ASSERT_EQ(dictAdd(db, k, createStringObject("v", 1)), DICT_OK);
        dictEntry *de = dictAddRaw(ex, k, NULL);
        ASSERT_NE(de, nullptr);
        dictSetSignedIntegerVal(de, 1000 + i);
    }
    // Replacing a value drops the old object.
    sds k5 = sdsfromlonglong(5);
    EXPECT_EQ(dictReplace(db, k5, createStringObject("w", 1)), 0);
    sdsfree(k5);
    dictRelease(ex); // frees nothing of the shared key strings
    dictRelease(db); // frees keys and values
}

TEST_F(DictTypesTest, HashFieldTableOwnsBoth) {
    dict *d = dictCreate(&hashFieldDictType, NULL);
    ASSERT_EQ(dictAdd(d, sdsnew("f"), sdsnew("v")), DICT_OK);
    sds f = sdsnew("f");
    ASSERT_EQ(dictReplace(d, f, sdsnew("v2")), 0); // the old value is freed
    sdsfree(f);                                    // the key was not stored
    dictRelease(d);
}

TEST_F(DictTypesTest, ObjectDestructorSkipsNull) {
    dictObjectDestructor(NULL, NULL);
    robj *o = createStringObject("x", 1);
    dictObjectDestructor(NULL, o);
}

TEST_F(DictTypesTest, ExpandAllowedNearTheLimit) {
    // No limit: always.
    EXPECT_TRUE(dictExpandAllowed(1 << 20, 1.0));
    // A limit already exceeded: a merely full table may not grow, an
    // overloaded one may.
    server.maxmemory = 1;
    EXPECT_FALSE(dictExpandAllowed(1 << 20, 1.0));
    EXPECT_FALSE(dictExpandAllowed(1 << 20, 1.618));
    EXPECT_TRUE(dictExpandAllowed(1 << 20, 1.62));
    // A generous limit allows it.
    server.maxmemory = 1ULL << 50;
    EXPECT_TRUE(dictExpandAllowed(1 << 20, 1.0));
    server.maxmemory = 0;
}

TEST_F(DictTypesTest, NeedsResize) {
    struct Case {
        unsigned long slots;
        int elements;
        bool want;
    } cases[] = {{4, 0, false}, {64, 6, true}, {64, 7, false}, {64, 0, true}, {8, 1, false}};
    for (const Case &c : cases) {
        dict *d = dictCreate(&sdsTempSetDictType, NULL);
        ASSERT_EQ(dictExpand(d, c.slots), DICT_OK);
        sds keys[16];
        for (int i = 0; i < c.elements; i++) {
            keys[i] = sdsfromlonglong(i);
            ASSERT_EQ(dictAdd(d, keys[i], NULL), DICT_OK);
        }
        ASSERT_EQ(dictSlots(d), c.slots);
        EXPECT_EQ(htNeedsResize(d), c.want) << c.slots << "/" << c.elements;
        dictRelease(d);
        for (int i = 0; i < c.elements; i++) sdsfree(keys[i]);
    }
}

TEST_F(DictTypesTest, ResizePolicyFollowsChildren) {
    // A sparse table that dictResize would shrink when allowed.
    struct Case {
        int in_fork_child;
        pid_t child_pid;
        int want;
    } cases[] = {{0, -1, DICT_OK}, {0, 4242, DICT_ERR}, {1, -1, DICT_ERR}};
    keep(server.in_fork_child);
    keep(server.child_pid);
    for (const Case &c : cases) {
        server.in_fork_child = c.in_fork_child;
        server.child_pid = c.child_pid;
        updateDictResizePolicy();
        dict *d = dictCreate(&sdsTempSetDictType, NULL);
        ASSERT_EQ(dictExpand(d, 64), DICT_OK);
        EXPECT_EQ(dictResize(d), c.want) << c.in_fork_child << " " << c.child_pid;
        dictRelease(d);
    }
    server.in_fork_child = 0;
    server.child_pid = -1;
    updateDictResizePolicy();
}

TEST_F(DictTypesTest, DatabaseTablesShrinkAndRehash) {
    set(server.in_fork_child, 0);
    set(server.child_pid, -1);
    updateDictResizePolicy();
    keyspaceDb db = {};
    keldotest::initTestDbs(&db, 1);
    set(server.db, &db);

    EXPECT_EQ(incrementallyRehash(0), 0); // nothing to do
    ASSERT_EQ(dictExpand(db.dict, 64), DICT_OK);
    ASSERT_EQ(dictExpand(db.expires, 64), DICT_OK);
    sds k = sdsnew("k");
    ASSERT_EQ(dictAdd(db.dict, k, createStringObject("v", 1)), DICT_OK);
    ASSERT_NE(dictAddRaw(db.expires, k, NULL), nullptr);

    tryResizeHashTables(0);
    EXPECT_TRUE(dictIsRehashing(db.dict));
    EXPECT_TRUE(dictIsRehashing(db.expires));
    // The main table first, then the expires table.
    EXPECT_EQ(incrementallyRehash(0), 1);
    EXPECT_FALSE(dictIsRehashing(db.dict));
    EXPECT_TRUE(dictIsRehashing(db.expires));
    EXPECT_EQ(incrementallyRehash(0), 1);
    EXPECT_FALSE(dictIsRehashing(db.expires));
    EXPECT_EQ(incrementallyRehash(0), 0);
    EXPECT_EQ(dictSlots(db.dict), (unsigned long)DICT_HT_INITIAL_SIZE);

    keldotest::releaseTestDbs(&db, 1);
}

} // namespace
