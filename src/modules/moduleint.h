#pragma once
// Records of the module system shared by its own files: the loaded-module
// record, the context of every call into module code, the pool and the
// auto-memory queue, and the few internal routines the files call in each
// other. Nothing outside src/modules includes this header.
//
// Invariants:
//  1. A KeldoModuleCtx lives on the stack of the server routine that calls
//     the module and is released with moduleFreeContext before it returns;
//     its first field is the API lookup function, read by modules.
//  2. A KeldoModule record is in `modules` only between a successful OnLoad
//     and the end of its unload.
//
// Main thread only (module threads enter under the module global lock).

#define KELDOMODULE_CORE
#include "modules/keldomodule.h"

#include <cstdint>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "server/commands/commands.h"
#include "server/commands/getkeys.h"
#include "server/net/client.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "types/zset/t_zset.h"

// One loaded module.
typedef struct KeldoModule {
    void *handle; // dlopen handle
    sds name;     // also the key in `modules`
    int ver;
    int apiver;
    list *types;   // its data types
    list *usedby;  // modules using functions it exported
    list *using_;  // modules whose exported functions it uses
    list *filters; // its command filters
    int in_call;   // nesting of KeldoModule_Call made by it
    int in_hook;   // nesting of server-event callbacks running for it
    int options;   // KELDOMODULE_OPTIONS_...
    int blocked_clients;
    KeldoModuleInfoFunc info_cb;
    KeldoModuleDefragFunc defrag_cb;
} KeldoModule;

// Auto-memory kinds.
#define KELDOMODULE_AM_KEY 0
#define KELDOMODULE_AM_STRING 1
#define KELDOMODULE_AM_REPLY 2
#define KELDOMODULE_AM_FREED 3
#define KELDOMODULE_AM_DICT 4
#define KELDOMODULE_AM_INFO 5

typedef struct KeldoModuleAutoMemEntry {
    void *ptr;
    int type;
} KeldoModuleAutoMemEntry;

// One block of a context's pool.
//   OFFSET SIZE DESCRIPTION
//   0      4    size: data bytes of the block
//   4      4    used: bytes handed out
//   8      8    next: the older block
//   16     size the data (8-aligned)
typedef struct KeldoModulePoolBlock {
    uint32_t size;
    uint32_t used;
    struct KeldoModulePoolBlock *next;
    char memory[];
} KeldoModulePoolBlock;

#define KELDOMODULE_POOL_BLOCK_MIN 8192

// Context flags.
#define KELDOMODULE_CTX_AUTO_MEMORY (1 << 0)
#define KELDOMODULE_CTX_KEYS_POS_REQUEST (1 << 1)
#define KELDOMODULE_CTX_BLOCKED_REPLY (1 << 2)
#define KELDOMODULE_CTX_BLOCKED_TIMEOUT (1 << 3)
#define KELDOMODULE_CTX_THREAD_SAFE (1 << 4)
#define KELDOMODULE_CTX_BLOCKED_DISCONNECTED (1 << 5)
#define KELDOMODULE_CTX_MODULE_COMMAND_CALL (1 << 6)
#define KELDOMODULE_CTX_MULTI_EMITTED (1 << 7)
// A thread-safe context whose client still waits for the fields that need
// the lock (settleClient): made on a module thread without the lock.
#define KELDOMODULE_CTX_CLIENT_UNSETTLED (1 << 8)

struct KeldoModuleCtx {
    void *getapifuncptr; // moduleGetApi: read by modules, stays first
    KeldoModule *module;
    struct client *client;
    KeldoModuleBlockedClient *blocked_client;
    KeldoModuleAutoMemEntry *amqueue;
    int amqueue_len;
    int amqueue_used;
    int flags;
    void **postponed_arrays;
    int postponed_arrays_count;
    void *blocked_privdata;
    robj *blocked_ready_key;
    keysResult *keys_result;
    KeldoModulePoolBlock *pa_head;
    keldoOpArray saved_oparray;
};

// The handle of a blocked client: the fields the context and the time
// measurement use. A module thread reads what it needs of the blocked
// client from `client_id` and `dbid`, never through `client`.
struct KeldoModuleBlockedClient {
    struct client *client;
    KeldoModule *module;
    KeldoModuleCmdFunc reply_callback;
    KeldoModuleCmdFunc timeout_callback;
    KeldoModuleDisconnectFunc disconnect_callback;
    KeldoModuleFreePrivDataFunc free_privdata;
    void *privdata;
    struct client *reply_client;
    // The blocked client's id while the handle has a client, else 0:
    // written by the main thread, read by any (atomic, relaxed).
    uint64_t client_id;
    int dbid;
    int blocked_on_keys;
    int unblocked;
    uint64_t background_timer;
    uint64_t background_duration;
};

// One module command: the record in the command table points back here
// through its key-extraction slot.
typedef struct KeldoModuleCommandProxy {
    KeldoModule *module;
    KeldoModuleCmdFunc func;
    struct keldoCommand *keldo_command;
} KeldoModuleCommandProxy;

typedef struct KeldoModuleSharedAPI {
    void *func;
    KeldoModule *module;
} KeldoModuleSharedAPI;

struct KeldoModuleDict {
    struct rax *rax;
};

struct KeldoModuleDictIter {
    KeldoModuleDict *dict;
    raxIterator ri;
};

struct KeldoModuleInfoCtx {
    KeldoModule *module;
    const char *requested_section;
    sds info;
    int sections;
    int in_section;
    int in_dict_field;
};

struct KeldoModuleServerInfoData {
    struct rax *rax;
};

// ---------------------------------------------------------------------------
// Key handles (keys.cpp, keys_zset.cpp, keys_stream.cpp).

// The sorted-set range of a key handle.
#define KELDOMODULE_ZSET_RANGE_NONE 0
#define KELDOMODULE_ZSET_RANGE_LEX 1
#define KELDOMODULE_ZSET_RANGE_SCORE 2

// An open key. The handle holds one reference to `key`; `value` is the
// database's object (no reference of its own), NULL when the key does not
// exist. The union is used by the value's type, recorded in `utype` when
// the union was set up, so that it can be dropped after the value itself
// was freed by a command the module ran (moduleKeyRevalidate).
struct KeldoModuleKey {
    KeldoModuleCtx *ctx;
    keyspaceDb *db;
    robj *key;
    robj *value;
    void *iter; // running stream iterator (heap), or NULL
    int mode;
    int utype;           // OBJ_ZSET or OBJ_STREAM when the union is in use, else -1
    listNode *open_node; // this handle in the list of open handles
    int modified;        // the key was signalled as modified by a running Call
    union {
        struct {
            uint32_t type; // KELDOMODULE_ZSET_RANGE_...
            zrangespec rs;
            zlexrangespec lrs;
            void *current; // skiplist node or compact member entry
            int er;        // end of range reached
        } zset;
        struct {
            streamID currentid;
            int64_t numfieldsleft;
            int signalready; // wake clients blocked on the stream at close
        } stream;
    } u;
};

// Releases what the handle holds (not the handle).
void moduleCloseKey(KeldoModuleKey *key);
// Resets the type state of the handle after its value changed.
void moduleInitKeyTypeSpecific(KeldoModuleKey *key);
// Points the handle at the key's current value when that is no longer the
// one it holds (a command run through KeldoModule_Call, a flush or another
// handle replaced or deleted it; the old one may be freed), or when a Call
// signalled the key as modified (the value may have changed in place): the
// iteration state is dropped without touching the value, as when the
// iteration ends. No lookup side effects (expiry, statistics).
void moduleKeyRevalidate(KeldoModuleKey *key);
// moduleKeyRevalidate for every open handle, after something that may have
// changed any key.
void moduleRevalidateOpenKeys(void);
// Bracket the command KeldoModule_Call runs: between them the keys it
// signals as modified mark the open handles on them; the end revalidates
// every open handle. Calls nest.
void moduleKeysCallStart(void);
void moduleKeysCallEnd(void);
// Ends the iterations of the other open handles of key's key and looks
// their value up again (moduleKeyRevalidate), after key made, replaced or
// deleted its value or changed a sorted set or stream in place.
void moduleKeyValueChanged(KeldoModuleKey *key);
// 0 created an empty value of the key type for a writable handle holding
// none; 1 refused.
int moduleCreateEmptyKey(KeldoModuleKey *key, int type);
// 1 after deleting the emptied list, set, sorted set, hash or stream of a
// writable handle; 0 otherwise.
int moduleDelKeyIfEmpty(KeldoModuleKey *key);
// Ends a sorted-set range of the handle (frees its member bounds).
void moduleZsetKeyReset(KeldoModuleKey *key);
// Stops a running stream iteration of the handle.
void moduleStreamIteratorRelease(KeldoModuleKey *key);

// ---------------------------------------------------------------------------
// Call replies (call.cpp).

#define KELDOMODULE_REPLYFLAG_TOPARSE (1 << 0)
#define KELDOMODULE_REPLYFLAG_NESTED (1 << 1)

struct KeldoModuleCallReply {
    KeldoModuleCtx *ctx;
    int type;
    int flags;
    size_t len;
    char *proto; // sds of a top node; a pointer into it for an element
    size_t protolen;
    union {
        const char *str;
        long long ll;
        struct KeldoModuleCallReply *array;
    } val;
    list *deferred_error_list; // top node only
};

// An unparsed top node owning proto (an sds) and the error list.
KeldoModuleCallReply *moduleCreateCallReplyFromProto(KeldoModuleCtx *ctx, sds proto, list *deferred_errors);
void moduleParseCallReply(KeldoModuleCallReply *reply);
void moduleFreeCallReplyRec(KeldoModuleCallReply *reply, int freenested);

// ---------------------------------------------------------------------------
// Data types and value I/O (types.cpp).

struct moduleType {
    uint64_t id; // nine 6-bit name symbols, then a 10-bit encoding version
    KeldoModule *module;
    KeldoModuleTypeLoadFunc ksf_load;
    KeldoModuleTypeSaveFunc ksf_save;
    KeldoModuleTypeRewriteFunc aof_rewrite;
    KeldoModuleTypeMemUsageFunc mem_usage;
    KeldoModuleTypeDigestFunc digest;
    KeldoModuleTypeFreeFunc free;
    KeldoModuleTypeFreeEffortFunc free_effort;
    KeldoModuleTypeUnlinkFunc unlink;
    KeldoModuleTypeCopyFunc copy;
    KeldoModuleTypeDefragFunc defrag;
    KeldoModuleTypeAuxLoadFunc aux_load;
    KeldoModuleTypeAuxSaveFunc aux_save;
    int aux_save_triggers;
    char name[10];
};

// The handle given to the save, load and rewrite methods.
struct KeldoModuleIO {
    uint64_t bytes; // bytes written so far
    struct _rio *rio;
    moduleType *type;
    int error; // set by the first failing primitive; later ones do nothing
    int ver;   // 2: items carry opcodes; 1: older items without; 0 saving
    KeldoModuleCtx *ctx;
    robj *key;
};

struct KeldoModuleDigest {
    unsigned char o[20]; // the current sequence
    unsigned char x[20]; // the value's digest
};

struct KeldoModuleDefragCtx {
    uint64_t defragged;
    long long endtime;
    unsigned long *cursor;
};

// The loaded modules (name, any case -> record) and the exported functions.
extern dict *modules;
extern client *moduleReusedClient;

// ---------------------------------------------------------------------------
// Registry (registry.cpp).
// Keys are constant C strings compared case-sensitively; nothing is freed.
extern dictType moduleAPIDictType;
// Exported function name -> KeldoModuleSharedAPI.
extern dict *moduleSharedAPI;
// Fills the registry and creates moduleSharedAPI.
void moduleRegisterCoreAPI(void);
// Functions in the registry.
unsigned long moduleApiCount(void);
// 0 and the function at *out when the name is registered; 1 otherwise.
int moduleGetApi(const char *funcname, void **out);
// 0 added, 1 when the name was already registered.
int moduleRegisterApi(const char *funcname, void *funcptr);

// ---------------------------------------------------------------------------
// Contexts (context.cpp).
// A zeroed context whose lookup field is moduleGetApi.
void moduleInitContext(KeldoModuleCtx *ctx);
void moduleFreeContext(KeldoModuleCtx *ctx);
// Frees a thread-safe context's fake client now when the calling thread may
// touch server state (the main thread, or one holding the lock), else hands
// it to the main thread (blocking.cpp).
void moduleFreeContextClient(client *c);
void moduleAutoMemoryAdd(KeldoModuleCtx *ctx, int type, void *ptr);
int moduleAutoMemoryFreed(KeldoModuleCtx *ctx, int type, void *ptr);
void moduleAutoMemoryCollect(KeldoModuleCtx *ctx);
// Flag words to command bits; -1 on a word outside the table.
int64_t moduleCommandFlagsFromString(const char *s);
void moduleCommandDispatch(client *c);
// Deletes every command of the module from both command tables.
void moduleUnregisterCommands(KeldoModule *module);

// ---------------------------------------------------------------------------
// Replies and propagation (replies.cpp, propagation.cpp).
client *moduleGetReplyClient(KeldoModuleCtx *ctx);
void moduleHandlePropagationAfterCommand(KeldoModuleCtx *ctx);
void moduleReplicateMultiIfNeeded(KeldoModuleCtx *ctx);
// The argument vector of a format; NULL on a bad letter (nothing leaks).
robj **moduleCreateArgvFromUserFormat(const char *cmdname, const char *fmt, int *argcp, int *flags,
                                      va_list ap);
int modulePopulateClientInfoStructure(void *ci, client *c, int structver);
int modulePopulateReplicationInfoStructure(void *ri, int structver);

// ---------------------------------------------------------------------------
// Shared APIs (dictinfo.cpp).
int moduleUnregisterSharedAPI(KeldoModule *module);
int moduleUnregisterUsedAPI(KeldoModule *module);

// ---------------------------------------------------------------------------
// What a module subscribed or scheduled, removed at its unload (events.cpp,
// timers.cpp, filters.cpp).
void moduleUnsubscribeAllServerEvents(KeldoModule *module);
void moduleUnsubscribeNotifications(KeldoModule *module);
void moduleUnregisterClusterReceivers(KeldoModule *module);
void moduleUnregisterTimers(KeldoModule *module);
// Removes and frees the module's filters; the count found in the global list.
int moduleUnregisterFilters(KeldoModule *module);
// Forgets the fork child's done handler when it is code of the module.
void moduleUnregisterForkHandler(KeldoModule *module);
// Tells the client's authenticating module, then falls back to the default
// user; the client is closed (after its reply when its command runs now).
void revokeClientAuthentication(client *c);

// ---------------------------------------------------------------------------
// Every API implementation, declared from the one list: a definition with
// another type would not satisfy these declarations and the registry would
// not link.
#define KELDOMODULE_DECLARE_IMPL(ret, name, params) ret moduleApi##name params;
KELDOMODULE_API_LIST(KELDOMODULE_DECLARE_IMPL)
#undef KELDOMODULE_DECLARE_IMPL
