// Value objects: constructors, reference counting, freeing, string
// compaction, decoding and comparison. The numeric getters live in
// object_getters.cpp.

#include "server/objects/object.h"

#include <climits>
#include <cstring>

#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"
#include "server/objects/dicttypes.h"
#include "server/keyspace/evict.h"
#include "server/net/reply.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "modules/module.h"
#include "types/stream/t_stream.h"
#include "types/zset/t_zset.h"

// Under an LRU or LFU policy every stored value needs its own access stamp,
// so stored integers must not be the shared ones.
static bool sharedIntegersAllowed() {
    return server.maxmemory == 0 || !(server.maxmemory_policy & (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU));
}

// Under LFU the field packs two values: the minutes in the upper bits and the access counter in
// the low 8. Under the other policies it is the LRU clock.
static unsigned int newObjectStamp() {
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU)
        return (unsigned int)((LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL);
    return LRU_CLOCK();
}

// Takes over ptr without copying and hands the caller the single reference. The encoding starts as
// RAW; constructors of other encodings must overwrite it, because the free functions choose by
// encoding how to release ptr.
robj *createObject(int type, void *ptr) {
    robj *o = (robj *)zmalloc(sizeof(*o));
    o->type = type;
    o->encoding = OBJ_ENCODING_RAW;
    o->ptr = ptr;
    o->refcount = 1;
    o->lru = newObjectStamp();
    return o;
}

robj *createRawStringObject(const char *ptr, size_t len) {
    return createObject(OBJ_STRING, sdsnewlen(ptr, len));
}

// An embedded string is one block:
//
//   OFFSET            SIZE          DESCRIPTION
//   0                 sizeof(robj)  the object; ptr points at the text below
//   sizeof(robj)      1             sds length (u8)
//   sizeof(robj)+1    1             sds alloc (u8), equal to the length
//   sizeof(robj)+2    1             sds flags: SDS_TYPE_8
//   sizeof(robj)+3    len           the text
//   sizeof(robj)+3+len 1            terminating zero
robj *createEmbeddedStringObject(const char *ptr, size_t len) {
    // The limit also keeps len within the one-byte len and alloc fields.
    serverAssert(len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT);
    // Object, sds header, text and terminating zero share one allocation, so a single zfree
    // releases them and ptr must never be given to sdsfree.
    robj *o = (robj *)zmalloc(sizeof(robj) + sizeof(struct sdshdr8) + len + 1);
    struct sdshdr8 *sh = (struct sdshdr8 *)(o + 1);

    o->type = OBJ_STRING;
    o->encoding = OBJ_ENCODING_EMBSTR;
    o->ptr = sh + 1;
    o->refcount = 1;
    o->lru = newObjectStamp();

    sh->len = (uint8_t)len;
    sh->alloc = (uint8_t)len;
    sh->flags = SDS_TYPE_8;
    // SDS_NOINIT is a marker, not text, and must be caught before the copy below. The caller then
    // fills the buffer itself; only the terminator is set. A NULL ptr gives len zero bytes
    // instead.
    if (ptr == SDS_NOINIT) {
        sh->buf[len] = '\0';
    } else if (ptr) {
        memcpy(sh->buf, ptr, len);
        sh->buf[len] = '\0';
    } else {
        memset(sh->buf, 0, len + 1);
    }
    return o;
}

// The hosted layout relies on the entry starting exactly where the object ends; a change to robj
// that moves that point has to stop the build.
static_assert(sizeof(robj) == DICT_HOSTED_VAL_OFFSET, "a hosted entry follows its object");
static_assert(OBJ_HOSTED_KEY_MAX == DICT_EMBEDDED_KEY_MAX, "a hosted key is an embedded key");

// Puts a string object, its dict entry and its key in one block: the object, the entry's next
// pointer, the key sds, then the value sds. The stamp comes from the caller instead of
// newObjectStamp.
robj *createHostedStringObject(const char *key, size_t keylen, const char *ptr, size_t len, unsigned stamp) {
    serverAssert(keylen <= DICT_EMBEDDED_KEY_MAX && len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT);
    // Each sds costs a 3-byte header and a terminator besides its text. With 8-byte pointers, a
    // 5-byte key and a 3-byte value need 8 + 2 * 4 + 5 + 3 = 24 bytes after the object.
    robj *o =
        (robj *)zmalloc(sizeof(robj) + sizeof(dictEntry *) + 2 * (sizeof(struct sdshdr8) + 1) + keylen + len);
    dictEntry *de = hostedObjectEntry(o);
    // The next field starts out holding only the two flag bits that mark the key as embedded and
    // the entry as hosted, with no successor in it.
    de->next = (dictEntry *)(uintptr_t)(DICT_ENTRY_EMBEDDED_KEY | DICT_ENTRY_HOSTED);
    // The write returns the position just past the key's sds, which is where the value's header
    // begins.
    char *value = sdsWriteInPlace8((char *)de + sizeof(dictEntry *), key, keylen);
    sdsWriteInPlace8(value, ptr, len);
    o->type = OBJ_STRING;
    o->encoding = OBJ_ENCODING_EMBSTR;
    // Skips the value's header, since an sds pointer addresses the text. Unlike in a plain
    // embedded string, this text does not directly follow the object.
    o->ptr = value + sizeof(struct sdshdr8);
    o->refcount = 1;
    o->lru = stamp;
    return o;
}

// Reuses the block of an embedded string for new text of the same length, avoiding a free and an
// allocation. It expects the sds header right behind the object, so a hosted string does not fit.
robj *refillEmbeddedStringObject(robj *o, const char *ptr, size_t len) {
    struct sdshdr8 *sh = (struct sdshdr8 *)(o + 1);
    // Another holder would see its string change, and another length would not match the block. As
    // alloc already equals len, it is not written again.
    serverAssert(o->refcount == 1 && sh->alloc == len);
    o->type = OBJ_STRING;
    o->encoding = OBJ_ENCODING_EMBSTR;
    o->ptr = sh + 1;
    o->lru = newObjectStamp();
    sh->len = (uint8_t)len;
    sh->flags = SDS_TYPE_8;
    memcpyShort(sh->buf, ptr, len);
    sh->buf[len] = '\0';
    return o;
}

// Short strings get one allocation, longer ones a separate sds that can be resized without moving
// the object.
robj *createStringObject(const char *ptr, size_t len) {
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return createRawStringObject(ptr, len);
}

// Returns NULL when the text cannot be allocated, which lets the caller refuse an oversized
// string. Only the sds uses the trying allocator; the small object itself still comes from
// zmalloc.
robj *tryCreateRawStringObject(const char *ptr, size_t len) {
    sds str = sdstrynewlen(ptr, len);
    if (!str) return NULL;
    return createObject(OBJ_STRING, str);
}

robj *tryCreateStringObject(const char *ptr, size_t len) {
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return tryCreateRawStringObject(ptr, len);
}

// With valueobj 0 small numbers come from the shared table regardless of policy; with 1 only where
// sharedIntegersAllowed agrees. The caller owns one reference either way, but must not modify the
// result, which may be shared.
robj *createStringObjectFromLongLongWithOptions(long long value, int valueobj) {
    bool share = !valueobj || sharedIntegersAllowed();
    // Unsigned test: negative values never share.
    if (share && (unsigned long long)value < OBJ_SHARED_INTEGERS) {
        robj *o = shared.integers[value];
        incrRefCount(o);
        return o;
    }
    robj *o = createObject(OBJ_STRING, NULL);
    o->encoding = OBJ_ENCODING_INT;
    // The number is stored in the pointer word itself, so there is nothing behind ptr to free or
    // dereference.
    o->ptr = (void *)((long)value);
    return o;
}

robj *createStringObjectFromLongLong(long long value) {
    return createStringObjectFromLongLongWithOptions(value, 0);
}

robj *createStringObjectFromLongLongForValue(long long value) {
    return createStringObjectFromLongLongWithOptions(value, 1);
}

// The result is always text, raw or embedded by length, never integer-encoded, even for a whole
// number.
robj *createStringObjectFromLongDouble(long double value, int humanfriendly) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    int len = ld2string(buf, sizeof(buf), value, humanfriendly ? LD_STR_HUMAN : LD_STR_AUTO);
    return createStringObject(buf, len);
}

// Gives a new object with one reference in the same encoding. Even a small integer gets its own
// object rather than the shared one, so the caller may modify the copy.
robj *dupStringObject(const robj *o) {
    serverAssert(o->type == OBJ_STRING);
    switch (o->encoding) {
        case OBJ_ENCODING_RAW: return createRawStringObject((const char *)o->ptr, sdslen((sds)o->ptr));
        case OBJ_ENCODING_EMBSTR:
            return createEmbeddedStringObject((const char *)o->ptr, sdslen((sds)o->ptr));
        case OBJ_ENCODING_INT: {
            robj *d = createObject(OBJ_STRING, NULL);
            d->encoding = OBJ_ENCODING_INT;
            d->ptr = o->ptr;
            return d;
        }
        default: serverPanic("Wrong encoding.");
    }
}

robj *createQuicklistObject(void) {
    robj *o = createObject(OBJ_LIST, quicklistCreate());
    // Replaces the RAW set by createObject; freeListObject would panic on it.
    o->encoding = OBJ_ENCODING_QUICKLIST;
    return o;
}

robj *createZiplistObject(void) {
    robj *o = createObject(OBJ_LIST, ziplistNew());
    o->encoding = OBJ_ENCODING_ZIPLIST;
    return o;
}

robj *createSetObject(void) {
    robj *o = createObject(OBJ_SET, dictCreate(&sdsSetDictType, NULL));
    o->encoding = OBJ_ENCODING_HT;
    return o;
}

robj *createIntsetObject(void) {
    robj *o = createObject(OBJ_SET, intsetNew());
    o->encoding = OBJ_ENCODING_INTSET;
    return o;
}

// New hashes start as a ziplist; freeHashObject also accepts the hash-table form.
robj *createHashObject(void) {
    robj *o = createObject(OBJ_HASH, ziplistNew());
    o->encoding = OBJ_ENCODING_ZIPLIST;
    return o;
}

// The dict finds a member's score, the skiplist keeps the order. Both refer to the same member
// strings, so code that changes one must keep the other in step.
robj *createZsetObject(void) {
    zset *zs = (zset *)zmalloc(sizeof(*zs));
    zs->dict = dictCreate(&zsetMemberDictType, NULL);
    zs->zsl = zslCreate();
    robj *o = createObject(OBJ_ZSET, zs);
    o->encoding = OBJ_ENCODING_SKIPLIST;
    return o;
}

robj *createZsetZiplistObject(void) {
    robj *o = createObject(OBJ_ZSET, ziplistNew());
    o->encoding = OBJ_ENCODING_ZIPLIST;
    return o;
}

robj *createStreamObject(void) {
    robj *o = createObject(OBJ_STREAM, streamNew());
    o->encoding = OBJ_ENCODING_STREAM;
    return o;
}

// Wraps the value with its type, because freeing it later needs the type's own routine. The
// encoding stays RAW and plays no part in the release.
robj *createModuleObject(moduleType *mt, void *value) {
    moduleValue *mv = (moduleValue *)zmalloc(sizeof(*mv));
    mv->type = mt;
    mv->value = value;
    return createObject(OBJ_MODULE, mv);
}

// ---- Freeing -------------------------------------------------------------

void freeStringObject(robj *o) {
    // Embedded text goes away with the object's block and an integer owns no memory, so only RAW
    // has a separate sds to free.
    if (o->encoding == OBJ_ENCODING_RAW) sdsfree((sds)o->ptr);
}

void freeListObject(robj *o) {
    if (o->encoding == OBJ_ENCODING_QUICKLIST) {
        quicklistRelease((quicklist *)o->ptr);
    } else {
        serverPanic("Unknown list encoding type");
    }
}

void freeSetObject(robj *o) {
    switch (o->encoding) {
        case OBJ_ENCODING_HT: dictRelease((dict *)o->ptr); break;
        case OBJ_ENCODING_INTSET: zfree(o->ptr); break;
        default: serverPanic("Unknown set encoding type");
    }
}

void freeZsetObject(robj *o) {
    switch (o->encoding) {
        case OBJ_ENCODING_SKIPLIST: {
            zset *zs = (zset *)o->ptr;
            // The dict type has no destructors, so this drops the table but not the member
            // strings; they belong to the skiplist nodes and go with zslFree.
            dictRelease(zs->dict);
            zslFree(zs->zsl);
            zfree(zs);
            break;
        }
        case OBJ_ENCODING_ZIPLIST: zfree(o->ptr); break;
        default: serverPanic("Unknown sorted set encoding");
    }
}

void freeHashObject(robj *o) {
    switch (o->encoding) {
        case OBJ_ENCODING_HT: dictRelease((dict *)o->ptr); break;
        case OBJ_ENCODING_ZIPLIST: zfree(o->ptr); break;
        default: serverPanic("Unknown hash encoding type");
    }
}

void freeModuleObject(robj *o) {
    moduleValue *mv = (moduleValue *)o->ptr;
    // The value is released first, since the wrapper holds the type needed to do it.
    moduleTypeFreeValue(mv->type, mv->value);
    zfree(mv);
}

void freeStreamObject(robj *o) { freeStream((stream *)o->ptr); }

// ---- Reference counting ------------------------------------------------

void incrRefCount(robj *o) {
    // Ordinary counts lie below the special values. A stack object cannot be retained, as its
    // memory ends with the caller's frame whatever the count says.
    if (o->refcount < OBJ_FIRST_SPECIAL_REFCOUNT) {
        o->refcount++;
    } else if (o->refcount == OBJ_SHARED_REFCOUNT) {
        // Shared: the count never changes.
    } else if (o->refcount == OBJ_STATIC_REFCOUNT) {
        serverPanic("You tried to retain an object allocated in the stack");
    }
}

void decrRefCount(robj *o) {
    // The last reference frees the contents by type and then the object; the order matters because
    // the free functions still read o->ptr and o->encoding.
    if (o->refcount == 1) {
        switch (o->type) {
            case OBJ_STRING: freeStringObject(o); break;
            case OBJ_LIST: freeListObject(o); break;
            case OBJ_SET: freeSetObject(o); break;
            case OBJ_ZSET: freeZsetObject(o); break;
            case OBJ_HASH: freeHashObject(o); break;
            case OBJ_MODULE: freeModuleObject(o); break;
            case OBJ_STREAM: freeStreamObject(o); break;
            default: serverPanic("Unknown object type"); break;
        }
        zfree(o);
    } else {
        // Catches a release too many before the count can drop further.
        if (o->refcount <= 0) serverPanic("decrRefCount against refcount <= 0");
        if (o->refcount != OBJ_SHARED_REFCOUNT) o->refcount--;
    }
}

void decrRefCountVoid(void *o) { decrRefCount((robj *)o); }

// Requires a sole owner. From then on incrRefCount and decrRefCount leave the count alone, so the
// object is never freed through them.
robj *makeObjectShared(robj *o) {
    serverAssert(o->refcount == 1);
    o->refcount = OBJ_SHARED_REFCOUNT;
    return o;
}

// ---- Checks ------------------------------------------------------------

int checkType(client *c, robj *o, int type) {
    if (o && o->type != (unsigned)type) {
        addReplyErrorObject(c, shared.wrongtypeerr);
        return 1;
    }
    return 0;
}

// Answers with C_OK or C_ERR, not with a truth value; compare against those names.
int isSdsRepresentableAsLongLong(sds s, long long *llval) {
    return string2ll(s, sdslen(s), llval) ? C_OK : C_ERR;
}

int isObjectRepresentableAsLongLong(robj *o, long long *llval) {
    serverAssert(o->type == OBJ_STRING);
    if (o->encoding == OBJ_ENCODING_INT) {
        if (llval) *llval = (long)o->ptr;
        return C_OK;
    }
    return isSdsRepresentableAsLongLong((sds)o->ptr, llval);
}

// ---- String compaction --------------------------------------------------

void trimStringObjectIfNeeded(robj *o) {
    // Spare room up to a tenth of the length is tolerated: 100 bytes of text keep 10 spare bytes,
    // but 11 trigger the trim. The sds may move, hence the assignment to ptr.
    if (o->encoding == OBJ_ENCODING_RAW && sdsavail((sds)o->ptr) > sdslen((sds)o->ptr) / 10)
        o->ptr = sdsRemoveFreeSpace((sds)o->ptr, 0);
}

// Tries the cheapest form first: shared integer, integer in the pointer word, embedded string,
// trimmed raw string. It consumes the caller's reference and may return another object, so the
// caller must continue with the result and forget o.
robj *tryObjectEncoding(robj *o) {
    serverAssert(o->type == OBJ_STRING);

    // Only strings held in an sds can be compacted, and only when nobody
    // else holds a reference (a shared or referenced object must not change
    // under its other holders).
    if (!sdsEncodedObject(o)) return o;
    if (o->refcount > 1) return o;

    sds s = (sds)o->ptr;
    size_t len = sdslen(s);
    long value;

    // A long needs at most 20 characters.
    if (len <= 20 && string2l(s, len, &value)) {
        if (sharedIntegersAllowed() && value >= 0 && value < OBJ_SHARED_INTEGERS) {
            // value was already parsed out, so the text may go now.
            decrRefCount(o);
            robj *shr = shared.integers[value];
            incrRefCount(shr);
            return shr;
        }
        // A raw string keeps its object: the sds is freed and the number takes over the pointer
        // word.
        if (o->encoding == OBJ_ENCODING_RAW) {
            sdsfree(s);
            o->encoding = OBJ_ENCODING_INT;
            o->ptr = (void *)value;
            return o;
        }
        // Embstr: the text lives inside the object's block.
        decrRefCount(o);
        // May still return a shared integer, but only where the test above would have chosen it
        // too.
        return createStringObjectFromLongLongForValue(value);
    }

    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) {
        if (o->encoding == OBJ_ENCODING_EMBSTR) return o;
        // The text must be copied before o is released, since s points into its sds.
        robj *emb = createEmbeddedStringObject(s, len);
        decrRefCount(o);
        return emb;
    }

    trimStringObjectIfNeeded(o);
    return o;
}

// ---- Decoding and comparison -------------------------------------------

robj *getDecodedObject(robj *o) {
    if (sdsEncodedObject(o)) {
        incrRefCount(o);
        return o;
    }
    if (o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        int len = ll2string(buf, sizeof(buf), (long)o->ptr);
        return createStringObject(buf, len);
    }
    serverPanic("Unknown encoding type");
}

int compareStringObjectsWithFlags(robj *a, robj *b, int flags) {
    serverAssert(a->type == OBJ_STRING && b->type == OBJ_STRING);
    if (a == b) return 0;

    // Integers are written into these stack buffers, so comparing them allocates nothing; 128
    // bytes are ample for a long.
    char bufa[128], bufb[128];
    const char *astr, *bstr;
    size_t alen, blen;

    if (sdsEncodedObject(a)) {
        astr = (const char *)a->ptr;
        alen = sdslen((sds)astr);
    } else {
        alen = ll2string(bufa, sizeof(bufa), (long)a->ptr);
        astr = bufa;
    }
    if (sdsEncodedObject(b)) {
        bstr = (const char *)b->ptr;
        blen = sdslen((sds)bstr);
    } else {
        blen = ll2string(bufb, sizeof(bufb), (long)b->ptr);
        bstr = bufb;
    }

    // strcoll follows the locale and takes no lengths: it relies on the terminating zero of both
    // texts.
    if (flags & STRING_COMPARE_COLL) return strcoll(astr, bstr);

    size_t minlen = alen < blen ? alen : blen;
    int cmp = memcmp(astr, bstr, minlen);
    // On a common prefix the shorter string sorts first: "ab" comes before "abc".
    if (cmp == 0) return alen < blen ? -1 : (alen > blen ? 1 : 0);
    return cmp;
}

int compareStringObjects(robj *a, robj *b) {
    return compareStringObjectsWithFlags(a, b, STRING_COMPARE_BINARY);
}

int collateStringObjects(robj *a, robj *b) {
    return compareStringObjectsWithFlags(a, b, STRING_COMPARE_COLL);
}

// Integers need only a word comparison; mixed encodings are compared by text, so the number 10
// equals the string "10".
int equalStringObjects(robj *a, robj *b) {
    if (a->encoding == OBJ_ENCODING_INT && b->encoding == OBJ_ENCODING_INT) {
        // Both values sit in the pointer word.
        return a->ptr == b->ptr;
    }
    return compareStringObjects(a, b) == 0;
}

int listMatchObjects(void *a, void *b) { return equalStringObjects((robj *)a, (robj *)b); }

// Gives the length of the text form; an integer's digits are counted without building the string.
size_t stringObjectLen(robj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (sdsEncodedObject(o)) return sdslen((sds)o->ptr);
    return sdigits10((long)o->ptr);
}

const char *strEncoding(int encoding) {
    switch (encoding) {
        case OBJ_ENCODING_RAW: return "raw";
        case OBJ_ENCODING_INT: return "int";
        case OBJ_ENCODING_HT: return "hashtable";
        case OBJ_ENCODING_QUICKLIST: return "quicklist";
        case OBJ_ENCODING_ZIPLIST: return "ziplist";
        case OBJ_ENCODING_INTSET: return "intset";
        case OBJ_ENCODING_SKIPLIST: return "skiplist";
        case OBJ_ENCODING_EMBSTR: return "embstr";
        case OBJ_ENCODING_STREAM: return "stream";
        default: return "unknown";
    }
}

// ---- Access hints --------------------------------------------------------

int objectSetLRUOrLFU(robj *val, long long lfu_freq, long long lru_idle, long long lru_clock,
                      int lru_multiplier) {
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) {
        // A negative frequency means none was given: the stamp stays as it was and the result is
        // 0.
        if (lfu_freq >= 0) {
            serverAssert(lfu_freq <= 255);
            // Same packing as in newObjectStamp: minute 300 and frequency 10 give 300 * 256 + 10 =
            // 76810. A frequency above 255 would spill into the minutes.
            val->lru = (unsigned int)((LFUGetTimeInMinutes() << 8) | lfu_freq);
            return 1;
        }
        return 0;
    }
    if (lru_idle < 0) return 0;

    // The idle time comes from a file or a RESTORE payload: saturate instead
    // of overflowing on absurd values (the object then looks maximally idle).
    long long idle;
    if (__builtin_mul_overflow(lru_idle, (long long)lru_multiplier, &idle)) idle = LLONG_MAX;
    // The multiplier brings the idle time to milliseconds per clock unit: 60 seconds with a
    // multiplier of 1000 become 60000, then 60 clock ticks.
    idle /= 1000;
    long long stamp;
    if (__builtin_sub_overflow(lru_clock, idle, &stamp)) stamp = -1;
    // Older than the clock can show: put the stamp half-way round the 24-bit
    // clock so the object keeps looking long idle.
    if (stamp < 0) stamp = (lru_clock + 8388607) % 16777215;
    val->lru = (unsigned int)stamp;
    return 1;
}
