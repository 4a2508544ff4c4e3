#pragma once
// Replication: the entry points the server core calls.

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
