// Stream consumer groups: groups, pending entries and consumers, the range
// reply that records group deliveries, and the commands that reproduce those
// deliveries on replicas and in the append-only file.

#include <cstring>

#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "types/stream/t_stream_int.h"

// ---------------------------------------------------------------------------
// Groups, pending records and consumers.

streamCG *streamCreateCG(stream *s, const char *name, size_t namelen, streamID *id) {
    if (s->cgroups == NULL) s->cgroups = raxNewOrPanic();
    if (raxFind(s->cgroups, (unsigned char *)name, namelen) != raxNotFound) return NULL;

    streamCG *cg = (streamCG *)zmalloc(sizeof(*cg));
    cg->pel = raxNewOrPanic();
    cg->consumers = raxNewOrPanic();
    cg->last_id = *id;
    raxInsertOrPanic(s->cgroups, (unsigned char *)name, namelen, cg);
    return cg;
}

streamCG *streamLookupCG(stream *s, sds groupname) {
    if (s == NULL || s->cgroups == NULL) return NULL;
    void *cg = raxFind(s->cgroups, (unsigned char *)groupname, sdslen(groupname));
    return cg == raxNotFound ? NULL : (streamCG *)cg;
}

static void freeNACKCallback(void *na) { streamFreeNACK((streamNACK *)na); }
static void freeConsumerCallback(void *sc) { streamFreeConsumer((streamConsumer *)sc); }

void streamFreeCG(streamCG *cg) {
    raxFreeWithCallback(cg->pel, freeNACKCallback);
    raxFreeWithCallback(cg->consumers, freeConsumerCallback);
    zfree(cg);
}

streamNACK *streamCreateNACK(streamConsumer *consumer) {
    streamNACK *nack = (streamNACK *)zmalloc(sizeof(*nack));
    nack->delivery_time = mstime();
    nack->delivery_count = 1;
    nack->consumer = consumer;
    return nack;
}

void streamFreeNACK(streamNACK *na) { zfree(na); }

streamConsumer *streamLookupConsumer(streamCG *cg, sds name, int flags, int *created) {
    if (created) *created = 0;
    int create = !(flags & STREAM_CONSUMER_NO_CREATE);
    int refresh = !(flags & STREAM_CONSUMER_NO_REFRESH);
    void *found = raxFind(cg->consumers, (unsigned char *)name, sdslen(name));
    streamConsumer *consumer;
    if (found == raxNotFound) {
        if (!create) return NULL;
        consumer = (streamConsumer *)zmalloc(sizeof(*consumer));
        consumer->name = sdsdup(name);
        consumer->pel = raxNewOrPanic();
        consumer->seen_time = mstime();
        raxInsertOrPanic(cg->consumers, (unsigned char *)name, sdslen(name), consumer);
        if (created) *created = 1;
    } else {
        consumer = (streamConsumer *)found;
        if (refresh) consumer->seen_time = mstime();
    }
    return consumer;
}

uint64_t streamDelConsumer(streamCG *cg, sds name) {
    streamConsumer *consumer =
        streamLookupConsumer(cg, name, STREAM_CONSUMER_NO_CREATE | STREAM_CONSUMER_NO_REFRESH, NULL);
    if (consumer == NULL) return 0;

    uint64_t retval = raxSize(consumer->pel);

    // Its pending entries leave the group.
    raxIterator ri;
    raxStart(&ri, consumer->pel);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        streamNACK *nack = (streamNACK *)ri.data;
        raxRemove(cg->pel, ri.key, ri.key_len, NULL);
        streamFreeNACK(nack);
    }
    raxStop(&ri);

    raxRemove(cg->consumers, (unsigned char *)name, sdslen(name), NULL);
    streamFreeConsumer(consumer);
    return retval;
}

void streamFreeConsumer(streamConsumer *sc) {
    raxFree(sc->pel); // the records belong to the group
    sdsfree(sc->name);
    zfree(sc);
}

// ---------------------------------------------------------------------------
// Propagation. Group state changes go to the append-only file and the
// replicas at once, in the client's database.

static void streamPropagate(client *c, struct keldoCommand *cmd, robj **argv, int argc) {
    if (keyspacePropagateHook)
        keyspacePropagateHook(cmd, c->db->id, argv, argc, PROPAGATE_AOF | PROPAGATE_REPL);
    propagate(cmd, c->db->id, argv, argc, PROPAGATE_AOF | PROPAGATE_REPL);
}

// XCLAIM key group consumer 0 id TIME <ms> RETRYCOUNT <count> FORCE JUSTID
// LASTID <group last id>: on replay it creates or moves the pending entry to
// the consumer with the same time and count, and moves the group forward.
void streamPropagateXCLAIM(client *c, robj *key, streamCG *group, robj *groupname, robj *id,
                           streamNACK *nack) {
    robj *argv[14];
    argv[0] = shared.xclaim;
    argv[1] = key;
    argv[2] = groupname;
    argv[3] = createStringObject(nack->consumer->name, sdslen(nack->consumer->name));
    argv[4] = shared.integers[0];
    argv[5] = id;
    argv[6] = shared.time;
    argv[7] = createStringObjectFromLongLong(nack->delivery_time);
    argv[8] = shared.retrycount;
    argv[9] = createStringObjectFromLongLong((long long)nack->delivery_count);
    argv[10] = shared.force;
    argv[11] = shared.justid;
    argv[12] = shared.lastid;
    argv[13] = createObjectFromStreamID(&group->last_id);

    streamPropagate(c, server.xclaimCommand, argv, 14);

    decrRefCount(argv[3]);
    decrRefCount(argv[7]);
    decrRefCount(argv[9]);
    decrRefCount(argv[13]);
}

// XGROUP SETID key group <last id>.
void streamPropagateGroupID(client *c, robj *key, streamCG *group, robj *groupname) {
    robj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.setid;
    argv[2] = key;
    argv[3] = groupname;
    argv[4] = createObjectFromStreamID(&group->last_id);

    streamPropagate(c, server.xgroupCommand, argv, 5);

    decrRefCount(argv[4]);
}

// XGROUP CREATECONSUMER key group consumer.
void streamPropagateConsumerCreation(client *c, robj *key, robj *groupname, sds consumername) {
    robj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.createconsumer;
    argv[2] = key;
    argv[3] = groupname;
    argv[4] = createObject(OBJ_STRING, sdsdup(consumername));

    streamPropagate(c, server.xgroupCommand, argv, 5);

    decrRefCount(argv[4]);
}

// ---------------------------------------------------------------------------
// Range replies.

// Makes consumer the owner of the pending entry of the encoded ID buf,
// creating the record when the group does not have it yet. A fresh delivery:
// time now, count 1.
static streamNACK *streamDeliverPending(streamCG *group, streamConsumer *consumer, unsigned char *buf) {
    streamNACK *nack = streamCreateNACK(consumer);
    int group_inserted = raxTryInsert(group->pel, buf, sizeof(streamID), nack, NULL);
    int consumer_inserted = raxTryInsert(consumer->pel, buf, sizeof(streamID), nack, NULL);

    if (group_inserted == 0) {
        // Delivered before (the group was moved back): the existing record
        // changes owner.
        streamFreeNACK(nack);
        nack = (streamNACK *)raxFind(group->pel, buf, sizeof(streamID));
        serverAssert(nack != raxNotFound);
        if (nack->consumer) raxRemove(nack->consumer->pel, buf, sizeof(streamID), NULL);
        nack->consumer = consumer;
        nack->delivery_time = mstime();
        nack->delivery_count = 1;
        raxInsertOrPanic(consumer->pel, buf, sizeof(streamID), nack);
    } else if (consumer_inserted == 0) {
        serverPanic("NACK half-created. Should not be possible.");
    }
    return nack;
}

size_t streamReplyWithRange(client *c, stream *s, streamID *start, streamID *end, size_t count, int rev,
                            streamCG *group, streamConsumer *consumer, int flags, streamPropInfo *spi) {
    void *arraylen_ptr = NULL;
    size_t arraylen = 0;
    streamIterator si;
    int64_t numfields;
    streamID id;
    int propagate_last_id = 0;
    int noack = flags & STREAM_RWR_NOACK;

    // A history read serves the consumer's own pending entries.
    if (group && (flags & STREAM_RWR_HISTORY))
        return streamReplyWithRangeFromConsumerPEL(c, s, start, count, consumer);

    if (!(flags & STREAM_RWR_RAWENTRIES)) arraylen_ptr = addReplyDeferredLen(c);
    streamIteratorStart(&si, s, start, end, rev);
    while (streamIteratorGetID(&si, &id, &numfields)) {
        // The group moves past what it hands out.
        if (group && streamCompareID(&id, &group->last_id) > 0) {
            group->last_id = id;
            // Without pending entries nothing else carries the new group ID
            // to replicas.
            if (noack) propagate_last_id = 1;
        }

        addReplyArrayLen(c, 2);
        addReplyStreamID(c, &id);
        addReplyArrayLen(c, numfields * 2);
        while (numfields--) {
            unsigned char *key, *value;
            int64_t key_len, value_len;
            streamIteratorGetField(&si, &key, &value, &key_len, &value_len);
            addReplyBulkCBuffer(c, key, (size_t)key_len);
            addReplyBulkCBuffer(c, value, (size_t)value_len);
        }

        if (group && !noack) {
            unsigned char buf[sizeof(streamID)];
            streamEncodeID(buf, &id);
            streamNACK *nack = streamDeliverPending(group, consumer, buf);
            if (spi) {
                robj *idarg = createObjectFromStreamID(&id);
                streamPropagateXCLAIM(c, spi->keyname, group, spi->groupname, idarg, nack);
                decrRefCount(idarg);
            }
        }

        arraylen++;
        if (count && count == arraylen) break;
    }
    streamIteratorStop(&si);

    if (spi && propagate_last_id) streamPropagateGroupID(c, spi->keyname, group, spi->groupname);
    if (arraylen_ptr) setDeferredArrayLen(c, arraylen_ptr, (long)arraylen);
    return arraylen;
}

size_t streamReplyWithRangeFromConsumerPEL(client *c, stream *s, streamID *start, size_t count,
                                           streamConsumer *consumer) {
    raxIterator ri;
    unsigned char startkey[sizeof(streamID)];
    streamEncodeID(startkey, start);
    raxStart(&ri, consumer->pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    size_t arraylen = 0;
    void *arraylen_ptr = addReplyDeferredLen(c);
    while ((count == 0 || arraylen < count) && raxNext(&ri)) {
        streamID thisid;
        streamDecodeID(ri.key, &thisid);
        if (streamReplyWithRange(c, s, &thisid, &thisid, 1, 0, NULL, NULL, STREAM_RWR_RAWENTRIES, NULL) ==
            0) {
            // Deleted or trimmed since it was delivered: the ID, no body.
            addReplyArrayLen(c, 2);
            addReplyStreamID(c, &thisid);
            addReplyNullArray(c);
        } else {
            streamNACK *nack = (streamNACK *)ri.data;
            nack->delivery_time = mstime();
            nack->delivery_count++;
        }
        arraylen++;
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, (long)arraylen);
    return arraylen;
}
