// Sentinel instances (masters, replicas, other sentinels) and their
// addresses: creation, release, lookups and resets.

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "foundation/io/anet.h"
#include "foundation/util.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "sentinel/sentinel_int.h"
#include "server/objects/dicttypes.h"

// ---------------------------------------------------------------------------
// Dict types.

static void sentinelInstanceDictValFree(void *privdata, void *obj) {
    (void)privdata;
    // Deleting an entry from an instances table, or releasing the table, ends here.
    // sentinelInstanceRelease then releases the instance's own two tables, so dropping a master
    // drops its whole tree.
    sentinelInstance *ri = (sentinelInstance *)obj;
    sentinelInstanceRelease(ri);
}

// There is no key destructor because the key is the instance's own name string, which the value
// destructor frees with the instance. The name must therefore stay unchanged while the entry is in
// a table.
dictType instancesDictType = {
    dictSdsHash, NULL, NULL, dictSdsKeyCompare, NULL, sentinelInstanceDictValFree, NULL,
};

// Frees neither keys nor values, so whoever fills such a table stays the owner of its strings.
dictType leaderVotesDictType = {
    dictSdsHash, NULL, NULL, dictSdsKeyCompare, NULL, NULL, NULL,
};

// Owns both strings of an entry and ignores case in keys, so sentinelMapCommand finds a rename
// however the command is spelled.
dictType commandRenamesDictType = {
    dictSdsCaseHash, NULL, NULL, dictSdsKeyCaseCompare, dictSdsDestructor, dictSdsDestructor, NULL,
};

// ---------------------------------------------------------------------------
// Addresses.

sentinelAddr *sentinelAddrCreate(const char *hostname, int port, int accept_unresolved) {
    char ip[NET_IP_STR_LEN];
    // Port 0 passes here; sentinelLearnReplica has already refused it for replicas read from INFO.
    // The errno values set on failure are the ones sentinelCreateErrorText turns into messages.
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return NULL;
    }
    if (anetResolve(NULL, hostname, ip, sizeof(ip), sentinel.resolve_hostnames ? ANET_NONE : ANET_IP_ONLY) ==
        ANET_ERR) {
        serverLog(LL_WARNING, "Failed to resolve hostname '%s'", hostname);
        if (sentinel.resolve_hostnames && accept_unresolved) {
            // The address is kept with an empty IP, so an instance can exist by host name while
            // that name does not resolve.
            ip[0] = '\0';
        } else {
            errno = ENOENT;
            return NULL;
        }
    }
    sentinelAddr *sa = (sentinelAddr *)zmalloc(sizeof(*sa));
    sa->hostname = sdsnew(hostname);
    sa->ip = sdsnew(ip);
    sa->port = port;
    return sa;
}

sentinelAddr *sentinelAddrDup(sentinelAddr *src) {
    sentinelAddr *sa = (sentinelAddr *)zmalloc(sizeof(*sa));
    sa->hostname = sdsnew(src->hostname);
    sa->ip = sdsnew(src->ip);
    sa->port = src->port;
    return sa;
}

void sentinelAddrRelease(sentinelAddr *sa) {
    if (sa == NULL) return;
    sdsfree(sa->hostname);
    sdsfree(sa->ip);
    zfree(sa);
}

// The ports must agree, but one of IP or host name is enough, so a host known by name still
// matches after its IP has changed.
int sentinelAddrSame(sentinelAddr *a, sentinelAddr *b) {
    return a->port == b->port && (!strcmp(a->ip, b->ip) || !strcasecmp(a->hostname, b->hostname));
}

int sentinelAddrMatchesHost(sentinelAddr *addr, const char *host) {
    char ip[NET_IP_STR_LEN];
    // A host that resolves is compared by IP, which lets a name match an address stored from a
    // literal IP. If it does not resolve, the text itself is compared, with the field that suits
    // the hostname setting.
    if (anetResolve(NULL, host, ip, sizeof(ip), sentinel.resolve_hostnames ? ANET_NONE : ANET_IP_ONLY) !=
        ANET_ERR)
        return !strcasecmp(addr->ip, ip);
    return !strcasecmp(sentinel.resolve_hostnames ? addr->hostname : addr->ip, host);
}

const char *sentinelAddrShownHost(sentinelAddr *addr) {
    return sentinel.announce_hostnames ? addr->hostname : addr->ip;
}

sds sentinelAddrShownText(sentinelAddr *addr) {
    const char *host = sentinelAddrShownHost(addr);
    if (strchr(host, ':') != NULL) return sdscatprintf(sdsempty(), "[%s]:%d", host, addr->port);
    return sdscatprintf(sdsempty(), "%s:%d", host, addr->port);
}

// ---------------------------------------------------------------------------
// Instances.

sentinelInstance *sentinelInstanceCreate(const char *name, int flags, const char *hostname, int port,
                                         int quorum, sentinelInstance *master) {
    serverAssert(flags & (SEI_MASTER | SEI_SLAVE | SEI_SENTINEL));
    // Replicas and sentinels are filed in tables of their master, so they cannot be created
    // without one.
    serverAssert((flags & SEI_MASTER) || master != NULL);

    sentinelAddr *addr = sentinelAddrCreate(hostname, port, 1);
    if (addr == NULL) return NULL;

    sds sdsname;
    // A replica ignores the name argument and is called after its address. The same address thus
    // gives the same key, which is what catches duplicates below and what sentinelFindReplica
    // looks up.
    if (flags & SEI_SLAVE)
        sdsname = sentinelAddrShownText(addr);
    else
        sdsname = sdsnew(name);

    dict *table = NULL;
    if (flags & SEI_MASTER) table = sentinel.masters;
    if (flags & SEI_SLAVE) table = master->slaves;
    if (flags & SEI_SENTINEL) table = master->sentinels;
    // Checked before the instance is allocated, so only the address and the name need undoing.
    // errno is set after the frees so that they cannot overwrite it.
    if (dictFind(table, sdsname)) {
        sentinelAddrRelease(addr);
        sdsfree(sdsname);
        errno = EBUSY;
        return NULL;
    }

    long long now = mstime();
    // Fields not set below, such as leader, auth_pass and the script paths, start as NULL, which
    // sentinelInstanceRelease can pass to sdsfree.
    sentinelInstance *ri = (sentinelInstance *)zcalloc(sizeof(*ri));
    ri->flags = flags;
    ri->name = sdsname;
    ri->runid = NULL;
    ri->config_epoch = 0;
    ri->addr = addr;
    ri->link = instanceLinkCreate();
    ri->last_pub_time = now;
    ri->last_hello_time = now;
    ri->last_master_down_reply_time = now;
    ri->s_down_since_time = 0;
    ri->o_down_since_time = 0;
    // Copied once from the master; a later change on the master reaches this instance through
    // sentinelPropagateDownAfter.
    ri->down_after_period = master ? master->down_after_period : SENTINEL_DEFAULT_DOWN_AFTER;
    ri->info_refresh = 0;
    ri->command_renames = dictCreate(&commandRenamesDictType, NULL);
    // Starts as the configured role, so a first INFO reply that agrees with it raises no role
    // change event.
    ri->role_reported = flags & (SEI_MASTER | SEI_SLAVE);
    ri->role_reported_time = now;
    ri->slave_conf_change_time = now;
    ri->sentinels = dictCreate(&instancesDictType, NULL);
    ri->slaves = dictCreate(&instancesDictType, NULL);
    ri->quorum = quorum;
    ri->parallel_syncs = SENTINEL_DEFAULT_PARALLEL_SYNCS;
    ri->master_link_down_time = 0;
    ri->slave_priority = SENTINEL_DEFAULT_SLAVE_PRIORITY;
    ri->replica_announced = 1;
    ri->master = master;
    ri->slave_master_port = 0;
    ri->slave_master_link_status = SENTINEL_MASTER_LINK_STATUS_DOWN;
    ri->slave_repl_offset = 0;
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_timeout = SENTINEL_DEFAULT_FAILOVER_TIMEOUT;
    ri->promoted_slave = NULL;
    ri->info = NULL;

    // The table now owns the instance and uses its name as key without copying it; the returned
    // pointer is only borrowed.
    dictAdd(table, ri->name, ri);
    return ri;
}

void sentinelInstanceRelease(sentinelInstance *ri) {
    // The children go first, while this instance is still allocated: a promoted replica writes to
    // its master's promoted_slave during its own release.
    dictRelease(ri->sentinels);
    dictRelease(ri->slaves);
    ri->link = instanceLinkRelease(ri->link, ri);
    sdsfree(ri->name);
    sdsfree(ri->runid);
    sdsfree(ri->notification_script);
    sdsfree(ri->client_reconfig_script);
    sdsfree(ri->slave_master_host);
    sdsfree(ri->leader);
    sdsfree(ri->auth_pass);
    sdsfree(ri->auth_user);
    sdsfree(ri->info);
    sentinelAddrRelease(ri->addr);
    dictRelease(ri->command_renames);
    // Keeps the master from holding a pointer to a freed replica, which sentinelCurrentMasterAddr
    // would otherwise follow.
    if ((ri->flags & SEI_SLAVE) && (ri->flags & SEI_PROMOTED) && ri->master)
        ri->master->promoted_slave = NULL;
    zfree(ri);
}

sentinelInstance *sentinelFindMaster(const char *name) {
    sds key = sdsnew(name);
    sentinelInstance *ri = (sentinelInstance *)dictFetchValue(sentinel.masters, key);
    sdsfree(key);
    return ri;
}

// With both host and runid given, both must match; an instance whose run id is not known yet never
// matches a runid. The first match wins, and NULL also covers a host that gives no usable address.
sentinelInstance *sentinelFindInstance(dict *instances, const char *host, int port, const char *runid) {
    serverAssert(host || runid);
    sentinelAddr *addr = NULL;
    if (host != NULL) {
        addr = sentinelAddrCreate(host, port, 1);
        if (addr == NULL) return NULL;
    }
    sentinelInstance *found = NULL;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        if (runid && (!ri->runid || strcmp(ri->runid, runid))) continue;
        if (host && !sentinelAddrSame(addr, ri->addr)) continue;
        found = ri;
        break;
    }
    dictReleaseIterator(di);
    // addr is still NULL when only a runid was given, which the release accepts.
    sentinelAddrRelease(addr);
    return found;
}

// Looks the replica up by key instead of comparing addresses, so the text must be built just as
// sentinelInstanceCreate builds a replica's name. An unresolved host is refused here, so NULL can
// mean unknown or unresolvable.
sentinelInstance *sentinelFindReplica(sentinelInstance *master, const char *host, int port) {
    serverAssert(master->flags & SEI_MASTER);
    sentinelAddr *addr = sentinelAddrCreate(host, port, 0);
    if (addr == NULL) return NULL;
    sds key = sentinelAddrShownText(addr);
    sentinelAddrRelease(addr);
    sentinelInstance *slave = (sentinelInstance *)dictFetchValue(master->slaves, key);
    sdsfree(key);
    return slave;
}

int sentinelRemoveSentinelsByRunid(sentinelInstance *master, const char *runid) {
    if (runid == NULL) return 0;
    int removed = 0;
    // Entries are deleted during the walk, which needs the safe iterator. The walk goes on after a
    // deletion and compares runid again, so the caller must not pass a string owned by an instance
    // in this table.
    dictIterator *di = dictGetSafeIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        if (ri->runid && !strcmp(ri->runid, runid)) {
            dictDelete(master->sentinels, ri->name);
            removed++;
        }
    }
    dictReleaseIterator(di);
    return removed;
}

void sentinelResetMaster(sentinelInstance *ri, int flags) {
    serverAssert(ri->flags & SEI_MASTER);
    // Every replica is freed here, and the sentinels below unless the flag keeps them, so pointers
    // to them taken before the reset must not be used afterwards.
    dictRelease(ri->slaves);
    ri->slaves = dictCreate(&instancesDictType, NULL);
    if (!(flags & SENTINEL_RESET_NO_SENTINELS)) {
        dictRelease(ri->sentinels);
        ri->sentinels = dictCreate(&instancesDictType, NULL);
    }
    instanceLinkCloseConnection(ri->link, ri->link->cc);
    instanceLinkCloseConnection(ri->link, ri->link->pc);
    // Keeps the master bit alone: down states and a running failover are dropped with all other
    // flags.
    ri->flags &= SEI_MASTER;
    sdsfree(ri->leader);
    ri->leader = NULL;
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_state_change_time = 0;
    ri->failover_start_time = 0;
    ri->promoted_slave = NULL;
    // With no run id stored, the next INFO reply fills it in without reporting a reboot.
    sdsfree(ri->runid);
    sdsfree(ri->slave_master_host);
    ri->runid = NULL;
    ri->slave_master_host = NULL;
    long long now = mstime();
    // The link's times start again from now, so time that passed before the reset is not counted
    // from them.
    ri->link->act_ping_time = now;
    ri->link->last_ping_time = 0;
    ri->link->last_avail_time = now;
    ri->link->last_pong_time = now;
    ri->role_reported_time = now;
    ri->role_reported = SEI_MASTER;
    if (flags & SENTINEL_GENERATE_EVENT) sentinelEvent(LL_WARNING, "+reset-master", ri, "%@");
}

int sentinelResetMastersByPattern(const char *pattern, int flags) {
    int reset = 0;
    // A plain iterator will do, since a reset replaces tables inside each master and leaves the
    // table of masters itself as it is.
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        if (ri->name && stringmatch(pattern, ri->name, 0)) {
            sentinelResetMaster(ri, flags);
            reset++;
        }
    }
    dictReleaseIterator(di);
    return reset;
}

// Takes ownership of newaddr, which must be a copy of its own: the addresses of the replicas and
// the master's old address are all freed here. Example: master A with replicas B and C moves to B,
// and ends as B with replicas C and A. If newaddr equals A, B and C are simply created again.
void sentinelResetMasterAndChangeAddress(sentinelInstance *master, sentinelAddr *newaddr) {
    // The replicas to keep: every one but the new master, and the old master
    // as a replica when it moves.
    size_t numslaves = 0;
    // The extra slot is for the old master. The addresses are duplicated because the reset below
    // frees the replicas that own them.
    sentinelAddr **slaves = (sentinelAddr **)zmalloc(sizeof(sentinelAddr *) * (dictSize(master->slaves) + 1));
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *slave = (sentinelInstance *)dictGetVal(de);
        if (sentinelAddrSame(slave->addr, newaddr)) continue;
        slaves[numslaves++] = sentinelAddrDup(slave->addr);
    }
    dictReleaseIterator(di);
    if (!sentinelAddrSame(newaddr, master->addr)) slaves[numslaves++] = sentinelAddrDup(master->addr);

    sentinelResetMaster(master, SENTINEL_RESET_NO_SENTINELS);
    sentinelAddr *oldaddr = master->addr;
    master->addr = newaddr;
    master->o_down_since_time = 0;
    master->s_down_since_time = 0;

    for (size_t j = 0; j < numslaves; j++) {
        // Creation resolves the host name again and makes its own address, so the copy is released
        // whether or not it succeeds. A replica that cannot be created is left out.
        sentinelInstance *slave = sentinelInstanceCreate(NULL, SEI_SLAVE, slaves[j]->hostname,
                                                         slaves[j]->port, master->quorum, master);
        sentinelAddrRelease(slaves[j]);
        if (slave) sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
    }
    zfree(slaves);
    sentinelAddrRelease(oldaddr);
    sentinelFlushConfig();
}

// Counts from the later of the two down times, and 0 in both means no down state is recorded. With
// times 1000 and 4000 and a clock of 10000, 6000 ms have passed: true for ms 5000, false for 6000,
// as the comparison is strict.
int sentinelInstanceNoDownFor(sentinelInstance *ri, long long ms) {
    long long most_recent = ri->s_down_since_time;
    if (ri->o_down_since_time > most_recent) most_recent = ri->o_down_since_time;
    return most_recent == 0 || (mstime() - most_recent) > ms;
}

sentinelAddr *sentinelCurrentMasterAddr(sentinelInstance *master) {
    // From the reconfiguration state on, the promoted replica has reported the master role, so its
    // address is given although master->addr still holds the old one. The test relies on the
    // numeric order of the states. The result belongs to the instance and must not be released.
    if ((master->flags & SEI_FAILOVER_IN_PROGRESS) && master->promoted_slave &&
        master->failover_state >= SENTINEL_FAILOVER_STATE_RECONF_SLAVES)
        return master->promoted_slave->addr;
    return master->addr;
}

static void propagateDownAfterIn(dict *instances, long long period) {
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) ((sentinelInstance *)dictGetVal(de))->down_after_period = period;
    dictReleaseIterator(di);
}

// Each instance holds its own copy of the period, so this has to run after the master's value
// changes.
void sentinelPropagateDownAfter(sentinelInstance *master) {
    propagateDownAfterIn(master->slaves, master->down_after_period);
    propagateDownAfterIn(master->sentinels, master->down_after_period);
}

const char *sentinelMapCommand(sentinelInstance *ri, const char *command) {
    // Renames are looked up in the master's table for its replicas and sentinels too. The result
    // points into that table or is the argument itself, so the caller must not free it.
    if (ri->master) ri = ri->master;
    sds key = sdsnew(command);
    const char *retval = (const char *)dictFetchValue(ri->command_renames, key);
    sdsfree(key);
    return retval ? retval : command;
}

const char *sentinelCreateErrorText(int kind) {
    // Reads errno, so call it right after the failed creation, before another call can change it.
    // kind matters only for EBUSY.
    switch (errno) {
        case ENOENT: return "Can't resolve instance hostname.";
        case EINVAL: return "Invalid port number.";
        case EBUSY:
            if (kind & SEI_MASTER) return "Duplicate master name.";
            if (kind & SEI_SLAVE) return "Duplicate hostname and port for replica.";
            if (kind & SEI_SENTINEL) return "Duplicate runid for sentinel.";
            return "Unknown Error for creating instances.";
        default: return "Unknown Error for creating instances.";
    }
}

// Checks exactly len bytes, so the name needs no terminator. "my master" is refused for its space,
// "my-master" passes, and so does a length of 0.
int sentinelValidMasterName(const char *name, size_t len) {
    for (size_t j = 0; j < len; j++) {
        char ch = name[j];
        if (ch == ',' || ch == '\r' || ch == '\n' || ch == ' ') return 0;
    }
    return 1;
}
