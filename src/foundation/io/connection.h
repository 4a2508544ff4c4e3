#pragma once
// Connections: a transport-neutral record with a table of operations, so the
// networking code reads, writes, installs handlers and closes without knowing
// the transport. Plain sockets are the one real transport; the TLS entry
// points exist and do nothing.
//
// Closing is safe inside callbacks: a connection closed while one of its own
// handlers runs is only marked (CONN_FLAG_CLOSE_SCHEDULED) and is freed when
// the outermost handler returns.
//
// Event loop: connections install their handlers on one process-wide loop
// that the owner registers with connSetEventLoop() before any handler is set
// or any non-blocking connect is started (the server registers its main loop
// at start-up). Blocking connects and the synchronous routines need no loop.
//
// Threads: created, dispatched and closed on the loop's thread; other threads
// may only call connRead/connWrite on a connection handed to them while the
// loop's thread waits.

#include <sys/types.h>
#include <sys/uio.h>

#include <csignal>
#include <cstdint>

#include "foundation/io/ae.h"
#include "foundation/status.h"

typedef enum {
    CONN_STATE_NONE = 0,
    CONN_STATE_CONNECTING,
    CONN_STATE_ACCEPTING,
    CONN_STATE_CONNECTED,
    CONN_STATE_CLOSED,
    CONN_STATE_ERROR
} ConnectionState;

#define CONN_FLAG_CLOSE_SCHEDULED (1 << 0) // closed while a handler was running
#define CONN_FLAG_WRITE_BARRIER (1 << 1)   // call the write handler before the read handler

#define CONN_TYPE_SOCKET 1
#define CONN_TYPE_TLS 2

typedef struct connection connection;

typedef void (*ConnectionCallbackFunc)(struct connection *conn);

typedef struct ConnectionType {
    void (*ae_handler)(struct aeEventLoop *el, int fd, void *clientData, int mask);
    int (*connect)(struct connection *conn, const char *addr, int port, const char *source_addr,
                   ConnectionCallbackFunc connect_handler);
    int (*write)(struct connection *conn, const void *data, size_t data_len);
    int (*read)(struct connection *conn, void *buf, size_t buf_len);
    void (*close)(struct connection *conn);
    int (*accept)(struct connection *conn, ConnectionCallbackFunc accept_handler);
    int (*set_write_handler)(struct connection *conn, ConnectionCallbackFunc handler, int barrier);
    int (*set_read_handler)(struct connection *conn, ConnectionCallbackFunc handler);
    const char *(*get_last_error)(struct connection *conn);
    int (*blocking_connect)(struct connection *conn, const char *addr, int port, long long timeout);
    ssize_t (*sync_write)(struct connection *conn, char *ptr, ssize_t size, long long timeout);
    ssize_t (*sync_read)(struct connection *conn, char *ptr, ssize_t size, long long timeout);
    ssize_t (*sync_readline)(struct connection *conn, char *ptr, ssize_t size, long long timeout);
    int (*get_type)(struct connection *conn);
    ssize_t (*writev)(struct connection *conn, const struct iovec *iov, int iovcnt);
} ConnectionType;

struct connection {
    ConnectionType *type;
    ConnectionState state;
    uint16_t flags;     // CONN_FLAG_*
    uint16_t refs;      // handlers of this connection currently running
    int last_errno;     // errno of the last failed operation
    void *private_data; // the owner's pointer
    ConnectionCallbackFunc conn_handler;
    ConnectionCallbackFunc write_handler;
    ConnectionCallbackFunc read_handler;
    int fd; // -1 when none
};

// The socket connection type.
extern ConnectionType CT_Socket;

// Registers the loop connections install their handlers on (NULL unregisters).
// Must be called before connConnect / connSet*Handler are used; closing with
// no loop registered just closes the descriptor.
void connSetEventLoop(aeEventLoop *el);
aeEventLoop *connGetEventLoop(void);

// ---- Generic operations (dispatched through the connection's type) ----

// Starts a non-blocking connect; connect_handler runs once it completes (check
// connGetState: connected or error). source_addr may be NULL; binding to it is
// best effort. C_ERR when the connect cannot even start (last_errno set).
static inline int connConnect(connection *conn, const char *addr, int port, const char *src_addr,
                              ConnectionCallbackFunc connect_handler) {
    return conn->type->connect(conn, addr, port, src_addr, connect_handler);
}

// Connects within `timeout` ms, blocking the caller. C_OK when connected;
// C_ERR with last_errno (ETIMEDOUT on time-out, the socket's error when the
// peer refused) and the error state otherwise.
static inline int connBlockingConnect(connection *conn, const char *addr, int port, long long timeout) {
    return conn->type->blocking_connect(conn, addr, port, timeout);
}

// Finishes accepting an accepted connection and calls accept_handler. C_ERR
// when the connection is not accepting, or when the handler closed it (the
// caller must then call connClose, which frees the record).
static inline int connAccept(connection *conn, ConnectionCallbackFunc accept_handler) {
    return conn->type->accept(conn, accept_handler);
}

// One write: bytes written, or -1 (EAGAIN: nothing can be written now, or
// EINTR: a signal handler interrupted a blocking write before anything was
// written; the state is unchanged for both; any other error moves a connected
// connection to the error state).
static inline int connWrite(connection *conn, const void *data, size_t data_len) {
    return conn->type->write(conn, data, data_len);
}

// One gathering write of iovcnt pieces (at most IOV_MAX): bytes written, or
// -1 as for connWrite.
static inline ssize_t connWritev(connection *conn, const struct iovec *iov, int iovcnt) {
    return conn->type->writev(conn, iov, iovcnt);
}

// One read: bytes read, 0 at end of stream (state becomes closed), or -1 as for
// connWrite.
static inline int connRead(connection *conn, void *buf, size_t buf_len) {
    return conn->type->read(conn, buf, buf_len);
}

// For a blocking connection, with or without a receive (send) time-out
// (connRecvTimeout, connSendTimeout): as one connRead (connWrite), except
// that a signal handler interrupting it does not end it. The call is made
// again, with the socket's time-out cut to what is left of it since this
// call started; once nothing is left, -1 with errno EAGAIN, as when the
// socket's own time-out passes. The socket's time-out is the same afterwards.
// With `stop`, a handler that set *stop (a shutdown request's flag) ends the
// call: -1 with errno EINTR.
int connBlockingRead(connection *conn, void *buf, size_t buf_len, const volatile sig_atomic_t *stop = nullptr);
int connBlockingWrite(connection *conn, const void *data, size_t data_len);

// Installs (or with NULL removes) the handler called when the connection is
// writable. Setting the current handler again changes nothing, not even the
// barrier. C_ERR when the event loop refuses the registration.
static inline int connSetWriteHandler(connection *conn, ConnectionCallbackFunc func) {
    return conn->type->set_write_handler(conn, func, 0);
}

// As connSetWriteHandler; with barrier set, the write handler runs before the
// read handler when both directions are ready in the same pass.
static inline int connSetWriteHandlerWithBarrier(connection *conn, ConnectionCallbackFunc func, int barrier) {
    return conn->type->set_write_handler(conn, func, barrier);
}

// Installs (or with NULL removes) the handler called when data is readable.
static inline int connSetReadHandler(connection *conn, ConnectionCallbackFunc func) {
    return conn->type->set_read_handler(conn, func);
}

// Closes the descriptor and frees the record, or, inside one of the
// connection's handlers, marks it and frees it when the outermost returns.
static inline void connClose(connection *conn) { conn->type->close(conn); }

// Text of the last error (from last_errno).
static inline const char *connGetLastError(connection *conn) { return conn->type->get_last_error(conn); }

// Synchronous routines bounded by `timeout` ms (see syncio.h).
static inline ssize_t connSyncWrite(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_write(conn, ptr, size, timeout);
}
static inline ssize_t connSyncRead(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_read(conn, ptr, size, timeout);
}
static inline ssize_t connSyncReadLine(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_readline(conn, ptr, size, timeout);
}

// CONN_TYPE_SOCKET for sockets.
static inline int connGetType(connection *conn) { return conn->type->get_type(conn); }

// ---- Creation and accessors ----

// A new unconnected socket connection (fd -1, state none).
connection *connCreateSocket(void);
// A connection for an accepted descriptor, in the accepting state; it owns fd.
connection *connCreateAcceptedSocket(int fd);

static inline int connGetState(connection *conn) { return conn->state; }
// 1 while a write / read handler is installed.
static inline int connHasWriteHandler(connection *conn) { return conn->write_handler != nullptr; }
static inline int connHasReadHandler(connection *conn) { return conn->read_handler != nullptr; }
static inline void connSetPrivateData(connection *conn, void *data) { conn->private_data = data; }
static inline void *connGetPrivateData(connection *conn) { return conn->private_data; }

// Peer / local address text and port (anetFdToString); "/unixsocket" for a
// Unix-domain connection; -1 with "?" when unknown. A NULL conn counts as
// descriptor -1.
int connPeerToString(connection *conn, char *ip, size_t ip_len, int *port);
int connSockName(connection *conn, char *ip, size_t ip_len, int *port);
// "ip:port" ("[ip]:port" for IPv6) of the peer or local side (FD_TO_PEER_NAME
// or FD_TO_SOCK_NAME); a NULL conn counts as descriptor -1.
int connFormatFdAddr(connection *conn, char *buf, size_t buf_len, int fd_to_str_type);

// Socket options on the connection's descriptor; -1 when it has none.
int connBlock(connection *conn);
int connNonBlock(connection *conn);
int connEnableTcpNoDelay(connection *conn);
int connDisableTcpNoDelay(connection *conn);
int connKeepAlive(connection *conn, int interval);
int connSendTimeout(connection *conn, long long ms);
int connRecvTimeout(connection *conn, long long ms);

// Writes "fd=<descriptor>" (-1 for a NULL conn) into buf and returns buf.
const char *connGetInfo(connection *conn, char *buf, size_t buf_len);

// ---- TLS: not supported; these exist so callers link and do nothing ----

void tlsInit(void);
void tlsCleanup(void);
// ctx_config is the caller's TLS settings record; ignored. Always C_OK.
int tlsConfigure(void *ctx_config);
// Always NULL: no TLS connections are ever created.
connection *connCreateTLS(void);
connection *connCreateAcceptedTLS(int fd, int require_auth);
// Always 0: there is never buffered TLS data.
int tlsHasPendingData(void);
int tlsProcessPendingData(void);
// The peer certificate text (an sds in callers' terms); always NULL.
char *connTLSGetPeerCert(connection *conn);
