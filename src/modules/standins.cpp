// Stand-ins for the parts of the module system not built yet: the server
// core's entry points into them, and the API functions they own. Each API
// stand-in logs once that it is not available and returns the function's
// error value (KELDOMODULE_ERR, NULL, 0 or -1), so a module that looks it up
// gets a defined answer. Each is replaced by its component when it lands.

#include <unistd.h>

#include "modules/module.h"
#include "modules/moduleint.h"

// ---------------------------------------------------------------------------
// Entry points of the server core.

void moduleFireServerEvent(uint64_t eid, int subid, void *data) {
    (void)eid;
    (void)subid;
    (void)data;
}

void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)privdata;
    (void)mask;
    char buf[1];
    while (read(fd, buf, 1) == 1) {}
}

int moduleTerminateForkChild(int child_pid, int wait) {
    (void)child_pid;
    (void)wait;
    return C_ERR;
}

void moduleAcquireGIL(void) {}
void moduleReleaseGIL(void) {}
void moduleCallCommandFilters(client *c) { (void)c; }

void moduleNotifyKeyspaceEvent(int type, const char *event, keldoObject *key, int dbid) {
    (void)type;
    (void)event;
    (void)key;
    (void)dbid;
}

void moduleNotifyUserChanged(client *c) { (void)c; }

void moduleForkDoneHandler(int exitcode, int bysignal) {
    (void)exitcode;
    (void)bysignal;
}

void moduleHandleBlockedClients(void) {}

int moduleBlockedClientMayTimeout(client *c) {
    (void)c;
    return 1;
}

int moduleClientIsBlockedOnKeys(client *c) {
    (void)c;
    return 0;
}

void unblockClientFromModule(client *c) { (void)c; }
void moduleBlockedClientTimedOut(client *c) { (void)c; }

int moduleTryServeClientBlockedOnKey(client *c, keldoObject *key) {
    (void)c;
    (void)key;
    return 0;
}

void moduleUnblockClient(client *c) { (void)c; }

void processModuleLoadingProgressEvent(int is_aof) { (void)is_aof; }

// ---------------------------------------------------------------------------
// API functions.

static void standInUsed(const char *name, int *logged) {
    if (*logged) return;
    *logged = 1;
    serverLog(LL_WARNING, "Module API %s is not available yet", name);
}

#define STANDIN(ret, name, params, value)                                                                    \
    ret moduleApi##name params {                                                                             \
        static int logged = 0;                                                                               \
        standInUsed("KeldoModule_" #name, &logged);                                                          \
        return value;                                                                                        \
    }
#define STANDIN_VOID(name, params)                                                                           \
    void moduleApi##name params {                                                                            \
        static int logged = 0;                                                                               \
        standInUsed("KeldoModule_" #name, &logged);                                                          \
    }

typedef KeldoModuleString KMS;
typedef KeldoModuleKey KMK;
typedef KeldoModuleCtx KMC;
typedef KeldoModuleStreamID KSID;
typedef KeldoModuleCallReply KCR;
typedef KeldoModuleIO KIO;
typedef KeldoModuleBlockedClient KBC;
typedef KeldoModuleDefragCtx KDC;

// Server events.
STANDIN(int, SubscribeToServerEvent, (KMC * ctx, KeldoModuleEvent event, KeldoModuleEventCallback callback),
        KELDOMODULE_ERR)
STANDIN(int, IsSubEventSupported, (KeldoModuleEvent event, int64_t subevent), 0)

// LRU/LFU, versions, command keys, defragmentation.

// A failed module assertion ends the server like one of its own.
void moduleApi_Assert(const char *estr, const char *file, int line) { _serverAssert(estr, file, line); }

// Blocked clients and thread-safe contexts.
STANDIN(KBC *, BlockClient,
        (KMC * ctx, KeldoModuleCmdFunc reply_callback, KeldoModuleCmdFunc timeout_callback,
         KeldoModuleFreePrivDataFunc free_privdata, long long timeout_ms),
        NULL)
STANDIN(int, UnblockClient, (KBC * bc, void *privdata), KELDOMODULE_ERR)
STANDIN(int, IsBlockedReplyRequest, (KMC * ctx), 0)
STANDIN(int, IsBlockedTimeoutRequest, (KMC * ctx), 0)
STANDIN(void *, GetBlockedClientPrivateData, (KMC * ctx), NULL)
STANDIN(int, AbortBlock, (KBC * bc), KELDOMODULE_ERR)
STANDIN(KMC *, GetThreadSafeContext, (KBC * bc), NULL)
STANDIN(KMC *, GetDetachedThreadSafeContext, (KMC * ctx), NULL)
STANDIN_VOID(FreeThreadSafeContext, (KMC * ctx))
STANDIN_VOID(ThreadSafeContextLock, (KMC * ctx))
STANDIN(int, ThreadSafeContextTryLock, (KMC * ctx), KELDOMODULE_ERR)
STANDIN_VOID(ThreadSafeContextUnlock, (KMC * ctx))
STANDIN(int, BlockedClientDisconnected, (KMC * ctx), 0)
STANDIN_VOID(SetDisconnectCallback, (KBC * bc, KeldoModuleDisconnectFunc callback))
STANDIN(KBC *, GetBlockedClientHandle, (KMC * ctx), NULL)
STANDIN(KBC *, BlockClientOnKeys,
        (KMC * ctx, KeldoModuleCmdFunc reply_callback, KeldoModuleCmdFunc timeout_callback,
         KeldoModuleFreePrivDataFunc free_privdata, long long timeout_ms, KMS **keys, int numkeys,
         void *privdata),
        NULL)
STANDIN_VOID(SignalKeyAsReady, (KMC * ctx, KMS *key))
STANDIN(KMS *, GetBlockedClientReadyKey, (KMC * ctx), NULL)

// Keyspace events and cluster messages.
STANDIN(int, NotifyKeyspaceEvent, (KMC * ctx, int type, const char *event, KMS *key), KELDOMODULE_ERR)
STANDIN(int, GetNotifyKeyspaceEvents, (void), 0)
STANDIN(int, SubscribeToKeyspaceEvents, (KMC * ctx, int types, KeldoModuleNotificationFunc callback),
        KELDOMODULE_ERR)
STANDIN_VOID(RegisterClusterMessageReceiver,
             (KMC * ctx, uint8_t type, KeldoModuleClusterMessageReceiver callback))
STANDIN(int, SendClusterMessage,
        (KMC * ctx, const char *target_id, uint8_t type, const unsigned char *msg, uint32_t len),
        KELDOMODULE_ERR)
STANDIN(int, GetClusterNodeInfo,
        (KMC * ctx, const char *id, char *ip, char *master_id, int *port, int *flags), KELDOMODULE_ERR)
STANDIN(char **, GetClusterNodesList, (KMC * ctx, size_t *numnodes), NULL)
STANDIN_VOID(FreeClusterNodesList, (char **ids))
STANDIN(const char *, GetMyClusterID, (void), NULL)
STANDIN(size_t, GetClusterSize, (void), 0)
STANDIN_VOID(SetClusterFlags, (KMC * ctx, uint64_t flags))

// Timers, module users, authentication.
STANDIN(KeldoModuleTimerID, CreateTimer,
        (KMC * ctx, long long period, KeldoModuleTimerProc callback, void *data), 0)
STANDIN(int, StopTimer, (KMC * ctx, KeldoModuleTimerID id, void **data), KELDOMODULE_ERR)
STANDIN(int, GetTimerInfo, (KMC * ctx, KeldoModuleTimerID id, uint64_t *remaining, void **data),
        KELDOMODULE_ERR)
STANDIN(KeldoModuleUser *, CreateModuleUser, (const char *name), NULL)
STANDIN(int, SetModuleUserACL, (KeldoModuleUser * user, const char *acl), -1)
STANDIN(int, FreeModuleUser, (KeldoModuleUser * user), KELDOMODULE_ERR)
STANDIN(int, DeauthenticateAndCloseClient, (KMC * ctx, uint64_t client_id), KELDOMODULE_ERR)
STANDIN(int, AuthenticateClientWithACLUser,
        (KMC * ctx, const char *name, size_t len, KeldoModuleUserChangedFunc callback, void *privdata,
         uint64_t *client_id),
        KELDOMODULE_ERR)
STANDIN(int, AuthenticateClientWithUser,
        (KMC * ctx, KeldoModuleUser *user, KeldoModuleUserChangedFunc callback, void *privdata,
         uint64_t *client_id),
        KELDOMODULE_ERR)
STANDIN(KMS *, GetClientCertificate, (KMC * ctx, uint64_t id), NULL)

// Command filters, memory, scans, fork children.
STANDIN(KeldoModuleCommandFilter *, RegisterCommandFilter,
        (KMC * ctx, KeldoModuleCommandFilterFunc callback, int flags), NULL)
STANDIN(int, UnregisterCommandFilter, (KMC * ctx, KeldoModuleCommandFilter *filter), KELDOMODULE_ERR)
STANDIN(int, CommandFilterArgsCount, (KeldoModuleCommandFilterCtx * fctx), 0)
STANDIN(KMS *, CommandFilterArgGet, (KeldoModuleCommandFilterCtx * fctx, int pos), NULL)
STANDIN(int, CommandFilterArgInsert, (KeldoModuleCommandFilterCtx * fctx, int pos, KMS *arg), KELDOMODULE_ERR)
STANDIN(int, CommandFilterArgReplace, (KeldoModuleCommandFilterCtx * fctx, int pos, KMS *arg),
        KELDOMODULE_ERR)
STANDIN(int, CommandFilterArgDelete, (KeldoModuleCommandFilterCtx * fctx, int pos), KELDOMODULE_ERR)
STANDIN(int, Fork, (KeldoModuleForkDoneHandler cb, void *user_data), -1)
STANDIN_VOID(SendChildHeartbeat, (double progress))
STANDIN(int, ExitFromChild, (int retcode), KELDOMODULE_ERR)
STANDIN(int, KillForkChild, (int child_pid), KELDOMODULE_ERR)
STANDIN(float, GetUsedMemoryRatio, (void), 0)
STANDIN(size_t, MallocSize, (void *ptr), 0)
STANDIN(KeldoModuleScanCursor *, ScanCursorCreate, (void), NULL)
STANDIN_VOID(ScanCursorDestroy, (KeldoModuleScanCursor * cursor))
STANDIN_VOID(ScanCursorRestart, (KeldoModuleScanCursor * cursor))
STANDIN(int, Scan, (KMC * ctx, KeldoModuleScanCursor *cursor, KeldoModuleScanCB fn, void *privdata), 0)
STANDIN(int, ScanKey, (KMK * key, KeldoModuleScanCursor *cursor, KeldoModuleScanKeyCB fn, void *privdata), 0)
