#pragma once
// Snapshot files: the entry points the server core calls.

#include <cstdint>
#include <sys/types.h>

#include "persistence/rio.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// Replication information stored in a snapshot.
typedef struct ksfSaveInfo {
    int32_t repl_stream_db; // -1 none
    int32_t repl_id_is_set;
    char repl_id[CONFIG_RUN_ID_SIZE + 1];
    int64_t repl_offset; // -1 none
} ksfSaveInfo;

#define KSF_SAVE_INFO_INIT                                                                                   \
    { -1, 0, "0000000000000000000000000000000000000000", -1 }

#define KSFFLAGS_NONE 0
// Save and load flags.
#define KSF_FLAGS_NONE 0
#define KSF_FLAGS_AOF_PREAMBLE 1
#define KSF_FLAGS_REPLICATION 2
#define KSF_FLAGS_ALLOW_DUP 4 // loading: a key already present is replaced

// What the running snapshot child writes to (server.ksf_child_type).
#define KSF_CHILD_TYPE_NONE 0
#define KSF_CHILD_TYPE_DISK 1   // a snapshot file
#define KSF_CHILD_TYPE_SOCKET 2 // the end-marked stream to replicas

// File layout written by ksfSaveRio:
//
//   ITEM                                      SIZE
//   "KELDO"                                   5
//   format version, "%04d" (0009)             4
//   aux records (0xFA key value), in order:   varies
//     keldo-ver, keldo-bits, ctime, used-mem,
//     [repl-stream-db, repl-id, repl-offset,]  (with save info only)
//     aof-preamble
//   per non-empty database, ascending:        varies
//     0xFE dbid, 0xFB keys expires, key records
//   [aux "lua" per cached script]             (with save info only)
//   0xFF                                      1
//   CRC-64 of all the above, little-endian;   8
//     zero with ksfchecksum off
//
// Key record: [0xFC ms8] [0xF8 idle-seconds] [0xF9 lfu-byte] type key value.
//
// End-marked form (diskless transfer): "$EOF:" mark40 "\r\n" the stream
// above, mark40 again.
#define KSF_EOF_MARK_SIZE 40

// ---- Writer.

// Writes the whole dataset as a KSF stream to r (a file, a buffer, a
// descriptor or NULL-free target). ksfflags: KSF_FLAGS_AOF_PREAMBLE for the
// head of an AOF (drains the parent's diff while writing), else 0. rsi adds
// the replication aux fields and the scripts. 0, or -1 with *error (when
// given) set to errno.
int ksfSaveRio(rio *r, int *error, int ksfflags, ksfSaveInfo *rsi);
// The end-marked form of ksfSaveRio for streams of unknown length. 0, or -1
// with *error (when given) set to errno.
int ksfSaveRioWithEOFMark(rio *r, int *error, ksfSaveInfo *rsi);
// One key record; expiretime -1 for none. 1, or -1 on a write failure.
int ksfSaveKeyValuePair(rio *r, robj *key, robj *val, long long expiretime);
// 0xFA key value. Bytes written or -1.
ssize_t ksfSaveAuxField(rio *r, const void *key, size_t keylen, const void *val, size_t vallen);
ssize_t ksfSaveAuxFieldStrStr(rio *r, const char *key, const char *val);
ssize_t ksfSaveAuxFieldStrInt(rio *r, const char *key, long long val);
// The aux records of the header. 1 or -1.
int ksfSaveInfoAuxFields(rio *r, int ksfflags, ksfSaveInfo *rsi);
// The persistence module event around a save: the start (its sub-event from
// the flags and the process) and the end (ended or failed).
void startSaving(int ksfflags);
void stopSaving(int success);

// ---- Reader.

// The reader's per-chunk hook: folds the bytes into the checksum and, every
// loading_process_events_interval_bytes, reports progress and serves clients.
void ksfLoadProgressCallback(rio *r, const void *buf, size_t len);
// Reads a complete KSF stream from r into the databases. The caller owns the
// loading state (startLoading / stopLoading). rsi (when given) receives the
// replication aux fields. KSF_FLAGS_AOF_PREAMBLE keeps expired keys,
// KSF_FLAGS_ALLOW_DUP replaces keys already present. 0, or -1 (errno EINVAL
// for a bad header). A broken stream goes through ksfReportError, which ends
// the process when loading a file.
int ksfLoadRio(rio *r, int ksfflags, ksfSaveInfo *rsi);

// Loads a snapshot. 0, or -1 with errno kept (ENOENT: no such file).
int ksfLoad(char *filename, ksfSaveInfo *rsi, int ksfflags);
// Writes the whole dataset in the calling process. 0 or -1.
int ksfSave(char *filename, ksfSaveInfo *rsi);
// Saves in a forked child. 0 or -1.
int ksfSaveBackground(char *filename, ksfSaveInfo *rsi);
// Removes a save child's temporary file; with from_signal only unlink.
void ksfRemoveTempFile(pid_t childpid, int from_signal);
// Sends SIGUSR1 to the running snapshot child.
void killKSFChild(void);
// The replication information to store, or NULL when there is none.
ksfSaveInfo *ksfPopulateSaveInfo(ksfSaveInfo *rsi);
// The snapshot checker mode. Without fp it checks the file named by the
// arguments and ends the process; with fp (the KSF preamble of an AOF being
// checked) it returns 0 when sound, leaving fp after the KSF trailer, or -1.
int keldoCheckKsfMain(int argc, char **argv, void *fp);

// What the load-failure report (ksfReportError) needs of the file reader
// and the checker.
// Set while the checker mode runs: load failures become checker reports.
extern int ksfCheckMode;
// The name of the snapshot file being loaded, or NULL (loading from a
// replication socket, or not loading).
extern char *ksfFileBeingLoaded;
// The checker's error block, on standard output.
void ksfCheckError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs the checker over a file that failed to load, printing its report;
// returns (the caller ends the process).
void ksfCheckFailedFile(char *filename);

// Ends a snapshot child: records the result (an end by SIGUSR1 is not an
// error).
void backgroundSaveDoneHandler(int exitcode, int bysignal);
// Streams the end-marked snapshot to every replica waiting for a snapshot
// to start, through a forked child and a pipe the parent pumps to their
// sockets. 0, or -1 (the replicas keep waiting).
int ksfSaveToSlavesSockets(ksfSaveInfo *rsi);
// Ends a replica's pending diskless chunk (its write handler is removed and
// the pipe is read again once nobody has a pending chunk).
void ksfPipeWriteHandlerConnRemoved(connection *conn);
// A replica's connection leaves the running socket transfer (client layer,
// when it frees a replica).
void ksfPipeForgetConn(connection *conn);
// Releases the pipes and the replica table of an ended socket transfer.
void ksfPipeTransferEnded(void);
