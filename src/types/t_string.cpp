// String commands: GET/SET and their extended options, conditional and
// multi-key sets, substring access, integer and float counters, APPEND and
// STRLEN. Commands whose effect depends on the clock or on a computed value
// rewrite their argument vector so that what is propagated replays exactly.

#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "foundation/clocks/ustime.h"
#include "foundation/util.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/keyspace/expire.h"
#include "modules/module.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/keyspace/notify.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "server/commands/cmdopts.h"

// Option bits of the extended string arguments.
#define OBJ_NO_FLAGS 0
// Each option has its own bit, so the options of one command combine in a single int and a
// conflict is found by masking. KEEPTTL can be parsed for SET alone and PERSIST for GETEX alone,
// as the two option tables below show.
#define OBJ_SET_NX (1 << 0)
#define OBJ_SET_XX (1 << 1)
#define OBJ_EX (1 << 2)
#define OBJ_PX (1 << 3)
#define OBJ_KEEPTTL (1 << 4)
#define OBJ_SET_GET (1 << 5)
#define OBJ_EXAT (1 << 6)
#define OBJ_PXAT (1 << 7)
#define OBJ_PERSIST (1 << 8)

// Which command the option parser reads for.
#define COMMAND_GET 0
#define COMMAND_SET 1

// Fails (after replying) when a string would grow past proto-max-bulk-len.
// Our master's stream is exempt.
static int checkStringLength(client *c, long long size, long long append) {
    // The master has already applied the write it sends. Refusing it here would leave this replica
    // with a different value.
    if (c->flags & CLIENT_MASTER) return C_OK;
    long long total;
    // The sum is tested for overflow before it is compared. SETRANGE takes its offset from the
    // client, so offset plus length could otherwise wrap to a negative total and pass the limit.
    if (__builtin_add_overflow(size, append, &total) || total > server.proto_max_bulk_len) {
        addReplyError(c, "string exceeds maximum allowed size (proto-max-bulk-len)");
        return C_ERR;
    }
    return C_OK;
}

// The option words of SET and GETEX. An expiry option conflicts with every
// other way of setting or keeping the time to live.
#define OBJ_ANY_EXPIRE (OBJ_EX | OBJ_PX | OBJ_EXAT | OBJ_PXAT)
// Each row holds the word, its bit, the bits it may not be combined with, and 1 when the next
// argument is its value. An expiry option masks its own bit out of the conflict set, so EX
// conflicts with PX, EXAT and PXAT but not with itself.
static const cmdOption setOptions[] = {
    {"NX", OBJ_SET_NX, OBJ_SET_XX | OBJ_SET_GET, 0},
    {"XX", OBJ_SET_XX, OBJ_SET_NX, 0},
    {"GET", OBJ_SET_GET, OBJ_SET_NX, 0},
    {"KEEPTTL", OBJ_KEEPTTL, OBJ_PERSIST | OBJ_ANY_EXPIRE, 0},
    {"EX", OBJ_EX, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_EX), 1},
    {"PX", OBJ_PX, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_PX), 1},
    {"EXAT", OBJ_EXAT, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_EXAT), 1},
    {"PXAT", OBJ_PXAT, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_PXAT), 1},
};
// GETEX shares the expiry rows with SET but has no NX, XX, GET or KEEPTTL row, so those words are
// syntax errors here. PERSIST takes no value and excludes every expiry option.
static const cmdOption getexOptions[] = {
    {"PERSIST", OBJ_PERSIST, OBJ_KEEPTTL | OBJ_ANY_EXPIRE, 0},
    {"EX", OBJ_EX, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_EX), 1},
    {"PX", OBJ_PX, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_PX), 1},
    {"EXAT", OBJ_EXAT, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_EXAT), 1},
    {"PXAT", OBJ_PXAT, OBJ_KEEPTTL | OBJ_PERSIST | (OBJ_ANY_EXPIRE & ~OBJ_PXAT), 1},
};

// Reads the extended options from the first option position on. The
// caller initialises *flags to 0, *unit to UNIT_SECONDS, *expire to NULL.
// Any unknown, conflicting or incomplete option is a syntax error.
static int parseExtendedStringArgumentsOrReply(client *c, int *flags, int *unit, robj **expire,
                                               int command_type) {
    // No option words at all (the common SET and GETEX): nothing to read.
    if (c->argc == (command_type == COMMAND_GET ? 2 : 3)) {
        *flags = OBJ_NO_FLAGS;
        // *expire and *unit are left as the caller set them, which is why the caller must
        // initialise them: a NULL expire later means that no time was given.
        return C_OK;
    }
    cmdOptions opts;
    // Options start after the fixed arguments: index 2 for GETEX key, index 3 for SET key value.
    cmdOptStatus st = command_type == COMMAND_GET
                          ? cmdOptionsParse(c->argv, c->argc, 2, getexOptions,
                                            sizeof(getexOptions) / sizeof(getexOptions[0]), false, &opts)
                          : cmdOptionsParse(c->argv, c->argc, 3, setOptions,
                                            sizeof(setOptions) / sizeof(setOptions[0]), false, &opts);
    if (st != CMDOPT_OK) {
        addReplyErrorObject(c, shared.syntaxerr);
        return C_ERR;
    }
    *flags = (int)opts.flags;
    // The tables make the four expiry options mutually exclusive, so at most one pass of this loop
    // matches and *expire and *unit are set together. The value stays owned by argv and is only
    // borrowed here.
    for (uint64_t f : {(uint64_t)OBJ_EX, (uint64_t)OBJ_PX, (uint64_t)OBJ_EXAT, (uint64_t)OBJ_PXAT}) {
        if (opts.flags & f) {
            *expire = cmdOptionValue(c->argv, &opts, f);
            *unit = (f == OBJ_EX || f == OBJ_EXAT) ? UNIT_SECONDS : UNIT_MILLISECONDS;
        }
    }
    return C_OK;
}

// Validates an expire argument: *milliseconds receives the relative (EX,
// PX) or absolute (EXAT, PXAT) time in ms, *when the absolute unix-ms time.
static int getExpireMillisecondsOrReply(client *c, robj *expire, int flags, int unit, long long *milliseconds,
                                        long long *when) {
    // Scaling depends on unit, while the relative or absolute reading depends on flags. EX 10
    // gives ms = 10000 and abs = now + 10000; EXAT 1700000000 gives 1700000000000 for both. The
    // outputs are written only on success.
    long long ms;
    if (getLongLongFromObjectOrReply(c, expire, &ms, NULL) != C_OK) return C_ERR;
    // Zero and negative times are refused before scaling, and the multiplication is checked
    // because a large count of seconds may not fit in milliseconds.
    if (ms <= 0 || (unit == UNIT_SECONDS && __builtin_mul_overflow(ms, 1000, &ms))) {
        addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
        return C_ERR;
    }
    long long abs = ms;
    if ((flags & OBJ_PX) || (flags & OBJ_EX)) {
        // An overflowing sum is turned into -1 so that the test below rejects it with the same
        // error as any other bad time.
        if (__builtin_add_overflow(ms, mstime(), &abs)) abs = -1;
    }
    if (abs <= 0) {
        addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
        return C_ERR;
    }
    *milliseconds = ms;
    *when = abs;
    return C_OK;
}

// Replies the value of argv[1]: the null of the client's protocol when
// missing (C_OK), WRONGTYPE for another type (C_ERR), else a bulk (C_OK).
static int getGenericCommand(client *c) {
    robj *o;
    // A missing key counts as success, since the null reply is a valid answer. Callers that go on
    // to write, such as GETSET or SET with GET, therefore stop only on a wrong type.
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL) return C_OK;
    if (checkType(c, o, OBJ_STRING)) return C_ERR;
    addReplyBulk(c, o);
    return C_OK;
}

// Body of SET, SETNX, SETEX and PSETEX. val has been through
// tryObjectEncoding. ok_reply / abort_reply NULL mean +OK / the null.
static void setGenericCommand(client *c, int flags, robj *key, robj *val, robj *expire, int unit,
                              robj *ok_reply, robj *abort_reply) {
    // The steps run in a fixed order: validate the time, test NX or XX, reply the old value,
    // store, set the expiry, then rewrite the arguments. Every early return comes before the
    // store, so a refused command leaves the value as it was.
    long long milliseconds = 0, when = 0;

    if (expire && getExpireMillisecondsOrReply(c, expire, flags, unit, &milliseconds, &when) != C_OK) return;

    // The condition is tested before the GET reply below. SET k v XX GET on a missing key thus
    // sends one null and stops, rather than sending two replies.
    if ((flags & OBJ_SET_NX && lookupKeyWrite(c->db, key) != NULL) ||
        (flags & OBJ_SET_XX && lookupKeyWrite(c->db, key) == NULL)) {
        addReply(c, abort_reply ? abort_reply : shared.null[c->kwp]);
        return;
    }

    if (flags & OBJ_SET_GET) {
        // The old value must be sent before setStringKey replaces it. On a wrong type the error
        // has been sent already and the key keeps its old content.
        if (getGenericCommand(c) == C_ERR) return;
    }

    // The last argument is nonzero only with KEEPTTL, which asks for the existing time to live to
    // survive the overwrite.
    setStringKey(c, c->db, key, val, flags & OBJ_KEEPTTL);
    server.dirty++;
    notifyKeyspaceEvent(NOTIFY_STRING, "set", key, c->db->id);

    if (expire) {
        // The expiry is attached after the store, once the key is sure to exist. It uses the
        // absolute time, whichever form the client gave.
        setExpire(c, c->db, key, when);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);

        // Propagate as SET key value PX ms (relative forms) or PXAT ms
        // (absolute forms), so that replicas and the AOF get milliseconds.
        robj *exp = (flags & OBJ_PXAT) || (flags & OBJ_EXAT) ? shared.pxat : shared.px;
        // SET k v EX 10 becomes SET k v PX 10000, and SET k v EXAT 1700000000 becomes SET k v PXAT
        // 1700000000000. The new vector holds just these five words, so XX and GET are dropped
        // from it as well.
        robj *millisecondObj =
            createStringObjectFromLongLong((flags & OBJ_PXAT) || (flags & OBJ_EXAT) ? when : milliseconds);
        rewriteClientCommandVector(c, 5, shared.set, key, val, exp, millisecondObj);
        // This drops the reference held by this function; the rewritten vector keeps its own.
        decrRefCount(millisecondObj);
    }

    // With GET the old value or null was already the reply, so adding +OK would give the client
    // two replies for one command.
    if (!(flags & OBJ_SET_GET)) { addReply(c, ok_reply ? ok_reply : shared.ok); }

    // GET changes nothing on replay: propagate without it.
    if ((flags & OBJ_SET_GET) && !expire) {
        // With an expiry the rewrite above has already removed GET, so this copy is needed only
        // without one. At least one GET word is skipped, so argc - 1 slots are enough.
        int argc = 0;
        robj **argv = (robj **)zmalloc((c->argc - 1) * sizeof(robj *));
        // The text is read only from index 3 on. The value at index 2 may be integer encoded by
        // now, in which case its ptr is a number and not an address, and a key or value spelled
        // "get" has to be kept.
        for (int j = 0; j < c->argc; j++) {
            char *a = (char *)c->argv[j]->ptr;
            // Skip GET, which may appear repeatedly.
            if (j >= 3 && (a[0] == 'g' || a[0] == 'G') && (a[1] == 'e' || a[1] == 'E') &&
                (a[2] == 't' || a[2] == 'T') && a[3] == '\0')
                continue;
            argv[argc++] = c->argv[j];
            // The new vector takes a reference of its own to each argument it keeps, because the
            // old vector's references go when it is replaced.
            incrRefCount(c->argv[j]);
        }
        replaceClientCommandVector(c, argc, argv);
    }
}

// Parsing comes first, so a syntax error returns before the value is encoded or the key is
// touched.
void setCommand(client *c) {
    robj *expire = NULL;
    int unit = UNIT_SECONDS;
    int flags = OBJ_NO_FLAGS;

    if (parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, COMMAND_SET) != C_OK) return;

    // Encoding may return a different object, so the result is put back into argv. The store and
    // the propagated vector then use the same object.
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setGenericCommand(c, flags, c->argv[1], c->argv[2], expire, unit, NULL, NULL);
}

// The replies are integers here: 1 when the key was set, 0 when it existed. No expire is passed,
// so the unit of 0 is never read.
void setnxCommand(client *c) {
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setGenericCommand(c, OBJ_SET_NX, c->argv[1], c->argv[2], NULL, 0, shared.cone, shared.czero);
}

// The argument order is key, seconds, value, so the value is at index 3 and the time at index 2.
// Passing OBJ_EX marks the time as relative, which also makes the command propagate as SET with
// PX.
void setexCommand(client *c) {
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    setGenericCommand(c, OBJ_EX, c->argv[1], c->argv[3], c->argv[2], UNIT_SECONDS, NULL, NULL);
}

// This differs from SETEX only in the unit: the time is taken as milliseconds and is not scaled.
void psetexCommand(client *c) {
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    setGenericCommand(c, OBJ_PX, c->argv[1], c->argv[3], c->argv[2], UNIT_MILLISECONDS, NULL, NULL);
}

void getCommand(client *c) { getGenericCommand(c); }

// Reads the value, then applies at most one change to the time to live. Without options it acts as
// a plain GET and nothing is marked dirty. Each change is propagated as a simpler command: DEL or
// UNLINK, PEXPIRE, PEXPIREAT or PERSIST.
void getexCommand(client *c) {
    robj *expire = NULL;
    int unit = UNIT_SECONDS;
    int flags = OBJ_NO_FLAGS;

    if (parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, COMMAND_GET) != C_OK) return;

    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp])) == NULL) return;
    if (checkType(c, o, OBJ_STRING)) return;

    long long milliseconds = 0, when = 0;
    // The time is validated before the value is sent, so that a bad time gives a lone error and
    // not an error after a bulk reply.
    if (expire && getExpireMillisecondsOrReply(c, expire, flags, unit, &milliseconds, &when) != C_OK) return;

    // The reply has to precede the branches below, since the first of them deletes the key and may
    // free the object o points to.
    addReplyBulk(c, o);

    if (((flags & OBJ_PXAT) || (flags & OBJ_EXAT)) && checkAlreadyExpired(when)) {
        // An absolute time already in the past deletes the key.
        int deleted = dbGenericDelete(c->db, c->argv[1], server.lazyfree_lazy_expire);
        // The key was found by the lookup above and nothing has removed it since, so the deletion
        // must succeed.
        serverAssert(deleted);
        robj *aux = server.lazyfree_lazy_expire ? shared.unlink : shared.del;
        rewriteClientCommandVector(c, 2, aux, c->argv[1]);
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        server.dirty++;
    } else if (expire) {
        // Relative times are propagated as PEXPIRE with the duration, absolute ones as PEXPIREAT
        // with the timestamp. GETEX k EX 10 becomes PEXPIRE k 10000. The variable when is reused
        // for the propagated number only after setExpire has used the absolute time.
        setExpire(c, c->db, c->argv[1], when);
        robj *exp = shared.pexpireat;
        if ((flags & OBJ_PX) || (flags & OBJ_EX)) {
            exp = shared.pexpire;
            when = milliseconds;
        }
        robj *millisecondObj = createStringObjectFromLongLong(when);
        rewriteClientCommandVector(c, 3, exp, c->argv[1], millisecondObj);
        decrRefCount(millisecondObj);
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", c->argv[1], c->db->id);
        server.dirty++;
    } else if (flags & OBJ_PERSIST) {
        // PERSIST on a key without a time to live changes nothing, so it is neither propagated nor
        // notified.
        if (removeExpire(c->db, c->argv[1])) {
            signalModifiedKey(c, c->db, c->argv[1]);
            rewriteClientCommandVector(c, 2, shared.persist, c->argv[1]);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "persist", c->argv[1], c->db->id);
            server.dirty++;
        }
    }
}

// The value is replied first because the deletion may free it. For a missing key the null has been
// sent, deleted is 0, and nothing is propagated.
void getdelCommand(client *c) {
    if (getGenericCommand(c) == C_ERR) return;
    int deleted = dbGenericDelete(c->db, c->argv[1], server.lazyfree_lazy_user_del);
    if (deleted) {
        // Propagate as DEL or UNLINK.
        robj *aux = server.lazyfree_lazy_user_del ? shared.unlink : shared.del;
        rewriteClientCommandVector(c, 2, aux, c->argv[1]);
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        server.dirty++;
    }
}

// The old value is sent before the overwrite, and a wrong type stops the command with the key
// untouched. Passing 0 as the last argument of setStringKey means an existing time to live is not
// kept.
void getsetCommand(client *c) {
    if (getGenericCommand(c) == C_ERR) return;
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setStringKey(c, c->db, c->argv[1], c->argv[2], 0);
    notifyKeyspaceEvent(NOTIFY_STRING, "set", c->argv[1], c->db->id);
    server.dirty++;

    // Propagate as SET key value.
    rewriteClientCommandArgument(c, 0, shared.set);
}

// Writes value over the string from offset on, padding any gap with zero bytes. SETRANGE k 5 ab on
// a missing key gives five zero bytes followed by "ab", and replies 7.
void setrangeCommand(client *c) {
    robj *o;
    long offset;
    sds value = (sds)c->argv[3]->ptr;

    if (getLongFromObjectOrReply(c, c->argv[2], &offset, NULL) != C_OK) return;
    // A negative offset would make the memcpy below write in front of the buffer.
    if (offset < 0) {
        addReplyError(c, "offset is out of range");
        return;
    }

    o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == NULL) {
        // An empty value on a missing key creates nothing.
        if (sdslen(value) == 0) {
            addReply(c, shared.czero);
            return;
        }
        if (checkStringLength(c, offset, sdslen(value)) != C_OK) return;
        // With a NULL source sdsnewlen returns zeroed memory, so the bytes before offset are
        // already the padding. The object is created at its final length.
        o = createObject(OBJ_STRING, sdsnewlen(NULL, offset + sdslen(value)));
        dbAdd(c->db, c->argv[1], o);
    } else {
        if (checkType(c, o, OBJ_STRING)) return;
        size_t olen = stringObjectLen(o);
        // An empty value only reports the current length. Returning here avoids unsharing the
        // object and avoids padding the string up to offset.
        if (sdslen(value) == 0) {
            addReplyLongLong(c, olen);
            return;
        }
        if (checkStringLength(c, offset, sdslen(value)) != C_OK) return;
        // The bytes are edited in place below, so the key needs a raw string that no one else
        // holds. The returned object replaces o, which may no longer be the stored one.
        o = dbUnshareStringValue(c->db, c->argv[1], o);
    }

    if (sdslen(value) > 0) {
        // Growing may move the string, so ptr is reassigned before the copy. When the write ends
        // inside the string the length stays the same: offset 1 with "XY" on "hello" gives
        // "hXYlo".
        o->ptr = sdsgrowzero((sds)o->ptr, offset + sdslen(value));
        memcpy((char *)o->ptr + offset, value, sdslen(value));
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "setrange", c->argv[1], c->db->id);
        server.dirty++;
    }
    addReplyLongLong(c, sdslen((sds)o->ptr));
}

// Both bounds are inclusive, and negative ones count from the end. On "hello", -3 and -1 become 2
// and 4 and give "llo". Bounds are parsed before the lookup, so a malformed number is an error
// even for a missing key.
void getrangeCommand(client *c) {
    robj *o;
    long long start, end;
    char *str, llbuf[32];
    size_t strlen;

    if (getLongLongFromObjectOrReply(c, c->argv[2], &start, NULL) != C_OK) return;
    if (getLongLongFromObjectOrReply(c, c->argv[3], &end, NULL) != C_OK) return;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.emptybulk)) == NULL || checkType(c, o, OBJ_STRING))
        return;

    // An integer-encoded value has no text to slice: ptr itself holds the number, so its decimal
    // form is written to a local buffer first.
    if (o->encoding == OBJ_ENCODING_INT) {
        str = llbuf;
        strlen = ll2string(llbuf, sizeof(llbuf), (long)o->ptr);
    } else {
        str = (char *)o->ptr;
        strlen = sdslen(str);
    }

    // This must be tested before clamping. On "hello", the bounds -8 and -10 would both be clamped
    // to 0 and return "h" instead of an empty string.
    if (start < 0 && end < 0 && start > end) {
        addReply(c, shared.emptybulk);
        return;
    }
    // start and end are at least LLONG_MIN and strlen is far below
    // LLONG_MAX, so these additions cannot overflow.
    if (start < 0) start = strlen + start;
    if (end < 0) end = strlen + end;
    if (start < 0) start = 0;
    if (end < 0) end = 0;
    // An end past the string is cut to the last byte. For an empty string this gives -1, and the
    // strlen test below handles that case.
    if ((unsigned long long)end >= strlen) end = strlen - 1;

    if (start > end || strlen == 0) {
        addReply(c, shared.emptybulk);
    } else {
        addReplyBulkCBuffer(c, (char *)str + start, end - start + 1);
    }
}

// A missing key and a key of another type both give a null in their position, so the array always
// has one element for each key asked for and no key can fail the whole command.
void mgetCommand(client *c) {
    addReplyArrayLen(c, c->argc - 1);
    for (int j = 1; j < c->argc; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j]);
        if (o == NULL || o->type != OBJ_STRING) {
            addReplyNull(c);
        } else {
            addReplyBulk(c, o);
        }
    }
}

static void msetGenericCommand(client *c, int nx) {
    int j;

    // The command name plus key and value pairs make an odd count, so an even argc means that a
    // key has no value.
    if ((c->argc % 2) == 0) {
        addReplyError(c, "wrong number of arguments for MSET");
        return;
    }

    // With NX nothing is written when any key exists.
    if (nx) {
        // All keys are checked before the first write, which makes MSETNX all or nothing. A key
        // named twice in the same command does not block itself.
        for (j = 1; j < c->argc; j += 2) {
            if (lookupKeyWrite(c->db, c->argv[j]) != NULL) {
                addReply(c, shared.czero);
                return;
            }
        }
    }

    // Pairs are stored from left to right, so when a key is repeated its last value stays. Each
    // pair sends its own event and counts once in server.dirty.
    for (j = 1; j < c->argc; j += 2) {
        c->argv[j + 1] = tryObjectEncoding(c->argv[j + 1]);
        setStringKey(c, c->db, c->argv[j], c->argv[j + 1], 0);
        notifyKeyspaceEvent(NOTIFY_STRING, "set", c->argv[j], c->db->id);
    }
    server.dirty += (c->argc - 1) / 2;
    addReply(c, nx ? shared.cone : shared.ok);
}

void msetCommand(client *c) { msetGenericCommand(c, 0); }

void msetnxCommand(client *c) { msetGenericCommand(c, 1); }

static void incrDecrCommand(client *c, long long incr) {
    long long value, oldvalue;
    robj *o, *newobj;
    dictEntry *de;

    // The entry serves the store below: one search of the table.
    o = lookupKeyWriteEntry(c->db, c->argv[1], &de);
    if (checkType(c, o, OBJ_STRING)) return;
    if (getLongLongFromObjectOrReply(c, o, &value, NULL) != C_OK) return;

    oldvalue = value;
    // The sum is checked before anything is stored, so an overflow leaves the counter unchanged.
    // This covers both directions, as incr may be negative.
    if (__builtin_add_overflow(oldvalue, incr, &value)) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }

    // A private int object outside the shared range is changed in place:
    // no allocation for counters.
    if (o && o->refcount == 1 && o->encoding == OBJ_ENCODING_INT &&
        (value < 0 || value >= OBJ_SHARED_INTEGERS) && value >= LONG_MIN && value <= LONG_MAX) {
        newobj = o;
        // The number is kept in the pointer field itself, hence the LONG_MIN and LONG_MAX bounds
        // above. The refcount must be 1 because another holder of the object would otherwise see
        // its value change.
        o->ptr = (void *)((long)value);
    } else {
        // Small values in the shared range come here too, even when the old object is private, so
        // that they can use a shared object instead of keeping one of their own.
        newobj = createStringObjectFromLongLongForValue(value);
        if (o) {
            dbOverwriteEntry(c->db, c->argv[1], de, newobj);
        } else {
            dbAdd(c->db, c->argv[1], newobj);
        }
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "incrby", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, value);
}

void incrCommand(client *c) { incrDecrCommand(c, 1); }

void decrCommand(client *c) { incrDecrCommand(c, -1); }

void incrbyCommand(client *c) {
    long long incr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &incr, NULL) != C_OK) return;
    incrDecrCommand(c, incr);
}

void decrbyCommand(client *c) {
    long long incr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &incr, NULL) != C_OK) return;
    // The negation of the smallest value does not fit.
    if (incr == LLONG_MIN) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    // DECRBY k 5 is run as an increment of -5, so the type check, overflow check and event are
    // those of INCRBY.
    incrDecrCommand(c, -incr);
}

// Adds in long double and stores the result as text. Both numbers are parsed before anything is
// written, so a malformed one leaves the key as it was.
void incrbyfloatCommand(client *c) {
    long double incr, value;
    robj *o, *newobj;

    o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STRING)) return;
    if (getLongDoubleFromObjectOrReply(c, o, &value, NULL) != C_OK ||
        getLongDoubleFromObjectOrReply(c, c->argv[2], &incr, NULL) != C_OK)
        return;

    value += incr;
    // Two finite operands can still add up to infinity, which could not be used as a number by a
    // later increment.
    if (std::isnan(value) || std::isinf(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }
    newobj = createStringObjectFromLongDouble(value, 1);
    if (o)
        dbOverwrite(c->db, c->argv[1], newobj);
    else
        dbAdd(c->db, c->argv[1], newobj);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "incrbyfloat", c->argv[1], c->db->id);
    server.dirty++;
    addReplyBulk(c, newobj);

    // Float arithmetic may differ between machines: propagate the result as
    // SET key value KEEPTTL.
    rewriteClientCommandArgument(c, 0, shared.set);
    // INCRBYFLOAT has three arguments, so index 2 replaces the increment with the result and index
    // 3 adds a fourth word. KEEPTTL is needed because a plain SET would drop the time to live on
    // replay.
    rewriteClientCommandArgument(c, 2, newobj);
    rewriteClientCommandArgument(c, 3, shared.keepttl);
}

void appendCommand(client *c) {
    size_t totlen;
    robj *o, *append;

    o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == NULL) {
        // On a missing key the argument itself becomes the stored value, encoded where possible,
        // so no copy is made.
        c->argv[2] = tryObjectEncoding(c->argv[2]);
        dbAdd(c->db, c->argv[1], c->argv[2]);
        // The object now belongs to both the keyspace and argv. Without this reference, freeing
        // the arguments would free the stored value.
        incrRefCount(c->argv[2]);
        totlen = stringObjectLen(c->argv[2]);
    } else {
        if (checkType(c, o, OBJ_STRING)) return;

        append = c->argv[2];
        // The argument has not been encoded on this path, so its ptr is still an sds string and
        // sdslen can be used on it.
        if (checkStringLength(c, stringObjectLen(o), sdslen((sds)append->ptr)) != C_OK) return;

        o = dbUnshareStringValue(c->db, c->argv[1], o);
        // Appending may move the buffer, so ptr must take the returned address. The object was
        // unshared just above, so no other holder sees the change.
        o->ptr = sdscatlen((sds)o->ptr, append->ptr, sdslen((sds)append->ptr));
        totlen = sdslen((sds)o->ptr);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "append", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, totlen);
}

void strlenCommand(client *c) {
    robj *o;
    if ((o = lookupKeyReadOrReply(c, c->argv[1], shared.czero)) == NULL || checkType(c, o, OBJ_STRING))
        return;
    // stringObjectLen also covers integer-encoded values, whose ptr is not a string and could not
    // be given to sdslen.
    addReplyLongLong(c, stringObjectLen(o));
}
