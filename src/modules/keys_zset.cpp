// The key API for sorted sets: add, increment, remove, score, and iteration
// over a score or member range in both directions, in either encoding.

#include <cmath>

#include "modules/moduleint.h"
#include "server/keyspace/db.h"
#include "server/objects/object.h"

// Changes and reads sorted sets through a key handle, and walks a range of them by score or by
// member. Add and increment share one path that translates the flags on the way in and out. A walk
// lives in key->u.zset: the range type, its bounds, the current element and er, which is set once
// the end is reached. A First or Last call sets it up, CurrentElement reads, Next and Prev step,
// and moduleZsetKeyReset ends it. The current element is a raw pointer into the ziplist or
// skiplist, so code that follows it checks the encoding first.
static int zsetAddFlagsToCore(int flags) {
    int out = 0;
    if (flags & KELDOMODULE_ZADD_XX) out |= ZADD_IN_XX;
    if (flags & KELDOMODULE_ZADD_NX) out |= ZADD_IN_NX;
    if (flags & KELDOMODULE_ZADD_GT) out |= ZADD_IN_GT;
    if (flags & KELDOMODULE_ZADD_LT) out |= ZADD_IN_LT;
    return out;
}

// Only these three bits reach the module; any other result flag of the core is dropped.
static int zsetAddFlagsFromCore(int flags) {
    int out = 0;
    if (flags & ZADD_OUT_ADDED) out |= KELDOMODULE_ZADD_ADDED;
    if (flags & ZADD_OUT_UPDATED) out |= KELDOMODULE_ZADD_UPDATED;
    if (flags & ZADD_OUT_NOP) out |= KELDOMODULE_ZADD_NOP;
    return out;
}

// Add and increment. The set is created first when missing; when nothing
// was added to a set created here (XX on a missing member, a NaN score) it
// is deleted again, as every core command leaves no empty sorted set.
static int zsetAddGeneric(KeldoModuleKey *key, double score, robj *ele, int in_flags, int *flagsptr,
                          double *newscore) {
    if (!(key->mode & KELDOMODULE_WRITE)) return KELDOMODULE_ERR;
    if (key->value && key->value->type != OBJ_ZSET) return KELDOMODULE_ERR;
    if (key->value == NULL) moduleCreateEmptyKey(key, KELDOMODULE_KEYTYPE_ZSET);
    // The same int carries the caller's conditions in and the outcome out, so it must be set again
    // before each call.
    if (flagsptr) in_flags |= zsetAddFlagsToCore(*flagsptr);
    // An integer-encoded string has no sds to pass on, so the member is decoded to text first.
    robj *member = getDecodedObject(ele);
    int out_flags = 0;
    int ok = zsetAdd(key->value, score, (sds)member->ptr, in_flags, &out_flags, newscore);
    decrRefCount(member);
    // If nothing was added to a set created here, the notice comes from moduleDelKeyIfEmpty
    // instead, which deletes the set again.
    if (out_flags & (ZADD_OUT_ADDED | ZADD_OUT_UPDATED)) moduleKeyValueChanged(key);
    moduleDelKeyIfEmpty(key);
    if (!ok) {
        if (flagsptr) *flagsptr = 0;
        return KELDOMODULE_ERR;
    }
    if (flagsptr) *flagsptr = zsetAddFlagsFromCore(out_flags);
    return KELDOMODULE_OK;
}

int moduleApiZsetAdd(KeldoModuleKey *key, double score, robj *ele, int *flagsptr) {
    return zsetAddGeneric(key, score, ele, ZADD_IN_NONE, flagsptr, NULL);
}

// Here score is the amount to add, not the score to store; ZADD_IN_INCR makes the difference.
int moduleApiZsetIncrby(KeldoModuleKey *key, double score, robj *ele, int *flagsptr, double *newscore) {
    return zsetAddGeneric(key, score, ele, ZADD_IN_INCR, flagsptr, newscore);
}

int moduleApiZsetRem(KeldoModuleKey *key, robj *ele, int *deleted) {
    if (!(key->mode & KELDOMODULE_WRITE)) return KELDOMODULE_ERR;
    if (key->value && key->value->type != OBJ_ZSET) return KELDOMODULE_ERR;
    // A missing key or member is not an error: the call returns OK and deleted receives 0.
    int removed = 0;
    if (key->value) {
        robj *member = getDecodedObject(ele);
        removed = zsetDel(key->value, (sds)member->ptr);
        decrRefCount(member);
        // Removing the last member deletes the key, which already tells the other handles, so they
        // are notified here only if the set remains.
        if (removed && !moduleDelKeyIfEmpty(key)) moduleKeyValueChanged(key);
    }
    if (deleted) *deleted = removed;
    return KELDOMODULE_OK;
}

// ERR covers a missing key, another type and a missing member alike, so the result does not tell
// them apart.
int moduleApiZsetScore(KeldoModuleKey *key, robj *ele, double *score) {
    if (key->value == NULL || key->value->type != OBJ_ZSET) return KELDOMODULE_ERR;
    robj *member = getDecodedObject(ele);
    int found = zsetScore(key->value, (sds)member->ptr, score) == C_OK;
    decrRefCount(member);
    return found ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

// ---------------------------------------------------------------------------
// Ranges.

void moduleZsetKeyReset(KeldoModuleKey *key) {
    // Lexicographic bounds own memory, and setting the type to NONE afterwards keeps a second
    // reset from freeing them twice. The value is not read, so a handle whose set is gone can
    // still be reset.
    if (key->u.zset.type == KELDOMODULE_ZSET_RANGE_LEX) zslFreeLexRange(&key->u.zset.lrs);
    key->u.zset.type = KELDOMODULE_ZSET_RANGE_NONE;
    key->u.zset.current = NULL;
    key->u.zset.er = 1;
}

void moduleApiZsetRangeStop(KeldoModuleKey *key) {
    if (key->value && key->value->type == OBJ_ZSET) moduleZsetKeyReset(key);
}

// Returns 1 when there is nothing to walk: a missing key, another type, no range begun or an empty
// one.
int moduleApiZsetRangeEndReached(KeldoModuleKey *key) {
    if (!key->value || key->value->type != OBJ_ZSET) return 1;
    return key->u.zset.er;
}

static int zsetInitScoreRange(KeldoModuleKey *key, double min, double max, int minex, int maxex, int first) {
    if (!key->value || key->value->type != OBJ_ZSET) return KELDOMODULE_ERR;
    // An earlier range ends here, which frees its lexicographic bounds before new ones are set.
    moduleApiZsetRangeStop(key);
    key->u.zset.type = KELDOMODULE_ZSET_RANGE_SCORE;
    key->u.zset.er = 0;
    zrangespec *zrs = &key->u.zset.rs;
    zrs->min = min;
    zrs->max = max;
    zrs->minex = minex;
    zrs->maxex = maxex;
    // current is a member's entry in the ziplist or a node of the skiplist, and nothing but the
    // encoding tells which.
    if (key->value->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)key->value->ptr;
        key->u.zset.current = first ? zzlFirstInRange(zl, zrs) : zzlLastInRange(zl, zrs);
    } else if (key->value->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)key->value->ptr)->zsl;
        key->u.zset.current = first ? zslFirstInRange(zsl, zrs) : zslLastInRange(zsl, zrs);
    } else {
        serverPanic("Unsupported zset encoding");
    }
    // An empty range still returns OK: with scores 1, 2 and 3, asking for 5 to 9 finds no element
    // and sets er, so a loop that tests the end stops at once.
    if (key->u.zset.current == NULL) key->u.zset.er = 1;
    return KELDOMODULE_OK;
}

int moduleApiZsetFirstInScoreRange(KeldoModuleKey *key, double min, double max, int minex, int maxex) {
    return zsetInitScoreRange(key, min, max, minex, maxex, 1);
}

int moduleApiZsetLastInScoreRange(KeldoModuleKey *key, double min, double max, int minex, int maxex) {
    return zsetInitScoreRange(key, min, max, minex, maxex, 0);
}

static int zsetInitLexRange(KeldoModuleKey *key, robj *min, robj *max, int first) {
    if (!key->value || key->value->type != OBJ_ZSET) return KELDOMODULE_ERR;
    moduleApiZsetRangeStop(key);
    key->u.zset.er = 0;
    zlexrangespec *zlrs = &key->u.zset.lrs;
    if (zslParseLexRange(min, max, zlrs) == C_ERR) return KELDOMODULE_ERR;
    // Set only after the bounds have parsed, because moduleZsetKeyReset frees them by this type;
    // on a parse error it stays NONE and nothing is freed later.
    key->u.zset.type = KELDOMODULE_ZSET_RANGE_LEX;
    if (key->value->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)key->value->ptr;
        key->u.zset.current = first ? zzlFirstInLexRange(zl, zlrs) : zzlLastInLexRange(zl, zlrs);
    } else if (key->value->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)key->value->ptr)->zsl;
        key->u.zset.current = first ? zslFirstInLexRange(zsl, zlrs) : zslLastInLexRange(zsl, zlrs);
    } else {
        serverPanic("Unsupported zset encoding");
    }
    if (key->u.zset.current == NULL) key->u.zset.er = 1;
    return KELDOMODULE_OK;
}

int moduleApiZsetFirstInLexRange(KeldoModuleKey *key, robj *min, robj *max) {
    return zsetInitLexRange(key, min, max, 1);
}

int moduleApiZsetLastInLexRange(KeldoModuleKey *key, robj *min, robj *max) {
    return zsetInitLexRange(key, min, max, 0);
}

robj *moduleApiZsetRangeCurrentElement(KeldoModuleKey *key, double *score) {
    if (!key->value || key->value->type != OBJ_ZSET || key->u.zset.current == NULL) return NULL;
    robj *str;
    if (key->value->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *eptr = (unsigned char *)key->u.zset.current;
        // In a ziplist each member is followed directly by its score.
        unsigned char *sptr = ziplistNext((unsigned char *)key->value->ptr, eptr);
        if (score) *score = zzlGetScore(sptr);
        str = createObject(OBJ_STRING, zzlGetObject(eptr));
    } else if (key->value->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplistNode *ln = (zskiplistNode *)key->u.zset.current;
        if (score) *score = ln->score;
        str = createStringObject(ln->ele, sdslen(ln->ele));
    } else {
        serverPanic("Unsupported zset encoding");
    }
    // The string is a copy held by automatic memory, so it stays good after the element is
    // removed.
    moduleAutoMemoryAdd(key->ctx, KELDOMODULE_AM_STRING, str);
    return str;
}

// Moves to the next (forward) or previous element; only the bound in the
// direction of travel is tested.
static int zsetRangeStep(KeldoModuleKey *key, int forward) {
    if (!key->value || key->value->type != OBJ_ZSET) return 0;
    if (key->u.zset.type == KELDOMODULE_ZSET_RANGE_NONE || key->u.zset.current == NULL) return 0;
    int lex = key->u.zset.type == KELDOMODULE_ZSET_RANGE_LEX;
    const zrangespec *rs = &key->u.zset.rs;
    const zlexrangespec *lrs = &key->u.zset.lrs;
    if (key->value->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)key->value->ptr;
        unsigned char *eptr = (unsigned char *)key->u.zset.current;
        unsigned char *next, *nextscore;
        // Members and scores alternate, so going forward skips the current score. Going back from
        // b in a, 1, b, 2 meets the score 1 first and then a.
        if (forward) {
            next = ziplistNext(zl, ziplistNext(zl, eptr));
            nextscore = next ? ziplistNext(zl, next) : NULL;
        } else {
            nextscore = ziplistPrev(zl, eptr);
            next = nextscore ? ziplistPrev(zl, nextscore) : NULL;
        }
        if (next == NULL || nextscore == NULL) {
            key->u.zset.er = 1;
            return 0;
        }
        int inside;
        if (lex)
            inside = forward ? zzlLexValueLteMax(next, lrs) : zzlLexValueGteMin(next, lrs);
        else
            inside = forward ? zslValueLteMax(zzlGetScore(nextscore), rs)
                             : zslValueGteMin(zzlGetScore(nextscore), rs);
        // current stays on the last element inside: with scores 1, 2, 3 and 5 and a range of 2 to
        // 4, a step from 3 finds 5, sets er and returns 0 while 3 remains current.
        if (!inside) {
            key->u.zset.er = 1;
            return 0;
        }
        key->u.zset.current = next;
        return 1;
    } else if (key->value->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplistNode *ln = (zskiplistNode *)key->u.zset.current;
        // Level 0 links all nodes in order, so its forward pointer gives the direct neighbour,
        // where higher levels may skip some.
        zskiplistNode *next = forward ? ln->level[0].forward : ln->backward;
        if (next == NULL) {
            key->u.zset.er = 1;
            return 0;
        }
        int inside;
        if (lex)
            inside = forward ? zslLexValueLteMax(next->ele, lrs) : zslLexValueGteMin(next->ele, lrs);
        else
            inside = forward ? zslValueLteMax(next->score, rs) : zslValueGteMin(next->score, rs);
        if (!inside) {
            key->u.zset.er = 1;
            return 0;
        }
        key->u.zset.current = next;
        return 1;
    }
    serverPanic("Unsupported zset encoding");
}

// 1 means there is a new current element; 0 means the step found none and the current element has
// not moved.
int moduleApiZsetRangeNext(KeldoModuleKey *key) { return zsetRangeStep(key, 1); }
int moduleApiZsetRangePrev(KeldoModuleKey *key) { return zsetRangeStep(key, 0); }
