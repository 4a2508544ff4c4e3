#pragma once
// tarlink: the client library with which the sentinel talks to other
// servers.
//
// A connection context (keldoContext) holds one connection, its output
// buffer, its reply reader and its last error. This header has the context
// and its creation, request formatting, the reply objects and the blocking
// command interface. Socket operations are in net.h, the asynchronous layer
// in async.h. Results are KELDO_OK / KELDO_ERR (or NULL); failures leave a
// code and a text in the context; the library never logs and never ends the
// process.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tarlink/alloc.h"
#include "tarlink/read.h"
#include "tarlink/tl_sds.h"

// Context flags.
#define KELDO_BLOCK 0x1
#define KELDO_CONNECTED 0x2
#define KELDO_DISCONNECTING 0x4
#define KELDO_FREEING 0x8
#define KELDO_IN_CALLBACK 0x10
#define KELDO_SUBSCRIBED 0x20
#define KELDO_MONITORING 0x40
#define KELDO_REUSEADDR 0x80
#define KELDO_NO_AUTO_FREE 0x200

// Connection types.
#define KELDO_CONN_TCP 0
#define KELDO_CONN_UNIX 1
#define KELDO_CONN_USERFD 2

// Option bits of keldoOptions.options.
#define KELDO_OPT_NONBLOCK 0x01
#define KELDO_OPT_REUSEADDR 0x02
#define KELDO_OPT_NOAUTOFREE 0x04
#define KELDO_OPT_NO_PUSH_AUTOFREE 0x08

// Bytes read from the socket at most per read call.
#define KELDO_READ_CHUNK (1024 * 16)

struct keldoContext;
struct keldoAsyncContext;
typedef void(keldoPushFn)(void *privdata, void *reply);
typedef void(keldoAsyncPushFn)(keldoAsyncContext *ac, void *reply);

// A reply as handed to the user. A reply tree belongs to whoever received
// the top-level object and is released with freeReplyObject.
struct keldoReply {
    int type;          // KELDO_REPLY_*
    long long integer; // INTEGER value; 1 or 0 for BOOL
    double dval;       // DOUBLE value
    size_t len;        // length of str (0 for DOUBLE)
    char *str;         // STRING, STATUS, ERROR, VERB payload, DOUBLE text
    char vtype[4];     // VERB content type and a NUL
    size_t elements;   // ARRAY, MAP (keys and values), SET, PUSH
    keldoReply **element;
};

// Operations of a context.
struct keldoContextFuncs {
    void (*free_privctx)(void *);
    void (*async_read)(keldoAsyncContext *);
    void (*async_write)(keldoAsyncContext *);
    ssize_t (*read)(keldoContext *, char *, size_t);
    ssize_t (*write)(keldoContext *);
};

struct keldoContext {
    const keldoContextFuncs *funcs;
    int err;          // 0 or a KELDO_ERR_* code
    char errstr[128]; // NUL-terminated text of the last error
    int fd;           // -1 when there is none
    int flags;        // KELDO_BLOCK, KELDO_CONNECTED, ...
    tl_sds obuf;      // formatted, not yet written
    keldoReader *reader;
    int connection_type; // KELDO_CONN_*
    struct timeval *connect_timeout;
    struct timeval *command_timeout;
    struct {
        char *host;
        char *source_addr;
        int port;
    } tcp;
    struct {
        char *path;
    } unix_sock;
    struct sockaddr *saddr; // address of the last connect attempt
    size_t addrlen;
    void *privdata;
    void (*free_privdata)(void *);
    void *privctx;
    keldoPushFn *push_cb;
};

struct keldoOptions {
    int type;    // KELDO_CONN_*
    int options; // KELDO_OPT_*
    const struct timeval *connect_timeout;
    const struct timeval *command_timeout;
    union {
        struct {
            const char *source_addr;
            const char *ip;
            int port;
        } tcp;
        const char *unix_socket;
        int fd;
    } endpoint;
    void *privdata;
    void (*free_privdata)(void *);
    keldoPushFn *push_cb;
    keldoAsyncPushFn *async_push_cb;
};

// ---- Context and connection ----

// New context per the options; NULL only when the context itself can't be
// created (or the type is unknown). Connect failures are in err/errstr.
keldoContext *keldoConnectWithOptions(const keldoOptions *options);
keldoContext *keldoConnect(const char *ip, int port);
keldoContext *keldoConnectWithTimeout(const char *ip, int port, const struct timeval tv);
keldoContext *keldoConnectNonBlock(const char *ip, int port);
keldoContext *keldoConnectBindNonBlock(const char *ip, int port, const char *source_addr);
keldoContext *keldoConnectBindNonBlockWithReuse(const char *ip, int port, const char *source_addr);
keldoContext *keldoConnectUnix(const char *path);
keldoContext *keldoConnectUnixWithTimeout(const char *path, const struct timeval tv);
keldoContext *keldoConnectUnixNonBlock(const char *path);
// Wraps an existing descriptor (its blocking mode is not changed).
keldoContext *keldoConnectFd(int fd);
// Connects a TCP or Unix context again with its stored endpoint.
int keldoReconnect(keldoContext *c);
// Releases everything, closing the socket; NULL is allowed.
void keldoFree(keldoContext *c);
// Releases the context but leaves the socket open; returns it.
int keldoFreeKeepFd(keldoContext *c);
// Records an error; a NULL text is allowed only with KELDO_ERR_IO (errno's
// text is used).
void __keldoSetError(keldoContext *c, int type, const char *str);

// ---- Formatting (the result is a complete multi-bulk request) ----

// Returns the length, -1 (no memory or no target) or -2 (invalid format).
int keldovFormatCommand(char **target, const char *format, va_list ap);
// As above with variadic arguments; every failure is -1.
int keldoFormatCommand(char **target, const char *format, ...);
// From argc arguments (argvlen may be NULL: then strlen); -1 on failure.
long long keldoFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen);
long long keldoFormatSdsCommandArgv(tl_sds *target, int argc, const char **argv, const size_t *argvlen);
void keldoFreeCommand(char *cmd);
void keldoFreeSdsCommand(tl_sds cmd);

// ---- Reply objects ----

// Releases a reply tree; NULL is allowed.
void freeReplyObject(void *reply);
// A reader with the standard reply builders.
keldoReader *keldoReaderCreate(void);

// ---- Blocking interface ----

int keldoBufferRead(keldoContext *c);
int keldoBufferWrite(keldoContext *c, int *done);
int keldoGetReplyFromReader(keldoContext *c, void **reply);
int keldoGetReply(keldoContext *c, void **reply);
int __keldoAppendCommand(keldoContext *c, const char *cmd, size_t len);
int keldoAppendFormattedCommand(keldoContext *c, const char *cmd, size_t len);
int keldovAppendCommand(keldoContext *c, const char *format, va_list ap);
int keldoAppendCommand(keldoContext *c, const char *format, ...);
int keldoAppendCommandArgv(keldoContext *c, int argc, const char **argv, const size_t *argvlen);
void *keldovContextCommand(keldoContext *c, const char *format, va_list ap);
void *keldoContextCommand(keldoContext *c, const char *format, ...);
void *keldoContextCommandArgv(keldoContext *c, int argc, const char **argv, const size_t *argvlen);
// Installs the push handler; returns the previous one.
keldoPushFn *keldoSetPushCallback(keldoContext *c, keldoPushFn *fn);
