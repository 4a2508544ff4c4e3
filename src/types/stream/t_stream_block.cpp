// Blocking stream readers: XREAD and XREADGROUP with BLOCK wait on their
// keys through the generic blocking machinery, and are served here when a
// key receives entries (or, for group readers, when their group goes).

#include "foundation/dict.h"
#include "server/net/blocked.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "types/stream/t_stream_read.h"

void streamBlockReader(client *c, robj **keys, int numkeys, long long timeout, streamID *ids, size_t count,
                       robj *groupname, robj *consumername, int noack) {
    blockForKeys(c, BLOCKED_STREAM, keys, numkeys, timeout, NULL, NULL, ids);
    // A wake-up serves a bounded number of entries, COUNT or not.
    c->bpop.xread_count = count ? count : XREAD_BLOCKED_DEFAULT_COUNT;
    if (groupname) {
        incrRefCount(groupname);
        incrRefCount(consumername);
        c->bpop.xread_group = groupname;
        c->bpop.xread_consumer = consumername;
        c->bpop.xread_group_noack = noack;
    } else {
        c->bpop.xread_group = NULL;
        c->bpop.xread_consumer = NULL;
        c->bpop.xread_group_noack = 0;
    }
}

// Serves one reader waiting on the stream of rl->key (privdata: the value).
static blockedServeResult serveStreamReader(client *receiver, readyList *rl, void *privdata) {
    stream *s = (stream *)((robj *)privdata)->ptr;
    dictEntry *de = dictFind(receiver->bpop.keys, rl->key);
    bkinfo *bki = (bkinfo *)dictGetVal(de);
    streamID *gt = &bki->stream_id;

    // A group reader reads after its group's last delivered ID, whatever it
    // was when it blocked.
    streamCG *group = NULL;
    if (receiver->bpop.xread_group) {
        group = streamLookupCG(s, (sds)receiver->bpop.xread_group->ptr);
        if (group == NULL) {
            addReplyError(receiver,
                          "-NOGROUP the consumer group this client was blocked on no longer exists");
            return BLOCKED_SERVE_FAILED;
        }
        *gt = group->last_id;
    }

    if (streamCompareID(&s->last_id, gt) <= 0) return BLOCKED_SERVE_WAIT;

    // One stream: a one-pair array (KWP2) or a one-key map (KWP3).
    if (receiver->kwp == 2)
        addReplyArrayLen(receiver, 1);
    else
        addReplyMapLen(receiver, 1);
    streamServeReader(receiver, rl->key, s, gt, receiver->bpop.xread_count, group, receiver->bpop.xread_group,
                      receiver->bpop.xread_consumer, receiver->bpop.xread_group_noack, 0);
    return BLOCKED_SERVE_DONE;
}

void serveClientsBlockedOnStreamKey(robj *o, readyList *rl) {
    serveClientsBlockedOnKey(rl, BLOCKED_STREAM, serveStreamReader, o);
}

static blockedServeResult serveReaderWithoutGroup(client *receiver, readyList *rl, void *privdata) {
    // A group reader moves its group's last ID and pending entries.
    if (receiver->bpop.xread_group) return BLOCKED_SERVE_WAIT;
    return serveStreamReader(receiver, rl, privdata);
}

void serveReadersBlockedOnStreamKey(robj *o, readyList *rl) {
    serveClientsBlockedOnKey(rl, BLOCKED_STREAM, serveReaderWithoutGroup, o);
}
