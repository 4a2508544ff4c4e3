#pragma once
// Extension modules: the entry points the server core calls.

#include "foundation/ae.h"
#include "foundation/sds.h"
#include "server/process/server.h"

struct keysResult;
struct _rio;
typedef struct moduleType moduleType;

// Server events fired by the core, with their sub-events.
#define KELDOMODULE_EVENT_REPLICATION_ROLE_CHANGED 0
#define KELDOMODULE_EVENT_PERSISTENCE 1
#define KELDOMODULE_EVENT_FLUSHDB 2
#define KELDOMODULE_EVENT_LOADING 3
#define KELDOMODULE_EVENT_CLIENT_CHANGE 4
#define KELDOMODULE_EVENT_SHUTDOWN 5
#define KELDOMODULE_EVENT_REPLICA_CHANGE 6
#define KELDOMODULE_EVENT_MASTER_LINK_CHANGE 7
#define KELDOMODULE_EVENT_CRON_LOOP 8
#define KELDOMODULE_EVENT_LOADING_PROGRESS 10
#define KELDOMODULE_EVENT_SWAPDB 11
#define KELDOMODULE_EVENT_REPL_BACKUP 12
#define KELDOMODULE_EVENT_FORK_CHILD 13
#define KELDOMODULE_SUBEVENT_NONE 0
#define KELDOMODULE_SUBEVENT_FLUSHDB_START 0
#define KELDOMODULE_SUBEVENT_FLUSHDB_END 1
#define KELDOMODULE_SUBEVENT_REPLROLE_NOW_MASTER 0
#define KELDOMODULE_SUBEVENT_REPLROLE_NOW_REPLICA 1
#define KELDOMODULE_SUBEVENT_REPLICA_ONLINE 0
#define KELDOMODULE_SUBEVENT_REPLICA_OFFLINE 1
#define KELDOMODULE_SUBEVENT_MASTER_LINK_UP 0
#define KELDOMODULE_SUBEVENT_MASTER_LINK_DOWN 1
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_CREATE 0
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_RESTORE 1
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_DISCARD 2
#define KELDOMODULE_SUBEVENT_FORK_CHILD_BORN 0
#define KELDOMODULE_SUBEVENT_FORK_CHILD_DIED 1
#define KELDOMODULE_SUBEVENT_PERSISTENCE_AOF_START 1
#define KELDOMODULE_SUBEVENT_PERSISTENCE_ENDED 3
#define KELDOMODULE_SUBEVENT_PERSISTENCE_FAILED 4
#define KELDOMODULE_SUBEVENT_LOADING_KSF_START 0
#define KELDOMODULE_SUBEVENT_LOADING_AOF_START 1
#define KELDOMODULE_SUBEVENT_LOADING_REPL_START 2
#define KELDOMODULE_SUBEVENT_LOADING_ENDED 3
#define KELDOMODULE_SUBEVENT_LOADING_FAILED 4

// Event data of flush-db: version 1, sync flag, database (-1 all).
typedef struct KeldoModuleFlushInfo {
    uint64_t version;
    int32_t sync;
    int32_t dbnum;
} KeldoModuleFlushInfo;

// Event data of swap-db: version 1 and the two database numbers.
typedef struct KeldoModuleSwapDbInfo {
    uint64_t version;
    int32_t dbnum_first;
    int32_t dbnum_second;
} KeldoModuleSwapDbInfo;

void moduleInitModulesSystem(void);
void moduleCreateReusedClient(void);
// Loads the modules queued by `loadmodule`; exits 1 at the first failure.
void moduleLoadFromQueue(void);
void moduleFireServerEvent(uint64_t eid, int subid, void *data);
// Fires the loading-progress event (of the AOF when is_aof), at most hz
// times a second.
void processModuleLoadingProgressEvent(int is_aof);
int moduleCount(void);
void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask);
int moduleTerminateForkChild(int child_pid, int wait);
void moduleAcquireGIL(void);
void moduleReleaseGIL(void);

// Module hooks of the command path and the keyspace; with no module loaded
// there is nothing to call.
void moduleCallCommandFilters(client *c);
void moduleNotifyKeyspaceEvent(int type, const char *event, keldoObject *key, int dbid);
void moduleNotifyKeyUnlink(keldoObject *key, keldoObject *val);
void moduleNotifyUserChanged(client *c);
void moduleForkDoneHandler(int exitcode, int bysignal);
void moduleHandleBlockedClients(void);
int moduleBlockedClientMayTimeout(client *c);
// HELLO's "modules" entry: an array with one map (name, version) per loaded
// module.
void addReplyLoadedModules(client *c);
int moduleClientIsBlockedOnKeys(client *c);
void unblockClientFromModule(client *c);
void moduleBlockedClientTimedOut(client *c);
int moduleTryServeClientBlockedOnKey(client *c, keldoObject *key);
// Queues the module-blocked client's handle to be unblocked on the main
// thread.
void moduleUnblockClient(client *c);
// Appends the modules' INFO sections / one line per loaded module.
sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections);
sds genModulesInfoString(sds info);

// Module commands and value types.
// Keys of a module command that declared them through the API: the count,
// positions in result.
int moduleGetCommandKeysViaAPI(struct keldoCommand *cmd, keldoObject **argv, int argc,
                               struct keysResult *result);
// A copy of a module value through its type's copy method, or NULL after
// replying that the type cannot be copied.
keldoObject *moduleTypeDupOrReply(client *c, keldoObject *fromkey, keldoObject *tokey, keldoObject *value);
// The TYPE name of a module value.
const char *moduleTypeName(keldoObject *o);

// Module values in KSF payloads (snapshots, DUMP/RESTORE).
// The type whose id equals id in all but the low 10 bits (the encoding
// version), or NULL.
moduleType *moduleTypeLookupModuleByID(uint64_t id);
// The 9-character type name packed in a type id, NUL-terminated, into
// name[10].
void moduleTypeNameByID(char *name, uint64_t moduleid);
// Writes a module value's payload: its type id, the items of the type's save
// method, the end marker. Bytes written (without a stream: the bytes it
// would write), or -1.
ssize_t moduleKsfSaveValue(struct _rio *r, keldoObject *o, keldoObject *key);
// Loads a module value of type mt (id read already) with the type's load
// method; ver is 1 for items without opcodes, 2 with opcodes and the end
// marker. The new value object, or NULL after reporting why.
keldoObject *moduleKsfLoadValue(struct _rio *r, moduleType *mt, uint64_t moduleid, int ver, sds key);
