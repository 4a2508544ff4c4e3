// The client library's callback dictionary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarlink/tl_dict.h"
#include "tarlink/tl_sds.h"

namespace {

// Values in the order the dictionary released them. It is shared by the tests, so one that checks
// it must clear it first.
std::vector<int> g_freed;

// The stored length is hashed, not the C string length, so zero bytes count. This has to agree
// with compareKeys: equal keys must give equal hashes.
unsigned int hashKey(const void *key) {
    return tlDictGenHashFunction((const unsigned char *)key, (int)tl_sdslen((tl_sds)key));
}
// Comparing lengths first tells "k" from "k\0" and keeps memcmp within both buffers.
int compareKeys(void *, const void *a, const void *b) {
    return tl_sdslen((tl_sds)a) == tl_sdslen((tl_sds)b) && memcmp(a, b, tl_sdslen((tl_sds)a)) == 0;
}
void freeKey(void *, void *key) { tl_sdsfree((tl_sds)key); }
// Values are copied to the heap, so tests may pass the address of a local int; freeVal deletes the
// copy.
void *dupVal(void *, const void *v) { return new int(*(const int *)v); }
void freeVal(void *, void *v) {
    g_freed.push_back(*(int *)v);
    delete (int *)v;
}

// The null entry means keys are not duplicated: a successful add takes over the caller's string,
// and freeKey releases it later.
tlDictType type = {hashKey, nullptr, dupVal, compareKeys, freeKey, freeVal};

TEST(TarlinkDict, GrowsFromFourToEightOnTheFifthKey) {
    tlDict *d = tlDictCreate(&type, nullptr);
    ASSERT_NE(d, nullptr);
    // No table exists until the first add.
    EXPECT_EQ(d->size, 0u);
    for (int i = 0; i < 5; i++) {
        int v = i;
        ASSERT_EQ(tlDictAdd(d, tl_sdsfromlonglong(i), &v), TL_DICT_OK);
        // Keys 0 to 3 fill the four slots; key 4 finds 4 of 4 used and doubles the table to 8.
        EXPECT_EQ(d->size, i < 4 ? 4u : 8u) << "after key " << i;
    }
    for (int i = 0; i < 5; i++) {
        tl_sds k = tl_sdsfromlonglong(i);
        tlDictEntry *de = tlDictFind(d, k);
        ASSERT_NE(de, nullptr);
        EXPECT_EQ(*(int *)de->val, i);
        tl_sdsfree(k);
    }
    // Adding an existing key fails and takes nothing.
    tl_sds dup = tl_sdsfromlonglong(3);
    int v = 99;
    EXPECT_EQ(tlDictAdd(d, dup, &v), TL_DICT_ERR);
    tl_sdsfree(dup);
    // The iterator visits every entry once.
    tlDictIterator *it = tlDictGetIterator(d);
    int seen = 0;
    while (tlDictNext(it)) seen++;
    tlDictReleaseIterator(it);
    EXPECT_EQ(seen, 5);
    tlDictRelease(d);
}

TEST(TarlinkDict, ReplaceDeleteAndKeyEquality) {
    tlDict *d = tlDictCreate(&type, nullptr);
    int one = 1, two = 2;
    // 1 means the key was new and has been taken; 0 means an existing value was replaced and the
    // caller keeps its key.
    EXPECT_EQ(tlDictReplace(d, tl_sdsnew("k"), &one), 1);
    g_freed.clear();
    tl_sds again = tl_sdsnew("k");
    EXPECT_EQ(tlDictReplace(d, again, &two), 0);
    tl_sdsfree(again); // not taken
    EXPECT_EQ(g_freed, std::vector<int>{1}) << "the old value is released";
    tl_sds k = tl_sdsnew("k");
    EXPECT_EQ(*(int *)tlDictFind(d, k)->val, 2);

    // Keys that differ only in length or after the first bytes differ.
    tl_sds longer = tl_sdsnewlen("k\0", 2);
    EXPECT_EQ(tlDictFind(d, longer), nullptr);
    int three = 3;
    EXPECT_EQ(tlDictAdd(d, tl_sdsnew("kx"), &three), TL_DICT_OK);
    EXPECT_EQ(tlDictAdd(d, tl_sdsnew("ky"), &three), TL_DICT_OK);

    EXPECT_EQ(tlDictDelete(d, longer), TL_DICT_ERR);
    // The failed delete leaves k, kx and ky in place.
    EXPECT_EQ(d->used, 3u);
    // Deleting frees the dictionary's own key string, not k, which is still used for the lookup
    // below.
    EXPECT_EQ(tlDictDelete(d, k), TL_DICT_OK);
    EXPECT_EQ(d->used, 2u);
    EXPECT_EQ(tlDictFind(d, k), nullptr);
    tl_sdsfree(longer);
    tl_sdsfree(k);
    tlDictRelease(d);
}

} // namespace
