// The context of every call into module code: its release, automatic
// memory, the per-call pool, the allocator wrappers, and module commands
// (registration, flag words, dispatch, key positions).

#include <cerrno>
#include <cstring>

#include "foundation/clocks/monotonic.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/acl/acl.h"
#include "server/commands/dispatch.h"
#include "server/commands/multi.h"
#include "server/net/networking.h"
#include "server/objects/object.h"

// Zeroing matters to the rest of the file: empty pool, empty queue, no postponed arrays and no
// flags are all states that moduleFreeContext accepts. Callers set module, client and flags
// afterwards.
void moduleInitContext(KeldoModuleCtx *ctx) {
    memset(ctx, 0, sizeof(*ctx));
    ctx->getapifuncptr = (void *)(uintptr_t)moduleGetApi;
}

// ---------------------------------------------------------------------------
// Allocation.

void *moduleApiAlloc(size_t bytes) { return zmalloc(bytes); }

// The product is checked: an overflow is an allocation that cannot succeed,
// never a short block.
void *moduleApiCalloc(size_t nmemb, size_t size) {
    size_t bytes;
    // SIZE_MAX stands for a size that was too large to compute. For example, 2^33 elements of 2^31
    // bytes is 2^64, which would wrap to 0 on a 64-bit platform.
    if (__builtin_mul_overflow(nmemb, size, &bytes)) zmalloc_oom(SIZE_MAX);
    return zcalloc(bytes);
}

void *moduleApiRealloc(void *ptr, size_t bytes) { return zrealloc(ptr, bytes); }
void moduleApiFree(void *ptr) { zfree(ptr); }
char *moduleApiStrdup(const char *str) { return zstrdup(str); }

// Hands out pieces of the newest block by moving its used mark. Pieces are not freed one by one:
// they live until moduleFreeContext releases the whole chain. A request for 0 bytes gives NULL.
void *moduleApiPoolAlloc(KeldoModuleCtx *ctx, size_t bytes) {
    if (bytes == 0) return NULL;
    KeldoModulePoolBlock *b = ctx->pa_head;
    // A first test without alignment; the rounding below may still use up the room, hence the
    // second test.
    if (b && (size_t)(b->size - b->used) >= bytes) {
        size_t alignment = 8;
        // Small requests are aligned to the next power of two, the others to 8: 3 bytes get
        // alignment 4, 5 bytes get 8.
        if (bytes < 8) {
            alignment = 1;
            while (alignment < bytes) alignment <<= 1;
        }
        // Rounds up to the alignment: with used at 5 and alignment 8, (5 + 7) & ~7 = 8, so three
        // bytes are skipped.
        size_t used = (b->used + alignment - 1) & ~(alignment - 1);
        if (used <= b->size && b->size - used >= bytes) {
            b->used = (uint32_t)(used + bytes);
            return b->memory + used;
        }
    }
    size_t blocksize = bytes > KELDOMODULE_POOL_BLOCK_MIN ? bytes : KELDOMODULE_POOL_BLOCK_MIN;
    // Block sizes are 32-bit: a larger request cannot be pooled.
    if (blocksize > UINT32_MAX) return NULL;
    b = (KeldoModulePoolBlock *)zmalloc(sizeof(*b) + blocksize);
    b->size = (uint32_t)blocksize;
    b->used = (uint32_t)bytes;
    // The new block becomes the head, and since just the head is tried, what was left in the
    // earlier block is not handed out any more.
    b->next = ctx->pa_head;
    ctx->pa_head = b;
    return b->memory;
}

static void poolAllocRelease(KeldoModuleCtx *ctx) {
    KeldoModulePoolBlock *b = ctx->pa_head;
    while (b) {
        // Read before the block is freed, as the link is stored inside it.
        KeldoModulePoolBlock *next = b->next;
        zfree(b);
        b = next;
    }
    ctx->pa_head = NULL;
}

// ---------------------------------------------------------------------------
// Automatic memory.

void moduleApiAutoMemory(KeldoModuleCtx *ctx) { ctx->flags |= KELDOMODULE_CTX_AUTO_MEMORY; }

void moduleAutoMemoryAdd(KeldoModuleCtx *ctx, int type, void *ptr) {
    // Objects made while automatic memory is off are not recorded, so turning it on later does not
    // cover them.
    if (!(ctx->flags & KELDOMODULE_CTX_AUTO_MEMORY)) return;
    if (ctx->amqueue_used == ctx->amqueue_len) {
        // The capacity starts at 16 and doubles when full: 16, 32, 64. The test for fewer than 8
        // handles the empty queue, where doubling 0 would give no room.
        ctx->amqueue_len = ctx->amqueue_used < 8 ? 16 : ctx->amqueue_used * 2;
        ctx->amqueue = (KeldoModuleAutoMemEntry *)zrealloc(ctx->amqueue, sizeof(KeldoModuleAutoMemEntry) *
                                                                             (size_t)ctx->amqueue_len);
    }
    ctx->amqueue[ctx->amqueue_used].type = type;
    ctx->amqueue[ctx->amqueue_used].ptr = ptr;
    ctx->amqueue_used++;
}

// Searches from both ends towards the middle, where recent entries sit.
int moduleAutoMemoryFreed(KeldoModuleCtx *ctx, int type, void *ptr) {
    if (!(ctx->flags & KELDOMODULE_CTX_AUTO_MEMORY)) return 0;
    // Rounded up so that the middle entry of an odd count is reached: 5 entries give 3 rounds,
    // visiting 4 and 0, 3 and 1, then 2 twice.
    int count = (ctx->amqueue_used + 1) / 2;
    for (int j = 0; j < count; j++) {
        for (int side = 0; side < 2; side++) {
            int i = side == 0 ? ctx->amqueue_used - j - 1 : j;
            if (ctx->amqueue[i].type == type && ctx->amqueue[i].ptr == ptr) {
                ctx->amqueue[i].type = KELDOMODULE_AM_FREED;
                // The last entry fills the gap, so removal needs no shifting. The queue therefore
                // does not keep the order in which entries were added.
                if (i != ctx->amqueue_used - 1) ctx->amqueue[i] = ctx->amqueue[ctx->amqueue_used - 1];
                ctx->amqueue_used--;
                return 1;
            }
        }
    }
    return 0;
}

void moduleAutoMemoryCollect(KeldoModuleCtx *ctx) {
    if (!(ctx->flags & KELDOMODULE_CTX_AUTO_MEMORY)) return;
    // Off while collecting: the release functions must not search the queue.
    ctx->flags &= ~KELDOMODULE_CTX_AUTO_MEMORY;
    for (int j = 0; j < ctx->amqueue_used; j++) {
        void *ptr = ctx->amqueue[j].ptr;
        switch (ctx->amqueue[j].type) {
            // Drops one reference, so a string that something else still holds survives the
            // context.
            case KELDOMODULE_AM_STRING: decrRefCount((robj *)ptr); break;
            case KELDOMODULE_AM_REPLY: moduleApiFreeCallReply((KeldoModuleCallReply *)ptr); break;
            case KELDOMODULE_AM_KEY: moduleApiCloseKey((KeldoModuleKey *)ptr); break;
            // A NULL context makes the release function skip its queue search.
            case KELDOMODULE_AM_DICT: moduleApiFreeDict(NULL, (KeldoModuleDict *)ptr); break;
            case KELDOMODULE_AM_INFO: moduleApiFreeServerInfo(NULL, (KeldoModuleServerInfoData *)ptr); break;
        }
    }
    // Put back so that the context can go on being used, starting again from an empty queue.
    ctx->flags |= KELDOMODULE_CTX_AUTO_MEMORY;
    zfree(ctx->amqueue);
    ctx->amqueue = NULL;
    ctx->amqueue_len = 0;
    ctx->amqueue_used = 0;
}

void moduleFreeContext(KeldoModuleCtx *ctx) {
    // Comes first, while the module's objects and the context's client are all still there; the
    // steps after it take the context apart.
    moduleHandlePropagationAfterCommand(ctx);
    moduleAutoMemoryCollect(ctx);
    poolAllocRelease(ctx);
    if (ctx->postponed_arrays) {
        // An unfilled placeholder would stop the client's output for good
        // (the writer cannot send it): it is removed from the reply list.
        client *c = moduleGetReplyClient(ctx);
        // The loop does nothing if no client can take a reply. Placeholders already filled in have
        // a node value and are left in place.
        for (int j = 0; c && j < ctx->postponed_arrays_count; j++) {
            listNode *ln = (listNode *)ctx->postponed_arrays[j];
            if (ln && listNodeValue(ln) == NULL) listDelNode(c->reply, ln);
        }
        zfree(ctx->postponed_arrays);
        ctx->postponed_arrays = NULL;
        ctx->postponed_arrays_count = 0;
        serverLog(
            LL_WARNING,
            "API misuse detected in module %s: KeldoModule_ReplyWithArray(KELDOMODULE_POSTPONED_ARRAY_LEN) "
            "not matched by the same number of KeldoModule_SetReplyArrayLen() calls.",
            ctx->module ? ctx->module->name : "(unknown)");
    }
    // Released last, because the steps above still work with this context and may need its client.
    if (ctx->flags & KELDOMODULE_CTX_THREAD_SAFE) moduleFreeContextClient(ctx->client);
}

void moduleApiSetModuleOptions(KeldoModuleCtx *ctx, int options) { ctx->module->options = options; }

int moduleApiBlockedClientMeasureTimeStart(KeldoModuleBlockedClient *bc) {
    bc->background_timer = getMonotonicUs();
    return KELDOMODULE_OK;
}

int moduleApiBlockedClientMeasureTimeEnd(KeldoModuleBlockedClient *bc) {
    // A timer of 0 means that no measurement was started, and nothing is added.
    if (!bc->background_timer) return KELDOMODULE_ERR;
    // Durations add up over several start and end pairs: 300 and then 200 microseconds give 500.
    bc->background_duration += getMonotonicUs() - bc->background_timer;
    return KELDOMODULE_OK;
}

// ---------------------------------------------------------------------------
// Commands.

static const struct {
    const char *word;
    uint64_t flag;
} moduleCommandFlagWords[] = {
    {"write", CMD_WRITE},
    {"readonly", CMD_READONLY},
    {"deny-oom", CMD_DENYOOM},
    {"admin", CMD_ADMIN},
    {"pubsub", CMD_PUBSUB},
    {"deny-script", CMD_NOSCRIPT},
    {"random", CMD_RANDOM},
    {"allow-loading", CMD_LOADING},
    {"allow-stale", CMD_STALE},
    {"no-monitor", CMD_SKIP_MONITOR},
    {"no-slowlog", CMD_SKIP_SLOWLOG},
    {"fast", CMD_FAST},
    {"no-auth", CMD_NO_AUTH},
    {"may-replicate", CMD_MAY_REPLICATE},
    {"getkeys-api", CMD_MODULE_GETKEYS},
    {"no-cluster", CMD_MODULE_NO_CLUSTER},
};

// Returns the flags joined by OR, or -1 if one word is unknown. Words are compared without regard
// to case and split at single spaces, so a doubled space yields an empty word and makes the whole
// string fail.
int64_t moduleCommandFlagsFromString(const char *s) {
    int count;
    sds *tokens = sdssplitlen(s, (ssize_t)strlen(s), " ", 1, &count);
    int64_t flags = 0;
    for (int j = 0; j < count; j++) {
        uint64_t flag = 0;
        for (const auto &w : moduleCommandFlagWords)
            if (!strcasecmp(tokens[j], w.word)) flag = w.flag;
        if (!flag) {
            flags = -1;
            break;
        }
        flags |= (int64_t)flag;
    }
    sdsfreesplitres(tokens, count);
    return flags;
}

static KeldoModuleCommandProxy *commandProxy(struct keldoCommand *cmd) {
    // Module commands keep their proxy in the getkeys_proc field, cast to a function pointer. It
    // must not be called as a function, and this cast is valid only for commands whose proc is
    // moduleCommandDispatch.
    return (KeldoModuleCommandProxy *)(uintptr_t)cmd->getkeys_proc;
}

int moduleApiCreateCommand(KeldoModuleCtx *ctx, const char *name, KeldoModuleCmdFunc cmdfunc,
                           const char *strflags, int firstkey, int lastkey, int keystep) {
    int64_t flags = strflags ? moduleCommandFlagsFromString(strflags) : 0;
    // All refusals happen before the proxy and the command are allocated, so a failed registration
    // leaves nothing behind but ERR.
    if (flags == -1) return KELDOMODULE_ERR;
    if ((flags & (int64_t)CMD_MODULE_NO_CLUSTER) && server.cluster_enabled) return KELDOMODULE_ERR;

    sds cmdname = sdsnew(name);
    if (lookupCommand(cmdname) != NULL) {
        sdsfree(cmdname);
        return KELDOMODULE_ERR;
    }

    KeldoModuleCommandProxy *cp = (KeldoModuleCommandProxy *)zcalloc(sizeof(*cp));
    struct keldoCommand *cmd = (struct keldoCommand *)zcalloc(sizeof(*cmd));
    cp->module = ctx->module;
    cp->func = cmdfunc;
    cp->keldo_command = cmd;
    cmd->name = cmdname;
    cmd->proc = moduleCommandDispatch;
    // Accepts any argument count from 1, the command name itself; the module's function has to
    // check its own arguments.
    cmd->arity = -1;
    cmd->flags = (uint64_t)flags | CMD_MODULE;
    // The other half of commandProxy: CMD_MODULE in the flags marks the command as a module's, and
    // this field leads back to the module and its function.
    cmd->getkeys_proc = (keldoGetKeysProc *)(uintptr_t)cp;
    cmd->firstkey = firstkey;
    cmd->lastkey = lastkey;
    cmd->keystep = keystep;
    // Each table gets a copy of the name as its key, apart from cmd->name. This lets
    // moduleUnregisterCommands use cmd->name for both deletions and free it afterwards.
    dictAdd(server.commands, sdsdup(cmdname), cmd);
    dictAdd(server.orig_commands, sdsdup(cmdname), cmd);
    cmd->id = (int)ACLGetCommandID(cmdname);
    return KELDOMODULE_OK;
}

// Clients remember the last command they ran (CLIENT LIST names it) and
// the command their last name found: neither may point at a command about
// to be freed. A transaction that queued it can no longer run as queued:
// it fails, as when a queued command is refused.
static void forgetCommandInClients(struct keldoCommand *cmd) {
    auto forget = [cmd](client *c) {
        if (c->cmd == cmd) c->cmd = NULL;
        if (c->lastcmd == cmd) c->lastcmd = NULL;
        if (!(c->flags & CLIENT_MULTI)) return;
        for (int j = 0; j < c->mstate.count; j++) {
            if (c->mstate.commands[j].cmd != cmd) continue;
            // The queued entry keeps its place but loses its command, so the pointer cannot be
            // followed after the command is freed.
            c->mstate.commands[j].cmd = NULL;
            flagTransaction(c);
        }
    };
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li))) forget((client *)listNodeValue(ln));
    // Handled apart from the loop, as the scripting client is reached through its own pointer.
    if (server.lua_client) forget(server.lua_client);
}

void moduleUnregisterCommands(KeldoModule *module) {
    // Entries are deleted during the walk, which calls for the safe kind of iterator.
    dictIterator *di = dictGetSafeIterator(server.commands);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        struct keldoCommand *cmd = (struct keldoCommand *)dictGetVal(de);
        // Must come before commandProxy: for other commands getkeys_proc is not a proxy.
        if (cmd->proc != moduleCommandDispatch) continue;
        KeldoModuleCommandProxy *cp = commandProxy(cmd);
        if (cp->module != module) continue;
        sds cmdname = (sds)cmd->name;
        dictDelete(server.commands, cmdname);
        dictDelete(server.orig_commands, cmdname);
        // Every client's cached lookup is out of date from here.
        server.commands_version++;
        // Has to run before the frees below, since it finds the users of the command by comparing
        // their pointers with it.
        forgetCommandInClients(cmd);
        sdsfree(cmdname);
        zfree(cmd);
        zfree(cp);
    }
    dictReleaseIterator(di);
}

void moduleCommandDispatch(client *c) {
    // The context lives on the stack for the length of this call, so a module must not keep a
    // pointer to it.
    KeldoModuleCommandProxy *cp = commandProxy(c->cmd);
    KeldoModuleCtx ctx;
    moduleInitContext(&ctx);
    ctx.flags |= KELDOMODULE_CTX_MODULE_COMMAND_CALL;
    ctx.module = cp->module;
    ctx.client = c;
    cp->func(&ctx, c->argv, c->argc);
    moduleFreeContext(&ctx);

    // Arguments the module kept should not hold spare allocation.
    for (int i = 0; i < c->argc; i++) {
        // A count above 1 after the module's function has returned means that someone besides the
        // argument vector holds the string.
        if (c->argv[i]->refcount > 1) trimStringObjectIfNeeded(c->argv[i]);
    }
}

int moduleGetCommandKeysViaAPI(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    KeldoModuleCommandProxy *cp = commandProxy(cmd);
    KeldoModuleCtx ctx;
    moduleInitContext(&ctx);
    ctx.module = cp->module;
    // No client stands behind this run: the module's ordinary function is called just to report
    // key positions, and it must ask moduleApiIsKeysPositionRequest before doing any real work.
    ctx.client = NULL;
    ctx.flags |= KELDOMODULE_CTX_KEYS_POS_REQUEST;
    getKeysPrepareResult(result, MAX_KEYS_BUFFER);
    ctx.keys_result = result;
    cp->func(&ctx, argv, argc);
    moduleFreeContext(&ctx);
    return result->numkeys;
}

int moduleApiIsKeysPositionRequest(KeldoModuleCtx *ctx) {
    return (ctx->flags & KELDOMODULE_CTX_KEYS_POS_REQUEST) != 0;
}

void moduleApiKeyAtPos(KeldoModuleCtx *ctx, int pos) {
    if (!(ctx->flags & KELDOMODULE_CTX_KEYS_POS_REQUEST) || !ctx->keys_result) return;
    // Position 0 is the command name, so keys start at 1.
    if (pos <= 0) return;
    keysResult *res = ctx->keys_result;
    if (res->numkeys == res->size) {
        // Doubles up to 8192 entries and then grows by 8192 at a time: 8192 becomes 16384, and
        // 16384 becomes 24576.
        int newsize = res->size + (res->size > 8192 ? 8192 : res->size);
        getKeysPrepareResult(res, newsize);
    }
    // The array is read through res again here because growing it may have moved it.
    res->keys[res->numkeys++] = pos;
}
