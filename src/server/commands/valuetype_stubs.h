#pragma once
// Declarations of value-type pieces the object layer calls before those
// types exist: the sorted-set holder and skiplist, the module type's free
// method and the deep copies COPY makes. Each value-type layer replaces its
// part here (and the matching body in valuetype_stubs.cpp) with its own
// header.

#include "foundation/dict.h"
#include "server/objects/object.h"

typedef struct zskiplist zskiplist;

// Payload of a sorted set in the skiplist encoding: the member -> score
// index and the ordered skiplist; both share the member strings.
typedef struct zset {
    struct dict *dict;
    zskiplist *zsl;
} zset;

// New empty skiplist / frees it with every node and member.
zskiplist *zslCreate(void);
void zslFree(zskiplist *zsl);

// Releases a module value through its type's free method.
void moduleTypeFreeValue(moduleType *mt, void *value);

// Deep copies of a value of each type (COPY): a new object, same encoding.
// Lists, sets, hashes and streams have theirs in their own headers.
robj *zsetDup(robj *o);

// The service of a ready sorted-set key to its blocked clients (declared
// with the blocking machinery, server/net/blocked.h). Until that type exists
// no client can wait for it, so there is nothing to do.
