// rio: the generic stream operations and the four targets.

#include "persistence/rio.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/hashing/crc64.h"
#include "foundation/util.h"

// ---- Generic operations.

size_t rioWrite(rio *r, const void *buf, size_t len) {
    // The flag is sticky: after one failure all later writes fail at once, so a caller may check
    // only the last of a series.
    if (r->flags & RIO_FLAG_WRITE_ERROR) return 0;
    const char *p = (const char *)buf;
    while (len) {
        // A limit of zero means no limit. With a limit of 4 and 10 bytes to write, the chunks are
        // 4, 4 and 2.
        size_t chunk =
            (r->max_processing_chunk && r->max_processing_chunk < len) ? r->max_processing_chunk : len;
        // The checksum is taken before the write, so it also covers a chunk whose write then
        // fails; processed_bytes does not count that chunk.
        if (r->update_cksum) r->update_cksum(r, p, chunk);
        if (r->write(r, p, chunk) == 0) {
            r->flags |= RIO_FLAG_WRITE_ERROR;
            return 0;
        }
        p += chunk;
        len -= chunk;
        r->processed_bytes += chunk;
    }
    return 1;
}

size_t rioRead(rio *r, void *buf, size_t len) {
    // Like the write side, a failed read blocks all later ones. Buf may then be partly filled and
    // must not be used.
    if (r->flags & RIO_FLAG_READ_ERROR) return 0;
    char *p = (char *)buf;
    while (len) {
        size_t chunk =
            (r->max_processing_chunk && r->max_processing_chunk < len) ? r->max_processing_chunk : len;
        if (r->read(r, p, chunk) == 0) {
            r->flags |= RIO_FLAG_READ_ERROR;
            return 0;
        }
        // Here the checksum has to follow the read, since the bytes exist only then.
        if (r->update_cksum) r->update_cksum(r, p, chunk);
        p += chunk;
        len -= chunk;
        r->processed_bytes += chunk;
    }
    return 1;
}

// Extends the running value, so the result does not depend on how the data was cut into chunks.
// The target templates below leave update_cksum NULL; nothing is summed until a caller sets it.
void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len) {
    r->cksum = crc64(r->cksum, (const unsigned char *)buf, len);
}

// ---- Buffer target.

static size_t rioBufferWrite(rio *r, const void *buf, size_t len) {
    // The append may move the string, so ptr is stored back and the sds first given to
    // rioInitWithBuffer may no longer be valid.
    r->io.buffer.ptr = sdscatlen(r->io.buffer.ptr, buf, len);
    r->io.buffer.pos += len;
    return 1;
}

static size_t rioBufferRead(rio *r, void *buf, size_t len) {
    // All or nothing: a request for more than is left fails without moving the position.
    size_t avail = sdslen(r->io.buffer.ptr) - (size_t)r->io.buffer.pos;
    if (avail < len) return 0;
    memcpy(buf, r->io.buffer.ptr + r->io.buffer.pos, len);
    r->io.buffer.pos += len;
    return 1;
}

static off_t rioBufferTell(rio *r) { return r->io.buffer.pos; }

static int rioBufferFlush(rio *r) {
    (void)r;
    return 1;
}

// Template copied by the init function. Its function pointers also serve as the type tag:
// rioSetAutoSync and rioUnreadBytes compare them to learn which target a rio has.
static const rio rioBufferIO = {
    rioBufferRead, rioBufferWrite, rioBufferTell, rioBufferFlush, NULL, 0, 0, 0, 0, {{NULL, 0}},
};

void rioInitWithBuffer(rio *r, sds s) {
    *r = rioBufferIO;
    r->io.buffer.ptr = s;
    // Reading starts at the first byte. Writing appends at the end of the string whatever the
    // position is.
    r->io.buffer.pos = 0;
}


// ---- File target.

static size_t rioFileWrite(rio *r, const void *buf, size_t len) {
    // One item of len bytes is asked for, so the result is 1 or 0 as the write contract needs, not
    // a byte count.
    size_t retval = fwrite(buf, len, 1, r->io.file.fp);
    r->io.file.buffered += len;
    // With autosync 100 and writes of 60 bytes, the second write brings the count to 120, syncs
    // and starts again from zero. A value of zero turns this off.
    if (r->io.file.autosync && r->io.file.buffered >= r->io.file.autosync) {
        fflush(r->io.file.fp);
        // The stdio buffer has to be flushed first, because fsync covers only what the kernel
        // already has.
        if (fsync(fileno(r->io.file.fp)) == -1) return 0;
        r->io.file.buffered = 0;
    }
    return retval;
}

static size_t rioFileRead(rio *r, void *buf, size_t len) { return fread(buf, len, 1, r->io.file.fp); }

static off_t rioFileTell(rio *r) { return ftello(r->io.file.fp); }

static int rioFileFlush(rio *r) { return (fflush(r->io.file.fp) == 0) ? 1 : 0; }

static const rio rioFileIO = {
    rioFileRead, rioFileWrite, rioFileTell, rioFileFlush, NULL, 0, 0, 0, 0, {{NULL, 0}},
};

void rioInitWithFile(rio *r, FILE *fp) {
    *r = rioFileIO;
    r->io.file.fp = fp;
    r->io.file.buffered = 0;
    r->io.file.autosync = 0;
    struct stat sb;
    // Pipes and other non-regular files have no meaningful size; -1 makes rioUnreadBytes answer
    // that the amount is unknown.
    r->io.file.size = (fstat(fileno(fp), &sb) == 0 && S_ISREG(sb.st_mode)) ? sb.st_size : -1;
}

void rioSetAutoSync(rio *r, off_t bytes) {
    // The union holds file fields only for this target; on another one the store would overwrite
    // that target's own data.
    if (r->write != rioFileIO.write) return;
    r->io.file.autosync = bytes;
}

// ---- Connection target (read only).

static size_t rioConnWrite(rio *r, const void *buf, size_t len) {
    (void)r;
    (void)buf;
    (void)len;
    // Zero is the failure value, so a rioWrite on this target sets the error flag.
    return 0;
}

// Reads exactly len bytes through the read-ahead buffer, never consuming (or
// buffering) past io.conn.read_limit.
static size_t rioConnRead(rio *r, void *buf, size_t len) {
    // The buffer holds bytes already handed out up to pos, and unread ones after it.
    size_t avail = sdslen(r->io.conn.buf) - (size_t)r->io.conn.pos;

    // The buffer must be able to hold len bytes.
    if (sdslen(r->io.conn.buf) + sdsavail(r->io.conn.buf) < len)
        r->io.conn.buf = sdsMakeRoomFor(r->io.conn.buf, len - sdslen(r->io.conn.buf));

    // Move the unread tail to the front only when the free room would not fit
    // the missing bytes.
    if (len > avail && sdsavail(r->io.conn.buf) < len - avail) {
        // Dropping the consumed front makes room without growing the buffer; pos must return to
        // zero with it.
        sdsrange(r->io.conn.buf, r->io.conn.pos, -1);
        r->io.conn.pos = 0;
    }

    while (len > sdslen(r->io.conn.buf) - (size_t)r->io.conn.pos) {
        size_t buffered = sdslen(r->io.conn.buf) - (size_t)r->io.conn.pos;
        size_t needs = len - buffered;
        // Asks for at least a chunk, so that many small reads cost few system calls, but no more
        // than the buffer has room for.
        size_t toread = needs < RIO_CONN_READ_CHUNK ? RIO_CONN_READ_CHUNK : needs;
        if (toread > sdsavail(r->io.conn.buf)) toread = sdsavail(r->io.conn.buf);
        if (r->io.conn.read_limit != 0 &&
            r->io.conn.read_so_far + buffered + toread > r->io.conn.read_limit) {
            // Read-ahead is trimmed when only it crosses the limit. With limit 100, 90 bytes
            // handed out, 4 buffered and 8 wanted, toread becomes 6; wanting 12 would need byte
            // 102 and fails with EOVERFLOW.
            if (r->io.conn.read_so_far + len <= r->io.conn.read_limit) {
                toread = r->io.conn.read_limit - r->io.conn.read_so_far - buffered;
            } else {
                errno = EOVERFLOW;
                return 0;
            }
        }
        // The socket may be blocking with a receive time-out (a load from
        // the master): a signal handled meanwhile does not end the read.
        int retval =
            connBlockingRead(r->io.conn.conn, (char *)r->io.conn.buf + sdslen(r->io.conn.buf), toread);
        // The peer closed the connection before len bytes arrived.
        if (retval == 0) return 0;
        if (retval < 0) {
            if (errno == EAGAIN) errno = ETIMEDOUT;
            return 0;
        }
        sdsIncrLen(r->io.conn.buf, retval);
    }

    memcpy(buf, (char *)r->io.conn.buf + r->io.conn.pos, len);
    // Counts bytes handed to the caller, not those read ahead; this is why the limit test adds the
    // buffered bytes separately.
    r->io.conn.read_so_far += len;
    r->io.conn.pos += len;
    // Any nonzero value means success to rioRead, which never asks for zero bytes.
    return len;
}

static off_t rioConnTell(rio *r) { return (off_t)r->io.conn.read_so_far; }

static int rioConnFlush(rio *r) {
    (void)r;
    return 0;
}

static const rio rioConnIO = {
    rioConnRead, rioConnWrite, rioConnTell, rioConnFlush, NULL, 0, 0, 0, 0, {{NULL, 0}},
};

void rioInitWithConn(rio *r, connection *conn, size_t read_limit) {
    *r = rioConnIO;
    r->io.conn.conn = conn;
    r->io.conn.pos = 0;
    r->io.conn.read_limit = read_limit;
    r->io.conn.read_so_far = 0;
    // Allocates room for one chunk; sdsclear then sets the length to zero but keeps that room.
    r->io.conn.buf = sdsnewlen(NULL, RIO_CONN_READ_CHUNK);
    sdsclear(r->io.conn.buf);
}

// ---- How much is left.

size_t rioUnreadBytes(const rio *r) {
    // SIZE_MAX stands for an unknown amount, so a caller can use the result as an upper bound on
    // any length it reads.
    if (r->read == rioBufferIO.read) return sdslen(r->io.buffer.ptr) - (size_t)r->io.buffer.pos;
    if (r->read == rioFileIO.read && r->io.file.size >= 0) {
        // The position comes from the FILE's own bookkeeping, without a
        // system call once it has read.
        off_t pos = ftello(r->io.file.fp);
        if (pos < 0) return SIZE_MAX;
        // A file that grew after the init can be read past the recorded size; the unsigned result
        // must not wrap then.
        return pos >= r->io.file.size ? 0 : (size_t)(r->io.file.size - pos);
    }
    if (r->read == rioConnIO.read && r->io.conn.read_limit != 0)
        return r->io.conn.read_so_far >= r->io.conn.read_limit ? 0
                                                                : r->io.conn.read_limit - r->io.conn.read_so_far;
    return SIZE_MAX;
}

void rioFreeConn(rio *r, sds *remaining) {
    // Bytes read ahead but not consumed pass to the caller, who then owns the string and must free
    // it. With nothing unread the buffer is freed here and remaining is set to NULL.
    if (remaining && (size_t)r->io.conn.pos < sdslen(r->io.conn.buf)) {
        if (r->io.conn.pos > 0) sdsrange(r->io.conn.buf, r->io.conn.pos, -1);
        *remaining = r->io.conn.buf;
    } else {
        sdsfree(r->io.conn.buf);
        if (remaining) *remaining = NULL;
    }
    r->io.conn.buf = NULL;
}

// ---- Descriptor target (write only).

// n bytes (or a flush request: buf NULL and len 0). Writes up to
// RIO_FD_BUFFER_LIMIT are gathered; larger ones go out directly after what
// was gathered.
static size_t rioFdWrite(rio *r, const void *buf, size_t len) {
    const unsigned char *p = (const unsigned char *)buf;
    int doflush = (buf == NULL && len == 0);

    if (len > RIO_FD_BUFFER_LIMIT) {
        // Send what is gathered first, then the caller's bytes uncopied.
        if (sdslen(r->io.fd.buf)) {
            // The nested call takes the flush path, which keeps the output in order; it cannot
            // nest further because its length is zero.
            if (rioFdWrite(r, NULL, 0) == 0) return 0;
        }
    } else {
        if (len) r->io.fd.buf = sdscatlen(r->io.fd.buf, buf, len);
        // Gathered data goes out once it exceeds the limit or on a flush. Until then success only
        // means that the bytes are in memory.
        if (sdslen(r->io.fd.buf) <= RIO_FD_BUFFER_LIMIT && !doflush) return 1;
        p = (const unsigned char *)r->io.fd.buf;
        len = sdslen(r->io.fd.buf);
    }

    size_t nwritten = 0;
    // A write may accept fewer bytes than asked, so the loop goes on from where it stopped.
    while (nwritten != len) {
        ssize_t retval = write(r->io.fd.fd, p + nwritten, len - nwritten);
        if (retval <= 0) {
            // On a blocking descriptor with a send time-out EAGAIN means the time ran out, and
            // callers see it as such.
            if (retval == -1 && errno == EAGAIN) errno = ETIMEDOUT;
            return 0;
        }
        nwritten += (size_t)retval;
    }
    // Advances only when everything is out, so rioFdTell leaves out bytes still being gathered.
    r->io.fd.pos += len;
    sdsclear(r->io.fd.buf);
    return 1;
}

static size_t rioFdRead(rio *r, void *buf, size_t len) {
    (void)r;
    (void)buf;
    (void)len;
    return 0;
}

static off_t rioFdTell(rio *r) { return r->io.fd.pos; }

// Must be called at the end of the output, since rioFreeFd discards gathered bytes without sending
// them.
static int rioFdFlush(rio *r) { return (int)rioFdWrite(r, NULL, 0); }

static const rio rioFdIO = {
    rioFdRead, rioFdWrite, rioFdTell, rioFdFlush, NULL, 0, 0, 0, 0, {{NULL, 0}},
};

void rioInitWithFd(rio *r, int fd) {
    *r = rioFdIO;
    r->io.fd.fd = fd;
    r->io.fd.pos = 0;
    r->io.fd.buf = sdsempty();
}

// Releases only the buffer; the descriptor stays open and remains the caller's.
void rioFreeFd(rio *r) {
    sdsfree(r->io.fd.buf);
    r->io.fd.buf = NULL;
}

// ---- Command-stream writers.

size_t rioWriteBulkCount(rio *r, char prefix, long count) {
    char cbuf[128];
    cbuf[0] = prefix;
    // Prefix * and count 3 give *3 CR LF, so 4 is returned.
    int clen = 1 + ll2string(cbuf + 1, sizeof(cbuf) - 1, count);
    cbuf[clen++] = '\r';
    cbuf[clen++] = '\n';
    if (rioWrite(r, cbuf, clen) == 0) return 0;
    return clen;
}

size_t rioWriteBulkString(rio *r, const char *buf, size_t len) {
    size_t nwritten = rioWriteBulkCount(r, '$', (long)len);
    if (nwritten == 0) return 0;
    // An empty string skips this write but still gets its closing CR LF.
    if (len > 0 && rioWrite(r, buf, len) == 0) return 0;
    if (rioWrite(r, "\r\n", 2) == 0) return 0;
    // For foo this is 4 + 3 + 2 = 9 bytes.
    return nwritten + len + 2;
}

size_t rioWriteBulkLongLong(rio *r, long long l) {
    char lbuf[32];
    unsigned int llen = ll2string(lbuf, sizeof(lbuf), l);
    return rioWriteBulkString(r, lbuf, llen);
}

size_t rioWriteBulkDouble(rio *r, double d) {
    char dbuf[128];
    // Seventeen significant digits are enough for a double to read back as the same value.
    unsigned int dlen = snprintf(dbuf, sizeof(dbuf), "%.17g", d);
    return rioWriteBulkString(r, dbuf, dlen);
}
