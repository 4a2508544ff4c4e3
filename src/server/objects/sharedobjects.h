#pragma once
// Objects built once at start-up and kept for the life of the process: fixed
// reply texts and error lines, the null and empty forms of both protocol
// versions, aggregate headers for small lengths, command-name arguments used
// when commands are rewritten or propagated, SELECT commands for databases
// 0..9 and the integers 0..9999.
//
// Invariants:
//  1. Nothing in `shared` is ever freed.
//  2. `integers` and `redacted` are shared (refcount OBJ_SHARED_REFCOUNT) and
//     may be stored anywhere, including as values of keys.
//  3. Every other entry has refcount 1: code that stores one in a container
//     or argument vector takes its own reference first (incrRefCount).

#include "server/objects/object.h"

#define OBJ_SHARED_BULKHDR_LEN 32
#define PROTO_SHARED_SELECT_CMDS 10

struct sharedObjects {
    robj *crlf, *ok, *err, *emptybulk, *czero, *cone, *pong, *space, *colon, *queued, *null[4], *nullarray[4],
        *emptymap[4], *emptyset[4], *emptyarray, *wrongtypeerr, *nokeyerr, *syntaxerr, *sameobjecterr,
        *outofrangeerr, *noscripterr, *loadingerr, *slowscripterr, *bgsaveerr, *masterdownerr, *roslaveerr,
        *execaborterr, *noautherr, *noreplicaserr, *busykeyerr, *oomerr, *plus, *message, *pmessage,
        *subscribe, *unsubscribe, *psubscribe, *punsubscribe, *del, *unlink, *rpop, *lpop, *lpush, *rpoplpush,
        *lmove, *blmove, *zpopmin, *zpopmax, *emptyscan, *multi, *exec, *left, *right, *hset, *srem, *xgroup,
        *xclaim, *script, *replconf, *eval, *persist, *set, *pexpireat, *pexpire, *time, *pxat, *px,
        *retrycount, *force, *justid, *lastid, *ping, *setid, *keepttl, *load, *createconsumer, *getack,
        *asterisk, *equals,
        // "default": the name is a keyword of the language, hence the suffix.
        *default_, *redacted, *select[PROTO_SHARED_SELECT_CMDS], *integers[OBJ_SHARED_INTEGERS],
        *mbulkhdr[OBJ_SHARED_BULKHDR_LEN], *bulkhdr[OBJ_SHARED_BULKHDR_LEN], *maphdr[OBJ_SHARED_BULKHDR_LEN],
        *sethdr[OBJ_SHARED_BULKHDR_LEN];
    sds minstring, maxstring;
};

extern struct sharedObjects shared;

// Builds every entry of `shared`. Called once, before any client exists.
// Calling it again rebuilds nothing (the second call returns at once).
void createSharedObjects(void);
