// The socket connection type, connection accessors and the TLS stand-ins.

#include "foundation/io/connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/clocks/monotonic.h"
#include "foundation/io/anet.h"
#include "foundation/io/connhelpers.h"
#include "foundation/io/directcalls.h"
#include "foundation/serverassert.h"
#include "foundation/io/syncio.h"
#include "foundation/zmalloc.h"

static aeEventLoop *connEventLoop = nullptr;

void connSetEventLoop(aeEventLoop *el) { connEventLoop = el; }

aeEventLoop *connGetEventLoop(void) { return connEventLoop; }

// The loop handlers are installed on; using handlers without one is a bug.
static aeEventLoop *requireLoop(void) {
    serverAssert(connEventLoop != nullptr);
    return connEventLoop;
}

connection *connCreateSocket(void) {
    connection *conn = (connection *)zcalloc(sizeof(connection));
    conn->type = &CT_Socket;
    conn->fd = -1;
    return conn;
}

connection *connCreateAcceptedSocket(int fd) {
    connection *conn = connCreateSocket();
    conn->fd = fd;
    conn->state = CONN_STATE_ACCEPTING;
    return conn;
}

// Pending error of the socket (SO_ERROR), or the errno of a failing query.
static int connSocketPendingError(connection *conn) {
    int sockerr = 0;
    socklen_t errlen = sizeof(sockerr);
    if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &sockerr, &errlen) == -1) sockerr = errno;
    return sockerr;
}

// Moves conn to the error state with err as its last error; returns C_ERR.
static int connSocketFail(connection *conn, int err) {
    conn->state = CONN_STATE_ERROR;
    conn->last_errno = err;
    return C_ERR;
}

static int connSocketConnect(connection *conn, const char *addr, int port, const char *src_addr,
                             ConnectionCallbackFunc connect_handler) {
    aeEventLoop *el = requireLoop();
    int fd = anetTcpNonBlockBestEffortBindConnect(nullptr, addr, port, src_addr);
    if (fd == -1) return connSocketFail(conn, errno);
    conn->fd = fd;
    conn->state = CONN_STATE_CONNECTING;
    conn->conn_handler = connect_handler;
    if (aeCreateFileEvent(el, fd, AE_WRITABLE, conn->type->ae_handler, conn) == AE_ERR) {
        // Completion could never be noticed: fail now rather than hang.
        conn->conn_handler = nullptr;
        return connSocketFail(conn, errno);
    }
    return C_OK;
}

static int connSocketWrite(connection *conn, const void *data, size_t data_len) {
    int ret = (int)sysWrite(conn->fd, data, data_len);
    if (ret < 0 && errno != EAGAIN && errno != EINTR) {
        conn->last_errno = errno;
        if (conn->state == CONN_STATE_CONNECTED) conn->state = CONN_STATE_ERROR;
    }
    return ret;
}

static ssize_t connSocketWritev(connection *conn, const struct iovec *iov, int iovcnt) {
    ssize_t ret = sysWritev(conn->fd, iov, iovcnt);
    if (ret < 0 && errno != EAGAIN && errno != EINTR) {
        conn->last_errno = errno;
        if (conn->state == CONN_STATE_CONNECTED) conn->state = CONN_STATE_ERROR;
    }
    return ret;
}

static int connSocketRead(connection *conn, void *buf, size_t buf_len) {
    int ret = (int)sysRead(conn->fd, buf, buf_len);
    if (ret == 0 && buf_len > 0) {
        conn->state = CONN_STATE_CLOSED;
    } else if (ret < 0 && errno != EAGAIN && errno != EINTR) {
        conn->last_errno = errno;
        if (conn->state == CONN_STATE_CONNECTED) conn->state = CONN_STATE_ERROR;
    }
    return ret;
}

static void connSocketClose(connection *conn) {
    if (conn->fd != -1) {
        if (connEventLoop) aeDeleteFileEvent(connEventLoop, conn->fd, AE_READABLE | AE_WRITABLE);
        close(conn->fd);
        conn->fd = -1;
    }
    // Inside one of its handlers: the dispatcher frees it when they return.
    if (connHasRefs(conn)) {
        conn->flags |= CONN_FLAG_CLOSE_SCHEDULED;
        return;
    }
    zfree(conn);
}

static int connSocketAccept(connection *conn, ConnectionCallbackFunc accept_handler) {
    if (conn->state != CONN_STATE_ACCEPTING) return C_ERR;
    conn->state = CONN_STATE_CONNECTED;
    // The extra reference keeps a close inside the handler deferred, so the
    // record is still valid for the caller, who must close it on C_ERR.
    int ret = C_OK;
    connIncrRefs(conn);
    if (!callHandler(conn, accept_handler)) ret = C_ERR;
    connDecrRefs(conn);
    return ret;
}

// Registers the connection's event handler on el for mask (AE_READABLE or
// AE_WRITABLE) when there is a handler for that direction, else removes the
// registration. C_ERR when the loop refuses it.
static int connSocketUpdateEvent(aeEventLoop *el, connection *conn, int mask,
                                 ConnectionCallbackFunc handler) {
    if (!handler) {
        aeDeleteFileEvent(el, conn->fd, mask);
        return C_OK;
    }
    if (aeCreateFileEvent(el, conn->fd, mask, conn->type->ae_handler, conn) == AE_ERR) return C_ERR;
    return C_OK;
}

static int connSocketSetWriteHandler(connection *conn, ConnectionCallbackFunc func, int barrier) {
    if (func == conn->write_handler) return C_OK;
    aeEventLoop *el = requireLoop();
    conn->write_handler = func;
    if (barrier)
        conn->flags |= CONN_FLAG_WRITE_BARRIER;
    else
        conn->flags &= ~CONN_FLAG_WRITE_BARRIER;
    return connSocketUpdateEvent(el, conn, AE_WRITABLE, func);
}

static int connSocketSetReadHandler(connection *conn, ConnectionCallbackFunc func) {
    if (func == conn->read_handler) return C_OK;
    aeEventLoop *el = requireLoop();
    conn->read_handler = func;
    return connSocketUpdateEvent(el, conn, AE_READABLE, func);
}

static const char *connSocketGetLastError(connection *conn) { return strerror(conn->last_errno); }

// Registered for every socket connection's descriptor. The loop calls it once
// per pass with the merged readiness; the barrier is applied here (the loop's
// own barrier bit is not used).
static void connSocketEventHandler(aeEventLoop *el, int fd, void *clientData, int mask) {
    connection *conn = (connection *)clientData;

    if (conn->state == CONN_STATE_CONNECTING && (mask & AE_WRITABLE) && conn->conn_handler) {
        int conn_error = connSocketPendingError(conn);
        if (conn_error) {
            conn->last_errno = conn_error;
            conn->state = CONN_STATE_ERROR;
        } else {
            conn->state = CONN_STATE_CONNECTED;
        }
        if (!conn->write_handler) aeDeleteFileEvent(el, conn->fd, AE_WRITABLE);
        if (!callHandler(conn, conn->conn_handler)) return;
        conn->conn_handler = nullptr;
    }

    int invert = conn->flags & CONN_FLAG_WRITE_BARRIER;
    // Decided before any handler runs; the pointers are read at call time.
    int call_write = (mask & AE_WRITABLE) && conn->write_handler;
    int call_read = (mask & AE_READABLE) && conn->read_handler;

    if (!invert && call_read) {
        if (!callHandler(conn, conn->read_handler)) return;
    }
    if (call_write) {
        if (!callHandler(conn, conn->write_handler)) return;
    }
    if (invert && call_read) {
        if (!callHandler(conn, conn->read_handler)) return;
    }
}

static int connSocketBlockingConnect(connection *conn, const char *addr, int port, long long timeout) {
    int fd = anetTcpNonBlockConnect(nullptr, addr, port);
    if (fd == -1) return connSocketFail(conn, errno);
    conn->fd = fd;

    int ready = aeWait(fd, AE_WRITABLE, timeout);
    if (ready <= 0 || !(ready & AE_WRITABLE)) return connSocketFail(conn, ready == -1 ? errno : ETIMEDOUT);
    // Writable also means "failed": only a clean pending error is a connection.
    int sockerr = connSocketPendingError(conn);
    if (sockerr) return connSocketFail(conn, sockerr);
    conn->state = CONN_STATE_CONNECTED;
    return C_OK;
}

static ssize_t connSocketSyncWrite(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncWrite(conn->fd, ptr, size, timeout);
}

static ssize_t connSocketSyncRead(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncRead(conn->fd, ptr, size, timeout);
}

static ssize_t connSocketSyncReadLine(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncReadLine(conn->fd, ptr, size, timeout);
}

static int connSocketGetType(connection *conn) { return CONN_TYPE_SOCKET; }

// ---- Blocking connections with a time-out, under signals ----

// The descriptor's receive or send time-out (opt) in microseconds, 0 for
// none; -1 when it cannot be read.
static long long socketTimeoutUs(int fd, int opt) {
    struct timeval tv;
    socklen_t len = sizeof(tv);
    if (getsockopt(fd, SOL_SOCKET, opt, &tv, &len) == -1) return -1;
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

static void setSocketTimeoutUs(int fd, int opt, long long us) {
    struct timeval tv;
    tv.tv_sec = (time_t)(us / 1000000);
    tv.tv_usec = (suseconds_t)(us % 1000000);
    setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv));
}

// connRead (is_write 0) or connWrite (1) made again after each signal handler
// that interrupts it, with the socket's time-out cut to what is left of it
// since the first call; the socket's own time-out is put back afterwards.
static int connBlockingTransfer(connection *conn, void *buf, size_t len, int is_write,
                                const volatile sig_atomic_t *stop) {
    const int opt = is_write ? SO_SNDTIMEO : SO_RCVTIMEO;
    monotime start = getMonotonicUs();
    long long timeout = -1; // the socket's, read at the first interruption
    int cut = 0;
    int ret;
    while (true) {
        // A stop flag set before the call (or between its tries) ends it
        // before it waits.
        if (stop && *stop) {
            errno = EINTR;
            ret = -1;
            break;
        }
        ret = is_write ? connWrite(conn, buf, len) : connRead(conn, buf, len);
        if (ret != -1 || errno != EINTR) break;
        if (timeout == -1 && (timeout = socketTimeoutUs(conn->fd, opt)) == -1) break;
        if (timeout == 0) continue; // no time-out: the call waits for as long as it takes
        long long left = timeout - (long long)(getMonotonicUs() - start);
        if (left <= 0) {
            errno = EAGAIN; // what the socket's own time-out gives
            break;
        }
        setSocketTimeoutUs(conn->fd, opt, left);
        cut = 1;
    }
    if (cut) {
        int saved = errno;
        setSocketTimeoutUs(conn->fd, opt, timeout);
        errno = saved;
    }
    return ret;
}

int connBlockingRead(connection *conn, void *buf, size_t buf_len, const volatile sig_atomic_t *stop) {
    return connBlockingTransfer(conn, buf, buf_len, 0, stop);
}

int connBlockingWrite(connection *conn, const void *data, size_t data_len) {
    return connBlockingTransfer(conn, (void *)data, data_len, 1, nullptr);
}

ConnectionType CT_Socket = {
    connSocketEventHandler, connSocketConnect,         connSocketWrite,           connSocketRead,
    connSocketClose,        connSocketAccept,          connSocketSetWriteHandler, connSocketSetReadHandler,
    connSocketGetLastError, connSocketBlockingConnect, connSocketSyncWrite,       connSocketSyncRead,
    connSocketSyncReadLine, connSocketGetType,         connSocketWritev,
};

int connPeerToString(connection *conn, char *ip, size_t ip_len, int *port) {
    return anetFdToString(conn ? conn->fd : -1, ip, ip_len, port, FD_TO_PEER_NAME);
}

int connSockName(connection *conn, char *ip, size_t ip_len, int *port) {
    return anetFdToString(conn ? conn->fd : -1, ip, ip_len, port, FD_TO_SOCK_NAME);
}

int connFormatFdAddr(connection *conn, char *buf, size_t buf_len, int fd_to_str_type) {
    return anetFormatFdAddr(conn ? conn->fd : -1, buf, buf_len, fd_to_str_type);
}

int connBlock(connection *conn) {
    if (conn->fd == -1) return C_ERR;
    return anetBlock(nullptr, conn->fd);
}

int connNonBlock(connection *conn) {
    if (conn->fd == -1) return C_ERR;
    return anetNonBlock(nullptr, conn->fd);
}

int connEnableTcpNoDelay(connection *conn) {
    if (conn->fd == -1) return C_ERR;
    return anetEnableTcpNoDelay(nullptr, conn->fd);
}

int connDisableTcpNoDelay(connection *conn) {
    if (conn->fd == -1) return C_ERR;
    return anetDisableTcpNoDelay(nullptr, conn->fd);
}

int connKeepAlive(connection *conn, int interval) {
    if (conn->fd == -1) return C_ERR;
    return anetKeepAlive(nullptr, conn->fd, interval);
}

int connSendTimeout(connection *conn, long long ms) { return anetSendTimeout(nullptr, conn->fd, ms); }

int connRecvTimeout(connection *conn, long long ms) { return anetRecvTimeout(nullptr, conn->fd, ms); }

const char *connGetInfo(connection *conn, char *buf, size_t buf_len) {
    if (buf_len == 0) return buf;
    buf[0] = '\0';
    snprintf(buf, buf_len - 1, "fd=%i", conn ? conn->fd : -1);
    return buf;
}

// ---- TLS stand-ins ----

void tlsInit(void) {}

void tlsCleanup(void) {}

int tlsConfigure(void *ctx_config) { return C_OK; }

connection *connCreateTLS(void) { return nullptr; }

connection *connCreateAcceptedTLS(int fd, int require_auth) { return nullptr; }

int tlsHasPendingData(void) { return 0; }

int tlsProcessPendingData(void) { return 0; }

char *connTLSGetPeerCert(connection *conn) { return nullptr; }
