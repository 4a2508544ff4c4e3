#pragma once
// Declarations of value-type pieces the object layer calls before those
// types exist: the sorted-set holder and skiplist, the stream record, the
// module type's free method and the deep copies COPY makes. Each value-type layer replaces its part here
// (and the matching body in valuetype_stubs.cpp) with its own header.

#include "foundation/dict.h"
#include "server/objects/object.h"

#include <cstdint>

typedef struct zskiplist zskiplist;
typedef struct stream stream;

// A stream entry ID: milliseconds, then the sequence within the millisecond
// (ordered by ms, then seq). Blocked stream readers keep the ID they wait
// after.
typedef struct streamID {
    uint64_t ms;
    uint64_t seq;
} streamID;

// Payload of a sorted set in the skiplist encoding: the member -> score
// index and the ordered skiplist; both share the member strings.
typedef struct zset {
    struct dict *dict;
    zskiplist *zsl;
} zset;

// New empty skiplist / frees it with every node and member.
zskiplist *zslCreate(void);
void zslFree(zskiplist *zsl);

// New empty stream / frees it with everything it owns.
stream *streamNew(void);
void freeStream(stream *s);

// Releases a module value through its type's free method.
void moduleTypeFreeValue(moduleType *mt, void *value);

// Deep copies of a value of each type (COPY): a new object, same encoding.
robj *setTypeDup(robj *o);
robj *zsetDup(robj *o);
robj *hashTypeDup(robj *o);
robj *streamDup(robj *o);

// Services of a ready sorted-set or stream key to its blocked clients
// (declared with the blocking machinery, server/net/blocked.h). Until
// those types exist no client can wait for them, so there is nothing to do.
