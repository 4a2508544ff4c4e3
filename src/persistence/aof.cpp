// The append-only file. Nothing is written or replayed yet.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

// Turning the file on opens it, so that a file that cannot be written is
// reported to CONFIG SET instead of being taken for success. No rewrite
// exists yet: the file is simply on.
int startAppendOnly(void) {
    int fd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd == -1) {
        serverLog(LL_WARNING, "Can't open the append-only file: %s", strerror(errno));
        return C_ERR;
    }
    if (server.aof_fd != -1) close(server.aof_fd);
    server.aof_fd = fd;
    server.aof_state = AOF_ON;
    return C_OK;
}

// Flushes, syncs and closes the file.
void stopAppendOnly(void) {
    flushAppendOnlyFile(1);
    if (server.aof_fd != -1) {
        if (fsync(server.aof_fd) == -1)
            serverLog(LL_WARNING, "Fail to fsync the AOF file: %s.", strerror(errno));
        close(server.aof_fd);
        server.aof_fd = -1;
    }
    server.aof_state = AOF_OFF;
}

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
