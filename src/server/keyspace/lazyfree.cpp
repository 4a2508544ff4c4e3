// Lazy freeing of values, databases and other big structures.

#include "server/keyspace/lazyfree.h"

#include <atomic>

#include "foundation/dict.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "server/process/bio.h"
#include "server/keyspace/db.h"
#include "server/objects/dicttypes.h"
#include "modules/module.h"
#include "types/stream/t_stream.h"
#include "types/zset/t_zset.h"

// Changed by the main thread and by the lazy-free thread.
static std::atomic<size_t> lazyfree_objects{0};
static std::atomic<size_t> lazyfreed_objects{0};

// Moves count objects from the pending to the freed counter; the last step
// of every background free.
static void lazyfreeAccountFreed(size_t count) {
    lazyfree_objects.fetch_sub(count, std::memory_order_relaxed);
    lazyfreed_objects.fetch_add(count, std::memory_order_relaxed);
}

// Job: drop the last reference of one value.
static void lazyfreeFreeObject(void *args[]) {
    robj *o = (robj *)args[0];
    decrRefCount(o);
    lazyfreeAccountFreed(1);
}

// Job: release the two dicts of an emptied database.
static void lazyfreeFreeDatabase(void *args[]) {
    dict *ht1 = (dict *)args[0];
    dict *ht2 = (dict *)args[1];
    size_t numkeys = dictSize(ht1);
    dictRelease(ht1);
    dictRelease(ht2);
    lazyfreeAccountFreed(numkeys);
}

// Job: release the slot-to-key radix tree (its values are not owned).
static void lazyfreeFreeSlotsMap(void *args[]) {
    rax *rt = (rax *)args[0];
    size_t len = rt->numele;
    raxFree(rt);
    lazyfreeAccountFreed(len);
}

// Job: release the tracking table: each key maps to a radix tree of client ids.
static void lazyfreeFreeTrackingTable(void *args[]) {
    rax *rt = (rax *)args[0];
    size_t len = rt->numele;
    raxFreeWithCallback(rt, [](void *p) { raxFree((rax *)p); });
    lazyfreeAccountFreed(len);
}

// Job: release the script dict.
static void lazyFreeLuaScripts(void *args[]) {
    dict *lua_scripts = (dict *)args[0];
    size_t len = dictSize(lua_scripts);
    dictRelease(lua_scripts);
    lazyfreeAccountFreed(len);
}

size_t lazyfreeGetPendingObjectsCount(void) { return lazyfree_objects.load(std::memory_order_relaxed); }

size_t lazyfreeGetFreedObjectsCount(void) { return lazyfreed_objects.load(std::memory_order_relaxed); }

void lazyfreeResetStats(void) { lazyfreed_objects.store(0, std::memory_order_relaxed); }

unsigned long lazyfreeGetFreeEffort(robj *key, robj *obj) {
    if (obj->type == OBJ_MODULE) {
        return moduleTypeFreeEffort(key, obj);
    } else if (obj->type == OBJ_LIST && obj->encoding == OBJ_ENCODING_QUICKLIST) {
        quicklist *ql = (quicklist *)obj->ptr;
        return ql->len;
    } else if (obj->type == OBJ_SET && obj->encoding == OBJ_ENCODING_HT) {
        return dictSize((dict *)obj->ptr);
    } else if (obj->type == OBJ_ZSET && obj->encoding == OBJ_ENCODING_SKIPLIST) {
        // The member dict and the skiplist hold the same elements.
        zset *zs = (zset *)obj->ptr;
        return dictSize(zs->dict);
    } else if (obj->type == OBJ_HASH && obj->encoding == OBJ_ENCODING_HT) {
        return dictSize((dict *)obj->ptr);
    } else if (obj->type == OBJ_STREAM) {
        // The tree nodes, and per group about as many records as the first
        // group holds.
        stream *s = (stream *)obj->ptr;
        unsigned long effort = (unsigned long)s->rax->numnodes;
        if (s->cgroups && raxSize(s->cgroups)) {
            raxIterator ri;
            raxStart(&ri, s->cgroups);
            raxSeek(&ri, "^", NULL, 0);
            serverAssert(raxNext(&ri));
            streamCG *cg = (streamCG *)ri.data;
            effort += (unsigned long)(raxSize(s->cgroups) * (1 + raxSize(cg->pel)));
            raxStop(&ri);
        }
        return effort;
    }
    // Strings, compact encodings, and types whose cost is not measured here.
    return 1;
}

int dbAsyncDelete(keyspaceDb *db, robj *key) { return dbGenericDelete(db, key, 1); }

void freeObjAsync(robj *key, robj *obj) {
    if (lazyfreeGetFreeEffort(key, obj) > LAZYFREE_THRESHOLD && obj->refcount == 1) {
        lazyfree_objects.fetch_add(1, std::memory_order_relaxed);
        bioCreateLazyFreeJob(lazyfreeFreeObject, 1, obj);
    } else {
        decrRefCount(obj);
    }
}

void emptyDbAsync(keyspaceDb *db) {
    dict *oldht1 = db->dict, *oldht2 = db->expires;
    dbCreateKeyTables(db);
    lazyfree_objects.fetch_add(dictSize(oldht1), std::memory_order_relaxed);
    bioCreateLazyFreeJob(lazyfreeFreeDatabase, 2, oldht1, oldht2);
}

void freeSlotsToKeysMapAsync(rax *rt) {
    lazyfree_objects.fetch_add(rt->numele, std::memory_order_relaxed);
    bioCreateLazyFreeJob(lazyfreeFreeSlotsMap, 1, rt);
}

void freeTrackingRadixTreeAsync(rax *rt) {
    lazyfree_objects.fetch_add(rt->numele, std::memory_order_relaxed);
    bioCreateLazyFreeJob(lazyfreeFreeTrackingTable, 1, rt);
}

void freeLuaScriptsAsync(dict *lua_scripts) {
    if (dictSize(lua_scripts) > LAZYFREE_THRESHOLD) {
        lazyfree_objects.fetch_add(dictSize(lua_scripts), std::memory_order_relaxed);
        bioCreateLazyFreeJob(lazyFreeLuaScripts, 1, lua_scripts);
    } else {
        dictRelease(lua_scripts);
    }
}
