#pragma once
// Sentinel mode internals shared by the files of src/sentinel: the global
// state, the instance and address records, the links and the script jobs.
//
// Invariants:
//  - Everything here runs on the main thread (start-up, command handlers,
//    the periodic timer and the event loop's reply callbacks).
//  - `sentinel.masters` owns the masters; each master owns its `slaves` and
//    `sentinels` dicts and the instances in them. An instance is the value
//    of exactly one dict, keyed by its own `name` (the dict does not free the
//    key; the instance does).
//  - An instanceLink is shared by `refcount` instances (several instances of
//    the same remote sentinel under different masters); it is freed with its
//    last user. The `data` of a live context of the link points back at the
//    link; it is cleared before the sentinel frees the context.

#include <cstdint>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/sds.h"
#include "server/net/client.h"
#include "server/process/server.h"
#include "tarlink/async.h"

// ---- Instance flags (ri->flags).
#define SEI_MASTER (1 << 0)
#define SEI_SLAVE (1 << 1)
#define SEI_SENTINEL (1 << 2)
#define SEI_S_DOWN (1 << 3)
#define SEI_O_DOWN (1 << 4)
#define SEI_MASTER_DOWN (1 << 5)
#define SEI_FAILOVER_IN_PROGRESS (1 << 6)
#define SEI_PROMOTED (1 << 7)
#define SEI_RECONF_SENT (1 << 8)
#define SEI_RECONF_INPROG (1 << 9)
#define SEI_RECONF_DONE (1 << 10)
#define SEI_FORCE_FAILOVER (1 << 11)
#define SEI_SCRIPT_KILL_SENT (1 << 12)

#define SENTINEL_DEFAULT_PORT 26379
#define SENTINEL_HELLO_CHANNEL "__sentinel__:hello"
#define SENTINEL_INFO_PERIOD 10000
#define SENTINEL_PING_PERIOD 1000
#define SENTINEL_PUBLISH_PERIOD 2000
#define SENTINEL_DEFAULT_DOWN_AFTER 30000
#define SENTINEL_DEFAULT_FAILOVER_TIMEOUT (60 * 3 * 1000)
#define SENTINEL_DEFAULT_PARALLEL_SYNCS 1
#define SENTINEL_MAX_PENDING_COMMANDS 100
#define SENTINEL_MIN_LINK_RECONNECT_PERIOD 1000
#define SENTINEL_TILT_TRIGGER 2000
#define SENTINEL_TILT_PERIOD (SENTINEL_PING_PERIOD * 30)
#define SENTINEL_DEFAULT_SLAVE_PRIORITY 100
#define SENTINEL_HELLO_MAX_LEN 1070
#define SENTINEL_MAX_DESYNC 1000
// Epochs stay below 2^63: every epoch read from outside is refused above
// this, and a failover that would need a higher one does not start.
#define SENTINEL_EPOCH_MAX ((uint64_t)INT64_MAX)
#define SENTINEL_NO_EPOCH_LEFT "The current epoch is at its limit: no new failover can start"

#define SENTINEL_MASTER_LINK_STATUS_UP 0
#define SENTINEL_MASTER_LINK_STATUS_DOWN 1

// Failover states; the names are in sentinelFailoverStateName.
#define SENTINEL_FAILOVER_STATE_NONE 0
#define SENTINEL_FAILOVER_STATE_WAIT_START 1
#define SENTINEL_FAILOVER_STATE_SELECT_SLAVE 2
#define SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE 3
#define SENTINEL_FAILOVER_STATE_WAIT_PROMOTION 4
#define SENTINEL_FAILOVER_STATE_RECONF_SLAVES 5
#define SENTINEL_FAILOVER_STATE_UPDATE_CONFIG 6

#define SENTINEL_SIMFAILURE_NONE 0
#define SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION (1 << 0)
#define SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION (1 << 1)

// Script limits.
#define SENTINEL_SCRIPT_RUNNING 1
#define SENTINEL_SCRIPT_MAX_QUEUE 256
#define SENTINEL_SCRIPT_MAX_RUNNING 16
#define SENTINEL_SCRIPT_MAX_RUNTIME 60000
#define SENTINEL_SCRIPT_MAX_RETRY 10
#define SENTINEL_SCRIPT_RETRY_DELAY 30000
#define SENTINEL_SCRIPT_MAX_ARGS 16

#define SENTINEL_ASK_FORCED (1 << 0)

// Bits of sentinelIsQuorumReachable.
#define SENTINEL_ISQR_OK 0
#define SENTINEL_ISQR_NOQUORUM (1 << 0)
#define SENTINEL_ISQR_NOAUTH (1 << 1)

#define SENTINEL_LEADER (1 << 17)
#define SENTINEL_OBSERVER (1 << 18)

// sentinelResetMaster flags.
#define SENTINEL_RESET_NO_SENTINELS (1 << 0)
#define SENTINEL_GENERATE_EVENT (1 << 16)

typedef struct sentinelAddr {
    char *hostname; // as configured or reported
    char *ip;       // resolved address text, "" when unresolved
    int port;
} sentinelAddr;

typedef struct instanceLink {
    int refcount;
    int disconnected;
    int pending_commands;
    keldoAsyncContext *cc; // command connection
    keldoAsyncContext *pc; // pub/sub connection (masters and replicas)
    long long cc_conn_time;
    long long pc_conn_time;
    long long pc_last_activity;
    long long last_avail_time;
    long long act_ping_time;
    long long last_ping_time;
    long long last_pong_time;
    long long last_reconn_time;
} instanceLink;

typedef struct sentinelInstance {
    int flags;
    char *name;
    char *runid;
    uint64_t config_epoch;
    sentinelAddr *addr;
    instanceLink *link;
    long long last_pub_time;
    long long last_hello_time;
    long long last_master_down_reply_time;
    long long s_down_since_time;
    long long o_down_since_time;
    long long down_after_period;
    long long info_refresh;
    dict *command_renames;
    int role_reported;
    long long role_reported_time;
    long long slave_conf_change_time;
    dict *sentinels;
    dict *slaves;
    int quorum;
    int parallel_syncs;
    char *auth_pass;
    char *auth_user;
    long long master_link_down_time;
    int slave_priority;
    int replica_announced;
    long long slave_reconf_sent_time;
    struct sentinelInstance *master;
    char *slave_master_host;
    int slave_master_port;
    int slave_master_link_status;
    unsigned long long slave_repl_offset;
    char *leader;
    uint64_t leader_epoch;
    uint64_t failover_epoch;
    int failover_state;
    long long failover_state_change_time;
    long long failover_start_time;
    long long failover_timeout;
    long long failover_delay_logged;
    long long last_switch_attempt_time; // 0 unless an address switch failed
    struct sentinelInstance *promoted_slave;
    char *notification_script;
    char *client_reconfig_script;
    sds info;
} sentinelInstance;

typedef struct sentinelState {
    char myid[CONFIG_RUN_ID_SIZE + 1];
    uint64_t current_epoch;
    dict *masters;
    int tilt;
    int running_scripts;
    long long tilt_start_time;
    long long previous_time;
    list *scripts_queue;
    char *announce_ip;
    int announce_port;
    unsigned long simfailure_flags;
    int deny_scripts_reconfig;
    char *sentinel_auth_pass;
    char *sentinel_auth_user;
    int resolve_hostnames;
    int announce_hostnames;
} sentinelState;

typedef struct sentinelScriptJob {
    int flags;
    int retry_num;
    char **argv; // NULL-terminated, path first
    long long start_time;
    pid_t pid;
} sentinelScriptJob;

extern sentinelState sentinel;
extern dictType instancesDictType;
extern dictType leaderVotesDictType;
extern dictType commandRenamesDictType;

// ---- Addresses (instance.cpp).

// New address; NULL with errno EINVAL (bad port) or ENOENT (unresolvable;
// with accept_unresolved and resolve-hostnames on, the ip is "" instead).
sentinelAddr *sentinelAddrCreate(const char *hostname, int port, int accept_unresolved);
sentinelAddr *sentinelAddrDup(sentinelAddr *src);
void sentinelAddrRelease(sentinelAddr *sa);
int sentinelAddrSame(sentinelAddr *a, sentinelAddr *b);
int sentinelAddrMatchesHost(sentinelAddr *addr, const char *host);
const char *sentinelAddrShownHost(sentinelAddr *addr);
// "host:port" or "[host]:port"; a new sds.
sds sentinelAddrShownText(sentinelAddr *addr);

// ---- Numbers from peers, files and clients (numbers.cpp). Each takes the
// len bytes at s, which must be the whole canonical decimal text of a number
// in range (no sign, space or leading zero); 1 and the value, else 0 and the
// output untouched.

// A port in min..65535 (min is 1, or 0 where port 0 is the saved form of an
// address found invalid).
int sentinelParsePort(const char *s, size_t len, int min, int *port);
// An epoch in 0..SENTINEL_EPOCH_MAX.
int sentinelParseEpoch(const char *s, size_t len, uint64_t *epoch);
// A number in 1..INT_MAX (quorums, periods, counts).
int sentinelParsePositiveInt(const char *s, size_t len, int *out);

// ---- Instances (instance.cpp).

// New instance in its dict; NULL with errno ENOENT, EINVAL or EBUSY.
sentinelInstance *sentinelInstanceCreate(const char *name, int flags, const char *hostname, int port,
                                         int quorum, sentinelInstance *master);
void sentinelInstanceRelease(sentinelInstance *ri);
sentinelInstance *sentinelFindMaster(const char *name);
// host or runid may be NULL, not both.
sentinelInstance *sentinelFindInstance(dict *instances, const char *host, int port, const char *runid);
sentinelInstance *sentinelFindReplica(sentinelInstance *master, const char *host, int port);
// Deletes (and releases) the master's sentinels with that run id; the count.
int sentinelRemoveSentinelsByRunid(sentinelInstance *master, const char *runid);
// Forgets the replicas (and the sentinels unless SENTINEL_RESET_NO_SENTINELS),
// the run id and any failover; closes the master's connections.
void sentinelResetMaster(sentinelInstance *ri, int flags);
int sentinelResetMastersByPattern(const char *pattern, int flags);
// Moves the master to newaddr, keeping the other addresses as replicas, and
// saves the configuration. Adopts newaddr, which the caller made with
// sentinelAddrCreate refusing unresolved hosts: the address is known to be
// usable before the caller announces the move.
void sentinelResetMasterAndChangeAddress(sentinelInstance *master, sentinelAddr *newaddr);
int sentinelInstanceNoDownFor(sentinelInstance *ri, long long ms);
sentinelAddr *sentinelCurrentMasterAddr(sentinelInstance *master);
void sentinelPropagateDownAfter(sentinelInstance *master);
// The name to send for command, after the master's rename table.
const char *sentinelMapCommand(sentinelInstance *ri, const char *command);
// The message for the errno of a failed sentinelInstanceCreate of that kind.
const char *sentinelCreateErrorText(int kind);
// 1 when the name may be used for a master: no ",", CR, LF or space.
int sentinelValidMasterName(const char *name, size_t len);

// ---- Links (link.cpp).

instanceLink *instanceLinkCreate(void);
void instanceLinkCloseConnection(instanceLink *link, keldoAsyncContext *c);
// Drops one user of the link; returns NULL when it was the last (the link
// and its connections are freed), else the link, with the pending replies
// for ri redirected to the discard callback.
instanceLink *instanceLinkRelease(instanceLink *link, sentinelInstance *ri);
void sentinelDiscardReplyCallback(keldoAsyncContext *c, void *reply, void *privdata);
// REQUIRES: ri is a sentinel. 0 when ri now uses the link of the same
// sentinel (same run id) under another master, else -1.
int sentinelTryConnectionSharing(sentinelInstance *ri);
int sentinelSpreadSentinelAddr(sentinelInstance *ri);
int sentinelDropSentinelConnections(void);
// Opens the missing connections of ri's link (at most once a second).
void sentinelReconnectLinks(sentinelInstance *ri);

// ---- Configuration (config.cpp).

// NULL, or the error text of the line (static).
const char *sentinelApplyConfigLine(sds *argv, int argc);
// Rewrites the configuration file now and fsyncs it; failures are logged.
void sentinelFlushConfig(void);

// ---- Events and scripts (events.cpp).

// fmt may start with "%@", the description of ri; the rest is printf-style.
void sentinelEvent(int level, const char *type, sentinelInstance *ri, const char *fmt, ...);
const char *sentinelInstanceTypeName(sentinelInstance *ri);
// Queues path with up to 15 string arguments (NULL-terminated list); the
// oldest waiting job goes when the queue passes SENTINEL_SCRIPT_MAX_QUEUE.
void sentinelScheduleScript(const char *path, ...);
void sentinelRunPendingScripts(void);
void sentinelCollectTerminatedScripts(void);
void sentinelKillTimedoutScripts(void);
// Wait before the start after retry_num starts: 30 s doubling each time.
long long sentinelScriptRetryDelay(int retry_num);
void sentinelCallClientReconfScript(sentinelInstance *master, int role, const char *state, sentinelAddr *from,
                                    sentinelAddr *to);
void sentinelPendingScriptsReply(client *c);

// ---- Periodic commands and hellos (periodic.cpp).

void sentinelSendAuthIfNeeded(sentinelInstance *ri, keldoAsyncContext *c);
void sentinelSetClientName(sentinelInstance *ri, keldoAsyncContext *c, const char *type);
int sentinelSendPing(sentinelInstance *ri);
void sentinelSendPeriodicCommands(sentinelInstance *ri);
int sentinelSendHello(sentinelInstance *ri);
void sentinelReceiveHelloMessages(keldoAsyncContext *c, void *reply, void *privdata);
void sentinelProcessHelloMessage(const char *hello, int hello_len);
int sentinelForceHelloUpdateForMaster(sentinelInstance *master);

// ---- INFO replies (inforeply.cpp).

void sentinelRefreshInstanceInfo(sentinelInstance *ri, const char *info);

// ---- Votes (vote.cpp).

// Copy (sds) of the run id voted for in the master's latest vote, or NULL;
// *leader_epoch gets that vote's epoch.
sds sentinelVoteLeader(sentinelInstance *master, uint64_t req_epoch, const char *req_runid,
                       uint64_t *leader_epoch);

// ---- Commands (command.cpp).

const char *sentinelFailoverStateName(int state);

// Failure detection and election.

void sentinelCheckSubjectivelyDown(sentinelInstance *ri);
void sentinelCheckObjectivelyDown(sentinelInstance *master);
// Asks the master's other sentinels whether they see it down, requesting
// their vote while a failover is in progress; SENTINEL_ASK_FORCED skips the
// one-second pacing.
void sentinelAskMasterStateToOtherSentinels(sentinelInstance *master, int flags);
int sentinelLeaderIncr(dict *counters, const char *runid);
// The run id holding a majority of the voters and at least the quorum for
// the epoch (a copy), or NULL.
sds sentinelGetLeader(sentinelInstance *master, uint64_t epoch);
// SENTINEL_ISQR_* bits; the usable count goes to *usableptr.
int sentinelIsQuorumReachable(sentinelInstance *master, int *usableptr);

// The failover.

// Queues the MULTI ... EXEC that makes ri follow addr (NULL: become a
// master). -1 when a command could not be queued; the command connection is
// then closed.
int sentinelSendSlaveOf(sentinelInstance *ri, sentinelAddr *addr);
void sentinelStartFailover(sentinelInstance *master);
int sentinelStartFailoverIfNeeded(sentinelInstance *master);
void sentinelAbortFailover(sentinelInstance *ri);
int compareSlavesForPromotion(const void *a, const void *b);
sentinelInstance *sentinelSelectSlave(sentinelInstance *master);
void sentinelFailoverStateMachine(sentinelInstance *ri);
void sentinelFailoverSwitchToPromotedSlave(sentinelInstance *master);
[[noreturn]] void sentinelSimFailureCrash(void);
int sentinelMasterLooksSane(sentinelInstance *master);

// SENTINEL SET and SENTINEL CONFIG GET/SET.

void sentinelSetCommand(client *c);
void sentinelConfigSetCommand(client *c);
void sentinelConfigGetCommand(client *c);
