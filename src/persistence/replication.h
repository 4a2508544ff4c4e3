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
void resizeReplicationBacklog(long long newsize);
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

// Replication entry points of the command path; a server without replicas
// has nothing to do in them.
void feedReplicationBacklog(void *ptr, size_t len);
void replicationFeedSlaves(list *slaves, int dictid, keldoObject **argv, int argc);
void replicationFeedSlavesFromMasterStream(list *slaves, char *buf, size_t buflen);
void processClientsWaitingReplicas(void);
int replicationCountAcksByOffset(long long offset);
void replicationCacheMaster(client *c);
void replicationCacheMasterUsingMyself(void);
void replicationHandleMasterDisconnection(void);
void replicationStartPendingFork(void);
void showLatestBacklog(void);
// A replica's name for log lines, in a static buffer the next call reuses.
const char *replicationGetSlaveName(client *c);
void unblockClientWaitingReplicas(client *c);
void updateFailoverStatus(void);
