// XINFO: the internals of a stream, its groups and their consumers.

#include <climits>
#include <cstring>
#include <strings.h>

#include "foundation/clocks/ustime.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"

// Default COUNT of XINFO STREAM FULL.
#define XINFO_FULL_DEFAULT_COUNT 10

// The first (rev 0) or last live entry as [id, [field, value ...]], or null.
static void addReplyEdgeEntry(client *c, stream *s, int rev) {
    // The lowest and highest possible IDs span the whole stream, so with a count of 1 the
    // direction alone decides whether the first or the last entry is found.
    streamID start = {0, 0};
    streamID end = {UINT64_MAX, UINT64_MAX};
    // STREAM_RWR_RAWENTRIES leaves out the array around the entries, so the single entry or the
    // null below fills exactly one value in the caller's map. A return of 0 means that nothing was
    // written.
    if (!streamReplyWithRange(c, s, &start, &end, 1, rev, NULL, NULL, STREAM_RWR_RAWENTRIES, NULL))
        addReplyNull(c);
}

// The pending list of a group (with each owner's name) or of a consumer,
// at most count items (0: all).
static void addReplyPendingList(client *c, rax *pel, long long count, int with_owner) {
    // The number of items is known only after the walk, because count may cut it short, so the
    // array header is reserved here and filled in at the end.
    void *arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    raxIterator ri;
    raxStart(&ri, pel);
    raxSeek(&ri, "^", NULL, 0);
    // The limit is tested after the iterator has moved. With 5 records and a count of 2, the third
    // raxNext succeeds, the test 2 < 2 fails, and the array ends with 2 items.
    while (raxNext(&ri) && (!count || arraylen < count)) {
        streamNACK *nack = (streamNACK *)ri.data;
        streamID id;
        // The tree key is the entry ID in its encoded form. The record itself is read only for its
        // owner, time and count.
        streamDecodeID(ri.key, &id);
        // The item length must match the fields written below: ID, delivery time and delivery
        // count, plus the owner's name for a group's list.
        addReplyArrayLen(c, with_owner ? 4 : 3);
        addReplyStreamID(c, &id);
        if (with_owner) {
            serverAssert(nack->consumer);
            addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
        }
        addReplyLongLong(c, nack->delivery_time);
        addReplyLongLong(c, (long long)nack->delivery_count);
        arraylen++;
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
}

// XINFO STREAM key [FULL [COUNT count]]
static void xinfoReplyWithStreamInfo(client *c, stream *s) {
    int full;
    long long count = XINFO_FULL_DEFAULT_COUNT;

    // argv[2] is the key, so 3 arguments are the plain form, 4 add FULL, and 6 add COUNT with its
    // value. With 5 arguments, COUNT has no value or something else follows FULL, which is a
    // syntax error.
    if (c->argc == 3) {
        full = 0;
    } else if (c->argc == 4 && !strcasecmp((char *)c->argv[3]->ptr, "FULL")) {
        full = 1;
    } else if (c->argc == 6 && !strcasecmp((char *)c->argv[3]->ptr, "FULL") &&
               !strcasecmp((char *)c->argv[4]->ptr, "COUNT")) {
        full = 1;
        // On a value that is not an integer the helper has already sent the error. Nothing else
        // has been written yet, so returning here leaves one complete reply.
        if (getLongLongFromObjectOrReply(c, c->argv[5], &count, NULL) == C_ERR) return;
        // A negative count falls back to 10, while 0 is kept and lifts the limit in
        // addReplyPendingList.
        if (count < 0) count = XINFO_FULL_DEFAULT_COUNT;
    } else {
        addReplySubcommandSyntaxError(c);
        return;
    }

    // Both forms share the four pairs below. FULL adds entries and groups, making 6; the plain
    // form adds groups, first-entry and last-entry, making 7. A pair added to either form must be
    // counted here too.
    addReplyMapLen(c, full ? 6 : 7);
    addReplyBulkCString(c, "length");
    addReplyLongLong(c, (long long)s->length);
    addReplyBulkCString(c, "radix-tree-keys");
    addReplyLongLong(c, (long long)raxSize(s->rax));
    addReplyBulkCString(c, "radix-tree-nodes");
    addReplyLongLong(c, (long long)s->rax->numnodes);
    addReplyBulkCString(c, "last-generated-id");
    addReplyStreamID(c, &s->last_id);

    if (!full) {
        addReplyBulkCString(c, "groups");
        // The tree of groups may be NULL, which counts as no groups.
        addReplyLongLong(c, s->cgroups ? (long long)raxSize(s->cgroups) : 0);
        addReplyBulkCString(c, "first-entry");
        addReplyEdgeEntry(c, s, 0);
        addReplyBulkCString(c, "last-entry");
        addReplyEdgeEntry(c, s, 1);
        return;
    }

    addReplyBulkCString(c, "entries");
    streamID start = {0, 0};
    streamID end = {UINT64_MAX, UINT64_MAX};
    // The flags are 0 here, unlike in addReplyEdgeEntry, because the entries need their own array
    // as the value of this map key.
    streamReplyWithRange(c, s, &start, &end, (size_t)count, 0, NULL, NULL, 0, NULL);

    addReplyBulkCString(c, "groups");
    if (s->cgroups == NULL) {
        addReplyArrayLen(c, 0);
        return;
    }
    // The length is sent before the walk, so the loop must write exactly one map for each group in
    // the tree.
    addReplyArrayLen(c, (long)raxSize(s->cgroups));
    raxIterator ri_cgroups;
    raxStart(&ri_cgroups, s->cgroups);
    raxSeek(&ri_cgroups, "^", NULL, 0);
    while (raxNext(&ri_cgroups)) {
        streamCG *cg = (streamCG *)ri_cgroups.data;
        addReplyMapLen(c, 5);
        addReplyBulkCString(c, "name");
        // The group's name is taken from the tree key, whose length is explicit, so the bytes need
        // no terminator.
        addReplyBulkCBuffer(c, ri_cgroups.key, ri_cgroups.key_len);
        addReplyBulkCString(c, "last-delivered-id");
        addReplyStreamID(c, &cg->last_id);
        addReplyBulkCString(c, "pel-count");
        // This is the full size of the pending list, even where count shortens the list below.
        // With 25 pending records and the default count, pel-count says 25 and 10 items follow.
        addReplyLongLong(c, (long long)raxSize(cg->pel));
        addReplyBulkCString(c, "pending");
        // The group's list covers all of its consumers, so each item names its owner.
        addReplyPendingList(c, cg->pel, count, 1);

        addReplyBulkCString(c, "consumers");
        addReplyArrayLen(c, (long)raxSize(cg->consumers));
        // This iterator is separate from the one over the groups and is started and stopped once
        // per group, so the outer walk keeps its place.
        raxIterator ri_consumers;
        raxStart(&ri_consumers, cg->consumers);
        raxSeek(&ri_consumers, "^", NULL, 0);
        while (raxNext(&ri_consumers)) {
            streamConsumer *consumer = (streamConsumer *)ri_consumers.data;
            addReplyMapLen(c, 4);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
            addReplyBulkCString(c, "seen-time");
            addReplyLongLong(c, consumer->seen_time);
            addReplyBulkCString(c, "pel-count");
            addReplyLongLong(c, (long long)raxSize(consumer->pel));
            addReplyBulkCString(c, "pending");
            // The enclosing map already names the consumer, so the items leave the owner out and
            // have 3 fields.
            addReplyPendingList(c, consumer->pel, count, 0);
        }
        raxStop(&ri_consumers);
    }
    raxStop(&ri_cgroups);
}

// XINFO CONSUMERS key group
static void xinfoReplyWithConsumers(client *c, stream *s) {
    // xinfoCommand calls this only with exactly 4 arguments, so argv[3] is present.
    streamCG *cg = streamLookupCG(s, (sds)c->argv[3]->ptr);
    if (cg == NULL) {
        addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'",
                            (char *)c->argv[3]->ptr, (char *)c->argv[2]->ptr);
        return;
    }

    addReplyArrayLen(c, (long)raxSize(cg->consumers));
    raxIterator ri;
    raxStart(&ri, cg->consumers);
    raxSeek(&ri, "^", NULL, 0);
    // The clock is read once, so the idle times of all consumers in the reply refer to the same
    // moment.
    long long now = mstime();
    while (raxNext(&ri)) {
        streamConsumer *consumer = (streamConsumer *)ri.data;
        long long idle;
        // The subtraction is checked because seen_time may hold any 64-bit value. A far negative
        // one would give an idle time too large to represent, which becomes LLONG_MAX.
        if (__builtin_sub_overflow(now, consumer->seen_time, &idle))
            idle = consumer->seen_time < 0 ? LLONG_MAX : 0;
        // A seen_time later than now, as after the clock was set back, gives a negative
        // difference: 1000 - 1500 = -500 is reported as 0.
        if (idle < 0) idle = 0;
        addReplyMapLen(c, 3);
        addReplyBulkCString(c, "name");
        addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
        addReplyBulkCString(c, "pending");
        addReplyLongLong(c, (long long)raxSize(consumer->pel));
        addReplyBulkCString(c, "idle");
        addReplyLongLong(c, idle);
    }
    raxStop(&ri);
}

// XINFO GROUPS key
static void xinfoReplyWithGroups(client *c, stream *s) {
    // A stream without a tree of groups gets an empty array, not an error.
    if (s->cgroups == NULL) {
        addReplyArrayLen(c, 0);
        return;
    }
    addReplyArrayLen(c, (long)raxSize(s->cgroups));
    raxIterator ri;
    raxStart(&ri, s->cgroups);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        streamCG *cg = (streamCG *)ri.data;
        addReplyMapLen(c, 4);
        addReplyBulkCString(c, "name");
        addReplyBulkCBuffer(c, ri.key, ri.key_len);
        addReplyBulkCString(c, "consumers");
        addReplyLongLong(c, (long long)raxSize(cg->consumers));
        addReplyBulkCString(c, "pending");
        // Only the number of pending records is given here; the records themselves are listed by
        // XINFO STREAM with FULL.
        addReplyLongLong(c, (long long)raxSize(cg->pel));
        addReplyBulkCString(c, "last-delivered-id");
        addReplyStreamID(c, &cg->last_id);
    }
    raxStop(&ri);
}

// HELP is answered first because it needs no key. The other subcommands share one key lookup and
// type check before the dispatch, so the helpers can rely on a valid stream.
void xinfoCommand(client *c) {
    if (c->argc >= 2 && !strcasecmp((char *)c->argv[1]->ptr, "HELP")) {
        const char *help[] = {
            "CONSUMERS <key> <groupname>",
            "    Show consumers of <groupname>.",
            "GROUPS <key>",
            "    Show the stream consumer groups.",
            "STREAM <key> [FULL [COUNT <count>]",
            "    Show information about the stream.",
            NULL,
        };
        addReplyHelp(c, help);
        return;
    } else if (c->argc < 3) {
        addReplySubcommandSyntaxError(c);
        return;
    }

    const char *opt = (const char *)c->argv[1]->ptr;
    // The key is looked up before the subcommand is recognised, so an unknown subcommand on a
    // missing key gets the missing-key reply instead of a syntax error.
    robj *o = lookupKeyReadOrReply(c, c->argv[2], shared.nokeyerr);
    // Both checks send their own reply when they fail, so nothing more may be written here.
    if (o == NULL || checkType(c, o, OBJ_STREAM)) return;
    stream *s = (stream *)o->ptr;

    // The argument count is part of the match, so CONSUMERS or GROUPS with a wrong count falls
    // through to the syntax error. STREAM has several valid lengths and checks them in
    // xinfoReplyWithStreamInfo.
    if (!strcasecmp(opt, "CONSUMERS") && c->argc == 4) {
        xinfoReplyWithConsumers(c, s);
    } else if (!strcasecmp(opt, "GROUPS") && c->argc == 3) {
        xinfoReplyWithGroups(c, s);
    } else if (!strcasecmp(opt, "STREAM")) {
        xinfoReplyWithStreamInfo(c, s);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
