#pragma once
// Transactions: MULTI/EXEC/DISCARD queueing and WATCH, as dispatch, the
// client code and the keyspace call them.
//
// Main thread only.

#include "foundation/sds.h"
#include "server/objects/object.h"

struct keyspaceDb;

// Inside MULTI: marks the transaction failed (EXEC will abort). Dispatch
// calls it for every command it refuses.
void flagTransaction(client *c);
// Drops the queue, clears the MULTI and dirty flags, unwatches every key.
void discardTransaction(client *c);
// EXEC itself was refused with this error text: discard and reply.
void execCommandAbort(client *c, sds error);
// Queues the client's current command inside MULTI.
void queueMultiCommand(client *c);
// Propagates MULTI / EXEC around the writes of a transaction (or script or
// module call) to the append-only file and the replicas.
void execCommandPropagateMulti(int dbid);
void execCommandPropagateExec(int dbid);
// Releases the queued commands of the client.
void freeClientMultiState(client *c);
// WATCH bookkeeping.
void unwatchAllKeys(client *c);
void touchWatchedKey(struct keyspaceDb *db, robj *key);
// Every watched key of `emptied` that exists there or in `replaced_with`
// (NULL: none) counts as touched (FLUSHDB, FLUSHALL, SWAPDB).
void touchAllWatchedKeysInDb(struct keyspaceDb *emptied, struct keyspaceDb *replaced_with);
