// The SENTINEL command and the sentinel-mode INFO, ROLE and PUBLISH.

#include <strings.h>

#include <climits>
#include <cstring>

#include "foundation/io/anet.h"
#include "foundation/clocks/ustime.h"
#include "sentinel/sentinel_command.h"
#include "sentinel/sentinel_int.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/info.h"

// Answers the SENTINEL subcommands and the sentinel-mode INFO, ROLE and PUBLISH from the global
// sentinel state. sentinelCommand checks word counts, then picks a branch by a case-insensitive
// name; most branches look a master up by name and pass it to a reply helper or to the function
// that changes state. Instance descriptions are built as deferred-length maps, since their fields
// depend on the instance's flags. Branches here that add or remove a master write the
// configuration out before they reply OK.
const char *sentinelFailoverStateName(int state) {
    switch (state) {
        case SENTINEL_FAILOVER_STATE_NONE: return "none";
        case SENTINEL_FAILOVER_STATE_WAIT_START: return "wait_start";
        case SENTINEL_FAILOVER_STATE_SELECT_SLAVE: return "select_slave";
        case SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE: return "send_slaveof_noone";
        case SENTINEL_FAILOVER_STATE_WAIT_PROMOTION: return "wait_promotion";
        case SENTINEL_FAILOVER_STATE_RECONF_SLAVES: return "reconf_slaves";
        case SENTINEL_FAILOVER_STATE_UPDATE_CONFIG: return "update_config";
        default: return "unknown";
    }
}

// Writes one key and its value as two bulk strings, which is one map entry. The caller must count
// it as one field.
static void addReplyField(client *c, const char *key, const char *value) {
    addReplyBulkCString(c, key);
    addReplyBulkCString(c, value);
}

// The number is sent as a bulk string too, so every value in an instance map has the same reply
// type.
static void addReplyFieldNumber(client *c, const char *key, long long value) {
    addReplyBulkCString(c, key);
    addReplyBulkLongLong(c, value);
}

// The description of one instance as a map.
static void addReplySentinelInstance(client *c, sentinelInstance *ri) {
    // The clock is read once, so all the ages below are measured against the same instant.
    long long now = mstime();
    // Counts key/value pairs, not bulk strings, and must match what is written, since it becomes
    // the map length at the end. A master with neither down flag, no failover running and no
    // scripts gives 4+1+2+3+1+3+6 = 20 fields. A new field needs its own increment in the same
    // branch, or the client misreads everything after this map.
    int fields = 0;
    void *mbl = addReplyDeferredLen(c);

    addReplyField(c, "name", ri->name);
    addReplyField(c, "ip", sentinelAddrShownHost(ri->addr));
    addReplyFieldNumber(c, "port", ri->addr->port);
    addReplyField(c, "runid", ri->runid ? ri->runid : "");
    fields += 4;

    // Row order is the order of the words in the reply. The row with bit 0 stands for no flag at
    // all: "disconnected" is read from the link instead, and it sits in the middle so that it
    // comes after the role word.
    static const struct {
        int bit;
        const char *word;
    } flagWords[] = {{SEI_S_DOWN, "s_down"},
                     {SEI_O_DOWN, "o_down"},
                     {SEI_MASTER, "master"},
                     {SEI_SLAVE, "slave"},
                     {SEI_SENTINEL, "sentinel"},
                     {0, "disconnected"},
                     {SEI_MASTER_DOWN, "master_down"},
                     {SEI_FAILOVER_IN_PROGRESS, "failover_in_progress"},
                     {SEI_PROMOTED, "promoted"},
                     {SEI_RECONF_SENT, "reconf_sent"},
                     {SEI_RECONF_INPROG, "reconf_inprog"},
                     {SEI_RECONF_DONE, "reconf_done"},
                     {SEI_FORCE_FAILOVER, "force_failover"},
                     {SEI_SCRIPT_KILL_SENT, "script_kill_sent"}};
    sds flags = sdsempty();
    for (size_t j = 0; j < sizeof(flagWords) / sizeof(flagWords[0]); j++) {
        // A zero bit could never match a mask test, so that row takes link->disconnected as its
        // condition.
        int set = flagWords[j].bit ? (ri->flags & flagWords[j].bit) != 0 : ri->link->disconnected;
        if (!set) continue;
        // The comma goes in only when a word is already there, so a master that is subjectively
        // down with a broken link yields "s_down,master,disconnected".
        if (sdslen(flags)) flags = sdscatlen(flags, ",", 1);
        flags = sdscat(flags, flagWords[j].word);
    }
    addReplyBulkCString(c, "flags");
    // The string is handed over to the reply here and is not freed in this function.
    addReplyBulkSds(c, flags);
    fields++;

    addReplyFieldNumber(c, "link-pending-commands", ri->link->pending_commands);
    addReplyFieldNumber(c, "link-refcount", ri->link->refcount);
    fields += 2;

    // The failover state is shown only while the flag is set, which makes its presence in the map
    // a sign of a running failover.
    if (ri->flags & SEI_FAILOVER_IN_PROGRESS) {
        addReplyField(c, "failover-state", sentinelFailoverStateName(ri->failover_state));
        fields++;
    }

    // An act_ping_time of 0 means there is no start time to subtract, so 0 is sent instead of the
    // whole clock value.
    addReplyFieldNumber(c, "last-ping-sent", ri->link->act_ping_time ? now - ri->link->act_ping_time : 0);
    addReplyFieldNumber(c, "last-ok-ping-reply", now - ri->link->last_avail_time);
    addReplyFieldNumber(c, "last-ping-reply", now - ri->link->last_pong_time);
    fields += 3;

    // The down-since times are read only under their own flags, so an age is never computed for a
    // state that the instance is not in.
    if (ri->flags & SEI_S_DOWN) {
        addReplyFieldNumber(c, "s-down-time", now - ri->s_down_since_time);
        fields++;
    }
    if (ri->flags & SEI_O_DOWN) {
        addReplyFieldNumber(c, "o-down-time", now - ri->o_down_since_time);
        fields++;
    }

    addReplyFieldNumber(c, "down-after-milliseconds", ri->down_after_period);
    fields++;

    // These three apply to masters and replicas, not to other Sentinels. An info_refresh of 0 is
    // reported as 0, and a reported role other than master is shown as "slave".
    if (ri->flags & (SEI_MASTER | SEI_SLAVE)) {
        addReplyFieldNumber(c, "info-refresh", ri->info_refresh ? now - ri->info_refresh : 0);
        addReplyField(c, "role-reported", ri->role_reported == SEI_MASTER ? "master" : "slave");
        addReplyFieldNumber(c, "role-reported-time", now - ri->role_reported_time);
        fields += 3;
    }

    // The role blocks come last and depend on the flags: a master adds 6 fields plus one for each
    // script that is configured, a replica adds 7 and a Sentinel adds 3.
    if (ri->flags & SEI_MASTER) {
        addReplyFieldNumber(c, "config-epoch", (long long)ri->config_epoch);
        addReplyFieldNumber(c, "num-slaves", dictSize(ri->slaves));
        addReplyFieldNumber(c, "num-other-sentinels", dictSize(ri->sentinels));
        addReplyFieldNumber(c, "quorum", ri->quorum);
        addReplyFieldNumber(c, "failover-timeout", ri->failover_timeout);
        addReplyFieldNumber(c, "parallel-syncs", ri->parallel_syncs);
        fields += 6;
        if (ri->notification_script) {
            addReplyField(c, "notification-script", ri->notification_script);
            fields++;
        }
        if (ri->client_reconfig_script) {
            addReplyField(c, "client-reconfig-script", ri->client_reconfig_script);
            fields++;
        }
    }

    if (ri->flags & SEI_SLAVE) {
        addReplyFieldNumber(c, "master-link-down-time", ri->master_link_down_time);
        addReplyField(c, "master-link-status",
                      ri->slave_master_link_status == SENTINEL_MASTER_LINK_STATUS_UP ? "ok" : "err");
        // Strings that may still be NULL are replaced by "?", so the field is sent either way and
        // the fixed count of 7 stays right.
        addReplyField(c, "master-host", ri->slave_master_host ? ri->slave_master_host : "?");
        addReplyFieldNumber(c, "master-port", ri->slave_master_port);
        addReplyFieldNumber(c, "slave-priority", ri->slave_priority);
        addReplyFieldNumber(c, "slave-repl-offset", (long long)ri->slave_repl_offset);
        addReplyFieldNumber(c, "replica-announced", ri->replica_announced);
        fields += 7;
    }

    if (ri->flags & SEI_SENTINEL) {
        addReplyFieldNumber(c, "last-hello-message", now - ri->last_hello_time);
        // Without a recorded leader the vote is shown as "?", while the epoch is sent as it
        // stands.
        addReplyField(c, "voted-leader", ri->leader ? ri->leader : "?");
        addReplyFieldNumber(c, "voted-leader-epoch", (long long)ri->leader_epoch);
        fields += 3;
    }

    // Fills in the length reserved at the top, once the number of fields is known.
    setDeferredMapLen(c, mbl, fields);
}

// Sends the dict's instances as an array of maps. The length is deferred because dictSize would
// also count the replicas skipped below: with 3 replicas, one of them unannounced, the array
// length must be 2.
static void addReplyDictOfInstances(client *c, dict *instances) {
    void *mbl = addReplyDeferredLen(c);
    long count = 0;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        // Replicas that asked not to be announced are left out.
        if ((ri->flags & SEI_SLAVE) && !ri->replica_announced) continue;
        addReplySentinelInstance(c, ri);
        count++;
    }
    dictReleaseIterator(di);
    setDeferredArrayLen(c, mbl, count);
}

// Looks a master up by its exact name. On NULL the error has already been sent, so the caller must
// return without replying again. The pointer is borrowed from sentinel.masters and is valid only
// while the master stays in that dict.
static sentinelInstance *sentinelGetMasterOrReplyError(client *c, robj *name) {
    sentinelInstance *ri = (sentinelInstance *)dictFetchValue(sentinel.masters, name->ptr);
    if (ri == NULL) {
        addReplyError(c, "No such master with that name");
        return NULL;
    }
    return ri;
}

// The list ends with NULL, which marks its end for addReplyHelp; new entries go before it.
static const char *sentinelHelp[] = {
    "CKQUORUM <master-name>",
    "    Check if the current Sentinel configuration is able to reach the quorum",
    "    needed to failover a master and the majority needed to authorize the",
    "    failover.",
    "CONFIG SET <param> <value>",
    "    Set a global Sentinel configuration parameter.",
    "CONFIG GET <param>",
    "    Get global Sentinel configuration parameter.",
    "GET-MASTER-ADDR-BY-NAME <master-name>",
    "    Return the ip and port number of the master with that name.",
    "FAILOVER <master-name>",
    "    Manually failover a master node without asking for agreement from other",
    "    Sentinels",
    "FLUSHCONFIG",
    "    Force Sentinel to rewrite its configuration on disk, including the current",
    "    Sentinel state.",
    "INFO-CACHE <master-name>",
    "    Return last cached INFO output from masters and all its replicas.",
    "IS-MASTER-DOWN-BY-ADDR <ip> <port> <current-epoch> <runid>",
    "    Check if the master specified by ip:port is down from current Sentinel's",
    "    point of view.",
    "MASTER <master-name>",
    "    Show the state and info of the specified master.",
    "MASTERS",
    "    Show a list of monitored masters and their state.",
    "MONITOR <name> <ip> <port> <quorum>",
    "    Start monitoring a new master with the specified name, ip, port and quorum.",
    "MYID",
    "    Return the ID of the Sentinel instance.",
    "PENDING-SCRIPTS",
    "    Get pending scripts information.",
    "REMOVE <master-name>",
    "    Remove master from Sentinel's monitor list.",
    "REPLICAS <master-name>",
    "    Show a list of replicas for this master and their state.",
    "RESET <pattern>",
    "    Reset masters for specific master name matching this pattern.",
    "SENTINELS <master-name>",
    "    Show a list of Sentinel instances for this master and their state.",
    "SET <master-name> <option> <value>",
    "    Set configuration paramters for certain masters.",
    "SIMULATE-FAILURE (CRASH-AFTER-ELECTION|CRASH-AFTER-PROMOTION|HELP)",
    "    Simulate a Sentinel crash.",
    NULL};

// Validates everything before the instance is created, so a refused command leaves
// sentinel.masters as it was. Each failing check sends its own error and returns at once.
static void sentinelMonitorSubcommand(client *c) {
    long quorum, port;
    // Receives the resolved address only so that the host can be checked. The instance is created
    // from the text the client gave, not from this buffer.
    char ip[NET_IP_STR_LEN];

    // A quorum beyond an int could not be kept as it was given.
    if (getRangeLongFromObjectOrReply(c, c->argv[5], LONG_MIN, INT_MAX, &quorum, "Invalid quorum") != C_OK)
        return;
    // This only proves that the port is a number. Its range is tested further down, before the
    // value is narrowed to an int.
    if (getLongFromObjectOrReply(c, c->argv[4], &port, "Invalid port") != C_OK) return;
    // The range call above accepts negative numbers, so zero and below end here with a message of
    // their own rather than "Invalid quorum".
    if (quorum <= 0) {
        addReplyError(c, "Quorum must be 1 or greater.");
        return;
    }
    // A "," breaks the hello format; CR, LF and spaces break INFO and the
    // configuration file.
    sds name = (sds)c->argv[2]->ptr;
    if (!sentinelValidMasterName(name, sdslen(name))) {
        addReplyError(c, "Master names may not contain ',', spaces, CR or LF.");
        return;
    }
    // With hostname resolution off, ANET_IP_ONLY makes a name fail here instead of being looked
    // up; only literal addresses pass.
    if (anetResolve(NULL, (char *)c->argv[3]->ptr, ip, sizeof(ip),
                    sentinel.resolve_hostnames ? ANET_NONE : ANET_IP_ONLY) == ANET_ERR) {
        addReplyError(c, "Invalid IP address or hostname specified");
        return;
    }
    if (port < 1 || port > 65535) {
        addReplyError(c, "Invalid port number.");
        return;
    }
    sentinelInstance *ri =
        sentinelInstanceCreate(name, SEI_MASTER, (char *)c->argv[3]->ptr, (int)port, (int)quorum, NULL);
    // Creation can still fail after all the checks, and sentinelCreateErrorText supplies the
    // reason, so it has to be asked straight away.
    if (ri == NULL) {
        addReplyError(c, sentinelCreateErrorText(SEI_MASTER));
        return;
    }
    // The new master is written to the configuration before the event and the OK go out.
    sentinelFlushConfig();
    sentinelEvent(LL_WARNING, "+monitor", ri, "%@ quorum %d", ri->quorum);
    addReply(c, shared.ok);
}

// Answers another Sentinel's question about a master and, when a run ID is given, also casts a
// vote. The reply has three parts: the down state, the leader voted for, and that leader's epoch.
static void sentinelIsMasterDownByAddrSubcommand(client *c) {
    long long req_epoch;
    long port;
    // This 0 and the NULL below are the answer when no vote is asked for: the client gets "*" and
    // epoch 0.
    uint64_t leader_epoch = 0;
    sds leader = NULL;

    if (getLongFromObjectOrReply(c, c->argv[3], &port, NULL) != C_OK) return;
    if (getLongLongFromObjectOrReply(c, c->argv[4], &req_epoch, NULL) != C_OK) return;
    // An epoch of 2^63 or more (negative here) would wrap the current
    // epoch at its next increment; a port must be one.
    if (req_epoch < 0 || port < 1 || port > 65535) {
        addReplyError(c, "value is not an integer or out of range");
        return;
    }
    // The lookup goes by address and port with no run ID, so ri may be NULL for an address that is
    // not monitored. Both uses below test for that.
    sentinelInstance *ri = sentinelFindInstance(sentinel.masters, (char *)c->argv[2]->ptr, (int)port, NULL);
    // In tilt mode the answer is 0 whatever the flags say. Otherwise the instance must be a master
    // that this Sentinel itself holds to be subjectively down.
    int isdown = !sentinel.tilt && ri && (ri->flags & SEI_S_DOWN) && (ri->flags & SEI_MASTER);
    // A run ID of "*" asks for the state only. With any other value the vote is taken whether or
    // not isdown is 1, so the first and second parts of the reply are independent of each other.
    if (ri && (ri->flags & SEI_MASTER) && strcasecmp((char *)c->argv[5]->ptr, "*"))
        leader = sentinelVoteLeader(ri, (uint64_t)req_epoch, (char *)c->argv[5]->ptr, &leader_epoch);

    addReplyArrayLen(c, 3);
    addReplyLongLong(c, isdown);
    addReplyBulkCString(c, leader ? leader : "*");
    addReplyLongLong(c, (long long)leader_epoch);
    // The leader string belongs to this function and was only read for the reply. sdsfree accepts
    // NULL, which covers the case without a vote.
    sdsfree(leader);
}

// Sends the cached INFO text of the named masters, or of all masters when no name is given. Each
// master contributes its name and then an array of pairs, the age of the cache and the text, with
// the master's own pair first and its replicas after it.
static void sentinelInfoCacheSubcommand(client *c) {
    dict *masters_local = sentinel.masters;
    if (c->argc > 2) {
        // A temporary dict collects the selection so that the loop below serves both cases. Its
        // values point to instances that sentinel.masters goes on holding.
        masters_local = dictCreate(&leaderVotesDictType, NULL);
        for (int i = 2; i < c->argc; i++) {
            sentinelInstance *ri = (sentinelInstance *)dictFetchValue(sentinel.masters, c->argv[i]->ptr);
            // Unknown names are skipped without an error. The reply length comes from the dict's
            // size and not from argc, so asking for 3 names of which 2 exist announces 4 elements.
            if (ri == NULL) continue;
            dictAdd(masters_local, ri->name, ri);
        }
    }

    long long now = mstime();
    // Twice the number of masters, because a name and its array are separate elements.
    addReplyArrayLen(c, dictSize(masters_local) * 2);
    dictIterator *di = dictGetIterator(masters_local);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        addReplyBulkCString(c, ri->name);
        // One more than the replicas, for the master's own pair: 2 replicas give 3 pairs.
        // Unannounced replicas are not filtered out here, so dictSize is exact.
        addReplyArrayLen(c, dictSize(ri->slaves) + 1);
        addReplyArrayLen(c, 2);
        // An instance with no INFO yet has an info_refresh of 0, which is reported as age 0; the
        // null in place of the text tells that apart from a fresh cache.
        addReplyLongLong(c, ri->info_refresh ? now - ri->info_refresh : 0);
        if (ri->info)
            addReplyBulkCBuffer(c, ri->info, sdslen(ri->info));
        else
            addReplyNull(c);

        dictIterator *sdi = dictGetIterator(ri->slaves);
        dictEntry *sde;
        while ((sde = dictNext(sdi)) != NULL) {
            sentinelInstance *sri = (sentinelInstance *)dictGetVal(sde);
            addReplyArrayLen(c, 2);
            addReplyLongLong(c, sri->info_refresh ? now - sri->info_refresh : 0);
            if (sri->info)
                addReplyBulkCBuffer(c, sri->info, sdslen(sri->info));
            else
                addReplyNull(c);
        }
        dictReleaseIterator(sdi);
    }
    dictReleaseIterator(di);
    // Only the temporary dict may be released. Without names masters_local is sentinel.masters
    // itself, which must outlive the command.
    if (masters_local != sentinel.masters) dictRelease(masters_local);
}

static void sentinelSimulateFailureSubcommand(client *c) {
    // The flags are cleared before the words are read, so each call replaces the previous setting,
    // and a call with no words turns the simulation off.
    sentinel.simfailure_flags = SENTINEL_SIMFAILURE_NONE;
    for (int j = 2; j < c->argc; j++) {
        const char *arg = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(arg, "crash-after-election")) {
            sentinel.simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION;
            serverLog(LL_WARNING,
                      "Failure simulation: this Sentinel will crash after being successfully elected as "
                      "failover leader");
        } else if (!strcasecmp(arg, "crash-after-promotion")) {
            sentinel.simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION;
            serverLog(LL_WARNING, "Failure simulation: this Sentinel will crash after promoting the selected "
                                  "replica to master");
        } else if (!strcasecmp(arg, "help")) {
            addReplyArrayLen(c, 2);
            addReplyBulkCString(c, "crash-after-election");
            addReplyBulkCString(c, "crash-after-promotion");
            return;
        } else {
            addReplyError(c, "Unknown failure simulation specified");
            return;
        }
    }
    addReply(c, shared.ok);
}

// Reads argv[1] straight away, so the caller must guarantee at least two words. A subcommand goes
// through the word-count table first and then through the chain of comparisons; a name that
// matches neither ends in the syntax error.
void sentinelCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;
    int argc = c->argc;

    // HELP and MYID are matched only with exactly two words. With extra words they fall through to
    // the syntax error at the end, as they are not in the table below.
    if (argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, sentinelHelp);
        return;
    }
    if (argc == 2 && !strcasecmp(sub, "myid")) {
        addReplyBulkCBuffer(c, sentinel.myid, CONFIG_RUN_ID_SIZE);
        return;
    }

    // Subcommands with a fixed word count.
    static const struct {
        // The counts include SENTINEL and the subcommand itself, so "master" with one argument is
        // 3 words. Subcommands that take a varying number of words are absent and check argc in
        // their own branches.
        const char *name;
        int words;
    } fixed[] = {{"masters", 2},         {"master", 3},
                 {"slaves", 3},          {"replicas", 3},
                 {"sentinels", 3},       {"is-master-down-by-addr", 6},
                 {"reset", 3},           {"get-master-addr-by-name", 3},
                 {"pending-scripts", 2}, {"monitor", 6},
                 {"flushconfig", 2},     {"remove", 3},
                 {"failover", 3},        {"ckquorum", 3}};
    // Must run before the branches, which use argv[2] and beyond without testing argc again.
    for (size_t j = 0; j < sizeof(fixed) / sizeof(fixed[0]); j++) {
        if (strcasecmp(sub, fixed[j].name) == 0 && argc != fixed[j].words) {
            addReplyErrorFormat(c, "Wrong number of arguments for 'sentinel %s'", sub);
            return;
        }
    }

    sentinelInstance *ri;
    if (!strcasecmp(sub, "masters")) {
        addReplyDictOfInstances(c, sentinel.masters);
    } else if (!strcasecmp(sub, "master")) {
        if ((ri = sentinelGetMasterOrReplyError(c, c->argv[2])) == NULL) return;
        addReplySentinelInstance(c, ri);
    } else if (!strcasecmp(sub, "slaves") || !strcasecmp(sub, "replicas")) {
        if ((ri = sentinelGetMasterOrReplyError(c, c->argv[2])) == NULL) return;
        addReplyDictOfInstances(c, ri->slaves);
    } else if (!strcasecmp(sub, "sentinels")) {
        if ((ri = sentinelGetMasterOrReplyError(c, c->argv[2])) == NULL) return;
        addReplyDictOfInstances(c, ri->sentinels);
    } else if (!strcasecmp(sub, "is-master-down-by-addr")) {
        sentinelIsMasterDownByAddrSubcommand(c);
    } else if (!strcasecmp(sub, "reset")) {
        addReplyLongLong(
            c, sentinelResetMastersByPattern((const char *)c->argv[2]->ptr, SENTINEL_GENERATE_EVENT));
    } else if (!strcasecmp(sub, "get-master-addr-by-name")) {
        // The plain lookup is deliberate in effect: an unknown name gets a null array here, not
        // the error that the other branches send, so clients can tell "not monitored" from a
        // failure.
        ri = (sentinelInstance *)dictFetchValue(sentinel.masters, c->argv[2]->ptr);
        if (ri == NULL) {
            addReplyNullArray(c);
            return;
        }
        // The address comes from sentinelCurrentMasterAddr and not from ri->addr, so it can follow
        // that function's own choice of which node is current.
        sentinelAddr *addr = sentinelCurrentMasterAddr(ri);
        addReplyArrayLen(c, 2);
        addReplyBulkCString(c, sentinelAddrShownHost(addr));
        addReplyBulkLongLong(c, addr->port);
    } else if (!strcasecmp(sub, "pending-scripts")) {
        sentinelPendingScriptsReply(c);
    } else if (!strcasecmp(sub, "monitor")) {
        sentinelMonitorSubcommand(c);
    } else if (!strcasecmp(sub, "flushconfig")) {
        sentinelFlushConfig();
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "remove")) {
        if ((ri = sentinelGetMasterOrReplyError(c, c->argv[2])) == NULL) return;
        // The event must precede the deletion, since it still formats the instance that dictDelete
        // takes out of the table.
        sentinelEvent(LL_WARNING, "-monitor", ri, "%@");
        dictDelete(sentinel.masters, c->argv[2]->ptr);
        sentinelFlushConfig();
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "failover")) {
        if ((ri = sentinelGetMasterOrReplyError(c, c->argv[2])) == NULL) return;
        // All the refusals come before sentinelStartFailover, so no failover is begun for a
        // command that is answered with an error.
        if (ri->flags & SEI_FAILOVER_IN_PROGRESS) {
            addReplyError(c, "-INPROG Failover already in progress");
            return;
        }
        if (sentinel.current_epoch >= SENTINEL_EPOCH_MAX) {
            addReplyError(c, SENTINEL_NO_EPOCH_LEFT);
            return;
        }
        // Used here only as a test that some replica qualifies; the chosen one is not kept.
        if (sentinelSelectSlave(ri) == NULL) {
            addReplyError(c, "-NOGOODSLAVE No suitable replica to promote");
            return;
        }
        serverLog(LL_WARNING, "Executing user requested FAILOVER of '%s'", ri->name);
        sentinelStartFailover(ri);
        // The flag is added after the start call and marks the failover as one requested by a
        // user.
        ri->flags |= SEI_FORCE_FAILOVER;
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "ckquorum")) {
        if ((ri = sentinelGetMasterOrReplyError(c, c->argv[2])) == NULL) return;
        int usable;
        // The result is a set of bits, and usable is filled in for both the success and the error
        // text.
        int result = sentinelIsQuorumReachable(ri, &usable);
        if (result == SENTINEL_ISQR_OK) {
            addReplySds(
                c, sdscatfmt(sdsempty(),
                             "+OK %i usable Sentinels. Quorum and failover authorization can be reached\r\n",
                             usable));
        } else {
            // Each missing condition adds its own sentence, and ". " joins them only when both
            // bits are set. With 1 usable Sentinel and both bits the text starts "-NOQUORUM 1
            // usable Sentinels. " and names the quorum first, then the majority.
            sds e = sdscatfmt(sdsempty(), "-NOQUORUM %i usable Sentinels. ", usable);
            if (result & SENTINEL_ISQR_NOQUORUM)
                e = sdscat(e, "Not enough available Sentinels to reach the specified quorum for this master");
            if (result & SENTINEL_ISQR_NOQUORUM && result & SENTINEL_ISQR_NOAUTH) e = sdscat(e, ". ");
            if (result & SENTINEL_ISQR_NOAUTH)
                e = sdscat(e,
                           "Not enough available Sentinels to reach the majority and authorize a failover");
            addReplyErrorSds(c, e);
        }
    } else if (!strcasecmp(sub, "set")) {
        // Only the master name is required at this point; option pairs vary in number and are left
        // to sentinelSetCommand.
        if (argc < 3) {
            addReplyErrorFormat(c, "Wrong number of arguments for 'sentinel %s'", sub);
            return;
        }
        sentinelSetCommand(c);
    } else if (!strcasecmp(sub, "config")) {
        // SET needs exactly one parameter and one value (5 words) and GET exactly one parameter (4
        // words). Other forms, including several pairs at once, get the error.
        if (argc == 5 && !strcasecmp((char *)c->argv[2]->ptr, "set"))
            sentinelConfigSetCommand(c);
        else if (argc == 4 && !strcasecmp((char *)c->argv[2]->ptr, "get"))
            sentinelConfigGetCommand(c);
        else
            addReplyError(c, "Only SENTINEL CONFIG GET <option> / SET <option> <value> are supported.");
    } else if (!strcasecmp(sub, "info-cache")) {
        sentinelInfoCacheSubcommand(c);
    } else if (!strcasecmp(sub, "simulate-failure")) {
        sentinelSimulateFailureSubcommand(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// ---------------------------------------------------------------------------
// INFO, ROLE, PUBLISH.

static sds sentinelInfoSection(sds info) {
    // Appends to the string and returns it, because the append may move it; the caller must go on
    // with the returned pointer.
    info = sdscatprintf(info,
                        "# Sentinel\r\n"
                        "sentinel_masters:%lu\r\n"
                        "sentinel_tilt:%d\r\n"
                        "sentinel_running_scripts:%d\r\n"
                        "sentinel_scripts_queue_length:%ld\r\n"
                        "sentinel_simulate_failure_flags:%lu\r\n",
                        dictSize(sentinel.masters), sentinel.tilt, sentinel.running_scripts,
                        (long)listLength(sentinel.scripts_queue), sentinel.simfailure_flags);

    // The numbers follow the dict's iteration order, so master0 is not tied to one particular
    // master. Clients should go by the name field.
    int master_id = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        const char *status = "ok";
        // Objective down is tested first and hides subjective down when both flags are set.
        if (ri->flags & SEI_O_DOWN)
            status = "odown";
        else if (ri->flags & SEI_S_DOWN)
            status = "sdown";
        // The dict holds only the other Sentinels, so 1 is added for this one: 2 known peers are
        // shown as sentinels=3.
        info = sdscatprintf(info, "master%d:name=%s,status=%s,address=%s:%d,slaves=%lu,sentinels=%lu\r\n",
                            master_id++, ri->name, status, sentinelAddrShownHost(ri->addr), ri->addr->port,
                            dictSize(ri->slaves), dictSize(ri->sentinels) + 1);
    }
    dictReleaseIterator(di);
    return info;
}

void sentinelInfoCommand(client *c) {
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    static const char *server_sections[] = {"server", "clients", "cpu", "stats"};
    // Index j matches server_sections[j] for 0 to 3, and index 4 is the Sentinel section. A new
    // server section means changing this size, the index 4 and the loop bounds together.
    int wanted[5] = {0, 0, 0, 0, 0}; // the four server sections, then sentinel
    if (c->argc == 1 || !strcasecmp((char *)c->argv[1]->ptr, "default") ||
        !strcasecmp((char *)c->argv[1]->ptr, "all")) {
        for (int j = 0; j < 5; j++) wanted[j] = 1;
    } else {
        // A section name that matches nothing leaves every entry at 0, and the client then
        // receives an empty string, not an error.
        const char *section = (const char *)c->argv[1]->ptr;
        for (int j = 0; j < 4; j++)
            if (!strcasecmp(section, server_sections[j])) wanted[j] = 1;
        if (!strcasecmp(section, "sentinel")) wanted[4] = 1;
    }

    sds info = sdsempty();
    int sections = 0;
    for (int j = 0; j < 4; j++) {
        if (!wanted[j]) continue;
        // The blank line goes before each section except the first, so the text neither starts nor
        // ends with a separator of its own.
        if (sections++) info = sdscat(info, "\r\n");
        sds part = genKeldoInfoString(server_sections[j]);
        info = sdscatsds(info, part);
        // sdscatsds copied the text, so the part is freed here on each round, while info itself is
        // handed to the reply.
        sdsfree(part);
    }
    if (wanted[4]) {
        if (sections++) info = sdscat(info, "\r\n");
        info = sentinelInfoSection(info);
    }
    addReplyBulkSds(c, info);
}

// The reply has two elements: the word "sentinel" and an array of the monitored masters' names.
// Nothing is filtered, so dictSize can be sent as the length up front.
void sentinelRoleCommand(client *c) {
    addReplyArrayLen(c, 2);
    addReplyBulkCBuffer(c, "sentinel", 8);
    addReplyArrayLen(c, dictSize(sentinel.masters));
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        addReplyBulkCString(c, ri->name);
    }
    dictReleaseIterator(di);
}

// Accepts a hello message sent directly by another Sentinel and feeds it to the hello processing.
// The channel is compared with its case, and anything else is refused, as no general publishing
// takes place here.
void sentinelPublishCommand(client *c) {
    if (strcmp((char *)c->argv[1]->ptr, SENTINEL_HELLO_CHANNEL) != 0) {
        addReplyError(c, "Only HELLO messages are accepted by Sentinel instances.");
        return;
    }
    sentinelProcessHelloMessage((char *)c->argv[2]->ptr, (int)sdslen((sds)c->argv[2]->ptr));
    // The reply is 1 whatever the processing made of the message, so it does not tell the sender
    // that the content was accepted.
    addReplyLongLong(c, 1);
}
