#pragma once
// What the files of the append-only file share among themselves: the
// system calls of the writer behind a table (so tests can make writes,
// truncations and fsyncs fail), the rewrite buffer and the pipes to the
// rewrite child.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "foundation/sds.h"

// The calls flushAppendOnlyFile and friends make on the file. aofIO holds
// the system's; a test may replace members and must restore them.
typedef struct aofIOOps {
    ssize_t (*write)(int fd, const void *buf, size_t len);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    // Background fsync jobs queued or running (bioPendingJobsOfType).
    unsigned long long (*pendingFsyncJobs)(void);
    // Queues a background fsync (bioCreateFsyncJob).
    void (*queueFsync)(int fd);
} aofIOOps;
extern aofIOOps aofIO;
// The system calls, for restoring aofIO.
extern const aofIOOps aofSystemIO;

// Write errors are logged at most once per this many seconds.
#define AOF_WRITE_LOG_ERROR_RATE 30
// A write waits at most this long for a slow background fsync.
#define AOF_POSTPONE_MAX_SECONDS 2
// aof_buf keeps its allocation while it is smaller than this.
#define AOF_BUF_REUSE_LIMIT 4000

// ---- Rewrite buffer (the parent's side of a running rewrite).
//
// Records fed since the fork, in 10 MB blocks: appended at `used`, sent to
// the child from the front. Invariant: used + free == AOF_RW_BUF_BLOCK_SIZE.
#define AOF_RW_BUF_BLOCK_SIZE (1024 * 1024 * 10)
typedef struct aofrwblock {
    unsigned long used, free;
    char buf[AOF_RW_BUF_BLOCK_SIZE];
} aofrwblock;

// Appends bytes to the rewrite buffer and arms the sending of the diff to
// the child (unless the child asked to stop).
void aofRewriteBufferAppend(const unsigned char *s, unsigned long len);
// Writes every block to fd: the bytes written, or -1 (errno EIO for a write
// that wrote nothing).
ssize_t aofRewriteBufferWrite(int fd);

// ---- Pipes between the parent and the rewrite child.
int aofCreatePipes(void);
// Removes the child's temporary files ("temp-rewriteaof-bg-%d.aof" and
// "temp-rewriteaof-%d.aof").
void aofRemoveTempFile(pid_t childpid);
// Names of the temporary files of a child pid, into buf.
void aofTempName(char *buf, size_t size, long pid);
void aofTempBgName(char *buf, size_t size, long pid);
#define AOF_TEMP_NAME_LEN 256

// ---- The KSF preamble.

// Reads the KSF stream that starts an AOF, leaving fp right after its
// trailer: C_OK, or C_ERR after logging why. The default is
// aofLoadKsfPreamble, the KSF reader; tests may replace it (and must restore
// it).
typedef int aofPreambleLoaderFn(FILE *fp);
extern aofPreambleLoaderFn *aofPreambleLoader;
int aofLoadKsfPreamble(FILE *fp);

// ---- The child's side (aof_rewrite.cpp).

// Writes the rewritten file "temp-rewriteaof-%d.aof" and renames it to
// filename; C_OK or C_ERR. Runs in the rewrite child.
int rewriteAppendOnlyFile(char *filename);
// Reads what the parent sent on the data pipe into the child's diff; the
// bytes read.
ssize_t aofReadDiffFromParent(void);
