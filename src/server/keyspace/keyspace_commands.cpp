// Commands on keys of any type (DEL, UNLINK, EXISTS, TYPE, RENAME,
// RENAMENX, MOVE, COPY, RANDOMKEY, KEYS, SCAN, DBSIZE), on whole databases
// (SELECT, SWAPDB, FLUSHDB, FLUSHALL), LASTSAVE and SHUTDOWN, and the SCAN
// engine shared with HSCAN, SSCAN and ZSCAN.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "persistence/ksf.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "modules/module.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/keyspace/notify.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "server/process/startup.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/stream/t_stream.h"
#include "types/zset/t_zset.h"

// ---------------------------------------------------------------------------
// Lookups that reply on a miss (keyspace API used by every command family).

void sendKeyMissReply(client *c, robj *reply) {
    serverAssert(sdsEncodedObject(reply));
    sds rep = (sds)reply->ptr;
    if (sdslen(rep) > 1 && rep[0] == '-')
        addReplyErrorObject(c, reply);
    else
        addReply(c, reply);
}

robj *lookupKeyReadOrReply(client *c, robj *key, robj *reply) {
    robj *o = lookupKeyRead(c->db, key);
    if (!o) sendKeyMissReply(c, reply);
    return o;
}

robj *lookupKeyWriteOrReply(client *c, robj *key, robj *reply) {
    robj *o = lookupKeyWrite(c->db, key);
    if (!o) sendKeyMissReply(c, reply);
    return o;
}

// ---------------------------------------------------------------------------
// DEL, UNLINK, EXISTS.

static void delGenericCommand(client *c, int lazy) {
    int numdel = 0;
    for (int j = 1; j < c->argc; j++) {
        expireIfNeeded(c->db, c->argv[j]);
        int deleted = dbGenericDelete(c->db, c->argv[j], lazy);
        if (deleted) {
            signalModifiedKey(c, c->db, c->argv[j]);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[j], c->db->id);
            server.dirty++;
            numdel++;
        }
    }
    addReplyLongLong(c, numdel);
}

void delCommand(client *c) { delGenericCommand(c, server.lazyfree_lazy_user_del); }

void unlinkCommand(client *c) { delGenericCommand(c, 1); }

void existsCommand(client *c) {
    long long count = 0;
    for (int j = 1; j < c->argc; j++) {
        if (lookupKeyReadWithFlags(c->db, c->argv[j], LOOKUP_NOTOUCH)) count++;
    }
    addReplyLongLong(c, count);
}

// ---------------------------------------------------------------------------
// SELECT, RANDOMKEY, KEYS, DBSIZE, LASTSAVE, TYPE.

void selectCommand(client *c) {
    int id;
    if (getIntFromObjectOrReply(c, c->argv[1], &id, NULL) != C_OK) return;
    if (server.cluster_enabled && id != 0) {
        addReplyError(c, "SELECT is not allowed in cluster mode");
        return;
    }
    if (selectDb(c, id) == C_ERR) {
        addReplyError(c, "DB index is out of range");
    } else {
        addReply(c, shared.ok);
    }
}

void randomkeyCommand(client *c) {
    robj *key;
    if ((key = dbRandomKey(c->db)) == NULL) {
        addReplyNull(c);
        return;
    }
    addReplyBulk(c, key);
    decrRefCount(key);
}

void keysCommand(client *c) {
    dictIterator *di;
    dictEntry *de;
    sds pattern = (sds)c->argv[1]->ptr;
    int plen = sdslen(pattern), allkeys;
    unsigned long numkeys = 0;
    void *replylen = addReplyDeferredLen(c);

    di = dictGetSafeIterator(c->db->dict);
    allkeys = (pattern[0] == '*' && plen == 1);
    while ((de = dictNext(di)) != NULL) {
        sds key = (sds)dictGetKey(de);
        if (allkeys || stringmatchlen(pattern, plen, key, sdslen(key), 0)) {
            // Expired keys are skipped, not deleted: a static object avoids
            // an allocation per key.
            robj keyobj;
            initStaticStringObject(keyobj, key);
            if (!keyIsExpired(c->db, &keyobj)) {
                addReplyBulkCBuffer(c, key, sdslen(key));
                numkeys++;
            }
        }
    }
    dictReleaseIterator(di);
    setDeferredArrayLen(c, replylen, numkeys);
}

void dbsizeCommand(client *c) { addReplyLongLong(c, dictSize(c->db->dict)); }

void lastsaveCommand(client *c) { addReplyLongLong(c, server.lastsave); }

// The TYPE name of a value, "none" for NULL.
static const char *getObjectTypeName(robj *o) {
    if (o == NULL) return "none";
    switch (o->type) {
        case OBJ_STRING: return "string";
        case OBJ_LIST: return "list";
        case OBJ_SET: return "set";
        case OBJ_ZSET: return "zset";
        case OBJ_HASH: return "hash";
        case OBJ_STREAM: return "stream";
        case OBJ_MODULE: return moduleTypeName(o);
        default: return "unknown";
    }
}

void typeCommand(client *c) {
    robj *o = lookupKeyReadWithFlags(c->db, c->argv[1], LOOKUP_NOTOUCH);
    addReplyStatus(c, getObjectTypeName(o));
}

// ---------------------------------------------------------------------------
// SHUTDOWN.

void shutdownCommand(client *c) {
    int flags = 0;
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    } else if (c->argc == 2) {
        if (!strcasecmp((char *)c->argv[1]->ptr, "nosave")) {
            flags |= SHUTDOWN_NOSAVE;
        } else if (!strcasecmp((char *)c->argv[1]->ptr, "save")) {
            flags |= SHUTDOWN_SAVE;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // A record of the append-only file being replayed does not end the
    // server that replays it.
    if (c->id == CLIENT_ID_AOF) {
        addReplyError(c, "SHUTDOWN is not replayed from the append only file");
        return;
    }
    if (prepareForShutdown(flags) == C_OK) exit(0);
    addReplyError(c, "Errors trying to SHUTDOWN. Check logs.");
}

// ---------------------------------------------------------------------------
// RENAME, RENAMENX, MOVE, COPY.

static void renameGenericCommand(client *c, int nx) {
    robj *o;
    long long expire;
    int samekey = 0;

    // Renaming a key onto itself changes nothing, but the source must exist.
    if (sdscmp((sds)c->argv[1]->ptr, (sds)c->argv[2]->ptr) == 0) samekey = 1;

    if ((o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr)) == NULL) return;

    if (samekey) {
        addReply(c, nx ? shared.czero : shared.ok);
        return;
    }

    incrRefCount(o);
    expire = getExpire(c->db, c->argv[1]);
    if (lookupKeyWrite(c->db, c->argv[2]) != NULL) {
        if (nx) {
            decrRefCount(o);
            addReply(c, shared.czero);
            return;
        }
        // Overwrite: drop the destination (and its TTL) first.
        dbDelete(c->db, c->argv[2]);
    }
    dbAdd(c->db, c->argv[2], o);
    if (expire != -1) setExpire(c, c->db, c->argv[2], expire);
    dbDelete(c->db, c->argv[1]);
    signalModifiedKey(c, c->db, c->argv[1]);
    signalModifiedKey(c, c->db, c->argv[2]);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "rename_from", c->argv[1], c->db->id);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "rename_to", c->argv[2], c->db->id);
    server.dirty++;
    addReply(c, nx ? shared.cone : shared.ok);
}

void renameCommand(client *c) { renameGenericCommand(c, 0); }

void renamenxCommand(client *c) { renameGenericCommand(c, 1); }

void moveCommand(client *c) {
    robj *o;
    keyspaceDb *src, *dst;
    int dbid;
    long long expire;

    if (server.cluster_enabled) {
        addReplyError(c, "MOVE is not allowed in cluster mode");
        return;
    }

    src = c->db;
    if (getIntFromObjectOrReply(c, c->argv[2], &dbid, NULL) != C_OK) return;
    if (dbid < 0 || dbid >= server.dbnum) {
        addReplyError(c, "DB index is out of range");
        return;
    }
    dst = &server.db[dbid];

    if (src == dst) {
        addReplyErrorObject(c, shared.sameobjecterr);
        return;
    }

    o = lookupKeyWrite(c->db, c->argv[1]);
    if (!o) {
        addReply(c, shared.czero);
        return;
    }
    expire = getExpire(c->db, c->argv[1]);

    if (lookupKeyWrite(dst, c->argv[1]) != NULL) {
        addReply(c, shared.czero);
        return;
    }
    // dbAdd takes this reference (and releases it when it stores a copy).
    incrRefCount(o);
    dbAdd(dst, c->argv[1], o);
    if (expire != -1) setExpire(c, dst, c->argv[1], expire);

    // The source's reference goes with the deletion.
    dbDelete(src, c->argv[1]);
    signalModifiedKey(c, src, c->argv[1]);
    signalModifiedKey(c, dst, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "move_from", c->argv[1], src->id);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "move_to", c->argv[1], dst->id);
    server.dirty++;
    addReply(c, shared.cone);
}

// A deep copy of a value by type; NULL after replying when it cannot be made.
static robj *dupValueOrReply(client *c, robj *key, robj *newkey, robj *o) {
    switch (o->type) {
        case OBJ_STRING: return dupStringObject(o);
        case OBJ_LIST: return listTypeDup(o);
        case OBJ_SET: return setTypeDup(o);
        case OBJ_ZSET: return zsetDup(o);
        case OBJ_HASH: return hashTypeDup(o);
        case OBJ_STREAM: return streamDup(o);
        case OBJ_MODULE: return moduleTypeDupOrReply(c, key, newkey, o);
        default: addReplyError(c, "unknown type object"); return NULL;
    }
}

void copyCommand(client *c) {
    robj *o;
    keyspaceDb *src, *dst;
    int srcid, dbid;
    long long expire;
    int j, replace = 0, delete_dst = 0;

    src = c->db;
    dst = c->db;
    srcid = c->db->id;
    dbid = c->db->id;
    for (j = 3; j < c->argc; j++) {
        int additional = c->argc - j - 1;
        if (!strcasecmp((char *)c->argv[j]->ptr, "replace")) {
            replace = 1;
        } else if (!strcasecmp((char *)c->argv[j]->ptr, "db") && additional >= 1) {
            if (getIntFromObjectOrReply(c, c->argv[j + 1], &dbid, NULL) != C_OK) return;
            if (dbid < 0 || dbid >= server.dbnum) {
                addReplyError(c, "DB index is out of range");
                return;
            }
            dst = &server.db[dbid];
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    if ((server.cluster_enabled == 1) && (srcid != 0 || dbid != 0)) {
        addReplyError(c, "Copying to another database is not allowed in cluster mode");
        return;
    }

    robj *key = c->argv[1];
    robj *newkey = c->argv[2];
    if (src == dst && (sdscmp((sds)key->ptr, (sds)newkey->ptr) == 0)) {
        addReplyErrorObject(c, shared.sameobjecterr);
        return;
    }

    o = lookupKeyWrite(c->db, key);
    if (!o) {
        addReply(c, shared.czero);
        return;
    }
    expire = getExpire(c->db, key);

    if (lookupKeyWrite(dst, newkey) != NULL) {
        if (replace) {
            delete_dst = 1;
        } else {
            addReply(c, shared.czero);
            return;
        }
    }

    robj *newobj = dupValueOrReply(c, key, newkey, o);
    if (newobj == NULL) return;

    if (delete_dst) dbDelete(dst, newkey);
    dbAdd(dst, newkey, newobj);
    if (expire != -1) setExpire(c, dst, newkey, expire);

    signalModifiedKey(c, dst, newkey);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "copy_to", newkey, dst->id);
    server.dirty++;
    addReply(c, shared.cone);
}

// ---------------------------------------------------------------------------
// SWAPDB, FLUSHDB, FLUSHALL.

void swapdbCommand(client *c) {
    int id1, id2;

    if (server.cluster_enabled) {
        addReplyError(c, "SWAPDB is not allowed in cluster mode");
        return;
    }
    if (getIntFromObjectOrReply(c, c->argv[1], &id1, "invalid first DB index") != C_OK) return;
    if (getIntFromObjectOrReply(c, c->argv[2], &id2, "invalid second DB index") != C_OK) return;

    if (dbSwapDatabases(id1, id2) == C_ERR) {
        addReplyError(c, "DB index is out of range");
        return;
    }
    KeldoModuleSwapDbInfo si = {1, id1, id2};
    moduleFireServerEvent(KELDOMODULE_EVENT_SWAPDB, 0, &si);
    server.dirty++;
    addReply(c, shared.ok);
}

// FLUSHDB/FLUSHALL [ASYNC|SYNC]: C_ERR after replying a syntax error.
static int getFlushCommandFlags(client *c, int *flags) {
    if (c->argc == 1) {
        *flags = server.lazyfree_lazy_user_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS;
        return C_OK;
    }
    if (c->argc == 2 && !strcasecmp((char *)c->argv[1]->ptr, "sync")) {
        *flags = EMPTYDB_NO_FLAGS;
    } else if (c->argc == 2 && !strcasecmp((char *)c->argv[1]->ptr, "async")) {
        *flags = EMPTYDB_ASYNC;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return C_ERR;
    }
    return C_OK;
}

void flushdbCommand(client *c) {
    int flags;
    if (getFlushCommandFlags(c, &flags) == C_ERR) return;
    server.dirty += emptyDb(c->db->id, flags, NULL);
    addReply(c, shared.ok);
}

// Empties every database, stops a running snapshot child and, with save
// points configured, writes a fresh (empty) snapshot. The change counter
// stays non-zero so that the flush itself is propagated.
void flushAllDataAndResetKSF(int flags) {
    server.dirty += emptyDb(-1, flags, NULL);
    if (server.child_type == CHILD_TYPE_KSF) killKSFChild();
    if (server.saveparamslen > 0) {
        long long saved_dirty = server.dirty;
        ksfSaveInfo rsi, *rsiptr;
        rsiptr = ksfPopulateSaveInfo(&rsi);
        ksfSave(server.ksf_filename, rsiptr);
        server.dirty = saved_dirty;
    }
    server.dirty++;
}

void flushallCommand(client *c) {
    int flags;
    if (getFlushCommandFlags(c, &flags) == C_ERR) return;
    flushAllDataAndResetKSF(flags);
    addReply(c, shared.ok);
}

// ---------------------------------------------------------------------------
// SCAN.

int parseScanCursorOrReply(client *c, robj *o, unsigned long *cursor) {
    char *eptr;

    // strtoul() accepts leading spaces and signs: refuse a leading space
    // here and trailing garbage below.
    errno = 0;
    *cursor = strtoul((char *)o->ptr, &eptr, 10);
    // isspace() is defined for unsigned char values only: a cursor that
    // starts with a byte above 127 must not index outside its table.
    if (isspace(((unsigned char *)o->ptr)[0]) || eptr[0] != '\0' || errno == ERANGE) {
        addReplyError(c, "invalid cursor");
        return C_ERR;
    }
    return C_OK;
}

// What one dictScan step collects into: the keys list and the scanned value
// (NULL for the database).
typedef struct scanData {
    list *keys;
    robj *o;
} scanData;

static void scanCallback(void *privdata, const dictEntry *de) {
    scanData *data = (scanData *)privdata;
    robj *o = data->o;
    robj *val = NULL;

    // Every table holds sds keys: database keys, set members, hash fields
    // and sorted set members.
    if (o == NULL || o->type == OBJ_SET) {
        // no companion value
    } else if (o->type == OBJ_HASH) {
        sds sdsval = (sds)dictGetVal(de);
        val = createStringObject(sdsval, sdslen(sdsval));
    } else if (o->type == OBJ_ZSET) {
        val = createStringObjectFromLongDouble(*(double *)dictGetVal(de), 0);
    } else {
        serverPanic("Type not handled in SCAN callback.");
    }

    sds sdskey = (sds)dictGetKey(de);
    listAddNodeTail(data->keys, createStringObject(sdskey, sdslen(sdskey)));
    if (val) listAddNodeTail(data->keys, val);
}

void scanGenericCommand(client *c, robj *o, unsigned long cursor) {
    int i, j;
    list *keys = listCreate();
    listNode *node, *nextnode;
    long count = 10;
    sds pat = NULL;
    sds typename_ = NULL;
    int patlen = 0, use_pattern = 0;
    dict *ht;

    serverAssert(o == NULL || o->type == OBJ_SET || o->type == OBJ_HASH || o->type == OBJ_ZSET);

    // Options start after the cursor (SCAN) or after key and cursor.
    i = (o == NULL) ? 2 : 3;

    // Step 1: options.
    while (i < c->argc) {
        j = c->argc - i;
        if (!strcasecmp((char *)c->argv[i]->ptr, "count") && j >= 2) {
            if (getLongFromObjectOrReply(c, c->argv[i + 1], &count, NULL) != C_OK) goto cleanup;
            if (count < 1) {
                addReplyErrorObject(c, shared.syntaxerr);
                goto cleanup;
            }
            i += 2;
        } else if (!strcasecmp((char *)c->argv[i]->ptr, "match") && j >= 2) {
            pat = (sds)c->argv[i + 1]->ptr;
            patlen = sdslen(pat);
            // "*" matches everything: skip the matcher.
            use_pattern = !(patlen == 1 && pat[0] == '*');
            i += 2;
        } else if (!strcasecmp((char *)c->argv[i]->ptr, "type") && o == NULL && j >= 2) {
            typename_ = (sds)c->argv[i + 1]->ptr;
            i += 2;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            goto cleanup;
        }
    }

    // A huge COUNT only means "as many as the bound allows"; keep the
    // doubling and the bound below from overflowing.
    if (count > LONG_MAX / 40) count = LONG_MAX / 40;

    // Step 2: collect. Hash-table encodings are walked with dictScan under
    // a bound on the calls; compact encodings are returned whole.
    ht = NULL;
    if (o == NULL) {
        ht = c->db->dict;
    } else if (o->type == OBJ_SET && o->encoding == OBJ_ENCODING_HT) {
        ht = (dict *)o->ptr;
    } else if (o->type == OBJ_HASH && o->encoding == OBJ_ENCODING_HT) {
        ht = (dict *)o->ptr;
        count *= 2; // field and value
    } else if (o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)o->ptr;
        ht = zs->dict;
        count *= 2; // member and score
    }

    if (ht) {
        // At most 10 x COUNT further calls after the first: sparse tables
        // may return fewer elements, even none, with a non-zero cursor.
        long maxiterations = count * 10;
        scanData data = {keys, o};
        do {
            cursor = dictScan(ht, cursor, scanCallback, NULL, &data);
        } while (cursor && maxiterations-- && listLength(keys) < (unsigned long)count);
    } else if (o->type == OBJ_SET) {
        int pos = 0;
        int64_t ll;
        while (intsetGet((intset *)o->ptr, pos++, &ll))
            listAddNodeTail(keys, createStringObjectFromLongLong(ll));
        cursor = 0;
    } else if (o->type == OBJ_HASH || o->type == OBJ_ZSET) {
        unsigned char *p = ziplistIndex((unsigned char *)o->ptr, 0);
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        while (p) {
            ziplistGet(p, &vstr, &vlen, &vll);
            listAddNodeTail(keys, (vstr != NULL) ? createStringObject((char *)vstr, vlen)
                                                 : createStringObjectFromLongLong(vll));
            p = ziplistNext((unsigned char *)o->ptr, p);
        }
        cursor = 0;
    } else {
        serverPanic("Not handled encoding in SCAN.");
    }

    // Step 3: filter. For hashes and sorted sets the companion value goes
    // with its field or member.
    node = listFirst(keys);
    while (node) {
        robj *kobj = (robj *)listNodeValue(node);
        nextnode = node->next;
        int filter = 0;

        if (use_pattern) {
            if (sdsEncodedObject(kobj)) {
                if (!stringmatchlen(pat, patlen, (char *)kobj->ptr, sdslen((sds)kobj->ptr), 0)) filter = 1;
            } else {
                char buf[LONG_STR_SIZE];
                int len;
                serverAssert(kobj->encoding == OBJ_ENCODING_INT);
                len = ll2string(buf, sizeof(buf), (long)kobj->ptr);
                if (!stringmatchlen(pat, patlen, buf, len, 0)) filter = 1;
            }
        }

        if (!filter && o == NULL && typename_) {
            robj *typecheck = lookupKeyReadWithFlags(c->db, kobj, LOOKUP_NOTOUCH);
            const char *type = getObjectTypeName(typecheck);
            if (strcasecmp((char *)typename_, type)) filter = 1;
        }

        // Expired keys are dropped (and, on a master, deleted).
        if (!filter && o == NULL && expireIfNeeded(c->db, kobj)) filter = 1;

        if (filter) {
            decrRefCount(kobj);
            listDelNode(keys, node);
        }

        if (o && (o->type == OBJ_ZSET || o->type == OBJ_HASH)) {
            node = nextnode;
            serverAssert(node);
            nextnode = node->next;
            if (filter) {
                kobj = (robj *)listNodeValue(node);
                decrRefCount(kobj);
                listDelNode(keys, node);
            }
        }
        node = nextnode;
    }

    // Step 4: reply.
    addReplyArrayLen(c, 2);
    {
        char buf[LONG_STR_SIZE];
        int len = ull2string(buf, sizeof(buf), cursor);
        addReplyBulkCBuffer(c, buf, len);
    }

    addReplyArrayLen(c, listLength(keys));
    while ((node = listFirst(keys)) != NULL) {
        robj *kobj = (robj *)listNodeValue(node);
        addReplyBulk(c, kobj);
        decrRefCount(kobj);
        listDelNode(keys, node);
    }

cleanup:
    keys->free = decrRefCountVoid;
    listRelease(keys);
}

void scanCommand(client *c) {
    unsigned long cursor;
    if (parseScanCursorOrReply(c, c->argv[1], &cursor) == C_ERR) return;
    scanGenericCommand(c, NULL, cursor);
}
