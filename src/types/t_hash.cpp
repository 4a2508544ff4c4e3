// The hash type layer: lookups, writes, deletes, iteration, conversion from
// the ziplist to the hash table, deep copy, random pairs and the integrity
// check of a ziplist payload from outside.

#include "types/t_hash.h"

#include <cstring>

#include "foundation/dict.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "server/objects/dicttypes.h"
#include "server/process/server.h"

// ---------------------------------------------------------------------------
// Conversion.

void hashTypeTryConversion(robj *o, robj **argv, int start, int end) {
    // Conversion goes one way only: a hash table stays one, and hashTypeConvert would panic on it.
    if (o->encoding != OBJ_ENCODING_ZIPLIST) return;

    size_t sum = 0;
    // Both start and end are included, and fields and values are measured by the same limit.
    for (int i = start; i <= end; i++) {
        // An argument that is not sds-encoded has no sds length to read, so it is passed over and
        // adds nothing to the sum.
        if (!sdsEncodedObject(argv[i])) continue;
        size_t len = sdslen((sds)argv[i]->ptr);
        // One long argument is enough to convert. The limit itself still fits: with a limit of 64,
        // a length of 64 stays and 65 converts.
        if (len > server.hash_max_ziplist_value) {
            hashTypeConvert(o, OBJ_ENCODING_HT);
            return;
        }
        sum += len;
    }
    // Many arguments, each within the limit, can still be too much together, so their sum is
    // checked against the ziplist's total size.
    if (!ziplistSafeToAdd((unsigned char *)o->ptr, sum)) hashTypeConvert(o, OBJ_ENCODING_HT);
}

// True when writing field and value into the ziplist hash o could take the
// ziplist past the size it can safely hold. Only that: the length rule
// (hash-max-ziplist-value) is hashTypeTryConversion's, run by HSET, HMSET
// and HSETNX before they write; HINCRBY and HINCRBYFLOAT are bound by the
// field count alone.
static bool ziplistPairUnsafe(robj *o, sds field, sds value) {
    // The field is counted even if it already exists and only its value would be replaced, so the
    // estimate errs towards converting.
    return !ziplistSafeToAdd((unsigned char *)o->ptr, sdslen(field) + sdslen(value));
}

// Copies each pair into a new dict, and replaces the ziplist only once all of them are in. Asking
// for the ziplist encoding changes nothing.
void hashTypeConvertZiplist(robj *o, int enc) {
    serverAssert(o->encoding == OBJ_ENCODING_ZIPLIST);

    if (enc == OBJ_ENCODING_ZIPLIST) return;
    if (enc != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");

    dict *d = dictCreate(&hashFieldDictType, NULL);
    // The iterator reads through o, so o->ptr and o->encoding must stay as they are until it has
    // been released.
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != C_ERR) {
        // Field and value become new strings that the dict then owns. Entries stored as integers
        // are turned into their text form.
        sds field = hashTypeCurrentObjectNewSds(hi, HASH_ITEM_FIELD);
        sds value = hashTypeCurrentObjectNewSds(hi, HASH_ITEM_VALUE);
        // Fields in a hash are unique, so a second one with the same text means the ziplist is
        // damaged. The process dumps it and stops rather than drop a pair.
        if (dictAdd(d, field, value) != DICT_OK) {
            serverLogHexDump(LL_WARNING, "ziplist with dup elements dump", o->ptr,
                             ziplistBlobLen((unsigned char *)o->ptr));
            serverPanic("Ziplist corruption detected");
        }
    }
    hashTypeReleaseIterator(hi);
    // Nothing points into the ziplist any more, so it can go. Encoding and pointer change
    // together, since every accessor picks its cast of o->ptr by the encoding.
    zfree(o->ptr);
    o->encoding = OBJ_ENCODING_HT;
    o->ptr = d;
}

// Only a ziplist can be converted. A hash table panics even when the requested encoding is the
// hash table, so callers test the encoding first.
void hashTypeConvert(robj *o, int enc) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        hashTypeConvertZiplist(o, enc);
    } else if (o->encoding == OBJ_ENCODING_HT) {
        serverPanic("Not implemented");
    } else {
        serverPanic("Unknown hash encoding");
    }
}

// ---------------------------------------------------------------------------
// Lookups.

// The value entry of field in a ziplist hash, or NULL.
static unsigned char *ziplistValueOf(unsigned char *zl, sds field) {
    // An empty ziplist has no head entry, and the field is then simply absent.
    unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
    if (fptr == NULL) return NULL;
    // The skip of 1 compares every second entry, so only fields are tested. In the ziplist a, b,
    // b, c, a search for b passes over the value of a and stops at the third entry, whose value is
    // c.
    fptr = ziplistFind(zl, fptr, (unsigned char *)field, sdslen(field), 1);
    if (fptr == NULL) return NULL;
    unsigned char *vptr = ziplistNext(zl, fptr);
    // Every field is followed by its value; a field at the very end would mean a broken ziplist.
    serverAssert(vptr != NULL);
    return vptr;
}

// Returns 0 when found and -1 when not. A string value comes back through vstr and vlen, an
// integer through vll, and vstr points into the ziplist, so it goes stale once the hash is
// written.
int hashTypeGetFromZiplist(robj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll) {
    serverAssert(o->encoding == OBJ_ENCODING_ZIPLIST);
    unsigned char *vptr = ziplistValueOf((unsigned char *)o->ptr, field);
    if (vptr == NULL) return -1;
    unsigned int ret = ziplistGet(vptr, vstr, vlen, vll);
    serverAssert(ret);
    return 0;
}

// The string returned still belongs to the dict: the caller must not free it, nor use it after the
// field is set or deleted.
sds hashTypeGetFromHashTable(robj *o, sds field) {
    serverAssert(o->encoding == OBJ_ENCODING_HT);
    dictEntry *de = dictFind((dict *)o->ptr, field);
    if (de == NULL) return NULL;
    return (sds)dictGetVal(de);
}

// Hides the encoding from its callers. After C_OK, a non-NULL vstr means the value is the vlen
// bytes there, and NULL means it is the integer in vll. A hash table gives strings only, even for
// numeric text.
int hashTypeGetValue(robj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        *vstr = NULL;
        if (hashTypeGetFromZiplist(o, field, vstr, vlen, vll) == 0) return C_OK;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        sds value = hashTypeGetFromHashTable(o, field);
        if (value != NULL) {
            *vstr = (unsigned char *)value;
            *vlen = sdslen(value);
            return C_OK;
        }
    } else {
        serverPanic("Unknown hash encoding");
    }
    return C_ERR;
}

// Gives the caller a new string object for the value, or NULL when the field is missing.
robj *hashTypeGetValueObject(robj *o, sds field) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == C_ERR) return NULL;
    if (vstr) return createStringObject((char *)vstr, vlen);
    return createStringObjectFromLongLong(vll);
}

// A missing field and an empty value both give 0; hashTypeExists tells them apart.
size_t hashTypeGetValueLength(robj *o, sds field) {
    unsigned char *vstr = NULL;
    unsigned int vlen = 0;
    long long vll = 0;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == C_ERR) return 0;
    // An integer is measured as the text it stands for, so 12345 counts as 5.
    return vstr ? vlen : sdigits10(vll);
}

int hashTypeExists(robj *o, sds field) {
    unsigned char *vstr = NULL;
    unsigned int vlen = 0;
    long long vll = 0;
    return hashTypeGetValue(o, field, &vstr, &vlen, &vll) == C_OK;
}

// ---------------------------------------------------------------------------
// Writes.

int hashTypeSet(robj *o, sds field, sds value, int flags) {
    // The result is 1 when an existing field got a new value and 0 when the field was added.
    int update = 0;

    // A pair the ziplist cannot safely hold converts the hash first,
    // whichever command writes it.
    if (o->encoding == OBJ_ENCODING_ZIPLIST && ziplistPairUnsafe(o, field, value))
        hashTypeConvert(o, OBJ_ENCODING_HT);

    // The encoding is tested again because the conversion above may just have changed it.
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        unsigned char *vptr = ziplistValueOf(zl, field);
        if (vptr != NULL) {
            // Replacing or pushing can move the ziplist, so the result is carried in zl and stored
            // back in o->ptr below; the old pointer must not be used again.
            zl = ziplistReplace(zl, vptr, (unsigned char *)value, sdslen(value));
            update = 1;
        } else {
            // The field goes in first and the value right after it, both at the tail, which keeps
            // the field and value order that lookups and iteration depend on.
            zl = ziplistPush(zl, (unsigned char *)field, sdslen(field), ZIPLIST_TAIL);
            zl = ziplistPush(zl, (unsigned char *)value, sdslen(value), ZIPLIST_TAIL);
        }
        o->ptr = zl;
        // The limit is checked after the write and may be reached but not passed: with a limit of
        // 128, the 129th field converts the hash. An update leaves the count unchanged.
        if (hashTypeLength(o) > server.hash_max_ziplist_entries) hashTypeConvert(o, OBJ_ENCODING_HT);
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dict *d = (dict *)o->ptr;
        dictEntry *de = dictFind(d, field);
        if (de) {
            // The dict entry is reused, so the old value must be freed here before its pointer is
            // overwritten.
            sdsfree((sds)dictGetVal(de));
            if (flags & HASH_SET_TAKE_VALUE) {
                dictSetVal(d, de, value);
                // NULL marks the string as handed over to the dict, so the cleanup at the end does
                // not free it. The entry keeps its own key, so a field passed with
                // HASH_SET_TAKE_FIELD is freed there.
                value = NULL;
            } else {
                dictSetVal(d, de, sdsdup(value));
            }
            update = 1;
        } else {
            // A new entry needs its own field and value. Each is either taken over, as its flag
            // allows, or duplicated so that the caller keeps its string.
            sds f, v;
            if (flags & HASH_SET_TAKE_FIELD) {
                f = field;
                field = NULL;
            } else {
                f = sdsdup(field);
            }
            if (flags & HASH_SET_TAKE_VALUE) {
                v = value;
                value = NULL;
            } else {
                v = sdsdup(value);
            }
            dictAdd(d, f, v);
        }
    } else {
        serverPanic("Unknown hash encoding");
    }

    // What was handed over but not stored.
    if ((flags & HASH_SET_TAKE_FIELD) && field) sdsfree(field);
    // In the ziplist case the bytes were copied in, so strings given with the take flags are
    // always freed here.
    if ((flags & HASH_SET_TAKE_VALUE) && value) sdsfree(value);
    return update;
}

// Returns 1 if the field was there and 0 if not. A hash left empty stays as it is, so removing its
// key is up to the caller.
int hashTypeDelete(robj *o, sds field) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
        if (fptr != NULL) {
            // As in ziplistValueOf, the skip of 1 keeps a value with the same text from being
            // taken for the field.
            fptr = ziplistFind(zl, fptr, (unsigned char *)field, sdslen(field), 1);
            if (fptr != NULL) {
                zl = ziplistDelete(zl, &fptr); // the field
                zl = ziplistDelete(zl, &fptr); // its value, now at the same place
                // Deleting can move the ziplist, so the new address must be stored.
                o->ptr = zl;
                return 1;
            }
        }
        return 0;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dict *d = (dict *)o->ptr;
        if (dictDelete(d, field) == DICT_OK) {
            // The table is shrunk once deletes have left it sparse, so that it does not keep
            // memory for fields long gone.
            if (htNeedsResize(d)) dictResize(d);
            return 1;
        }
        return 0;
    }
    serverPanic("Unknown hash encoding");
}

unsigned long hashTypeLength(const robj *o) {
    // Each pair takes two entries, so 6 entries are 3 fields.
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return ziplistLen((unsigned char *)o->ptr) / 2;
    if (o->encoding == OBJ_ENCODING_HT) return dictSize((const dict *)o->ptr);
    serverPanic("Unknown hash encoding");
}

// ---------------------------------------------------------------------------
// Iteration.

hashTypeIterator *hashTypeInitIterator(robj *subject) {
    // The iterator is allocated here and must be given to hashTypeReleaseIterator. It remembers
    // the encoding as it is now, so the hash must not be converted or changed during the walk.
    hashTypeIterator *hi = (hashTypeIterator *)zmalloc(sizeof(*hi));
    hi->subject = subject;
    hi->encoding = subject->encoding;
    // NULL in both pointers means that the walk has not started; hashTypeNext then begins at the
    // first entry.
    hi->fptr = NULL;
    hi->vptr = NULL;
    hi->di = NULL;
    hi->de = NULL;
    if (hi->encoding == OBJ_ENCODING_HT) {
        hi->di = dictGetIterator((dict *)subject->ptr);
    } else if (hi->encoding != OBJ_ENCODING_ZIPLIST) {
        serverPanic("Unknown hash encoding");
    }
    return hi;
}

void hashTypeReleaseIterator(hashTypeIterator *hi) {
    if (hi->encoding == OBJ_ENCODING_HT) dictReleaseIterator(hi->di);
    zfree(hi);
}

// Must return C_OK before the current pair is read. C_ERR means the end, also for an empty hash.
// At the end of a ziplist the iterator keeps its last position, so another call gives C_ERR again.
int hashTypeNext(hashTypeIterator *hi) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)hi->subject->ptr;
        unsigned char *fptr = hi->fptr, *vptr = hi->vptr;
        if (fptr == NULL) {
            serverAssert(vptr == NULL);
            fptr = ziplistIndex(zl, 0);
        } else {
            serverAssert(vptr != NULL);
            // The next field lies directly after the current value, so the step starts from vptr,
            // not fptr.
            fptr = ziplistNext(zl, vptr);
        }
        if (fptr == NULL) return C_ERR;
        vptr = ziplistNext(zl, fptr);
        serverAssert(vptr != NULL);
        hi->fptr = fptr;
        hi->vptr = vptr;
    } else if (hi->encoding == OBJ_ENCODING_HT) {
        if ((hi->de = dictNext(hi->di)) == NULL) return C_ERR;
    } else {
        serverPanic("Unknown hash encoding");
    }
    return C_OK;
}

void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                                long long *vll) {
    serverAssert(hi->encoding == OBJ_ENCODING_ZIPLIST);
    // Without the HASH_ITEM_FIELD bit, the value is read. Both pointers are set only after a
    // successful hashTypeNext.
    unsigned int ret = ziplistGet((what & HASH_ITEM_FIELD) ? hi->fptr : hi->vptr, vstr, vlen, vll);
    serverAssert(ret);
}

// Returns the dict's own string without copying it, so it must be duplicated if it is to outlive
// the entry.
sds hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what) {
    serverAssert(hi->encoding == OBJ_ENCODING_HT);
    if (what & HASH_ITEM_FIELD) return (sds)dictGetKey(hi->de);
    return (sds)dictGetVal(hi->de);
}

// Works for either encoding and reports as hashTypeGetValue does: a non-NULL vstr with its length,
// or NULL and the integer in vll.
void hashTypeCurrentObject(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                           long long *vll) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        *vstr = NULL;
        hashTypeCurrentFromZiplist(hi, what, vstr, vlen, vll);
    } else if (hi->encoding == OBJ_ENCODING_HT) {
        sds ele = hashTypeCurrentFromHashTable(hi, what);
        *vstr = (unsigned char *)ele;
        *vlen = sdslen(ele);
    } else {
        serverPanic("Unknown hash encoding");
    }
}

// The result is a new string that the caller owns, whatever the encoding; an entry stored as the
// integer 42 gives the text 42.
sds hashTypeCurrentObjectNewSds(hashTypeIterator *hi, int what) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    hashTypeCurrentObject(hi, what, &vstr, &vlen, &vll);
    if (vstr) return sdsnewlen(vstr, vlen);
    return sdsfromlonglong(vll);
}

// ---------------------------------------------------------------------------
// Keys, copies, random pairs, replies.

robj *hashTypeLookupWriteOrCreate(client *c, robj *key) {
    robj *o = lookupKeyWrite(c->db, key);
    // On a wrong type the client has already been answered, so a caller that gets NULL just
    // returns. A missing key has to pass this check to be created below.
    if (checkType(c, o, OBJ_HASH)) return NULL;
    if (o == NULL) {
        o = createHashObject();
        // The new hash enters the keyspace while still empty, so the caller is expected to write
        // at least one field to it.
        dbAdd(c->db, key, o);
    }
    return o;
}

robj *hashTypeDup(robj *o) {
    serverAssert(o->type == OBJ_HASH);
    robj *copy;
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        // A ziplist is one block without outside pointers, so copying its bytes copies the whole
        // hash.
        size_t sz = ziplistBlobLen(zl);
        unsigned char *dup = (unsigned char *)zmalloc(sz);
        memcpy(dup, zl, sz);
        copy = createObject(OBJ_HASH, dup);
        copy->encoding = OBJ_ENCODING_ZIPLIST;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dict *d = dictCreate(&hashFieldDictType, NULL);
        // The final size is known, so the table is made large enough at once instead of growing
        // step by step during the copy.
        dictExpand(d, dictSize((dict *)o->ptr));
        hashTypeIterator *hi = hashTypeInitIterator(o);
        while (hashTypeNext(hi) != C_ERR) {
            sds field = hashTypeCurrentFromHashTable(hi, HASH_ITEM_FIELD);
            sds value = hashTypeCurrentFromHashTable(hi, HASH_ITEM_VALUE);
            // Both strings are duplicated because each dict frees its own; sharing them would free
            // them twice.
            dictAdd(d, sdsdup(field), sdsdup(value));
        }
        hashTypeReleaseIterator(hi);
        copy = createObject(OBJ_HASH, d);
        copy->encoding = OBJ_ENCODING_HT;
    } else {
        serverPanic("Unknown hash encoding");
    }
    return copy;
}

// The hash must not be empty, since the entry picked is read without a check. count is the number
// of pairs and is used for a ziplist only. val may be NULL when just the field is wanted. The
// results point into the hash and last only until it changes.
void hashTypeRandomElement(robj *hashobj, unsigned long count, ziplistEntry *field, ziplistEntry *val) {
    if (hashobj->encoding == OBJ_ENCODING_HT) {
        dictEntry *de = dictGetFairRandomKey((dict *)hashobj->ptr);
        sds s = (sds)dictGetKey(de);
        // A hash table sets only the string members; the non-NULL sval tells readers not to look
        // at lval.
        field->sval = (unsigned char *)s;
        field->slen = sdslen(s);
        if (val) {
            sds v = (sds)dictGetVal(de);
            val->sval = (unsigned char *)v;
            val->slen = sdslen(v);
        }
    } else if (hashobj->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistRandomPair((unsigned char *)hashobj->ptr, count, field, val);
    } else {
        serverPanic("Unknown hash encoding");
    }
}

// A NULL sval means that the entry is the integer in lval. The caller owns the string returned.
sds hashSdsFromZiplistEntry(ziplistEntry *e) {
    return e->sval ? sdsnewlen(e->sval, e->slen) : sdsfromlonglong(e->lval);
}

void hashReplyFromZiplistEntry(client *c, ziplistEntry *e) {
    // The same choice as in hashSdsFromZiplistEntry, but written straight to the client without a
    // temporary string.
    if (e->sval)
        addReplyBulkCBuffer(c, e->sval, e->slen);
    else
        addReplyBulkLongLong(c, e->lval);
}

// ---------------------------------------------------------------------------
// Integrity of a ziplist payload from outside.

typedef struct {
    // Entries accepted so far. An even count means that the next entry is a field, an odd one that
    // it is a value.
    long count;
    // Used as a set of the fields seen; its values stay NULL.
    dict *fields;
} hashValidateState;

// Called for each entry in order during the deep check; returning 0 rejects the payload. It
// refuses duplicate fields, which would otherwise make hashTypeConvertZiplist panic later.
static int hashZiplistEntryValidate(unsigned char *p, void *userdata) {
    hashValidateState *st = (hashValidateState *)userdata;
    if ((st->count & 1) == 0) {
        unsigned char *str;
        unsigned int slen;
        long long vll;
        if (!ziplistGet(p, &str, &slen, &vll)) return 0;
        // Integers are compared as text, so a field stored as the integer 12 and one stored as the
        // string 12 count as the same field.
        sds field = str ? sdsnewlen(str, slen) : sdsfromlonglong(vll);
        if (dictAdd(st->fields, field, NULL) != DICT_OK) {
            sdsfree(field); // the same field twice
            return 0;
        }
    }
    st->count++;
    return 1;
}

int hashZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep) {
    // The shallow check passes no callback, so duplicate fields and an odd number of entries are
    // looked for only when deep is set.
    if (!deep) return ziplistValidateIntegrity(zl, size, 0, NULL, NULL);

    hashValidateState st = {0, dictCreate(&hashFieldDictType, NULL)};
    int ret = ziplistValidateIntegrity(zl, size, 1, hashZiplistEntryValidate, &st);
    // With 3 entries the count ends at 1 modulo 2: the third is a field with nothing after it,
    // which the assertions in lookups and iteration would stop on.
    if (st.count & 1) ret = 0; // a field without its value
    dictRelease(st.fields);
    return ret;
}
