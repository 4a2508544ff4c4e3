// Sorted-set range queries: ZRANGE with BYSCORE/BYLEX/REV/LIMIT/WITHSCORES,
// the fixed-form ZREVRANGE, ZRANGEBYSCORE, ZREVRANGEBYSCORE, ZRANGEBYLEX and
// ZREVRANGEBYLEX, ZRANGESTORE, ZCOUNT and ZLEXCOUNT.
//
// One option parser and three walkers (by rank, score and member) hand each
// selected member to a result handler: the client handler replies, the store
// handler builds a new sorted set.

#include <climits>
#include <string.h>
#include <strings.h>

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "server/commands/cmdopts.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "types/zset/zset_int.h"

// Answers range queries over a sorted set by pushing each chosen member through a small table of
// callbacks. zrangeGenericCommand parses options and bounds, looks up the source and calls one
// walker, which calls begin once, an emit function per member and finalize once. The order
// matters: score emission is enabled before begin, because begin sizes the reply by it, and
// finalize follows begin even for an empty result, because it fills in the reply length or
// releases the set being built. The two count commands use no handler and work out their number
// straight from the two encodings.
typedef struct zrangeResultHandler zrangeResultHandler;

// A positive length is a promise: the walker must then emit exactly that many members, because the
// client handler has already sent the array header.
typedef void (*zrangeResultBeginFunction)(zrangeResultHandler *c, long length);
// result_count is in members, not reply elements; the client handler does any doubling for scores
// itself.
typedef void (*zrangeResultFinalizeFunction)(zrangeResultHandler *c, size_t result_count);
typedef void (*zrangeResultEmitCBufferFunction)(zrangeResultHandler *c, const void *p, size_t len,
                                                double score);
// Separate from the buffer form because a ziplist can hold a member as an integer, which has no
// bytes to point at.
typedef void (*zrangeResultEmitLongLongFunction)(zrangeResultHandler *c, long long ll, double score);

// Where the selected members go. Lives on the stack of one command call.
struct zrangeResultHandler {
    // The store handler needs the client too, for the database, the key notifications and the
    // integer reply.
    struct client *client;
    robj *dstkey;   // store: the destination key; NULL for the client handler
    robj *dstobj;   // store: the set being built
    void *userdata; // client: the deferred-length placeholder, or NULL
    int withscores;
    int emitArrayLength; // KWP3: each member/score pair is a 2-element array
    zrangeResultBeginFunction beginResultEmission;
    zrangeResultFinalizeFunction finalizeResultEmission;
    zrangeResultEmitCBufferFunction emitResultFromCBuffer;
    zrangeResultEmitLongLongFunction emitResultFromLongLong;
};

// ---- Client handler ------------------------------------------------------------

// length > 0 is the exact member count; 0 or -1 defer the length.
static void zrangeResultBeginClient(zrangeResultHandler *handler, long length) {
    if (length > 0) {
        // KWP2 flattens member and score pairs.
        if (handler->withscores && (handler->client->kwp == 2)) length *= 2;
        // Three members with scores announce 6 elements under KWP2, but 3 under KWP3, where each
        // element is itself a pair.
        addReplyArrayLen(handler->client, length);
        // NULL tells the finalizer that the header is already out and there is nothing left to
        // fill in.
        handler->userdata = NULL;
        return;
    }
    // Reserves a place for the header in front of the members; the finalizer must fill it, so a
    // walker may not return between begin and finalize.
    handler->userdata = addReplyDeferredLen(handler->client);
}

static void zrangeResultEmitCBufferToClient(zrangeResultHandler *handler, const void *value,
                                            size_t value_length_in_bytes, double score) {
    // The pair header has to precede the member, and the score follows it, so the three calls
    // cannot be reordered.
    if (handler->emitArrayLength) addReplyArrayLen(handler->client, 2);
    addReplyBulkCBuffer(handler->client, value, value_length_in_bytes);
    if (handler->withscores) addReplyDouble(handler->client, score);
}

static void zrangeResultEmitLongLongToClient(zrangeResultHandler *handler, long long value, double score) {
    if (handler->emitArrayLength) addReplyArrayLen(handler->client, 2);
    // Sent as a bulk string, so a client cannot tell whether the member was held as an integer or
    // as bytes.
    addReplyBulkLongLong(handler->client, value);
    if (handler->withscores) addReplyDouble(handler->client, score);
}

static void zrangeResultFinalizeClient(zrangeResultHandler *handler, size_t result_count) {
    // A deferred length only when the count was unknown at the start.
    if (!handler->userdata) return;
    // The same doubling as in begin, for the path where the count came late: 5 members with scores
    // close a KWP2 array of 10.
    if (handler->withscores && (handler->client->kwp == 2)) result_count *= 2;
    setDeferredArrayLen(handler->client, handler->userdata, (long)result_count);
}

// ---- Store handler -------------------------------------------------------------

static void zrangeResultBeginStore(zrangeResultHandler *handler, long length) {
    // A known large result starts in the skiplist encoding.
    if (length > (long)server.zset_max_ziplist_entries)
        handler->dstobj = createZsetObject();
    else
        handler->dstobj = createZsetZiplistObject();
}

static void zrangeResultEmitCBufferForStore(zrangeResultHandler *handler, const void *value,
                                            size_t value_length_in_bytes, double score) {
    double newscore;
    int retflags = 0;
    // The walker's bytes may lie inside a ziplist, while zsetAdd takes an sds, so a temporary copy
    // is made here and freed here once the add is done.
    sds ele = sdsnewlen(value, value_length_in_bytes);
    int retval = zsetAdd(handler->dstobj, score, ele, ZADD_IN_NONE, &retflags, &newscore);
    sdsfree(ele);
    // Members of the source are distinct and go into a fresh set, so an add that fails means
    // broken state rather than bad user input.
    serverAssert(retval);
}

static void zrangeResultEmitLongLongForStore(zrangeResultHandler *handler, long long value, double score) {
    double newscore;
    int retflags = 0;
    // An integer member becomes its decimal text again, since zsetAdd takes members as strings.
    sds ele = sdsfromlonglong(value);
    int retval = zsetAdd(handler->dstobj, score, ele, ZADD_IN_NONE, &retflags, &newscore);
    sdsfree(ele);
    serverAssert(retval);
}

static void zrangeResultFinalizeStore(zrangeResultHandler *handler, size_t result_count) {
    client *c = handler->client;
    if (result_count) {
        // The walker has finished reading the source by now, so the destination may be the same
        // key: ZRANGESTORE k k 0 1 replaces k only after its members have been copied out.
        setKey(c, c->db, handler->dstkey, handler->dstobj);
        addReplyLongLong(c, (long long)result_count);
        notifyKeyspaceEvent(NOTIFY_ZSET, "zrangestore", handler->dstkey, c->db->id);
        server.dirty++;
    } else {
        // An empty result leaves no empty set behind: the destination is removed and the reply is
        // 0. If the key did not exist, nothing changed, so there is no signal, no event and no
        // rise of dirty.
        addReply(c, shared.czero);
        if (dbDelete(c->db, handler->dstkey)) {
            signalModifiedKey(c, c->db, handler->dstkey);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", handler->dstkey, c->db->id);
            server.dirty++;
        }
    }
    // Gives up the reference obtained when begin created the set. This runs on both paths, which
    // is why begin must have run before this function.
    decrRefCount(handler->dstobj);
}

static void zrangeResultHandlerInit(zrangeResultHandler *handler, client *client, robj *dstkey) {
    // Zeroing matters beyond tidiness: withscores and emitArrayLength start off, and a NULL
    // userdata means no deferred length is pending.
    memset(handler, 0, sizeof(*handler));
    handler->client = client;
    if (dstkey != NULL) {
        handler->dstkey = dstkey;
        handler->beginResultEmission = zrangeResultBeginStore;
        handler->finalizeResultEmission = zrangeResultFinalizeStore;
        handler->emitResultFromCBuffer = zrangeResultEmitCBufferForStore;
        handler->emitResultFromLongLong = zrangeResultEmitLongLongForStore;
    } else {
        handler->beginResultEmission = zrangeResultBeginClient;
        handler->finalizeResultEmission = zrangeResultFinalizeClient;
        handler->emitResultFromCBuffer = zrangeResultEmitCBufferToClient;
        handler->emitResultFromLongLong = zrangeResultEmitLongLongToClient;
    }
}

// Must run before beginResultEmission, which reads withscores to size the array. The store
// emitters ignore both flags, since they pass the score on regardless.
static void zrangeResultHandlerScoreEmissionEnable(zrangeResultHandler *handler) {
    handler->withscores = 1;
    handler->emitArrayLength = (handler->client->kwp > 2);
}

// ---- Walkers -----------------------------------------------------------------

// Members of ranks start..end (0-based, negative from the end).
static void genericZrangebyrankCommand(zrangeResultHandler *handler, robj *zobj, long start, long end,
                                       int withscores, int reverse) {
    long llen, rangelen;
    size_t result_cardinality;

    llen = (long)zsetLength(zobj);
    // With 5 members, -3 and -1 become ranks 2 and 4.
    if (start < 0) start = llen + start;
    if (end < 0) end = llen + end;
    // Only start is raised to 0. An end still below zero needs no clamp, because the next test
    // then finds start > end: 0 to -10 over 5 members becomes 0 to -5, which is empty.
    if (start < 0) start = 0;

    if (start > end || start >= llen) {
        // Both calls are needed for an empty range as well: the client gets its empty array, and
        // the store handler deletes the destination.
        handler->beginResultEmission(handler, 0);
        handler->finalizeResultEmission(handler, 0);
        return;
    }
    // Clamping comes after the empty test, so from here 0 <= start <= end < llen holds and
    // rangelen is at least 1. For 5 members, 3 to 100 becomes 3 to 4, two members.
    if (end >= llen) end = llen - 1;
    rangelen = (end - start) + 1;
    // Kept apart because the loops below count rangelen down.
    result_cardinality = (size_t)rangelen;

    handler->beginResultEmission(handler, rangelen);
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;
        unsigned char *vstr;
        unsigned int vlen;
        long long vlong;
        double score = 0.0;

        // A compact set holds far fewer than 2^30 pairs, so the entry index
        // fits an int.
        if (reverse)
            eptr = ziplistIndex(zl, (int)(-2 - (2 * start)));
        else
            eptr = ziplistIndex(zl, (int)(2 * start));

        // Each member takes two entries, itself and then its score. Forward, start 3 gives index
        // 6; reversed, start 0 gives -2, the last member, as -1 is its score, and start 1 gives
        // -4.
        serverAssert(eptr != NULL);
        sptr = ziplistNext(zl, eptr);

        while (rangelen--) {
            serverAssert(eptr != NULL && sptr != NULL);
            // The read itself happens inside the assertion: a string entry sets vstr and vlen, an
            // integer entry leaves vstr NULL and sets vlong.
            serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));

            // Reading the score is skipped when nobody wants it; the client emitters then ignore
            // the 0 passed along. The store path must ask for scores, or its members would be
            // stored with 0.
            if (withscores) score = zzlGetScore(sptr);

            if (vstr == NULL) {
                handler->emitResultFromLongLong(handler, vlong, score);
            } else {
                handler->emitResultFromCBuffer(handler, vstr, vlen, score);
            }

            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        zskiplist *zsl = zs->zsl;
        zskiplistNode *ln;

        // Jump to the first node through the spans.
        if (reverse) {
            ln = zsl->tail;
            // Ranks here are 1-based from the lowest score. With 5 members, reversed start 1 is
            // rank 4, the second from the top; start 0 is the tail and needs no search.
            if (start > 0) ln = zslGetElementByRank(zsl, (unsigned long)(llen - start));
        } else {
            // The header node carries no member, so the first real node is the one after it.
            ln = zsl->header->level[0].forward;
            if (start > 0) ln = zslGetElementByRank(zsl, (unsigned long)(start + 1));
        }

        while (rangelen--) {
            serverAssert(ln != NULL);
            sds ele = ln->ele;
            // The score sits in the node at no extra cost, so withscores is not consulted for this
            // encoding.
            handler->emitResultFromCBuffer(handler, ele, sdslen(ele), ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    handler->finalizeResultEmission(handler, result_cardinality);
}

// A negative LIMIT offset skips everything and a negative count has no
// bound: both become the largest count, which the walks count down from
// without wrapping (the most negative one would).
static void unboundLimit(long *offset, long *limit) {
    // For LIMIT -1 5 the offset becomes LONG_MAX, so the skip loop runs off the end of the set and
    // nothing is emitted.
    if (*offset < 0) *offset = LONG_MAX;
    if (*limit < 0) *limit = LONG_MAX;
}

// Members inside a score range; offset and count as LIMIT (negative count:
// no limit; negative offset: nothing).
static void genericZrangebyscoreCommand(zrangeResultHandler *handler, zrangespec *range, robj *zobj,
                                        long offset, long limit, int reverse) {
    unsigned long rangelen = 0;

    // The number of matches is known only when the walk stops, so the length is deferred; a stored
    // result therefore starts in the compact encoding.
    handler->beginResultEmission(handler, -1);

    // An offset past the end needs no walk.
    if (offset > 0 && offset >= (long)zsetLength(zobj)) {
        // Finalize is still owed after begin: the client's deferred length becomes 0, or the
        // destination key is removed.
        handler->finalizeResultEmission(handler, 0);
        return;
    }
    // Done after the shortcut above, which looks only at offsets that were given as positive.
    unboundLimit(&offset, &limit);

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;
        unsigned char *vstr;
        unsigned int vlen;
        long long vlong;

        if (reverse)
            eptr = zzlLastInRange(zl, range);
        else
            eptr = zzlFirstInRange(zl, range);

        // The score entry follows the member.
        sptr = eptr ? ziplistNext(zl, eptr) : NULL;

        // Skipped members are not checked against the range. With scores 1, 2, 3, 4, range 1 to 3
        // and offset 3, the skip lands on 4 and the first test of the next loop ends the walk with
        // no result.
        while (eptr && offset--) {
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }

        // The pointer is tested first, so running out of members ends the loop whatever the limit
        // is; a limit of 0 emits nothing.
        while (eptr && limit--) {
            // Read whether or not the client wants scores, because the range test depends on it.
            double score = zzlGetScore(sptr);

            // Only the far bound is tested. The walk starts inside the range and moves one way, so
            // the near bound stays satisfied.
            if (reverse) {
                if (!zslValueGteMin(score, range)) break;
            } else {
                if (!zslValueLteMax(score, range)) break;
            }

            serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
            // Counted after the range test, so the member that ends the walk is not included in
            // the final length.
            rangelen++;
            if (vstr == NULL) {
                handler->emitResultFromLongLong(handler, vlong, score);
            } else {
                handler->emitResultFromCBuffer(handler, vstr, vlen, score);
            }

            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        zskiplist *zsl = zs->zsl;
        zskiplistNode *ln;

        if (reverse)
            ln = zslLastInRange(zsl, range);
        else
            ln = zslFirstInRange(zsl, range);

        while (ln && offset--) ln = reverse ? ln->backward : ln->level[0].forward;

        // The same bounds and limit rules as for the ziplist; skipping the offset also goes node
        // by node here, so its cost grows with the offset.
        while (ln && limit--) {
            if (reverse) {
                if (!zslValueGteMin(ln->score, range)) break;
            } else {
                if (!zslValueLteMax(ln->score, range)) break;
            }

            rangelen++;
            handler->emitResultFromCBuffer(handler, ln->ele, sdslen(ln->ele), ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    handler->finalizeResultEmission(handler, rangelen);
}

// Members inside a member range, as the score walker.
static void genericZrangebylexCommand(zrangeResultHandler *handler, zlexrangespec *range, robj *zobj,
                                      int withscores, long offset, long limit, int reverse) {
    unsigned long rangelen = 0;

    handler->beginResultEmission(handler, -1);
    // There is no early exit for a large offset in this walker; the skip loop simply ends when the
    // members run out.
    unboundLimit(&offset, &limit);

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;
        unsigned char *vstr;
        unsigned int vlen;
        long long vlong;

        if (reverse)
            eptr = zzlLastInLexRange(zl, range);
        else
            eptr = zzlFirstInLexRange(zl, range);

        sptr = eptr ? ziplistNext(zl, eptr) : NULL;

        while (eptr && offset--) {
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }

        while (eptr && limit--) {
            double score = 0;
            // Unlike the score walker, the range test here needs only the member, so the score is
            // read only on request.
            if (withscores) score = zzlGetScore(sptr);

            if (reverse) {
                // The first member outside the range stops the walk. A sorted set is ordered by
                // score before member, so the result is a full member range only when the scores
                // are equal.
                if (!zzlLexValueGteMin(eptr, range)) break;
            } else {
                if (!zzlLexValueLteMax(eptr, range)) break;
            }

            serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
            rangelen++;
            if (vstr == NULL) {
                handler->emitResultFromLongLong(handler, vlong, score);
            } else {
                handler->emitResultFromCBuffer(handler, vstr, vlen, score);
            }

            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        zskiplist *zsl = zs->zsl;
        zskiplistNode *ln;

        if (reverse)
            ln = zslLastInLexRange(zsl, range);
        else
            ln = zslFirstInLexRange(zsl, range);

        while (ln && offset--) ln = reverse ? ln->backward : ln->level[0].forward;

        // Bounds are compared with the node's member and not its score, though the score is still
        // handed on for the store handler.
        while (ln && limit--) {
            if (reverse) {
                if (!zslLexValueGteMin(ln->ele, range)) break;
            } else {
                if (!zslLexValueLteMax(ln->ele, range)) break;
            }

            rangelen++;
            handler->emitResultFromCBuffer(handler, ln->ele, sdslen(ln->ele), ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    handler->finalizeResultEmission(handler, rangelen);
}

// ---- The shared command --------------------------------------------------------

#define ZRANGE_OPT_WITHSCORES (1 << 0)
// Each option is its own bit, so one flags word records what was seen and a table row can name
// several options in a mask.
#define ZRANGE_OPT_LIMIT (1 << 1)
#define ZRANGE_OPT_REV (1 << 2)
// BYSCORE and BYLEX share one mask in the tables, which is what keeps the two kinds from being
// given together.
#define ZRANGE_OPT_BYSCORE (1 << 3)
#define ZRANGE_OPT_BYLEX (1 << 4)

// ZRANGE: every word; the kind and the direction once each.
static const cmdOption zrangeOptions[] = {
    {"WITHSCORES", ZRANGE_OPT_WITHSCORES, 0, 0},
    {"LIMIT", ZRANGE_OPT_LIMIT, 0, 2},
    {"REV", ZRANGE_OPT_REV, ZRANGE_OPT_REV, 0},
    {"BYSCORE", ZRANGE_OPT_BYSCORE, ZRANGE_OPT_BYSCORE | ZRANGE_OPT_BYLEX, 0},
    {"BYLEX", ZRANGE_OPT_BYLEX, ZRANGE_OPT_BYSCORE | ZRANGE_OPT_BYLEX, 0},
};
// ZRANGESTORE: the same without WITHSCORES.
static const cmdOption zrangestoreOptions[] = {
    {"LIMIT", ZRANGE_OPT_LIMIT, 0, 2},
    {"REV", ZRANGE_OPT_REV, ZRANGE_OPT_REV, 0},
    {"BYSCORE", ZRANGE_OPT_BYSCORE, ZRANGE_OPT_BYSCORE | ZRANGE_OPT_BYLEX, 0},
    {"BYLEX", ZRANGE_OPT_BYLEX, ZRANGE_OPT_BYSCORE | ZRANGE_OPT_BYLEX, 0},
};
// The fixed forms, whose kind and direction are given.
static const cmdOption zrangeFixedOptions[] = {
    {"WITHSCORES", ZRANGE_OPT_WITHSCORES, 0, 0},
    {"LIMIT", ZRANGE_OPT_LIMIT, 0, 2},
};

// Handlers of ZRANGE, ZRANGESTORE and the fixed forms: the source key is at
// argv_start, min and max follow it.
static void zrangeGenericCommand(zrangeResultHandler *handler, int argv_start, int store, int rangetype,
                                 int direction) {
    client *c = handler->client;
    // argv_start is 1 for the reading commands and 2 for ZRANGESTORE, whose argument 1 is the
    // destination. There min and max are arguments 3 and 4, and options start at 5.
    robj *key = c->argv[argv_start];
    robj *zobj;
    zrangespec range;
    zlexrangespec lexrange;
    int minidx = argv_start + 1;
    int maxidx = argv_start + 2;

    long opt_start = 0;
    long opt_end = 0;
    int opt_withscores = 0;
    long opt_offset = 0;
    // -1 stands both for no LIMIT at all and for an explicit count without a bound.
    long opt_limit = -1;

    // Options after min and max.
    const cmdOption *table;
    size_t ntable;
    // Decided from the caller's values before any option is read. A fixed form rejects REV,
    // BYSCORE and BYLEX as syntax errors because its table lacks them.
    if (rangetype != ZRANGE_AUTO || direction != ZRANGE_DIRECTION_AUTO) {
        table = zrangeFixedOptions;
        ntable = sizeof(zrangeFixedOptions) / sizeof(zrangeFixedOptions[0]);
    } else if (store) {
        table = zrangestoreOptions;
        ntable = sizeof(zrangestoreOptions) / sizeof(zrangestoreOptions[0]);
    } else {
        table = zrangeOptions;
        ntable = sizeof(zrangeOptions) / sizeof(zrangeOptions[0]);
    }
    cmdOptions opts;
    // Options and bounds are checked before the key is looked up, so a malformed command gets its
    // error even when the key does not exist.
    if (cmdOptionsParse(c->argv, c->argc, argv_start + 3, table, ntable, false, &opts) != CMDOPT_OK) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (opts.flags & ZRANGE_OPT_WITHSCORES) opt_withscores = 1;
    if (opts.flags & ZRANGE_OPT_LIMIT) {
        if ((getLongFromObjectOrReply(c, cmdOptionValue(c->argv, &opts, ZRANGE_OPT_LIMIT, 0), &opt_offset,
                                      NULL) != C_OK) ||
            (getLongFromObjectOrReply(c, cmdOptionValue(c->argv, &opts, ZRANGE_OPT_LIMIT, 1), &opt_limit,
                                      NULL) != C_OK)) {
            // The failed conversion has already sent its error, so replying again would put two
            // answers on the connection.
            return;
        }
    }
    // The fixed table cannot set these three flags, so a kind and direction given by the caller
    // pass through unchanged.
    if (opts.flags & ZRANGE_OPT_REV) direction = ZRANGE_DIRECTION_REVERSE;
    if (opts.flags & ZRANGE_OPT_BYSCORE) rangetype = ZRANGE_SCORE;
    if (opts.flags & ZRANGE_OPT_BYLEX) rangetype = ZRANGE_LEX;

    // Defaults come last, once the options had their chance: a plain ZRANGE ends up forward and by
    // rank.
    if (direction == ZRANGE_DIRECTION_AUTO) direction = ZRANGE_DIRECTION_FORWARD;
    if (rangetype == ZRANGE_AUTO) rangetype = ZRANGE_RANK;

    // This check also serves ZREVRANGE, whose table admits the word LIMIT although its kind is
    // rank.
    if (opt_limit != -1 && rangetype == ZRANGE_RANK) {
        addReplyError(c, "syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
        return;
    }
    // ZRANGEBYLEX and ZREVRANGEBYLEX share the fixed table with the score forms, so WITHSCORES
    // parses for them and is refused here.
    if (opt_withscores && rangetype == ZRANGE_LEX) {
        addReplyError(c, "syntax error, WITHSCORES not supported in combination with BYLEX");
        return;
    }

    // Score and member ranges name the maximum first when reversed.
    if (direction == ZRANGE_DIRECTION_REVERSE && ((ZRANGE_SCORE == rangetype) || (ZRANGE_LEX == rangetype))) {
        // For ZRANGE k 10 5 BYSCORE REV, argument 2 is the maximum and 3 the minimum, so minidx
        // becomes 3 and maxidx 2. Rank ranges are not swapped: with REV, start and end count from
        // the top.
        int tmp = maxidx;
        maxidx = minidx;
        minidx = tmp;
    }

    switch (rangetype) {
        case ZRANGE_AUTO:
        case ZRANGE_RANK:
            if ((getLongFromObjectOrReply(c, c->argv[minidx], &opt_start, NULL) != C_OK) ||
                (getLongFromObjectOrReply(c, c->argv[maxidx], &opt_end, NULL) != C_OK)) {
                return;
            }
            break;
        case ZRANGE_SCORE:
            if (zslParseRange(c->argv[minidx], c->argv[maxidx], &range) != C_OK) {
                addReplyError(c, "min or max is not a float");
                return;
            }
            break;
        case ZRANGE_LEX:
            // Once this succeeds, lexrange holds bounds that must be released, so the exits below
            // go through cleanup instead of returning.
            if (zslParseLexRange(c->argv[minidx], c->argv[maxidx], &lexrange) != C_OK) {
                addReplyError(c, "min or max not valid string range item");
                return;
            }
            break;
    }

    // Storing turns scores on even though ZRANGESTORE has no WITHSCORES option, because the new
    // set needs them.
    if (opt_withscores || store) zrangeResultHandlerScoreEmissionEnable(handler);

    // The source: for writing when storing.
    zobj = handler->dstkey ? lookupKeyWrite(c->db, key) : lookupKeyRead(c->db, key);
    if (zobj == NULL) {
        if (store) {
            // A missing source counts as an empty result, so the destination is deleted. Begin
            // cannot be left out, as finalize drops the reference to the set that begin creates.
            handler->beginResultEmission(handler, -1);
            handler->finalizeResultEmission(handler, 0);
        } else {
            addReply(c, shared.emptyarray);
        }
        goto cleanup;
    }

    // A source of another type ends here, before begin, so no set has been built and the
    // destination keeps its old value.
    if (checkType(c, zobj, OBJ_ZSET)) goto cleanup;

    switch (rangetype) {
        case ZRANGE_AUTO:
        case ZRANGE_RANK:
            genericZrangebyrankCommand(handler, zobj, opt_start, opt_end, opt_withscores || store,
                                       direction == ZRANGE_DIRECTION_REVERSE);
            break;
        case ZRANGE_SCORE:
            genericZrangebyscoreCommand(handler, &range, zobj, opt_offset, opt_limit,
                                        direction == ZRANGE_DIRECTION_REVERSE);
            break;
        case ZRANGE_LEX:
            genericZrangebylexCommand(handler, &lexrange, zobj, opt_withscores || store, opt_offset,
                                      opt_limit, direction == ZRANGE_DIRECTION_REVERSE);
            break;
    }

cleanup:
    // lexrange is filled in only for a member range; for the other kinds it is uninitialized and
    // must not be passed on.
    if (rangetype == ZRANGE_LEX) zslFreeLexRange(&lexrange);
}

void zrangeCommand(client *c) {
    zrangeResultHandler handler;
    zrangeResultHandlerInit(&handler, c, NULL);
    zrangeGenericCommand(&handler, 1, 0, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO);
}

void zrangestoreCommand(client *c) {
    zrangeResultHandler handler;
    // Passing a destination key is what selects the store handler; the 1 given below as store has
    // to agree with it.
    zrangeResultHandlerInit(&handler, c, c->argv[1]);
    zrangeGenericCommand(&handler, 2, 1, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO);
}

void zrevrangeCommand(client *c) {
    zrangeResultHandler handler;
    zrangeResultHandlerInit(&handler, c, NULL);
    // Rank kind and reverse direction are fixed here, so the two numbers are read as start and
    // stop from the highest score down.
    zrangeGenericCommand(&handler, 1, 0, ZRANGE_RANK, ZRANGE_DIRECTION_REVERSE);
}

void zrangebyscoreCommand(client *c) {
    zrangeResultHandler handler;
    zrangeResultHandlerInit(&handler, c, NULL);
    zrangeGenericCommand(&handler, 1, 0, ZRANGE_SCORE, ZRANGE_DIRECTION_FORWARD);
}

void zrevrangebyscoreCommand(client *c) {
    zrangeResultHandler handler;
    zrangeResultHandlerInit(&handler, c, NULL);
    // Reverse with the score kind makes the shared code read the maximum before the minimum.
    zrangeGenericCommand(&handler, 1, 0, ZRANGE_SCORE, ZRANGE_DIRECTION_REVERSE);
}

void zrangebylexCommand(client *c) {
    zrangeResultHandler handler;
    zrangeResultHandlerInit(&handler, c, NULL);
    zrangeGenericCommand(&handler, 1, 0, ZRANGE_LEX, ZRANGE_DIRECTION_FORWARD);
}

void zrevrangebylexCommand(client *c) {
    zrangeResultHandler handler;
    zrangeResultHandlerInit(&handler, c, NULL);
    zrangeGenericCommand(&handler, 1, 0, ZRANGE_LEX, ZRANGE_DIRECTION_REVERSE);
}

// ---- Counting ------------------------------------------------------------------

void zcountCommand(client *c) {
    robj *key = c->argv[1];
    robj *zobj;
    zrangespec range;
    unsigned long count = 0;

    if (zslParseRange(c->argv[2], c->argv[3], &range) != C_OK) {
        addReplyError(c, "min or max is not a float");
        return;
    }

    // Either call has already replied when it stops the command: 0 for a missing key, an error for
    // a wrong type.
    if ((zobj = lookupKeyReadOrReply(c, key, shared.czero)) == NULL || checkType(c, zobj, OBJ_ZSET)) return;

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;
        double score;

        eptr = zzlFirstInRange(zl, &range);
        if (eptr == NULL) {
            addReply(c, shared.czero);
            return;
        }

        // The first element is in range: count from there.
        sptr = ziplistNext(zl, eptr);
        score = zzlGetScore(sptr);
        // The search returned a member, so it must satisfy the maximum too; a failure would mean
        // the search and the comparison disagree.
        serverAssert(zslValueLteMax(score, &range));

        // A ziplist keeps no ranks, so counting steps through the matches and stops at the first
        // score above the maximum.
        while (eptr) {
            score = zzlGetScore(sptr);
            if (!zslValueLteMax(score, &range)) break;
            count++;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        zskiplist *zsl = zs->zsl;
        zskiplistNode *zn;
        unsigned long rank;

        // Two searches and two ranks, whatever the count.
        zn = zslFirstInRange(zsl, &range);
        if (zn != NULL) {
            rank = zslGetRank(zsl, zn->score, zn->ele);
            // Ranks are 1-based, so this counts the first match and everything after it. With 10
            // members and matches at ranks 4 to 7, it gives 10 - 3 = 7.
            count = (zsl->length - (rank - 1));

            zn = zslLastInRange(zsl, &range);
            if (zn != NULL) {
                rank = zslGetRank(zsl, zn->score, zn->ele);
                // Takes off the members after the last match: in the same example 10 - 7 = 3,
                // leaving 4.
                count -= (zsl->length - rank);
            }
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    addReplyLongLong(c, (long long)count);
}

void zlexcountCommand(client *c) {
    robj *key = c->argv[1];
    robj *zobj;
    zlexrangespec range;
    unsigned long count = 0;

    if (zslParseLexRange(c->argv[2], c->argv[3], &range) != C_OK) {
        addReplyError(c, "min or max not valid string range item");
        return;
    }

    if ((zobj = lookupKeyReadOrReply(c, key, shared.czero)) == NULL || checkType(c, zobj, OBJ_ZSET)) {
        // The parsed bounds belong to this function from the successful parse on, so each later
        // exit has to free them, including this one.
        zslFreeLexRange(&range);
        return;
    }

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;

        eptr = zzlFirstInLexRange(zl, &range);
        if (eptr == NULL) {
            zslFreeLexRange(&range);
            addReply(c, shared.czero);
            return;
        }

        // The score is not read for a member range; sptr is needed only because zzlNext moves both
        // pointers together.
        sptr = ziplistNext(zl, eptr);
        serverAssert(zzlLexValueLteMax(eptr, &range));

        while (eptr) {
            if (!zzlLexValueLteMax(eptr, &range)) break;
            count++;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        zskiplist *zsl = zs->zsl;
        zskiplistNode *zn;
        unsigned long rank;

        zn = zslFirstInLexRange(zsl, &range);
        if (zn != NULL) {
            // The rank search needs the node's score as well as its member, since the skiplist is
            // ordered by both.
            rank = zslGetRank(zsl, zn->score, zn->ele);
            count = (zsl->length - (rank - 1));

            zn = zslLastInLexRange(zsl, &range);
            if (zn != NULL) {
                rank = zslGetRank(zsl, zn->score, zn->ele);
                // With 6 members and matches at ranks 2 to 5, the first step gives 5 and this
                // takes off 1, leaving 4.
                count -= (zsl->length - rank);
            }
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    // Freed only here on the normal path, after the last comparison that uses the bounds.
    zslFreeLexRange(&range);
    addReplyLongLong(c, (long long)count);
}
