// INFO: the operator's view of the server as sections of "field:value"
// lines; and PING, ECHO, TIME and MONITOR.

#include "server/process/info.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include "cluster/cluster.h"
#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/rax.h"
#include "foundation/clocks/ustime.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/replication.h"
#include "server/process/bio.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/config/config.h"
#include "server/process/cron.h"
#include "server/commands/dispatch.h"
#include "scripting/scripting.h"
#include "server/net/tracking.h"
#include "server/keyspace/expire.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/object_memory.h"
#include "server/process/proctitle.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// Helpers.

void bytesToHuman(char *s, size_t size, unsigned long long n) {
    // Units are powers of 1024 and each branch keeps two decimals, so 1536 gives "1.50K". The
    // branch is picked before rounding: 1048575 is still under the megabyte limit and prints as
    // "1024.00K". snprintf cuts the text to size, terminator included.
    double d;
    if (n < 1024) {
        snprintf(s, size, "%lluB", n);
    } else if (n < (1024ULL * 1024)) {
        d = (double)n / 1024;
        snprintf(s, size, "%.2fK", d);
    } else if (n < (1024ULL * 1024 * 1024)) {
        d = (double)n / (1024 * 1024);
        snprintf(s, size, "%.2fM", d);
    } else if (n < (1024ULL * 1024 * 1024 * 1024)) {
        d = (double)n / (1024ULL * 1024 * 1024);
        snprintf(s, size, "%.2fG", d);
    } else if (n < (1024ULL * 1024 * 1024 * 1024 * 1024)) {
        d = (double)n / (1024ULL * 1024 * 1024 * 1024);
        snprintf(s, size, "%.2fT", d);
    } else if (n < (1024ULL * 1024 * 1024 * 1024 * 1024 * 1024)) {
        d = (double)n / (1024ULL * 1024 * 1024 * 1024 * 1024);
        snprintf(s, size, "%.2fP", d);
    } else {
        // From 1024^6 bytes up there is no further suffix, so the number falls back to plain
        // bytes, as below 1024.
        snprintf(s, size, "%lluB", n);
    }
}

// Makes a name fit for use as an INFO field, where '#' opens a header, ':' ends the field name and
// CR LF ends the line. The result is either s itself or a heap copy. *tmp tells which: it is NULL
// when nothing was allocated, otherwise the caller must zfree it after using the result.
const char *getSafeInfoString(const char *s, size_t len, char **tmp) {
    *tmp = NULL;
    // The common case costs no allocation. The pointer returned here is the caller's own, so it is
    // terminated only if s was; a caller with a length-counted key must print it with that length.
    if (mempbrk(s, len, "#:\r\n", 4) == NULL) return s;
    char *copy = (char *)zmalloc(len + 1);
    memcpy(copy, s, len);
    copy[len] = '\0';
    // Each of the four characters maps to an underscore one for one, so "a:b#c" becomes "a_b_c".
    // The length does not change, which lets infoErrorStats go on using the key's original length
    // with the result.
    memmapchars(copy, len, "#:\r\n", "____", 4);
    *tmp = copy;
    return copy;
}

// Zeroes the running counters that INFO prints, mostly in its Stats section. Per-command counters,
// the server.errors tree, stat_peak_memory and stat_starttime are not touched here, so a caller
// that wants those cleared has to do it separately. A new counter that should restart with the
// others needs a line here.
void resetServerStats(void) {
    server.stat_numcommands = 0;
    server.stat_numconnections = 0;
    server.stat_expiredkeys = 0;
    server.stat_expired_stale_perc = 0;
    server.stat_expired_time_cap_reached_count = 0;
    server.stat_expire_cycle_time_used = 0;
    server.stat_evictedkeys = 0;
    server.stat_keyspace_misses = 0;
    server.stat_keyspace_hits = 0;
    server.stat_active_defrag_hits = 0;
    server.stat_active_defrag_misses = 0;
    server.stat_active_defrag_key_hits = 0;
    server.stat_active_defrag_key_misses = 0;
    server.stat_active_defrag_scanned = 0;
    server.stat_fork_time = 0;
    server.stat_fork_rate = 0;
    server.stat_total_forks = 0;
    server.stat_rejected_conn = 0;
    server.stat_sync_full = 0;
    server.stat_sync_partial_ok = 0;
    server.stat_sync_partial_err = 0;
    server.stat_io_reads_processed = 0;
    server.stat_total_reads_processed = 0;
    server.stat_io_writes_processed = 0;
    server.stat_total_writes_processed = 0;
    // The instantaneous rates come from the difference between successive readings of counters
    // such as these. Their samples have to restart together with the counters, or the next rate
    // would compare a small new reading with a large old one.
    resetInstantaneousMetrics();
    server.stat_net_input_bytes = 0;
    server.stat_net_output_bytes = 0;
    server.stat_unexpected_error_replies = 0;
    server.stat_total_error_replies = 0;
    server.stat_dump_payload_sanitizations = 0;
    server.aof_delayed_fsync = 0;
}

// Starts a section: a blank line between sections, then "# Name".
static sds sectionHeader(sds info, int *sections, const char *name) {
    // The post-increment tests the old value: the first section sees 0 and gets no blank line,
    // later ones do. The count is also what genKeldoInfoString uses afterwards to learn whether a
    // built-in section was written.
    if ((*sections)++) info = sdscatlen(info, "\r\n", 2);
    return sdscatprintf(info, "# %s\r\n", name);
}

// ---------------------------------------------------------------------------
// Sections.

static sds infoServer(sds info) {
    // Both statics outlive the call: the first INFO that reaches this section fills name, and
    // later ones reuse it.
    static int call_uname = 1;
    static struct utsname name;
    if (call_uname) {
        // Read once: uname is a system call and never changes meanwhile.
        uname(&name);
        call_uname = 0;
    }
    // Cluster mode is tested first, so it is the one reported if both flags are set.
    const char *mode = server.cluster_enabled ? "cluster" : server.sentinel_mode ? "sentinel" : "standalone";
    const char *supervised = "no";
    if (server.supervised) {
        if (server.supervised_mode == SUPERVISED_UPSTART)
            supervised = "upstart";
        else if (server.supervised_mode == SUPERVISED_SYSTEMD)
            supervised = "systemd";
        else
            supervised = "unknown";
    }
    // Both operands are in whole seconds, and unixtime is the server's stored clock rather than a
    // fresh reading. The days figure below is an integer division: 90000 seconds is reported as 1
    // day.
    long long uptime = (long long)(server.unixtime - server.stat_starttime);
    // Arguments are matched to the format purely by position and type, so a new field needs its
    // line and its argument at the same place in both lists. tcp_port shows the TLS port when the
    // plain port is 0, and a missing executable or config path prints as an empty value rather
    // than passing NULL to %s.
    return sdscatprintf(info,
                        "keldo_version:%s\r\n"
                        "keldo_git_sha1:%s\r\n"
                        "keldo_git_dirty:%d\r\n"
                        "keldo_build_id:%s\r\n"
                        "keldo_mode:%s\r\n"
                        "os:%s %s %s\r\n"
                        "arch_bits:%i\r\n"
                        "monotonic_clock:%s\r\n"
                        "multiplexing_api:%s\r\n"
                        "atomicvar_api:%s\r\n"
                        "gcc_version:%i.%i.%i\r\n"
                        "process_id:%lld\r\n"
                        "process_supervised:%s\r\n"
                        "run_id:%s\r\n"
                        "tcp_port:%i\r\n"
                        "server_time_usec:%lld\r\n"
                        "uptime_in_seconds:%lld\r\n"
                        "uptime_in_days:%lld\r\n"
                        "hz:%i\r\n"
                        "configured_hz:%i\r\n"
                        "lru_clock:%u\r\n"
                        "executable:%s\r\n"
                        "config_file:%s\r\n"
                        "io_threads_active:%i\r\n",
                        KELDO_VERSION, keldoGitSHA1(), keldoGitDirtyFlag(), keldoBuildIdString(), mode,
                        name.sysname, name.release, name.machine, server.arch_bits, monotonicInfoString(),
                        aeGetApiName(), "c11-builtin", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__,
                        (long long)getpid(), supervised, server.runid,
                        server.port ? server.port : server.tls_port, server.ustime, uptime, uptime / 86400,
                        server.hz, server.config_hz, server.lruclock,
                        server.executable ? server.executable : "",
                        server.configfile ? server.configfile : "", server.io_threads_active);
}

static sds infoClients(sds info) {
    size_t maxin, maxout;
    getExpansiveClientsInfo(&maxin, &maxout);
    // Replicas are subtracted from the client list to give connected_clients. Only server.slaves
    // counts for this: a client that issued MONITOR carries the CLIENT_SLAVE flag but is put on
    // server.monitors, so it is not subtracted.
    return sdscatprintf(info,
                        "connected_clients:%lu\r\n"
                        "cluster_connections:%lu\r\n"
                        "maxclients:%u\r\n"
                        "client_recent_max_input_buffer:%zu\r\n"
                        "client_recent_max_output_buffer:%zu\r\n"
                        "blocked_clients:%u\r\n"
                        "tracking_clients:%u\r\n"
                        "clients_in_timeout_table:%llu\r\n",
                        listLength(server.clients) - listLength(server.slaves),
                        (unsigned long)getClusterConnectionsCount(), server.maxclients, maxin, maxout,
                        server.blocked_clients, server.tracking_clients,
                        (unsigned long long)raxSize(server.clients_timeout_table));
}

static sds infoMemory(sds info) {
    char hmem[64], peak_hmem[64], total_system_hmem[64], used_memory_lua_hmem[64],
        used_memory_scripts_hmem[64], used_memory_rss_hmem[64], maxmemory_hmem[64];
    // Read once and used for the peak, the byte count and the human-readable form, so these agree
    // with each other although the code below allocates memory itself.
    size_t zmalloc_used = zmalloc_used_memory();
    // The stored peak may be older than this reading. Raising it here first keeps used_memory from
    // being printed as larger than used_memory_peak.
    if (zmalloc_used > server.stat_peak_memory) server.stat_peak_memory = zmalloc_used;
    // The report is owned by this function and must outlive the sdscatprintf below, which reads
    // its fields; it is released just before the return.
    memoryOverhead *mh = getMemoryOverheadData();
    size_t memory_lua = scriptingMemoryUsage();
    // The script dictionary may be absent, in which case the count is 0 instead of a read through
    // a null pointer.
    unsigned long cached_scripts = server.lua_scripts ? (unsigned long)dictSize(server.lua_scripts) : 0UL;
    bytesToHuman(hmem, sizeof(hmem), zmalloc_used);
    bytesToHuman(peak_hmem, sizeof(peak_hmem), server.stat_peak_memory);
    bytesToHuman(total_system_hmem, sizeof(total_system_hmem), server.system_memory_size);
    bytesToHuman(used_memory_lua_hmem, sizeof(used_memory_lua_hmem), memory_lua);
    bytesToHuman(used_memory_scripts_hmem, sizeof(used_memory_scripts_hmem), mh->lua_caches);
    // RSS and the allocator figures come from the stored cron_malloc_stats and are not measured
    // here. They can therefore describe a slightly earlier moment than used_memory, which is read
    // live.
    bytesToHuman(used_memory_rss_hmem, sizeof(used_memory_rss_hmem), server.cron_malloc_stats.process_rss);
    bytesToHuman(maxmemory_hmem, sizeof(maxmemory_hmem), server.maxmemory);
    // Each bytes value is followed by its human form, taken from the local buffers filled above.
    // As in the other sections, the argument list must follow the format line for line, and a
    // literal percent sign is written as %%.
    info = sdscatprintf(
        info,
        "used_memory:%zu\r\n"
        "used_memory_human:%s\r\n"
        "used_memory_rss:%zu\r\n"
        "used_memory_rss_human:%s\r\n"
        "used_memory_peak:%zu\r\n"
        "used_memory_peak_human:%s\r\n"
        "used_memory_peak_perc:%.2f%%\r\n"
        "used_memory_overhead:%zu\r\n"
        "used_memory_startup:%zu\r\n"
        "used_memory_dataset:%zu\r\n"
        "used_memory_dataset_perc:%.2f%%\r\n"
        "allocator_allocated:%zu\r\n"
        "allocator_active:%zu\r\n"
        "allocator_resident:%zu\r\n"
        "total_system_memory:%lu\r\n"
        "total_system_memory_human:%s\r\n"
        "used_memory_lua:%zu\r\n"
        "used_memory_lua_human:%s\r\n"
        "used_memory_scripts:%zu\r\n"
        "used_memory_scripts_human:%s\r\n"
        "number_of_cached_scripts:%lu\r\n"
        "maxmemory:%llu\r\n"
        "maxmemory_human:%s\r\n"
        "maxmemory_policy:%s\r\n"
        "allocator_frag_ratio:%.2f\r\n"
        "allocator_frag_bytes:%lld\r\n"
        "allocator_rss_ratio:%.2f\r\n"
        "allocator_rss_bytes:%lld\r\n"
        "rss_overhead_ratio:%.2f\r\n"
        "rss_overhead_bytes:%lld\r\n"
        "mem_fragmentation_ratio:%.2f\r\n"
        "mem_fragmentation_bytes:%lld\r\n"
        "mem_not_counted_for_evict:%zu\r\n"
        "mem_replication_backlog:%zu\r\n"
        "mem_clients_slaves:%zu\r\n"
        "mem_clients_normal:%zu\r\n"
        "mem_aof_buffer:%zu\r\n"
        "mem_allocator:%s\r\n"
        "active_defrag_running:%d\r\n"
        "lazyfree_pending_objects:%zu\r\n"
        "lazyfreed_objects:%zu\r\n",
        zmalloc_used, hmem, server.cron_malloc_stats.process_rss, used_memory_rss_hmem,
        server.stat_peak_memory, peak_hmem, mh->peak_perc, mh->overhead_total, mh->startup_allocated,
        mh->dataset, mh->dataset_perc, server.cron_malloc_stats.allocator_allocated,
        server.cron_malloc_stats.allocator_active, server.cron_malloc_stats.allocator_resident,
        (unsigned long)server.system_memory_size, total_system_hmem, memory_lua, used_memory_lua_hmem,
        mh->lua_caches, used_memory_scripts_hmem, cached_scripts, server.maxmemory, maxmemory_hmem,
        evictPolicyToString(), mh->allocator_frag, mh->allocator_frag_bytes, mh->allocator_rss,
        mh->allocator_rss_bytes, mh->rss_extra, mh->rss_extra_bytes, mh->total_frag, mh->total_frag_bytes,
        freeMemoryGetNotCountedMemory(), mh->repl_backlog, mh->clients_slaves, mh->clients_normal,
        mh->aof_buffer, "libc", server.active_defrag_running, lazyfreeGetPendingObjectsCount(),
        lazyfreeGetFreedObjectsCount());
    freeMemoryOverheadData(mh);
    return info;
}

static sds infoPersistence(sds info) {
    // Progress of the running child in percent. A module reports a fraction, so 0.25 becomes
    // 25.00, and it takes precedence. Otherwise it is keys processed over keys total: 50 of 200
    // also gives 25.00. With neither set it stays 0, which also avoids dividing by a zero total.
    double fork_perc = 0;
    if (server.stat_module_progress) {
        fork_perc = server.stat_module_progress * 100;
    } else if (server.stat_current_save_keys_total) {
        fork_perc =
            ((double)server.stat_current_save_keys_processed / server.stat_current_save_keys_total) * 100;
    }
    // The update time is on the monotonic clock in microseconds, so it may only be compared with
    // getMonotonicUs and not with wall time. Zero means no update was recorded and leaves the age
    // at 0. An update 2500000 microseconds ago gives 2 seconds.
    long long cow_age = 0;
    if (server.stat_current_cow_updated)
        cow_age = (long long)(getMonotonicUs() - (monotime)server.stat_current_cow_updated) / 1000000;
    // child_type holds a single value, so at most one of the three in-progress fields for save,
    // rewrite and module fork can be 1. The current-time fields print -1 when no child of that
    // type runs. aof_last_write_status is "ok" only when both the last write and the background
    // fsync succeeded; the fsync status is an atomic read relaxed, since just its value matters
    // here.
    info = sdscatprintf(
        info,
        "loading:%d\r\n"
        "current_cow_size:%zu\r\n"
        "current_cow_size_age:%lld\r\n"
        "current_fork_perc:%.2f\r\n"
        "current_save_keys_processed:%zu\r\n"
        "current_save_keys_total:%zu\r\n"
        "ksf_changes_since_last_save:%lld\r\n"
        "ksf_bgsave_in_progress:%d\r\n"
        "ksf_last_save_time:%jd\r\n"
        "ksf_last_bgsave_status:%s\r\n"
        "ksf_last_bgsave_time_sec:%jd\r\n"
        "ksf_current_bgsave_time_sec:%jd\r\n"
        "ksf_last_cow_size:%zu\r\n"
        "aof_enabled:%d\r\n"
        "aof_rewrite_in_progress:%d\r\n"
        "aof_rewrite_scheduled:%d\r\n"
        "aof_last_rewrite_time_sec:%jd\r\n"
        "aof_current_rewrite_time_sec:%jd\r\n"
        "aof_last_bgrewrite_status:%s\r\n"
        "aof_last_write_status:%s\r\n"
        "aof_last_cow_size:%zu\r\n"
        "module_fork_in_progress:%d\r\n"
        "module_fork_last_cow_size:%zu\r\n",
        server.loading, server.stat_current_cow_bytes, cow_age, fork_perc,
        server.stat_current_save_keys_processed, server.stat_current_save_keys_total, server.dirty,
        server.child_type == CHILD_TYPE_KSF, (intmax_t)server.lastsave,
        (server.lastbgsave_status == C_OK) ? "ok" : "err", (intmax_t)server.ksf_save_time_last,
        (intmax_t)((server.child_type != CHILD_TYPE_KSF) ? -1 : time(NULL) - server.ksf_save_time_start),
        server.stat_ksf_cow_bytes, server.aof_state != AOF_OFF, server.child_type == CHILD_TYPE_AOF,
        server.aof_rewrite_scheduled, (intmax_t)server.aof_rewrite_time_last,
        (intmax_t)((server.child_type != CHILD_TYPE_AOF) ? -1 : time(NULL) - server.aof_rewrite_time_start),
        (server.aof_lastbgrewrite_status == C_OK) ? "ok" : "err",
        (server.aof_last_write_status == C_OK &&
         server.aof_bio_fsync_status.load(std::memory_order_relaxed) == C_OK)
            ? "ok"
            : "err",
        server.stat_aof_cow_bytes, server.child_type == CHILD_TYPE_MODULE, server.stat_module_cow_bytes);

    // This tests aof_enabled, whereas the aof_enabled line printed above is derived from
    // aof_state. They are separate variables, so do not assume that one implies the other when
    // changing either place.
    if (server.aof_enabled) {
        info = sdscatprintf(info,
                            "aof_current_size:%lld\r\n"
                            "aof_base_size:%lld\r\n"
                            "aof_pending_rewrite:%d\r\n"
                            "aof_buffer_length:%zu\r\n"
                            "aof_rewrite_buffer_length:%lu\r\n"
                            "aof_pending_bio_fsync:%lu\r\n"
                            "aof_delayed_fsync:%lu\r\n",
                            (long long)server.aof_current_size, (long long)server.aof_rewrite_base_size,
                            server.aof_rewrite_scheduled, sdslen(server.aof_buf), aofRewriteBufferSize(),
                            (unsigned long)bioPendingJobsOfType(BIO_AOF_FSYNC), server.aof_delayed_fsync);
    }

    if (server.loading) {
        double perc = 0;
        time_t eta, elapsed;
        // Stays 1 when the total size is unknown, while perc stays 0. Both then still have defined
        // values for the lines below without dividing by zero.
        off_t remaining_bytes = 1;
        if (server.loading_total_bytes) {
            perc = ((double)server.loading_loaded_bytes / server.loading_total_bytes) * 100;
            remaining_bytes = server.loading_total_bytes - server.loading_loaded_bytes;
        }
        elapsed = time(NULL) - server.loading_start_time;
        // During the first second there is no elapsed time to extrapolate from, and the formula
        // would give 0 as if loading were done, so 1 second is reported.
        if (elapsed == 0) {
            eta = 1;
        } else {
            // Assumes that the rest loads at the average speed so far. After 10 seconds with 300
            // of 1200 bytes loaded, 10 * 900 / 301 gives 29 seconds. The added 1 keeps the
            // division valid before the first byte is loaded.
            eta = (time_t)((elapsed * remaining_bytes) / (server.loading_loaded_bytes + 1));
        }
        info = sdscatprintf(info,
                            "loading_start_time:%jd\r\n"
                            "loading_total_bytes:%lld\r\n"
                            "loading_ksf_used_mem:%lld\r\n"
                            "loading_loaded_bytes:%lld\r\n"
                            "loading_loaded_perc:%.2f\r\n"
                            "loading_eta_seconds:%jd\r\n",
                            (intmax_t)server.loading_start_time, (long long)server.loading_total_bytes,
                            server.loading_ksf_used_mem,
                            (long long)server.loading_loaded_bytes, perc, (intmax_t)eta);
    }
    return info;
}

static sds infoStats(sds info) {
    // Several values are converted on the way out. The two kbps fields are the sampled byte rates
    // divided by 1024, so 2048 prints as 2.00 and the unit is kilobytes, not kilobits.
    // expired_stale_perc is stored as a fraction and multiplied by 100. The expire cycle time is
    // divided by 1000 to give milliseconds, dropping the remainder: 2500 prints as 2.
    return sdscatprintf(
        info,
        "total_connections_received:%lld\r\n"
        "total_commands_processed:%lld\r\n"
        "instantaneous_ops_per_sec:%lld\r\n"
        "total_net_input_bytes:%lld\r\n"
        "total_net_output_bytes:%lld\r\n"
        "instantaneous_input_kbps:%.2f\r\n"
        "instantaneous_output_kbps:%.2f\r\n"
        "rejected_connections:%lld\r\n"
        "sync_full:%lld\r\n"
        "sync_partial_ok:%lld\r\n"
        "sync_partial_err:%lld\r\n"
        "expired_keys:%lld\r\n"
        "expired_stale_perc:%.2f\r\n"
        "expired_time_cap_reached_count:%lld\r\n"
        "expire_cycle_cpu_milliseconds:%lld\r\n"
        "evicted_keys:%lld\r\n"
        "keyspace_hits:%lld\r\n"
        "keyspace_misses:%lld\r\n"
        "pubsub_channels:%ld\r\n"
        "pubsub_patterns:%lu\r\n"
        "latest_fork_usec:%lld\r\n"
        "total_forks:%lld\r\n"
        "migrate_cached_sockets:%ld\r\n"
        "slave_expires_tracked_keys:%zu\r\n"
        "active_defrag_hits:%lld\r\n"
        "active_defrag_misses:%lld\r\n"
        "active_defrag_key_hits:%lld\r\n"
        "active_defrag_key_misses:%lld\r\n"
        "tracking_total_keys:%lld\r\n"
        "tracking_total_items:%lld\r\n"
        "tracking_total_prefixes:%lld\r\n"
        "unexpected_error_replies:%lld\r\n"
        "total_error_replies:%lld\r\n"
        "dump_payload_sanitizations:%lld\r\n"
        "total_reads_processed:%lld\r\n"
        "total_writes_processed:%lld\r\n"
        "io_threaded_reads_processed:%lld\r\n"
        "io_threaded_writes_processed:%lld\r\n",
        server.stat_numconnections, server.stat_numcommands, getInstantaneousMetric(STATS_METRIC_COMMAND),
        server.stat_net_input_bytes, server.stat_net_output_bytes,
        (float)getInstantaneousMetric(STATS_METRIC_NET_INPUT) / 1024,
        (float)getInstantaneousMetric(STATS_METRIC_NET_OUTPUT) / 1024, server.stat_rejected_conn,
        server.stat_sync_full, server.stat_sync_partial_ok, server.stat_sync_partial_err,
        server.stat_expiredkeys, server.stat_expired_stale_perc * 100,
        server.stat_expired_time_cap_reached_count, server.stat_expire_cycle_time_used / 1000,
        server.stat_evictedkeys, server.stat_keyspace_hits, server.stat_keyspace_misses,
        (long)dictSize(server.pubsub_channels), (unsigned long)dictSize(server.pubsub_patterns),
        server.stat_fork_time, server.stat_total_forks, (long)dictSize(server.migrate_cached_sockets),
        getSlaveKeyWithExpireCount(), server.stat_active_defrag_hits, server.stat_active_defrag_misses,
        server.stat_active_defrag_key_hits, server.stat_active_defrag_key_misses,
        (long long)trackingGetTotalKeys(), (long long)trackingGetTotalItems(),
        (long long)trackingGetTotalPrefixes(), server.stat_unexpected_error_replies,
        server.stat_total_error_replies, server.stat_dump_payload_sanitizations,
        server.stat_total_reads_processed, server.stat_total_writes_processed, server.stat_io_reads_processed,
        server.stat_io_writes_processed);
}

// The two waiting states share one name, so INFO does not tell a save that has yet to start from
// one in progress. For other states the result is NULL, which infoReplication takes as a signal to
// leave the replica out; a new state needs a case here to be listed.
static const char *replicaStateName(int state) {
    switch (state) {
        case SLAVE_STATE_WAIT_BGSAVE_START:
        case SLAVE_STATE_WAIT_BGSAVE_END: return "wait_bgsave";
        case SLAVE_STATE_SEND_BULK: return "send_bulk";
        case SLAVE_STATE_ONLINE: return "online";
        default: return NULL;
    }
}

static sds infoReplication(sds info) {
    // The role depends solely on whether a master host is configured. An instance whose link is
    // down is therefore still reported as "slave".
    info = sdscatprintf(info, "role:%s\r\n", server.masterhost == NULL ? "master" : "slave");
    if (server.masterhost) {
        // Offsets come from the live master link if there is one, else from the cached master kept
        // from an earlier link. With neither, both remain at 1.
        long long slave_repl_offset = 1;
        long long slave_read_repl_offset = 1;
        if (server.master) {
            slave_repl_offset = server.master->reploff;
            slave_read_repl_offset = server.master->read_reploff;
        } else if (server.cached_master) {
            slave_repl_offset = server.cached_master->reploff;
            slave_read_repl_offset = server.cached_master->read_reploff;
        }
        // The link counts as "up" only in the connected state, so it reads "down" during a
        // transfer too. Without a live master client there is no last interaction to measure, and
        // the field is -1.
        info = sdscatprintf(
            info,
            "master_host:%s\r\n"
            "master_port:%d\r\n"
            "master_link_status:%s\r\n"
            "master_last_io_seconds_ago:%d\r\n"
            "master_sync_in_progress:%d\r\n"
            "slave_read_repl_offset:%lld\r\n"
            "slave_repl_offset:%lld\r\n",
            server.masterhost, server.masterport, (server.repl_state == REPL_STATE_CONNECTED) ? "up" : "down",
            server.master ? ((int)(server.unixtime - server.master->lastinteraction)) : -1,
            server.repl_state == REPL_STATE_TRANSFER, slave_read_repl_offset, slave_repl_offset);
        if (server.repl_state == REPL_STATE_TRANSFER) {
            // A size of zero or below is treated as unknown: total, bytes left and percentage are
            // then 0, while the bytes read so far are still shown. With 250 of 1000 bytes read,
            // 750 are left and the percentage is 25.00.
            long long total = server.repl_transfer_size > 0 ? server.repl_transfer_size : 0;
            double perc = total ? ((double)server.repl_transfer_read / (double)total) * 100 : 0;
            info =
                sdscatprintf(info,
                             "master_sync_total_bytes:%lld\r\n"
                             "master_sync_read_bytes:%lld\r\n"
                             "master_sync_left_bytes:%lld\r\n"
                             "master_sync_perc:%.2f\r\n"
                             "master_sync_last_io_seconds_ago:%d\r\n",
                             total, server.repl_transfer_read, total ? total - server.repl_transfer_read : 0,
                             perc, (int)(server.unixtime - server.repl_transfer_lastio));
        }
        // A transfer is also a state other than connected, so this line appears along with the
        // sync lines above. -1 means that no start of the outage was recorded.
        if (server.repl_state != REPL_STATE_CONNECTED) {
            info = sdscatprintf(info, "master_link_down_since_seconds:%jd\r\n",
                                server.repl_down_since ? (intmax_t)(server.unixtime - server.repl_down_since)
                                                       : (intmax_t)-1);
        }
        info = sdscatprintf(info,
                            "slave_priority:%d\r\n"
                            "slave_read_only:%d\r\n"
                            "replica_announced:%d\r\n",
                            server.slave_priority, server.repl_slave_ro, server.replica_announced);
    }

    // Counts every entry of the list, including those the loop below skips, so it can be higher
    // than the number of slaveN lines.
    info = sdscatprintf(info, "connected_slaves:%lu\r\n", listLength(server.slaves));
    // The good-replica count is printed only when both limits are non-zero, as the pair forms one
    // condition.
    if (server.repl_min_slaves_to_write && server.repl_min_slaves_max_lag) {
        info = sdscatprintf(info, "min_slaves_good_slaves:%d\r\n", server.repl_good_slaves_count);
    }
    if (listLength(server.slaves)) {
        // Advances only when a line is printed, so the slaveN numbers have no gaps. The number is
        // a position in this output, not an identity: the same replica may get another one in the
        // next INFO.
        int slaveid = 0;
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *slave = (client *)listNodeValue(ln);
            char ip[NET_HOST_STR_LEN];
            const char *slaveip = slave->slave_addr;
            if (slaveip) {
                // An announced address is the replica's own text: a CR or LF
                // in it would forge INFO lines.
                size_t n = 0;
                // Copies at most sizeof(ip) - 1 characters, which leaves room for the terminator;
                // a longer address is cut. The cleaned copy replaces slaveip, and slave_addr
                // itself is left as it is.
                for (const char *p = slaveip; *p && n < sizeof(ip) - 1; p++)
                    if (*p != '\r' && *p != '\n') ip[n++] = *p;
                ip[n] = '\0';
                slaveip = ip;
            } else {
                // The peer address without its port.
                const char *peer = getClientPeerId(slave);
                // The last colon is the one before the port. Searching from the end keeps the
                // colons inside an IPv6 address as part of the address.
                const char *colon = peer ? strrchr(peer, ':') : NULL;
                // Without a port separator, or with an address that would leave no room for the
                // terminator, the replica is skipped before slaveid advances.
                if (!colon || (size_t)(colon - peer) >= sizeof(ip)) continue;
                memcpy(ip, peer, (size_t)(colon - peer));
                ip[colon - peer] = '\0';
                slaveip = ip;
            }
            const char *state = replicaStateName(slave->replstate);
            if (state == NULL) continue;
            long lag = 0;
            // Lag is the number of seconds since the last acknowledgement and is computed only for
            // an online replica. In the earlier states it is printed as 0, which there does not
            // mean that the replica has caught up.
            if (slave->replstate == SLAVE_STATE_ONLINE) lag = (long)(time(NULL) - slave->repl_ack_time);
            info = sdscatprintf(info, "slave%d:ip=%s,port=%d,state=%s,offset=%lld,lag=%ld\r\n", slaveid,
                                slaveip, slave->slave_listening_port, state, slave->repl_ack_off, lag);
            slaveid++;
        }
    }
    // These fields are written for both roles, because a replica has replication ids and offsets
    // and may have a backlog as well. repl_backlog_active tells whether the backlog buffer exists
    // at all.
    return sdscatprintf(info,
                        "master_failover_state:%s\r\n"
                        "master_replid:%s\r\n"
                        "master_replid2:%s\r\n"
                        "master_repl_offset:%lld\r\n"
                        "second_repl_offset:%lld\r\n"
                        "repl_backlog_active:%d\r\n"
                        "repl_backlog_size:%lld\r\n"
                        "repl_backlog_first_byte_offset:%lld\r\n"
                        "repl_backlog_histlen:%lld\r\n",
                        getFailoverStateString(), server.replid, server.replid2, server.master_repl_offset,
                        server.second_replid_offset, server.repl_backlog != NULL, server.repl_backlog_size,
                        server.repl_backlog_off, server.repl_backlog_histlen);
}

static sds infoCpu(sds info) {
    struct rusage self_ru, c_ru;
    getrusage(RUSAGE_SELF, &self_ru);
    // The system counts a child here only once it has ended and been waited for. The CPU time of a
    // save or rewrite child still running is therefore not included yet.
    getrusage(RUSAGE_CHILDREN, &c_ru);
    // Microseconds are padded to six digits so that the value reads as a decimal fraction: 1
    // second and 5000 microseconds print as 1.005000, not 1.5000.
    return sdscatprintf(info,
                        "used_cpu_sys:%ld.%06ld\r\n"
                        "used_cpu_user:%ld.%06ld\r\n"
                        "used_cpu_sys_children:%ld.%06ld\r\n"
                        "used_cpu_user_children:%ld.%06ld\r\n",
                        (long)self_ru.ru_stime.tv_sec, (long)self_ru.ru_stime.tv_usec,
                        (long)self_ru.ru_utime.tv_sec, (long)self_ru.ru_utime.tv_usec,
                        (long)c_ru.ru_stime.tv_sec, (long)c_ru.ru_stime.tv_usec, (long)c_ru.ru_utime.tv_sec,
                        (long)c_ru.ru_utime.tv_usec);
}

static sds infoCommandStats(sds info) {
    dictIterator *di = dictGetSafeIterator(server.commands);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        struct keldoCommand *c = (struct keldoCommand *)dictGetVal(de);
        // Leaves out commands with no activity. All three counters are checked because a command
        // that was rejected each time has calls at 0 and should still show up.
        if (!c->calls && !c->failed_calls && !c->rejected_calls) continue;
        char *tmpsafe;
        const char *safe = getSafeInfoString(c->name, strlen(c->name), &tmpsafe);
        // For such a command the average is set to 0 rather than dividing by zero calls. Otherwise
        // 10 microseconds over 4 calls print as 2.50.
        info = sdscatprintf(
            info,
            "cmdstat_%s:calls=%lld,usec=%lld,usec_per_call=%.2f,rejected_calls=%lld,failed_calls=%lld\r\n",
            safe, c->calls, c->microseconds, (c->calls == 0) ? 0 : ((float)c->microseconds / c->calls),
            c->rejected_calls, c->failed_calls);
        // Released only after the line has been formatted, since safe points into this copy when
        // one was made.
        if (tmpsafe) zfree(tmpsafe);
    }
    dictReleaseIterator(di);
    return info;
}

static sds infoErrorStats(sds info) {
    raxIterator ri;
    raxStart(&ri, server.errors);
    // "^" places the iterator at the smallest key, so the errors come out in lexicographic order
    // of their names.
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        char *tmpsafe;
        const char *safe = getSafeInfoString((const char *)ri.key, ri.key_len, &tmpsafe);
        uint64_t *count = (uint64_t *)ri.data;
        // Tree keys are not null-terminated, and safe may be the key itself, so the precision
        // argument is what bounds the read. It fits the copied case too, as the replacement keeps
        // the length.
        info = sdscatprintf(info, "errorstat_%.*s:count=%lld\r\n", (int)ri.key_len, safe, (long long)*count);
        if (tmpsafe) zfree(tmpsafe);
    }
    raxStop(&ri);
    return info;
}

static sds infoKeyspace(sds info) {
    for (int j = 0; j < server.dbnum; j++) {
        long long keys = (long long)dictSize(server.db[j].dict);
        long long vkeys = (long long)dictSize(server.db[j].expires);
        // Empty databases are left out, so a fresh server prints just the section header. The
        // database number is the index j and remains correct when others are skipped.
        if (keys || vkeys) {
            info = sdscatprintf(info, "db%d:keys=%lld,expires=%lld,avg_ttl=%lld\r\n", j, keys, vkeys,
                                server.db[j].avg_ttl);
        }
    }
    return info;
}

static sds infoCluster(sds info) {
    return sdscatprintf(info, "cluster_enabled:%d\r\n", server.cluster_enabled);
}

// ---------------------------------------------------------------------------
// The INFO text.

// The built-in sections in the order INFO writes them: the name that selects
// one alone, its header title, whether only "all" (not "default") includes
// it, and its writer.
struct infoSection {
    // Compared without regard to case with the argument of INFO.
    const char *name;
    const char *title;
    int all_only;
    // Takes over the string and returns it with the section's lines appended. Appending may move
    // the buffer, so the caller must continue with the returned pointer and drop the one it passed
    // in.
    sds (*gen)(sds info);
};

// The "modules" name has a double effect: it selects this row and also makes genKeldoInfoString
// collect the sections that modules themselves provide.
static const infoSection infoSections[] = {
    {"server", "Server", 0, infoServer},
    {"clients", "Clients", 0, infoClients},
    {"memory", "Memory", 0, infoMemory},
    {"persistence", "Persistence", 0, infoPersistence},
    {"stats", "Stats", 0, infoStats},
    {"replication", "Replication", 0, infoReplication},
    {"cpu", "CPU", 0, infoCpu},
    {"modules", "Modules", 0, genModulesInfoString},
    {"commandstats", "Commandstats", 1, infoCommandStats},
    {"errorstats", "Errorstats", 0, infoErrorStats},
    {"cluster", "Cluster", 0, infoCluster},
    {"keyspace", "Keyspace", 0, infoKeyspace},
};

// Builds the whole text and returns a new sds that the caller must free. The argument is either
// one of the group names "default", "all" and "everything", matched without regard to case, or the
// name of a single section; NULL means "default".
sds genKeldoInfoString(const char *section) {
    sds info = sdsempty();
    int sections = 0;
    if (section == NULL) section = "default";
    int allsections = strcasecmp(section, "all") == 0;
    int defsections = strcasecmp(section, "default") == 0;
    int everything = strcasecmp(section, "everything") == 0;
    int modules = strcasecmp(section, "modules") == 0;
    // "everything" is "all" plus the module sections collected at the end. "all" by itself does
    // not bring those in, because it has written built-in sections and so fails both conditions
    // below.
    if (everything) allsections = 1;
    int def = allsections || defsections;

    for (const infoSection &sec : infoSections) {
        // Group selection comes first, then the exact name. "default" skips commandstats since
        // that row is all_only, "all" includes it, and "commandstats" matches by name and writes
        // that one section. An unknown name writes nothing and leaves sections at 0.
        if ((sec.all_only ? allsections : def) || !strcasecmp(section, sec.name)) {
            info = sectionHeader(info, &sections, sec.title);
            info = sec.gen(info);
        }
    }

    // Module sections: all of them for "everything" and "modules", else a
    // module may answer a name no built-in section matched.
    if (everything || modules)
        info = modulesCollectInfo(info, NULL, 0, sections);
    else if (!sections)
        info = modulesCollectInfo(info, section, 0, sections);
    return info;
}

// ---------------------------------------------------------------------------
// Commands.

void infoCommand(client *c) {
    // argv[1] is touched only when argc is exactly 2. Any larger count falls back to the default
    // here and is then refused below, before any text is built.
    const char *section = c->argc == 2 ? (const char *)c->argv[1]->ptr : "default";
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    sds info = genKeldoInfoString(section);
    // Sent as verbatim text marked "txt". The string remains owned by this function, which frees
    // it after the reply has been queued.
    addReplyVerbatim(c, info, sdslen(info), "txt");
    sdsfree(info);
}

void pingCommand(client *c) {
    // The message is optional, so both one and two arguments are valid and the upper limit is
    // checked here.
    if (c->argc > 2) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    // A subscribed client with kwp 2 gets an array shaped like the messages it is already reading,
    // so its parser need not handle a lone status reply. PING gives "pong" and an empty string;
    // PING hello gives "pong" and "hello". The header announces two elements, so exactly two must
    // follow on either path.
    if ((c->flags & CLIENT_PUBSUB) && c->kwp == 2) {
        addReply(c, shared.mbulkhdr[2]);
        addReplyBulkCBuffer(c, "pong", 4);
        if (c->argc == 1)
            addReplyBulkCBuffer(c, "", 0);
        else
            addReplyBulk(c, c->argv[1]);
    } else {
        // Outside that case, a bare PING gets the shared pong reply, and PING with a message gets
        // just the message back.
        if (c->argc == 1)
            addReply(c, shared.pong);
        else
            addReplyBulk(c, c->argv[1]);
    }
}

// Reads argv[1] without looking at argc, so it relies on the argument count having been checked
// before the call.
void echoCommand(client *c) { addReplyBulk(c, c->argv[1]); }

void timeCommand(client *c) {
    struct timeval tv;
    // Reads the clock at this moment instead of using the stored server.ustime, so the reply does
    // not lag behind. The microseconds are the part within the current second, not a total.
    gettimeofday(&tv, NULL);
    addReplyArrayLen(c, 2);
    addReplyBulkLongLong(c, (long long)tv.tv_sec);
    addReplyBulkLongLong(c, (long long)tv.tv_usec);
}

void monitorCommand(client *c) {
    if (c->flags & CLIENT_DENY_BLOCKING) {
        // A MONITOR inside MULTI, a script or a module context could never
        // deliver its stream.
        addReplyError(c, "MONITOR isn't allowed for DENY BLOCKING client");
        return;
    }
    // Already a replica or a monitor: nothing to do, no reply.
    if (c->flags & CLIENT_SLAVE) return;
    // Setting CLIENT_SLAVE makes a repeated MONITOR return at the check above, so the client is
    // added to the list once. It goes on server.monitors and not on server.slaves, which keeps it
    // out of the replica lines and the connected_slaves count in INFO.
    c->flags |= (CLIENT_SLAVE | CLIENT_MONITOR);
    listAddNodeTail(server.monitors, c);
    addReply(c, shared.ok);
}
