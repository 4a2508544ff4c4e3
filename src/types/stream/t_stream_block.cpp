// Blocking stream readers: the stand-in until the blocking machinery
// exists. A reader that would block gets the reply of a timed-out block.

#include "server/net/reply.h"
#include "types/stream/t_stream_read.h"

void streamBlockReader(client *c, robj **keys, int numkeys, long long timeout, streamID *ids, size_t count,
                       robj *groupname, robj *consumername, int noack) {
    addReplyNullArray(c);
}
