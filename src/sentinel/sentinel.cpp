// Sentinel mode: the global state, the command table of the mode, the
// start-up entry points and the periodic timer.

#include "sentinel/sentinel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/util.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "sentinel/sentinel_command.h"
#include "sentinel/sentinel_int.h"
#include "server/acl/acl.h"
#include "server/commands/commands.h"
#include "server/process/server.h"

// Holds the state that sentinel mode works on, swaps the server's command table for the mode's
// own, and drives monitoring from a timer. initSentinel must run before anything touches
// `sentinel.masters` or the script queue, since it creates both. sentinelIsRunning settles the
// sentinel's own id and announces the monitored masters. From then on each sentinelTimer call
// checks the clock, walks masters with their replicas and sentinels, and serves the script jobs.
// The tilt fields link the clock check to the walk: while tilt is set, instances are still
// contacted but not judged.
sentinelState sentinel;

// The commands of sentinel mode; nothing else of the server's table exists
// in this mode.
static struct keldoCommand sentinelCommandTable[] = {
    {"ping", pingCommand, 1, "fast @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sentinel", sentinelCommand, -2, "admin", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"subscribe", subscribeCommand, -2, "pub-sub", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"unsubscribe", unsubscribeCommand, -1, "pub-sub", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"psubscribe", psubscribeCommand, -2, "pub-sub", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"punsubscribe", punsubscribeCommand, -1, "pub-sub", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"publish", sentinelPublishCommand, 3, "pub-sub fast", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"info", sentinelInfoCommand, -1, "random @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"role", sentinelRoleCommand, 1, "fast read-only @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"client", clientCommand, -2, "admin random @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"shutdown", shutdownCommand, -1, "admin", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"auth", authCommand, -2, "no-auth fast @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"hello", helloCommand, -1, "no-auth fast @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"acl", aclCommand, -2, "admin", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"command", commandCommand, -1, "random @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
};

void initSentinelConfig(void) {
    server.port = SENTINEL_DEFAULT_PORT;
    server.protected_mode = 0;
}

void initSentinel(void) {
    // Both tables must be emptied first: a leftover entry with the same name would make dictAdd
    // fail and trip the asserts below. The ACL ids are cleared too, so that they are handed out
    // afresh in table order.
    dictEmpty(server.commands, NULL);
    dictEmpty(server.orig_commands, NULL);
    ACLClearCommandID();
    for (size_t j = 0; j < sizeof(sentinelCommandTable) / sizeof(sentinelCommandTable[0]); j++) {
        struct keldoCommand *cmd = sentinelCommandTable + j;
        cmd->id = ACLGetCommandID(cmd->name);
        int retval = dictAdd(server.commands, sdsnew(cmd->name), cmd);
        serverAssert(retval == DICT_OK);
        // The two dicts get separate key strings but share one command record, so a change to the
        // record shows through both.
        retval = dictAdd(server.orig_commands, sdsnew(cmd->name), cmd);
        serverAssert(retval == DICT_OK);
        cmd->flags = 0;
        if (populateCommandTableParseFlags(cmd, cmd->sflags) == -1) serverPanic("Unsupported command flag");
    }

    // Clears the terminator byte as well, which lets the id be printed as a string once its
    // CONFIG_RUN_ID_SIZE characters are filled in. A zeroed id also tells sentinelIsRunning that
    // none has been set yet.
    memset(sentinel.myid, 0, sizeof(sentinel.myid));
    sentinel.current_epoch = 0;
    sentinel.masters = dictCreate(&instancesDictType, NULL);
    sentinel.tilt = 0;
    sentinel.tilt_start_time = 0;
    // Starts the tilt clock at the present. Left at 0, the first tick would see a gap of many
    // years and enter tilt.
    sentinel.previous_time = mstime();
    sentinel.running_scripts = 0;
    sentinel.scripts_queue = listCreate();
    sentinel.announce_ip = NULL;
    sentinel.announce_port = 0;
    sentinel.simfailure_flags = SENTINEL_SIMFAILURE_NONE;
    // SENTINEL SET refuses script paths while this is 1.
    sentinel.deny_scripts_reconfig = 1;
    sentinel.sentinel_auth_pass = NULL;
    sentinel.sentinel_auth_user = NULL;
    sentinel.resolve_hostnames = 0;
    sentinel.announce_hostnames = 0;
    server.sentinel_config = NULL;
}

void sentinelCheckConfigFile(void) {
    // The path must be tested before access() is given it. A file that doesn't exist fails the
    // access() check as well, so the process ends in that case too.
    if (server.configfile == NULL) {
        serverLog(LL_WARNING, "Sentinel needs config file on disk to save state. Exiting...");
        exit(1);
    } else if (access(server.configfile, W_OK) == -1) {
        serverLog(LL_WARNING, "Sentinel config file %s is not writable: %s. Exiting...", server.configfile,
                  strerror(errno));
        exit(1);
    }
}

// 1 when a client can reach the sentinel without any password.
static int sentinelOpenToAnyone(void) {
    return DefaultUser != NULL && (DefaultUser->flags & USER_FLAG_NOPASS);
}

void sentinelIsRunning(void) {
    int j;
    for (j = 0; j < CONFIG_RUN_ID_SIZE; j++)
        if (sentinel.myid[j] != 0) break;
    // The loop ran to the end only if every byte is zero, so an id that is already set is kept. A
    // new id is saved at once, so that the file holds it before the sentinel starts to act under
    // it.
    if (j == CONFIG_RUN_ID_SIZE) {
        getRandomHexChars(sentinel.myid, CONFIG_RUN_ID_SIZE);
        sentinelFlushConfig();
    }
    serverLog(LL_WARNING, "Sentinel ID is %s", sentinel.myid);

    // Protected mode is off in this mode: without a password every client
    // that reaches the port may reconfigure the sentinel.
    if (sentinelOpenToAnyone())
        serverLog(
            LL_WARNING,
            "WARNING: Sentinel has no password set (requirepass) and protected mode is off: anyone who can "
            "reach this Sentinel can reconfigure it and the masters it monitors.");

    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        sentinelEvent(LL_WARNING, "+monitor", ri, "%@ quorum %d", ri->quorum);
    }
    dictReleaseIterator(di);
}

// ---------------------------------------------------------------------------
// The periodic timer.

static void sentinelCheckTiltCondition(void) {
    // Compares the time between two ticks with SENTINEL_TILT_TRIGGER. A gap of 2000 ms passes,
    // while 2001 ms, or a clock that went backwards, starts tilt. Another such gap during tilt
    // moves tilt_start_time forward, so the quiet period begins again.
    long long now = mstime();
    long long delta = now - sentinel.previous_time;
    if (delta < 0 || delta > SENTINEL_TILT_TRIGGER) {
        sentinel.tilt = 1;
        sentinel.tilt_start_time = now;
        sentinelEvent(LL_WARNING, "+tilt", NULL, "#tilt mode entered");
    }
    sentinel.previous_time = now;
}

// Links and periodic commands come before the tilt test, so connections and replies stay fresh
// while no decisions are taken.
static void sentinelHandleInstance(sentinelInstance *ri) {
    sentinelReconnectLinks(ri);
    sentinelSendPeriodicCommands(ri);

    if (sentinel.tilt) {
        // Tilt has to last SENTINEL_TILT_PERIOD, 1000 * 30 = 30000 ms. The first instance handled
        // after that clears the global flag, and the rest of the walk then runs normally.
        if (mstime() - sentinel.tilt_start_time < SENTINEL_TILT_PERIOD) return;
        sentinel.tilt = 0;
        sentinelEvent(LL_WARNING, "-tilt", NULL, "#tilt mode exited");
    }

    sentinelCheckSubjectivelyDown(ri);
    // Replicas and sentinels stop at the subjective check; the quorum decision and failover belong
    // to masters.
    if (ri->flags & SEI_MASTER) {
        sentinelCheckObjectivelyDown(ri);
        // A failover that has just started asks for votes immediately, skipping the one-second
        // pacing. The later call with flags 0 is the ordinary paced query made on each tick.
        if (sentinelStartFailoverIfNeeded(ri))
            sentinelAskMasterStateToOtherSentinels(ri, SENTINEL_ASK_FORCED);
        sentinelFailoverStateMachine(ri);
        sentinelAskMasterStateToOtherSentinels(ri, 0);
    }
}

// Recurses from a master into its two dicts; instances without SEI_MASTER end the recursion.
static void sentinelHandleDictOfInstances(dict *instances) {
    sentinelInstance *switch_to_promoted = NULL;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        sentinelHandleInstance(ri);
        if (ri->flags & SEI_MASTER) {
            sentinelHandleDictOfInstances(ri->slaves);
            sentinelHandleDictOfInstances(ri->sentinels);
            // One pointer is enough: if several masters reach this state in the same walk, the
            // last one seen is switched and the others are found again on a later tick.
            if (ri->failover_state == SENTINEL_FAILOVER_STATE_UPDATE_CONFIG) switch_to_promoted = ri;
        }
    }
    dictReleaseIterator(di);
    // The switch resets the master and frees its replicas: only after the
    // walk.
    if (switch_to_promoted) sentinelFailoverSwitchToPromotedSlave(switch_to_promoted);
}

void sentinelTimer(void) {
    sentinelCheckTiltCondition();
    // Needs the tilt check to have run first, so that a clock jump stops decisions in this very
    // tick and not one tick late.
    sentinelHandleDictOfInstances(sentinel.masters);
    sentinelRunPendingScripts();
    sentinelCollectTerminatedScripts();
    sentinelKillTimedoutScripts();
    // A random tick rate keeps the sentinels of one master from acting in
    // lock step.
    server.hz = CONFIG_DEFAULT_HZ + rand() % CONFIG_DEFAULT_HZ;
}
