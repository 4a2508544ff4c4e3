// Failure detection, leader election and the failover state machine.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/clocks/ustime.h"
#include "sentinel/sentinel_int.h"

// ---------------------------------------------------------------------------
// Subjective and objective down.

void sentinelCheckSubjectivelyDown(sentinelInstance *ri) {
    // Measures how long ri has been silent, closes connections that look dead, then sets or clears
    // SEI_S_DOWN. The flag is only this sentinel's own opinion; sentinelCheckObjectivelyDown and
    // sentinelSelectSlave build on it.
    long long now = mstime();
    long long elapsed = 0;
    instanceLink *link = ri->link;

    // act_ping_time is nonzero while a ping waits for its answer, and the silence is then counted
    // from it. With no ping waiting but a lost link it is counted from the last time the instance
    // was available. Otherwise elapsed stays 0 and the instance counts as reachable.
    if (link->act_ping_time)
        elapsed = now - link->act_ping_time;
    else if (link->disconnected)
        elapsed = now - link->last_avail_time;

    // A command connection that stopped answering is made again.
    if (link->cc && now - link->cc_conn_time > 15000 && link->act_ping_time != 0 &&
        now - link->act_ping_time > ri->down_after_period / 2 &&
        now - link->last_pong_time > ri->down_after_period / 2)
        instanceLinkCloseConnection(link, link->cc);

    // So is a pub/sub connection that received nothing for three hello
    // periods.
    if (link->pc && now - link->pc_conn_time > 15000 &&
        now - link->pc_last_activity > SENTINEL_PUBLISH_PERIOD * 3)
        instanceLinkCloseConnection(link, link->pc);

    // With down_after_period at 30000, an instance is down after more than 30 s of silence, and so
    // is a master that has reported itself as a replica for more than 50 s, even if it answers.
    // The command connection above is already closed after 15 s without an answer, which leaves
    // the other half of the period for a new connection.
    int down =
        elapsed > ri->down_after_period || ((ri->flags & SEI_MASTER) && ri->role_reported == SEI_SLAVE &&
                                            now - ri->role_reported_time > ri->down_after_period + 20000);
    if (down) {
        // The time is recorded only on the change, so s_down_since_time keeps the start of the
        // outage; sentinelSelectSlave uses it to tell how long the master has been down.
        if ((ri->flags & SEI_S_DOWN) == 0) {
            sentinelEvent(LL_WARNING, "+sdown", ri, "%@");
            ri->s_down_since_time = now;
            ri->flags |= SEI_S_DOWN;
        }
    } else if (ri->flags & SEI_S_DOWN) {
        sentinelEvent(LL_WARNING, "-sdown", ri, "%@");
        // SEI_SCRIPT_KILL_SENT belongs to the outage that is ending, so it is cleared along with
        // the flag.
        ri->flags &= ~(SEI_S_DOWN | SEI_SCRIPT_KILL_SENT);
    }
}

void sentinelCheckObjectivelyDown(sentinelInstance *master) {
    unsigned int quorum = 0;
    int odown = 0;

    // Peers count only while we see the master down ourselves, so losing SEI_S_DOWN ends the
    // objective state whatever they say. The local quorum is the number of sentinels that agree,
    // starting with this one; with master->quorum at 2, one peer flagged SEI_MASTER_DOWN is
    // enough.
    if (master->flags & SEI_S_DOWN) {
        quorum = 1;
        dictIterator *di = dictGetIterator(master->sentinels);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
            if (ri->flags & SEI_MASTER_DOWN) quorum++;
        }
        dictReleaseIterator(di);
        if (quorum >= (unsigned int)master->quorum) odown = 1;
    }

    if (odown) {
        if ((master->flags & SEI_O_DOWN) == 0) {
            sentinelEvent(LL_WARNING, "+odown", master, "%@ #quorum %d/%d", quorum, master->quorum);
            master->flags |= SEI_O_DOWN;
            master->o_down_since_time = mstime();
        }
    } else if (master->flags & SEI_O_DOWN) {
        sentinelEvent(LL_WARNING, "-odown", master, "%@");
        master->flags &= ~SEI_O_DOWN;
    }
}

static void sentinelReceiveIsMasterDownReply(keldoAsyncContext *c, void *reply, void *privdata) {
    sentinelInstance *ri = (sentinelInstance *)privdata;
    instanceLink *link = (instanceLink *)c->data;
    keldoReply *r = (keldoReply *)reply;
    if (!reply || !link) return;
    // Matches the increment made when the question was sent. It comes before the reply is
    // examined, so an error or an unexpected shape is counted off as well.
    link->pending_commands--;

    // The leader epoch is a peer's number: one of 2^63 or more (negative
    // here) makes the reply one of another shape.
    if (r->type == KELDO_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == KELDO_REPLY_INTEGER &&
        r->element[1]->type == KELDO_REPLY_STRING && r->element[2]->type == KELDO_REPLY_INTEGER &&
        r->element[2]->integer >= 0) {
        ri->last_master_down_reply_time = mstime();
        // The elements are the peer's view of the master, 1 for down, then the run id it voted for
        // and the epoch of that vote. A run id of "*" stands for no vote and leaves the stored one
        // as it is.
        if (r->element[0]->integer == 1)
            ri->flags |= SEI_MASTER_DOWN;
        else
            ri->flags &= ~SEI_MASTER_DOWN;
        if (strcmp(r->element[1]->str, "*")) {
            sdsfree(ri->leader);
            // Compared before leader_epoch is overwritten, so a vote is logged when its epoch
            // changes and not for each repeated reply.
            if ((long long)ri->leader_epoch != r->element[2]->integer)
                serverLog(LL_WARNING, "%s voted for %s %llu", ri->name, r->element[1]->str,
                          (unsigned long long)r->element[2]->integer);
            ri->leader = sdsnew(r->element[1]->str);
            ri->leader_epoch = (uint64_t)r->element[2]->integer;
        }
    }
}

void sentinelAskMasterStateToOtherSentinels(sentinelInstance *master, int flags) {
    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        long long elapsed = mstime() - ri->last_master_down_reply_time;

        // An answer older than five seconds no longer counts.
        if (elapsed > 5000) {
            // Done ahead of the tests below, so an old opinion or vote expires even when the peer
            // cannot be asked, for instance because its link is down.
            ri->flags &= ~SEI_MASTER_DOWN;
            sdsfree(ri->leader);
            ri->leader = NULL;
        }

        if ((master->flags & SEI_S_DOWN) == 0) continue;
        if (ri->link->disconnected) continue;
        // A peer that answered less than a second ago is not asked again, unless the caller passes
        // SENTINEL_ASK_FORCED.
        if (!(flags & SENTINEL_ASK_FORCED) && elapsed < 1000) continue;

        char port[32];
        snprintf(port, sizeof(port), "%d", master->addr->port);
        // One command does two jobs. Once a failover has started, the last word is our own id and
        // asks for a vote in current_epoch; before that it is "*" and asks just for the peer's
        // view. The command name is mapped because the peer may have renamed it.
        int retval = keldoAsyncCommand(
            ri->link->cc, sentinelReceiveIsMasterDownReply, ri, "%s is-master-down-by-addr %s %s %llu %s",
            sentinelMapCommand(ri, "SENTINEL"), sentinelAddrShownHost(master->addr), port,
            (unsigned long long)sentinel.current_epoch,
            (master->failover_state > SENTINEL_FAILOVER_STATE_NONE) ? sentinel.myid : "*");
        if (retval == KELDO_OK) ri->link->pending_commands++;
    }
    dictReleaseIterator(di);
}

// ---------------------------------------------------------------------------
// Leader election.

int sentinelLeaderIncr(dict *counters, const char *runid) {
    dictEntry *existing, *de;
    // dictAddRaw returns NULL and fills existing when runid already has a counter. The first vote
    // therefore starts a counter at 1, the next makes it 2, and the new total is returned.
    de = dictAddRaw(counters, (void *)runid, &existing);
    if (existing) {
        uint64_t oldval = dictGetUnsignedIntegerVal(existing);
        dictSetUnsignedIntegerVal(existing, oldval + 1);
        return (int)(oldval + 1);
    }
    serverAssert(de != NULL);
    dictSetUnsignedIntegerVal(de, 1);
    return 1;
}

sds sentinelGetLeader(sentinelInstance *master, uint64_t epoch) {
    // Adds our own vote to those the peers have reported and returns the elected run id as a new
    // string that the caller frees, or NULL without a winner. It is more than a query, since it
    // can cast our vote.
    serverAssert(master->flags & (SEI_O_DOWN | SEI_FAILOVER_IN_PROGRESS));
    dict *counters = dictCreate(&leaderVotesDictType, NULL);
    unsigned int voters = dictSize(master->sentinels) + 1;
    const char *winner = NULL;
    uint64_t max_votes = 0;

    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        // A vote from another epoch is ignored, so a peer that has not voted in this election
        // still counts as a voter but adds no vote.
        if (ri->leader != NULL && ri->leader_epoch == sentinel.current_epoch)
            sentinelLeaderIncr(counters, ri->leader);
    }
    dictReleaseIterator(di);

    di = dictGetIterator(counters);
    while ((de = dictNext(di)) != NULL) {
        uint64_t votes = dictGetUnsignedIntegerVal(de);
        // Strictly greater, so on a tie the first id met stays in front and becomes the candidate
        // for our own vote.
        if (votes > max_votes) {
            max_votes = votes;
            winner = (const char *)dictGetKey(de);
        }
    }
    dictReleaseIterator(di);

    // Our own vote goes to the winner, or to ourselves without one.
    uint64_t leader_epoch;
    // The vote that comes back need not be for the candidate passed in, so the returned id is
    // counted, and only if its epoch is the one being decided.
    sds myvote = sentinelVoteLeader(master, epoch, winner ? winner : sentinel.myid, &leader_epoch);
    if (myvote && leader_epoch == epoch) {
        uint64_t votes = (uint64_t)sentinelLeaderIncr(counters, myvote);
        if (votes > max_votes) {
            max_votes = votes;
            winner = myvote;
        }
    }

    // The winner needs a majority of the known voters as well as the quorum of the master. With 4
    // peers there are 5 voters, so 3 votes are needed, or 4 if the quorum is 4. Unreachable peers
    // stay in the number of voters, which keeps a cut off minority from electing a leader of its
    // own.
    if (max_votes < voters / 2 + 1 || max_votes < (uint64_t)master->quorum) winner = NULL;
    // winner points to a key of counters or to myvote, so it has to be copied before both are
    // freed.
    sds result = winner ? sdsnew(winner) : NULL;
    sdsfree(myvote);
    dictRelease(counters);
    return result;
}

int sentinelIsQuorumReachable(sentinelInstance *master, int *usableptr) {
    int usable = 1;
    int result = SENTINEL_ISQR_OK;
    int voters = (int)dictSize(master->sentinels) + 1;

    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        if (ri->flags & (SEI_S_DOWN | SEI_O_DOWN)) continue;
        usable++;
    }
    dictReleaseIterator(di);

    // The two tests are independent and may both add their flag. With 5 voters, a quorum of 2 and
    // 2 usable sentinels, the quorum is reached but the majority of 3 is not, so only
    // SENTINEL_ISQR_NOAUTH is added.
    if (usable < master->quorum) result |= SENTINEL_ISQR_NOQUORUM;
    if (usable < voters / 2 + 1) result |= SENTINEL_ISQR_NOAUTH;
    if (usableptr) *usableptr = usable;
    return result;
}

// ---------------------------------------------------------------------------
// Replica commands.

int sentinelSendSlaveOf(sentinelInstance *ri, sentinelAddr *addr) {
    char portstr[32];
    const char *host;
    int retval;

    // A NULL addr turns the replica into a master, by sending SLAVEOF NO ONE. The 4 bytes copied
    // include the terminating zero.
    if (addr == NULL) {
        host = "NO";
        memcpy(portstr, "ONE", 4);
    } else {
        host = sentinelAddrShownHost(addr);
        snprintf(portstr, sizeof(portstr), "%d", addr->port);
    }

    // The whole change runs as one transaction: follow the new master,
    // rewrite the configuration file and drop the clients so they find the
    // new master.
    keldoAsyncContext *cc = ri->link->cc;
    // The function returns 0 once all six commands are queued on the connection. That does not
    // prove that the replica obeyed, since the replies are discarded.
    if (cc == NULL || ri->link->disconnected) return -1;
    retval = keldoAsyncCommand(cc, sentinelDiscardReplyCallback, ri, "%s", sentinelMapCommand(ri, "MULTI"));
    // No transaction has been opened yet at this point, so the connection can stay, unlike after a
    // later failure.
    if (retval != KELDO_OK) return -1;
    ri->link->pending_commands++;

    retval = keldoAsyncCommand(cc, sentinelDiscardReplyCallback, ri, "%s %s %s",
                               sentinelMapCommand(ri, "SLAVEOF"), host, portstr);
    // Each step counts the command before it and then sends its own; after a failure the remaining
    // steps are skipped. pending_commands thus covers exactly the commands that were queued, with
    // EXEC counted at the end.
    if (retval == KELDO_OK) {
        ri->link->pending_commands++;
        retval = keldoAsyncCommand(cc, sentinelDiscardReplyCallback, ri, "%s REWRITE",
                                   sentinelMapCommand(ri, "CONFIG"));
    }
    if (retval == KELDO_OK) {
        ri->link->pending_commands++;
        retval = keldoAsyncCommand(cc, sentinelDiscardReplyCallback, ri, "%s KILL TYPE %s",
                                   sentinelMapCommand(ri, "CLIENT"), "normal");
    }
    if (retval == KELDO_OK) {
        ri->link->pending_commands++;
        retval = keldoAsyncCommand(cc, sentinelDiscardReplyCallback, ri, "%s KILL TYPE %s",
                                   sentinelMapCommand(ri, "CLIENT"), "pubsub");
    }
    if (retval == KELDO_OK) {
        ri->link->pending_commands++;
        retval =
            keldoAsyncCommand(cc, sentinelDiscardReplyCallback, ri, "%s", sentinelMapCommand(ri, "EXEC"));
    }
    if (retval != KELDO_OK) {
        // A transaction left open would answer every later command of this
        // connection with +QUEUED: drop the connection, the next
        // reconnection starts clean.
        instanceLinkCloseConnection(ri->link, cc);
        return -1;
    }
    ri->link->pending_commands++;
    return 0;
}

// ---------------------------------------------------------------------------
// The failover state machine.

void sentinelStartFailover(sentinelInstance *master) {
    serverAssert(master->flags & SEI_MASTER);
    // The caller has to rule this out first, as sentinelStartFailoverIfNeeded does, because the
    // epoch is raised below.
    serverAssert(sentinel.current_epoch < SENTINEL_EPOCH_MAX);
    master->failover_state = SENTINEL_FAILOVER_STATE_WAIT_START;
    master->flags |= SEI_FAILOVER_IN_PROGRESS;
    // The failover remembers the epoch it was started in, since current_epoch may move on;
    // sentinelFailoverWaitStart counts the votes for this number.
    master->failover_epoch = ++sentinel.current_epoch;
    sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", (unsigned long long)sentinel.current_epoch);
    sentinelEvent(LL_WARNING, "+try-failover", master, "%@");
    // The random part can put the start a little into the future. It shifts both the election
    // timeout and the earliest next attempt, so sentinels that began together do not keep
    // repeating in step.
    master->failover_start_time = mstime() + rand() % SENTINEL_MAX_DESYNC;
    master->failover_state_change_time = mstime();
}

int sentinelStartFailoverIfNeeded(sentinelInstance *master) {
    if ((master->flags & SEI_O_DOWN) == 0) return 0;
    if (master->flags & SEI_FAILOVER_IN_PROGRESS) return 0;

    // The next attempt has to wait for twice failover_timeout after the last start: with 180000 ms
    // that is 6 minutes.
    if (mstime() - master->failover_start_time < master->failover_timeout * 2) {
        // failover_delay_logged holds the start time for which the message was written, so it
        // appears once per start time and not on each call.
        if (master->failover_delay_logged != master->failover_start_time) {
            time_t clock = (master->failover_start_time + master->failover_timeout * 2) / 1000;
            char ctimebuf[26];
            ctime_r(&clock, ctimebuf);
            // ctime_r writes 24 characters, a newline and a zero; this cuts off the newline.
            ctimebuf[24] = '\0';
            master->failover_delay_logged = master->failover_start_time;
            serverLog(LL_WARNING, "Next failover delay: I will not start a failover before %s", ctimebuf);
        }
        return 0;
    }

    // A failover runs in a new epoch; none is left above the limit (only a
    // peer could have pushed the epoch there). Epochs never go down, so this
    // is said once.
    if (sentinel.current_epoch >= SENTINEL_EPOCH_MAX) {
        static int logged = 0;
        if (!logged) {
            serverLog(LL_WARNING, SENTINEL_NO_EPOCH_LEFT);
            logged = 1;
        }
        return 0;
    }

    sentinelStartFailover(master);
    return 1;
}

// failover_start_time is left alone, so the wait in sentinelStartFailoverIfNeeded still applies
// before the next attempt.
void sentinelAbortFailover(sentinelInstance *ri) {
    serverAssert(ri->flags & SEI_FAILOVER_IN_PROGRESS);
    // Relies on the numeric order of the states. Once the wait for the promotion is over the
    // replica is the new master, and the failover can only go forward.
    serverAssert(ri->failover_state <= SENTINEL_FAILOVER_STATE_WAIT_PROMOTION);
    ri->flags &= ~(SEI_FAILOVER_IN_PROGRESS | SEI_FORCE_FAILOVER);
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_state_change_time = mstime();
    if (ri->promoted_slave) {
        // The flag on the replica and the pointer in the master are set together by
        // sentinelFailoverSelectSlave and must be cleared together.
        ri->promoted_slave->flags &= ~SEI_PROMOTED;
        ri->promoted_slave = NULL;
    }
}

[[noreturn]] void sentinelSimFailureCrash(void) {
    serverLog(LL_WARNING, "Sentinel CRASH because of SENTINEL simulate-failure");
    exit(99);
}

// Sorts the best candidate first: the lower priority number, then the larger replication offset,
// then the smaller run id without regard to case. With equal priorities, offset 900 comes before
// 700. A replica without a run id comes after one that has it.
int compareSlavesForPromotion(const void *a, const void *b) {
    sentinelInstance **sa = (sentinelInstance **)a, **sb = (sentinelInstance **)b;
    if ((*sa)->slave_priority != (*sb)->slave_priority) return (*sa)->slave_priority - (*sb)->slave_priority;
    if ((*sa)->slave_repl_offset > (*sb)->slave_repl_offset) return -1;
    if ((*sa)->slave_repl_offset < (*sb)->slave_repl_offset) return 1;
    const char *sa_runid = (*sa)->runid, *sb_runid = (*sb)->runid;
    if (sa_runid == NULL && sb_runid == NULL) return 0;
    if (sa_runid == NULL) return 1;
    if (sb_runid == NULL) return -1;
    return strcasecmp(sa_runid, sb_runid);
}

sentinelInstance *sentinelSelectSlave(sentinelInstance *master) {
    size_t n = dictSize(master->slaves);
    if (n == 0) return NULL;
    sentinelInstance **instance = (sentinelInstance **)zmalloc(sizeof(instance[0]) * n);
    size_t instances = 0;
    long long now = mstime();
    long long max_master_down_time = 0;
    // The limit for how long a replica may have lost its master is the length of the outage as we
    // see it plus ten times down_after_period. With 40 s of outage and a period of 30 s that makes
    // 340 s; a replica cut off for longer lacks too much data.
    if (master->flags & SEI_S_DOWN) max_master_down_time += now - master->s_down_since_time;
    max_master_down_time += master->down_after_period * 10;

    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *slave = (sentinelInstance *)dictGetVal(de);
        long long info_validity_time =
            (master->flags & SEI_S_DOWN) ? SENTINEL_PING_PERIOD * 5 : SENTINEL_INFO_PERIOD * 3;
        if (slave->flags & (SEI_S_DOWN | SEI_O_DOWN)) continue;
        if (slave->link->disconnected) continue;
        if (now - slave->link->last_avail_time > SENTINEL_PING_PERIOD * 5) continue;
        // Priority 0 means that the replica must not be promoted. It has to be filtered out here,
        // because the comparison would put it first.
        if (slave->slave_priority == 0) continue;
        if (now - slave->info_refresh > info_validity_time) continue;
        if (slave->master_link_down_time > max_master_down_time) continue;
        instance[instances++] = slave;
    }
    dictReleaseIterator(di);

    sentinelInstance *selected = NULL;
    if (instances) {
        qsort(instance, instances, sizeof(sentinelInstance *), compareSlavesForPromotion);
        selected = instance[0];
    }
    zfree(instance);
    return selected;
}

static void sentinelFailoverWaitStart(sentinelInstance *ri) {
    // Counted anew on each call, as votes may arrive in between. A forced failover goes on without
    // winning, but this call is still made for it.
    sds leader = sentinelGetLeader(ri, ri->failover_epoch);
    int isleader = leader && strcasecmp(leader, sentinel.myid) == 0;
    sdsfree(leader);

    if (!isleader && !(ri->flags & SEI_FORCE_FAILOVER)) {
        // The election may take failover_timeout but at most 10 s: 180000 becomes 10000, while
        // 5000 stays 5000.
        long long election_timeout = ri->failover_timeout < 10000 ? ri->failover_timeout : 10000;
        if (mstime() - ri->failover_start_time > election_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-not-elected", ri, "%@");
            sentinelAbortFailover(ri);
        }
        return;
    }
    sentinelEvent(LL_WARNING, "+elected-leader", ri, "%@");
    if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION) sentinelSimFailureCrash();
    ri->failover_state = SENTINEL_FAILOVER_STATE_SELECT_SLAVE;
    ri->failover_state_change_time = mstime();
    sentinelEvent(LL_WARNING, "+failover-state-select-slave", ri, "%@");
}

static void sentinelFailoverSelectSlave(sentinelInstance *ri) {
    sentinelInstance *slave = sentinelSelectSlave(ri);
    if (slave == NULL) {
        sentinelEvent(LL_WARNING, "-failover-abort-no-good-slave", ri, "%@");
        sentinelAbortFailover(ri);
        return;
    }
    sentinelEvent(LL_WARNING, "+selected-slave", slave, "%@");
    // From here on the replica is known both by its flag, which keeps it out of the later
    // reconfiguration, and by the pointer in the master.
    slave->flags |= SEI_PROMOTED;
    ri->promoted_slave = slave;
    ri->failover_state = SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE;
    ri->failover_state_change_time = mstime();
    sentinelEvent(LL_NOTICE, "+failover-state-send-slaveof-noone", slave, "%@");
}

static void sentinelFailoverSendSlaveOfNoOne(sentinelInstance *ri) {
    // A lost link is waited for, but no longer than failover_timeout after this state began.
    if (ri->promoted_slave->link->disconnected) {
        if (mstime() - ri->failover_state_change_time > ri->failover_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", ri, "%@");
            sentinelAbortFailover(ri);
        }
        return;
    }
    // A failed send leaves the state unchanged, so the next call tries again.
    if (sentinelSendSlaveOf(ri->promoted_slave, NULL) != 0) return;
    sentinelEvent(LL_NOTICE, "+failover-state-wait-promotion", ri->promoted_slave, "%@");
    ri->failover_state = SENTINEL_FAILOVER_STATE_WAIT_PROMOTION;
    ri->failover_state_change_time = mstime();
}

static void sentinelFailoverWaitPromotion(sentinelInstance *ri) {
    // This step only watches the clock; it does not itself detect the promotion.
    if (mstime() - ri->failover_state_change_time > ri->failover_timeout) {
        sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", ri, "%@");
        sentinelAbortFailover(ri);
    }
}

static void sentinelFailoverDetectEnd(sentinelInstance *master) {
    int not_reconfigured = 0, timeout = 0;
    long long elapsed = mstime() - master->failover_state_change_time;

    // Without a reachable promoted replica there is no new master to end with, so not even the
    // timeout below is considered.
    if (master->promoted_slave == NULL || (master->promoted_slave->flags & SEI_S_DOWN)) return;

    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *slave = (sentinelInstance *)dictGetVal(de);
        if (slave->flags & (SEI_PROMOTED | SEI_RECONF_DONE)) continue;
        // A replica that is down is not waited for; otherwise a single dead one would hold up the
        // failover until the timeout.
        if (slave->flags & SEI_S_DOWN) continue;
        not_reconfigured++;
    }
    dictReleaseIterator(di);

    if (elapsed > master->failover_timeout) {
        // Once the state has lasted longer than failover_timeout, the replicas still open are no
        // longer waited for and the failover ends as if they were done.
        not_reconfigured = 0;
        timeout = 1;
        sentinelEvent(LL_WARNING, "+failover-end-for-timeout", master, "%@");
    }

    if (not_reconfigured == 0) {
        sentinelEvent(LL_WARNING, "+failover-end", master, "%@");
        // sentinelFailoverStateMachine has no case for this state, so its steps stop here. What
        // remains is the change of address, made by sentinelFailoverSwitchToPromotedSlave.
        master->failover_state = SENTINEL_FAILOVER_STATE_UPDATE_CONFIG;
        master->failover_state_change_time = mstime();
    }

    if (timeout) {
        di = dictGetIterator(master->slaves);
        while ((de = dictNext(di)) != NULL) {
            sentinelInstance *slave = (sentinelInstance *)dictGetVal(de);
            // After a timeout the replicas that were not told yet get the command in one go,
            // without regard to parallel_syncs, and nothing waits for the outcome.
            if (slave->flags & (SEI_PROMOTED | SEI_RECONF_DONE | SEI_RECONF_SENT)) continue;
            if (slave->link->disconnected) continue;
            if (sentinelSendSlaveOf(slave, master->promoted_slave->addr) == 0) {
                sentinelEvent(LL_NOTICE, "+slave-reconf-sent-be", slave, "%@");
                slave->flags |= SEI_RECONF_SENT;
            }
        }
        dictReleaseIterator(di);
    }
}

static void sentinelFailoverReconfNextSlave(sentinelInstance *master) {
    int in_progress = 0;

    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *slave = (sentinelInstance *)dictGetVal(de);
        if (slave->flags & (SEI_RECONF_SENT | SEI_RECONF_INPROG)) in_progress++;
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->slaves);
    // parallel_syncs limits how many replicas are being moved at the same time. With a limit of 2
    // and one already in progress, one more is sent in this pass.
    while (in_progress < master->parallel_syncs && (de = dictNext(di)) != NULL) {
        sentinelInstance *slave = (sentinelInstance *)dictGetVal(de);
        if (slave->flags & (SEI_PROMOTED | SEI_RECONF_DONE)) continue;

        if ((slave->flags & SEI_RECONF_SENT) && mstime() - slave->slave_reconf_sent_time > 10000) {
            sentinelEvent(LL_NOTICE, "-slave-reconf-sent-timeout", slave, "%@");
            slave->flags &= ~SEI_RECONF_SENT;
            slave->flags |= SEI_RECONF_DONE;
        }

        if (slave->flags & (SEI_RECONF_SENT | SEI_RECONF_INPROG)) continue;
        if (slave->link->disconnected) continue;

        // Only a successful send sets the flag and takes up a slot; after a failure the replica is
        // a candidate again on the next call.
        if (sentinelSendSlaveOf(slave, master->promoted_slave->addr) == 0) {
            slave->flags |= SEI_RECONF_SENT;
            slave->slave_reconf_sent_time = mstime();
            sentinelEvent(LL_NOTICE, "+slave-reconf-sent", slave, "%@");
            in_progress++;
        }
    }
    dictReleaseIterator(di);

    // Runs on every pass, even when nothing was sent, because the end may come from the timeout or
    // from replicas that finished since the last call.
    sentinelFailoverDetectEnd(master);
}

void sentinelFailoverStateMachine(sentinelInstance *ri) {
    serverAssert(ri->flags & SEI_MASTER);
    if (!(ri->flags & SEI_FAILOVER_IN_PROGRESS)) return;

    // One state is handled per call, so a step that changes failover_state takes effect on the
    // next call.
    switch (ri->failover_state) {
        case SENTINEL_FAILOVER_STATE_WAIT_START: sentinelFailoverWaitStart(ri); break;
        case SENTINEL_FAILOVER_STATE_SELECT_SLAVE: sentinelFailoverSelectSlave(ri); break;
        case SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE: sentinelFailoverSendSlaveOfNoOne(ri); break;
        case SENTINEL_FAILOVER_STATE_WAIT_PROMOTION: sentinelFailoverWaitPromotion(ri); break;
        case SENTINEL_FAILOVER_STATE_RECONF_SLAVES: sentinelFailoverReconfNextSlave(ri); break;
    }
}

void sentinelFailoverSwitchToPromotedSlave(sentinelInstance *master) {
    // A switch whose new address does not resolve is tried again once a
    // second, not on every tick: each try resolves the host again. Nothing
    // is announced before the address is known to be usable.
    long long now = mstime();
    if (master->last_switch_attempt_time && now - master->last_switch_attempt_time < 1000) return;
    master->last_switch_attempt_time = now;

    // Without a promoted replica the master's own address is used. It is built again from the host
    // name, so the name is resolved at the moment of the switch.
    sentinelInstance *ref = master->promoted_slave ? master->promoted_slave : master;
    sentinelAddr *newaddr = sentinelAddrCreate(ref->addr->hostname, ref->addr->port, 0);
    // Returning here keeps the time of the attempt, which is what spaces the retries; a success
    // sets it back to 0.
    if (newaddr == NULL) return;
    master->last_switch_attempt_time = 0;
    // Must come before the reset, while master->addr still holds the old address. The message
    // gives the master's name, the old host and port, then the new ones.
    sentinelEvent(LL_WARNING, "+switch-master", master, "%s %s %d %s %d", master->name,
                  sentinelAddrShownHost(master->addr), master->addr->port, sentinelAddrShownHost(newaddr),
                  newaddr->port);
    sentinelResetMasterAndChangeAddress(master, newaddr);
}
