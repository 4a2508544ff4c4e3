// Stream reading and group commands: XREAD and XREADGROUP, XGROUP, XACK,
// XPENDING, XCLAIM and XAUTOCLAIM. The group readers and claimers never
// propagate themselves: what they change reaches the append-only file and the
// replicas as XCLAIM, XGROUP SETID and XGROUP CREATECONSUMER commands.

#include <climits>
#include <cstring>
#include <strings.h>

#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "server/commands/cmdopts.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/expire.h"
#include "server/keyspace/notify.h"
#include "server/net/blocked.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "types/stream/t_stream_int.h"
#include "types/stream/t_stream_read.h"

// Implements the commands that read streams, manage consumer groups and move pending entries
// between consumers. A pending entry is a single streamNACK stored under the same encoded ID in
// two radix trees, the group's pel and the owning consumer's pel, so acknowledging or claiming has
// to update both. Arguments are parsed and checked before a group is changed, and replies of
// unknown length start with a deferred header that is filled in at the end. xreadCommand resolves
// IDs and groups, serves ready streams through streamServeReader, and otherwise blocks or replies
// null. Claims go through streamClaimPending and are then propagated entry by entry.
#define STREAMID_STATIC_VECTOR_LEN 8

// Milliseconds from `since` to `now`, saturated (times may come from a file
// or a client and be anything).
static long long elapsedMs(long long now, long long since) {
    // When the subtraction overflows, the sign of since tells the direction: a negative since
    // means the true difference is too large, any other too small. With now = 1000 and since =
    // LLONG_MIN the result is LLONG_MAX, so the entry counts as idle for as long as can be. A
    // wrapped result would be negative and make it fail a min-idle test.
    long long elapsed;
    if (__builtin_sub_overflow(now, since, &elapsed)) elapsed = since < 0 ? LLONG_MAX : LLONG_MIN;
    return elapsed;
}

// 1 when the one-byte argument is c.
static int argIsChar(robj *o, char ch) {
    // The length is compared as well as the character, so an argument such as ">5" or "$x" is not
    // taken for the special ID and goes on to the ID parser.
    sds s = (sds)o->ptr;
    return sdslen(s) == 1 && s[0] == ch;
}

// ---------------------------------------------------------------------------
// XREAD [COUNT n] [BLOCK ms] STREAMS key [key ...] id [id ...]
// XREADGROUP GROUP group consumer [COUNT n] [BLOCK ms] [NOACK] STREAMS ...

// XREAD and XREADGROUP share their handler; the command record tells them
// apart (a renamed command keeps its record).
static int isXreadgroup(client *c) { return strcmp(c->cmd->name, "xreadgroup") == 0; }

// Serves one stream to a reader and returns nothing: the header of the
// reply (KWP2 [key, entries] pair, KWP3 map key) is written first.
void streamServeReader(client *c, robj *key, stream *s, streamID *after, size_t count, streamCG *group,
                       robj *groupname, robj *consumername, int noack, int history) {
    // The range lookup includes its start, while a reader asks for entries after the given ID, so
    // the start moves one ID on: after 5-3 the read begins at 5-4. The caller's ID is copied first
    // and stays as it was.
    streamID start = *after;
    streamIncrID(&start);

    if (c->kwp == 2) addReplyArrayLen(c, 2);
    addReplyBulk(c, key);

    streamConsumer *consumer = NULL;
    streamPropInfo spi = {key, groupname};
    if (group) {
        int created = 0;
        // The lookup creates a consumer that does not exist yet, and created reports it. In a
        // plain ">" read the entries delivered are propagated as XCLAIM, which names the consumer,
        // so the separate propagation below covers just the cases where no such command follows.
        consumer = streamLookupConsumer(group, (sds)consumername->ptr, 0, &created);
        // A NOACK read leaves no pending entries and a history read of a new
        // consumer finds none: no XCLAIM would create it on replay.
        if (created && (noack || history)) streamPropagateConsumerCreation(c, key, groupname, consumer->name);
    }

    int flags = 0;
    if (noack) flags |= STREAM_RWR_NOACK;
    if (history) flags |= STREAM_RWR_HISTORY;
    // The NULL end leaves the range open upwards, so count is the limit on what is sent. For XREAD
    // group and consumer are both NULL, and the call is then a plain range read with no group
    // state involved.
    streamReplyWithRange(c, s, &start, NULL, count, 0, group, consumer, flags, &spi);
}

void xreadCommand(client *c) {
    // -1 means that BLOCK was not given. It has to differ from 0, since BLOCK 0 is a valid
    // request, to wait without a time limit.
    long long timeout = -1; // -1: do not block
    long long count = 0;
    int streams_count = 0;
    int streams_arg = 0;
    int noack = 0;
    int xreadgroup = isXreadgroup(c);
    robj *groupname = NULL;
    robj *consumername = NULL;
    // Up to 8 IDs live in this stack array and a longer list goes to the heap. The cleanup code
    // compares ids with static_ids to tell whether there is something to free, so ids must not be
    // pointed anywhere else.
    streamID static_ids[STREAMID_STATIC_VECTOR_LEN];
    streamID *ids = static_ids;
    streamCG **groups = NULL;

    // Options. Their grammar is positional (the keys after STREAMS may be
    // any word), so they are read in one pass here.
    for (int i = 1; i < c->argc; i++) {
        // Number of arguments after this one. An option that needs a value but stands last fails
        // its moreargs test and falls through to the syntax error, so argv is not read past its
        // end.
        int moreargs = c->argc - i - 1;
        const char *o = (const char *)c->argv[i]->ptr;
        if (!strcasecmp(o, "BLOCK") && moreargs) {
            if (c->flags & CLIENT_SCRIPT) {
                // Scripts cannot block.
                addReplyErrorFormat(c, "%s command is not allowed with BLOCK option from scripts",
                                    (char *)c->argv[0]->ptr);
                goto cleanup;
            }
            i++;
            if (getTimeoutFromObjectOrReply(c, c->argv[i], &timeout, UNIT_MILLISECONDS) != C_OK) goto cleanup;
        } else if (!strcasecmp(o, "COUNT") && moreargs) {
            i++;
            if (getLongLongFromObjectOrReply(c, c->argv[i], &count, NULL) != C_OK) goto cleanup;
            // A negative COUNT is treated like an absent one: both leave count at 0. This also
            // keeps the later cast to size_t from turning it into a huge number.
            if (count < 0) count = 0;
        } else if (!strcasecmp(o, "STREAMS") && moreargs) {
            streams_arg = i + 1;
            streams_count = c->argc - streams_arg;
            // The words after STREAMS are split in half, keys first and then IDs. Since at least
            // one word follows, an even number means at least one pair, so streams_count is 1 or
            // more once the loop ends normally.
            if ((streams_count % 2) != 0) {
                addReplyError(c, "Unbalanced XREAD list of streams: for each stream key an ID or '$' must be "
                                 "specified.");
                goto cleanup;
            }
            streams_count /= 2;
            // Everything after STREAMS is a key or an ID, so option parsing must stop here. A key
            // named "COUNT" would otherwise be read as an option, and real options have to stand
            // before STREAMS.
            break;
        } else if (!strcasecmp(o, "GROUP") && moreargs >= 2) {
            if (!xreadgroup) {
                addReplyError(c,
                              "The GROUP option is only supported by XREADGROUP. You called XREAD instead.");
                goto cleanup;
            }
            groupname = c->argv[i + 1];
            consumername = c->argv[i + 2];
            i += 2;
        } else if (!strcasecmp(o, "NOACK")) {
            if (!xreadgroup) {
                addReplyError(c,
                              "The NOACK option is only supported by XREADGROUP. You called XREAD instead.");
                goto cleanup;
            }
            noack = 1;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            goto cleanup;
        }
    }

    if (streams_arg == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        goto cleanup;
    }
    if (xreadgroup && groupname == NULL) {
        addReplyError(c, "Missing GROUP option for XREADGROUP");
        goto cleanup;
    }

    // The IDs, and for XREADGROUP the group of every stream.
    if (streams_count > STREAMID_STATIC_VECTOR_LEN)
        ids = (streamID *)zmalloc(sizeof(streamID) * (size_t)streams_count);
    // The slots are not initialized. The loop below either stores a valid group in a slot or
    // leaves through cleanup, so the serving loop, which reads them all, is reached with the array
    // complete.
    if (groupname) groups = (streamCG **)zmalloc(sizeof(streamCG *) * (size_t)streams_count);

    // i walks over the IDs, and the matching key stands streams_count places earlier. In XREAD
    // STREAMS a b 1-0 2-0, streams_arg is 2 and streams_count is 2, so i = 4 gives id_idx 0 and
    // key argv[2], which is a. All pairs are checked before any reply data is written, so an error
    // cannot land in the middle of an array.
    for (int i = streams_arg + streams_count; i < c->argc; i++) {
        int id_idx = i - streams_arg - streams_count;
        robj *key = c->argv[i - streams_count];
        robj *o = lookupKeyRead(c->db, key);
        if (checkType(c, o, OBJ_STREAM)) goto cleanup;
        if (groupname) {
            streamCG *group = o ? streamLookupCG((stream *)o->ptr, (sds)groupname->ptr) : NULL;
            if (group == NULL) {
                addReplyErrorFormat(
                    c,
                    "-NOGROUP No such key '%s' or consumer group '%s' in XREADGROUP with GROUP "
                    "option",
                    (char *)key->ptr, (char *)groupname->ptr);
                goto cleanup;
            }
            groups[id_idx] = group;
        }

        if (argIsChar(c->argv[i], '$')) {
            if (xreadgroup) {
                addReplyError(
                    c, "The $ ID is meaningless in the context of XREADGROUP: you want to read the "
                       "history of this consumer by specifying a proper ID, or use the > ID to get new "
                       "messages. The $ ID would just return an empty result set.");
                goto cleanup;
            }
            if (o) {
                // "$" is turned into a concrete ID now, and that ID is handed on if the client
                // blocks. The reader therefore waits for entries added after this moment. For a
                // missing key it becomes 0-0, so the first entry ever added will count as new.
                ids[id_idx] = ((stream *)o->ptr)->last_id;
            } else {
                ids[id_idx].ms = 0;
                ids[id_idx].seq = 0;
            }
            continue;
        } else if (argIsChar(c->argv[i], '>')) {
            if (!xreadgroup) {
                addReplyError(c, "The > ID can be specified only when calling XREADGROUP using the GROUP "
                                 "<group> <consumer> option.");
                goto cleanup;
            }
            // The largest ID marks "entries never delivered to the group".
            ids[id_idx].ms = UINT64_MAX;
            ids[id_idx].seq = UINT64_MAX;
            continue;
        }
        // The last argument is the sequence used when the client leaves it out: "5" becomes 5-0,
        // and entries from 5-1 on are then newer than it.
        if (streamParseStrictIDOrReply(c, c->argv[i], ids + id_idx, 0) != C_OK) goto cleanup;
    }

    {
        // Serve what can be served now.
        size_t arraylen = 0;
        // This step keeps its variables in a block of its own because C++ does not let a goto jump
        // over an initialized declaration into its scope. Moved to function level, they would make
        // the earlier jumps to cleanup fail to compile.
        void *arraylen_ptr = NULL;
        for (int i = 0; i < streams_count; i++) {
            robj *key = c->argv[streams_arg + i];
            robj *o = lookupKeyRead(c->db, key);
            if (o == NULL) continue;
            // No type check is needed here, because the ID loop has already left with an error if
            // any of the keys held something other than a stream.
            stream *s = (stream *)o->ptr;
            streamID *gt = ids + i;
            int serve_synchronously = 0;
            int serve_history = 0;

            if (groups) {
                // UINT64_MAX in both halves is the marker left by ">". Any other ID asks for
                // history, which is served even if it turns out to have no entries, so one such ID
                // in the list means that this call replies at once and does not block.
                if (gt->ms != UINT64_MAX || gt->seq != UINT64_MAX) {
                    // An ID: the consumer's own history, always served.
                    serve_synchronously = 1;
                    serve_history = 1;
                } else if (s->length) {
                    // ">": what the group has not handed out yet.
                    streamID maxid;
                    streamID *last = &groups[i]->last_id;
                    streamLastValidID(s, &maxid);
                    // The group's last delivered ID is compared with the last entry of the stream.
                    // If the stream ends at 7-0 and the group stands at 5-0, gt becomes 5-0 and
                    // reading starts at 5-1. If there is nothing new, gt keeps the ">" marker,
                    // which streamBlockReader still needs to see.
                    if (streamCompareID(&maxid, last) > 0) {
                        serve_synchronously = 1;
                        *gt = *last;
                    }
                }
            } else if (s->length) {
                streamID maxid;
                streamLastValidID(s, &maxid);
                // The comparison is strict, since the client names the last ID it has seen: with a
                // stream ending at 5-0, asking for 5-0 finds nothing and asking for 4-9 is served.
                if (streamCompareID(&maxid, gt) > 0) serve_synchronously = 1;
            }

            if (serve_synchronously) {
                arraylen++;
                // The outer header is opened with the first stream that has something to send. If
                // none has, the reply is still untouched, so the client can be blocked or sent the
                // null array.
                if (arraylen == 1) arraylen_ptr = addReplyDeferredLen(c);
                streamServeReader(c, key, s, gt, (size_t)count, groups ? groups[i] : NULL, groupname,
                                  consumername, noack, serve_history);
                if (groups) server.dirty++;
            }
        }

        if (arraylen) {
            if (c->kwp == 2)
                setDeferredArrayLen(c, arraylen_ptr, (long)arraylen);
            else
                setDeferredMapLen(c, arraylen_ptr, (long)arraylen);
            goto cleanup;
        }
    }

    // Nothing now: block when asked and allowed (never on the master
    // link), else the null array.
    if (timeout != -1 && !(c->flags & CLIENT_DENY_BLOCKING)) {
        // The group is passed on by name and not by pointer. The groups array is freed below, and
        // the group itself may be destroyed by XGROUP DESTROY while the client waits.
        streamBlockReader(c, c->argv + streams_arg, streams_count, timeout, ids, (size_t)count, groupname,
                          consumername, noack);
        goto cleanup;
    }
    addReplyNullArray(c);

cleanup:
    // Error paths come through here too, so neither command is ever propagated as it was typed.
    // groups is still NULL for XREAD and for early errors, which zfree accepts.
    preventCommandPropagation(c);
    if (ids != static_ids) zfree(ids);
    zfree(groups);
}

// ---------------------------------------------------------------------------
// XGROUP CREATE key group id|$ [MKSTREAM] / SETID key group id|$ /
//        DESTROY key group / CREATECONSUMER key group consumer /
//        DELCONSUMER key group consumer / HELP

void xgroupCommand(client *c) {
    stream *s = NULL;
    sds grpname = NULL;
    streamCG *cg = NULL;
    const char *opt = (const char *)c->argv[1]->ptr;
    int mkstream = 0;
    robj *o = NULL;

    // Everything but CREATE's MKSTREAM is positional.
    if (c->argc == 6 && !strcasecmp(opt, "CREATE")) {
        // With six arguments CREATE accepts one word, MKSTREAM, in last place. It is recognized
        // before the key lookup because it decides whether a missing key is an error there.
        if (strcasecmp((const char *)c->argv[5]->ptr, "MKSTREAM")) {
            addReplySubcommandSyntaxError(c);
            return;
        }
        mkstream = 1;
        grpname = (sds)c->argv[3]->ptr;
    }

    if (c->argc >= 4) {
        o = lookupKeyWrite(c->db, c->argv[2]);
        if (o) {
            if (checkType(c, o, OBJ_STREAM)) return;
            s = (stream *)o->ptr;
        }
        grpname = (sds)c->argv[3]->ptr;

        if (s == NULL && !mkstream) {
            addReplyError(
                c, "The XGROUP subcommand requires the key to exist. Note that for CREATE you may want "
                   "to use the MKSTREAM option to create an empty stream automatically.");
            return;
        }

        cg = streamLookupCG(s, grpname);
        // These three subcommands work on an existing group and use cg below without testing it
        // again, so a new subcommand that does the same must be added to this condition. CREATE
        // expects no group of that name, and DESTROY answers 0 when there is none.
        if (cg == NULL && (!strcasecmp(opt, "SETID") || !strcasecmp(opt, "CREATECONSUMER") ||
                           !strcasecmp(opt, "DELCONSUMER"))) {
            addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'", (char *)grpname,
                                (char *)c->argv[2]->ptr);
            return;
        }
    }

    if (c->argc == 2 && !strcasecmp(opt, "HELP")) {
        const char *help[] = {
            "CREATE <key> <groupname> <id|$> [option]",
            "    Create a new consumer group. Options are:",
            "    * MKSTREAM",
            "      Create the empty stream if it does not exist.",
            "CREATECONSUMER <key> <groupname> <consumer>",
            "    Create a new consumer in the specified group.",
            "DELCONSUMER <key> <groupname> <consumer>",
            "    Remove the specified consumer.",
            "DESTROY <key> <groupname>    Remove the specified group.",
            "SETID <key> <groupname> <id|$>",
            "    Set the current group ID.",
            NULL,
        };
        addReplyHelp(c, help);
    } else if (!strcasecmp(opt, "CREATE") && (c->argc == 5 || c->argc == 6)) {
        streamID id;
        if (argIsChar(c->argv[4], '$')) {
            if (s) {
                // "$" starts the group at the stream's current last ID, so it will deliver just
                // what is added later. An ID of 0-0 would let it deliver the whole stream.
                id = s->last_id;
            } else {
                id.ms = 0;
                id.seq = 0;
            }
        } else if (streamParseStrictIDOrReply(c, c->argv[4], &id, 0) != C_OK) {
            return;
        }

        // MKSTREAM: the stream is made only now, after the ID parsed.
        if (s == NULL) {
            // A missing key without MKSTREAM was already refused above, so s can be NULL here just
            // when the option was given. On an existing stream MKSTREAM has no effect.
            serverAssert(mkstream);
            o = createStreamObject();
            dbAdd(c->db, c->argv[2], o);
            s = (stream *)o->ptr;
            signalModifiedKey(c, c->db, c->argv[2]);
        }

        // NULL means that the name is taken. This cannot happen to a stream created a moment ago,
        // as it has no groups, so the BUSYGROUP error never leaves a new empty stream behind.
        streamCG *newcg = streamCreateCG(s, grpname, sdslen(grpname), &id);
        if (newcg) {
            addReply(c, shared.ok);
            server.dirty++;
            notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-create", c->argv[2], c->db->id);
        } else {
            addReplyError(c, "-BUSYGROUP Consumer Group name already exists");
        }
    } else if (!strcasecmp(opt, "SETID") && c->argc == 5) {
        streamID id;
        if (argIsChar(c->argv[4], '$')) {
            id = s->last_id;
        } else if (streamParseIDOrReply(c, c->argv[4], &id, 0) != C_OK) {
            return;
        }
        // The position may move either way. Moving it back makes the group deliver entries again
        // to ">" readers, and moving it forward skips entries. The pending lists are not touched.
        cg->last_id = id;
        addReply(c, shared.ok);
        server.dirty++;
        notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-setid", c->argv[2], c->db->id);
    } else if (!strcasecmp(opt, "DESTROY") && c->argc == 4) {
        if (cg) {
            // The group is taken out of the tree before it is freed, so that no lookup can find a
            // dangling pointer. The name used as the key comes from the client's arguments and not
            // from the group.
            raxRemove(s->cgroups, (unsigned char *)grpname, sdslen(grpname), NULL);
            streamFreeCG(cg);
            addReply(c, shared.cone);
            server.dirty++;
            notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-destroy", c->argv[2], c->db->id);
            // Readers blocked on the group learn that it is gone.
            signalKeyAsReady(c->db, c->argv[2], OBJ_STREAM);
        } else {
            addReply(c, shared.czero);
        }
    } else if (!strcasecmp(opt, "CREATECONSUMER") && c->argc == 5) {
        int created = 0;
        // NO_REFRESH keeps the call from counting as activity of a consumer that exists already.
        // In that case created stays 0, the reply is 0 and nothing is marked as changed.
        streamLookupConsumer(cg, (sds)c->argv[4]->ptr, STREAM_CONSUMER_NO_REFRESH, &created);
        if (created) {
            server.dirty++;
            notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-createconsumer", c->argv[2], c->db->id);
        }
        addReplyLongLong(c, created);
    } else if (!strcasecmp(opt, "DELCONSUMER") && c->argc == 5) {
        // The consumer's pending entries go away with it, and the reply says how many there were.
        // Clients that still need them have to claim them for another consumer first.
        uint64_t pending = streamDelConsumer(cg, (sds)c->argv[4]->ptr);
        addReplyLongLong(c, (long long)pending);
        server.dirty++;
        notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-delconsumer", c->argv[2], c->db->id);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// ---------------------------------------------------------------------------
// XACK key group id [id ...]

void xackCommand(client *c) {
    streamCG *group = NULL;
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o) {
        if (checkType(c, o, OBJ_STREAM)) return;
        group = streamLookupCG((stream *)o->ptr, (sds)c->argv[2]->ptr);
    }
    if (o == NULL || group == NULL) {
        // A missing key or group is not an error here. Nothing can be pending in it, so the count
        // of acknowledged entries is 0.
        addReply(c, shared.czero);
        return;
    }

    // Every ID must parse before anything is acknowledged.
    int nids = c->argc - 3;
    streamID static_ids[STREAMID_STATIC_VECTOR_LEN];
    streamID *ids =
        nids > STREAMID_STATIC_VECTOR_LEN ? (streamID *)zmalloc(sizeof(streamID) * (size_t)nids) : static_ids;
    for (int j = 0; j < nids; j++) {
        if (streamParseStrictIDOrReply(c, c->argv[j + 3], &ids[j], 0) != C_OK) {
            if (ids != static_ids) zfree(ids);
            return;
        }
    }

    long long acknowledged = 0;
    for (int j = 0; j < nids; j++) {
        unsigned char buf[sizeof(streamID)];
        streamEncodeID(buf, &ids[j]);
        void *found = raxFind(group->pel, buf, sizeof(buf));
        // IDs that are not pending are skipped without an error. This also covers an ID given
        // twice: the first round removes it, the second no longer finds it, and it is counted
        // once.
        if (found == raxNotFound) continue;
        streamNACK *nack = (streamNACK *)found;
        // The same nack is reachable from the group's tree and from its consumer's tree. Both
        // references must be gone before it is freed, and nack->consumer has to be read before
        // that as well.
        raxRemove(group->pel, buf, sizeof(buf), NULL);
        if (nack->consumer) raxRemove(nack->consumer->pel, buf, sizeof(buf), NULL);
        streamFreeNACK(nack);
        acknowledged++;
        server.dirty++;
    }
    if (ids != static_ids) zfree(ids);
    addReplyLongLong(c, acknowledged);
}

// ---------------------------------------------------------------------------
// XPENDING key group [[IDLE min-idle] start end count [consumer]]

// The summary: count, smallest and greatest pending ID, and the pending
// count of every consumer that has any.
static void xpendingSummary(client *c, streamCG *group) {
    addReplyArrayLen(c, 4);
    addReplyLongLong(c, (long long)raxSize(group->pel));

    // The reply has four elements even when nothing is pending, so the two IDs and the consumer
    // list are filled with nulls. Returning here also guarantees that the seeks below find an
    // entry.
    if (raxSize(group->pel) == 0) {
        addReplyNull(c);
        addReplyNull(c);
        addReplyNullArray(c);
        return;
    }

    raxIterator ri;
    streamID startid, endid;
    // The keys are encoded so that their byte order is the order of the IDs. The first and last
    // keys of the tree are therefore the smallest and greatest pending IDs, found without a full
    // scan.
    raxStart(&ri, group->pel);
    raxSeek(&ri, "^", NULL, 0);
    raxNext(&ri);
    streamDecodeID(ri.key, &startid);
    raxSeek(&ri, "$", NULL, 0);
    raxNext(&ri);
    streamDecodeID(ri.key, &endid);
    raxStop(&ri);
    addReplyStreamID(c, &startid);
    addReplyStreamID(c, &endid);

    raxIterator ri_cons;
    raxStart(&ri_cons, group->consumers);
    raxSeek(&ri_cons, "^", NULL, 0);
    void *arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    while (raxNext(&ri_cons)) {
        streamConsumer *consumer = (streamConsumer *)ri_cons.data;
        // Consumers with nothing pending are left out, so the array length is not the size of the
        // consumer tree and has to be counted along the way.
        if (raxSize(consumer->pel) == 0) continue;
        addReplyArrayLen(c, 2);
        addReplyBulkCBuffer(c, ri_cons.key, ri_cons.key_len);
        addReplyBulkLongLong(c, (long long)raxSize(consumer->pel));
        arraylen++;
    }
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
    raxStop(&ri_cons);
}

void xpendingCommand(client *c) {
    int justinfo = c->argc == 3;
    robj *key = c->argv[1];
    robj *groupname = c->argv[2];
    robj *consumername = NULL;
    streamID startid, endid;
    long long count = 0;
    long long minidle = 0;
    int startex = 0, endex = 0;

    if (c->argc != 3 && (c->argc < 6 || c->argc > 9)) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    if (c->argc >= 6) {
        // Index of the start ID; the end, the count and the optional consumer follow it. In
        // XPENDING k g IDLE 5000 - + 10 alice there are 9 arguments and startidx becomes 5, so the
        // count is argv[7] and the consumer is argv[8].
        int startidx = 3;
        if (!strcasecmp((const char *)c->argv[3]->ptr, "IDLE")) {
            if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, NULL) == C_ERR) return;
            if (c->argc < 8) {
                // IDLE needs start, end and count after it.
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            startidx += 2;
        }

        if (getLongLongFromObjectOrReply(c, c->argv[startidx + 2], &count, NULL) == C_ERR) return;
        if (count < 0) count = 0;

        if (streamParseIntervalIDOrReply(c, c->argv[startidx], &startid, &startex, 0) != C_OK) return;
        // An exclusive start becomes an inclusive one by moving one ID up: "(5-3" is searched from
        // 5-4. For the greatest possible ID there is no next one, hence the error.
        if (startex && streamIncrID(&startid) != C_OK) {
            addReplyError(c, "invalid start ID for the interval");
            return;
        }
        // An end without a sequence gets the largest one, so "5" includes all entries of
        // millisecond 5, while a start without one gets 0. An exclusive end is moved down by one:
        // "(5-0" becomes 4 with the largest sequence.
        if (streamParseIntervalIDOrReply(c, c->argv[startidx + 1], &endid, &endex, UINT64_MAX) != C_OK)
            return;
        if (endex && streamDecrID(&endid) != C_OK) {
            addReplyError(c, "invalid end ID for the interval");
            return;
        }

        if (startidx + 3 < c->argc) consumername = c->argv[startidx + 3];
    }

    robj *o = lookupKeyRead(c->db, key);
    streamCG *group = NULL;
    if (checkType(c, o, OBJ_STREAM)) return;
    if (o) group = streamLookupCG((stream *)o->ptr, (sds)groupname->ptr);
    if (group == NULL) {
        addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s'", (char *)key->ptr,
                            (char *)groupname->ptr);
        return;
    }

    if (justinfo) {
        xpendingSummary(c, group);
        return;
    }

    // The detail form: pending entries of the group or of one consumer.
    streamConsumer *consumer = NULL;
    if (consumername) {
        // A query must not change the group, so an unknown consumer is not created and a known one
        // is not marked as active. An unknown name gives an empty list, not an error.
        consumer = streamLookupConsumer(group, (sds)consumername->ptr,
                                        STREAM_CONSUMER_NO_CREATE | STREAM_CONSUMER_NO_REFRESH, NULL);
        if (consumer == NULL) {
            addReply(c, shared.emptyarray);
            return;
        }
    }
    // Both trees map the same encoded IDs to the same nacks, so the loop below works on either.
    // With a consumer given, it walks that consumer's entries alone and not the whole group's.
    rax *pel = consumer ? consumer->pel : group->pel;
    unsigned char startkey[sizeof(streamID)];
    unsigned char endkey[sizeof(streamID)];
    raxIterator ri;
    long long now = mstime();

    streamEncodeID(startkey, &startid);
    streamEncodeID(endkey, &endid);
    raxStart(&ri, pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    void *arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;

    // Comparing the encoded bytes is enough to compare IDs. count is tested first, so with a count
    // of 0 the iterator is not moved and the reply is an empty array.
    while (count && raxNext(&ri) && memcmp(ri.key, endkey, ri.key_len) <= 0) {
        streamNACK *nack = (streamNACK *)ri.data;
        long long idle = elapsedMs(now, nack->delivery_time);
        // An entry that is filtered out does not use up count, so a large minidle may walk the
        // whole range to find a few matches. A minidle of 0 turns the filter off.
        if (minidle && idle < minidle) continue;

        arraylen++;
        count--;
        addReplyArrayLen(c, 4);
        streamID id;
        streamDecodeID(ri.key, &id);
        addReplyStreamID(c, &id);
        addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
        // A delivery time ahead of the clock gives a negative idle time: 50 ms in the future
        // yields -50, which is reported as 0.
        addReplyLongLong(c, idle < 0 ? 0 : idle);
        addReplyLongLong(c, (long long)nack->delivery_count);
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
}

// ---------------------------------------------------------------------------
// XCLAIM key group consumer min-idle-time id [id ...] [IDLE ms] [TIME ms]
//        [RETRYCOUNT n] [FORCE] [JUSTID] [LASTID id]

#define XCLAIM_FORCE (1 << 0)
#define XCLAIM_JUSTID (1 << 1)
#define XCLAIM_IDLE (1 << 2)
#define XCLAIM_TIME (1 << 3)
#define XCLAIM_RETRYCOUNT (1 << 4)
#define XCLAIM_LASTID (1 << 5)

// The last column is 1 for the options that take a value. Those same options must also be listed
// in valued[] in xclaimCommand, where their values are parsed.
static const cmdOption xclaimOptions[] = {
    {"FORCE", XCLAIM_FORCE, 0, 0}, {"JUSTID", XCLAIM_JUSTID, 0, 0},         {"IDLE", XCLAIM_IDLE, 0, 1},
    {"TIME", XCLAIM_TIME, 0, 1},   {"RETRYCOUNT", XCLAIM_RETRYCOUNT, 0, 1}, {"LASTID", XCLAIM_LASTID, 0, 1},
};

// Moves the pending entry nack (of the encoded ID buf) to consumer.
static void streamClaimPending(streamNACK *nack, streamConsumer *consumer, unsigned char *buf) {
    // Claiming an entry for its present owner leaves the trees alone. Otherwise the entry leaves
    // the old consumer's tree, enters the new one, and nack->consumer is updated last, because it
    // is needed to find the old tree. The group's tree needs no change, as it holds the same nack
    // pointer.
    if (nack->consumer == consumer) return;
    if (nack->consumer) raxRemove(nack->consumer->pel, buf, sizeof(streamID), NULL);
    raxInsertOrPanic(consumer->pel, buf, sizeof(streamID), nack);
    nack->consumer = consumer;
}

void xclaimCommand(client *c) {
    streamCG *group = NULL;
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    long long minidle;
    long long retrycount = -1;   // unless given
    long long deliverytime = -1; // unless given
    streamID last_id = {0, 0};
    int propagate_last_id = 0;

    if (o) {
        if (checkType(c, o, OBJ_STREAM)) return;
        group = streamLookupCG((stream *)o->ptr, (sds)c->argv[2]->ptr);
    }
    if (o == NULL || group == NULL) {
        addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s'", (char *)c->argv[1]->ptr,
                            (char *)c->argv[2]->ptr);
        return;
    }

    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, "Invalid min-idle-time argument for XCLAIM") !=
        C_OK)
        return;
    if (minidle < 0) minidle = 0;

    // The IDs run up to the first argument that is not one; options follow.
    int j;
    for (j = 5; j < c->argc; j++) {
        streamID id;
        // The parse is a probe: failing just ends the ID list, so no client is passed for an error
        // reply. If even argv[5] is no ID, last_id_arg is 4 and the claim loop runs zero times.
        if (streamParseStrictIDOrReply(NULL, c->argv[j], &id, 0) != C_OK) break;
    }
    int last_id_arg = j - 1;

    long long now = mstime();
    cmdOptions opts;
    cmdOptStatus st = cmdOptionsParse(c->argv, c->argc, j, xclaimOptions,
                                      sizeof(xclaimOptions) / sizeof(xclaimOptions[0]), false, &opts);

    // Valued options in argument order (IDLE and TIME: the later wins).
    const uint64_t valued[] = {XCLAIM_IDLE, XCLAIM_TIME, XCLAIM_RETRYCOUNT, XCLAIM_LASTID};
    const size_t nvalued = sizeof(valued) / sizeof(valued[0]);
    int done[4] = {0, 0, 0, 0};
    // Each round takes the option with the lowest argument position not handled yet. For XCLAIM k
    // g c 0 1-1 TIME 5 IDLE 7 the values stand at 7 and 9, so TIME sets deliverytime to 5 first
    // and IDLE then replaces it with now - 7. Errors are likewise reported in the order of the
    // arguments.
    for (size_t round = 0; round < nvalued; round++) {
        int pick = -1, pick_idx = INT_MAX;
        for (size_t k = 0; k < nvalued; k++) {
            if (done[k] || !(opts.flags & valued[k])) continue;
            // value_index is indexed by the bit number of the option's flag: IDLE is 1 << 2, so
            // its position is in slot 2. A flag must therefore be a single bit.
            int idx = opts.value_index[__builtin_ctzll(valued[k])];
            if (idx < pick_idx) {
                pick = (int)k;
                pick_idx = idx;
            }
        }
        if (pick == -1) break;
        done[pick] = 1;
        robj *value = c->argv[pick_idx];
        switch (valued[pick]) {
            case XCLAIM_IDLE: {
                long long idle;
                if (getLongLongFromObjectOrReply(c, value, &idle,
                                                 "Invalid IDLE option argument for XCLAIM") != C_OK)
                    return;
                // A time beyond the range is in the future (or the past):
                // clamped to now below either way.
                if (__builtin_sub_overflow(now, idle, &deliverytime)) deliverytime = -1;
                break;
            }
            case XCLAIM_TIME:
                if (getLongLongFromObjectOrReply(c, value, &deliverytime,
                                                 "Invalid TIME option argument for XCLAIM") != C_OK)
                    return;
                break;
            case XCLAIM_RETRYCOUNT:
                if (getLongLongFromObjectOrReply(c, value, &retrycount,
                                                 "Invalid RETRYCOUNT option argument for XCLAIM") != C_OK)
                    return;
                break;
            case XCLAIM_LASTID:
                if (streamParseStrictIDOrReply(c, value, &last_id, 0) != C_OK) return;
                break;
        }
    }
    // The parse status is looked at after the values, so a bad value of a recognized option is
    // reported in preference to an unknown word. Nothing in the group has changed up to here.
    if (st != CMDOPT_OK) {
        addReplyErrorFormat(c, "Unrecognized XCLAIM option '%s'", (char *)c->argv[opts.error_index]->ptr);
        return;
    }
    int force = (opts.flags & XCLAIM_FORCE) != 0;
    int justid = (opts.flags & XCLAIM_JUSTID) != 0;

    // Everything parsed: from here on the group changes.
    if (streamCompareID(&last_id, &group->last_id) > 0) {
        // LASTID can just move the group forward. With the group at 9-0, LASTID 7-0 is ignored,
        // and an absent LASTID leaves last_id at 0-0, which is never greater.
        group->last_id = last_id;
        propagate_last_id = 1;
    }

    // At now = 1000, IDLE 300 gives 700 and is kept, while IDLE -50 gives 1050 and is cut to 1000.
    // A computed or given value of -1 looks like "not given", but both branches then choose now,
    // so the overlap does no harm.
    if (deliverytime != -1) {
        // Neither before the epoch nor in the future.
        if (deliverytime < 0 || deliverytime > now) deliverytime = now;
    } else {
        deliverytime = now;
    }

    stream *s = (stream *)o->ptr;
    void *arraylenptr = addReplyDeferredLen(c);
    long arraylen = 0;
    streamConsumer *consumer = NULL;
    for (int k = 5; k <= last_id_arg; k++) {
        streamID id;
        unsigned char buf[sizeof(streamID)];
        if (streamParseStrictIDOrReply(NULL, c->argv[k], &id, 0) != C_OK)
            serverPanic("StreamID invalid after check. Should not be possible.");
        streamEncodeID(buf, &id);

        void *found = raxFind(group->pel, buf, sizeof(buf));
        streamNACK *nack = found == raxNotFound ? NULL : (streamNACK *)found;

        // FORCE creates the pending entry of an existing stream entry.
        if (force && nack == NULL) {
            streamIterator myiterator;
            streamID item_id;
            int64_t numfields;
            // With the same ID as start and end, the iterator yields the entry itself or nothing.
            // FORCE thus creates no pending entry for an ID that the stream does not hold.
            streamIteratorStart(&myiterator, s, &id, &id, 0);
            int exists = streamIteratorGetID(&myiterator, &item_id, &numfields);
            streamIteratorStop(&myiterator);
            if (!exists) continue;
            // The new nack has no owner yet. It must get one in this same round, since
            // xpendingCommand reads nack->consumer->name without a test. The min-idle check below
            // lets ownerless entries pass, so this one always reaches streamClaimPending.
            nack = streamCreateNACK(NULL);
            raxInsertOrPanic(group->pel, buf, sizeof(buf), nack);
        }
        if (nack == NULL) continue;

        // Claimed only when idle for at least minidle.
        if (nack->consumer && minidle && elapsedMs(now, nack->delivery_time) < minidle) continue;

        // The consumer is looked up at the first entry that is really claimed. A call that claims
        // nothing therefore creates no consumer, which would otherwise exist here without any
        // propagated command to create it elsewhere.
        if (consumer == NULL) consumer = streamLookupConsumer(group, (sds)c->argv[3]->ptr, 0, NULL);
        nack->delivery_time = deliverytime;
        // An explicit RETRYCOUNT wins, even with JUSTID; a negative one acts as if it were not
        // given. Without it the counter goes up by one, except with JUSTID, where the entry's
        // content is not delivered.
        if (retrycount >= 0)
            nack->delivery_count = (uint64_t)retrycount;
        else if (!justid)
            nack->delivery_count++;
        streamClaimPending(nack, consumer, buf);

        arraylen++;
        if (justid) {
            addReplyStreamID(c, &id);
        } else {
            size_t emitted =
                streamReplyWithRange(c, s, &id, &id, 1, 0, NULL, NULL, STREAM_RWR_RAWENTRIES, NULL);
            // The entry was deleted from the stream but is still pending. It is claimed all the
            // same, and the null keeps the number of elements equal to arraylen.
            if (!emitted) addReplyNull(c);
        }

        // The propagated XCLAIM carries LASTID as well.
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], c->argv[k], nack);
        propagate_last_id = 0;
        server.dirty++;
    }
    // Still set just when LASTID moved the group but no entry was claimed. The new position then
    // has to be sent on its own.
    if (propagate_last_id) {
        streamPropagateGroupID(c, c->argv[1], group, c->argv[2]);
        server.dirty++;
    }
    setDeferredArrayLen(c, arraylenptr, arraylen);
    preventCommandPropagation(c);
}

// ---------------------------------------------------------------------------
// XAUTOCLAIM key group consumer min-idle-time start [COUNT n] [JUSTID]

#define XAUTOCLAIM_COUNT (1 << 0)
#define XAUTOCLAIM_JUSTID (1 << 1)
// Unlike XCLAIM there is no option for the delivery time or the counter: the time is always set to
// now, and the counter goes up by one unless JUSTID is given.
static const cmdOption xautoclaimOptions[] = {
    {"COUNT", XAUTOCLAIM_COUNT, 0, 1},
    {"JUSTID", XAUTOCLAIM_JUSTID, 0, 0},
};

void xautoclaimCommand(client *c) {
    long long minidle;
    long count = 100;
    streamID startid;
    int startex;

    // Arguments first, then the key.
    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle,
                                     "Invalid min-idle-time argument for XAUTOCLAIM") != C_OK)
        return;
    if (minidle < 0) minidle = 0;

    if (streamParseIntervalIDOrReply(c, c->argv[5], &startid, &startex, 0) != C_OK) return;
    if (startex && streamIncrID(&startid) != C_OK) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }

    cmdOptions opts;
    if (cmdOptionsParse(c->argv, c->argc, 6, xautoclaimOptions, 2, false, &opts) != CMDOPT_OK) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if ((opts.flags & XAUTOCLAIM_COUNT) &&
        getRangeLongFromObjectOrReply(c, cmdOptionValue(c->argv, &opts, XAUTOCLAIM_COUNT), 1, LONG_MAX,
                                      &count, "COUNT must be > 0") != C_OK)
        return;
    int justid = (opts.flags & XAUTOCLAIM_JUSTID) != 0;

    robj *o = lookupKeyRead(c->db, c->argv[1]);
    streamCG *group = NULL;
    if (checkType(c, o, OBJ_STREAM)) return;
    if (o) group = streamLookupCG((stream *)o->ptr, (sds)c->argv[2]->ptr);
    if (group == NULL) {
        addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s'", (char *)c->argv[1]->ptr,
                            (char *)c->argv[2]->ptr);
        return;
    }
    stream *s = (stream *)o->ptr;

    // At most 10 x COUNT pending entries are examined (saturated).
    long attempts;
    // With the default COUNT of 100, up to 1000 entries are looked at. The limit bounds the work
    // of one call when most entries are not idle long enough; the returned cursor lets the client
    // go on from there.
    if (__builtin_mul_overflow(count, 10L, &attempts)) attempts = LONG_MAX;

    addReplyArrayLen(c, 2);
    // The cursor comes first in the reply but is known after the scan, so it gets a placeholder of
    // its own ahead of the one for the array.
    void *endidptr = addReplyDeferredLen(c);
    void *arraylenptr = addReplyDeferredLen(c);
    long arraylen = 0;

    unsigned char startkey[sizeof(streamID)];
    streamEncodeID(startkey, &startid);
    raxIterator ri;
    raxStart(&ri, group->pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));

    long long now = mstime();
    streamConsumer *consumer = NULL;
    // Both limits are tested before raxNext, so when one of them ends the loop the iterator still
    // stands on the last examined entry. The cursor computed below relies on this order.
    while (attempts-- && count && raxNext(&ri)) {
        streamNACK *nack = (streamNACK *)ri.data;
        if (minidle && elapsedMs(now, nack->delivery_time) < minidle) continue;

        streamID id;
        streamDecodeID(ri.key, &id);
        if (consumer == NULL) consumer = streamLookupConsumer(group, (sds)c->argv[3]->ptr, 0, NULL);
        nack->delivery_time = now;
        if (!justid) nack->delivery_count++;
        // ri.key belongs to the iterator over the group's tree. That is fine here because a claim
        // changes the consumers' trees and the nack, not the group's tree, so the iteration stays
        // valid.
        streamClaimPending(nack, consumer, ri.key);

        if (justid) {
            addReplyStreamID(c, &id);
        } else {
            // A deleted entry is replied as null; its pending entry stays.
            size_t emitted =
                streamReplyWithRange(c, s, &id, &id, 1, 0, NULL, NULL, STREAM_RWR_RAWENTRIES, NULL);
            if (!emitted) addReplyNull(c);
        }
        arraylen++;
        count--;

        // The ID was read from the tree and not from an argument, so an object has to be made for
        // the propagated command. The reference held here is dropped right after the call.
        robj *idstr = createObjectFromStreamID(&id);
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], idstr, nack);
        decrRefCount(idstr);
        server.dirty++;
    }

    // Where the next call goes on; 0-0 at the end of the pending list.
    streamID endid;
    // One more step gives the first entry not examined. With 1-0, 2-0 and 3-0 pending, all idle
    // long enough, COUNT 2 claims the first two and returns 3-0. The cursor is inclusive, so the
    // next call can use it as its start unchanged.
    if (raxNext(&ri)) {
        streamDecodeID(ri.key, &endid);
    } else {
        endid.ms = 0;
        endid.seq = 0;
    }
    raxStop(&ri);

    setDeferredArrayLen(c, arraylenptr, arraylen);
    setDeferredReplyStreamID(c, endidptr, &endid);
    preventCommandPropagation(c);
}
