#pragma once
// The parts of XREAD / XREADGROUP that the blocking machinery shares: serving
// one stream to a reader and blocking a reader.

#include <cstddef>

#include "server/objects/object.h"
#include "types/stream/t_stream.h"

// Replies one stream to a reader: the KWP2 [key, entries] pair header or the
// KWP3 map key, then the entries after *after, at most count (0 = all). A
// group reader (group not NULL) looks its consumer up, creating it, and reads
// through the group: history entries when history is set, else new ones.
void streamServeReader(client *c, robj *key, stream *s, streamID *after, size_t count, streamCG *group,
                       robj *groupname, robj *consumername, int noack, int history);

// Blocks c on keys[0..numkeys) until one receives entries after ids[i] (the
// largest ID: entries new to the group), or the deadline passes. count 0
// means the default of XREAD_BLOCKED_DEFAULT_COUNT.
void streamBlockReader(client *c, robj **keys, int numkeys, long long timeout, streamID *ids, size_t count,
                       robj *groupname, robj *consumername, int noack);
