#pragma once
// Attaches an asynchronous context of the client library to the server's
// event loop: the library asks for read and write readiness through the
// context's hooks and the loop calls it back when the socket is ready.

#include "foundation/io/ae.h"
#include "tarlink/async.h"

// One per attached context; freed by the context's cleanup hook.
typedef struct keldoAeEvents {
    keldoAsyncContext *context;
    aeEventLoop *loop;
    int fd;
    int reading, writing; // a readable / writable event is registered
} keldoAeEvents;

// Attaches ac to loop. A context that already has adapter data keeps it.
void keldoAeAttach(aeEventLoop *loop, keldoAsyncContext *ac);
