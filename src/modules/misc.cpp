// Small module functions: eviction data of an open key (LRU idle time, LFU
// counter), capability and version queries, the key positions of a command
// line, the running command's name, and defragmentation: the context given
// to the modules' callbacks and the entry points a defragmentation cycle
// calls for module values and module globals. The allocator moves nothing,
// so every move the callbacks ask for is answered "not moved".

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/clocks/ustime.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/keyspace/evict.h"
#include "server/objects/object.h"
#include "server/objects/object_memory.h"

// ---------------------------------------------------------------------------
// LRU and LFU.

int moduleApiSetLRU(KeldoModuleKey *key, long long lru_idle) {
    if (!key->value) return KELDOMODULE_ERR;
    if (objectSetLRUOrLFU(key->value, -1, lru_idle, LRU_CLOCK(), 1)) return KELDOMODULE_OK;
    return KELDOMODULE_ERR;
}

int moduleApiGetLRU(KeldoModuleKey *key, long long *lru_idle) {
    *lru_idle = -1;
    if (!key->value) return KELDOMODULE_ERR;
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) return KELDOMODULE_OK;
    *lru_idle = (long long)estimateObjectIdleTime(key->value);
    return KELDOMODULE_OK;
}

int moduleApiSetLFU(KeldoModuleKey *key, long long lfu_freq) {
    if (!key->value) return KELDOMODULE_ERR;
    // The counter is eight bits wide: a larger one is refused, not cut.
    if (lfu_freq > 255) return KELDOMODULE_ERR;
    if (objectSetLRUOrLFU(key->value, lfu_freq, -1, 0, 1)) return KELDOMODULE_OK;
    return KELDOMODULE_ERR;
}

int moduleApiGetLFU(KeldoModuleKey *key, long long *lfu_freq) {
    *lfu_freq = -1;
    if (!key->value) return KELDOMODULE_ERR;
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) *lfu_freq = (long long)LFUDecrAndReturn(key->value);
    return KELDOMODULE_OK;
}

// ---------------------------------------------------------------------------
// Versions and capabilities.

int moduleApiGetContextFlagsAll(void) { return 0x3fffff; }
int moduleApiGetKeyspaceNotificationFlagsAll(void) { return 0x3fff; }
int moduleApiGetTypeMethodVersion(void) { return KELDOMODULE_TYPE_METHOD_VERSION; }

// 0x00MMmmpp from "major.minor.patch".
int moduleApiGetServerVersion(void) {
    const char *p = KELDO_VERSION;
    int parts[3] = {0, 0, 0};
    for (int j = 0; j < 3 && *p; j++) {
        parts[j] = (int)strtol(p, (char **)&p, 10) & 0xff;
        if (*p == '.') p++;
    }
    return (parts[0] << 16) | (parts[1] << 8) | parts[2];
}

// ---------------------------------------------------------------------------
// Command keys and the running command.

int *moduleApiGetCommandKeys(KeldoModuleCtx *ctx, robj **argv, int argc, int *num_keys) {
    (void)ctx;
    struct keldoCommand *cmd = argc > 0 ? lookupCommand((sds)argv[0]->ptr) : NULL;
    if (cmd == NULL) {
        errno = ENOENT;
        return NULL;
    }
    if (!(cmd->flags & CMD_MODULE_GETKEYS) && cmd->getkeys_proc == NULL && cmd->firstkey == 0) {
        errno = 0;
        return NULL;
    }
    if ((cmd->arity > 0 && cmd->arity != argc) || argc < -cmd->arity) {
        errno = EINVAL;
        return NULL;
    }
    keysResult result = GETKEYS_RESULT_INIT;
    getKeysPrepareResult(&result, MAX_KEYS_BUFFER);
    getKeysFromCommand(cmd, argv, argc, &result);
    *num_keys = result.numkeys;
    if (result.numkeys == 0) {
        errno = 0;
        getKeysFreeResult(&result);
        return NULL;
    }
    int *res;
    if (result.keys == result.keysbuf) {
        res = (int *)zmalloc(sizeof(int) * (size_t)result.numkeys);
        memcpy(res, result.keys, sizeof(int) * (size_t)result.numkeys);
    } else {
        res = result.keys;
    }
    return res;
}

const char *moduleApiGetCurrentCommandName(KeldoModuleCtx *ctx) {
    if (!ctx || !ctx->client || !ctx->client->cmd) return NULL;
    return (const char *)ctx->client->cmd->name;
}

// ---------------------------------------------------------------------------
// Defragmentation.

int moduleApiRegisterDefragFunc(KeldoModuleCtx *ctx, KeldoModuleDefragFunc cb) {
    ctx->module->defrag_cb = cb;
    return KELDOMODULE_OK;
}

int moduleApiDefragShouldStop(KeldoModuleDefragCtx *ctx) {
    return ctx->endtime != 0 && ctx->endtime < ustime();
}

int moduleApiDefragCursorSet(KeldoModuleDefragCtx *ctx, unsigned long cursor) {
    if (!ctx->cursor) return KELDOMODULE_ERR;
    *ctx->cursor = cursor;
    return KELDOMODULE_OK;
}

int moduleApiDefragCursorGet(KeldoModuleDefragCtx *ctx, unsigned long *cursor) {
    if (!ctx->cursor) return KELDOMODULE_ERR;
    *cursor = *ctx->cursor;
    return KELDOMODULE_OK;
}

void *moduleApiDefragAlloc(KeldoModuleDefragCtx *ctx, void *ptr) {
    void *moved = activeDefragAlloc(ptr);
    if (moved != NULL) ctx->defragged++;
    return moved;
}

robj *moduleApiDefragKeldoModuleString(KeldoModuleDefragCtx *ctx, robj *str) {
    long long moved = 0;
    robj *ret = activeDefragStringOb(str, &moved);
    ctx->defragged += (uint64_t)moved;
    return ret;
}

int moduleLateDefrag(robj *key, robj *value, unsigned long *cursor, long long endtime, long long *defragged) {
    moduleValue *mv = (moduleValue *)value->ptr;
    KeldoModuleDefragCtx defrag_ctx = {0, endtime, cursor};
    int more = 0;
    if (mv->type->defrag != NULL) more = mv->type->defrag(&defrag_ctx, key, &mv->value);
    *defragged += (long long)defrag_ctx.defragged;
    if (more) return 1;
    *cursor = 0;
    return 0;
}

int moduleDefragValue(robj *key, robj *value, long long *defragged) {
    moduleValue *moved = (moduleValue *)activeDefragAlloc(value->ptr);
    if (moved != NULL) {
        (*defragged)++;
        value->ptr = moved;
    }
    moduleValue *mv = (moduleValue *)value->ptr;
    if (mv->type->defrag == NULL) return 1;
    // A value too large to do at once goes to the late defragmentation,
    // which works on it in steps within a time budget.
    if (moduleTypeFreeEffort(key, value) > server.active_defrag_max_scan_fields) return 0;
    KeldoModuleDefragCtx defrag_ctx = {0, 0, NULL};
    mv->type->defrag(&defrag_ctx, key, &mv->value);
    *defragged += (long long)defrag_ctx.defragged;
    return 1;
}

long long moduleDefragGlobals(void) {
    long long total = 0;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        if (module->defrag_cb == NULL) continue;
        KeldoModuleDefragCtx defrag_ctx = {0, 0, NULL};
        module->defrag_cb(&defrag_ctx);
        total += (long long)defrag_ctx.defragged;
    }
    dictReleaseIterator(di);
    return total;
}
