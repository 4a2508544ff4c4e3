// INFO replies of masters and replicas: the run id, the replicas a master
// lists, the reported role and, for a replica, the master it follows.

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/clocks/ustime.h"
#include "sentinel/sentinel_int.h"

// Adds the replica of one "slave<n>:" line of a master's INFO, when the
// line names an address and a port (1..65535) and the replica is new; 1
// when it was added. The caller saves the configuration once per reply.
static int sentinelLearnReplica(sentinelInstance *ri, const char *l) {
    char ip[64];
    const char *ipstr, *portstr, *portend;
    size_t iplen;

    if (strstr(l, "ip=") != NULL) {
        // slave0:ip=127.0.0.1,port=9999,state=online,offset=0,lag=0
        ipstr = strstr(l, "ip=") + 3;
        const char *end = strchr(ipstr, ',');
        iplen = end ? (size_t)(end - ipstr) : strlen(ipstr);
        const char *p = strstr(l, "port=");
        if (p == NULL) return 0;
        portstr = p + 5;
        portend = strchr(portstr, ',');
        if (portend == NULL) portend = portstr + strlen(portstr);
    } else {
        // Older form: slave0:<ip>,<port>,<state>
        const char *colon = strchr(l, ':');
        if (colon == NULL) return 0;
        ipstr = colon + 1;
        const char *comma = strchr(ipstr, ',');
        if (comma == NULL) return 0;
        iplen = (size_t)(comma - ipstr);
        portstr = comma + 1;
        portend = strchr(portstr, ',');
        if (portend == NULL) return 0;
    }
    if (iplen == 0 || iplen >= sizeof(ip)) return 0;
    memcpy(ip, ipstr, iplen);
    ip[iplen] = '\0';
    int port;
    if (!sentinelParsePort(portstr, (size_t)(portend - portstr), 1, &port)) return 0;

    if (sentinelFindReplica(ri, ip, port) != NULL) return 0;
    sentinelInstance *slave = sentinelInstanceCreate(NULL, SEI_SLAVE, ip, port, ri->quorum, ri);
    if (slave == NULL) return 0;
    sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
    return 1;
}

void sentinelRefreshInstanceInfo(sentinelInstance *ri, const char *info) {
    int numlines;
    int role = 0;
    int learned = 0;

    sdsfree(ri->info);
    ri->info = sdsnew(info);
    ri->master_link_down_time = 0;

    sds *lines = sdssplitlen(info, strlen(info), "\r\n", 2, &numlines);
    for (int j = 0; j < numlines; j++) {
        const char *l = lines[j];
        size_t len = sdslen(lines[j]);

        if (len >= 47 && !memcmp(l, "run_id:", 7)) {
            if (ri->runid == NULL) {
                ri->runid = sdsnewlen(l + 7, CONFIG_RUN_ID_SIZE);
            } else if (strncmp(ri->runid, l + 7, CONFIG_RUN_ID_SIZE) != 0) {
                sentinelEvent(LL_NOTICE, "+reboot", ri, "%@");
                sdsfree(ri->runid);
                ri->runid = sdsnewlen(l + 7, CONFIG_RUN_ID_SIZE);
            }
        }

        if ((ri->flags & SEI_MASTER) && len >= 7 && !memcmp(l, "slave", 5) && l[5] >= '0' && l[5] <= '9')
            learned += sentinelLearnReplica(ri, l);

        if (len >= 32 && !memcmp(l, "master_link_down_since_seconds", 30)) {
            // The peer's number may be anything: saturate instead of
            // overflowing.
            long long seconds = strtoll(l + 31, NULL, 10);
            if (__builtin_mul_overflow(seconds, 1000LL, &ri->master_link_down_time))
                ri->master_link_down_time = seconds < 0 ? LLONG_MIN : LLONG_MAX;
        }

        if (len >= 11 && !memcmp(l, "role:master", 11)) {
            role = SEI_MASTER;
            continue;
        } else if (len >= 10 && !memcmp(l, "role:slave", 10)) {
            role = SEI_SLAVE;
        }

        if (role == SEI_SLAVE) {
            if (len >= 12 && !memcmp(l, "master_host:", 12)) {
                if (ri->slave_master_host == NULL || strcasecmp(l + 12, ri->slave_master_host)) {
                    sdsfree(ri->slave_master_host);
                    ri->slave_master_host = sdsnew(l + 12);
                    ri->slave_conf_change_time = mstime();
                }
            }
            if (len >= 12 && !memcmp(l, "master_port:", 12)) {
                // A port that is not one leaves the replica's master unknown.
                int slave_master_port = 0;
                sentinelParsePort(l + 12, len - 12, 1, &slave_master_port);
                if (ri->slave_master_port != slave_master_port) {
                    ri->slave_master_port = slave_master_port;
                    ri->slave_conf_change_time = mstime();
                }
            }
            if (len >= 19 && !memcmp(l, "master_link_status:", 19))
                ri->slave_master_link_status = strcasecmp(l + 19, "up") == 0
                                                   ? SENTINEL_MASTER_LINK_STATUS_UP
                                                   : SENTINEL_MASTER_LINK_STATUS_DOWN;
            if (len >= 15 && !memcmp(l, "slave_priority:", 15)) ri->slave_priority = atoi(l + 15);
            if (len >= 18 && !memcmp(l, "slave_repl_offset:", 18))
                ri->slave_repl_offset = strtoull(l + 18, NULL, 10);
            if (len >= 18 && !memcmp(l, "replica_announced:", 18)) ri->replica_announced = atoi(l + 18);
        }
    }
    ri->info_refresh = mstime();
    sdsfreesplitres(lines, numlines);
    // The replicas of one reply are saved together.
    if (learned) sentinelFlushConfig();

    if (role != ri->role_reported) {
        ri->role_reported_time = mstime();
        ri->role_reported = role;
        if (role == SEI_SLAVE) ri->slave_conf_change_time = mstime();
        sentinelEvent(LL_VERBOSE,
                      ((ri->flags & (SEI_MASTER | SEI_SLAVE)) == role) ? "+role-change" : "-role-change", ri,
                      "%@ new reported role is %s", role == SEI_MASTER ? "master" : "slave");
    }

    // Clock trouble: keep the view current but take no action.
    if (sentinel.tilt) return;

    // A replica that reports the master role.
    if ((ri->flags & SEI_SLAVE) && role == SEI_MASTER) {
        sentinelInstance *master = ri->master;
        if ((ri->flags & SEI_PROMOTED) && (master->flags & SEI_FAILOVER_IN_PROGRESS) &&
            master->failover_state == SENTINEL_FAILOVER_STATE_WAIT_PROMOTION) {
            // Our promotion took: the new configuration epoch goes out with
            // the next hellos.
            master->config_epoch = master->failover_epoch;
            master->failover_state = SENTINEL_FAILOVER_STATE_RECONF_SLAVES;
            master->failover_state_change_time = mstime();
            sentinelFlushConfig();
            sentinelEvent(LL_WARNING, "+promoted-slave", ri, "%@");
            if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION)
                sentinelSimFailureCrash();
            sentinelEvent(LL_WARNING, "+failover-state-reconf-slaves", master, "%@");
            sentinelCallClientReconfScript(master, SENTINEL_LEADER, "start", master->addr, ri->addr);
            sentinelForceHelloUpdateForMaster(master);
        } else if (!(ri->flags & SEI_PROMOTED)) {
            // A replica that calls itself master goes back to its master,
            // once it has been stable for a while.
            long long wait_time = SENTINEL_PUBLISH_PERIOD * 4;
            if (sentinelMasterLooksSane(master) && sentinelInstanceNoDownFor(ri, wait_time) &&
                mstime() - ri->role_reported_time > wait_time) {
                if (sentinelSendSlaveOf(ri, master->addr) == 0)
                    sentinelEvent(LL_NOTICE, "+convert-to-slave", ri, "%@");
            }
        }
    }

    // A replica that follows another master. Without a master_host line it
    // is taken as following another master.
    if ((ri->flags & SEI_SLAVE) && role == SEI_SLAVE &&
        (ri->slave_master_port != ri->master->addr->port || ri->slave_master_host == NULL ||
         !sentinelAddrMatchesHost(ri->master->addr, ri->slave_master_host))) {
        long long wait_time = ri->master->failover_timeout;
        if (sentinelMasterLooksSane(ri->master) && sentinelInstanceNoDownFor(ri, wait_time) &&
            mstime() - ri->slave_conf_change_time > wait_time) {
            if (sentinelSendSlaveOf(ri, ri->master->addr) == 0)
                sentinelEvent(LL_NOTICE, "+fix-slave-config", ri, "%@");
        }
    }

    // A replica being moved to the promoted replica by a failover.
    if ((ri->flags & SEI_SLAVE) && role == SEI_SLAVE && (ri->flags & (SEI_RECONF_SENT | SEI_RECONF_INPROG))) {
        sentinelInstance *promoted = ri->master->promoted_slave;
        if ((ri->flags & SEI_RECONF_SENT) && promoted && ri->slave_master_host &&
            sentinelAddrMatchesHost(promoted->addr, ri->slave_master_host) &&
            ri->slave_master_port == promoted->addr->port) {
            ri->flags &= ~SEI_RECONF_SENT;
            ri->flags |= SEI_RECONF_INPROG;
            sentinelEvent(LL_NOTICE, "+slave-reconf-inprog", ri, "%@");
        }
        if ((ri->flags & SEI_RECONF_INPROG) &&
            ri->slave_master_link_status == SENTINEL_MASTER_LINK_STATUS_UP) {
            ri->flags &= ~SEI_RECONF_INPROG;
            ri->flags |= SEI_RECONF_DONE;
            sentinelEvent(LL_NOTICE, "+slave-reconf-done", ri, "%@");
        }
    }
}

int sentinelMasterLooksSane(sentinelInstance *master) {
    return (master->flags & SEI_MASTER) && !(master->flags & (SEI_S_DOWN | SEI_O_DOWN)) &&
           master->role_reported == SEI_MASTER && mstime() - master->info_refresh < SENTINEL_INFO_PERIOD * 2;
}
