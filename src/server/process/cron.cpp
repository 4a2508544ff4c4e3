// The periodic timer (serverCron), the event loop's sleep hooks, the client
// and database crons, the instantaneous metrics and child processes.

#include "server/process/cron.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "cluster/cluster.h"
#include "diagnostics/debug.h"
#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/io/connection.h"
#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/rax.h"
#include "foundation/clocks/ustime.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "scripting/scripting.h"
#include "sentinel/sentinel.h"
#include "server/net/client.h"
#include "server/objects/dicttypes.h"
#include "server/net/blocked.h"
#include "server/net/clientcmd.h"
#include "server/net/tracking.h"
#include "server/process/latency.h"
#include "server/process/ldbchild.h"
#include "server/keyspace/db.h"
#include "server/keyspace/expire.h"
#include "server/net/listeners.h"
#include "server/net/networking.h"
#include "server/net/iothreads.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "server/process/startup.h"

// ---------------------------------------------------------------------------
// Instantaneous metrics.

// Milliseconds of the monotonic clock: sampling intervals must not follow
// wall-clock steps.
static long long metricClockMs(void) { return (long long)(getMonotonicUs() / 1000); }

void resetInstantaneousMetrics(void) {
    for (int j = 0; j < STATS_METRIC_COUNT; j++) {
        server.inst_metric[j].idx = 0;
        server.inst_metric[j].last_sample_time = metricClockMs();
        server.inst_metric[j].last_sample_count = 0;
        memset(server.inst_metric[j].samples, 0, sizeof(server.inst_metric[j].samples));
    }
}

void trackInstantaneousMetric(int metric, long long current_reading) {
    long long now = metricClockMs();
    instMetric *m = &server.inst_metric[metric];
    long long t = now - m->last_sample_time;
    long long ops = current_reading - m->last_sample_count;
    long long ops_sec = t > 0 ? (ops * 1000 / t) : 0;
    m->samples[m->idx] = ops_sec;
    m->idx = (m->idx + 1) % STATS_METRIC_SAMPLES;
    m->last_sample_time = now;
    m->last_sample_count = current_reading;
}

long long getInstantaneousMetric(int metric) {
    long long sum = 0;
    for (int j = 0; j < STATS_METRIC_SAMPLES; j++) sum += server.inst_metric[metric].samples[j];
    return sum / STATS_METRIC_SAMPLES;
}

// ---------------------------------------------------------------------------
// Client cron.

int clientsCronResizeQueryBuffer(client *c) {
    if (c->querybuf) {
        size_t querybuf_size = sdsalloc(c->querybuf);
        time_t idletime = server.unixtime - c->lastinteraction;
        // Shrink a big buffer that is mostly unused or idle. Not one that
        // holds more unparsed input than one read brings: its room is what
        // reads gave input piling up (behind a blocked command, our master's
        // stream during a busy script), and dropping it had the next read
        // copy the whole buffer again, at every run that found no read since
        // the last (or the client idle), so that input coming slower than
        // the cron cost its length at every run.
        size_t unparsed = sdslen(c->querybuf) - c->qb_pos;
        if (querybuf_size > PROTO_MBULK_BIG_ARG && unparsed <= PROTO_IOBUF_MAX_LEN &&
            (querybuf_size / (c->querybuf_peak + 1) > 2 || idletime > 2)) {
            if (sdsavail(c->querybuf) > 1024 * 4) c->querybuf = sdsRemoveFreeSpace(c->querybuf, 0);
        }
    }
    c->querybuf_peak = 0;

    if ((c->flags & CLIENT_MASTER) && c->pending_querybuf) {
        size_t pending_querybuf_size = sdsAllocSize(c->pending_querybuf);
        if (pending_querybuf_size > LIMIT_PENDING_QUERYBUF &&
            sdslen(c->pending_querybuf) < (pending_querybuf_size / 2))
            c->pending_querybuf = sdsRemoveFreeSpace(c->pending_querybuf, 0);
    }
    return 0;
}

static size_t clientInputMemory(client *c) {
    size_t mem = c->querybuf ? sdsAllocSize(c->querybuf) : 0;
    mem += c->argv_len_sum;
    if (c->argv) mem += zmalloc_size(c->argv);
    return mem;
}

int clientsCronTrackExpansiveClients(client *c, int time_idx) {
    size_t in_usage = clientInputMemory(c);
    size_t out_usage = getClientOutputBufferMemoryUsage(c);
    if (in_usage > server.clients_peak_mem_input[time_idx])
        server.clients_peak_mem_input[time_idx] = in_usage;
    if (out_usage > server.clients_peak_mem_output[time_idx])
        server.clients_peak_mem_output[time_idx] = out_usage;
    return 0;
}

int clientsCronTrackClientsMemUsage(client *c) {
    size_t mem = getClientOutputBufferMemoryUsage(c) + zmalloc_size(c) + clientInputMemory(c);
    int type = getClientType(c);
    server.stat_clients_type_memory[c->client_cron_last_memory_type] -= c->client_cron_last_memory_usage;
    server.stat_clients_type_memory[type] += mem;
    c->client_cron_last_memory_usage = mem;
    c->client_cron_last_memory_type = type;
    return 0;
}

void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage) {
    size_t i = 0, o = 0;
    for (int j = 0; j < CLIENTS_PEAK_MEM_USAGE_SLOTS; j++) {
        if (server.clients_peak_mem_input[j] > i) i = server.clients_peak_mem_input[j];
        if (server.clients_peak_mem_output[j] > o) o = server.clients_peak_mem_output[j];
    }
    *in_usage = i;
    *out_usage = o;
}

void clientsCron(void) {
    // About every client once a second, at least a few per run.
    int numclients = (int)listLength(server.clients);
    int iterations = numclients / server.hz;
    long long now = mstime();
    if (iterations < CLIENTS_CRON_MIN_ITERATIONS)
        iterations = (numclients < CLIENTS_CRON_MIN_ITERATIONS) ? numclients : CLIENTS_CRON_MIN_ITERATIONS;

    int curr_peak_mem_usage_slot = (int)(server.unixtime % CLIENTS_PEAK_MEM_USAGE_SLOTS);
    int zeroidx = (curr_peak_mem_usage_slot + 1) % CLIENTS_PEAK_MEM_USAGE_SLOTS;
    server.clients_peak_mem_input[zeroidx] = 0;
    server.clients_peak_mem_output[zeroidx] = 0;

    while (listLength(server.clients) && iterations--) {
        // Rotate so the client just handled moves to the head and the next
        // run starts from the tail.
        listRotateTailToHead(server.clients);
        client *c = (client *)listNodeValue(listFirst(server.clients));
        // Each step may free the client: stop at the first that did.
        if (clientsCronHandleTimeout(c, now)) continue;
        if (clientsCronResizeQueryBuffer(c)) continue;
        if (clientsCronTrackExpansiveClients(c, curr_peak_mem_usage_slot)) continue;
        if (clientsCronTrackClientsMemUsage(c)) continue;
        if (closeClientOnOutputBufferLimitReached(c, 0)) continue;
    }
}

// ---------------------------------------------------------------------------
// Database cron.

void databasesCron(void) {
    if (server.active_expire_enabled) {
        if (iAmMaster()) {
            activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
        } else {
            expireSlaveKeys();
        }
    }

    // No active defragmentation: the system allocator cannot move memory.

    // Resizing and rehashing would touch pages a child shares copy-on-write.
    if (!hasActiveChildProcess() && server.dbnum > 0) {
        int dbs_per_call = CRON_DBS_PER_CALL;
        if (dbs_per_call > server.dbnum) dbs_per_call = server.dbnum;

        for (int j = 0; j < dbs_per_call; j++) {
            tryResizeHashTables(server.resize_db_cursor % server.dbnum);
            server.resize_db_cursor = (server.resize_db_cursor + 1) % server.dbnum;
        }

        if (server.activerehashing) {
            for (int j = 0; j < dbs_per_call; j++) {
                // One database per run, 1 ms; the cursor stays on it.
                if (incrementallyRehash(server.rehash_db_cursor % server.dbnum)) break;
                server.rehash_db_cursor = (server.rehash_db_cursor + 1) % server.dbnum;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Memory statistics.

void cronUpdateMemoryStats(void) {
    size_t used = zmalloc_used_memory();
    if (used > server.stat_peak_memory) server.stat_peak_memory = used;

    run_with_period(100) {
        server.cron_malloc_stats.process_rss = zmalloc_get_rss();
        server.cron_malloc_stats.zmalloc_used = zmalloc_used_memory();
        size_t allocated = 0, active = 0, resident = 0;
        zmalloc_get_allocator_info(&allocated, &active, &resident);
        if (!resident) {
            // The system allocator reports nothing: count the process less
            // the script interpreter.
            size_t lua_memory = scriptingMemoryUsage();
            size_t rss = server.cron_malloc_stats.process_rss;
            resident = rss > lua_memory ? rss - lua_memory : 0;
        }
        if (!active) active = resident;
        if (!allocated) allocated = server.cron_malloc_stats.zmalloc_used;
        server.cron_malloc_stats.allocator_allocated = allocated;
        server.cron_malloc_stats.allocator_active = active;
        server.cron_malloc_stats.allocator_resident = resident;
    }
}

// ---------------------------------------------------------------------------
// Child processes.

const char *strChildType(int type) {
    switch (type) {
        case CHILD_TYPE_KSF: return "KSF";
        case CHILD_TYPE_AOF: return "AOF";
        case CHILD_TYPE_LDB: return "LDB";
        case CHILD_TYPE_MODULE: return "MODULE";
        default: return "Unknown";
    }
}

int hasActiveChildProcess(void) { return server.child_pid != -1; }

int isMutuallyExclusiveChildType(int type) {
    return type == CHILD_TYPE_KSF || type == CHILD_TYPE_AOF || type == CHILD_TYPE_MODULE;
}

int allPersistenceDisabled(void) { return server.saveparamslen == 0 && server.aof_state == AOF_OFF; }

// The progress figures INFO shows for the running child, back to zero.
static void resetChildProgress(void) {
    server.stat_current_cow_bytes = 0;
    server.stat_current_cow_updated = 0;
    server.stat_current_save_keys_processed = 0;
    server.stat_module_progress = 0;
    server.stat_current_save_keys_total = 0;
}

void resetChildState(void) {
    server.child_type = CHILD_TYPE_NONE;
    server.child_pid = -1;
    resetChildProgress();
    updateDictResizePolicy();
    closeChildInfoPipe();
    moduleFireServerEvent(KELDOMODULE_EVENT_FORK_CHILD, KELDOMODULE_SUBEVENT_FORK_CHILD_DIED, NULL);
}

void decodeChildExitStatus(int statloc, int *exitcode, int *bysignal) {
    *exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : -1;
    *bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
    // A child the parent stopped with SIGUSR1 exits with 255.
    if (*exitcode == SERVER_CHILD_NOERROR_RETVAL && !*bysignal) {
        *bysignal = SIGUSR1;
        *exitcode = 1;
    }
}

void checkChildrenDone(void) {
    int statloc = 0;
    pid_t pid = waitpid(-1, &statloc, WNOHANG);
    if (pid == 0) return;

    int exitcode, bysignal;
    decodeChildExitStatus(statloc, &exitcode, &bysignal);

    if (pid == -1) {
        serverLog(LL_WARNING, "waitpid() returned an error: %s. child_type: %s, child_pid = %d",
                  strerror(errno), strChildType(server.child_type), (int)server.child_pid);
    } else if (pid == server.child_pid) {
        if (server.child_type == CHILD_TYPE_KSF) {
            backgroundSaveDoneHandler(exitcode, bysignal);
        } else if (server.child_type == CHILD_TYPE_AOF) {
            backgroundRewriteDoneHandler(exitcode, bysignal);
        } else if (server.child_type == CHILD_TYPE_MODULE) {
            moduleForkDoneHandler(exitcode, bysignal);
        } else {
            serverPanic("Unknown child type %d for child pid %d", server.child_type, (int)server.child_pid);
        }
        if (!bysignal && exitcode == 0) receiveChildInfo();
        resetChildState();
    } else {
        if (!ldbRemoveChild(pid))
            serverLog(LL_WARNING, "Warning, detected child with unmatched pid: %ld", (long)pid);
    }
    // A replica waiting for a snapshot may start one now.
    replicationStartPendingFork();
}

int keldoFork(int purpose) {
    // A forked debugging session starts no process.
    if (inLdbChild()) {
        errno = EPERM;
        return -1;
    }
    if (isMutuallyExclusiveChildType(purpose)) {
        if (hasActiveChildProcess()) return -1;
        openChildInfoPipe();
    }

    monotime start = getMonotonicUs();
    int childpid = fork();
    if (childpid == 0) {
        server.in_fork_child = purpose;
        setupChildSignalHandlers();
        updateDictResizePolicy();
        closeChildUnusedResourceAfterFork();
        if (server.child_info_pipe[0] != -1) {
            close(server.child_info_pipe[0]);
            server.child_info_pipe[0] = -1;
        }
        return 0;
    }

    server.stat_total_forks++;
    server.stat_fork_time = (long long)(getMonotonicUs() - start);
    long long fork_time = server.stat_fork_time > 0 ? server.stat_fork_time : 1;
    server.stat_fork_rate = (double)zmalloc_used_memory() * 1000000 / fork_time / (1024 * 1024 * 1024);
    latencyAddSampleIfNeeded("fork", server.stat_fork_time / 1000);

    if (childpid == -1) {
        if (isMutuallyExclusiveChildType(purpose)) closeChildInfoPipe();
        return -1;
    }

    if (isMutuallyExclusiveChildType(purpose)) {
        server.child_pid = childpid;
        server.child_type = purpose;
        resetChildProgress();
        server.stat_current_save_keys_total = (size_t)dbTotalServerKeyCount();
    }
    updateDictResizePolicy();
    moduleFireServerEvent(KELDOMODULE_EVENT_FORK_CHILD, KELDOMODULE_SUBEVENT_FORK_CHILD_BORN, NULL);
    return childpid;
}

void sendChildCowInfo(int info_type, const char *pname) {
    sendChildInfoGeneric((childInfoType)info_type, 0, -1, pname);
}

void sendChildInfo(int info_type, size_t keys, const char *pname) {
    sendChildInfoGeneric((childInfoType)info_type, keys, -1, pname);
}

// ---------------------------------------------------------------------------
// Long blocking operations.

void blockingOperationStarts(void) {
    if (!server.blocking_op_nesting++) {
        updateCachedTime(0);
        server.blocked_last_cron = server.mstime;
    }
}

void blockingOperationEnds(void) {
    if (!(--server.blocking_op_nesting)) server.blocked_last_cron = 0;
}

void whileBlockedCron(void) {
    serverAssert(server.blocked_last_cron);
    if (server.blocked_last_cron >= server.mstime) return;

    monotime start = getMonotonicUs();
    // Catch up with the runs the timer missed; each would only run the
    // defragmentation step, which does nothing here.
    while (server.blocked_last_cron < server.mstime) {
        server.blocked_last_cron += 1000 / server.hz;
        server.cronloops++;
    }
    if (server.loading) cronUpdateMemoryStats();
    long long latency = (long long)(getMonotonicUs() - start) / 1000;
    latencyAddSampleIfNeeded("while-blocked-cron", latency);
}

// ---------------------------------------------------------------------------
// The timer.

int computeDynamicHz(int config_hz, unsigned long numclients) {
    int hz = config_hz;
    // Enough runs that each visits at most MAX_CLIENTS_PER_CLOCK_TICK
    // clients, up to CONFIG_MAX_HZ.
    while (numclients / (unsigned long)hz > MAX_CLIENTS_PER_CLOCK_TICK) {
        if (hz > CONFIG_MAX_HZ / 2) {
            hz = CONFIG_MAX_HZ;
            break;
        }
        hz *= 2;
    }
    return hz;
}

// Record passed with the cron-loop module event.
typedef struct KeldoModuleCronLoopInfo {
    uint64_t version;
    int32_t hz;
} KeldoModuleCronLoopInfo;

static void startSavePointIfDue(void) {
    for (int j = 0; j < server.saveparamslen; j++) {
        struct saveparam *sp = server.saveparams + j;
        // After a failed save, wait CONFIG_BGSAVE_RETRY_DELAY seconds.
        if (server.dirty >= sp->changes && server.unixtime - server.lastsave > sp->seconds &&
            (server.unixtime - server.lastbgsave_try > CONFIG_BGSAVE_RETRY_DELAY ||
             server.lastbgsave_status == C_OK)) {
            serverLog(LL_NOTICE, "%d changes in %d seconds. Saving...", sp->changes, (int)sp->seconds);
            ksfSaveInfo rsi, *rsiptr = ksfPopulateSaveInfo(&rsi);
            ksfSaveBackground(server.ksf_filename, rsiptr);
            break;
        }
    }
}

static void startAofRewriteIfGrown(void) {
    if (server.aof_state == AOF_ON && !hasActiveChildProcess() && server.aof_rewrite_perc &&
        server.aof_current_size > server.aof_rewrite_min_size) {
        long long base = server.aof_rewrite_base_size ? (long long)server.aof_rewrite_base_size : 1;
        long long growth = ((long long)server.aof_current_size * 100 / base) - 100;
        if (growth >= server.aof_rewrite_perc) {
            serverLog(LL_NOTICE, "Starting automatic rewriting of AOF on %lld%% growth", growth);
            rewriteAppendOnlyFileBackground();
        }
    }
}

int serverCron(aeEventLoop *eventLoop, long long id, void *clientData) {
    (void)eventLoop;
    (void)id;
    (void)clientData;

    if (server.watchdog_period) watchdogScheduleSignal(server.watchdog_period);

    updateCachedTime(1);

    server.hz = server.config_hz;
    if (server.dynamic_hz && server.clients)
        server.hz = computeDynamicHz(server.config_hz, listLength(server.clients));

    if (server.pause_cron) return 1000 / server.hz;

    run_with_period(100) {
        trackInstantaneousMetric(STATS_METRIC_COMMAND, server.stat_numcommands);
        trackInstantaneousMetric(STATS_METRIC_NET_INPUT, server.stat_net_input_bytes);
        trackInstantaneousMetric(STATS_METRIC_NET_OUTPUT, server.stat_net_output_bytes);
    }

    server.lruclock = getLRUClock();

    cronUpdateMemoryStats();
    dbRefreshPrefetchLevel();

    if (server.shutdown_asap) {
        if (prepareForShutdown(SHUTDOWN_NOFLAGS) == C_OK) exit(0);
        serverLog(LL_WARNING, "SIGTERM received but errors trying to shut down the server, check the logs "
                              "for more information");
        server.shutdown_asap = 0;
    }

    if (server.verbosity <= LL_VERBOSE) {
        run_with_period(5000) {
            for (int j = 0; j < server.dbnum; j++) {
                long long size = (long long)dictSlots(server.db[j].dict);
                long long used = (long long)dictSize(server.db[j].dict);
                long long vkeys = (long long)dictSize(server.db[j].expires);
                if (used || vkeys) {
                    serverLog(LL_VERBOSE, "DB %d: %lld keys (%lld volatile) in %lld slots HT.", j, used,
                              vkeys, size);
                }
            }
        }
    }

    if (!server.sentinel_mode && server.verbosity == LL_DEBUG) {
        run_with_period(5000) {
            serverLog(LL_DEBUG, "%lu clients connected (%lu replicas), %zu bytes in use",
                      listLength(server.clients) - listLength(server.slaves), listLength(server.slaves),
                      zmalloc_used_memory());
        }
    }

    clientsCron();
    databasesCron();

    if (!hasActiveChildProcess() && server.aof_rewrite_scheduled) rewriteAppendOnlyFileBackground();

    if (hasActiveChildProcess() || ldbPendingChildren()) {
        run_with_period(1000) { receiveChildInfo(); }
        checkChildrenDone();
    } else {
        startSavePointIfDue();
        startAofRewriteIfGrown();
    }

    updateDictResizePolicy();

    if (server.aof_state == AOF_ON && server.aof_flush_postponed_start) flushAppendOnlyFile(0);
    run_with_period(1000) {
        if (server.aof_state == AOF_ON && server.aof_last_write_status == C_ERR) flushAppendOnlyFile(0);
    }

    checkClientPauseTimeoutAndReturnIfPaused();

    if (server.failover_state != 0) {
        run_with_period(100) replicationCron();
    } else {
        run_with_period(1000) replicationCron();
    }

    run_with_period(100) {
        if (server.cluster_enabled) clusterCron();
    }

    if (server.sentinel_mode) sentinelTimer();

    run_with_period(1000) { migrateCloseTimedoutSockets(); }

    stopThreadedIOIfNeeded();

    if (server.tracking_clients) trackingLimitUsedSlots();

    if (!hasActiveChildProcess() && server.ksf_bgsave_scheduled &&
        (server.unixtime - server.lastbgsave_try > CONFIG_BGSAVE_RETRY_DELAY ||
         server.lastbgsave_status == C_OK)) {
        ksfSaveInfo rsi, *rsiptr = ksfPopulateSaveInfo(&rsi);
        if (ksfSaveBackground(server.ksf_filename, rsiptr) == C_OK) server.ksf_bgsave_scheduled = 0;
    }

    KeldoModuleCronLoopInfo ei = {1, server.hz};
    moduleFireServerEvent(KELDOMODULE_EVENT_CRON_LOOP, 0, &ei);

    server.cronloops++;
    return 1000 / server.hz;
}

// ---------------------------------------------------------------------------
// Sleep hooks.

void beforeSleep(aeEventLoop *eventLoop) {
    (void)eventLoop;
    size_t zmalloc_used = zmalloc_used_memory();
    if (zmalloc_used > server.stat_peak_memory) server.stat_peak_memory = zmalloc_used;

    // Inside the events-while-blocked loop only I/O and freeing happen, and
    // what the messages written here rely on, as below: replies may
    // acknowledge writes of the loop pass that ran before the blocking
    // operation (commands that preceded a script now past its time limit),
    // so the broadcast invalidations of those writes go out with them and
    // the AOF is written first; a vote on the cluster bus leaves only once
    // the nodes file holds it. Failover steps, unblocking and the other
    // work wait for the next full pass.
    if (ProcessingEventsWhileBlocked) {
        long long processed = 0;
        processed += handleClientsWithPendingReadsUsingThreads();
        processed += tlsProcessPendingData();
        if (server.cluster_enabled) clusterSaveConfigIfFlagged();
        trackingBroadcastInvalidationMessages();
        // Loading turns the AOF off for its duration: nothing to write then.
        if (server.aof_state == AOF_ON) flushAppendOnlyFile(0);
        processed += handleClientsWithPendingWrites();
        processed += freeClientsInAsyncFreeQueue();
        server.events_processed_while_blocked += processed;
        return;
    }

    // Most steps below usually have nothing to do: each is entered only
    // when its cheap test says it has (the test the step begins with).
    if (server.clients_timeout_table->numele) handleBlockedClientsTimeout();

    if (server.io_threads_active) handleClientsWithPendingReadsUsingThreads();
    tlsProcessPendingData();

    if (server.cluster_enabled) clusterBeforeSleep();

    // A full synchronisation received while a script or a load held the
    // dataset is loaded now (after the cluster dropped the keys of the
    // slots it lost meanwhile).
    if (server.repl_state == REPL_STATE_TRANSFER) replicationLoadDeferredTransfer();

    if (server.active_expire_enabled && server.masterhost == NULL)
        activeExpireCycle(ACTIVE_EXPIRE_CYCLE_FAST);

    if (listLength(server.clients_waiting_acks)) processClientsWaitingReplicas();

    if (moduleCount()) moduleHandleBlockedClients();

    if (listLength(server.unblocked_clients)) processUnblockedClients();

    if (server.get_ack_from_slaves && server.client_pause_type == CLIENT_PAUSE_OFF) {
        robj *argv[3] = {shared.replconf, shared.getack, shared.asterisk};
        replicationFeedSlaves(server.slaves, server.slaveseldb, argv, 3);
        server.get_ack_from_slaves = 0;
    }

    if (server.failover_state == WAITING_FOR_SYNC) updateFailoverStatus();

    serverAssert(listLength(server.tracking_pending_keys) == 0);
    trackingBroadcastInvalidationMessages();

    if (server.aof_state == AOF_ON) flushAppendOnlyFile(0);

    // With one thread the threaded entry would only fall back to the direct
    // path.
    if (server.io_threads_num == 1)
        handleClientsWithPendingWrites();
    else
        handleClientsWithPendingWritesUsingThreads();

    if (listLength(server.clients_to_close)) freeClientsInAsyncFreeQueue();

    if (listLength(server.ready_keys)) handleClientsBlockedOnKeys();

    if (moduleCount()) moduleReleaseGIL();
}

void afterSleep(aeEventLoop *eventLoop) {
    (void)eventLoop;
    // Commands of this pass take "now" from one monotonic reading each.
    updateWallClockOffset();
    if (!ProcessingEventsWhileBlocked && moduleCount()) moduleAcquireGIL();
}
