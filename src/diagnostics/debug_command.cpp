// DEBUG: looking inside the server and provoking failures.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics/debug.h"
#include "diagnostics/digest.h"
#include "foundation/clocks/sleep.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "server/config/configrewrite.h"
#include "server/keyspace/db.h"
#include "server/keyspace/evict.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/object_memory.h"
#include "server/objects/sharedobjects.h"
#include "server/process/startup.h"
#include "persistence/ksf_values.h"
#include "modules/module.h"
#include "types/zset/t_zset.h"

// The longest DEBUG SLEEP, in seconds: its microseconds fit in a long long.
static const double kDebugSleepMaxSeconds = 9223372036854.0;

// The text of DEBUG HELP, one reply line per string, with descriptions indented by four spaces.
// The closing NULL marks the end, as the array is passed without a length. debugCommand does not
// consult this table when it dispatches, so a new subcommand needs both a branch there and an
// entry here.
static const char *debugHelp[] = {
    "AOF-FLUSH-SLEEP <microsec>",
    "    Server will sleep before flushing the AOF, this is used for testing.",
    "ASSERT",
    "    Crash by assertion failed.",
    "CHANGE-REPL-ID    Change the replication IDs of the instance.",
    "    Dangerous: should be used only for testing the replication subsystem.",
    "CONFIG-REWRITE-FORCE-ALL",
    "    Like CONFIG REWRITE but writes all configuration options, including",
    "    keywords not listed in original configuration file or default values.",
    "CRASH-AND-RECOVER <milliseconds>",
    "    Hard crash and restart after a <milliseconds> delay.",
    "DIGEST",
    "    Output a hex signature representing the current DB content.",
    "DIGEST-VALUE <key> [<key> ...]",
    "    Output a hex signature of the values of all the specified keys.",
    "ERROR <string>",
    "    Return a Keldo protocol error with <string> as message. Useful for clients",
    "    unit tests to simulate Keldo errors.",
    "LOG <message>",
    "    Write <message> to the server log.",
    "HTSTATS <dbid>",
    "    Return hash table statistics of the specified Keldo database.",
    "HTSTATS-KEY <key>",
    "    Like HTSTATS but for the hash table stored at <key>'s value.",
    "LOADAOF",
    "    Flush the AOF buffers on disk and reload the AOF in memory.",
    "LUA-ALWAYS-REPLICATE-COMMANDS <0|1>",
    "    Setting it to 1 makes Lua replication defaulting to replicating single",
    "    commands, without the script having to enable effects replication.",
    "OBJECT <key>",
    "    Show low level info about `key` and associated value.",
    "OOM",
    "    Crash the server simulating an out-of-memory error.",
    "PANIC",
    "    Crash the server simulating a panic.",
    "POPULATE <count> [<prefix>] [<size>]",
    "    Create <count> string keys named key:<num>. If <prefix> is specified then",
    "    it is used instead of the 'key' prefix.",
    "DEBUG PROTOCOL <type>",
    "    Reply with a test value of the specified type. <type> can be: string,",
    "    integer, double, bignum, null, array, set, map, attrib, push, verbatim,",
    "    true, false.",
    "RELOAD [option ...]",
    "    Save the KSF on disk and reload it back to memory. Valid <option> values:",
    "    * MERGE: conflicting keys will be loaded from KSF.",
    "    * NOFLUSH: the existing database will not be removed before load, but",
    "      conflicting keys will generate an exception and kill the server."
    "    * NOSAVE: the database will be loaded from an existing KSF file.",
    "    Examples:",
    "    * DEBUG RELOAD: verify that the server is able to persist, flush and reload",
    "      the database.",
    "    * DEBUG RELOAD NOSAVE: replace the current database with the contents of an",
    "      existing KSF file.",
    "    * DEBUG RELOAD NOSAVE NOFLUSH MERGE: add the contents of an existing KSF",
    "      file to the database.",
    "RESTART",
    "    Graceful restart: save config, db, restart.",
    "SDSLEN <key>",
    "    Show low level SDS string info representing `key` and value.",
    "SEGFAULT",
    "    Crash the server with sigsegv.",
    "SET-ACTIVE-EXPIRE <0|1>",
    "    Setting it to 0 disables expiring keys in background when they are not",
    "    accessed (otherwise the Keldo behavior). Setting it to 1 reenables back the",
    "    default.",
    "SET-SKIP-CHECKSUM-VALIDATION <0|1>",
    "    Enables or disables checksum checks for KSF files and RESTORE's payload.",
    "SLEEP <seconds>",
    "    Stop the server for <seconds>. Decimals allowed.",
    "STRINGMATCH-TEST",
    "    Run a fuzz tester against the stringmatchlen() function.",
    "STRUCTSIZE",
    "    Return the size of different Keldo core C structures.",
    "ZIPLIST <key>",
    "    Show low level info about the ziplist encoding of <key>.",
    "PAUSE-CRON <0|1>",
    "    Stop periodic cron job processing.",
    NULL};

// Compares the subcommand name without regard to case. It reads argv[1], so the caller must have
// at least two arguments.
static int is(client *c, const char *name) { return !strcasecmp((const char *)c->argv[1]->ptr, name); }

// The value under the key in the client's database: no expiry check, no
// access-time update.
static robj *lookupRaw(client *c, robj *key) {
    // The dictionary is searched by the key's string, not by the object around it. The value
    // returned still belongs to the database: no reference is taken, so callers must not release
    // it.
    dictEntry *de = dictFind(c->db->dict, key->ptr);
    return de ? (robj *)dictGetVal(de) : NULL;
}

// Runs in a fixed order: parse every option, save, empty, load. A bad option is therefore refused
// before anything on disk or in memory has changed.
static void debugReload(client *c) {
    int flush = 1, save = 1, flags = KSF_FLAGS_NONE;
    for (int j = 2; j < c->argc; j++) {
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "MERGE")) {
            // MERGE only changes how the load treats duplicate keys; it does not cancel the flush.
            // To merge into the present data it has to be given together with NOFLUSH.
            flags |= KSF_FLAGS_ALLOW_DUP;
        } else if (!strcasecmp(opt, "NOFLUSH")) {
            flush = 0;
        } else if (!strcasecmp(opt, "NOSAVE")) {
            save = 0;
        } else {
            addReplyError(c, "DEBUG RELOAD only supports the MERGE, NOFLUSH and NOSAVE options.");
            return;
        }
    }
    // The save has to come before the flush, because the file it writes is what the load reads
    // back. If it fails, the return leaves the dataset in memory untouched.
    if (save) {
        ksfSaveInfo rsi = KSF_SAVE_INFO_INIT;
        ksfSaveInfo *rsiptr = ksfPopulateSaveInfo(&rsi);
        if (ksfSave(server.ksf_filename, rsiptr) != C_OK) {
            addReply(c, shared.err);
            return;
        }
    }
    if (flush) emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    // Clients can be served while a load runs, and c is still needed for the reply afterwards, so
    // it stays protected for exactly the length of the load. The matching call comes before the
    // result is checked, so both outcomes release it.
    protectClient(c);
    int ret = ksfLoad(server.ksf_filename, NULL, flags);
    unprotectClient(c);
    // By now the flush may already have happened; nothing here brings the earlier dataset back
    // after a failed load.
    if (ret != C_OK) {
        addReplyError(c, "Error trying to load the KSF dump");
        return;
    }
    serverLog(LL_WARNING, "DB reloaded by DEBUG RELOAD");
    addReply(c, shared.ok);
}

static void debugLoadAof(client *c) {
    // Buffered AOF writes must reach the file before the dataset is dropped, since the file is the
    // only source for the reload. With the AOF off this step is skipped, and whatever file exists
    // under that name is loaded.
    if (server.aof_state != AOF_OFF) flushAppendOnlyFile(1);
    emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    protectClient(c);
    int ret = loadAppendOnlyFile(server.aof_filename);
    unprotectClient(c);
    if (ret != C_OK) {
        addReply(c, shared.err);
        return;
    }
    // Reached only after a successful load, so replayed commands do not remain counted as fresh
    // changes. The error path leaves the counter alone.
    server.dirty = 0;
    serverLog(LL_WARNING, "Append Only File loaded by DEBUG LOADAOF");
    addReply(c, shared.ok);
}

static void debugObject(client *c) {
    // The raw lookup matters here: an ordinary access could refresh the very LRU field and idle
    // time that are about to be printed.
    robj *val = lookupRaw(c, c->argv[2]);
    if (val == NULL) {
        addReply(c, shared.nokeyerr);
        return;
    }
    // Starts as an empty string, so for values that are not quicklists the final %s of the reply
    // adds nothing.
    char extra[138] = {0};
    if (val->encoding == OBJ_ENCODING_QUICKLIST) {
        quicklist *ql = (quicklist *)val->ptr;
        // The average number of entries per node, guarded against a list without nodes: 10 entries
        // in 4 nodes print as 2.50.
        double avg = ql->len ? (double)ql->count / ql->len : 0;
        unsigned long sz = 0;
        // Visits every node, so the cost grows with the length of the list.
        for (quicklistNode *node = ql->head; node; node = node->next) sz += node->sz;
        snprintf(extra, sizeof(extra),
                 " ql_nodes:%lu ql_avg_node:%.2f ql_ziplist_max:%d ql_compressed:%d ql_uncompressed_size:%lu",
                 ql->len, avg, (int)ql->fill, ql->compress != 0, sz);
    }
    // The idle time is divided by 1000 to give whole seconds, rounding down: 4500 becomes 4. The
    // serialized length is computed for this reply, so large values make the command slower.
    addReplyStatusFormat(
        c, "Value at:%p refcount:%d encoding:%s serializedlength:%zu lru:%d lru_seconds_idle:%llu%s",
        (void *)val, val->refcount, strEncoding(val->encoding), ksfSavedObjectLen(val, c->argv[2]),
        (int)val->lru, estimateObjectIdleTime(val) / 1000, extra);
}

// Reports length, spare room and memory for both the key and the value. It looks up the entry
// itself instead of using lookupRaw, because it needs the stored key, not the copy sent by the
// client.
static void debugSdslen(client *c) {
    dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
    if (de == NULL) {
        addReply(c, shared.nokeyerr);
        return;
    }
    robj *val = (robj *)dictGetVal(de);
    sds key = (sds)dictGetKey(de);
    // This check has to precede the code below, which treats val->ptr as an sds string and, for a
    // hosted entry, subtracts the key's address from it. Other types and string encodings do not
    // keep an sds there.
    if (val->type != OBJ_STRING || !sdsEncodedObject(val)) {
        addReplyError(c, "Not an sds encoded string.");
        return;
    }
    // A key held inside its entry takes the entry's allocation past the
    // entry's own fields; inside a hosted value's allocation, the bytes up
    // to the value's text.
    size_t key_zmalloc;
    // The hosted case is tested first, then the embedded one; only a key with its own allocation
    // can be measured by sdsZmallocSize. For a hosted key, text starting 12 bytes before the
    // value's text is reported as 12.
    if (dictEntryIsHosted(de))
        key_zmalloc = (size_t)((char *)val->ptr - (char *)key);
    else if (dictEntryHasEmbeddedKey(de))
        key_zmalloc = zmalloc_size(de) - offsetof(dictEntry, key);
    else
        key_zmalloc = sdsZmallocSize(key);
    addReplyStatusFormat(c,
                         "key_sds_len:%lld, key_sds_avail:%lld, key_zmalloc: %lld, val_sds_len:%lld, "
                         "val_sds_avail:%lld, val_zmalloc: %lld",
                         (long long)sdslen(key), (long long)sdsavail(key), (long long)key_zmalloc,
                         (long long)sdslen((sds)val->ptr), (long long)sdsavail((sds)val->ptr),
                         (long long)getStringObjectSdsUsedMemory(val));
}

// Creates keys prefix:0 to prefix:count-1, so a count of 3 with prefix user gives user:0, user:1
// and user:2. The numbers are parsed before the database is touched, and a bad one has already
// been answered when the method returns.
static void debugPopulate(client *c) {
    // A valsize of zero, the default, means that each value keeps its natural length.
    long keys, valsize = 0;
    if (getPositiveLongFromObjectOrReply(c, c->argv[2], &keys, NULL) != C_OK) return;
    if (c->argc == 5 && getPositiveLongFromObjectOrReply(c, c->argv[4], &valsize, NULL) != C_OK) return;
    // Makes room for the requested number of entries up front, so the table need not grow step by
    // step during the loop.
    dictExpand(c->db->dict, (unsigned long)keys);
    const char *prefix = c->argc > 3 ? (const char *)c->argv[3]->ptr : "key";
    char buf[128];
    for (long j = 0; j < keys; j++) {
        snprintf(buf, sizeof(buf), "%s:%lu", prefix, (unsigned long)j);
        robj *key = createStringObject(buf, strlen(buf));
        // A key that exists keeps its value and is skipped, so a run may add fewer keys than asked
        // for. Its temporary key object must still be released before moving on.
        if (lookupKeyWrite(c->db, key) != NULL) {
            decrRefCount(key);
            continue;
        }
        snprintf(buf, sizeof(buf), "value:%lu", (unsigned long)j);
        robj *val;
        if (!valsize) {
            val = createStringObject(buf, strlen(buf));
        } else {
            size_t buflen = strlen(buf);
            // The object has exactly valsize bytes, and the copy takes the shorter of the two
            // lengths so that it overruns neither buffer. For value:7, a size of 3 stores val,
            // while a size of 10 copies 7 bytes and leaves the last 3 as they were created.
            val = createStringObject(NULL, (size_t)valsize);
            memcpy(val->ptr, buf, (size_t)valsize <= buflen ? (size_t)valsize : buflen);
        }
        dbAdd(c->db, key, val);
        signalModifiedKey(c, c->db, key);
        // Only the key's reference is dropped here; the one on val is left to the database.
        decrRefCount(key);
    }
    addReply(c, shared.ok);
}

// Sends a fixed sample of each reply type, so a client's parser can be checked against known
// values. Each aggregate header must be followed by exactly the number of elements it announces,
// or the client loses its place in the stream.
static void debugProtocol(client *c) {
    const char *name = (const char *)c->argv[2]->ptr;
    if (!strcasecmp(name, "string")) {
        addReplyBulkCString(c, "Hello World");
    } else if (!strcasecmp(name, "integer")) {
        addReplyLongLong(c, 12345);
    } else if (!strcasecmp(name, "double")) {
        addReplyDouble(c, 3.14159265359);
    } else if (!strcasecmp(name, "bignum")) {
        addReplyBigNum(c, "1234567999999999999999999999999999999", 37);
    } else if (!strcasecmp(name, "null")) {
        addReplyNull(c);
    } else if (!strcasecmp(name, "array")) {
        addReplyArrayLen(c, 3);
        for (int j = 0; j < 3; j++) addReplyLongLong(c, j);
    } else if (!strcasecmp(name, "set")) {
        addReplySetLen(c, 3);
        for (int j = 0; j < 3; j++) addReplyLongLong(c, j);
    } else if (!strcasecmp(name, "map")) {
        // A map length counts pairs, so 3 means six replies: 0 false, 1 true, 2 false.
        addReplyMapLen(c, 3);
        for (int j = 0; j < 3; j++) {
            addReplyLongLong(c, j);
            addReplyBool(c, j == 1);
        }
    } else if (!strcasecmp(name, "attrib")) {
        // Attributes exist only from protocol 3 on, so older clients get just the real reply. The
        // attribute is one pair, a name and a two-element array, and is sent ahead of the reply it
        // describes.
        if (c->kwp >= 3) {
            addReplyAttributeLen(c, 1);
            addReplyBulkCString(c, "key-popularity");
            addReplyArrayLen(c, 2);
            addReplyBulkCString(c, "key:123");
            addReplyLongLong(c, 90);
        }
        addReplyBulkCString(c, "Some real reply following the attribute");
    } else if (!strcasecmp(name, "push")) {
        if (c->kwp < 3) {
            addReplyError(c, "KWP2 is not supported by this command");
            return;
        }
        // The push header and its two elements are written with CLIENT_PUSHING set. The earlier
        // flags are remembered so that the bit is cleared only if this branch set it, and that
        // happens before the ordinary reply is added.
        uint64_t old_flags = c->flags;
        c->flags |= CLIENT_PUSHING;
        addReplyPushLen(c, 2);
        addReplyBulkCString(c, "server-cpu-usage");
        addReplyLongLong(c, 42);
        if (!(old_flags & CLIENT_PUSHING)) c->flags &= ~CLIENT_PUSHING;
        addReplyBulkCString(c, "Some real reply following the push reply");
    } else if (!strcasecmp(name, "true")) {
        addReplyBool(c, 1);
    } else if (!strcasecmp(name, "false")) {
        addReplyBool(c, 0);
    } else if (!strcasecmp(name, "verbatim")) {
        // The length is explicit: 18 characters, the newline and 6 more make 25.
        addReplyVerbatim(c, "This is a verbatim\nstring", 25, "txt");
    } else {
        addReplyError(c, "Wrong protocol type name. Please use one of the following: "
                         "string|integer|double|bignum|null|array|set|map|attrib|push|verbatim|true|false");
    }
}

static void debugHtstats(client *c) {
    long dbid;
    if (getLongFromObjectOrReply(c, c->argv[2], &dbid, NULL) != C_OK) return;
    // Checked before the index is used, since server.db + dbid would otherwise point outside the
    // array. With 16 databases, 0 to 15 pass.
    if (dbid < 0 || dbid >= server.dbnum) {
        addReplyError(c, "Out of range database");
        return;
    }
    keyspaceDb *db = server.db + dbid;
    char buf[4096];
    sds stats = sdsnew("[Dictionary HT]\n");
    // One buffer serves both tables, so the first text must be appended to stats before the second
    // call overwrites it. Each sdscat result is assigned back because appending may move the
    // string.
    dictGetStats(buf, sizeof(buf), db->dict);
    stats = sdscat(stats, buf);
    stats = sdscat(stats, "[Expires HT]\n");
    dictGetStats(buf, sizeof(buf), db->expires);
    stats = sdscat(stats, buf);
    addReplyVerbatim(c, stats, sdslen(stats), "txt");
    sdsfree(stats);
}

static void debugHtstatsKey(client *c) {
    robj *o = objectCommandLookupOrReply(c, c->argv[2], shared.nokeyerr);
    if (o == NULL) return;
    dict *ht = NULL;
    // Only these two encodings carry a hash table: a skiplist-encoded sorted set keeps one beside
    // its ordering, and a hash-table encoding is one itself. Anything else leaves ht NULL and gets
    // the error below.
    switch (o->encoding) {
        case OBJ_ENCODING_SKIPLIST: ht = ((zset *)o->ptr)->dict; break;
        case OBJ_ENCODING_HT: ht = (dict *)o->ptr; break;
        default: break;
    }
    if (ht == NULL) {
        addReplyError(c, "The value stored at the specified key is not represented using an hash table");
        return;
    }
    char buf[4096];
    dictGetStats(buf, sizeof(buf), ht);
    addReplyVerbatim(c, buf, strlen(buf), "txt");
}

static void debugDigestValue(client *c) {
    // Announces one element per key, so the loop must reply once for each, even when a key is
    // missing. Two keys make argc 4 and an array of 2.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        unsigned char digest[kDigestSize];
        char hex[kDigestSize * 2 + 1];
        // The digest is mixed into what the buffer already holds, so it is cleared for each key. A
        // missing key skips the mixing and is reported as all zeros.
        memset(digest, 0, sizeof(digest));
        robj *o = lookupRaw(c, c->argv[j]);
        if (o) xorObjectDigest(c->db, c->argv[j], digest, o);
        digestToHex(digest, hex);
        addReplyStatus(c, hex);
    }
}

static void debugError(client *c) {
    sds err = sdsnew("-");
    err = sdscatsds(err, (sds)c->argv[2]->ptr);
    // An error reply is a single line, so a CR or LF inside the message would end it early and the
    // rest would be read as another reply. Each becomes a space; the real terminator is added only
    // after this loop.
    for (size_t j = 1; j < sdslen(err); j++)
        if (err[j] == '\r' || err[j] == '\n') err[j] = ' ';
    err = sdscatlen(err, "\r\n", 2);
    addReplyProto(c, err, sdslen(err));
    sdsfree(err);
}

// Tests the subcommands in order and runs the first match. Where a branch includes argc in its
// condition, a wrong count falls through to the syntax error at the end, so the helpers called
// from there can read argv[2] without checking. Reload, loadaof and restart accept varying counts
// and deal with their arguments themselves.
void debugCommand(client *c) {
    if (c->argc == 2 && is(c, "help")) {
        addReplyHelp(c, debugHelp);
    } else if (server.loading &&
               (is(c, "reload") || is(c, "loadaof") || is(c, "restart") || is(c, "crash-and-recover"))) {
        // Loading again while a load runs: from the file being replayed it
        // would recurse (or restart) without end, from a client served
        // during the load it would load into the half-loaded dataset.
        addReplyErrorObject(c, shared.loadingerr);
    } else if (is(c, "segfault")) {
        // An address with all bits set is not writable memory, so the store faults. The volatile
        // qualifier keeps the compiler from dropping a write whose result is never read.
        volatile char *bad = (volatile char *)(uintptr_t)-1;
        *bad = 'x';
    } else if (is(c, "panic")) {
        serverPanic("DEBUG PANIC called at Unix time %lld", (long long)time(NULL));
    } else if (is(c, "restart") || is(c, "crash-and-recover")) {
        // The delay is optional and in milliseconds. Without it, or with a negative number, the
        // restart is immediate; text that is not a number is answered with an error and nothing
        // restarts.
        long long delay = 0;
        if (c->argc >= 3) {
            if (getLongLongFromObjectOrReply(c, c->argv[2], &delay, NULL) != C_OK) return;
            if (delay < 0) delay = 0;
        }
        // The two names differ only in these flags: restart shuts down gracefully and rewrites the
        // configuration, crash-and-recover does neither.
        int flags = is(c, "restart") ? (RESTART_SERVER_GRACEFULLY | RESTART_SERVER_CONFIG_REWRITE)
                                     : RESTART_SERVER_NONE;
        restartServer(flags, delay);
        // A successful restart does not return, so getting here means that it failed.
        addReplyError(c, "failed to restart the server. Check server logs.");
    } else if (is(c, "oom")) {
        void *ptr = zmalloc(SIZE_MAX); // ends in the out-of-memory handler
        zfree(ptr);
        addReply(c, shared.ok);
    } else if (is(c, "assert")) {
        // Called directly with a made-up condition text, so it fires on every call instead of
        // testing anything.
        _serverAssertWithInfo(c, c->argv[0], "1 == 2", __FILE_NAME__, __LINE__);
    } else if (is(c, "log") && c->argc == 3) {
        serverLog(LL_WARNING, "DEBUG LOG: %s", (char *)c->argv[2]->ptr);
        addReply(c, shared.ok);
    } else if (is(c, "leak") && c->argc == 3) {
        sdsdup((sds)c->argv[2]->ptr); // kept on purpose: a leak for the tools to find
        addReply(c, shared.ok);
    } else if (is(c, "reload")) {
        debugReload(c);
    } else if (is(c, "loadaof")) {
        debugLoadAof(c);
    } else if (is(c, "object") && c->argc == 3) {
        debugObject(c);
    } else if (is(c, "sdslen") && c->argc == 3) {
        debugSdslen(c);
    } else if (is(c, "ziplist") && c->argc == 3) {
        robj *o = objectCommandLookupOrReply(c, c->argv[2], shared.nokeyerr);
        if (o == NULL) return;
        if (o->encoding != OBJ_ENCODING_ZIPLIST) {
            addReplyError(c, "Not a ziplist encoded object.");
        } else {
            // The dump goes to the server's own standard output; the client receives only the
            // status line.
            ziplistRepr((unsigned char *)o->ptr);
            addReplyStatus(c, "Ziplist structure printed on stdout");
        }
    } else if (is(c, "populate") && c->argc >= 3 && c->argc <= 5) {
        debugPopulate(c);
    } else if (is(c, "digest") && c->argc == 2) {
        // The hex buffer needs two characters per digest byte and one for the terminator.
        unsigned char digest[kDigestSize];
        char hex[kDigestSize * 2 + 1];
        computeDatasetDigest(digest);
        digestToHex(digest, hex);
        addReplyStatus(c, hex);
    } else if (is(c, "digest-value") && c->argc >= 2) {
        debugDigestValue(c);
    } else if (is(c, "protocol") && c->argc == 3) {
        debugProtocol(c);
    } else if (is(c, "sleep") && c->argc == 3) {
        // Decimals are accepted, and parsing stops at the first character that does not fit: 1.5x
        // sleeps for 1.5 seconds.
        double dtime = strtod((const char *)c->argv[2]->ptr, NULL);
        if (!(dtime > 0)) dtime = 0; // unparsable, negative or NaN: no sleep
        // Whole microseconds must fit in 64 bits: a longer sleep (about
        // 292,000 years, up to infinity) lasts that long. Other signal
        // handlers (the script watcher's) do not cut it short; a shutdown
        // request does.
        if (dtime > kDebugSleepMaxSeconds) dtime = kDebugSleepMaxSeconds;
        // Converts to microseconds, so 0.25 becomes 250000. The cap above has to be applied first,
        // because casting a double beyond the range of long long is undefined.
        sleepMicroseconds((long long)(dtime * 1000000), &server.shutdown_asap);
        addReply(c, shared.ok);
    } else if (is(c, "set-active-expire") && c->argc == 3) {
        // As in the other switches read with atoi, text that does not start with a number counts
        // as 0.
        server.active_expire_enabled = atoi((const char *)c->argv[2]->ptr);
        addReply(c, shared.ok);
    } else if (is(c, "set-skip-checksum-validation") && c->argc == 3) {
        server.skip_checksum_validation = atoi((const char *)c->argv[2]->ptr);
        addReply(c, shared.ok);
    } else if (is(c, "aof-flush-sleep") && c->argc == 3) {
        server.aof_flush_sleep = atoi((const char *)c->argv[2]->ptr);
        addReply(c, shared.ok);
    } else if (is(c, "lua-always-replicate-commands") && c->argc == 3) {
        server.lua_always_replicate_commands = atoi((const char *)c->argv[2]->ptr);
        addReply(c, shared.ok);
    } else if (is(c, "error") && c->argc == 3) {
        debugError(c);
    } else if (is(c, "structsize") && c->argc == 2) {
        sds sizes = sdscatprintf(sdsempty(),
                                 "bits:%d robj:%d dictentry:%d sdshdr5:%d sdshdr8:%d sdshdr16:%d "
                                 "sdshdr32:%d sdshdr64:%d ",
                                 64, 16, 24, 1, 3, 5, 9, 17);
        addReplyBulkSds(c, sizes);
    } else if (is(c, "htstats") && c->argc == 3) {
        debugHtstats(c);
    } else if (is(c, "htstats-key") && c->argc == 3) {
        debugHtstatsKey(c);
    } else if (is(c, "change-repl-id") && c->argc == 2) {
        serverLog(LL_WARNING, "Changing replication IDs after receiving DEBUG change-repl-id");
        changeReplicationId();
        clearReplicationId2();
        addReply(c, shared.ok);
    } else if (is(c, "stringmatch-test") && c->argc == 2) {
        stringmatchlen_fuzz_test();
        // The fuzz test returns no verdict: surviving the call is the result, which is why the
        // reply follows it unconditionally.
        addReplyStatus(c, "Apparently Keldo did not crash: test passed");
    } else if (is(c, "config-rewrite-force-all") && c->argc == 2) {
        if (rewriteConfig(server.configfile, 1) == -1)
            addReplyError(c, "CONFIG-REWRITE-FORCE-ALL failed");
        else
            addReply(c, shared.ok);
    } else if (is(c, "pause-cron") && c->argc == 3) {
        server.pause_cron = atoi((const char *)c->argv[2]->ptr);
        addReply(c, shared.ok);
    } else {
        // Reached by unknown names and by known ones with a wrong argument count, such as DEBUG
        // OBJECT without a key.
        addReplySubcommandSyntaxError(c);
    }
}
