#pragma once
// Entry points of components that dispatch, the timer and INFO call but that
// may not be linked in yet (transactions, blocking, tracking, eviction,
// expiry, slow log, latency monitor, persistence, replication, cluster and
// modules). Each is a weak reference: callers test the address before the
// call, and the component's own definition takes over without any edit here.

#include <cstddef>
#include <cstdint>

#include "foundation/sds.h"
#include "server/objects/object.h"

struct list;
struct keldoCommand;
struct clusterNode;

// Block types and client pause.
#define BLOCKED_NONE 0
#define BLOCKED_LIST 1
#define BLOCKED_WAIT 2
#define BLOCKED_MODULE 3
#define BLOCKED_STREAM 4
#define BLOCKED_ZSET 5
#define BLOCKED_PAUSE 6
#define CLIENT_PAUSE_OFF 0
#define CLIENT_PAUSE_WRITE 1
#define CLIENT_PAUSE_ALL 2

#define WEAK __attribute__((weak))

// ACL log.
void addACLLogEntry(client *c, int reason, int argpos, sds username) WEAK;

// Cluster.
struct clusterNode *getNodeByQuery(client *c, struct keldoCommand *cmd, robj **argv, int argc, int *hashslot,
                                   int *error_code) WEAK;
void clusterRedirectClient(client *c, struct clusterNode *n, int hashslot, int error_code) WEAK;

// Client-side caching.
void trackingHandlePendingKeyInvalidations(void) WEAK;
void trackingLimitUsedSlots(void) WEAK;
void trackingRememberKeys(client *c) WEAK;
void trackingBroadcastInvalidationMessages(void) WEAK;
uint64_t trackingGetTotalKeys(void) WEAK;
uint64_t trackingGetTotalItems(void) WEAK;
uint64_t trackingGetTotalPrefixes(void) WEAK;

// Transactions.
void flagTransaction(client *c) WEAK;
void discardTransaction(client *c) WEAK;
void execCommandAbort(client *c, sds error) WEAK;
void queueMultiCommand(client *c) WEAK;
void execCommandPropagateMulti(int dbid) WEAK;
void execCommandPropagateExec(int dbid) WEAK;

// Blocking and client pause.
void blockClient(client *c, int btype) WEAK;
void handleClientsBlockedOnKeys(void) WEAK;
void handleBlockedClientsTimeout(void) WEAK;
void processUnblockedClients(void) WEAK;
int clientsCronHandleTimeout(client *c, long long now_ms) WEAK;
int checkClientPauseTimeoutAndReturnIfPaused(void) WEAK;

// Slow log and latency monitor.
void slowlogPushEntryIfNeeded(client *c, robj **argv, int argc, long long duration) WEAK;
void latencyAddSample(const char *event, long long latency) WEAK;

// Scripting: the interpreter's memory in bytes (0 without interpreter).
size_t scriptingMemoryUsage(void) WEAK;

#undef WEAK

// The latency sample of an event when the monitor's threshold is set and
// reached.
#define latencyAddSampleIfNeeded(event, var)                                                                 \
    do {                                                                                                     \
        if (server.latency_monitor_threshold && (var) >= server.latency_monitor_threshold &&                 \
            latencyAddSample)                                                                                \
            latencyAddSample((event), (var));                                                                \
    } while (0)
