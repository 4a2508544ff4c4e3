#pragma once
// rio: the byte stream under everything that reads or writes the snapshot
// encoding or the command-stream encoding. One record carries four target
// operations, an optional per-chunk hook (a checksum or a progress callback),
// latched error flags and byte counters, plus the state of one target: a
// growing in-memory string, a C FILE, a connection (read only) or a raw
// descriptor (write only).
//
// Callers use only rioWrite/rioRead/rioTell/rioFlush, which add chunking,
// the hook, error latching and counting around the target operation.
//
// Invariants:
//  1. Once RIO_FLAG_READ_ERROR (RIO_FLAG_WRITE_ERROR) is set, every later
//     rioRead (rioWrite) fails at once without touching the target.
//  2. processed_bytes only grows: it counts the bytes moved by successful
//     target calls.
//  3. The hook sees exactly the chunks the target sees: before each write,
//     after each successful read.
//
// Ownership: the record belongs to its caller (usually on the stack). The
// buffer target's sds belongs to the caller, who takes it back from
// io.buffer.ptr after writing (it may have moved). The sds buffers of the
// connection and descriptor targets belong to the stream and are released by
// rioFreeConn / rioFreeFd. A stream is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "foundation/io/connection.h"
#include "foundation/sds.h"

#define RIO_FLAG_READ_ERROR (1 << 0)
#define RIO_FLAG_WRITE_ERROR (1 << 1)

// Read-ahead of the connection target and gathering size of the descriptor
// target.
#define RIO_CONN_READ_CHUNK (1024 * 16)
#define RIO_FD_BUFFER_LIMIT (1024 * 16)

typedef struct _rio {
    // Target operations: read/write exactly len bytes; nonzero on success.
    size_t (*read)(struct _rio *, void *buf, size_t len);
    size_t (*write)(struct _rio *, const void *buf, size_t len);
    off_t (*tell)(struct _rio *);
    int (*flush)(struct _rio *);
    // Called on every chunk read or written, or NULL.
    void (*update_cksum)(struct _rio *, const void *buf, size_t len);
    uint64_t cksum;
    uint64_t flags;
    uint64_t processed_bytes;
    // 0: each request goes to the target whole; else the largest chunk.
    uint64_t max_processing_chunk;
    union {
        struct {
            sds ptr;
            off_t pos;
        } buffer;
        struct {
            FILE *fp;
            off_t buffered; // written since the last forced sync
            off_t autosync; // 0 off; else sync every this many bytes
            off_t size;     // a regular file's size when the stream was made; -1 otherwise
        } file;
        struct {
            connection *conn;
            off_t pos;          // read position inside buf
            sds buf;            // read-ahead buffer
            size_t read_limit;  // 0 unlimited; else the most bytes handed out
            size_t read_so_far; // bytes handed to the caller
        } conn;
        struct {
            int fd;
            off_t pos; // bytes written to the descriptor
            sds buf;   // gathered output
        } fd;
    } io;
} rio;

// ---- Initialisation and release.

// Buffer target over s, position 0: reads consume s from the start, writes
// append to it. s stays the caller's (see io.buffer.ptr after writing).
void rioInitWithBuffer(rio *r, sds s);
// File target; the caller keeps and closes fp. A regular file's size is
// taken now (one fstat): it bounds what rioUnreadBytes reports.
void rioInitWithFile(rio *r, FILE *fp);
// Connection target (read only). read_limit 0 is unlimited.
void rioInitWithConn(rio *r, connection *conn, size_t read_limit);
// Ends a connection stream. With remaining non-NULL and unread bytes left,
// the buffer (cut to the unread bytes) is handed over through *remaining;
// otherwise it is freed and *remaining (when given) is NULL.
void rioFreeConn(rio *r, sds *remaining);
// Descriptor target (write only).
void rioInitWithFd(rio *r, int fd);
// Frees the descriptor target's buffer without flushing it.
void rioFreeFd(rio *r);
// File target only: fflush + fsync every `bytes` bytes written (0 off).
// Does nothing on other targets.
void rioSetAutoSync(rio *r, off_t bytes);
// The standard hook: cksum = crc64(cksum, buf, len).
void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len);

// ---- Generic operations.

// 1 on success (also for len 0), 0 on failure (RIO_FLAG_WRITE_ERROR set).
size_t rioWrite(rio *r, const void *buf, size_t len);
// 1 on success, 0 on failure (RIO_FLAG_READ_ERROR set).
size_t rioRead(rio *r, void *buf, size_t len);
static inline off_t rioTell(rio *r) { return r->tell(r); }
static inline int rioFlush(rio *r) { return r->flush(r); }

// The most bytes a read could still deliver: exact for a buffer stream; for
// a regular file its size at initialisation less the position; for a
// connection stream with a read limit what the limit leaves. SIZE_MAX where
// the end is not known in advance (a pipe, an end-marked transfer, the
// write-only descriptor target). Loaders use it to refuse a stated length
// that cannot be there before allocating for it.
size_t rioUnreadBytes(const rio *r);

// ---- Command-stream writers: bytes written, or 0 on failure.

// prefix, the signed decimal count, CR LF ("*3\r\n").
size_t rioWriteBulkCount(rio *r, char prefix, long count);
// "$<len>\r\n", the bytes, "\r\n".
size_t rioWriteBulkString(rio *r, const char *buf, size_t len);
size_t rioWriteBulkLongLong(rio *r, long long l);
// "%.17g" text of d as a bulk string.
size_t rioWriteBulkDouble(rio *r, double d);
