#pragma once
// Extension modules: the entry points the server core calls.

#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/sds.h"
#include "server/process/server.h"

struct keysResult;
struct _rio;
typedef struct moduleType moduleType;

// The server side of the public module interface: event ids, sub-events and
// the event records (KeldoModuleFlushInfo, KeldoModuleSwapDbInfo, ...).
#ifndef KELDOMODULE_CORE
#define KELDOMODULE_CORE
#endif
#include "modules/keldomodule.h"

void moduleInitModulesSystem(void);
void moduleCreateReusedClient(void);
// Loads the modules queued by `loadmodule`; exits 1 at the first failure.
void moduleLoadFromQueue(void);
// Loads the library at path and runs its OnLoad with the arguments (NULL
// when argc is 0). C_OK, or C_ERR with the reason logged.
int moduleLoad(const char *path, keldoObject **argv, int argc);
// C_OK, or C_ERR with errno: ENOENT no such module, EBUSY it has data types,
// EPERM other modules use its exported functions, EAGAIN it has blocked
// clients, EINPROGRESS its code is running, ECANCELED its OnUnload refused.
int moduleUnload(sds name);
void moduleFireServerEvent(uint64_t eid, int subid, void *data);
// Fires the loading-progress event (of the AOF when is_aof), at most hz
// times a second.
void processModuleLoadingProgressEvent(int is_aof);
int moduleCount(void);
void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask);
int moduleTerminateForkChild(int child_pid, int wait);
// The module global lock: the main thread holds it except while the event
// loop waits (when a module is loaded). moduleTryAcquireGIL gives the
// pthread result (0 taken, EBUSY held elsewhere).
void moduleAcquireGIL(void);
int moduleTryAcquireGIL(void);
void moduleReleaseGIL(void);
// Delivers a module message from the cluster bus to the receiver of its
// type registered under module_id, if any.
void moduleCallClusterReceivers(const char *sender_id, uint64_t module_id, uint8_t type,
                                const unsigned char *payload, uint32_t len);

// Module hooks of the command path and the keyspace; with no module loaded
// there is nothing to call.
void moduleCallCommandFilters(client *c);
// The registered command filters (NULL before the first); whether any is
// registered is checked before each moduleCallCommandFilters.
extern list *moduleCommandFilters;
static inline int moduleCommandFiltersActive(void) {
    return moduleCommandFilters != NULL && listLength(moduleCommandFilters) != 0;
}
void moduleNotifyKeyspaceEvent(int type, const char *event, keldoObject *key, int dbid);
void moduleNotifyKeyUnlink(keldoObject *key, keldoObject *val);
// Called with every key signalled as modified (key NULL: every key of db,
// after a flush or a swap of databases). While a command run through
// KeldoModule_Call is running, the module key handles open on such a key
// give up their iteration when the call returns; otherwise nothing.
void moduleNotifyKeyModified(keyspaceDb *db, keldoObject *key);
void moduleNotifyUserChanged(client *c);
void moduleForkDoneHandler(int exitcode, int bysignal);
// Before sleep: finishes every handle modules unblocked (reply callback,
// reply, private data). While clients are paused, the replies of commands
// the pause would hold stay queued, in order, until it ends.
void moduleHandleBlockedClients(void);
// Whether CLIENT UNBLOCK may end c's wait: not for a module-blocked client
// without a time-out callback, nor for one its module unblocked already.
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
// MEMORY USAGE of a module value: its type's mem_usage method (0 without).
size_t moduleTypeMemUsage(keldoObject *o);
// The effort of freeing a module value: its type's free_effort method; 1
// without one, the largest effort when the method does not know (0).
unsigned long moduleTypeFreeEffort(keldoObject *key, keldoObject *o);
// Defragmentation of module data, for a defragmentation cycle on the main
// thread (the allocator cannot move memory, so no cycle runs). `defragged`
// grows by the allocations moved.
// One step of a module value deferred by moduleDefragValue: the type's
// defrag method resumes at *cursor and should stop once endtime (wall-clock
// microseconds, 0: no limit) has passed. 1 when more work is left (the
// cursor as the method left it), 0 when done or without a method (*cursor
// is then 0).
int moduleLateDefrag(keldoObject *key, keldoObject *value, unsigned long *cursor, long long endtime,
                     long long *defragged);
// Moves the module value's holder, then runs the type's defrag method
// without limit. 1 when done (or the type has no method), 0 when the value's
// free effort is above active-defrag-max-scan-fields: the caller then
// finishes it with moduleLateDefrag.
int moduleDefragValue(keldoObject *key, keldoObject *value, long long *defragged);
// Runs every loaded module's global defrag callback; the moves they made.
long long moduleDefragGlobals(void);
// Releases a module value through its type's free method.
void moduleTypeFreeValue(moduleType *mt, void *value);
// The 20-byte digest x of a module value through its type's digest method
// (all zero when the type has none).
void moduleTypeDigestValue(moduleType *mt, void *value, unsigned char *x);
// The AOF rewrite of a module value: the commands its type's rewrite method
// emits. 1, or 0 on a write failure.
int moduleRewriteValue(struct _rio *r, keldoObject *key, keldoObject *o);
// 0 when a loaded module has data types and does not handle I/O errors of
// their loading, else 1.
int moduleAllDatatypesHandleErrors(void);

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
// Module aux data in snapshots. One aux record of type mt for the trigger
// when (1 before the keyspace, 2 after it): bytes written, or -1.
ssize_t ksfSaveSingleModuleAux(struct _rio *r, int when, moduleType *mt);
// The aux records of every type whose aux_save_triggers has the when bit,
// in module and registration order: bytes written, or -1 at the first
// failure.
ssize_t moduleSaveTypesAux(struct _rio *r, int when);
// Loads one aux record's items (id, item opcode and when read already)
// with mt's aux_load method and checks its end marker. 0, or -1 after
// logging why; exits 1 when the type has no aux_load method.
int moduleKsfLoadAux(struct _rio *r, moduleType *mt, uint64_t moduleid, int when);
