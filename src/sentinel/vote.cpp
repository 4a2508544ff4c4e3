// The vote a sentinel grants for the leader of a failover epoch.

#include <strings.h>

#include <cstdlib>

#include "foundation/clocks/ustime.h"
#include "sentinel/sentinel_int.h"

sds sentinelVoteLeader(sentinelInstance *master, uint64_t req_epoch, const char *req_runid,
                       uint64_t *leader_epoch) {
    if (req_epoch > sentinel.current_epoch) {
        sentinel.current_epoch = req_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", (unsigned long long)sentinel.current_epoch);
    }

    // One vote per epoch, to the first requester of an epoch at least as
    // new as ours.
    if (master->leader_epoch < req_epoch && sentinel.current_epoch <= req_epoch) {
        sdsfree(master->leader);
        master->leader = sdsnew(req_runid);
        master->leader_epoch = sentinel.current_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+vote-for-leader", master, "%s %llu", master->leader,
                      (unsigned long long)master->leader_epoch);
        // Voting for another sentinel holds back a failover of our own.
        if (strcasecmp(master->leader, sentinel.myid))
            master->failover_start_time = mstime() + rand() % SENTINEL_MAX_DESYNC;
    }

    *leader_epoch = master->leader_epoch;
    return master->leader ? sdsnew(master->leader) : NULL;
}
