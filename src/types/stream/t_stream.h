#pragma once
// Streams: an append-only log of entries under one key, each with a unique,
// strictly increasing ID and a list of field/value pairs, plus consumer
// groups that hand the entries out to named consumers and remember what was
// delivered but not yet acknowledged.
//
// Entries live in listpack nodes stored in a radix tree under the 16-byte
// big-endian ID of each node's first entry (its master ID), so a range seek
// is one tree lookup. Node layout (every element written with lpAppend;
// numbers as decimal text, which the listpack stores as integers):
//
//   master entry, at the start of every node:
//     ELEMENT          DESCRIPTION
//     count            live entries in the node
//     deleted          entries flagged deleted
//     num-fields       N, the number of master fields
//     field * N        field names of the entry that created the node
//     0                master terminator (reads as an lp-count of 0)
//
//   each entry, in ID order:
//     flags            STREAM_ITEM_FLAG_* bits
//     ms-delta         entry ms - master ms (signed, wrapping)
//     seq-delta        entry seq - master seq (signed, wrapping)
//     num-fields       M, only without SAMEFIELDS
//     pairs            without SAMEFIELDS: M x (field, value);
//                      with SAMEFIELDS: the N values in master field order
//     lp-count         elements of the entry before this one:
//                      N + 3 with SAMEFIELDS, 2M + 4 without
//
// Invariants:
//  1. `length` is the number of entries of all nodes not flagged deleted;
//     each node's count / deleted match its entries' flags.
//  2. `last_id` is at least the ID of every entry the stream ever held.
//  3. A pending ID is in a consumer's `pel` exactly when it is in its group's
//     `pel` with a record whose `consumer` is that consumer. The group's tree
//     owns the records; consumers' trees only point to them.
//
// Main thread only.

#include <cstddef>
#include <cstdint>

#include "foundation/encodings/listpack.h"
#include "foundation/rax.h"
#include "server/objects/object.h"

// ---------------------------------------------------------------------------
// Records.

// Ordered by ms, then seq. 0-0 is the smallest ID.
typedef struct streamID {
    uint64_t ms;  // milliseconds part
    uint64_t seq; // sequence within the millisecond
} streamID;

typedef struct stream {
    struct rax *rax;     // 16-byte master ID -> node listpack
    uint64_t length;     // live entries
    streamID last_id;    // greatest ID ever added, or the one XSETID set
    struct rax *cgroups; // group name -> streamCG; NULL until the first group
} stream;

// Entry flags.
#define STREAM_ITEM_FLAG_NONE 0
#define STREAM_ITEM_FLAG_DELETED (1 << 0)
#define STREAM_ITEM_FLAG_SAMEFIELDS (1 << 1)

// Field and value bytes of one entry, and the largest node byte limit.
#define STREAM_LISTPACK_MAX_SIZE (1 << 30)
// Largest capacity a new node's listpack is created with.
#define STREAM_LISTPACK_MAX_PREALLOC 4096

// A caller-allocated cursor over the entries of a range. The stream must not
// change while it is used, except through streamIteratorRemoveEntry.
typedef struct streamIterator {
    struct stream *stream;              // the stream iterated
    streamID master_id;                 // master ID of the current node
    uint64_t master_fields_count;       // N of the current node
    unsigned char *master_fields_start; // first master field name
    unsigned char *master_fields_ptr;   // cursor over master fields (SAMEFIELDS)
    int entry_flags;                    // flags of the current entry
    int rev;                            // non-zero: from the end
    uint64_t start_key[2];              // start ID, 16-byte big-endian form
    uint64_t end_key[2];                // end ID, same form
    raxIterator ri;                     // over nodes
    unsigned char *lp;                  // current node, NULL: enter the next
    unsigned char *lp_ele;              // current element
    unsigned char *lp_flags;            // flags element of the current entry
    unsigned char field_buf[LP_INTBUF_SIZE];
    unsigned char value_buf[LP_INTBUF_SIZE];
} streamIterator;

// Trim strategies.
#define TRIM_STRATEGY_NONE 0
#define TRIM_STRATEGY_MAXLEN 1
#define TRIM_STRATEGY_MINID 2

// Parsed XADD / XTRIM options.
typedef struct streamAddTrimArgs {
    streamID use_id;           // explicit ID of XADD
    int id_given;              // use_id is set (else "*")
    int no_mkstream;           // NOMKSTREAM
    int trim_strategy;         // TRIM_STRATEGY_*
    int trim_strategy_arg_idx; // argument index of the threshold
    int approx_trim;           // "~"
    long long limit;           // most entries one trim removes, 0 = no limit
    long long maxlen;          // MAXLEN threshold
    streamID minid;            // MINID threshold
} streamAddTrimArgs;

// Consumer group.
typedef struct streamCG {
    streamID last_id;      // last ID delivered to the group
    struct rax *pel;       // 16-byte entry ID -> streamNACK, every pending entry
    struct rax *consumers; // consumer name -> streamConsumer
} streamCG;

// One pending (delivered, not acknowledged) entry of a group.
typedef struct streamNACK {
    long long delivery_time;         // unix ms of the last delivery
    uint64_t delivery_count;         // deliveries, 1 at creation
    struct streamConsumer *consumer; // owner
} streamNACK;

typedef struct streamConsumer {
    long long seen_time; // unix ms of the last lookup that refreshed it
    sds name;
    struct rax *pel; // 16-byte entry ID -> the group's streamNACK records
} streamConsumer;

// Flags of streamReplyWithRange.
#define STREAM_RWR_NOACK (1 << 0)      // deliver without pending entries
#define STREAM_RWR_RAWENTRIES (1 << 1) // no array header: the caller frames
#define STREAM_RWR_HISTORY (1 << 2)    // the consumer's own pending entries

// Flags of streamLookupConsumer.
#define STREAM_CONSUMER_NO_CREATE (1 << 0)
#define STREAM_CONSUMER_NO_REFRESH (1 << 1)

// What group readers hand streamReplyWithRange so deliveries propagate.
typedef struct streamPropInfo {
    robj *keyname;
    robj *groupname;
} streamPropInfo;

// Entries served to a blocked reader that gave no COUNT.
#define XREAD_BLOCKED_DEFAULT_COUNT 1000

// ---------------------------------------------------------------------------
// Stream records and IDs.

// New empty stream: no nodes, length 0, last_id 0-0, no groups.
stream *streamNew(void);
// Frees every node, group, pending record and consumer, and the record.
void freeStream(stream *s);
// Deep copy of a stream object, groups included. REQUIRES: o is a stream.
robj *streamDup(robj *o);
uint64_t streamLength(const robj *subject);

// C_OK; at the largest (smallest) ID the ID wraps to 0-0 (the largest) and
// C_ERR is returned.
int streamIncrID(streamID *id);
int streamDecrID(streamID *id);
// ID for an automatic append after last_id: {now, 0} when the clock is past
// last_id's ms, else last_id + 1.
void streamNextID(streamID *last_id, streamID *new_id);
// 16-byte big-endian form (byte order equals ID order).
void streamEncodeID(void *buf, streamID *id);
void streamDecodeID(void *buf, streamID *id);
// 1 when a > b, -1 when a < b, 0 when equal.
int streamCompareID(streamID *a, streamID *b);

// Parses "ms-seq", "ms" (seq = missing_seq), and unless strict "-" (0-0)
// and "+" (largest). C_ERR on anything else, replying "Invalid stream ID
// specified as stream command argument" when c is not NULL.
int streamGenericParseIDOrReply(client *c, const robj *o, streamID *id, uint64_t missing_seq, int strict);
int streamParseID(const robj *o, streamID *id);
int streamParseIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq);
int streamParseStrictIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq);
// A leading "(" (with more after it) sets *exclude and parses the rest
// strictly; otherwise *exclude is cleared and the text parsed normally.
// exclude NULL: no interval form.
int streamParseIntervalIDOrReply(client *c, robj *o, streamID *id, int *exclude, uint64_t missing_seq);

// New string object of the "%U-%U" text.
robj *createObjectFromStreamID(streamID *id);
void addReplyStreamID(client *c, streamID *id);
void setDeferredReplyStreamID(client *c, void *dr, streamID *id);

// ---------------------------------------------------------------------------
// Appending, deleting and trimming.

// Appends an entry of numfields pairs argv[0..2*numfields). The ID is
// *use_id, or the next automatic one when use_id is NULL; it is written to
// *added_id (when not NULL). C_ERR with errno EDOM when the ID is not greater
// than last_id, ERANGE when the pairs pass STREAM_LISTPACK_MAX_SIZE bytes;
// the stream is then unchanged.
int streamAppendItem(stream *s, robj **argv, int64_t numfields, streamID *added_id, streamID *use_id);
// Removes entries by the strategy of args; returns how many.
int64_t streamTrim(stream *s, streamAddTrimArgs *args);
int64_t streamTrimByLength(stream *s, long long maxlen, int approx);
int64_t streamTrimByID(stream *s, streamID minid, int approx);
// 1 when a live entry with that ID was deleted, else 0.
int streamDeleteItem(stream *s, streamID *id);

// The first entry of the first node (first set) or the last entry of the last
// node, deleted or not; without nodes the largest ID (first) or 0-0.
void streamGetEdgeID(stream *s, int first, streamID *edge_id);
// 1 and the node's first or last entry ID, deleted or not; 0 when the node
// holds no entry.
int lpGetEdgeStreamID(unsigned char *lp, int first, streamID *master_id, streamID *edge_id);
// The ID of the last live entry (0-0 when none). Panics when length says
// there are entries but none is found.
void streamLastValidID(stream *s, streamID *maxid);

// Logs every element of a node at warning level (diagnostics).
void streamLogListpackContent(unsigned char *lp);

// The integer of a listpack element; a string element is parsed. With valid
// NULL a failed parse is an assertion.
int64_t lpGetIntegerIfValid(unsigned char *ele, int *valid);

// ---------------------------------------------------------------------------
// Iteration.

// Positions si over [start, end] (NULL: unbounded), backwards when rev.
void streamIteratorStart(streamIterator *si, stream *s, streamID *start, streamID *end, int rev);
// 1 with the next live entry in range and its field count, 0 at the end.
int streamIteratorGetID(streamIterator *si, streamID *id, int64_t *numfields);
// The next pair of the current entry. Integer elements are rendered into
// the iterator's buffers; the pointers live until the next call.
void streamIteratorGetField(streamIterator *si, unsigned char **fieldptr, unsigned char **valueptr,
                            int64_t *fieldlen, int64_t *valuelen);
// Deletes the entry just returned (ID current) and re-seeks the iterator.
void streamIteratorRemoveEntry(streamIterator *si, streamID *current);
void streamIteratorStop(streamIterator *si);

// ---------------------------------------------------------------------------
// Consumer groups.

// New group at last_id; NULL when a group of that name exists.
streamCG *streamCreateCG(stream *s, const char *name, size_t namelen, streamID *id);
// The group or NULL (s may be NULL).
streamCG *streamLookupCG(stream *s, sds groupname);
void streamFreeCG(streamCG *cg);
// New record: delivery time now, count 1.
streamNACK *streamCreateNACK(streamConsumer *consumer);
void streamFreeNACK(streamNACK *na);
// Found: refreshes seen_time unless NO_REFRESH. Missing: NULL under
// NO_CREATE, else a new consumer (*created set to 1 when created is not NULL).
streamConsumer *streamLookupConsumer(streamCG *cg, sds name, int flags, int *created);
// 0 when there is no such consumer; else its pending count, after dropping
// its pending entries from the group and freeing it.
uint64_t streamDelConsumer(streamCG *cg, sds name);
void streamFreeConsumer(streamConsumer *sc);

// Replies entries of [start, end] (end NULL: unbounded), at most count (0 =
// all), and for a group read records deliveries; returns the number emitted.
size_t streamReplyWithRange(client *c, stream *s, streamID *start, streamID *end, size_t count, int rev,
                            streamCG *group, streamConsumer *consumer, int flags, streamPropInfo *spi);
size_t streamReplyWithRangeFromConsumerPEL(client *c, stream *s, streamID *start, size_t count,
                                           streamConsumer *consumer);

// Propagation of group state (to the AOF and replicas at once).
void streamPropagateXCLAIM(client *c, robj *key, streamCG *group, robj *groupname, robj *id,
                           streamNACK *nack);
void streamPropagateGroupID(client *c, robj *key, streamCG *group, robj *groupname);
void streamPropagateConsumerCreation(client *c, robj *key, robj *groupname, sds consumername);

// ---------------------------------------------------------------------------
// Keyspace access.

// The stream under key, looked up for writing. Missing: with no_create
// replies null and returns NULL, else adds an empty stream. NULL after
// replying WRONGTYPE.
robj *streamTypeLookupWriteOrCreate(client *c, robj *key, int no_create);

// ---------------------------------------------------------------------------
// Validation of streams from outside (snapshot files, RESTORE payloads).

// 1 when a node listpack of size bytes may be used. Without deep only the
// header is checked; with deep every element and the entry structure,
// including the master entry's counts against the entries' flags.
int streamValidateListpackIntegrity(unsigned char *lp, size_t size, int deep);
// 1 when s keeps invariants 1 and 2 against the entries of its nodes: its
// length counts the live ones, no entry's ID is above last_id, and the IDs
// (deleted entries' too) rise strictly through the stream, none below its
// node's key. REQUIRES: every node passed streamValidateListpackIntegrity
// with deep.
int streamValidateEntries(stream *s);
// 1 when the groups of s keep invariant 3: every pending record has exactly
// one owner, which lists it, and every consumer lists only its own records.
int streamValidateConsumerGroups(stream *s);
