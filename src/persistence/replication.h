#pragma once
// Replication: the entry points the server core calls.

#include "foundation/sds.h"
#include "server/server.h"

// A new random replication id in replid.
void changeReplicationId(void);
// replid2 = forty "0" characters, its offset -1.
void clearReplicationId2(void);
void replicationCron(void);
void refreshGoodSlavesCount(void);
void resizeReplicationBacklog(long long newsize);
void replicationScriptCacheInit(void);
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
