// The key API: opening and closing key handles, the generic operations
// (type, length, delete, expiry, dataset reset, size, random key), strings,
// lists and hashes. Sorted sets are in keys_zset.cpp, streams in
// keys_stream.cpp.
//
// Every operation reports through its result only (ERR, NULL, -1, 0 or
// errno): nothing here replies to a client or logs.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "foundation/encodings/quicklist.h"
#include "foundation/clocks/ustime.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "persistence/aof.h"
#include "server/keyspace/db.h"
#include "server/keyspace/lazyfree.h"
#include "server/net/blocked.h"
#include "server/objects/object.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"

// The largest length KeldoModule_StringTruncate makes.
static const size_t kStringTruncateMax = 512 * 1024 * 1024;

// Every open handle: a command a module runs may replace or delete the
// value a handle holds, which is then looked up again.
static list *openKeys = NULL;

// Nesting of commands run through KeldoModule_Call: while above 0, a key
// signalled as modified marks the open handles on it (`modified`).
static int callNesting = 0;

// utype says which part of u is live and stays -1 for a missing key or a type without state, so
// later code need not read a value that may be freed. A sorted set starts with no range and its
// end flag set.
void moduleInitKeyTypeSpecific(KeldoModuleKey *key) {
    key->utype = -1;
    if (key->value == NULL) return;
    switch (key->value->type) {
        case OBJ_ZSET:
            key->utype = OBJ_ZSET;
            key->u.zset.type = KELDOMODULE_ZSET_RANGE_NONE;
            key->u.zset.current = NULL;
            key->u.zset.er = 1;
            break;
        case OBJ_STREAM:
            key->utype = OBJ_STREAM;
            key->u.stream.signalready = 0;
            break;
    }
}

// Looks the key up again and, if the value was replaced, deleted or marked as modified, drops the
// iterator or range and starts the handle afresh. Clearing modified lets a second call in a row
// return early when nothing has changed.
void moduleKeyRevalidate(KeldoModuleKey *key) {
    dictEntry *de = dictFind(key->db->dict, key->key->ptr);
    robj *value = de ? (robj *)dictGetVal(de) : NULL;
    int modified = key->modified;
    key->modified = 0;
    // A value changed in place keeps its address, and a freed one may
    // leave it to a new value: a key signalled as modified ends the
    // iteration even when the pointer is the same.
    if (value == key->value && !modified) return;
    // Clients blocked on the stream are still owed the wake-up of entries
    // the handle added.
    int signalready = key->utype == OBJ_STREAM && key->u.stream.signalready;
    // The old value is not read: the iterator and a lexicographic range own
    // their memory apart from it.
    moduleStreamIteratorRelease(key);
    // Asks utype because the old value may be freed by now. This must precede the init, which
    // overwrites the range type, the only sign that lexicographic bounds need freeing.
    if (key->utype == OBJ_ZSET) moduleZsetKeyReset(key);
    key->value = value;
    moduleInitKeyTypeSpecific(key);
    if (signalready && key->utype == OBJ_STREAM) key->u.stream.signalready = 1;
}

// Marks the handles open on key of db (on every key of db when key is
// NULL) as modified, all but `except`; with revalidate they look their
// value up again at once.
static void markOpenKeysModified(keyspaceDb *db, robj *key, KeldoModuleKey *except, int revalidate) {
    listIter li;
    listNode *ln;
    listRewind(openKeys, &li);
    while ((ln = listNext(&li))) {
        KeldoModuleKey *open = (KeldoModuleKey *)listNodeValue(ln);
        if (open == except || open->db != db || (key && !equalStringObjects(open->key, key))) continue;
        open->modified = 1;
        if (revalidate) moduleKeyRevalidate(open);
    }
}

// Lets the other handles on this key pick up a new pointer and drop iterations into the old
// contents. The calling handle is skipped, since it maintains its own state. With fewer than two
// open handles there is no other to tell.
void moduleKeyValueChanged(KeldoModuleKey *key) {
    if (openKeys == NULL || listLength(openKeys) < 2) return;
    markOpenKeysModified(key->db, key->key, key, 1);
}

void moduleRevalidateOpenKeys(void) {
    if (openKeys == NULL) return;
    listIter li;
    listNode *ln;
    listRewind(openKeys, &li);
    while ((ln = listNext(&li))) moduleKeyRevalidate((KeldoModuleKey *)listNodeValue(ln));
}

// Only marks: the command that signals may still be changing the key, so the lookup waits for
// moduleKeysCallEnd.
void moduleNotifyKeyModified(keyspaceDb *db, robj *key) {
    if (callNesting == 0 || openKeys == NULL) return;
    markOpenKeysModified(db, key, NULL, 0);
}

void moduleKeysCallStart(void) { callNesting++; }

// Revalidates at each level of nesting: when the count drops from 2 to 1, the module that made the
// inner call already gets current handles back.
void moduleKeysCallEnd(void) {
    serverAssert(callNesting > 0);
    callNesting--;
    moduleRevalidateOpenKeys();
}

// A missing key gives NULL for reading, but a handle with a NULL value for writing, which a later
// create or set fills. The handle takes its own reference to the name, so the caller may drop its
// string while the key is open.
KeldoModuleKey *moduleApiOpenKey(KeldoModuleCtx *ctx, robj *keyname, int mode) {
    int flags = (mode & KELDOMODULE_OPEN_KEY_NOTOUCH) ? LOOKUP_NOTOUCH : 0;
    keyspaceDb *db = ctx->client->db;
    robj *value;
    if (mode & KELDOMODULE_WRITE) {
        value = lookupKeyWriteWithFlags(db, keyname, flags);
    } else {
        value = lookupKeyReadWithFlags(db, keyname, flags);
        if (value == NULL) return NULL;
    }
    KeldoModuleKey *kp = (KeldoModuleKey *)zcalloc(sizeof(*kp));
    kp->ctx = ctx;
    kp->db = db;
    kp->key = keyname;
    incrRefCount(keyname);
    kp->value = value;
    kp->iter = NULL;
    kp->mode = mode;
    moduleInitKeyTypeSpecific(kp);
    if (openKeys == NULL) openKeys = listCreate();
    listAddNodeTail(openKeys, kp);
    kp->open_node = listLast(openKeys);
    moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_KEY, kp);
    return kp;
}

// Releases what the handle holds but not the struct. The value is looked up first because the
// steps below read its type, and a command may have freed it since the last use.
void moduleCloseKey(KeldoModuleKey *key) {
    moduleKeyRevalidate(key);
    listDelNode(openKeys, key->open_node);
    key->open_node = NULL;
    // A write handle signals the key even if it changed nothing, unless its module opted out; a
    // context without a module cannot opt out.
    int signal = key->ctx->module == NULL ||
                 !(key->ctx->module->options & KELDOMODULE_OPTIONS_NO_IMPLICIT_SIGNAL_MODIFIED);
    if ((key->mode & KELDOMODULE_WRITE) && signal) signalModifiedKey(key->ctx->client, key->db, key->key);
    moduleStreamIteratorRelease(key);
    if (key->value && key->value->type == OBJ_ZSET) moduleZsetKeyReset(key);
    // Waking is held back until close, so it happens once however many entries the handle added.
    if (key->value && key->value->type == OBJ_STREAM && key->u.stream.signalready)
        signalKeyAsReady(key->db, key->key, OBJ_STREAM);
    decrRefCount(key->key);
}

void moduleApiCloseKey(KeldoModuleKey *key) {
    if (key == NULL) return;
    moduleCloseKey(key);
    // Must come before zfree: it reads key->ctx, and a handle left recorded in automatic memory
    // would be closed a second time.
    moduleAutoMemoryFreed(key->ctx, KELDOMODULE_AM_KEY, key);
    zfree(key);
}

// Returns 0 on success and 1 for a read-only handle, an existing value or a type not listed. The
// new value is empty, so callers that may store nothing in a hash or sorted set follow up with
// moduleDelKeyIfEmpty.
int moduleCreateEmptyKey(KeldoModuleKey *key, int type) {
    if (!(key->mode & KELDOMODULE_WRITE) || key->value) return 1;
    robj *obj;
    switch (type) {
        case KELDOMODULE_KEYTYPE_LIST:
            obj = createQuicklistObject();
            quicklistSetOptions((quicklist *)obj->ptr, server.list_max_ziplist_size,
                                server.list_compress_depth);
            break;
        case KELDOMODULE_KEYTYPE_HASH: obj = createHashObject(); break;
        case KELDOMODULE_KEYTYPE_ZSET: obj = createZsetZiplistObject(); break;
        case KELDOMODULE_KEYTYPE_STREAM: obj = createStreamObject(); break;
        default: return 1;
    }
    dbAdd(key->db, key->key, obj);
    key->value = obj;
    moduleInitKeyTypeSpecific(key);
    moduleKeyValueChanged(key);
    return 0;
}

// Returns 1 only when the key was deleted. Other handles are told here, so a caller that gets 1
// need not tell them again. Strings and module values never count as empty.
int moduleDelKeyIfEmpty(KeldoModuleKey *key) {
    if (!(key->mode & KELDOMODULE_WRITE) || key->value == NULL) return 0;
    robj *o = key->value;
    unsigned long len;
    switch (o->type) {
        case OBJ_LIST: len = listTypeLength(o); break;
        case OBJ_SET: len = setTypeSize(o); break;
        case OBJ_ZSET: len = zsetLength(o); break;
        case OBJ_HASH: len = hashTypeLength(o); break;
        case OBJ_STREAM: len = (unsigned long)streamLength(o); break;
        default: return 0;
    }
    if (len != 0) return 0;
    moduleStreamIteratorRelease(key);
    // The range is released before dbDelete, because that may free o, whose type could not be read
    // afterwards.
    if (o->type == OBJ_ZSET) moduleZsetKeyReset(key);
    dbDelete(key->db, key->key);
    key->value = NULL;
    moduleKeyValueChanged(key);
    return 1;
}

// ---------------------------------------------------------------------------
// Generic operations.

int moduleApiKeyType(KeldoModuleKey *key) {
    if (key == NULL || key->value == NULL) return KELDOMODULE_KEYTYPE_EMPTY;
    switch (key->value->type) {
        case OBJ_STRING: return KELDOMODULE_KEYTYPE_STRING;
        case OBJ_LIST: return KELDOMODULE_KEYTYPE_LIST;
        case OBJ_SET: return KELDOMODULE_KEYTYPE_SET;
        case OBJ_ZSET: return KELDOMODULE_KEYTYPE_ZSET;
        case OBJ_HASH: return KELDOMODULE_KEYTYPE_HASH;
        case OBJ_MODULE: return KELDOMODULE_KEYTYPE_MODULE;
        case OBJ_STREAM: return KELDOMODULE_KEYTYPE_STREAM;
        default: return KELDOMODULE_KEYTYPE_EMPTY;
    }
}

size_t moduleApiValueLength(KeldoModuleKey *key) {
    if (key == NULL || key->value == NULL) return 0;
    robj *o = key->value;
    switch (o->type) {
        case OBJ_STRING: return stringObjectLen(o);
        case OBJ_LIST: return listTypeLength(o);
        case OBJ_SET: return setTypeSize(o);
        case OBJ_ZSET: return zsetLength(o);
        case OBJ_HASH: return hashTypeLength(o);
        case OBJ_STREAM: return (size_t)streamLength(o);
        default: return 0;
    }
}

// Deleting a missing key succeeds. The handle stays open with a NULL value and can create the key
// again; lazy changes only how the old value is removed.
static int deleteKey(KeldoModuleKey *key, int lazy) {
    if (!(key->mode & KELDOMODULE_WRITE)) return KELDOMODULE_ERR;
    if (key->value) {
        moduleStreamIteratorRelease(key);
        if (key->value->type == OBJ_ZSET) moduleZsetKeyReset(key);
        if (lazy)
            dbAsyncDelete(key->db, key->key);
        else
            dbDelete(key->db, key->key);
        key->value = NULL;
        moduleKeyValueChanged(key);
    }
    return KELDOMODULE_OK;
}

int moduleApiDeleteKey(KeldoModuleKey *key) { return deleteKey(key, 0); }
int moduleApiUnlinkKey(KeldoModuleKey *key) { return deleteKey(key, 1); }

long long moduleApiGetExpire(KeldoModuleKey *key) {
    long long expire = getExpire(key->db, key->key);
    if (expire == -1 || key->value == NULL) return KELDOMODULE_NO_EXPIRE;
    // A deadline already past is reported as 0: 250 ms left gives 250, and -250 gives 0.
    long long ttl = expireRemainingMs(expire);
    return ttl >= 0 ? ttl : 0;
}

long long moduleApiGetAbsExpire(KeldoModuleKey *key) {
    long long expire = getExpire(key->db, key->key);
    if (expire == -1 || key->value == NULL) return KELDOMODULE_NO_EXPIRE;
    return expire;
}

// Needs a write handle and an existing value. KELDOMODULE_NO_EXPIRE removes the expiry and
// anything below it is an error. Relative times are made absolute first: 5000 at clock time
// 1000000 is stored as 1005000.
static int setExpireGeneric(KeldoModuleKey *key, long long when, int relative) {
    if (!(key->mode & KELDOMODULE_WRITE) || key->value == NULL || when < KELDOMODULE_NO_EXPIRE)
        return KELDOMODULE_ERR;
    if (when == KELDOMODULE_NO_EXPIRE) {
        removeExpire(key->db, key->key);
        return KELDOMODULE_OK;
    }
    if (relative) {
        // A deadline past the clock's range is the largest time there is.
        long long abs;
        if (__builtin_add_overflow(when, mstime(), &abs)) abs = LLONG_MAX;
        when = abs;
    }
    setExpire(key->ctx->client, key->db, key->key, when);
    return KELDOMODULE_OK;
}

int moduleApiSetExpire(KeldoModuleKey *key, long long expire) { return setExpireGeneric(key, expire, 1); }
int moduleApiSetAbsExpire(KeldoModuleKey *key, long long expire) { return setExpireGeneric(key, expire, 0); }

void moduleApiResetDataset(int restart_aof, int async) {
    // The log is stopped before the flush and started after it. The restart asks aof_enabled and
    // not aof_state, because the log may just have been stopped here.
    if (restart_aof && server.aof_state != AOF_OFF) stopAppendOnly();
    flushAllDataAndResetKSF(async ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS);
    moduleRevalidateOpenKeys();
    if (restart_aof && server.aof_enabled) startAppendOnly();
}

unsigned long long moduleApiDbSize(KeldoModuleCtx *ctx) { return dictSize(ctx->client->db->dict); }

robj *moduleApiRandomKey(KeldoModuleCtx *ctx) {
    robj *key = dbRandomKey(ctx->client->db);
    if (key) moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_STRING, key);
    return key;
}

// The name is borrowed from the handle; it must not be used after closing unless the caller takes
// a reference.
const robj *moduleApiGetKeyNameFromModuleKey(KeldoModuleKey *key) { return key ? key->key : NULL; }

// ---------------------------------------------------------------------------
// Strings.

int moduleApiStringSet(KeldoModuleKey *key, robj *str) {
    if (!(key->mode & KELDOMODULE_WRITE) || key->iter) return KELDOMODULE_ERR;
    moduleApiDeleteKey(key);
    genericSetKey(key->ctx->client, key->db, key->key, str, 0, 0);
    // The handle points at str itself, not at a copy, so the object can be shared; the write paths
    // below unshare it before changing bytes.
    key->value = str;
    moduleKeyValueChanged(key);
    return KELDOMODULE_OK;
}

// The pointer leads into the live string and holds only until the value is next replaced, resized
// or deleted. A value of another type gives NULL.
char *moduleApiStringDMA(KeldoModuleKey *key, size_t *len, int mode) {
    if (key->value == NULL) {
        // Nothing to read, and nowhere to write: a private empty buffer, so
        // a write through it cannot reach read-only storage.
        static const char text[] = "<dma-empty-string>";
        static char empty[sizeof(text)];
        // All callers share this buffer, so it is filled afresh on each call in case an earlier
        // one wrote to it.
        memcpy(empty, text, sizeof(text));
        *len = 0;
        return empty;
    }
    if (key->value->type != OBJ_STRING) return NULL;
    // A writer must not alter bytes other references can see, and the code below reads ptr as an
    // sds, which an integer encoding lacks.
    if ((mode & KELDOMODULE_WRITE) || key->value->encoding != OBJ_ENCODING_RAW) {
        robj *old = key->value;
        key->value = dbUnshareStringValue(key->db, key->key, key->value);
        if (key->value != old) moduleKeyValueChanged(key);
    }
    *len = sdslen((sds)key->value->ptr);
    return (char *)key->value->ptr;
}

// Longer strings are cut and shorter ones padded with zero bytes. On a missing key a length of 5
// creates five zero bytes, while 0 succeeds and creates nothing.
int moduleApiStringTruncate(KeldoModuleKey *key, size_t newlen) {
    if (!(key->mode & KELDOMODULE_WRITE)) return KELDOMODULE_ERR;
    if (key->value == NULL) {
        if (newlen > kStringTruncateMax) return KELDOMODULE_ERR;
        if (newlen == 0) return KELDOMODULE_OK;
        robj *o = createObject(OBJ_STRING, sdsnewlen(NULL, newlen));
        genericSetKey(key->ctx->client, key->db, key->key, o, 0, 0);
        key->value = o;
        decrRefCount(o);
        moduleKeyValueChanged(key);
        return KELDOMODULE_OK;
    }
    if (key->value->type != OBJ_STRING || newlen > kStringTruncateMax) return KELDOMODULE_ERR;
    robj *old = key->value;
    key->value = dbUnshareStringValue(key->db, key->key, key->value);
    if (key->value != old) moduleKeyValueChanged(key);
    size_t curlen = sdslen((sds)key->value->ptr);
    if (newlen > curlen) {
        // The sds may move when it grows, so ptr is stored back. The object stays in place, so
        // other handles need not be told.
        key->value->ptr = sdsgrowzero((sds)key->value->ptr, newlen);
    } else if (newlen < curlen) {
        sdssubstr((sds)key->value->ptr, 0, newlen);
        // Cutting leaves the allocation as it was, and memory is returned only when the spare part
        // exceeds the new length. With no slack before, going from 100 bytes to 40 leaves 60 spare
        // and shrinks; 100 to 60 leaves 40 and does not.
        if (sdsavail((sds)key->value->ptr) > newlen)
            key->value->ptr = sdsRemoveFreeSpace((sds)key->value->ptr, 0);
    }
    return KELDOMODULE_OK;
}

// ---------------------------------------------------------------------------
// Lists.

int moduleApiListPush(KeldoModuleKey *key, int where, robj *ele) {
    if (!(key->mode & KELDOMODULE_WRITE)) return KELDOMODULE_ERR;
    if (key->value && key->value->type != OBJ_LIST) return KELDOMODULE_ERR;
    // Cannot be refused, as the mode and the missing value were checked above. List handles keep
    // no position, so the push itself notifies no one.
    if (key->value == NULL) moduleCreateEmptyKey(key, KELDOMODULE_KEYTYPE_LIST);
    listTypePush(key->value, ele, where == KELDOMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL);
    return KELDOMODULE_OK;
}

// The popped element is decoded to text and outlives the list: taking the last one deletes the
// key, while the string stays with the context's automatic memory.
robj *moduleApiListPop(KeldoModuleKey *key, int where) {
    if (!(key->mode & KELDOMODULE_WRITE) || key->value == NULL || key->value->type != OBJ_LIST) return NULL;
    robj *ele = listTypePop(key->value, where == KELDOMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL);
    robj *decoded = getDecodedObject(ele);
    decrRefCount(ele);
    moduleDelKeyIfEmpty(key);
    moduleAutoMemoryAdd(key->ctx, KELDOMODULE_AM_STRING, decoded);
    return decoded;
}

// ---------------------------------------------------------------------------
// Hashes.

int moduleApiHashSet(KeldoModuleKey *key, int flags, ...) {
    if (key == NULL || (flags & ~(KELDOMODULE_HASH_NX | KELDOMODULE_HASH_XX | KELDOMODULE_HASH_CFIELDS |
                                  KELDOMODULE_HASH_COUNT_ALL))) {
        errno = EINVAL;
        return 0;
    }
    if (key->value && key->value->type != OBJ_HASH) {
        errno = ENOTSUP;
        return 0;
    }
    if (!(key->mode & KELDOMODULE_WRITE)) {
        errno = EBADF;
        return 0;
    }
    // Created even when nothing ends up stored, as with XX on a missing field; the
    // moduleDelKeyIfEmpty at the end removes the empty hash again.
    if (key->value == NULL) moduleCreateEmptyKey(key, KELDOMODULE_KEYTYPE_HASH);

    int count = 0;
    va_list ap;
    va_start(ap, flags);
    while (1) {
        robj *field;
        if (flags & KELDOMODULE_HASH_CFIELDS) {
            char *cfield = va_arg(ap, char *);
            if (cfield == NULL) break;
            field = createRawStringObject(cfield, strlen(cfield));
        } else {
            field = va_arg(ap, robj *);
            if (field == NULL) break;
        }
        robj *value = va_arg(ap, robj *);

        int skip = 0;
        if (flags & (KELDOMODULE_HASH_XX | KELDOMODULE_HASH_NX)) {
            int exists = hashTypeExists(key->value, (sds)field->ptr);
            if (((flags & KELDOMODULE_HASH_XX) && !exists) || ((flags & KELDOMODULE_HASH_NX) && exists))
                skip = 1;
        }
        if (!skip) {
            if (value == KELDOMODULE_HASH_DELETE) {
                count += hashTypeDelete(key->value, (sds)field->ptr);
            } else {
                robj *argv[2] = {field, value};
                hashTypeTryConversion(key->value, argv, 0, 1);
                int updated;
                // With CFIELDS the field string was made here, so its sds goes to the hash without
                // a copy, and the cleared ptr keeps decrRefCount from freeing it. Otherwise the
                // field is the module's, and both parts are copied.
                if (flags & KELDOMODULE_HASH_CFIELDS) {
                    robj *decoded = getDecodedObject(value);
                    updated =
                        hashTypeSet(key->value, (sds)field->ptr, (sds)decoded->ptr, HASH_SET_TAKE_FIELD);
                    decrRefCount(decoded);
                    field->ptr = NULL; // handed over
                } else {
                    robj *f = getDecodedObject(field), *v = getDecodedObject(value);
                    updated = hashTypeSet(key->value, (sds)f->ptr, (sds)v->ptr, HASH_SET_COPY);
                    decrRefCount(f);
                    decrRefCount(v);
                }
                // Three stores for which hashTypeSet returns 0, 1 and 0 count as 3 with COUNT_ALL
                // and as 1 without. Deletions add their own result either way.
                count += (flags & KELDOMODULE_HASH_COUNT_ALL) ? 1 : updated;
            }
        }
        if (flags & KELDOMODULE_HASH_CFIELDS) decrRefCount(field);
    }
    va_end(ap);
    moduleDelKeyIfEmpty(key);
    if (count == 0) errno = ENOENT;
    return count;
}

// Takes pairs of a field and a place for the answer, ended by a NULL field. The place must be an
// int pointer with EXISTS and a pointer to a robj pointer otherwise, as va_arg cannot check. With
// a missing key each field reads as absent, 0 or NULL.
int moduleApiHashGet(KeldoModuleKey *key, int flags, ...) {
    if (key->value && key->value->type != OBJ_HASH) return KELDOMODULE_ERR;
    va_list ap;
    va_start(ap, flags);
    while (1) {
        robj *field;
        if (flags & KELDOMODULE_HASH_CFIELDS) {
            char *cfield = va_arg(ap, char *);
            if (cfield == NULL) break;
            field = createRawStringObject(cfield, strlen(cfield));
        } else {
            field = va_arg(ap, robj *);
            if (field == NULL) break;
        }
        robj *f = getDecodedObject(field);
        if (flags & KELDOMODULE_HASH_EXISTS) {
            int *existsptr = va_arg(ap, int *);
            *existsptr = key->value ? hashTypeExists(key->value, (sds)f->ptr) : 0;
        } else {
            robj **valueptr = va_arg(ap, robj **);
            *valueptr = NULL;
            if (key->value) {
                robj *v = hashTypeGetValueObject(key->value, (sds)f->ptr);
                if (v) {
                    *valueptr = getDecodedObject(v);
                    decrRefCount(v);
                    moduleAutoMemoryAdd(key->ctx, KELDOMODULE_AM_STRING, *valueptr);
                }
            }
        }
        decrRefCount(f);
        if (flags & KELDOMODULE_HASH_CFIELDS) decrRefCount(field);
    }
    va_end(ap);
    return KELDOMODULE_OK;
}
