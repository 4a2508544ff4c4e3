// Stream write and range commands: XADD, XRANGE, XREVRANGE, XLEN, XDEL,
// XTRIM and XSETID. Commands whose effect depends on the clock or on the node
// layout (a generated ID, an approximate trim) rewrite their arguments so that
// the append-only file and the replicas replay exactly the same change.

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>

#include "server/commands/cmdopts.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/blocked.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"

// ---------------------------------------------------------------------------
// XADD / XTRIM options.

#define XOPT_MAXLEN (1 << 0)
#define XOPT_MINID (1 << 1)
#define XOPT_LIMIT (1 << 2)
#define XOPT_NOMKSTREAM (1 << 3)

// "~" asks for an approximate trim, "=" for an exact one (the default).
static const char *const trimModifiers[] = {"~", "=", nullptr};

static const cmdOption xaddOptions[] = {
    {"MAXLEN", XOPT_MAXLEN, XOPT_MAXLEN | XOPT_MINID, 1, trimModifiers},
    {"MINID", XOPT_MINID, XOPT_MAXLEN | XOPT_MINID, 1, trimModifiers},
    {"LIMIT", XOPT_LIMIT, 0, 1},
    {"NOMKSTREAM", XOPT_NOMKSTREAM, 0, 0},
};
// XTRIM takes the trimming options only.
static const size_t xtrimOptionCount = 3;

// Checks the values of the options read so far, in argument order, into
// *args. C_ERR after replying.
static int streamCheckTrimValuesOrReply(client *c, const cmdOptions *opts, streamAddTrimArgs *args) {
    const uint64_t valued[] = {XOPT_MAXLEN, XOPT_MINID, XOPT_LIMIT};
    int done[3] = {0, 0, 0};
    for (int round = 0; round < 3; round++) {
        // The option with the lowest value position not checked yet.
        int pick = -1, pick_idx = INT_MAX;
        for (int j = 0; j < 3; j++) {
            if (done[j] || !(opts->flags & valued[j])) continue;
            int idx = opts->value_index[__builtin_ctzll(valued[j])];
            if (idx < pick_idx) {
                pick = j;
                pick_idx = idx;
            }
        }
        if (pick == -1) break;
        done[pick] = 1;
        robj *value = c->argv[pick_idx];
        if (valued[pick] == XOPT_MAXLEN) {
            if (getLongLongFromObjectOrReply(c, value, &args->maxlen, NULL) != C_OK) return C_ERR;
            if (args->maxlen < 0) {
                addReplyError(c, "The MAXLEN argument must be >= 0.");
                return C_ERR;
            }
        } else if (valued[pick] == XOPT_MINID) {
            if (streamParseStrictIDOrReply(c, value, &args->minid, 0) != C_OK) return C_ERR;
        } else {
            if (getLongLongFromObjectOrReply(c, value, &args->limit, NULL) != C_OK) return C_ERR;
            if (args->limit < 0) {
                addReplyError(c, "The LIMIT argument must be >= 0.");
                return C_ERR;
            }
        }
    }
    return C_OK;
}

// Reads the options of XADD (xadd set) or XTRIM from argument 2 into *args.
// Returns the index where reading stopped (for XADD the ID position), or -1
// after replying an error.
static int streamParseAddOrTrimArgsOrReply(client *c, streamAddTrimArgs *args, int xadd) {
    memset(args, 0, sizeof(*args));

    cmdOptions opts;
    size_t n = xadd ? sizeof(xaddOptions) / sizeof(xaddOptions[0]) : xtrimOptionCount;
    // XADD's options end at the first word that is none of them: the ID
    // ("*" or an explicit one).
    cmdOptStatus st = cmdOptionsParse(c->argv, c->argc, 2, xaddOptions, n, xadd != 0, &opts);

    if (streamCheckTrimValuesOrReply(c, &opts, args) != C_OK) return -1;

    int id_pos = opts.next;
    if (st == CMDOPT_CONFLICT) {
        addReplyError(c, "syntax error, MAXLEN and MINID options at the same time are not compatible");
        return -1;
    } else if (st == CMDOPT_UNKNOWN || st == CMDOPT_NOVALUE) {
        if (!xadd) {
            addReplyErrorObject(c, shared.syntaxerr);
            return -1;
        }
        // An option word without its value stands where the ID must be.
        id_pos = opts.error_index;
    }

    if (opts.flags & (XOPT_MAXLEN | XOPT_MINID)) {
        uint64_t strategy = (opts.flags & XOPT_MAXLEN) ? XOPT_MAXLEN : XOPT_MINID;
        args->trim_strategy = strategy == XOPT_MAXLEN ? TRIM_STRATEGY_MAXLEN : TRIM_STRATEGY_MINID;
        args->trim_strategy_arg_idx = opts.value_index[__builtin_ctzll(strategy)];
        robj *modifier = cmdOptionModifier(c->argv, &opts, strategy);
        args->approx_trim = modifier != NULL && ((sds)modifier->ptr)[0] == '~';
    }
    args->no_mkstream = (opts.flags & XOPT_NOMKSTREAM) != 0;

    if (xadd && id_pos < c->argc) {
        sds idtext = (sds)c->argv[id_pos]->ptr;
        if (!(sdslen(idtext) == 1 && idtext[0] == '*')) {
            if (streamParseStrictIDOrReply(c, c->argv[id_pos], &args->use_id, 0) != C_OK) return -1;
            args->id_given = 1;
        }
    }

    if (args->limit && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, LIMIT cannot be used without specifying a trimming strategy");
        return -1;
    }
    if (!xadd && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, XTRIM must be called with a trimming strategy");
        return -1;
    }

    if ((c->flags & CLIENT_MASTER) || c->id == CLIENT_ID_AOF) {
        // Our master and the append-only file send exact thresholds (the
        // rewrite below made them so): trim without a limit.
        args->limit = 0;
    } else if (opts.flags & XOPT_LIMIT) {
        if (!args->approx_trim) {
            addReplyError(c, "syntax error, LIMIT cannot be used without the special ~ option");
            return -1;
        }
    } else if (args->approx_trim) {
        // 100 nodes' worth of entries; saturated, and 0 (no entry limit per
        // node) keeps meaning no limit.
        if (__builtin_mul_overflow(server.stream_node_max_entries, 100LL, &args->limit))
            args->limit = LLONG_MAX;
    } else {
        args->limit = 0;
    }
    return id_pos;
}

// After an approximate trim: "~" becomes "=" and the threshold the concrete
// one the trim reached (MAXLEN: the length now; MINID: the first entry's ID),
// so that a replay trims exactly the same entries.
static void streamRewriteApproxTrim(client *c, stream *s, streamAddTrimArgs *args) {
    rewriteClientCommandArgument(c, args->trim_strategy_arg_idx - 1, shared.equals);
    robj *arg;
    if (args->trim_strategy == TRIM_STRATEGY_MAXLEN) {
        arg = createStringObjectFromLongLong((long long)s->length);
    } else {
        streamID first_id;
        streamGetEdgeID(s, 1, &first_id);
        arg = createObjectFromStreamID(&first_id);
    }
    rewriteClientCommandArgument(c, args->trim_strategy_arg_idx, arg);
    decrRefCount(arg);
}

// ---------------------------------------------------------------------------
// XADD key [NOMKSTREAM] [MAXLEN|MINID [=|~] threshold [LIMIT count]] *|id
//      field value [field value ...]

void xaddCommand(client *c) {
    streamAddTrimArgs parsed_args;
    int id_pos = streamParseAddOrTrimArgsOrReply(c, &parsed_args, 1);
    if (id_pos < 0) return;
    int field_pos = id_pos + 1;

    if ((c->argc - field_pos) < 2 || ((c->argc - field_pos) % 2) == 1) {
        addReplyError(c, "wrong number of arguments for XADD");
        return;
    }

    // Refused before the key is touched, so no empty stream is left.
    if (parsed_args.id_given && parsed_args.use_id.ms == 0 && parsed_args.use_id.seq == 0) {
        addReplyError(c, "The ID specified in XADD must be greater than 0-0");
        return;
    }

    robj *o = streamTypeLookupWriteOrCreate(c, c->argv[1], parsed_args.no_mkstream);
    if (o == NULL) return;
    stream *s = (stream *)o->ptr;

    if (s->last_id.ms == UINT64_MAX && s->last_id.seq == UINT64_MAX) {
        addReplyError(c, "The stream has exhausted the last possible ID, unable to add more items");
        return;
    }

    streamID id;
    if (streamAppendItem(s, c->argv + field_pos, (c->argc - field_pos) / 2, &id,
                         parsed_args.id_given ? &parsed_args.use_id : NULL) == C_ERR) {
        if (errno == EDOM)
            addReplyError(c, "The ID specified in XADD is equal or smaller than the target stream top item");
        else
            addReplyError(c, "Elements are too large to be stored");
        return;
    }
    addReplyStreamID(c, &id);

    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STREAM, "xadd", c->argv[1], c->db->id);
    server.dirty++;

    if (parsed_args.trim_strategy != TRIM_STRATEGY_NONE) {
        if (streamTrim(s, &parsed_args)) notifyKeyspaceEvent(NOTIFY_STREAM, "xtrim", c->argv[1], c->db->id);
        if (parsed_args.approx_trim) streamRewriteApproxTrim(c, s, &parsed_args);
    }

    // "*" replays as the ID it generated.
    robj *idarg = createObjectFromStreamID(&id);
    rewriteClientCommandArgument(c, id_pos, idarg);
    decrRefCount(idarg);

    signalKeyAsReady(c->db, c->argv[1], OBJ_STREAM);
}

// ---------------------------------------------------------------------------
// XRANGE key start end [COUNT n] / XREVRANGE key end start [COUNT n]

#define XOPT_COUNT (1 << 0)
static const cmdOption xrangeOptions[] = {{"COUNT", XOPT_COUNT, 0, 1}};

static void xrangeGenericCommand(client *c, int rev) {
    robj *startarg = rev ? c->argv[3] : c->argv[2];
    robj *endarg = rev ? c->argv[2] : c->argv[3];
    streamID startid, endid;
    int startex = 0, endex = 0;

    if (streamParseIntervalIDOrReply(c, startarg, &startid, &startex, 0) != C_OK) return;
    if (startex && streamIncrID(&startid) != C_OK) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }
    if (streamParseIntervalIDOrReply(c, endarg, &endid, &endex, UINT64_MAX) != C_OK) return;
    if (endex && streamDecrID(&endid) != C_OK) {
        addReplyError(c, "invalid end ID for the interval");
        return;
    }

    cmdOptions opts;
    if (cmdOptionsParse(c->argv, c->argc, 4, xrangeOptions, 1, false, &opts) != CMDOPT_OK) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    long long count = -1; // no COUNT: no limit
    if (opts.flags & XOPT_COUNT) {
        if (getLongLongFromObjectOrReply(c, cmdOptionValue(c->argv, &opts, XOPT_COUNT), &count, NULL) != C_OK)
            return;
        if (count < 0) count = 0;
    }

    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (o == NULL || checkType(c, o, OBJ_STREAM)) return;
    stream *s = (stream *)o->ptr;

    if (count == 0) {
        addReplyNullArray(c);
    } else {
        if (count == -1) count = 0;
        streamReplyWithRange(c, s, &startid, &endid, (size_t)count, rev, NULL, NULL, 0, NULL);
    }
}

void xrangeCommand(client *c) { xrangeGenericCommand(c, 0); }

void xrevrangeCommand(client *c) { xrangeGenericCommand(c, 1); }

// ---------------------------------------------------------------------------
// XLEN key

void xlenCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == NULL || checkType(c, o, OBJ_STREAM)) return;
    addReplyLongLong(c, (long long)streamLength(o));
}

// ---------------------------------------------------------------------------
// XDEL key id [id ...]

#define STREAMID_STATIC_VECTOR_LEN 8

void xdelCommand(client *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == NULL || checkType(c, o, OBJ_STREAM)) return;
    stream *s = (stream *)o->ptr;

    // Every ID must parse before anything is deleted.
    int nids = c->argc - 2;
    streamID static_ids[STREAMID_STATIC_VECTOR_LEN];
    streamID *ids =
        nids > STREAMID_STATIC_VECTOR_LEN ? (streamID *)zmalloc(sizeof(streamID) * (size_t)nids) : static_ids;
    for (int j = 0; j < nids; j++) {
        if (streamParseStrictIDOrReply(c, c->argv[j + 2], &ids[j], 0) != C_OK) {
            if (ids != static_ids) zfree(ids);
            return;
        }
    }

    long long deleted = 0;
    for (int j = 0; j < nids; j++) deleted += streamDeleteItem(s, &ids[j]);
    if (ids != static_ids) zfree(ids);

    // The key stays even when the stream became empty.
    if (deleted) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STREAM, "xdel", c->argv[1], c->db->id);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// ---------------------------------------------------------------------------
// XTRIM key MAXLEN|MINID [=|~] threshold [LIMIT count]

void xtrimCommand(client *c) {
    streamAddTrimArgs parsed_args;
    if (streamParseAddOrTrimArgsOrReply(c, &parsed_args, 0) < 0) return;

    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == NULL || checkType(c, o, OBJ_STREAM)) return;
    stream *s = (stream *)o->ptr;

    int64_t deleted = streamTrim(s, &parsed_args);
    if (deleted) {
        notifyKeyspaceEvent(NOTIFY_STREAM, "xtrim", c->argv[1], c->db->id);
        if (parsed_args.approx_trim) streamRewriteApproxTrim(c, s, &parsed_args);
        signalModifiedKey(c, c->db, c->argv[1]);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// ---------------------------------------------------------------------------
// XSETID key id

void xsetidCommand(client *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == NULL || checkType(c, o, OBJ_STREAM)) return;
    stream *s = (stream *)o->ptr;

    streamID id;
    if (streamParseStrictIDOrReply(c, c->argv[2], &id, 0) != C_OK) return;

    // last_id is at least every ID the stream ever handed out, deleted
    // entries included: going below it would let XADD hand an ID out twice.
    if (streamCompareID(&id, &s->last_id) < 0) {
        addReplyError(c, "The ID specified in XSETID is smaller than the target stream top item");
        return;
    }

    s->last_id = id;
    addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    server.dirty++;
    notifyKeyspaceEvent(NOTIFY_STREAM, "xsetid", c->argv[1], c->db->id);
}
