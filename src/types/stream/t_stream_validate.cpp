// Validation of stream parts read from outside (snapshot files, RESTORE
// payloads) before the stream layer, whose readers assume well-formed data,
// touches them. Nothing here ends the process: malformed input gives 0.

#include <cstring>

#include "foundation/encodings/listpack.h"
#include "types/stream/t_stream.h"

namespace {

// A walk over an untrusted listpack that checks each element before it is
// read.
struct NodeCursor {
    unsigned char *lp;
    size_t size;
    unsigned char *p; // next element, the terminator, or NULL when past it
};

// 1 and *ele = the next element; 0 at the end or on a malformed element.
int takeElement(NodeCursor *nc, unsigned char **ele) {
    unsigned char *e = nc->p;
    if (e == NULL) return 0;
    if (!lpValidateNext(nc->lp, &nc->p, nc->size)) return 0;
    // Only the terminator moves the cursor to NULL.
    if (nc->p == NULL) return 0;
    *ele = e;
    return 1;
}

// The next element as an integer (a string must parse as one).
int takeInteger(NodeCursor *nc, int64_t *value) {
    unsigned char *e;
    int valid;
    if (!takeElement(nc, &e)) return 0;
    *value = lpGetIntegerIfValid(e, &valid);
    return valid;
}

// Skips n elements of any kind.
int skipElements(NodeCursor *nc, int64_t n) {
    unsigned char *e;
    for (int64_t j = 0; j < n; j++) {
        if (!takeElement(nc, &e)) return 0;
    }
    return 1;
}

// Sees one entry of a node walk: its flags and its ID deltas as stored. 0
// refuses the node.
typedef int (*EntryVisitor)(int64_t flags, int64_t ms_delta, int64_t seq_delta, void *ctx);

// Walks every element of a node whose header passed lpValidateIntegrity and
// checks the entry structure; visit (when not NULL) sees each entry in
// order. 1 when the node is well formed and every visit accepted.
int walkNode(unsigned char *lp, size_t size, EntryVisitor visit, void *ctx) {
    NodeCursor nc = {lp, size, lpValidateFirst(lp)};

    // Master entry: count, deleted, num-fields, the field names, 0.
    int64_t count, deleted, master_fields, zero;
    if (!takeInteger(&nc, &count) || !takeInteger(&nc, &deleted) || !takeInteger(&nc, &master_fields))
        return 0;
    if (count < 0 || deleted < 0 || master_fields < 0) return 0;
    if (!skipElements(&nc, master_fields)) return 0;
    if (!takeInteger(&nc, &zero) || zero != 0) return 0;

    // Exactly count + deleted entries, whose flags agree with the counts.
    int64_t entries;
    if (__builtin_add_overflow(count, deleted, &entries)) return 0;
    int64_t live = 0, flagged = 0;
    for (int64_t e = 0; e < entries; e++) {
        int64_t flags, ms_delta, seq_delta;
        if (!takeInteger(&nc, &flags) || !takeInteger(&nc, &ms_delta) || !takeInteger(&nc, &seq_delta))
            return 0;
        if (visit != NULL && !visit(flags, ms_delta, seq_delta, ctx)) return 0;
        if (flags & STREAM_ITEM_FLAG_DELETED)
            flagged++;
        else
            live++;

        int64_t values = master_fields;
        int64_t expected_lp_count; // elements before lp-count
        if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
            expected_lp_count = master_fields + 3;
        } else {
            int64_t fields;
            if (!takeInteger(&nc, &fields) || fields < 0) return 0;
            if (!skipElements(&nc, fields)) return 0; // the names
            values = fields;
            if (__builtin_mul_overflow(fields, 2, &expected_lp_count) ||
                __builtin_add_overflow(expected_lp_count, 4, &expected_lp_count))
                return 0;
        }
        if (!skipElements(&nc, values)) return 0;

        int64_t lp_count;
        if (!takeInteger(&nc, &lp_count) || lp_count != expected_lp_count) return 0;
    }
    if (live != count || flagged != deleted) return 0;

    // Nothing may follow the last entry.
    return nc.p == lp + size - 1;
}

// What the walk over a whole stream has seen so far.
struct StreamWalk {
    streamID master; // key of the node being walked
    streamID last;   // last entry seen, deleted ones included
    int seen;        // an entry was seen
    uint64_t live;   // entries not flagged deleted
};

// Entry IDs rise strictly through the stream, none below its node's key.
int visitStreamEntry(int64_t flags, int64_t ms_delta, int64_t seq_delta, void *ctx) {
    StreamWalk *w = (StreamWalk *)ctx;
    // The deltas are stored wrapping, as the writer computed them.
    streamID id = {w->master.ms + (uint64_t)ms_delta, w->master.seq + (uint64_t)seq_delta};
    if (streamCompareID(&id, &w->master) < 0) return 0;
    if (w->seen && streamCompareID(&id, &w->last) <= 0) return 0;
    w->last = id;
    w->seen = 1;
    if (!(flags & STREAM_ITEM_FLAG_DELETED)) w->live++;
    return 1;
}

} // namespace

int streamValidateListpackIntegrity(unsigned char *lp, size_t size, int deep) {
    // The header and terminator; the elements are checked by the walk.
    if (!lpValidateIntegrity(lp, size, 0)) return 0;
    if (!deep) return 1;
    return walkNode(lp, size, NULL, NULL);
}

int streamValidateEntries(stream *s) {
    StreamWalk w;
    memset(&w, 0, sizeof(w));
    int valid = 1;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    while (valid && raxNext(&ri)) {
        if (ri.key_len != sizeof(streamID)) {
            valid = 0;
            break;
        }
        streamDecodeID(ri.key, &w.master);
        // A node starts after every entry of the nodes before it.
        if (w.seen && streamCompareID(&w.master, &w.last) <= 0) {
            valid = 0;
            break;
        }
        unsigned char *lp = (unsigned char *)ri.data;
        valid = walkNode(lp, lpBytes(lp), visitStreamEntry, &w);
    }
    raxStop(&ri);
    if (!valid || w.live != s->length) return 0;
    // No entry, deleted or not, lies beyond the last ID handed out.
    return !w.seen || streamCompareID(&w.last, &s->last_id) <= 0;
}

// Checks one group: every pending record is listed by exactly one consumer,
// the one it names as owner.
static int streamValidateGroup(streamCG *cg) {
    if (cg->pel == NULL || cg->consumers == NULL) return 0;
    uint64_t owned = 0;
    int valid = 1;

    raxIterator ri_consumers;
    raxStart(&ri_consumers, cg->consumers);
    raxSeek(&ri_consumers, "^", NULL, 0);
    while (valid && raxNext(&ri_consumers)) {
        streamConsumer *consumer = (streamConsumer *)ri_consumers.data;
        if (consumer == NULL || consumer->pel == NULL) {
            valid = 0;
            break;
        }
        raxIterator ri_pel;
        raxStart(&ri_pel, consumer->pel);
        raxSeek(&ri_pel, "^", NULL, 0);
        while (raxNext(&ri_pel)) {
            void *nack = raxFind(cg->pel, ri_pel.key, ri_pel.key_len);
            // Unknown to the group, listed by another consumer as well
            // (the record names one owner only), or a foreign record.
            if (ri_pel.key_len != sizeof(streamID) || nack == raxNotFound || nack != ri_pel.data ||
                ((streamNACK *)nack)->consumer != consumer) {
                valid = 0;
                break;
            }
            owned++;
        }
        raxStop(&ri_pel);
    }
    raxStop(&ri_consumers);

    // The consumers' entries are distinct and all in the group: as many as
    // the group has means none of the group's is ownerless.
    return valid && owned == raxSize(cg->pel);
}

int streamValidateConsumerGroups(stream *s) {
    if (s->cgroups == NULL) return 1;
    int valid = 1;
    raxIterator ri;
    raxStart(&ri, s->cgroups);
    raxSeek(&ri, "^", NULL, 0);
    while (valid && raxNext(&ri)) {
        streamCG *cg = (streamCG *)ri.data;
        if (cg == NULL || !streamValidateGroup(cg)) valid = 0;
    }
    raxStop(&ri);
    return valid;
}
