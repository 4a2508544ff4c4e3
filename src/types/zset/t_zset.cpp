// The sorted-set type layer: the encoding-independent operations over a
// sorted-set object (length, conversion both ways, score and rank lookups,
// the one add-or-update routine, deletion, deep copy, payload validation and
// random picks).

#include <math.h>
#include <string.h>

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/net/reply.h"
#include "server/objects/dicttypes.h"
#include "server/process/server.h"
#include "types/zset/t_zset.h"

// Hides two layouts behind one set of calls: a ziplist of alternating member and score entries in
// sorted order, or a dict paired with a skiplist. In the second form the node owns the member, the
// dict uses the same string as its key, and the dict value points at the score inside the node.
// Lookups by member go through the dict, ordered work through the skiplist, and each change must
// keep both in step. Additions switch a ziplist to the second form when it would outgrow the
// configured limits.
unsigned long zsetLength(const robj *zobj) {
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) return zzlLength((unsigned char *)zobj->ptr);
    if (zobj->encoding == OBJ_ENCODING_SKIPLIST) return ((const zset *)zobj->ptr)->zsl->length;
    serverPanic("Unknown sorted set encoding");
}

// Replaces the payload inside the same object, so references to the object stay good while
// pointers into the old payload do not. Asking for the current encoding does nothing.
void zsetConvert(robj *zobj, int encoding) {
    if (zobj->encoding == encoding) return;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;

        if (encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown target encoding");

        zset *zs = (zset *)zmalloc(sizeof(*zs));
        zs->dict = dictCreate(&zsetMemberDictType, NULL);
        zs->zsl = zslCreate();

        eptr = ziplistIndex(zl, 0);
        if (eptr != NULL) {
            sptr = ziplistNext(zl, eptr);
            serverAssert(sptr != NULL);
        } else {
            sptr = NULL;
        }
        while (eptr != NULL) {
            double score = zzlGetScore(sptr);
            sds ele = zzlGetObject(eptr);
            // The node takes over the new string, and the dict borrows it as key along with the
            // address of the node's score. The assertion on the next line fires if the ziplist
            // held the same member twice.
            zskiplistNode *node = zslInsert(zs->zsl, score, ele);
            serverAssert(dictAdd(zs->dict, ele, &node->score) == DICT_OK);
            zzlNext(zl, &eptr, &sptr);
        }

        zfree(zobj->ptr);
        zobj->ptr = zs;
        zobj->encoding = OBJ_ENCODING_SKIPLIST;
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        unsigned char *zl = ziplistNew();

        if (encoding != OBJ_ENCODING_ZIPLIST) serverPanic("Unknown target encoding");

        // The dict frees nothing: the members live on in the nodes.
        zset *zs = (zset *)zobj->ptr;
        dictRelease(zs->dict);
        zskiplistNode *node = zs->zsl->header->level[0].forward;
        // The first node has been read from the header by now; from here the nodes are reachable
        // through their level 0 links alone.
        zfree(zs->zsl->header);
        zfree(zs->zsl);

        while (node) {
            // Nodes come in ascending order, so no position has to be searched for. The pair must
            // be written before zslFreeNode releases the member.
            zl = zzlInsertAt(zl, NULL, node->ele, node->score);
            zskiplistNode *next = node->level[0].forward;
            zslFreeNode(node);
            node = next;
        }

        zfree(zs);
        zobj->ptr = zl;
        zobj->encoding = OBJ_ENCODING_ZIPLIST;
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

// Goes back to the compact form if the count, the longest member and the total size all fit;
// values equal to a configured limit still qualify. The caller supplies the two lengths, which are
// not checked against the members.
void zsetConvertToZiplistIfNeeded(robj *zobj, size_t maxelelen, size_t totelelen) {
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) return;
    zset *zs = (zset *)zobj->ptr;

    if (zs->zsl->length <= server.zset_max_ziplist_entries && maxelelen <= server.zset_max_ziplist_value &&
        ziplistSafeToAdd(NULL, totelelen)) {
        zsetConvert(zobj, OBJ_ENCODING_ZIPLIST);
    }
}

// C_ERR covers a missing set, a missing member argument and an absent member alike, so *score is
// meaningful only after C_OK. With a skiplist the dict answers without walking the list.
int zsetScore(robj *zobj, sds member, double *score) {
    if (!zobj || !member) return C_ERR;

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        if (zzlFind((unsigned char *)zobj->ptr, member, score) == NULL) return C_ERR;
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        dictEntry *de = dictFind(zs->dict, member);
        if (de == NULL) return C_ERR;
        *score = *(double *)dictGetVal(de);
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    return C_OK;
}

// Returns 0 only when the score is or becomes NaN, and 1 otherwise, even if a condition prevented
// the change; *out_flags tells these cases apart. An existing member given its current score sets
// no flag. *newscore is written when the score is accepted, not on a NOP or NaN. GT and LT are
// tested against an existing score, so they do not stop a new member from being added.
int zsetAdd(robj *zobj, double score, sds ele, int in_flags, int *out_flags, double *newscore) {
    int incr = (in_flags & ZADD_IN_INCR) != 0;
    int nx = (in_flags & ZADD_IN_NX) != 0;
    int xx = (in_flags & ZADD_IN_XX) != 0;
    int gt = (in_flags & ZADD_IN_GT) != 0;
    int lt = (in_flags & ZADD_IN_LT) != 0;
    *out_flags = 0;
    double curscore;

    if (isnan(score)) {
        *out_flags = ZADD_OUT_NAN;
        return 0;
    }

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *eptr;

        if ((eptr = zzlFind((unsigned char *)zobj->ptr, ele, &curscore)) != NULL) {
            if (nx) {
                *out_flags |= ZADD_OUT_NOP;
                return 1;
            }
            if (incr) {
                // The increment can produce NaN from two valid numbers, such as +inf plus -inf, so
                // the sum is tested again before anything is changed.
                score += curscore;
                if (isnan(score)) {
                    *out_flags |= ZADD_OUT_NAN;
                    return 0;
                }
            }
            // In increment mode these conditions judge the sum, not the increment: adding 3 to 5
            // under LT compares 8 with 5 and changes nothing.
            if ((lt && score >= curscore) || (gt && score <= curscore)) {
                *out_flags |= ZADD_OUT_NOP;
                return 1;
            }
            if (newscore) *newscore = score;

            // Moving by delete and re-insert keeps the order.
            if (score != curscore) {
                // Both calls return the ziplist to use from now on, so each result is stored
                // before the next step. eptr must not be used after the deletion.
                zobj->ptr = zzlDelete((unsigned char *)zobj->ptr, eptr);
                zobj->ptr = zzlInsert((unsigned char *)zobj->ptr, ele, score);
                *out_flags |= ZADD_OUT_UPDATED;
            }
            return 1;
        } else if (!xx) {
            // Convert first when this member would break a compact limit.
            if (zzlLength((unsigned char *)zobj->ptr) + 1 > server.zset_max_ziplist_entries ||
                sdslen(ele) > server.zset_max_ziplist_value ||
                !ziplistSafeToAdd((unsigned char *)zobj->ptr, sdslen(ele))) {
                zsetConvert(zobj, OBJ_ENCODING_SKIPLIST);
            } else {
                zobj->ptr = zzlInsert((unsigned char *)zobj->ptr, ele, score);
                if (newscore) *newscore = score;
                *out_flags |= ZADD_OUT_ADDED;
                return 1;
            }
        } else {
            *out_flags |= ZADD_OUT_NOP;
            return 1;
        }
    }

    // The compact branch falls through here after a conversion.
    if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        zskiplistNode *znode;
        dictEntry *de = dictFind(zs->dict, ele);

        if (de != NULL) {
            if (nx) {
                *out_flags |= ZADD_OUT_NOP;
                return 1;
            }
            curscore = *(double *)dictGetVal(de);
            if (incr) {
                score += curscore;
                if (isnan(score)) {
                    *out_flags |= ZADD_OUT_NAN;
                    return 0;
                }
            }
            if ((lt && score >= curscore) || (gt && score <= curscore)) {
                *out_flags |= ZADD_OUT_NOP;
                return 1;
            }
            if (newscore) *newscore = score;

            if (score != curscore) {
                // Even when the node is replaced the member string is kept, so the dict key stays
                // valid and just the value pointer needs refreshing.
                znode = zslUpdateScore(zs->zsl, curscore, ele, score);
                // The node may be new: the dict value follows it.
                de->v.val = &znode->score;
                *out_flags |= ZADD_OUT_UPDATED;
            }
            return 1;
        } else if (!xx) {
            // The caller keeps its own string. This copy belongs to the node and doubles as the
            // dict key, so both must receive the same pointer.
            ele = sdsdup(ele);
            znode = zslInsert(zs->zsl, score, ele);
            serverAssert(dictAdd(zs->dict, ele, &znode->score) == DICT_OK);
            *out_flags |= ZADD_OUT_ADDED;
            if (newscore) *newscore = score;
            return 1;
        } else {
            *out_flags |= ZADD_OUT_NOP;
            return 1;
        }
    }
    serverPanic("Unknown sorted set encoding");
}

// Returns 1 if the member was removed and 0 if it was absent. The object stays in place even when
// its last member goes, so an emptied set is left to the caller.
int zsetDel(robj *zobj, sds ele) {
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *eptr;
        if ((eptr = zzlFind((unsigned char *)zobj->ptr, ele, NULL)) != NULL) {
            zobj->ptr = zzlDelete((unsigned char *)zobj->ptr, eptr);
            return 1;
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        // Unlinking takes the entry out but keeps it readable, so one lookup yields both the
        // removal and the score that the skiplist search needs.
        dictEntry *de = dictUnlink(zs->dict, ele);
        if (de != NULL) {
            // The entry frees nothing; the member goes with the node below.
            double score = *(double *)dictGetVal(de);
            dictFreeUnlinkedEntry(zs->dict, de);
            // This frees the node and with it the score the entry pointed at, which is why the
            // score was copied out first. A miss would mean that the dict and the skiplist
            // disagree.
            int retval = zslDelete(zs->zsl, score, ele, NULL);
            serverAssert(retval);
            if (htNeedsResize(zs->dict)) dictResize(zs->dict);
            return 1;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    return 0;
}

// Returns a position counted from 0, or -1 for an absent member. Both branches find a rank from 1
// and then convert it: rank 2 of 5 gives 1 going forward and 5 - 2 = 3 in reverse.
long zsetRank(robj *zobj, sds ele, int reverse) {
    unsigned long llen = zsetLength(zobj);
    // A set without members (never stored) holds no member to rank.
    if (llen == 0) return -1;

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;
        unsigned long rank;

        eptr = ziplistIndex(zl, 0);
        serverAssert(eptr != NULL);
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);

        rank = 1;
        while (eptr != NULL) {
            // Compares members one by one from the lowest, so the cost grows with the position.
            // The loop steps by whole pairs, so a score equal to the text cannot match.
            if (ziplistCompare(eptr, (unsigned char *)ele, (unsigned int)sdslen(ele))) break;
            rank++;
            zzlNext(zl, &eptr, &sptr);
        }

        if (eptr != NULL) return reverse ? (long)(llen - rank) : (long)(rank - 1);
        return -1;
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        dictEntry *de = dictFind(zs->dict, ele);
        if (de == NULL) return -1;
        double score = *(double *)dictGetVal(de);
        unsigned long rank = zslGetRank(zs->zsl, score, ele);
        // The member is in the dict, so it is in the skiplist.
        serverAssert(rank != 0);
        return reverse ? (long)(llen - rank) : (long)(rank - 1);
    }
    serverPanic("Unknown sorted set encoding");
}

robj *zsetDup(robj *o) {
    robj *zobj;
    serverAssert(o->type == OBJ_ZSET);

    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        // A ziplist is one contiguous block without outside pointers, so copying its bytes gives a
        // complete, independent set.
        size_t sz = ziplistBlobLen(zl);
        unsigned char *new_zl = (unsigned char *)zmalloc(sz);
        memcpy(new_zl, zl, sz);
        zobj = createObject(OBJ_ZSET, new_zl);
        zobj->encoding = OBJ_ENCODING_ZIPLIST;
    } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        zobj = createZsetObject();
        zset *zs = (zset *)o->ptr;
        zset *new_zs = (zset *)zobj->ptr;
        // Sizing the table for the final count avoids growing and rehashing it during the copy.
        dictExpand(new_zs->dict, dictSize(zs->dict));
        // Inserting from the highest down makes every insertion stop at the
        // header.
        for (zskiplistNode *ln = zs->zsl->tail; ln != NULL; ln = ln->backward) {
            // The new node needs a string of its own, since each set frees its members separately.
            // The dict below borrows this copy, not the source's.
            sds ele = sdsdup(ln->ele);
            zskiplistNode *znode = zslInsert(new_zs->zsl, ln->score, ele);
            dictAdd(new_zs->dict, ele, &znode->score);
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    return zobj;
}

// State of the deep validation walk.
struct zsetValidation {
    long count;       // entries seen
    dict *fields;     // members seen (decimal text for integer entries)
    sds member;       // the current pair's member (owned by fields)
    sds prev_member;  // the previous pair's member, NULL before the first pair
    // Score of the previous pair, meaningful only once prev_member is set.
    double prev_score;
};

// A score entry reads as a number: an integer entry, or a text that is a
// whole double and not NaN (the writer stores d2string texts, which always
// are). The readers parse it with strtod, and a NaN cannot be ordered: the
// first conversion to a skiplist would assert on it. *score is the value the
// readers see.
static int zsetZiplistScoreValid(unsigned char *p, double *score) {
    unsigned char *str;
    unsigned int slen;
    long long vll;
    if (!ziplistGet(p, &str, &slen, &vll)) return 0;
    if (str == NULL) {
        *score = (double)vll;
        return 1;
    }
    char buf[MAX_D2STRING_CHARS];
    // The entry's text has no terminating NUL, so it is copied to a buffer that must keep one byte
    // free for it. A longer text is refused.
    if (slen >= sizeof(buf)) return 0;
    memcpy(buf, str, slen);
    buf[slen] = '\0';
    return string2d(buf, slen, score);
}

// Called for each entry in turn; returning 0 rejects the ziplist. The parity of count tells
// members from scores, so count must rise once per accepted entry.
static int zsetZiplistEntryValidation(unsigned char *p, void *userdata) {
    zsetValidation *data = (zsetValidation *)userdata;

    if (((data->count) & 1) == 0) {
        // Even positions are members: they must be distinct.
        unsigned char *str;
        unsigned int slen;
        long long vll;
        if (!ziplistGet(p, &str, &slen, &vll)) return 0;
        // Integer entries become decimal text, so a member stored as the integer 12 and another
        // stored as the text "12" are caught as duplicates.
        sds field = str ? sdsnewlen(str, slen) : sdsfromlonglong(vll);
        if (dictAdd(data->fields, field, NULL) != DICT_OK) {
            // A rejected key was not taken over by the dict, so it is freed here; accepted ones
            // live until the dict is released.
            sdsfree(field);
            return 0;
        }
        data->member = field;
    } else {
        double score;
        if (!zsetZiplistScoreValid(p, &score)) return 0;
        // Pairs stand in the order the insertion keeps: by score, equal
        // scores by member bytes (zzlCompareElements, which renders integer
        // entries in decimal as the members here are).
        if (data->prev_member != NULL &&
            (score < data->prev_score ||
             (score == data->prev_score && sdscmp(data->prev_member, data->member) >= 0)))
            return 0;
        // The pair passed the order test: (1, a) then (1, b) gets here, the reverse does not.
        // Keeping the bare pointer is enough because fields holds the string for the whole walk.
        data->prev_member = data->member;
        data->prev_score = score;
    }
    (data->count)++;
    return 1;
}

// The shallow check looks at the ziplist structure alone. The deep one also runs the entry
// callback, at the cost of a temporary dict holding a copy of every member.
int zsetZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep) {
    if (!deep) return ziplistValidateIntegrity(zl, size, 0, NULL, NULL);

    zsetValidation data = {0, dictCreate(&hashFieldDictType, NULL), NULL, NULL, 0};
    int ret = ziplistValidateIntegrity(zl, size, 1, zsetZiplistEntryValidation, &data);

    // Every member needs its score.
    if (data.count & 1) ret = 0;

    dictRelease(data.fields);
    return ret;
}

// The set must not be empty. count is the number of pairs in the ziplist and is not used for a
// skiplist; score may be NULL if the caller does not want it.
void zsetTypeRandomElement(robj *zsetobj, unsigned long count, ziplistEntry *key, double *score) {
    if (zsetobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zsetobj->ptr;
        dictEntry *de = dictGetFairRandomKey(zs->dict);
        sds s = (sds)dictGetKey(de);
        // The key borrows the member's bytes instead of copying them, so it must be used before
        // the set changes. Readers test sval first, so lval can stay unset here.
        key->sval = (unsigned char *)s;
        key->slen = (unsigned int)sdslen(s);
        if (score) *score = *(double *)dictGetVal(de);
    } else if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistEntry val;
        ziplistRandomPair((unsigned char *)zsetobj->ptr, count, key, &val);
        if (score) {
            // A NULL sval means the score was stored as an integer and sits in lval; otherwise the
            // text, which carries its length, has to be parsed.
            if (val.sval) {
                *score = zzlStrtod(val.sval, val.slen);
            } else {
                *score = (double)val.lval;
            }
        }
    } else {
        serverPanic("Unknown zset encoding");
    }
}

// Returns a new string that the caller must free, with integer entries written in decimal. It does
// not depend on the set afterwards, unlike the entry itself.
sds zsetSdsFromZiplistEntry(ziplistEntry *e) {
    return e->sval ? sdsnewlen(e->sval, e->slen) : sdsfromlonglong(e->lval);
}

// Sends text and integer entries alike as bulk replies, so the client cannot tell how the member
// was stored.
void zsetReplyFromZiplistEntry(client *c, ziplistEntry *e) {
    if (e->sval)
        addReplyBulkCBuffer(c, e->sval, e->slen);
    else
        addReplyBulkLongLong(c, e->lval);
}
