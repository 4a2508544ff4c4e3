// The append-only file. Nothing is written or replayed yet.

#include <cstdio>
#include <cstdlib>

#include "foundation/sds.h"
#include "persistence/aof.h"

int loadAppendOnlyFile(char *filename) {
    (void)filename;
    return C_ERR;
}

void flushAppendOnlyFile(int force) {
    (void)force;
    if (server.aof_buf) sdsclear(server.aof_buf);
}

void aofRewriteBufferReset(void) {}

unsigned long aofRewriteBufferSize(void) { return 0; }

void killAppendOnlyChild(void) {}

int startAppendOnly(void) {
    server.aof_state = AOF_ON;
    return C_OK;
}

void stopAppendOnly(void) { server.aof_state = AOF_OFF; }

int rewriteAppendOnlyFileBackground(void) {
    server.aof_rewrite_scheduled = 0;
    return C_ERR;
}

int keldoCheckAofMain(int argc, char **argv) {
    (void)argc;
    (void)argv;
    fprintf(stderr, "The append-only file checker is not available in this build yet.\n");
    exit(1);
}

void feedAppendOnlyFile(keldoCommand *cmd, int dictid, keldoObject **argv, int argc) {
    (void)cmd;
    (void)dictid;
    (void)argv;
    (void)argc;
}

void backgroundRewriteDoneHandler(int exitcode, int bysignal) {
    server.aof_lastbgrewrite_status = (!bysignal && exitcode == 0) ? C_OK : C_ERR;
}
