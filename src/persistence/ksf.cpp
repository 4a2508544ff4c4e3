// Snapshot files. Nothing is read or written yet: a load finds no file and
// a save succeeds without writing.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "persistence/ksf.h"

int ksfLoad(char *filename, ksfSaveInfo *rsi, int ksfflags) {
    (void)rsi;
    (void)ksfflags;
    int fd = open(filename, O_RDONLY);
    if (fd == -1) return C_ERR; // errno tells why (ENOENT: no file)
    close(fd);
    return C_OK; // snapshot contents are not read yet
}

int ksfSave(char *filename, ksfSaveInfo *rsi) {
    (void)filename;
    (void)rsi;
    server.dirty = 0;
    server.lastsave = time(NULL);
    server.lastbgsave_status = C_OK;
    return C_OK;
}

int ksfSaveBackground(char *filename, ksfSaveInfo *rsi) {
    server.lastbgsave_try = time(NULL);
    return ksfSave(filename, rsi);
}

void ksfRemoveTempFile(pid_t childpid, int from_signal) {
    (void)childpid;
    (void)from_signal;
}

void killKSFChild(void) {
    if (server.child_type == CHILD_TYPE_KSF && server.child_pid != -1) kill(server.child_pid, SIGUSR1);
}

ksfSaveInfo *ksfPopulateSaveInfo(ksfSaveInfo *rsi) {
    (void)rsi;
    return NULL;
}

int keldoCheckKsfMain(int argc, char **argv, void *fp) {
    (void)argc;
    (void)argv;
    fprintf(stderr, "The snapshot file checker is not available in this build yet.\n");
    if (fp) return -1;
    exit(1);
}

void backgroundSaveDoneHandler(int exitcode, int bysignal) {
    if (!bysignal && exitcode == 0) {
        server.lastbgsave_status = C_OK;
        server.dirty = server.dirty - server.dirty_before_bgsave;
        server.lastsave = time(NULL);
    } else if (!bysignal && exitcode == 255) {
        // Ended on purpose with SIGUSR1: not an error.
    } else {
        server.lastbgsave_status = C_ERR;
    }
}

void ksfPipeWriteHandlerConnRemoved(connection *conn) { (void)conn; }

// The file reader and the checker are not built yet: nothing sets these.
int ksfCheckMode = 0;
char *ksfFileBeingLoaded = NULL;

void ksfCheckError(const char *fmt, ...) { (void)fmt; }

void ksfCheckFailedFile(char *filename) { (void)filename; }
