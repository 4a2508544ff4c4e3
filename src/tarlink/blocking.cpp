// The blocking command interface: queueing formatted requests, writing the
// output buffer, reading into the reader and waiting for a reply.
#include <cstring>

#include "tarlink/tarlink.h"

namespace {

// Moves the reader's error into the context, so that a protocol or memory failure found while
// parsing stops later calls, which check c->err first.
void setErrorFromReader(keldoContext *c) { __keldoSetError(c, c->reader->err, c->reader->errstr); }

// Returns nullptr in two cases: on an error, with c->err set, and on a non-blocking context, where
// the command just stays queued in obuf. Callers tell them apart by c->err.
void *blockForReply(keldoContext *c) {
    void *reply;
    if (c->flags & KELDO_BLOCK) {
        if (keldoGetReply(c, &reply) != KELDO_OK) return nullptr;
        return reply;
    }
    return nullptr;
}

bool isPushReply(void *reply) { return reply != nullptr && ((keldoReply *)reply)->type == KELDO_REPLY_PUSH; }

} // namespace

// Does a single read of up to KELDO_READ_CHUNK bytes. KELDO_OK does not promise a complete reply,
// or even new data: the read hook returns 0 when it should be tried again.
int keldoBufferRead(keldoContext *c) {
    char buf[KELDO_READ_CHUNK];
    if (c->err) return KELDO_ERR;
    ssize_t nread = c->funcs->read(c, buf, sizeof(buf));
    if (nread < 0) return KELDO_ERR;
    if (nread > 0 && keldoReaderFeed(c->reader, buf, (size_t)nread) != KELDO_OK) {
        setErrorFromReader(c);
        return KELDO_ERR;
    }
    return KELDO_OK;
}

// Does at most one write, so a caller that needs the buffer flushed repeats it until *done is 1.
// An empty buffer reports done at once.
int keldoBufferWrite(keldoContext *c, int *done) {
    if (c->err) return KELDO_ERR;
    if (tl_sdslen(c->obuf) > 0) {
        ssize_t nwritten = c->funcs->write(c);
        if (nwritten < 0) return KELDO_ERR;
        // Zero bytes written leaves obuf as it is for the next attempt. After a partial write the
        // sent prefix is cut off: with 30 of 100 bytes gone, bytes 30 to 99 stay.
        if (nwritten > 0) {
            if ((size_t)nwritten == tl_sdslen(c->obuf)) {
                // The replacement is allocated before the old buffer is released, so c->obuf stays
                // a valid string even when memory runs out.
                tl_sds empty = tl_sdsempty();
                if (empty == nullptr) {
                    __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
                    return KELDO_ERR;
                }
                tl_sdsfree(c->obuf);
                c->obuf = empty;
            } else if (tl_sdsrange(c->obuf, nwritten, -1) < 0) {
                __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
                return KELDO_ERR;
            }
        }
    }
    if (done != nullptr) *done = (tl_sdslen(c->obuf) == 0);
    return KELDO_OK;
}

int keldoGetReplyFromReader(keldoContext *c, void **reply) {
    if (keldoReaderGetReply(c->reader, reply) == KELDO_ERR) {
        setErrorFromReader(c);
        return KELDO_ERR;
    }
    return KELDO_OK;
}

// On a non-blocking context this does no I/O: it returns KELDO_OK with a null *reply when the
// reader holds nothing complete.
int keldoGetReply(keldoContext *c, void **reply) {
    int wdone = 0;
    void *aux = nullptr;
    // A reply already complete in the reader is returned as it is (even a
    // push reply).
    if (keldoGetReplyFromReader(c, &aux) == KELDO_ERR) return KELDO_ERR;
    if (aux == nullptr && (c->flags & KELDO_BLOCK)) {
        // The whole request must be out before reading starts; otherwise the server could wait for
        // the rest of it while this side waits for the answer.
        do {
            if (keldoBufferWrite(c, &wdone) == KELDO_ERR) return KELDO_ERR;
        } while (!wdone);
        while (aux == nullptr) {
            if (keldoBufferRead(c) == KELDO_ERR) return KELDO_ERR;
            // One read may bring several replies, so push replies are drained in a row. An
            // incomplete reply leaves aux null, ends this loop and leads to another read.
            for (;;) {
                if (keldoGetReplyFromReader(c, &aux) == KELDO_ERR) return KELDO_ERR;
                if (isPushReply(aux) && c->push_cb != nullptr) {
                    c->push_cb(c->privdata, aux);
                    // The push reply now belongs to the handler and is not released here. Clearing
                    // aux keeps it from being returned as the command's answer.
                    aux = nullptr;
                    continue;
                }
                break;
            }
        }
    }
    if (reply != nullptr)
        *reply = aux;
    else
        freeReplyObject(aux);
    return KELDO_OK;
}

int __keldoAppendCommand(keldoContext *c, const char *cmd, size_t len) {
    // The append may move the buffer, hence the reassignment. On failure c->obuf still points at
    // the old contents.
    tl_sds newbuf = tl_sdscatlen(c->obuf, cmd, len);
    if (newbuf == nullptr) {
        __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
        return KELDO_ERR;
    }
    c->obuf = newbuf;
    return KELDO_OK;
}

int keldoAppendFormattedCommand(keldoContext *c, const char *cmd, size_t len) {
    return __keldoAppendCommand(c, cmd, len);
}

int keldovAppendCommand(keldoContext *c, const char *format, va_list ap) {
    char *cmd;
    int len = keldovFormatCommand(&cmd, format, ap);
    if (len == -1) {
        __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
        return KELDO_ERR;
    } else if (len == -2) {
        __keldoSetError(c, KELDO_ERR_OTHER, "Invalid format string");
        return KELDO_ERR;
    }
    int ret = __keldoAppendCommand(c, cmd, (size_t)len);
    keldoFreeCommand(cmd);
    return ret;
}

int keldoAppendCommand(keldoContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int ret = keldovAppendCommand(c, format, ap);
    va_end(ap);
    return ret;
}

int keldoAppendCommandArgv(keldoContext *c, int argc, const char **argv, const size_t *argvlen) {
    tl_sds cmd;
    long long len = keldoFormatSdsCommandArgv(&cmd, argc, argv, argvlen);
    if (len == -1) {
        __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
        return KELDO_ERR;
    }
    int ret = __keldoAppendCommand(c, cmd, (size_t)len);
    keldoFreeSdsCommand(cmd);
    return ret;
}

// Returns the next reply in line. If commands were appended earlier and their replies not yet
// fetched, that is the oldest one's answer, not this command's.
void *keldovContextCommand(keldoContext *c, const char *format, va_list ap) {
    if (keldovAppendCommand(c, format, ap) != KELDO_OK) return nullptr;
    return blockForReply(c);
}

void *keldoContextCommand(keldoContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    void *reply = keldovContextCommand(c, format, ap);
    va_end(ap);
    return reply;
}

void *keldoContextCommandArgv(keldoContext *c, int argc, const char **argv, const size_t *argvlen) {
    if (keldoAppendCommandArgv(c, argc, argv, argvlen) != KELDO_OK) return nullptr;
    return blockForReply(c);
}

// With a null fn, keldoGetReply hands push replies to its caller as ordinary replies.
keldoPushFn *keldoSetPushCallback(keldoContext *c, keldoPushFn *fn) {
    keldoPushFn *old = c->push_cb;
    c->push_cb = fn;
    return old;
}
