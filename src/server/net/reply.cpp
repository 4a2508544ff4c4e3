// The reply API: every value a command answers is encoded here in the
// client's protocol version and appended to its static buffer or its list of
// reply blocks; error replies are counted per error code; every new block is
// checked against the output-buffer limits of the client's class.
//
// Wire forms (CRLF = "\r\n", n decimal):
//   KWP2 and KWP3: "+" status, "-" error, ":" integer, "$" len CRLF bytes,
//                  "*" array header
//   null          KWP2 "$-1"   KWP3 "_"       null array: KWP2 "*-1"
//   map (n pairs) KWP2 "*" 2n  KWP3 "%" n     set: KWP2 "*" n, KWP3 "~" n
//   attribute     KWP3 "|" n   push: KWP3 ">" n
//   boolean       KWP2 ":1"/":0"              KWP3 "#t"/"#f"
//   double        KWP2 bulk "%.17g"           KWP3 "," "%.17g"
//   big number    KWP2 bulk of the digits     KWP3 "(" digits
//   verbatim      KWP2 bulk of the text       KWP3 "=" len+4 CRLF fmt ":" text

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "foundation/adlist.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "persistence/replication.h"
#include "server/acl/acl.h"
#include "server/commands/dispatch.h"
#include "server/net/networking.h"
#include "server/net/iothreads.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"

// Latest bytes of the replication backlog, logged with errors sent to our master.

// ---------------------------------------------------------------------------
// Queueing the client for writing.

// clientInstallWriteHandler's body, inline in the reply functions below.
static inline void queueForWrite(client *c) {
    if (!(c->flags & CLIENT_PENDING_WRITE) &&
        (c->replstate == REPL_STATE_NONE ||
         (c->replstate == SLAVE_STATE_ONLINE && !c->repl_put_online_on_ack))) {
        c->flags |= CLIENT_PENDING_WRITE;
        c->pending_write_node.value = c;
        listLinkNodeHead(server.clients_pending_write, &c->pending_write_node);
    }
}

void clientInstallWriteHandler(client *c) { queueForWrite(c); }

int prepareClientToWrite(client *c) {
    // The common case first: a connected client with none of the flags
    // tested below.
    const uint64_t special = CLIENT_SCRIPT | CLIENT_MODULE | CLIENT_CLOSE_ASAP | CLIENT_MASTER |
                             CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP;
    if (!(c->flags & special) && c->conn) {
        if (!c->bufpos && !listLength(c->reply) && !(c->flags & CLIENT_PENDING_READ))
            clientInstallWriteHandler(c);
        return C_OK;
    }
    // Script and module clients collect replies for their owners.
    if (c->flags & (CLIENT_SCRIPT | CLIENT_MODULE)) return C_OK;
    if (c->flags & CLIENT_CLOSE_ASAP) return C_ERR;
    if ((c->flags & CLIENT_MASTER) && !(c->flags & CLIENT_MASTER_FORCE_REPLY)) return C_ERR;
    if ((c->flags & (CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP)) && !(c->flags & CLIENT_PUSHING)) return C_ERR;
    if (!c->conn) return C_ERR;
    // An I/O thread reading for this client must not touch the server
    // lists; the main thread queues it once the batch is done.
    if (!clientHasPendingReplies(c) && !(c->flags & CLIENT_PENDING_READ)) clientInstallWriteHandler(c);
    return C_OK;
}

// prepareClientToWrite with its common case inline, for the reply
// functions below.
static inline int prepareToWrite(client *c) {
    const uint64_t special = CLIENT_SCRIPT | CLIENT_MODULE | CLIENT_CLOSE_ASAP | CLIENT_MASTER |
                             CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP;
    if (!(c->flags & special) && c->conn) {
        if (!c->bufpos && !listLength(c->reply) && !(c->flags & CLIENT_PENDING_READ)) queueForWrite(c);
        return C_OK;
    }
    return prepareClientToWrite(c);
}

// ---------------------------------------------------------------------------
// Storing bytes.

// All of the bytes into the static buffer, or none.
static size_t _addReplyToBuffer(client *c, const char *s, size_t len) {
    size_t available = sizeof(c->buf) - c->bufpos;
    if (listLength(c->reply) > 0) return 0;
    if (len > available) return 0;
    memcpy(c->buf + c->bufpos, s, len);
    c->bufpos += (int)len;
    return len;
}

static void _addReplyProtoToList(client *c, const char *s, size_t len) {
    listNode *ln = listLast(c->reply);
    clientReplyBlock *tail = ln ? (clientReplyBlock *)listNodeValue(ln) : NULL;

    if (tail) {
        size_t avail = tail->size - tail->used;
        size_t copy = avail >= len ? len : avail;
        memcpy(tail->buf + tail->used, s, copy);
        tail->used += copy;
        s += copy;
        len -= copy;
    }
    if (len) {
        size_t usable_size;
        size_t size = len < PROTO_REPLY_CHUNK_BYTES ? PROTO_REPLY_CHUNK_BYTES : len;
        tail = (clientReplyBlock *)zmalloc_usable(size + sizeof(clientReplyBlock), &usable_size);
        tail->size = usable_size - sizeof(clientReplyBlock);
        tail->used = len;
        memcpy(tail->buf, s, len);
        listAddNodeTail(c->reply, tail);
        c->reply_bytes += tail->size;
        closeClientOnOutputBufferLimitReached(c, 1);
    }
}

void _addReplyToBufferOrList(client *c, const char *s, size_t len) {
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) return;
    size_t reply_len = _addReplyToBuffer(c, s, len);
    if (len > reply_len) _addReplyProtoToList(c, s + reply_len, len - reply_len);
}

// 1 when n more bytes go into the static buffer, where _addReplyToBuffer
// would put them: no reply block in use, no close pending, room left.
static inline bool staticBufferTakes(const client *c, size_t n) {
    return !(c->flags & CLIENT_CLOSE_AFTER_REPLY) && listLength(c->reply) == 0 &&
           n <= sizeof(c->buf) - (size_t)c->bufpos;
}

// _addReplyToBufferOrList with its common case inline: all of the bytes
// into the static buffer.
static inline void addBytesToBufferOrList(client *c, const char *s, size_t len) {
    if (staticBufferTakes(c, len)) {
        memcpyShort(c->buf + c->bufpos, s, len);
        c->bufpos += (int)len;
        return;
    }
    _addReplyToBufferOrList(c, s, len);
}

// The decimal text of an integer-encoded string object.
static void addIntObjectBytes(client *c, robj *obj) {
    if (obj->encoding != OBJ_ENCODING_INT) serverPanic("Wrong obj->encoding in addReply()");
    char buf[32];
    size_t len = ll2string(buf, sizeof(buf), (long)obj->ptr);
    addBytesToBufferOrList(c, buf, len);
}

// The bytes of a string object (decimal text for the integer encoding),
// the sds case inline.
static inline void addObjectBytes(client *c, robj *obj) {
    if (sdsEncodedObject(obj))
        addBytesToBufferOrList(c, (const char *)obj->ptr, sdslen((sds)obj->ptr));
    else
        addIntObjectBytes(c, obj);
}

// ---------------------------------------------------------------------------
// Plain forms.

void addReply(client *c, robj *obj) {
    if (prepareToWrite(c) != C_OK) return;
    addObjectBytes(c, obj);
}

void addReplySds(client *c, sds s) {
    if (prepareToWrite(c) != C_OK) {
        sdsfree(s);
        return;
    }
    addBytesToBufferOrList(c, s, sdslen(s));
    sdsfree(s);
}

void addReplyProto(client *c, const char *s, size_t len) {
    if (prepareToWrite(c) != C_OK) return;
    addBytesToBufferOrList(c, s, len);
}

void addReplyStatusLength(client *c, const char *s, size_t len) {
    if (prepareToWrite(c) != C_OK) return;
    addBytesToBufferOrList(c, "+", 1);
    addBytesToBufferOrList(c, s, len);
    addBytesToBufferOrList(c, "\r\n", 2);
}

void addReplyStatus(client *c, const char *status) { addReplyStatusLength(c, status, strlen(status)); }

void addReplyStatusFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    // A status is one line.
    s = sdsmapchars(s, "\r\n", "  ", 2);
    addReplyStatusLength(c, s, sdslen(s));
    sdsfree(s);
}

// ---------------------------------------------------------------------------
// Errors and their accounting.

// An error reply is one protocol line, whatever bytes of a client, a file or
// a peer its text echoes: every error text passes through here, and a CR or
// LF in it is sent as a space.
void addReplyErrorLength(client *c, const char *s, long len) {
    if (prepareToWrite(c) != C_OK) return;
    if (!len || s[0] != '-') addBytesToBufferOrList(c, "-ERR ", 5);
    const char *end = s + len;
    while (s < end) {
        const char *p = s;
        while (p < end && *p != '\r' && *p != '\n') p++;
        addBytesToBufferOrList(c, s, (size_t)(p - s));
        if (p == end) break;
        addBytesToBufferOrList(c, " ", 1);
        s = p + 1;
    }
    addBytesToBufferOrList(c, "\r\n", 2);
}

// Keeps an error text on the client for counting later (on the main thread
// or when a fake client's output reaches a real client).
static void deferErrorText(client *c, const char *s, size_t len) {
    if (c->deferred_reply_errors == NULL) {
        c->deferred_reply_errors = listCreate();
        c->deferred_reply_errors->free = (void (*)(void *))sdsfree;
    }
    listAddNodeTail(c->deferred_reply_errors, sdsnewlen(s, len));
}

const char *errorReplyCode(const char *s, size_t len, size_t *codelen) {
    if (len && s[0] == '-') {
        size_t limit = len < 32 ? len : 32;
        for (size_t j = 1; j < limit; j++) {
            if (s[j] == ' ' || s[j] == '\r' || s[j] == '\n') {
                *codelen = j - 1;
                return s + 1;
            }
        }
    }
    *codelen = 3;
    return "ERR";
}

int afterErrorReply(client *c, const char *s, size_t len) {
    if (c->flags & CLIENT_MODULE) {
        deferErrorText(c, s, len);
        return 0;
    }
    // The statistics belong to the main thread: a protocol error found by an
    // I/O thread is counted when the main thread takes the client back.
    if (inIOThread()) {
        deferErrorText(c, s, len);
        return 0;
    }

    server.stat_total_error_replies++;
    size_t codelen;
    const char *code = errorReplyCode(s, len, &codelen);
    incrementErrorCount(code, codelen);

    int ctype = getClientType(c);
    if (ctype == CLIENT_TYPE_MASTER || ctype == CLIENT_TYPE_SLAVE || c->id == CLIENT_ID_AOF) {
        const char *to, *from;
        if (c->id == CLIENT_ID_AOF) {
            to = "AOF-loading-client";
            from = "server";
        } else if (ctype == CLIENT_TYPE_MASTER) {
            to = "master";
            from = "replica";
        } else {
            to = "replica";
            from = "master";
        }
        if (len > 4096) len = 4096;
        const char *cmdname = c->lastcmd ? c->lastcmd->name : "<unknown>";
        serverLog(
            LL_WARNING,
            "== CRITICAL == This %s is sending an error to its %s: '%.*s' after processing the command '%s'",
            from, to, (int)len, s, cmdname);
        if (ctype == CLIENT_TYPE_MASTER && server.repl_backlog && server.repl_backlog_histlen > 0)
            showLatestBacklog();
        server.stat_unexpected_error_replies++;
    }
    return 1;
}

void uncountErrorReplies(const char *code, size_t codelen, long long n) {
    server.stat_total_error_replies -= n;
    decrementErrorCount(code, codelen, (uint64_t)n);
}

void deferredAfterErrorReply(client *c, list *errors) {
    listIter li;
    listNode *ln;
    listRewind(errors, &li);
    while ((ln = listNext(&li))) {
        sds err = (sds)ln->value;
        afterErrorReply(c, err, sdslen(err));
    }
}

void addReplyError(client *c, const char *err) {
    size_t len = strlen(err);
    addReplyErrorLength(c, err, (long)len);
    afterErrorReply(c, err, len);
}

void addReplyErrorSds(client *c, sds err) {
    addReplyErrorLength(c, err, sdslen(err));
    afterErrorReply(c, err, sdslen(err));
    sdsfree(err);
}

void addReplyErrorObject(client *c, robj *err) {
    addReply(c, err);
    afterErrorReply(c, (const char *)err->ptr, sdslen((sds)err->ptr) - 2); // without the CRLF
}

void addReplyErrorFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    addReplyErrorText(c, s);
    sdsfree(s);
}

int addReplyErrorText(client *c, sds s) {
    // Trailing CR/LF go (inner ones become spaces on the way out).
    size_t len = sdslen(s);
    while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) len--;
    sdsIncrLen(s, -(ssize_t)(sdslen(s) - len));
    addReplyErrorLength(c, s, sdslen(s));
    return afterErrorReply(c, s, sdslen(s));
}

// ---------------------------------------------------------------------------
// Integers and headers.

// The shared "<prefix><n>\r\n" header of a small n, or NULL when there is
// none for this prefix or n.
static robj *sharedHeader(char prefix, long long n) {
    if (n < 0 || n >= OBJ_SHARED_BULKHDR_LEN) return NULL;
    switch (prefix) {
        case '*': return shared.mbulkhdr[n];
        case '$': return shared.bulkhdr[n];
        case '%': return shared.maphdr[n];
        case '~': return shared.sethdr[n];
        default: return NULL;
    }
}

// Room for a prefix, the decimal of any long long and CRLF.
#define PREFIXED_LL_MAX 32

// Writes prefix, the decimal of ll and CRLF at buf, which has room for
// PREFIXED_LL_MAX bytes; returns the length.
static size_t formatPrefixedLongLongAt(char *buf, char prefix, long long ll) {
    buf[0] = prefix;
    int len;
    if (ll >= 0 && ll < 100000000) {
        // Up to eight digits (value lengths, counts, most integers): the
        // digit count from a few comparisons, the digits written backwards,
        // without ll2string's sign, room and terminator handling.
        uint32_t v = (uint32_t)ll;
        if (v < 10000)
            len = v < 100 ? 1 + (v >= 10) : 3 + (v >= 1000);
        else
            len = v < 1000000 ? 5 + (v >= 100000) : 7 + (v >= 10000000);
        writeDigits32(buf + 1, (uint32_t)len, v);
    } else {
        len = ll2string(buf + 1, PREFIXED_LL_MAX - 1, ll);
    }
    buf[len + 1] = '\r';
    buf[len + 2] = '\n';
    return (size_t)len + 3;
}

static size_t formatPrefixedLongLong(char (&buf)[PREFIXED_LL_MAX], char prefix, long long ll) {
    return formatPrefixedLongLongAt(buf, prefix, ll);
}

// The prefix, the decimal and CRLF, formatted. When the static buffer takes
// the whole reply (as _addReplyToBuffer would), the text is written straight
// into it.
static inline void addFormattedLongLongWithPrefix(client *c, long long ll, char prefix) {
    if (staticBufferTakes(c, PREFIXED_LL_MAX)) {
        c->bufpos += (int)formatPrefixedLongLongAt(c->buf + c->bufpos, prefix, ll);
        return;
    }
    char buf[PREFIXED_LL_MAX];
    addBytesToBufferOrList(c, buf, formatPrefixedLongLong(buf, prefix, ll));
}

// ":" / "*" / "$" / ... followed by the decimal and CRLF, from the shared
// headers for small lengths.
static void addLongLongWithPrefixRaw(client *c, long long ll, char prefix) {
    if (robj *hdr = sharedHeader(prefix, ll)) {
        addBytesToBufferOrList(c, (const char *)hdr->ptr, sdslen((sds)hdr->ptr));
        return;
    }
    addFormattedLongLongWithPrefix(c, ll, prefix);
}

void addReplyLongLongWithPrefix(client *c, long long ll, char prefix) {
    if (prepareToWrite(c) != C_OK) return;
    addLongLongWithPrefixRaw(c, ll, prefix);
}

void addReplyLongLong(client *c, long long ll) {
    if (ll == 0) {
        addReply(c, shared.czero);
    } else if (ll == 1) {
        addReply(c, shared.cone);
    } else if (prepareToWrite(c) == C_OK) {
        // There are no shared ":" headers: formatted at once.
        addFormattedLongLongWithPrefix(c, ll, ':');
    }
}

void addReplyAggregateLen(client *c, long length, int prefix) {
    serverAssert(length >= 0);
    addReplyLongLongWithPrefix(c, length, (char)prefix);
}

void addReplyArrayLen(client *c, long length) { addReplyAggregateLen(c, length, '*'); }

void addReplyMapLen(client *c, long length) {
    int prefix = c->kwp == 2 ? '*' : '%';
    if (c->kwp == 2) length *= 2;
    addReplyAggregateLen(c, length, prefix);
}

void addReplySetLen(client *c, long length) { addReplyAggregateLen(c, length, c->kwp == 2 ? '*' : '~'); }

void addReplyAttributeLen(client *c, long length) {
    serverAssertWithInfo(c, NULL, c->kwp >= 3);
    addReplyAggregateLen(c, length, '|');
}

void addReplyPushLen(client *c, long length) {
    serverAssertWithInfo(c, NULL, c->kwp >= 3);
    serverAssertWithInfo(c, NULL, c->flags & CLIENT_PUSHING);
    addReplyAggregateLen(c, length, '>');
}

void addReplyNull(client *c) {
    if (c->kwp == 2)
        addReplyProto(c, "$-1\r\n", 5);
    else
        addReplyProto(c, "_\r\n", 3);
}

void addReplyNullArray(client *c) {
    if (c->kwp == 2)
        addReplyProto(c, "*-1\r\n", 5);
    else
        addReplyProto(c, "_\r\n", 3);
}

void addReplyBool(client *c, int b) {
    if (c->kwp == 2)
        addReply(c, b ? shared.cone : shared.czero);
    else
        addReplyProto(c, b ? "#t\r\n" : "#f\r\n", 4);
}

// ---------------------------------------------------------------------------
// Bulk strings.

void addReplyBulkLen(client *c, robj *obj) {
    addReplyLongLongWithPrefix(c, (long long)stringObjectLen(obj), '$');
}

void addReplyBulk(client *c, robj *obj) {
    if (prepareToWrite(c) != C_OK) return;
    // The usual case in one go: a string's header, bytes and CRLF all
    // fitting the static buffer are written there at once, the same bytes
    // the three appends below would put there.
    if (obj->type == OBJ_STRING && sdsEncodedObject(obj)) {
        size_t len = sdslen((sds)obj->ptr);
        if (len <= sizeof(c->buf) && staticBufferTakes(c, len + PREFIXED_LL_MAX + 2)) {
            char *p = c->buf + c->bufpos;
            p += formatPrefixedLongLongAt(p, '$', (long long)len);
            memcpyShort(p, (const char *)obj->ptr, len);
            p += len;
            p[0] = '\r';
            p[1] = '\n';
            c->bufpos = (int)(p + 2 - c->buf);
            return;
        }
    }
    addLongLongWithPrefixRaw(c, (long long)stringObjectLen(obj), '$');
    addObjectBytes(c, obj);
    addBytesToBufferOrList(c, "\r\n", 2);
}

void addReplyBulkCBuffer(client *c, const void *p, size_t len) {
    if (prepareToWrite(c) != C_OK) return;
    addLongLongWithPrefixRaw(c, (long long)len, '$');
    addBytesToBufferOrList(c, (const char *)p, len);
    addBytesToBufferOrList(c, "\r\n", 2);
}

void addReplyBulkSds(client *c, sds s) {
    addReplyBulkCBuffer(c, s, sdslen(s));
    sdsfree(s);
}

void addReplyBulkCString(client *c, const char *s) {
    if (s == NULL)
        addReplyNull(c);
    else
        addReplyBulkCBuffer(c, s, strlen(s));
}

void addReplyBulkLongLong(client *c, long long ll) {
    char buf[64];
    int len = ll2string(buf, sizeof(buf), ll);
    addReplyBulkCBuffer(c, buf, len);
}

// ---------------------------------------------------------------------------
// Numbers and typed texts.

void addReplyDouble(client *c, double d) {
    char dbuf[MAX_LONG_DOUBLE_CHARS + 3];
    if (c->kwp == 2) {
        int dlen = snprintf(dbuf, sizeof(dbuf), "%.17g", d);
        addReplyBulkCBuffer(c, dbuf, dlen);
    } else {
        dbuf[0] = ',';
        int dlen = snprintf(dbuf + 1, sizeof(dbuf) - 1, "%.17g", d);
        dbuf[dlen + 1] = '\r';
        dbuf[dlen + 2] = '\n';
        addReplyProto(c, dbuf, dlen + 3);
    }
}

void addReplyHumanLongDouble(client *c, long double d) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    int len = ld2string(buf, sizeof(buf), d, LD_STR_HUMAN);
    if (c->kwp == 2) {
        addReplyBulkCBuffer(c, buf, len);
    } else {
        if (prepareToWrite(c) != C_OK) return;
        addBytesToBufferOrList(c, ",", 1);
        addBytesToBufferOrList(c, buf, len);
        addBytesToBufferOrList(c, "\r\n", 2);
    }
}

void addReplyBigNum(client *c, const char *num, size_t len) {
    if (c->kwp == 2) {
        addReplyBulkCBuffer(c, num, len);
    } else {
        if (prepareToWrite(c) != C_OK) return;
        addBytesToBufferOrList(c, "(", 1);
        addBytesToBufferOrList(c, num, len);
        addBytesToBufferOrList(c, "\r\n", 2);
    }
}

void addReplyVerbatim(client *c, const char *s, size_t len, const char *ext) {
    if (c->kwp == 2) {
        addReplyBulkCBuffer(c, s, len);
        return;
    }
    if (prepareToWrite(c) != C_OK) return;
    char buf[32];
    int preflen = snprintf(buf, sizeof(buf), "=%zu\r\nxxx:", len + 4);
    char *p = buf + preflen - 4;
    for (int i = 0; i < 3; i++) {
        if (*ext == '\0') {
            p[i] = ' ';
        } else {
            p[i] = *ext++;
        }
    }
    addBytesToBufferOrList(c, buf, preflen);
    addBytesToBufferOrList(c, s, len);
    addBytesToBufferOrList(c, "\r\n", 2);
}

// ---------------------------------------------------------------------------
// Deferred lengths.

void trimReplyUnusedTailSpace(client *c) {
    listNode *ln = listLast(c->reply);
    clientReplyBlock *tail = ln ? (clientReplyBlock *)listNodeValue(ln) : NULL;
    if (!tail) return; // no blocks, or a placeholder last
    if (tail->size - tail->used > tail->size / 4 && tail->used < PROTO_REPLY_CHUNK_BYTES) {
        size_t old_size = tail->size;
        size_t usable_size;
        tail = (clientReplyBlock *)zrealloc_usable(tail, tail->used + sizeof(clientReplyBlock), &usable_size);
        tail->size = usable_size - sizeof(clientReplyBlock);
        c->reply_bytes = c->reply_bytes + tail->size - old_size;
        listNodeValue(ln) = tail;
    }
}

void *addReplyDeferredLen(client *c) {
    if (prepareToWrite(c) != C_OK) return NULL;
    trimReplyUnusedTailSpace(c);
    listAddNodeTail(c->reply, NULL);
    return listLast(c->reply);
}

void setDeferredReply(client *c, void *node, const char *s, size_t length) {
    listNode *ln = (listNode *)node;
    clientReplyBlock *next, *prev;

    if (node == NULL) return;
    serverAssert(!listNodeValue(ln));

    // Free room at the end of the previous block takes the header, or its
    // start.
    if (ln->prev != NULL && (prev = (clientReplyBlock *)listNodeValue(ln->prev)) != NULL &&
        prev->size - prev->used > 0) {
        size_t len_to_copy = prev->size - prev->used;
        if (len_to_copy > length) len_to_copy = length;
        memcpy(prev->buf + prev->used, s, len_to_copy);
        prev->used += len_to_copy;
        length -= len_to_copy;
        if (length == 0) {
            listDelNode(c->reply, ln);
            return;
        }
        s += len_to_copy;
    }

    // A small next block with room gets the rest in front of its bytes.
    if (ln->next != NULL && (next = (clientReplyBlock *)listNodeValue(ln->next)) != NULL &&
        next->size - next->used >= length && next->used < PROTO_REPLY_CHUNK_BYTES * 4) {
        memmove(next->buf + length, next->buf, next->used);
        memcpy(next->buf, s, length);
        next->used += length;
        listDelNode(c->reply, ln);
    } else {
        size_t usable_size;
        clientReplyBlock *buf =
            (clientReplyBlock *)zmalloc_usable(length + sizeof(clientReplyBlock), &usable_size);
        buf->size = usable_size - sizeof(clientReplyBlock);
        buf->used = length;
        memcpy(buf->buf, s, length);
        listNodeValue(ln) = buf;
        c->reply_bytes += buf->size;
        closeClientOnOutputBufferLimitReached(c, 1);
    }
}

void setDeferredAggregateLen(client *c, void *node, long length, char prefix) {
    serverAssert(length >= 0);
    if (node == NULL) return;
    if (robj *hdr = sharedHeader(prefix, length)) {
        setDeferredReply(c, node, (const char *)hdr->ptr, sdslen((sds)hdr->ptr));
        return;
    }
    char buf[PREFIXED_LL_MAX];
    setDeferredReply(c, node, buf, formatPrefixedLongLong(buf, prefix, length));
}

void setDeferredArrayLen(client *c, void *node, long length) {
    setDeferredAggregateLen(c, node, length, '*');
}

void setDeferredMapLen(client *c, void *node, long length) {
    int prefix = c->kwp == 2 ? '*' : '%';
    if (c->kwp == 2) length *= 2;
    setDeferredAggregateLen(c, node, length, (char)prefix);
}

void setDeferredSetLen(client *c, void *node, long length) {
    setDeferredAggregateLen(c, node, length, c->kwp == 2 ? '*' : '~');
}

void setDeferredAttributeLen(client *c, void *node, long length) {
    serverAssertWithInfo(c, NULL, c->kwp >= 3);
    setDeferredAggregateLen(c, node, length, '|');
}

void setDeferredPushLen(client *c, void *node, long length) {
    serverAssertWithInfo(c, NULL, c->kwp >= 3);
    setDeferredAggregateLen(c, node, length, '>');
}

void setDeferredReplyBulkSds(client *c, void *node, sds s) {
    sds reply = sdscatprintf(sdsempty(), "$%d\r\n", (int)sdslen(s));
    reply = sdscatlen(reply, s, sdslen(s));
    reply = sdscatlen(reply, "\r\n", 2);
    setDeferredReply(c, node, reply, sdslen(reply));
    sdsfree(reply);
    sdsfree(s);
}

// ---------------------------------------------------------------------------
// Help and syntax errors.

void addReplyHelp(client *c, const char **help) {
    sds cmd = sdsnew((char *)c->argv[0]->ptr);
    void *blenp = addReplyDeferredLen(c);
    int blen = 0;

    sdstoupper(cmd);
    addReplyStatusFormat(c, "%s <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", cmd);
    sdsfree(cmd);

    while (help[blen]) addReplyStatus(c, help[blen++]);

    addReplyStatus(c, "HELP");
    addReplyStatus(c, "    Prints this help.");

    blen += 1; // the first line
    blen += 2; // the HELP lines
    setDeferredArrayLen(c, blenp, blen);
}

void addReplySubcommandSyntaxError(client *c) {
    sds cmd = sdsnew((char *)c->argv[0]->ptr);
    sdstoupper(cmd);
    addReplyErrorFormat(c, "Unknown subcommand or wrong number of arguments for '%s'. Try %s HELP.",
                        c->argc > 1 ? (char *)c->argv[1]->ptr : "", cmd);
    sdsfree(cmd);
}

// ---------------------------------------------------------------------------
// Moving output between clients.

void addReplyFromClient(client *dst, client *src) {
    if (src->flags & CLIENT_CLOSE_ASAP) {
        sds client = clientLogDescription(dst);
        freeClientAsync(dst);
        serverLog(LL_WARNING, "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.",
                  client);
        sdsfree(client);
        return;
    }

    if (src->bufpos) addReplyProto(dst, src->buf, src->bufpos);
    if (prepareClientToWrite(dst) != C_OK) return;
    if (dst->flags & CLIENT_CLOSE_AFTER_REPLY) return;

    if (listLength(src->reply)) listJoin(dst->reply, src->reply);
    dst->reply_bytes += src->reply_bytes;
    src->reply_bytes = 0;
    src->bufpos = 0;

    if (src->deferred_reply_errors) {
        deferredAfterErrorReply(dst, src->deferred_reply_errors);
        listRelease(src->deferred_reply_errors);
        src->deferred_reply_errors = NULL;
    }

    closeClientOnOutputBufferLimitReached(dst, 1);
}

void copyClientOutputBuffer(client *dst, client *src) {
    listRelease(dst->reply);
    dst->sentlen = 0;
    dst->reply = listDup(src->reply);
    memcpy(dst->buf, src->buf, src->bufpos);
    dst->bufpos = src->bufpos;
    dst->reply_bytes = src->reply_bytes;
}

// ---------------------------------------------------------------------------
// Output-buffer limits.

unsigned long getClientOutputBufferMemoryUsage(client *c) {
    unsigned long list_item_size = sizeof(listNode) + sizeof(clientReplyBlock);
    return c->reply_bytes + (list_item_size * listLength(c->reply));
}

int checkClientOutputBufferLimits(client *c) {
    int soft = 0, hard = 0, klass;
    unsigned long used_mem = getClientOutputBufferMemoryUsage(c);

    klass = getClientType(c);
    if (klass == CLIENT_TYPE_MASTER) klass = CLIENT_TYPE_NORMAL;

    if (server.client_obuf_limits[klass].hard_limit_bytes &&
        used_mem >= server.client_obuf_limits[klass].hard_limit_bytes)
        hard = 1;
    if (server.client_obuf_limits[klass].soft_limit_bytes &&
        used_mem >= server.client_obuf_limits[klass].soft_limit_bytes)
        soft = 1;

    if (soft) {
        if (c->obuf_soft_limit_reached_time == 0) {
            c->obuf_soft_limit_reached_time = server.unixtime;
            soft = 0; // the first time is not yet over the limit
        } else {
            time_t elapsed = server.unixtime - c->obuf_soft_limit_reached_time;
            if (elapsed <= server.client_obuf_limits[klass].soft_limit_seconds) soft = 0;
        }
    } else {
        c->obuf_soft_limit_reached_time = 0;
    }
    return soft || hard;
}

int closeClientOnOutputBufferLimitReached(client *c, int async) {
    if (!c->conn) return 0;
    serverAssert(c->reply_bytes < SIZE_MAX - (1024 * 64));
    if (c->reply_bytes == 0 || (c->flags & CLIENT_CLOSE_ASAP)) return 0;
    if (checkClientOutputBufferLimits(c)) {
        sds client = clientLogDescription(c);
        if (async) {
            freeClientAsync(c);
            serverLog(LL_WARNING,
                      "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.",
                      client);
        } else {
            freeClient(c);
            serverLog(LL_WARNING, "Client %s closed for overcoming of output buffer limits.", client);
        }
        sdsfree(client);
        return 1;
    }
    return 0;
}
