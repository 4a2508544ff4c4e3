#pragma once
// Asynchronous contexts: non-blocking connections whose commands carry a
// reply callback each, driven by readiness events from a host event loop.
//
// The library never waits: it asks its host, through the hooks in `ev`, to
// watch the socket, and the host calls keldoAsyncHandleRead/Write (and
// keldoAsyncHandleTimeout when a scheduled timer fires). Replies reach their
// callbacks in the order the commands were sent; subscription messages reach
// the callback of their SUBSCRIBE/PSUBSCRIBE. Single-threaded.

#include "tarlink/tarlink.h"

struct tlDict;

// Reply callback: the reply (NULL when the context goes away with the
// command still pending) is released by the library after it returns.
typedef void(keldoCallbackFn)(keldoAsyncContext *ac, void *reply, void *privdata);

struct keldoCallback {
    keldoCallback *next;
    keldoCallbackFn *fn;
    int pending_subs;
    void *privdata;
};

struct keldoCallbackList {
    keldoCallback *head, *tail;
};

// status is KELDO_OK or KELDO_ERR (then the error is in err/errstr).
typedef void(keldoDisconnectCallback)(const keldoAsyncContext *ac, int status);
typedef void(keldoConnectCallback)(const keldoAsyncContext *ac, int status);
typedef void(keldoTimerCallback)(void *timer, void *privdata);

struct keldoAsyncContext {
    keldoContext c; // first: a keldoAsyncContext* is also a keldoContext*
    int err;        // copy of c.err
    char *errstr;   // points at c.errstr
    void *data;
    void (*dataCleanup)(void *privdata);
    // Hooks of the event-loop adapter; any may be NULL.
    struct {
        void *data;
        void (*addRead)(void *privdata);
        void (*delRead)(void *privdata);
        void (*addWrite)(void *privdata);
        void (*delWrite)(void *privdata);
        void (*cleanup)(void *privdata);
        void (*scheduleTimer)(void *privdata, struct timeval tv);
    } ev;
    keldoDisconnectCallback *onDisconnect;
    keldoConnectCallback *onConnect;
    keldoCallbackList replies;
    struct {
        keldoCallbackList invalid;
        tlDict *channels;
        tlDict *patterns;
    } sub;
    keldoAsyncPushFn *push_cb;
};

// New asynchronous context (non-blocking connect under way); NULL only when
// it can't be created. A connect that failed at once leaves err set: release
// such a context with keldoAsyncFree.
keldoAsyncContext *keldoAsyncConnectWithOptions(const keldoOptions *options);
keldoAsyncContext *keldoAsyncConnect(const char *ip, int port);
keldoAsyncContext *keldoAsyncConnectBind(const char *ip, int port, const char *source_addr);
keldoAsyncContext *keldoAsyncConnectBindWithReuse(const char *ip, int port, const char *source_addr);
keldoAsyncContext *keldoAsyncConnectUnix(const char *path);

// Each callback can be set once (KELDO_ERR the second time).
int keldoAsyncSetConnectCallback(keldoAsyncContext *ac, keldoConnectCallback *fn);
int keldoAsyncSetDisconnectCallback(keldoAsyncContext *ac, keldoDisconnectCallback *fn);
// Installs the handler of push replies that are not subscription messages;
// returns the previous one.
keldoAsyncPushFn *keldoAsyncSetPushCallback(keldoAsyncContext *ac, keldoAsyncPushFn *fn);
// Stores the command time-out passed to scheduleTimer.
int keldoAsyncSetTimeout(keldoAsyncContext *ac, struct timeval tv);

// Queue a command with its callback (fn may be NULL). KELDO_ERR with nothing
// queued on a format error, after a disconnect or release was asked for, or
// for UNSUBSCRIBE on a context that is not subscribed.
int keldovAsyncCommand(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, const char *format,
                       va_list ap);
int keldoAsyncCommand(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, const char *format, ...);
int keldoAsyncCommandArgv(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, int argc,
                          const char **argv, const size_t *argvlen);
int keldoAsyncFormattedCommand(keldoAsyncContext *ac, keldoCallbackFn *fn, void *privdata, const char *cmd,
                               size_t len);

// Clean disconnect once the pending replies are in.
void keldoAsyncDisconnect(keldoAsyncContext *ac);
// Release now, or right after the running reply callback returns.
void keldoAsyncFree(keldoAsyncContext *ac);

// Readiness and timer entry points for the event-loop adapter.
void keldoAsyncHandleRead(keldoAsyncContext *ac);
void keldoAsyncHandleWrite(keldoAsyncContext *ac);
void keldoAsyncHandleTimeout(keldoAsyncContext *ac);
// The context's read and write operations (after the connect is complete).
void keldoAsyncRead(keldoAsyncContext *ac);
void keldoAsyncWrite(keldoAsyncContext *ac);
// Hands every complete reply to its callback.
void keldoProcessCallbacks(keldoAsyncContext *ac);
