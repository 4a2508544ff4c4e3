#pragma once
// The reply reader of the client library.
//
// A reader turns received bytes into reply objects of either protocol
// version. It keeps partial input between calls, reads nested replies with a
// stack of read tasks (one per nesting level) and hands every complete
// top-level reply to its caller. Objects are made by a table of builder
// functions given at creation. A reader belongs to one thread.

#include <cstddef>
#include <cstdint>

#include "tarlink/tl_sds.h"

#define KELDO_ERR -1
#define KELDO_OK 0

// Error codes, kept in a context's or a reader's `err`.
#define KELDO_ERR_IO 1       // a socket call failed; errstr holds the system text
#define KELDO_ERR_OTHER 2    // address lookup, bind, bad format, error reply, ...
#define KELDO_ERR_EOF 3      // the peer closed the connection
#define KELDO_ERR_PROTOCOL 4 // reply syntax error
#define KELDO_ERR_OOM 5      // out of memory
#define KELDO_ERR_TIMEOUT 6  // receive or asynchronous time-out

// Reply type codes and their type bytes.
#define KELDO_REPLY_STRING 1  // '$'
#define KELDO_REPLY_ARRAY 2   // '*'
#define KELDO_REPLY_INTEGER 3 // ':'
#define KELDO_REPLY_NIL 4     // '_'
#define KELDO_REPLY_STATUS 5  // '+'
#define KELDO_REPLY_ERROR 6   // '-'
#define KELDO_REPLY_DOUBLE 7  // ','
#define KELDO_REPLY_BOOL 8    // '#'
#define KELDO_REPLY_MAP 9     // '%'
#define KELDO_REPLY_SET 10    // '~'
#define KELDO_REPLY_PUSH 12   // '>'
#define KELDO_REPLY_VERB 14   // '='

// An idle buffer with more spare room than this is given back.
#define KELDO_READER_MAX_BUF (1024 * 16)
// Default limit of the element count of one aggregate header.
#define KELDO_READER_MAX_ARRAY_ELEMENTS ((1LL << 32) - 1)

// One nesting level of the reply being read.
struct keldoReadTask {
    int type;                     // reply type code, -1 before the type byte
    long long elements;           // element count of an aggregate, -1 before its header
    int idx;                      // position of this item in its parent
    void *obj;                    // the object built for an aggregate
    struct keldoReadTask *parent; // NULL at the top level
    void *privdata;               // the reader's privdata
};

// Builders. Each returns the new object (attached to its parent aggregate by
// the builder itself) or NULL when memory runs out.
struct keldoReplyObjectFunctions {
    void *(*createString)(const keldoReadTask *, char *, size_t);
    void *(*createArray)(const keldoReadTask *, size_t);
    void *(*createInteger)(const keldoReadTask *, long long);
    void *(*createDouble)(const keldoReadTask *, double, char *, size_t);
    void *(*createNil)(const keldoReadTask *);
    void *(*createBool)(const keldoReadTask *, int);
    void (*freeObject)(void *);
};

struct keldoReader {
    int err; // 0, KELDO_ERR_PROTOCOL or KELDO_ERR_OOM
    char errstr[128];
    tl_sds buf;            // received bytes; NULL after an error
    size_t pos;            // read position in buf
    size_t len;            // bytes in buf
    size_t maxbuf;         // idle spare-room limit; 0 turns it off
    long long maxelements; // aggregate count limit; 0 or less turns it off
    keldoReadTask **task;
    int tasks;   // allocated tasks
    int ridx;    // current task, -1 when idle
    void *reply; // top-level object of the reply being read
    keldoReplyObjectFunctions *fn;
    void *privdata;
};

// New reader with the given builders (may be NULL); NULL when memory runs out.
keldoReader *keldoReaderCreateWithFunctions(keldoReplyObjectFunctions *fn);
// Releases the reader and any reply in progress; NULL is allowed.
void keldoReaderFree(keldoReader *r);
// Appends bytes. KELDO_ERR when the reader has failed (or memory ran out).
int keldoReaderFeed(keldoReader *r, const char *buf, size_t len);
// Takes a complete reply: KELDO_OK with *reply set, or NULL when more bytes
// are needed; KELDO_ERR on a protocol or memory error (for good).
int keldoReaderGetReply(keldoReader *r, void **reply);
// Records an error and puts the reader in the failed state.
void __keldoReaderSetError(keldoReader *r, int type, const char *str);
void __keldoReaderSetErrorOOM(keldoReader *r);
