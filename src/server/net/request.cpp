// Request parsing: the connection read handler, the inline and multi-bulk
// parsers with their protocol limits, running parsed commands, resetting the
// client between commands and rewriting argument vectors.
//
// Every length read from the socket is checked against its limit before it
// is used; a bulk's memory is reserved only as its bytes arrive.

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/io/ae.h"
#include "foundation/io/connection.h"
#include "foundation/dict.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "persistence/replication.h"
#include "server/acl/acl.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/net/gopher.h"
#include "server/net/iothreads.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"

int ProcessingEventsWhileBlocked = 0;

// ---------------------------------------------------------------------------
// Reading.

int postponeClientRead(client *c) {
    if (server.io_threads_active && server.io_threads_do_reads && !ProcessingEventsWhileBlocked &&
        !(c->flags & (CLIENT_MASTER | CLIENT_SLAVE | CLIENT_PENDING_READ | CLIENT_BLOCKED))) {
        c->flags |= CLIENT_PENDING_READ;
        c->pending_read_node.value = c;
        listLinkNodeHead(server.clients_pending_read, &c->pending_read_node);
        return 1;
    }
    return 0;
}

// Room to make ahead of a query buffer of len bytes that reads keep
// growing: half its length past PROTO_IOBUF_MAX_LEN (see makeRoomForRead),
// else nothing beyond the read.
static inline size_t pileUpRoom(size_t len) { return len > PROTO_IOBUF_MAX_LEN ? len / 2 : 0; }

// Makes room for readlen more bytes in the query buffer, without the
// doubling of sdsMakeRoomFor: the room asked for is what a read takes, and
// the client cron gives back what a client no longer uses. While a big bulk
// is being received at the start of the buffer, the buffer grows
// geometrically but never beyond the bulk and its CRLF, so a client that
// only announces a large bulk cannot make the server reserve it before the
// bytes arrive, and the finished bulk still fills the buffer exactly (the
// zero-copy case).
//
// Only input that piles up unparsed (behind a blocked command, our
// master's stream during a busy script, one request of many small
// arguments) grows the buffer by more than the read: by half its length at
// a time past PROTO_IOBUF_MAX_LEN, so that each byte is copied by
// reallocation a bounded number of times however long the buffer gets,
// instead of the whole buffer once per read.
static void makeRoomForRead(client *c, size_t readlen, int big_arg) {
    if (sdsavail(c->querybuf) >= readlen) return;
    size_t qblen = sdslen(c->querybuf);
    size_t need = qblen + readlen;
    if (big_arg && c->qb_pos == 0) {
        size_t want = (size_t)c->bulklen + 2;
        size_t target = sdsalloc(c->querybuf) * 2;
        if (target > want) target = want;
        if (target < need) target = need;
        c->querybuf = sdsResize(c->querybuf, target, 1);
        return;
    }
    size_t grown = qblen + pileUpRoom(qblen);
    c->querybuf = sdsResize(c->querybuf, need > grown ? need : grown, 1);
}

// Appends what was just read from our master to pending_querybuf, growing
// it by half its length at a time (sdsMakeRoomFor adds at most 1 MB at a
// time past 1 MB, which copies a long stream over and over).
static void appendMasterStream(client *c, const char *bytes, size_t len) {
    sds pending = c->pending_querybuf;
    if (sdsavail(pending) < len) {
        size_t grow = sdslen(pending) / 2;
        pending = sdsMakeRoomFor(pending, grow > len ? grow : len);
    }
    c->pending_querybuf = sdscatlen(pending, bytes, len);
}

// Bytes asked of the next read outside a big bulk: PROTO_IOBUF_LEN, or up
// to PROTO_IOBUF_MAX_LEN when the buffer already has that much room. A read
// that fills what it asked for gives the buffer that room (see
// readQueryFromClient), so a client sending large pipelined batches has
// each batch read at once; once it goes idle or uses little of the room,
// the client cron shrinks the buffer and reads return to PROTO_IOBUF_LEN.
static size_t queryReadLength(client *c) {
    size_t avail = sdsavail(c->querybuf);
    if (avail <= PROTO_IOBUF_LEN) return PROTO_IOBUF_LEN;
    return avail < PROTO_IOBUF_MAX_LEN ? avail : PROTO_IOBUF_MAX_LEN;
}

void readQueryFromClient(connection *conn) {
    client *c = (client *)connGetPrivateData(conn);
    int nread, big_arg = 0;
    size_t qblen, readlen;

    if (postponeClientRead(c)) return;

    readlen = PROTO_IOBUF_LEN;
    // Inside a big bulk, read no further than its end, so that the buffer
    // tends to hold exactly the bulk and can become the argument.
    if (c->reqtype == PROTO_REQ_MULTIBULK && c->multibulklen && c->bulklen != -1 &&
        c->bulklen >= PROTO_MBULK_BIG_ARG) {
        size_t buffered = sdslen(c->querybuf) - c->qb_pos;
        size_t whole = (size_t)c->bulklen + 2;
        if (buffered < whole) {
            size_t remaining = whole - buffered;
            if (remaining < readlen) readlen = remaining;
        }
        big_arg = 1;
    } else {
        readlen = queryReadLength(c);
    }

    qblen = sdslen(c->querybuf);
    if (c->querybuf_peak < qblen) c->querybuf_peak = qblen;
    makeRoomForRead(c, readlen, big_arg);
    nread = connRead(c->conn, c->querybuf + qblen, readlen);
    // Every read call is counted: one that brought bytes with them below.
    if (nread <= 0) statReadCall();
    if (nread == -1) {
        if (connGetState(conn) == CONN_STATE_CONNECTED) return;
        serverLog(LL_VERBOSE, "Reading from client: %s", connGetLastError(c->conn));
        freeClientAsync(c);
        return;
    } else if (nread == 0) {
        serverLog(LL_VERBOSE, "Client closed connection");
        freeClientAsync(c);
        return;
    } else if (c->flags & CLIENT_MASTER) {
        appendMasterStream(c, c->querybuf + qblen, (size_t)nread);
    }

    // The read stayed within the room made for it (what sdsIncrLen checks).
    size_t newlen = qblen + (size_t)nread;
    sdssetlen(c->querybuf, newlen);
    c->querybuf[newlen] = '\0';
    // More is probably waiting: let the next read take up to the maximum
    // (and a buffer that input piles up in grow as makeRoomForRead does).
    if (!big_arg && (size_t)nread == readlen && readlen < PROTO_IOBUF_MAX_LEN) {
        size_t room = pileUpRoom(newlen);
        c->querybuf =
            sdsResize(c->querybuf, newlen + (room > PROTO_IOBUF_MAX_LEN ? room : PROTO_IOBUF_MAX_LEN), 1);
    }
    c->lastinteraction = server.unixtime;
    if (c->flags & CLIENT_MASTER) c->read_reploff += nread;
    statReadCallAndBytes(nread);

    // The arguments of a multi-bulk request still being received count as
    // buffered input too: each big bulk leaves the query buffer as soon as
    // it is complete, so the buffer alone would let one request hold up to
    // its count times proto-max-bulk-len. Our master is trusted with big
    // requests and is held to the buffer length alone.
    size_t buffered = newlen - c->qb_pos;
    if (c->multibulklen && !(c->flags & CLIENT_MASTER)) buffered += c->argv_len_sum;
    if (buffered > server.client_max_querybuf_len) {
        sds ci = clientLogDescription(c), bytes = sdsempty();
        bytes = sdscatrepr(bytes, c->querybuf, sdslen(c->querybuf) < 64 ? sdslen(c->querybuf) : 64);
        serverLog(LL_WARNING,
                  "Closing client that reached max query buffer length: %s (qbuf initial bytes: %s)", ci,
                  bytes);
        sdsfree(ci);
        sdsfree(bytes);
        freeClientAsync(c);
        return;
    }

    processInputBuffer(c);
}

// ---------------------------------------------------------------------------
// Protocol errors.

// Protocol error reply and its log text.
static void protocolError(client *c, const char *reply, const char *logtext) {
    addReplyError(c, reply);
    setProtocolError(logtext, c);
}

void setProtocolError(const char *errstr, client *c) {
    if (server.verbosity <= LL_VERBOSE || (c->flags & CLIENT_MASTER)) {
        sds client = clientLogDescription(c);
        size_t unparsed = sdslen(c->querybuf) - c->qb_pos;
        const char *rest = c->querybuf + c->qb_pos;
        const size_t half = PROTO_DUMP_LEN / 2;
        sds buf = sdsnew("Query buffer during protocol error: '");
        if (unparsed >= PROTO_DUMP_LEN) {
            buf = sdscatlen(buf, rest, half);
            buf = sdscatprintf(buf, "' (... more %zu bytes ...) '", unparsed - PROTO_DUMP_LEN);
            buf = sdscatlen(buf, rest + unparsed - half, half);
        } else {
            buf = sdscatlen(buf, rest, unparsed);
        }
        buf = sdscatlen(buf, "'", 1);
        // At most 255 bytes, non-printable ones shown as dots.
        if (sdslen(buf) > 255) sdsrange(buf, 0, 254);
        for (size_t j = 0; j < sdslen(buf); j++)
            if (!isprint((unsigned char)buf[j])) buf[j] = '.';
        int level = (c->flags & CLIENT_MASTER) ? LL_WARNING : LL_VERBOSE;
        serverLog(level, "Protocol error (%s) from client: %s. %s", errstr, client, buf);
        sdsfree(client);
        sdsfree(buf);
    }
    c->flags |= (CLIENT_CLOSE_AFTER_REPLY | CLIENT_PROTOCOL_ERROR);
}

// ---------------------------------------------------------------------------
// Parsers.

// Slots in an argument vector of the given usable size (the allocator may
// give more than asked; argv_cap counts all of it). Vectors are bounded by
// the protocol's argument limit, far below INT_MAX slots.
static inline int usableSlots(size_t usable) { return (int)(usable / sizeof(robj *)); }

// A new argument vector of at least slots entries for c (the old one is the
// caller's to free), with argv_cap set.
static robj **allocArgv(client *c, size_t slots) {
    size_t usable;
    robj **argv = (robj **)zmalloc_usable(sizeof(robj *) * slots, &usable);
    c->argv_cap = usableSlots(usable);
    return argv;
}

int processInlineBuffer(client *c) {
    char *newline;
    int argc, j, linefeed_chars = 1;
    sds *argv;
    size_t querylen;

    newline = (char *)memchr(c->querybuf + c->qb_pos, '\n', sdslen(c->querybuf) - c->qb_pos);
    if (newline == NULL) {
        if (sdslen(c->querybuf) - c->qb_pos > PROTO_INLINE_MAX_SIZE)
            protocolError(c, "Protocol error: too big inline request", "too big inline request");
        return C_ERR;
    }

    if (newline != c->querybuf + c->qb_pos && *(newline - 1) == '\r') {
        newline--;
        linefeed_chars++;
    }

    querylen = newline - (c->querybuf + c->qb_pos);
    // The line is split in place, its terminator becoming the NUL that ends
    // it: the terminator is consumed with the line, or the client is closed
    // after a protocol error whose log shows it as a dot either way.
    *newline = '\0';
    argv = sdssplitargs(c->querybuf + c->qb_pos, &argc);
    if (argv == NULL) {
        protocolError(c, "Protocol error: unbalanced quotes in request",
                      "unbalanced quotes in inline request");
        return C_ERR;
    }

    if (querylen == 0 && (c->flags & CLIENT_SLAVE) && !(c->flags & (CLIENT_MASTER | CLIENT_MONITOR)))
        c->repl_ack_time = server.unixtime;

    if (querylen != 0 && (c->flags & CLIENT_MASTER)) {
        sdsfreesplitres(argv, argc);
        serverLog(
            LL_WARNING,
            "WARNING: Receiving inline protocol from master, master stream corruption? Closing the master "
            "connection and discarding the cached master.");
        setProtocolError("Master using the inline protocol. Desync?", c);
        return C_ERR;
    }

    c->qb_pos += querylen + linefeed_chars;

    if (argc) {
        zfree(c->argv);
        c->argv = allocArgv(c, (size_t)argc);
        c->argv_len_sum = 0;
    }
    for (c->argc = 0, j = 0; j < argc; j++) {
        c->argv[c->argc] = createObject(OBJ_STRING, argv[j]);
        c->argc++;
        c->argv_len_sum += sdslen(argv[j]);
    }
    zfree(argv);
    return C_OK;
}

// Argument vector of a multi-bulk request: min(count, 1024) slots first,
// then doubling (capped at the count) each time a power of two from 1024 on
// is filled; argv_cap follows.
#define ARGV_INITIAL_SLOTS 1024

static int argvInitialSlots(int count) { return count < ARGV_INITIAL_SLOTS ? count : ARGV_INITIAL_SLOTS; }

// Full: argc arguments stored, more (this one included) still to come.
__attribute__((noinline)) static void growArgv(client *c, int more) {
    long argc = c->argc;
    long total = argc + more;
    long slots = 2L * argc < total ? 2L * argc : total;
    size_t usable;
    c->argv = (robj **)zrealloc_usable(c->argv, sizeof(robj *) * slots, &usable);
    c->argv_cap = usableSlots(usable);
}

// Stores o as the next argument; more counts the bulks still to come, this
// one included.
static inline void storeArgument(client *c, robj *o, int more) {
    int argc = c->argc;
    if (argc >= ARGV_INITIAL_SLOTS && (argc & (argc - 1)) == 0) growArgv(c, more);
    c->argv[c->argc++] = o;
}

// The common shape of a length line at p: the prefix byte, 1 to 18
// digits as string2ll reads them (no sign, no leading zero), "\r" and one
// more byte buffered before end. Sets *value and *cr (the "\r") and returns
// 1; returns 0 for anything else, which the general path then handles
// (waiting, errors, other forms), with the same outcome for these lines.
static inline int simpleLengthLine(const char *p, const char *end, char prefix, long long *value,
                                   const char **cr) {
    if (end - p < 4 || p[0] != prefix) return 0;
    const char *q = p + 1;
    long long v = *q - '0';
    if (v < 0 || v > 9) return 0;
    q++;
    // One digit, then two (the usual lengths), before the general loop.
    if (*q == '\r') {
        *value = v;
        *cr = q;
        return 1;
    }
    if (v != 0 && end - p >= 5 && q[1] == '\r' && *q >= '0' && *q <= '9') {
        *value = v * 10 + (*q - '0');
        *cr = q + 1;
        return 1;
    }
    if (v != 0) {
        const char *last = q + (end - q < 17 ? end - q : 17);
        while (q < last && *q >= '0' && *q <= '9') v = v * 10 + (*q++ - '0');
    }
    if (end - q < 2 || *q != '\r') return 0;
    *value = v;
    *cr = q;
    return 1;
}

// memcmp(a, b, n) == 0, with the lengths of command names compared
// inline rather than through the library call.
static inline bool sameShortBytes(const char *a, const char *b, size_t n) {
    switch (n) {
        case 3: return memcmp(a, b, 3) == 0;
        case 4: return memcmp(a, b, 4) == 0;
        case 5: return memcmp(a, b, 5) == 0;
        case 6: return memcmp(a, b, 6) == 0;
        case 7: return memcmp(a, b, 7) == 0;
        case 8: return memcmp(a, b, 8) == 0;
        default: return memcmp(a, b, n) == 0;
    }
}

// The multi-bulk form:
//   "*" count CRLF, then count times: "$" length CRLF, length bytes, CRLF.
//
// The parser's position, the bulk length, the bulks left and the length sum
// live in locals while the bulks are read (stores through the buffer's char
// pointers would make the compiler reload each client field after them);
// they go back to the client before every return and before anything that
// reads them there (the protocol-error reply and log).
int processMultibulkBuffer(client *c) {
    char *newline = NULL;
    int ok;
    long long ll;
    const char *cr;
    sds qb = c->querybuf;
    // The buffer's length, read once: it changes only where a big bulk
    // moves to the start of the buffer or leaves it, which refresh it.
    size_t qblen = sdslen(qb);
    size_t pos = c->qb_pos;

    if (c->multibulklen == 0) {
        serverAssertWithInfo(c, NULL, c->argc == 0);

        if (simpleLengthLine(qb + pos, qb + qblen, '*', &ll, &cr)) {
            newline = (char *)cr;
            ok = 1;
        } else {
            newline = (char *)memchr(qb + pos, '\r', qblen - pos);
            if (newline == NULL) {
                if (qblen - pos > PROTO_INLINE_MAX_SIZE)
                    protocolError(c, "Protocol error: too big mbulk count string",
                                  "too big mbulk count string");
                return C_ERR;
            }
            // The "\n" must be buffered too.
            if (newline - (qb + pos) > (ssize_t)(qblen - pos - 2)) return C_ERR;

            serverAssertWithInfo(c, NULL, qb[pos] == '*');
            ok = string2ll(qb + 1 + pos, newline - (qb + 1 + pos), &ll);
        }
        if (!ok || ll > PROTO_MAX_MULTIBULK_LEN) {
            protocolError(c, "Protocol error: invalid multibulk length", "invalid mbulk count");
            return C_ERR;
        } else if (ll > PROTO_UNAUTH_MULTIBULK_MAX && authRequired(c)) {
            protocolError(c, "Protocol error: unauthenticated multibulk length", "unauth mbulk count");
            return C_ERR;
        }

        pos = (newline - qb) + 2;
        c->qb_pos = pos;

        if (ll <= 0) return C_OK;

        c->multibulklen = (int)ll;
        // The vector grows as the arguments arrive (see storeArgument), so a
        // large announced count reserves nothing up front. The previous
        // command's vector is reused when it is big enough and no bigger
        // than the initial size, which saves an allocation per command
        // without keeping a huge vector alive after a huge request.
        int need = argvInitialSlots(c->multibulklen);
        if (c->argv_cap < need || c->argv_cap > ARGV_INITIAL_SLOTS * 2) {
            zfree(c->argv);
            c->argv = allocArgv(c, (size_t)need);
        }
        c->argv_len_sum = 0;
    }

    serverAssertWithInfo(c, NULL, c->multibulklen > 0);
    int multibulklen = c->multibulklen;
    long bulklen = c->bulklen;
    size_t len_sum = c->argv_len_sum;
    // The parser's state back to the client.
    auto writeBack = [&] {
        c->qb_pos = pos;
        c->multibulklen = multibulklen;
        c->bulklen = bulklen;
        c->argv_len_sum = len_sum;
    };
    while (multibulklen) {
        if (bulklen == -1) {
            if (simpleLengthLine(qb + pos, qb + qblen, '$', &ll, &cr)) {
                newline = (char *)cr;
                ok = 1;
            } else {
                newline = (char *)memchr(qb + pos, '\r', qblen - pos);
                if (newline == NULL) {
                    if (qblen - pos > PROTO_INLINE_MAX_SIZE) {
                        writeBack();
                        protocolError(c, "Protocol error: too big bulk count string",
                                      "too big bulk count string");
                        return C_ERR;
                    }
                    break;
                }
                if (newline - (qb + pos) > (ssize_t)(qblen - pos - 2)) break;

                if (qb[pos] != '$') {
                    writeBack();
                    addReplyErrorFormat(c, "Protocol error: expected '$', got '%c'", qb[pos]);
                    setProtocolError("expected $ but got something else", c);
                    return C_ERR;
                }

                ok = string2ll(qb + pos + 1, newline - (qb + pos + 1), &ll);
            }
            // A length whose bytes and CRLF cannot be counted is refused for
            // every client, our master included (it is exempt from
            // proto-max-bulk-len, which may itself be set that high).
            if (!ok || ll < 0 || ll > LONG_MAX - 2 ||
                (!(c->flags & CLIENT_MASTER) && ll > server.proto_max_bulk_len)) {
                writeBack();
                protocolError(c, "Protocol error: invalid bulk length", "invalid bulk length");
                return C_ERR;
            } else if (ll > PROTO_UNAUTH_BULK_MAX && authRequired(c)) {
                writeBack();
                protocolError(c, "Protocol error: unauthenticated bulk length", "unauth bulk length");
                return C_ERR;
            }

            pos = newline - qb + 2;
            if (ll >= PROTO_MBULK_BIG_ARG) {
                // A big bulk: when the buffer holds no more than this bulk,
                // move it to the start so that it can become the argument
                // without a copy once complete. Room is made as the bytes
                // arrive (readQueryFromClient), not here.
                if (qblen - pos <= (size_t)ll + 2) {
                    sdsrange(qb, pos, -1);
                    pos = 0;
                    qblen = sdslen(qb);
                }
            }
            bulklen = (long)ll;
        }

        if (qblen - pos < (size_t)(bulklen + 2)) break;

        if (bulklen >= PROTO_MBULK_BIG_ARG && pos == 0 && qblen == (size_t)(bulklen + 2)) {
            storeArgument(c, createObject(OBJ_STRING, qb), multibulklen);
            len_sum += bulklen;
            sdsIncrLen(qb, -2); // drop the CRLF
            // The next bulk grows its own buffer as it arrives.
            c->querybuf = qb = sdsempty();
            qblen = 0;
        } else {
            const char *arg = qb + pos;
            robj *name = c->argc == 0 ? c->cmd_name_cache : NULL;
            if (name && name->refcount == 1 && sdslen((sds)name->ptr) == (size_t)bulklen &&
                sameShortBytes((const char *)name->ptr, arg, (size_t)bulklen)) {
                // The command named as last time: its name object again
                // (held by the cache alone, as checked).
                name->refcount = 2;
                storeArgument(c, name, multibulklen);
            } else if (c->argc >= 1 && c->argc <= CLIENT_ARG_SPARES && c->arg_spare[c->argc - 1] &&
                       sdsalloc((sds)c->arg_spare[c->argc - 1]->ptr) == (size_t)bulklen) {
                // As long as the spare object at this position: written into it.
                robj *o = c->arg_spare[c->argc - 1];
                c->arg_spare[c->argc - 1] = NULL;
                storeArgument(c, refillEmbeddedStringObject(o, arg, bulklen), multibulklen);
            } else {
                storeArgument(c, createStringObject(arg, bulklen), multibulklen);
            }
            len_sum += bulklen;
            pos += bulklen + 2;
        }
        bulklen = -1;
        multibulklen--;
    }

    writeBack();
    return multibulklen == 0 ? C_OK : C_ERR;
}

// ---------------------------------------------------------------------------
// Running parsed commands.

void freeClientOriginalArgv(client *c) {
    if (!c->original_argv) return;
    for (int j = 0; j < c->original_argc; j++)
        if (c->original_argv[j]) decrRefCount(c->original_argv[j]);
    zfree(c->original_argv);
    c->original_argv = NULL;
    c->original_argc = 0;
}

// Keeps arguments 1..CLIENT_ARG_SPARES that are embedded strings nobody
// else references as the client's spares (connected clients only; the
// spares go with the client in freeClient). Never a hosted value: its text
// does not follow the object.
static void keepSpareArguments(client *c) {
    if (!c->conn) return;
    int last = c->argc - 1 < CLIENT_ARG_SPARES ? c->argc - 1 : CLIENT_ARG_SPARES;
    for (int j = 1; j <= last; j++) {
        robj *o = c->argv[j];
        if (o && !c->arg_spare[j - 1] && o->refcount == 1 && o->type == OBJ_STRING &&
            o->encoding == OBJ_ENCODING_EMBSTR && o->ptr == (char *)(o + 1) + sizeof(struct sdshdr8)) {
            c->arg_spare[j - 1] = o;
            c->argv[j] = NULL;
        }
    }
}

// resetClient's body, inline where every request ends (commandProcessed).
static inline void resetClientInline(client *c) {
    // The handler just run decides which one-command flags survive (looked
    // up only when there is one of them to keep or drop).
    keldoCommandProc *prevcmd =
        (c->flags & (CLIENT_ASKING | CLIENT_TRACKING_CACHING)) && c->cmd ? c->cmd->proc : NULL;
    int was_asking = prevcmd == askingCommand;
    int was_client = prevcmd == clientCommand;

    keepSpareArguments(c);
    freeClientArgv(c);
    c->reqtype = 0;
    c->multibulklen = 0;
    c->bulklen = -1;
    if (c->deferred_reply_errors) listRelease(c->deferred_reply_errors);
    c->deferred_reply_errors = NULL;

    // Usually none of the one-command flags is set: nothing to keep or drop.
    if (!(c->flags & (CLIENT_ASKING | CLIENT_TRACKING_CACHING | CLIENT_REPLY_SKIP | CLIENT_REPLY_SKIP_NEXT)))
        return;
    if (!(c->flags & CLIENT_MULTI) && !was_asking) c->flags &= ~CLIENT_ASKING;
    if (!(c->flags & CLIENT_MULTI) && !was_client) c->flags &= ~CLIENT_TRACKING_CACHING;

    c->flags &= ~CLIENT_REPLY_SKIP;
    if (c->flags & CLIENT_REPLY_SKIP_NEXT) {
        c->flags |= CLIENT_REPLY_SKIP;
        c->flags &= ~CLIENT_REPLY_SKIP_NEXT;
    }
}

void resetClient(client *c) { resetClientInline(c); }

// Our master's command just ran (outside MULTI): the applied offset moves
// past it, and the bytes applied since the previous one go on to the
// backlog and our replicas. pending_querybuf ends at read_reploff and holds
// every byte from the previous offset on: the applied ones leave it after
// the parsing loop (dropAppliedMasterStream), not one command at a time,
// which would move the whole rest each time. Out of line, as the helpers
// of the master's stream below.
__attribute__((noinline)) static void feedAppliedMasterStream(client *c) {
    long long prev_offset = c->reploff;
    c->reploff = c->read_reploff - sdslen(c->querybuf) + c->qb_pos;
    long long applied = c->reploff - prev_offset;
    if (applied <= 0) return;
    size_t unapplied = (size_t)(c->read_reploff - prev_offset);
    serverAssert(unapplied <= sdslen(c->pending_querybuf));
    replicationFeedSlavesFromMasterStream(
        server.slaves, c->pending_querybuf + sdslen(c->pending_querybuf) - unapplied, applied);
}

// commandProcessed's body, inline in processCommandAndResetClient.
static inline void commandProcessedInline(client *c) {
    if (c->flags & CLIENT_BLOCKED) return;
    resetClientInline(c);
    if ((c->flags & CLIENT_MASTER) && !(c->flags & CLIENT_MULTI)) feedAppliedMasterStream(c);
}

void commandProcessed(client *c) { commandProcessedInline(c); }

// processCommandAndResetClient's body, inline in processInputBuffer where
// every request runs.
static inline int processCommandAndResetClientInline(client *c) {
    int deadclient = 0;
    client *old_client = server.current_client;
    server.current_client = c;
    if (processCommand(c) == C_OK) commandProcessedInline(c);
    if (server.current_client == NULL) deadclient = 1;
    server.current_client = old_client;
    return deadclient ? C_ERR : C_OK;
}

int processCommandAndResetClient(client *c) { return processCommandAndResetClientInline(c); }

int processPendingCommandsAndResetClient(client *c) {
    if (c->flags & CLIENT_PENDING_COMMAND) {
        c->flags &= ~CLIENT_PENDING_COMMAND;
        if (processCommandAndResetClient(c) == C_ERR) return C_ERR;
    }
    return C_OK;
}

// ---------------------------------------------------------------------------
// Prefetching the keys of a pipelined batch.

// "<prefix><digits>\r\n" at *p: the number, *p moved past the line; -1 when
// the line is incomplete or not a plain number. Only a hint is taken from
// it: the parser checks every request itself.
// Inline, and one bounds check per digit, as the scan runs over every
// header of a batch.
__attribute__((always_inline)) static inline long long scanHeader(const char **p, const char *end,
                                                                  char prefix) {
    const char *s = *p;
    // The shortest line: the prefix, one digit, CR and LF.
    if (end - s < 4 || *s != prefix) return -1;
    s++;
    unsigned d = (unsigned)(unsigned char)*s - '0';
    if (d > 9) return -1;
    long long v = d;
    const char *last = end - s > 18 ? s + 18 : end;
    for (s++; s < last && (d = (unsigned)(unsigned char)*s - '0') <= 9; s++) v = v * 10 + d;
    if (end - s < 2 || s[0] != '\r' || s[1] != '\n') return -1;
    *p = s + 2;
    return v;
}

// Most arguments of a request the scan looks through.
#define PREFETCH_SCAN_MAX_ARGS 64

// The second argument (the first key of most commands) of each complete
// multi-bulk request buffered from qb_pos on, at most max of them; returns
// how many were found. Stops at anything else.
static int scanBufferedKeys(client *c, const char **keys, size_t *lens, int max) {
    const char *p = c->querybuf + c->qb_pos, *end = c->querybuf + sdslen(c->querybuf);
    int n = 0;
    while (n < max && p < end) {
        long long count = scanHeader(&p, end, '*');
        if (count < 2 || count > PREFETCH_SCAN_MAX_ARGS) break;
        for (long long j = 0; j < count; j++) {
            long long len = scanHeader(&p, end, '$');
            if (len < 0 || end - p < len + 2) return n;
            if (j == 1) {
                keys[n] = p;
                lens[n] = (size_t)len;
            }
            p += len + 2;
        }
        n++;
    }
    return n;
}

// Over a data set taken out of the caches only for its large values
// (DB_PREFETCH_LARGE_VALUES), the keys of a batch are prefetched when at
// least this many bytes of it are buffered: requests that carry large
// values in push the keyspace out of the caches as they stream through
// them, while small ones (reads) mostly find it cached, and for them the
// scan and the second hashing cost more than the misses they would hide.
// (One subtraction decides, where a one-request read must stay cheap.)
#define PREFETCH_MIN_BATCH_BYTES 1024

// Prefetches the keys of the next requests buffered when they are several
// and the database is not taken to sit in the CPU caches (dbPrefetchUseful);
// returns how many requests that covers, so the caller scans again only
// once they have run, 0 to try at the next request (this one is partly
// parsed), -1 when trying again is pointless. The main thread only: an I/O
// thread would fill its own caches. Inline: a call costs more than the
// usual early return.
__attribute__((always_inline)) static inline int prefetchBufferedKeys(client *c) {
    int useful = c->db ? dbPrefetchUseful(c->db) : 0;
    if ((c->flags & CLIENT_PENDING_READ) || !useful) return -1;
    if (c->reqtype != 0) return 0;
    const char *keys[DICT_PREFETCH_MAX];
    size_t lens[DICT_PREFETCH_MAX];
    if (useful == DB_PREFETCH_LARGE_VALUES && sdslen(c->querybuf) - c->qb_pos < PREFETCH_MIN_BATCH_BYTES)
        return -1;
    int n = scanBufferedKeys(c, keys, lens, DICT_PREFETCH_MAX);
    if (n < 2) return -1; // nothing to overlap
    dbPrefetchKeys(c->db, keys, lens, n);
    return n;
}

// ---------------------------------------------------------------------------
// Our master's stream.
//
// The stream is applied in slices: a call stops applying it once
// MASTER_STREAM_SLICE_US have passed (looked at between commands), so that a
// replica with a long stream to catch up with (what arrived while a script
// ran past its time limit, say) goes on serving its other clients, its
// timers and signals in between. A timer resumes the rest on the next
// event-loop pass, whether or not the master sends more.
//
// The helpers are out of line, so that processInputBuffer stays as small
// for every other client.
#define MASTER_STREAM_SLICE_US 10000

static long long master_stream_resume_timer = -1;

static int resumeMasterStream(aeEventLoop *el, long long id, void *clientData) {
    (void)el;
    (void)id;
    (void)clientData;
    master_stream_resume_timer = -1;
    client *m = server.master;
    if (m && m->qb_pos < sdslen(m->querybuf)) processInputBuffer(m);
    return AE_NOMORE;
}

// 1 when the slice of this call, started at *start (0: not yet started),
// is spent; the resume timer is then armed.
__attribute__((noinline)) static int masterStreamSliceSpent(monotime *start) {
    monotime now = getMonotonicUs();
    if (*start == 0) {
        *start = now;
        return 0;
    }
    if (now - *start < MASTER_STREAM_SLICE_US) return 0;
    if (master_stream_resume_timer == -1)
        master_stream_resume_timer = aeCreateTimeEvent(server.el, 0, resumeMasterStream, NULL, NULL);
    return 1;
}

// Drops the bytes applied and fed on (those before reploff) from the front
// of pending_querybuf. After a spent slice, only once they are at least as
// many as the bytes left: each byte of a long stream is then moved a bounded
// number of times.
__attribute__((noinline)) static void dropAppliedMasterStream(client *c, int sliced) {
    sds pending = c->pending_querybuf;
    size_t len = sdslen(pending);
    size_t unapplied = (size_t)(c->read_reploff - c->reploff);
    if (unapplied >= len) return;
    size_t applied = len - unapplied;
    if (unapplied == 0)
        sdsclear(pending);
    else if (!sliced || applied >= unapplied)
        sdsrange(pending, (ssize_t)applied, -1);
}

void processInputBuffer(client *c) {
    // Requests left before the keys of the next ones are prefetched; -1
    // when there is no point in trying again during this call.
    int prefetched = 0;
    // Our master only: when this call's slice started, and whether it ended
    // the call.
    monotime slice_start = 0;
    int sliced = 0;
    while (c->qb_pos < sdslen(c->querybuf)) {
        // One test for the usual client, which is none of these.
        const uint64_t stops =
            CLIENT_BLOCKED | CLIENT_PENDING_COMMAND | CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP;
        if (c->flags & (stops | CLIENT_MASTER)) {
            if (c->flags & stops) break;
            // Our master's stream waits while a script runs past its time
            // limit or a load (DEBUG RELOAD, DEBUG LOADAOF) replaces the
            // data, and goes on in the next slice once this one is spent.
            if (server.lua_timedout || server.loading) break;
            if (masterStreamSliceSpent(&slice_start)) {
                sliced = 1;
                break;
            }
        }

        if (prefetched == 0) prefetched = prefetchBufferedKeys(c);
        if (prefetched > 0) prefetched--;

        if (!c->reqtype) {
            if (c->querybuf[c->qb_pos] == '*')
                c->reqtype = PROTO_REQ_MULTIBULK;
            else
                c->reqtype = PROTO_REQ_INLINE;
        }

        if (c->reqtype == PROTO_REQ_INLINE) {
            if (processInlineBuffer(c) != C_OK) break;
            if (server.gopher_enabled && !server.io_threads_do_reads && gopherClientMayRequest(c) &&
                ((c->argc == 1 && ((char *)(c->argv[0]->ptr))[0] == '/') || c->argc == 0)) {
                processGopherRequest(c);
                resetClient(c);
                c->flags |= CLIENT_CLOSE_AFTER_REPLY;
                break;
            }
        } else if (c->reqtype == PROTO_REQ_MULTIBULK) {
            if (processMultibulkBuffer(c) != C_OK) break;
        } else {
            serverPanic("Unknown request type");
        }

        if (c->argc == 0) {
            resetClient(c);
            continue;
        }

        // On an I/O thread the command waits for the main thread.
        if (c->flags & CLIENT_PENDING_READ) {
            c->flags |= CLIENT_PENDING_COMMAND;
            break;
        }

        if (processCommandAndResetClientInline(c) == C_ERR) return; // freed
    }

    if (c->qb_pos) {
        size_t qblen = sdslen(c->querybuf);
        // Usually every buffered byte was a whole request: nothing to move.
        // After a spent slice the consumed part stays in front (qb_pos
        // kept) until it is at least as long as the rest, as in
        // dropAppliedMasterStream.
        if (c->qb_pos == qblen) {
            sdsclear(c->querybuf);
            c->qb_pos = 0;
        } else if (!sliced || c->qb_pos >= qblen - c->qb_pos) {
            sdsrange(c->querybuf, c->qb_pos, -1);
            c->qb_pos = 0;
        }
    }
    if (c->flags & CLIENT_MASTER) dropAppliedMasterStream(c, sliced);
}

// ---------------------------------------------------------------------------
// Rewriting the argument vector.

static void retainOriginalCommandVector(client *c) {
    if (c->original_argv) return;
    c->original_argc = c->argc;
    c->original_argv = (robj **)zmalloc(sizeof(robj *) * c->argc);
    for (int j = 0; j < c->argc; j++) {
        c->original_argv[j] = c->argv[j];
        if (c->argv[j]) incrRefCount(c->argv[j]);
    }
}

static void relookupCommand(client *c) {
    c->cmd = lookupCommandOrOriginal((sds)c->argv[0]->ptr);
    serverAssertWithInfo(c, NULL, c->cmd != NULL);
}

void replaceClientCommandVector(client *c, int argc, robj **argv) {
    retainOriginalCommandVector(c);
    freeClientArgv(c);
    zfree(c->argv);
    c->argv = argv;
    c->argv_cap = argc;
    c->argc = argc;
    c->argv_len_sum = 0;
    for (int j = 0; j < c->argc; j++)
        if (c->argv[j]) c->argv_len_sum += getStringObjectLen(c->argv[j]);
    relookupCommand(c);
}

void rewriteClientCommandVector(client *c, int argc, ...) {
    va_list ap;
    robj **argv = (robj **)zmalloc(sizeof(robj *) * argc);
    va_start(ap, argc);
    for (int j = 0; j < argc; j++) {
        robj *a = va_arg(ap, robj *);
        argv[j] = a;
        incrRefCount(a);
    }
    va_end(ap);
    replaceClientCommandVector(c, argc, argv);
}

void rewriteClientCommandArgument(client *c, int i, robj *newval) {
    robj *oldval;
    retainOriginalCommandVector(c);
    if (i >= c->argc) {
        // Every new slot starts empty, also those skipped over.
        size_t usable;
        c->argv = (robj **)zrealloc_usable(c->argv, sizeof(robj *) * (i + 1), &usable);
        c->argv_cap = usableSlots(usable);
        for (int j = c->argc; j <= i; j++) c->argv[j] = NULL;
        c->argc = i + 1;
    }
    oldval = c->argv[i];
    if (oldval) c->argv_len_sum -= getStringObjectLen(oldval);
    if (newval) c->argv_len_sum += getStringObjectLen(newval);
    c->argv[i] = newval;
    incrRefCount(newval);
    if (oldval) decrRefCount(oldval);
    if (i == 0) relookupCommand(c);
}

void redactClientCommandArgument(client *c, int argc) {
    retainOriginalCommandVector(c);
    decrRefCount(c->original_argv[argc]);
    c->original_argv[argc] = shared.redacted;
}

void postCommand(client *c) {
    static long long lasttime = 0;
    long long now = server.unixtime;
    if (llabs(now - lasttime) > 60) {
        serverLog(
            LL_WARNING,
            "Possible SECURITY ATTACK detected. It looks like somebody is sending POST or Host: commands to "
            "Keldo. This is likely due to an attacker attempting to use Cross Protocol Scripting to "
            "compromise your Keldo instance. Connection aborted.");
        lasttime = now;
    }
    freeClientAsync(c);
}
