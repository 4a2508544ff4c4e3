/* keldomodule.h: the interface between keldo-server and extension modules.
 *
 * A module is a shared library exporting two C functions:
 *
 *   int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc);
 *   int KeldoModule_OnUnload(KeldoModuleCtx *ctx);          (optional)
 *
 * It never links against the server. Every server function is reached
 * through a pointer named "KeldoModule_" + the function's name, filled from
 * the server's API registry by KeldoModule_Init() (below), which a module
 * calls first thing in its OnLoad. One translation unit of the module
 * defines KELDOMODULE_MAIN before including this header: that one holds the
 * pointer variables, the others see them as extern.
 *
 * Plain C (C99 and later), usable from C++. Every function of the API is
 * listed once, in KELDOMODULE_API_LIST: the server builds its registry from
 * the same list, so declarations and implementations cannot drift apart.
 */
#ifndef KELDOMODULE_H
#define KELDOMODULE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results and versions ---------------------------------------------- */
#define KELDOMODULE_OK 0
/* Success is 0 and failure is 1, so compare results with these names rather than testing them as
   booleans: `if (KeldoModule_UnregisterCommandFilter(...))` is true on failure. Some calls use
   another convention. Scan and ScanKey return 1 when more steps remain, and Fork returns -1 when
   no child could be started. */
#define KELDOMODULE_ERR 1
/* This is a value for the last argument of KeldoModule_Init, which passes it on to
   SetModuleAttribs unchanged and compares it with nothing itself. */
#define KELDOMODULE_APIVER_1 1
/* This equals the highest version group in KeldoModuleTypeMethods below. The two have to move
   together: a fourth group of fields there means 4 here, since a table's version states how many
   groups it fills. */
#define KELDOMODULE_TYPE_METHOD_VERSION 3

/* ---- Key handles --------------------------------------------------------- */
#define KELDOMODULE_READ (1 << 0)
/* Modes are bits and combine with `|`: reading and writing together is 1 | 2 = 3. */
#define KELDOMODULE_WRITE (1 << 1)
/* This bit sits well above the access bits, leaving bits 2 to 15 free between them. Scan opens
   each key it reports with KELDOMODULE_READ and this flag, which makes the mode 1 | 65536 = 65537. */
#define KELDOMODULE_OPEN_KEY_NOTOUCH (1 << 16)

/* Key types are consecutive numbers, not bits, so compare them with `==`. A mask test would
   mislead: HASH is 3, which has the bits of both STRING (1) and LIST (2). EMPTY is 0, so a plain
   truth test on a type separates it from the seven others. */
#define KELDOMODULE_KEYTYPE_EMPTY 0
#define KELDOMODULE_KEYTYPE_STRING 1
#define KELDOMODULE_KEYTYPE_LIST 2
#define KELDOMODULE_KEYTYPE_HASH 3
#define KELDOMODULE_KEYTYPE_SET 4
#define KELDOMODULE_KEYTYPE_ZSET 5
#define KELDOMODULE_KEYTYPE_MODULE 6
#define KELDOMODULE_KEYTYPE_STREAM 7
/* The expiry functions carry times as long long, which is signed. A negative marker therefore
   cannot be mistaken for a time of zero or more. */
#define KELDOMODULE_NO_EXPIRE -1
/* These two are choices for the `where` argument of ListPush and ListPop, not flags. The head is
   0, so it cannot be found by masking, and or-ing both together just gives the tail. */
#define KELDOMODULE_LIST_HEAD 0
#define KELDOMODULE_LIST_TAIL 1

/* Sorted-set add flags: XX, NX, GT, LT in; ADDED, UPDATED, NOP out. */
#define KELDOMODULE_ZADD_XX (1 << 0)
/* Input and output flags travel through the same int, the one `flagsptr` points to in ZsetAdd and
   ZsetIncrby, so no input bit may reuse an output bit. The caller's int can be changed by the
   call, so set it again before passing it to another one. */
#define KELDOMODULE_ZADD_NX (1 << 1)
#define KELDOMODULE_ZADD_ADDED (1 << 2)
/* The output bits are 4, 8 and 16, which gives a mask of 28. Test for them with `&` after the
   call, because the int is a set of bits and not a single code. */
#define KELDOMODULE_ZADD_UPDATED (1 << 3)
#define KELDOMODULE_ZADD_NOP (1 << 4)
/* GT and LT come after the output bits, so the input flags are not contiguous: 1 | 2 | 32 | 64 =
   99. A mask such as `flags & 3` would drop these two. Moving them down would collide with ADDED
   and UPDATED and change the values that built modules hold. */
#define KELDOMODULE_ZADD_GT (1 << 5)
#define KELDOMODULE_ZADD_LT (1 << 6)

/* This is the value to pass when no option is wanted. HashSet and HashGet take `flags` as a fixed
   argument before their variable ones, so it cannot be left out: the first field would be taken as
   the flags. */
#define KELDOMODULE_HASH_NONE 0
/* NX is bit 0 here, while in the sorted-set flags above bit 0 is XX and NX is bit 1. The two
   families are not interchangeable: KELDOMODULE_ZADD_NX handed to a hash call reads as
   KELDOMODULE_HASH_XX. */
#define KELDOMODULE_HASH_NX (1 << 0)
#define KELDOMODULE_HASH_XX (1 << 1)
/* Arguments after `flags` in HashSet and HashGet are variadic, so the compiler checks neither
   their types nor their number. The flags are the only typed information that comes before them,
   and have to agree with what the caller really passes. */
#define KELDOMODULE_HASH_CFIELDS (1 << 2)
#define KELDOMODULE_HASH_EXISTS (1 << 3)
/* The five hash options occupy bits 0 to 4, so together they make 31 and a new one would start at
   1 << 5. */
#define KELDOMODULE_HASH_COUNT_ALL (1 << 4)
/* In place of a value in KeldoModule_HashSet: delete the field. */
#define KELDOMODULE_HASH_DELETE ((KeldoModuleString *)(uintptr_t)1)

/* The stream flags are three separate sets, one each for StreamAdd, StreamIteratorStart and the
   trim calls. AUTOID, EXCLUSIVE and APPROX all have the value 1, so a flag passed to the wrong
   function is taken as a different one with no complaint from the compiler. */
#define KELDOMODULE_STREAM_ADD_AUTOID (1 << 0)
#define KELDOMODULE_STREAM_ITERATOR_EXCLUSIVE (1 << 0)
/* It combines with EXCLUSIVE as 1 | 2 = 3, since both belong to the iterator's set. */
#define KELDOMODULE_STREAM_ITERATOR_REVERSE (1 << 1)
#define KELDOMODULE_STREAM_TRIM_APPROX (1 << 0)

/* ---- Data types ---------------------------------------------------------- */
#define KELDOMODULE_AUX_BEFORE_KSF (1 << 0)
/* These are bits so that the `aux_save_triggers` field of the type methods can hold both moments
   at once, as 1 | 2 = 3. */
#define KELDOMODULE_AUX_AFTER_KSF (1 << 1)

/* ---- Replies ------------------------------------------------------------- */
#define KELDOMODULE_POSTPONED_ARRAY_LEN -1
/* Unknown is negative because 0 is already a real type, KELDOMODULE_REPLY_STRING. A truth test on
   a reply type is therefore wrong in both directions: a string gives false and an unknown reply
   gives true. The -1 is also the postponed array length above, but that one is a length for
   ReplyWithArray and never a reply type. */
#define KELDOMODULE_REPLY_UNKNOWN -1
#define KELDOMODULE_REPLY_STRING 0
/* This has the same value as KELDOMODULE_ERR but is not a result code. It is one of the numbers 0
   to 4 that CallReplyType deals in, where an error is just another kind of reply. */
#define KELDOMODULE_REPLY_ERROR 1
#define KELDOMODULE_REPLY_INTEGER 2
#define KELDOMODULE_REPLY_ARRAY 3
#define KELDOMODULE_REPLY_NULL 4

/* ---- Module options ------------------------------------------------------ */
#define KELDOMODULE_OPTIONS_HANDLE_IO_ERRORS (1 << 0)
/* Options are bits handed over as one int to SetModuleOptions, so wanting both means passing 1 | 2
   = 3 in a single call. */
#define KELDOMODULE_OPTIONS_NO_IMPLICIT_SIGNAL_MODIFIED (1 << 1)

/* ---- Context flags (KeldoModule_GetContextFlags) ------------------------- */
#define KELDOMODULE_CTX_FLAGS_LUA (1 << 0)
/* The context flags use bits 0 to 21 of the int that GetContextFlags returns. Several can be set
   together, so test each with `&` and do not compare the whole value with `==`. */
#define KELDOMODULE_CTX_FLAGS_MULTI (1 << 1)
#define KELDOMODULE_CTX_FLAGS_MASTER (1 << 2)
/* Master and replica have a bit each, so code can test for the role it needs directly instead of
   inferring it from the absence of the other. */
#define KELDOMODULE_CTX_FLAGS_SLAVE (1 << 3)
#define KELDOMODULE_CTX_FLAGS_READONLY (1 << 4)
#define KELDOMODULE_CTX_FLAGS_CLUSTER (1 << 5)
#define KELDOMODULE_CTX_FLAGS_AOF (1 << 6)
/* The persistence flags in this set are unrelated to the auxiliary-data bits of similar name
   above: KSF is 128 here, while AUX_BEFORE_KSF is 1. */
#define KELDOMODULE_CTX_FLAGS_KSF (1 << 7)
#define KELDOMODULE_CTX_FLAGS_MAXMEMORY (1 << 8)
#define KELDOMODULE_CTX_FLAGS_EVICT (1 << 9)
/* OOM and OOM_WARNING are two bits and not two levels of one field, so test them separately: 1024
   for the first and 2048 for the second. */
#define KELDOMODULE_CTX_FLAGS_OOM (1 << 10)
#define KELDOMODULE_CTX_FLAGS_OOM_WARNING (1 << 11)
#define KELDOMODULE_CTX_FLAGS_REPLICATED (1 << 12)
#define KELDOMODULE_CTX_FLAGS_LOADING (1 << 13)
/* The replica link states take four neighbouring bits, 14 to 17, or 245760 as a mask. They are
   still single flags: read each by name, not as a number shifted out of the mask. */
#define KELDOMODULE_CTX_FLAGS_REPLICA_IS_STALE (1 << 14)
#define KELDOMODULE_CTX_FLAGS_REPLICA_IS_CONNECTING (1 << 15)
#define KELDOMODULE_CTX_FLAGS_REPLICA_IS_TRANSFERRING (1 << 16)
#define KELDOMODULE_CTX_FLAGS_REPLICA_IS_ONLINE (1 << 17)
#define KELDOMODULE_CTX_FLAGS_ACTIVE_CHILD (1 << 18)
#define KELDOMODULE_CTX_FLAGS_MULTI_DIRTY (1 << 19)
#define KELDOMODULE_CTX_FLAGS_IS_CHILD (1 << 20)
/* The highest flag so far is 2097152. There is room up to bit 30, because shifting 1 into bit 31
   overflows a 32-bit signed int. */
#define KELDOMODULE_CTX_FLAGS_DENY_BLOCKING (1 << 21)

/* ---- Client information flags -------------------------------------------- */
#define KELDOMODULE_CLIENTINFO_FLAG_SSL (1 << 0)
/* These go into the 64-bit `flags` field of KeldoModuleClientInfo. They are numbered independently
   of the context flags, where MULTI is 1 << 1 and not 1 << 5 as in this set. */
#define KELDOMODULE_CLIENTINFO_FLAG_PUBSUB (1 << 1)
#define KELDOMODULE_CLIENTINFO_FLAG_BLOCKED (1 << 2)
#define KELDOMODULE_CLIENTINFO_FLAG_TRACKING (1 << 3)
#define KELDOMODULE_CLIENTINFO_FLAG_UNIXSOCKET (1 << 4)
#define KELDOMODULE_CLIENTINFO_FLAG_MULTI (1 << 5)

/* ---- Keyspace-event classes (KeldoModule_SubscribeToKeyspaceEvents) ------ */
#define KELDOMODULE_NOTIFY_GENERIC (1 << 2)
/* The classes start at bit 2 and are meant to be joined with `|` in the `types` argument of
   SubscribeToKeyspaceEvents, so one callback can serve several of them. For strings and lists
   together that is 8 | 16 = 24. */
#define KELDOMODULE_NOTIFY_STRING (1 << 3)
#define KELDOMODULE_NOTIFY_LIST (1 << 4)
#define KELDOMODULE_NOTIFY_SET (1 << 5)
#define KELDOMODULE_NOTIFY_HASH (1 << 6)
#define KELDOMODULE_NOTIFY_ZSET (1 << 7)
#define KELDOMODULE_NOTIFY_EXPIRED (1 << 8)
#define KELDOMODULE_NOTIFY_EVICTED (1 << 9)
#define KELDOMODULE_NOTIFY_STREAM (1 << 10)
/* This class and the next, LOADED, are outside KELDOMODULE_NOTIFY_ALL. A subscriber that wants
   misses as well has to add the bit itself: 10236 | 2048 = 12284. */
#define KELDOMODULE_NOTIFY_KEY_MISS (1 << 11)
#define KELDOMODULE_NOTIFY_LOADED (1 << 12)
#define KELDOMODULE_NOTIFY_MODULE (1 << 13)
/* The literal is the sum of bits 2 to 10, which is 2044, and bit 13 (MODULE), which is 8192. It
   leaves out KEY_MISS (2048) and LOADED (4096): with them it would be 16380. Nothing derives it
   from the names above, so a new class that should belong to it has to be added to the number by
   hand. */
#define KELDOMODULE_NOTIFY_ALL 10236

/* ---- Cluster nodes and flags --------------------------------------------- */
#define KELDOMODULE_NODE_ID_LEN 40
/* Node flags come back as bits in the int behind the `flags` argument of GetClusterNodeInfo.
   Several can hold for one node, for instance MYSELF and MASTER together as 1 | 2 = 3. */
#define KELDOMODULE_NODE_MYSELF (1 << 0)
#define KELDOMODULE_NODE_MASTER (1 << 1)
#define KELDOMODULE_NODE_SLAVE (1 << 2)
/* PFAIL and FAIL are different bits, so a test for one does not cover the other. Code that wants
   either has to test against 8 | 16 = 24. */
#define KELDOMODULE_NODE_PFAIL (1 << 3)
#define KELDOMODULE_NODE_FAIL (1 << 4)
#define KELDOMODULE_NODE_NOFAILOVER (1 << 5)
/* Zero means that no flag is set, so it can be passed to SetClusterFlags but not looked for with
   `&`, which would always give 0. */
#define KELDOMODULE_CLUSTER_FLAG_NONE 0
/* The values begin at 1 << 1 and bit 0 has no name here. Both flags together are 2 | 4 = 6, not 3,
   so write the names and not numbers counted from the first bit. */
#define KELDOMODULE_CLUSTER_FLAG_NO_FAILOVER (1 << 1)
#define KELDOMODULE_CLUSTER_FLAG_NO_REDIRECTION (1 << 2)

/* ---- Command filters ----------------------------------------------------- */
#define KELDOMODULE_CMDFILTER_NOSELF (1 << 0)

/* ---- Server events ------------------------------------------------------- */
#define KELDOMODULE_EVENT_REPLICATION_ROLE_CHANGED 0
/* Event ids are consecutive numbers, 0 to 13, that go into the `id` field of KeldoModuleEvent.
   They cannot be or-ed into one subscription: 1 | 2 is 3, which is the loading event. Subscribing
   to two events takes two calls. */
#define KELDOMODULE_EVENT_PERSISTENCE 1
#define KELDOMODULE_EVENT_FLUSHDB 2
#define KELDOMODULE_EVENT_LOADING 3
#define KELDOMODULE_EVENT_CLIENT_CHANGE 4
#define KELDOMODULE_EVENT_SHUTDOWN 5
#define KELDOMODULE_EVENT_REPLICA_CHANGE 6
#define KELDOMODULE_EVENT_MASTER_LINK_CHANGE 7
#define KELDOMODULE_EVENT_CRON_LOOP 8
#define KELDOMODULE_EVENT_MODULE_CHANGE 9
#define KELDOMODULE_EVENT_LOADING_PROGRESS 10
#define KELDOMODULE_EVENT_SWAPDB 11
#define KELDOMODULE_EVENT_REPL_BACKUP 12
/* This is the highest id. A new event takes 14, because built modules carry these numbers as
   constants and renumbering would point them at other events. */
#define KELDOMODULE_EVENT_FORK_CHILD 13

/* Subevent numbers have a meaning only within their event, and each group starts again at 0. A
   callback that serves several events has to look at `event.id` first: subevent 1 is FLUSHDB_END
   for event 2 but MODULE_UNLOADED for event 9. */
#define KELDOMODULE_SUBEVENT_NONE 0
#define KELDOMODULE_SUBEVENT_FLUSHDB_START 0
#define KELDOMODULE_SUBEVENT_FLUSHDB_END 1
#define KELDOMODULE_SUBEVENT_MODULE_LOADED 0
#define KELDOMODULE_SUBEVENT_MODULE_UNLOADED 1
/* Becoming a master is 0, so do not read the subevent as a boolean for having changed: either
   value reports a new role. */
#define KELDOMODULE_SUBEVENT_REPLROLE_NOW_MASTER 0
#define KELDOMODULE_SUBEVENT_REPLROLE_NOW_REPLICA 1
#define KELDOMODULE_SUBEVENT_PERSISTENCE_KSF_START 0
#define KELDOMODULE_SUBEVENT_PERSISTENCE_AOF_START 1
/* There are three different starts, 0 to 2, that share the two endings 3 and 4. A listener that
   must know which kind of save has ended has to remember the start it saw. */
#define KELDOMODULE_SUBEVENT_PERSISTENCE_SYNC_KSF_START 2
#define KELDOMODULE_SUBEVENT_PERSISTENCE_ENDED 3
/* Failure has a number of its own beside ENDED. Code that releases something it took at the start
   has to handle both 3 and 4, or it keeps it after a failed save. */
#define KELDOMODULE_SUBEVENT_PERSISTENCE_FAILED 4
#define KELDOMODULE_SUBEVENT_LOADING_KSF_START 0
#define KELDOMODULE_SUBEVENT_LOADING_AOF_START 1
#define KELDOMODULE_SUBEVENT_LOADING_REPL_START 2
/* The loading group has the same shape as the persistence one, with starts at 0 to 2, the end at 3
   and failure at 4. The numbers agree but the starts do not mean the same, so the groups cannot
   share a switch on the subevent alone. */
#define KELDOMODULE_SUBEVENT_LOADING_ENDED 3
#define KELDOMODULE_SUBEVENT_LOADING_FAILED 4
/* Connected is 0 and disconnected is 1, the same order as for replicas and the master link below:
   the state of being up has the lower number, so `if (subevent)` selects the going down. */
#define KELDOMODULE_SUBEVENT_CLIENT_CHANGE_CONNECTED 0
#define KELDOMODULE_SUBEVENT_CLIENT_CHANGE_DISCONNECTED 1
#define KELDOMODULE_SUBEVENT_REPLICA_ONLINE 0
#define KELDOMODULE_SUBEVENT_REPLICA_OFFLINE 1
#define KELDOMODULE_SUBEVENT_MASTER_LINK_UP 0
#define KELDOMODULE_SUBEVENT_MASTER_LINK_DOWN 1
/* These two tell apart what is being loaded. The amount itself is in the `progress` field of
   KeldoModuleLoadingProgress. */
#define KELDOMODULE_SUBEVENT_LOADING_PROGRESS_KSF 0
#define KELDOMODULE_SUBEVENT_LOADING_PROGRESS_AOF 1
/* A backup is created once and then ends in one of two ways, restore (1) or discard (2). A
   listener that copies data at creation needs to let go of it in both cases. */
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_CREATE 0
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_RESTORE 1
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_DISCARD 2
/* The fork events concern a child process. Its exit code and signal are not part of these numbers;
   for a child that a module started itself they reach its KeldoModuleForkDoneHandler. */
#define KELDOMODULE_SUBEVENT_FORK_CHILD_BORN 0
#define KELDOMODULE_SUBEVENT_FORK_CHILD_DIED 1

/* ---- Opaque handles ------------------------------------------------------ */
typedef struct KeldoModuleCtx KeldoModuleCtx;
/* These structs are only declared here, so a module can hold and pass pointers but cannot read
   fields, copy a handle or take its size. That leaves the server free to change the layouts
   without a rebuild of the modules. */
typedef struct KeldoModuleKey KeldoModuleKey;
typedef struct KeldoModuleCallReply KeldoModuleCallReply;
typedef struct KeldoModuleIO KeldoModuleIO;
typedef struct KeldoModuleDigest KeldoModuleDigest;
typedef struct KeldoModuleBlockedClient KeldoModuleBlockedClient;
typedef struct KeldoModuleDict KeldoModuleDict;
typedef struct KeldoModuleDictIter KeldoModuleDictIter;
/* A filter may use this handle only until it returns. callCommandFilters keeps the struct on its
   own stack and fills it with the client's argument vector and count. It passes the same one to
   each filter in turn, so a filter sees the edits of those before it. The final vector goes back
   to the client after the last one. */
typedef struct KeldoModuleCommandFilterCtx KeldoModuleCommandFilterCtx;
/* Registration returns this handle and puts it at the tail of both the global list and the
   module's own. A successful UnregisterCommandFilter frees it, so the pointer must not be used
   again. The call returns KELDOMODULE_ERR, and frees nothing, when the filter belongs to another
   module. */
typedef struct KeldoModuleCommandFilter KeldoModuleCommandFilter;
typedef struct KeldoModuleInfoCtx KeldoModuleInfoCtx;
typedef struct KeldoModuleServerInfoData KeldoModuleServerInfoData;
/* A new cursor is zeroed, which means the start of a scan. Scan and ScanKey advance it and return
   1 while more remains. The last step returns 0 with errno 0 after delivering its entries, so 0
   does not mean that nothing was found. A further call returns 0 with errno ENOENT until
   ScanCursorRestart. The cursor does not record what it scans, so use one for each scan and
   restart it before changing the target. */
typedef struct KeldoModuleScanCursor KeldoModuleScanCursor;
typedef struct KeldoModuleDefragCtx KeldoModuleDefragCtx;
typedef struct KeldoModuleUser KeldoModuleUser;
/* A module string is the server's own string object. */
#ifdef KELDOMODULE_CORE
typedef struct keldoObject KeldoModuleString;
/* Inside the server this is another name for the real type, as with strings just above, so server
   code passes its own objects through the API without casts. */
typedef struct moduleType KeldoModuleType;
#else
/* On the module's side it is a different, incomplete struct. Only the pointer crosses the
   boundary, so the differing names do no harm, and a module has to read the text through
   StringPtrLen. */
typedef struct KeldoModuleString KeldoModuleString;
typedef struct KeldoModuleType KeldoModuleType;
#endif
/* A timer is named by a number and not by a pointer. StopTimer and GetTimerInfo take it by value,
   so a module can copy and store it freely and has no handle to release. */
typedef uint64_t KeldoModuleTimerID;

/* ---- Records with a fixed layout ---------------------------------------- */
/* Every record handed to a module starts with a 64-bit version (1 here). */

typedef struct KeldoModuleStreamID {
    /* The id is two full 64-bit halves, 16 bytes in all. Compare `ms` first and `seq` only when
       those are equal: 5-9 comes before 6-0. */
    uint64_t ms;
    uint64_t seq;
} KeldoModuleStreamID;

/* Subscriptions and callbacks take this struct by value, so a caller may build it on the stack or
   as a temporary and need not keep it. The layout has to stay the same on both sides, because a
   copy of the whole struct crosses the boundary. */
typedef struct KeldoModuleEvent {
    uint64_t id;      /* KELDOMODULE_EVENT_... */
    uint64_t dataver; /* version of the data record the listener reads */
} KeldoModuleEvent;

/* The caller stores this in `version` before it asks for the data. GetClientInfoById takes the
   record as a `void *`, so the compiler cannot check which struct it gets, and the version in the
   first 8 bytes is what describes it. */
#define KELDOMODULE_CLIENTINFO_VERSION 1
typedef struct KeldoModuleClientInfo {
    uint64_t version; /* set by the caller: 1 */
    uint64_t flags;   /* KELDOMODULE_CLIENTINFO_FLAG_... */
    uint64_t id;
    /* 46 bytes is enough for the longest text form of an IPv6 address, 45 characters with an
       embedded IPv4 part, and the closing NUL. It is the same size as INET6_ADDRSTRLEN on Linux. */
    char addr[46]; /* peer address, NUL-terminated */
    /* The field follows the 46-byte address without a gap, at offset 24 + 46 = 70, and `db` is at
       72. Where uint64_t is aligned to 8 bytes the struct is padded from 74 to 80 bytes. Changing
       the length of `addr` would move both fields and break modules already built. */
    uint16_t port;
    /* Sixteen bits hold database numbers up to 65535. */
    uint16_t db;
} KeldoModuleClientInfo;

/* This belongs to the record below and is counted separately from the other versions: a change to
   one record does not touch the numbers of the rest. */
#define KELDOMODULE_REPLICATIONINFO_VERSION 1
/* The record mixes pointers, ints and 64-bit fields, so its layout depends on the platform. With
   8-byte pointers there are 4 bytes of padding after `master` and again after `masterport`, and
   the size is 64 bytes. Module and server therefore have to be built for the same architecture. */
typedef struct KeldoModuleReplicationInfo {
    uint64_t version;
    int master; /* 1 on a master */
    char *masterhost;
    int masterport;
    char *replid1;
    char *replid2;
    uint64_t repl1_offset;
    uint64_t repl2_offset;
} KeldoModuleReplicationInfo;

/* The fixed-width int32_t fields keep the layout at 8 + 4 + 4 = 16 bytes, with no padding in
   between. */
typedef struct KeldoModuleFlushInfo {
    uint64_t version;
    int32_t sync;  /* 1 synchronous, 0 freed in the background */
    int32_t dbnum; /* -1 for all */
} KeldoModuleFlushInfo;

/* `hz` ends at byte 12, and where uint64_t is aligned to 8 bytes the struct is padded to 16. A
   field added in those last 4 bytes would not change the size, so only `version` could tell a
   reader whether it is filled. */
typedef struct KeldoModuleCronLoop {
    uint64_t version;
    int32_t hz;
} KeldoModuleCronLoop;

/* The name is reached through a const pointer, so a listener reads it and does not free or change
   it. One that needs it after its callback should take a copy, since nothing here promises that
   the text lives longer. */
typedef struct KeldoModuleModuleChange {
    uint64_t version;
    const char *module_name;
    int32_t module_version;
} KeldoModuleModuleChange;

typedef struct KeldoModuleLoadingProgress {
    uint64_t version;
    int32_t hz;
    /* The scale is 1024 and not 100. With 512 of 2048 bytes loaded the value is 256, a quarter,
       and a complete load gives 1024. For a percentage use progress * 100 / 1024, here 25, but
       test for -1 first: the division would turn it into 0 and hide that the total is unknown. */
    int32_t progress; /* loaded bytes * 1024 / total, -1 when unknown */
} KeldoModuleLoadingProgress;

/* The two numbers name the databases that changed places. A module that keeps data by database
   number has to exchange both sides together, since moving one first would overwrite the other. */
typedef struct KeldoModuleSwapDbInfo {
    uint64_t version;
    int32_t dbnum_first;
    int32_t dbnum_second;
} KeldoModuleSwapDbInfo;

/* ---- Callbacks ----------------------------------------------------------- */
typedef int (*KeldoModuleCmdFunc)(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc);
/* `encver` is the encoding version the data was written with, not the one the module would write
   now, so one function can read old and new layouts. It has to read the items in the order the
   save callback wrote them, because the stream is sequential. */
typedef void *(*KeldoModuleTypeLoadFunc)(KeldoModuleIO *io, int encver);
/* There is no return value, so the callback has no way of its own to report a failed write. */
typedef void (*KeldoModuleTypeSaveFunc)(KeldoModuleIO *io, void *value);
/* Unlike the value loader it returns an int and no pointer: auxiliary data belongs to no key, so
   there is no value to hand back. `when` carries the moment, for which the AUX_BEFORE_KSF and
   AUX_AFTER_KSF bits exist. */
typedef int (*KeldoModuleTypeAuxLoadFunc)(KeldoModuleIO *io, int encver, int when);
typedef void (*KeldoModuleTypeAuxSaveFunc)(KeldoModuleIO *io, int when);
/* The callback gets the key's name as well as the value, because it writes commands with EmitAOF,
   and a command that rebuilds the value has to name its key. */
typedef void (*KeldoModuleTypeRewriteFunc)(KeldoModuleIO *io, KeldoModuleString *key, void *value);
/* The value is const here: measuring must not change it. The same holds for the free-effort,
   unlink and copy callbacks below. */
typedef size_t (*KeldoModuleTypeMemUsageFunc)(const void *value);
typedef void (*KeldoModuleTypeDigestFunc)(KeldoModuleDigest *digest, void *value);
typedef void (*KeldoModuleTypeFreeFunc)(void *value);
typedef size_t (*KeldoModuleTypeFreeEffortFunc)(KeldoModuleString *key, const void *value);
/* Unlink takes a const value while the free callback takes a plain one. Releasing the value is the
   job of the free callback, and doing it here as well would free it twice. */
typedef void (*KeldoModuleTypeUnlinkFunc)(KeldoModuleString *key, const void *value);
/* The source stays const and the result is a separate value. If the copy shared memory with the
   original, freeing one of the two keys would leave the other with a dangling pointer. */
typedef void *(*KeldoModuleTypeCopyFunc)(KeldoModuleString *fromkey, KeldoModuleString *tokey,
                                         const void *value);
/* `value` points to the place that holds the value's pointer. Moving an allocation changes its
   address, so a callback that moves the top-level struct has to store the new address in `*value`,
   or the key keeps pointing at memory that was given up. */
typedef int (*KeldoModuleTypeDefragFunc)(KeldoModuleDefragCtx *ctx, KeldoModuleString *key, void **value);
/* `data` is untyped, so the callback picks the record struct from `event.id` before casting. One
   callback can serve several events because both the event and the subevent are passed in. */
typedef void (*KeldoModuleEventCallback)(KeldoModuleCtx *ctx, KeldoModuleEvent event, uint64_t subevent,
                                         void *data);
typedef int (*KeldoModuleNotificationFunc)(KeldoModuleCtx *ctx, int type, const char *event,
                                           KeldoModuleString *key);
/* The payload is raw bytes with a length and need not end in a NUL. Read at most `len` bytes and
   do not hand it to string functions. */
typedef void (*KeldoModuleClusterMessageReceiver)(KeldoModuleCtx *ctx, const char *sender_id, uint8_t type,
                                                  const unsigned char *payload, uint32_t len);
typedef void (*KeldoModuleTimerProc)(KeldoModuleCtx *ctx, void *data);
/* This callback gets no context, only the client's id and the module's own pointer. Whatever state
   it needs has to be reachable through `privdata`, which must stay valid for as long as the
   callback can still be called. */
typedef void (*KeldoModuleUserChangedFunc)(uint64_t client_id, void *privdata);
typedef void (*KeldoModuleDisconnectFunc)(KeldoModuleCtx *ctx, KeldoModuleBlockedClient *bc);
/* This is where a module releases the private data it attached to a blocked client. It also
   receives a context, which releasing strings and dictionaries of the API takes as an argument. */
typedef void (*KeldoModuleFreePrivDataFunc)(KeldoModuleCtx *ctx, void *privdata);
/* With `for_crash_report` set the process is already failing, so the callback should stick to
   plain reads: taking a lock or walking a damaged structure could stop the report itself. */
typedef void (*KeldoModuleInfoFunc)(KeldoModuleInfoCtx *ctx, int for_crash_report);
/* A filter returns nothing, so it cannot refuse a command; it can only edit the arguments, before
   the command is looked up. Filters run in the order of registration. One registered with
   KELDOMODULE_CMDFILTER_NOSELF is skipped while its own module's `in_call` is set. ArgGet returns
   NULL for a position outside 0 to argc - 1. */
typedef void (*KeldoModuleCommandFilterFunc)(KeldoModuleCommandFilterCtx *filter);
/* The handler runs in the parent once the child has been reaped, never in the child. It does not
   run for a child ended by KillForkChild, which clears it, nor after its library has been
   unloaded. Results that must survive the child have to leave it by other means, since only the
   exit code and signal arrive here. */
typedef void (*KeldoModuleForkDoneHandler)(int exitcode, int bysignal, void *user_data);
/* Scan opens the key before this call and closes it afterwards, so the callback must not close it,
   and it should be ready for NULL in its place. The name is released after the callback too:
   retain it to keep it. Deleting keys here is allowed, because the step has collected its names
   already and skips those that are gone by their turn. */
typedef void (*KeldoModuleScanCB)(KeldoModuleCtx *ctx, KeldoModuleString *keyname, KeldoModuleKey *key,
                                  void *privdata);
/* For a set `value` is NULL, for a hash it is the field's value and for a sorted set the score as
   text. Both strings are copies that ScanKey releases when the callback returns, so retain what
   you need. Large values arrive over several steps, while compactly encoded ones come in a single
   call. */
typedef void (*KeldoModuleScanKeyCB)(KeldoModuleKey *key, KeldoModuleString *field, KeldoModuleString *value,
                                     void *privdata);
/* It gets a defragmentation context but no key or value, unlike the per-type callback above, so it
   is the place for memory that a module holds outside the keyspace. The DefragCursorSet and
   DefragCursorGet calls take the same context and can carry a position from one run to the next. */
typedef int (*KeldoModuleDefragFunc)(KeldoModuleDefragCtx *ctx);

/* Methods of a module data type; fields past `version` are read only up to
 * the table's version. */
typedef struct KeldoModuleTypeMethods {
    /* The version comes first so that it can be read before anything is known about the table's
       size. A module built with the version 1 struct passes a shorter table, and reading past
       `free` there would run off its end. Set it to the highest group that is really filled. */
    uint64_t version;
    /* version 1 */
    KeldoModuleTypeLoadFunc ksf_load;
    /* Loading and saving are a pair: a change to what this writes needs a new encoding version,
       which the loader then receives as `encver`. */
    KeldoModuleTypeSaveFunc ksf_save;
    /* This is a second way to store the value, as commands and not as an encoding, so a new field
       in the module's type has to be added here as well as in the save callback. */
    KeldoModuleTypeRewriteFunc aof_rewrite;
    KeldoModuleTypeMemUsageFunc mem_usage;
    KeldoModuleTypeDigestFunc digest;
    /* The callback gets the value alone, with no key and no context, so the value itself has to
       lead to everything that must be released with it. */
    KeldoModuleTypeFreeFunc free;
    /* version 2 */
    KeldoModuleTypeAuxLoadFunc aux_load;
    /* Saving without loading is of little use: data written here has to be read back by
       `aux_load`, in the same order. */
    KeldoModuleTypeAuxSaveFunc aux_save;
    /* This is data among function pointers: a mask of the two KELDOMODULE_AUX bits, with 3 for
       both. A table that was zeroed and not filled in has 0 here, which names neither moment. */
    int aux_save_triggers;
    /* version 3 */
    KeldoModuleTypeFreeEffortFunc free_effort;
    /* Effort and unlink both concern giving up a value before `free` is called for it; the memory
       itself still belongs to `free`. */
    KeldoModuleTypeUnlinkFunc unlink;
    KeldoModuleTypeCopyFunc copy;
    /* This is the last field of version 3. New methods go after it, as a new group under a higher
       version. Inserting one earlier would shift the fields behind it, and tables of built modules
       would then be read as the wrong functions. */
    KeldoModuleTypeDefragFunc defrag;
} KeldoModuleTypeMethods;

/* ---- The API: (return type, name, parameters), one row per function ------ */
/* X(ret, name, params) is applied to each row; the function is registered as
 * "KeldoModule_" #name. */
#define KELDOMODULE_API_LIST(X)                                                                              \
    /* loading */                                                                                            \
    X(void, SetModuleAttribs, (KeldoModuleCtx * ctx, const char *name, int ver, int apiver))                 \
    X(int, IsModuleNameBusy, (const char *name))                                                             \
    /* context, memory, commands */                                                                          \
    X(void *, Alloc, (size_t bytes))                                                                         \
    X(void *, Calloc, (size_t nmemb, size_t size))                                                           \
    X(void *, Realloc, (void *ptr, size_t bytes))                                                            \
    X(void, Free, (void *ptr))                                                                               \
    X(char *, Strdup, (const char *str))                                                                     \
    X(int, CreateCommand,                                                                                    \
      (KeldoModuleCtx * ctx, const char *name, KeldoModuleCmdFunc cmdfunc, const char *strflags,             \
       int firstkey, int lastkey, int keystep))                                                              \
    X(void, CloseKey, (KeldoModuleKey * key))                                                                \
    X(void, FreeCallReply, (KeldoModuleCallReply * reply))                                                   \
    X(void, AutoMemory, (KeldoModuleCtx * ctx))                                                              \
    X(int, IsKeysPositionRequest, (KeldoModuleCtx * ctx))                                                    \
    X(void, KeyAtPos, (KeldoModuleCtx * ctx, int pos))                                                       \
    X(void *, PoolAlloc, (KeldoModuleCtx * ctx, size_t bytes))                                               \
    X(void, SetModuleOptions, (KeldoModuleCtx * ctx, int options))                                           \
    X(void, FreeDict, (KeldoModuleCtx * ctx, KeldoModuleDict * d))                                           \
    X(void, FreeServerInfo, (KeldoModuleCtx * ctx, KeldoModuleServerInfoData * data))                        \
    X(int, BlockedClientMeasureTimeStart, (KeldoModuleBlockedClient * bc))                                   \
    X(int, BlockedClientMeasureTimeEnd, (KeldoModuleBlockedClient * bc))                                     \
    /* strings and replies */                                                                                \
    X(int, WrongArity, (KeldoModuleCtx * ctx))                                                               \
    X(int, ReplyWithLongLong, (KeldoModuleCtx * ctx, long long ll))                                          \
    X(int, ReplyWithError, (KeldoModuleCtx * ctx, const char *err))                                          \
    X(int, ReplyWithSimpleString, (KeldoModuleCtx * ctx, const char *msg))                                   \
    X(int, ReplyWithArray, (KeldoModuleCtx * ctx, long len))                                                 \
    X(int, ReplyWithNullArray, (KeldoModuleCtx * ctx))                                                       \
    X(int, ReplyWithEmptyArray, (KeldoModuleCtx * ctx))                                                      \
    X(void, ReplySetArrayLength, (KeldoModuleCtx * ctx, long len))                                           \
    X(int, ReplyWithString, (KeldoModuleCtx * ctx, KeldoModuleString * str))                                 \
    X(int, ReplyWithEmptyString, (KeldoModuleCtx * ctx))                                                     \
    X(int, ReplyWithVerbatimString, (KeldoModuleCtx * ctx, const char *buf, size_t len))                     \
    X(int, ReplyWithStringBuffer, (KeldoModuleCtx * ctx, const char *buf, size_t len))                       \
    X(int, ReplyWithCString, (KeldoModuleCtx * ctx, const char *buf))                                        \
    X(int, ReplyWithNull, (KeldoModuleCtx * ctx))                                                            \
    X(int, ReplyWithCallReply, (KeldoModuleCtx * ctx, KeldoModuleCallReply * reply))                         \
    X(int, ReplyWithDouble, (KeldoModuleCtx * ctx, double d))                                                \
    X(int, ReplyWithLongDouble, (KeldoModuleCtx * ctx, long double ld))                                      \
    X(int, StringToLongLong, (const KeldoModuleString *str, long long *ll))                                  \
    X(int, StringToDouble, (const KeldoModuleString *str, double *d))                                        \
    X(int, StringToLongDouble, (const KeldoModuleString *str, long double *ld))                              \
    X(int, StringToStreamID, (const KeldoModuleString *str, KeldoModuleStreamID *id))                        \
    X(KeldoModuleString *, CreateString, (KeldoModuleCtx * ctx, const char *ptr, size_t len))                \
    X(KeldoModuleString *, CreateStringFromLongLong, (KeldoModuleCtx * ctx, long long ll))                   \
    X(KeldoModuleString *, CreateStringFromDouble, (KeldoModuleCtx * ctx, double d))                         \
    X(KeldoModuleString *, CreateStringFromLongDouble,                                                       \
      (KeldoModuleCtx * ctx, long double ld, int humanfriendly))                                             \
    X(KeldoModuleString *, CreateStringFromString, (KeldoModuleCtx * ctx, const KeldoModuleString *str))     \
    X(KeldoModuleString *, CreateStringFromStreamID, (KeldoModuleCtx * ctx, const KeldoModuleStreamID *id))  \
    X(KeldoModuleString *, CreateStringPrintf, (KeldoModuleCtx * ctx, const char *fmt, ...))                 \
    X(void, FreeString, (KeldoModuleCtx * ctx, KeldoModuleString * str))                                     \
    X(const char *, StringPtrLen, (const KeldoModuleString *str, size_t *len))                               \
    X(int, StringAppendBuffer, (KeldoModuleCtx * ctx, KeldoModuleString * str, const char *buf, size_t len)) \
    X(void, RetainString, (KeldoModuleCtx * ctx, KeldoModuleString * str))                                   \
    X(KeldoModuleString *, HoldString, (KeldoModuleCtx * ctx, KeldoModuleString * str))                      \
    X(int, StringCompare, (KeldoModuleString * a, KeldoModuleString * b))                                    \
    /* propagation, clients, context */                                                                      \
    X(int, GetSelectedDb, (KeldoModuleCtx * ctx))                                                            \
    X(int, SelectDb, (KeldoModuleCtx * ctx, int newid))                                                      \
    X(int, Replicate, (KeldoModuleCtx * ctx, const char *cmdname, const char *fmt, ...))                     \
    X(int, ReplicateVerbatim, (KeldoModuleCtx * ctx))                                                        \
    X(unsigned long long, GetClientId, (KeldoModuleCtx * ctx))                                               \
    X(KeldoModuleString *, GetClientUserNameById, (KeldoModuleCtx * ctx, uint64_t id))                       \
    X(int, GetContextFlags, (KeldoModuleCtx * ctx))                                                          \
    X(int, AvoidReplicaTraffic, (void))                                                                      \
    X(int, SignalModifiedKey, (KeldoModuleCtx * ctx, KeldoModuleString * keyname))                           \
    X(long long, Milliseconds, (void))                                                                       \
    X(int, GetClientInfoById, (void *ci, uint64_t id))                                                       \
    X(int, PublishMessage, (KeldoModuleCtx * ctx, KeldoModuleString * channel, KeldoModuleString * message)) \
    /* server events */                                                                                      \
    X(int, SubscribeToServerEvent,                                                                           \
      (KeldoModuleCtx * ctx, KeldoModuleEvent event, KeldoModuleEventCallback callback))                     \
    X(int, IsSubEventSupported, (KeldoModuleEvent event, int64_t subevent))                                  \
    /* LRU/LFU, versions, command keys, defragmentation */                                                   \
    X(int, ModuleTypeReplaceValue,                                                                           \
      (KeldoModuleKey * key, KeldoModuleType * mt, void *new_value, void **old_value))                       \
    X(int, SetLRU, (KeldoModuleKey * key, long long lru_idle))                                               \
    X(int, GetLRU, (KeldoModuleKey * key, long long *lru_idle))                                              \
    X(int, SetLFU, (KeldoModuleKey * key, long long lfu_freq))                                               \
    X(int, GetLFU, (KeldoModuleKey * key, long long *lfu_freq))                                              \
    X(int, GetContextFlagsAll, (void))                                                                       \
    X(int, GetKeyspaceNotificationFlagsAll, (void))                                                          \
    X(int, GetServerVersion, (void))                                                                         \
    X(int *, GetCommandKeys, (KeldoModuleCtx * ctx, KeldoModuleString * *argv, int argc, int *num_keys))     \
    X(const char *, GetCurrentCommandName, (KeldoModuleCtx * ctx))                                           \
    X(int, GetTypeMethodVersion, (void))                                                                     \
    X(int, RegisterDefragFunc, (KeldoModuleCtx * ctx, KeldoModuleDefragFunc func))                           \
    X(void *, DefragAlloc, (KeldoModuleDefragCtx * ctx, void *ptr))                                          \
    X(KeldoModuleString *, DefragKeldoModuleString, (KeldoModuleDefragCtx * ctx, KeldoModuleString * str))   \
    X(int, DefragShouldStop, (KeldoModuleDefragCtx * ctx))                                                   \
    X(int, DefragCursorSet, (KeldoModuleDefragCtx * ctx, unsigned long cursor))                              \
    X(int, DefragCursorGet, (KeldoModuleDefragCtx * ctx, unsigned long *cursor))                             \
    /* key API: handles, generic, strings, lists */                                                          \
    X(KeldoModuleKey *, OpenKey, (KeldoModuleCtx * ctx, KeldoModuleString * keyname, int mode))              \
    X(int, KeyType, (KeldoModuleKey * key))                                                                  \
    X(size_t, ValueLength, (KeldoModuleKey * key))                                                           \
    X(int, ListPush, (KeldoModuleKey * key, int where, KeldoModuleString *ele))                              \
    X(KeldoModuleString *, ListPop, (KeldoModuleKey * key, int where))                                       \
    X(int, DeleteKey, (KeldoModuleKey * key))                                                                \
    X(int, UnlinkKey, (KeldoModuleKey * key))                                                                \
    X(int, StringSet, (KeldoModuleKey * key, KeldoModuleString * str))                                       \
    X(char *, StringDMA, (KeldoModuleKey * key, size_t * len, int mode))                                     \
    X(int, StringTruncate, (KeldoModuleKey * key, size_t newlen))                                            \
    X(int, SetExpire, (KeldoModuleKey * key, long long expire))                                              \
    X(long long, GetExpire, (KeldoModuleKey * key))                                                          \
    X(int, SetAbsExpire, (KeldoModuleKey * key, long long expire))                                           \
    X(long long, GetAbsExpire, (KeldoModuleKey * key))                                                       \
    X(void, ResetDataset, (int restart_aof, int async))                                                      \
    X(unsigned long long, DbSize, (KeldoModuleCtx * ctx))                                                    \
    X(KeldoModuleString *, RandomKey, (KeldoModuleCtx * ctx))                                                \
    /* key API: sorted sets and hashes */                                                                    \
    X(int, ZsetAdd, (KeldoModuleKey * key, double score, KeldoModuleString *ele, int *flagsptr))             \
    X(int, ZsetIncrby,                                                                                       \
      (KeldoModuleKey * key, double score, KeldoModuleString *ele, int *flagsptr, double *newscore))         \
    X(int, ZsetScore, (KeldoModuleKey * key, KeldoModuleString * ele, double *score))                        \
    X(int, ZsetRem, (KeldoModuleKey * key, KeldoModuleString * ele, int *deleted))                           \
    X(void, ZsetRangeStop, (KeldoModuleKey * key))                                                           \
    X(int, ZsetFirstInScoreRange, (KeldoModuleKey * key, double min, double max, int minex, int maxex))      \
    X(int, ZsetLastInScoreRange, (KeldoModuleKey * key, double min, double max, int minex, int maxex))       \
    X(int, ZsetFirstInLexRange, (KeldoModuleKey * key, KeldoModuleString * min, KeldoModuleString * max))    \
    X(int, ZsetLastInLexRange, (KeldoModuleKey * key, KeldoModuleString * min, KeldoModuleString * max))     \
    X(KeldoModuleString *, ZsetRangeCurrentElement, (KeldoModuleKey * key, double *score))                   \
    X(int, ZsetRangeNext, (KeldoModuleKey * key))                                                            \
    X(int, ZsetRangePrev, (KeldoModuleKey * key))                                                            \
    X(int, ZsetRangeEndReached, (KeldoModuleKey * key))                                                      \
    X(int, HashSet, (KeldoModuleKey * key, int flags, ...))                                                  \
    X(int, HashGet, (KeldoModuleKey * key, int flags, ...))                                                  \
    /* key API: streams */                                                                                   \
    X(int, StreamAdd,                                                                                        \
      (KeldoModuleKey * key, int flags, KeldoModuleStreamID *id, KeldoModuleString **argv, long numfields))  \
    X(int, StreamDelete, (KeldoModuleKey * key, KeldoModuleStreamID * id))                                   \
    X(int, StreamIteratorStart,                                                                              \
      (KeldoModuleKey * key, int flags, KeldoModuleStreamID *start, KeldoModuleStreamID *end))               \
    X(int, StreamIteratorStop, (KeldoModuleKey * key))                                                       \
    X(int, StreamIteratorNextID, (KeldoModuleKey * key, KeldoModuleStreamID * id, long *numfields))          \
    X(int, StreamIteratorNextField,                                                                          \
      (KeldoModuleKey * key, KeldoModuleString * *field_ptr, KeldoModuleString * *value_ptr))                \
    X(int, StreamIteratorDelete, (KeldoModuleKey * key))                                                     \
    X(long long, StreamTrimByLength, (KeldoModuleKey * key, int flags, long long length))                    \
    X(long long, StreamTrimByID, (KeldoModuleKey * key, int flags, KeldoModuleStreamID *id))                 \
    /* calling commands */                                                                                   \
    X(KeldoModuleCallReply *, Call, (KeldoModuleCtx * ctx, const char *cmdname, const char *fmt, ...))       \
    X(const char *, CallReplyProto, (KeldoModuleCallReply * reply, size_t * len))                            \
    X(long long, CallReplyInteger, (KeldoModuleCallReply * reply))                                           \
    X(int, CallReplyType, (KeldoModuleCallReply * reply))                                                    \
    X(size_t, CallReplyLength, (KeldoModuleCallReply * reply))                                               \
    X(KeldoModuleCallReply *, CallReplyArrayElement, (KeldoModuleCallReply * reply, size_t idx))             \
    X(const char *, CallReplyStringPtr, (KeldoModuleCallReply * reply, size_t * len))                        \
    X(KeldoModuleString *, CreateStringFromCallReply, (KeldoModuleCallReply * reply))                        \
    /* data types and value I/O */                                                                           \
    X(KeldoModuleType *, CreateDataType,                                                                     \
      (KeldoModuleCtx * ctx, const char *name, int encver, KeldoModuleTypeMethods *typemethods))             \
    X(int, ModuleTypeSetValue, (KeldoModuleKey * key, KeldoModuleType * mt, void *value))                    \
    X(KeldoModuleType *, ModuleTypeGetType, (KeldoModuleKey * key))                                          \
    X(void *, ModuleTypeGetValue, (KeldoModuleKey * key))                                                    \
    X(int, IsIOError, (KeldoModuleIO * io))                                                                  \
    X(void, SaveUnsigned, (KeldoModuleIO * io, uint64_t value))                                              \
    X(uint64_t, LoadUnsigned, (KeldoModuleIO * io))                                                          \
    X(void, SaveSigned, (KeldoModuleIO * io, int64_t value))                                                 \
    X(int64_t, LoadSigned, (KeldoModuleIO * io))                                                             \
    X(void, SaveString, (KeldoModuleIO * io, KeldoModuleString * s))                                         \
    X(void, SaveStringBuffer, (KeldoModuleIO * io, const char *str, size_t len))                             \
    X(KeldoModuleString *, LoadString, (KeldoModuleIO * io))                                                 \
    X(char *, LoadStringBuffer, (KeldoModuleIO * io, size_t * lenptr))                                       \
    X(void, SaveDouble, (KeldoModuleIO * io, double value))                                                  \
    X(double, LoadDouble, (KeldoModuleIO * io))                                                              \
    X(void, SaveFloat, (KeldoModuleIO * io, float value))                                                    \
    X(float, LoadFloat, (KeldoModuleIO * io))                                                                \
    X(void, SaveLongDouble, (KeldoModuleIO * io, long double value))                                         \
    X(long double, LoadLongDouble, (KeldoModuleIO * io))                                                     \
    X(KeldoModuleString *, SaveDataTypeToString,                                                             \
      (KeldoModuleCtx * ctx, void *data, const KeldoModuleType *mt))                                         \
    X(void *, LoadDataTypeFromString, (const KeldoModuleString *str, const KeldoModuleType *mt))             \
    X(void, EmitAOF, (KeldoModuleIO * io, const char *cmdname, const char *fmt, ...))                        \
    X(void, Log, (KeldoModuleCtx * ctx, const char *level, const char *fmt, ...))                            \
    X(void, LogIOError, (KeldoModuleIO * io, const char *levelstr, const char *fmt, ...))                    \
    X(void, _Assert, (const char *estr, const char *file, int line))                                         \
    X(void, LatencyAddSample, (const char *event, long long latency))                                        \
    X(KeldoModuleCtx *, GetContextFromIO, (KeldoModuleIO * io))                                              \
    X(const KeldoModuleString *, GetKeyNameFromIO, (KeldoModuleIO * io))                                     \
    X(const KeldoModuleString *, GetKeyNameFromModuleKey, (KeldoModuleKey * key))                            \
    X(void, DigestAddStringBuffer, (KeldoModuleDigest * md, unsigned char *ele, size_t len))                 \
    X(void, DigestAddLongLong, (KeldoModuleDigest * md, long long ele))                                      \
    X(void, DigestEndSequence, (KeldoModuleDigest * md))                                                     \
    /* blocked clients and thread-safe contexts */                                                           \
    X(KeldoModuleBlockedClient *, BlockClient,                                                               \
      (KeldoModuleCtx * ctx, KeldoModuleCmdFunc reply_callback, KeldoModuleCmdFunc timeout_callback,         \
       KeldoModuleFreePrivDataFunc free_privdata, long long timeout_ms))                                     \
    X(int, UnblockClient, (KeldoModuleBlockedClient * bc, void *privdata))                                   \
    X(int, IsBlockedReplyRequest, (KeldoModuleCtx * ctx))                                                    \
    X(int, IsBlockedTimeoutRequest, (KeldoModuleCtx * ctx))                                                  \
    X(void *, GetBlockedClientPrivateData, (KeldoModuleCtx * ctx))                                           \
    X(int, AbortBlock, (KeldoModuleBlockedClient * bc))                                                      \
    X(KeldoModuleCtx *, GetThreadSafeContext, (KeldoModuleBlockedClient * bc))                               \
    X(KeldoModuleCtx *, GetDetachedThreadSafeContext, (KeldoModuleCtx * ctx))                                \
    X(void, FreeThreadSafeContext, (KeldoModuleCtx * ctx))                                                   \
    X(void, ThreadSafeContextLock, (KeldoModuleCtx * ctx))                                                   \
    X(int, ThreadSafeContextTryLock, (KeldoModuleCtx * ctx))                                                 \
    X(void, ThreadSafeContextUnlock, (KeldoModuleCtx * ctx))                                                 \
    X(int, BlockedClientDisconnected, (KeldoModuleCtx * ctx))                                                \
    X(void, SetDisconnectCallback, (KeldoModuleBlockedClient * bc, KeldoModuleDisconnectFunc callback))      \
    X(KeldoModuleBlockedClient *, GetBlockedClientHandle, (KeldoModuleCtx * ctx))                            \
    X(KeldoModuleBlockedClient *, BlockClientOnKeys,                                                         \
      (KeldoModuleCtx * ctx, KeldoModuleCmdFunc reply_callback, KeldoModuleCmdFunc timeout_callback,         \
       KeldoModuleFreePrivDataFunc free_privdata, long long timeout_ms, KeldoModuleString **keys,            \
       int numkeys, void *privdata))                                                                         \
    X(void, SignalKeyAsReady, (KeldoModuleCtx * ctx, KeldoModuleString * key))                               \
    X(KeldoModuleString *, GetBlockedClientReadyKey, (KeldoModuleCtx * ctx))                                 \
    /* keyspace events and cluster messages */                                                               \
    X(int, NotifyKeyspaceEvent, (KeldoModuleCtx * ctx, int type, const char *event, KeldoModuleString *key)) \
    X(int, GetNotifyKeyspaceEvents, (void))                                                                  \
    X(int, SubscribeToKeyspaceEvents,                                                                        \
      (KeldoModuleCtx * ctx, int types, KeldoModuleNotificationFunc callback))                               \
    X(void, RegisterClusterMessageReceiver,                                                                  \
      (KeldoModuleCtx * ctx, uint8_t type, KeldoModuleClusterMessageReceiver callback))                      \
    X(int, SendClusterMessage,                                                                               \
      (KeldoModuleCtx * ctx, const char *target_id, uint8_t type, const unsigned char *msg, uint32_t len))   \
    X(int, GetClusterNodeInfo,                                                                               \
      (KeldoModuleCtx * ctx, const char *id, char *ip, char *master_id, int *port, int *flags))              \
    X(char **, GetClusterNodesList, (KeldoModuleCtx * ctx, size_t * numnodes))                               \
    X(void, FreeClusterNodesList, (char **ids))                                                              \
    X(const char *, GetMyClusterID, (void))                                                                  \
    X(size_t, GetClusterSize, (void))                                                                        \
    X(void, SetClusterFlags, (KeldoModuleCtx * ctx, uint64_t flags))                                         \
    /* timers, module users, authentication */                                                               \
    X(KeldoModuleTimerID, CreateTimer,                                                                       \
      (KeldoModuleCtx * ctx, long long period, KeldoModuleTimerProc callback, void *data))                   \
    X(int, StopTimer, (KeldoModuleCtx * ctx, KeldoModuleTimerID id, void **data))                            \
    X(int, GetTimerInfo, (KeldoModuleCtx * ctx, KeldoModuleTimerID id, uint64_t * remaining, void **data))   \
    X(KeldoModuleUser *, CreateModuleUser, (const char *name))                                               \
    X(int, SetModuleUserACL, (KeldoModuleUser * user, const char *acl))                                      \
    X(int, FreeModuleUser, (KeldoModuleUser * user))                                                         \
    X(int, DeauthenticateAndCloseClient, (KeldoModuleCtx * ctx, uint64_t client_id))                         \
    X(int, AuthenticateClientWithACLUser,                                                                    \
      (KeldoModuleCtx * ctx, const char *name, size_t len, KeldoModuleUserChangedFunc callback,              \
       void *privdata, uint64_t *client_id))                                                                 \
    X(int, AuthenticateClientWithUser,                                                                       \
      (KeldoModuleCtx * ctx, KeldoModuleUser * user, KeldoModuleUserChangedFunc callback, void *privdata,    \
       uint64_t *client_id))                                                                                 \
    X(KeldoModuleString *, GetClientCertificate, (KeldoModuleCtx * ctx, uint64_t id))                        \
    /* dictionaries, INFO, server info, random bytes, shared APIs */                                         \
    X(void, GetRandomBytes, (unsigned char *dst, size_t len))                                                \
    X(void, GetRandomHexChars, (char *dst, size_t len))                                                      \
    X(KeldoModuleDict *, CreateDict, (KeldoModuleCtx * ctx))                                                 \
    X(uint64_t, DictSize, (KeldoModuleDict * d))                                                             \
    X(int, DictSetC, (KeldoModuleDict * d, void *key, size_t keylen, void *ptr))                             \
    X(int, DictReplaceC, (KeldoModuleDict * d, void *key, size_t keylen, void *ptr))                         \
    X(int, DictSet, (KeldoModuleDict * d, KeldoModuleString * key, void *ptr))                               \
    X(int, DictReplace, (KeldoModuleDict * d, KeldoModuleString * key, void *ptr))                           \
    X(void *, DictGetC, (KeldoModuleDict * d, void *key, size_t keylen, int *nokey))                         \
    X(void *, DictGet, (KeldoModuleDict * d, KeldoModuleString * key, int *nokey))                           \
    X(int, DictDelC, (KeldoModuleDict * d, void *key, size_t keylen, void *oldval))                          \
    X(int, DictDel, (KeldoModuleDict * d, KeldoModuleString * key, void *oldval))                            \
    X(KeldoModuleDictIter *, DictIteratorStartC,                                                             \
      (KeldoModuleDict * d, const char *op, void *key, size_t keylen))                                       \
    X(KeldoModuleDictIter *, DictIteratorStart,                                                              \
      (KeldoModuleDict * d, const char *op, KeldoModuleString *key))                                         \
    X(void, DictIteratorStop, (KeldoModuleDictIter * di))                                                    \
    X(int, DictIteratorReseekC, (KeldoModuleDictIter * di, const char *op, void *key, size_t keylen))        \
    X(int, DictIteratorReseek, (KeldoModuleDictIter * di, const char *op, KeldoModuleString *key))           \
    X(void *, DictNextC, (KeldoModuleDictIter * di, size_t * keylen, void **dataptr))                        \
    X(void *, DictPrevC, (KeldoModuleDictIter * di, size_t * keylen, void **dataptr))                        \
    X(KeldoModuleString *, DictNext, (KeldoModuleCtx * ctx, KeldoModuleDictIter * di, void **dataptr))       \
    X(KeldoModuleString *, DictPrev, (KeldoModuleCtx * ctx, KeldoModuleDictIter * di, void **dataptr))       \
    X(int, DictCompareC, (KeldoModuleDictIter * di, const char *op, void *key, size_t keylen))               \
    X(int, DictCompare, (KeldoModuleDictIter * di, const char *op, KeldoModuleString *key))                  \
    X(int, ExportSharedAPI, (KeldoModuleCtx * ctx, const char *apiname, void *func))                         \
    X(void *, GetSharedAPI, (KeldoModuleCtx * ctx, const char *apiname))                                     \
    X(int, RegisterInfoFunc, (KeldoModuleCtx * ctx, KeldoModuleInfoFunc cb))                                 \
    X(int, InfoAddSection, (KeldoModuleInfoCtx * ctx, const char *name))                                     \
    X(int, InfoBeginDictField, (KeldoModuleInfoCtx * ctx, const char *name))                                 \
    X(int, InfoEndDictField, (KeldoModuleInfoCtx * ctx))                                                     \
    X(int, InfoAddFieldString, (KeldoModuleInfoCtx * ctx, const char *field, KeldoModuleString *value))      \
    X(int, InfoAddFieldCString, (KeldoModuleInfoCtx * ctx, const char *field, const char *value))            \
    X(int, InfoAddFieldDouble, (KeldoModuleInfoCtx * ctx, const char *field, double value))                  \
    X(int, InfoAddFieldLongLong, (KeldoModuleInfoCtx * ctx, const char *field, long long value))             \
    X(int, InfoAddFieldULongLong, (KeldoModuleInfoCtx * ctx, const char *field, unsigned long long value))   \
    X(KeldoModuleServerInfoData *, GetServerInfo, (KeldoModuleCtx * ctx, const char *section))               \
    X(KeldoModuleString *, ServerInfoGetField,                                                               \
      (KeldoModuleCtx * ctx, KeldoModuleServerInfoData * data, const char *field))                           \
    X(const char *, ServerInfoGetFieldC, (KeldoModuleServerInfoData * data, const char *field))              \
    X(long long, ServerInfoGetFieldSigned,                                                                   \
      (KeldoModuleServerInfoData * data, const char *field, int *out_err))                                   \
    X(unsigned long long, ServerInfoGetFieldUnsigned,                                                        \
      (KeldoModuleServerInfoData * data, const char *field, int *out_err))                                   \
    X(double, ServerInfoGetFieldDouble, (KeldoModuleServerInfoData * data, const char *field, int *out_err)) \
    /* command filters, memory, scans, fork children */                                                      \
    X(KeldoModuleCommandFilter *, RegisterCommandFilter,                                                     \
      (KeldoModuleCtx * ctx, KeldoModuleCommandFilterFunc callback, int flags))                              \
    X(int, UnregisterCommandFilter, (KeldoModuleCtx * ctx, KeldoModuleCommandFilter * filter))               \
    X(int, CommandFilterArgsCount, (KeldoModuleCommandFilterCtx * fctx))                                     \
    X(KeldoModuleString *, CommandFilterArgGet, (KeldoModuleCommandFilterCtx * fctx, int pos))               \
    X(int, CommandFilterArgInsert, (KeldoModuleCommandFilterCtx * fctx, int pos, KeldoModuleString *arg))    \
    X(int, CommandFilterArgReplace, (KeldoModuleCommandFilterCtx * fctx, int pos, KeldoModuleString *arg))   \
    X(int, CommandFilterArgDelete, (KeldoModuleCommandFilterCtx * fctx, int pos))                            \
    X(int, Fork, (KeldoModuleForkDoneHandler cb, void *user_data))                                           \
    X(void, SendChildHeartbeat, (double progress))                                                           \
    X(int, ExitFromChild, (int retcode))                                                                     \
    X(int, KillForkChild, (int child_pid))                                                                   \
    X(float, GetUsedMemoryRatio, (void))                                                                     \
    X(size_t, MallocSize, (void *ptr))                                                                       \
    X(KeldoModuleScanCursor *, ScanCursorCreate, (void))                                                     \
    X(void, ScanCursorDestroy, (KeldoModuleScanCursor * cursor))                                             \
    X(void, ScanCursorRestart, (KeldoModuleScanCursor * cursor))                                             \
    X(int, Scan,                                                                                             \
      (KeldoModuleCtx * ctx, KeldoModuleScanCursor * cursor, KeldoModuleScanCB fn, void *privdata))          \
    X(int, ScanKey,                                                                                          \
      (KeldoModuleKey * key, KeldoModuleScanCursor * cursor, KeldoModuleScanKeyCB fn, void *privdata))

/* Number of rows of KELDOMODULE_API_LIST. */
#define KELDOMODULE_API_COUNT 262

#ifndef KELDOMODULE_CORE
/* ---- Module side: one pointer per API function --------------------------- */
#ifdef KELDOMODULE_MAIN
#define KELDOMODULE_API_STORAGE
#else
/* Every other translation unit only refers to the pointers, so the whole module shares the set
   that KeldoModule_Init fills. When no unit defines KELDOMODULE_MAIN the pointers have no
   definition and linking fails; when two do, in C++ at least, the definitions clash. */
#define KELDOMODULE_API_STORAGE extern
#endif
/* Pointers stay out of the module's dynamic symbol table. */
#define KELDOMODULE_DECLARE_POINTER(ret, name, params)                                                       \
    KELDOMODULE_API_STORAGE __attribute__((visibility("hidden"))) ret(*KeldoModule_##name) params;
/* Each row becomes one function pointer. X(void, Free, (void *ptr)) turns into `void
   (*KeldoModule_Free)(void *ptr);` with the storage and visibility in front. The parameters keep
   their own parentheses in the list, so the commas inside them do not split the macro argument.
   The pointers have static storage and are null until KeldoModule_Init has run, so no API call may
   come before it. */
KELDOMODULE_API_LIST(KELDOMODULE_DECLARE_POINTER)
#undef KELDOMODULE_DECLARE_POINTER

/* Marks the module's two entry points for export. */
#define KELDOMODULE_EXPORT __attribute__((visibility("default")))

#ifdef KELDOMODULE_MAIN
/* Fills every API pointer through the context's lookup function (its first
 * field), then names the module. KELDOMODULE_ERR when the server lacks a
 * function this header lists; the module should then fail its OnLoad. */
static int KeldoModule_Init(KeldoModuleCtx *ctx, const char *name, int ver, int apiver) {
    /* The lookup takes the full name, writes the function's address through `out` and returns 0
       when it knows the name. `out` is a `void *` because each pointer it fills has a different
       type. */
    typedef int (*lookup_fn)(const char *name, void *out);
    /* The context is an incomplete type here, so its first field is read by treating the context's
       address as a pointer to a lookup function. This ties the server to keeping that field first:
       with anything else at offset 0, the first call would jump to a wrong address. It also breaks
       the circle, as no API function can be called until one has been found. */
    lookup_fn lookup = *(lookup_fn *)(void *)ctx;
    /* The count is used only as a yes or no at the end. It does not tell which names were missing. */
    int missing = 0;
/* The macro uses only the name from each row: `#fname` builds the string to look up and `##fname`
   the variable to fill. For Free that is "KeldoModule_Free" and &KeldoModule_Free, so the two
   cannot get out of step. The return type and parameters are accepted because the list passes
   three arguments. */
#define KELDOMODULE_LOOKUP(ret, fname, params)                                                               \
    if (lookup("KeldoModule_" #fname, (void *)&KeldoModule_##fname) != 0) missing++;
    /* The list expands to one `if` for each row, 262 in all. The run does not stop at a missing
       function, so after a failure many pointers are filled, and a filled pointer is no sign that
       the module may go on. */
    KELDOMODULE_API_LIST(KELDOMODULE_LOOKUP)
#undef KELDOMODULE_LOOKUP
    if (missing) return KELDOMODULE_ERR;
    /* This is itself a call through one of the pointers just filled, so it has to come after the
       lookups and the check. It returns nothing, so KeldoModule_Init reports success whatever
       becomes of the name and versions passed in. */
    KeldoModule_SetModuleAttribs(ctx, name, ver, apiver);
    return KELDOMODULE_OK;
}
#endif /* KELDOMODULE_MAIN */

/* The check is compiled in whether or not NDEBUG is set, and `_e` is evaluated once, so an
   expression with side effects behaves the same in each build. The double underscore comes from
   joining "KeldoModule_" with the row named `_Assert`. The compiler is told that control does not
   come back from that call, so it may assume `_e` holds afterwards. The call goes through an API
   pointer, so it needs KeldoModule_Init first. */
#define KeldoModule_Assert(_e)                                                                               \
    ((_e) ? (void)0 : (KeldoModule__Assert(#_e, __FILE__, __LINE__), __builtin_unreachable()))

#endif /* !KELDOMODULE_CORE */

#ifdef __cplusplus
}
#endif

#endif /* KELDOMODULE_H */
