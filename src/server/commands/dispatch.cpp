// Command dispatch: processCommand's checks, call with its statistics and
// hooks, propagation, error statistics and the MONITOR feed.

#include "server/commands/dispatch.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <sys/time.h>

#include "foundation/adlist.h"
#include "foundation/rax.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/replication.h"
#include "server/acl/acl.h"
#include "server/net/client.h"
#include "cluster/cluster.h"
#include "server/commands/multi.h"
#include "server/net/blocked.h"
#include "server/net/clientcmd.h"
#include "server/net/tracking.h"
#include "server/process/latency.h"
#include "server/process/slowlog.h"
#include "server/keyspace/evict.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// Op arrays.

int keldoOpArrayAppend(keldoOpArray *oa, struct keldoCommand *cmd, int dbid, robj **argv, int argc,
                       int target) {
    oa->ops = (keldoOp *)zrealloc(oa->ops, sizeof(keldoOp) * (size_t)(oa->numops + 1));
    keldoOp *op = oa->ops + oa->numops;
    op->cmd = cmd;
    op->dbid = dbid;
    op->argv = argv;
    op->argc = argc;
    op->target = target;
    oa->numops++;
    return oa->numops;
}

void keldoOpArrayFree(keldoOpArray *oa) {
    while (oa->numops) {
        oa->numops--;
        keldoOp *op = oa->ops + oa->numops;
        for (int j = 0; j < op->argc; j++) decrRefCount(op->argv[j]);
        zfree(op->argv);
    }
    zfree(oa->ops);
    oa->ops = NULL;
}

// ---------------------------------------------------------------------------
// Propagation.

void (*dispatchPropagateHook)(struct keldoCommand *cmd, int dbid, robj **argv, int argc, int flags) = NULL;

void propagate(struct keldoCommand *cmd, int dbid, robj **argv, int argc, int flags) {
    // Commands replayed from the AOF (at start-up or by DEBUG LOADAOF) only
    // rebuild what replicas and the file already have: handlers that
    // propagate their effects themselves (stream group reads and claims,
    // script and module calls) must not send them a second time.
    if (!server.replication_allowed || server.loading) return;
    if (server.in_exec && !server.propagate_in_transaction) execCommandPropagateMulti(dbid);
    if (dispatchPropagateHook) dispatchPropagateHook(cmd, dbid, argv, argc, flags);
    serverAssert(!(server.client_pause_type != CLIENT_PAUSE_OFF && !server.client_pause_in_transaction));
    if (server.aof_state != AOF_OFF && (flags & PROPAGATE_AOF)) feedAppendOnlyFile(cmd, dbid, argv, argc);
    // Without a backlog and replicas there is no one to feed.
    if ((flags & PROPAGATE_REPL) && (server.repl_backlog || (server.slaves && listLength(server.slaves))))
        replicationFeedSlaves(server.slaves, dbid, argv, argc);
}

// 1 when propagate would do nothing at all: no transaction to open, no
// test hook, no pause for its assertion to look at, no append-only file and
// neither a backlog nor a replica to feed.
static inline int propagateFeedsNothing(void) {
    return !server.in_exec && !dispatchPropagateHook && server.client_pause_type == CLIENT_PAUSE_OFF &&
           server.aof_state == AOF_OFF && !server.repl_backlog &&
           !(server.slaves && listLength(server.slaves));
}

void alsoPropagate(struct keldoCommand *cmd, int dbid, robj **argv, int argc, int target) {
    if (server.loading) return;
    robj **argvcopy = (robj **)zmalloc(sizeof(robj *) * (size_t)argc);
    for (int j = 0; j < argc; j++) {
        argvcopy[j] = argv[j];
        incrRefCount(argv[j]);
    }
    keldoOpArrayAppend(&server.also_propagate, cmd, dbid, argvcopy, argc, target);
}

void forceCommandPropagation(client *c, int flags) {
    serverAssert(c->cmd->flags & (CMD_WRITE | CMD_MAY_REPLICATE));
    if (flags & PROPAGATE_REPL) c->flags |= CLIENT_FORCE_REPL;
    if (flags & PROPAGATE_AOF) c->flags |= CLIENT_FORCE_AOF;
}

void preventCommandPropagation(client *c) { c->flags |= CLIENT_PREVENT_PROP; }
void preventCommandAOF(client *c) { c->flags |= CLIENT_PREVENT_AOF_PROP; }
void preventCommandReplication(client *c) { c->flags |= CLIENT_PREVENT_REPL_PROP; }

int writeCommandsDeniedByDiskError(void) {
    if (server.stop_writes_on_bgsave_err && server.saveparamslen > 0 && server.lastbgsave_status == C_ERR) {
        return DISK_ERROR_TYPE_KSF;
    } else if (server.aof_state != AOF_OFF) {
        if (server.aof_last_write_status == C_ERR) return DISK_ERROR_TYPE_AOF;
        // A failed background fsync counts as a failed write.
        if (server.aof_bio_fsync_status.load(std::memory_order_relaxed) == C_ERR) {
            server.aof_last_write_errno = server.aof_bio_fsync_errno.load(std::memory_order_relaxed);
            return DISK_ERROR_TYPE_AOF;
        }
    }
    return DISK_ERROR_TYPE_NONE;
}

// ---------------------------------------------------------------------------
// Error statistics.

void incrementErrorCount(const char *fullerr, size_t namelen) {
    void *result = raxFind(server.errors, (unsigned char *)fullerr, namelen);
    if (result == raxNotFound) {
        // The number of distinct codes kept is bounded: once the table is
        // full, new codes only add to the total.
        if (raxSize(server.errors) >= ERROR_STATS_NUMBER) return;
        uint64_t *counter = (uint64_t *)zmalloc(sizeof(*counter));
        *counter = 1;
        raxInsert(server.errors, (unsigned char *)fullerr, namelen, counter, NULL);
    } else {
        (*(uint64_t *)result)++;
    }
}

void decrementErrorCount(const char *fullerr, size_t namelen, uint64_t n) {
    void *result = raxFind(server.errors, (unsigned char *)fullerr, namelen);
    if (result == raxNotFound) return;
    uint64_t *counter = (uint64_t *)result;
    if (*counter > n) {
        *counter -= n;
    } else {
        raxRemove(server.errors, (unsigned char *)fullerr, namelen, NULL);
        zfree(counter);
    }
}

// ---------------------------------------------------------------------------
// MONITOR.

void replicationFeedMonitors(client *c, list *monitors, int dictid, robj **argv, int argc) {
    if (!listLength(monitors) || server.loading) return;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    monitorSource source = MONITOR_SOURCE_TCP;
    const char *where = NULL;
    if (c->flags & CLIENT_SCRIPT) {
        source = MONITOR_SOURCE_LUA;
    } else if (c->flags & CLIENT_UNIX_SOCKET) {
        source = MONITOR_SOURCE_UNIX;
        where = server.unixsocket;
    } else {
        where = getClientPeerId(c);
    }
    sds cmdrepr = replicationCatMonitorLine(sdsnew("+"), (long)tv.tv_sec, (long)tv.tv_usec, dictid, source,
                                            where, argv, argc);
    cmdrepr = sdscatlen(cmdrepr, "\r\n", 2);
    robj *cmdobj = createObject(OBJ_STRING, cmdrepr);

    listIter li;
    listNode *ln;
    listRewind(monitors, &li);
    while ((ln = listNext(&li))) addReply((client *)ln->value, cmdobj);
    decrRefCount(cmdobj);
}

// ---------------------------------------------------------------------------
// Rejections.

static void failTransaction(client *c) {
    if (!(c->flags & CLIENT_MULTI)) return;
    flagTransaction(c);
}

void rejectCommand(client *c, robj *reply) {
    failTransaction(c);
    if (c->cmd) c->cmd->rejected_calls++;
    if (c->cmd && c->cmd->proc == execCommand) {
        execCommandAbort(c, (sds)reply->ptr);
    } else {
        addReplyErrorObject(c, reply);
    }
}

// Replies the error s and frees it; the caller has counted the rejected
// call.
static void rejectCommandSds(client *c, sds s) {
    failTransaction(c);
    if (c->cmd && c->cmd->proc == execCommand) {
        execCommandAbort(c, s);
        sdsfree(s);
    } else {
        addReplyErrorSds(c, s);
    }
}

void rejectCommandFormat(client *c, const char *fmt, ...) {
    if (c->cmd) c->cmd->rejected_calls++;
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    rejectCommandSds(c, s);
}

// The bytes of an argument for messages: an sds, or the decimal text of an
// integer-encoded object written into buf.
static const char *argBytes(robj *o, char *buf, size_t buflen, size_t *len) {
    if (o->encoding == OBJ_ENCODING_INT) {
        *len = (size_t)ll2string(buf, buflen, (long long)(intptr_t)o->ptr);
        return buf;
    }
    *len = sdslen((sds)o->ptr);
    return (const char *)o->ptr;
}

void rejectUnknownCommand(client *c) {
    sds args = sdsempty();
    char buf[32];
    size_t len;
    // Arguments are echoed until the text holds UNKNOWN_COMMAND_ARGS_MAX
    // bytes, each cut to the room left.
    for (int i = 1; i < c->argc && sdslen(args) < UNKNOWN_COMMAND_ARGS_MAX; i++) {
        const char *arg = argBytes(c->argv[i], buf, sizeof(buf), &len);
        size_t room = UNKNOWN_COMMAND_ARGS_MAX - sdslen(args);
        if (len > room) len = room;
        args = sdscatlen(args, "`", 1);
        args = sdscatlen(args, arg, len);
        args = sdscatlen(args, "`, ", 3);
    }
    // The name is echoed under the same bound as the arguments.
    const char *name = argBytes(c->argv[0], buf, sizeof(buf), &len);
    if (len > UNKNOWN_COMMAND_ARGS_MAX) len = UNKNOWN_COMMAND_ARGS_MAX;
    rejectCommandFormat(c, "unknown command `%.*s`, with args beginning with: %s", (int)len, name, args);
    sdsfree(args);
}

// ---------------------------------------------------------------------------
// processCommand.

static int isBusyScriptException(client *c) {
    keldoCommandProc *proc = c->cmd->proc;
    if (proc == authCommand || proc == helloCommand || proc == replconfCommand || proc == multiCommand ||
        proc == discardCommand || proc == watchCommand || proc == unwatchCommand || proc == resetCommand)
        return 1;
    if (c->argc == 2 && sdsEncodedObject(c->argv[1])) {
        char first = (char)tolower((unsigned char)((char *)c->argv[1]->ptr)[0]);
        if (proc == shutdownCommand && first == 'n') return 1;
        if (proc == scriptCommand && first == 'k') return 1;
    }
    return 0;
}

// A four-byte name equal to "quit" in any letter case (strcasecmp over
// the name, without the call: every byte compared is a letter, so setting
// bit 0x20 folds exactly the upper-case one onto it).
static inline int isQuitName(sds name) {
    if (sdslen(name) != 4) return 0;
    const unsigned char *p = (const unsigned char *)name;
    return (p[0] | 0x20) == 'q' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'i' && (p[3] | 0x20) == 't';
}

// Out of line so that the five tests stay behind the flag test (inline, the
// compiler computes them before it).
__attribute__((noinline)) int runsInsideMulti(keldoCommandProc *proc) {
    return proc == execCommand || proc == discardCommand || proc == multiCommand || proc == watchCommand ||
           proc == resetCommand;
}

int processCommand(client *c) {
    // Top-level commands never start inside EXEC, a script or an open
    // propagated transaction (one test for the three in the usual case).
    if ((server.propagate_in_transaction | server.in_exec | server.in_eval) && !server.lua_timedout) {
        serverAssert(!server.propagate_in_transaction);
        serverAssert(!server.in_exec);
        serverAssert(!server.in_eval);
    }

    if (moduleCommandFiltersActive()) moduleCallCommandFilters(c);
    // A filter may have removed every argument: there is no command to look
    // up.
    if (c->argc == 0) {
        rejectCommandFormat(c, "unknown command ``, with args beginning with: ");
        return C_OK;
    }

    // The name object of the last command found holds that command's name,
    // never "quit" (QUIT ends here before anything is remembered): on a hit
    // the QUIT test is skipped.
    robj *name = c->argv[0];
    struct keldoCommand *cmd;
    if (name == c->cmd_name_cache && c->cmd_cache_version == server.commands_version) {
        cmd = c->cmd_cache;
    } else {
        int name_is_sds = sdsEncodedObject(name);
        if (name_is_sds && isQuitName((sds)name->ptr)) {
            addReply(c, shared.ok);
            c->flags |= CLIENT_CLOSE_AFTER_REPLY;
            return C_ERR;
        }
        cmd = name_is_sds ? lookupCommand((sds)name->ptr) : NULL;
        if (cmd) {
            // Remember the name object and its command for the next request.
            incrRefCount(name);
            if (c->cmd_name_cache) decrRefCount(c->cmd_name_cache);
            c->cmd_name_cache = name;
            c->cmd_cache = cmd;
            c->cmd_cache_version = server.commands_version;
        }
    }
    c->cmd = c->lastcmd = cmd;
    if (!cmd) {
        rejectUnknownCommand(c);
        return C_OK;
    }
    if (!commandArityAccepts(cmd, c->argc)) {
        rejectCommandFormat(c, "wrong number of arguments for '%s' command", cmd->name);
        return C_OK;
    }

    // What the call does, counting what EXEC has queued.
    keldoCommandProc *proc = cmd->proc;
    uint64_t cmd_flags = cmd->flags;
    uint64_t multi_flags = 0, multi_inv_flags = 0;
    if (proc == execCommand) {
        multi_flags = (uint64_t)(unsigned)c->mstate.cmd_flags;
        multi_inv_flags = (uint64_t)(unsigned)c->mstate.cmd_inv_flags;
    }
    // A flag set on the command or on any queued command; a flag missing
    // from the command or from any queued command (the tests below read
    // these bits only on the paths that need them).
    const uint64_t any_flags = cmd_flags | multi_flags;
    const uint64_t missing_flags = ~cmd_flags | multi_inv_flags;
    const bool is_write_command = any_flags & CMD_WRITE;
    const bool is_denyoom_command = any_flags & CMD_DENYOOM;

    if (!c->authenticated && authRequired(c) && !(cmd_flags & CMD_NO_AUTH)) {
        rejectCommand(c, shared.noautherr);
        return C_OK;
    }

    int acl_errpos = 0;
    int acl_retval = ACLCheckAllPerm(c, &acl_errpos);
    if (acl_retval != ACL_OK) {
        addACLLogEntry(c, acl_retval, acl_errpos, NULL);
        switch (acl_retval) {
            case ACL_DENIED_CMD:
                rejectCommandFormat(
                    c, "-NOPERM this user has no permissions to run the '%s' command or its subcommand",
                    cmd->name);
                break;
            case ACL_DENIED_KEY:
                rejectCommandFormat(
                    c, "-NOPERM this user has no permissions to access one of the keys used as arguments");
                break;
            case ACL_DENIED_CHANNEL:
                rejectCommandFormat(
                    c,
                    "-NOPERM this user has no permissions to access one of the channels used as arguments");
                break;
            default: rejectCommandFormat(c, "no permission"); break;
        }
        return C_OK;
    }

    if (server.cluster_enabled && !(c->flags & CLIENT_MASTER) &&
        !((c->flags & CLIENT_SCRIPT) && server.lua_caller && (server.lua_caller->flags & CLIENT_MASTER)) &&
        !(!(cmd_flags & CMD_MODULE_GETKEYS) && cmd->getkeys_proc == NULL && cmd->firstkey == 0 &&
          proc != execCommand)) {
        int hashslot, error_code;
        struct clusterNode *n = getNodeByQuery(c, cmd, c->argv, c->argc, &hashslot, &error_code);
        // The cluster state's first field is the own node.
        struct clusterNode *myself = server.cluster ? *(struct clusterNode **)server.cluster : NULL;
        if (n == NULL || n != myself) {
            if (proc == execCommand) {
                discardTransaction(c);
            } else {
                failTransaction(c);
            }
            clusterRedirectClient(c, n, hashslot, error_code);
            cmd->rejected_calls++;
            return C_OK;
        }
    }

    if (server.maxmemory && !server.lua_timedout) {
        int out_of_memory = performEvictions() == EVICT_FAIL;
        trackingHandlePendingKeyInvalidations();
        // Eviction may free clients, this one included.
        if (server.current_client == NULL) return C_ERR;
        int reject_cmd_on_oom = is_denyoom_command;
        if ((c->flags & CLIENT_MULTI) && proc != execCommand && proc != discardCommand &&
            proc != resetCommand)
            reject_cmd_on_oom = 1;
        if (out_of_memory && reject_cmd_on_oom) {
            rejectCommand(c, shared.oomerr);
            return C_OK;
        }
        if (proc == evalCommand || proc == evalShaCommand) server.lua_oom = out_of_memory;
    }

    if (server.tracking_clients) trackingLimitUsedSlots();

    // Writes are refused only after a failed background save or with the
    // append-only file on (writeCommandsDeniedByDiskError's conditions).
    int deny_write_type = (server.lastbgsave_status == C_ERR || server.aof_state != AOF_OFF)
                              ? writeCommandsDeniedByDiskError()
                              : DISK_ERROR_TYPE_NONE;
    if (deny_write_type != DISK_ERROR_TYPE_NONE && iAmMaster() && (is_write_command || proc == pingCommand)) {
        if (deny_write_type == DISK_ERROR_TYPE_KSF) {
            rejectCommand(c, shared.bgsaveerr);
        } else {
            rejectCommandFormat(c, "-MISCONF Errors writing to the AOF file: %s",
                                strerror(server.aof_last_write_errno));
        }
        return C_OK;
    }

    if (server.masterhost == NULL && server.repl_min_slaves_to_write && server.repl_min_slaves_max_lag &&
        is_write_command && server.repl_good_slaves_count < server.repl_min_slaves_to_write) {
        rejectCommand(c, shared.noreplicaserr);
        return C_OK;
    }

    if (server.masterhost && server.repl_slave_ro && !(c->flags & CLIENT_MASTER) && is_write_command) {
        rejectCommand(c, shared.roslaveerr);
        return C_OK;
    }

    if ((c->flags & CLIENT_PUBSUB) && c->kwp == 2 && proc != pingCommand && proc != subscribeCommand &&
        proc != unsubscribeCommand && proc != psubscribeCommand && proc != punsubscribeCommand &&
        proc != resetCommand) {
        rejectCommandFormat(
            c,
            "Can't execute '%s': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are "
            "allowed in this context",
            cmd->name);
        return C_OK;
    }

    if (server.masterhost && server.repl_state != REPL_STATE_CONNECTED && server.repl_serve_stale_data == 0 &&
        (missing_flags & CMD_STALE)) {
        rejectCommand(c, shared.masterdownerr);
        return C_OK;
    }

    if (server.loading && (missing_flags & CMD_LOADING)) {
        rejectCommand(c, shared.loadingerr);
        return C_OK;
    }

    if (server.lua_timedout && !isBusyScriptException(c)) {
        rejectCommand(c, shared.slowscripterr);
        return C_OK;
    }

    if ((c->flags & CLIENT_SLAVE) && (any_flags & (CMD_WRITE | CMD_MAY_REPLICATE | CMD_READONLY))) {
        rejectCommandFormat(c, "Replica can't interract with the keyspace");
        return C_OK;
    }

    if (!(c->flags & CLIENT_SLAVE) && pauseHoldsCommand(any_flags)) {
        c->bpop.timeout = 0;
        blockClient(c, BLOCKED_PAUSE);
        return C_OK;
    }

    if ((c->flags & CLIENT_MULTI) && !runsInsideMulti(proc)) {
        queueMultiCommand(c);
        addReply(c, shared.queued);
        return C_OK;
    }
    call(c, CMD_CALL_FULL);
    c->woff = server.master_repl_offset;
    if (listLength(server.ready_keys)) handleClientsBlockedOnKeys();
    return C_OK;
}

// ---------------------------------------------------------------------------
// call.

void afterCommand(client *c) {
    (void)c;
    if (!server.in_nested_call && listLength(server.tracking_pending_keys))
        trackingHandlePendingKeyInvalidations();
}

void call(client *c, int flags) {
    struct keldoCommand *real_cmd = c->cmd;
    uint64_t client_old_flags = c->flags;
    c->flags &= ~(CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP);

    // Effects queued by this call are propagated by this call. An empty
    // array holds nothing to save (the outermost call's usual case): it is
    // already the empty array this call starts with, and is left empty.
    keldoOpArray prev_also_propagate = server.also_propagate;
    if (prev_also_propagate.numops) keldoOpArrayInit(&server.also_propagate);

    long long dirty = server.dirty;
    long long prev_err_count = server.stat_total_error_replies;

    // One monotonic reading is the call's start and, for the outermost
    // call, "now" for the whole command, as wall-clock time through the
    // offset measured after the last sleep (expiry reads the cached clocks
    // while fixed_time_expire is set). Durations come from the monotonic
    // clock: wall-clock steps must not show up as command time.
    monotime call_start = getMonotonicUs();
    if (server.fixed_time_expire++ == 0)
        setCachedTime((long long)call_start + server.wall_minus_monotonic_us);

    server.in_nested_call++;
    c->cmd->proc(c);
    server.in_nested_call--;
    long long duration = (long long)(getMonotonicUs() - call_start);
    c->duration = duration;

    dirty = server.dirty - dirty;
    if (dirty < 0) dirty = 0;

    if (server.stat_total_error_replies > prev_err_count) real_cmd->failed_calls++;

    if (c->flags & CLIENT_CLOSE_AFTER_COMMAND) {
        c->flags &= ~CLIENT_CLOSE_AFTER_COMMAND;
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    }

    if (c->flags & CLIENT_SCRIPT) {
        // An EVAL replayed from the append-only file is not a real call.
        if (server.loading) flags &= ~(CMD_CALL_SLOWLOG | CMD_CALL_STATS);
        if (server.lua_caller) {
            if (c->flags & CLIENT_FORCE_REPL) server.lua_caller->flags |= CLIENT_FORCE_REPL;
            if (c->flags & CLIENT_FORCE_AOF) server.lua_caller->flags |= CLIENT_FORCE_AOF;
        }
    }

    // The arguments as the client sent them (before a command rewrote
    // them), looked at only by the slow log and the monitors.
    auto origArgv = [c] { return c->original_argv ? c->original_argv : c->argv; };
    auto origArgc = [c] { return c->original_argv ? c->original_argc : c->argc; };

    if (flags & CMD_CALL_SLOWLOG) {
        // The event name and the milliseconds are worked out only with the
        // latency monitor on.
        if (server.latency_monitor_threshold)
            latencyAddSampleIfNeeded((real_cmd->flags & CMD_FAST) ? "fast-command" : "command",
                                     duration / 1000);
        // The log's own first checks, here: most calls neither enter the
        // log nor find it over its length.
        if (server.slowlog_log_slower_than >= 0 && server.slowlog &&
            (duration >= server.slowlog_log_slower_than ||
             listLength(server.slowlog) > server.slowlog_max_len) &&
            !(c->flags & CLIENT_BLOCKED) && !(real_cmd->flags & CMD_SKIP_SLOWLOG))
            slowlogPushEntryIfNeeded(c, origArgv(), origArgc(), duration);
    }

    if (listLength(server.monitors) && !(c->cmd->flags & (CMD_SKIP_MONITOR | CMD_ADMIN)))
        replicationFeedMonitors(c, server.monitors, c->db->id, origArgv(), origArgc());

    if (c->original_argv && !(c->flags & CLIENT_BLOCKED)) freeClientOriginalArgv(c);

    if (flags & CMD_CALL_STATS) {
        real_cmd->microseconds += duration;
        real_cmd->calls++;
    }

    // Nothing to propagate unless the call changed data or forced it, and
    // nothing to work out when propagate would feed nothing.
    if ((flags & CMD_CALL_PROPAGATE) && (dirty || (c->flags & (CLIENT_FORCE_REPL | CLIENT_FORCE_AOF))) &&
        (c->flags & CLIENT_PREVENT_PROP) != CLIENT_PREVENT_PROP && !propagateFeedsNothing()) {
        int propagate_flags = PROPAGATE_NONE;
        if (dirty) propagate_flags |= (PROPAGATE_AOF | PROPAGATE_REPL);
        if (c->flags & CLIENT_FORCE_REPL) propagate_flags |= PROPAGATE_REPL;
        if (c->flags & CLIENT_FORCE_AOF) propagate_flags |= PROPAGATE_AOF;
        if ((c->flags & CLIENT_PREVENT_REPL_PROP) || !(flags & CMD_CALL_PROPAGATE_REPL))
            propagate_flags &= ~PROPAGATE_REPL;
        if ((c->flags & CLIENT_PREVENT_AOF_PROP) || !(flags & CMD_CALL_PROPAGATE_AOF))
            propagate_flags &= ~PROPAGATE_AOF;
        // Module commands replicate explicitly.
        if (propagate_flags != PROPAGATE_NONE && !(c->cmd->flags & CMD_MODULE))
            propagate(c->cmd, c->db->id, c->argv, c->argc, propagate_flags);
    }

    // Calls nest: give the caller its own propagation flags back.
    c->flags &= ~(CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP);
    c->flags |= client_old_flags & (CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP);

    if (server.also_propagate.numops) {
        if (flags & CMD_CALL_PROPAGATE) {
            int multi_emitted = 0;
            if (server.also_propagate.numops > 1 && !(c->cmd->flags & CMD_MODULE) &&
                !(c->flags & CLIENT_MULTI) && !(flags & CMD_CALL_NOWRAP)) {
                execCommandPropagateMulti(c->db->id);
                multi_emitted = 1;
            }
            for (int j = 0; j < server.also_propagate.numops; j++) {
                keldoOp *rop = &server.also_propagate.ops[j];
                int target = rop->target;
                if (!(flags & CMD_CALL_PROPAGATE_AOF)) target &= ~PROPAGATE_AOF;
                if (!(flags & CMD_CALL_PROPAGATE_REPL)) target &= ~PROPAGATE_REPL;
                if (target) propagate(rop->cmd, rop->dbid, rop->argv, rop->argc, target);
            }
            if (multi_emitted) execCommandPropagateExec(c->db->id);
        }
        keldoOpArrayFree(&server.also_propagate);
    }
    // Empty here: only a saved array with ops needs putting back.
    if (prev_also_propagate.numops) server.also_propagate = prev_also_propagate;

    // A pause issued inside a transaction, or inside any command, takes
    // effect after the outermost command.
    if (server.client_pause_in_transaction && !server.in_nested_call) server.client_pause_in_transaction = 0;

    // Keys read are remembered only for a tracking client, and there is
    // none while no client has tracking on.
    if (server.tracking_clients && (c->cmd->flags & CMD_READONLY)) {
        client *caller = ((c->flags & CLIENT_SCRIPT) && server.lua_caller) ? server.lua_caller : c;
        if ((caller->flags & CLIENT_TRACKING) && !(caller->flags & CLIENT_TRACKING_BCAST))
            trackingRememberKeys(caller);
    }

    server.fixed_time_expire--;
    server.stat_numcommands++;

    size_t zmalloc_used = zmalloc_used_memory();
    if (zmalloc_used > server.stat_peak_memory) server.stat_peak_memory = zmalloc_used;

    // afterCommand, without the call when there is nothing to do.
    if (!server.in_nested_call && listLength(server.tracking_pending_keys)) afterCommand(c);
}
