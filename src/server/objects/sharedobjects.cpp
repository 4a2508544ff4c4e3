// Construction of the process-wide shared objects.

#include "server/objects/sharedobjects.h"

#include <cstring>

#include "foundation/util.h"

// Fills one global table so that frequent replies and argument words are allocated once and then
// reused by pointer. Complete protocol texts go through text(), and bare words and pub/sub kinds
// go through name(). Headers, SELECT commands and integers are generated in loops, where the array
// index is the value being encoded. Code that reads an entry before createSharedObjects has run
// sees NULL, because the global starts zeroed.
struct sharedObjects shared;

// A fixed protocol text: raw string over a copy of the bytes.
static robj *text(const char *s) { return createObject(OBJ_STRING, sdsnew(s)); }

// A name used as an argument: string object from the bytes (embedded when
// short).
static robj *name(const char *s) { return createStringObject(s, strlen(s)); }

void createSharedObjects(void) {
    // crlf is the first field assigned below, so a non-null value means an earlier call already
    // went through here. Keep it first if entries are reordered. Without this check a second call
    // would overwrite every pointer and leak the old objects.
    if (shared.crlf) return; // already built

    // Texts.
    shared.crlf = text("\r\n");
    shared.ok = text("+OK\r\n");
    shared.err = text("-ERR\r\n");
    // A bulk string of length zero still needs its own closing CRLF after the empty payload, hence
    // two in a row. It is distinct from the null bulk, whose length is -1.
    shared.emptybulk = text("$0\r\n\r\n");
    shared.czero = text(":0\r\n");
    shared.cone = text(":1\r\n");
    shared.pong = text("+PONG\r\n");
    shared.space = text(" ");
    shared.colon = text(":");
    shared.queued = text("+QUEUED\r\n");
    // Indexed by protocol version (2 or 3); entries 0 and 1 stay NULL.
    shared.null[2] = text("$-1\r\n");
    // Protocol 3 has a single null type, so null[3] and nullarray[3] carry the same bytes, while
    // protocol 2 tells a null bulk from a null array.
    shared.null[3] = text("_\r\n");
    shared.nullarray[2] = text("*-1\r\n");
    shared.nullarray[3] = text("_\r\n");
    // Protocol 2 has no map or set type, so both empty forms are sent as an empty array.
    shared.emptymap[2] = text("*0\r\n");
    shared.emptymap[3] = text("%0\r\n");
    shared.emptyset[2] = text("*0\r\n");
    shared.emptyset[3] = text("~0\r\n");
    shared.emptyarray = text("*0\r\n");
    shared.wrongtypeerr = text("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    shared.nokeyerr = text("-ERR no such key\r\n");
    shared.syntaxerr = text("-ERR syntax error\r\n");
    shared.sameobjecterr = text("-ERR source and destination objects are the same\r\n");
    shared.outofrangeerr = text("-ERR index out of range\r\n");
    shared.noscripterr = text("-NOSCRIPT No matching script. Please use EVAL.\r\n");
    shared.loadingerr = text("-LOADING Keldo is loading the dataset in memory\r\n");
    shared.slowscripterr =
        text("-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN "
             "NOSAVE.\r\n");
    // The adjacent literals join into one line. CRLF may appear only at the very end, since it
    // terminates an error reply.
    shared.bgsaveerr =
        text("-MISCONF Keldo is configured to save KSF snapshots, but it is currently not able to "
             "persist on disk. Commands that may modify the data set are disabled, because this "
             "instance is configured to report errors during writes if KSF snapshotting fails "
             "(stop-writes-on-bgsave-error option). Please check the Keldo logs for details about "
             "the KSF error.\r\n");
    shared.masterdownerr =
        text("-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n");
    shared.roslaveerr = text("-READONLY You can't write against a read only replica.\r\n");
    shared.execaborterr = text("-EXECABORT Transaction discarded because of previous errors.\r\n");
    shared.noautherr = text("-NOAUTH Authentication required.\r\n");
    shared.noreplicaserr = text("-NOREPLICAS Not enough good replicas to write.\r\n");
    shared.busykeyerr = text("-BUSYKEY Target key name already exists.\r\n");
    shared.oomerr = text("-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    shared.plus = text("+");

    // Pub/sub message kinds, each a ready bulk string.
    shared.message = name("$7\r\nmessage\r\n");
    // The number after the dollar sign counts the bytes of the word, 8 for pmessage, and must
    // change together with it.
    shared.pmessage = name("$8\r\npmessage\r\n");
    shared.subscribe = name("$9\r\nsubscribe\r\n");
    shared.unsubscribe = name("$11\r\nunsubscribe\r\n");
    shared.psubscribe = name("$10\r\npsubscribe\r\n");
    shared.punsubscribe = name("$12\r\npunsubscribe\r\n");

    // From here on most entries are bare words without type or length prefix. They fit an argument
    // vector but are not valid replies by themselves.
    shared.del = name("DEL");
    shared.unlink = name("UNLINK");
    shared.rpop = name("RPOP");
    shared.lpop = name("LPOP");
    shared.lpush = name("LPUSH");
    shared.rpoplpush = name("RPOPLPUSH");
    shared.lmove = name("LMOVE");
    shared.blmove = name("BLMOVE");
    shared.zpopmin = name("ZPOPMIN");
    shared.zpopmax = name("ZPOPMAX");
    // Two elements: the cursor "0" as a bulk string, which tells the client the iteration is over,
    // and an empty array of results.
    shared.emptyscan = text("*2\r\n$1\r\n0\r\n*0\r\n");
    shared.multi = name("MULTI");
    shared.exec = name("EXEC");
    shared.left = name("left");
    shared.right = name("right");
    shared.hset = name("HSET");
    shared.srem = name("SREM");
    shared.xgroup = name("XGROUP");
    shared.xclaim = name("XCLAIM");
    shared.script = name("SCRIPT");
    shared.replconf = name("REPLCONF");
    shared.eval = name("EVAL");
    shared.persist = name("PERSIST");
    shared.set = name("SET");
    shared.pexpireat = name("PEXPIREAT");
    shared.pexpire = name("PEXPIRE");
    shared.time = name("TIME");
    shared.pxat = name("PXAT");
    shared.px = name("PX");
    shared.retrycount = name("RETRYCOUNT");
    shared.force = name("FORCE");
    shared.justid = name("JUSTID");
    shared.lastid = name("LASTID");
    shared.ping = name("ping");
    shared.setid = name("SETID");
    shared.keepttl = name("KEEPTTL");
    shared.load = name("LOAD");
    shared.createconsumer = name("CREATECONSUMER");
    shared.getack = name("GETACK");
    shared.asterisk = name("*");
    shared.equals = name("=");
    shared.default_ = name("default");
    shared.redacted = makeObjectShared(name("(redacted)"));

    // SELECT commands for databases 0..9.
    for (int j = 0; j < PROTO_SHARED_SELECT_CMDS; j++) {
        char dictid_str[64];
        int dictid_len = ll2string(dictid_str, sizeof(dictid_str), j);
        // For j = 3 the length is 1 and the text is *2, $6, SELECT, $1, 3, each followed by CRLF.
        shared.select[j] =
            createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n",
                                                  dictid_len, dictid_str));
    }

    // Integers: the value lives in the payload word.
    for (long j = 0; j < OBJ_SHARED_INTEGERS; j++) {
        // No memory stands behind the payload: integers[42] holds the number 42 cast to a pointer.
        // For 0 that is a null pointer, so a null payload here is a valid value.
        shared.integers[j] = makeObjectShared(createObject(OBJ_STRING, (void *)j));
        // createObject makes a raw string, so without this change readers would follow the number
        // as an address.
        shared.integers[j]->encoding = OBJ_ENCODING_INT;
    }

    // Aggregate and bulk headers for lengths 0..31.
    for (int j = 0; j < OBJ_SHARED_BULKHDR_LEN; j++) {
        shared.mbulkhdr[j] = createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*%d\r\n", j));
        shared.bulkhdr[j] = createObject(OBJ_STRING, sdscatprintf(sdsempty(), "$%d\r\n", j));
        // In the format, %% yields one literal percent sign, so j = 2 gives %2 and CRLF. A map
        // header counts pairs, so four elements follow it.
        shared.maphdr[j] = createObject(OBJ_STRING, sdscatprintf(sdsempty(), "%%%d\r\n", j));
        shared.sethdr[j] = createObject(OBJ_STRING, sdscatprintf(sdsempty(), "~%d\r\n", j));
    }

    // These two are plain sds strings rather than objects: they have no reference count and must
    // not be passed to incrRefCount.
    shared.minstring = sdsnew("minstring");
    shared.maxstring = sdsnew("maxstring");
}
