// What module code propagates (explicit and verbatim replication, the
// MULTI/EXEC around it), the argument-format language, and the information
// functions about clients, databases and the server state.

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "cluster/cluster.h"
#include "foundation/io/connection.h"
#include "foundation/clocks/ustime.h"
#include "modules/moduleint.h"
#include "server/acl/acl.h"
#include "server/commands/dispatch.h"
#include "server/commands/multi.h"
#include "server/keyspace/db.h"
#include "server/keyspace/evict.h"
#include "server/net/clientcmd.h"
#include "server/net/networking.h"
#include "server/net/pubsub.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/cron.h"

// Format flags.
#define KELDOMODULE_ARGV_REPLICATE (1 << 0)
// The two bits exclude a target, so a format without 'A' or 'R' leaves both targets on;
// moduleApiReplicate adds each target whose bit is clear.
#define KELDOMODULE_ARGV_NO_AOF (1 << 1)
#define KELDOMODULE_ARGV_NO_REPLICAS (1 << 2)

// Each element of the result holds one reference owned by the caller, who drops them all and then
// frees the vector, as moduleApiReplicate does. Every letter must match the type of its variadic
// argument, since va_arg reads without checking; the modifiers '!', 'A' and 'R' consume no
// argument and add no element. On NULL *argcp is not written, while *flags may already hold bits
// of the modifiers read before the bad letter.
robj **moduleCreateArgvFromUserFormat(const char *cmdname, const char *fmt, int *argcp, int *flags,
                                      va_list ap) {
    int argc = 0;
    // One slot per format letter plus one for the command name. "sl!" reserves 4 slots and fills
    // 3, because a modifier also counts as a letter.
    size_t argv_size = strlen(fmt) + 1;
    robj **argv = (robj **)zmalloc(sizeof(robj *) * argv_size);
    argv[argc++] = createStringObject(cmdname, strlen(cmdname));
    if (flags) *flags = 0;
    for (const char *p = fmt; *p; p++) {
        switch (*p) {
            case 'c': {
                char *cstr = va_arg(ap, char *);
                argv[argc++] = createStringObject(cstr, strlen(cstr));
                break;
            }
            case 's': {
                robj *obj = va_arg(ap, robj *);
                // An object with the static reference count belongs to somebody's stack frame and
                // cannot be retained, so its text is copied into a heap object. Its ptr is read as
                // an sds here.
                if (obj->refcount == OBJ_STATIC_REFCOUNT) {
                    obj = createStringObject((const char *)obj->ptr, sdslen((sds)obj->ptr));
                } else {
                    incrRefCount(obj);
                }
                argv[argc++] = obj;
                break;
            }
            case 'b': {
                // Two arguments are consumed, and the length must be passed as a size_t, because
                // that is the width va_arg reads. The buffer may contain zero bytes, unlike the
                // text of 'c'.
                char *buf = va_arg(ap, char *);
                size_t len = va_arg(ap, size_t);
                argv[argc++] = createStringObject(buf, len);
                break;
            }
            case 'l': {
                long long ll = va_arg(ap, long long);
                argv[argc++] = createObject(OBJ_STRING, sdsfromlonglong(ll));
                break;
            }
            case 'v': {
                robj **v = va_arg(ap, robj **);
                size_t vlen = va_arg(ap, size_t);
                // The letter 'v' already has one slot, so only vlen - 1 more are needed: "cv" with
                // 3 elements starts at 3 slots and grows to 5, for the name, the C string and the
                // elements. An empty vector adds no argument and leaves its slot unused.
                if (vlen) {
                    argv_size += vlen - 1;
                    argv = (robj **)zrealloc(argv, sizeof(robj *) * argv_size);
                }
                for (size_t i = 0; i < vlen; i++) {
                    incrRefCount(v[i]);
                    argv[argc++] = v[i];
                }
                break;
            }
            case '!':
                if (flags) *flags |= KELDOMODULE_ARGV_REPLICATE;
                break;
            case 'A':
                if (flags) *flags |= KELDOMODULE_ARGV_NO_AOF;
                break;
            case 'R':
                if (flags) *flags |= KELDOMODULE_ARGV_NO_REPLICAS;
                break;
            default:
                // Only the first argc slots are filled at this point. Dropping those undoes both
                // the objects created here and the references taken on the caller's objects.
                for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
                zfree(argv);
                return NULL;
        }
    }
    *argcp = argc;
    return argv;
}

// Opens the MULTI before the first command a context replicates;
// moduleHandlePropagationAfterCommand closes it. Nothing is opened inside a script or an EXEC, or
// when a transaction is already being propagated, so several moduleApiReplicate calls share one
// MULTI. The context must have a client, whose database id is used.
void moduleReplicateMultiIfNeeded(KeldoModuleCtx *ctx) {
    if (server.in_eval || server.in_exec || server.propagate_in_transaction) return;
    if (ctx->flags & KELDOMODULE_CTX_THREAD_SAFE) return;
    if (!(ctx->flags & KELDOMODULE_CTX_MODULE_COMMAND_CALL)) {
        // A callback, timer or event: what is queued belongs to the caller.
        serverAssert(ctx->saved_oparray.ops == NULL);
        // The pending queue moves into the context by plain struct copy and the global one starts
        // empty, so the flush at the end sends only what this context queued. The assertion above
        // keeps an earlier saved queue from being overwritten.
        ctx->saved_oparray = server.also_propagate;
        keldoOpArrayInit(&server.also_propagate);
    }
    execCommandPropagateMulti(ctx->client->db->id);
    // Without this flag moduleHandlePropagationAfterCommand returns at once, and no EXEC would
    // follow the MULTI.
    ctx->flags |= KELDOMODULE_CTX_MULTI_EMITTED;
}

// Ends what moduleReplicateMultiIfNeeded began, and does nothing for a context that emitted no
// MULTI. EXEC is queued behind the replicated commands, so the queue reads MULTI, commands, EXEC.
void moduleHandlePropagationAfterCommand(KeldoModuleCtx *ctx) {
    if (!(ctx->flags & KELDOMODULE_CTX_MULTI_EMITTED)) return;
    if (!server.propagate_in_transaction || server.in_eval || server.in_exec) return;
    robj *propargv[1] = {shared.exec};
    alsoPropagate(server.execCommand, ctx->client->db->id, propargv, 1, PROPAGATE_AOF | PROPAGATE_REPL);
    afterPropagateExec();
    ctx->flags &= ~KELDOMODULE_CTX_MULTI_EMITTED;
    if (ctx->flags & KELDOMODULE_CTX_MODULE_COMMAND_CALL) return; // call() propagates the queue

    // No command call surrounds a callback, so its queue is sent here, in the order it was filled.
    // An entry with target 0, as the format modifiers "AR" together produce, is skipped.
    for (int j = 0; j < server.also_propagate.numops; j++) {
        keldoOp *rop = &server.also_propagate.ops[j];
        if (rop->target) propagate(rop->cmd, rop->dbid, rop->argv, rop->argc, rop->target);
    }
    keldoOpArrayFree(&server.also_propagate);
    // The caller's queue comes back only after this context's own has been sent and freed.
    // Clearing the saved copy leaves a single owner of its ops array and lets the assertion in
    // moduleReplicateMultiIfNeeded hold the next time.
    server.also_propagate = ctx->saved_oparray;
    memset(&ctx->saved_oparray, 0, sizeof(ctx->saved_oparray));
}

// An unknown command or a bad format letter returns an error before anything is queued or counted
// as a change.
int moduleApiReplicate(KeldoModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    struct keldoCommand *cmd = lookupCommandByCString(cmdname);
    if (!cmd) return KELDOMODULE_ERR;

    int argc = 0, flags = 0;
    va_list ap;
    va_start(ap, fmt);
    robj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &flags, ap);
    va_end(ap);
    if (argv == NULL) return KELDOMODULE_ERR;

    // Both targets are on unless excluded: "sA" reaches only the replicas, "sR" only the AOF.
    int target = 0;
    if (!(flags & KELDOMODULE_ARGV_NO_AOF)) target |= PROPAGATE_AOF;
    if (!(flags & KELDOMODULE_ARGV_NO_REPLICAS)) target |= PROPAGATE_REPL;

    // A thread-safe context propagates at once, without the queue or a MULTI of its own. Other
    // contexts must open the MULTI before queueing, or the command would stand ahead of it.
    if (ctx->flags & KELDOMODULE_CTX_THREAD_SAFE) {
        propagate(cmd, ctx->client->db->id, argv, argc, target);
    } else {
        moduleReplicateMultiIfNeeded(ctx);
        alsoPropagate(cmd, ctx->client->db->id, argv, argc, target);
    }
    // The references taken while parsing the format are dropped on both paths.
    for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
    zfree(argv);
    server.dirty++;
    return KELDOMODULE_OK;
}

// Queues the client's current command with its present argument vector, for the AOF and the
// replicas. Unlike moduleApiReplicate it opens no MULTI itself.
int moduleApiReplicateVerbatim(KeldoModuleCtx *ctx) {
    alsoPropagate(ctx->client->cmd, ctx->client->db->id, ctx->client->argv, ctx->client->argc,
                  PROPAGATE_AOF | PROPAGATE_REPL);
    server.dirty++;
    return KELDOMODULE_OK;
}

// ---------------------------------------------------------------------------
// Clients and databases.

unsigned long long moduleApiGetClientId(KeldoModuleCtx *ctx) { return ctx->client ? ctx->client->id : 0; }

// The two failures are told apart by errno: ENOENT when no client has the id, ENOTSUP when the
// client has no user. The name is duplicated, so the string stays valid whatever happens to the
// user.
KeldoModuleString *moduleApiGetClientUserNameById(KeldoModuleCtx *ctx, uint64_t id) {
    client *c = lookupClientByID(id);
    if (c == NULL) {
        errno = ENOENT;
        return NULL;
    }
    if (c->user == NULL) {
        errno = ENOTSUP;
        return NULL;
    }
    sds name = sdsdup(c->user->name);
    robj *str = createObject(OBJ_STRING, name);
    moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_STRING, str);
    return str;
}

// Returns 1 and leaves ci untouched for any version but 1.
int modulePopulateClientInfoStructure(void *ci, client *c, int structver) {
    if (structver != 1) return 1;
    KeldoModuleClientInfo *ci1 = (KeldoModuleClientInfo *)ci;
    // The clearing also wipes the version the caller may have stored in the first field, so it is
    // written again.
    memset(ci1, 0, sizeof(*ci1));
    ci1->version = (uint64_t)structver;
    if (c->flags & CLIENT_PUBSUB) ci1->flags |= KELDOMODULE_CLIENTINFO_FLAG_PUBSUB;
    if (c->flags & CLIENT_UNIX_SOCKET) ci1->flags |= KELDOMODULE_CLIENTINFO_FLAG_UNIXSOCKET;
    if (c->flags & CLIENT_TRACKING) ci1->flags |= KELDOMODULE_CLIENTINFO_FLAG_TRACKING;
    if (c->flags & CLIENT_BLOCKED) ci1->flags |= KELDOMODULE_CLIENTINFO_FLAG_BLOCKED;
    if (c->flags & CLIENT_MULTI) ci1->flags |= KELDOMODULE_CLIENTINFO_FLAG_MULTI;
    int port = 0;
    // A client without a connection keeps the empty address from the memset and port 0.
    if (c->conn) connPeerToString(c->conn, ci1->addr, sizeof(ci1->addr), &port);
    ci1->port = (uint16_t)port;
    ci1->db = (uint16_t)c->db->id;
    ci1->id = c->id;
    return 0;
}

// The host and the replication ids are pointers into server state, not copies, so the reader must
// not free them. As with the client structure, a version other than 1 returns 1 and writes
// nothing.
int modulePopulateReplicationInfoStructure(void *ri, int structver) {
    if (structver != 1) return 1;
    KeldoModuleReplicationInfo *ri1 = (KeldoModuleReplicationInfo *)ri;
    memset(ri1, 0, sizeof(*ri1));
    ri1->version = (uint64_t)structver;
    ri1->master = server.masterhost == NULL;
    // A master has no master host; the empty string spares the reader a NULL check.
    ri1->masterhost = server.masterhost ? server.masterhost : (char *)"";
    ri1->masterport = server.masterport;
    ri1->replid1 = server.replid;
    ri1->replid2 = server.replid2;
    ri1->repl1_offset = (uint64_t)server.master_repl_offset;
    ri1->repl2_offset = (uint64_t)server.second_replid_offset;
    return 0;
}

int moduleApiGetClientInfoById(void *ci, uint64_t id) {
    client *c = lookupClientByID(id);
    if (c == NULL) return KELDOMODULE_ERR;
    // With a NULL structure the call is a plain test of whether the client exists.
    if (ci == NULL) return KELDOMODULE_OK;
    // The caller states the layout it was built for in the first 64 bits of the structure, so that
    // field must be set before the call.
    uint64_t structver = ((uint64_t *)ci)[0];
    // Checked before the cast to int, which could otherwise turn 4294967297 (2^32 + 1) into the
    // valid version 1.
    if (structver > INT32_MAX) return KELDOMODULE_ERR;
    return modulePopulateClientInfoStructure(ci, c, (int)structver) == 0 ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

int moduleApiPublishMessage(KeldoModuleCtx *ctx, KeldoModuleString *channel, KeldoModuleString *message) {
    (void)ctx;
    // The returned count is that of the local publish; the cluster broadcast after it does not add
    // to it.
    int receivers = pubsubPublishMessage(channel, message);
    if (server.cluster_enabled) clusterPropagatePublish(channel, message);
    return receivers;
}

int moduleApiGetSelectedDb(KeldoModuleCtx *ctx) { return ctx->client->db->id; }

// The change lasts on the context's client, and later replication through this context uses the
// new database id.
int moduleApiSelectDb(KeldoModuleCtx *ctx, int newid) {
    return selectDb(ctx->client, newid) == C_OK ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

int moduleApiAvoidReplicaTraffic(void) { return checkClientPauseTimeoutAndReturnIfPaused(); }

long long moduleApiMilliseconds(void) { return mstime(); }

int moduleApiSignalModifiedKey(KeldoModuleCtx *ctx, KeldoModuleString *keyname) {
    signalModifiedKey(ctx->client, ctx->client->db, keyname);
    return KELDOMODULE_OK;
}

// Accepts a NULL context, in which case the bits that depend on a client are left out and the
// server-wide ones are still computed.
int moduleApiGetContextFlags(KeldoModuleCtx *ctx) {
    int flags = 0;
    if (server.in_eval) flags |= KELDOMODULE_CTX_FLAGS_LUA;
    if (server.in_exec) flags |= KELDOMODULE_CTX_FLAGS_MULTI;

    if (ctx) {
        if (ctx->client) {
            if (ctx->client->flags & CLIENT_DENY_BLOCKING) flags |= KELDOMODULE_CTX_FLAGS_DENY_BLOCKING;
            if (ctx->client->flags & CLIENT_MASTER) flags |= KELDOMODULE_CTX_FLAGS_REPLICATED;
        }
        // When the context serves a blocked client, the dirty bits of the transaction are read
        // from that client in place of the context's own.
        client *txn = ctx->client;
        if (ctx->blocked_client && ctx->blocked_client->client) txn = ctx->blocked_client->client;
        if (txn && (txn->flags & (CLIENT_DIRTY_CAS | CLIENT_DIRTY_EXEC)))
            flags |= KELDOMODULE_CTX_FLAGS_MULTI_DIRTY;
    }

    if (server.cluster_enabled) flags |= KELDOMODULE_CTX_FLAGS_CLUSTER;
    if (server.loading) flags |= KELDOMODULE_CTX_FLAGS_LOADING;
    if (server.aof_state != AOF_OFF) flags |= KELDOMODULE_CTX_FLAGS_AOF;
    if (server.saveparamslen > 0) flags |= KELDOMODULE_CTX_FLAGS_KSF;

    if (server.masterhost == NULL) {
        flags |= KELDOMODULE_CTX_FLAGS_MASTER;
    } else {
        flags |= KELDOMODULE_CTX_FLAGS_SLAVE;
        if (server.repl_slave_ro) flags |= KELDOMODULE_CTX_FLAGS_READONLY;
        // Two consecutive states count as connecting, the second written as an offset from the
        // first, so the order of the REPL_STATE_ values matters here.
        if (server.repl_state == REPL_STATE_CONNECT || server.repl_state == REPL_STATE_CONNECT + 1)
            flags |= KELDOMODULE_CTX_FLAGS_REPLICA_IS_CONNECTING;
        if (server.repl_state == REPL_STATE_TRANSFER) flags |= KELDOMODULE_CTX_FLAGS_REPLICA_IS_TRANSFERRING;
        // Every replica state but connected is stale, so a replica in the middle of a transfer
        // reports both the transferring and the stale bit.
        if (server.repl_state == REPL_STATE_CONNECTED)
            flags |= KELDOMODULE_CTX_FLAGS_REPLICA_IS_ONLINE;
        else
            flags |= KELDOMODULE_CTX_FLAGS_REPLICA_IS_STALE;
    }

    // A replica told to ignore maxmemory reports neither a limit nor eviction, even with maxmemory
    // set.
    if (server.maxmemory > 0 && (!server.masterhost || !server.repl_slave_ignore_maxmemory)) {
        flags |= KELDOMODULE_CTX_FLAGS_MAXMEMORY;
        if (server.maxmemory_policy != MAXMEMORY_NO_EVICTION) flags |= KELDOMODULE_CTX_FLAGS_EVICT;
    }
    float level;
    // Only the return value and the usage level are wanted. The warning needs a level strictly
    // above 0.75: 0.8 sets it, exactly 0.75 does not.
    int retval = getMaxmemoryState(NULL, NULL, NULL, &level);
    if (retval == C_ERR) flags |= KELDOMODULE_CTX_FLAGS_OOM;
    if (level > 0.75) flags |= KELDOMODULE_CTX_FLAGS_OOM_WARNING;

    if (hasActiveChildProcess()) flags |= KELDOMODULE_CTX_FLAGS_ACTIVE_CHILD;
    if (server.in_fork_child) flags |= KELDOMODULE_CTX_FLAGS_IS_CHILD;
    return flags;
}
