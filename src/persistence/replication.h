#pragma once
// Replication: the entry points the server core calls.

#include "foundation/sds.h"
#include "persistence/childinfo.h"
#include "server/process/server.h"

// A new random replication id in replid.
void changeReplicationId(void);
// replid2 = forty "0" characters, its offset -1.
void clearReplicationId2(void);
void replicationCron(void);
void refreshGoodSlavesCount(void);
void replicationScriptCacheInit(void);
// The scripts known to the replicas and the append-only file by SHA1: 1 when
// an EVALSHA of it may travel as it is.
int replicationScriptCacheExists(sds sha1);
void replicationScriptCacheAdd(sds sha1);
void replicationScriptCacheFlush(void);
const char *getFailoverStateString(void);

// Who sent a command, as the MONITOR feed names it: a script, a Unix-socket
// client (with the socket path) or a TCP client (with its peer address).
typedef enum { MONITOR_SOURCE_TCP, MONITOR_SOURCE_UNIX, MONITOR_SOURCE_LUA } monitorSource;

// Appends the MONITOR status line of one command (without the leading "+"
// and the line end): "%ld.%06ld " of the time, "[db lua] ", "[db unix:path] "
// or "[db peer] ", then the arguments separated by blanks, integer-encoded
// ones as "\"%ld\"" and the others quoted and escaped.
sds replicationCatMonitorLine(sds s, long sec, long usec, int dictid, monitorSource source, const char *where,
                              keldoObject **argv, int argc);

// ---------------------------------------------------------------------------
// The backlog and the replication stream.
//
// Invariants of the ring (while repl_backlog exists):
//  1. 0 <= repl_backlog_histlen <= repl_backlog_size and
//     0 <= repl_backlog_idx < repl_backlog_size.
//  2. repl_backlog_off == master_repl_offset - repl_backlog_histlen + 1: the
//     ring holds the last histlen bytes of the stream, ending just before
//     repl_backlog_idx (wrapping).

// Allocates the ring. REQUIRES: no ring yet.
void createReplicationBacklog(void);
// A size of 16384 or less becomes 16384; a different size drops the history
// and reallocates an existing ring.
void resizeReplicationBacklog(long long newsize);
// REQUIRES: no replica connected.
void freeReplicationBacklog(void);
// Appends bytes to the stream (advances master_repl_offset).
// REQUIRES: the ring exists.
void feedReplicationBacklog(void *ptr, size_t len);
// 1 unless the replica takes no stream bytes yet (KSF-only, or its snapshot
// has not started).
int canFeedReplicaReplBuffer(client *replica);
// Propagates a command to the backlog and the replicas, preceded by SELECT
// when dictid is not the stream's current database. Nothing on a replica.
void replicationFeedSlaves(list *slaves, int dictid, keldoObject **argv, int argc);
// On a replica: forwards bytes applied from the master unchanged.
void replicationFeedSlavesFromMasterStream(list *slaves, char *buf, size_t buflen);
// Queues the backlog from offset to its end to c; the bytes queued.
// REQUIRES: repl_backlog_off <= offset <= master_repl_offset + 1.
long long addReplyReplicationBacklog(client *c, long long offset);
// Logs the last bytes of the backlog (escaped); nothing without a ring.
void showLatestBacklog(void);
// A replica's name for log lines, in a static buffer the next call reuses.
const char *replicationGetSlaveName(client *c);

// ---------------------------------------------------------------------------
// Master side and the user commands.

void processClientsWaitingReplicas(void);
int replicationCountAcksByOffset(long long offset);
void replicationCacheMaster(client *c);
void replicationCacheMasterUsingMyself(void);
void replicationHandleMasterDisconnection(void);
void replicationStartPendingFork(void);
void unblockClientWaitingReplicas(client *c);
void updateFailoverStatus(void);
