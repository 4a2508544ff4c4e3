// Bodies for value-type pieces that are not built yet. Each ends the process
// if reached, except the services of ready keys, which have no waiter to
// serve yet; the value-type layers replace them.

#include "server/commands/valuetype_stubs.h"

#include "server/net/blocked.h"

#include "foundation/serverassert.h"

void moduleTypeFreeValue(moduleType *mt, void *value) { serverPanic("module value types not built yet"); }

void serveClientsBlockedOnSortedSetKey(robj *o, readyList *rl) {
    (void)o;
    (void)rl;
}
