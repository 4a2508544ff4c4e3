// The append-only file: feeding records into aof_buf, writing and fsyncing
// them by policy, switching the file on and off at run time.

#include "persistence/aof.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/clocks/monotonic.h"
#include "foundation/clocks/sleep.h"
#include "foundation/util.h"
#include "foundation/clocks/ustime.h"
#include "persistence/aof_int.h"
#include "server/commands/commands.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/bio.h"
#include "server/process/cron.h"
#include "server/process/ldbchild.h"
#include "server/process/latency.h"

static unsigned long long systemPendingFsyncJobs(void) { return bioPendingJobsOfType(BIO_AOF_FSYNC); }

const aofIOOps aofSystemIO = {write, ftruncate, fsync, systemPendingFsyncJobs, bioCreateFsyncJob};
aofIOOps aofIO = aofSystemIO;

// ---------------------------------------------------------------------------
// Records.

// The bytes of an argument: an sds, or the decimal text of an integer
// written into buf.
static const char *argumentBytes(robj *o, char *buf, size_t bufsize, size_t *len) {
    if (o->encoding == OBJ_ENCODING_INT) {
        *len = (size_t)ll2string(buf, bufsize, (long)o->ptr);
        return buf;
    }
    *len = sdslen((sds)o->ptr);
    return (const char *)o->ptr;
}

// Writes prefix, the decimal n and CR LF at p; returns the end.
static char *putHeader(char *p, char prefix, long long n) {
    *p++ = prefix;
    p += ll2string(p, LONG_STR_SIZE, n);
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

// One allocation per record: the length is computed first, then the bytes
// are written in place (this runs for every write command).
sds catAppendOnlyGenericCommand(sds dst, int argc, robj **argv) {
    char num[LONG_STR_SIZE];
    size_t total = 1 + LONG_STR_SIZE + 2;
    for (int j = 0; j < argc; j++) {
        size_t len;
        argumentBytes(argv[j], num, sizeof(num), &len);
        total += 1 + LONG_STR_SIZE + 2 + len + 2;
    }
    dst = sdsMakeRoomFor(dst, total);

    char *start = dst + sdslen(dst), *p = start;
    p = putHeader(p, '*', argc);
    for (int j = 0; j < argc; j++) {
        size_t len;
        const char *bytes = argumentBytes(argv[j], num, sizeof(num), &len);
        p = putHeader(p, '$', (long long)len);
        memcpy(p, bytes, len);
        p += len;
        *p++ = '\r';
        *p++ = '\n';
    }
    sdsIncrLen(dst, p - start);
    return dst;
}

// The time argument as strtoll reads its text (base 10).
static long long timeArgument(robj *o) {
    robj *d = getDecodedObject(o);
    long long v = strtoll((char *)d->ptr, NULL, 10);
    decrRefCount(d);
    return v;
}

sds catAppendOnlyExpireAtCommand(sds buf, keldoCommand *cmd, robj *key, robj *seconds) {
    // Unsigned arithmetic: the handler refused times that overflow, and a
    // wrapped value here must not be undefined behaviour.
    unsigned long long when = (unsigned long long)timeArgument(seconds);
    if (cmd->proc == expireCommand || cmd->proc == expireatCommand) when *= 1000;
    if (cmd->proc == expireCommand || cmd->proc == pexpireCommand) when += (unsigned long long)mstime();

    robj *argv[3];
    argv[0] = shared.pexpireat;
    argv[1] = key;
    argv[2] = createStringObjectFromLongLong((long long)when);
    buf = catAppendOnlyGenericCommand(buf, 3, argv);
    decrRefCount(argv[2]);
    return buf;
}

// SET key value PX ms -> SET key value PXAT <now + ms>.
static sds catAppendOnlySetPxatCommand(sds buf, robj **argv) {
    unsigned long long when = (unsigned long long)timeArgument(argv[4]) + (unsigned long long)mstime();
    robj *newargv[5];
    newargv[0] = argv[0];
    newargv[1] = argv[1];
    newargv[2] = argv[2];
    newargv[3] = shared.pxat;
    newargv[4] = createStringObjectFromLongLong((long long)when);
    buf = catAppendOnlyGenericCommand(buf, 5, newargv);
    decrRefCount(newargv[4]);
    return buf;
}

static int isPxArgument(robj *o) {
    return sdsEncodedObject(o) && sdslen((sds)o->ptr) == 2 && !strcasecmp((char *)o->ptr, "px");
}

void feedAppendOnlyFile(keldoCommand *cmd, int dictid, robj **argv, int argc) {
    // With the AOF on the record goes straight into aof_buf; the rewrite
    // buffer, when a child runs, takes a copy of the same bytes.
    int direct = server.aof_state == AOF_ON;
    sds buf = direct ? server.aof_buf : sdsempty();
    size_t start = direct ? sdslen(buf) : 0;

    if (dictid != server.aof_selected_db) {
        char seldb[32];
        snprintf(seldb, sizeof(seldb), "%d", dictid);
        buf = sdscatprintf(buf, "*2\r\n$6\r\nSELECT\r\n$%lu\r\n%s\r\n", (unsigned long)strlen(seldb), seldb);
        server.aof_selected_db = dictid;
    }

    if (cmd->proc == expireCommand || cmd->proc == pexpireCommand || cmd->proc == expireatCommand) {
        buf = catAppendOnlyExpireAtCommand(buf, cmd, argv[1], argv[2]);
    } else if (cmd->proc == setCommand && argc > 4 && isPxArgument(argv[3])) {
        buf = catAppendOnlySetPxatCommand(buf, argv);
    } else {
        buf = catAppendOnlyGenericCommand(buf, argc, argv);
    }

    if (server.child_type == CHILD_TYPE_AOF)
        aofRewriteBufferAppend((unsigned char *)buf + start, sdslen(buf) - start);
    if (direct)
        server.aof_buf = buf;
    else
        sdsfree(buf);
}

// ---------------------------------------------------------------------------
// Writing.

ssize_t aofWrite(int fd, const char *buf, size_t len) {
    ssize_t totwritten = 0;
    while (len) {
        ssize_t nwritten = aofIO.write(fd, buf, len);
        if (nwritten < 0) {
            if (errno == EINTR) continue;
            return totwritten ? totwritten : -1;
        }
        len -= (size_t)nwritten;
        buf += nwritten;
        totwritten += nwritten;
    }
    return totwritten;
}

int aofFsyncInProgress(void) { return aofIO.pendingFsyncJobs() != 0; }

void aofBackgroundFsync(int fd) { aofIO.queueFsync(fd); }

void aofUpdateCurrentSize(void) {
    struct stat sb;
    monotime start = getMonotonicUs();
    if (fstat(server.aof_fd, &sb) == -1) {
        serverLog(LL_WARNING, "Unable to obtain the AOF file length. stat: %s", strerror(errno));
    } else {
        server.aof_current_size = sb.st_size;
    }
    latencyAddSampleIfNeeded("aof-fstat", (long long)(getMonotonicUs() - start) / 1000);
}

// Unix second of the last write error logged.
static time_t last_write_error_log = 0;

// Step 5 of a flush: the write came out short (nwritten < expected) or
// failed (-1). Keeps what was not written in aof_buf.
static void handleIncompleteWrite(ssize_t nwritten) {
    time_t now = server.unixtime;
    int can_log = 0;
    if ((now - last_write_error_log) > AOF_WRITE_LOG_ERROR_RATE) {
        can_log = 1;
        last_write_error_log = now;
    }

    if (nwritten == -1) {
        if (can_log) {
            serverLog(LL_WARNING, "Error writing to the AOF file: %s", strerror(errno));
            server.aof_last_write_errno = errno;
        }
    } else {
        if (can_log) {
            serverLog(LL_WARNING, "Short write while writing to the AOF file: (nwritten=%lld, expected=%lld)",
                      (long long)nwritten, (long long)sdslen(server.aof_buf));
        }
        // Remove the partial record, so that the file ends at a record
        // boundary and the next flush writes the whole buffer again.
        if (aofIO.ftruncate(server.aof_fd, server.aof_current_size) == -1) {
            if (can_log) {
                serverLog(LL_WARNING,
                          "Could not remove short write from the append-only file.  Keldo may refuse to load "
                          "the AOF the next time it starts.  ftruncate: %s",
                          strerror(errno));
            }
        } else {
            nwritten = -1;
        }
        server.aof_last_write_errno = ENOSPC;
    }

    if (server.aof_fsync == AOF_FSYNC_ALWAYS) {
        // The client was promised an fsynced write before its reply: there
        // is no way to keep that promise.
        serverLog(LL_WARNING,
                  "Can't recover from AOF write error when the AOF fsync policy is 'always'. Exiting...");
        exit(1);
    }

    server.aof_last_write_status = C_ERR;
    // The partial write could not be removed: the bytes are in the file,
    // so drop them from the buffer and count them.
    if (nwritten > 0) {
        server.aof_current_size += nwritten;
        sdsrange(server.aof_buf, nwritten, -1);
    }
}

// Writes the whole of aof_buf and fsyncs by policy (flushAppendOnlyFile
// without an open transaction). Inlined: the usual flush, once per loop
// pass, costs what it did before open transactions were kept.
__attribute__((always_inline)) static inline void flushWholeBuffer(int force) {
    ssize_t nwritten;
    int sync_in_progress = 0;
    monotime start;

    if (sdslen(server.aof_buf) == 0) {
        // Nothing to write, but bytes written earlier may still wait for
        // their once-a-second fsync.
        if (server.aof_fsync == AOF_FSYNC_EVERYSEC && server.aof_fsync_offset != server.aof_current_size &&
            server.unixtime > server.aof_last_fsync && !(sync_in_progress = aofFsyncInProgress())) {
            goto try_fsync;
        }
        return;
    }

    if (server.aof_fsync == AOF_FSYNC_EVERYSEC) sync_in_progress = aofFsyncInProgress();

    if (server.aof_fsync == AOF_FSYNC_EVERYSEC && !force) {
        // A write(2) while fsync(2) runs on the same file blocks: postpone
        // the write, for at most two seconds.
        if (sync_in_progress) {
            if (server.aof_flush_postponed_start == 0) {
                server.aof_flush_postponed_start = server.unixtime;
                return;
            } else if (server.unixtime - server.aof_flush_postponed_start < AOF_POSTPONE_MAX_SECONDS) {
                return;
            }
            server.aof_delayed_fsync++;
            serverLog(LL_NOTICE, "Asynchronous AOF fsync is taking too long (disk is busy?). Writing the AOF "
                                 "buffer without waiting for fsync to complete, this may slow down Keldo.");
        }
    }

    if (server.aof_flush_sleep && sdslen(server.aof_buf)) sleepMicroseconds(server.aof_flush_sleep);

    start = getMonotonicUs();
    nwritten = aofWrite(server.aof_fd, server.aof_buf, sdslen(server.aof_buf));
    {
        long long latency = (long long)(getMonotonicUs() - start) / 1000;
        if (sync_in_progress) {
            latencyAddSampleIfNeeded("aof-write-pending-fsync", latency);
        } else if (hasActiveChildProcess()) {
            latencyAddSampleIfNeeded("aof-write-active-child", latency);
        } else {
            latencyAddSampleIfNeeded("aof-write-alone", latency);
        }
        latencyAddSampleIfNeeded("aof-write", latency);
    }
    server.aof_flush_postponed_start = 0;

    if (nwritten != (ssize_t)sdslen(server.aof_buf)) {
        handleIncompleteWrite(nwritten);
        return;
    }

    if (server.aof_last_write_status == C_ERR) {
        serverLog(LL_WARNING, "AOF write error looks solved, Keldo can write again.");
        server.aof_last_write_status = C_OK;
    }
    server.aof_current_size += nwritten;

    if ((sdslen(server.aof_buf) + sdsavail(server.aof_buf)) < AOF_BUF_REUSE_LIMIT) {
        sdsclear(server.aof_buf);
    } else {
        sdsfree(server.aof_buf);
        server.aof_buf = sdsempty();
    }

try_fsync:
    if (server.aof_no_fsync_on_rewrite && hasActiveChildProcess()) return;

    if (server.aof_fsync == AOF_FSYNC_ALWAYS) {
        start = getMonotonicUs();
        if (aofIO.fsync(server.aof_fd) == -1) {
            serverLog(
                LL_WARNING,
                "Can't persist AOF for fsync error when the AOF fsync policy is 'always': %s. Exiting...",
                strerror(errno));
            exit(1);
        }
        latencyAddSampleIfNeeded("aof-fsync-always", (long long)(getMonotonicUs() - start) / 1000);
        server.aof_fsync_offset = server.aof_current_size;
        server.aof_last_fsync = server.unixtime;
    } else if (server.aof_fsync == AOF_FSYNC_EVERYSEC && server.unixtime > server.aof_last_fsync) {
        if (!sync_in_progress) {
            aofBackgroundFsync(server.aof_fd);
            server.aof_fsync_offset = server.aof_current_size;
        }
        server.aof_last_fsync = server.unixtime;
    }
}

size_t aofFlushableLength(void) {
    return server.propagate_in_transaction ? server.aof_open_multi_pos : sdslen(server.aof_buf);
}

// A transaction is open only while its command runs, except when a script
// past its time limit (or one called inside EXEC) serves other clients:
// their replies may acknowledge writes buffered before the transaction
// began, so those are written, and fsynced under "always", now. The
// transaction's own records stay in aof_buf until its EXEC. Writing them
// too would leave a MULTI without EXEC in the file for as long as the
// script runs: a kill -9 or SHUTDOWN NOSAVE then would depend on the
// loader dropping the open transaction (and a server with
// aof-load-truncated off would not start at all). Kept back, the file
// holds whole transactions only, whenever it stops.
__attribute__((noinline)) static void flushBeforeOpenTransaction(int force) {
    sds whole = server.aof_buf;
    size_t pos = server.aof_open_multi_pos;
    serverAssert(pos <= sdslen(whole));

    // The flush sees only the head; with none, it still does the fsync
    // that bytes written earlier may wait for.
    server.aof_buf = sdsnewlen(whole, pos);
    flushWholeBuffer(force);
    size_t unwritten = sdslen(server.aof_buf);
    sdsfree(server.aof_buf);

    // The head's unwritten bytes are its last ones (a short write keeps
    // the rest): drop what was written from the front.
    if (unwritten < pos) sdsrange(whole, (ssize_t)(pos - unwritten), -1);
    server.aof_buf = whole;
    server.aof_open_multi_pos = unwritten;
}

void flushAppendOnlyFile(int force) {
    // The file is the server's: a forked debugging session's records stay
    // in its buffer.
    if (inLdbChild()) return;
    if (server.propagate_in_transaction) {
        flushBeforeOpenTransaction(force);
        return;
    }
    flushWholeBuffer(force);
}

// ---------------------------------------------------------------------------
// Switching on and off.

int startAppendOnly(void) {
    char cwd[PATH_MAX];
    int newfd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, AOF_FILE_MODE);
    serverAssert(server.aof_state == AOF_OFF);
    if (newfd == -1) {
        const char *cwdp = getcwd(cwd, sizeof(cwd));
        serverLog(LL_WARNING,
                  "Keldo needs to enable the AOF but can't open the append only file %s (in server root dir "
                  "%s): %s",
                  server.aof_filename, cwdp ? cwdp : "unknown", strerror(errno));
        return C_ERR;
    }
    if (hasActiveChildProcess() && server.child_type != CHILD_TYPE_AOF) {
        server.aof_rewrite_scheduled = 1;
        serverLog(LL_WARNING, "AOF was enabled but there is already another background operation. An AOF "
                              "background was scheduled to start when possible.");
    } else {
        if (server.child_type == CHILD_TYPE_AOF) {
            serverLog(LL_WARNING, "AOF was enabled but there is already an AOF rewriting in background. "
                                  "Stopping background AOF and starting a rewrite now.");
            killAppendOnlyChild();
        }
        if (rewriteAppendOnlyFileBackground() == C_ERR) {
            close(newfd);
            serverLog(LL_WARNING, "Keldo needs to enable the AOF but can't trigger a background AOF rewrite "
                                  "operation. Check the above logs for more info about the error.");
            return C_ERR;
        }
    }
    server.aof_state = AOF_WAIT_REWRITE;
    server.aof_last_fsync = server.unixtime;
    server.aof_fd = newfd;

    if (server.aof_bio_fsync_status.load(std::memory_order_relaxed) == C_ERR) {
        serverLog(LL_WARNING, "AOF reopen, just ignore the AOF fsync error in bio job");
        server.aof_bio_fsync_status.store(C_OK, std::memory_order_relaxed);
    }
    if (server.aof_last_write_status == C_ERR) {
        serverLog(LL_WARNING, "AOF reopen, just ignore the last error.");
        server.aof_last_write_status = C_OK;
    }
    return C_OK;
}

void stopAppendOnly(void) {
    serverAssert(server.aof_state != AOF_OFF);
    flushAppendOnlyFile(1);
    if (aofIO.fsync(server.aof_fd) == -1) {
        serverLog(LL_WARNING, "Fail to fsync the AOF file: %s", strerror(errno));
    } else {
        server.aof_fsync_offset = server.aof_current_size;
        server.aof_last_fsync = server.unixtime;
    }
    close(server.aof_fd);

    server.aof_fd = -1;
    server.aof_selected_db = -1;
    server.aof_state = AOF_OFF;
    server.aof_rewrite_scheduled = 0;
    killAppendOnlyChild();
    sdsfree(server.aof_buf);
    server.aof_buf = sdsempty();
    server.aof_open_multi_pos = 0;
}
