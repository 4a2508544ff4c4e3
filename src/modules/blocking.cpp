// Module commands that answer later: blocking a client (plainly or on
// keys), handing the handle back to the main thread from any thread, the
// main thread's finish of each handle, time-outs and disconnections; the
// thread-safe contexts of module threads and the module global lock.
//
// Invariants:
//  1. A handle is in moduleUnblockedClients at most once, and only with
//     `unblocked` set; both are written under moduleUnblockedClientsMutex.
//  2. Only the main thread reads or writes a handle's `client`, frees a
//     handle, or touches the blocked client itself. Other threads learn the
//     client's id from `client_id` (atomic) and its database from `dbid`
//     (set before the module sees the handle).
//  3. gilHeld is 1 on a thread exactly while it holds moduleGIL.
//  4. moduleClientsToFree (under moduleUnblockedClientsMutex) holds fake
//     clients of thread-safe contexts freed by threads without the lock.

#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "foundation/clocks/monotonic.h"
#include "foundation/clocks/ustime.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/keyspace/db.h"
#include "server/net/blocked.h"
#include "server/net/clientcmd.h"
#include "server/net/networking.h"
#include "server/net/reply.h"

static std::mutex moduleUnblockedClientsMutex;
static list *moduleUnblockedClients = NULL;
static pthread_mutex_t moduleGIL = PTHREAD_MUTEX_INITIALIZER;
static thread_local int gilHeld = 0;
static pthread_t moduleMainThread;
static int moduleMainThreadKnown = 0;

// ---------------------------------------------------------------------------
// The module global lock.

void moduleAcquireGIL(void) {
    pthread_mutex_lock(&moduleGIL);
    gilHeld = 1;
    if (!moduleMainThreadKnown) {
        moduleMainThread = pthread_self();
        moduleMainThreadKnown = 1;
    }
}

int moduleTryAcquireGIL(void) {
    int rc = pthread_mutex_trylock(&moduleGIL);
    if (rc == 0) gilHeld = 1;
    return rc;
}

void moduleReleaseGIL(void) {
    gilHeld = 0;
    pthread_mutex_unlock(&moduleGIL);
}

static void settleContextClient(KeldoModuleCtx *ctx);

void moduleApiThreadSafeContextLock(KeldoModuleCtx *ctx) {
    moduleAcquireGIL();
    settleContextClient(ctx);
}

int moduleApiThreadSafeContextTryLock(KeldoModuleCtx *ctx) {
    int rc = moduleTryAcquireGIL();
    if (rc != 0) {
        errno = rc;
        return KELDOMODULE_ERR;
    }
    settleContextClient(ctx);
    return KELDOMODULE_OK;
}

void moduleApiThreadSafeContextUnlock(KeldoModuleCtx *ctx) {
    (void)ctx;
    moduleReleaseGIL();
}

// The fake client of a thread-safe context is created on any thread. A
// thread that does not hold the lock creates it unsettled (reading only the
// atomic client-id counter and what start-up fixed) and fills the rest when
// it takes the lock through the context. Freeing it updates server state
// (statistics, lists): a thread that does not hold the lock hands it to the
// main thread, which frees it before it sleeps.
static list *moduleClientsToFree = NULL;

static int mayTouchServer(void) {
    return gilHeld || (moduleMainThreadKnown && pthread_equal(pthread_self(), moduleMainThread));
}

static client *createContextClient(KeldoModuleCtx *ctx) {
    if (mayTouchServer()) return createClient(NULL);
    ctx->flags |= KELDOMODULE_CTX_CLIENT_UNSETTLED;
    return createUnsettledClient();
}

// Under the lock.
static void settleContextClient(KeldoModuleCtx *ctx) {
    if (ctx == NULL || !(ctx->flags & KELDOMODULE_CTX_CLIENT_UNSETTLED)) return;
    settleClient(ctx->client);
    ctx->flags &= ~KELDOMODULE_CTX_CLIENT_UNSETTLED;
}

void moduleFreeContextClient(client *c) {
    if (mayTouchServer()) {
        freeClient(c);
        return;
    }
    std::lock_guard<std::mutex> guard(moduleUnblockedClientsMutex);
    if (!moduleClientsToFree) moduleClientsToFree = listCreate();
    listAddNodeTail(moduleClientsToFree, c);
    if (write(server.module_blocked_pipe[1], "A", 1) != 1) {
        // The pipe is full: the main thread will wake up anyway.
    }
}

// ---------------------------------------------------------------------------
// Blocking.

static KeldoModuleBlockedClient *handleOf(client *c) {
    return (KeldoModuleBlockedClient *)c->bpop.module_blocked_handle;
}

static client *createReplyClient(void) {
    client *c = createClient(NULL);
    c->flags |= CLIENT_MODULE;
    c->user = NULL;
    return c;
}

static KeldoModuleBlockedClient *moduleBlockClient(KeldoModuleCtx *ctx, KeldoModuleCmdFunc reply_callback,
                                                   KeldoModuleCmdFunc timeout_callback,
                                                   KeldoModuleFreePrivDataFunc free_privdata,
                                                   long long timeout_ms, robj **keys, int numkeys,
                                                   void *privdata) {
    client *c = ctx->client;
    int islua = server.in_eval;
    int ismulti = server.in_exec;
    // Nobody would ever read the reply of a client that may not block: a
    // script's, a transaction's, the fake client of KeldoModule_Call or the
    // append-only-file loader. The handle then works without a client, as
    // for scripts. Our master may wait on a module.
    int noclient = islua || ismulti || ((c->flags & CLIENT_DENY_BLOCKING) && !(c->flags & CLIENT_MASTER));

    KeldoModuleBlockedClient *bc = (KeldoModuleBlockedClient *)zcalloc(sizeof(*bc));
    c->bpop.module_blocked_handle = bc;
    ctx->module->blocked_clients++;

    // A time-out too far away to be represented is one that never comes.
    long long timeout = 0;
    if (timeout_ms && __builtin_add_overflow(mstime(), timeout_ms, &timeout)) timeout = LLONG_MAX;
    bc->client = noclient ? NULL : c;
    bc->module = ctx->module;
    bc->reply_callback = reply_callback;
    bc->timeout_callback = timeout_callback;
    bc->disconnect_callback = NULL;
    bc->free_privdata = free_privdata;
    bc->privdata = privdata;
    bc->reply_client = createReplyClient();
    bc->client_id = noclient ? 0 : c->id;
    bc->dbid = c->db->id;
    bc->blocked_on_keys = keys != NULL;
    bc->unblocked = 0;
    bc->background_timer = 0;
    bc->background_duration = 0;
    c->bpop.timeout = timeout;

    if (noclient) {
        c->bpop.module_blocked_handle = NULL;
        addReplyError(c, islua     ? "Blocking module command called from Lua script"
                         : ismulti ? "Blocking module command called from transaction"
                                   : "Blocking module command called from a client that may not block");
    } else if (keys) {
        blockForKeys(c, BLOCKED_MODULE, keys, numkeys, timeout, NULL, NULL, NULL);
    } else {
        blockClient(c, BLOCKED_MODULE);
    }
    return bc;
}

KeldoModuleBlockedClient *moduleApiBlockClient(KeldoModuleCtx *ctx, KeldoModuleCmdFunc reply_callback,
                                               KeldoModuleCmdFunc timeout_callback,
                                               KeldoModuleFreePrivDataFunc free_privdata,
                                               long long timeout_ms) {
    return moduleBlockClient(ctx, reply_callback, timeout_callback, free_privdata, timeout_ms, NULL, 0, NULL);
}

KeldoModuleBlockedClient *moduleApiBlockClientOnKeys(KeldoModuleCtx *ctx, KeldoModuleCmdFunc reply_callback,
                                                     KeldoModuleCmdFunc timeout_callback,
                                                     KeldoModuleFreePrivDataFunc free_privdata,
                                                     long long timeout_ms, KeldoModuleString **keys,
                                                     int numkeys, void *privdata) {
    return moduleBlockClient(ctx, reply_callback, timeout_callback, free_privdata, timeout_ms, keys, numkeys,
                             privdata);
}

void moduleApiSignalKeyAsReady(KeldoModuleCtx *ctx, KeldoModuleString *key) {
    signalKeyAsReady(ctx->client->db, key, OBJ_MODULE);
}

// Queues the handle for the main thread; any thread.
static void moduleUnblockClientByHandle(KeldoModuleBlockedClient *bc, void *privdata) {
    std::lock_guard<std::mutex> guard(moduleUnblockedClientsMutex);
    if (!bc->blocked_on_keys) bc->privdata = privdata;
    bc->unblocked = 1;
    if (!moduleUnblockedClients) moduleUnblockedClients = listCreate();
    listAddNodeTail(moduleUnblockedClients, bc);
    if (write(server.module_blocked_pipe[1], "A", 1) != 1) {
        // The pipe is full: the main thread will wake up anyway.
    }
}

void moduleUnblockClient(client *c) {
    KeldoModuleBlockedClient *bc = handleOf(c);
    if (bc == NULL || bc->unblocked) return;
    moduleUnblockClientByHandle(bc, NULL);
}

int moduleApiUnblockClient(KeldoModuleBlockedClient *bc, void *privdata) {
    if (bc->blocked_on_keys) {
        if (!bc->timeout_callback) return KELDOMODULE_ERR;
        if (bc->unblocked) return KELDOMODULE_OK;
        if (bc->client) moduleBlockedClientTimedOut(bc->client);
    }
    moduleUnblockClientByHandle(bc, privdata);
    return KELDOMODULE_OK;
}

int moduleApiAbortBlock(KeldoModuleBlockedClient *bc) {
    bc->reply_callback = NULL;
    bc->disconnect_callback = NULL;
    return moduleApiUnblockClient(bc, NULL);
}

void moduleApiSetDisconnectCallback(KeldoModuleBlockedClient *bc, KeldoModuleDisconnectFunc callback) {
    bc->disconnect_callback = callback;
}

// A context for a callback about a blocked client: the module, the client
// (NULL once disconnected), its private data and, for the reply and
// time-out callbacks, the handle.
static void initBlockedCallbackContext(KeldoModuleCtx *ctx, KeldoModuleBlockedClient *bc, client *c,
                                       int flags, bool with_handle) {
    moduleInitContext(ctx);
    ctx->flags |= flags;
    ctx->module = bc->module;
    ctx->client = c;
    if (with_handle) ctx->blocked_client = bc;
    ctx->blocked_privdata = bc->privdata;
}

int moduleTryServeClientBlockedOnKey(client *c, robj *key) {
    KeldoModuleBlockedClient *bc = handleOf(c);
    if (bc == NULL || bc->unblocked) return 0;
    KeldoModuleCtx ctx;
    initBlockedCallbackContext(&ctx, bc, c, KELDOMODULE_CTX_BLOCKED_REPLY, true);
    ctx.blocked_ready_key = key;
    int served = bc->reply_callback && bc->reply_callback(&ctx, c->argv, c->argc) == KELDOMODULE_OK;
    moduleFreeContext(&ctx);
    return served;
}

void moduleBlockedClientTimedOut(client *c) {
    KeldoModuleBlockedClient *bc = handleOf(c);
    if (bc == NULL || bc->unblocked) return;
    KeldoModuleCtx ctx;
    initBlockedCallbackContext(&ctx, bc, c, KELDOMODULE_CTX_BLOCKED_TIMEOUT, true);
    if (bc->timeout_callback) bc->timeout_callback(&ctx, c->argv, c->argc);
    moduleFreeContext(&ctx);
    if (!bc->blocked_on_keys) updateStatsOnUnblock(c, (long)bc->background_duration, 0);
    bc->disconnect_callback = NULL;
}

int moduleBlockedClientMayTimeout(client *c) {
    if (c->btype != BLOCKED_MODULE) return 1;
    KeldoModuleBlockedClient *bc = handleOf(c);
    // A handle the module unblocked already (its reply waiting for the main
    // thread, or for the end of a pause) is not waiting any more.
    return bc && bc->timeout_callback != NULL && !bc->unblocked;
}

int moduleClientIsBlockedOnKeys(client *c) {
    KeldoModuleBlockedClient *bc = handleOf(c);
    return bc && bc->blocked_on_keys;
}

void unblockClientFromModule(client *c) {
    KeldoModuleBlockedClient *bc = handleOf(c);
    if (bc == NULL) return;
    if (bc->disconnect_callback) {
        KeldoModuleCtx ctx;
        initBlockedCallbackContext(&ctx, bc, c, 0, false);
        bc->disconnect_callback(&ctx, bc);
        moduleFreeContext(&ctx);
    }
    if (bc->blocked_on_keys && !bc->unblocked) moduleUnblockClientByHandle(bc, NULL);
    bc->client = NULL;
    __atomic_store_n(&bc->client_id, 0, __ATOMIC_RELAXED);
    c->bpop.module_blocked_handle = NULL;
}

void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask) {
    // The byte only wakes the loop; before-sleep drains it while modules are
    // loaded. With none loaded (a thread of an unloaded module freed its
    // context) it is drained here, or the loop would wake for it forever.
    (void)el;
    (void)fd;
    (void)privdata;
    (void)mask;
    if (moduleCount() == 0) moduleHandleBlockedClients();
}

void moduleHandleBlockedClients(void) {
    std::unique_lock<std::mutex> guard(moduleUnblockedClientsMutex);
    list *held = NULL; // handles a pause holds, in their order
    char buf[1];
    while (read(server.module_blocked_pipe[0], buf, 1) == 1) {}
    if (moduleClientsToFree && listLength(moduleClientsToFree)) {
        list *tofree = moduleClientsToFree;
        moduleClientsToFree = NULL;
        guard.unlock();
        while (listLength(tofree)) {
            listNode *ln = listFirst(tofree);
            freeClient((client *)ln->value);
            listDelNode(tofree, ln);
        }
        listRelease(tofree);
        guard.lock();
    }
    while (moduleUnblockedClients && listLength(moduleUnblockedClients)) {
        listNode *ln = listFirst(moduleUnblockedClients);
        KeldoModuleBlockedClient *bc = (KeldoModuleBlockedClient *)ln->value;
        client *c = bc->client;
        listDelNode(moduleUnblockedClients, ln);
        // While clients are paused, the reply of a command the pause would
        // hold waits for its end as well: its reply callback writes and
        // propagates. Answered already, its deadline no longer applies.
        if (c && !bc->blocked_on_keys && pauseHoldsCommand(c->cmd ? c->cmd->flags : 0)) {
            removeClientFromTimeoutTable(c);
            if (!held) held = listCreate();
            listAddNodeTail(held, bc);
            continue;
        }
        guard.unlock();

        if (c && !bc->blocked_on_keys) {
            if (bc->reply_callback) {
                KeldoModuleCtx ctx;
                initBlockedCallbackContext(&ctx, bc, c, KELDOMODULE_CTX_BLOCKED_REPLY, true);
                monotime start = getMonotonicUs();
                bc->reply_callback(&ctx, c->argv, c->argc);
                moduleFreeContext(&ctx);
                updateStatsOnUnblock(c, (long)bc->background_duration, (long)(getMonotonicUs() - start));
            } else {
                updateStatsOnUnblock(c, (long)bc->background_duration, 0);
            }
        }

        if (bc->privdata && bc->free_privdata) {
            KeldoModuleCtx ctx;
            initBlockedCallbackContext(&ctx, bc, c, c == NULL ? KELDOMODULE_CTX_BLOCKED_DISCONNECTED : 0,
                                       false);
            bc->free_privdata(&ctx, bc->privdata);
            moduleFreeContext(&ctx);
        }

        if (c) {
            addReplyFromClient(c, bc->reply_client);
            freeClient(bc->reply_client);
            bc->disconnect_callback = NULL;
            unblockClient(c);
            if (clientHasPendingReplies(c) && !(c->flags & CLIENT_PENDING_WRITE)) {
                c->flags |= CLIENT_PENDING_WRITE;
                c->pending_write_node.value = c;
                listLinkNodeHead(server.clients_pending_write, &c->pending_write_node);
            }
        } else {
            freeClient(bc->reply_client);
        }

        bc->module->blocked_clients--;
        zfree(bc);
        guard.lock();
    }
    if (held) {
        // First in line at the next call after the pause (one before every
        // sleep).
        listJoin(held, moduleUnblockedClients);
        listRelease(moduleUnblockedClients);
        moduleUnblockedClients = held;
    }
}

// ---------------------------------------------------------------------------
// Inside callbacks.

int moduleApiIsBlockedReplyRequest(KeldoModuleCtx *ctx) {
    return (ctx->flags & KELDOMODULE_CTX_BLOCKED_REPLY) != 0;
}

int moduleApiIsBlockedTimeoutRequest(KeldoModuleCtx *ctx) {
    return (ctx->flags & KELDOMODULE_CTX_BLOCKED_TIMEOUT) != 0;
}

int moduleApiBlockedClientDisconnected(KeldoModuleCtx *ctx) {
    return (ctx->flags & KELDOMODULE_CTX_BLOCKED_DISCONNECTED) != 0;
}

void *moduleApiGetBlockedClientPrivateData(KeldoModuleCtx *ctx) { return ctx->blocked_privdata; }

KeldoModuleString *moduleApiGetBlockedClientReadyKey(KeldoModuleCtx *ctx) { return ctx->blocked_ready_key; }

KeldoModuleBlockedClient *moduleApiGetBlockedClientHandle(KeldoModuleCtx *ctx) { return ctx->blocked_client; }

// ---------------------------------------------------------------------------
// Thread-safe contexts.

KeldoModuleCtx *moduleApiGetThreadSafeContext(KeldoModuleBlockedClient *bc) {
    KeldoModuleCtx *ctx = (KeldoModuleCtx *)zmalloc(sizeof(*ctx));
    moduleInitContext(ctx);
    if (bc) {
        ctx->blocked_client = bc;
        ctx->module = bc->module;
    }
    ctx->flags |= KELDOMODULE_CTX_THREAD_SAFE;
    ctx->client = createContextClient(ctx);
    if (bc) {
        // Any thread, without the lock: nothing here follows bc->client,
        // which the main thread clears and frees when the client goes.
        ctx->client->db = &server.db[bc->dbid];
        uint64_t id = __atomic_load_n(&bc->client_id, __ATOMIC_RELAXED);
        if (id) ctx->client->id = id;
    }
    return ctx;
}

KeldoModuleCtx *moduleApiGetDetachedThreadSafeContext(KeldoModuleCtx *ctx) {
    KeldoModuleCtx *new_ctx = (KeldoModuleCtx *)zmalloc(sizeof(*new_ctx));
    moduleInitContext(new_ctx);
    new_ctx->module = ctx->module;
    new_ctx->flags |= KELDOMODULE_CTX_THREAD_SAFE;
    new_ctx->client = createContextClient(new_ctx);
    return new_ctx;
}

void moduleApiFreeThreadSafeContext(KeldoModuleCtx *ctx) {
    moduleFreeContext(ctx);
    zfree(ctx);
}
