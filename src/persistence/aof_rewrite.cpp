// The rewrite child: writes the compact form of the dataset it sees (a
// frozen copy, from the fork), then the diff the parent streamed to it, to a
// temporary file that it renames for the parent to pick up.
//
// Rewritten file (command form), for every non-empty database in order:
//
//   SELECT <db>
//   per key: its creation commands, at most AOF_REWRITE_ITEMS_PER_CMD items
//            each, then PEXPIREAT key <ms> when it has an expiry
//
// followed by the diff, raw records as the parent fed them.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/io/ae.h"
#include "foundation/io/anet.h"
#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "foundation/io/syncio.h"
#include "foundation/clocks/ustime.h"
#include "foundation/encodings/ziplist.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/aof_int.h"
#include "persistence/childinfo.h"
#include "persistence/ksf.h"
#include "persistence/rio.h"
#include "server/keyspace/db.h"
#include "server/objects/object.h"
#include "server/process/cron.h"
#include "types/stream/t_stream.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/zset/t_zset.h"

// Items (elements, members, pairs) per command of a collection.
#define AOF_REWRITE_ITEMS_PER_CMD 64
// The child reads the parent's diff after every this many bytes it wrote.
#define AOF_READ_DIFF_INTERVAL_BYTES (1024 * 10)
// Incremental fsync of the rewritten file.
#define AOF_AUTOSYNC_BYTES (1024 * 1024 * 32)
// The diff is written in chunks of this size.
#define AOF_DIFF_CHUNK_BYTES (1024 * 1024 * 8)
// Reads of the data pipe.
#define AOF_DIFF_READ_BYTES 65536
// Draining the pipe before asking the parent to stop: at most this long,
// and until this many 1 ms waits in a row found nothing.
#define AOF_DRAIN_MAX_MS 1000
#define AOF_DRAIN_IDLE_WAITS 20
// How long the child waits for the parent's "!".
#define AOF_ACK_TIMEOUT_MS 5000

// The records the parent sent, in the child.
static sds aof_child_diff = NULL;

// Appends whatever the pipe holds to aof_child_diff and returns the number of bytes added. The
// loop ends when read returns 0 or less, so an empty non-blocking pipe, a closed one and a failed
// read all end it the same way; on a blocking descriptor it would wait for more data instead.
// aof_child_diff must already be an sds string, which rewriteAppendOnlyFile sees to before it
// writes anything.
ssize_t aofReadDiffFromParent(void) {
    char buf[AOF_DIFF_READ_BYTES];
    ssize_t n, total = 0;
    while ((n = read(server.aof_pipe_read_data_from_parent, buf, sizeof(buf))) > 0) {
        aof_child_diff = sdscatlen(aof_child_diff, buf, (size_t)n);
        total += n;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Values.

size_t rioWriteBulkObject(rio *r, robj *obj) {
    // With the integer encoding the pointer field holds the number itself, not an address, so it
    // is cast and must not be dereferenced.
    if (obj->encoding == OBJ_ENCODING_INT) return rioWriteBulkLongLong(r, (long)obj->ptr);
    if (sdsEncodedObject(obj)) return rioWriteBulkString(r, (char *)obj->ptr, sdslen((sds)obj->ptr));
    serverPanic("Unknown string encoding");
}

// The header of the next command of a collection when a batch starts:
// *<2 + per_item * min(items, 64)> cmd key. 1, or 0 on a write error.
static int startBatch(rio *r, long long count, long long items, int per_item, const char *cmd, robj *key) {
    // Callers pass count as the position inside the current batch and reset it to 0 after 64
    // items, so any other value means the header is already out. items is what remains, including
    // the item about to be written. With 150 pairs (per_item 2) headers go out at 150, 86 and 22
    // remaining, with counts of 130, 130 and 2 + 2 * 22 = 46.
    if (count != 0) return 1;
    long long batch = items > AOF_REWRITE_ITEMS_PER_CMD ? AOF_REWRITE_ITEMS_PER_CMD : items;
    return rioWriteBulkCount(r, '*', (long)(2 + per_item * batch)) &&
           rioWriteBulkString(r, cmd, strlen(cmd)) && rioWriteBulkObject(r, key);
}

// Writes the list from head to tail; as RPUSH appends, replaying the batches one after the other
// restores the order. Like the other rewrite functions of this file it returns 1, or 0 on a write
// error, after releasing its iterator.
int rewriteListObject(rio *r, robj *key, robj *o) {
    long long count = 0, items = (long long)listTypeLength(o);
    if (o->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");

    quicklistIter *li = quicklistGetIterator((quicklist *)o->ptr, AL_START_HEAD);
    quicklistEntry entry;
    while (quicklistNext(li, &entry)) {
        // The header has to precede the element, and && stops at the first failed write. A
        // quicklist entry with a null value pointer is an integer, held in longval.
        int ok = startBatch(r, count, items, 1, "RPUSH", key) &&
                 (entry.value ? rioWriteBulkString(r, (char *)entry.value, entry.sz)
                              : rioWriteBulkLongLong(r, entry.longval));
        if (!ok) {
            quicklistReleaseIterator(li);
            return 0;
        }
        // Resetting count makes the next element open a new command, and items must drop by one
        // per element, since the next header takes its size from it.
        if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
        items--;
    }
    quicklistReleaseIterator(li);
    return 1;
}

// Both encodings produce the same SADD batches. Element order differs between them, which does not
// matter for a set.
int rewriteSetObject(rio *r, robj *key, robj *o) {
    long long count = 0;
    if (o->encoding == OBJ_ENCODING_INTSET) {
        intset *is = (intset *)o->ptr;
        long long items = (long long)setTypeSize(o);
        int64_t llval;
        // intsetGet returns 0 once the index is past the last element, and that ends the loop.
        for (uint32_t ii = 0; intsetGet(is, ii, &llval); ii++) {
            if (!startBatch(r, count, items, 1, "SADD", key) || !rioWriteBulkLongLong(r, llval)) return 0;
            if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
    } else if (o->encoding == OBJ_ENCODING_HT) {
        long long items = (long long)setTypeSize(o);
        dictIterator *di = dictGetIterator((dict *)o->ptr);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            // Elements are written with their sds length, so zero bytes inside them survive.
            sds ele = (sds)dictGetKey(de);
            if (!startBatch(r, count, items, 1, "SADD", key) || !rioWriteBulkString(r, ele, sdslen(ele))) {
                dictReleaseIterator(di);
                return 0;
            }
            if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown set encoding");
    }
    return 1;
}

// A ziplist entry as a bulk string (integers as their decimal text).
static int writeZiplistEntry(rio *r, unsigned char *p) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    // ziplistGet reports a string through vstr and vlen, or leaves vstr NULL and puts an integer
    // in vll. The comparisons with 0 below turn the byte count of the write into a plain 1 or 0.
    ziplistGet(p, &vstr, &vlen, &vll);
    return vstr ? rioWriteBulkString(r, (char *)vstr, vlen) != 0 : rioWriteBulkLongLong(r, vll) != 0;
}

// A ziplist holds each member followed by its score, as two neighbouring entries, while ZADD wants
// the score first; hence the score entry is written before the member entry. The skiplist encoding
// is read through its dict, which maps member to score, because the order of the ZADD arguments
// has no effect on the resulting set.
int rewriteSortedSetObject(rio *r, robj *key, robj *o) {
    long long count = 0;
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        long long items = (long long)zsetLength(o);
        unsigned char *eptr = ziplistIndex(zl, 0);
        while (eptr != NULL) {
            unsigned char *sptr = ziplistNext(zl, eptr);
            // A member without a score after it means the ziplist is corrupt; stopping here keeps
            // a half pair out of the file.
            if (sptr == NULL) serverPanic("Unknown sorted zset encoding");
            // Batch headers come from the count: the walk must agree.
            serverAssert(items > 0);
            if (!startBatch(r, count, items, 2, "ZADD", key) || !rioWriteBulkDouble(r, zzlGetScore(sptr)) ||
                !writeZiplistEntry(r, eptr))
                return 0;
            // Steps from the score to the next member, or to NULL at the end of the ziplist.
            eptr = ziplistNext(zl, sptr);
            if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        // Fewer pairs than the length promised would leave the last header announcing arguments
        // that were not written, and a loader would then take the following command for them.
        serverAssert(items == 0);
    } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)o->ptr;
        long long items = (long long)zsetLength(o);
        dictIterator *di = dictGetIterator(zs->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sds ele = (sds)dictGetKey(de);
            double *score = (double *)dictGetVal(de);
            if (!startBatch(r, count, items, 2, "ZADD", key) || !rioWriteBulkDouble(r, *score) ||
                !rioWriteBulkString(r, ele, sdslen(ele))) {
                // The dict iterator is this function's to release, on the error path as well as
                // after the walk.
                dictReleaseIterator(di);
                return 0;
            }
            if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown sorted zset encoding");
    }
    return 1;
}

// Works like the sorted set writer, but the ziplist already has the field before its value, the
// order that HMSET takes, so the two entries go out as they are stored.
int rewriteHashObject(rio *r, robj *key, robj *o) {
    long long count = 0;
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        long long items = (long long)hashTypeLength(o);
        unsigned char *fptr = ziplistIndex(zl, 0);
        while (fptr != NULL) {
            unsigned char *vptr = ziplistNext(zl, fptr);
            if (vptr == NULL) serverPanic("Unknown hash encoding");
            // Checked before the header is built: with no items left by the count, a header at a
            // batch start would announce a command without pairs.
            serverAssert(items > 0);
            if (!startBatch(r, count, items, 2, "HMSET", key) || !writeZiplistEntry(r, fptr) ||
                !writeZiplistEntry(r, vptr))
                return 0;
            fptr = ziplistNext(zl, vptr);
            if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        serverAssert(items == 0);
    } else if (o->encoding == OBJ_ENCODING_HT) {
        long long items = (long long)hashTypeLength(o);
        dictIterator *di = dictGetIterator((dict *)o->ptr);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            // In the hash table encoding both the field and the value are sds strings, so neither
            // needs the integer case of writeZiplistEntry.
            sds field = (sds)dictGetKey(de), value = (sds)dictGetVal(de);
            if (!startBatch(r, count, items, 2, "HMSET", key) ||
                !rioWriteBulkString(r, field, sdslen(field)) ||
                !rioWriteBulkString(r, value, sdslen(value))) {
                dictReleaseIterator(di);
                return 0;
            }
            if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown hash encoding");
    }
    return 1;
}

// ---- Streams.

static int rioWriteStreamID(rio *r, streamID *id) {
    // Two 64-bit numbers take at most 20 digits each, so with the dash and the terminating zero 42
    // bytes are enough and snprintf cannot cut the text.
    char buf[64];
    int len =
        snprintf(buf, sizeof(buf), "%llu-%llu", (unsigned long long)id->ms, (unsigned long long)id->seq);
    return rioWriteBulkString(r, buf, (size_t)len) != 0;
}

// XCLAIM key group consumer 0 id TIME <ms> RETRYCOUNT <count> JUSTID FORCE
static int rioWriteStreamPendingEntry(rio *r, robj *key, const char *groupname, size_t groupname_len,
                                      streamConsumer *consumer, unsigned char *rawid, streamNACK *nack) {
    streamID id;
    streamDecodeID(rawid, &id);
    // The count of 12 must match the bulk strings that follow. The minimum idle time of 0 lets the
    // claim succeed whatever the idle time, TIME and RETRYCOUNT restore the delivery state, and
    // FORCE creates the pending entry although no consumer holds it yet.
    return rioWriteBulkCount(r, '*', 12) && rioWriteBulkString(r, "XCLAIM", 6) &&
           rioWriteBulkObject(r, key) && rioWriteBulkString(r, groupname, groupname_len) &&
           rioWriteBulkString(r, consumer->name, sdslen(consumer->name)) && rioWriteBulkString(r, "0", 1) &&
           rioWriteStreamID(r, &id) && rioWriteBulkString(r, "TIME", 4) &&
           rioWriteBulkLongLong(r, nack->delivery_time) && rioWriteBulkString(r, "RETRYCOUNT", 10) &&
           rioWriteBulkLongLong(r, (long long)nack->delivery_count) && rioWriteBulkString(r, "JUSTID", 6) &&
           rioWriteBulkString(r, "FORCE", 5);
}

// XGROUP CREATECONSUMER key group consumer
static int rioWriteStreamEmptyConsumer(rio *r, robj *key, const char *groupname, size_t groupname_len,
                                       streamConsumer *consumer) {
    // A consumer with pending entries comes into being through its XCLAIM commands; one without
    // any would be lost unless it is created by name.
    return rioWriteBulkCount(r, '*', 5) && rioWriteBulkString(r, "XGROUP", 6) &&
           rioWriteBulkString(r, "CREATECONSUMER", 14) && rioWriteBulkObject(r, key) &&
           rioWriteBulkString(r, groupname, groupname_len) &&
           rioWriteBulkString(r, consumer->name, sdslen(consumer->name));
}

// 1 when the stream holds a live entry with this ID.
static int streamEntryExists(stream *s, streamID *id) {
    streamIterator si;
    streamID found;
    int64_t numfields;
    // The range starts and ends at the same ID, so the iterator can yield this one entry or
    // nothing.
    streamIteratorStart(&si, s, id, id, 0);
    int exists = streamIteratorGetID(&si, &found, &numfields);
    streamIteratorStop(&si);
    return exists;
}

// The IDs that some group holds pending but the stream no longer has (the
// entries were deleted after delivery), as a tree of 16-byte IDs, or NULL
// when there are none. XCLAIM ... FORCE creates pending entries only for
// existing entries, so the rewrite adds these entries for the claims and
// deletes them again afterwards.
static rax *pendingWithoutEntry(stream *s) {
    if (!s->cgroups) return NULL;
    rax *missing = NULL;
    // Walks the pending entries of each group. The raw keys are kept as they are: they compare
    // bytewise in ID order, which rewriteStreamEntries needs for its merge.
    raxIterator gi;
    raxStart(&gi, s->cgroups);
    raxSeek(&gi, "^", NULL, 0);
    while (raxNext(&gi)) {
        streamCG *group = (streamCG *)gi.data;
        raxIterator pi;
        raxStart(&pi, group->pel);
        raxSeek(&pi, "^", NULL, 0);
        while (raxNext(&pi)) {
            streamID id;
            streamDecodeID(pi.key, &id);
            if (streamEntryExists(s, &id)) continue;
            if (!missing) missing = raxNew();
            raxInsert(missing, pi.key, pi.key_len, NULL, NULL);
        }
        raxStop(&pi);
    }
    raxStop(&gi);
    return missing;
}

// XADD key <id> x y: a stand-in entry for a pending ID.
static int rioWriteStreamStandIn(rio *r, robj *key, unsigned char *rawid) {
    streamID id;
    streamDecodeID(rawid, &id);
    // The field and value are placeholders: rewriteStreamDropStandIns deletes the entry again once
    // the claims have been written.
    return rioWriteBulkCount(r, '*', 5) && rioWriteBulkString(r, "XADD", 4) && rioWriteBulkObject(r, key) &&
           rioWriteStreamID(r, &id) && rioWriteBulkString(r, "x", 1) && rioWriteBulkString(r, "y", 1);
}

// The entries (and the stand-ins of missing, in ID order among them).
static int rewriteStreamEntries(rio *r, robj *key, stream *s, rax *missing) {
    // mi is started just when missing is given; have_missing stays 0 otherwise and keeps the code
    // below from touching it.
    raxIterator mi;
    int have_missing = 0;
    if (missing) {
        raxStart(&mi, missing);
        raxSeek(&mi, "^", NULL, 0);
        have_missing = raxNext(&mi);
    }

    int ok = 1;
    streamIterator si;
    streamIteratorStart(&si, s, NULL, NULL, 0);
    streamID id;
    int64_t numfields;
    while (ok && streamIteratorGetID(&si, &id, &numfields)) {
        // The ID is encoded into the same byte form as the keys of missing, so that memcmp orders
        // the two by ID.
        unsigned char rawid[sizeof(streamID)];
        streamEncodeID(rawid, &id);
        while (ok && have_missing && memcmp(mi.key, rawid, sizeof(rawid)) < 0) {
            ok = rioWriteStreamStandIn(r, key, mi.key);
            have_missing = raxNext(&mi);
        }
        if (!ok) break;
        // Three arguments for XADD, key and ID, plus two for each field: an entry with 2 fields
        // announces 7.
        ok = rioWriteBulkCount(r, '*', (long)(3 + numfields * 2)) && rioWriteBulkString(r, "XADD", 4) &&
             rioWriteBulkObject(r, key) && rioWriteStreamID(r, &id);
        // The fields must be fetched one by one, exactly numfields times, before the iterator is
        // asked for the next entry.
        while (ok && numfields--) {
            unsigned char *field, *value;
            int64_t field_len, value_len;
            streamIteratorGetField(&si, &field, &value, &field_len, &value_len);
            ok = rioWriteBulkString(r, (char *)field, (size_t)field_len) &&
                 rioWriteBulkString(r, (char *)value, (size_t)value_len);
        }
    }
    streamIteratorStop(&si);
    while (ok && have_missing) {
        ok = rioWriteStreamStandIn(r, key, mi.key);
        have_missing = raxNext(&mi);
    }
    if (missing) raxStop(&mi);
    return ok;
}

// XDEL key <id>... of the stand-ins, in batches.
static int rewriteStreamDropStandIns(rio *r, robj *key, rax *missing) {
    // The tree's size is the item count that the XDEL headers are computed from, so missing must
    // not change between building and this walk.
    long long items = (long long)raxSize(missing), count = 0;
    raxIterator mi;
    raxStart(&mi, missing);
    raxSeek(&mi, "^", NULL, 0);
    int ok = 1;
    while (ok && raxNext(&mi)) {
        streamID id;
        streamDecodeID(mi.key, &id);
        ok = startBatch(r, count, items, 1, "XDEL", key) && rioWriteStreamID(r, &id);
        if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
        items--;
    }
    raxStop(&mi);
    return ok;
}

// For each group, writes its creation and then its consumers. The group must exist before any
// XCLAIM or CREATECONSUMER names it, and the key before the group, so the caller writes the
// entries first. s->cgroups must not be NULL.
static int rewriteStreamGroups(rio *r, robj *key, stream *s) {
    raxIterator ri;
    raxStart(&ri, s->cgroups);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        streamCG *group = (streamCG *)ri.data;
        // The group name is the tree key itself, with an explicit length and no terminating zero
        // to rely on; it points into the iterator and is valid until the next raxNext on ri.
        const char *groupname = (const char *)ri.key;
        size_t groupname_len = ri.key_len;
        // XGROUP CREATE key group <last delivered id>
        if (!rioWriteBulkCount(r, '*', 5) || !rioWriteBulkString(r, "XGROUP", 6) ||
            !rioWriteBulkString(r, "CREATE", 6) || !rioWriteBulkObject(r, key) ||
            !rioWriteBulkString(r, groupname, groupname_len) || !rioWriteStreamID(r, &group->last_id)) {
            raxStop(&ri);
            return 0;
        }

        raxIterator ri_cons;
        raxStart(&ri_cons, group->consumers);
        raxSeek(&ri_cons, "^", NULL, 0);
        while (raxNext(&ri_cons)) {
            streamConsumer *consumer = (streamConsumer *)ri_cons.data;
            int ok = 1;
            // An empty pending list yields no XCLAIM that would create the consumer, so it gets a
            // command of its own.
            if (raxSize(consumer->pel) == 0) {
                ok = rioWriteStreamEmptyConsumer(r, key, groupname, groupname_len, consumer);
            } else {
                raxIterator ri_pel;
                raxStart(&ri_pel, consumer->pel);
                raxSeek(&ri_pel, "^", NULL, 0);
                // One XCLAIM per pending entry, as each carries its own delivery time and count.
                while (ok && raxNext(&ri_pel)) {
                    streamNACK *nack = (streamNACK *)ri_pel.data;
                    ok = rioWriteStreamPendingEntry(r, key, groupname, groupname_len, consumer, ri_pel.key,
                                                    nack);
                }
                raxStop(&ri_pel);
            }
            if (!ok) {
                // Both outer iterators are still open here; the one over the pending entries was
                // stopped above.
                raxStop(&ri_cons);
                raxStop(&ri);
                return 0;
            }
        }
        raxStop(&ri_cons);
    }
    raxStop(&ri);
    return 1;
}

int rewriteStreamObject(rio *r, robj *key, robj *o) {
    stream *s = (stream *)o->ptr;
    rax *missing = pendingWithoutEntry(s);
    int ok;

    if (s->length || missing) {
        ok = rewriteStreamEntries(r, key, s, missing);
    } else if (s->last_id.ms == 0 && s->last_id.seq == 0) {
        // Never written to (made by XGROUP CREATE ... MKSTREAM): no XADD
        // leaves the last id at 0-0 and XSETID cannot lower it, so the key
        // is made the same way, through a group that is dropped at once.
        sds name = sdsnew("x");
        // The temporary name must differ from the real groups, so it grows until it is unused:
        // with groups x and xx it becomes xxx.
        while (s->cgroups && raxFind(s->cgroups, (unsigned char *)name, sdslen(name)) != raxNotFound)
            name = sdscatlen(name, "x", 1);
        // Two commands in one chain: XGROUP CREATE with 6 arguments, then XGROUP DESTROY with 4.
        // The real groups are written later, by rewriteStreamGroups.
        ok = rioWriteBulkCount(r, '*', 6) && rioWriteBulkString(r, "XGROUP", 6) &&
             rioWriteBulkString(r, "CREATE", 6) && rioWriteBulkObject(r, key) &&
             rioWriteBulkString(r, name, sdslen(name)) && rioWriteBulkString(r, "0", 1) &&
             rioWriteBulkString(r, "MKSTREAM", 8) && rioWriteBulkCount(r, '*', 4) &&
             rioWriteBulkString(r, "XGROUP", 6) && rioWriteBulkString(r, "DESTROY", 7) &&
             rioWriteBulkObject(r, key) && rioWriteBulkString(r, name, sdslen(name));
        sdsfree(name);
    } else {
        // XADD key MAXLEN 0 0-1 x y creates the key and leaves it empty.
        ok = rioWriteBulkCount(r, '*', 7) && rioWriteBulkString(r, "XADD", 4) && rioWriteBulkObject(r, key) &&
             rioWriteBulkString(r, "MAXLEN", 6) && rioWriteBulkString(r, "0", 1) &&
             rioWriteBulkString(r, "0-1", 3) && rioWriteBulkString(r, "x", 1) &&
             rioWriteBulkString(r, "y", 1);
    }
    // XSETID key <last id>: last_id may be beyond the last entry.
    ok = ok && rioWriteBulkCount(r, '*', 3) && rioWriteBulkString(r, "XSETID", 6) &&
         rioWriteBulkObject(r, key) && rioWriteStreamID(r, &s->last_id);
    if (ok && s->cgroups) ok = rewriteStreamGroups(r, key, s);
    // XDEL leaves the last ID as XSETID put it, so it need not be written again.
    if (ok && missing) ok = rewriteStreamDropStandIns(r, key, missing);
    if (missing) raxFree(missing);
    return ok;
}

// The module layer decides which commands rebuild the value; a result of 0 is treated as a write
// error, as with the other types.
int rewriteModuleObject(rio *r, robj *key, robj *o) { return moduleRewriteValue(r, key, o); }

// ---------------------------------------------------------------------------
// The whole dataset.

int rewriteAppendOnlyFileRio(rio *aof) {
    // processed remembers the output size at the last read of the diff pipe; the test after each
    // key compares against it.
    size_t processed = 0;
    long key_count = 0;
    long long updated_time = 0;

    for (int j = 0; j < server.dbnum; j++) {
        static const char selectcmd[] = "*2\r\n$6\r\nSELECT\r\n";
        keyspaceDb *db = server.db + j;
        dict *d = db->dict;
        // An empty database needs no SELECT, since each database that has keys writes its own.
        if (dictSize(d) == 0) continue;
        if (rioWrite(aof, selectcmd, sizeof(selectcmd) - 1) == 0 || rioWriteBulkLongLong(aof, j) == 0)
            return C_ERR;

        // The safe kind of iterator allows lookups in the dict while it is being walked.
        dictIterator *di = dictGetSafeIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sds keystr = (sds)dictGetKey(de);
            robj key, *o = (robj *)dictGetVal(de);
            // Wraps the key's sds in an object on the stack, so nothing is allocated or has to be
            // released per key.
            initStaticStringObject(key, keystr);
            long long expiretime = getExpire(db, &key);

            int ok;
            switch (o->type) {
                case OBJ_STRING:
                    // The literal is 13 bytes long: the argument count, the length of SET and SET
                    // itself. The key and the value follow as bulk strings.
                    ok = rioWrite(aof, "*3\r\n$3\r\nSET\r\n", 13) && rioWriteBulkObject(aof, &key) &&
                         rioWriteBulkObject(aof, o);
                    break;
                case OBJ_LIST: ok = rewriteListObject(aof, &key, o); break;
                case OBJ_SET: ok = rewriteSetObject(aof, &key, o); break;
                case OBJ_ZSET: ok = rewriteSortedSetObject(aof, &key, o); break;
                case OBJ_HASH: ok = rewriteHashObject(aof, &key, o); break;
                case OBJ_STREAM: ok = rewriteStreamObject(aof, &key, o); break;
                case OBJ_MODULE: ok = rewriteModuleObject(aof, &key, o); break;
                default: serverPanic("Unknown object type");
            }
            if (ok && expiretime != -1) {
                // The expiry follows the value, because the key must exist for PEXPIREAT and a SET
                // after it would clear the expiry. The time is absolute, so a late load does not
                // extend a key's life.
                ok = rioWrite(aof, "*3\r\n$9\r\nPEXPIREAT\r\n", 19) && rioWriteBulkObject(aof, &key) &&
                     rioWriteBulkLongLong(aof, expiretime);
            }
            if (!ok) {
                dictReleaseIterator(di);
                return C_ERR;
            }

            // Keep the parent's pipe flowing.
            if (aof->processed_bytes > processed + AOF_READ_DIFF_INTERVAL_BYTES) {
                processed = aof->processed_bytes;
                aofReadDiffFromParent();
            }
            // The clock is read on keys 1, 1025, 2049 and so on, to keep it cheap. As updated_time
            // starts at 0, the first key reports at once; later reports are at least a second
            // apart.
            if ((key_count++ & 1023) == 0) {
                long long now = mstime();
                if (now - updated_time >= 1000) {
                    sendChildInfo(CHILD_INFO_TYPE_CURRENT_INFO, (size_t)key_count, "AOF rewrite");
                    updated_time = now;
                }
            }
        }
        dictReleaseIterator(di);
    }
    return C_OK;
}

// With aof-use-ksf-preamble on, the dataset goes out as a KSF stream at the
// head of the file; the writer keeps draining the parent's diff meanwhile.
static int writePreamble(rio *aof, int *written) {
    int error = 0;
    *written = 1;
    if (ksfSaveRio(aof, &error, KSF_FLAGS_AOF_PREAMBLE, NULL) == C_ERR) {
        // The caller logs strerror(errno), so the saver's error code is handed over through errno.
        errno = error;
        return C_ERR;
    }
    return C_OK;
}

// Opens the temporary file with the AOF's mode.
static FILE *openTempFile(const char *name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, AOF_FILE_MODE);
    if (fd == -1) return NULL;
    FILE *fp = fdopen(fd, "w");
    if (fp == NULL) {
        // close may change errno, and the caller reports the reason fdopen failed. On success the
        // FILE owns the descriptor, and fclose closes both.
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
    }
    return fp;
}

// Takes what the parent still sends, then asks it to stop and waits for
// its acknowledgement. C_OK, or C_ERR (errno set) when the exchange failed.
static int stopTheDiff(void) {
    int nodata = 0;
    long long start = mstime();
    // Any data resets nodata, so a quiet parent ends the loop after about 20 ms, while one that
    // keeps sending is cut off after 1000 ms. A failed wait counts as an idle one.
    while (mstime() - start < AOF_DRAIN_MAX_MS && nodata < AOF_DRAIN_IDLE_WAITS) {
        if (aeWait(server.aof_pipe_read_data_from_parent, AE_READABLE, 1) <= 0) {
            nodata++;
            continue;
        }
        nodata = 0;
        aofReadDiffFromParent();
    }

    char byte = 0;
    if (write(server.aof_pipe_write_ack_to_parent, "!", 1) != 1) return C_ERR;
    // The descriptor is made non-blocking so that the wait for the answer is governed by the
    // timeout of syncRead, not by a blocking read.
    if (anetNonBlock(NULL, server.aof_pipe_read_ack_from_parent) != ANET_OK) return C_ERR;
    // Cleared so that a stale value is not reported: when a byte arrives but is not "!", no call
    // has failed and errno is still 0, which becomes EPROTO below.
    errno = 0;
    if (syncRead(server.aof_pipe_read_ack_from_parent, &byte, 1, AOF_ACK_TIMEOUT_MS) != 1 || byte != '!') {
        if (errno == 0) errno = EPROTO;
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Parent agreed to stop sending diffs. Finalizing AOF...");
    return C_OK;
}

// Runs in the child: dataset to the temporary file, a first sync, the handshake that ends the
// diff, the diff itself, a second sync, then the rename. Returns C_OK, or C_ERR with the temporary
// file unlinked, provided it could be opened.
int rewriteAppendOnlyFile(char *filename) {
    rio aof;
    char tmpfile[AOF_TEMP_NAME_LEN];
    // The process id in the name keeps rewrites by different processes from sharing a file.
    aofTempName(tmpfile, sizeof(tmpfile), (long)getpid());

    FILE *fp = openTempFile(tmpfile);
    if (!fp) {
        serverLog(LL_WARNING, "Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s",
                  strerror(errno));
        return C_ERR;
    }

    // Starts from an empty diff, dropping any earlier string. This must come before the dataset is
    // written, as that already reads from the pipe and appends here.
    sdsfree(aof_child_diff);
    aof_child_diff = sdsempty();
    rioInitWithFile(&aof, fp);
    if (server.aof_rewrite_incremental_fsync) rioSetAutoSync(&aof, AOF_AUTOSYNC_BYTES);
    moduleFireServerEvent(KELDOMODULE_EVENT_PERSISTENCE, KELDOMODULE_SUBEVENT_PERSISTENCE_AOF_START, NULL);

    // preamble becomes 1 when the KSF form was written, which rules out the command form; the
    // dataset must not go out twice.
    int preamble = 0;
    if (server.aof_use_ksf_preamble && writePreamble(&aof, &preamble) == C_ERR) goto werr;
    if (!preamble && rewriteAppendOnlyFileRio(&aof) == C_ERR) goto werr;

    // Syncing the bulk of the data while the parent may still send leaves the final sync with
    // little more than the diff to do.
    if (fflush(fp) != 0 || fsync(fileno(fp)) == -1) goto werr;
    if (stopTheDiff() == C_ERR) goto werr;

    // The parent has acknowledged by now, so this picks up what was still in the pipe; the diff is
    // complete afterwards.
    aofReadDiffFromParent();
    serverLog(LL_NOTICE, "Concatenating %.2f MB of AOF diff received from parent.",
              (double)sdslen(aof_child_diff) / (1024 * 1024));
    {
        // These variables have a block of their own because C++ does not let the jumps to werr
        // cross their initialisation within the same scope.
        size_t bytes_to_write = sdslen(aof_child_diff);
        const char *buf = aof_child_diff;
        long long updated_time = mstime();
        long long key_count = dbTotalServerKeyCount();
        while (bytes_to_write) {
            // A diff of 20 MB goes out as chunks of 8, 8 and 4 MB, with a chance to report
            // progress after each one.
            size_t chunk = bytes_to_write < AOF_DIFF_CHUNK_BYTES ? bytes_to_write : AOF_DIFF_CHUNK_BYTES;
            if (rioWrite(&aof, buf, chunk) == 0) goto werr;
            bytes_to_write -= chunk;
            buf += chunk;
            long long now = mstime();
            if (now - updated_time >= 1000) {
                sendChildInfo(CHILD_INFO_TYPE_CURRENT_INFO, (size_t)key_count, "AOF rewrite");
                updated_time = now;
            }
        }
    }

    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an incomplete file.
    if (fflush(fp) != 0 || fsync(fileno(fp)) == -1) goto werr;
    if (fclose(fp) != 0) {
        // A failed fclose has still ended the stream, so fp is cleared to keep werr from closing
        // it a second time.
        fp = NULL;
        goto werr;
    }
    fp = NULL;
    sdsfree(aof_child_diff);
    aof_child_diff = NULL;

    // The rename replaces an existing target in one step, so a reader sees the old file or the
    // whole new one. A failure is handled here, not at werr, because the stream and the diff are
    // already released.
    if (rename(tmpfile, filename) == -1) {
        serverLog(LL_WARNING, "Error moving temp append only file on the final destination: %s",
                  strerror(errno));
        unlink(tmpfile);
        moduleFireServerEvent(KELDOMODULE_EVENT_PERSISTENCE, KELDOMODULE_SUBEVENT_PERSISTENCE_FAILED, NULL);
        return C_ERR;
    }
    serverLog(LL_NOTICE, "SYNC append only file rewrite performed");
    moduleFireServerEvent(KELDOMODULE_EVENT_PERSISTENCE, KELDOMODULE_SUBEVENT_PERSISTENCE_ENDED, NULL);
    return C_OK;

werr:
    // Logged first, as the cleanup below may change errno. Jumps from before and after the fclose
    // both land here, hence the test of fp.
    serverLog(LL_WARNING, "Write error writing append only file on disk: %s", strerror(errno));
    if (fp) fclose(fp);
    unlink(tmpfile);
    sdsfree(aof_child_diff);
    aof_child_diff = NULL;
    moduleFireServerEvent(KELDOMODULE_EVENT_PERSISTENCE, KELDOMODULE_SUBEVENT_PERSISTENCE_FAILED, NULL);
    return C_ERR;
}
