// Calling server commands from module code (KeldoModule_Call) and the call
// reply: a tree over the KWP2 text of the reply, parsed on first access.
//
// Invariants:
//  1. A top node owns its text (an sds) and its error list; an element
//     (KELDOMODULE_REPLYFLAG_NESTED) points into its top node's text and is
//     freed only with it.
//  2. `moduleCallClient` has no argument vector between calls: a call made
//     while it runs a command gets a client of its own.

#include <cerrno>
#include <climits>
#include <cstring>

#include "cluster/cluster.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/commands/dispatch.h"
#include "server/commands/multi.h"
#include "server/keyspace/db.h"
#include "server/net/networking.h"
#include "server/net/pubsub.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/object.h"

// Format flags (as in propagation.cpp).
#define CALL_FLAG_REPLICATE (1 << 0)
// Has an effect only together with CALL_FLAG_REPLICATE: moduleApiCall tests it inside that branch,
// and without that flag nothing is propagated to begin with.
#define CALL_FLAG_NO_AOF (1 << 1)
#define CALL_FLAG_NO_REPLICAS (1 << 2)

// Created by the first moduleApiCall and then reused. A non-NULL argv is the sign that it is busy,
// so cleanup has to set argv back to NULL or later calls would each pay for a client of their own.
static client *moduleCallClient = NULL;

// ---------------------------------------------------------------------------
// Replies.

KeldoModuleCallReply *moduleCreateCallReplyFromProto(KeldoModuleCtx *ctx, sds proto, list *deferred_errors) {
    // Takes over proto and deferred_errors, which moduleFreeCallReplyRec releases with the node.
    // Just the first bytes are looked at here; the rest waits for moduleParseCallReply.
    KeldoModuleCallReply *reply = (KeldoModuleCallReply *)zcalloc(sizeof(*reply));
    reply->ctx = ctx;
    reply->proto = proto;
    // Covers the whole text until a parse function puts the measured length in its place.
    reply->protolen = sdslen(proto);
    reply->flags = KELDOMODULE_REPLYFLAG_TOPARSE;
    reply->deferred_error_list = deferred_errors;
    switch (proto[0]) {
        case '$':
        case '+': reply->type = KELDOMODULE_REPLY_STRING; break;
        case '-': reply->type = KELDOMODULE_REPLY_ERROR; break;
        case ':': reply->type = KELDOMODULE_REPLY_INTEGER; break;
        case '*': reply->type = KELDOMODULE_REPLY_ARRAY; break;
        default: reply->type = KELDOMODULE_REPLY_UNKNOWN; break;
    }
    // Both null forms, `$-1` and `*-1`, have a minus sign as second byte. This overrides the
    // string or array type chosen by the switch.
    if ((proto[0] == '*' || proto[0] == '$') && proto[1] == '-') reply->type = KELDOMODULE_REPLY_NULL;
    return reply;
}

// The number after the type byte, up to the CR; p then points at the CR.
static long long headerNumber(const char *proto, const char **p) {
    *p = strchr(proto + 1, '\r');
    // For ":42\r\n" the CR is at offset 3, so 3 - 0 - 1 = 2 digits are read. The text must hold a
    // CR, since the result of strchr is used unchecked.
    long long ll = 0;
    string2ll(proto + 1, (size_t)(*p - proto - 1), &ll);
    return ll;
}

static void parseInteger(KeldoModuleCallReply *reply) {
    const char *p;
    reply->val.ll = headerNumber(reply->proto, &p);
    // The two extra bytes are the CR and LF: ":42\r\n" has p at offset 3 and a length of 5. An
    // enclosing array relies on this to find its next element.
    reply->protolen = (size_t)(p - reply->proto) + 2;
    reply->type = KELDOMODULE_REPLY_INTEGER;
}

static void parseBulk(KeldoModuleCallReply *reply) {
    const char *p;
    long long bulklen = headerNumber(reply->proto, &p);
    if (bulklen == -1) {
        reply->protolen = (size_t)(p - reply->proto) + 2;
        reply->type = KELDOMODULE_REPLY_NULL;
        return;
    }
    // The body is taken by its stated length, not searched for a CR, so it may hold any bytes. In
    // "$5\r\nhello\r\n" p is at offset 2, the string starts at 4 and protolen is 2 + 2 + 5 + 2 =
    // 11.
    reply->val.str = p + 2;
    reply->len = (size_t)bulklen;
    reply->protolen = (size_t)(p - reply->proto) + 2 + (size_t)bulklen + 2;
    reply->type = KELDOMODULE_REPLY_STRING;
}

static void parseSimple(KeldoModuleCallReply *reply) {
    const char *p = strchr(reply->proto + 1, '\r');
    // The type byte is left out of the string but counted in protolen: "-ERR no\r\n" has its CR at
    // offset 7, giving a string of 6 bytes and a protolen of 9.
    reply->val.str = reply->proto + 1;
    reply->len = (size_t)(p - reply->proto - 1);
    reply->protolen = (size_t)(p - reply->proto) + 2;
    reply->type = reply->proto[0] == '-' ? KELDOMODULE_REPLY_ERROR : KELDOMODULE_REPLY_STRING;
}

// Parses every element at once, nested arrays included, because the start of an element is known
// only from the measured length of the one before it. "*2\r\n:1\r\n:2\r\n" is 4 header bytes plus
// two elements of 4, so protolen becomes 12.
static void parseArray(KeldoModuleCallReply *reply) {
    const char *p;
    long long arraylen = headerNumber(reply->proto, &p);
    p += 2;
    if (arraylen == -1) {
        reply->protolen = (size_t)(p - reply->proto);
        reply->type = KELDOMODULE_REPLY_NULL;
        return;
    }
    // An empty array still gets one slot, while len stays 0. The zeroed memory leaves the elements
    // without an error list, so errors hang on the top node alone.
    reply->val.array =
        (KeldoModuleCallReply *)zcalloc(sizeof(KeldoModuleCallReply) * (size_t)(arraylen ? arraylen : 1));
    reply->len = (size_t)arraylen;
    for (long long j = 0; j < arraylen; j++) {
        KeldoModuleCallReply *ele = reply->val.array + j;
        // Without the TOPARSE bit moduleParseCallReply would return at once, protolen would stay 0
        // and p would not move on.
        ele->flags = KELDOMODULE_REPLYFLAG_NESTED | KELDOMODULE_REPLYFLAG_TOPARSE;
        // Points into the middle of the top node's sds, so it has no sds header of its own: sdslen
        // and sdsfree must not be used on it.
        ele->proto = (char *)p;
        ele->ctx = reply->ctx;
        moduleParseCallReply(ele);
        p += ele->protolen;
    }
    reply->protolen = (size_t)(p - reply->proto);
    reply->type = KELDOMODULE_REPLY_ARRAY;
}

void moduleParseCallReply(KeldoModuleCallReply *reply) {
    // Makes parsing happen once, which is why the accessors below can call this first without
    // tracking whether it was done.
    if (!(reply->flags & KELDOMODULE_REPLYFLAG_TOPARSE)) return;
    reply->flags &= ~KELDOMODULE_REPLYFLAG_TOPARSE;
    switch (reply->proto[0]) {
        case ':': parseInteger(reply); break;
        case '$': parseBulk(reply); break;
        case '-':
        case '+': parseSimple(reply); break;
        case '*': parseArray(reply); break;
    }
}

void moduleFreeCallReplyRec(KeldoModuleCallReply *reply, int freenested) {
    // The API passes freenested as 0, so a module that frees an element changes nothing; the
    // recursion below passes 1 to reach arrays inside arrays.
    if (!freenested && (reply->flags & KELDOMODULE_REPLYFLAG_NESTED)) return;
    // Both tests are needed: an unparsed top node already has the array type from its first byte,
    // but its val.array is not filled in yet.
    if (!(reply->flags & KELDOMODULE_REPLYFLAG_TOPARSE) && reply->type == KELDOMODULE_REPLY_ARRAY) {
        for (size_t j = 0; j < reply->len; j++) moduleFreeCallReplyRec(reply->val.array + j, 1);
        zfree(reply->val.array);
    }
    // Elements are slots of the parent's array, released there in one block, so they end here.
    if (reply->flags & KELDOMODULE_REPLYFLAG_NESTED) return;
    if (reply->deferred_error_list) listRelease(reply->deferred_error_list);
    sdsfree(reply->proto);
    zfree(reply);
}

void moduleApiFreeCallReply(KeldoModuleCallReply *reply) {
    if (reply == NULL) return;
    // Read before the release, which destroys the node. Afterwards the pointer serves just as a
    // value to compare in the automatic memory queue.
    KeldoModuleCtx *ctx = reply->ctx;
    moduleFreeCallReplyRec(reply, 0);
    if (ctx) moduleAutoMemoryFreed(ctx, KELDOMODULE_AM_REPLY, reply);
}

int moduleApiCallReplyType(KeldoModuleCallReply *reply) {
    if (!reply) return KELDOMODULE_REPLY_UNKNOWN;
    moduleParseCallReply(reply);
    return reply->type;
}

size_t moduleApiCallReplyLength(KeldoModuleCallReply *reply) {
    moduleParseCallReply(reply);
    switch (reply->type) {
        case KELDOMODULE_REPLY_STRING:
        case KELDOMODULE_REPLY_ERROR:
        // For an array this is the number of elements, for strings and errors the number of bytes.
        // Integers and nulls give 0.
        case KELDOMODULE_REPLY_ARRAY: return reply->len;
        default: return 0;
    }
}

KeldoModuleCallReply *moduleApiCallReplyArrayElement(KeldoModuleCallReply *reply, size_t idx) {
    moduleParseCallReply(reply);
    if (reply->type != KELDOMODULE_REPLY_ARRAY || idx >= reply->len) return NULL;
    return reply->val.array + idx;
}

long long moduleApiCallReplyInteger(KeldoModuleCallReply *reply) {
    moduleParseCallReply(reply);
    // LLONG_MIN is also a possible integer reply, so a caller that must tell the two apart has to
    // check the type first.
    if (reply->type != KELDOMODULE_REPLY_INTEGER) return LLONG_MIN;
    return reply->val.ll;
}

const char *moduleApiCallReplyStringPtr(KeldoModuleCallReply *reply, size_t *len) {
    moduleParseCallReply(reply);
    if (reply->type != KELDOMODULE_REPLY_STRING && reply->type != KELDOMODULE_REPLY_ERROR) return NULL;
    if (len) *len = reply->len;
    // The string is followed by CR and the rest of the reply, not by a NUL, so it must be read
    // with its length.
    return reply->val.str;
}

robj *moduleApiCreateStringFromCallReply(KeldoModuleCallReply *reply) {
    moduleParseCallReply(reply);
    robj *o;
    switch (reply->type) {
        case KELDOMODULE_REPLY_STRING:
        case KELDOMODULE_REPLY_ERROR: o = createStringObject(reply->val.str, reply->len); break;
        case KELDOMODULE_REPLY_INTEGER: {
            char buf[64];
            int len = ll2string(buf, sizeof(buf), reply->val.ll);
            o = createStringObject(buf, (size_t)len);
            break;
        }
        default: return NULL;
    }
    if (reply->ctx) moduleAutoMemoryAdd(reply->ctx, KELDOMODULE_AM_STRING, o);
    return o;
}

const char *moduleApiCallReplyProto(KeldoModuleCallReply *reply, size_t *len) {
    if (reply->proto == NULL) return NULL;
    moduleParseCallReply(reply);
    if (len) *len = reply->protolen;
    return reply->proto;
}

int moduleApiReplyWithCallReply(KeldoModuleCtx *ctx, KeldoModuleCallReply *reply) {
    client *c = moduleGetReplyClient(ctx);
    if (c == NULL) return KELDOMODULE_OK;
    moduleParseCallReply(reply);
    // The reply text is sent on as it stands. This works for an element too, since its protolen
    // ends where the next element begins.
    addReplyProto(c, reply->proto, reply->protolen);
    if (reply->deferred_error_list) deferredAfterErrorReply(c, reply->deferred_error_list);
    return KELDOMODULE_OK;
}

// ---------------------------------------------------------------------------
// Calling.

// Everything the client's output holds, as one sds; the output is emptied.
static sds takeClientOutput(client *c) {
    // The fixed buffer goes first and the block list after it, which is the order in which the
    // output was written.
    sds proto = sdsnewlen(c->buf, (size_t)c->bufpos);
    c->bufpos = 0;
    while (listLength(c->reply)) {
        clientReplyBlock *o = (clientReplyBlock *)listNodeValue(listFirst(c->reply));
        proto = sdscatlen(proto, o->buf, o->used);
        listDelNode(c->reply, listFirst(c->reply));
    }
    c->reply_bytes = 0;
    return proto;
}

// Returns NULL with errno set when the command could not be started (bad format, unknown command,
// wrong argument count, wrong cluster node). Errors from the command itself arrive as a reply of
// the error type.
KeldoModuleCallReply *moduleApiCall(KeldoModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    KeldoModuleCallReply *reply = NULL;
    int argc = 0, flags = 0;
    va_list ap;
    va_start(ap, fmt);
    robj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &flags, ap);
    va_end(ap);

    if (moduleCallClient == NULL) {
        moduleCallClient = createClient(NULL);
        moduleCallClient->kwp = 2;
    }
    client *c = moduleCallClient;
    if (c->argv != NULL) c = createClient(NULL); // a call from inside a call
    c->user = NULL;
    // Blocking is denied because the reply is collected as soon as call() returns; the assertion
    // after the call checks that this held.
    c->flags = CLIENT_MODULE | CLIENT_DENY_BLOCKING;
    // The caller's database is restored after the call, whatever the called
    // command did.
    client *caller = ctx->client;
    keyspaceDb *caller_db = caller->db;
    selectDb(c, caller->db->id);
    // The client holds the vector from here on. Filters may alter it, so the code below goes
    // through c->argv and c->argc, and cleanup releases it through the client.
    c->argv = argv;
    c->argc = argc;
    c->argv_cap = argc;
    // Raised before the first jump to cleanup, which lowers it on every path.
    if (ctx->module) ctx->module->in_call++;

    if (argv == NULL) {
        errno = EBADF;
        goto cleanup;
    }
    moduleCallCommandFilters(c);
    {
        // A filter may have removed every argument: no command to look up.
        struct keldoCommand *cmd =
            c->argc && sdsEncodedObject(c->argv[0]) ? lookupCommand((sds)c->argv[0]->ptr) : NULL;
        if (cmd == NULL) {
            errno = ENOENT;
            goto cleanup;
        }
        c->cmd = c->lastcmd = cmd;
        // A positive arity is exact, a negative one a minimum: with -3, two arguments fail because
        // 2 < 3, while four pass.
        if ((cmd->arity > 0 && cmd->arity != c->argc) || (c->argc < -cmd->arity)) {
            errno = EINVAL;
            goto cleanup;
        }
        if (server.cluster_enabled && !(caller->flags & CLIENT_MASTER)) {
            c->flags &= ~(CLIENT_READONLY | CLIENT_ASKING);
            // The called command is judged by the caller's own READONLY and ASKING state, as if
            // the caller had sent it.
            c->flags |= caller->flags & (CLIENT_READONLY | CLIENT_ASKING);
            int hashslot = 0, error_code = CLUSTER_REDIR_NONE;
            struct clusterNode *n = getNodeByQuery(c, c->cmd, c->argv, c->argc, &hashslot, &error_code);
            // Reads the first member of the cluster state through a cast, so that member must
            // remain the pointer to this node.
            struct clusterNode *myself = server.cluster ? *(struct clusterNode **)server.cluster : NULL;
            if (n == NULL || n != myself) {
                if (error_code == CLUSTER_REDIR_DOWN_RO_STATE)
                    errno = EROFS;
                else if (error_code == CLUSTER_REDIR_DOWN_STATE)
                    errno = ENETDOWN;
                else
                    errno = EPERM;
                goto cleanup;
            }
        }

        // A script's own calls may not run these (another script, SCRIPT
        // FLUSH under the running one, ...): nor may a module it called.
        if (server.in_eval && (cmd->flags & CMD_NOSCRIPT)) {
            // This refusal is handed back as an error reply, not as NULL with errno.
            addReplyError(c, "This Keldo command is not allowed from scripts");
            sds proto = takeClientOutput(c);
            list *errors = c->deferred_reply_errors;
            c->deferred_reply_errors = NULL;
            reply = moduleCreateCallReplyFromProto(ctx, proto, errors);
            moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_REPLY, reply);
            goto cleanup;
        }

        int prev_replication_allowed = server.replication_allowed;
        // A nested call can narrow replication but not widen it: if an outer call ran without
        // CALL_FLAG_REPLICATE, the value is already 0 and stays 0 here whatever the flags say.
        server.replication_allowed = (flags & CALL_FLAG_REPLICATE) && server.replication_allowed;
        int call_flags = CMD_CALL_SLOWLOG | CMD_CALL_STATS | CMD_CALL_NOWRAP;
        if (flags & CALL_FLAG_REPLICATE) {
            moduleReplicateMultiIfNeeded(ctx);
            if (!(flags & CALL_FLAG_NO_AOF)) call_flags |= CMD_CALL_PROPAGATE_AOF;
            if (!(flags & CALL_FLAG_NO_REPLICAS)) call_flags |= CMD_CALL_PROPAGATE_REPL;
        }
        moduleKeysCallStart();
        call(c, call_flags);
        server.replication_allowed = prev_replication_allowed;
        // The command may have replaced, deleted or changed in place values
        // the module holds open.
        moduleKeysCallEnd();
        serverAssert((c->flags & CLIENT_BLOCKED) == 0);

        sds proto = takeClientOutput(c);
        // The list moves to the reply. Clearing the client's pointer keeps it from having two
        // owners.
        list *errors = c->deferred_reply_errors;
        c->deferred_reply_errors = NULL;
        reply = moduleCreateCallReplyFromProto(ctx, proto, errors);
        // With automatic memory off this does nothing, and the caller must free the reply.
        moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_REPLY, reply);
    }

cleanup:
    if (ctx->module) ctx->module->in_call--;
    caller->db = caller_db;
    if (c == moduleCallClient) {
        // The shared client outlives the call, so a transaction or subscription the command left
        // on it would leak into the next one. A client made for a nested call is simply freed.
        discardTransaction(c);
        pubsubUnsubscribeAllChannels(c, 0);
        pubsubUnsubscribeAllPatterns(c, 0);
        resetClient(c);
        freeClientArgv(c);
        zfree(c->argv);
        c->argv = NULL;
        c->argv_cap = 0;
        c->argc = 0;
        c->kwp = 2;
        // A reply left by a failed path is dropped with the state.
        sdsfree(takeClientOutput(c));
    } else {
        freeClient(c);
    }
    return reply;
}
