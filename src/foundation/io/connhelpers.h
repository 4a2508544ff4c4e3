#pragma once
// Helpers for connection types: reference counting of running handlers and
// the deferred close. Only connection-type implementations include this.

#include "foundation/io/connection.h"

// A handler of conn is about to run / has returned.
static inline void connIncrRefs(connection *conn) { conn->refs++; }
static inline void connDecrRefs(connection *conn) { conn->refs--; }
static inline int connHasRefs(connection *conn) { return conn->refs; }

// Calls handler (when set) with a reference held. Returns 0 when the
// connection was closed meanwhile (it is freed here if no other handler of it
// is still running): the caller must not touch conn any more. Otherwise 1.
static inline int callHandler(connection *conn, ConnectionCallbackFunc handler) {
    connIncrRefs(conn);
    if (handler) handler(conn);
    connDecrRefs(conn);
    if (conn->flags & CONN_FLAG_CLOSE_SCHEDULED) {
        if (!connHasRefs(conn)) connClose(conn);
        return 0;
    }
    return 1;
}
