// Bodies for value-type pieces that are not built yet. Each ends the process
// if reached; the value-type layers replace them.

#include "server/commands/valuetype_stubs.h"

#include "foundation/serverassert.h"

void moduleTypeFreeValue(moduleType *mt, void *value) { serverPanic("module value types not built yet"); }

void moduleTypeDigestValue(moduleType *mt, void *value, unsigned char *x) {
    serverPanic("module value types not built yet");
}
