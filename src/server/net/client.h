#pragma once
// The client record: one per connection, and fake clients without a
// connection for scripts, modules and append-only-file loading.
//
// Invariants:
//  1. A client with a connection is linked: it is on server.clients (node in
//     client_list_node) and in server.clients_index under its big-endian id.
//     Fake clients are never linked, indexed or written to a socket.
//  2. `reply_bytes` is the sum of the `size` fields of the blocks on `reply`;
//     it is 0 exactly when `reply` holds no block (placeholders have no size).
//  3. While the reply list is not empty the static buffer takes no new bytes,
//     so output order is buf[0..bufpos) followed by the blocks in list order.
//  4. CLIENT_PENDING_WRITE / CLIENT_PENDING_READ / CLIENT_UNBLOCKED /
//     CLIENT_CLOSE_ASAP are set exactly when the client is on
//     clients_pending_write / clients_pending_read / unblocked_clients /
//     clients_to_close. On clients_pending_write and clients_pending_read
//     the client is linked through its own `pending_write_node` and
//     `pending_read_node` (value: the client), so queueing for a write or a
//     threaded read allocates nothing.
//  5. Only the main thread creates, frees, links and installs handlers. An I/O
//     thread touches only the clients of its own batch: their query buffer,
//     parser state, reply buffers, sentlen, lastinteraction and flags.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "foundation/adlist.h"
#include "foundation/sds.h"
#include "server/process/server.h"

struct connection;
struct dict;
struct list;
struct listNode;
struct rax;
struct keyspaceDb;
struct keldoObject;
struct keldoCommand;
struct user;
struct moduleBlockedClient;

// ---------------------------------------------------------------------------
// Client flag bits (the u64 `flags` field).
#define CLIENT_SLAVE (1ULL << 0)
#define CLIENT_MASTER (1ULL << 1)
#define CLIENT_MONITOR (1ULL << 2)
#define CLIENT_MULTI (1ULL << 3)
#define CLIENT_BLOCKED (1ULL << 4)
#define CLIENT_DIRTY_CAS (1ULL << 5)
#define CLIENT_CLOSE_AFTER_REPLY (1ULL << 6)
#define CLIENT_UNBLOCKED (1ULL << 7)
#define CLIENT_SCRIPT (1ULL << 8)
#define CLIENT_ASKING (1ULL << 9)
#define CLIENT_CLOSE_ASAP (1ULL << 10)
#define CLIENT_UNIX_SOCKET (1ULL << 11)
#define CLIENT_DIRTY_EXEC (1ULL << 12)
#define CLIENT_MASTER_FORCE_REPLY (1ULL << 13)
#define CLIENT_FORCE_AOF (1ULL << 14)
#define CLIENT_FORCE_REPL (1ULL << 15)
#define CLIENT_PRE_PSYNC (1ULL << 16)
#define CLIENT_READONLY (1ULL << 17)
#define CLIENT_PUBSUB (1ULL << 18)
#define CLIENT_PREVENT_AOF_PROP (1ULL << 19)
#define CLIENT_PREVENT_REPL_PROP (1ULL << 20)
#define CLIENT_PREVENT_PROP (CLIENT_PREVENT_AOF_PROP | CLIENT_PREVENT_REPL_PROP)
#define CLIENT_PENDING_WRITE (1ULL << 21)
#define CLIENT_REPLY_OFF (1ULL << 22)
#define CLIENT_REPLY_SKIP_NEXT (1ULL << 23)
#define CLIENT_REPLY_SKIP (1ULL << 24)
#define CLIENT_SCRIPT_DEBUG (1ULL << 25)
#define CLIENT_SCRIPT_DEBUG_SYNC (1ULL << 26)
#define CLIENT_MODULE (1ULL << 27)
#define CLIENT_PROTECTED (1ULL << 28)
#define CLIENT_PENDING_READ (1ULL << 29)
#define CLIENT_PENDING_COMMAND (1ULL << 30)
#define CLIENT_TRACKING (1ULL << 31)
#define CLIENT_TRACKING_BROKEN_REDIR (1ULL << 32)
#define CLIENT_TRACKING_BCAST (1ULL << 33)
#define CLIENT_TRACKING_OPTIN (1ULL << 34)
#define CLIENT_TRACKING_OPTOUT (1ULL << 35)
#define CLIENT_TRACKING_CACHING (1ULL << 36)
#define CLIENT_TRACKING_NOLOOP (1ULL << 37)
#define CLIENT_IN_TIMEOUT_TABLE (1ULL << 38)
#define CLIENT_PROTOCOL_ERROR (1ULL << 39)
#define CLIENT_CLOSE_AFTER_COMMAND (1ULL << 40)
#define CLIENT_DENY_BLOCKING (1ULL << 41)
#define CLIENT_REPL_KSFONLY (1ULL << 42)
#define CLIENT_PUSHING (1ULL << 43)

// Request types of the parser (`reqtype`).
#define PROTO_REQ_INLINE 1
#define PROTO_REQ_MULTIBULK 2

// Replica states of a client (`replstate`) that the core reads.
#define SLAVE_STATE_WAIT_BGSAVE_START 6
#define SLAVE_STATE_WAIT_BGSAVE_END 7
#define SLAVE_STATE_SEND_BULK 8
#define SLAVE_STATE_ONLINE 9

// Sizes of the protocol machinery.
#define PROTO_REPLY_CHUNK_BYTES (16 * 1024)  // static buffer and minimum block
#define PROTO_IOBUF_LEN (1024 * 16)          // QUERY_READ_CHUNK: bytes asked per read
#define PROTO_IOBUF_MAX_LEN (1024 * 64)      // most asked of one read by a busy client
#define PROTO_INLINE_MAX_SIZE (1024 * 64)    // QUERY_MAX_UNTERMINATED
#define PROTO_MBULK_BIG_ARG (1024 * 32)      // QUERY_BIG_ARG: zero-copy threshold
#define CLIENT_ARG_SPARES 3                  // argument objects a client keeps for reuse
#define PROTO_DUMP_LEN 128                   // QUERY_ERROR_DUMP_LEN
#define PROTO_MAX_MULTIBULK_LEN 1048576      // largest multi-bulk count
#define PROTO_UNAUTH_MULTIBULK_MAX 10        // count allowed before AUTH
#define PROTO_UNAUTH_BULK_MAX 16384          // bulk length allowed before AUTH
#define PROTO_REPLY_MIN_BYTES (1024 * 16)    // reply block minimum payload
#define NET_MAX_WRITES_PER_EVENT (1024 * 64) // WRITE_BYTES_PER_CALL
#define QUERY_READ_CHUNK PROTO_IOBUF_LEN
#define QUERY_MAX_UNTERMINATED PROTO_INLINE_MAX_SIZE
#define QUERY_BIG_ARG PROTO_MBULK_BIG_ARG
#define QUERY_ERROR_DUMP_LEN PROTO_DUMP_LEN
#define WRITE_BYTES_PER_CALL NET_MAX_WRITES_PER_EVENT
#define CONFIG_MAX_IO_THREADS 128

// ---------------------------------------------------------------------------
// A block of reply bytes on a client's reply list.
//
// OFFSET  SIZE  DESCRIPTION
// 0       8     size: payload capacity (usable allocation minus this header)
// 8       8     used: payload bytes filled
// 16      size  buf: the payload
typedef struct clientReplyBlock {
    size_t size;
    size_t used;
    char buf[];
} clientReplyBlock;

// One queued command of a transaction.
typedef struct multiCmd {
    struct keldoObject **argv;
    int argc;
    struct keldoCommand *cmd;
} multiCmd;

// Transaction state of a client.
typedef struct multiState {
    multiCmd *commands; // grown by one per queued command
    int count;
    int cmd_flags;     // or of the queued commands' flags
    int cmd_inv_flags; // or of the complements of those flags
} multiState;

// List ends of a blocked list pop or move.
typedef struct blockingListPos {
    int wherefrom;
    int whereto;
} blockingListPos;

// Blocking state of a client.
typedef struct blockingState {
    long long timeout;          // absolute unix ms deadline, 0 = forever
    struct dict *keys;          // key object -> bkinfo
    struct keldoObject *target; // destination key of BLMOVE/BRPOPLPUSH
    blockingListPos listpos;
    size_t xread_count;
    struct keldoObject *xread_group;
    struct keldoObject *xread_consumer;
    int xread_group_noack;
    int numreplicas;
    long long reploffset;
    void *module_blocked_handle;
} blockingState;

// Module authentication callback attached to a client.
typedef void (*ClientAuthCallback)(uint64_t client_id, void *privdata);

#define CLIENT_REPLID_SIZE 41

// Id of the append-only-file loading client (set by its creator).
#define CLIENT_ID_AOF UINT64_MAX

// ---------------------------------------------------------------------------
// The client record. One allocation; the static reply buffer is embedded.
typedef struct client {
    uint64_t id;
    struct connection *conn;
    int kwp;                  // protocol version: 2 or 3
    struct keyspaceDb *db;    // selected database
    struct keldoObject *name; // CLIENT SETNAME, or NULL
    sds querybuf;             // bytes read and not yet consumed
    size_t qb_pos;            // parse offset in querybuf; 0 between reads but for a master catching up
    sds pending_querybuf;     // master link: the stream read, from at most reploff to read_reploff
    size_t querybuf_peak;     // recent largest querybuf length
    int argc;
    struct keldoObject **argv; // one reference held per argument
    // Slots argv has room for, at least (0 without a vector): kept by every
    // place that allocates, grows or replaces the vector, so that the
    // request parser reuses it without asking the allocator for its size.
    int argv_cap;
    int original_argc;
    struct keldoObject **original_argv; // vector as received, or NULL
    size_t argv_len_sum;
    struct keldoCommand *cmd, *lastcmd;
    // The name object of the last command looked up and that command, found
    // in version `cmd_cache_version` of the command table. A request that
    // names a command with the same bytes reuses the object (while nothing
    // else holds it) and the lookup.
    struct keldoObject *cmd_name_cache;
    struct keldoCommand *cmd_cache;
    unsigned long long cmd_cache_version;
    // Embedded-string arguments 1..CLIENT_ARG_SPARES of the last request
    // that nothing else kept: each is the only reference to its object, and
    // the next request's argument at the same position, when of the same
    // length, is written into it instead of a new allocation.
    struct keldoObject *arg_spare[CLIENT_ARG_SPARES];
    struct user *user;                  // NULL: unrestricted internal client
    int reqtype;                        // 0 unknown, PROTO_REQ_INLINE, PROTO_REQ_MULTIBULK
    int multibulklen;                   // bulks still to read
    long bulklen;                       // length of the bulk being read, -1 none
    struct list *reply;                 // clientReplyBlock list after buf
    unsigned long long reply_bytes;     // sum of the blocks' size
    struct list *deferred_reply_errors; // error texts counted later, or NULL
    size_t sentlen;                     // bytes of buf / head block already sent
    time_t ctime;
    long long duration;
    time_t lastinteraction;
    time_t obuf_soft_limit_reached_time;
    uint64_t flags;
    int authenticated;

    // Replication (owned by the replication code).
    int replstate;
    int repl_put_online_on_ack;
    int repldbfd;
    off_t repldboff;
    off_t repldbsize;
    sds replpreamble;
    long long read_reploff;
    long long reploff;
    long long repl_ack_off;
    long long repl_ack_time;
    long long repl_last_partial_write;
    long long psync_initial_offset;
    char replid[CLIENT_REPLID_SIZE];
    int slave_listening_port;
    sds slave_addr;
    int slave_capa;

    multiState mstate;
    int btype;
    blockingState bpop;
    long long woff;
    struct list *watched_keys;
    struct dict *pubsub_channels;
    struct list *pubsub_patterns;
    sds peerid;
    sds sockname;
    struct listNode *client_list_node;
    struct listNode *paused_list_node;
    listNode pending_write_node;
    listNode pending_read_node;
    ClientAuthCallback auth_callback;
    void *auth_callback_privdata;
    void *auth_module;
    uint64_t client_tracking_redirection;
    struct rax *client_tracking_prefixes;
    uint64_t client_cron_last_memory_usage;
    int client_cron_last_memory_type;

    int bufpos;
    char buf[PROTO_REPLY_CHUNK_BYTES];
} client;
