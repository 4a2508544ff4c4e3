// Union, intersection and difference over sorted sets and plain sets (whose
// members score 1): ZUNION, ZINTER, ZDIFF and their STORE forms, all through
// one routine over an encoding-independent input iterator.

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/dicttypes.h"
#include "server/objects/sharedobjects.h"
#include "types/zset/zset_int.h"

// Operations and aggregates.
#define SET_OP_UNION 0
#define SET_OP_DIFF 1
#define SET_OP_INTER 2
#define ZSET_AGGREGATE_SUM 1
#define ZSET_AGGREGATE_MIN 2
#define ZSET_AGGREGATE_MAX 3

// ---- Input iterator ----------------------------------------------------------

void zuiInitIterator(zsetopsrc *op) {
    if (op->subject == NULL) return;

    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) {
            op->iter.set.is.is = (intset *)op->subject->ptr;
            op->iter.set.is.ii = 0;
        } else if (op->encoding == OBJ_ENCODING_HT) {
            op->iter.set.ht.dict = (dict *)op->subject->ptr;
            op->iter.set.ht.di = dictGetIterator(op->iter.set.ht.dict);
            op->iter.set.ht.de = dictNext(op->iter.set.ht.di);
        } else {
            serverPanic("Unknown set encoding");
        }
    } else if (op->type == OBJ_ZSET) {
        // Sorted sets are walked from the highest score down.
        if (op->encoding == OBJ_ENCODING_ZIPLIST) {
            op->iter.zset.zl.zl = (unsigned char *)op->subject->ptr;
            op->iter.zset.zl.eptr = ziplistIndex(op->iter.zset.zl.zl, -2);
            if (op->iter.zset.zl.eptr == NULL) {
                op->iter.zset.zl.sptr = NULL;
            } else {
                op->iter.zset.zl.sptr = ziplistNext(op->iter.zset.zl.zl, op->iter.zset.zl.eptr);
                serverAssert(op->iter.zset.zl.sptr != NULL);
            }
        } else if (op->encoding == OBJ_ENCODING_SKIPLIST) {
            op->iter.zset.sl.zs = (zset *)op->subject->ptr;
            op->iter.zset.sl.node = op->iter.zset.sl.zs->zsl->tail;
        } else {
            serverPanic("Unknown sorted set encoding");
        }
    } else {
        serverPanic("Unsupported type");
    }
}

void zuiClearIterator(zsetopsrc *op) {
    if (op->subject == NULL) return;

    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_HT) {
            dictReleaseIterator(op->iter.set.ht.di);
        } else if (op->encoding != OBJ_ENCODING_INTSET) {
            serverPanic("Unknown set encoding");
        }
    } else if (op->type == OBJ_ZSET) {
        if (op->encoding != OBJ_ENCODING_ZIPLIST && op->encoding != OBJ_ENCODING_SKIPLIST)
            serverPanic("Unknown sorted set encoding");
    } else {
        serverPanic("Unsupported type");
    }
}

unsigned long zuiLength(zsetopsrc *op) {
    if (op->subject == NULL) return 0;

    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) return intsetLen((intset *)op->subject->ptr);
        if (op->encoding == OBJ_ENCODING_HT) return dictSize((dict *)op->subject->ptr);
        serverPanic("Unknown set encoding");
    } else if (op->type == OBJ_ZSET) {
        if (op->encoding == OBJ_ENCODING_ZIPLIST) return zzlLength((unsigned char *)op->subject->ptr);
        if (op->encoding == OBJ_ENCODING_SKIPLIST) return ((zset *)op->subject->ptr)->zsl->length;
        serverPanic("Unknown sorted set encoding");
    }
    serverPanic("Unsupported type");
}

int zuiNext(zsetopsrc *op, zsetopval *val) {
    if (op->subject == NULL) return 0;

    if (val->flags & OPVAL_DIRTY_SDS) sdsfree(val->ele);
    memset(val, 0, sizeof(zsetopval));

    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) {
            int64_t ell;
            if (!intsetGet(op->iter.set.is.is, (uint32_t)op->iter.set.is.ii, &ell)) return 0;
            val->ell = ell;
            val->score = 1.0;
            op->iter.set.is.ii++;
        } else if (op->encoding == OBJ_ENCODING_HT) {
            if (op->iter.set.ht.de == NULL) return 0;
            val->ele = (sds)dictGetKey(op->iter.set.ht.de);
            val->score = 1.0;
            op->iter.set.ht.de = dictNext(op->iter.set.ht.di);
        } else {
            serverPanic("Unknown set encoding");
        }
    } else if (op->type == OBJ_ZSET) {
        if (op->encoding == OBJ_ENCODING_ZIPLIST) {
            zsetopsrc *it = op;
            if (it->iter.zset.zl.eptr == NULL || it->iter.zset.zl.sptr == NULL) return 0;
            serverAssert(ziplistGet(it->iter.zset.zl.eptr, &val->estr, &val->elen, &val->ell));
            val->score = zzlGetScore(it->iter.zset.zl.sptr);
            zzlPrev(it->iter.zset.zl.zl, &it->iter.zset.zl.eptr, &it->iter.zset.zl.sptr);
        } else if (op->encoding == OBJ_ENCODING_SKIPLIST) {
            if (op->iter.zset.sl.node == NULL) return 0;
            val->ele = op->iter.zset.sl.node->ele;
            val->score = op->iter.zset.sl.node->score;
            op->iter.zset.sl.node = op->iter.zset.sl.node->backward;
        } else {
            serverPanic("Unknown sorted set encoding");
        }
    } else {
        serverPanic("Unsupported type");
    }
    return 1;
}

int zuiLongLongFromValue(zsetopval *val) {
    if (!(val->flags & OPVAL_DIRTY_LL)) {
        val->flags |= OPVAL_DIRTY_LL;
        if (val->ele != NULL) {
            if (string2ll(val->ele, sdslen(val->ele), &val->ell)) val->flags |= OPVAL_VALID_LL;
        } else if (val->estr != NULL) {
            if (string2ll((char *)val->estr, val->elen, &val->ell)) val->flags |= OPVAL_VALID_LL;
        } else {
            // An integer member to begin with.
            val->flags |= OPVAL_VALID_LL;
        }
    }
    return val->flags & OPVAL_VALID_LL;
}

sds zuiSdsFromValue(zsetopval *val) {
    if (val->ele == NULL) {
        if (val->estr != NULL) {
            val->ele = sdsnewlen((char *)val->estr, val->elen);
        } else {
            val->ele = sdsfromlonglong(val->ell);
        }
        val->flags |= OPVAL_DIRTY_SDS;
    }
    return val->ele;
}

sds zuiNewSdsFromValue(zsetopval *val) {
    if (val->flags & OPVAL_DIRTY_SDS) {
        // Hand the owned member over.
        sds ele = val->ele;
        val->flags &= ~OPVAL_DIRTY_SDS;
        val->ele = NULL;
        return ele;
    } else if (val->ele) {
        return sdsdup(val->ele);
    } else if (val->estr) {
        return sdsnewlen((char *)val->estr, val->elen);
    } else {
        return sdsfromlonglong(val->ell);
    }
}

int zuiBufferFromValue(zsetopval *val) {
    if (val->estr == NULL) {
        if (val->ele != NULL) {
            val->elen = (unsigned int)sdslen(val->ele);
            val->estr = (unsigned char *)val->ele;
        } else {
            val->elen = (unsigned int)ll2string((char *)val->_buf, sizeof(val->_buf), val->ell);
            val->estr = val->_buf;
        }
    }
    return 1;
}

int zuiFind(zsetopsrc *op, zsetopval *val, double *score) {
    if (op->subject == NULL) return 0;

    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) {
            if (zuiLongLongFromValue(val) && intsetFind((intset *)op->subject->ptr, val->ell)) {
                *score = 1.0;
                return 1;
            }
            return 0;
        } else if (op->encoding == OBJ_ENCODING_HT) {
            zuiSdsFromValue(val);
            if (dictFind((dict *)op->subject->ptr, val->ele) != NULL) {
                *score = 1.0;
                return 1;
            }
            return 0;
        }
        serverPanic("Unknown set encoding");
    } else if (op->type == OBJ_ZSET) {
        zuiSdsFromValue(val);
        if (op->encoding == OBJ_ENCODING_ZIPLIST) {
            return zzlFind((unsigned char *)op->subject->ptr, val->ele, score) != NULL;
        } else if (op->encoding == OBJ_ENCODING_SKIPLIST) {
            zset *zs = (zset *)op->subject->ptr;
            dictEntry *de;
            if ((de = dictFind(zs->dict, val->ele)) != NULL) {
                *score = *(double *)dictGetVal(de);
                return 1;
            }
            return 0;
        }
        serverPanic("Unknown sorted set encoding");
    }
    serverPanic("Unsupported type");
}

static int zuiCompareByCardinality(const void *s1, const void *s2) {
    unsigned long first = zuiLength((zsetopsrc *)s1);
    unsigned long second = zuiLength((zsetopsrc *)s2);
    if (first > second) return 1;
    if (first < second) return -1;
    return 0;
}

static int zuiCompareByRevCardinality(const void *s1, const void *s2) {
    return zuiCompareByCardinality(s2, s1);
}

// ---- The computation ---------------------------------------------------------

static inline void zunionInterAggregate(double *target, double val, int aggregate) {
    if (aggregate == ZSET_AGGREGATE_SUM) {
        *target = *target + val;
        // +inf plus -inf (or a NaN value) counts as 0.
        if (isnan(*target)) *target = 0.0;
    } else if (aggregate == ZSET_AGGREGATE_MIN) {
        *target = val < *target ? val : *target;
    } else if (aggregate == ZSET_AGGREGATE_MAX) {
        *target = val > *target ? val : *target;
    } else {
        serverPanic("Unknown ZUNION/INTER aggregate type");
    }
}

// Adds a member the result does not hold yet.
static void zsetResultInsert(zset *dstzset, sds ele, double score, size_t *maxelelen, size_t *totelelen) {
    zskiplistNode *znode = zslInsert(dstzset->zsl, score, ele);
    dictAdd(dstzset->dict, ele, &znode->score);
    if (sdslen(ele) > *maxelelen) *maxelelen = sdslen(ele);
    *totelelen += sdslen(ele);
}

// Per-member lookups in the other inputs.
static void zdiffAlgorithm1(zsetopsrc *src, long setnum, zset *dstzset, size_t *maxelelen,
                            size_t *totelelen) {
    // The largest inputs first: a member is more likely found early there.
    if (setnum > 1) qsort(src + 1, setnum - 1, sizeof(zsetopsrc), zuiCompareByRevCardinality);

    zsetopval zval;
    memset(&zval, 0, sizeof(zval));
    zuiInitIterator(&src[0]);
    while (zuiNext(&src[0], &zval)) {
        double value;
        int exists = 0;
        for (long j = 1; j < setnum; j++) {
            // The very same object as the first input holds every member.
            if (src[j].subject == src[0].subject || zuiFind(&src[j], &zval, &value)) {
                exists = 1;
                break;
            }
        }
        if (!exists) zsetResultInsert(dstzset, zuiNewSdsFromValue(&zval), zval.score, maxelelen, totelelen);
    }
    zuiClearIterator(&src[0]);
    if (zval.flags & OPVAL_DIRTY_SDS) sdsfree(zval.ele);
}

// Everything of the first input, then removal of what the others hold.
static void zdiffAlgorithm2(zsetopsrc *src, long setnum, zset *dstzset, size_t *maxelelen,
                            size_t *totelelen) {
    long cardinality = 0;
    zsetopval zval;
    memset(&zval, 0, sizeof(zval));

    for (long j = 0; j < setnum; j++) {
        if (zuiLength(&src[j]) == 0) continue;

        zuiInitIterator(&src[j]);
        while (zuiNext(&src[j], &zval)) {
            if (j == 0) {
                sds ele = zuiNewSdsFromValue(&zval);
                zskiplistNode *znode = zslInsert(dstzset->zsl, zval.score, ele);
                dictAdd(dstzset->dict, ele, &znode->score);
                cardinality++;
            } else {
                dictEntry *de = dictUnlink(dstzset->dict, zuiSdsFromValue(&zval));
                if (de != NULL) {
                    // The entry frees nothing; the node takes the member along.
                    sds ele = (sds)dictGetKey(de);
                    double score = *(double *)dictGetVal(de);
                    dictFreeUnlinkedEntry(dstzset->dict, de);
                    int retval = zslDelete(dstzset->zsl, score, ele, NULL);
                    serverAssert(retval);
                    cardinality--;
                }
            }
            if (cardinality == 0) break;
        }
        zuiClearIterator(&src[j]);
        if (cardinality == 0) break;
    }
    if (zval.flags & OPVAL_DIRTY_SDS) sdsfree(zval.ele);

    if (htNeedsResize(dstzset->dict)) dictResize(dstzset->dict);

    // The member lengths decide the result's encoding.
    dictIterator *di = dictGetIterator(dstzset->dict);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sds ele = (sds)dictGetKey(de);
        if (sdslen(ele) > *maxelelen) *maxelelen = sdslen(ele);
        *totelelen += sdslen(ele);
    }
    dictReleaseIterator(di);
}

// 1 or 2: the cheaper of the two difference algorithms by estimated work.
static int zsetChooseDiffAlgorithm(zsetopsrc *src, long setnum) {
    unsigned long long algo_one_work = 0, algo_two_work = 0;

    for (long j = 0; j < setnum; j++) {
        // The first input listed again makes the result empty; either
        // algorithm finds that at once.
        if (j > 0 && src[0].subject == src[j].subject) return 0;
        algo_one_work += zuiLength(&src[0]);
        algo_two_work += zuiLength(&src[j]);
    }
    // Algorithm 1 stops early and has the better constant.
    algo_one_work /= 2;
    return (algo_one_work <= algo_two_work) ? 1 : 2;
}

static void zdiff(zsetopsrc *src, long setnum, zset *dstzset, size_t *maxelelen, size_t *totelelen) {
    if (zuiLength(&src[0]) > 0) {
        int diff_algo = zsetChooseDiffAlgorithm(src, setnum);
        if (diff_algo == 1) {
            zdiffAlgorithm1(src, setnum, dstzset, maxelelen, totelelen);
        } else if (diff_algo == 2) {
            zdiffAlgorithm2(src, setnum, dstzset, maxelelen, totelelen);
        } else if (diff_algo != 0) {
            serverPanic("Unknown algorithm");
        }
    }
}

static void zunionInterDiffGenericCommand(client *c, robj *dstkey, int numkeysIndex, int op) {
    int i, j;
    long setnum;
    int aggregate = ZSET_AGGREGATE_SUM;
    zsetopsrc *src;
    zsetopval zval;
    sds tmp;
    size_t maxelelen = 0, totelelen = 0;
    robj *dstobj;
    zset *dstzset;
    int withscores = 0;

    if (getLongFromObjectOrReply(c, c->argv[numkeysIndex], &setnum, NULL) != C_OK) return;

    if (setnum < 1) {
        addReplyErrorFormat(c, "at least 1 input key is needed for %s", c->cmd->name);
        return;
    }

    // The keys must fit the arguments.
    if (setnum > (c->argc - (numkeysIndex + 1))) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    src = (zsetopsrc *)zcalloc(sizeof(zsetopsrc) * setnum);
    for (i = 0, j = numkeysIndex + 1; i < setnum; i++, j++) {
        robj *obj = dstkey ? lookupKeyWrite(c->db, c->argv[j]) : lookupKeyRead(c->db, c->argv[j]);
        if (obj != NULL) {
            if (obj->type != OBJ_ZSET && obj->type != OBJ_SET) {
                zfree(src);
                addReplyErrorObject(c, shared.wrongtypeerr);
                return;
            }
            src[i].subject = obj;
            src[i].type = obj->type;
            src[i].encoding = obj->encoding;
        } else {
            src[i].subject = NULL;
        }
        src[i].weight = 1.0;
    }

    // Options: WEIGHTS takes one value per input, so the words are read here
    // rather than through the option table.
    if (j < c->argc) {
        int remaining = c->argc - j;

        while (remaining) {
            const char *word = (const char *)c->argv[j]->ptr;
            if (op != SET_OP_DIFF && remaining >= (setnum + 1) && !strcasecmp(word, "weights")) {
                j++;
                remaining--;
                for (i = 0; i < setnum; i++, j++, remaining--) {
                    if (getDoubleFromObjectOrReply(c, c->argv[j], &src[i].weight,
                                                   "weight value is not a float") != C_OK) {
                        zfree(src);
                        return;
                    }
                }
            } else if (op != SET_OP_DIFF && remaining >= 2 && !strcasecmp(word, "aggregate")) {
                j++;
                remaining--;
                const char *agg = (const char *)c->argv[j]->ptr;
                if (!strcasecmp(agg, "sum")) {
                    aggregate = ZSET_AGGREGATE_SUM;
                } else if (!strcasecmp(agg, "min")) {
                    aggregate = ZSET_AGGREGATE_MIN;
                } else if (!strcasecmp(agg, "max")) {
                    aggregate = ZSET_AGGREGATE_MAX;
                } else {
                    zfree(src);
                    addReplyErrorObject(c, shared.syntaxerr);
                    return;
                }
                j++;
                remaining--;
            } else if (remaining >= 1 && !dstkey && !strcasecmp(word, "withscores")) {
                j++;
                remaining--;
                withscores = 1;
            } else {
                zfree(src);
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
        }
    }

    // Union and intersection work from the smallest input; the difference
    // keeps the first key as its base.
    if (op != SET_OP_DIFF) qsort(src, setnum, sizeof(zsetopsrc), zuiCompareByCardinality);

    dstobj = createZsetObject();
    dstzset = (zset *)dstobj->ptr;
    memset(&zval, 0, sizeof(zval));

    if (op == SET_OP_INTER) {
        // Nothing to do when the smallest input is empty.
        if (zuiLength(&src[0]) > 0) {
            zuiInitIterator(&src[0]);
            while (zuiNext(&src[0], &zval)) {
                double score, value;

                score = src[0].weight * zval.score;
                if (isnan(score)) score = 0;

                for (j = 1; j < setnum; j++) {
                    // An input listed twice is the object being iterated.
                    if (src[j].subject == src[0].subject) {
                        value = zval.score * src[j].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    } else if (zuiFind(&src[j], &zval, &value)) {
                        value *= src[j].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    } else {
                        break;
                    }
                }

                // In every input: keep it.
                if (j == setnum) {
                    tmp = zuiNewSdsFromValue(&zval);
                    zsetResultInsert(dstzset, tmp, score, &maxelelen, &totelelen);
                }
            }
            zuiClearIterator(&src[0]);
        }
    } else if (op == SET_OP_UNION) {
        dict *accumulator = dictCreate(&zsetAccumulatorDictType, NULL);
        dictIterator *di;
        dictEntry *de, *existing;
        double score;

        // No rehash while accumulating: size for the largest input.
        if (setnum) dictExpand(accumulator, zuiLength(&src[setnum - 1]));

        for (i = 0; i < setnum; i++) {
            if (zuiLength(&src[i]) == 0) continue;

            zuiInitIterator(&src[i]);
            while (zuiNext(&src[i], &zval)) {
                score = src[i].weight * zval.score;
                if (isnan(score)) score = 0;

                de = dictAddRaw(accumulator, zuiSdsFromValue(&zval), &existing);
                if (!existing) {
                    // New: the key becomes a member the accumulator owns.
                    tmp = zuiNewSdsFromValue(&zval);
                    if (sdslen(tmp) > maxelelen) maxelelen = sdslen(tmp);
                    totelelen += sdslen(tmp);
                    de->key = tmp;
                    dictSetDoubleVal(de, score);
                } else {
                    zunionInterAggregate(&existing->v.d, score, aggregate);
                }
            }
            zuiClearIterator(&src[i]);
        }

        // Move the members into the result.
        di = dictGetIterator(accumulator);
        dictExpand(dstzset->dict, dictSize(accumulator));
        while ((de = dictNext(di)) != NULL) {
            sds ele = (sds)dictGetKey(de);
            score = dictGetDoubleVal(de);
            zskiplistNode *znode = zslInsert(dstzset->zsl, score, ele);
            dictAdd(dstzset->dict, ele, &znode->score);
        }
        dictReleaseIterator(di);
        dictRelease(accumulator);
    } else if (op == SET_OP_DIFF) {
        zdiff(src, setnum, dstzset, &maxelelen, &totelelen);
    } else {
        serverPanic("Unknown operator");
    }
    if (zval.flags & OPVAL_DIRTY_SDS) sdsfree(zval.ele);

    if (dstkey) {
        if (dstzset->zsl->length) {
            zsetConvertToZiplistIfNeeded(dstobj, maxelelen, totelelen);
            setKey(c, c->db, dstkey, dstobj);
            addReplyLongLong(c, (long long)zsetLength(dstobj));
            notifyKeyspaceEvent(NOTIFY_ZSET,
                                (op == SET_OP_UNION) ? "zunionstore"
                                                     : (op == SET_OP_INTER ? "zinterstore" : "zdiffstore"),
                                dstkey, c->db->id);
            server.dirty++;
        } else {
            addReply(c, shared.czero);
            if (dbDelete(c->db, dstkey)) {
                signalModifiedKey(c, c->db, dstkey);
                notifyKeyspaceEvent(NOTIFY_GENERIC, "del", dstkey, c->db->id);
                server.dirty++;
            }
        }
    } else {
        unsigned long length = dstzset->zsl->length;
        zskiplist *zsl = dstzset->zsl;
        zskiplistNode *zn = zsl->header->level[0].forward;
        // KWP2 flattens member and score; KWP3 nests each pair.
        if (withscores && c->kwp == 2)
            addReplyArrayLen(c, (long)length * 2);
        else
            addReplyArrayLen(c, (long)length);

        while (zn != NULL) {
            if (withscores && c->kwp > 2) addReplyArrayLen(c, 2);
            addReplyBulkCBuffer(c, zn->ele, sdslen(zn->ele));
            if (withscores) addReplyDouble(c, zn->score);
            zn = zn->level[0].forward;
        }
    }
    decrRefCount(dstobj);
    zfree(src);
}

void zunionstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_UNION); }

void zinterstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_INTER); }

void zdiffstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_DIFF); }

void zunionCommand(client *c) { zunionInterDiffGenericCommand(c, NULL, 1, SET_OP_UNION); }

void zinterCommand(client *c) { zunionInterDiffGenericCommand(c, NULL, 1, SET_OP_INTER); }

void zdiffCommand(client *c) { zunionInterDiffGenericCommand(c, NULL, 1, SET_OP_DIFF); }
