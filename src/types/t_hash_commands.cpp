// Hash commands. Each handler works only through the hash type layer
// (t_hash.h); writers signal the key, fire their keyspace event and count
// their changes. HINCRBYFLOAT propagates the value it stored as HSET, so
// replicas and the append-only file never redo float arithmetic.

#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "foundation/dict.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/dicttypes.h"
#include "server/objects/sharedobjects.h"
#include "types/sampling.h"
#include "types/t_hash.h"

// Unique picks copy the hash and trim it when count times this exceeds its
// size; picks with repeats draw at most this many ziplist pairs per batch.
#define HRANDFIELD_SUB_STRATEGY_MUL 3
// Caps scratch memory, not the reply: a larger request is served by refilling arrays of this many
// entries.
#define HRANDFIELD_RANDOM_SAMPLE_LIMIT 1000

// ---------------------------------------------------------------------------
// Reply helpers.

// The value of field in o as a bulk, or the null when o is NULL or the
// field is absent.
static void addHashFieldToReply(client *c, robj *o, sds field) {
    // hmgetCommand passes NULL for a missing key, so this test has to come before the lookup,
    // which needs an object.
    if (o == NULL) {
        addReplyNull(c);
        return;
    }
    unsigned char *vstr = NULL;
    unsigned int vlen = 0;
    long long vll = 0;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == C_ERR) {
        addReplyNull(c);
    } else if (vstr) {
        addReplyBulkCBuffer(c, vstr, vlen);
    } else {
        addReplyBulkLongLong(c, vll);
    }
}

// The current field or value of the iterator as a bulk.
static void addHashIteratorCursorToReply(client *c, hashTypeIterator *hi, int what) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *vstr = NULL;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        hashTypeCurrentFromZiplist(hi, what, &vstr, &vlen, &vll);
        // Only one of vlen and vll holds the entry, and vstr tells which. Because vstr starts as
        // NULL, an integer entry such as 42 falls through to the number reply.
        if (vstr)
            addReplyBulkCBuffer(c, vstr, vlen);
        else
            addReplyBulkLongLong(c, vll);
    } else if (hi->encoding == OBJ_ENCODING_HT) {
        sds value = hashTypeCurrentFromHashTable(hi, what);
        addReplyBulkCBuffer(c, value, sdslen(value));
    } else {
        serverPanic("Unknown hash encoding");
    }
}

// ---------------------------------------------------------------------------
// Writes.

void hsetCommand(client *c) {
    // HSET and HMSET share this handler; the command record tells them
    // apart, so a renamed command keeps its reply.
    if ((c->argc % 2) == 1) {
        // argc counts the command name and the key, so complete pairs keep it even. HSET k f v has
        // 4 arguments and passes; HSET k f v g has 5 and is refused here, before the lookup can
        // create a key.
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }

    robj *o;
    if ((o = hashTypeLookupWriteOrCreate(c, c->argv[1])) == NULL) return;
    // The check covers all the arguments before the first write, so one long value in the last
    // pair converts the hash before the first pair goes in.
    hashTypeTryConversion(o, c->argv, 2, c->argc - 1);

    int created = 0;
    // hashTypeSet returns 0 for an added pair and 1 for a replaced value, hence the negation. HSET
    // k a 1 a 2 on a new key adds a, then replaces it, and replies 1. The strings stay owned by
    // argv, so the layer must copy them.
    for (int i = 2; i < c->argc; i += 2)
        created += !hashTypeSet(o, (sds)c->argv[i]->ptr, (sds)c->argv[i + 1]->ptr, HASH_SET_COPY);

    if (strcmp(c->cmd->name, "hmset") == 0)
        addReply(c, shared.ok);
    else
        addReplyLongLong(c, created);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    // Counts the pairs written, not the fields created: with argc 6 this adds 2 even if both
    // fields already existed.
    server.dirty += (c->argc - 2) / 2;
}

void hsetnxCommand(client *c) {
    robj *o;
    // This may add an empty hash, but then the field cannot exist, so the early return below
    // leaves no empty hash behind.
    if ((o = hashTypeLookupWriteOrCreate(c, c->argv[1])) == NULL) return;
    // Conversion precedes the existence test, so a call that replies 0 can still turn a ziplist
    // into a table.
    hashTypeTryConversion(o, c->argv, 2, 3);

    if (hashTypeExists(o, (sds)c->argv[2]->ptr)) {
        addReply(c, shared.czero);
        return;
    }
    hashTypeSet(o, (sds)c->argv[2]->ptr, (sds)c->argv[3]->ptr, HASH_SET_COPY);
    addReply(c, shared.cone);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    server.dirty++;
}

void hincrbyCommand(client *c) {
    long long value, incr;
    // The increment is parsed before the lookup so that a malformed number cannot leave a newly
    // created empty hash behind. The later error returns are no risk either: a new hash starts
    // from 0, and 0 plus any long long does not overflow.
    if (getLongLongFromObjectOrReply(c, c->argv[3], &incr, NULL) != C_OK) return;

    robj *o;
    if ((o = hashTypeLookupWriteOrCreate(c, c->argv[1])) == NULL) return;
    sds field = (sds)c->argv[2]->ptr;

    unsigned char *vstr = NULL;
    unsigned int vlen = 0;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &value) == C_OK) {
        // An integer entry was already written into value by the lookup. Only a string result
        // needs parsing, and a failure leaves the hash as it was.
        if (vstr && !string2ll((char *)vstr, vlen, &value)) {
            addReplyError(c, "hash value is not an integer");
            return;
        }
    } else {
        value = 0;
    }

    long long newvalue;
    // The sum is tested before anything is stored. With 9223372036854775807 in the field, an
    // increment of 1 is refused and the old value stays.
    if (__builtin_add_overflow(value, incr, &newvalue)) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    // The new sds is handed over with HASH_SET_TAKE_VALUE and must not be used afterwards, so the
    // reply is built from newvalue. The field still belongs to argv and is copied if needed.
    hashTypeSet(o, field, sdsfromlonglong(newvalue), HASH_SET_TAKE_VALUE);
    addReplyLongLong(c, newvalue);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hincrby", c->argv[1], c->db->id);
    server.dirty++;
}

void hincrbyfloatCommand(client *c) {
    long double value, incr;
    if (getLongDoubleFromObjectOrReply(c, c->argv[3], &incr, NULL) != C_OK) return;
    // Refusing these before the lookup keeps a bad increment from creating the key. It also means
    // a new hash, which starts from 0, always gets a finite sum and passes the check after the
    // addition.
    if (std::isnan(incr) || std::isinf(incr)) {
        addReplyError(c, "value is NaN or Infinity");
        return;
    }

    robj *o;
    if ((o = hashTypeLookupWriteOrCreate(c, c->argv[1])) == NULL) return;
    sds field = (sds)c->argv[2]->ptr;

    unsigned char *vstr = NULL;
    unsigned int vlen = 0;
    long long ll = 0;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &ll) == C_OK) {
        if (vstr) {
            if (!string2ld((char *)vstr, vlen, &value)) {
                addReplyError(c, "hash value is not a float");
                return;
            }
        } else {
            // A ziplist may hold the number as an integer entry. It arrives in ll with vstr NULL,
            // so there is no text to parse.
            value = (long double)ll;
        }
    } else {
        value = 0;
    }

    value += incr;
    // Two finite operands can still add up to infinity, so the result needs its own check before
    // it is stored.
    if (std::isnan(value) || std::isinf(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }

    // The text in buf serves as the stored value, the reply and the propagated argument, so the
    // number is formatted once and all three agree.
    char buf[MAX_LONG_DOUBLE_CHARS];
    int len = ld2string(buf, sizeof(buf), value, LD_STR_HUMAN);
    hashTypeSet(o, field, sdsnewlen(buf, len), HASH_SET_TAKE_VALUE);
    addReplyBulkCBuffer(c, buf, len);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hincrbyfloat", c->argv[1], c->db->id);
    server.dirty++;

    // Propagate HSET key field <the text stored>.
    robj *newobj = createRawStringObject(buf, len);
    // Key and field sit at the same positions in both commands, so only arguments 0 and 3 change.
    // With 10 stored, HINCRBYFLOAT k f 0.5 becomes HSET k f 10.5.
    rewriteClientCommandArgument(c, 0, shared.hset);
    rewriteClientCommandArgument(c, 3, newobj);
    decrRefCount(newobj);
}

void hdelCommand(client *c) {
    robj *o;
    if ((o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, o, OBJ_HASH)) return;

    int deleted = 0, keyremoved = 0;
    for (int j = 2; j < c->argc; j++) {
        if (hashTypeDelete(o, (sds)c->argv[j]->ptr)) {
            deleted++;
            // An emptied hash is not kept. After dbDelete, o must not be touched, so the loop
            // stops at once; the remaining fields could not exist anyway. HDEL k a b c on a hash
            // of a and b stops after b and replies 2.
            if (hashTypeLength(o) == 0) {
                dbDelete(c->db, c->argv[1]);
                keyremoved = 1;
                break;
            }
        }
    }
    // When no field matched, the key is not signalled, no event fires and dirty stays unchanged.
    // The calls use argv[1] rather than o, which may be gone by now.
    if (deleted) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_HASH, "hdel", c->argv[1], c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// ---------------------------------------------------------------------------
// Reads.

void hgetCommand(client *c) {
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL || checkType(c, o, OBJ_HASH))
        return;
    addHashFieldToReply(c, o, (sds)c->argv[2]->ptr);
}

void hmgetCommand(client *c) {
    // A missing key answers a null for every field; another type is refused.
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_HASH)) return;

    // The length follows the request, not the hash: HMGET k a a b replies three items, with a
    // answered twice.
    addReplyArrayLen(c, c->argc - 2);
    for (int i = 2; i < c->argc; i++) addHashFieldToReply(c, o, (sds)c->argv[i]->ptr);
}

void hlenCommand(client *c) {
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, o, OBJ_HASH)) return;
    addReplyLongLong(c, hashTypeLength(o));
}

void hstrlenCommand(client *c) {
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, o, OBJ_HASH)) return;
    // A missing key, an absent field and an empty value all reply 0. A value stored as the integer
    // -75 counts 3.
    addReplyLongLong(c, hashTypeGetValueLength(o, (sds)c->argv[2]->ptr));
}

void hexistsCommand(client *c) {
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, o, OBJ_HASH)) return;
    addReply(c, hashTypeExists(o, (sds)c->argv[2]->ptr) ? shared.cone : shared.czero);
}

// HKEYS (fields), HVALS (values) and HGETALL (both, as a map).
static void genericHgetallCommand(client *c, int flags) {
    bool both = (flags & HASH_ITEM_FIELD) && (flags & HASH_ITEM_VALUE);
    robj *empty = both ? shared.emptymap[c->kwp] : shared.emptyarray;
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], empty)) == NULL || checkType(c, o, OBJ_HASH)) return;

    // The length goes out before the walk, so the walk must emit exactly that many items or the
    // client would misread whatever follows.
    unsigned long length = hashTypeLength(o), count = 0;
    if (both)
        addReplyMapLen(c, length);
    else
        addReplyArrayLen(c, length);

    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != C_ERR) {
        // The field has to precede its value, since a map reply is read as alternating keys and
        // values.
        if (flags & HASH_ITEM_FIELD) {
            addHashIteratorCursorToReply(c, hi, HASH_ITEM_FIELD);
            count++;
        }
        if (flags & HASH_ITEM_VALUE) {
            addHashIteratorCursorToReply(c, hi, HASH_ITEM_VALUE);
            count++;
        }
    }
    hashTypeReleaseIterator(hi);

    // The map header counts pairs while count counts items. For 3 fields HGETALL announces 3 and
    // emits 6, so length is doubled before the comparison.
    if (both) length *= 2;
    serverAssert(count == length);
}

void hkeysCommand(client *c) { genericHgetallCommand(c, HASH_ITEM_FIELD); }

void hvalsCommand(client *c) { genericHgetallCommand(c, HASH_ITEM_VALUE); }

void hgetallCommand(client *c) { genericHgetallCommand(c, HASH_ITEM_FIELD | HASH_ITEM_VALUE); }

void hscanCommand(client *c) {
    unsigned long cursor;
    // The cursor is checked first, so an invalid one gives an error even when the key is missing.
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan)) == NULL || checkType(c, o, OBJ_HASH))
        return;
    scanGenericCommand(c, o, cursor);
}

// ---------------------------------------------------------------------------
// HRANDFIELD.

// Replies count picked pairs (fields only when vals is NULL): in KWP3 each
// pair with its value is an array of two.
static void hrandfieldReplyWithZiplist(client *c, unsigned int count, ziplistEntry *keys,
                                       ziplistEntry *vals) {
    for (unsigned int i = 0; i < count; i++) {
        // In KWP2 no inner array is written, so fields and values form one flat alternating list.
        if (vals && c->kwp > 2) addReplyArrayLen(c, 2);
        hashReplyFromZiplistEntry(c, &keys[i]);
        if (vals) hashReplyFromZiplistEntry(c, &vals[i]);
    }
}

// The header of a reply of count picks.
static void hrandfieldReplyHeader(client *c, unsigned long count, int withvalues) {
    // For 5 picks with values KWP2 announces 10 flat items and KWP3 announces 5 arrays. Doubling
    // cannot overflow, because hrandfieldCommand limits the count to LONG_MAX / 2 when values are
    // wanted.
    if (withvalues && c->kwp == 2)
        addReplyArrayLen(c, (long)count * 2);
    else
        addReplyArrayLen(c, (long)count);
}

// Picks a strategy from the sign of l and from count against size. For 100 fields, a negative l or
// a count of 1 draws independently, 2 to 33 makes distinct picks, 34 to 99 copies and trims (34 *
// 3 = 102 > 100), and 100 or more returns everything. REQUIRES: l is not LONG_MIN, which cannot be
// negated.
static void hrandfieldWithCountCommand(client *c, long l, int withvalues) {
    robj *hash;
    if ((hash = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray)) == NULL ||
        checkType(c, hash, OBJ_HASH))
        return;
    unsigned long size = hashTypeLength(hash);

    // A negative count allows the same field more than once.
    unsigned long count;
    int uniq = 1;
    if (l >= 0) {
        count = (unsigned long)l;
    } else {
        count = (unsigned long)-l;
        uniq = 0;
    }
    if (count == 0) {
        addReply(c, shared.emptyarray);
        return;
    }

    // Case 1: repeats allowed (or a single pick): independent draws.
    if (!uniq || count == 1) {
        hrandfieldReplyHeader(c, count, withvalues);
        if (hash->encoding == OBJ_ENCODING_HT) {
            while (count--) {
                dictEntry *de = dictGetFairRandomKey((dict *)hash->ptr);
                sds field = (sds)dictGetKey(de);
                sds value = (sds)dictGetVal(de);
                if (withvalues && c->kwp > 2) addReplyArrayLen(c, 2);
                addReplyBulkCBuffer(c, field, sdslen(field));
                if (withvalues) addReplyBulkCBuffer(c, value, sdslen(value));
                // Further draws are wasted on a client that is about to be closed, so a huge count
                // ends early even though the header promised more.
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
        } else if (hash->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned long limit =
                count > HRANDFIELD_RANDOM_SAMPLE_LIMIT ? HRANDFIELD_RANDOM_SAMPLE_LIMIT : count;
            ziplistEntry *keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit);
            ziplistEntry *vals = withvalues ? (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit) : NULL;
            // The arrays are reused for each batch: a count of 2500 is served as 1000, 1000 and
            // 500. Each batch is replied before the next overwrites it.
            while (count) {
                unsigned long sample_count = count > limit ? limit : count;
                count -= sample_count;
                ziplistRandomPairs((unsigned char *)hash->ptr, (unsigned int)sample_count, keys, vals);
                hrandfieldReplyWithZiplist(c, (unsigned int)sample_count, keys, vals);
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
            zfree(keys);
            zfree(vals);
        } else {
            serverPanic("Unknown hash encoding");
        }
        return;
    }

    // Case 2: the whole hash.
    if (count >= size) {
        // Announces size, not count: asking for 10 of 4 fields yields 4.
        hrandfieldReplyHeader(c, size, withvalues);
        hashTypeIterator *hi = hashTypeInitIterator(hash);
        unsigned long walked = 0;
        while (hashTypeNext(hi) != C_ERR) {
            if (withvalues && c->kwp > 2) addReplyArrayLen(c, 2);
            addHashIteratorCursorToReply(c, hi, HASH_ITEM_FIELD);
            if (withvalues) addHashIteratorCursorToReply(c, hi, HASH_ITEM_VALUE);
            walked++;
        }
        hashTypeReleaseIterator(hi);
        // The reply length came from the hash's count.
        serverAssert(walked == size);
        return;
    }

    // Case 3: most of the hash: copy it, then remove random pairs until
    // count remain (rejection sampling would slow down near the end).
    if (count * HRANDFIELD_SUB_STRATEGY_MUL > size) {
        dict *d = dictCreate(&sdsTempSetDictType, NULL);
        dictExpand(d, size);
        hashTypeIterator *hi = hashTypeInitIterator(hash);
        while (hashTypeNext(hi) != C_ERR) {
            // The dict gets its own copies, so the trimming below never touches the stored hash. A
            // hash holds no field twice, which is why dictAdd must succeed.
            sds field = hashTypeCurrentObjectNewSds(hi, HASH_ITEM_FIELD);
            sds value = withvalues ? hashTypeCurrentObjectNewSds(hi, HASH_ITEM_VALUE) : NULL;
            int ret = dictAdd(d, field, value);
            serverAssert(ret == DICT_OK);
        }
        serverAssert(dictSize(d) == size);
        hashTypeReleaseIterator(hi);

        // From here size tracks what is left in d. With 10 fields and a count of 4, six pairs are
        // removed and the four left match the header.
        while (size > count) {
            dictEntry *de = dictGetRandomKey(d);
            sds field = (sds)dictGetKey(de);
            sds value = (sds)dictGetVal(de);
            // Unlinking looks the entry up by its field, so the strings may be freed only
            // afterwards. The entry itself outlives the unlink and is released last.
            dictUnlink(d, field);
            sdsfree(field);
            sdsfree(value);
            dictFreeUnlinkedEntry(d, de);
            size--;
        }

        hrandfieldReplyHeader(c, count, withvalues);
        dictIterator *di = dictGetIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            if (withvalues && c->kwp > 2) addReplyArrayLen(c, 2);
            addReplyBulkSds(c, (sds)dictGetKey(de));
            if (withvalues) addReplyBulkSds(c, (sds)dictGetVal(de));
        }
        dictReleaseIterator(di);
        dictRelease(d);
        return;
    }

    // Case 4: a small part of the hash: distinct random picks.
    hrandfieldReplyHeader(c, count, withvalues);
    if (hash->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistEntry *keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count);
        ziplistEntry *vals = withvalues ? (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count) : NULL;
        unsigned int picked =
            ziplistRandomPairsUnique((unsigned char *)hash->ptr, (unsigned int)count, keys, vals);
        // The header has already promised count items, and count is at most a third of the fields,
        // so enough distinct pairs exist.
        serverAssert(picked == count);
        hrandfieldReplyWithZiplist(c, picked, keys, vals);
        zfree(keys);
        zfree(vals);
    } else {
        // Fields already replied; values are never kept.
        dict *d = dictCreate(&hashFieldDictType, NULL);
        dictExpand(d, count);
        unsigned long added = 0;
        // Draws repeat until count distinct fields are found. Before each draw fewer than a third
        // of the fields are taken, so repeats stay a minority and the loop does not bog down.
        while (added < count) {
            ziplistEntry field, value;
            hashTypeRandomElement(hash, size, &field, withvalues ? &value : NULL);
            // The dict needs a string of its own as key, while field remains a view into the hash.
            // That view is still good for the reply below because nothing changes the hash in
            // between.
            sds sfield = hashSdsFromZiplistEntry(&field);
            if (dictAdd(d, sfield, NULL) != DICT_OK) {
                // The dict did not adopt this duplicate, so it is freed here, and added stays put
                // so that another draw follows.
                sdsfree(sfield);
                continue;
            }
            added++;
            if (withvalues && c->kwp > 2) addReplyArrayLen(c, 2);
            hashReplyFromZiplistEntry(c, &field);
            if (withvalues) hashReplyFromZiplistEntry(c, &value);
        }
        dictRelease(d);
    }
}

// HRANDFIELD key [count [WITHVALUES]]
void hrandfieldCommand(client *c) {
    if (c->argc >= 3) {
        long l;
        int withvalues = 0;
        // The lower bound is -LONG_MAX rather than LONG_MIN so that the count can be negated
        // without overflow.
        if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, NULL) != C_OK) return;
        if (c->argc > 4 || (c->argc == 4 && strcasecmp((char *)c->argv[3]->ptr, "withvalues"))) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        } else if (c->argc == 4) {
            // Each pick is two items in KWP2: keep their count within range.
            withvalues = 1;
            if (l < -LONG_MAX / 2 || l > LONG_MAX / 2) {
                addReplyError(c, "value is out of range");
                return;
            }
        }
        if (checkRandomPicksOrReply(c, l, withvalues ? LONG_MAX / 2 : LONG_MAX) != C_OK) return;
        hrandfieldWithCountCommand(c, l, withvalues);
        return;
    }

    // Without a count the reply is a single field, or a null for a missing key, rather than an
    // array.
    robj *hash;
    if ((hash = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL ||
        checkType(c, hash, OBJ_HASH))
        return;
    ziplistEntry ele;
    hashTypeRandomElement(hash, hashTypeLength(hash), &ele, NULL);
    hashReplyFromZiplistEntry(c, &ele);
}
