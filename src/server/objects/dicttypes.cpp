// The server's hash-table callbacks and dictType instances.

#include "server/objects/dicttypes.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/keyspace/evict.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// ---- Callbacks -----------------------------------------------------------

uint64_t dictSdsHash(const void *key) {
    return dictGenHashFunction((const unsigned char *)key, (int)sdslen((sds)key));
}

// Pair this hash with dictSdsKeyCaseCompare: a table looks for a key only where its hash points,
// so keys that compare equal must hash alike. Under dictSdsHash, "GET" and "get" would usually
// land in different buckets.
uint64_t dictSdsCaseHash(const void *key) {
    return dictGenCaseHashFunction((const unsigned char *)key, (int)sdslen((sds)key));
}

// memcmp(a, b, n) == 0, keys of 4 to 32 bytes compared inline with
// overlapping loads that read only the n bytes. The last bytes first: keys
// that differ tend to differ at the end (key:0001, key:0002, ...).
static inline bool sameKeyBytes(const char *a, const char *b, size_t n) {
    // Up to 16 bytes two loads are enough: n = 12 reads [4, 12) and [0, 8). Going through memcpy
    // allows unaligned addresses, and byte order does not matter because only equality is tested.
    if (n >= 8 && n <= 32) {
        uint64_t x, y;
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        if (x != y) return false;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        if (n <= 16) return x == y;
        // 17 to 32 bytes: [0, 16) and [n - 16, n) cover them.
        uint64_t diff = x ^ y;
        // For n = 20 the four loads read [12, 20), [0, 8), [8, 16) and [4, 12). Differences are
        // ORed together, so one test at the end replaces a branch per load.
        memcpy(&x, a + 8, 8);
        memcpy(&y, b + 8, 8);
        diff |= x ^ y;
        memcpy(&x, a + n - 16, 8);
        memcpy(&y, b + n - 16, 8);
        return (diff | (x ^ y)) == 0;
    }
    // The same scheme with 4-byte loads: n = 5 reads [1, 5) and [0, 4).
    if (n >= 4 && n < 8) {
        uint32_t x, y;
        memcpy(&x, a + n - 4, 4);
        memcpy(&y, b + n - 4, 4);
        if (x != y) return false;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        return x == y;
    }
    return memcmp(a, b, n) == 0;
}

int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2) {
    size_t l1 = sdslen((sds)key1);
    size_t l2 = sdslen((sds)key2);
    // sameKeyBytes reads l1 bytes from both keys, so the lengths must match first. The result is
    // non-zero for equal keys, the reverse of memcmp.
    if (l1 != l2) return 0;
    return sameKeyBytes((const char *)key1, (const char *)key2, l1);
}

// Equal lengths and equal bytes up to ASCII letter case: the same folding
// as the case-insensitive hash, so equal keys always hash alike. The length
// check keeps names with an embedded NUL ("get\0x") from matching "get".
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    size_t len = sdslen((sds)key1);
    if (len != sdslen((sds)key2)) return 0;
    const unsigned char *a = (const unsigned char *)key1, *b = (const unsigned char *)key2;
    for (size_t i = 0; i < len; i++) {
        unsigned char x = a[i], y = b[i];
        if (x == y) continue;
        // Setting bit 0x20 folds upper to lower case, but also makes pairs such as '[' and '{'
        // look alike. The range test rejects those: '{' - 'a' is 26, above the 25 of 'z' - 'a'.
        // The unsigned cast makes characters below 'a' wrap to large values and fail too.
        if ((x | 0x20) != (y | 0x20) || (unsigned char)((x | 0x20) - 'a') > 'z' - 'a') return 0;
    }
    return 1;
}

void dictSdsDestructor(void *privdata, void *val) { sdsfree((sds)val); }

void dictVanillaFree(void *privdata, void *val) { zfree(val); }

void dictListDestructor(void *privdata, void *val) { listRelease((list *)val); }

void dictObjectDestructor(void *privdata, void *val) {
    // decrRefCount reads the count through the pointer, so an entry without a value has to stop
    // here.
    if (val == NULL) return;
    decrRefCount((robj *)val);
}

// Reads ptr as an sds without looking at the encoding, so an integer-encoded key must not reach
// this table type; dictEncObjHash handles those.
uint64_t dictObjHash(const void *key) {
    const robj *o = (const robj *)key;
    return dictGenHashFunction((const unsigned char *)o->ptr, (int)sdslen((sds)o->ptr));
}

int dictObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    const robj *o1 = (const robj *)key1, *o2 = (const robj *)key2;
    return dictSdsKeyCompare(privdata, o1->ptr, o2->ptr);
}

// Hashes an integer through its decimal text, so the number 123 and the string "123" share a hash,
// as dictEncObjKeyCompare requires.
uint64_t dictEncObjHash(const void *key) {
    const robj *o = (const robj *)key;
    if (sdsEncodedObject(o))
        return dictGenHashFunction((const unsigned char *)o->ptr, (int)sdslen((sds)o->ptr));
    if (o->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        int len = ll2string(buf, sizeof(buf), (long)o->ptr);
        return dictGenHashFunction((const unsigned char *)buf, len);
    }
    serverPanic("Unknown string encoding");
}

int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    robj *o1 = (robj *)key1, *o2 = (robj *)key2;

    // Two integers are compared by their pointer words, without building any text.
    if (o1->encoding == OBJ_ENCODING_INT && o2->encoding == OBJ_ENCODING_INT) return o1->ptr == o2->ptr;

    // Objects on the stack are never decoded (nor retained or released):
    // their encoding is an sds one by construction.
    if (o1->refcount != OBJ_STATIC_REFCOUNT) o1 = getDecodedObject(o1);
    if (o2->refcount != OBJ_STATIC_REFCOUNT) o2 = getDecodedObject(o2);
    int cmp = dictSdsKeyCompare(privdata, o1->ptr, o2->ptr);
    // Gives back what getDecodedObject handed out: an extra reference on an sds string, or a
    // temporary string made from an integer. Skipping it would leak one or the other on every
    // comparison.
    if (o1->refcount != OBJ_STATIC_REFCOUNT) decrRefCount(o1);
    if (o2->refcount != OBJ_STATIC_REFCOUNT) decrRefCount(o2);
    return cmp;
}

// The ratio decides first: at 1.0 growth depends on the memory limit, at 2.0 it is granted
// regardless, since ever longer chains would slow each lookup. Only the keyspace and expire tables
// install this callback.
int dictExpandAllowed(size_t moreMem, double usedRatio) {
    if (usedRatio <= HASHTABLE_MAX_LOAD_FACTOR) return !overMaxmemoryAfterAlloc(moreMem);
    return 1;
}

uint64_t dictStringHash(const void *key) {
    return dictGenHashFunction((const unsigned char *)key, (int)strlen((const char *)key));
}

int dictStringKeyCompare(void *privdata, const void *key1, const void *key2) {
    return strcmp((const char *)key1, (const char *)key2) == 0;
}

// ---- Instances -----------------------------------------------------------
// Slot order: hash, keyDup, valDup, keyCompare, keyDestructor,
// valDestructor, expandAllowed.

dictType keyspaceDictType = {
    dictSdsHash, NULL, NULL, dictSdsKeyCompare, dictSdsDestructor, dictObjectDestructor, dictExpandAllowed};

// The key sds belongs to the main dict; the value is the expiry in the entry.
dictType expireDictType = {dictSdsHash, NULL, NULL, dictSdsKeyCompare, NULL, NULL, dictExpandAllowed};

// Each entry owns one reference to its key object and the whole list; deleting the entry releases
// both.
dictType objectKeyListDictType = {dictObjHash,        NULL, NULL, dictObjKeyCompare, dictObjectDestructor,
                                  dictListDestructor, NULL};

// Keys use the encoding-independent callbacks, so a set holding the integer 7 also finds the
// string "7".
dictType objectSetDictType = {dictEncObjHash,       NULL, NULL, dictEncObjKeyCompare,
                              dictObjectDestructor, NULL, NULL};

// The value must be a single zmalloc block: zfree does not follow pointers stored inside it.
dictType objectKeyHeapValueDictType = {
    dictEncObjHash, NULL, NULL, dictEncObjKeyCompare, dictObjectDestructor, dictVanillaFree, NULL};

dictType sdsSetDictType = {dictSdsHash, NULL, NULL, dictSdsKeyCompare, dictSdsDestructor, NULL, NULL};

// The member sds belongs to the skiplist node.
dictType zsetMemberDictType = {dictSdsHash, NULL, NULL, dictSdsKeyCompare, NULL, NULL, NULL};

dictType hashFieldDictType = {dictSdsHash,       NULL, NULL, dictSdsKeyCompare, dictSdsDestructor,
                              dictSdsDestructor, NULL};

// Keys are borrowed, so they must stay alive and unchanged for as long as the table uses them.
dictType sdsTempSetDictType = {dictSdsHash, NULL, NULL, dictSdsKeyCompare, NULL, NULL, NULL};

// Releasing this table leaves the member strings alone; the code that fills it must hand them on
// or free them.
dictType zsetAccumulatorDictType = {dictSdsHash, NULL, NULL, dictSdsKeyCompare, NULL, NULL, NULL};

dictType commandTableDictType = {dictSdsCaseHash,   NULL, NULL, dictSdsKeyCaseCompare,
                                 dictSdsDestructor, NULL, NULL};

// The entry owns a reference to the body, so removing a script drops that reference along with the
// digest.
dictType scriptBodyDictType = {dictSdsCaseHash,      NULL, NULL, dictSdsKeyCaseCompare, dictSdsDestructor,
                               dictObjectDestructor, NULL};

dictType replicaScriptCacheDictType = {dictSdsCaseHash,   NULL, NULL, dictSdsKeyCaseCompare,
                                       dictSdsDestructor, NULL, NULL};

// Only the key is owned. Code that removes an entry has to release the connection itself.
dictType migrateCacheDictType = {dictSdsHash, NULL, NULL, dictSdsKeyCompare, dictSdsDestructor, NULL, NULL};

// Deleting an entry frees the name used as key but not the node.
dictType clusterNodesDictType = {dictSdsHash, NULL, NULL, dictSdsKeyCompare, dictSdsDestructor, NULL, NULL};

dictType clusterBlacklistDictType = {dictSdsCaseHash,   NULL, NULL, dictSdsKeyCaseCompare,
                                     dictSdsDestructor, NULL, NULL};

dictType modulesDictType = {dictSdsCaseHash,   NULL, NULL, dictSdsKeyCaseCompare,
                            dictSdsDestructor, NULL, NULL};

dictType configLinesDictType = {dictSdsCaseHash,    NULL, NULL, dictSdsKeyCaseCompare, dictSdsDestructor,
                                dictListDestructor, NULL};

dictType configSetDictType = {dictSdsCaseHash,   NULL, NULL, dictSdsKeyCaseCompare,
                              dictSdsDestructor, NULL, NULL};

dictType replicaExpireKeysDictType = {dictSdsHash,       NULL, NULL, dictSdsKeyCompare,
                                      dictSdsDestructor, NULL, NULL};

// Keys are plain C strings from zmalloc, not sds: the destructor passes the key pointer itself to
// zfree, which would be wrong for an sds, whose pointer lies past its header.
dictType latencyEventsDictType = {dictStringHash,  NULL, NULL, dictStringKeyCompare, dictVanillaFree,
                                  dictVanillaFree, NULL};

// ---- Resize helpers ----------------------------------------------------

int htNeedsResize(dict *dict) {
    long long size = (long long)dictSlots(dict);
    long long used = (long long)dictSize(dict);
    // Integer division rounds down: 12 elements in 128 slots give 9 and qualify, 13 give 10 and do
    // not. The size test comes first, which also keeps a table with zero slots from dividing by
    // zero.
    return size > DICT_HT_INITIAL_SIZE && (used * 100 / size < HASHTABLE_MIN_FILL);
}

void tryResizeHashTables(int dbid) {
    if (htNeedsResize(server.db[dbid].dict)) dictResize(server.db[dbid].dict);
    if (htNeedsResize(server.db[dbid].expires)) dictResize(server.db[dbid].expires);
}

// Serves one table per call, so a call spends about a millisecond at most. The expire dict gets
// its turn only when the main one is not rehashing; the result 1 tells the caller that time was
// used.
int incrementallyRehash(int dbid) {
    if (dictIsRehashing(server.db[dbid].dict)) {
        dictRehashMilliseconds(server.db[dbid].dict, 1);
        return 1;
    }
    if (dictIsRehashing(server.db[dbid].expires)) {
        dictRehashMilliseconds(server.db[dbid].expires, 1);
        return 1;
    }
    return 0;
}

// Rehashing writes to memory pages that parent and child share after a fork, forcing the kernel to
// copy them. Call this whenever in_fork_child or child_pid changes, or the old policy stays in
// force.
void updateDictResizePolicy(void) {
    // Tested first, so that being the child outweighs whatever child_pid holds.
    if (server.in_fork_child != 0) {
        dictSetResizeEnabled(DICT_RESIZE_FORBID);
    } else if (server.child_pid != -1) {
        dictSetResizeEnabled(DICT_RESIZE_AVOID);
    } else {
        dictSetResizeEnabled(DICT_RESIZE_ENABLE);
    }
}
