// The remaining sorted-set commands: ZCARD, ZSCORE, ZMSCORE, ZRANK,
// ZREVRANK, ZSCAN, the pops ZPOPMIN and ZPOPMAX with their blocking forms
// BZPOPMIN and BZPOPMAX, and ZRANDMEMBER.

#include <climits>
#include <string.h>
#include <strings.h>

#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/expire.h"
#include "server/net/blocked.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/dicttypes.h"
#include "server/objects/sharedobjects.h"
#include "types/sampling.h"
#include "types/zset/zset_int.h"

// Copy-and-trim when count * 3 exceeds the size.
#define ZRANDMEMBER_SUB_STRATEGY_MUL 3
// Pairs drawn per batch from a compact set when repeats are allowed.
#define ZRANDMEMBER_RANDOM_SAMPLE_LIMIT 1000

// ---- Point reads ---------------------------------------------------------------

void zcardCommand(client *c) {
    robj *zobj;
    if ((zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, zobj, OBJ_ZSET))
        return;
    addReplyLongLong(c, (long long)zsetLength(zobj));
}

void zscoreCommand(client *c) {
    robj *zobj;
    double score;

    if ((zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL ||
        checkType(c, zobj, OBJ_ZSET))
        return;

    if (zsetScore(zobj, (sds)c->argv[2]->ptr, &score) == C_ERR) {
        addReplyNull(c);
    } else {
        addReplyDouble(c, score);
    }
}

void zmscoreCommand(client *c) {
    robj *zobj = lookupKeyRead(c->db, c->argv[1]);
    double score;
    if (checkType(c, zobj, OBJ_ZSET)) return;

    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        // zsetScore answers C_ERR for a missing key (zobj NULL) too.
        if (zsetScore(zobj, (sds)c->argv[j]->ptr, &score) == C_ERR) {
            addReplyNull(c);
        } else {
            addReplyDouble(c, score);
        }
    }
}

static void zrankGenericCommand(client *c, int reverse) {
    robj *zobj;
    long rank;

    if ((zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL ||
        checkType(c, zobj, OBJ_ZSET))
        return;

    rank = zsetRank(zobj, (sds)c->argv[2]->ptr, reverse);
    if (rank >= 0) {
        addReplyLongLong(c, rank);
    } else {
        addReplyNull(c);
    }
}

void zrankCommand(client *c) { zrankGenericCommand(c, 0); }

void zrevrankCommand(client *c) { zrankGenericCommand(c, 1); }

void zscanCommand(client *c) {
    robj *o;
    unsigned long cursor;

    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan)) == NULL || checkType(c, o, OBJ_ZSET))
        return;
    scanGenericCommand(c, o, cursor);
}

// ---- Pops ----------------------------------------------------------------------

void genericZpopCommand(client *c, robj **keyv, int keyc, int where, int emitkey, robj *countarg) {
    int idx;
    robj *key = NULL;
    robj *zobj = NULL;
    sds ele;
    double score;
    long count = 1;

    // A count argument also selects the nested KWP3 reply.
    if (countarg) {
        if (getLongFromObjectOrReply(c, countarg, &count, NULL) != C_OK) return;
        if (count <= 0) {
            addReply(c, shared.emptyarray);
            return;
        }
    }

    // The first existing key; a wrong type ends the command. A set without
    // members (never stored, but not to be popped from) counts as missing.
    idx = 0;
    while (idx < keyc) {
        key = keyv[idx++];
        zobj = lookupKeyWrite(c->db, key);
        if (!zobj) continue;
        if (checkType(c, zobj, OBJ_ZSET)) return;
        if (zsetLength(zobj) == 0) {
            zobj = NULL;
            continue;
        }
        break;
    }

    if (!zobj) {
        addReply(c, shared.emptyarray);
        return;
    }

    void *arraylen_ptr = addReplyDeferredLen(c);
    long result_count = 0;

    if (emitkey) addReplyBulk(c, key);

    int use_nested_array = c->kwp > 2 && countarg != NULL;

    do {
        if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned char *zl = (unsigned char *)zobj->ptr;
            unsigned char *eptr, *sptr;
            unsigned char *vstr;
            unsigned int vlen;
            long long vlong;

            eptr = ziplistIndex(zl, where == ZSET_MAX ? -2 : 0);
            serverAssert(eptr != NULL);
            serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
            if (vstr == NULL)
                ele = sdsfromlonglong(vlong);
            else
                ele = sdsnewlen(vstr, vlen);

            sptr = ziplistNext(zl, eptr);
            serverAssert(sptr != NULL);
            serverAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
            score = zzlGetScore(sptr);
        } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
            zset *zs = (zset *)zobj->ptr;
            zskiplist *zsl = zs->zsl;
            zskiplistNode *zln;

            zln = (where == ZSET_MAX ? zsl->tail : zsl->header->level[0].forward);
            serverAssert(zln != NULL);
            ele = sdsdup(zln->ele);
            score = zln->score;
        } else {
            serverPanic("Unknown sorted set encoding");
        }

        serverAssert(zsetDel(zobj, ele));
        server.dirty++;

        if (result_count == 0) {
            const char *events[2] = {"zpopmin", "zpopmax"};
            notifyKeyspaceEvent(NOTIFY_ZSET, events[where], key, c->db->id);
            signalModifiedKey(c, c->db, key);
        }

        if (use_nested_array) addReplyArrayLen(c, 2);
        addReplyBulkCBuffer(c, ele, sdslen(ele));
        addReplyDouble(c, score);
        sdsfree(ele);
        ++result_count;

        if (zsetLength(zobj) == 0) {
            dbDelete(c->db, key);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
            break;
        }
    } while (--count);

    if (!use_nested_array) result_count *= 2;
    setDeferredArrayLen(c, arraylen_ptr, result_count + emitkey);
}

void zpopminCommand(client *c) {
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    genericZpopCommand(c, &c->argv[1], 1, ZSET_MIN, 0, c->argc == 3 ? c->argv[2] : NULL);
}

void zpopmaxCommand(client *c) {
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    genericZpopCommand(c, &c->argv[1], 1, ZSET_MAX, 0, c->argc == 3 ? c->argv[2] : NULL);
}

// ---- Blocking pops --------------------------------------------------------------

// BZPOPMIN / BZPOPMAX: pop at once from the first non-empty key, else wait
// for one of the keys.
static void blockingGenericZpopCommand(client *c, int where) {
    robj *o;
    long long timeout;
    int j;

    if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != C_OK) return;

    for (j = 1; j < c->argc - 1; j++) {
        o = lookupKeyWrite(c->db, c->argv[j]);
        if (checkType(c, o, OBJ_ZSET)) return;
        if (o != NULL && zsetLength(o) != 0) {
            // Non-empty: pop now, and propagate the pop as ZPOPMIN/ZPOPMAX.
            genericZpopCommand(c, &c->argv[j], 1, where, 1, NULL);
            rewriteClientCommandVector(c, 2, where == ZSET_MAX ? shared.zpopmax : shared.zpopmin, c->argv[j]);
            return;
        }
    }

    // Inside MULTI, scripts, module calls and on the master link nothing may
    // block.
    if (c->flags & CLIENT_DENY_BLOCKING) {
        addReplyNullArray(c);
        return;
    }

    blockForKeys(c, BLOCKED_ZSET, c->argv + 1, c->argc - 2, timeout, NULL, NULL, NULL);
}

void bzpopminCommand(client *c) { blockingGenericZpopCommand(c, ZSET_MIN); }

void bzpopmaxCommand(client *c) { blockingGenericZpopCommand(c, ZSET_MAX); }

// Serves one waiter of a ready sorted set: one member from the end its
// command asked for, replied with the key, and the pop propagated as the
// immediate form (the waiter has no call() of its own to do it).
static blockedServeResult serveZsetWaiter(client *receiver, readyList *rl, void *privdata) {
    (void)privdata;
    // The last pop deletes the key: look it up for every waiter.
    robj *o = lookupKeyWrite(rl->db, rl->key);
    if (o == NULL || o->type != OBJ_ZSET || zsetLength(o) == 0) return BLOCKED_SERVE_EMPTY;

    int where = (receiver->lastcmd && receiver->lastcmd->proc == bzpopminCommand) ? ZSET_MIN : ZSET_MAX;
    genericZpopCommand(receiver, &rl->key, 1, where, 1, NULL);

    robj *argv[2];
    argv[0] = where == ZSET_MIN ? shared.zpopmin : shared.zpopmax;
    argv[1] = rl->key;
    keldoCommand *cmd = where == ZSET_MIN ? server.zpopminCommand : server.zpopmaxCommand;
    if (keyspacePropagateHook)
        keyspacePropagateHook(cmd, rl->db->id, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    propagate(cmd, rl->db->id, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    return BLOCKED_SERVE_DONE;
}

void serveClientsBlockedOnSortedSetKey(robj *o, readyList *rl) {
    (void)o;
    serveClientsBlockedOnKey(rl, BLOCKED_ZSET, serveZsetWaiter, NULL);
}

// ---- Random members ------------------------------------------------------------

static void zrandmemberReplyWithZiplist(client *c, unsigned int count, ziplistEntry *keys,
                                        ziplistEntry *vals) {
    for (unsigned long i = 0; i < count; i++) {
        if (vals && c->kwp > 2) addReplyArrayLen(c, 2);
        zsetReplyFromZiplistEntry(c, &keys[i]);
        if (vals) {
            if (vals[i].sval) {
                addReplyDouble(c, zzlStrtod(vals[i].sval, vals[i].slen));
            } else {
                addReplyDouble(c, (double)vals[i].lval);
            }
        }
    }
}

static void zrandmemberWithCountCommand(client *c, long l, int withscores) {
    unsigned long count, size;
    int uniq = 1;
    robj *zsetobj;

    if ((zsetobj = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray)) == NULL ||
        checkType(c, zsetobj, OBJ_ZSET))
        return;
    size = zsetLength(zsetobj);

    // l lies within +-(2^63 - 1), so its magnitude fits.
    if (l >= 0) {
        count = (unsigned long)l;
    } else {
        count = (unsigned long)-l;
        uniq = 0;
    }

    // A set without members (never stored, but not to be read past) has
    // nothing to draw.
    if (count == 0 || size == 0) {
        addReply(c, shared.emptyarray);
        return;
    }

    // Case 1: repeats allowed (or a single pick): draw count times.
    if (!uniq || count == 1) {
        if (withscores && c->kwp == 2)
            addReplyArrayLen(c, (long)count * 2);
        else
            addReplyArrayLen(c, (long)count);
        if (zsetobj->encoding == OBJ_ENCODING_SKIPLIST) {
            zset *zs = (zset *)zsetobj->ptr;
            while (count--) {
                dictEntry *de = dictGetFairRandomKey(zs->dict);
                sds key = (sds)dictGetKey(de);
                if (withscores && c->kwp > 2) addReplyArrayLen(c, 2);
                addReplyBulkCBuffer(c, key, sdslen(key));
                if (withscores) addReplyDouble(c, *(double *)dictGetVal(de));
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
        } else if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
            ziplistEntry *keys, *vals = NULL;
            unsigned long limit, sample_count;
            limit = count > ZRANDMEMBER_RANDOM_SAMPLE_LIMIT ? ZRANDMEMBER_RANDOM_SAMPLE_LIMIT : count;
            keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit);
            if (withscores) vals = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit);
            while (count) {
                sample_count = count > limit ? limit : count;
                count -= sample_count;
                ziplistRandomPairs((unsigned char *)zsetobj->ptr, (unsigned int)sample_count, keys, vals);
                zrandmemberReplyWithZiplist(c, (unsigned int)sample_count, keys, vals);
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
            zfree(keys);
            zfree(vals);
        }
        return;
    }

    zsetopsrc src;
    zsetopval zval;
    src.subject = zsetobj;
    src.type = zsetobj->type;
    src.encoding = zsetobj->encoding;
    zuiInitIterator(&src);
    memset(&zval, 0, sizeof(zval));

    // Distinct members: at most the whole set.
    long reply_size = (long)(count < size ? count : size);
    if (withscores && c->kwp == 2)
        addReplyArrayLen(c, reply_size * 2);
    else
        addReplyArrayLen(c, reply_size);

    // Case 2: the whole set.
    if (count >= size) {
        unsigned long walked = 0;
        while (zuiNext(&src, &zval)) {
            if (withscores && c->kwp > 2) addReplyArrayLen(c, 2);
            addReplyBulkSds(c, zuiNewSdsFromValue(&zval));
            if (withscores) addReplyDouble(c, zval.score);
            walked++;
        }
        // The reply length came from the set's count.
        serverAssert(walked == size);
        zuiClearIterator(&src);
        return;
    }

    // Case 3: most of the set: copy it and remove random entries.
    if (count * ZRANDMEMBER_SUB_STRATEGY_MUL > size) {
        dict *d = dictCreate(&sdsTempSetDictType, NULL);
        dictExpand(d, size);
        while (zuiNext(&src, &zval)) {
            sds key = zuiNewSdsFromValue(&zval);
            dictEntry *de = dictAddRaw(d, key, NULL);
            serverAssert(de);
            if (withscores) dictSetDoubleVal(de, zval.score);
        }
        serverAssert(dictSize(d) == size);

        while (size > count) {
            dictEntry *de = dictGetRandomKey(d);
            dictUnlink(d, dictGetKey(de));
            sdsfree((sds)dictGetKey(de));
            dictFreeUnlinkedEntry(d, de);
            size--;
        }

        dictIterator *di = dictGetIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            if (withscores && c->kwp > 2) addReplyArrayLen(c, 2);
            addReplyBulkSds(c, (sds)dictGetKey(de));
            if (withscores) addReplyDouble(c, dictGetDoubleVal(de));
        }
        dictReleaseIterator(di);
        dictRelease(d);
    }

    // Case 4: a few members: draw until count distinct ones are found.
    else {
        if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
            // One selection-sampling walk of the ziplist.
            ziplistEntry *keys, *vals = NULL;
            keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count);
            if (withscores) vals = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count);
            serverAssert(ziplistRandomPairsUnique((unsigned char *)zsetobj->ptr, (unsigned int)count, keys,
                                                  vals) == count);
            zrandmemberReplyWithZiplist(c, (unsigned int)count, keys, vals);
            zfree(keys);
            zfree(vals);
        } else {
            unsigned long added = 0;
            dict *d = dictCreate(&hashFieldDictType, NULL);
            dictExpand(d, count);

            while (added < count) {
                ziplistEntry key;
                double score;
                zsetTypeRandomElement(zsetobj, size, &key, withscores ? &score : NULL);

                // A member already drawn is drawn again.
                sds skey = zsetSdsFromZiplistEntry(&key);
                if (dictAdd(d, skey, NULL) != DICT_OK) {
                    sdsfree(skey);
                    continue;
                }
                added++;

                if (withscores && c->kwp > 2) addReplyArrayLen(c, 2);
                zsetReplyFromZiplistEntry(c, &key);
                if (withscores) addReplyDouble(c, score);
            }

            dictRelease(d);
        }
    }
    zuiClearIterator(&src);
}

void zrandmemberCommand(client *c) {
    long l;
    int withscores = 0;
    robj *zset;
    ziplistEntry ele;

    if (c->argc >= 3) {
        if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, NULL) != C_OK) return;
        if (c->argc > 4 || (c->argc == 4 && strcasecmp((const char *)c->argv[3]->ptr, "withscores"))) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        } else if (c->argc == 4) {
            withscores = 1;
            // The doubled reply length must fit.
            if (l < -LONG_MAX / 2 || l > LONG_MAX / 2) {
                addReplyError(c, "value is out of range");
                return;
            }
        }
        // Picks with repeats cost work and reply in proportion to the count.
        if (checkRandomPicksOrReply(c, l, withscores ? LONG_MAX / 2 : LONG_MAX) != C_OK) return;
        zrandmemberWithCountCommand(c, l, withscores);
        return;
    }

    // Without a count: one member, or the null.
    if ((zset = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL ||
        checkType(c, zset, OBJ_ZSET)) {
        return;
    }

    // A set without members answers as a missing key.
    unsigned long size = zsetLength(zset);
    if (size == 0) {
        addReplyNull(c);
        return;
    }
    zsetTypeRandomElement(zset, size, &ele, NULL);
    zsetReplyFromZiplistEntry(c, &ele);
}
