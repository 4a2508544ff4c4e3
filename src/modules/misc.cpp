// Small module functions: eviction data of an open key (LRU idle time, LFU
// counter), capability and version queries, the key positions of a command
// line, the running command's name, and the defragmentation context. The
// allocator moves nothing, so the defragmentation calls report no move.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/clocks/ustime.h"
#include "modules/moduleint.h"
#include "server/keyspace/evict.h"
#include "server/objects/object.h"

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

// The allocator cannot move an allocation: nothing is ever moved.
void *moduleApiDefragAlloc(KeldoModuleDefragCtx *ctx, void *ptr) {
    (void)ctx;
    (void)ptr;
    return NULL;
}

robj *moduleApiDefragKeldoModuleString(KeldoModuleDefragCtx *ctx, robj *str) {
    (void)ctx;
    (void)str;
    return NULL;
}
