// Connection contexts: creation for every connection kind, reconnection,
// release and error recording.
#include "tarlink/tarlink.h"

#include <cerrno>
#include <cstring>

#include "tarlink/async.h"
#include "tarlink/net.h"

namespace {

// Operations that contextInit gives a new context. The initialiser is positional, so its order
// must follow the fields of keldoContextFuncs; the null first entry means that there is no
// destructor for privctx.
const keldoContextFuncs kDefaultFuncs = {
    nullptr, keldoAsyncRead, keldoAsyncWrite, keldoNetRead, keldoNetWrite,
};

// Default push handler of blocking contexts: the push reply is dropped.
void freePushReply(void *privdata, void *reply) {
    (void)privdata;
    freeReplyObject(reply);
}

// Makes the bare context that keldoConnectWithOptions then fills in. The zeroed allocation leaves
// its pointers null and err and flags at 0, so a half-built context can go through keldoFree.
keldoContext *contextInit(void) {
    auto *c = (keldoContext *)tl_calloc(1, sizeof(keldoContext));
    if (c == nullptr) return nullptr;
    c->funcs = &kDefaultFuncs;
    // 0 is a valid descriptor, so the zeroed field must become -1, the value tested for "no
    // socket".
    c->fd = -1;
    c->obuf = tl_sdsempty();
    c->reader = keldoReaderCreate();
    if (c->obuf == nullptr || c->reader == nullptr) {
        keldoFree(c);
        return nullptr;
    }
    return c;
}

} // namespace

// Stores the code and a copy of the text, cut to 127 characters and a NUL by the size of errstr.
// The caller's string isn't kept, so it may be temporary.
void __keldoSetError(keldoContext *c, int type, const char *str) {
    c->err = type;
    // Only KELDO_ERR_IO may come without a text: errno's text is used.
    char tmp[128];
    // The returned pointer is used, not tmp, as this form of strerror_r may return a static string
    // and leave tmp untouched. errno must still be that of the failed call.
    if (str == nullptr) str = strerror_r(errno, tmp, sizeof(tmp));
    size_t len = strlen(str);
    len = len < (sizeof(c->errstr) - 1) ? len : (sizeof(c->errstr) - 1);
    memcpy(c->errstr, str, len);
    c->errstr[len] = '\0';
}

void keldoFree(keldoContext *c) {
    if (c == nullptr) return;
    keldoNetClose(c);
    tl_sdsfree(c->obuf);
    keldoReaderFree(c->reader);
    tl_free(c->tcp.host);
    tl_free(c->tcp.source_addr);
    tl_free(c->unix_sock.path);
    tl_free(c->connect_timeout);
    tl_free(c->command_timeout);
    tl_free(c->saddr);
    if (c->privdata && c->free_privdata) c->free_privdata(c->privdata);
    // Called even when privctx is null, so a free_privctx function must accept null.
    if (c->funcs && c->funcs->free_privctx) c->funcs->free_privctx(c->privctx);
    // After this, a stale pointer to the context reads fd as -1 and pointers of all ones instead
    // of plausible old values.
    memset(c, 0xff, sizeof(*c));
    tl_free(c);
}

// The descriptor is taken out first, so the close step in keldoFree finds -1 and the socket
// survives. The caller owns the result; c must not be null.
int keldoFreeKeepFd(keldoContext *c) {
    int fd = c->fd;
    c->fd = -1;
    keldoFree(c);
    return fd;
}

// The keldoConnect functions below all end here. Flags, callbacks and timeouts are set before
// connecting, because the connect calls are given the context and its connect_timeout. The result
// may be a context with a failure in err, so callers must check for both null and err.
keldoContext *keldoConnectWithOptions(const keldoOptions *options) {
    // An unknown connection type is refused before anything is allocated.
    if (options->type != KELDO_CONN_TCP && options->type != KELDO_CONN_UNIX &&
        options->type != KELDO_CONN_USERFD)
        return nullptr;
    keldoContext *c = contextInit();
    if (c == nullptr) return nullptr;
    if (!(options->options & KELDO_OPT_NONBLOCK)) c->flags |= KELDO_BLOCK;
    if (options->options & KELDO_OPT_REUSEADDR) c->flags |= KELDO_REUSEADDR;
    if (options->options & KELDO_OPT_NOAUTOFREE) c->flags |= KELDO_NO_AUTO_FREE;
    // A caller's handler wins. Without one, freePushReply is installed, unless
    // KELDO_OPT_NO_PUSH_AUTOFREE leaves push_cb null.
    if (options->push_cb != nullptr)
        c->push_cb = options->push_cb;
    else if (!(options->options & KELDO_OPT_NO_PUSH_AUTOFREE))
        c->push_cb = freePushReply;
    c->privdata = options->privdata;
    c->free_privdata = options->free_privdata;
    if ((options->connect_timeout &&
         keldoContextUpdateConnectTimeout(c, options->connect_timeout) != KELDO_OK) ||
        (options->command_timeout &&
         keldoContextUpdateCommandTimeout(c, options->command_timeout) != KELDO_OK)) {
        // The context is returned rather than freed so that the error can be read; the caller must
        // still release it.
        __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
        return c;
    }
    switch (options->type) {
        case KELDO_CONN_TCP:
            keldoContextConnectBindTcp(c, options->endpoint.tcp.ip, options->endpoint.tcp.port,
                                       c->connect_timeout, options->endpoint.tcp.source_addr);
            break;
        case KELDO_CONN_UNIX:
            keldoContextConnectUnix(c, options->endpoint.unix_socket, c->connect_timeout);
            break;
        default:
            c->fd = options->endpoint.fd;
            c->connection_type = KELDO_CONN_USERFD;
            c->flags |= KELDO_CONNECTED;
            break;
    }
    // The command timeout is a socket setting here, so it needs a blocking context and a
    // descriptor; a failed connect may leave none.
    if (c->command_timeout != nullptr && (c->flags & KELDO_BLOCK) && c->fd != -1)
        keldoContextSetTimeout(c, *c->command_timeout);
    return c;
}

// Reuses the context with its stored endpoint and timeouts, but drops the old connection's state:
// error, private context, socket, unsent output and partly read replies.
int keldoReconnect(keldoContext *c) {
    c->err = 0;
    memset(c->errstr, '\0', sizeof(c->errstr));
    if (c->privctx && c->funcs->free_privctx) {
        c->funcs->free_privctx(c->privctx);
        c->privctx = nullptr;
    }
    keldoNetClose(c);
    // Both replacements are made before the old ones are freed, so running out of memory leaves
    // obuf and reader valid for a later keldoFree.
    tl_sds obuf = tl_sdsempty();
    keldoReader *reader = keldoReaderCreate();
    if (obuf == nullptr || reader == nullptr) {
        tl_sdsfree(obuf);
        keldoReaderFree(reader);
        __keldoSetError(c, KELDO_ERR_OOM, "Out of memory");
        return KELDO_ERR;
    }
    tl_sdsfree(c->obuf);
    keldoReaderFree(c->reader);
    c->obuf = obuf;
    c->reader = reader;
    int ret = KELDO_ERR;
    if (c->connection_type == KELDO_CONN_TCP) {
        ret = keldoContextConnectBindTcp(c, c->tcp.host, c->tcp.port, c->connect_timeout, c->tcp.source_addr);
    } else if (c->connection_type == KELDO_CONN_UNIX) {
        ret = keldoContextConnectUnix(c, c->unix_sock.path, c->connect_timeout);
    } else {
        __keldoSetError(c, KELDO_ERR_OTHER, "Not enough information to reconnect");
        ret = KELDO_ERR;
    }
    if (c->command_timeout != nullptr && (c->flags & KELDO_BLOCK) && c->fd != -1)
        keldoContextSetTimeout(c, *c->command_timeout);
    return ret;
}

keldoOptions keldoTcpOptions(const char *ip, int port, const char *source_addr, int opts) {
    keldoOptions options = {};
    options.type = KELDO_CONN_TCP;
    options.options = opts;
    options.endpoint.tcp.ip = ip;
    options.endpoint.tcp.port = port;
    options.endpoint.tcp.source_addr = source_addr;
    return options;
}

keldoOptions keldoUnixOptions(const char *path, int opts) {
    keldoOptions options = {};
    options.type = KELDO_CONN_UNIX;
    options.options = opts;
    options.endpoint.unix_socket = path;
    return options;
}

keldoContext *keldoConnect(const char *ip, int port) {
    keldoOptions options = keldoTcpOptions(ip, port, nullptr, 0);
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectWithTimeout(const char *ip, int port, const struct timeval tv) {
    keldoOptions options = keldoTcpOptions(ip, port, nullptr, 0);
    options.connect_timeout = &tv;
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectNonBlock(const char *ip, int port) {
    keldoOptions options = keldoTcpOptions(ip, port, nullptr, KELDO_OPT_NONBLOCK);
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectBindNonBlock(const char *ip, int port, const char *source_addr) {
    keldoOptions options = keldoTcpOptions(ip, port, source_addr, KELDO_OPT_NONBLOCK);
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectBindNonBlockWithReuse(const char *ip, int port, const char *source_addr) {
    keldoOptions options = keldoTcpOptions(ip, port, source_addr, KELDO_OPT_NONBLOCK | KELDO_OPT_REUSEADDR);
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectUnix(const char *path) {
    keldoOptions options = keldoUnixOptions(path, 0);
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectUnixWithTimeout(const char *path, const struct timeval tv) {
    keldoOptions options = keldoUnixOptions(path, 0);
    options.connect_timeout = &tv;
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectUnixNonBlock(const char *path) {
    keldoOptions options = keldoUnixOptions(path, KELDO_OPT_NONBLOCK);
    return keldoConnectWithOptions(&options);
}

keldoContext *keldoConnectFd(int fd) {
    keldoOptions options = {};
    // With options left at 0 the context is marked KELDO_BLOCK, whatever mode fd is really in.
    options.type = KELDO_CONN_USERFD;
    options.endpoint.fd = fd;
    return keldoConnectWithOptions(&options);
}
