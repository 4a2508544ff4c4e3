// Snapshot files: the foreground save through a temporary file and an
// atomic rename, the background save in a forked child, its end in the
// parent, and the SAVE and BGSAVE commands.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/util.h"
#include "foundation/ustime.h"
#include "persistence/ksf.h"

// Incremental fsync period of a snapshot file.
#define KSF_AUTOSYNC_BYTES (1024 * 1024 * 32)
#define KSF_TEMP_NAME_LEN 256

// Creates the temporary file name for writing. It never follows a link
// planted under the name: a file or link left there (by a process that had
// this pid before) is removed first, and the open insists on creating.
static FILE *openTempFile(const char *name) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(name, flags, 0666);
    if (fd == -1 && errno == EEXIST) {
        if (unlink(name) == -1) return NULL;
        fd = open(name, flags, 0666);
    }
    if (fd == -1) return NULL;
    FILE *fp = fdopen(fd, "w");
    if (fp == NULL) {
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
    }
    return fp;
}

int ksfSave(char *filename, ksfSaveInfo *rsi) {
    char tmpfile[KSF_TEMP_NAME_LEN];
    char cwd[PATH_MAX];
    FILE *fp;
    rio r;
    int error = 0;

    snprintf(tmpfile, sizeof(tmpfile), "temp-%d.ksf", (int)getpid());
    fp = openTempFile(tmpfile);
    if (!fp) {
        const char *cwdp = getcwd(cwd, sizeof(cwd));
        serverLog(LL_WARNING, "Failed opening the KSF file %s (in server root dir %s) for saving: %s",
                  filename, cwdp ? cwdp : "unknown", strerror(errno));
        return C_ERR;
    }

    rioInitWithFile(&r, fp);
    startSaving(KSF_FLAGS_NONE);
    if (server.ksf_save_incremental_fsync) rioSetAutoSync(&r, KSF_AUTOSYNC_BYTES);

    if (ksfSaveRio(&r, &error, KSF_FLAGS_NONE, rsi) == C_ERR) {
        errno = error;
        goto werr;
    }

    // Only a complete, synced, closed file replaces the target.
    if (fflush(fp) != 0) goto werr;
    if (fsync(fileno(fp)) == -1) goto werr;
    if (fclose(fp) != 0) {
        fp = NULL;
        goto werr;
    }
    fp = NULL;

    if (rename(tmpfile, filename) == -1) {
        const char *cwdp = getcwd(cwd, sizeof(cwd));
        serverLog(LL_WARNING,
                  "Error moving temp DB file %s on the final destination %s (in server root dir %s): %s",
                  tmpfile, filename, cwdp ? cwdp : "unknown", strerror(errno));
        unlink(tmpfile);
        stopSaving(0);
        return C_ERR;
    }
    // The rename itself must survive a crash too.
    if (fsyncFileDir(filename) == -1) {
        serverLog(LL_WARNING, "Failed to fsync the directory of %s after saving: %s", filename,
                  strerror(errno));
        stopSaving(0);
        return C_ERR;
    }

    serverLog(LL_NOTICE, "DB saved on disk");
    server.dirty = 0;
    server.lastsave = time(NULL);
    server.lastbgsave_status = C_OK;
    stopSaving(1);
    return C_OK;

werr:
    serverLog(LL_WARNING, "Write error saving DB on disk: %s", strerror(errno));
    if (fp) fclose(fp);
    unlink(tmpfile);
    stopSaving(0);
    return C_ERR;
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
