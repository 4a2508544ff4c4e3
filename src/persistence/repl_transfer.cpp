// Replication, master side: getting the snapshot of a full
// resynchronisation to the replicas.
//
// Disk target: the snapshot child writes `dbfilename`; when it ends, every
// waiting replica gets "$<size>\r\n" and the file from the event loop
// (sendBulkToSlave), re-seeking to what it was sent so far before each read.
//
// Socket target (diskless): the child writes the end-marked KSF stream into
// a pipe; the parent reads it in chunks and writes each chunk to every
// replica of the transfer. While any replica still has part of a chunk to
// write the pipe is not read, so all replicas get the same bytes in the
// same order and the chunk buffer is never overwritten early; the slowest
// replica sets the pace and the child blocks on the full pipe.
//
// Invariants of a socket transfer (between the fork and the done handler):
//  1. ksf_pipe_numconns_writing == the number of entries of ksf_pipe_conns
//     whose connection has ksfPipeWriteHandler installed.
//  2. The pipe's read event is registered iff ksf_pipe_numconns_writing is
//     0 and the pipe has not reached its end.
//  3. ksf_child_exit_pipe stays open until the pipe reached its end, so the
//     child cannot exit (and be reaped) before everything was read.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/io/anet.h"
#include "foundation/io/connection.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "persistence/childinfo.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "persistence/rio.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/process/cron.h"
#include "server/process/proctitle.h"

// Pipe and file chunks.
#define KSF_PIPE_CHUNK (1024 * 16)

int ksfChildTargetsSockets(void) {
    return server.child_type == CHILD_TYPE_KSF && server.ksf_child_type == KSF_CHILD_TYPE_SOCKET;
}

// ---------------------------------------------------------------------------
// The socket (diskless) transfer.

// Releases what the parent holds of a socket transfer: the pipes, the
// replica table and the chunk buffer.
static void releasePipeTransfer(int close_read_end) {
    if (server.ksf_child_exit_pipe != -1) close(server.ksf_child_exit_pipe);
    server.ksf_child_exit_pipe = -1;
    if (close_read_end && server.ksf_pipe_read != -1) {
        aeDeleteFileEvent(server.el, server.ksf_pipe_read, AE_READABLE);
        close(server.ksf_pipe_read);
        server.ksf_pipe_read = -1;
    }
    zfree(server.ksf_pipe_conns);
    server.ksf_pipe_conns = NULL;
    server.ksf_pipe_numconns = 0;
    server.ksf_pipe_numconns_writing = 0;
    zfree(server.ksf_pipe_buff);
    server.ksf_pipe_buff = NULL;
    server.ksf_pipe_bufflen = 0;
}

void ksfPipeTransferEnded(void) { releasePipeTransfer(1); }

static void ksfPipeReadHandler(struct aeEventLoop *eventLoop, int fd, void *clientData, int mask);

int ksfSaveToSlavesSockets(ksfSaveInfo *rsi) {
    int pipefds[2], exit_pipefds[2];
    pid_t childpid;

    if (hasActiveChildProcess()) return C_ERR;
    // The previous transfer has not been drained yet.
    if (server.ksf_pipe_conns) return C_ERR;

    if (pipe(pipefds) == -1) return C_ERR;
    server.ksf_pipe_read = pipefds[0];
    if (anetNonBlock(NULL, server.ksf_pipe_read) == ANET_ERR) {
        close(pipefds[0]);
        close(pipefds[1]);
        server.ksf_pipe_read = -1;
        return C_ERR;
    }
    if (pipe(exit_pipefds) == -1) {
        close(pipefds[0]);
        close(pipefds[1]);
        server.ksf_pipe_read = -1;
        return C_ERR;
    }
    server.ksf_child_exit_pipe = exit_pipefds[1];

    server.ksf_pipe_conns = (connection **)zmalloc(sizeof(connection *) * (listLength(server.slaves) + 1));
    server.ksf_pipe_numconns = 0;
    server.ksf_pipe_numconns_writing = 0;
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_START) {
            server.ksf_pipe_conns[server.ksf_pipe_numconns++] = slave->conn;
            replicationSetupSlaveForFullResync(slave, getPsyncInitialOffset());
        }
    }

    if ((childpid = keldoFork(CHILD_TYPE_KSF)) == 0) {
        int retval, dummy;
        rio r;
        rioInitWithFd(&r, pipefds[1]);
        // A dead parent must turn into a write error here.
        close(server.ksf_pipe_read);
        keldoSetProcTitle("keldo-ksf-to-slaves");
        retval = ksfSaveRioWithEOFMark(&r, NULL, rsi);
        if (retval == C_OK && rioFlush(&r) == 0) retval = C_ERR;
        if (retval == C_OK) sendChildCowInfo(CHILD_INFO_TYPE_KSF_COW_SIZE, "KSF");
        rioFreeFd(&r);
        close(pipefds[1]);
        close(server.ksf_child_exit_pipe);
        // Wait until the parent read everything: it closes its end then.
        ssize_t dummy_read = read(exit_pipefds[0], &dummy, 1);
        (void)dummy_read;
        close(exit_pipefds[0]);
        exitFromChild((retval == C_OK) ? 0 : 1);
    }

    close(exit_pipefds[0]);
    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't save in background: fork: %s", strerror(errno));
        // The replicas wait for the next attempt.
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *slave = (client *)ln->value;
            if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_END)
                slave->replstate = SLAVE_STATE_WAIT_BGSAVE_START;
        }
        close(pipefds[1]);
        releasePipeTransfer(1);
        return C_ERR;
    }

    serverLog(LL_NOTICE, "Background KSF transfer started by pid %ld", (long)childpid);
    server.ksf_save_time_start = time(NULL);
    server.ksf_child_type = KSF_CHILD_TYPE_SOCKET;
    close(pipefds[1]);
    if (aeCreateFileEvent(server.el, server.ksf_pipe_read, AE_READABLE, ksfPipeReadHandler, NULL) == AE_ERR)
        serverPanic("Unrecoverable error creating server.ksf_pipe_read file event.");
    return C_OK;
}

void ksfPipeWriteHandlerConnRemoved(connection *conn) {
    if (!connHasWriteHandler(conn)) return;
    connSetWriteHandler(conn, NULL);
    client *slave = (client *)connGetPrivateData(conn);
    slave->repl_last_partial_write = 0;
    server.ksf_pipe_numconns_writing--;
    // Everybody caught up with the chunk: read the next one.
    if (server.ksf_pipe_numconns_writing == 0) {
        if (aeCreateFileEvent(server.el, server.ksf_pipe_read, AE_READABLE, ksfPipeReadHandler, NULL) ==
            AE_ERR)
            serverPanic("Unrecoverable error creating server.ksf_pipe_read file event.");
    }
}

void ksfPipeForgetConn(connection *conn) {
    if (server.ksf_pipe_conns == NULL) return;
    for (int i = 0; i < server.ksf_pipe_numconns; i++) {
        if (server.ksf_pipe_conns[i] == conn) {
            ksfPipeWriteHandlerConnRemoved(conn);
            server.ksf_pipe_conns[i] = NULL;
            break;
        }
    }
}

static void ksfPipeWriteHandler(connection *conn) {
    serverAssert(server.ksf_pipe_bufflen > 0);
    client *slave = (client *)connGetPrivateData(conn);
    int nwritten = connWrite(conn, server.ksf_pipe_buff + slave->repldboff,
                             (size_t)(server.ksf_pipe_bufflen - slave->repldboff));
    if (nwritten == -1) {
        if (connGetState(conn) != CONN_STATE_CONNECTED) {
            serverLog(LL_WARNING, "Write error sending DB to replica: %s", connGetLastError(conn));
            freeClient(slave);
        }
        return;
    }
    slave->repldboff += nwritten;
    atomicAdd(&server.stat_net_output_bytes, nwritten);
    if (slave->repldboff < server.ksf_pipe_bufflen) {
        slave->repl_last_partial_write = server.unixtime;
        return;
    }
    ksfPipeWriteHandlerConnRemoved(conn);
}

// Drops every replica still in the transfer.
static void dropPipeReplicas(void) {
    for (int i = 0; i < server.ksf_pipe_numconns; i++) {
        connection *conn = server.ksf_pipe_conns[i];
        if (!conn) continue;
        client *slave = (client *)connGetPrivateData(conn);
        server.ksf_pipe_conns[i] = NULL;
        freeClient(slave);
    }
}

static void ksfPipeReadHandler(struct aeEventLoop *eventLoop, int fd, void *clientData, int mask) {
    (void)eventLoop;
    (void)fd;
    (void)clientData;
    (void)mask;
    serverAssert(server.ksf_pipe_numconns_writing == 0);

    if (!server.ksf_pipe_buff) server.ksf_pipe_buff = (char *)zmalloc(KSF_PIPE_CHUNK);

    while (1) {
        ssize_t n = read(server.ksf_pipe_read, server.ksf_pipe_buff, KSF_PIPE_CHUNK);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            serverLog(LL_WARNING, "Diskless ksf transfer, read error sending DB to replicas: %s",
                      strerror(errno));
            dropPipeReplicas();
            if (server.child_type == CHILD_TYPE_KSF) killKSFChild();
            return;
        }
        server.ksf_pipe_bufflen = (int)n;

        if (n == 0) {
            int stillUp = 0;
            aeDeleteFileEvent(server.el, server.ksf_pipe_read, AE_READABLE);
            for (int i = 0; i < server.ksf_pipe_numconns; i++)
                if (server.ksf_pipe_conns[i]) stillUp++;
            serverLog(LL_WARNING, "Diskless ksf transfer, done reading from pipe, %d replicas still up.",
                      stillUp);
            // The child may exit now.
            close(server.ksf_child_exit_pipe);
            server.ksf_child_exit_pipe = -1;
            return;
        }

        int stillAlive = 0;
        for (int i = 0; i < server.ksf_pipe_numconns; i++) {
            connection *conn = server.ksf_pipe_conns[i];
            if (!conn) continue;
            client *slave = (client *)connGetPrivateData(conn);
            int nwritten = connWrite(conn, server.ksf_pipe_buff, (size_t)n);
            if (nwritten == -1) {
                if (connGetState(conn) != CONN_STATE_CONNECTED) {
                    serverLog(LL_WARNING, "Diskless ksf transfer, write error sending DB to replica: %s",
                              connGetLastError(conn));
                    server.ksf_pipe_conns[i] = NULL;
                    freeClient(slave);
                    continue;
                }
                nwritten = 0; // the socket is full: the rest goes later
            } else {
                atomicAdd(&server.stat_net_output_bytes, nwritten);
            }
            slave->repldboff = nwritten;
            if (nwritten < n) {
                slave->repl_last_partial_write = server.unixtime;
                server.ksf_pipe_numconns_writing++;
                connSetWriteHandler(conn, ksfPipeWriteHandler);
            }
            stillAlive++;
        }

        if (stillAlive == 0) {
            serverLog(LL_WARNING, "Diskless ksf transfer, last replica dropped, killing fork child.");
            if (server.child_type == CHILD_TYPE_KSF) killKSFChild();
            aeDeleteFileEvent(server.el, server.ksf_pipe_read, AE_READABLE);
            return;
        }
        // Wait for the slow ones before reading on.
        if (server.ksf_pipe_numconns_writing > 0) {
            aeDeleteFileEvent(server.el, server.ksf_pipe_read, AE_READABLE);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The disk transfer.

static void sendBulkToSlave(connection *conn) {
    client *slave = (client *)connGetPrivateData(conn);
    char buf[KSF_PIPE_CHUNK];

    if (slave->replpreamble) {
        int nwritten = connWrite(conn, slave->replpreamble, sdslen(slave->replpreamble));
        if (nwritten == -1) {
            serverLog(LL_VERBOSE, "Write error sending KSF preamble to replica: %s", connGetLastError(conn));
            freeClient(slave);
            return;
        }
        atomicAdd(&server.stat_net_output_bytes, nwritten);
        sdsrange(slave->replpreamble, nwritten, -1);
        if (sdslen(slave->replpreamble) != 0) return;
        sdsfree(slave->replpreamble);
        slave->replpreamble = NULL;
    }

    lseek(slave->repldbfd, slave->repldboff, SEEK_SET);
    ssize_t buflen = read(slave->repldbfd, buf, sizeof(buf));
    if (buflen <= 0) {
        serverLog(LL_WARNING, "Read error sending DB to replica: %s",
                  (buflen == 0) ? "premature EOF" : strerror(errno));
        freeClient(slave);
        return;
    }
    int nwritten = connWrite(conn, buf, (size_t)buflen);
    if (nwritten == -1) {
        if (connGetState(conn) != CONN_STATE_CONNECTED) {
            serverLog(LL_WARNING, "Write error sending DB to replica: %s", connGetLastError(conn));
            freeClient(slave);
        }
        return;
    }
    slave->repldboff += nwritten;
    atomicAdd(&server.stat_net_output_bytes, nwritten);
    if (slave->repldboff == slave->repldbsize) {
        close(slave->repldbfd);
        slave->repldbfd = -1;
        connSetWriteHandler(slave->conn, NULL);
        replicaPutOnline(slave);
    }
}

void updateSlavesWaitingBgsave(int bgsaveerr, int type) {
    if (server.slaves == NULL) return; // no replica list yet (a child forked by a unit test)
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        if (slave->replstate != SLAVE_STATE_WAIT_BGSAVE_END) continue;

        if (bgsaveerr != C_OK) {
            freeClientAsync(slave);
            serverLog(LL_WARNING, "SYNC failed. BGSAVE child returned an error");
            continue;
        }

        if (type == KSF_CHILD_TYPE_SOCKET) {
            serverLog(
                LL_NOTICE,
                "Streamed KSF transfer with replica %s succeeded (socket). Waiting for REPLCONF ACK from "
                "slave to enable streaming",
                replicationGetSlaveName(slave));
            // Until its first ACK its output buffer keeps the stream.
            slave->replstate = SLAVE_STATE_ONLINE;
            slave->repl_put_online_on_ack = 1;
            slave->repl_ack_time = server.unixtime;
            continue;
        }

        struct stat buf;
        if ((slave->repldbfd = open(server.ksf_filename, O_RDONLY)) == -1 ||
            fstat(slave->repldbfd, &buf) == -1) {
            int saved_errno = errno;
            if (slave->repldbfd != -1) close(slave->repldbfd);
            slave->repldbfd = -1;
            freeClientAsync(slave);
            serverLog(LL_WARNING, "SYNC failed. Can't open/stat DB after BGSAVE: %s", strerror(saved_errno));
            continue;
        }
        slave->repldboff = 0;
        slave->repldbsize = buf.st_size;
        slave->replstate = SLAVE_STATE_SEND_BULK;
        slave->replpreamble = sdscatprintf(sdsempty(), "$%lld\r\n", (long long)slave->repldbsize);
        connSetWriteHandler(slave->conn, NULL);
        if (connSetWriteHandler(slave->conn, sendBulkToSlave) == C_ERR) {
            freeClientAsync(slave);
            continue;
        }
    }
}
