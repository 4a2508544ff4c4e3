#pragma once
// Blocking operations: clients waiting for keys, for WAIT, for a module or
// for the end of a client pause, and their time-outs.
//
// Main thread only.

#include "server/objects/object.h"

struct keyspaceDb;

// Marks the client blocked with one of the BLOCKED_* types (server.h).
void blockClient(client *c, int btype);
// Ends the client's block, whatever its type.
void unblockClient(client *c);
// Serves the clients blocked on keys that became ready (before sleep and
// after each command).
void handleClientsBlockedOnKeys(void);
// Replies to and unblocks the clients whose block time ran out.
void handleBlockedClientsTimeout(void);
// Runs the pending input of clients unblocked since the last pass.
void processUnblockedClients(void);
// The client cron's time-outs (idle clients, expired blocks). 1 when the
// client was freed.
int clientsCronHandleTimeout(client *c, long long now_ms);
// A key of this type now exists at db: clients blocked on it may be served.
void signalKeyAsReady(struct keyspaceDb *db, robj *key, int type);
