#pragma once
// Transactions: MULTI queues a client's commands, EXEC runs the queue with
// no other client's command in between, DISCARD drops it, and WATCH makes
// the next EXEC fail when a watched key was modified (check-and-set).
//
// Invariants:
//  1. A client watches a key of a database exactly when it has a watched-key
//     record for it on its `watched_keys` list and is on the list of that
//     key in the database's `watched_keys` dict. The dict entry exists only
//     while its list is non-empty; entry and record each hold a reference on
//     the key.
//  2. CLIENT_DIRTY_EXEC and CLIENT_DIRTY_CAS are cleared only by
//     discardTransaction (and CAS also by UNWATCH).
//  3. server.propagate_in_transaction is 1 only between a propagated MULTI
//     and its EXEC.
//
// Main thread only.

#include "foundation/sds.h"
#include "server/net/client.h"
#include "server/objects/object.h"

// Empty transaction state; releases every queued argument and the array.
void initClientMultiState(client *c);
void freeClientMultiState(client *c);
// Queues the client's current command (dispatch replies "+QUEUED").
// Nothing while CLIENT_DIRTY_EXEC is set.
void queueMultiCommand(client *c);
// Frees and resets the state, clears MULTI, DIRTY_CAS and DIRTY_EXEC and
// unwatches every key.
void discardTransaction(client *c);
// Inside MULTI: the coming EXEC must fail (a queued command was refused).
void flagTransaction(client *c);
// EXEC refused by dispatch: discard, reply "-EXECABORT ... because of: "
// and the error text (without its leading '-'), feed MONITOR clients.
void execCommandAbort(client *c, sds error);

// Propagation of a transaction's writes wrapped in MULTI ... EXEC. The
// first asserts no MULTI is open and opens one; the second closes it.
void execCommandPropagateMulti(int dbid);
void execCommandPropagateExec(int dbid);
// The bare state changes of the two.
void beforePropagateMulti(void);
void afterPropagateExec(void);

// WATCH machinery.
void watchForKey(client *c, robj *key);
void unwatchAllKeys(client *c);
// Marks every watcher of the key dirty. A watcher that saw the key already
// logically expired when it watched it is not marked when the change is the
// removal of that key: for it nothing changed.
void touchWatchedKey(keyspaceDb *db, robj *key);
// After emptying (FLUSHDB, FLUSHALL) or swapping (SWAPDB) a database: marks
// the watchers of every key that exists in the emptied database or in the
// one replacing it (NULL when none).
void touchAllWatchedKeysInDb(keyspaceDb *emptied, keyspaceDb *replaced_with);
// 1 when a watched key has expired since it was watched.
int isWatchedKeyExpired(client *c);
