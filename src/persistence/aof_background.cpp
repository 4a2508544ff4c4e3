// The background rewrite of the append-only file, parent side: the pipes to
// the child, the rewrite buffer streamed to it, the end of the rewrite (the
// residual diff appended, the new file renamed over the AOF and adopted),
// killing the child, and BGREWRITEAOF.
//
// Parent-child protocol:
//   data pipe (parent -> child, non-blocking): the records fed after the
//     fork, as they are fed;
//   ack pipe (child -> parent): "!" once the child has written the dataset;
//   ack pipe (parent -> child): "!" once the parent stopped sending.
// Records fed after the parent's "!" stay in the rewrite buffer and are
// appended by the parent when the child has exited.
//
// States: idle (aof_rewrite_time_start -1, pipes closed, buffer empty) ->
// fork -> sending -> child's "!" -> stopped -> child exit -> done handler ->
// idle. Kill and fork failure go back to idle directly.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/io/anet.h"
#include "foundation/clocks/ustime.h"
#include "foundation/util.h"
#include "persistence/aof.h"
#include "persistence/aof_int.h"
#include "persistence/childinfo.h"
#include "persistence/replication.h"
#include "server/net/reply.h"
#include "server/process/bio.h"
#include "server/process/cron.h"
#include "server/process/ldbchild.h"
#include "server/process/latency.h"
#include "server/process/proctitle.h"

// ---------------------------------------------------------------------------
// The rewrite buffer.

void aofRewriteBufferReset(void) {
    if (server.aof_rewrite_buf_blocks) listRelease(server.aof_rewrite_buf_blocks);
    server.aof_rewrite_buf_blocks = listCreate();
    server.aof_rewrite_buf_blocks->free = zfree;
}

unsigned long aofRewriteBufferSize(void) {
    listIter li;
    listNode *ln;
    unsigned long size = 0;
    if (server.aof_rewrite_buf_blocks == NULL) return 0; // before the server is set up
    listRewind(server.aof_rewrite_buf_blocks, &li);
    while ((ln = listNext(&li))) size += ((aofrwblock *)listNodeValue(ln))->used;
    return size;
}

// Sends the buffered diff to the child while the data pipe takes it.
static void aofChildWriteDiffData(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)fd;
    (void)privdata;
    (void)mask;
    while (1) {
        listNode *ln = listFirst(server.aof_rewrite_buf_blocks);
        aofrwblock *block = ln ? (aofrwblock *)listNodeValue(ln) : NULL;
        if (server.aof_stop_sending_diff || !block) {
            aeDeleteFileEvent(server.el, server.aof_pipe_write_data_to_child, AE_WRITABLE);
            return;
        }
        if (block->used > 0) {
            ssize_t nwritten = write(server.aof_pipe_write_data_to_child, block->buf, block->used);
            if (nwritten <= 0) return;
            memmove(block->buf, block->buf + nwritten, block->used - (unsigned long)nwritten);
            block->used -= (unsigned long)nwritten;
            block->free += (unsigned long)nwritten;
        }
        if (block->used == 0) listDelNode(server.aof_rewrite_buf_blocks, ln);
    }
}

void aofRewriteBufferAppend(const unsigned char *s, unsigned long len) {
    listNode *ln = listLast(server.aof_rewrite_buf_blocks);
    aofrwblock *block = ln ? (aofrwblock *)listNodeValue(ln) : NULL;

    while (len) {
        if (block) {
            unsigned long thislen = block->free < len ? block->free : len;
            if (thislen) {
                memcpy(block->buf + block->used, s, thislen);
                block->used += thislen;
                block->free -= thislen;
                s += thislen;
                len -= thislen;
            }
        }
        if (len) {
            block = (aofrwblock *)zmalloc(sizeof(*block));
            block->free = AOF_RW_BUF_BLOCK_SIZE;
            block->used = 0;
            listAddNodeTail(server.aof_rewrite_buf_blocks, block);

            // Every ten blocks (100 MB) a note, every hundred a warning.
            unsigned long numblocks = listLength(server.aof_rewrite_buf_blocks);
            if (((numblocks + 1) % 10) == 0) {
                int level = ((numblocks + 1) % 100) == 0 ? LL_WARNING : LL_NOTICE;
                serverLog(level, "Background AOF buffer size: %lu MB",
                          aofRewriteBufferSize() / (1024 * 1024));
            }
        }
    }

    if (!server.aof_stop_sending_diff &&
        aeGetFileEvents(server.el, server.aof_pipe_write_data_to_child) == 0) {
        aeCreateFileEvent(server.el, server.aof_pipe_write_data_to_child, AE_WRITABLE, aofChildWriteDiffData,
                          NULL);
    }
}

ssize_t aofRewriteBufferWrite(int fd) {
    listIter li;
    listNode *ln;
    ssize_t count = 0;

    listRewind(server.aof_rewrite_buf_blocks, &li);
    while ((ln = listNext(&li))) {
        aofrwblock *block = (aofrwblock *)listNodeValue(ln);
        if (block->used) {
            ssize_t nwritten = write(fd, block->buf, block->used);
            if (nwritten != (ssize_t)block->used) {
                if (nwritten == 0) errno = EIO;
                return -1;
            }
            count += nwritten;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Pipes.

// The child asks to stop receiving the diff: acknowledge once.
static void aofChildPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)privdata;
    (void)mask;
    char byte;
    if (read(fd, &byte, 1) == 1 && byte == '!') {
        serverLog(LL_NOTICE, "AOF rewrite child asks to stop sending diffs.");
        server.aof_stop_sending_diff = 1;
        if (write(server.aof_pipe_write_ack_to_child, "!", 1) != 1) {
            // Not retried: the child's wait for it times out and the rewrite
            // fails, which is the safe outcome.
            serverLog(LL_WARNING, "Can't send ACK to AOF child: %s", strerror(errno));
        }
    }
    aeDeleteFileEvent(server.el, server.aof_pipe_read_ack_from_child, AE_READABLE);
}

int aofCreatePipes(void) {
    int fds[6] = {-1, -1, -1, -1, -1, -1};

    if (pipe(fds) == -1) goto error;     // data, parent -> child
    if (pipe(fds + 2) == -1) goto error; // ack, child -> parent
    if (pipe(fds + 4) == -1) goto error; // ack, parent -> child
    if (anetNonBlock(NULL, fds[0]) != ANET_OK) goto error;
    if (anetNonBlock(NULL, fds[1]) != ANET_OK) goto error;
    if (aeCreateFileEvent(server.el, fds[2], AE_READABLE, aofChildPipeReadable, NULL) == AE_ERR) goto error;

    server.aof_pipe_write_data_to_child = fds[1];
    server.aof_pipe_read_data_from_parent = fds[0];
    server.aof_pipe_write_ack_to_parent = fds[3];
    server.aof_pipe_read_ack_from_child = fds[2];
    server.aof_pipe_write_ack_to_child = fds[5];
    server.aof_pipe_read_ack_from_parent = fds[4];
    server.aof_stop_sending_diff = 0;
    return C_OK;

error:
    serverLog(LL_WARNING, "Error opening /setting AOF rewrite IPC pipes: %s", strerror(errno));
    for (int j = 0; j < 6; j++)
        if (fds[j] != -1) close(fds[j]);
    return C_ERR;
}

static void closePipe(int *fd) {
    if (*fd != -1) close(*fd);
    *fd = -1;
}

void aofClosePipes(void) {
    aeDeleteFileEvent(server.el, server.aof_pipe_read_ack_from_child, AE_READABLE);
    aeDeleteFileEvent(server.el, server.aof_pipe_write_data_to_child, AE_WRITABLE);
    closePipe(&server.aof_pipe_write_data_to_child);
    closePipe(&server.aof_pipe_read_data_from_parent);
    closePipe(&server.aof_pipe_write_ack_to_parent);
    closePipe(&server.aof_pipe_read_ack_from_child);
    closePipe(&server.aof_pipe_write_ack_to_child);
    closePipe(&server.aof_pipe_read_ack_from_parent);
}

// ---------------------------------------------------------------------------
// Temporary files.

void aofTempName(char *buf, size_t size, long pid) { snprintf(buf, size, "temp-rewriteaof-%ld.aof", pid); }

void aofTempBgName(char *buf, size_t size, long pid) {
    snprintf(buf, size, "temp-rewriteaof-bg-%ld.aof", pid);
}

int backgroundUnlink(const char *path) {
    // The temporary files of the server's children and transfers are the
    // server's to remove, not a forked debugging session's.
    if (inLdbChild()) return 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd == -1) return unlink(path);

    if (unlink(path) == -1) {
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return -1;
    }
    // The last reference goes away in the close job: freeing the file's
    // blocks happens there, not on the main thread.
    bioCreateCloseJob(fd);
    return 0;
}

void aofRemoveTempFile(pid_t childpid) {
    char tmpfile[AOF_TEMP_NAME_LEN];
    aofTempBgName(tmpfile, sizeof(tmpfile), (long)childpid);
    backgroundUnlink(tmpfile);
    aofTempName(tmpfile, sizeof(tmpfile), (long)childpid);
    backgroundUnlink(tmpfile);
}

// ---------------------------------------------------------------------------
// Starting, ending, killing.

int rewriteAppendOnlyFileBackground(void) {
    if (hasActiveChildProcess()) return C_ERR;
    if (aofCreatePipes() != C_OK) return C_ERR;

    pid_t childpid = keldoFork(CHILD_TYPE_AOF);
    if (childpid == 0) {
        char tmpfile[AOF_TEMP_NAME_LEN];
        keldoSetProcTitle("keldo-aof-rewrite");
        // aof_rewrite_cpulist: CPU affinity is not applied on this platform.
        aofTempBgName(tmpfile, sizeof(tmpfile), (long)getpid());
        if (rewriteAppendOnlyFile(tmpfile) == C_OK) {
            sendChildCowInfo(CHILD_INFO_TYPE_AOF_COW_SIZE, "AOF rewrite");
            exitFromChild(0);
        }
        exitFromChild(1);
    }

    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't rewrite append only file in background: fork: %s", strerror(errno));
        aofClosePipes();
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Background append only file rewriting started by pid %ld", (long)childpid);
    server.aof_rewrite_scheduled = 0;
    server.aof_rewrite_time_start = time(NULL);
    // The first record fed after the fork carries a SELECT, so the diff the
    // child appends starts in the right database.
    server.aof_selected_db = -1;
    replicationScriptCacheFlush();
    return C_OK;
}

// Step 1 of the done handler: the child succeeded; append the residual diff
// and swap the new file in. Any failure leaves the old AOF untouched.
static void adoptRewrittenFile(void) {
    char tmpfile[AOF_TEMP_NAME_LEN];
    long long now = ustime();

    serverLog(LL_NOTICE, "Background AOF rewrite terminated with success");

    aofTempBgName(tmpfile, sizeof(tmpfile), (long)server.child_pid);
    int newfd = open(tmpfile, O_WRONLY | O_APPEND);
    if (newfd == -1) {
        serverLog(LL_WARNING, "Unable to open the temporary AOF produced by the child: %s", strerror(errno));
        return;
    }

    long long start = ustime();
    if (aofRewriteBufferWrite(newfd) == -1) {
        serverLog(LL_WARNING, "Error trying to flush the parent diff to the rewritten AOF: %s",
                  strerror(errno));
        close(newfd);
        return;
    }
    latencyAddSampleIfNeeded("aof-rewrite-diff-write", (ustime() - start) / 1000);

    if (server.aof_fsync == AOF_FSYNC_EVERYSEC) {
        aofBackgroundFsync(newfd);
    } else if (server.aof_fsync == AOF_FSYNC_ALWAYS) {
        start = ustime();
        if (aofIO.fsync(newfd) == -1) {
            serverLog(LL_WARNING, "Error trying to fsync the parent diff to the rewritten AOF: %s",
                      strerror(errno));
            close(newfd);
            return;
        }
        latencyAddSampleIfNeeded("aof-rewrite-done-fsync", (ustime() - start) / 1000);
    }

    serverLog(LL_NOTICE, "Residual parent diff successfully flushed to the rewritten AOF (%.2f MB)",
              (double)aofRewriteBufferSize() / (1024 * 1024));

    // With the AOF closed, an open descriptor keeps the old file alive past
    // the rename, so that its blocks are freed by the close job, not here.
    int oldfd;
    if (server.aof_fd == -1) {
        oldfd = open(server.aof_filename, O_RDONLY | O_NONBLOCK);
    } else {
        oldfd = -1; // the old file stays open as aof_fd until the swap
    }

    start = ustime();
    if (rename(tmpfile, server.aof_filename) == -1) {
        serverLog(LL_WARNING, "Error trying to rename the temporary AOF file %s into %s: %s", tmpfile,
                  server.aof_filename, strerror(errno));
        close(newfd);
        if (oldfd != -1) close(oldfd);
        return;
    }
    latencyAddSampleIfNeeded("aof-rename", (ustime() - start) / 1000);
    // The swap itself must survive a crash.
    if (fsyncFileDir(server.aof_filename) == -1)
        serverLog(LL_WARNING, "Failed to fsync the directory of the AOF %s: %s", server.aof_filename,
                  strerror(errno));

    if (server.aof_fd == -1) {
        // BGREWRITEAOF with the AOF off: the file replaces the old one and
        // nothing is adopted.
        close(newfd);
    } else {
        oldfd = server.aof_fd;
        server.aof_fd = newfd;
        server.aof_selected_db = -1;
        aofUpdateCurrentSize();
        server.aof_rewrite_base_size = server.aof_current_size;
        server.aof_fsync_offset = server.aof_current_size;
        server.aof_last_fsync = server.unixtime;
        // Its records reached the new file through the rewrite buffer.
        sdsfree(server.aof_buf);
        server.aof_buf = sdsempty();
        server.aof_open_multi_pos = 0;
    }

    server.aof_lastbgrewrite_status = C_OK;
    serverLog(LL_NOTICE, "Background AOF rewrite finished successfully");
    if (server.aof_state == AOF_WAIT_REWRITE) server.aof_state = AOF_ON;
    if (oldfd != -1) bioCreateCloseJob(oldfd);
    serverLog(LL_VERBOSE, "Background AOF rewrite signal handler took %lldus", ustime() - now);
}

void backgroundRewriteDoneHandler(int exitcode, int bysignal) {
    if (!bysignal && exitcode == 0) {
        adoptRewrittenFile();
    } else if (!bysignal && exitcode != 0) {
        server.aof_lastbgrewrite_status = C_ERR;
        serverLog(LL_WARNING, "Background AOF rewrite terminated with error");
    } else {
        // SIGUSR1 is how this process stops a child it no longer needs.
        if (bysignal != SIGUSR1) server.aof_lastbgrewrite_status = C_ERR;
        serverLog(LL_WARNING, "Background AOF rewrite terminated by signal %d", bysignal);
    }

    aofClosePipes();
    aofRewriteBufferReset();
    aofRemoveTempFile(server.child_pid);
    server.aof_rewrite_time_last = time(NULL) - server.aof_rewrite_time_start;
    server.aof_rewrite_time_start = -1;
    // Switched on and still waiting for a first rewrite: try again.
    if (server.aof_state == AOF_WAIT_REWRITE) server.aof_rewrite_scheduled = 1;
}

void killAppendOnlyChild(void) {
    if (server.child_type != CHILD_TYPE_AOF) return;
    pid_t pid = server.child_pid;
    serverLog(LL_NOTICE, "Killing running AOF rewrite child: %ld", (long)pid);
    if (kill(pid, SIGUSR1) != -1) {
        int statloc;
        pid_t reaped;
        do { reaped = waitpid(-1, &statloc, 0); } while (reaped != pid && (reaped != -1 || errno == EINTR));
    }
    aofRewriteBufferReset();
    aofRemoveTempFile(pid);
    resetChildState();
    server.aof_rewrite_time_start = -1;
    aofClosePipes();
}

void bgrewriteaofCommand(client *c) {
    if (server.child_type == CHILD_TYPE_AOF) {
        addReplyError(c, "Background append only file rewriting already in progress");
    } else if (hasActiveChildProcess()) {
        server.aof_rewrite_scheduled = 1;
        addReplyStatus(c, "Background append only file rewriting scheduled");
    } else if (rewriteAppendOnlyFileBackground() == C_OK) {
        addReplyStatus(c, "Background append only file rewriting started");
    } else {
        addReplyError(c, "Can't execute an AOF background rewriting. Please check the server logs for more "
                         "information.");
    }
}
