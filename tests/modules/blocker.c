/* Test module "blocker": commands that block their client and are answered
 * from threads of the module, on time-out, or by another command; thread-
 * safe contexts and the module global lock.
 */
#define _POSIX_C_SOURCE 200809L
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void sleepMs(long long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, NULL);
}

static long long argLL(KeldoModuleString *s) {
    long long v = 0;
    KeldoModule_StringToLongLong(s, &v);
    return v;
}

static int ReplyPrivdata(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    const char *text = KeldoModule_GetBlockedClientPrivateData(ctx);
    return KeldoModule_ReplyWithCString(ctx, text ? text : "(none)");
}

static int ReplyTimedOut(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* The handle is done with: give it back so that it is freed. */
    KeldoModule_UnblockClient(KeldoModule_GetBlockedClientHandle(ctx), NULL);
    return KeldoModule_ReplyWithSimpleString(ctx, "timedout");
}

static int freedDisconnected = 0;
static void FreePrivdata(KeldoModuleCtx *ctx, void *privdata) {
    if (KeldoModule_BlockedClientDisconnected(ctx)) freedDisconnected++;
    free(privdata);
}

typedef struct job {
    KeldoModuleBlockedClient *bc;
    long long ms;
    char *text;
    int threadctx; /* 1: reply through a context; 2: its client's id and db */
} job;

static void *jobThread(void *arg) {
    job *j = arg;
    sleepMs(j->ms);
    if (j->threadctx) {
        /* Context made and freed on this thread, replies under the lock.
         * The context is made without the lock, whether or not the client
         * is still there; what it knows of the client needs no lock. */
        KeldoModuleCtx *tctx = KeldoModule_GetThreadSafeContext(j->bc);
        unsigned long long id = KeldoModule_GetClientId(tctx);
        int db = KeldoModule_GetSelectedDb(tctx);
        KeldoModule_ThreadSafeContextLock(tctx);
        if (j->threadctx == 2) {
            KeldoModule_ReplyWithArray(tctx, 2);
            KeldoModule_ReplyWithLongLong(tctx, (long long)id);
            KeldoModule_ReplyWithLongLong(tctx, db);
        } else {
            KeldoModule_ReplyWithSimpleString(tctx, "from-thread");
        }
        KeldoModule_ThreadSafeContextUnlock(tctx);
        KeldoModule_FreeThreadSafeContext(tctx);
        KeldoModule_UnblockClient(j->bc, NULL);
    } else {
        KeldoModule_UnblockClient(j->bc, j->text);
    }
    free(j);
    return NULL;
}

static int startJob(KeldoModuleCtx *ctx, long long ms, const char *text, int threadctx) {
    job *j = malloc(sizeof(*j));
    j->bc = KeldoModule_BlockClient(ctx, threadctx ? NULL : ReplyPrivdata, ReplyTimedOut, FreePrivdata, 0);
    j->ms = ms;
    j->text = text ? strdup(text) : NULL;
    j->threadctx = threadctx;
    pthread_t tid;
    if (pthread_create(&tid, NULL, jobThread, j) != 0) {
        KeldoModule_AbortBlock(j->bc);
        free(j->text);
        free(j);
        return KeldoModule_ReplyWithError(ctx, "ERR can't start thread");
    }
    pthread_detach(tid);
    return KELDOMODULE_OK;
}

/* blocker.block <ms> <text>: a thread answers <text> after <ms>. */
static int BlockCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    return startJob(ctx, argLL(argv[1]), KeldoModule_StringPtrLen(argv[2], NULL), 0);
}

/* blocker.threadctx <ms>: the thread replies through a thread-safe context. */
static int ThreadCtxCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    return startJob(ctx, argLL(argv[1]), NULL, 1);
}

/* blocker.ctxid <ms>: the thread's context answers [client id, db]. */
static int CtxIdCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    return startJob(ctx, argLL(argv[1]), NULL, 2);
}

/* blocker.timeout <ms>: nobody unblocks; the time-out answers. */
static int TimeoutCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModule_BlockClient(ctx, ReplyPrivdata, ReplyTimedOut, FreePrivdata, argLL(argv[1]));
    return KELDOMODULE_OK;
}

/* blocker.incrlater <ms> <timeout-ms> <key>: a write command; a thread
 * unblocks the client after <ms>, and the reply callback increments <key>
 * through a replicated call and replies the new value. */
static int ReplyIncr(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 4) return KeldoModule_ReplyWithError(ctx, "ERR arity");
    KeldoModuleCallReply *r = KeldoModule_Call(ctx, "INCR", "!s", argv[3]);
    long long v = r ? KeldoModule_CallReplyInteger(r) : -1;
    if (r) KeldoModule_FreeCallReply(r);
    return KeldoModule_ReplyWithLongLong(ctx, v);
}

static int IncrLaterCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 4) return KeldoModule_WrongArity(ctx);
    job *j = calloc(1, sizeof(*j));
    j->bc = KeldoModule_BlockClient(ctx, ReplyIncr, ReplyTimedOut, FreePrivdata, argLL(argv[2]));
    j->ms = argLL(argv[1]);
    pthread_t tid;
    if (pthread_create(&tid, NULL, jobThread, j) != 0) {
        KeldoModule_AbortBlock(j->bc);
        free(j);
        return KeldoModule_ReplyWithError(ctx, "ERR can't start thread");
    }
    pthread_detach(tid);
    return KELDOMODULE_OK;
}

static int disconnects = 0;
static void OnDisconnect(KeldoModuleCtx *ctx, KeldoModuleBlockedClient *bc) {
    (void)ctx;
    (void)bc;
    disconnects++;
}

/* blocker.hold / blocker.release: blocks until another client releases. */
static KeldoModuleBlockedClient *held = NULL;
static int HoldCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    held = KeldoModule_BlockClient(ctx, ReplyPrivdata, NULL, FreePrivdata, 0);
    KeldoModule_SetDisconnectCallback(held, OnDisconnect);
    return KELDOMODULE_OK;
}

static int ReleaseCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (!held) return KeldoModule_ReplyWithLongLong(ctx, -1);
    int rc = KeldoModule_UnblockClient(held, strdup("released"));
    held = NULL;
    return KeldoModule_ReplyWithLongLong(ctx, rc);
}

/* blocker.trylater <ms>: a thread tries the lock after <ms>, while the main
 * thread waits for events; the client gets "locked" or "busy". */
static void *trylaterThread(void *arg) {
    job *j = arg;
    sleepMs(j->ms);
    KeldoModuleCtx *tctx = KeldoModule_GetThreadSafeContext(NULL);
    int rc = KeldoModule_ThreadSafeContextTryLock(tctx);
    if (rc == KELDOMODULE_OK) KeldoModule_ThreadSafeContextUnlock(tctx);
    KeldoModule_FreeThreadSafeContext(tctx);
    KeldoModule_UnblockClient(j->bc, strdup(rc == KELDOMODULE_OK ? "locked" : "busy"));
    free(j);
    return NULL;
}

static int TryLaterCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    job *j = calloc(1, sizeof(*j));
    j->bc = KeldoModule_BlockClient(ctx, ReplyPrivdata, NULL, FreePrivdata, 0);
    j->ms = argLL(argv[1]);
    pthread_t tid;
    pthread_create(&tid, NULL, trylaterThread, j);
    pthread_detach(tid);
    return KELDOMODULE_OK;
}

/* blocker.disconnects: disconnect callbacks run so far. */
static int DisconnectsCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return KeldoModule_ReplyWithLongLong(ctx, disconnects);
}

/* blocker.freed: how many privdata were freed for a disconnected client. */
static int FreedCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return KeldoModule_ReplyWithLongLong(ctx, freedDisconnected);
}

typedef struct trylockResult {
    KeldoModuleCtx *ctx;
    int rc;
    int err;
} trylockResult;

static void *trylockThread(void *arg) {
    trylockResult *r = arg;
    errno = 0;
    r->rc = KeldoModule_ThreadSafeContextTryLock(r->ctx);
    r->err = errno;
    if (r->rc == KELDOMODULE_OK) KeldoModule_ThreadSafeContextUnlock(r->ctx);
    return NULL;
}

/* blocker.trylock: a thread tries the lock while this command runs;
 * replies [status, errno == EBUSY]. */
static int TryLockCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    trylockResult r = {KeldoModule_GetDetachedThreadSafeContext(ctx), -1, 0};
    pthread_t tid;
    pthread_create(&tid, NULL, trylockThread, &r);
    pthread_join(tid, NULL);
    KeldoModule_FreeThreadSafeContext(r.ctx);
    KeldoModule_ReplyWithArray(ctx, 2);
    KeldoModule_ReplyWithLongLong(ctx, r.rc);
    KeldoModule_ReplyWithLongLong(ctx, r.err == EBUSY);
    return KELDOMODULE_OK;
}

/* blocker.onkeys <key> <refusals> <timeout ms>: waits on the key; the reply
 * callback refuses the first <refusals> signals (the client stays blocked),
 * then answers "ready:<key>". */
static int ReplyOnKey(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    int *left = KeldoModule_GetBlockedClientPrivateData(ctx);
    if ((*left)-- > 0) return KELDOMODULE_ERR;
    size_t len;
    const char *key = KeldoModule_StringPtrLen(KeldoModule_GetBlockedClientReadyKey(ctx), &len);
    KeldoModuleString *r = KeldoModule_CreateStringPrintf(ctx, "ready:%.*s", (int)len, key);
    KeldoModule_ReplyWithString(ctx, r);
    KeldoModule_FreeString(ctx, r);
    return KELDOMODULE_OK;
}

static int KeyTimedOut(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return KeldoModule_ReplyWithSimpleString(ctx, "keytimeout");
}

static KeldoModuleBlockedClient *keyed = NULL;
static int OnKeysCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 4) return KeldoModule_WrongArity(ctx);
    int *left = malloc(sizeof(int));
    *left = (int)argLL(argv[2]);
    long long timeout = argLL(argv[3]);
    keyed = KeldoModule_BlockClientOnKeys(ctx, ReplyOnKey, timeout ? KeyTimedOut : NULL, FreePrivdata,
                                          timeout, &argv[1], 1, left);
    return KELDOMODULE_OK;
}

/* blocker.signal <key> */
static int SignalCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModule_SignalKeyAsReady(ctx, argv[1]);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* blocker.unblockkeyed: UnblockClient on the last key-blocked handle. */
static int UnblockKeyedCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return KeldoModule_ReplyWithLongLong(ctx, keyed ? KeldoModule_UnblockClient(keyed, NULL) : -1);
}

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (KeldoModule_Init(ctx, "blocker", 1, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;
    struct {
        const char *name;
        KeldoModuleCmdFunc fn;
    } cmds[] = {
        {"blocker.block", BlockCommand},
        {"blocker.threadctx", ThreadCtxCommand},
        {"blocker.ctxid", CtxIdCommand},
        {"blocker.timeout", TimeoutCommand},
        {"blocker.hold", HoldCommand},
        {"blocker.release", ReleaseCommand},
        {"blocker.freed", FreedCommand},
        {"blocker.trylock", TryLockCommand},
        {"blocker.onkeys", OnKeysCommand},
        {"blocker.signal", SignalCommand},
        {"blocker.trylater", TryLaterCommand},
        {"blocker.disconnects", DisconnectsCommand},
        {"blocker.unblockkeyed", UnblockKeyedCommand},
    };
    for (size_t j = 0; j < sizeof(cmds) / sizeof(cmds[0]); j++)
        if (KeldoModule_CreateCommand(ctx, cmds[j].name, cmds[j].fn, "", 0, 0, 0) == KELDOMODULE_ERR)
            return KELDOMODULE_ERR;
    if (KeldoModule_CreateCommand(ctx, "blocker.incrlater", IncrLaterCommand, "write", 3, 3, 1) ==
        KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    return KELDOMODULE_OK;
}
