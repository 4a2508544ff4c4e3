#pragma once
// The server's process-wide state and the constants shared by every part of
// the server core.
//
// One statically allocated record, `server`, holds everything the process
// keeps for its whole life: the event loop, the databases, the client lists,
// the listeners, every configuration value (each option of the option table
// points straight at one field here), persistence, replication and cluster
// bookkeeping and the statistics. It belongs to the main thread; fields that
// other threads may touch say so.

#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/types.h>

#include "foundation/io/anet.h" // ANET_ERR_LEN, NET_IP_STR_LEN
#include "foundation/serverassert.h"
#include "foundation/status.h"
#include "foundation/zmalloc.h"

// ---------------------------------------------------------------------------
// Types owned by other components, used here only through pointers.
typedef char *sds;
struct aeEventLoop;
struct dict;
struct dictType;
struct list;
struct rax;
struct client;
struct keldoObject;
struct keldoCommand;
struct connection;

// ---------------------------------------------------------------------------
// Version and build.
#define KELDO_VERSION "1.0.0"

// ---------------------------------------------------------------------------
// Log levels. LL_RAW is or-ed into a level to write the text as it is,
// without prefix or newline.
#define LL_DEBUG 0
#define LL_VERBOSE 1
#define LL_NOTICE 2
#define LL_WARNING 3
#define LL_RAW (1 << 10)
#define LOG_MAX_LEN 1024 // message buffer of serverLog, terminator included

// ---------------------------------------------------------------------------
// Configuration limits and defaults.
#define CONFIG_DEFAULT_HZ 10
#define CONFIG_MIN_HZ 1
#define CONFIG_MAX_HZ 500
#define MAX_CLIENTS_PER_CLOCK_TICK 200
#define CONFIG_MAX_LINE 1024
#define CONFIG_RUN_ID_SIZE 40
#define CONFIG_BINDADDR_MAX 16
#define CONFIG_MIN_RESERVED_FDS 32
#define CONFIG_FDSET_INCR (CONFIG_MIN_RESERVED_FDS + 96)
#define CONFIG_DEFAULT_PID_FILE "/var/run/keldo.pid"
#define CONFIG_DEFAULT_CLUSTER_CONFIG_FILE "nodes.conf"
#define CONFIG_DEFAULT_LOGFILE ""
#define CONFIG_DEFAULT_PROC_TITLE_TEMPLATE "{title} {listen-addr} {server-mode}"
#define NET_ADDR_STR_LEN (NET_IP_STR_LEN + 32)
#define NET_HOST_STR_LEN 256
#define NET_HOST_PORT_STR_LEN (NET_HOST_STR_LEN + 32)
#define CONFIG_DEFAULT_MAX_CLIENTS 10000
#define CONFIG_REPL_SYNCIO_TIMEOUT 5
#define CONFIG_REPL_BACKLOG_MIN_SIZE (1024 * 16)
#define LOADING_PROCESS_EVENTS_INTERVAL_DEFAULT (1024 * 1024 * 2)

// Supervision modes (option `supervised`).
#define SUPERVISED_NONE 0
#define SUPERVISED_AUTODETECT 1
#define SUPERVISED_SYSTEMD 2
#define SUPERVISED_UPSTART 3

// Append-only file states and fsync policies.
#define AOF_OFF 0
#define AOF_ON 1
#define AOF_WAIT_REWRITE 2
#define AOF_FSYNC_NO 0
#define AOF_FSYNC_ALWAYS 1
#define AOF_FSYNC_EVERYSEC 2

// Diskless load modes (option `repl-diskless-load`).
#define REPL_DISKLESS_LOAD_DISABLED 0
#define REPL_DISKLESS_LOAD_WHEN_DB_EMPTY 1
#define REPL_DISKLESS_LOAD_SWAPDB 2

// Out-of-memory score adjustment (option `oom-score-adj` and its values).
#define OOM_SCORE_ADJ_NO 0
#define OOM_SCORE_RELATIVE 1
#define OOM_SCORE_ADJ_ABSOLUTE 2
#define CONFIG_OOM_MASTER 0
#define CONFIG_OOM_REPLICA 1
#define CONFIG_OOM_BGCHILD 2
#define CONFIG_OOM_COUNT 3

// Payload sanitising (option `sanitize-dump-payload`).
#define SANITIZE_DUMP_NO 0
#define SANITIZE_DUMP_YES 1
#define SANITIZE_DUMP_CLIENTS 2

// Default pub/sub permission of new ACL users (option `acl-pubsub-default`).
#define USER_FLAG_ALLCHANNELS (1 << 5)

// Maxmemory policies: a policy number in the high byte and the kind bits.
#define MAXMEMORY_FLAG_LRU (1 << 0)
#define MAXMEMORY_FLAG_LFU (1 << 1)
#define MAXMEMORY_FLAG_ALLKEYS (1 << 2)
#define MAXMEMORY_FLAG_NO_SHARED_INTEGERS (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU)
#define MAXMEMORY_VOLATILE_LRU ((0 << 8) | MAXMEMORY_FLAG_LRU)
#define MAXMEMORY_VOLATILE_LFU ((1 << 8) | MAXMEMORY_FLAG_LFU)
#define MAXMEMORY_VOLATILE_TTL (2 << 8)
#define MAXMEMORY_VOLATILE_RANDOM (3 << 8)
#define MAXMEMORY_ALLKEYS_LRU ((4 << 8) | MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_ALLKEYS_LFU ((5 << 8) | MAXMEMORY_FLAG_LFU | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_ALLKEYS_RANDOM ((6 << 8) | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_NO_EVICTION (7 << 8)

// Client classes of the output-buffer limits.
#define CLIENT_TYPE_NORMAL 0
#define CLIENT_TYPE_SLAVE 1
#define CLIENT_TYPE_PUBSUB 2
#define CLIENT_TYPE_MASTER 3
#define CLIENT_TYPE_COUNT 4
#define CLIENT_TYPE_OBUF_COUNT 3

// Child purposes.
#define CHILD_TYPE_NONE 0
#define CHILD_TYPE_KSF 1
#define CHILD_TYPE_AOF 2
#define CHILD_TYPE_LDB 3
#define CHILD_TYPE_MODULE 4

// Replication link states of a replica (the two the core reads).
#define REPL_STATE_NONE 0
#define REPL_STATE_CONNECT 1
#define REPL_STATE_TRANSFER 11
#define REPL_STATE_CONNECTED 12

// Shutdown and restart flags.
#define SHUTDOWN_NOFLAGS 0
#define SHUTDOWN_SAVE 1
#define SHUTDOWN_NOSAVE 2
#define RESTART_SERVER_NONE 0
#define RESTART_SERVER_GRACEFULLY (1 << 0)
#define RESTART_SERVER_CONFIG_REWRITE (1 << 1)

// Instantaneous metrics.
#define STATS_METRIC_SAMPLES 16
#define STATS_METRIC_COMMAND 0
#define STATS_METRIC_NET_INPUT 1
#define STATS_METRIC_NET_OUTPUT 2
#define STATS_METRIC_COUNT 3
#define CLIENTS_PEAK_MEM_USAGE_SLOTS 8

// Block types of a client (counters per type in the server state).
#define BLOCKED_NONE 0
#define BLOCKED_LIST 1
#define BLOCKED_WAIT 2
#define BLOCKED_MODULE 3
#define BLOCKED_STREAM 4
#define BLOCKED_ZSET 5
#define BLOCKED_PAUSE 6
#define BLOCKED_NUM 7

// Client pause types (server.client_pause_type).
#define CLIENT_PAUSE_OFF 0
#define CLIENT_PAUSE_WRITE 1
#define CLIENT_PAUSE_ALL 2

// Hash slots of the cluster key space.
#define CLUSTER_SLOTS 16384

// Run the enclosing code block every _ms_ milliseconds of the server timer.
#define run_with_period(_ms_)                                                                                \
    if (((_ms_) <= 1000 / server.hz) || !(server.cronloops % ((_ms_) / (1000 / server.hz))))

// ---------------------------------------------------------------------------
// Small records of the server state.

// One listener set: bound descriptors of one kind (TCP, TLS, cluster bus).
#define CONFIG_BINDADDR_MAX_FDS CONFIG_BINDADDR_MAX
typedef struct socketFds {
    int fd[CONFIG_BINDADDR_MAX];
    int count;
} socketFds;

// A save point: save after `seconds` when at least `changes` writes happened.
struct saveparam {
    time_t seconds;
    int changes;
};

// Output-buffer limits of one client class.
typedef struct clientBufferLimitsConfig {
    unsigned long long hard_limit_bytes;
    unsigned long long soft_limit_bytes;
    time_t soft_limit_seconds;
} clientBufferLimitsConfig;

extern clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_TYPE_OBUF_COUNT];
extern int configOOMScoreAdjValuesDefaults[CONFIG_OOM_COUNT];

// One database of the keyspace.
typedef struct keyspaceDb {
    struct dict *dict;          // key sds -> value object
    struct dict *expires;       // key sds (shared with dict) -> unix ms expiry
    struct dict *blocking_keys; // key -> list of blocked clients
    struct dict *ready_keys;    // keys signalled ready
    struct dict *watched_keys;  // key -> list of WATCHing clients
    int id;
    long long avg_ttl;
    unsigned long expires_cursor;
    list *defrag_later;
} keyspaceDb;

// Module-load queue entry filled by `loadmodule` lines.
struct moduleLoadQueueEntry {
    sds path;
    int argc;
    keldoObject **argv;
};

// One instantaneous metric: per-second rates over the last 16 samples.
struct instMetric {
    long long last_sample_time;
    long long last_sample_count;
    long long samples[STATS_METRIC_SAMPLES];
    int idx;
};

// Operations recorded for propagation (filled by the dispatch layer).
typedef struct keldoOp {
    keldoObject **argv;
    int argc, dbid, target;
    keldoCommand *cmd;
} keldoOp;

typedef struct keldoOpArray {
    keldoOp *ops;
    int numops;
} keldoOpArray;

// ---------------------------------------------------------------------------
// The server state.
struct keldoServer {
    // Process.
    pid_t pid;
    pthread_t main_thread_id;
    char *configfile; // absolute path of the configuration file, or NULL
    char *executable; // absolute path of argv[0]
    char **exec_argv; // copy of the command line, NULL-terminated
    int umask;
    int arch_bits;
    char runid[CONFIG_RUN_ID_SIZE + 1];
    int sentinel_mode;
    void *sentinel_config; // the queued "sentinel" lines while the configuration loads
    int in_fork_child;
    size_t initial_memory_usage;
    size_t system_memory_size;
    int config_hz;
    int dynamic_hz;
    int hz;
    int cronloops;
    int pause_cron;
    int watchdog_period;
    volatile sig_atomic_t shutdown_asap;
    unsigned int lruclock;

    // Event loop, listeners and network.
    aeEventLoop *el;
    int port;
    int tls_port;
    int tcp_backlog;
    char *bindaddr[CONFIG_BINDADDR_MAX];
    int bindaddr_count;
    char *unixsocket;
    unsigned int unixsocketperm;
    socketFds ipfd;
    socketFds tlsfd;
    socketFds cfd;
    int sofd;
    char neterr[ANET_ERR_LEN];
    int tcpkeepalive;
    int protected_mode;
    int gopher_enabled;
    int io_threads_num;
    int io_threads_do_reads;
    int io_threads_active;
    int module_blocked_pipe[2];

    // Cached clocks.
    long long ustime;
    long long mstime;
    time_t unixtime;
    // Wall clock minus monotonic clock (us), measured after every sleep of
    // the event loop and by updateCachedTime: turns a monotonic reading into
    // the wall-clock time, so one reading serves both.
    long long wall_minus_monotonic_us;
    long timezone;
    int daylight_active;
    long blocking_op_nesting;
    long long blocked_last_cron;

    // Commands and dispatch.
    dict *commands;
    dict *orig_commands;
    // Bumped by every change of `commands` (rename-command, module commands):
    // a command a client remembers from an older version is looked up again.
    unsigned long long commands_version;
    keldoCommand *delCommand, *multiCommand, *lpushCommand, *lpopCommand, *rpopCommand, *zpopminCommand,
        *zpopmaxCommand, *sremCommand, *execCommand, *expireCommand, *pexpireCommand, *xclaimCommand,
        *xgroupCommand, *rpoplpushCommand, *lmoveCommand;
    rax *errors;
    keldoOpArray also_propagate;
    int in_eval;
    int in_exec;
    int propagate_in_transaction;
    int client_pause_in_transaction;
    int in_nested_call;
    long long fixed_time_expire;
    client *current_client;
    int lua_replicate_commands; // the running script replicates its effects
    int replication_allowed;

    // Clients.
    list *clients;
    list *clients_to_close;
    list *clients_pending_write;
    list *clients_pending_read;
    list *slaves;
    list *monitors;
    list *unblocked_clients;
    list *ready_keys;
    list *clients_waiting_acks;
    list *tracking_pending_keys;
    list *paused_clients;
    list *paused_ready_keys; // ready keys held while clients are paused
    rax *clients_index;
    rax *clients_timeout_table;
    std::atomic<uint64_t> next_client_id;
    unsigned int maxclients;
    int maxidletime; // option `timeout`, seconds
    clientBufferLimitsConfig client_obuf_limits[CLIENT_TYPE_OBUF_COUNT];
    int client_pause_type;
    long long client_pause_end_time;
    int get_ack_from_slaves;
    long long events_processed_while_blocked;
    unsigned int blocked_clients;
    unsigned int blocked_clients_by_type[BLOCKED_NUM];
    size_t client_max_querybuf_len;
    long long proto_max_bulk_len;
    size_t tracking_table_max_keys;
    unsigned int tracking_clients;

    // Databases and keyspace.
    keyspaceDb *db;
    int dbnum;
    int active_expire_enabled;
    int active_expire_effort;
    int activerehashing;
    int notify_keyspace_events;
    dict *pubsub_channels;
    dict *pubsub_patterns;
    dict *migrate_cached_sockets;
    int lazyfree_lazy_eviction;
    int lazyfree_lazy_expire;
    int lazyfree_lazy_server_del;
    int lazyfree_lazy_user_del;
    int lazyfree_lazy_user_flush;

    // Memory limit and eviction.
    unsigned long long maxmemory;
    int maxmemory_policy;
    int maxmemory_samples;
    int maxmemory_eviction_tenacity;
    int lfu_log_factor;
    int lfu_decay_time;

    // Encodings of the value types.
    size_t hash_max_ziplist_entries;
    size_t hash_max_ziplist_value;
    size_t set_max_intset_entries;
    size_t zset_max_ziplist_entries;
    size_t zset_max_ziplist_value;
    size_t hll_sparse_max_bytes;
    size_t stream_node_max_bytes;
    long long stream_node_max_entries;
    int list_max_ziplist_size;
    int list_compress_depth;

    // Active defragmentation (not available with the system allocator).
    int active_defrag_enabled;
    int active_defrag_running;
    size_t active_defrag_ignore_bytes;
    int active_defrag_threshold_lower;
    int active_defrag_threshold_upper;
    int active_defrag_cycle_min;
    int active_defrag_cycle_max;
    unsigned long active_defrag_max_scan_fields;
    int jemalloc_bg_thread;

    // Persistence.
    long long dirty;
    long long dirty_before_bgsave;
    saveparam *saveparams;
    int saveparamslen;
    time_t lastsave;
    time_t lastbgsave_try;
    int lastbgsave_status;
    int ksf_bgsave_scheduled;
    char *ksf_filename;
    int ksf_compression;
    int ksf_checksum;
    int ksf_del_sync_files;
    int ksf_save_incremental_fsync;
    int ksf_key_save_delay;
    int key_load_delay;
    int stop_writes_on_bgsave_err;
    time_t ksf_save_time_last;
    time_t ksf_save_time_start;
    int ksf_child_type; // KSF_CHILD_TYPE_* (persistence/ksf.h)
    // A snapshot streamed to replica sockets (persistence/repl_transfer.cpp).
    int ksf_pipe_read;                  // read end of the child's data pipe, -1 none
    int ksf_child_exit_pipe;            // closing it lets the child exit; -1 none
    struct connection **ksf_pipe_conns; // the replicas of the transfer (NULL: dropped)
    int ksf_pipe_numconns;
    int ksf_pipe_numconns_writing; // replicas with part of the chunk pending
    char *ksf_pipe_buff;           // the current chunk
    int ksf_pipe_bufflen;
    int aof_enabled; // option `appendonly`
    int aof_state;
    int aof_fsync;
    int aof_fd;
    int aof_selected_db;
    char *aof_filename;
    sds aof_buf;
    // While a propagated transaction is open (propagate_in_transaction):
    // the length of aof_buf before its MULTI. The records from there on
    // stay in aof_buf until its EXEC (flushAppendOnlyFile). At most
    // sdslen(aof_buf) while the transaction is open.
    size_t aof_open_multi_pos;
    int aof_no_fsync_on_rewrite;
    int aof_rewrite_perc;
    off_t aof_rewrite_min_size;
    off_t aof_rewrite_base_size;
    off_t aof_current_size;
    off_t aof_fsync_offset;
    int aof_rewrite_scheduled;
    time_t aof_flush_postponed_start;
    time_t aof_last_fsync;
    time_t aof_rewrite_time_last;
    time_t aof_rewrite_time_start;
    int aof_lastbgrewrite_status;
    unsigned long aof_delayed_fsync;
    int aof_rewrite_incremental_fsync;
    int aof_last_write_status;
    int aof_last_write_errno;
    // Outcome of the background fsync, written by the fsync job thread and
    // read by the main thread without a lock.
    std::atomic<int> aof_bio_fsync_status; // C_OK or C_ERR
    std::atomic<int> aof_bio_fsync_errno;
    int aof_load_truncated;
    int aof_use_ksf_preamble;
    int aof_flush_sleep;
    // The rewrite in progress (parent side): records fed since the fork,
    // the pipes to the child in this order, and whether the child asked
    // to stop receiving them.
    list *aof_rewrite_buf_blocks;
    int aof_pipe_write_data_to_child;
    int aof_pipe_read_data_from_parent;
    int aof_pipe_write_ack_to_parent;
    int aof_pipe_read_ack_from_child;
    int aof_pipe_write_ack_to_child;
    int aof_pipe_read_ack_from_parent;
    int aof_stop_sending_diff;
    int loading;
    off_t loading_total_bytes;
    off_t loading_loaded_bytes;
    time_t loading_start_time;
    off_t loading_process_events_interval_bytes;
    long long loading_ksf_used_mem; // "used-mem" of the snapshot being loaded
    pid_t child_pid;
    int child_type;
    int child_info_pipe[2];
    int child_info_nread;
    int skip_checksum_validation;
    int sanitize_dump_payload;

    // Replication.
    char *masterhost;
    int masterport;
    char *masteruser;
    sds masterauth;
    client *master;
    client *cached_master;
    int repl_state;
    int slaveseldb;
    long long master_repl_offset;
    long long second_replid_offset;
    char replid[CONFIG_RUN_ID_SIZE + 1];
    char replid2[CONFIG_RUN_ID_SIZE + 1];
    long long master_initial_offset;
    int repl_syncio_timeout;
    int repl_timeout;
    int repl_ping_slave_period;
    int repl_serve_stale_data;
    int repl_slave_ro;
    int repl_slave_ignore_maxmemory;
    int repl_slave_lazy_flush;
    int repl_disable_tcp_nodelay;
    int repl_diskless_sync;
    int repl_diskless_load;
    int repl_diskless_sync_delay;
    long long repl_backlog_size;
    time_t repl_backlog_time_limit;
    char *repl_backlog;
    long long repl_backlog_histlen;
    long long repl_backlog_idx;
    long long repl_backlog_off;
    time_t repl_down_since;
    time_t repl_no_slaves_since;
    int repl_transfer_fd;
    char *repl_transfer_tmpfile;
    long long repl_transfer_size;           // -1 before the size line; 0 end-marked
    long long repl_transfer_read;           // snapshot bytes received
    long long repl_transfer_last_fsync_off; // repl_transfer_read at the last fsync
    connection *repl_transfer_s;
    int repl_min_slaves_to_write;
    int repl_min_slaves_max_lag;
    int repl_good_slaves_count;
    int ksfGeneratedByReplication;              // the snapshot on disk only fed replicas
    char master_replid[CONFIG_RUN_ID_SIZE + 1]; // from "+FULLRESYNC"
    time_t repl_transfer_lastio;
    long long replication_cron_loops;
    struct dict *repl_scriptcache_dict;
    list *repl_scriptcache_fifo;
    unsigned int repl_scriptcache_size;
    int slave_priority;
    int slave_announce_port;
    char *slave_announce_ip;
    int replica_announced;
    int failover_state;
    long long failover_end_time;
    int force_failover;
    char *target_replica_host;
    int target_replica_port;

    // Logging and failure reports.
    int verbosity; // option `loglevel`
    char *logfile;
    int syslog_enabled;
    char *syslog_ident;
    int syslog_facility;
    int crashlog_enabled;
    int memcheck_enabled;
    int use_exit_on_panic;

    // Process behaviour.
    int daemonize;
    int supervised;
    int supervised_mode;
    char *pidfile;
    int set_proc_title;
    char *proc_title_template;
    int always_show_logo;
    char *ignore_warnings;
    int disable_thp;
    int oom_score_adj;
    int oom_score_adj_values[CONFIG_OOM_COUNT];
    char *server_cpulist;
    char *bio_cpulist;
    char *aof_rewrite_cpulist;
    char *bgsave_cpulist;

    // Security.
    char *acl_filename;
    unsigned long acllog_max_len;
    sds requirepass;
    int acl_pubsub_default;

    // Modules.
    list *loadmodule_queue;

    // Scripting.
    long long lua_time_limit;
    int lua_always_replicate_commands; // option lua-replicate-commands

    // Slow log and latency monitor.
    long long slowlog_log_slower_than;
    unsigned long slowlog_max_len;
    list *slowlog;
    long long slowlog_entry_id;
    long long latency_monitor_threshold;

    // Cluster.
    int cluster_enabled;
    char *cluster_configfile;
    long long cluster_node_timeout;
    int cluster_migration_barrier;
    int cluster_allow_replica_migration;
    int cluster_slave_validity_factor;
    int cluster_require_full_coverage;
    int cluster_slave_no_failover;
    int cluster_allow_reads_when_down;
    char *cluster_announce_ip;
    int cluster_announce_port;
    int cluster_announce_tls_port;
    int cluster_announce_bus_port;
    int cluster_module_flags;
    void *cluster; // the cluster state, owned by the cluster subsystem

    // Sorting (parameters of the running SORT's comparator).
    int sort_desc;
    int sort_alpha;
    int sort_bypattern;
    int sort_store;

    // Statistics.
    time_t stat_starttime;
    long long stat_numcommands;
    long long stat_numconnections;
    long long stat_expiredkeys;
    double stat_expired_stale_perc;
    long long stat_expired_time_cap_reached_count;
    long long stat_expire_cycle_time_used;
    long long stat_evictedkeys;
    long long stat_keyspace_hits;
    long long stat_keyspace_misses;
    long long stat_active_defrag_hits;
    long long stat_active_defrag_misses;
    long long stat_active_defrag_key_hits;
    long long stat_active_defrag_key_misses;
    long long stat_active_defrag_scanned;
    size_t stat_peak_memory;
    long long stat_fork_time;
    double stat_fork_rate;
    long long stat_total_forks;
    long long stat_rejected_conn;
    long long stat_sync_full;
    long long stat_sync_partial_ok;
    long long stat_sync_partial_err;
    long long stat_unexpected_error_replies;
    long long stat_total_error_replies;
    long long stat_dump_payload_sanitizations;
    long long stat_io_reads_processed;
    long long stat_io_writes_processed;
    long long stat_total_reads_processed;
    long long stat_total_writes_processed;
    long long stat_net_input_bytes;
    long long stat_net_output_bytes;
    size_t stat_ksf_cow_bytes;
    size_t stat_aof_cow_bytes;
    size_t stat_module_cow_bytes;
    double stat_module_progress;
    size_t stat_current_cow_bytes;
    long long stat_current_cow_updated;
    size_t stat_current_save_keys_processed;
    size_t stat_current_save_keys_total;
    unsigned long long stat_aof_delayed_fsync;
    size_t stat_clients_type_memory[CLIENT_TYPE_COUNT];
    long long stat_tracking_keys;
    instMetric inst_metric[STATS_METRIC_COUNT];
    size_t clients_peak_mem_input[CLIENTS_PEAK_MEM_USAGE_SLOTS];
    size_t clients_peak_mem_output[CLIENTS_PEAK_MEM_USAGE_SLOTS];

    // The timer's memory snapshot (refreshed every 100 ms).
    struct {
        size_t zmalloc_used;
        size_t process_rss;
        size_t allocator_allocated;
        size_t allocator_active;
        size_t allocator_resident;
    } cron_malloc_stats;

    // Dispatch and statistics: the running script as dispatch sees it (set
    // by the scripting code) and the timer's cursors.
    client *lua_client;                 // the script client, NULL without interpreter
    client *lua_caller;                 // the client whose script runs, or NULL
    struct lua_State *lua;              // the script interpreter
    struct dict *lua_scripts;           // script name (40 hex, sds) -> body (string object)
    unsigned long long lua_scripts_mem; // bytes of cached script bodies
    char *lua_cur_script;               // name (sds) of the running script, or NULL
    int lua_timedout;                   // a script runs past lua-time-limit
    int lua_oom;                        // eviction failed when the script started
    uint64_t lua_time_start;            // monotonic us at the start of the running script
    long long lua_time_snapshot;        // wall-clock ms at its start: "now" for key expiry
    int lua_write_dirty;                // the running script wrote
    int lua_random_dirty;               // ... ran a command with random output
    int lua_multi_emitted;              // MULTI was propagated for its effects
    int lua_repl;                       // PROPAGATE_AOF | PROPAGATE_REPL targets of its effects
    int lua_kill;                       // SCRIPT KILL asked to stop it
    int resize_db_cursor;               // databasesCron: next database to shrink
    int rehash_db_cursor;               // databasesCron: database being rehashed
};

extern struct keldoServer server;

// Adds n to a counter of the server state that I/O threads update too
// (relaxed: only the total matters). While the I/O threads are stopped only
// the main thread changes such counters, and a plain load and store do,
// without a locked instruction; the hand-over of a batch orders the two
// kinds of update.
static inline void atomicAdd(long long *counter, long long n) {
    if (server.io_threads_active)
        __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
    else
        __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

// The special doubles built once at start-up.
extern double R_Zero, R_PosInf, R_NegInf, R_Nan;

// ---------------------------------------------------------------------------
// Operations on the server state.

// Reads the wall clock once and stores ustime, mstime and unixtime; with a
// non-zero argument also refreshes daylight_active.
void updateCachedTime(int update_daylight_info);
// Stores a wall-clock time in microseconds as ustime, mstime and unixtime
// (inline: every command sets it).
static inline void setCachedTime(long long us) {
    server.ustime = us;
    server.mstime = us / 1000;
    server.unixtime = (time_t)(us / 1000000);
}
// Measures wall_minus_monotonic_us again.
void updateWallClockOffset(void);
// Ends a fork child at once: no exit handlers, no buffered output.
[[noreturn]] void exitFromChild(int retcode);
// True when this server is a master.
int iAmMaster(void);

// The LRU clock of access stamps (object.h): getLRUClock() reads it from the
// wall clock; LRU_CLOCK() returns the copy the timer keeps in
// server.lruclock when the timer runs at least once per clock unit, else
// reads it.
unsigned int getLRUClock(void);
unsigned int LRU_CLOCK(void);

// Logging (log.cpp). serverLog formats into LOG_MAX_LEN bytes; the level is
// tested before formatting.
void _serverLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define serverLog(level, ...)                                                                                \
    do {                                                                                                     \
        if (((level)&0xff) < server.verbosity) break;                                                        \
        _serverLog(level, __VA_ARGS__);                                                                      \
    } while (0)
void serverLogRaw(int level, const char *msg);
void serverLogFromHandler(int level, const char *msg);
void serverLogHexDump(int level, const char *descr, void *value, size_t len);
int openDirectLogFiledes(void);
void closeDirectLogFiledes(int fd);
void bugReportStart(void);
[[noreturn]] void bugReportEnd(int killViaSignal, int sig);
extern "C" [[noreturn]] void _serverAssertWithInfo(const client *c, const keldoObject *o, const char *estr,
                                                   const char *file, int line);
#define serverAssertWithInfo(_c, _o, _e)                                                                     \
    (__builtin_expect(!!(_e), 1) ? (void)0 : _serverAssertWithInfo(_c, _o, #_e, __FILE_NAME__, __LINE__))
