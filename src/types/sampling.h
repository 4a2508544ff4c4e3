#pragma once
// The bound on random sampling with repeats (HRANDFIELD, SRANDMEMBER and the
// like with a negative count).
//
// A negative count asks for exactly |count| picks whatever the size of the
// value, so the work and the reply grow with the count alone: a one-member
// set asked for -9223372036854775807 picks would hold the main thread for
// good and fill memory with its reply (the output-buffer limit of normal
// clients is off by default, and fake clients have none). Counts below
// -RANDOM_PICKS_WITH_REPEATS_MAX are therefore refused before any work.

#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/object.h"

#define RANDOM_PICKS_WITH_REPEATS_MAX 10000000L

// C_OK when count (already range-checked by the command, at most max) is
// not below -RANDOM_PICKS_WITH_REPEATS_MAX; else replies "value is out of
// range, value must between <-cap> and <max>" and returns C_ERR.
static inline int checkRandomPicksOrReply(client *c, long count, long max) {
    if (count >= -RANDOM_PICKS_WITH_REPEATS_MAX) return C_OK;
    addReplyErrorFormat(c, "value is out of range, value must between %ld and %ld",
                        -RANDOM_PICKS_WITH_REPEATS_MAX, max);
    return C_ERR;
}
