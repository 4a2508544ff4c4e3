#pragma once
// Replication: the entry points the server core calls.

#include <climits>

#include "foundation/sds.h"
#include "persistence/childinfo.h"
#include "server/process/server.h"

// The largest replication offset taken from a master or from a snapshot:
// it leaves the stream room to grow by as much again before the offset
// arithmetic (offset + 1, offset + bytes read) could overflow.
#define REPL_OFFSET_MAX (LLONG_MAX / 2)

// Parses a replication offset that a peer sent or a file holds: the whole
// text a decimal integer in 0..REPL_OFFSET_MAX. 1 and *offset set, or 0.
int replicationParseOffset(const char *s, size_t len, long long *offset);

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
// Master side: SYNC, PSYNC, REPLCONF and the replication ids.

// Coordinated failover states (`failover_state`).
#define NO_FAILOVER 0
#define WAITING_FOR_SYNC 1
#define FAILOVER_IN_PROGRESS 2

// Capabilities a replica announces with REPLCONF capa (`slave_capa`).
#define SLAVE_CAPA_NONE 0
#define SLAVE_CAPA_EOF (1 << 0)    // reads the end-marked snapshot form
#define SLAVE_CAPA_PSYNC2 (1 << 1) // understands "+CONTINUE <replid>"

// SYNC (arity 1) and PSYNC replid offset [FAILOVER] (arity at least 3).
void syncCommand(client *c);
void psyncCommand(client *c);
void replconfCommand(client *c);
// C_OK when c was served from the backlog (or dropped after a short write
// of "+CONTINUE"), C_ERR when it needs a full resynchronisation.
int masterTryPartialResynchronization(client *c, long long psync_offset);
long long getPsyncInitialOffset(void);
// Sets replica up to receive a snapshot taken at offset and, unless it spoke
// the old SYNC, writes "+FULLRESYNC <replid> <offset>" on its connection.
// C_ERR (replica freed asynchronously) on a short write.
int replicationSetupSlaveForFullResync(client *replica, long long offset);
// Starts the snapshot the waiting replicas need; C_ERR drops them with an
// error reply.
int startBgsaveForReplication(int mincapa);
// 1 while the running snapshot child writes to replica sockets.
int ksfChildTargetsSockets(void);
// The snapshot child ended (bgsaveerr C_OK or C_ERR; type the
// KSF_CHILD_TYPE_* it wrote to): replicas of a socket transfer go online at
// their first ACK, those of a disk snapshot start receiving the file, and on
// an error all are dropped.
void updateSlavesWaitingBgsave(int bgsaveerr, int type);
// Deletes the snapshot file made only to feed replicas, once none needs it
// (only with `ksf-del-sync-files` on and all persistence off).
void removeKSFUsedToSyncReplicas(void);
void replicaPutOnline(client *replica);
// On a replica: queues "REPLCONF ACK <offset>" to the master.
void replicationSendAck(void);
// replid2 = replid, valid up to master_repl_offset + 1; a new replid.
void shiftReplicationId(void);

// ---------------------------------------------------------------------------
// Replica side: the link to the master.
//
// Link states (`repl_state`) beyond those the core reads: connecting, the
// handshake states 3 to 10 (each reads exactly one reply), then the
// transfer (11) or connected (12).
#define REPL_STATE_CONNECTING 2
#define REPL_STATE_RECEIVE_PING_REPLY 3
#define REPL_STATE_SEND_HANDSHAKE 4
#define REPL_STATE_RECEIVE_AUTH_REPLY 5
#define REPL_STATE_RECEIVE_PORT_REPLY 6
#define REPL_STATE_RECEIVE_IP_REPLY 7
#define REPL_STATE_RECEIVE_CAPA_REPLY 8
#define REPL_STATE_SEND_PSYNC 9
#define REPL_STATE_RECEIVE_PSYNC_REPLY 10

// Results of slaveTryPartialResynchronization.
#define PSYNC_WRITE_ERROR 0
#define PSYNC_WAIT_REPLY 1
#define PSYNC_CONTINUE 2
#define PSYNC_FULLRESYNC 3
#define PSYNC_NOT_SUPPORTED 4
#define PSYNC_TRY_LATER 5

int slaveIsInHandshakeState(void);
// Makes this server a replica of ip:port (ip is copied).
void replicationSetMaster(char *ip, int port);
// Makes this server a master; the stream history stays valid as replid2.
void replicationUnsetMaster(void);
int connectWithMaster(void);
void undoConnectWithMaster(void);
// 1 when a connection attempt, handshake or transfer was cancelled.
int cancelReplicationHandshake(int reconnect);
void syncWithMaster(connection *conn);
// read_reply 0 sends PSYNC (PSYNC_WRITE_ERROR or PSYNC_WAIT_REPLY); 1 reads
// and acts on the master's answer.
int slaveTryPartialResynchronization(connection *conn, int read_reply);
void replicationCreateMasterClient(connection *conn, int dbid);

// ---------------------------------------------------------------------------
// Replica side: receiving the snapshot of a full synchronisation.

// 1 when the snapshot is to be loaded straight from the socket
// (`repl-diskless-load` swapdb, or on-empty-db with no key).
int useDisklessLoad(void);
// After the master agreed on a full synchronisation: decides disk or
// diskless load for the whole transfer, creates the temporary file of a
// disk load and enters REPL_STATE_TRANSFER with readSyncBulkPayload as the
// link's read handler. C_ERR (nothing left open but conn) on failure.
int replicationStartTransfer(connection *conn);
// Read handler of the link in REPL_STATE_TRANSFER. Inside a blocking
// operation that serves events (ProcessingEventsWhileBlocked) it receives
// the payload but defers the load, with the link's read handler removed.
void readSyncBulkPayload(connection *conn);
// 1 while a received transfer waits for its deferred load.
int replicationTransferLoadDeferred(void);
// Runs the deferred load, if any; nothing inside a blocking operation.
// Called before every sleep of the event loop.
void replicationLoadDeferredTransfer(void);
// REQUIRES: REPL_STATE_TRANSFER. Closes the link and removes the temporary
// file.
void replicationAbortSyncTransfer(void);
// A newline to the master, at most once a second, while it waits for us.
void replicationSendNewlineToMaster(void);
// Progress callback of emptying or discarding data during a transfer.
void replicationEmptyDbCallback(void *arg);
// Switches the append-only file back on after a synchronisation; ends the
// process after ten failed attempts a second apart.
void restartAOFAfterSYNC(void);
void replicationDiscardCachedMaster(void);

// ---------------------------------------------------------------------------
// The user commands, WAIT and the replica script cache.

void replicaofCommand(client *c);
void roleCommand(client *c);
void waitCommand(client *c);
void replicationRequestAckFromSlaves(void);
// On a replica the master's applied offset (0 on a master).
long long replicationGetSlaveOffset(void);

// Coordinated failover: ends a failover in progress (clients unpaused).
void abortFailover(const char *err);
void clearFailoverState(void);
// The replica whose announced address (else peer IP) equals host ignoring
// case and whose listening port is port; NULL when none.
client *findReplica(const char *host, int port);
// FAILOVER [TO host port [FORCE]] [TIMEOUT ms] | FAILOVER ABORT.
void failoverCommand(client *c);

void processClientsWaitingReplicas(void);
int replicationCountAcksByOffset(long long offset);
void replicationCacheMaster(client *c);
void replicationCacheMasterUsingMyself(void);
void replicationHandleMasterDisconnection(void);
void replicationStartPendingFork(void);
void unblockClientWaitingReplicas(client *c);
void updateFailoverStatus(void);
