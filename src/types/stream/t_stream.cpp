// Stream data model: IDs and their text forms, node listpacks, appending,
// trimming, deletion, the entry iterator, deep copy and release. The node
// layout is drawn in t_stream.h.

#include "types/stream/t_stream.h"
#include "types/stream/t_stream_int.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/encodings/endianconv.h"
#include "foundation/serverassert.h"
#include "foundation/clocks/ustime.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

// ---------------------------------------------------------------------------
// Listpack helpers. Every changing listpack operation may move the node; a
// failure there can only be a failed allocation.

[[noreturn]] static void streamNodeOutOfMemory(void) { serverPanic("Out of memory growing a stream node"); }

static unsigned char *lpChecked(unsigned char *lp) {
    if (lp == NULL) streamNodeOutOfMemory();
    return lp;
}

static unsigned char *lpAppendBytes(unsigned char *lp, const void *p, size_t len) {
    return lpChecked(lpAppend(lp, (unsigned char *)p, (uint32_t)len));
}

static unsigned char *lpAppendInteger(unsigned char *lp, int64_t value) {
    char buf[LONG_STR_SIZE];
    int slen = ll2string(buf, sizeof(buf), value);
    return lpAppendBytes(lp, buf, (size_t)slen);
}

// Replaces the element at *pos with value; *pos follows the element.
static unsigned char *lpReplaceInteger(unsigned char *lp, unsigned char **pos, int64_t value) {
    char buf[LONG_STR_SIZE];
    int slen = ll2string(buf, sizeof(buf), value);
    return lpChecked(lpInsert(lp, (unsigned char *)buf, (uint32_t)slen, *pos, LP_REPLACE, pos));
}

// A node's live or deleted count moved by delta. A count that cannot move
// that far (a corrupt node restored without deep validation) stays as it is.
static int64_t nodeCountAdd(int64_t count, int64_t delta) {
    int64_t out;
    return __builtin_add_overflow(count, delta, &out) ? count : out;
}

// ---------------------------------------------------------------------------
// Counts read from a node. A node restored without deep validation may state
// counts its elements do not bear out; before a count drives a walk or any
// arithmetic it is checked (one compare), and a count the node cannot hold
// ends the process through the assertion, as every corrupt-data read does.

// At most how many elements start at or after p: each takes two bytes or
// more (an encoding byte and its backlen).
static uint64_t nodeElementsFrom(unsigned char *lp, unsigned char *p) {
    return (uint64_t)(lp + lpBytes(lp) - p) / 2;
}

// The field count at p (the master entry's N or an entry's M), each field
// taking elements_per_field of the elements that follow p.
static int64_t nodeFieldCount(unsigned char *lp, unsigned char *p, uint64_t elements_per_field) {
    int64_t fields = lpGetInteger(p);
    uint64_t room = nodeElementsFrom(lp, p); // p's own element among them
    serverAssert(fields >= 0 && (uint64_t)fields * elements_per_field < room);
    return fields;
}

// The lp-count an entry with these flags and this field count carries.
// fields passed nodeFieldCount, so the sum cannot overflow.
static int64_t entryLpCount(int64_t flags, int64_t fields) {
    return (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? fields + 3 : fields * 2 + 4;
}

// From the lp-count at p back to the flags of the entry it closes. The count
// must be an entry's (flags and two ID deltas at least) and within the
// elements before p; the caller checks it against the entry found there, so
// that every step back lands strictly before the entry it left.
static unsigned char *entryFlagsBefore(unsigned char *lp, unsigned char *p, int64_t lp_count) {
    uint64_t before = (uint64_t)(p - lp - LP_HDR_SIZE) / 2; // at most the elements before p
    serverAssert(lp_count >= 3 && (uint64_t)lp_count <= before);
    while (lp_count--) p = lpPrev(lp, p);
    return p;
}

int64_t lpGetIntegerIfValid(unsigned char *ele, int *valid) {
    int64_t v;
    unsigned char *e = lpGet(ele, &v, NULL);
    if (e == NULL) {
        if (valid) *valid = 1;
        return v;
    }
    // A string element: parse it.
    long long ll = 0;
    int ret = string2ll((char *)e, (size_t)v, &ll);
    if (valid)
        *valid = ret;
    else
        serverAssert(ret != 0);
    return ll;
}

// The bytes of a string object; integer objects are rendered into buf
// (LONG_STR_SIZE bytes).
static const char *objectBytes(const robj *o, char *buf, size_t *len) {
    if (sdsEncodedObject(o)) {
        *len = sdslen((sds)o->ptr);
        return (const char *)o->ptr;
    }
    serverAssert(o->encoding == OBJ_ENCODING_INT);
    *len = (size_t)ll2string(buf, LONG_STR_SIZE, (long)o->ptr);
    return buf;
}

// ---------------------------------------------------------------------------
// Stream records.

stream *streamNew(void) {
    stream *s = (stream *)zmalloc(sizeof(*s));
    s->rax = raxNewOrPanic();
    s->length = 0;
    s->last_id.ms = 0;
    s->last_id.seq = 0;
    s->cgroups = NULL;
    return s;
}

static void freeNodeListpack(void *lp) { lpFree((unsigned char *)lp); }
static void freeGroupCallback(void *cg) { streamFreeCG((streamCG *)cg); }

void freeStream(stream *s) {
    raxFreeWithCallback(s->rax, freeNodeListpack);
    if (s->cgroups) raxFreeWithCallback(s->cgroups, freeGroupCallback);
    zfree(s);
}

uint64_t streamLength(const robj *subject) {
    const stream *s = (const stream *)subject->ptr;
    return s->length;
}

robj *streamDup(robj *o) {
    serverAssert(o->type == OBJ_STREAM);
    if (o->encoding != OBJ_ENCODING_STREAM) serverPanic("Wrong encoding.");

    stream *s = (stream *)o->ptr;
    robj *sobj = createStreamObject();
    stream *new_s = (stream *)sobj->ptr;

    // Nodes, byte for byte.
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        unsigned char *lp = (unsigned char *)ri.data;
        size_t lp_bytes = lpBytes(lp);
        unsigned char *new_lp = (unsigned char *)zmalloc(lp_bytes);
        memcpy(new_lp, lp, lp_bytes);
        raxInsertOrPanic(new_s->rax, ri.key, ri.key_len, new_lp);
    }
    raxStop(&ri);
    new_s->length = s->length;
    new_s->last_id = s->last_id;

    if (s->cgroups == NULL) return sobj;

    // Groups: pending records first (no owner yet), then consumers, which
    // take ownership of the copies of their records.
    raxIterator ri_cgroups;
    raxStart(&ri_cgroups, s->cgroups);
    raxSeek(&ri_cgroups, "^", NULL, 0);
    while (raxNext(&ri_cgroups)) {
        streamCG *cg = (streamCG *)ri_cgroups.data;
        streamCG *new_cg = streamCreateCG(new_s, (char *)ri_cgroups.key, ri_cgroups.key_len, &cg->last_id);
        serverAssert(new_cg != NULL);

        raxIterator ri_cg_pel;
        raxStart(&ri_cg_pel, cg->pel);
        raxSeek(&ri_cg_pel, "^", NULL, 0);
        while (raxNext(&ri_cg_pel)) {
            streamNACK *nack = (streamNACK *)ri_cg_pel.data;
            streamNACK *new_nack = streamCreateNACK(NULL);
            new_nack->delivery_time = nack->delivery_time;
            new_nack->delivery_count = nack->delivery_count;
            raxInsertOrPanic(new_cg->pel, ri_cg_pel.key, sizeof(streamID), new_nack);
        }
        raxStop(&ri_cg_pel);

        raxIterator ri_consumers;
        raxStart(&ri_consumers, cg->consumers);
        raxSeek(&ri_consumers, "^", NULL, 0);
        while (raxNext(&ri_consumers)) {
            streamConsumer *consumer = (streamConsumer *)ri_consumers.data;
            streamConsumer *new_consumer = (streamConsumer *)zmalloc(sizeof(*new_consumer));
            new_consumer->name = sdsdup(consumer->name);
            new_consumer->pel = raxNewOrPanic();
            raxInsertOrPanic(new_cg->consumers, (unsigned char *)new_consumer->name,
                             sdslen(new_consumer->name), new_consumer);
            new_consumer->seen_time = consumer->seen_time;

            raxIterator ri_cpel;
            raxStart(&ri_cpel, consumer->pel);
            raxSeek(&ri_cpel, "^", NULL, 0);
            while (raxNext(&ri_cpel)) {
                streamNACK *new_nack = (streamNACK *)raxFind(new_cg->pel, ri_cpel.key, sizeof(streamID));
                serverAssert(new_nack != raxNotFound);
                new_nack->consumer = new_consumer;
                raxInsertOrPanic(new_consumer->pel, ri_cpel.key, sizeof(streamID), new_nack);
            }
            raxStop(&ri_cpel);
        }
        raxStop(&ri_consumers);
    }
    raxStop(&ri_cgroups);
    return sobj;
}

robj *streamTypeLookupWriteOrCreate(client *c, robj *key, int no_create) {
    robj *o = lookupKeyWrite(c->db, key);
    if (checkType(c, o, OBJ_STREAM)) return NULL;
    if (o == NULL) {
        if (no_create) {
            addReplyNull(c);
            return NULL;
        }
        o = createStreamObject();
        dbAdd(c->db, key, o);
    }
    return o;
}

// ---------------------------------------------------------------------------
// IDs.

int streamIncrID(streamID *id) {
    int ret = C_OK;
    if (id->seq == UINT64_MAX) {
        if (id->ms == UINT64_MAX) {
            // Wrap around.
            id->ms = id->seq = 0;
            ret = C_ERR;
        } else {
            id->ms++;
            id->seq = 0;
        }
    } else {
        id->seq++;
    }
    return ret;
}

int streamDecrID(streamID *id) {
    int ret = C_OK;
    if (id->seq == 0) {
        if (id->ms == 0) {
            // Wrap around.
            id->ms = id->seq = UINT64_MAX;
            ret = C_ERR;
        } else {
            id->ms--;
            id->seq = UINT64_MAX;
        }
    } else {
        id->seq--;
    }
    return ret;
}

void streamNextID(streamID *last_id, streamID *new_id) {
    uint64_t ms = (uint64_t)mstime();
    if (ms > last_id->ms) {
        new_id->ms = ms;
        new_id->seq = 0;
    } else {
        *new_id = *last_id;
        streamIncrID(new_id);
    }
}

void streamEncodeID(void *buf, streamID *id) {
    uint64_t e[2];
    e[0] = htonu64(id->ms);
    e[1] = htonu64(id->seq);
    memcpy(buf, e, sizeof(e));
}

void streamDecodeID(void *buf, streamID *id) {
    uint64_t e[2];
    memcpy(e, buf, sizeof(e));
    id->ms = ntohu64(e[0]);
    id->seq = ntohu64(e[1]);
}

int streamCompareID(streamID *a, streamID *b) {
    if (a->ms > b->ms) return 1;
    if (a->ms < b->ms) return -1;
    if (a->seq > b->seq) return 1;
    if (a->seq < b->seq) return -1;
    return 0;
}

int streamGenericParseIDOrReply(client *c, const robj *o, streamID *id, uint64_t missing_seq, int strict) {
    char buf[128];
    char intbuf[LONG_STR_SIZE];
    size_t len;
    const char *text = objectBytes(o, intbuf, &len);
    unsigned long long ms, seq;
    char *dash;

    // The text is copied with its terminator; an embedded NUL would hide the
    // bytes after it from the parser.
    if (len > sizeof(buf) - 1 || memchr(text, '\0', len) != NULL) goto invalid;
    memcpy(buf, text, len);
    buf[len] = '\0';

    if (strict && (buf[0] == '-' || buf[0] == '+') && buf[1] == '\0') goto invalid;

    if (buf[0] == '-' && buf[1] == '\0') {
        id->ms = 0;
        id->seq = 0;
        return C_OK;
    } else if (buf[0] == '+' && buf[1] == '\0') {
        id->ms = UINT64_MAX;
        id->seq = UINT64_MAX;
        return C_OK;
    }

    dash = strchr(buf, '-');
    if (dash) *dash = '\0';
    if (string2ull(buf, &ms) == 0) goto invalid;
    if (dash) {
        if (string2ull(dash + 1, &seq) == 0) goto invalid;
    } else {
        seq = missing_seq;
    }
    id->ms = ms;
    id->seq = seq;
    return C_OK;

invalid:
    if (c) addReplyError(c, "Invalid stream ID specified as stream command argument");
    return C_ERR;
}

int streamParseID(const robj *o, streamID *id) { return streamGenericParseIDOrReply(NULL, o, id, 0, 0); }

int streamParseIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

int streamParseStrictIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 1);
}

int streamParseIntervalIDOrReply(client *c, robj *o, streamID *id, int *exclude, uint64_t missing_seq) {
    if (exclude != NULL) *exclude = 0;
    if (exclude != NULL && sdsEncodedObject(o)) {
        size_t len = sdslen((sds)o->ptr);
        const char *p = (const char *)o->ptr;
        if (len > 1 && p[0] == '(') {
            robj t;
            sds rest = sdsnewlen(p + 1, len - 1);
            initStaticStringObject(t, rest);
            int ret = streamGenericParseIDOrReply(c, &t, id, missing_seq, 1);
            sdsfree(rest);
            if (ret == C_ERR) return C_ERR;
            *exclude = 1;
            return C_OK;
        }
    }
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

robj *createObjectFromStreamID(streamID *id) {
    return createObject(OBJ_STRING, sdscatfmt(sdsempty(), "%U-%U", id->ms, id->seq));
}

void addReplyStreamID(client *c, streamID *id) {
    sds replyid = sdscatfmt(sdsempty(), "%U-%U", id->ms, id->seq);
    addReplyBulkSds(c, replyid);
}

void setDeferredReplyStreamID(client *c, void *dr, streamID *id) {
    sds replyid = sdscatfmt(sdsempty(), "%U-%U", id->ms, id->seq);
    setDeferredReplyBulkSds(c, dr, replyid);
}

// ---------------------------------------------------------------------------
// Appending.

// The node byte limit: stream-node-max-bytes, where 0 or more than the
// largest node size means that size.
static size_t streamNodeMaxBytes(void) {
    size_t node_max_bytes = server.stream_node_max_bytes;
    if (node_max_bytes == 0 || node_max_bytes > STREAM_LISTPACK_MAX_SIZE)
        node_max_bytes = STREAM_LISTPACK_MAX_SIZE;
    return node_max_bytes;
}

int streamAppendItem(stream *s, robj **argv, int64_t numfields, streamID *added_id, streamID *use_id) {
    // The new ID must be greater than every ID the stream handed out.
    streamID id;
    if (use_id)
        id = *use_id;
    else
        streamNextID(&s->last_id, &id);
    if (streamCompareID(&id, &s->last_id) <= 0) {
        errno = EDOM;
        return C_ERR;
    }

    // Refuse an entry whose pairs exceed the largest node.
    uint64_t totelelen = 0;
    for (int64_t i = 0; i < numfields * 2; i++) {
        char buf[LONG_STR_SIZE];
        size_t len;
        objectBytes(argv[i], buf, &len);
        totelelen += len;
        if (totelelen > STREAM_LISTPACK_MAX_SIZE) {
            errno = ERANGE;
            return C_ERR;
        }
    }

    // The last node, when it can still take the entry.
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "$", NULL, 0);
    unsigned char *lp = NULL;
    unsigned char *old_lp = NULL;
    if (raxNext(&ri)) lp = old_lp = (unsigned char *)ri.data;

    int64_t node_count = 0; // the last node's live entries with the new one
    if (lp != NULL) {
        int close_node = 0;
        if ((uint64_t)lpBytes(lp) + totelelen >= streamNodeMaxBytes()) {
            close_node = 1;
        } else {
            unsigned char *lp_ele = lpFirst(lp);
            int64_t live = lpGetInteger(lp_ele);
            int64_t deleted = lpGetInteger(lpNext(lp, lp_ele));
            int64_t total;
            // A count that cannot take one more (a corrupt node) closes the
            // node as a full one does.
            if (__builtin_add_overflow(live, 1, &node_count))
                close_node = 1;
            else if (server.stream_node_max_entries && (__builtin_add_overflow(live, deleted, &total) ||
                                                        total >= server.stream_node_max_entries))
                close_node = 1;
        }
        if (close_node) {
            // A closed node gives its preallocated slack back.
            unsigned char *shrunk = lpShrinkToFit(lp);
            if (shrunk != lp) raxInsertOrPanic(s->rax, ri.key, ri.key_len, shrunk);
            lp = NULL;
        }
    }

    int flags = STREAM_ITEM_FLAG_NONE;
    unsigned char rax_key[sizeof(streamID)];
    streamID master_id;
    int new_node = (lp == NULL);
    if (new_node) {
        // The entry opens a node keyed by its own ID.
        master_id = id;
        streamEncodeID(rax_key, &id);
        size_t prealloc = STREAM_LISTPACK_MAX_PREALLOC;
        if (server.stream_node_max_bytes > 0 && server.stream_node_max_bytes < prealloc)
            prealloc = server.stream_node_max_bytes;
        lp = lpChecked(lpNew(prealloc));
        lp = lpAppendInteger(lp, 1); // count
        lp = lpAppendInteger(lp, 0); // deleted
        lp = lpAppendInteger(lp, numfields);
        for (int64_t i = 0; i < numfields; i++) {
            char buf[LONG_STR_SIZE];
            size_t len;
            const char *field = objectBytes(argv[i * 2], buf, &len);
            lp = lpAppendBytes(lp, field, len);
        }
        lp = lpAppendInteger(lp, 0); // master terminator
        flags |= STREAM_ITEM_FLAG_SAMEFIELDS;
    } else {
        serverAssert(ri.key_len == sizeof(rax_key));
        memcpy(rax_key, ri.key, sizeof(rax_key));
        streamDecodeID(rax_key, &master_id);

        unsigned char *lp_ele = lpFirst(lp);
        lp = lpReplaceInteger(lp, &lp_ele, node_count);
        lp_ele = lpNext(lp, lp_ele); // deleted
        lp_ele = lpNext(lp, lp_ele); // num-fields
        int64_t master_fields_count = lpGetInteger(lp_ele);
        lp_ele = lpNext(lp, lp_ele); // first master field
        if (numfields == master_fields_count) {
            int64_t i;
            for (i = 0; i < master_fields_count; i++) {
                char buf[LONG_STR_SIZE];
                size_t len;
                const char *field = objectBytes(argv[i * 2], buf, &len);
                int64_t e_len;
                unsigned char intbuf[LP_INTBUF_SIZE];
                unsigned char *e = lpGet(lp_ele, &e_len, intbuf);
                if ((size_t)e_len != len || memcmp(e, field, len) != 0) break;
                lp_ele = lpNext(lp, lp_ele);
            }
            if (i == master_fields_count) flags |= STREAM_ITEM_FLAG_SAMEFIELDS;
        }
    }
    raxStop(&ri);

    // The entry: flags, ID deltas, fields unless they are the master's,
    // values, lp-count.
    lp = lpAppendInteger(lp, flags);
    lp = lpAppendInteger(lp, (int64_t)(id.ms - master_id.ms));
    lp = lpAppendInteger(lp, (int64_t)(id.seq - master_id.seq));
    if (!(flags & STREAM_ITEM_FLAG_SAMEFIELDS)) lp = lpAppendInteger(lp, numfields);
    for (int64_t i = 0; i < numfields; i++) {
        char fbuf[LONG_STR_SIZE], vbuf[LONG_STR_SIZE];
        size_t flen, vlen;
        const char *field = objectBytes(argv[i * 2], fbuf, &flen);
        const char *value = objectBytes(argv[i * 2 + 1], vbuf, &vlen);
        if (!(flags & STREAM_ITEM_FLAG_SAMEFIELDS)) lp = lpAppendBytes(lp, field, flen);
        lp = lpAppendBytes(lp, value, vlen);
    }
    int64_t lp_count = numfields;
    lp_count += 3; // flags and the two ID deltas
    if (!(flags & STREAM_ITEM_FLAG_SAMEFIELDS)) {
        // The field names and their count as well.
        lp_count += numfields + 1;
    }
    lp = lpAppendInteger(lp, lp_count);

    if (new_node || lp != old_lp) raxInsertOrPanic(s->rax, rax_key, sizeof(rax_key), lp);
    s->length++;
    s->last_id = id;
    if (added_id) *added_id = id;
    return C_OK;
}

// ---------------------------------------------------------------------------
// Edges.

int lpGetEdgeStreamID(unsigned char *lp, int first, streamID *master_id, streamID *edge_id) {
    if (lp == NULL) return 0;
    unsigned char *lp_ele;
    int64_t lp_count = 0;

    if (first) {
        // Past the master entry to the first entry's flags.
        lp_ele = lpFirst(lp);        // count
        lp_ele = lpNext(lp, lp_ele); // deleted
        lp_ele = lpNext(lp, lp_ele); // num-fields
        int64_t master_fields_count = nodeFieldCount(lp, lp_ele, 1);
        lp_ele = lpNext(lp, lp_ele); // first master field
        for (int64_t j = 0; j < master_fields_count; j++) lp_ele = lpNext(lp, lp_ele);
        lp_ele = lpNext(lp, lp_ele); // after the terminator: flags
        if (lp_ele == NULL) return 0;
    } else {
        // Back from the last lp-count to the last entry's flags; the master
        // terminator reads as 0.
        unsigned char *last = lpLast(lp);
        lp_count = lpGetInteger(last);
        if (lp_count == 0) return 0;
        lp_ele = entryFlagsBefore(lp, last, lp_count);
    }

    unsigned char *flags_ele = lp_ele;
    lp_ele = lpNext(lp, lp_ele); // ms-delta
    uint64_t ms_delta = (uint64_t)lpGetInteger(lp_ele);
    lp_ele = lpNext(lp, lp_ele); // seq-delta
    uint64_t seq_delta = (uint64_t)lpGetInteger(lp_ele);
    if (!first) {
        // The count the walk back trusted must be the entry's own.
        int64_t flags = lpGetInteger(flags_ele);
        int64_t fields;
        if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
            unsigned char *master_num_fields = lpNext(lp, lpNext(lp, lpFirst(lp)));
            fields = nodeFieldCount(lp, master_num_fields, 1);
        } else {
            fields = nodeFieldCount(lp, lpNext(lp, lp_ele), 2);
        }
        serverAssert(lp_count == entryLpCount(flags, fields));
    }
    edge_id->ms = master_id->ms + ms_delta;
    edge_id->seq = master_id->seq + seq_delta;
    return 1;
}

void streamGetEdgeID(stream *s, int first, streamID *edge_id) {
    raxIterator ri;
    raxStart(&ri, s->rax);
    int found = 0;
    if (first) {
        raxSeek(&ri, "^", NULL, 0);
        found = raxNext(&ri);
    } else {
        raxSeek(&ri, "$", NULL, 0);
        found = raxPrev(&ri);
    }
    if (found) {
        streamID master_id;
        serverAssert(ri.key_len == sizeof(streamID));
        streamDecodeID(ri.key, &master_id);
        found = lpGetEdgeStreamID((unsigned char *)ri.data, first, &master_id, edge_id);
    }
    raxStop(&ri);
    if (!found) {
        if (first) {
            edge_id->ms = UINT64_MAX;
            edge_id->seq = UINT64_MAX;
        } else {
            edge_id->ms = 0;
            edge_id->seq = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Trimming.

int64_t streamTrim(stream *s, streamAddTrimArgs *args) {
    long long maxlen = args->maxlen;
    long long limit = args->limit;
    int approx = args->approx_trim;
    int trim_strategy = args->trim_strategy;
    streamID *minid = &args->minid;

    if (trim_strategy == TRIM_STRATEGY_NONE) return 0;

    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);

    int64_t deleted = 0;
    while (raxNext(&ri)) {
        if (trim_strategy == TRIM_STRATEGY_MAXLEN && s->length <= (uint64_t)maxlen) break;

        unsigned char *lp = (unsigned char *)ri.data;
        unsigned char *p = lpFirst(lp);
        int64_t entries = lpGetInteger(p);

        // One trim removes at most limit entries.
        int64_t upto;
        if (limit && (__builtin_add_overflow(deleted, entries, &upto) || upto > limit)) break;

        // Can the whole node go?
        int remove_node;
        streamID master_id = {0, 0};
        serverAssert(ri.key_len == sizeof(streamID));
        streamDecodeID(ri.key, &master_id);
        if (trim_strategy == TRIM_STRATEGY_MAXLEN) {
            remove_node = s->length >= (uint64_t)entries && s->length - (uint64_t)entries >= (uint64_t)maxlen;
        } else {
            streamID last_id;
            remove_node =
                !lpGetEdgeStreamID(lp, 0, &master_id, &last_id) || streamCompareID(&last_id, minid) < 0;
        }

        if (remove_node) {
            lpFree(lp);
            raxRemove(s->rax, ri.key, ri.key_len, NULL);
            raxSeek(&ri, ">=", ri.key, ri.key_len);
            s->length -= (uint64_t)entries;
            deleted = nodeCountAdd(deleted, entries);
            continue;
        }

        // Approximate trims remove whole nodes only.
        if (approx) break;

        // Exact: flag this node's entries one by one, from its first.
        int64_t deleted_from_lp = 0;
        p = lpNext(lp, p); // deleted
        p = lpNext(lp, p); // num-fields
        int64_t master_fields_count = nodeFieldCount(lp, p, 1);
        p = lpNext(lp, p); // first master field
        for (int64_t j = 0; j < master_fields_count; j++) p = lpNext(lp, p);
        p = lpNext(lp, p); // after the terminator: the first entry's flags

        while (p) {
            unsigned char *pflags = p;
            int64_t flags = lpGetInteger(p);
            if (trim_strategy == TRIM_STRATEGY_MAXLEN) {
                if (s->length <= (uint64_t)maxlen) break;
                p = lpNext(lp, p); // ms-delta
                p = lpNext(lp, p); // seq-delta
            } else {
                streamID currid;
                p = lpNext(lp, p);
                currid.ms = master_id.ms + (uint64_t)lpGetInteger(p);
                p = lpNext(lp, p);
                currid.seq = master_id.seq + (uint64_t)lpGetInteger(p);
                if (streamCompareID(&currid, minid) >= 0) break;
            }
            p = lpNext(lp, p); // num-fields, or the first value
            int64_t to_skip;
            if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
                to_skip = master_fields_count;
            } else {
                to_skip = nodeFieldCount(lp, p, 2) * 2;
                p = lpNext(lp, p);
            }
            while (to_skip--) p = lpNext(lp, p);
            // p is on lp-count; the next element is the next entry's flags.
            p = lpNext(lp, p);

            if (!(flags & STREAM_ITEM_FLAG_DELETED)) {
                // Flag it; the node may move, so keep p as an offset.
                ptrdiff_t next_off = p ? p - lp : -1;
                flags |= STREAM_ITEM_FLAG_DELETED;
                lp = lpReplaceInteger(lp, &pflags, flags);
                deleted_from_lp++;
                s->length--;
                p = next_off >= 0 ? lp + next_off : NULL;
            }
        }

        // Counts of the master entry.
        p = lpFirst(lp);
        lp = lpReplaceInteger(lp, &p, nodeCountAdd(entries, -deleted_from_lp));
        p = lpNext(lp, p);
        int64_t marked_deleted = lpGetInteger(p);
        lp = lpReplaceInteger(lp, &p, nodeCountAdd(marked_deleted, deleted_from_lp));
        if (lp != ri.data) raxInsertOrPanic(s->rax, ri.key, ri.key_len, lp);
        deleted = nodeCountAdd(deleted, deleted_from_lp);
        // At most one node is trimmed entry by entry.
        break;
    }
    raxStop(&ri);
    return deleted;
}

// The LIMIT of a trim that gave none: 100 nodes' worth of entries for an
// approximate trim (saturated; 0 keeps meaning no limit), none when exact.
static long long streamDefaultTrimLimit(int approx) {
    if (!approx) return 0;
    long long limit;
    if (__builtin_mul_overflow(server.stream_node_max_entries, 100LL, &limit)) limit = LLONG_MAX;
    return limit;
}

int64_t streamTrimByLength(stream *s, long long maxlen, int approx) {
    streamAddTrimArgs args;
    memset(&args, 0, sizeof(args));
    args.trim_strategy = TRIM_STRATEGY_MAXLEN;
    args.approx_trim = approx;
    args.limit = streamDefaultTrimLimit(approx);
    args.maxlen = maxlen;
    return streamTrim(s, &args);
}

int64_t streamTrimByID(stream *s, streamID minid, int approx) {
    streamAddTrimArgs args;
    memset(&args, 0, sizeof(args));
    args.trim_strategy = TRIM_STRATEGY_MINID;
    args.approx_trim = approx;
    args.limit = streamDefaultTrimLimit(approx);
    args.minid = minid;
    return streamTrim(s, &args);
}

// ---------------------------------------------------------------------------
// Iteration.

void streamIteratorStart(streamIterator *si, stream *s, streamID *start, streamID *end, int rev) {
    if (start) {
        streamEncodeID(si->start_key, start);
    } else {
        si->start_key[0] = 0;
        si->start_key[1] = 0;
    }
    if (end) {
        streamEncodeID(si->end_key, end);
    } else {
        si->end_key[0] = UINT64_MAX;
        si->end_key[1] = UINT64_MAX;
    }

    // Seek the node that may hold the first entry of the range.
    raxStart(&si->ri, s->rax);
    if (!rev) {
        if (start && (start->ms || start->seq)) {
            raxSeek(&si->ri, "<=", (unsigned char *)si->start_key, sizeof(si->start_key));
            if (raxEOF(&si->ri)) raxSeek(&si->ri, "^", NULL, 0);
        } else {
            raxSeek(&si->ri, "^", NULL, 0);
        }
    } else {
        if (end && (end->ms || end->seq)) {
            raxSeek(&si->ri, "<=", (unsigned char *)si->end_key, sizeof(si->end_key));
            if (raxEOF(&si->ri)) raxSeek(&si->ri, "$", NULL, 0);
        } else {
            raxSeek(&si->ri, "$", NULL, 0);
        }
    }
    si->stream = s;
    si->lp = NULL;
    si->lp_ele = NULL;
    si->lp_flags = NULL;
    si->rev = rev;
}

int streamIteratorGetID(streamIterator *si, streamID *id, int64_t *numfields) {
    while (1) {
        if (si->lp == NULL || si->lp_ele == NULL) {
            // Enter the next node.
            if (!si->rev && !raxNext(&si->ri)) return 0;
            if (si->rev && !raxPrev(&si->ri)) return 0;
            serverAssert(si->ri.key_len == sizeof(streamID));
            streamDecodeID(si->ri.key, &si->master_id);
            si->lp = (unsigned char *)si->ri.data;
            si->lp_ele = lpFirst(si->lp);            // count
            si->lp_ele = lpNext(si->lp, si->lp_ele); // deleted
            si->lp_ele = lpNext(si->lp, si->lp_ele); // num-fields
            si->master_fields_count = (uint64_t)nodeFieldCount(si->lp, si->lp_ele, 1);
            si->lp_ele = lpNext(si->lp, si->lp_ele); // first master field
            si->master_fields_start = si->lp_ele;
            if (!si->rev) {
                // Onto the master terminator.
                for (uint64_t i = 0; i < si->master_fields_count; i++)
                    si->lp_ele = lpNext(si->lp, si->lp_ele);
            } else {
                // Onto the last entry's lp-count.
                si->lp_ele = lpLast(si->lp);
            }
        } else if (si->rev) {
            // Back over the entry just returned, onto the previous lp-count.
            si->lp_ele = lpPrev(si->lp, si->lp_flags);
        }

        // Entries of the current node.
        while (1) {
            int64_t lp_count = 0;
            if (!si->rev) {
                si->lp_ele = lpNext(si->lp, si->lp_ele);
                if (si->lp_ele == NULL) break;
            } else {
                lp_count = lpGetInteger(si->lp_ele);
                if (lp_count == 0) {
                    // The master terminator: the node is done.
                    si->lp_ele = NULL;
                    break;
                }
                si->lp_ele = entryFlagsBefore(si->lp, si->lp_ele, lp_count);
            }

            // On the flags.
            si->lp_flags = si->lp_ele;
            int64_t flags = lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);
            id->ms = si->master_id.ms + (uint64_t)lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);
            id->seq = si->master_id.seq + (uint64_t)lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);

            if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
                *numfields = (int64_t)si->master_fields_count;
            } else {
                *numfields = nodeFieldCount(si->lp, si->lp_ele, 2);
                si->lp_ele = lpNext(si->lp, si->lp_ele);
            }
            serverAssert(*numfields >= 0);
            // Backwards, the lp-count stepped over must be this entry's:
            // the next step back then starts before its flags.
            if (si->rev) serverAssert(lp_count == entryLpCount(flags, *numfields));

            unsigned char buf[sizeof(streamID)];
            streamEncodeID(buf, id);
            int deleted = (flags & STREAM_ITEM_FLAG_DELETED) != 0;
            if (!si->rev) {
                if (memcmp(buf, si->start_key, sizeof(streamID)) >= 0 && !deleted) {
                    if (memcmp(buf, si->end_key, sizeof(streamID)) > 0) return 0;
                    si->entry_flags = (int)flags;
                    if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) si->master_fields_ptr = si->master_fields_start;
                    return 1;
                }
            } else {
                if (memcmp(buf, si->end_key, sizeof(streamID)) <= 0 && !deleted) {
                    if (memcmp(buf, si->start_key, sizeof(streamID)) < 0) return 0;
                    si->entry_flags = (int)flags;
                    if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) si->master_fields_ptr = si->master_fields_start;
                    return 1;
                }
            }

            // Not returned: skip it.
            if (!si->rev) {
                int64_t to_discard = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? *numfields : *numfields * 2;
                for (int64_t i = 0; i < to_discard; i++) si->lp_ele = lpNext(si->lp, si->lp_ele);
            } else {
                // The element before its flags: the previous lp-count.
                si->lp_ele = lpPrev(si->lp, si->lp_flags);
            }
        }
    }
}

void streamIteratorGetField(streamIterator *si, unsigned char **fieldptr, unsigned char **valueptr,
                            int64_t *fieldlen, int64_t *valuelen) {
    if (si->entry_flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
        *fieldptr = lpGet(si->master_fields_ptr, fieldlen, si->field_buf);
        si->master_fields_ptr = lpNext(si->lp, si->master_fields_ptr);
    } else {
        *fieldptr = lpGet(si->lp_ele, fieldlen, si->field_buf);
        si->lp_ele = lpNext(si->lp, si->lp_ele);
    }
    *valueptr = lpGet(si->lp_ele, valuelen, si->value_buf);
    si->lp_ele = lpNext(si->lp, si->lp_ele);
}

void streamIteratorRemoveEntry(streamIterator *si, streamID *current) {
    unsigned char *lp = si->lp;
    stream *s = si->stream;

    int64_t flags = lpGetInteger(si->lp_flags);
    flags |= STREAM_ITEM_FLAG_DELETED;
    lp = lpReplaceInteger(lp, &si->lp_flags, flags);

    unsigned char *p = lpFirst(lp);
    int64_t aux = lpGetInteger(p);
    if (aux == 1) {
        // The node's last live entry: the node goes.
        lpFree(lp);
        raxRemove(s->rax, si->ri.key, si->ri.key_len, NULL);
    } else {
        lp = lpReplaceInteger(lp, &p, nodeCountAdd(aux, -1));
        p = lpNext(lp, p);
        aux = lpGetInteger(p);
        lp = lpReplaceInteger(lp, &p, nodeCountAdd(aux, 1));
        if (si->lp != lp) raxInsertOrPanic(s->rax, si->ri.key, si->ri.key_len, lp);
    }
    s->length--;

    // The tree changed: seek again from where we were. The current entry
    // is flagged, so it is not returned again.
    streamID start, end;
    int rev = si->rev;
    if (rev) {
        streamDecodeID(si->start_key, &start);
        end = *current;
    } else {
        start = *current;
        streamDecodeID(si->end_key, &end);
    }
    streamIteratorStop(si);
    streamIteratorStart(si, s, &start, &end, rev);
}

void streamIteratorStop(streamIterator *si) { raxStop(&si->ri); }

int streamDeleteItem(stream *s, streamID *id) {
    int deleted = 0;
    streamIterator si;
    streamIteratorStart(&si, s, id, id, 0);
    streamID myid;
    int64_t numfields;
    if (streamIteratorGetID(&si, &myid, &numfields)) {
        streamIteratorRemoveEntry(&si, &myid);
        deleted = 1;
    }
    streamIteratorStop(&si);
    return deleted;
}

void streamLastValidID(stream *s, streamID *maxid) {
    streamIterator si;
    streamIteratorStart(&si, s, NULL, NULL, 1);
    int64_t numfields;
    if (!streamIteratorGetID(&si, maxid, &numfields)) {
        if (s->length)
            serverPanic("Corrupt stream, length is %llu, but no max id", (unsigned long long)s->length);
        maxid->ms = 0;
        maxid->seq = 0;
    }
    streamIteratorStop(&si);
}

// Logs every element of a node (a diagnostic for corrupt nodes).
void streamLogListpackContent(unsigned char *lp) {
    unsigned char *p = lpFirst(lp);
    int i = 0;
    while (p) {
        unsigned char buf[LP_INTBUF_SIZE];
        int64_t v;
        unsigned char *ele = lpGet(p, &v, buf);
        serverLog(LL_WARNING, "- [%d] '%.*s'", i, (int)v, ele);
        p = lpNext(lp, p);
        i++;
    }
}
