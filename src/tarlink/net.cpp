// Socket layer of the client library.
#include "tarlink/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Records "<prefix>: <system text>" (or the bare system text) for errno.
void setErrorFromErrno(keldoContext *c, int type, const char *prefix) {
    // Saved first, since the library calls below may change errno.
    int errorno = errno;
    char buf[128] = {0};
    size_t len = 0;
    if (prefix != nullptr) len = (size_t)snprintf(buf, sizeof(buf), "%s: ", prefix);
    // snprintf returns the length it wanted to write, so a prefix that fills the buffer gives len
    // >= 128. The system text is then left out, as buf + len would lie outside the buffer.
    if (len < sizeof(buf)) {
        char tmp[128];
        // This is the GNU form of strerror_r, which returns the text and may leave tmp unused, so
        // the returned pointer is what gets printed.
        const char *text = strerror_r(errorno, tmp, sizeof(tmp));
        snprintf(buf + len, sizeof(buf) - len, "%s", text);
    }
    __keldoSetError(c, type, buf);
}

int createSocket(keldoContext *c, int type) {
    int s = socket(type, SOCK_STREAM, 0);
    if (s == -1) {
        setErrorFromErrno(c, KELDO_ERR_IO, nullptr);
        return KELDO_ERR;
    }
    c->fd = s;
    return KELDO_OK;
}

// Replaces the copy at *slot with a copy of tv (allocated on first use).
int updateTimeout(struct timeval **slot, const struct timeval *tv) {
    if (*slot == tv) return KELDO_OK; // already the stored copy
    if (*slot == nullptr) {
        *slot = (struct timeval *)tl_malloc(sizeof(**slot));
        if (*slot == nullptr) return KELDO_ERR;
    }
    // An existing block is overwritten in place, so pointers to the stored time-out stay valid.
    memcpy(*slot, tv, sizeof(**slot));
    return KELDO_OK;
}

// Stores a copy of str in *slot unless it is that copy already.
bool replaceString(char **slot, const char *str) {
    if (*slot == str) return true;
    // Copies before freeing, so the old string survives when memory runs out.
    char *copy = tl_strdup(str);
    if (copy == nullptr) return false;
    tl_free(*slot);
    *slot = copy;
    return true;
}

// Stores the connect time-out of a connect (none when timeout is NULL) and
// converts it to milliseconds; records the error when that fails.
int storeConnectTimeout(keldoContext *c, const struct timeval *timeout, long *msec) {
    if (timeout) {
        if (keldoContextUpdateConnectTimeout(c, timeout) == KELDO_ERR) {
            __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
            return KELDO_ERR;
        }
    } else {
        // Dropping an earlier time-out makes the conversion below give -1, which poll takes as
        // waiting without limit.
        tl_free(c->connect_timeout);
        c->connect_timeout = nullptr;
    }
    if (keldoContextTimeoutMsec(c->connect_timeout, msec) != KELDO_OK) {
        __keldoSetError(c, KELDO_ERR_IO, "Invalid timeout specified");
        return KELDO_ERR;
    }
    return KELDO_OK;
}

// Tries the resolved addresses in turn until a connect succeeds or is under way. The socket is
// non-blocking throughout, even for a blocking context, so that the wait can be bounded by poll;
// blocking mode is restored at the end.
int connectTcp(keldoContext *c, const char *addr, int port, const struct timeval *timeout,
               const char *source_addr) {
    int rv, n;
    int reuses = 0;
    // Room for five digits and the terminator, enough for the largest port, 65535.
    char portstr[6];
    struct addrinfo hints, *servinfo = nullptr, *bservinfo, *p, *b;
    const int blocking = (c->flags & KELDO_BLOCK);
    const int reuseaddr = (c->flags & KELDO_REUSEADDR);
    long timeout_msec = -1;

    c->connection_type = KELDO_CONN_TCP;
    c->tcp.port = port;
    if (!replaceString(&c->tcp.host, addr)) goto oom;
    if (storeConnectTimeout(c, timeout, &timeout_msec) != KELDO_OK) goto error;
    if (source_addr == nullptr) {
        tl_free(c->tcp.source_addr);
        c->tcp.source_addr = nullptr;
    } else if (c->tcp.source_addr != source_addr) {
        // A copy that can't be made leaves no source address (no bind).
        tl_free(c->tcp.source_addr);
        c->tcp.source_addr = tl_strdup(source_addr);
    }

    snprintf(portstr, sizeof(portstr), "%d", port);
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // IPv4 first; a host that only has IPv6 addresses resolves on the retry.
    if ((rv = getaddrinfo(c->tcp.host, portstr, &hints, &servinfo)) != 0) {
        hints.ai_family = AF_INET6;
        // Changing hints here also matters later: the source address is looked up with the same
        // hints, so it is resolved in the family that the host was found in.
        if ((rv = getaddrinfo(addr, portstr, &hints, &servinfo)) != 0) {
            __keldoSetError(c, KELDO_ERR_OTHER, gai_strerror(rv));
            return KELDO_ERR;
        }
    }
    for (p = servinfo; p != nullptr; p = p->ai_next) {
    // Tries the same address again with a new socket. The retry branch must have closed the old
    // one first, because c->fd is overwritten just below.
    addrretry:
        int s = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        // Moves on to the next address, for instance when the system does not support this family.
        // If none is left, the check after the loop reports errno.
        if (s == -1) continue;
        c->fd = s;
        if (keldoSetBlocking(c, 0) != KELDO_OK) goto error;
        if (c->tcp.source_addr) {
            int bound = 0;
            if ((rv = getaddrinfo(c->tcp.source_addr, nullptr, &hints, &bservinfo)) != 0) {
                char buf[128];
                snprintf(buf, sizeof(buf), "Can't get addr: %s", gai_strerror(rv));
                __keldoSetError(c, KELDO_ERR_OTHER, buf);
                goto error;
            }
            if (reuseaddr) {
                // Must be set before bind to have an effect on it.
                n = 1;
                if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (char *)&n, sizeof(n)) < 0) {
                    freeaddrinfo(bservinfo);
                    setErrorFromErrno(c, KELDO_ERR_IO, "setsockopt(SO_REUSEADDR)");
                    goto error;
                }
            }
            // The first source address that can be bound is used; one is enough.
            for (b = bservinfo; b != nullptr; b = b->ai_next) {
                if (bind(s, b->ai_addr, b->ai_addrlen) != -1) {
                    bound = 1;
                    break;
                }
            }
            // Keeps the error of the last bind, since freeaddrinfo may change errno before the
            // message is built.
            int bindErrno = errno;
            freeaddrinfo(bservinfo);
            if (!bound) {
                char buf[128];
                snprintf(buf, sizeof(buf), "Can't bind socket: %s", strerror(bindErrno));
                __keldoSetError(c, KELDO_ERR_OTHER, buf);
                goto error;
            }
        }
        {
            // The address is kept in the context because servinfo is freed on return, while
            // keldoCheckConnectDone needs it later to call connect again.
            auto *saddr = (struct sockaddr *)tl_malloc(p->ai_addrlen);
            if (saddr == nullptr) goto oom;
            tl_free(c->saddr);
            c->saddr = saddr;
            memcpy(c->saddr, p->ai_addr, p->ai_addrlen);
            c->addrlen = p->ai_addrlen;
        }
        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // An unreachable host is not final, since another resolved address may work. The
            // socket is closed before the next one replaces it.
            if (errno == EHOSTUNREACH) {
                keldoNetClose(c);
                continue;
            } else if (errno == EINPROGRESS && !blocking) {
                // Non-blocking: the caller waits for write readiness.
            } else if (errno == EADDRNOTAVAIL && reuseaddr) {
                // The count is kept across addresses and is not reset. The first nine such
                // failures are retried; the tenth gives up with the error.
                if (++reuses >= 10) {
                    setErrorFromErrno(c, KELDO_ERR_IO, nullptr);
                    goto error;
                }
                keldoNetClose(c);
                goto addrretry;
            } else {
                // Relies on errno still being the one set by connect: EINPROGRESS starts the wait,
                // any other value is recorded as the failure. No call that may change errno can go
                // in between.
                if (keldoContextWaitReady(c, timeout_msec) != KELDO_OK) goto error;
                if (keldoSetTcpNoDelay(c) != KELDO_OK) goto error;
            }
        }
        if (blocking && keldoSetBlocking(c, 1) != KELDO_OK) goto error;
        // On a non-blocking context the flag may be set while the handshake is still running;
        // keldoCheckConnectDone tells whether it has finished.
        c->flags |= KELDO_CONNECTED;
        rv = KELDO_OK;
        goto end;
    }
    // Reached when each address failed at socket creation or was unreachable. Other failures jump
    // straight to the labels below.
    if (p == nullptr) {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't create socket: %s", strerror(errno));
        __keldoSetError(c, KELDO_ERR_OTHER, buf);
        goto error;
    }

oom:
    __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
error:
    rv = KELDO_ERR;
end:
    if (servinfo) freeaddrinfo(servinfo);
    return rv;
}

} // namespace

void keldoNetClose(keldoContext *c) {
    // Setting fd to -1 makes a second close do nothing. This matters because several helpers close
    // the socket on failure and the context's owner may close it again.
    if (c && c->fd != -1) {
        close(c->fd);
        c->fd = -1;
    }
}

// The return value differs from recv's: 0 means nothing arrived and the call can be repeated,
// while an end of stream is reported as an error with -1. A positive value is the byte count.
ssize_t keldoNetRead(keldoContext *c, char *buf, size_t bufcap) {
    ssize_t nread = recv(c->fd, buf, bufcap, 0);
    if (nread == -1) {
        bool wouldBlock = (errno == EWOULDBLOCK || errno == EAGAIN);
        if ((wouldBlock && !(c->flags & KELDO_BLOCK)) || errno == EINTR) return 0; // try again later
        if ((c->flags & KELDO_BLOCK) && (errno == ETIMEDOUT || wouldBlock)) {
            // A receive time-out (SO_RCVTIMEO) shows up as EAGAIN on Linux.
            __keldoSetError(c, KELDO_ERR_TIMEOUT, "recv timeout");
            return -1;
        }
        __keldoSetError(c, KELDO_ERR_IO, nullptr);
        return -1;
    }
    // An orderly close by the peer must become an error here, or callers would take the 0 for "try
    // again" and keep reading.
    if (nread == 0) {
        __keldoSetError(c, KELDO_ERR_EOF, "Server closed the connection");
        return -1;
    }
    return nread;
}

// Sends from the start of obuf without removing anything; keldoBufferWrite trims what was
// accepted. 0 means try again, -1 that the error is recorded.
ssize_t keldoNetWrite(keldoContext *c) {
    // MSG_NOSIGNAL: a closed peer is an error here, not a SIGPIPE.
    ssize_t nwritten = send(c->fd, c->obuf, tl_sdslen(c->obuf), MSG_NOSIGNAL);
    if (nwritten < 0) {
        if (((errno == EWOULDBLOCK || errno == EAGAIN) && !(c->flags & KELDO_BLOCK)) || errno == EINTR)
            return 0;
        __keldoSetError(c, KELDO_ERR_IO, nullptr);
        return -1;
    }
    return nwritten;
}

// Changes just the O_NONBLOCK bit and keeps the other file status flags. On failure the socket is
// closed as well, so c->fd is -1 afterwards.
int keldoSetBlocking(keldoContext *c, int blocking) {
    int flags;
    if ((flags = fcntl(c->fd, F_GETFL)) == -1) {
        setErrorFromErrno(c, KELDO_ERR_IO, "fcntl(F_GETFL)");
        keldoNetClose(c);
        return KELDO_ERR;
    }
    if (blocking)
        flags &= ~O_NONBLOCK;
    else
        flags |= O_NONBLOCK;
    if (fcntl(c->fd, F_SETFL, flags) == -1) {
        setErrorFromErrno(c, KELDO_ERR_IO, "fcntl(F_SETFL)");
        keldoNetClose(c);
        return KELDO_ERR;
    }
    return KELDO_OK;
}

// Turns off Nagle's algorithm, so small requests are not held back waiting for earlier data to be
// acknowledged. Closes the socket on failure.
int keldoSetTcpNoDelay(keldoContext *c) {
    int yes = 1;
    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes)) == -1) {
        setErrorFromErrno(c, KELDO_ERR_IO, "setsockopt(TCP_NODELAY)");
        keldoNetClose(c);
        return KELDO_ERR;
    }
    return KELDO_OK;
}

int keldoKeepAlive(keldoContext *c, int interval) {
    int val = 1;
    if (setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) == -1) {
        __keldoSetError(c, KELDO_ERR_OTHER, strerror(errno));
        return KELDO_ERR;
    }
    // TCP_KEEPIDLE is the idle time in seconds before the first probe. The spacing and number of
    // probes keep the system's settings.
    val = interval;
    if (setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPIDLE, &val, sizeof(val)) < 0) {
        __keldoSetError(c, KELDO_ERR_OTHER, strerror(errno));
        return KELDO_ERR;
    }
    return KELDO_OK;
}

int keldoEnableKeepAlive(keldoContext *c) { return keldoKeepAlive(c, 15) == KELDO_OK ? KELDO_OK : KELDO_ERR; }

// Sets the same limit for receiving and sending. A zero tv means no limit for these socket
// options. If the second call fails, the receive limit is already in force.
int keldoContextSetTimeout(keldoContext *c, const struct timeval tv) {
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1) {
        setErrorFromErrno(c, KELDO_ERR_IO, "setsockopt(SO_RCVTIMEO)");
        return KELDO_ERR;
    }
    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        setErrorFromErrno(c, KELDO_ERR_IO, "setsockopt(SO_SNDTIMEO)");
        return KELDO_ERR;
    }
    return KELDO_OK;
}

int keldoSetTimeout(keldoContext *c, const struct timeval tv) {
    // The socket time-outs bound blocking calls, so a non-blocking context is refused. c->err is
    // not set in this case.
    if (!(c->flags & KELDO_BLOCK)) return KELDO_ERR;
    return keldoContextSetTimeout(c, tv);
}

// Calls connect a second time on the same socket and reads the state from its result. *completed
// is written only when KELDO_OK is returned; on KELDO_ERR errno holds the reason and nothing is
// recorded in the context.
int keldoCheckConnectDone(keldoContext *c, int *completed) {
    int rc = connect(c->fd, (const struct sockaddr *)c->saddr, c->addrlen);
    if (rc == 0) {
        *completed = 1;
        return KELDO_OK;
    }
    switch (errno) {
        case EISCONN: *completed = 1; return KELDO_OK;
        // The handshake is still running: not a failure, the caller just has to ask again later.
        case EALREADY:
        case EINPROGRESS:
        case EWOULDBLOCK: *completed = 0; return KELDO_OK;
        default: return KELDO_ERR;
    }
}

// Reading SO_ERROR also clears it, and a repeated connect may already have collected the error.
// The errno found on entry therefore serves as the fallback, and KELDO_OK needs both to be zero.
int keldoCheckSocketError(keldoContext *c) {
    int err = 0, errno_saved = errno;
    socklen_t errlen = sizeof(err);
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == -1) {
        setErrorFromErrno(c, KELDO_ERR_IO, "getsockopt(SO_ERROR)");
        return KELDO_ERR;
    }
    if (err == 0) err = errno_saved;
    if (err) {
        // setErrorFromErrno takes the code from errno, so the chosen one is put there first.
        errno = err;
        setErrorFromErrno(c, KELDO_ERR_IO, nullptr);
        return KELDO_ERR;
    }
    return KELDO_OK;
}

// Must be called straight after a failed connect, since errno decides what happens. With msec at
// -1 the poll has no time limit.
int keldoContextWaitReady(keldoContext *c, long msec) {
    struct pollfd wfd[1];
    wfd[0].fd = c->fd;
    wfd[0].events = POLLOUT;
    if (errno == EINPROGRESS) {
        int res;
        if ((res = poll(wfd, 1, (int)msec)) == -1) {
            setErrorFromErrno(c, KELDO_ERR_IO, "poll(2)");
            keldoNetClose(c);
            return KELDO_ERR;
        } else if (res == 0) {
            // poll leaves errno alone when time runs out, so the code is set by hand to get a
            // proper message.
            errno = ETIMEDOUT;
            setErrorFromErrno(c, KELDO_ERR_IO, nullptr);
            keldoNetClose(c);
            return KELDO_ERR;
        }
        // Write readiness also comes when the connect has failed, so the outcome is checked
        // separately. res is reused here as the completed flag.
        if (keldoCheckConnectDone(c, &res) != KELDO_OK || res == 0) {
            keldoCheckSocketError(c);
            return KELDO_ERR;
        }
        return KELDO_OK;
    }
    setErrorFromErrno(c, KELDO_ERR_IO, nullptr);
    keldoNetClose(c);
    return KELDO_ERR;
}

int keldoContextTimeoutMsec(const struct timeval *tv, long *result) {
    if (tv == nullptr) {
        *result = -1;
        return KELDO_OK;
    }
    // Negative parts would turn into an unbounded wait: refused.
    if (tv->tv_usec > 1000000 || tv->tv_usec < 0 || tv->tv_sec < 0 || tv->tv_sec > (LLONG_MAX - 999) / 1000)
        return KELDO_ERR;
    // Microseconds are rounded up: 1 s and 500 us give 1000 + 1499 / 1000 = 1001 ms. A short
    // non-zero time-out thus becomes 1 ms and not 0, which would make poll return at once.
    long long msec = (long long)tv->tv_sec * 1000 + ((long long)tv->tv_usec + 999) / 1000;
    // poll takes its time-out as an int, so longer ones are cut to INT_MAX, about 24.8 days.
    if (msec > INT_MAX) msec = INT_MAX;
    *result = (long)msec;
    return KELDO_OK;
}

// tv may be the stored copy itself, in which case nothing changes. The values are not checked
// here; keldoContextTimeoutMsec does that when the time-out is used.
int keldoContextUpdateConnectTimeout(keldoContext *c, const struct timeval *tv) {
    return updateTimeout(&c->connect_timeout, tv);
}

int keldoContextUpdateCommandTimeout(keldoContext *c, const struct timeval *tv) {
    return updateTimeout(&c->command_timeout, tv);
}

int keldoContextConnectTcp(keldoContext *c, const char *addr, int port, const struct timeval *timeout) {
    return connectTcp(c, addr, port, timeout, nullptr);
}

int keldoContextConnectBindTcp(keldoContext *c, const char *addr, int port, const struct timeval *timeout,
                               const char *source_addr) {
    return connectTcp(c, addr, port, timeout, source_addr);
}

// Follows the steps of the TCP connect, but with a single address and no lookup. The path and
// time-out are stored in the context, replacing the earlier ones.
int keldoContextConnectUnix(keldoContext *c, const char *path, const struct timeval *timeout) {
    const int blocking = (c->flags & KELDO_BLOCK);
    long timeout_msec = -1;
    struct sockaddr_un *sa;

    if (createSocket(c, AF_UNIX) < 0) return KELDO_ERR;
    if (keldoSetBlocking(c, 0) != KELDO_OK) return KELDO_ERR;
    c->connection_type = KELDO_CONN_UNIX;
    if (!replaceString(&c->unix_sock.path, path)) goto oom;
    if (storeConnectTimeout(c, timeout, &timeout_msec) != KELDO_OK) return KELDO_ERR;
    // Zeroed memory matters: strncpy below copies at most one byte less than sun_path holds, so
    // the last byte stays 0 and ends the path.
    sa = (struct sockaddr_un *)tl_calloc(1, sizeof(struct sockaddr_un));
    if (sa == nullptr) goto oom;
    // The new address is allocated before the old one is freed, so c->saddr remains valid if the
    // allocation fails.
    tl_free(c->saddr);
    c->saddr = (struct sockaddr *)sa;
    c->addrlen = sizeof(struct sockaddr_un);
    sa->sun_family = AF_UNIX;
    strncpy(sa->sun_path, c->unix_sock.path, sizeof(sa->sun_path) - 1);
    if (connect(c->fd, (struct sockaddr *)sa, sizeof(*sa)) == -1) {
        if (errno == EINPROGRESS && !blocking) {
            // Non-blocking: the caller waits for write readiness.
        } else if (keldoContextWaitReady(c, timeout_msec) != KELDO_OK) {
            return KELDO_ERR;
        }
    }
    // The socket was made non-blocking for the connect, so a blocking context gets its normal mode
    // back before use.
    if (blocking && keldoSetBlocking(c, 1) != KELDO_OK) return KELDO_ERR;
    c->flags |= KELDO_CONNECTED;
    return KELDO_OK;
oom:
    __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
    return KELDO_ERR;
}
