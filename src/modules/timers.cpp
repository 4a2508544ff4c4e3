// Module timers (one-shot callbacks on the main thread, all served by one
// event-loop time event), module users and client authentication by
// modules.
//
// Invariants:
//  1. moduleTimers is keyed by the due time in unix microseconds, 8 bytes
//     big-endian, so its order is due order; keys are unique.
//  2. aeTimer is the id of the time event serving the timers while one is
//     scheduled, else -1.
//
// Main thread only (module threads hold the module global lock).

#include <climits>
#include <cstring>

#include "foundation/io/ae.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/rax.h"
#include "foundation/clocks/ustime.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/acl/acl.h"
#include "server/keyspace/db.h"
#include "server/net/networking.h"

typedef struct KeldoModuleTimer {
    KeldoModule *module;
    KeldoModuleTimerProc callback;
    void *data;
    int dbid;
} KeldoModuleTimer;

static rax *moduleTimers = NULL;
static long long aeTimer = -1;

static void timerKey(uint64_t due, unsigned char key[8]) {
    uint64_t be = htonu64(due);
    memcpy(key, &be, 8);
}

static int moduleTimerHandler(struct aeEventLoop *eventLoop, long long id, void *clientData) {
    (void)eventLoop;
    (void)id;
    (void)clientData;
    long long next_period = 0;
    // One "now" for the whole walk: a timer a callback creates is due later
    // and runs in a later call.
    long long now = ustime();
    for (;;) {
        raxIterator ri;
        raxStart(&ri, moduleTimers);
        raxSeek(&ri, "^", NULL, 0);
        if (!raxNext(&ri)) {
            raxStop(&ri);
            break;
        }
        uint64_t due;
        memcpy(&due, ri.key, sizeof(due));
        due = ntohu64(due);
        if ((long long)due > now) {
            next_period = ((long long)due - now) / 1000;
            raxStop(&ri);
            break;
        }
        KeldoModuleTimer *timer = (KeldoModuleTimer *)ri.data;
        unsigned char key[8];
        memcpy(key, ri.key, 8);
        raxStop(&ri);

        // Out of the tree before it runs: a callback that stops its own
        // timer finds nothing to free twice.
        raxRemove(moduleTimers, key, 8, NULL);
        KeldoModule *module = timer->module;
        KeldoModuleCtx ctx;
        moduleInitContext(&ctx);
        ctx.module = module;
        ctx.client = moduleReusedClient;
        keyspaceDb *saved_db = moduleReusedClient->db;
        selectDb(ctx.client, timer->dbid);
        // Its code runs: the module cannot be unloaded meanwhile.
        module->in_hook++;
        timer->callback(&ctx, timer->data);
        module->in_hook--;
        moduleFreeContext(&ctx);
        moduleReusedClient->db = saved_db;
        zfree(timer);
    }
    if (raxSize(moduleTimers) == 0) {
        aeTimer = -1;
        return AE_NOMORE;
    }
    // The event loop takes an int: a timer further away than that is looked
    // at again after the longest wait, never a wrapped-round one.
    if (next_period < 1) return 1;
    return next_period > INT_MAX ? INT_MAX : (int)next_period;
}

KeldoModuleTimerID moduleApiCreateTimer(KeldoModuleCtx *ctx, long long period, KeldoModuleTimerProc callback,
                                        void *data) {
    if (!moduleTimers) moduleTimers = raxNew();
    KeldoModuleTimer *timer = (KeldoModuleTimer *)zmalloc(sizeof(*timer));
    timer->module = ctx->module;
    timer->callback = callback;
    timer->data = data;
    timer->dbid = ctx->client ? ctx->client->db->id : 0;

    // A period too long for the clock is due at the far end of it, not
    // wrapped round into the past (which would fire it at once).
    const uint64_t far = UINT64_MAX / 4;
    uint64_t now = (uint64_t)ustime(), due;
    if (period > 0 && (uint64_t)period > (far - now) / 1000)
        due = far;
    else
        due = now + (uint64_t)period * 1000;
    unsigned char key[8];
    for (;;) {
        timerKey(due, key);
        if (raxFind(moduleTimers, key, 8) == raxNotFound) break;
        due++;
    }
    raxInsert(moduleTimers, key, 8, timer, NULL);

    if (aeTimer != -1) {
        raxIterator ri;
        raxStart(&ri, moduleTimers);
        raxSeek(&ri, "^", NULL, 0);
        raxNext(&ri);
        int first = memcmp(ri.key, key, 8) == 0;
        raxStop(&ri);
        if (first) {
            aeDeleteTimeEvent(server.el, aeTimer);
            aeTimer = -1;
        }
    }
    if (aeTimer == -1) aeTimer = aeCreateTimeEvent(server.el, period, moduleTimerHandler, NULL, NULL);

    uint64_t id;
    memcpy(&id, key, 8);
    return id;
}

// The timer of this module under id, or NULL.
static KeldoModuleTimer *findTimer(KeldoModuleCtx *ctx, KeldoModuleTimerID id) {
    if (!moduleTimers) return NULL;
    void *found = raxFind(moduleTimers, (unsigned char *)&id, sizeof(id));
    if (found == raxNotFound) return NULL;
    KeldoModuleTimer *timer = (KeldoModuleTimer *)found;
    return timer->module == ctx->module ? timer : NULL;
}

int moduleApiStopTimer(KeldoModuleCtx *ctx, KeldoModuleTimerID id, void **data) {
    KeldoModuleTimer *timer = findTimer(ctx, id);
    if (timer == NULL) return KELDOMODULE_ERR;
    if (data) *data = timer->data;
    raxRemove(moduleTimers, (unsigned char *)&id, sizeof(id), NULL);
    zfree(timer);
    return KELDOMODULE_OK;
}

int moduleApiGetTimerInfo(KeldoModuleCtx *ctx, KeldoModuleTimerID id, uint64_t *remaining, void **data) {
    KeldoModuleTimer *timer = findTimer(ctx, id);
    if (timer == NULL) return KELDOMODULE_ERR;
    if (remaining) {
        long long due = (long long)ntohu64(id);
        long long rem = due - ustime();
        *remaining = rem < 0 ? 0 : (uint64_t)(rem / 1000);
    }
    if (data) *data = timer->data;
    return KELDOMODULE_OK;
}

void moduleUnregisterTimers(KeldoModule *module) {
    if (!moduleTimers) return;
    raxIterator ri;
    raxStart(&ri, moduleTimers);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        KeldoModuleTimer *timer = (KeldoModuleTimer *)ri.data;
        if (timer->module != module) continue;
        raxRemove(moduleTimers, ri.key, ri.key_len, NULL);
        raxSeek(&ri, ">", ri.key, ri.key_len);
        zfree(timer);
    }
    raxStop(&ri);
}

// ---------------------------------------------------------------------------
// Module users and authentication.

struct KeldoModuleUser {
    struct user *user;
};

KeldoModuleUser *moduleApiCreateModuleUser(const char *name) {
    KeldoModuleUser *mu = (KeldoModuleUser *)zmalloc(sizeof(*mu));
    mu->user = ACLCreateUnlinkedUser();
    sdsfree(mu->user->name);
    mu->user->name = sdsnew(name);
    return mu;
}

int moduleApiFreeModuleUser(KeldoModuleUser *mu) {
    ACLFreeUserAndKillClients(mu->user);
    zfree(mu);
    return KELDOMODULE_OK;
}

int moduleApiSetModuleUserACL(KeldoModuleUser *mu, const char *acl) { return ACLSetUser(mu->user, acl, -1); }

void moduleNotifyUserChanged(client *c) {
    if (c->auth_callback == NULL) return;
    c->auth_callback(c->id, c->auth_callback_privdata);
    c->auth_callback = NULL;
    c->auth_callback_privdata = NULL;
    c->auth_module = NULL;
}

void revokeClientAuthentication(client *c) {
    moduleNotifyUserChanged(c);
    c->user = DefaultUser;
    c->authenticated = 0;
    if (c == server.current_client)
        c->flags |= CLIENT_CLOSE_AFTER_COMMAND;
    else
        freeClientAsync(c);
}

static int authenticateClientWithUser(KeldoModuleCtx *ctx, user *u, KeldoModuleUserChangedFunc callback,
                                      void *privdata, uint64_t *client_id) {
    if (u->flags & USER_FLAG_DISABLED) return KELDOMODULE_ERR;
    if (ctx->client == NULL || (ctx->client->flags & CLIENT_MODULE)) return KELDOMODULE_ERR;
    client *c = ctx->client;
    if (c->auth_callback) moduleNotifyUserChanged(c);
    c->user = u;
    c->authenticated = 1;
    if (callback) {
        c->auth_callback = callback;
        c->auth_callback_privdata = privdata;
        c->auth_module = ctx->module;
    }
    if (client_id) *client_id = c->id;
    return KELDOMODULE_OK;
}

int moduleApiAuthenticateClientWithUser(KeldoModuleCtx *ctx, KeldoModuleUser *mu,
                                        KeldoModuleUserChangedFunc callback, void *privdata,
                                        uint64_t *client_id) {
    return authenticateClientWithUser(ctx, mu->user, callback, privdata, client_id);
}

int moduleApiAuthenticateClientWithACLUser(KeldoModuleCtx *ctx, const char *name, size_t len,
                                           KeldoModuleUserChangedFunc callback, void *privdata,
                                           uint64_t *client_id) {
    user *u = ACLGetUserByName(name, len);
    if (u == NULL) return KELDOMODULE_ERR;
    return authenticateClientWithUser(ctx, u, callback, privdata, client_id);
}

int moduleApiDeauthenticateAndCloseClient(KeldoModuleCtx *ctx, uint64_t client_id) {
    (void)ctx;
    client *c = lookupClientByID(client_id);
    if (c == NULL) return KELDOMODULE_ERR;
    revokeClientAuthentication(c);
    return KELDOMODULE_OK;
}

// No TLS in this build: no client has a certificate.
KeldoModuleString *moduleApiGetClientCertificate(KeldoModuleCtx *ctx, uint64_t id) {
    (void)ctx;
    (void)lookupClientByID(id);
    return NULL;
}
