#pragma once
// Cluster mode: the entry points the server core calls.

#include "server/process/server.h"

// The key's hash slot 0..16383: CRC16 of the hash tag (the non-empty text
// between the first "{" and the next "}") or of the whole key, AND 16383.
unsigned int keyHashSlot(char *key, int keylen);
void clusterInit(void);
void clusterCron(void);
void clusterBeforeSleep(void);
// The nodes-file save that clusterBeforeSleep does when message processing
// flagged one, alone: for the passes of a long blocking operation, whose
// bus messages (votes among them) must not leave before the file holds
// what they promise. Exits the process when the save fails.
void clusterSaveConfigIfFlagged(void);
int getClusterConnectionsCount(void);
// In a forked child that may outlive the server (a debugging session):
// closes its copy of the nodes file's lock descriptor, so that a server
// restarted in the same directory can take the lock.
void clusterCloseConfigLockInChild(void);
int verifyClusterConfigWithData(void);
void migrateCloseTimedoutSockets(void);
// The CLUSTER command.
void clusterCommand(client *c);
// True when this node is a replica in the cluster's view (cluster mode).
int clusterMyselfIsReplica(void);
// True in cluster mode while a manual failover is in progress.
int clusterManualFailoverInProgress(void);

// Bits of server.cluster_module_flags that modules set.
#define CLUSTER_MODULE_FLAG_NONE 0
#define CLUSTER_MODULE_FLAG_NO_FAILOVER (1 << 1)
#define CLUSTER_MODULE_FLAG_NO_REDIRECTION (1 << 2)

// Why getNodeByQuery did not name the own node.
#define CLUSTER_REDIR_NONE 0
#define CLUSTER_REDIR_CROSSSLOT 1
#define CLUSTER_REDIR_TRYAGAIN 2
#define CLUSTER_REDIR_ASK 3
#define CLUSTER_REDIR_MOVED 4
#define CLUSTER_REDIR_DOWN_STATE 5
#define CLUSTER_REDIR_DOWN_UNBOUND 6
#define CLUSTER_REDIR_DOWN_RO_STATE 7

// Cluster hooks of the command path; outside cluster mode none is reached.
void clusterPropagatePublish(keldoObject *channel, keldoObject *message);
// Queues a MODULE message for the named node (40 bytes), or for every
// connected node when target is NULL. C_ERR when the named node is unknown
// or has no link.
int clusterSendModuleMessageToTarget(const char *target, uint64_t module_id, uint8_t type,
                                     const unsigned char *payload, uint32_t len);
int clusterRedirectBlockedClientIfNeeded(client *c);
// The node that serves the command's keys (the own node when they are
// local), or NULL with *error_code set; *hashslot gets their slot.
struct clusterNode *getNodeByQuery(client *c, struct keldoCommand *cmd, keldoObject **argv, int argc,
                                   int *hashslot, int *error_code);
// Replies the redirection (or the cluster error) for getNodeByQuery's answer.
void clusterRedirectClient(client *c, struct clusterNode *n, int hashslot, int error_code);
