// Socket helpers over the platform's socket calls.

#include "foundation/io/anet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Wraps the platform's socket calls for connecting, listening, accepting, setting options and
// turning addresses into text. Failures are reported by return value, with a readable reason in
// err where the function takes that buffer and the caller passes one; helpers keep errno intact
// while writing text or closing a descriptor. Connecting and TCP listening follow the same path:
// resolve the address, walk the results, create a socket, set its options, then connect or bind
// and listen. A function that creates a socket closes it on its failure paths, so the caller owns
// a descriptor only when one is returned.
static void anetSetError(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes the reason into err (cut at ANET_ERR_LEN - 1 characters); errno is
// preserved so callers can still read the cause.
static void anetSetError(char *err, const char *fmt, ...) {
    if (!err) return;
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    // The size is fixed, so a non-null err must have room for ANET_ERR_LEN bytes.
    vsnprintf(err, ANET_ERR_LEN, fmt, ap);
    va_end(ap);
    errno = saved;
}

// Closes fd without disturbing errno, for failure paths.
static void anetCloseKeepErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// F_SETFL replaces the status flags as a set, so the current ones are read first and written back
// with only O_NONBLOCK changed.
static int anetSetBlock(char *err, int fd, int non_block) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        anetSetError(err, "fcntl(F_GETFL): %s", strerror(errno));
        return ANET_ERR;
    }
    // Nothing to change: skip the second system call.
    if (!!(flags & O_NONBLOCK) == !!non_block) return ANET_OK;
    if (non_block)
        flags |= O_NONBLOCK;
    else
        flags &= ~O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) == -1) {
        anetSetError(err, "fcntl(F_SETFL,O_NONBLOCK): %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetNonBlock(char *err, int fd) { return anetSetBlock(err, fd, 1); }

int anetBlock(char *err, int fd) { return anetSetBlock(err, fd, 0); }

// Takes no err buffer, so errno alone tells the cause. A flag that is already set costs one system
// call, and calls interrupted by a signal are repeated.
int anetCloexec(int fd) {
    int r, flags;
    do { r = fcntl(fd, F_GETFD); } while (r == -1 && errno == EINTR);
    if (r == -1 || (r & FD_CLOEXEC)) return r == -1 ? ANET_ERR : ANET_OK;
    flags = r | FD_CLOEXEC;
    do { r = fcntl(fd, F_SETFD, flags); } while (r == -1 && errno == EINTR);
    return r == -1 ? ANET_ERR : ANET_OK;
}

// An interval of zero or less turns probing on but leaves the system's timing. If a later option
// fails, those set before it stay in force.
int anetKeepAlive(char *err, int fd, int interval) {
    int val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt SO_KEEPALIVE: %s", strerror(errno));
        return ANET_ERR;
    }
    if (interval <= 0) return ANET_OK;
    // First probe after `interval` seconds idle; then a probe every interval/3
    // seconds; three lost probes close the connection, so a dead peer is found
    // after about twice the interval.
    val = interval;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPIDLE: %s", strerror(errno));
        return ANET_ERR;
    }
    // An interval of 300 gives a probe every 100 seconds after 300 idle ones, so a dead peer is
    // dropped at about 600. An interval of 2 would divide to 0, which the kernel refuses, hence
    // the minimum of 1.
    val = interval / 3;
    if (val == 0) val = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPINTVL: %s", strerror(errno));
        return ANET_ERR;
    }
    val = 3;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPCNT: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// A val of 1 turns Nagle's algorithm off, so small writes go out without waiting for earlier data
// to be acknowledged; 0 turns it back on.
static int anetSetTcpNoDelay(char *err, int fd, int val) {
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt TCP_NODELAY: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetEnableTcpNoDelay(char *err, int fd) { return anetSetTcpNoDelay(err, fd, 1); }

int anetDisableTcpNoDelay(char *err, int fd) { return anetSetTcpNoDelay(err, fd, 0); }

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero means the
// socket call may block without limit. optname serves only the error text.
static int anetSetTimeout(char *err, int fd, int opt, const char *optname, long long ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == -1) {
        anetSetError(err, "setsockopt %s: %s", optname, strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetSendTimeout(char *err, int fd, long long ms) {
    return anetSetTimeout(err, fd, SO_SNDTIMEO, "SO_SNDTIMEO", ms);
}

int anetRecvTimeout(char *err, int fd, long long ms) {
    return anetSetTimeout(err, fd, SO_RCVTIMEO, "SO_RCVTIMEO", ms);
}

// Numeric text of a socket address (IPv4 or IPv6); port in host order.
static void anetAddrToText(const struct sockaddr *sa, char *ip, size_t ip_len, int *port) {
    // Any family other than AF_INET is read as IPv6, so callers must pass one of these two. Either
    // output may be null when it is not wanted.
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in *s = (const struct sockaddr_in *)sa;
        if (ip) inet_ntop(AF_INET, &s->sin_addr, ip, ip_len);
        if (port) *port = ntohs(s->sin_port);
    } else {
        const struct sockaddr_in6 *s = (const struct sockaddr_in6 *)sa;
        if (ip) inet_ntop(AF_INET6, &s->sin6_addr, ip, ip_len);
        if (port) *port = ntohs(s->sin6_port);
    }
}

// Gives only the first address the resolver returns, even when the host has several.
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags) {
    struct addrinfo hints, *info;
    memset(&hints, 0, sizeof(hints));
    // Accepts only a literal address, so no name lookup can block the caller.
    if (flags & ANET_IP_ONLY) hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(host, nullptr, &hints, &info);
    if (rv != 0) {
        // Resolver failures have their own codes, which strerror cannot translate.
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    anetAddrToText(info->ai_addr, ipbuf, ipbuf_len, nullptr);
    freeaddrinfo(info);
    return ANET_OK;
}

// Lets a server bind its port again while old connections on it are still in TIME_WAIT.
static int anetSetReuseAddr(char *err, int fd) {
    int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt SO_REUSEADDR: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// Tries the resolved addresses in order and returns the first socket that connects. A failed
// socket or connect call moves on to the next address, while a failed option or source bind ends
// the attempt.
static int anetTcpGenericConnect(char *err, const char *addr, int port, const char *source_addr, int flags) {
    int s = -1, rv;
    char portstr[16];
    struct addrinfo hints, *servinfo, *bservinfo, *p, *b;

    snprintf(portstr, sizeof(portstr), "%d", port);
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    if ((rv = getaddrinfo(addr, portstr, &hints, &servinfo)) != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    for (p = servinfo; p != nullptr; p = p->ai_next) {
        // Try the next address when this family has no socket here.
        if ((s = socket(p->ai_family, p->ai_socktype, p->ai_protocol)) == -1) continue;
        if (anetSetReuseAddr(err, s) == ANET_ERR) goto error;
        // Must come before connect, which would otherwise block until the peer answers.
        if ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) != ANET_OK) goto error;
        if (source_addr) {
            int bound = 0;
            if ((rv = getaddrinfo(source_addr, nullptr, &hints, &bservinfo)) != 0) {
                anetSetError(err, "%s", gai_strerror(rv));
                goto error;
            }
            // The hints allow both families, so source_addr may resolve to addresses that do not
            // fit this socket. Their bind fails and the next one is tried.
            for (b = bservinfo; b != nullptr; b = b->ai_next) {
                if (bind(s, b->ai_addr, b->ai_addrlen) != -1) {
                    bound = 1;
                    break;
                }
            }
            freeaddrinfo(bservinfo);
            if (!bound) {
                anetSetError(err, "bind: %s", strerror(errno));
                goto error;
            }
        }
        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // In progress is success for a non-blocking connect.
            if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) goto end;
            // Keeps the errno of connect, which supplies the message if this was the last address.
            anetCloseKeepErrno(s);
            // Marks the socket as closed, so the error path below does not close it a second time.
            s = ANET_ERR;
            continue;
        }
        goto end;
    }
    // p is null only when the list ran out. The jumps to error from inside the loop have already
    // written their own reason.
    if (p == nullptr) anetSetError(err, "creating socket: %s", strerror(errno));

error:
    if (s != ANET_ERR) {
        anetCloseKeepErrno(s);
        s = ANET_ERR;
    }

end:
    // Freed before the retry, which resolves again. The retry passes no source address, so it
    // cannot repeat itself.
    freeaddrinfo(servinfo);

    // Best effort: when binding to the source address failed, connect without.
    if (s == ANET_ERR && source_addr && (flags & ANET_CONNECT_BE_BINDING))
        return anetTcpGenericConnect(err, addr, port, nullptr, flags);
    return s;
}

// A returned socket may still be connecting. The caller waits until it is writable and then reads
// SO_ERROR to learn the outcome.
int anetTcpNonBlockConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, nullptr, ANET_CONNECT_NONBLOCK);
}

// The return value decides success: err may hold the reason of the failed bound attempt even
// though the second attempt gave a socket.
int anetTcpNonBlockBestEffortBindConnect(char *err, const char *addr, int port, const char *source_addr) {
    return anetTcpGenericConnect(err, addr, port, source_addr,
                                 ANET_CONNECT_NONBLOCK | ANET_CONNECT_BE_BINDING);
}

// Takes over s on failure and closes it, so the caller must not close it again.
static int anetListen(char *err, int s, struct sockaddr *sa, socklen_t len, int backlog) {
    if (bind(s, sa, len) == -1) {
        anetSetError(err, "bind: %s", strerror(errno));
        anetCloseKeepErrno(s);
        return ANET_ERR;
    }
    if (listen(s, backlog) == -1) {
        anetSetError(err, "listen: %s", strerror(errno));
        anetCloseKeepErrno(s);
        return ANET_ERR;
    }
    return ANET_OK;
}

// Keeps an IPv6 wildcard socket from also claiming IPv4, so that an IPv4 server can listen on the
// same port. It only works before bind.
static int anetV6Only(char *err, int s) {
    int yes = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// Makes one listening socket for one family. Later addresses are tried only while socket creation
// itself fails.
static int _anetTcpServer(char *err, int port, const char *bindaddr, int af, int backlog) {
    int s = -1, rv;
    char portstr[16];
    struct addrinfo hints, *servinfo, *p;

    snprintf(portstr, sizeof(portstr), "%d", port);
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = af;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE; // NULL host: the wildcard address
    // A null host together with AI_PASSIVE resolves to the wildcard address, so "*" listens on all
    // interfaces of the family.
    if (bindaddr && !strcmp("*", bindaddr)) bindaddr = nullptr;
    if (af == AF_INET6 && bindaddr && !strcmp("::*", bindaddr)) bindaddr = nullptr;

    if ((rv = getaddrinfo(bindaddr, portstr, &hints, &servinfo)) != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    for (p = servinfo; p != nullptr; p = p->ai_next) {
        if ((s = socket(p->ai_family, p->ai_socktype, p->ai_protocol)) == -1) continue;
        // The first socket created decides: its failures are final.
        if (af == AF_INET6 && anetV6Only(err, s) == ANET_ERR) goto error;
        if (anetSetReuseAddr(err, s) == ANET_ERR) goto error;
        if (anetListen(err, s, p->ai_addr, p->ai_addrlen, backlog) == ANET_ERR) {
            s = ANET_ERR; // anetListen closed it
        }
        goto end;
    }
    if (p == nullptr) {
        anetSetError(err, "unable to bind socket, errno: %d", errno);
        goto error;
    }

error:
    if (s != ANET_ERR) anetCloseKeepErrno(s);
    s = ANET_ERR;
end:
    freeaddrinfo(servinfo);
    return s;
}

int anetTcpServer(char *err, int port, const char *bindaddr, int backlog) {
    return _anetTcpServer(err, port, bindaddr, AF_INET, backlog);
}

int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog) {
    return _anetTcpServer(err, port, bindaddr, AF_INET6, backlog);
}

// Binds, sets permissions and then listens, in that order, so no client can connect before the
// file has its requested mode. A perm of 0 keeps the mode that bind gave it.
int anetUnixServer(char *err, const char *path, mode_t perm, int backlog) {
    struct sockaddr_un sa;
    size_t pathlen = strlen(path);
    // Truncating the path would bind somewhere else than asked.
    if (pathlen >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        // One byte of sun_path is kept for the terminator: with 108 bytes, the longest path is
        // 107.
        anetSetError(err, "unix socket path too long (%zu bytes, at most %zu)", pathlen,
                     sizeof(sa.sun_path) - 1);
        return ANET_ERR;
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if (anetSetReuseAddr(err, s) == ANET_ERR) {
        anetCloseKeepErrno(s);
        return ANET_ERR;
    }
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, pathlen + 1);
    // A failed bind does not unlink the path, because a file found there was not created by this
    // call.
    if (bind(s, (struct sockaddr *)&sa, sizeof(sa)) == -1) {
        anetSetError(err, "bind: %s", strerror(errno));
        anetCloseKeepErrno(s);
        return ANET_ERR;
    }
    // From here on the socket file exists; failures remove it again.
    if (perm && chmod(sa.sun_path, perm) == -1) {
        anetSetError(err, "chmod: %s", strerror(errno));
        anetCloseKeepErrno(s);
        // unlink may change errno, which still has to report the failed chmod.
        int saved = errno;
        unlink(sa.sun_path);
        errno = saved;
        return ANET_ERR;
    }
    if (listen(s, backlog) == -1) {
        anetSetError(err, "listen: %s", strerror(errno));
        anetCloseKeepErrno(s);
        int saved = errno;
        unlink(sa.sun_path);
        errno = saved;
        return ANET_ERR;
    }
    return s;
}

// Retries only when a signal interrupts the call. On a non-blocking socket an empty queue also
// ends in ANET_ERR, and errno tells it apart from a real failure.
static int anetGenericAccept(char *err, int s, struct sockaddr *sa, socklen_t *len) {
    int fd;
    do { fd = accept(s, sa, len); } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        anetSetError(err, "accept: %s", strerror(errno));
        return ANET_ERR;
    }
    return fd;
}

int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port) {
    // Large enough for an IPv4 or an IPv6 peer, as the family is not known beforehand.
    struct sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    int fd = anetGenericAccept(err, serversock, (struct sockaddr *)&sa, &salen);
    if (fd == ANET_ERR) return ANET_ERR;
    anetAddrToText((struct sockaddr *)&sa, ip, ip_len, port);
    return fd;
}

// The peer address is dropped, since accept needs a buffer here but the caller gets only the
// descriptor.
int anetUnixAccept(char *err, int serversock) {
    struct sockaddr_un sa;
    socklen_t salen = sizeof(sa);
    return anetGenericAccept(err, serversock, (struct sockaddr *)&sa, &salen);
}

// Describes the peer or the local end of a socket. Failures also fill the outputs, so callers may
// print them without checking the result.
int anetFdToString(int fd, char *ip, size_t ip_len, int *port, int fd_to_str_type) {
    struct sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    // A value other than FD_TO_PEER_NAME selects the local address.
    int r = fd_to_str_type == FD_TO_PEER_NAME ? getpeername(fd, (struct sockaddr *)&sa, &salen)
                                              : getsockname(fd, (struct sockaddr *)&sa, &salen);
    // A zero ip_len counts as failure even when ip is null, so a caller who wants only the port
    // must still pass a non-zero length.
    if (r == -1 || ip_len == 0) goto error;

    if (sa.ss_family == AF_INET || sa.ss_family == AF_INET6) {
        if (ip) {
            const void *addr = sa.ss_family == AF_INET
                                   ? (const void *)&((struct sockaddr_in *)&sa)->sin_addr
                                   : (const void *)&((struct sockaddr_in6 *)&sa)->sin6_addr;
            if (inet_ntop(sa.ss_family, addr, ip, ip_len) == nullptr) goto error;
        }
        if (port)
            *port = ntohs(sa.ss_family == AF_INET ? ((struct sockaddr_in *)&sa)->sin_port
                                                  : ((struct sockaddr_in6 *)&sa)->sin6_port);
    } else if (sa.ss_family == AF_UNIX) {
        // Unix sockets have no address or port to show, so a fixed text and port 0 stand in for
        // them.
        if (ip) snprintf(ip, ip_len, "/unixsocket");
        if (port) *port = 0;
    } else {
        goto error;
    }
    return 0;

error:
    if (ip) {
        // The question mark needs a second byte for its terminator; a one-byte buffer gets an
        // empty string.
        if (ip_len >= 2) {
            ip[0] = '?';
            ip[1] = '\0';
        } else if (ip_len == 1) {
            ip[0] = '\0';
        }
    }
    if (port) *port = 0;
    return -1;
}

int anetFormatAddr(char *buf, size_t buf_len, const char *ip, int port) {
    return snprintf(buf, buf_len, strchr(ip, ':') ? "[%s]:%d" : "%s:%d", ip, port);
}

int anetFormatFdAddr(int fd, char *buf, size_t buf_len, int fd_to_str_type) {
    char ip[INET6_ADDRSTRLEN];
    int port;
    // The result can be ignored because a failure leaves "?" and 0, which print as "?:0".
    anetFdToString(fd, ip, sizeof(ip), &port, fd_to_str_type);
    return anetFormatAddr(buf, buf_len, ip, port);
}
