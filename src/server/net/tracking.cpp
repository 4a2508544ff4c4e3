// Client-side caching: the tracking table of read keys, the broadcast
// prefixes, and the invalidation messages.

#include "server/net/tracking.h"

#include <cstring>

#include "foundation/adlist.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/rax.h"
#include "foundation/util.h"
#include "server/commands/getkeys.h"
#include "server/keyspace/lazyfree.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/pubsub.h"
#include "server/objects/sharedobjects.h"

// Key bytes -> rax of 8-byte client ids of the clients that may cache it.
static rax *TrackingTable = NULL;
// Prefix bytes -> bcastState of the clients registered for the prefix.
static rax *PrefixTable = NULL;
// Sum of the sizes of the id trees of TrackingTable.
static uint64_t TrackingTableTotalItems = 0;
// "__keldo__:invalidate": the channel of invalidations sent to a KWP2
// redirection target.
static robj *TrackingChannelName = NULL;

// Broadcast state of one prefix.
typedef struct bcastState {
    // Keys modified under the prefix during this event-loop pass -> the id
    // of the client that modified the key (0: none, expiry or eviction).
    rax *keys;
    // Big-endian ids of the registered clients -> NULL.
    rax *clients;
} bcastState;

// What an invalidation carries.
typedef enum trackingPayload {
    TRACKING_PAYLOAD_KEY,  // one key: an array of one bulk string
    TRACKING_PAYLOAD_RAW,  // ready protocol bytes (an array of keys)
    TRACKING_PAYLOAD_NULL, // everything: the null of the receiver's protocol
} trackingPayload;

// The flags that describe a tracking client, all cleared when it stops.
#define CLIENT_TRACKING_ALL_FLAGS                                                                            \
    (CLIENT_TRACKING | CLIENT_TRACKING_BROKEN_REDIR | CLIENT_TRACKING_BCAST | CLIENT_TRACKING_OPTIN |        \
     CLIENT_TRACKING_OPTOUT | CLIENT_TRACKING_CACHING | CLIENT_TRACKING_NOLOOP)

// ---------------------------------------------------------------------------
// Turning tracking on and off.

// The 8-byte key of a client in a prefix state's `clients`: the id in
// big-endian order, so that registered clients are visited by id.
static uint64_t bcastClientKey(uint64_t id) { return htonu64(id); }

static void enableBcastTrackingForPrefix(client *c, const char *prefix, size_t plen) {
    bcastState *bs = (bcastState *)raxFind(PrefixTable, (unsigned char *)prefix, plen);
    if (bs == raxNotFound) {
        bs = (bcastState *)zmalloc(sizeof(*bs));
        bs->keys = raxNew();
        bs->clients = raxNew();
        raxInsert(PrefixTable, (unsigned char *)prefix, plen, bs, NULL);
    }
    uint64_t key = bcastClientKey(c->id);
    if (raxTryInsert(bs->clients, (unsigned char *)&key, sizeof(key), NULL, NULL)) {
        if (c->client_tracking_prefixes == NULL) c->client_tracking_prefixes = raxNew();
        raxInsert(c->client_tracking_prefixes, (unsigned char *)prefix, plen, NULL, NULL);
    }
}

void enableTracking(client *c, uint64_t redirect_to, uint64_t options, robj **prefixes, size_t numprefix) {
    if (!(c->flags & CLIENT_TRACKING)) server.tracking_clients++;
    c->flags &= ~(CLIENT_TRACKING_BROKEN_REDIR | CLIENT_TRACKING_BCAST | CLIENT_TRACKING_OPTIN |
                  CLIENT_TRACKING_OPTOUT | CLIENT_TRACKING_NOLOOP);
    c->flags |= CLIENT_TRACKING;
    c->client_tracking_redirection = redirect_to;

    if (TrackingTable == NULL) {
        TrackingTable = raxNew();
        PrefixTable = raxNew();
        TrackingChannelName = createStringObject("__keldo__:invalidate", 20);
    }

    if (options & CLIENT_TRACKING_BCAST) {
        c->flags |= CLIENT_TRACKING_BCAST;
        if (numprefix == 0) enableBcastTrackingForPrefix(c, "", 0);
        for (size_t j = 0; j < numprefix; j++) {
            sds p = (sds)prefixes[j]->ptr;
            enableBcastTrackingForPrefix(c, p, sdslen(p));
        }
    }
    c->flags |= options & (CLIENT_TRACKING_OPTIN | CLIENT_TRACKING_OPTOUT | CLIENT_TRACKING_NOLOOP);
}

void disableTracking(client *c) {
    if (c->flags & CLIENT_TRACKING_BCAST) {
        uint64_t key = bcastClientKey(c->id);
        raxIterator ri;
        raxStart(&ri, c->client_tracking_prefixes);
        raxSeek(&ri, "^", NULL, 0);
        while (raxNext(&ri)) {
            bcastState *bs = (bcastState *)raxFind(PrefixTable, ri.key, ri.key_len);
            serverAssert(bs != raxNotFound);
            raxRemove(bs->clients, (unsigned char *)&key, sizeof(key), NULL);
            if (raxSize(bs->clients) == 0) {
                raxFree(bs->clients);
                raxFree(bs->keys);
                zfree(bs);
                raxRemove(PrefixTable, ri.key, ri.key_len, NULL);
            }
        }
        raxStop(&ri);
        raxFree(c->client_tracking_prefixes);
        c->client_tracking_prefixes = NULL;
    }
    if (c->flags & CLIENT_TRACKING) {
        server.tracking_clients--;
        c->flags &= ~CLIENT_TRACKING_ALL_FLAGS;
    }
}

// 1 when a and b are prefixes of each other (the shorter one compared).
static int prefixesOverlap(const char *a, size_t alen, const char *b, size_t blen) {
    size_t n = alen < blen ? alen : blen;
    return memcmp(a, b, n) == 0;
}

int checkPrefixCollisionsOrReply(client *c, robj **prefixes, size_t numprefix) {
    for (size_t i = 0; i < numprefix; i++) {
        sds p = (sds)prefixes[i]->ptr;
        if (c->client_tracking_prefixes) {
            raxIterator ri;
            raxStart(&ri, c->client_tracking_prefixes);
            raxSeek(&ri, "^", NULL, 0);
            while (raxNext(&ri)) {
                if (!prefixesOverlap((const char *)ri.key, ri.key_len, p, sdslen(p))) continue;
                sds existing = sdsnewlen(ri.key, ri.key_len);
                addReplyErrorFormat(
                    c,
                    "Prefix '%s' overlaps with an existing prefix '%s'. Prefixes for a single "
                    "client must not overlap.",
                    p, existing);
                sdsfree(existing);
                raxStop(&ri);
                return 0;
            }
            raxStop(&ri);
        }
        for (size_t j = i + 1; j < numprefix; j++) {
            sds q = (sds)prefixes[j]->ptr;
            if (!prefixesOverlap(p, sdslen(p), q, sdslen(q))) continue;
            addReplyErrorFormat(
                c,
                "Prefix '%s' overlaps with another provided prefix '%s'. Prefixes for a single "
                "client must not overlap.",
                p, q);
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Sending.

// One invalidation to the tracking client c, or to its redirection target.
// keys/len: the key (KEY) or the ready protocol (RAW); unused for NULL.
static void sendTrackingMessage(client *c, trackingPayload kind, const char *keys, size_t len) {
    uint64_t c_old_flags = c->flags;
    c->flags |= CLIENT_PUSHING;

    client *receiver = c;
    uint64_t receiver_old_flags = c_old_flags;
    int redirected = 0;
    if (c->client_tracking_redirection) {
        client *target = lookupClientByID(c->client_tracking_redirection);
        if (target == NULL) {
            c->flags |= CLIENT_TRACKING_BROKEN_REDIR;
            // Only a KWP3 client can be told that its target is gone.
            if (c->kwp > 2) {
                addReplyPushLen(c, 2);
                addReplyBulkCBuffer(c, "tracking-redir-broken", 21);
                addReplyLongLong(c, (long long)c->client_tracking_redirection);
            }
            if (!(c_old_flags & CLIENT_PUSHING)) c->flags &= ~CLIENT_PUSHING;
            return;
        }
        receiver = target;
        receiver_old_flags = target->flags;
        target->flags |= CLIENT_PUSHING;
        redirected = 1;
    }

    int deliver = 1;
    if (receiver->kwp > 2) {
        addReplyPushLen(receiver, 2);
        addReplyBulkCBuffer(receiver, "invalidate", 10);
    } else if (redirected && (receiver->flags & CLIENT_PUBSUB)) {
        addReply(receiver, shared.mbulkhdr[3]);
        addReply(receiver, shared.message);
        addReplyBulk(receiver, TrackingChannelName);
    } else {
        // A KWP2 connection outside pub/sub context cannot take the message.
        deliver = 0;
    }

    if (deliver) {
        switch (kind) {
            case TRACKING_PAYLOAD_KEY:
                addReplyArrayLen(receiver, 1);
                addReplyBulkCBuffer(receiver, keys, len);
                break;
            case TRACKING_PAYLOAD_RAW: addReplyProto(receiver, keys, len); break;
            case TRACKING_PAYLOAD_NULL:
                // The receiver's protocol decides, also for a redirection
                // target speaking another version than the tracking client.
                addReplyNull(receiver);
                break;
        }
    }

    if (!(receiver_old_flags & CLIENT_PUSHING)) receiver->flags &= ~CLIENT_PUSHING;
    if (!(c_old_flags & CLIENT_PUSHING)) c->flags &= ~CLIENT_PUSHING;
}

// ---------------------------------------------------------------------------
// Remembering and invalidating keys.

void trackingRememberKeys(client *c) {
    uint64_t optin = c->flags & CLIENT_TRACKING_OPTIN;
    uint64_t optout = c->flags & CLIENT_TRACKING_OPTOUT;
    uint64_t caching = c->flags & CLIENT_TRACKING_CACHING;
    if ((optin && !caching) || (optout && caching)) return;

    keysResult result = GETKEYS_RESULT_INIT;
    int numkeys = getKeysFromCommand(c->cmd, c->argv, c->argc, &result);
    for (int j = 0; j < numkeys; j++) {
        robj *key = getDecodedObject(c->argv[result.keys[j]]);
        sds sdskey = (sds)key->ptr;
        rax *ids = (rax *)raxFind(TrackingTable, (unsigned char *)sdskey, sdslen(sdskey));
        if (ids == raxNotFound) {
            ids = raxNew();
            int inserted = raxTryInsert(TrackingTable, (unsigned char *)sdskey, sdslen(sdskey), ids, NULL);
            serverAssert(inserted == 1);
        }
        if (raxTryInsert(ids, (unsigned char *)&c->id, sizeof(c->id), NULL, NULL)) TrackingTableTotalItems++;
        decrRefCount(key);
    }
    getKeysFreeResult(&result);
}

// Queues the key for the broadcast clients of every prefix it starts with.
static void trackingRememberKeyToBroadcast(client *c, const char *key, size_t keylen) {
    raxIterator ri;
    raxStart(&ri, PrefixTable);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        if (ri.key_len > keylen) continue;
        if (ri.key_len != 0 && memcmp(ri.key, key, ri.key_len) != 0) continue;
        bcastState *bs = (bcastState *)ri.data;
        uintptr_t modifier = c ? (uintptr_t)c->id : 0;
        raxInsert(bs->keys, (unsigned char *)key, keylen, (void *)modifier, NULL);
    }
    raxStop(&ri);
}

void trackingInvalidateKey(client *c, robj *keyobj, int bcast) {
    if (TrackingTable == NULL) return;

    robj *key = keyobj->refcount == OBJ_STATIC_REFCOUNT
                    ? createStringObject((const char *)keyobj->ptr, sdslen((sds)keyobj->ptr))
                    : getDecodedObject(keyobj);
    sds sdskey = (sds)key->ptr;
    size_t keylen = sdslen(sdskey);

    if (bcast && raxSize(PrefixTable) > 0) trackingRememberKeyToBroadcast(c, sdskey, keylen);

    rax *ids = (rax *)raxFind(TrackingTable, (unsigned char *)sdskey, keylen);
    if (ids == raxNotFound) {
        decrRefCount(key);
        return;
    }

    raxIterator ri;
    raxStart(&ri, ids);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        uint64_t id;
        memcpy(&id, ri.key, sizeof(id));
        client *target = lookupClientByID(id);
        // Gone, no longer tracking, or tracking by prefix: nothing to send.
        if (target == NULL || !(target->flags & CLIENT_TRACKING) || (target->flags & CLIENT_TRACKING_BCAST))
            continue;
        if ((target->flags & CLIENT_TRACKING_NOLOOP) && target == server.current_client) continue;
        if (target == server.current_client && server.fixed_time_expire) {
            // The client changing its own key gets the message after the
            // command's reply.
            incrRefCount(key);
            listAddNodeTail(server.tracking_pending_keys, key);
        } else {
            sendTrackingMessage(target, TRACKING_PAYLOAD_KEY, sdskey, keylen);
        }
    }
    raxStop(&ri);

    // Told once: the client must read the key again to hear of the next change.
    TrackingTableTotalItems -= raxSize(ids);
    raxFree(ids);
    raxRemove(TrackingTable, (unsigned char *)sdskey, keylen, NULL);
    decrRefCount(key);
}

void trackingHandlePendingKeyInvalidations(void) {
    if (listLength(server.tracking_pending_keys) == 0) return;
    client *c = server.current_client;
    listIter li;
    listNode *ln;
    listRewind(server.tracking_pending_keys, &li);
    while ((ln = listNext(&li)) != NULL) {
        robj *key = (robj *)listNodeValue(ln);
        if (c) {
            if (key)
                sendTrackingMessage(c, TRACKING_PAYLOAD_KEY, (const char *)key->ptr, sdslen((sds)key->ptr));
            else
                sendTrackingMessage(c, TRACKING_PAYLOAD_NULL, NULL, 0);
        }
        if (key) decrRefCount(key);
    }
    listEmpty(server.tracking_pending_keys);
}

void freeTrackingRadixTree(rax *rt) {
    raxFreeWithCallback(rt, [](void *p) { raxFree((rax *)p); });
}

void trackingInvalidateKeysOnFlush(int async) {
    if (server.tracking_clients) {
        listIter li;
        listNode *ln;
        listRewind(server.clients, &li);
        while ((ln = listNext(&li)) != NULL) {
            client *c = (client *)listNodeValue(ln);
            if (!(c->flags & CLIENT_TRACKING)) continue;
            if (c == server.current_client)
                listAddNodeTail(server.tracking_pending_keys, NULL);
            else
                sendTrackingMessage(c, TRACKING_PAYLOAD_NULL, NULL, 0);
        }
    }

    if (TrackingTable) {
        if (async)
            freeTrackingRadixTreeAsync(TrackingTable);
        else
            freeTrackingRadixTree(TrackingTable);
        TrackingTable = raxNew();
        TrackingTableTotalItems = 0;
    }
}

void trackingLimitUsedSlots(void) {
    // Rounds in a row that ended still over the limit.
    static unsigned int timeout_counter = 0;

    if (TrackingTable == NULL || server.tracking_table_max_keys == 0) return;
    size_t max_keys = server.tracking_table_max_keys;
    if (raxSize(TrackingTable) <= max_keys) {
        timeout_counter = 0;
        return;
    }

    int effort = 100 * (int)(timeout_counter + 1);
    while (effort-- > 0) {
        // Invalidating changes the table: a fresh walk every time.
        raxIterator ri;
        raxStart(&ri, TrackingTable);
        raxSeek(&ri, "^", NULL, 0);
        raxRandomWalk(&ri, 0);
        if (raxEOF(&ri)) {
            raxStop(&ri);
            break;
        }
        robj *keyobj = createStringObject((const char *)ri.key, ri.key_len);
        raxStop(&ri);
        trackingInvalidateKey(NULL, keyobj, 0);
        decrRefCount(keyobj);
        if (raxSize(TrackingTable) <= max_keys) {
            timeout_counter = 0;
            return;
        }
    }
    // Next time work harder.
    timeout_counter++;
}

// ---------------------------------------------------------------------------
// Broadcasting.

// The array of the keys of a prefix state as protocol bytes: header, then a
// bulk string per key in tree order. With c, the keys c modified itself are
// left out; NULL when nothing is left.
static sds trackingBuildBroadcastReply(client *c, rax *keys) {
    raxIterator ri;
    uint64_t count = 0;

    if (c == NULL) {
        count = raxSize(keys);
    } else {
        raxStart(&ri, keys);
        raxSeek(&ri, "^", NULL, 0);
        while (raxNext(&ri))
            if ((uintptr_t)ri.data != (uintptr_t)c->id) count++;
        raxStop(&ri);
        if (count == 0) return NULL;
    }

    sds proto = sdsempty();
    proto = sdsMakeRoomFor(proto, count * 15);
    proto = sdscatlen(proto, "*", 1);
    proto = sdscatfmt(proto, "%U\r\n", (unsigned long long)count);
    raxStart(&ri, keys);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        if (c && (uintptr_t)ri.data == (uintptr_t)c->id) continue;
        proto = sdscatfmt(proto, "$%U\r\n", (unsigned long long)ri.key_len);
        proto = sdscatlen(proto, ri.key, ri.key_len);
        proto = sdscatlen(proto, "\r\n", 2);
    }
    raxStop(&ri);
    return proto;
}

void trackingBroadcastInvalidationMessages(void) {
    if (TrackingTable == NULL || !server.tracking_clients) return;

    raxIterator ri, ri2;
    raxStart(&ri, PrefixTable);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        bcastState *bs = (bcastState *)ri.data;
        if (raxSize(bs->keys)) {
            // Built once, shared by every client without NOLOOP.
            sds proto = trackingBuildBroadcastReply(NULL, bs->keys);
            raxStart(&ri2, bs->clients);
            raxSeek(&ri2, "^", NULL, 0);
            while (raxNext(&ri2)) {
                uint64_t key;
                memcpy(&key, ri2.key, sizeof(key));
                client *c = lookupClientByID(ntohu64(key));
                if (c == NULL) continue;
                if (c->flags & CLIENT_TRACKING_NOLOOP) {
                    sds adhoc = trackingBuildBroadcastReply(c, bs->keys);
                    if (adhoc) {
                        sendTrackingMessage(c, TRACKING_PAYLOAD_RAW, adhoc, sdslen(adhoc));
                        sdsfree(adhoc);
                    }
                } else {
                    sendTrackingMessage(c, TRACKING_PAYLOAD_RAW, proto, sdslen(proto));
                }
            }
            raxStop(&ri2);
            sdsfree(proto);
        }
        raxFree(bs->keys);
        bs->keys = raxNew();
    }
    raxStop(&ri);
}

// ---------------------------------------------------------------------------
// INFO.

uint64_t trackingGetTotalItems(void) { return TrackingTableTotalItems; }

uint64_t trackingGetTotalKeys(void) { return TrackingTable ? raxSize(TrackingTable) : 0; }

uint64_t trackingGetTotalPrefixes(void) { return PrefixTable ? raxSize(PrefixTable) : 0; }
