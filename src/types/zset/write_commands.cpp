// Sorted-set write commands: ZADD, ZINCRBY, ZREM and the three range
// removals. Every argument is parsed before the keyspace is touched, so a
// command either runs in full or replies an error without any change. They
// are propagated as received.

#include <strings.h>

#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "server/commands/cmdopts.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/dicttypes.h"
#include "server/objects/sharedobjects.h"
#include "types/zset/zset_int.h"

// ZADD's option words: any order, repetitions allowed. The conflicts are
// checked afterwards, each with its own text.
static const cmdOption zaddOptions[] = {
    {"NX", ZADD_IN_NX, 0, 0},     {"XX", ZADD_IN_XX, 0, 0},
    {"GT", ZADD_IN_GT, 0, 0},     {"LT", ZADD_IN_LT, 0, 0},
    {"INCR", ZADD_IN_INCR, 0, 0}, {"CH", ZADD_CH, 0, 0}, // reply counts changed members too (no zsetAdd flag)
};

// Three write paths share one shape: parse, look the key up, check its type, change the set, then
// signal, notify and reply. Adding and incrementing run through one routine that differs only in
// preset flags and in the reply, and the three range removals run through another keyed by a range
// kind. A set that becomes empty is deleted together with its key, so removals test the length
// after changing anything. Error exits taken after something was allocated go through a cleanup
// label, which relies on the counters still being zero when nothing changed.
static void zaddGenericCommand(client *c, int flags) {
    static const char *nanerr = "resulting score is not a number (NaN)";
    robj *key = c->argv[1];
    robj *zobj;
    double score = 0, *scores = NULL;
    int j, elements;
    int added = 0, updated = 0, processed = 0;

    // Options, up to the first score.
    cmdOptions opts;
    // Parsing starts at argv[2], just after the key, and opts.next ends up at the first score. For
    // "ZADD k NX CH 1 a" that is index 4, which leaves 6 - 4 = 2 arguments, one pair.
    cmdOptionsParse(c->argv, c->argc, 2, zaddOptions, sizeof(zaddOptions) / sizeof(zaddOptions[0]), true,
                    &opts);
    int scoreidx = opts.next;
    // The parsed words are added to the preset flags, so ZINCRBY keeps its INCR. CH is masked out
    // because flags goes to zsetAdd unchanged.
    flags |= (int)(opts.flags & ~(uint64_t)ZADD_CH);
    int ch = (opts.flags & ZADD_CH) != 0;
    int incr = (flags & ZADD_IN_INCR) != 0;
    int nx = (flags & ZADD_IN_NX) != 0;
    int xx = (flags & ZADD_IN_XX) != 0;
    int gt = (flags & ZADD_IN_GT) != 0;
    int lt = (flags & ZADD_IN_LT) != 0;

    // The rest are score-member pairs.
    elements = c->argc - scoreidx;
    // Zero needs its own test: 0 % 2 is 0, so options with no pair after them would pass the
    // parity check.
    if (elements % 2 || !elements) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    elements /= 2;

    if (nx && xx) {
        addReplyError(c, "XX and NX options at the same time are not compatible");
        return;
    }
    // NX, GT and LT exclude one another pairwise, while XX may be combined with either GT or LT.
    if ((gt && nx) || (lt && nx) || (gt && lt)) {
        addReplyError(c, "GT, LT, and/or NX options at the same time are not compatible");
        return;
    }
    if (incr && elements > 1) {
        addReplyError(c, "INCR option supports a single increment-element pair");
        return;
    }

    // Every score first, so that a bad one changes nothing.
    scores = (double *)zmalloc(sizeof(double) * elements);
    for (j = 0; j < elements; j++) {
        if (getDoubleFromObjectOrReply(c, c->argv[scoreidx + j * 2], &scores[j], NULL) != C_OK) goto cleanup;
    }

    zobj = lookupKeyWrite(c->db, key);
    if (checkType(c, zobj, OBJ_ZSET)) goto cleanup;
    if (zobj == NULL) {
        // The reply code sees processed and added still at 0, so the answer is null with INCR and
        // 0 otherwise.
        if (xx) goto reply_to_client; // nothing to update: create nothing
        // Only the first member's length is weighed here. With a limit of 64, a first member of 64
        // bytes starts compact and one of 65 bytes starts as a skiplist.
        if (server.zset_max_ziplist_entries == 0 ||
            server.zset_max_ziplist_value < sdslen((sds)c->argv[scoreidx + 1]->ptr)) {
            zobj = createZsetObject();
        } else {
            zobj = createZsetZiplistObject();
        }
        dbAdd(c->db, key, zobj);
    }

    for (j = 0; j < elements; j++) {
        double newscore = 0;
        score = scores[j];
        int retflags = 0;

        sds ele = (sds)c->argv[scoreidx + 1 + j * 2]->ptr;
        int retval = zsetAdd(zobj, score, ele, flags, &retflags, &newscore);
        if (retval == 0) {
            addReplyError(c, nanerr);
            goto cleanup;
        }
        if (retflags & ZADD_OUT_ADDED) added++;
        if (retflags & ZADD_OUT_UPDATED) updated++;
        // A pair that leaves the score unchanged still counts as processed, so an increment by 0
        // replies the score; only a pair refused by NX, XX, GT or LT leads to the null reply.
        if (!(retflags & ZADD_OUT_NOP)) processed++;
        // Keeps the resulting score for the INCR reply, where exactly one pair was handled.
        score = newscore;
    }
    server.dirty += (added + updated);

reply_to_client:
    if (incr) {
        if (processed)
            addReplyDouble(c, score);
        else
            addReplyNull(c);
    } else {
        // With one new member and two changed scores the reply is 1, or 3 under CH.
        addReplyLongLong(c, ch ? added + updated : added);
    }

// Reached by every exit after scores was allocated. A failed parse or type check arrives with both
// counters at 0, so nothing is signalled.
cleanup:
    zfree(scores);
    if (added || updated) {
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_ZSET, incr ? "zincr" : "zadd", key, c->db->id);
    }
}

void zaddCommand(client *c) { zaddGenericCommand(c, ZADD_IN_NONE); }

// The arguments are key, increment, member, the same order as a ZADD pair, so the shared parser
// reads them as they are. The reply is the new score.
void zincrbyCommand(client *c) { zaddGenericCommand(c, ZADD_IN_INCR); }

void zremCommand(client *c) {
    robj *key = c->argv[1];
    robj *zobj;
    int deleted = 0, keyremoved = 0, j;

    if ((zobj = lookupKeyWriteOrReply(c, key, shared.czero)) == NULL || checkType(c, zobj, OBJ_ZSET)) return;

    // A member named twice counts once, because the second zsetDel finds it absent.
    for (j = 2; j < c->argc; j++) {
        if (zsetDel(zobj, (sds)c->argv[j]->ptr)) deleted++;
        // Checked after each removal: once the last member is gone the key is deleted and the loop
        // must stop, since zobj may no longer be used.
        if (zsetLength(zobj) == 0) {
            dbDelete(c->db, key);
            keyremoved = 1;
            break;
        }
    }

    if (deleted) {
        notifyKeyspaceEvent(NOTIFY_ZSET, "zrem", key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        signalModifiedKey(c, c->db, key);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// The removal shared by ZREMRANGEBYRANK, ZREMRANGEBYSCORE and ZREMRANGEBYLEX.
static void zremrangeGenericCommand(client *c, int rangetype) {
    robj *key = c->argv[1];
    robj *zobj;
    int keyremoved = 0;
    unsigned long deleted = 0;
    // Each range variable is filled only for its own kind, so range, lexrange, start and end may
    // be read only under the matching rangetype.
    zrangespec range;
    zlexrangespec lexrange;
    long start, end, llen;
    const char *notify_type = NULL;

    // Parse the range first.
    switch (rangetype) {
        case ZRANGE_RANK:
            notify_type = "zremrangebyrank";
            if ((getLongFromObjectOrReply(c, c->argv[2], &start, NULL) != C_OK) ||
                (getLongFromObjectOrReply(c, c->argv[3], &end, NULL) != C_OK))
                return;
            break;
        case ZRANGE_SCORE:
            notify_type = "zremrangebyscore";
            if (zslParseRange(c->argv[2], c->argv[3], &range) != C_OK) {
                addReplyError(c, "min or max is not a float");
                return;
            }
            break;
        case ZRANGE_LEX:
            notify_type = "zremrangebylex";
            // Returning directly is right here because a failed parse leaves no bound allocated.
            // From here on, every exit must pass through cleanup to free lexrange.
            if (zslParseLexRange(c->argv[2], c->argv[3], &lexrange) != C_OK) {
                addReplyError(c, "min or max not valid string range item");
                return;
            }
            break;
        default: serverPanic("unknown rangetype %d", rangetype);
    }

    if ((zobj = lookupKeyWriteOrReply(c, key, shared.czero)) == NULL || checkType(c, zobj, OBJ_ZSET))
        goto cleanup;

    if (rangetype == ZRANGE_RANK) {
        // Negative ranks count from the end; clamp, and stop on an empty range.
        llen = (long)zsetLength(zobj);
        // With 5 members, -2 and -1 become 3 and 4. A start of -10 becomes -5 and is raised to 0,
        // but an end of -10 stays at -5, so start > end reports the range as empty.
        if (start < 0) start = llen + start;
        if (end < 0) end = llen + end;
        if (start < 0) start = 0;
        if (start > end || start >= llen) {
            addReply(c, shared.czero);
            goto cleanup;
        }
        if (end >= llen) end = llen - 1;
    }

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        switch (rangetype) {
            case ZRANGE_RANK:
                // start and end are 0-based by now, while the delete calls take 1-based inclusive
                // ranks, hence the + 1 on both.
                zl = zzlDeleteRangeByRank(zl, (unsigned long)start + 1, (unsigned long)end + 1, &deleted);
                break;
            case ZRANGE_SCORE: zl = zzlDeleteRangeByScore(zl, &range, &deleted); break;
            case ZRANGE_LEX: zl = zzlDeleteRangeByLex(zl, &lexrange, &deleted); break;
        }
        // The deletion may have moved the blob, so the new pointer must be stored before dbDelete
        // or anyone else reaches the payload through zobj.
        zobj->ptr = zl;
        if (zzlLength(zl) == 0) {
            dbDelete(c->db, key);
            keyremoved = 1;
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        switch (rangetype) {
            case ZRANGE_RANK:
                deleted =
                    zslDeleteRangeByRank(zs->zsl, (unsigned long)start + 1, (unsigned long)end + 1, zs->dict);
                break;
            case ZRANGE_SCORE: deleted = zslDeleteRangeByScore(zs->zsl, &range, zs->dict); break;
            case ZRANGE_LEX: deleted = zslDeleteRangeByLex(zs->zsl, &lexrange, zs->dict); break;
        }
        // Resizing comes before the empty check because dbDelete ends the use of zs and its dict.
        if (htNeedsResize(zs->dict)) dictResize(zs->dict);
        if (dictSize(zs->dict) == 0) {
            dbDelete(c->db, key);
            keyremoved = 1;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    if (deleted) {
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_ZSET, notify_type, key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    }
    server.dirty += deleted;
    addReplyLongLong(c, (long long)deleted);

cleanup:
    if (rangetype == ZRANGE_LEX) zslFreeLexRange(&lexrange);
}

void zremrangebyrankCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_RANK); }

void zremrangebyscoreCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_SCORE); }

void zremrangebylexCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_LEX); }
