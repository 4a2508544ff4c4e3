// Event-loop adapter of the client library. Every hook is idempotent: the
// loop sees at most one registration of each kind per context.

#include "sentinel/ae_adapter.h"

#include "foundation/zmalloc.h"

// Bridges the client library's hooks to the server's event loop. keldoAeAttach allocates one
// keldoAeEvents per context and installs the hooks; the add and del hooks then register or drop
// file events, with the reading and writing flags recording what is registered. When the loop
// finds the socket ready, the two event callbacks recover that record from privdata and pass its
// context to the library.
static void keldoAeReadEvent(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)fd;
    (void)mask;
    keldoAeEvents *e = (keldoAeEvents *)privdata;
    keldoAsyncHandleRead(e->context);
}

static void keldoAeWriteEvent(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)fd;
    (void)mask;
    keldoAeEvents *e = (keldoAeEvents *)privdata;
    keldoAsyncHandleWrite(e->context);
}

static void keldoAeAddRead(void *privdata) {
    keldoAeEvents *e = (keldoAeEvents *)privdata;
    if (!e->reading) {
        e->reading = 1;
        aeCreateFileEvent(e->loop, e->fd, AE_READABLE, keldoAeReadEvent, e);
    }
}

static void keldoAeDelRead(void *privdata) {
    keldoAeEvents *e = (keldoAeEvents *)privdata;
    if (e->reading) {
        e->reading = 0;
        aeDeleteFileEvent(e->loop, e->fd, AE_READABLE);
    }
}

static void keldoAeAddWrite(void *privdata) {
    keldoAeEvents *e = (keldoAeEvents *)privdata;
    if (!e->writing) {
        e->writing = 1;
        aeCreateFileEvent(e->loop, e->fd, AE_WRITABLE, keldoAeWriteEvent, e);
    }
}

static void keldoAeDelWrite(void *privdata) {
    keldoAeEvents *e = (keldoAeEvents *)privdata;
    if (e->writing) {
        e->writing = 0;
        aeDeleteFileEvent(e->loop, e->fd, AE_WRITABLE);
    }
}

// Both registrations must go before the record is freed, because the loop holds it as their
// privdata and would otherwise call back with a dangling pointer.
static void keldoAeCleanup(void *privdata) {
    keldoAeEvents *e = (keldoAeEvents *)privdata;
    keldoAeDelRead(privdata);
    keldoAeDelWrite(privdata);
    zfree(e);
}

void keldoAeAttach(aeEventLoop *loop, keldoAsyncContext *ac) {
    // A context that already has data keeps its record and hooks, so nothing is allocated twice.
    if (ac->ev.data != NULL) return;
    keldoAeEvents *e = (keldoAeEvents *)zmalloc(sizeof(*e));
    e->context = ac;
    e->loop = loop;
    e->fd = ac->c.fd;
    e->reading = e->writing = 0;
    ac->ev.addRead = keldoAeAddRead;
    ac->ev.delRead = keldoAeDelRead;
    ac->ev.addWrite = keldoAeAddWrite;
    ac->ev.delWrite = keldoAeDelWrite;
    ac->ev.cleanup = keldoAeCleanup;
    ac->ev.data = e;
}
