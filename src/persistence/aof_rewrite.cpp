// The rewrite child: writes the compact form of the dataset. Not built yet.

#include "persistence/aof.h"
#include "persistence/aof_int.h"

int rewriteAppendOnlyFile(char *filename) {
    (void)filename;
    serverLog(LL_WARNING, "The AOF rewrite is not available in this build yet.");
    return C_ERR;
}

ssize_t aofReadDiffFromParent(void) { return 0; }
