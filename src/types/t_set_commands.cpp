// Set commands: membership writes (SADD, SREM, SMOVE), reads (SISMEMBER,
// SMISMEMBER, SCARD, SMEMBERS, SSCAN), random extraction (SPOP,
// SRANDMEMBER) and the algebra (SINTER, SUNION, SDIFF and their STORE
// forms). Each works only through the set type layer (t_set.h).
//
// SPOP removes random members: what is propagated names exactly the members
// that went (SREM per member, or DEL when the whole set went), so replicas
// and the append-only file remove the same ones.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/keyspace/lazyfree.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/dicttypes.h"
#include "server/objects/sharedobjects.h"
#include "types/sampling.h"
#include "types/t_set.h"

// Operations of sunionDiffGenericCommand.
#define SET_OP_UNION 0
#define SET_OP_DIFF 1

// SPOP with a count selects the members that stay instead of those that go
// once (size - count) * SPOP_MOVE_STRATEGY_MUL <= count.
#define SPOP_MOVE_STRATEGY_MUL 5
// SRANDMEMBER with a count copies the set and trims it once
// count * SRANDMEMBER_SUB_STRATEGY_MUL > size.
#define SRANDMEMBER_SUB_STRATEGY_MUL 3

// A bulk of the member handed out by setTypeNext/setTypeRandomElement.
static void addReplySetMember(client *c, int encoding, sds sdsele, int64_t llele) {
    if (encoding == OBJ_ENCODING_INTSET)
        addReplyBulkLongLong(c, llele);
    else
        addReplyBulkCBuffer(c, sdsele, sdslen(sdsele));
}

// The same member as a new string object.
static robj *setMemberObject(int encoding, sds sdsele, int64_t llele) {
    if (encoding == OBJ_ENCODING_INTSET) return createStringObjectFromLongLong(llele);
    return createStringObject(sdsele, sdslen(sdsele));
}

// ---------------------------------------------------------------------------
// Membership writes.

void saddCommand(client *c) {
    robj *set = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, set, OBJ_SET)) return;
    if (set == NULL) {
        set = setTypeCreate((sds)c->argv[2]->ptr);
        dbAdd(c->db, c->argv[1], set);
    }

    int added = 0;
    for (int j = 2; j < c->argc; j++) added += setTypeAdd(set, (sds)c->argv[j]->ptr);
    if (added) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_SET, "sadd", c->argv[1], c->db->id);
    }
    server.dirty += added;
    addReplyLongLong(c, added);
}

void sremCommand(client *c) {
    robj *set;
    if ((set = lookupKeyWriteOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, set, OBJ_SET))
        return;

    int deleted = 0, keyremoved = 0;
    for (int j = 2; j < c->argc; j++) {
        if (setTypeRemove(set, (sds)c->argv[j]->ptr)) {
            deleted++;
            if (setTypeSize(set) == 0) {
                dbDelete(c->db, c->argv[1]);
                keyremoved = 1;
                break;
            }
        }
    }
    if (deleted) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_SET, "srem", c->argv[1], c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void smoveCommand(client *c) {
    robj *srcset = lookupKeyWrite(c->db, c->argv[1]);
    robj *dstset = lookupKeyWrite(c->db, c->argv[2]);
    sds ele = (sds)c->argv[3]->ptr;

    if (srcset == NULL) {
        addReply(c, shared.czero);
        return;
    }
    if (checkType(c, srcset, OBJ_SET) || checkType(c, dstset, OBJ_SET)) return;

    // Moving within one set changes nothing.
    if (srcset == dstset) {
        addReply(c, setTypeIsMember(srcset, ele) ? shared.cone : shared.czero);
        return;
    }

    if (!setTypeRemove(srcset, ele)) {
        addReply(c, shared.czero);
        return;
    }
    notifyKeyspaceEvent(NOTIFY_SET, "srem", c->argv[1], c->db->id);

    if (setTypeSize(srcset) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }

    if (dstset == NULL) {
        dstset = setTypeCreate(ele);
        dbAdd(c->db, c->argv[2], dstset);
    }

    signalModifiedKey(c, c->db, c->argv[1]);
    server.dirty++;

    if (setTypeAdd(dstset, ele)) {
        server.dirty++;
        signalModifiedKey(c, c->db, c->argv[2]);
        notifyKeyspaceEvent(NOTIFY_SET, "sadd", c->argv[2], c->db->id);
    }
    addReply(c, shared.cone);
}

// ---------------------------------------------------------------------------
// Reads.

void sismemberCommand(client *c) {
    robj *set;
    if ((set = lookupKeyReadOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, set, OBJ_SET))
        return;
    addReply(c, setTypeIsMember(set, (sds)c->argv[2]->ptr) ? shared.cone : shared.czero);
}

void smismemberCommand(client *c) {
    // A missing key answers 0 for every member; another type is refused.
    robj *set = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, set, OBJ_SET)) return;

    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++)
        addReply(c, set && setTypeIsMember(set, (sds)c->argv[j]->ptr) ? shared.cone : shared.czero);
}

void scardCommand(client *c) {
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, o, OBJ_SET)) return;
    addReplyLongLong(c, setTypeSize(o));
}

void sscanCommand(client *c) {
    unsigned long cursor;
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    robj *set;
    if ((set = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan)) == NULL || checkType(c, set, OBJ_SET))
        return;
    scanGenericCommand(c, set, cursor);
}

// ---------------------------------------------------------------------------
// SPOP.

static void sunionDiffGenericCommand(client *c, robj **setkeys, int setnum, robj *dstkey, int op);

static void spopWithCountCommand(client *c) {
    long l;
    if (getPositiveLongFromObjectOrReply(c, c->argv[2], &l, NULL) != C_OK) return;
    unsigned long count = (unsigned long)l;

    robj *set;
    if ((set = lookupKeyWriteOrReply(c, c->argv[1], shared.emptyset[c->kwp])) == NULL ||
        checkType(c, set, OBJ_SET))
        return;

    // Nothing to pop: nothing changes, no event.
    if (count == 0) {
        addReply(c, shared.emptyset[c->kwp]);
        return;
    }

    unsigned long size = setTypeSize(set);
    notifyKeyspaceEvent(NOTIFY_SET, "spop", c->argv[1], c->db->id);
    server.dirty += (count >= size) ? size : count;

    // Everything goes: reply the set, delete the key, propagate DEL.
    if (count >= size) {
        sunionDiffGenericCommand(c, c->argv + 1, 1, NULL, SET_OP_UNION);
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        rewriteClientCommandVector(c, 2, shared.del, c->argv[1]);
        signalModifiedKey(c, c->db, c->argv[1]);
        return;
    }

    // Each popped member is propagated as SREM key member.
    robj *propargv[3];
    propargv[0] = shared.srem;
    propargv[1] = c->argv[1];

    sds sdsele;
    int64_t llele;
    int encoding;
    unsigned long remaining = size - count;

    if (remaining * SPOP_MOVE_STRATEGY_MUL > count) {
        // Few members go: pick them one by one.
        addReplySetLen(c, (long)count);
        while (count--) {
            encoding = setTypeRandomElement(set, &sdsele, &llele);
            robj *objele = setMemberObject(encoding, sdsele, llele);
            addReplyBulk(c, objele);
            if (encoding == OBJ_ENCODING_INTSET)
                set->ptr = intsetRemove((intset *)set->ptr, llele, NULL);
            else
                setTypeRemove(set, (sds)objele->ptr);
            propargv[2] = objele;
            alsoPropagate(server.sremCommand, c->db->id, propargv, 3, PROPAGATE_AOF | PROPAGATE_REPL);
            decrRefCount(objele);
        }
    } else {
        // Most members go: move the few that stay to a new set, then pop
        // everything left in the old one.
        robj *newset = NULL;
        while (remaining--) {
            encoding = setTypeRandomElement(set, &sdsele, &llele);
            sds kept = encoding == OBJ_ENCODING_INTSET ? sdsfromlonglong(llele) : sdsdup(sdsele);
            if (!newset) newset = setTypeCreate(kept);
            setTypeAdd(newset, kept);
            setTypeRemove(set, kept);
            sdsfree(kept);
        }

        // The reply is what the walk below hands out: count members, unless
        // the set did not give up a member it handed out (an intset out of
        // order, adopted without deep validation, can hide one from the
        // search).
        addReplySetLen(c, (long)setTypeSize(set));
        setTypeIterator *si = setTypeInitIterator(set);
        while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) {
            robj *objele = setMemberObject(encoding, sdsele, llele);
            addReplyBulk(c, objele);
            propargv[2] = objele;
            alsoPropagate(server.sremCommand, c->db->id, propargv, 3, PROPAGATE_AOF | PROPAGATE_REPL);
            decrRefCount(objele);
        }
        setTypeReleaseIterator(si);

        // Releases the old set.
        dbOverwrite(c->db, c->argv[1], newset);
    }

    // The SREMs above replace the SPOP itself.
    preventCommandPropagation(c);
    signalModifiedKey(c, c->db, c->argv[1]);
}

void spopCommand(client *c) {
    if (c->argc == 3) {
        spopWithCountCommand(c);
        return;
    } else if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    robj *set;
    if ((set = lookupKeyWriteOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL ||
        checkType(c, set, OBJ_SET))
        return;

    sds sdsele;
    int64_t llele;
    int encoding = setTypeRandomElement(set, &sdsele, &llele);
    robj *ele = setMemberObject(encoding, sdsele, llele);
    if (encoding == OBJ_ENCODING_INTSET)
        set->ptr = intsetRemove((intset *)set->ptr, llele, NULL);
    else
        setTypeRemove(set, (sds)ele->ptr);

    notifyKeyspaceEvent(NOTIFY_SET, "spop", c->argv[1], c->db->id);

    // Propagate the member that went: SREM key member.
    rewriteClientCommandVector(c, 3, shared.srem, c->argv[1], ele);

    addReplyBulk(c, ele);
    decrRefCount(ele);

    if (setTypeSize(set) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    server.dirty++;
}

// ---------------------------------------------------------------------------
// SRANDMEMBER.

static void srandmemberWithCountCommand(client *c) {
    long l;
    if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, NULL) != C_OK) return;
    if (checkRandomPicksOrReply(c, l, LONG_MAX) != C_OK) return;

    // A negative count allows the same member more than once.
    unsigned long count;
    int uniq = 1;
    if (l >= 0) {
        count = (unsigned long)l;
    } else {
        count = (unsigned long)-l;
        uniq = 0;
    }

    robj *set;
    if ((set = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray)) == NULL || checkType(c, set, OBJ_SET))
        return;
    unsigned long size = setTypeSize(set);

    if (count == 0) {
        addReply(c, shared.emptyarray);
        return;
    }

    sds sdsele;
    int64_t llele;
    int encoding;

    // Case 1: repeats allowed (or a single pick): independent draws.
    if (!uniq || count == 1) {
        addReplyArrayLen(c, (long)count);
        while (count--) {
            encoding = setTypeRandomElement(set, &sdsele, &llele);
            addReplySetMember(c, encoding, sdsele, llele);
            if (c->flags & CLIENT_CLOSE_ASAP) break;
        }
        return;
    }

    // Case 2: the whole set.
    if (count >= size) {
        addReplyArrayLen(c, (long)size);
        setTypeIterator *si = setTypeInitIterator(set);
        while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) {
            addReplySetMember(c, encoding, sdsele, llele);
            size--;
        }
        setTypeReleaseIterator(si);
        serverAssert(size == 0);
        return;
    }

    dict *d = dictCreate(&sdsTempSetDictType, NULL);
    if (count * SRANDMEMBER_SUB_STRATEGY_MUL > size) {
        // Case 3: most of the set: copy it, then remove random members
        // until count remain.
        dictExpand(d, size);
        setTypeIterator *si = setTypeInitIterator(set);
        while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) {
            sds copy = encoding == OBJ_ENCODING_INTSET ? sdsfromlonglong(llele) : sdsdup(sdsele);
            int retval = dictAdd(d, copy, NULL);
            serverAssert(retval == DICT_OK);
        }
        setTypeReleaseIterator(si);
        serverAssert(dictSize(d) == size);

        while (size > count) {
            dictEntry *de = dictGetRandomKey(d);
            sds member = (sds)dictGetKey(de);
            dictUnlink(d, member);
            sdsfree(member);
            dictFreeUnlinkedEntry(d, de);
            size--;
        }
    } else {
        // Case 4: a small part: draw until count distinct members are in.
        // At least two draws in three find a new member of a sound set; when
        // far more fail, the set may hold fewer distinct members than it
        // counts (an intset with repeats, adopted without deep validation),
        // and the draws would never end: such a set ends the process.
        dictExpand(d, count);
        unsigned long added = 0, draws = 0;
        const unsigned long suspect = count * 16 + 64;
        while (added < count) {
            if (++draws == suspect && set->encoding == OBJ_ENCODING_INTSET) {
                intset *is = (intset *)set->ptr;
                serverAssert(intsetValidateIntegrity((unsigned char *)is, intsetBlobLen(is), 1));
            }
            encoding = setTypeRandomElement(set, &sdsele, &llele);
            sds copy = encoding == OBJ_ENCODING_INTSET ? sdsfromlonglong(llele) : sdsdup(sdsele);
            if (dictAdd(d, copy, NULL) == DICT_OK)
                added++;
            else
                sdsfree(copy);
        }
    }

    // Reply the chosen members; each sds goes with its reply.
    addReplyArrayLen(c, (long)count);
    dictIterator *di = dictGetIterator(d);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) addReplyBulkSds(c, (sds)dictGetKey(de));
    dictReleaseIterator(di);
    dictRelease(d);
}

void srandmemberCommand(client *c) {
    if (c->argc == 3) {
        srandmemberWithCountCommand(c);
        return;
    } else if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    robj *set;
    if ((set = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL ||
        checkType(c, set, OBJ_SET))
        return;
    sds sdsele;
    int64_t llele;
    int encoding = setTypeRandomElement(set, &sdsele, &llele);
    addReplySetMember(c, encoding, sdsele, llele);
}

// ---------------------------------------------------------------------------
// Intersection, union and difference.

// Looks every key up (for writing when a destination is given, else for
// reading) into sets[]; a missing key leaves NULL there. C_ERR after a
// WRONGTYPE reply for any key, before anything changes.
static int lookupSetsOrReply(client *c, robj **setkeys, int setnum, robj *dstkey, robj **sets) {
    for (int j = 0; j < setnum; j++) {
        robj *setobj = dstkey ? lookupKeyWrite(c->db, setkeys[j]) : lookupKeyRead(c->db, setkeys[j]);
        if (checkType(c, setobj, OBJ_SET)) return C_ERR;
        sets[j] = setobj;
    }
    return C_OK;
}

// An empty result removes an existing destination.
static void deleteEmptyDestination(client *c, robj *dstkey) {
    if (dbDelete(c->db, dstkey)) {
        server.dirty++;
        signalModifiedKey(c, c->db, dstkey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", dstkey, c->db->id);
    }
}

static int qsortCompareSetsByCardinality(const void *s1, const void *s2) {
    unsigned long a = setTypeSize(*(robj *const *)s1), b = setTypeSize(*(robj *const *)s2);
    return a > b ? 1 : (a < b ? -1 : 0);
}

// Descending; an absent set (NULL) counts as empty.
static int qsortCompareSetsByRevCardinality(const void *s1, const void *s2) {
    robj *o1 = *(robj *const *)s1, *o2 = *(robj *const *)s2;
    unsigned long first = o1 ? setTypeSize(o1) : 0;
    unsigned long second = o2 ? setTypeSize(o2) : 0;
    return first < second ? 1 : (first > second ? -1 : 0);
}

// SINTER, SMEMBERS and SINTERSTORE (dstkey not NULL).
static void sinterGenericCommand(client *c, robj **setkeys, unsigned long setnum, robj *dstkey) {
    robj **sets = (robj **)zmalloc(sizeof(robj *) * setnum);
    if (lookupSetsOrReply(c, setkeys, (int)setnum, dstkey, sets) != C_OK) {
        zfree(sets);
        return;
    }

    // A missing key is an empty set: the intersection is empty.
    for (unsigned long j = 0; j < setnum; j++) {
        if (sets[j] != NULL) continue;
        if (dstkey) {
            deleteEmptyDestination(c, dstkey);
            addReply(c, shared.czero);
        } else {
            addReply(c, shared.emptyset[c->kwp]);
        }
        zfree(sets);
        return;
    }

    // The smallest set drives the walk; the others are probed smallest first.
    qsort(sets, setnum, sizeof(robj *), qsortCompareSetsByCardinality);

    void *replylen = NULL;
    robj *dstset = NULL;
    if (!dstkey)
        replylen = addReplyDeferredLen(c);
    else
        dstset = createIntsetObject();

    unsigned long cardinality = 0;
    sds elesds;
    int64_t intobj;
    int encoding;
    setTypeIterator *si = setTypeInitIterator(sets[0]);
    while ((encoding = setTypeNext(si, &elesds, &intobj)) != -1) {
        unsigned long j;
        for (j = 1; j < setnum; j++) {
            if (sets[j] == sets[0]) continue;
            if (encoding == OBJ_ENCODING_INTSET) {
                if (sets[j]->encoding == OBJ_ENCODING_INTSET) {
                    if (!intsetFind((intset *)sets[j]->ptr, intobj)) break;
                } else if (sets[j]->encoding == OBJ_ENCODING_HT) {
                    sds tmp = sdsfromlonglong(intobj);
                    int member = setTypeIsMember(sets[j], tmp);
                    sdsfree(tmp);
                    if (!member) break;
                }
            } else if (encoding == OBJ_ENCODING_HT) {
                if (!setTypeIsMember(sets[j], elesds)) break;
            }
        }

        if (j == setnum) {
            if (!dstkey) {
                addReplySetMember(c, encoding, elesds, intobj);
                cardinality++;
            } else if (encoding == OBJ_ENCODING_INTSET) {
                sds tmp = sdsfromlonglong(intobj);
                setTypeAdd(dstset, tmp);
                sdsfree(tmp);
            } else {
                setTypeAdd(dstset, elesds);
            }
        }
    }
    setTypeReleaseIterator(si);

    if (dstkey) {
        if (setTypeSize(dstset) > 0) {
            setKey(c, c->db, dstkey, dstset);
            addReplyLongLong(c, setTypeSize(dstset));
            notifyKeyspaceEvent(NOTIFY_SET, "sinterstore", dstkey, c->db->id);
            server.dirty++;
        } else {
            addReply(c, shared.czero);
            deleteEmptyDestination(c, dstkey);
        }
        decrRefCount(dstset);
    } else {
        setDeferredSetLen(c, replylen, (long)cardinality);
    }
    zfree(sets);
}

void sinterCommand(client *c) { sinterGenericCommand(c, c->argv + 1, c->argc - 1, NULL); }

void sinterstoreCommand(client *c) { sinterGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1]); }

// SUNION, SDIFF and their STORE forms (dstkey not NULL).
static void sunionDiffGenericCommand(client *c, robj **setkeys, int setnum, robj *dstkey, int op) {
    robj **sets = (robj **)zmalloc(sizeof(robj *) * setnum);
    if (lookupSetsOrReply(c, setkeys, setnum, dstkey, sets) != C_OK) {
        zfree(sets);
        return;
    }

    // The difference chooses between probing every other set for each
    // member of the first (algorithm 1, halved work estimate: it stops at
    // the first set holding the member) and adding the first set then
    // removing the others (algorithm 2).
    int diff_algo = 1;
    if (op == SET_OP_DIFF && sets[0]) {
        long long algo_one_work = 0, algo_two_work = 0;
        for (int j = 0; j < setnum; j++) {
            if (sets[j] == NULL) continue;
            algo_one_work += setTypeSize(sets[0]);
            algo_two_work += setTypeSize(sets[j]);
        }
        algo_one_work /= 2;
        diff_algo = (algo_one_work <= algo_two_work) ? 1 : 2;
        // Probing the largest sets first finds a member soonest.
        if (diff_algo == 1 && setnum > 1)
            qsort(sets + 1, setnum - 1, sizeof(robj *), qsortCompareSetsByRevCardinality);
    }

    robj *dstset = createIntsetObject();
    long long cardinality = 0;
    sds ele;

    if (op == SET_OP_UNION) {
        for (int j = 0; j < setnum; j++) {
            if (!sets[j]) continue;
            setTypeIterator *si = setTypeInitIterator(sets[j]);
            while ((ele = setTypeNextObject(si)) != NULL) {
                if (setTypeAdd(dstset, ele)) cardinality++;
                sdsfree(ele);
            }
            setTypeReleaseIterator(si);
        }
    } else if (op == SET_OP_DIFF && sets[0] && diff_algo == 1) {
        setTypeIterator *si = setTypeInitIterator(sets[0]);
        while ((ele = setTypeNextObject(si)) != NULL) {
            int j;
            for (j = 1; j < setnum; j++) {
                if (!sets[j]) continue;
                if (sets[j] == sets[0]) break;
                if (setTypeIsMember(sets[j], ele)) break;
            }
            // Counted only when added: a first set holding a member twice
            // (a blob adopted without deep validation can) yields it once.
            if (j == setnum && setTypeAdd(dstset, ele)) cardinality++;
            sdsfree(ele);
        }
        setTypeReleaseIterator(si);
    } else if (op == SET_OP_DIFF && sets[0] && diff_algo == 2) {
        for (int j = 0; j < setnum; j++) {
            if (!sets[j]) continue;
            setTypeIterator *si = setTypeInitIterator(sets[j]);
            while ((ele = setTypeNextObject(si)) != NULL) {
                if (j == 0) {
                    if (setTypeAdd(dstset, ele)) cardinality++;
                } else {
                    if (setTypeRemove(dstset, ele)) cardinality--;
                }
                sdsfree(ele);
            }
            setTypeReleaseIterator(si);
            // Nothing left to remove from.
            if (cardinality == 0) break;
        }
    }

    if (!dstkey) {
        addReplySetLen(c, cardinality);
        setTypeIterator *si = setTypeInitIterator(dstset);
        while ((ele = setTypeNextObject(si)) != NULL) addReplyBulkSds(c, ele);
        setTypeReleaseIterator(si);
        if (server.lazyfree_lazy_server_del)
            freeObjAsync(NULL, dstset);
        else
            decrRefCount(dstset);
    } else {
        if (setTypeSize(dstset) > 0) {
            setKey(c, c->db, dstkey, dstset);
            addReplyLongLong(c, setTypeSize(dstset));
            notifyKeyspaceEvent(NOTIFY_SET, op == SET_OP_UNION ? "sunionstore" : "sdiffstore", dstkey,
                                c->db->id);
            server.dirty++;
        } else {
            addReply(c, shared.czero);
            deleteEmptyDestination(c, dstkey);
        }
        decrRefCount(dstset);
    }
    zfree(sets);
}

void sunionCommand(client *c) { sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, NULL, SET_OP_UNION); }

void sunionstoreCommand(client *c) {
    sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], SET_OP_UNION);
}

void sdiffCommand(client *c) { sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, NULL, SET_OP_DIFF); }

void sdiffstoreCommand(client *c) {
    sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], SET_OP_DIFF);
}
