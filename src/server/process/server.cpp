// The server state, start-up (defaults and runtime) and the start-up
// messages. The timer and the sleep hooks live in cron.cpp.

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/time.h>
#include <unistd.h>

#include "cluster/cluster.h"
#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/io/anet.h"
#include "foundation/io/connection.h"
#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/clocks/ustime.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "scripting/scripting.h"
#include "sentinel/sentinel.h"
#include "server/config/config.h"
#include "server/keyspace/db.h"
#include "server/objects/dicttypes.h"
#include "server/acl/acl.h"
#include "server/commands/commands.h"
#include "server/keyspace/evict.h"
#include "server/process/latency.h"
#include "server/process/slowlog.h"
#include "server/process/info.h"
#include "server/net/listeners.h"
#include "server/net/networking.h"
#include "server/process/proctitle.h"
#include "server/objects/sharedobjects.h"
#include "server/process/startup.h"

// Holds the one process-wide state record and takes it from bare defaults to a server ready to
// load its dataset. initServerConfig() must run first: it fills the fields with defaults and
// builds the command tables. initServer() then turns the configured values into live resources:
// event loop, listeners, databases, timer and append-only file. loadDataFromDisk() comes after it,
// since it relies on the databases and on the aof_state set there. The process helpers between
// them detach, write the pid file and answer supervisors. Failures that leave the server unusable
// are logged and end the process instead of being returned.
struct keldoServer server;

// All four are 0.0 until initServerConfig() computes them, so nothing may use them before that.
double R_Zero, R_PosInf, R_NegInf, R_Nan;

// ---------------------------------------------------------------------------
// Clocks and small operations on the state.

void updateWallClockOffset(void) { server.wall_minus_monotonic_us = ustime() - (long long)getMonotonicUs(); }

// One wall-clock reading feeds both the offset and the cached fields, so they agree with each
// other. The monotonic clock is read right after it, because any gap between the two readings ends
// up as an error in the offset. A reading of 1700000000500000 us gives mstime 1700000000500 and
// unixtime 1700000000.
void updateCachedTime(int update_daylight_info) {
    long long us = ustime();
    server.wall_minus_monotonic_us = us - (long long)getMonotonicUs();
    setCachedTime(us);
    // Has to follow setCachedTime(), because the local time is computed from the unixtime just
    // stored. tm_isdst is positive in daylight time, 0 outside it and negative when unknown.
    if (update_daylight_info) {
        struct tm tm;
        time_t ut = server.unixtime;
        localtime_r(&ut, &tm);
        server.daylight_active = tm.tm_isdst;
    }
}

// _exit() rather than exit(): stdio buffers copied by the fork would otherwise be flushed a second
// time, by the child.
void exitFromChild(int retcode) { _exit(retcode); }

// While server.cluster is still null the answer comes from masterhost, even with cluster mode
// enabled.
int iAmMaster(void) {
    // In cluster mode the own node's flags decide.
    if (server.cluster_enabled && server.cluster) return !clusterMyselfIsReplica();
    return server.masterhost == NULL;
}

// The mask makes the count wrap to 0 after LRU_CLOCK_MAX, so a later stamp can be smaller than an
// earlier one and ages must allow for that.
unsigned int getLRUClock(void) { return (unsigned int)((mstime() / LRU_CLOCK_RESOLUTION) & LRU_CLOCK_MAX); }

// 1000 / hz is the timer period in milliseconds: 100 at the default hz of 10. The cached copy is
// good enough while that period does not exceed one clock unit; a slower timer would leave it
// stale. hz must not be 0 here.
unsigned int LRU_CLOCK(void) {
    if (1000 / server.hz <= LRU_CLOCK_RESOLUTION) return server.lruclock;
    return getLRUClock();
}

// ---------------------------------------------------------------------------
// Defaults.

void initServerConfig(void) {
    updateCachedTime(1);
    // Fills exactly 40 characters and no terminator, hence the separate store at index 40 of the
    // 41-byte field.
    getRandomHexChars(server.runid, CONFIG_RUN_ID_SIZE);
    server.runid[CONFIG_RUN_ID_SIZE] = '\0';
    changeReplicationId();
    clearReplicationId2();
    // A provisional value until initServer() copies config_hz. It has to be non-zero already,
    // since LRU_CLOCK() and run_with_period divide by it.
    server.hz = CONFIG_DEFAULT_HZ;
    server.timezone = getTimeZone();
    server.configfile = NULL;
    server.executable = NULL;
    server.arch_bits = (sizeof(long) == 8) ? 64 : 32;
    server.bindaddr_count = 0;
    server.unixsocketperm = 0;
    server.ipfd.count = 0;
    server.tlsfd.count = 0;
    server.cfd.count = 0;
    // -1 and not 0, because 0 is a valid descriptor. initServer() relies on this value and on the
    // zero counts above to tell which listeners were opened.
    server.sofd = -1;
    server.active_expire_enabled = 1;
    server.skip_checksum_validation = 0;
    server.saveparams = NULL;
    server.loading = 0;
    server.logfile = zstrdup(CONFIG_DEFAULT_LOGFILE);
    server.aof_state = AOF_OFF;
    server.aof_rewrite_base_size = 0;
    server.aof_rewrite_scheduled = 0;
    server.aof_flush_sleep = 0;
    server.aof_last_fsync = time(NULL);
    server.aof_rewrite_time_last = -1;
    server.aof_rewrite_time_start = -1;
    server.aof_lastbgrewrite_status = C_OK;
    server.aof_delayed_fsync = 0;
    server.aof_fd = -1;
    server.aof_selected_db = -1;
    server.aof_flush_postponed_start = 0;
    server.pidfile = NULL;
    server.active_defrag_running = 0;
    server.notify_keyspace_events = 0;
    server.blocked_clients = 0;
    memset(server.blocked_clients_by_type, 0, sizeof(server.blocked_clients_by_type));
    server.shutdown_asap = 0;
    server.cluster_configfile = zstrdup(CONFIG_DEFAULT_CLUSTER_CONFIG_FILE);
    server.cluster_module_flags = 0;
    server.migrate_cached_sockets = dictCreate(&migrateCacheDictType, NULL);
    server.next_client_id.store(1);
    server.loading_process_events_interval_bytes = LOADING_PROCESS_EVENTS_INTERVAL_DEFAULT;
    server.pause_cron = 0;
    server.lruclock = getLRUClock();

    // The list is emptied first, so the defaults do not pile up on earlier entries. They ask for a
    // save after an hour with 1 change, after 5 minutes with 100, or after 1 minute with 10000.
    resetServerSaveParams();
    appendServerSaveParams(60 * 60, 1);
    appendServerSaveParams(300, 100);
    appendServerSaveParams(60, 10000);

    server.masteruser = NULL;
    server.masterauth = NULL;
    // A null masterhost is what makes iAmMaster() report a master outside cluster mode.
    server.masterhost = NULL;
    server.masterport = 6379;
    server.master = NULL;
    server.cached_master = NULL;
    server.master_initial_offset = -1;
    server.repl_state = REPL_STATE_NONE;
    server.repl_transfer_s = NULL;
    server.repl_transfer_fd = -1;
    server.repl_transfer_tmpfile = NULL;
    server.repl_transfer_size = -1;
    server.repl_transfer_read = 0;
    server.repl_transfer_last_fsync_off = 0;
    server.repl_syncio_timeout = CONFIG_REPL_SYNCIO_TIMEOUT;
    server.repl_down_since = 0;
    server.master_repl_offset = 0;
    server.repl_backlog = NULL;
    server.repl_backlog_histlen = 0;
    server.repl_backlog_idx = 0;
    server.repl_backlog_off = 0;
    server.repl_no_slaves_since = time(NULL);
    server.failover_end_time = 0;
    server.force_failover = 0;
    server.target_replica_host = NULL;
    server.target_replica_port = 0;
    server.failover_state = 0;

    // Covers the normal, replica and pub/sub classes, numbered 0 to 2. CLIENT_TYPE_MASTER is 3 and
    // has no entry, so it must not be used as an index into these limits.
    for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++)
        server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
    for (int j = 0; j < CONFIG_OOM_COUNT; j++)
        server.oom_score_adj_values[j] = configOOMScoreAdjValuesDefaults[j];

    // R_Zero has to be set first, as the other three are derived from it by IEEE 754 division: 1/0
    // gives +infinity, -1/0 gives -infinity and 0/0 gives NaN. R_Nan compares unequal even to
    // itself, so test for it with isnan().
    R_Zero = 0.0;
    R_PosInf = 1.0 / R_Zero;
    R_NegInf = -1.0 / R_Zero;
    R_Nan = R_Zero / R_Zero;

    // Both tables must exist before they are populated, and commands must be present before a
    // configuration is read: a rename-command line can only change an entry that is already there.
    server.commands = dictCreate(&commandTableDictType, NULL);
    server.orig_commands = dictCreate(&commandTableDictType, NULL);
    populateCommandTable();

    server.watchdog_period = 0;
    server.lua_replicate_commands = 1;
    server.client_pause_type = 0;
    server.client_pause_end_time = 0;

    // Runs after the assignments above, so for a field that both set, the option's own default is
    // the one that stands.
    initConfigValues();
}

// ---------------------------------------------------------------------------
// The runtime.

void initServer(void) {
    // With SIGHUP ignored, closing the terminal does not end the server. With SIGPIPE ignored,
    // writing to a connection the peer has closed fails with EPIPE instead of killing the process.
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    setupSignalHandlers();
    makeThreadKillable();

    if (server.syslog_enabled) {
        // openlog() keeps the pointer to the ident instead of copying the text, so this string
        // must stay allocated while syslog is in use.
        openlog(server.syslog_ident, LOG_PID | LOG_NDELAY | LOG_NOWAIT, server.syslog_facility);
    }

    // The option is translated into the run-time state here. The file opening below and
    // loadDataFromDisk() test aof_state, not aof_enabled.
    server.aof_state = server.aof_enabled ? AOF_ON : AOF_OFF;
    server.hz = server.config_hz;
    // Must be taken after any daemonize(): the fork there gives the surviving process a new pid.
    server.pid = getpid();
    server.in_fork_child = CHILD_TYPE_NONE;
    server.main_thread_id = pthread_self();
    server.current_client = NULL;
    server.errors = raxNew();
    server.fixed_time_expire = 0;
    server.in_nested_call = 0;
    server.clients = listCreate();
    server.clients_index = raxNew();
    server.clients_to_close = listCreate();
    server.slaves = listCreate();
    server.monitors = listCreate();
    server.clients_pending_write = listCreate();
    server.clients_pending_read = listCreate();
    server.clients_timeout_table = raxNew();
    server.replication_allowed = 1;
    server.slaveseldb = -1;
    server.unblocked_clients = listCreate();
    server.ready_keys = listCreate();
    server.clients_waiting_acks = listCreate();
    server.tracking_pending_keys = listCreate();
    server.paused_clients = listCreate();
    server.paused_ready_keys = listCreate();
    server.get_ack_from_slaves = 0;
    server.client_pause_type = 0;
    server.events_processed_while_blocked = 0;
    server.system_memory_size = zmalloc_get_memory_size();
    server.blocking_op_nesting = 0;
    server.blocked_last_cron = 0;

    // TLS is an empty layer: configuring it always succeeds.

    createSharedObjects();
    // Comes before the event loop is created, because the loop is sized from maxclients and any
    // adjustment to that limit has to be in effect by then.
    adjustOpenFilesLimit();
    const char *clk_msg = monotonicInit();
    serverLog(LL_NOTICE, "monotonic clock: %s", clk_msg);

    // The extra room is 32 + 96 = 128 descriptors for listeners, files and pipes that are not
    // clients. With maxclients at 10000 the loop takes 10128.
    server.el = aeCreateEventLoop(server.maxclients + CONFIG_FDSET_INCR);
    if (server.el == NULL) {
        serverLog(LL_WARNING, "Failed creating the event loop. Error message: '%s'", strerror(errno));
        exit(1);
    }
    connSetEventLoop(server.el);
    // This memory is not zeroed. The entries hold garbage until the dbInit() loop further down, so
    // nothing in between may touch a database.
    server.db = (keyspaceDb *)zmalloc(sizeof(keyspaceDb) * server.dbnum);

    // Port 0 turns the listener off: nothing is bound and the count stays 0. A configured port
    // that cannot be bound is fatal.
    if (server.port != 0 && listenToPort(server.port, &server.ipfd) == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (TCP), aborting.", server.port);
        exit(1);
    }
    // The TLS port is bound by the same helper as the plain one; the two sets differ in the accept
    // handler registered below.
    if (server.tls_port != 0 && listenToPort(server.tls_port, &server.tlsfd) == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (TLS), aborting.", server.tls_port);
        exit(1);
    }
    if (server.unixsocket != NULL) {
        server.sofd = anetUnixServer(server.neterr, server.unixsocket, (mode_t)server.unixsocketperm,
                                     server.tcp_backlog);
        if (server.sofd == ANET_ERR) {
            serverLog(LL_WARNING, "Failed opening Unix socket: %s", server.neterr);
            exit(1);
        }
        // Non-blocking, so that an accept with no connection waiting cannot stall the main thread.
        // Close-on-exec keeps the socket from leaking into a program started later with exec.
        anetNonBlock(NULL, server.sofd);
        anetCloexec(server.sofd);
    }
    // At least one listener is required. With port 0, tls-port 0 and no Unix socket, the process
    // exits with status 1.
    if (server.ipfd.count == 0 && server.tlsfd.count == 0 && server.sofd < 0) {
        serverLog(LL_WARNING, "Configured to not listen anywhere, exiting.");
        exit(1);
    }

    for (int j = 0; j < server.dbnum; j++) dbInit(&server.db[j], j);
    evictionPoolAlloc();
    server.pubsub_channels = dictCreate(&objectKeyListDictType, NULL);
    server.pubsub_patterns = dictCreate(&objectKeyListDictType, NULL);

    server.cronloops = 0;
    server.in_eval = 0;
    server.in_exec = 0;
    server.propagate_in_transaction = 0;
    server.client_pause_in_transaction = 0;
    server.child_pid = -1;
    server.child_type = CHILD_TYPE_NONE;
    server.ksf_bgsave_scheduled = 0;
    // -1 marks both ends as not open; the other pipe and descriptor fields below use the same
    // convention.
    server.child_info_pipe[0] = -1;
    server.child_info_pipe[1] = -1;
    server.child_info_nread = 0;
    aofRewriteBufferReset();
    server.aof_pipe_write_data_to_child = server.aof_pipe_read_data_from_parent = -1;
    server.aof_pipe_write_ack_to_parent = server.aof_pipe_read_ack_from_child = -1;
    server.aof_pipe_write_ack_to_child = server.aof_pipe_read_ack_from_parent = -1;
    // An empty sds rather than NULL, so that records can be appended and its length taken straight
    // away.
    server.aof_buf = sdsempty();
    server.aof_open_multi_pos = 0;
    // Counting starts now. With 0 here, the time since the last save would look like decades and
    // every save point's delay would already have passed.
    server.lastsave = time(NULL);
    server.lastbgsave_try = 0;
    server.ksf_save_time_last = -1;
    server.ksf_save_time_start = -1;
    server.ksf_child_type = 0;
    server.ksf_pipe_read = -1;
    server.ksf_child_exit_pipe = -1;
    server.ksf_pipe_conns = NULL;
    server.ksf_pipe_numconns = 0;
    server.ksf_pipe_numconns_writing = 0;
    server.ksf_pipe_buff = NULL;
    server.ksf_pipe_bufflen = 0;
    server.dirty = 0;
    resetServerStats();
    server.stat_peak_memory = 0;
    server.stat_starttime = time(NULL);
    server.lastbgsave_status = C_OK;
    server.aof_last_write_status = C_OK;
    server.aof_last_write_errno = 0;
    server.repl_good_slaves_count = 0;
    memset(&server.cron_malloc_stats, 0, sizeof(server.cron_malloc_stats));
    server.stat_current_cow_bytes = 0;
    server.stat_current_cow_updated = 0;

    // The first call is due after 1 ms; from then on the value returned by serverCron sets the
    // delay to the next one. Nothing fires until the event loop runs.
    if (aeCreateTimeEvent(server.el, 1, serverCron, NULL, NULL) == AE_ERR) {
        serverPanic("Can't create event loop timers.");
    }

    // Also called for an empty set, as when the port is 0, so the helper has to return C_OK for a
    // count of 0 or start-up would panic.
    if (createSocketAcceptHandler(&server.ipfd, acceptTcpHandler) != C_OK)
        serverPanic("Unrecoverable error creating TCP socket accept handler.");
    if (createSocketAcceptHandler(&server.tlsfd, acceptTLSHandler) != C_OK)
        serverPanic("Unrecoverable error creating TLS socket accept handler.");
    if (server.sofd != -1 &&
        aeCreateFileEvent(server.el, server.sofd, AE_READABLE, acceptUnixHandler, NULL) == AE_ERR)
        serverPanic("Unrecoverable error creating server.sofd file event.");
    // No line here creates this pipe, so it must already be open when initServer() is called.
    if (aeCreateFileEvent(server.el, server.module_blocked_pipe[0], AE_READABLE,
                          moduleBlockedClientPipeReadable, NULL) == AE_ERR) {
        serverPanic("Error registering the readable event for the module blocked clients subsystem.");
    }

    aeSetBeforeSleepProc(server.el, beforeSleep);
    aeSetAfterSleepProc(server.el, afterSleep);

    if (server.aof_state == AOF_ON) {
        // O_APPEND puts each write at the end of the file, and existing records are kept because
        // O_TRUNC is absent. O_CREAT means that a first start leaves an empty file for
        // loadDataFromDisk() to find.
        server.aof_fd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, AOF_FILE_MODE);
        if (server.aof_fd == -1) {
            serverLog(LL_WARNING, "Can't open the append-only file: %s", strerror(errno));
            exit(1);
        }
    }

    // Comes late because it builds on the state set up above. Once server.cluster is set,
    // iAmMaster() answers from the node's flags.
    if (server.cluster_enabled) clusterInit();
    replicationScriptCacheInit();
    scriptingInit(1);
    slowlogInit();
    latencyMonitorInit();
    ACLUpdateDefaultUserPassword(server.requirepass);
}

// ---------------------------------------------------------------------------
// Process set-up helpers.

void daemonize(void) {
    // The parent leaves and the child goes on. The child is not a process group leader, which
    // setsid() requires in order to start a new session without a controlling terminal.
    if (fork() != 0) exit(0);
    setsid();
    // Descriptors 0 to 2 are redirected rather than closed. If they were closed, a later open()
    // could receive one of those numbers, and stray output would land in that file or socket.
    int fd = open("/dev/null", O_RDWR, 0);
    if (fd != -1) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // If one of the standard descriptors was closed beforehand, open() may have returned that
        // very number; closing it would undo the redirection.
        if (fd > STDERR_FILENO) close(fd);
    }
}

// Best effort: when the file cannot be opened, the server goes on without one. Call it after
// daemonize(), or the file would name the parent that has exited. The default path is stored in
// server.pidfile, so later users of the field see the path that was tried.
void createPidFile(void) {
    if (!server.pidfile) server.pidfile = zstrdup(CONFIG_DEFAULT_PID_FILE);
    FILE *fp = fopen(server.pidfile, "w");
    if (fp) {
        fprintf(fp, "%d\n", (int)getpid());
        fclose(fp);
    }
}

// Sends nothing, and the constant 0 tells callers that no notification took place.
int keldoCommunicateSystemd(const char *sd_notify_msg) {
    (void)sd_notify_msg;
    return 0;
}

// Returns 1 only after the stop and resume below; without UPSTART_JOB it returns 0 and leaves
// supervised_mode alone.
static int keldoSupervisedUpstart(void) {
    const char *upstart_job = getenv("UPSTART_JOB");
    if (!upstart_job) {
        serverLog(LL_WARNING, "upstart supervision requested, but UPSTART_JOB not found!");
        return 0;
    }
    serverLog(LL_NOTICE, "supervised by upstart, will stop to signal readiness.");
    // The process halts here until it receives SIGCONT, and the stop itself is the readiness
    // signal. The message is therefore logged beforehand. The variable is removed afterwards, so
    // child processes do not inherit it.
    raise(SIGSTOP);
    unsetenv("UPSTART_JOB");
    server.supervised_mode = SUPERVISED_UPSTART;
    return 1;
}

static void logNoSystemdSupport(void) {
    serverLog(
        LL_WARNING,
        "systemd supervision requested or auto-detected, but Keldo is compiled without libsystemd support!");
}

// The result is 1 only on the Upstart path. Auto-detection looks at UPSTART_JOB first, so it wins
// when NOTIFY_SOCKET is set as well. A systemd request only logs a warning and yields 0, as does
// any other mode.
int keldoIsSupervised(int mode) {
    if (mode == SUPERVISED_AUTODETECT) {
        if (getenv("UPSTART_JOB")) {
            serverLog(LL_VERBOSE, "Upstart supervision detected.");
            return keldoSupervisedUpstart();
        } else if (getenv("NOTIFY_SOCKET")) {
            serverLog(LL_VERBOSE, "Systemd supervision detected.");
            logNoSystemdSupport();
            return 0;
        }
        return 0;
    } else if (mode == SUPERVISED_SYSTEMD) {
        logNoSystemdSupport();
        return 0;
    } else if (mode == SUPERVISED_UPSTART) {
        return keldoSupervisedUpstart();
    }
    return 0;
}

// Does not return. The build number is printed in hexadecimal, the same form that
// keldoBuildIdString() gives.
void version(void) {
    printf("Keldo server v=%s sha=%s:%d malloc=%s bits=%d build=%llx\n", KELDO_VERSION, keldoGitSHA1(),
           keldoGitDirtyFlag(), ZMALLOC_LIB, 64, (unsigned long long)keldoBuildId());
    exit(0);
}

// Does not return: the text goes to stderr and the exit status is 1.
void usage(void) {
    fprintf(stderr, "Usage: ./keldo-server [/path/to/keldo.conf] [options] [-]\n");
    fprintf(stderr, "       ./keldo-server - (read config from stdin)\n");
    fprintf(stderr, "       ./keldo-server -v or --version\n");
    fprintf(stderr, "       ./keldo-server -h or --help\n");
    fprintf(stderr, "       ./keldo-server --test-memory <megabytes>\n\n");
    fprintf(stderr, "Examples:\n");
    fprintf(stderr, "       ./keldo-server (run the server with default conf)\n");
    fprintf(stderr, "       ./keldo-server /etc/keldo/6379.conf\n");
    fprintf(stderr, "       ./keldo-server --port 7777\n");
    fprintf(stderr, "       ./keldo-server --port 7777 --replicaof 127.0.0.1 8888\n");
    fprintf(stderr, "       ./keldo-server /etc/mykeldo.conf --loglevel verbose -\n");
    fprintf(stderr, "       ./keldo-server /etc/mykeldo.conf --loglevel verbose\n\n");
    fprintf(stderr, "Sentinel mode:\n");
    fprintf(stderr, "       ./keldo-server /etc/sentinel.conf --sentinel\n");
    exit(1);
}

// A printf format with seven conversions, filled in this order: version, commit, dirty flag, word
// size, mode, port, pid. The snprintf() call in keldoAsciiArt() must keep the same order and
// types. A literal percent sign in the drawing would have to be doubled.
static const char *ascii_logo =
    "                                                    \n"
    "          _  __     _     _                         \n"
    "         | |/ /___ | | __| | ___                    Keldo %s (%s/%d) %s bit\n"
    "         | ' // _ \\| |/ _` |/ _ \\                   \n"
    "         | . \\  __/| | (_| | (_) |                  Running in %s mode\n"
    "         |_|\\_\\___||_|\\__,_|\\___/                   Port: %d\n"
    "                                                    PID: %ld\n"
    "        .--------------------------.                \n"
    "        |  [] [] [] [] [] [] [] [] |                \n"
    "        |  [] [] [] [] [] [] [] [] |                https://keldo.example.org\n"
    "        |  [] [] [] [] [] [] [] [] |                \n"
    "        '--------------------------'                \n"
    "              \\              /                      \n"
    "               \\            /                       \n"
    "                '----------'                        \n"
    "                     ||                             \n"
    "                  ========                          \n"
    "                                                    \n\n";

void keldoAsciiArt(void) {
    // Cluster mode is tested first, so it is the name shown if both flags are set.
    const char *mode = server.cluster_enabled ? "cluster" : server.sentinel_mode ? "sentinel" : "standalone";
    // Falls back to the TLS port when the plain one is off. A server reachable only through its
    // Unix socket shows 0.
    int port = server.port ? server.port : server.tls_port;
    // The logo is meant for someone watching a terminal: syslog off, no log file (the default is
    // an empty name) and stdout a tty. always_show_logo overrides all of this.
    int show_logo = (!server.syslog_enabled && (server.logfile == NULL || server.logfile[0] == '\0') &&
                     isatty(fileno(stdout)));
    if (server.always_show_logo || show_logo) {
        // serverLog() would format into LOG_MAX_LEN bytes and add a prefix, so the logo is built
        // in its own 16 KB buffer and written raw.
        char *buf = (char *)zmalloc(1024 * 16);
        snprintf(buf, 1024 * 16, ascii_logo, KELDO_VERSION, keldoGitSHA1(), keldoGitDirtyFlag(),
                 (sizeof(long) == 8) ? "64" : "32", mode, port, (long)getpid());
        serverLogRaw(LL_NOTICE | LL_RAW, buf);
        zfree(buf);
    } else {
        serverLog(LL_NOTICE, "Running mode=%s, port=%d.", mode, port);
    }
}

// The size is logged on its own before the panic, so it is already in the log if the panic report
// gets no further.
void keldoOutOfMemoryHandler(size_t allocation_size) {
    serverLog(LL_WARNING, "Out Of Memory allocating %zu bytes!", allocation_size);
    serverPanic("Keldo aborting for OUT OF MEMORY. Allocating %zu bytes!", allocation_size);
}

// ---------------------------------------------------------------------------
// Loading the dataset.

void loadDataFromDisk(void) {
    monotime start = getMonotonicUs();
    // With the append-only file on, it is the sole source: the snapshot is not consulted, whatever
    // the load returns. Only the timing message depends on the result.
    if (server.aof_state == AOF_ON) {
        if (loadAppendOnlyFile(server.aof_filename) == C_OK)
            serverLog(LL_NOTICE, "DB loaded from append only file: %.3f seconds",
                      (float)(getMonotonicUs() - start) / 1000000);
        return;
    }

    // Whether the snapshot exists is decided by opening it here, before the
    // load: an errno left over from inside a load says nothing about that.
    int fd = open(server.ksf_filename, O_RDONLY);
    // A missing snapshot is a normal first start with an empty dataset. Any other error, such as
    // denied permission, falls through to ksfLoad().
    if (fd == -1 && errno == ENOENT) return;
    if (fd != -1) close(fd);

    ksfSaveInfo rsi = KSF_SAVE_INFO_INIT;
    // Cleared so that the fatal message below cannot report an error left over from an earlier
    // call.
    errno = 0;
    if (ksfLoad(server.ksf_filename, &rsi, KSFFLAGS_NONE) == C_OK) {
        serverLog(LL_NOTICE, "DB loaded from disk: %.3f seconds",
                  (float)(getMonotonicUs() - start) / 1000000);
        // Only a replica takes up the saved replication position, and only if the snapshot has all
        // of it: id, offset and selected database. With offset 5000 and database 0, for example,
        // master_repl_offset becomes 5000 and the cached master is placed on database 0.
        if (!iAmMaster() && rsi.repl_id_is_set && rsi.repl_offset != -1 && rsi.repl_stream_db != -1) {
            // Copies all 41 bytes, terminator included, so repl_id must be at least as large as
            // replid.
            memcpy(server.replid, rsi.repl_id, sizeof(server.replid));
            server.master_repl_offset = rsi.repl_offset;
            // The master we had, as of the snapshot: a partial
            // resynchronisation can continue from there.
            replicationCacheMasterUsingMyself();
            // Must follow the call above, since cached_master is NULL until then. The stream
            // resumes in the middle, so its commands apply to the database selected at the time of
            // the snapshot.
            selectDb(server.cached_master, rsi.repl_stream_db);
        }
    } else {
        // Stops instead of serving a partial dataset, which a later save could write over the
        // snapshot.
        serverLog(LL_WARNING, "Fatal error loading the DB: %s. Exiting.", strerror(errno));
        exit(1);
    }
}
