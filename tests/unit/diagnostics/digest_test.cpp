// Value and dataset digests: independent of storage order and encoding,
// sensitive to what the data is, where it is and whether it has a TTL.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../keyspace_fixture.h"
#include "diagnostics/digest.h"
#include "foundation/encodings/intset.h"
#include "foundation/encodings/ziplist.h"
#include "modules/module.h"
#include "types/zset/t_zset.h"
#include "server/objects/dicttypes.h"
#include "types/t_list.h"
#include "unit/server_fixture.h"

namespace {

// Compares digests, as hex text, of single values and of the whole dataset. The static builders
// make the same logical value in different encodings or insertion orders; valueDigest digests one
// object, while dataset covers everything added to the two databases that SetUp installs in
// server.db. Objects from the builders belong to the caller, who releases them or hands them to a
// database through add. The last test checks the primitives: xorDigest ignores order, mixDigest
// does not.
std::string hexOf(const unsigned char *d) {
    // Two digits for each of the 20 bytes plus the terminator that the conversion to std::string
    // relies on.
    char hex[41];
    digestToHex(d, hex);
    return hex;
}

const std::string kZero(40, '0');

class DigestTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        keldotest::initTestDbs(dbs_, 2);
        set(server.db, dbs_);
        // Matches the size of dbs_, so a walk over the server's databases stays inside the array.
        server.dbnum = 2;
    }
    void TearDown() override {
        for (int j = 0; j < 2; j++) {
            // The expires table goes first, so no TTL entry outlives its key.
            dictEmpty(dbs_[j].expires, NULL);
            dictEmpty(dbs_[j].dict, NULL);
        }
        keldotest::releaseTestDbs(dbs_, 2);
        RestoringTest::TearDown();
    }

    std::string valueDigest(robj *o) {
        // The digest is combined into what the buffer already holds, so it has to start at zero.
        unsigned char d[20] = {0};
        // A name the tests never add to a database, so no TTL can slip into a value's digest.
        robj *key = createStringObject("none", 4);
        xorObjectDigest(&dbs_[0], key, d, o);
        decrRefCount(key);
        return hexOf(d);
    }
    std::string dataset() {
        // Left unset on purpose: computeDatasetDigest has to initialise it, and an empty dataset
        // must give all zeros.
        unsigned char d[20];
        computeDatasetDigest(d);
        return hexOf(d);
    }
    void add(int db, const char *key, robj *val) {
        robj *k = createStringObject(key, strlen(key));
        // The caller's reference to val passes to the database; only the temporary key is released
        // here.
        dbAdd(&dbs_[db], k, val);
        decrRefCount(k);
    }

    static robj *htSet(std::vector<std::string> members) {
        robj *o = createSetObject();
        // The member string is the dict key itself, with no value, and belongs to the set from
        // here on.
        for (auto &m : members) dictAdd((dict *)o->ptr, sdsnewlen(m.data(), m.size()), NULL);
        return o;
    }
    static robj *intSet(std::vector<long long> members) {
        robj *o = createIntsetObject();
        // Adding may move the intset, so the returned pointer is stored each time. It keeps its
        // members sorted: 30, 2, 1 is held as 1, 2, 30.
        for (long long m : members) o->ptr = intsetAdd((intset *)o->ptr, m, NULL);
        return o;
    }
    static unsigned char *zlPairs(std::vector<std::pair<std::string, std::string>> pairs) {
        unsigned char *zl = ziplistNew();
        for (auto &p : pairs) {
            // Field and value go in as neighbours, the layout of small hashes and sorted sets;
            // each push may move the ziplist, hence the reassignment.
            zl = ziplistPush(zl, (unsigned char *)p.first.data(), p.first.size(), ZIPLIST_TAIL);
            zl = ziplistPush(zl, (unsigned char *)p.second.data(), p.second.size(), ZIPLIST_TAIL);
        }
        return zl;
    }
    static robj *zlHash(std::vector<std::pair<std::string, std::string>> pairs) {
        robj *o = createHashObject();
        // The new object comes with a ziplist of its own, which is freed before being replaced.
        zfree(o->ptr);
        o->ptr = zlPairs(pairs);
        return o;
    }
    static robj *htHash(std::vector<std::pair<std::string, std::string>> pairs) {
        robj *o = createObject(OBJ_HASH, dictCreate(&hashFieldDictType, NULL));
        // Has to agree with the dict in ptr, because code reading the object chooses how to walk
        // it by this field.
        o->encoding = OBJ_ENCODING_HT;
        for (auto &p : pairs) dictAdd((dict *)o->ptr, sdsnew(p.first.c_str()), sdsnew(p.second.c_str()));
        return o;
    }
    // Scores are passed as text, so a test can store "1.0" or "3e2" exactly as written.
    static robj *zlZset(std::vector<std::pair<std::string, std::string>> pairs) {
        robj *o = createZsetZiplistObject();
        zfree(o->ptr);
        o->ptr = zlPairs(pairs);
        return o;
    }
    // The skiplist holder with only its member index: the digest walks that.
    struct DictZset {
        zset zs;
        robj obj;
        std::vector<double> scores;
        std::vector<sds> members;
        DictZset(std::vector<std::pair<std::string, double>> pairs) {
            zs.dict = dictCreate(&zsetMemberDictType, NULL);
            // There is no skiplist behind this object, so it is fit only for code that walks the
            // member dict.
            zs.zsl = NULL;
            // The dict keeps pointers to the elements of scores; without the reserve, a growing
            // vector would move them and leave the earlier pointers dangling.
            scores.reserve(pairs.size());
            for (auto &p : pairs) {
                scores.push_back(p.second);
                members.push_back(sdsnew(p.first.c_str()));
                dictAdd(zs.dict, members.back(), &scores.back());
            }
            memset(&obj, 0, sizeof(obj));
            obj.type = OBJ_ZSET;
            obj.encoding = OBJ_ENCODING_SKIPLIST;
            // The object is part of this struct and not on the heap, so it must not be released
            // with decrRefCount.
            obj.refcount = OBJ_STATIC_REFCOUNT;
            // Points into the same struct, so a copied DictZset would still refer to the original.
            obj.ptr = &zs;
        }
        ~DictZset() {
            // The dict goes before the member strings that serve as its keys; those are freed here
            // by hand.
            dictRelease(zs.dict);
            for (sds m : members) sdsfree(m);
        }
    };
    static robj *intString(long v) {
        // The number is stored in the pointer itself; the INT encoding set next tells readers not
        // to follow it.
        robj *o = createObject(OBJ_STRING, (void *)v);
        o->encoding = OBJ_ENCODING_INT;
        return o;
    }
    static robj *list(std::vector<std::string> elems) {
        robj *o = createQuicklistObject();
        for (auto &e : elems) {
            robj *v = createStringObject(e.data(), e.size());
            listTypePush(o, v, LIST_TAIL);
            decrRefCount(v);
        }
        return o;
    }

    keyspaceDb dbs_[2];
};

TEST_F(DigestTest, OrderAndEncodingDoNotMatterForUnorderedTypes) {
    struct {
        robj *a, *b;
        bool same;
        const char *what;
    } cases[] = {
        {htSet({"1", "2", "30"}), htSet({"30", "1", "2"}), true, "set insertion order"},
        {htSet({"1", "2", "30"}), intSet({30, 2, 1}), true, "set hashtable vs intset"},
        {htSet({"1", "2"}), htSet({"1", "3"}), false, "different members"},
        {zlHash({{"f", "v"}, {"n", "12"}}), htHash({{"n", "12"}, {"f", "v"}}), true,
         "hash ziplist vs hashtable"},
        {zlHash({{"f", "v"}, {"g", "w"}}), zlHash({{"f", "w"}, {"g", "v"}}), false,
         "values swapped between fields"},
        {zlZset({{"a", "1"}, {"b", "2.5"}}), zlZset({{"b", "2.5"}, {"a", "1.0"}}), true,
         "zset order, 1 vs 1.0"},
        {zlZset({{"a", "1"}}), zlZset({{"a", "2"}}), false, "zset score"},
        {list({"a", "b", "c"}), list({"a", "c", "b"}), false, "list order"},
        {createStringObject("12", 2), intString(12), true, "raw vs int string"},
        {createStringObject("x", 1), list({"x"}), false, "type code"},
    };
    // The swapped-values case holds the same four strings on both sides, so it passes only if each
    // value is tied to its field.
    for (auto &tc : cases) {
        if (tc.same)
            EXPECT_EQ(valueDigest(tc.a), valueDigest(tc.b)) << tc.what;
        else
            EXPECT_NE(valueDigest(tc.a), valueDigest(tc.b)) << tc.what;
        decrRefCount(tc.a);
        decrRefCount(tc.b);
    }
}

TEST_F(DigestTest, SortedSetEncodingsAgree) {
    // Member "12" is stored as an integer in the ziplist and as a string in the dict, and "3e2"
    // has to equal 300, so both sides need a common form before hashing.
    robj *zl = zlZset({{"m", "1"}, {"12", "-0.5"}, {"z", "3e2"}});
    DictZset skip({{"z", 300}, {"12", -0.5}, {"m", 1.0}});
    EXPECT_EQ(valueDigest(zl), valueDigest(&skip.obj));
    decrRefCount(zl);
}

TEST_F(DigestTest, DatasetDependsOnPlaceAndTtlPresenceOnly) {
    EXPECT_EQ(dataset(), kZero);
    add(0, "a", createStringObject("1", 1));
    add(0, "b", htSet({"x", "y"}));
    std::string in0 = dataset();
    EXPECT_NE(in0, kZero);

    // The same keys built in the other order.
    TearDown();
    // Starts over with empty databases; only the hex text in in0 is carried across.
    SetUp();
    add(0, "b", htSet({"y", "x"}));
    add(0, "a", createStringObject("1", 1));
    EXPECT_EQ(dataset(), in0);

    robj *key = createStringObject("a", 1);
    setExpire(NULL, &dbs_[0], key, 1000000000000LL);
    std::string with_ttl = dataset();
    EXPECT_NE(with_ttl, in0);
    setExpire(NULL, &dbs_[0], key, 2000000000000LL);
    // The two expiry times differ by a factor of two, yet the digest stays: it records that a TTL
    // exists, not when it ends.
    EXPECT_EQ(dataset(), with_ttl);
    removeExpire(&dbs_[0], key);
    // Removing the TTL gives the first digest back, so setting it left no other trace.
    EXPECT_EQ(dataset(), in0);
    decrRefCount(key);

    // The same keys in database 1.
    TearDown();
    SetUp();
    add(1, "a", createStringObject("1", 1));
    add(1, "b", htSet({"x", "y"}));
    // Keys and values are the same as before, so the difference comes from the database they are
    // in.
    EXPECT_NE(dataset(), in0);
}

TEST_F(DigestTest, PrimitivesAndHex) {
    unsigned char a[20] = {0}, b[20] = {0};
    xorDigest(a, "one", 3);
    xorDigest(a, "two", 3);
    xorDigest(b, "two", 3);
    xorDigest(b, "one", 3);
    EXPECT_EQ(hexOf(a), hexOf(b));
    // Both functions build on the buffer's current content, so it is cleared before each new
    // check.
    memset(a, 0, 20);
    memset(b, 0, 20);
    mixDigest(a, "one", 3);
    mixDigest(a, "two", 3);
    mixDigest(b, "two", 3);
    mixDigest(b, "one", 3);
    EXPECT_NE(hexOf(a), hexOf(b));
    // SHA-1("abc") xored into zero is SHA-1("abc").
    memset(a, 0, 20);
    xorDigest(a, "abc", 3);
    // A known SHA-1 result pins the hash function as well as the byte order and lower-case digits
    // of the hex text.
    EXPECT_EQ(hexOf(a), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
