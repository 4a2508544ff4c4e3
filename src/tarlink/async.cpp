// The asynchronous layer: command queueing with reply callbacks,
// subscriptions, push replies, time-outs, disconnection and deferred
// release.
#include "tarlink/async.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "tarlink/net.h"
#include "tarlink/tl_dict.h"

namespace {

// ---- the callback dictionary: tl_ string keys -> callback record copies ----

unsigned int callbackHash(const void *key) {
    return tlDictGenHashFunction((const unsigned char *)key, (int)tl_sdslen((tl_sds)key));
}

void *callbackValDup(void *privdata, const void *src) {
    (void)privdata;
    auto *dup = (keldoCallback *)tl_malloc(sizeof(keldoCallback));
    if (dup == nullptr) return nullptr;
    memcpy(dup, src, sizeof(keldoCallback));
    return dup;
}

int callbackKeyCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    size_t l1 = tl_sdslen((tl_sds)key1);
    size_t l2 = tl_sdslen((tl_sds)key2);
    if (l1 != l2) return 0;
    return memcmp(key1, key2, l1) == 0;
}

void callbackKeyDestructor(void *privdata, void *key) {
    (void)privdata;
    tl_sdsfree((tl_sds)key);
}

void callbackValDestructor(void *privdata, void *val) {
    (void)privdata;
    tl_free(val);
}

tlDictType callbackDict = {
    callbackHash, nullptr, callbackValDup, callbackKeyCompare, callbackKeyDestructor, callbackValDestructor};

// ---- callback FIFOs ----

int pushCallback(keldoCallbackList *list, const keldoCallback *source) {
    auto *cb = (keldoCallback *)tl_malloc(sizeof(keldoCallback));
    if (cb == nullptr) return KELDO_ERR;
    *cb = *source;
    cb->next = nullptr;
    if (list->head == nullptr) list->head = cb;
    if (list->tail != nullptr) list->tail->next = cb;
    list->tail = cb;
    return KELDO_OK;
}

int shiftCallback(keldoCallbackList *list, keldoCallback *target) {
    keldoCallback *cb = list->head;
    if (cb == nullptr) return KELDO_ERR;
    list->head = cb->next;
    if (cb == list->tail) list->tail = nullptr;
    if (target != nullptr) *target = *cb;
    tl_free(cb);
    return KELDO_OK;
}

void runCallback(keldoAsyncContext *ac, keldoCallback *cb, void *reply) {
    keldoContext *c = &ac->c;
    if (cb->fn != nullptr) {
        c->flags |= KELDO_IN_CALLBACK;
        cb->fn(ac, reply, cb->privdata);
        c->flags &= ~KELDO_IN_CALLBACK;
    }
}

void runPushCallback(keldoAsyncContext *ac, void *reply) {
    if (ac->push_cb) {
        ac->c.flags |= KELDO_IN_CALLBACK;
        ac->push_cb(ac, reply);
        ac->c.flags &= ~KELDO_IN_CALLBACK;
    }
}

void copyError(keldoAsyncContext *ac) {
    ac->err = ac->c.err;
    ac->errstr = ac->c.errstr;
}

// ---- event-loop hooks ----

void refreshTimeout(keldoAsyncContext *ac) {
    if (ac->ev.scheduleTimer == nullptr) return;
    keldoContext *c = &ac->c;
    struct timeval *tv = (c->flags & KELDO_CONNECTED) ? c->command_timeout : c->connect_timeout;
    if (tv != nullptr && (tv->tv_sec || tv->tv_usec)) ac->ev.scheduleTimer(ac->ev.data, *tv);
}

void elAddRead(keldoAsyncContext *ac) {
    refreshTimeout(ac);
    if (ac->ev.addRead) ac->ev.addRead(ac->ev.data);
}

void elAddWrite(keldoAsyncContext *ac) {
    refreshTimeout(ac);
    if (ac->ev.addWrite) ac->ev.addWrite(ac->ev.data);
}

void elDelWrite(keldoAsyncContext *ac) {
    if (ac->ev.delWrite) ac->ev.delWrite(ac->ev.data);
}

void elCleanup(keldoAsyncContext *ac) {
    if (ac->ev.cleanup) {
        void (*cleanup)(void *) = ac->ev.cleanup;
        ac->ev.cleanup = nullptr;
        cleanup(ac->ev.data);
    }
}

// ---- release and disconnect ----

void callDictCallbacks(keldoAsyncContext *ac, tlDict *d) {
    if (d == nullptr) return;
    tlDictIterator *it = tlDictGetIterator(d);
    if (it == nullptr) return;
    tlDictEntry *de;
    while ((de = tlDictNext(it)) != nullptr) {
        keldoCallback cb = *(keldoCallback *)de->val;
        runCallback(ac, &cb, nullptr);
    }
    tlDictReleaseIterator(it);
}

// Releases the context: every pending callback gets no reply, then the
// disconnect callback (for a context that was connected) and data cleanup.
void asyncFreeNow(keldoAsyncContext *ac) {
    keldoContext *c = &ac->c;
    keldoCallback cb;
    while (shiftCallback(&ac->replies, &cb) == KELDO_OK) runCallback(ac, &cb, nullptr);
    while (shiftCallback(&ac->sub.invalid, &cb) == KELDO_OK) runCallback(ac, &cb, nullptr);
    callDictCallbacks(ac, ac->sub.channels);
    callDictCallbacks(ac, ac->sub.patterns);
    tlDictRelease(ac->sub.channels);
    tlDictRelease(ac->sub.patterns);
    ac->sub.channels = ac->sub.patterns = nullptr;
    elCleanup(ac);
    if ((c->flags & KELDO_CONNECTED) && ac->onDisconnect) {
        int status = (c->flags & KELDO_FREEING) ? KELDO_OK : (c->err == 0 ? KELDO_OK : KELDO_ERR);
        ac->onDisconnect(ac, status);
    }
    if (ac->dataCleanup) ac->dataCleanup(ac->data);
    keldoFree(c);
}

// Disconnects: with an error every later command is refused; the context is
// released unless KELDO_NO_AUTO_FREE.
void asyncDisconnectNow(keldoAsyncContext *ac) {
    keldoContext *c = &ac->c;
    copyError(ac);
    if (ac->err) c->flags |= KELDO_DISCONNECTING;
    elCleanup(ac);
    if (!(c->flags & KELDO_NO_AUTO_FREE)) asyncFreeNow(ac);
}

// ---- connect completion ----

// Tells the connect callback that the connect failed. The callback may
// release or disconnect its context: both are deferred until it has
// returned, as on success. True when it asked for the context's release.
bool notifyConnectFailed(keldoAsyncContext *ac) {
    keldoContext *c = &ac->c;
    if (ac->onConnect) {
        c->flags |= KELDO_IN_CALLBACK;
        ac->onConnect(ac, KELDO_ERR);
        c->flags &= ~KELDO_IN_CALLBACK;
    }
    return (c->flags & KELDO_FREEING) != 0;
}

int handleConnectFailure(keldoAsyncContext *ac) {
    copyError(ac);
    if (notifyConnectFailed(ac))
        asyncFreeNow(ac);
    else
        asyncDisconnectNow(ac);
    return KELDO_ERR;
}

int handleConnect(keldoAsyncContext *ac) {
    keldoContext *c = &ac->c;
    int completed = 0;
    if (keldoCheckConnectDone(c, &completed) == KELDO_ERR) {
        // Make sure an error is recorded even if the socket reports none.
        if (keldoCheckSocketError(c) == KELDO_OK) __keldoSetError(c, KELDO_ERR_IO, "Connection failed");
        return handleConnectFailure(ac);
    }
    if (completed == 1) {
        if (c->connection_type == KELDO_CONN_TCP && keldoSetTcpNoDelay(c) == KELDO_ERR)
            return handleConnectFailure(ac);
        if (ac->onConnect) {
            // The callback may release or disconnect its own context: both
            // are deferred until it has returned, as inside reply callbacks.
            c->flags |= KELDO_IN_CALLBACK;
            ac->onConnect(ac, KELDO_OK);
            c->flags &= ~KELDO_IN_CALLBACK;
        }
        c->flags |= KELDO_CONNECTED;
        if (c->flags & KELDO_FREEING) {
            asyncFreeNow(ac);
            return KELDO_ERR;
        }
        if ((c->flags & KELDO_DISCONNECTING) && ac->replies.head == nullptr) {
            asyncDisconnectNow(ac);
            return KELDO_ERR;
        }
    }
    return KELDO_OK;
}

// Whether the connection is up, finishing a connect in progress first. False
// while it is still under way, or when it failed or the context went away.
bool connectionReady(keldoAsyncContext *ac) {
    if (ac->c.flags & KELDO_CONNECTED) return true;
    return handleConnect(ac) == KELDO_OK && (ac->c.flags & KELDO_CONNECTED);
}

// ---- reply dispatch ----

bool isTextReply(const keldoReply *r) {
    return r->type == KELDO_REPLY_STRING || r->type == KELDO_REPLY_STATUS;
}

bool nameIs(const char *s, size_t len, const char *word) {
    size_t wl = strlen(word);
    return len == wl && strncasecmp(s, word, wl) == 0;
}

// A push reply that carries a subscription message or confirmation.
bool isSubscriptionPush(const keldoReply *r) {
    if (r->elements < 1 || !isTextReply(r->element[0]) || r->element[0]->len < 7) return false;
    const char *str = r->element[0]->str;
    size_t len = r->element[0]->len;
    if (str[0] == 'p' || str[0] == 'P') {
        str++;
        len--;
    }
    // A prefix of one of the kinds, over its whole length.
    static const char *kinds[] = {"subscribe", "message", "unsubscribe"};
    for (const char *kind : kinds) {
        if (len <= strlen(kind) && strncasecmp(str, kind, len) == 0) return true;
    }
    return false;
}

// Selects the callback of a reply that arrives while subscribed (none when
// nothing matches). False when memory ran out (the error is recorded).
bool selectSubscriptionCallback(keldoAsyncContext *ac, keldoReply *r, keldoCallback *dstcb) {
    keldoContext *c = &ac->c;
    // dstcb may still hold the callback of the previous reply.
    *dstcb = keldoCallback{};
    bool aggregate = r->type == KELDO_REPLY_ARRAY || r->type == KELDO_REPLY_PUSH;
    // The shape is checked before elements 1 and 2 are used; anything that
    // does not look like a subscription reply is treated as the reply of an
    // ordinary command.
    if (!aggregate || r->elements < 2 || !isTextReply(r->element[0]) ||
        !(isTextReply(r->element[1]) || r->element[1]->type == KELDO_REPLY_NIL)) {
        shiftCallback(&ac->sub.invalid, dstcb);
        return true;
    }
    const char *kind = r->element[0]->str;
    size_t kindlen = r->element[0]->len;
    bool pvariant = kindlen > 0 && tolower((unsigned char)kind[0]) == 'p';
    if (pvariant) {
        kind++;
        kindlen--;
    }
    tlDict *callbacks = pvariant ? ac->sub.patterns : ac->sub.channels;
    bool unsubscribe = nameIs(kind, kindlen, "unsubscribe");
    if (r->element[1]->type != KELDO_REPLY_NIL) {
        tl_sds sname = tl_sdsnewlen(r->element[1]->str, r->element[1]->len);
        if (sname == nullptr) {
            __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
            return false;
        }
        tlDictEntry *de = tlDictFind(callbacks, sname);
        if (de != nullptr) {
            auto *existcb = (keldoCallback *)de->val;
            *dstcb = *existcb;
            if (nameIs(kind, kindlen, "subscribe")) {
                existcb->pending_subs -= 1;
            } else if (unsubscribe && existcb->pending_subs == 0) {
                tlDictDelete(callbacks, sname);
            }
        }
        tl_sdsfree(sname);
    }
    if (unsubscribe && r->elements >= 3 && r->element[2]->type == KELDO_REPLY_INTEGER &&
        r->element[2]->integer == 0 && ac->sub.channels->used == 0 && ac->sub.patterns->used == 0)
        c->flags &= ~KELDO_SUBSCRIBED;
    return true;
}

// Finds the next argument of a formatted request in [start, end): sets *str
// and *len and returns the position after it, or NULL when there is none or
// the request is malformed.
const char *nextArgument(const char *start, const char *end, const char **str, size_t *len) {
    if (start >= end) return nullptr;
    const char *p = (const char *)memchr(start, '$', (size_t)(end - start));
    if (p == nullptr) return nullptr;
    p++;
    size_t n = 0;
    bool digits = false;
    while (p < end && *p >= '0' && *p <= '9') {
        if (__builtin_mul_overflow(n, (size_t)10, &n) || __builtin_add_overflow(n, (size_t)(*p - '0'), &n))
            return nullptr;
        digits = true;
        p++;
    }
    if (!digits || end - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;
    p += 2;
    if ((size_t)(end - p) < n || (size_t)(end - p) - n < 2) return nullptr;
    *str = p;
    *len = n;
    return p + n + 2;
}

int asyncCommand(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, const char *cmd, size_t len) {
    keldoContext *c = &ac->c;
    if (c->flags & (KELDO_DISCONNECTING | KELDO_FREEING)) return KELDO_ERR;
    keldoCallback cb = {nullptr, fn, 1, privdata};
    // Room for the request first, so that nothing is queued for a request
    // that can't be buffered.
    tl_sds room = tl_sdsMakeRoomFor(c->obuf, len);
    if (room == nullptr) {
        __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
        copyError(ac);
        return KELDO_ERR;
    }
    c->obuf = room;

    const char *end = cmd + len;
    const char *cstr = nullptr;
    size_t clen = 0;
    const char *p = nextArgument(cmd, end, &cstr, &clen);
    int queued = KELDO_OK;
    bool hasnext = p != nullptr && p < end && *p == '$';
    bool pvariant = false;
    if (p != nullptr && clen > 0 && (cstr[0] == 'p' || cstr[0] == 'P')) {
        pvariant = true;
        cstr++;
        clen--;
    }
    if (p != nullptr && hasnext && nameIs(cstr, clen, "subscribe")) {
        c->flags |= KELDO_SUBSCRIBED;
        tlDict *cbdict = pvariant ? ac->sub.patterns : ac->sub.channels;
        const char *astr;
        size_t alen;
        while ((p = nextArgument(p, end, &astr, &alen)) != nullptr) {
            tl_sds sname = tl_sdsnewlen(astr, alen);
            if (sname == nullptr) goto oom;
            tlDictEntry *de = tlDictFind(cbdict, sname);
            if (de != nullptr) cb.pending_subs = ((keldoCallback *)de->val)->pending_subs + 1;
            int ret = tlDictReplace(cbdict, sname, &cb);
            if (ret != 1) tl_sdsfree(sname); // the key was not taken
            if (ret < 0) goto oom;
        }
    } else if (p != nullptr && nameIs(cstr, clen, "unsubscribe")) {
        // Each unsubscribed name gets its reply through the dictionaries.
        if (!(c->flags & KELDO_SUBSCRIBED)) return KELDO_ERR;
    } else if (p != nullptr && !pvariant && nameIs(cstr, clen, "monitor")) {
        c->flags |= KELDO_MONITORING;
        queued = pushCallback(&ac->replies, &cb);
    } else if (c->flags & KELDO_SUBSCRIBED) {
        queued = pushCallback(&ac->sub.invalid, &cb);
    } else {
        queued = pushCallback(&ac->replies, &cb);
    }
    if (queued != KELDO_OK) goto oom;

    // The room was reserved above: this append does not allocate.
    __keldoAppendCommand(c, cmd, len);
    elAddWrite(ac);
    return KELDO_OK;

oom:
    __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
    copyError(ac);
    return KELDO_ERR;
}

} // namespace

keldoAsyncContext *keldoAsyncConnectWithOptions(const keldoOptions *options) {
    keldoOptions myOptions = *options;
    myOptions.push_cb = nullptr;
    myOptions.options |= KELDO_OPT_NONBLOCK | KELDO_OPT_NO_PUSH_AUTOFREE;
    keldoContext *c = keldoConnectWithOptions(&myOptions);
    if (c == nullptr) return nullptr;

    tlDict *channels = tlDictCreate(&callbackDict, nullptr);
    tlDict *patterns = tlDictCreate(&callbackDict, nullptr);
    if (channels == nullptr || patterns == nullptr) {
        tlDictRelease(channels);
        tlDictRelease(patterns);
        keldoFree(c);
        return nullptr;
    }
    // The connection context grows in place into an asynchronous context.
    auto *ac = (keldoAsyncContext *)tl_realloc(c, sizeof(keldoAsyncContext));
    if (ac == nullptr) {
        tlDictRelease(channels);
        tlDictRelease(patterns);
        keldoFree(c);
        return nullptr;
    }
    c = &ac->c;
    // A non-blocking connect is only done once the socket turns writable.
    c->flags &= ~KELDO_CONNECTED;
    memset((char *)ac + sizeof(keldoContext), 0, sizeof(keldoAsyncContext) - sizeof(keldoContext));
    ac->sub.channels = channels;
    ac->sub.patterns = patterns;
    ac->push_cb = options->async_push_cb;
    copyError(ac);
    return ac;
}

keldoAsyncContext *keldoAsyncConnect(const char *ip, int port) {
    keldoOptions options = keldoTcpOptions(ip, port, nullptr, 0);
    return keldoAsyncConnectWithOptions(&options);
}

keldoAsyncContext *keldoAsyncConnectBind(const char *ip, int port, const char *source_addr) {
    keldoOptions options = keldoTcpOptions(ip, port, source_addr, 0);
    return keldoAsyncConnectWithOptions(&options);
}

keldoAsyncContext *keldoAsyncConnectBindWithReuse(const char *ip, int port, const char *source_addr) {
    keldoOptions options = keldoTcpOptions(ip, port, source_addr, KELDO_OPT_REUSEADDR);
    return keldoAsyncConnectWithOptions(&options);
}

keldoAsyncContext *keldoAsyncConnectUnix(const char *path) {
    keldoOptions options = keldoUnixOptions(path, 0);
    return keldoAsyncConnectWithOptions(&options);
}

int keldoAsyncSetConnectCallback(keldoAsyncContext *ac, keldoConnectCallback *fn) {
    if (ac->onConnect != nullptr) return KELDO_ERR;
    ac->onConnect = fn;
    // The end of a non-blocking connect shows as write readiness.
    elAddWrite(ac);
    return KELDO_OK;
}

int keldoAsyncSetDisconnectCallback(keldoAsyncContext *ac, keldoDisconnectCallback *fn) {
    if (ac->onDisconnect != nullptr) return KELDO_ERR;
    ac->onDisconnect = fn;
    return KELDO_OK;
}

keldoAsyncPushFn *keldoAsyncSetPushCallback(keldoAsyncContext *ac, keldoAsyncPushFn *fn) {
    keldoAsyncPushFn *old = ac->push_cb;
    ac->push_cb = fn;
    return old;
}

int keldoAsyncSetTimeout(keldoAsyncContext *ac, struct timeval tv) {
    if (keldoContextUpdateCommandTimeout(&ac->c, &tv) != KELDO_OK) {
        __keldoSetError(&ac->c, KELDO_ERR_OOM, "Out of memory");
        copyError(ac);
        return KELDO_ERR;
    }
    return KELDO_OK;
}

int keldovAsyncCommand(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, const char *format,
                       va_list ap) {
    char *cmd;
    int len = keldovFormatCommand(&cmd, format, ap);
    if (len < 0) return KELDO_ERR;
    int status = asyncCommand(ac, fn, privdata, cmd, (size_t)len);
    keldoFreeCommand(cmd);
    return status;
}

int keldoAsyncCommand(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int status = keldovAsyncCommand(ac, fn, privdata, format, ap);
    va_end(ap);
    return status;
}

int keldoAsyncCommandArgv(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, int argc,
                          const char **argv, const size_t *argvlen) {
    tl_sds cmd;
    long long len = keldoFormatSdsCommandArgv(&cmd, argc, argv, argvlen);
    if (len < 0) return KELDO_ERR;
    int status = asyncCommand(ac, fn, privdata, cmd, (size_t)len);
    keldoFreeSdsCommand(cmd);
    return status;
}

int keldoAsyncFormattedCommand(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, const char *cmd,
                               size_t len) {
    return asyncCommand(ac, fn, privdata, cmd, len);
}

void keldoAsyncFree(keldoAsyncContext *ac) {
    ac->c.flags |= KELDO_FREEING;
    if (!(ac->c.flags & KELDO_IN_CALLBACK)) asyncFreeNow(ac);
}

void keldoAsyncDisconnect(keldoAsyncContext *ac) {
    keldoContext *c = &ac->c;
    c->flags |= KELDO_DISCONNECTING;
    // A requested disconnect always releases the context.
    c->flags &= ~KELDO_NO_AUTO_FREE;
    if (!(c->flags & KELDO_IN_CALLBACK) && ac->replies.head == nullptr) asyncDisconnectNow(ac);
}

void keldoProcessCallbacks(keldoAsyncContext *ac) {
    keldoContext *c = &ac->c;
    keldoCallback cb = {};
    void *reply = nullptr;
    int status;
    while ((status = keldoGetReply(c, &reply)) == KELDO_OK) {
        if (reply == nullptr) {
            // Everything read: finish a requested disconnect once nothing
            // is pending and all output is written.
            if ((c->flags & KELDO_DISCONNECTING) && tl_sdslen(c->obuf) == 0 && ac->replies.head == nullptr) {
                asyncDisconnectNow(ac);
                return;
            }
            // MONITOR keeps its callback for the lines still to come.
            if ((c->flags & KELDO_MONITORING) && ac->replies.head == nullptr) pushCallback(&ac->replies, &cb);
            break;
        }
        auto *r = (keldoReply *)reply;
        if (r->type == KELDO_REPLY_PUSH && !isSubscriptionPush(r)) {
            runPushCallback(ac, reply);
            freeReplyObject(reply);
            if (c->flags & KELDO_FREEING) {
                asyncFreeNow(ac);
                return;
            }
            continue;
        }
        if (shiftCallback(&ac->replies, &cb) != KELDO_OK) {
            if (r->type == KELDO_REPLY_ERROR && !((c->flags & KELDO_SUBSCRIBED) && ac->sub.invalid.head)) {
                // An error with nothing pending (the server refused us).
                __keldoSetError(c, KELDO_ERR_OTHER, r->str);
                freeReplyObject(reply);
                asyncDisconnectNow(ac);
                return;
            }
            if (c->flags & KELDO_SUBSCRIBED) {
                if (!selectSubscriptionCallback(ac, r, &cb)) {
                    freeReplyObject(reply);
                    asyncDisconnectNow(ac);
                    return;
                }
            } else if (!(c->flags & KELDO_MONITORING)) {
                // A reply nobody asked for is dropped.
                cb = keldoCallback{};
            }
        }
        if (cb.fn != nullptr) {
            runCallback(ac, &cb, reply);
            freeReplyObject(reply);
            if (c->flags & KELDO_FREEING) {
                asyncFreeNow(ac);
                return;
            }
        } else {
            freeReplyObject(reply);
        }
    }
    if (status != KELDO_OK) asyncDisconnectNow(ac);
}

void keldoAsyncRead(keldoAsyncContext *ac) {
    if (keldoBufferRead(&ac->c) == KELDO_ERR) {
        asyncDisconnectNow(ac);
    } else {
        elAddRead(ac);
        keldoProcessCallbacks(ac);
    }
}

void keldoAsyncWrite(keldoAsyncContext *ac) {
    int done = 0;
    if (keldoBufferWrite(&ac->c, &done) == KELDO_ERR) {
        asyncDisconnectNow(ac);
    } else {
        if (!done)
            elAddWrite(ac);
        else
            elDelWrite(ac);
        elAddRead(ac);
    }
}

void keldoAsyncHandleRead(keldoAsyncContext *ac) {
    if (connectionReady(ac)) ac->c.funcs->async_read(ac);
}

void keldoAsyncHandleWrite(keldoAsyncContext *ac) {
    if (connectionReady(ac)) ac->c.funcs->async_write(ac);
}

void keldoAsyncHandleTimeout(keldoAsyncContext *ac) {
    keldoContext *c = &ac->c;
    keldoCallback cb;
    if ((c->flags & KELDO_CONNECTED) && ac->replies.head == nullptr && ac->sub.invalid.head == nullptr)
        return;
    if (!c->err) __keldoSetError(c, KELDO_ERR_TIMEOUT, "Timeout");
    copyError(ac);
    if (!(c->flags & KELDO_CONNECTED) && notifyConnectFailed(ac)) {
        asyncFreeNow(ac);
        return;
    }
    while (shiftCallback(&ac->replies, &cb) == KELDO_OK) runCallback(ac, &cb, nullptr);
    asyncDisconnectNow(ac);
}
