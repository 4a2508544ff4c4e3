#pragma once
// The append-only file (AOF): every command that changed the dataset, in the
// multi-bulk encoding of the client protocol, so that replaying the file
// rebuilds the dataset.
//
// File layout (read by the loader and by the checker mode):
//
//   [KSF stream "KELDO..." up to its trailer]   only after a rewrite with
//                                                aof-use-ksf-preamble on
//   record*                                      nothing else: no header, no
//                                                checksum, no separators
//
//   record   = "*" argc "\r\n" ( "$" len "\r\n" bytes "\r\n" ){argc}
//
// A record for a database other than aof_selected_db is preceded by
// "*2\r\n$6\r\nSELECT\r\n$<digits>\r\n<db>\r\n". Relative expiry times are
// written as absolute milliseconds (PEXPIREAT, SET ... PXAT). An empty file
// is a valid AOF of an empty dataset.
//
// States: AOF_OFF -> startAppendOnly -> AOF_WAIT_REWRITE -> (first rewrite
// done) -> AOF_ON; stopAppendOnly returns to AOF_OFF from any state. While
// AOF_WAIT_REWRITE, records go only to the rewrite buffer.
//
// Everything here runs on the main thread, except the background fsync job
// (bio) and the rewrite child, which is a separate process.

#include <sys/types.h>

#include "foundation/sds.h"
#include "persistence/rio.h"
#include "server/process/server.h"

// Mode of a newly created AOF (and of the rewritten files that replace it):
// the file holds every key and value, so only its owner may read it. The
// process umask can narrow it further.
#define AOF_FILE_MODE 0600

// ---- Feeding and writing.

// Appends the command's record (with SELECT and absolute times) to aof_buf
// when aof_state is AOF_ON, and to the rewrite buffer while a rewrite child
// runs. Borrows argv.
void feedAppendOnlyFile(keldoCommand *cmd, int dictid, keldoObject **argv, int argc);
// Appends one record to buf; returns the possibly moved buffer.
sds catAppendOnlyGenericCommand(sds buf, int argc, keldoObject **argv);
// Appends "PEXPIREAT key <absolute ms>" for EXPIRE, PEXPIRE or EXPIREAT of
// seconds (a time argument of that command).
sds catAppendOnlyExpireAtCommand(sds buf, keldoCommand *cmd, keldoObject *key, keldoObject *seconds);
// Writes aof_buf to aof_fd and fsyncs by policy. force 1 writes even while a
// background fsync is still running. Under appendfsync always a failed
// write or fsync ends the process (status 1). While a propagated
// transaction is open (a script past its time limit serves events between
// its MULTI and its EXEC), only the bytes before its MULTI are written: the
// file never holds half a transaction.
void flushAppendOnlyFile(int force);
// The bytes of aof_buf that flushAppendOnlyFile writes: all of them, or
// those before the MULTI of a propagated transaction still open.
size_t aofFlushableLength(void);
// Writes len bytes, retrying on EINTR; the bytes written, or -1 when the
// first write failed.
ssize_t aofWrite(int fd, const char *buf, size_t len);
// 1 while a background fsync job is queued or running.
int aofFsyncInProgress(void);
void aofBackgroundFsync(int fd);
// aof_current_size = the size of aof_fd (kept on failure, with a warning).
void aofUpdateCurrentSize(void);
// Switching at run time (CONFIG SET appendonly). startAppendOnly: C_OK, or
// C_ERR when the file cannot be opened or no rewrite can be started.
int startAppendOnly(void);
void stopAppendOnly(void);

// ---- Loading.

// Replays the file through the command handlers: C_OK when loaded, C_ERR
// when the file is empty. Any other failure logs and exits with status 1.
int loadAppendOnlyFile(char *filename);

// ---- Rewrite.

// Starts a rewrite in a forked child: C_OK, or C_ERR when a child already
// runs, the pipes or the fork fail.
int rewriteAppendOnlyFileBackground(void);
// Run by the server core when it reaps the rewrite child.
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
// Stops a running rewrite child (SIGUSR1, then a blocking wait) and cleans
// up; nothing when the running child is of another kind.
void killAppendOnlyChild(void);
// Closes the pipes between the parent and the rewrite child (each end that
// is open) and removes their handlers.
void aofClosePipes(void);
// Records fed while the rewrite child runs.
void aofRewriteBufferReset(void);
unsigned long aofRewriteBufferSize(void);
// Opens path, unlinks it and leaves the last close to a background job, so
// that freeing a large file's blocks does not block the main thread. 0, or -1
// with errno.
int backgroundUnlink(const char *path);
void bgrewriteaofCommand(client *c);

// The command form of the whole dataset, written to a stream (the rewrite
// child's main work): C_OK or C_ERR on a write error.
int rewriteAppendOnlyFileRio(rio *aof);
// A string object as a bulk string (an integer-encoded one as its decimal
// text): the bytes written, 0 on failure.
size_t rioWriteBulkObject(rio *r, keldoObject *obj);
// The creation commands of one value of each type: 1, or 0 on a write
// error. Collections are split into commands of at most 64 items.
int rewriteListObject(rio *r, keldoObject *key, keldoObject *o);
int rewriteSetObject(rio *r, keldoObject *key, keldoObject *o);
int rewriteSortedSetObject(rio *r, keldoObject *key, keldoObject *o);
int rewriteHashObject(rio *r, keldoObject *key, keldoObject *o);
int rewriteStreamObject(rio *r, keldoObject *key, keldoObject *o);
int rewriteModuleObject(rio *r, keldoObject *key, keldoObject *o);

// ---- The checker mode ("keldo-check-aof [--fix] <file>"); ends the process.
[[noreturn]] int keldoCheckAofMain(int argc, char **argv);
