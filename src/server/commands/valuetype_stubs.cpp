// Bodies for value-type pieces that are not built yet. Each ends the process
// if reached, except the services of ready keys, which have no waiter to
// serve yet; the value-type layers replace them.

#include "server/commands/valuetype_stubs.h"

#include "server/net/blocked.h"

#include "foundation/serverassert.h"

zskiplist *zslCreate(void) { serverPanic("sorted-set skiplist not built yet"); }

void zslFree(zskiplist *zsl) { serverPanic("sorted-set skiplist not built yet"); }

void moduleTypeFreeValue(moduleType *mt, void *value) { serverPanic("module value types not built yet"); }

// No command creates a value of these types yet, so COPY never meets one.
robj *zsetDup(robj *o) { serverPanic("sorted-set type not built yet"); }

void serveClientsBlockedOnSortedSetKey(robj *o, readyList *rl) {
    (void)o;
    (void)rl;
}
