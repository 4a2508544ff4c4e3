// Replication, replica side: receiving the master's snapshot after a full
// resynchronisation and replacing the dataset with it.
//
// The payload comes in one of two framings:
//
//   "$<size>\r\n"  then exactly <size> bytes of a KSF file (sent from disk)
//   "$EOF:<mark>\r\n"  then a KSF stream, then the same 40-byte <mark>
//
// A disk load stores the bytes in a temporary file and loads it once
// complete; a diskless load reads the KSF stream straight from the socket.
// Which of the two is decided once, when the transfer starts, and holds for
// the whole transfer.
//
// States: REPL_STATE_TRANSFER with the size unknown (-1) -> the size line
// read -> (disk) data appended to the temporary file until complete -> load
// -> REPL_STATE_CONNECTED; any failure -> cancelReplicationHandshake(1),
// which reconnects at once.
//
// The load replaces the dataset, so it never runs while events are served
// from inside a blocking operation (a script past its time limit, a load):
// that operation holds the dataset. The transfer is then received up to the
// point where the load would begin (the whole file for a disk load, the
// size line for a load from the socket), the link's read handler is
// removed, and the load starts from before-sleep once the operation ended.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/clocks/sleep.h"
#include "foundation/io/connection.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"
#include "persistence/loading.h"
#include "persistence/replication.h"
#include "persistence/rio.h"
#include "server/keyspace/db.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/process/bio.h"
#include "server/process/cron.h"
#include "server/process/ldbchild.h"
#include "server/process/startup.h"

// The size line is read synchronously, at most this long.
#define REPL_SIZE_LINE_MAX 1024
// Snapshot bytes read per readability event.
#define REPL_TRANSFER_CHUNK 16384
// The temporary file is synced every this many received bytes.
#define REPL_MAX_WRITTEN_BEFORE_FSYNC (1024 * 1024 * 8)
// Attempts at creating the temporary file, one second apart.
#define REPL_TMPFILE_ATTEMPTS 5

// What the current transfer reads, fixed for its whole length.
static int transfer_diskless = 0;          // loaded from the socket
static int usemark = 0;                    // end-marked framing
static char eofmark[CONFIG_RUN_ID_SIZE];   // the mark of the "$EOF:" line
static char lastbytes[CONFIG_RUN_ID_SIZE]; // the last bytes received
static time_t last_newline_to_master = 0;  // keep-alives, one per second
static int load_deferred = 0;              // ready to load, waiting to be allowed

int useDisklessLoad(void) {
    int enabled =
        server.repl_diskless_load == REPL_DISKLESS_LOAD_SWAPDB ||
        (server.repl_diskless_load == REPL_DISKLESS_LOAD_WHEN_DB_EMPTY && dbTotalServerKeyCount() == 0);
    if (enabled && !moduleAllDatatypesHandleErrors()) {
        serverLog(LL_WARNING,
                  "Skipping diskless-load because there are modules that don't handle read errors.");
        enabled = 0;
    }
    return enabled;
}

void replicationSendNewlineToMaster(void) {
    time_t now = time(NULL);
    if (now == last_newline_to_master) return;
    last_newline_to_master = now;
    if (server.repl_transfer_s) {
        if (connWrite(server.repl_transfer_s, "\n", 1) == -1) {
            // The next read finds the link broken.
        }
    }
}

void replicationEmptyDbCallback(void *arg) {
    (void)arg;
    if (server.repl_state == REPL_STATE_TRANSFER) replicationSendNewlineToMaster();
}

static dbBackup *disklessLoadMakeBackup(void) { return backupDb(); }

static void disklessLoadRestoreBackup(dbBackup *backup) { restoreDbBackup(backup); }

static void disklessLoadDiscardBackup(dbBackup *backup, int flag) {
    discardDbBackup(backup, flag, replicationEmptyDbCallback);
}

// Closes, unlinks (closing in the background) and forgets the temporary
// file of the transfer, if any.
static void dropTransferTempFile(void) {
    if (server.repl_transfer_fd == -1) return;
    close(server.repl_transfer_fd);
    backgroundUnlink(server.repl_transfer_tmpfile);
    zfree(server.repl_transfer_tmpfile);
    server.repl_transfer_tmpfile = NULL;
    server.repl_transfer_fd = -1;
}

void replicationAbortSyncTransfer(void) {
    serverAssert(server.repl_state == REPL_STATE_TRANSFER);
    undoConnectWithMaster();
    dropTransferTempFile();
    load_deferred = 0;
}

int replicationStartTransfer(connection *conn) {
    transfer_diskless = useDisklessLoad();
    load_deferred = 0;

    if (!transfer_diskless) {
        char tmpfile[256];
        int dfd = -1;
        for (int maxtries = REPL_TMPFILE_ATTEMPTS; maxtries > 0; maxtries--) {
            snprintf(tmpfile, sizeof(tmpfile), "temp-%d.%ld.ksf", (int)server.unixtime, (long int)getpid());
            dfd = open(tmpfile, O_CREAT | O_WRONLY | O_EXCL, 0644);
            if (dfd != -1) break;
            sleepMicroseconds(1000000);
        }
        if (dfd == -1) {
            serverLog(LL_WARNING, "Opening the temp file needed for MASTER <-> REPLICA synchronization: %s",
                      strerror(errno));
            return C_ERR;
        }
        server.repl_transfer_tmpfile = zstrdup(tmpfile);
        server.repl_transfer_fd = dfd;
    }

    if (connSetReadHandler(conn, readSyncBulkPayload) == C_ERR) {
        char conninfo[64];
        serverLog(LL_WARNING, "Can't create readable event for SYNC: %s (%s)", strerror(errno),
                  connGetInfo(conn, conninfo, sizeof(conninfo)));
        if (server.repl_transfer_fd != -1) {
            close(server.repl_transfer_fd);
            unlink(server.repl_transfer_tmpfile);
            zfree(server.repl_transfer_tmpfile);
            server.repl_transfer_tmpfile = NULL;
            server.repl_transfer_fd = -1;
        }
        return C_ERR;
    }

    server.repl_state = REPL_STATE_TRANSFER;
    server.repl_transfer_size = -1;
    server.repl_transfer_read = 0;
    server.repl_transfer_last_fsync_off = 0;
    server.repl_transfer_lastio = server.unixtime;
    return C_OK;
}

void restartAOFAfterSYNC(void) {
    // The file is the server's: a forked debugging session that stopped
    // replicating on its copy leaves it alone.
    if (inLdbChild()) return;
    for (int retry = 1;; retry++) {
        if (startAppendOnly() == C_OK) break;
        serverLog(LL_WARNING,
                  "Failed enabling the AOF after successful master synchronization! Trying it again "
                  "in one second.");
        sleepMicroseconds(1000000);
        if (retry == 10) {
            serverLog(LL_WARNING,
                      "FATAL: this replica instance finished the synchronization with its master, "
                      "but the AOF can't be turned on. Exiting now.");
            exit(1);
        }
    }
}

// The size of a "$<size>" line: a plain positive decimal count (no snapshot
// is empty). C_ERR for anything else ("$-5", "$0", "$12x", "$", an
// overflow).
static int parseTransferSize(const char *text, long long *size) {
    long long v;
    if (!string2ll(text, strlen(text), &v) || v <= 0) return C_ERR;
    *size = v;
    return C_OK;
}

// Reads the line that frames the payload. 1 when the payload may follow,
// 0 when nothing more can be done now, -1 on an error.
static int readTransferSizeLine(connection *conn) {
    char buf[REPL_SIZE_LINE_MAX];
    const char *mode = transfer_diskless ? "to parser" : "to disk";

    if (connSyncReadLine(conn, buf, sizeof(buf), (long long)server.repl_syncio_timeout * 1000) == -1) {
        serverLog(LL_WARNING, "I/O error reading bulk count from MASTER: %s", strerror(errno));
        return -1;
    }
    if (buf[0] == '-') {
        serverLog(LL_WARNING, "MASTER aborted replication with an error: %s", buf + 1);
        return -1;
    }
    if (buf[0] == '\0') {
        // A keep-alive while the master prepares the snapshot.
        server.repl_transfer_lastio = server.unixtime;
        return 0;
    }
    if (buf[0] != '$') {
        serverLog(LL_WARNING,
                  "Bad protocol from MASTER, the first byte is not '$' (we received '%s'), are you sure the "
                  "host and port are right?",
                  buf);
        return -1;
    }

    if (strncmp(buf + 1, "EOF:", 4) == 0 && strlen(buf + 5) >= CONFIG_RUN_ID_SIZE) {
        usemark = 1;
        memcpy(eofmark, buf + 5, CONFIG_RUN_ID_SIZE);
        memset(lastbytes, 0, CONFIG_RUN_ID_SIZE);
        server.repl_transfer_size = 0;
        serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: receiving streamed KSF from master with EOF %s", mode);
        return 1;
    }

    long long size;
    if (parseTransferSize(buf + 1, &size) == C_ERR) {
        serverLog(LL_WARNING, "Bad protocol from MASTER, the transfer size is not valid (we received '%s')",
                  buf);
        return -1;
    }
    usemark = 0;
    server.repl_transfer_size = size;
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: receiving %lld bytes from master %s", size, mode);
    return 1;
}

// Keeps the last 40 bytes received in lastbytes. 1 when they are the mark.
static int updateLastBytes(const char *buf, size_t nread) {
    if (nread >= CONFIG_RUN_ID_SIZE) {
        memcpy(lastbytes, buf + nread - CONFIG_RUN_ID_SIZE, CONFIG_RUN_ID_SIZE);
    } else {
        size_t rem = CONFIG_RUN_ID_SIZE - nread;
        memmove(lastbytes, lastbytes + nread, rem);
        memcpy(lastbytes + rem, buf, nread);
    }
    return memcmp(lastbytes, eofmark, CONFIG_RUN_ID_SIZE) == 0;
}

// Appends what the socket has to the temporary file. 1 when the whole
// payload is there, 0 when more must come, -1 on an error.
static int receivePayloadToDisk(connection *conn) {
    char buf[REPL_TRANSFER_CHUNK];
    size_t readlen = sizeof(buf);
    if (!usemark) {
        long long left = server.repl_transfer_size - server.repl_transfer_read;
        if (left == 0) return 1;
        if ((long long)readlen > left) readlen = (size_t)left;
    }

    int nread = connRead(conn, buf, readlen);
    if (nread <= 0) {
        if (connGetState(conn) == CONN_STATE_CONNECTED) return 0; // nothing yet
        serverLog(LL_WARNING, "I/O error trying to sync with MASTER: %s",
                  nread == -1 ? connGetLastError(conn) : "connection lost");
        return -1;
    }
    atomicAdd(&server.stat_net_input_bytes, nread);

    int eof_reached = 0;
    if (usemark) eof_reached = updateLastBytes(buf, (size_t)nread);

    server.repl_transfer_lastio = server.unixtime;
    ssize_t nwritten = write(server.repl_transfer_fd, buf, (size_t)nread);
    if (nwritten != nread) {
        serverLog(LL_WARNING,
                  "Write error or short write writing to the DB dump file needed for MASTER <-> REPLICA "
                  "synchronization: %s",
                  (nwritten == -1) ? strerror(errno) : "short write");
        return -1;
    }
    server.repl_transfer_read += nread;

    // The mark is not part of the snapshot.
    if (usemark && eof_reached) {
        if (ftruncate(server.repl_transfer_fd, (off_t)(server.repl_transfer_read - CONFIG_RUN_ID_SIZE)) ==
            -1) {
            serverLog(LL_WARNING, "Error truncating the KSF file received from the master for SYNC: %s",
                      strerror(errno));
            return -1;
        }
    }

    // Sync as we go, so that the final fsync is short.
    if (server.repl_transfer_read >= server.repl_transfer_last_fsync_off + REPL_MAX_WRITTEN_BEFORE_FSYNC) {
        fsync(server.repl_transfer_fd);
        server.repl_transfer_last_fsync_off = server.repl_transfer_read;
    }

    if (usemark) return eof_reached;
    return server.repl_transfer_read == server.repl_transfer_size;
}

// Loads the KSF stream straight from the socket. C_OK when the dataset was
// replaced (and, end-marked, the mark followed it).
static int loadPayloadFromSocket(connection *conn, ksfSaveInfo *rsi, dbBackup *backup, int empty_db_flags) {
    rio ksf;
    rioInitWithConn(&ksf, conn, usemark ? 0 : (size_t)server.repl_transfer_size);

    // The loader reads synchronously; the link may stay silent for as long
    // as the master may.
    connBlock(conn);
    connRecvTimeout(conn, (long long)server.repl_timeout * 1000);
    startLoading((size_t)server.repl_transfer_size, KSF_FLAGS_REPLICATION);

    if (ksfLoadRio(&ksf, KSF_FLAGS_REPLICATION, rsi) != C_OK) {
        stopLoading(0);
        serverLog(LL_WARNING, "Failed trying to load the MASTER synchronization DB from socket");
        cancelReplicationHandshake(1);
        rioFreeConn(&ksf, NULL);
        // Drop what was loaded half-way; swapdb brings the old data back.
        emptyDb(-1, empty_db_flags, replicationEmptyDbCallback);
        if (backup) disklessLoadRestoreBackup(backup);
        return C_ERR;
    }

    if (backup) disklessLoadDiscardBackup(backup, empty_db_flags);

    if (usemark) {
        char mark[CONFIG_RUN_ID_SIZE];
        if (!rioRead(&ksf, mark, CONFIG_RUN_ID_SIZE) || memcmp(mark, eofmark, CONFIG_RUN_ID_SIZE) != 0) {
            stopLoading(0);
            serverLog(LL_WARNING, "Replication stream EOF marker is broken");
            cancelReplicationHandshake(1);
            rioFreeConn(&ksf, NULL);
            return C_ERR;
        }
    }

    stopLoading(1);
    rioFreeConn(&ksf, NULL);
    connNonBlock(conn);
    connRecvTimeout(conn, 0);
    return C_OK;
}

// Loads the received file, and only once it loaded makes it `dbfilename`:
// a broken transfer never replaces the last good snapshot. C_OK when the
// dataset was replaced.
static int loadPayloadFromDisk(ksfSaveInfo *rsi) {
    if (server.child_type == CHILD_TYPE_KSF) {
        serverLog(
            LL_NOTICE,
            "Replica is about to load the KSF file received from the master, but there is a pending KSF "
            "child running. Killing process %ld and removing its temp file to avoid any race",
            (long)server.child_pid);
        killKSFChild();
    }

    if (fsync(server.repl_transfer_fd) == -1) {
        serverLog(LL_WARNING,
                  "Failed trying to sync the temp DB to disk in MASTER <-> REPLICA synchronization: %s",
                  strerror(errno));
        cancelReplicationHandshake(1);
        return C_ERR;
    }

    if (ksfLoad(server.repl_transfer_tmpfile, rsi, KSF_FLAGS_REPLICATION) != C_OK) {
        serverLog(LL_WARNING, "Failed trying to load the MASTER synchronization DB from disk");
        cancelReplicationHandshake(1); // removes the temporary file
        return C_ERR;
    }

    // The old file is closed in the background: its last unlink may be slow.
    int old_ksf_fd = open(server.ksf_filename, O_RDONLY | O_NONBLOCK);
    if (rename(server.repl_transfer_tmpfile, server.ksf_filename) == -1) {
        serverLog(LL_WARNING,
                  "Failed trying to rename the temp DB into %s in MASTER <-> REPLICA synchronization: %s",
                  server.ksf_filename, strerror(errno));
        cancelReplicationHandshake(1);
        if (old_ksf_fd != -1) close(old_ksf_fd);
        return C_ERR;
    }
    if (old_ksf_fd != -1) bioCreateCloseJob(old_ksf_fd);

    if (server.ksf_del_sync_files && allPersistenceDisabled()) {
        serverLog(LL_NOTICE,
                  "Removing the KSF file obtained from the master. This replica has persistence disabled");
        backgroundUnlink(server.ksf_filename);
    }

    zfree(server.repl_transfer_tmpfile);
    close(server.repl_transfer_fd);
    server.repl_transfer_fd = -1;
    server.repl_transfer_tmpfile = NULL;
    return C_OK;
}

// Replaces the dataset with the payload: the received file, or the rest of
// the socket. Ends in REPL_STATE_CONNECTED or, on a failure, in a new
// connection attempt.
static void loadTransferPayload(connection *conn) {
    ksfSaveInfo rsi = KSF_SAVE_INFO_INIT;
    int empty_db_flags = server.repl_slave_lazy_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS;
    dbBackup *backup = NULL;

    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Flushing old data");
    // No rewrite child may run while the dataset is replaced.
    if (server.aof_state != AOF_OFF) stopAppendOnly();

    if (transfer_diskless && server.repl_diskless_load == REPL_DISKLESS_LOAD_SWAPDB)
        backup = disklessLoadMakeBackup();
    emptyDb(-1, empty_db_flags, replicationEmptyDbCallback);

    // The loader serves events itself.
    connSetReadHandler(conn, NULL);
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Loading DB in memory");

    if (transfer_diskless) {
        if (loadPayloadFromSocket(conn, &rsi, backup, empty_db_flags) != C_OK) return;
    } else {
        if (loadPayloadFromDisk(&rsi) != C_OK) return;
    }

    replicationCreateMasterClient(server.repl_transfer_s, rsi.repl_stream_db);
    server.repl_transfer_s = NULL; // the master client owns the link now
    server.repl_state = REPL_STATE_CONNECTED;
    server.repl_down_since = 0;
    moduleFireServerEvent(KELDOMODULE_EVENT_MASTER_LINK_CHANGE, KELDOMODULE_SUBEVENT_MASTER_LINK_UP, NULL);

    // This replica now continues the master's history.
    memcpy(server.replid, server.master->replid, sizeof(server.replid));
    server.master_repl_offset = server.master->reploff;
    clearReplicationId2();
    if (server.repl_backlog == NULL) createReplicationBacklog();

    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Finished with success");
    if (server.supervised_mode == SUPERVISED_SYSTEMD) {
        keldoCommunicateSystemd("STATUS=MASTER <-> REPLICA sync: Finished with success. Ready to accept "
                                "connections in read-write mode.\n");
    }

    // A master feeding us from a socket puts us online at our first ACK.
    if (usemark) replicationSendAck();

    if (server.aof_enabled) restartAOFAfterSYNC();
}

void readSyncBulkPayload(connection *conn) {
    if (server.repl_transfer_size == -1) {
        int ret = readTransferSizeLine(conn);
        if (ret == -1) goto error;
        // A diskless load starts at once: the loader reads the rest itself.
        if (ret == 0 || !transfer_diskless) return;
    } else if (!transfer_diskless) {
        int ret = receivePayloadToDisk(conn);
        if (ret == -1) goto error;
        if (ret == 0) return;
    } else {
        // The loader owns the socket until it is done.
        return;
    }

    if (ProcessingEventsWhileBlocked) {
        // What follows the payload stays in the socket, unread, until the
        // load: the master client reads it.
        connSetReadHandler(conn, NULL);
        load_deferred = 1;
        serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Loading waits for the running script or load to end");
        return;
    }
    loadTransferPayload(conn);
    return;

error:
    cancelReplicationHandshake(1);
}

int replicationTransferLoadDeferred(void) { return load_deferred; }

void replicationLoadDeferredTransfer(void) {
    if (!load_deferred || ProcessingEventsWhileBlocked) return;
    load_deferred = 0;
    serverAssert(server.repl_state == REPL_STATE_TRANSFER && server.repl_transfer_s != NULL);
    loadTransferPayload(server.repl_transfer_s);
}
