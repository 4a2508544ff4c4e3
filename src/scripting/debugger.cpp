// The script debugger: debugging runs (forked or in the server itself),
// the wire protocol between the debugger and its client, the stops, and the
// command loop. The commands themselves and the text renderings are in
// debugger_commands.cpp.
//
// A client armed with SCRIPT DEBUG YES or SYNC runs its next EVAL under the
// debugger. With YES a forked child runs the script and talks to the client
// while the parent forgets it; with SYNC the script runs here, blocking the
// server while the user steps, and its changes stay. At every stop the
// collected log lines go to the client as one array of status lines, and
// commands are read (blocking) until one resumes the script.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "foundation/io/connection.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/clocks/ustime.h"
#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/net/iothreads.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/process/cron.h"
#include "server/process/ldbchild.h"
#include "server/process/server.h"

// Request limits of the debugger protocol.
#define LDB_MAX_ARGS 1024
#define LDB_MAX_ARG_LEN 1024
#define LDB_MAX_INPUT_BUFFER (1 << 20)
#define LDB_READ_CHUNK 1024
// Sends to the debugging client give up after this long.
#define LDB_SEND_TIMEOUT_MS 5000
// The limit of a stop when lua-time-limit is 0.
#define LDB_DEFAULT_TIME_LIMIT_MS 5000

ldbState ldb;

// A synchronous session blocks the whole server while it waits for its
// client: each read waits at most this long, then the client counts as gone
// and the script runs to its end.
long long ldbSyncReadTimeoutMs = 60000;

static void ldbFreeLogLine(void *line) { sdsfree((sds)line); }

void ldbInit(void) {
    ldb.conn = NULL;
    ldb.active = 0;
    ldb.forked = 0;
    ldb.logs = listCreate();
    ldb.logs->free = ldbFreeLogLine;
    ldb.children = listCreate();
    ldb.breakpoint_count = 0;
    ldb.step = 0;
    ldb.script_break = 0;
    ldb.source_lines = NULL;
    ldb.line_count = 0;
    ldb.current_line = -1;
    ldb.input_buffer = sdsempty();
    ldb.maxlen = LDB_MAX_LEN_DEFAULT;
    ldb.maxlen_hint_sent = 0;
    ldb.eval_depth = 0;
    ldb.stopped_in_c_code = 0;
}

void ldbEnable(client *c) {
    c->flags |= CLIENT_SCRIPT_DEBUG;
    listEmpty(ldb.logs);
    ldb.conn = c->conn;
    ldb.step = 1;
    ldb.breakpoint_count = 0;
    ldb.script_break = 0;
    sdsfree(ldb.input_buffer);
    ldb.input_buffer = sdsempty();
    ldb.maxlen = LDB_MAX_LEN_DEFAULT;
    ldb.maxlen_hint_sent = 0;
}

void ldbDisable(client *c) { c->flags &= ~(CLIENT_SCRIPT_DEBUG | CLIENT_SCRIPT_DEBUG_SYNC); }

// ---------------------------------------------------------------------------
// Logs.

void ldbLog(sds entry) { listAddNodeTail(ldb.logs, entry); }

void ldbLogWithMaxLen(sds entry) {
    int trimmed = 0;
    if (ldb.maxlen && sdslen(entry) > ldb.maxlen) {
        sdsrange(entry, 0, (ssize_t)ldb.maxlen - 1);
        entry = sdscatlen(entry, " ...", 4);
        trimmed = 1;
    }
    ldbLog(entry);
    if (trimmed && ldb.maxlen_hint_sent == 0) {
        ldb.maxlen_hint_sent = 1;
        ldbLog(sdsnew("<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming."));
    }
}

void ldbSendLogs(void) {
    sds proto = sdscatprintf(sdsempty(), "*%d\r\n", (int)listLength(ldb.logs));
    while (listLength(ldb.logs)) {
        listNode *ln = listFirst(ldb.logs);
        sds line = (sds)listNodeValue(ln);
        sdsmapchars(line, "\r\n", "  ", 2);
        proto = sdscatlen(proto, "+", 1);
        proto = sdscatsds(proto, line);
        proto = sdscatlen(proto, "\r\n", 2);
        listDelNode(ldb.logs, ln);
    }
    // A failed write is noticed by the next read.
    size_t sent = 0;
    while (sent < sdslen(proto)) {
        int n = connBlockingWrite(ldb.conn, proto + sent, sdslen(proto) - sent);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    sdsfree(proto);
}

void ldbLogCommand(robj **argv, int argc) {
    sds line = sdsnew("<keldo>");
    int shown = argc <= 10 ? argc : 10;
    for (int j = 0; j < shown; j++) {
        robj *arg = getDecodedObject(argv[j]);
        line = sdscatlen(line, " ", 1);
        line = sdscatsds(line, (sds)arg->ptr);
        decrRefCount(arg);
    }
    if (argc > 10) line = sdscatprintf(line, " ... (%d more)", argc - 10);
    ldbLog(line);
}

// ---------------------------------------------------------------------------
// Sessions.

int ldbStartSession(client *c) {
    // The session is the conversation with the client of this EVAL, which
    // need not be the client that armed the debugger last.
    ldb.conn = c->conn;
    ldb.forked = (c->flags & CLIENT_SCRIPT_DEBUG_SYNC) == 0;
    if (ldb.forked) {
        pid_t cp = keldoFork(CHILD_TYPE_LDB);
        if (cp == -1) {
            addReplyError(c, "Fork() failed: can't run EVAL in debugging mode.");
            return 0;
        } else if (cp == 0) {
            // The child: it owns the conversation with the client of the
            // EVAL now, and nothing else of the server's (other sessions'
            // children included); it ignores the signals that stop the
            // server.
            ldbChildDetach(ldb.conn->fd);
            listEmpty(ldb.children);
            struct sigaction act;
            sigemptyset(&act.sa_mask);
            act.sa_flags = 0;
            act.sa_handler = SIG_IGN;
            sigaction(SIGTERM, &act, NULL);
            sigaction(SIGINT, &act, NULL);
            serverLog(LL_WARNING, "Keldo forked for debugging eval");
        } else {
            listAddNodeTail(ldb.children, (void *)(intptr_t)cp);
            freeClientAsync(c);
            return 0;
        }
    } else {
        serverLog(LL_WARNING, "Keldo synchronous debugging eval session started");
        connRecvTimeout(ldb.conn, ldbSyncReadTimeoutMs);
    }

    connBlock(ldb.conn);
    connSendTimeout(ldb.conn, LDB_SEND_TIMEOUT_MS);
    ldb.active = 1;
    ldb.eval_depth = 0;
    ldb.stopped_in_c_code = 0;

    sds source = sdsdup((sds)c->argv[1]->ptr);
    size_t len = sdslen(source);
    while (len > 0 && (source[len - 1] == '\n' || source[len - 1] == '\r')) len--;
    ldb.source_lines = sdssplitlen(source, (ssize_t)len, "\n", 1, &ldb.line_count);
    sdsfree(source);
    return 1;
}

void ldbEndSession(client *c) {
    ldbLog(sdsnew("<endsession>"));
    ldbSendLogs();

    if (ldb.forked) {
        // The socket is blocking: the EVAL reply goes out whole.
        while (clientHasPendingReplies(c))
            if (writeToClient(c, 0) == C_ERR) break;
        serverLog(LL_WARNING, "Lua debugging session child exiting");
        exitFromChild(0);
    }
    serverLog(LL_WARNING, "Keldo synchronous debugging eval session ended");

    connNonBlock(ldb.conn);
    connSendTimeout(ldb.conn, 0);
    connRecvTimeout(ldb.conn, 0);
    // Closing the connection after the reply tells the user the run ended.
    c->flags |= CLIENT_CLOSE_AFTER_REPLY;

    sdsfreesplitres(ldb.source_lines, ldb.line_count);
    ldb.source_lines = NULL;
    ldb.line_count = 0;
    ldb.active = 0;
}

int ldbRemoveChild(pid_t pid) {
    listIter li;
    listNode *ln;
    listRewind(ldb.children, &li);
    while ((ln = listNext(&li))) {
        if ((pid_t)(intptr_t)listNodeValue(ln) == pid) {
            listDelNode(ldb.children, ln);
            return 1;
        }
    }
    return 0;
}

int ldbPendingChildren(void) { return ldb.children ? (int)listLength(ldb.children) : 0; }

void ldbKillForkedSessions(void) {
    if (ldb.children == NULL) return;
    listIter li;
    listNode *ln;
    listRewind(ldb.children, &li);
    while ((ln = listNext(&li))) {
        pid_t pid = (pid_t)(intptr_t)listNodeValue(ln);
        serverLog(LL_WARNING, "Killing debugging session %ld", (long)pid);
        kill(pid, SIGKILL);
    }
    listRelease(ldb.children);
    ldb.children = listCreate();
}

// ---------------------------------------------------------------------------
// The protocol.

static void freeArgs(sds *argv, int argc) {
    for (int j = 0; j < argc; j++) sdsfree(argv[j]);
    zfree(argv);
}

// One request of the input buffer as an array of argc strings; NULL when
// more bytes are needed, or with *err set on a protocol error.
//
// A request is "*<count>\r\n" then per argument "$<len>\r\n<bytes>\r\n";
// bytes before the "*" are skipped; count and len are 1 to 1024.
static sds *ldbReplParseCommand(int *argcp, const char **err) {
    static const char *protocol_error = "protocol error";
    sds *argv = NULL;
    int argc = 0, count = 0;
    *err = NULL;
    if (sdslen(ldb.input_buffer) == 0) return NULL;

    // The copy ends with a NUL the string searches stop at.
    sds copy = sdsdup(ldb.input_buffer);
    const char *end = copy + sdslen(copy);
    char *p = strchr(copy, '*');
    char *plen;
    if (p == NULL) goto protoerr;
    plen = p + 1;
    p = strstr(p, "\r\n");
    if (p == NULL) goto keep_reading;
    *p = '\0';
    p += 2;
    count = atoi(plen);
    if (count <= 0 || count > LDB_MAX_ARGS) goto protoerr;

    argv = (sds *)zmalloc(sizeof(sds) * (size_t)count);
    while (argc < count) {
        if (p >= end) goto keep_reading;
        if (*p != '$') goto protoerr;
        plen = p + 1;
        p = strstr(p, "\r\n");
        if (p == NULL) goto keep_reading;
        *p = '\0';
        p += 2;
        int slen = atoi(plen);
        if (slen <= 0 || slen > LDB_MAX_ARG_LEN) goto protoerr;
        if ((size_t)(end - p) < (size_t)slen + 2) goto keep_reading;
        argv[argc++] = sdsnewlen(p, (size_t)slen);
        p += slen;
        if (p[0] != '\r' || p[1] != '\n') goto protoerr;
        p += 2;
    }
    sdsfree(copy);
    *argcp = argc;
    return argv;

protoerr:
    *err = protocol_error;
keep_reading:
    if (argv) freeArgs(argv, argc);
    sdsfree(copy);
    return NULL;
}

int ldbRepl(lua_State *lua) {
    for (;;) {
        sds *argv;
        int argc = 0;
        const char *err = NULL;
        while ((argv = ldbReplParseCommand(&argc, &err)) == NULL) {
            if (err) {
                sdsclear(ldb.input_buffer);
                luaEndRunningScript(lua, err);
            }
            char buf[LDB_READ_CHUNK];
            // Only a shutdown request among the signals ends the wait.
            int nread = connBlockingRead(ldb.conn, buf, sizeof(buf), &server.shutdown_asap);
            if (nread <= 0) {
                // The client went away (or was silent too long, or the
                // server is asked to shut down): the script runs to its end
                // without stops.
                ldb.step = 0;
                ldb.breakpoint_count = 0;
                return -1;
            }
            ldb.input_buffer = sdscatlen(ldb.input_buffer, buf, (size_t)nread);
            if (sdslen(ldb.input_buffer) > LDB_MAX_INPUT_BUFFER) {
                sdsfree(ldb.input_buffer);
                ldb.input_buffer = sdsempty();
                luaEndRunningScript(lua, "max client buffer reached");
            }
        }
        // Bytes after the command are not kept.
        sdsclear(ldb.input_buffer);

        int outcome = ldbCommand(lua, argv, argc);
        freeArgs(argv, argc);
        if (outcome < 0) luaEndRunningScript(lua, "script aborted for user request");
        // The code of an eval, stopped past the limit, was aborted or lost
        // its client there: the whole run ends.
        if (luaRunEndMessage()) luaEndRunningScript(lua, luaRunEndMessage());
        if (outcome > 0) return 0;
    }
}

// ---------------------------------------------------------------------------
// Stops.

static int ldbIsBreakpointLine(int line) {
    for (int j = 0; j < ldb.breakpoint_count; j++)
        if (ldb.breakpoints[j] == line) return 1;
    return 0;
}

long long ldbTimeLimitMs(void) {
    return server.lua_time_limit ? server.lua_time_limit : LDB_DEFAULT_TIME_LIMIT_MS;
}

void ldbWatchFromNow(lua_State *lua) {
    server.lua_time_start = getMonotonicUs();
    server.lua_time_snapshot = mstime();
    luaWatchRun(lua, luaLdbLineHook, server.lua_time_start, ldbTimeLimitMs());
}

static int ldbTimeLimitReached(void) {
    long long elapsed = (long long)(getMonotonicUs() - server.lua_time_start) / 1000;
    return elapsed >= ldbTimeLimitMs();
}

int ldbReplyCheck(void) {
    if (!ldbTimeLimitReached()) return 0;
    if (server.shutdown_asap && !ldb.forked) return 1;
    // Gone when its socket has reached its end or failed (bytes it sent
    // meanwhile mean it is still there).
    char byte;
    ssize_t n = recv(ldb.conn->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Every event of the run, whatever code it is in: the script's own lines,
// chunks the script compiled (loadstring, load), code the eval command runs,
// functions that library functions call back, and the library functions
// themselves (their long work counts against the count hook). Stepping and
// breakpoints stop only on the script's own lines, and not while the eval
// command's code runs; the time limit stops everywhere, at the script's
// current line.
void luaLdbLineHook(lua_State *lua, lua_Debug *ar) {
    // Once the run is being ended, every thread raises its error again (the
    // watcher may have put this hook back in place of the ending one).
    if (luaRunEndMessage()) luaEndRunningScript(lua, luaRunEndMessage());
    // Armed by the watcher for one instruction: back to lines and the usual
    // count.
    if (lua_gethookmask(lua) != (LUA_MASKLINE | LUA_MASKCOUNT) || lua_gethookcount(lua) != LUA_HOOK_INSTRUCTIONS)
        lua_sethook(lua, luaLdbLineHook, LUA_MASKLINE | LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);

    if (lua_getstack(lua, 0, ar)) {
        lua_getinfo(lua, "Sl", ar);
    } else {
        ar->short_src[0] = '\0';
        ar->what = "C";
    }
    int own = ldb.eval_depth == 0 && strstr(ar->short_src, "user_script") != NULL;
    int bp = 0, timeout = 0;
    if (own) {
        ldb.current_line = ar->currentline;
        bp = ldbIsBreakpointLine(ldb.current_line) || ldb.script_break;
    }
    if (ar->event == LUA_HOOKCOUNT && !(own && (ldb.step || bp))) {
        if (!ldbTimeLimitReached()) return;
        timeout = 1;
    } else if (!own || !(ldb.step || bp)) {
        return;
    }

    const char *reason = "step over";
    if (timeout)
        reason = "timeout reached, infinite loop?";
    else if (bp)
        reason = ldb.script_break ? "keldo.breakpoint() called" : "break point";
    ldb.step = 0;
    ldb.script_break = 0;
    // No limit runs while the user is at the prompt.
    luaUnwatchRun();
    ldbLog(sdscatprintf(sdsempty(), "* Stopped at %d, stop reason = %s", ldb.current_line, reason));
    ldbLogSourceLine(ldb.current_line);
    ldbSendLogs();
    int outer_in_c_code = ldb.stopped_in_c_code;
    ldb.stopped_in_c_code = strcmp(ar->what, "C") == 0;
    int outcome = ldbRepl(lua);
    ldb.stopped_in_c_code = outer_in_c_code;
    if (outcome == -1 && timeout) {
        // Nobody is left to stop a script that loops.
        luaEndRunningScript(lua, LDB_ABANDONED_MESSAGE);
    }
    // Time at the prompt does not count toward the limit.
    ldbWatchFromNow(lua);
}

// ---------------------------------------------------------------------------
// keldo.breakpoint and keldo.debug.

int luaKeldoBreakpointCommand(lua_State *lua) {
    if (ldb.active) {
        ldb.script_break = 1;
        lua_pushboolean(lua, 1);
    } else {
        lua_pushboolean(lua, 0);
    }
    return 1;
}

int luaKeldoDebugCommand(lua_State *lua) {
    if (!ldb.active) return 0;
    int argc = lua_gettop(lua);
    sds log = sdscatprintf(sdsempty(), "<debug> line %d: ", ldb.current_line);
    for (int j = 1; j <= argc; j++) {
        log = ldbCatStackValue(log, lua, j);
        if (j != argc) log = sdscatlen(log, ", ", 2);
    }
    ldbLog(log);
    return 0;
}
