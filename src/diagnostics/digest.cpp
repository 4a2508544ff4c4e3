// Dataset and value digests.

#include "diagnostics/digest.h"

#include <cstdio>
#include <arpa/inet.h>
#include <cstring>

#include "foundation/encodings/intset.h"
#include "foundation/hashing/sha1.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "modules/module.h"
#include "types/zset/t_zset.h"
#include "server/keyspace/db.h"
#include "types/stream/t_stream.h"
#include "types/t_list.h"

// Builds SHA-1 fingerprints from two primitives, an order-free XOR and an order-sensitive mix,
// choosing between them by whether a container's order is part of its value. computeDatasetDigest
// walks the databases, starts a zeroed digest for each key, mixes in the key name and lets
// xorObjectDigest add the type, contents and expiry marker before the result is XORed into the
// total. Pairs such as member and score are first mixed in a scratch digest, so the two halves
// stay tied together. Compact and expanded encodings are reduced to the same text, so the storage
// form does not show in the result.
void xorDigest(unsigned char *digest, const void *ptr, size_t len) {
    unsigned char hash[kDigestSize];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // SHA1Update takes 32-bit lengths: feed longer buffers in pieces.
    const unsigned char *p = (const unsigned char *)ptr;
    while (len > 0) {
        // Pieces are at most 1 GiB: a 2.5 GiB buffer is fed as 1, 1 and 0.5 GiB, which hashes the
        // same as one pass. A zero length skips the loop, and the hash of the empty message is
        // still XORed in.
        uint32_t chunk = len > 0x40000000u ? 0x40000000u : (uint32_t)len;
        SHA1Update(&ctx, p, chunk);
        p += chunk;
        len -= chunk;
    }
    SHA1Final(hash, &ctx);
    // XOR is its own inverse, so adding the same bytes twice cancels out. Callers must therefore
    // feed distinct elements, as set members and keys are.
    for (size_t j = 0; j < kDigestSize; j++) digest[j] ^= hash[j];
}

void mixDigest(unsigned char *digest, const void *ptr, size_t len) {
    xorDigest(digest, ptr, len);
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // The new digest covers the old one with the data folded in, so swapping two calls changes the
    // result. Reading and writing the same buffer works because its 20 bytes are absorbed before
    // SHA1Final overwrites them.
    SHA1Update(&ctx, digest, kDigestSize);
    SHA1Final(digest, &ctx);
}

void mixStringObjectDigest(unsigned char *digest, robj *o) {
    // An integer-encoded object has no sds behind ptr, so the decoded form must be taken before
    // sdslen. From here o is the reference obtained by this call, and the decrRefCount below
    // releases that one, not the caller's.
    o = getDecodedObject(o);
    mixDigest(digest, o->ptr, sdslen((sds)o->ptr));
    decrRefCount(o);
}

// The text of a ziplist entry: strings as they are, integers in decimal.
static void ziplistEntryText(unsigned char *p, const unsigned char **s, size_t *len, char *buf,
                             size_t buflen) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    // A null vstr marks an integer entry, whose value is then in vll. The text handed back points
    // either into the ziplist or into buf, so it is usable only while both stay alive and
    // unmodified.
    ziplistGet(p, &vstr, &vlen, &vll);
    if (vstr) {
        *s = vstr;
        *len = vlen;
    } else {
        *len = (size_t)ll2string(buf, buflen, vll);
        *s = (const unsigned char *)buf;
    }
}

static void zsetMemberDigest(unsigned char *digest, const void *member, size_t mlen, double score) {
    unsigned char eledigest[kDigestSize];
    char buf[128];
    // Starting from zero makes the scratch digest depend on this member and score alone, not on
    // the elements handled earlier.
    memset(eledigest, 0, sizeof(eledigest));
    mixDigest(eledigest, member, mlen);
    // Seventeen significant digits are enough to tell any two different finite doubles apart: 0.1
    // becomes 0.10000000000000001, while 3 stays "3".
    int len = snprintf(buf, sizeof(buf), "%.17g", score);
    mixDigest(eledigest, buf, (size_t)len);
    xorDigest(digest, eledigest, kDigestSize);
}

static void digestList(unsigned char *digest, robj *o) {
    listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
    listTypeEntry entry;
    while (listTypeNext(li, &entry)) {
        robj *ele = listTypeGet(&entry);
        // The running digest is mixed directly, without a per-element scratch, because position
        // matters in a list: a, b and b, a must differ.
        mixStringObjectDigest(digest, ele);
        decrRefCount(ele);
    }
    listTypeReleaseIterator(li);
}

static void digestSet(unsigned char *digest, robj *o) {
    if (o->encoding == OBJ_ENCODING_INTSET) {
        intset *is = (intset *)o->ptr;
        char buf[LONG_STR_SIZE];
        for (uint32_t j = 0; j < intsetLen(is); j++) {
            int64_t v;
            intsetGet(is, j, &v);
            // Integers are hashed as decimal text, so a set of 1, 2 and 3 gives the same digest
            // here as in the hash table branch, where the members are the strings "1", "2" and
            // "3".
            int len = ll2string(buf, sizeof(buf), v);
            xorDigest(digest, buf, (size_t)len);
        }
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dictIterator *di = dictGetSafeIterator((dict *)o->ptr);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sds member = (sds)dictGetKey(de);
            xorDigest(digest, member, sdslen(member));
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown set encoding");
    }
}

static void digestZset(unsigned char *digest, robj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        unsigned char *p = ziplistIndex(zl, 0);
        while (p) {
            // Entries alternate member, score, member, score, so each round consumes two and
            // continues after the score.
            unsigned char *sp = ziplistNext(zl, p);
            if (!sp) break; // a member without its score: nothing more to pair
            const unsigned char *member;
            size_t mlen;
            char mbuf[LONG_STR_SIZE];
            ziplistEntryText(p, &member, &mlen, mbuf, sizeof(mbuf));
            unsigned char *vstr;
            unsigned int vlen;
            long long vll;
            ziplistGet(sp, &vstr, &vlen, &vll);
            double score;
            if (vstr) {
                char sbuf[128];
                size_t n = vlen < sizeof(sbuf) - 1 ? vlen : sizeof(sbuf) - 1;
                // Ziplist strings carry no terminating zero, which strtod needs, hence the bounded
                // copy with one byte kept for the terminator.
                memcpy(sbuf, vstr, n);
                sbuf[n] = '\0';
                score = strtod(sbuf, NULL);
            } else {
                // A whole-number score may be stored as an integer. Turning 3 into 3.0 makes it
                // print like the same score read from the skiplist encoding.
                score = (double)vll;
            }
            zsetMemberDigest(digest, member, mlen, score);
            p = ziplistNext(zl, sp);
        }
    } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)o->ptr;
        // The dict alone is enough, since it maps each member to its score and the XOR makes the
        // walking order irrelevant.
        dictIterator *di = dictGetSafeIterator(zs->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sds member = (sds)dictGetKey(de);
            const double *score = (const double *)dictGetVal(de);
            zsetMemberDigest(digest, member, sdslen(member), *score);
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

static void hashPairDigest(unsigned char *digest, const void *f, size_t flen, const void *v, size_t vlen) {
    unsigned char eledigest[kDigestSize];
    memset(eledigest, 0, sizeof(eledigest));
    // Field first, then value: the fixed order keeps a field "a" with value "b" apart from a field
    // "b" with value "a".
    mixDigest(eledigest, f, flen);
    mixDigest(eledigest, v, vlen);
    xorDigest(digest, eledigest, kDigestSize);
}

static void digestHash(unsigned char *digest, robj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        unsigned char *p = ziplistIndex(zl, 0);
        while (p) {
            unsigned char *vp = ziplistNext(zl, p);
            if (!vp) break;
            const unsigned char *f, *v;
            size_t flen, vlen;
            // Two buffers are needed because both texts are in use at once; with a shared one, an
            // integer value would overwrite an integer field.
            char fbuf[LONG_STR_SIZE], vbuf[LONG_STR_SIZE];
            ziplistEntryText(p, &f, &flen, fbuf, sizeof(fbuf));
            ziplistEntryText(vp, &v, &vlen, vbuf, sizeof(vbuf));
            hashPairDigest(digest, f, flen, v, vlen);
            p = ziplistNext(zl, vp);
        }
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dictIterator *di = dictGetSafeIterator((dict *)o->ptr);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sds f = (sds)dictGetKey(de), v = (sds)dictGetVal(de);
            hashPairDigest(digest, f, sdslen(f), v, sdslen(v));
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown hash encoding");
    }
}

static void digestStream(unsigned char *digest, robj *o) {
    streamIterator si;
    streamIteratorStart(&si, (stream *)o->ptr, NULL, NULL, 0);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        char buf[64];
        int len =
            snprintf(buf, sizeof(buf), "%llu.%llu", (unsigned long long)id.ms, (unsigned long long)id.seq);
        // Entries are mixed in iteration order, each ID before its fields, so the ID, the field
        // order and the entry order all affect the result.
        mixDigest(digest, buf, (size_t)len);
        while (numfields--) {
            unsigned char *field, *value;
            int64_t field_len, value_len;
            streamIteratorGetField(&si, &field, &value, &field_len, &value_len);
            mixDigest(digest, field, (size_t)field_len);
            mixDigest(digest, value, (size_t)value_len);
        }
    }
    streamIteratorStop(&si);
}

void xorObjectDigest(keyspaceDb *db, robj *keyobj, unsigned char *digest, robj *o) {
    // Network byte order gives the same four bytes on little- and big-endian hosts. Mixing the
    // type in first separates values of different types that hold the same elements.
    uint32_t aux = htonl((uint32_t)o->type);
    mixDigest(digest, &aux, sizeof(aux));
    switch (o->type) {
        case OBJ_STRING: mixStringObjectDigest(digest, o); break;
        case OBJ_LIST: digestList(digest, o); break;
        case OBJ_SET: digestSet(digest, o); break;
        case OBJ_ZSET: digestZset(digest, o); break;
        case OBJ_HASH: digestHash(digest, o); break;
        case OBJ_STREAM: digestStream(digest, o); break;
        case OBJ_MODULE: {
            moduleValue *mv = (moduleValue *)o->ptr;
            unsigned char x[kDigestSize];
            moduleTypeDigestValue(mv->type, mv->value, x);
            xorDigest(digest, x, kDigestSize);
            break;
        }
        default: serverPanic("Unknown object type");
    }
    // Only the presence of a TTL counts, as getExpire yields -1 for a key without one. The length
    // 10 leaves out the terminating zero.
    if (getExpire(db, keyobj) != -1) xorDigest(digest, "!!expire!!", 10);
}

void computeDatasetDigest(unsigned char *final) {
    memset(final, 0, kDigestSize);
    for (int j = 0; j < server.dbnum; j++) {
        keyspaceDb *db = server.db + j;
        // Empty databases leave no trace, so the number of configured databases does not affect
        // the digest.
        if (dictSize(db->dict) == 0) continue;
        uint32_t aux = htonl((uint32_t)j);
        // Mixing in the index makes it matter which database a key is in: the same key in database
        // 0 or 1 gives different results.
        mixDigest(final, &aux, sizeof(aux));

        dictIterator *di = dictGetSafeIterator(db->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sds key = (sds)dictGetKey(de);
            robj *o = (robj *)dictGetVal(de);
            robj keyobj;
            // The dict holds bare sds keys while xorObjectDigest wants an object, so a stack
            // object wraps the key for this round.
            initStaticStringObject(keyobj, key);

            unsigned char digest[kDigestSize];
            memset(digest, 0, sizeof(digest));
            mixDigest(digest, key, sdslen(key));
            xorObjectDigest(db, &keyobj, digest, o);
            xorDigest(final, digest, kDigestSize);
        }
        dictReleaseIterator(di);
    }
}

void digestToHex(const unsigned char *digest, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (size_t j = 0; j < kDigestSize; j++) {
        // The high nibble comes first: byte 0x3f becomes '3' and then 'f'.
        out[j * 2] = hex[digest[j] >> 4];
        out[j * 2 + 1] = hex[digest[j] & 0xf];
    }
    // The terminator lands at index 40, so out needs room for 41 bytes.
    out[kDigestSize * 2] = '\0';
}
