// Blocking stream readers: the stand-in until the blocking machinery
// exists. A reader that would block gets the reply of a timed-out block.

#include "foundation/ustime.h"
#include "server/net/reply.h"
#include "types/stream/t_stream_read.h"

int streamParseBlockTimeoutOrReply(client *c, robj *arg, long long *timeout) {
    long long tval;
    if (getLongLongFromObjectOrReply(c, arg, &tval, "timeout is not an integer or out of range") != C_OK)
        return C_ERR;
    if (tval < 0) {
        addReplyError(c, "timeout is negative");
        return C_ERR;
    }
    if (tval > 0) tval += mstime();
    *timeout = tval;
    return C_OK;
}

void streamBlockReader(client *c, robj **keys, int numkeys, long long timeout, streamID *ids, size_t count,
                       robj *groupname, robj *consumername, int noack) {
    addReplyNullArray(c);
}
