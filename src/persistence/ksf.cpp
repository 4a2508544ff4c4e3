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

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/clocks/ustime.h"
#include "persistence/aof.h"
#include "persistence/childinfo.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/cron.h"
#include "server/process/ldbchild.h"
#include "server/process/latency.h"
#include "server/process/proctitle.h"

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

    // The snapshot file is the server's: a forked debugging session (whose
    // FLUSHALL would save its emptied copy) writes none.
    if (inLdbChild()) return C_ERR;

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
    pid_t childpid;

    if (hasActiveChildProcess()) return C_ERR;

    server.dirty_before_bgsave = server.dirty;
    server.lastbgsave_try = time(NULL);

    if ((childpid = keldoFork(CHILD_TYPE_KSF)) == 0) {
        int retval;
        keldoSetProcTitle("keldo-ksf-bgsave");
        // bgsave_cpulist: CPU affinity is not applied on this platform.
        retval = ksfSave(filename, rsi);
        if (retval == C_OK) sendChildCowInfo(CHILD_INFO_TYPE_KSF_COW_SIZE, "KSF");
        exitFromChild((retval == C_OK) ? 0 : 1);
    }

    if (childpid == -1) {
        server.lastbgsave_status = C_ERR;
        serverLog(LL_WARNING, "Can't save in background: fork: %s", strerror(errno));
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Background saving started by pid %ld", (long)childpid);
    server.ksf_save_time_start = time(NULL);
    server.ksf_child_type = KSF_CHILD_TYPE_DISK;
    return C_OK;
}

// "temp-<pid>.ksf" into buf (at least 32 bytes) without formatted output,
// so that a signal handler may call it.
static void tempFileName(char *buf, pid_t childpid) {
    char digits[32];
    int n = 0;
    unsigned long v = (unsigned long)childpid;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < (int)sizeof(digits));
    char *p = buf;
    memcpy(p, "temp-", 5);
    p += 5;
    while (n) *p++ = digits[--n];
    memcpy(p, ".ksf", 5);
}

void ksfRemoveTempFile(pid_t childpid, int from_signal) {
    char tmpfile[64];
    tempFileName(tmpfile, childpid);
    if (from_signal) {
        // The descriptor stays open on purpose: the blocks are released when
        // the process exits, not here in the handler.
        int fd = open(tmpfile, O_RDONLY | O_NONBLOCK);
        (void)fd;
        unlink(tmpfile);
    } else {
        backgroundUnlink(tmpfile);
    }
}

void killKSFChild(void) {
    if (server.child_type != CHILD_TYPE_KSF || server.child_pid == -1) return;
    kill(server.child_pid, SIGUSR1);
}

ksfSaveInfo *ksfPopulateSaveInfo(ksfSaveInfo *rsi) {
    ksfSaveInfo init = KSF_SAVE_INFO_INIT;
    *rsi = init;

    // A master with a backlog: the database its stream selected last, 0
    // before the first SELECT (the replica starts in database 0 anyway).
    if (!server.masterhost && server.repl_backlog) {
        rsi->repl_stream_db = server.slaveseldb == -1 ? 0 : server.slaveseldb;
        return rsi;
    }
    if (server.master) {
        rsi->repl_stream_db = server.master->db->id;
        return rsi;
    }
    if (server.cached_master) {
        rsi->repl_stream_db = server.cached_master->db->id;
        return rsi;
    }
    return NULL;
}

void backgroundSaveDoneHandler(int exitcode, int bysignal) {
    switch (server.ksf_child_type) {
        case KSF_CHILD_TYPE_DISK:
            if (!bysignal && exitcode == 0) {
                serverLog(LL_NOTICE, "Background saving terminated with success");
                server.dirty = server.dirty - server.dirty_before_bgsave;
                server.lastsave = time(NULL);
                server.lastbgsave_status = C_OK;
            } else if (!bysignal && exitcode != 0) {
                serverLog(LL_WARNING, "Background saving error");
                server.lastbgsave_status = C_ERR;
            } else {
                serverLog(LL_WARNING, "Background saving terminated by signal %d", bysignal);
                long long start = ustime();
                ksfRemoveTempFile(server.child_pid, 0);
                latencyAddSampleIfNeeded("ksf-unlink-temp-file", (ustime() - start) / 1000);
                // SIGUSR1 is how the server stops a child it no longer needs.
                if (bysignal != SIGUSR1) server.lastbgsave_status = C_ERR;
            }
            break;
        case KSF_CHILD_TYPE_SOCKET:
            if (!bysignal && exitcode == 0)
                serverLog(LL_NOTICE, "Background KSF transfer terminated with success");
            else if (!bysignal && exitcode != 0)
                serverLog(LL_WARNING, "Background transfer error");
            else
                serverLog(LL_WARNING, "Background transfer terminated by signal %d", bysignal);
            ksfPipeTransferEnded();
            break;
        default: serverPanic("Unknown KSF child type."); break;
    }

    int type = server.ksf_child_type;
    server.ksf_child_type = KSF_CHILD_TYPE_NONE;
    server.ksf_save_time_last = time(NULL) - server.ksf_save_time_start;
    server.ksf_save_time_start = -1;
    // The replicas waiting for this snapshot move on (or are dropped).
    updateSlavesWaitingBgsave((!bysignal && exitcode == 0) ? C_OK : C_ERR, type);
}

// ---- Commands.

void saveCommand(client *c) {
    if (server.child_type == CHILD_TYPE_KSF) {
        addReplyError(c, "Background save already in progress");
        return;
    }
    ksfSaveInfo rsi, *rsiptr = ksfPopulateSaveInfo(&rsi);
    if (ksfSave(server.ksf_filename, rsiptr) == C_OK) {
        addReply(c, shared.ok);
    } else {
        addReply(c, shared.err);
    }
}

// BGSAVE [SCHEDULE]
void bgsaveCommand(client *c) {
    int schedule = 0;

    if (c->argc > 1) {
        if (c->argc == 2 && !strcasecmp((const char *)c->argv[1]->ptr, "schedule")) {
            schedule = 1;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }

    ksfSaveInfo rsi, *rsiptr = ksfPopulateSaveInfo(&rsi);

    if (server.child_type == CHILD_TYPE_KSF) {
        addReplyError(c, "Background save already in progress");
    } else if (hasActiveChildProcess()) {
        if (schedule) {
            server.ksf_bgsave_scheduled = 1;
            addReplyStatus(c, "Background saving scheduled");
        } else {
            addReplyError(c, "Another child process is active (AOF?): can't BGSAVE right now. "
                             "Use BGSAVE SCHEDULE in order to schedule a BGSAVE whenever possible.");
        }
    } else if (ksfSaveBackground(server.ksf_filename, rsiptr) == C_OK) {
        addReplyStatus(c, "Background saving started");
    } else {
        addReply(c, shared.err);
    }
}
