// Transactions are not built yet: MULTI, EXEC, DISCARD, WATCH and UNWATCH
// answer "not available yet" (command_stubs.cpp), so no client is ever in
// MULTI and no key is ever watched. These bodies answer for that state; the
// transaction code replaces this file. The MULTI/EXEC propagation wrappers
// are already what scripts and modules need.

#include "server/commands/multi.h"

#include "foundation/zmalloc.h"
#include "server/commands/dispatch.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

void flagTransaction(client *c) {
    if (c->flags & CLIENT_MULTI) c->flags |= CLIENT_DIRTY_EXEC;
}

void discardTransaction(client *c) { (void)c; }

// With no transaction to discard, the refusal is replied as for any command.
void execCommandAbort(client *c, sds error) { addReplyErrorFormat(c, "%s", error); }

void queueMultiCommand(client *c) { (void)c; }

void execCommandPropagateMulti(int dbid) {
    // Set first: propagate() would otherwise emit MULTI again for itself.
    server.propagate_in_transaction = 1;
    robj *argv[1] = {shared.multi};
    propagate(server.multiCommand, dbid, argv, 1, PROPAGATE_AOF | PROPAGATE_REPL);
}

void execCommandPropagateExec(int dbid) {
    robj *argv[1] = {shared.exec};
    propagate(server.execCommand, dbid, argv, 1, PROPAGATE_AOF | PROPAGATE_REPL);
    server.propagate_in_transaction = 0;
}

void freeClientMultiState(client *c) { zfree(c->mstate.commands); }

void unwatchAllKeys(client *c) { (void)c; }

void touchWatchedKey(struct keyspaceDb *db, robj *key) {
    (void)db;
    (void)key;
}

void touchAllWatchedKeysInDb(struct keyspaceDb *emptied, struct keyspaceDb *replaced_with) {
    (void)emptied;
    (void)replaced_with;
}
