// The script cache, the run of one script (EVAL, EVALSHA), the time limit
// that turns a long script into the busy state, the propagation of a
// script's effects, and the SCRIPT command.
//
// The cache: server.lua_scripts maps the 40-digit SHA1 of a body to the
// body; the interpreter's registry holds the compiled body under "f_" and
// the same digits. The two are added together and cleared together
// (SCRIPT FLUSH rebuilds the interpreter).

#include <cstring>
#include <strings.h>

#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/rand.h"
#include "foundation/hashing/sha1.h"
#include "foundation/clocks/ustime.h"
#include "persistence/replication.h"
#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/commands/multi.h"
#include "server/keyspace/db.h"
#include "server/net/blocked.h"
#include "server/net/iothreads.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "server/process/cron.h"
#include "server/process/server.h"

// Every this many runs the collector takes one explicit step of this size.
#define LUA_GC_CYCLE_PERIOD 50

static int lua_gc_count = 0;

// Bytes hashed between two charges of luaSha1hex.
#define SHA1_CHUNK_BYTES (1 << 20)

// The digest of sha1hex; with lua, every chunk is first charged to its
// count hook, one unit per 64 bytes.
static void sha1hexCharged(char *digest, const char *data, size_t len, lua_State *lua) {
    static const char cset[] = "0123456789abcdef";
    SHA1_CTX ctx;
    unsigned char hash[20];
    SHA1Init(&ctx);
    while (len > 0) {
        uint32_t chunk = len > SHA1_CHUNK_BYTES ? SHA1_CHUNK_BYTES : (uint32_t)len;
        if (lua) lua_chargehook(lua, (int)(chunk / 64));
        SHA1Update(&ctx, (const unsigned char *)data, chunk);
        data += chunk;
        len -= chunk;
    }
    SHA1Final(hash, &ctx);
    for (int j = 0; j < 20; j++) {
        digest[j * 2] = cset[(hash[j] & 0xF0) >> 4];
        digest[j * 2 + 1] = cset[hash[j] & 0xF];
    }
    digest[40] = '\0';
}

void sha1hex(char *digest, const char *data, size_t len) { sha1hexCharged(digest, data, len, NULL); }

void luaSha1hex(lua_State *lua, char *digest, const char *data, size_t len) {
    sha1hexCharged(digest, data, len, lua);
}

// ---------------------------------------------------------------------------
// The cache.

sds luaCreateFunction(client *c, lua_State *lua, robj *body) {
    char funcname[43];
    funcname[0] = 'f';
    funcname[1] = '_';
    sha1hex(funcname + 2, (const char *)body->ptr, sdslen((sds)body->ptr));

    sds sha = sdsnewlen(funcname + 2, 40);
    dictEntry *de = dictFind(server.lua_scripts, sha);
    if (de) {
        sdsfree(sha);
        return (sds)dictGetKey(de);
    }

    luaRestoreGlobals(lua);
    if (luaL_loadbuffer(lua, (const char *)body->ptr, sdslen((sds)body->ptr), "@user_script")) {
        if (c != NULL)
            addReplyErrorFormat(c, "Error compiling script (new function): %s\n", lua_tostring(lua, -1));
        lua_pop(lua, 1);
        sdsfree(sha);
        return NULL;
    }
    serverAssert(lua_isfunction(lua, -1));
    lua_setfield(lua, LUA_REGISTRYINDEX, funcname);

    int retval = dictAdd(server.lua_scripts, sha, body);
    serverAssertWithInfo(c ? c : server.lua_client, NULL, retval == DICT_OK);
    server.lua_scripts_mem += sdsZmallocSize(sha) + getStringObjectSdsUsedMemory(body);
    incrRefCount(body);
    return sha;
}

// Sets the global KEYS or ARGV to a new table of the objects' texts; the
// globals stay read-only for everything else.
static void luaSetGlobalArray(lua_State *lua, const char *var, robj **elev, int elec) {
    lua_newtable(lua);
    for (int j = 0; j < elec; j++) {
        robj *o = elev[j];
        if (sdsEncodedObject(o)) {
            lua_pushlstring(lua, (const char *)o->ptr, sdslen((sds)o->ptr));
        } else {
            robj *d = getDecodedObject(o);
            lua_pushlstring(lua, (const char *)d->ptr, sdslen((sds)d->ptr));
            decrRefCount(d);
        }
        lua_rawseti(lua, -2, j + 1);
    }
    lua_setreadonlyflag(lua, LUA_GLOBALSINDEX, 0);
    lua_setglobal(lua, var);
    lua_setreadonlyflag(lua, LUA_GLOBALSINDEX, 1);
}

// ---------------------------------------------------------------------------
// The time limit.
//
// The count hook runs every LUA_HOOK_INSTRUCTIONS instructions, and the
// patched interpreter's long library loops (pattern matching, table moves
// and sorts, string.rep) count their work against the same count. Past the
// limit, and periodically after, the watcher (script_watcher.cpp) also runs
// the hook at the next instruction, however long the instructions before it
// took: one instruction can cost time in proportion to its operands. The
// conversion of the script's result into the reply counts against the same
// limit (luaReplyInTime).

static void luaMaskCountHook(lua_State *lua, lua_Debug *ar);

static const char *const kKilledMessage = "Script killed by user with SCRIPT KILL...";

// Set while a run is being ended (luaEndRunningScript): its error message.
static const char *lua_end_message = NULL;

// Pushes msg prefixed as the run's error handler prefixes errors:
// "<source>:<line>: " of the running function, or of its caller when the
// running function is a C function; msg alone when neither is known.
static void luaPushErrorWithPosition(lua_State *lua, const char *msg) {
    lua_Debug ar;
    int found = lua_getstack(lua, 0, &ar) && lua_getinfo(lua, "nSl", &ar);
    if (found && strcmp(ar.what, "C") == 0) found = lua_getstack(lua, 1, &ar) && lua_getinfo(lua, "nSl", &ar);
    if (found)
        lua_pushfstring(lua, "%s:%d: %s", ar.source, ar.currentline, msg);
    else
        lua_pushstring(lua, msg);
}

const char *luaRunEndMessage(void) { return lua_end_message; }

int luaEndRunningScript(lua_State *lua, const char *msg) {
    if (lua_end_message == NULL) {
        lua_end_message = msg;
        // An error raised in a hook would run the script's error handlers
        // with hooks off, where a loop would never end: skip them. pcall,
        // xpcall and coroutine.resume still catch the error, so every
        // thread raises it again at its next instruction.
        lua_setkillflag(lua, 1);
        lua_sethookall(lua, luaMaskCountHook, LUA_MASKCOUNT, 1);
    }
    luaPushErrorWithPosition(lua, lua_end_message);
    return lua_error(lua);
}

// The time limit's check, every LUA_HOOK_INSTRUCTIONS units of work: past
// the limit the run turns busy and events are served. 1 when SCRIPT KILL
// asked to end the run (logged here).
static int luaTimeLimitCheck(void) {
    long long elapsed = (long long)(getMonotonicUs() - server.lua_time_start) / 1000;
    if (elapsed >= server.lua_time_limit && server.lua_timedout == 0) {
        serverLog(LL_WARNING,
                  "Lua slow script detected: still in execution after %lld milliseconds. You can try killing "
                  "the script using the SCRIPT KILL command. Script SHA1 is: %s",
                  elapsed, server.lua_cur_script);
        server.lua_timedout = 1;
        blockingOperationStarts();
        // The event loop runs under the script: its caller must survive it.
        protectClient(server.lua_caller);
    }
    if (server.lua_timedout) processEventsWhileBlocked();
    if (server.lua_kill) {
        serverLog(LL_WARNING, "Lua script killed by user with SCRIPT KILL.");
        return 1;
    }
    return 0;
}

static void luaMaskCountHook(lua_State *lua, lua_Debug *ar) {
    (void)ar;
    if (lua_end_message) luaEndRunningScript(lua, lua_end_message);
    // Armed by the watcher for this one instruction: back to the usual
    // count, so the loop pays for the hook as rarely as before.
    if (lua_gethookcount(lua) != LUA_HOOK_INSTRUCTIONS)
        lua_sethook(lua, luaMaskCountHook, LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
    if (luaTimeLimitCheck()) luaEndRunningScript(lua, kKilledMessage);
}

// Converts the result on top of the stack into c's reply while the run is
// still under the time limit: a result that shares its tables can stand for
// billions of values, converted long after the script's own code ended.
// Past the limit others get BUSY; SCRIPT KILL stops the conversion, and
// nothing of it reaches c. Pops the result; 0 when killed.
static int luaReplyInTime(client *c, lua_State *lua) {
    return luaReplyToKeldoReplyInTime(c, lua, luaTimeLimitCheck, LUA_HOOK_INSTRUCTIONS);
}

// ---------------------------------------------------------------------------
// One run.

void evalGenericCommand(client *c, int evalsha) {
    lua_State *lua = server.lua;
    long long initial_server_dirty = server.dirty;
    long long numkeys;
    char funcname[43];

    keldoSrand48(0);
    server.lua_write_dirty = 0;
    server.lua_random_dirty = 0;
    server.lua_replicate_commands = server.lua_always_replicate_commands;
    server.lua_multi_emitted = 0;
    server.lua_repl = PROPAGATE_AOF | PROPAGATE_REPL;

    if (getLongLongFromObjectOrReply(c, c->argv[2], &numkeys, NULL) != C_OK) return;
    if (numkeys > (c->argc - 3)) {
        addReplyError(c, "Number of keys can't be greater than number of args");
        return;
    } else if (numkeys < 0) {
        addReplyError(c, "Number of keys can't be negative");
        return;
    }

    funcname[0] = 'f';
    funcname[1] = '_';
    if (!evalsha) {
        sha1hex(funcname + 2, (const char *)c->argv[1]->ptr, sdslen((sds)c->argv[1]->ptr));
    } else {
        // Upper-case digits name the same script.
        const char *sha = (const char *)c->argv[1]->ptr;
        for (int j = 0; j < 40; j++) {
            char ch = sha[j];
            funcname[j + 2] = (ch >= 'A' && ch <= 'Z') ? (char)(ch + ('a' - 'A')) : ch;
        }
        funcname[42] = '\0';
    }

    luaRestoreGlobals(lua);
    lua_getglobal(lua, "__keldo__err__handler");
    lua_getfield(lua, LUA_REGISTRYINDEX, funcname);
    if (lua_isnil(lua, -1)) {
        lua_pop(lua, 1);
        if (evalsha) {
            lua_pop(lua, 1);
            addReplyErrorObject(c, shared.noscripterr);
            return;
        }
        if (luaCreateFunction(c, lua, c->argv[1]) == NULL) {
            lua_pop(lua, 1);
            return;
        }
        lua_getfield(lua, LUA_REGISTRYINDEX, funcname);
        serverAssert(!lua_isnil(lua, -1));
    }
    // Every run starts in the globals of set-up, also after an earlier run
    // of this script gave its own function another environment.
    luaPushSetupGlobals(lua);
    lua_setfenv(lua, -2);

    luaSetGlobalArray(lua, "KEYS", c->argv + 3, (int)numkeys);
    luaSetGlobalArray(lua, "ARGV", c->argv + 3 + numkeys, (int)(c->argc - 3 - numkeys));

    server.in_eval = 1;
    server.lua_caller = c;
    server.lua_cur_script = funcname + 2;
    server.lua_time_start = getMonotonicUs();
    server.lua_time_snapshot = mstime();
    server.lua_kill = 0;

    int delhook = 0, watched = 0;
    if (server.lua_time_limit > 0 && ldb.active == 0) {
        lua_sethook(lua, luaMaskCountHook, LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
        delhook = 1;
        luaWatchRun(lua, luaMaskCountHook, server.lua_time_start, server.lua_time_limit);
        watched = 1;
    } else if (ldb.active) {
        lua_sethook(lua, luaLdbLineHook, LUA_MASKLINE | LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
        delhook = 1;
        luaWatchRun(lua, luaLdbLineHook, server.lua_time_start, ldbTimeLimitMs());
        watched = 1;
    }

    // The script client works in the caller's database, speaks protocol 2
    // until the script says otherwise, and is inside MULTI with its caller.
    client *sc = server.lua_client;
    selectDb(sc, c->db->id);
    sc->kwp = 2;
    if (c->flags & CLIENT_MULTI) sc->flags |= CLIENT_MULTI;

    int err = lua_pcall(lua, 0, 1, -2);
    // A table result is converted here, still inside the run, when the
    // time limit applies; anything else (one reply element) and every
    // result of a run without the limit below, after the run.
    int replied = 0;
    const char *ended = NULL; // why the conversion of a table result ended early
    if (!err && server.lua_time_limit > 0 && ldb.active == 0 && lua_istable(lua, -1)) {
        replied = 1;
        if (!luaReplyInTime(c, lua)) ended = kKilledMessage;
    } else if (!err && ldb.active && lua_istable(lua, -1)) {
        // A debugging run's result counts against its limit as well.
        replied = 1;
        if (!luaReplyToKeldoReplyInTime(c, lua, ldbReplyCheck, LUA_HOOK_INSTRUCTIONS)) ended = LDB_ABANDONED_MESSAGE;
    }

    sc->flags &= ~CLIENT_MULTI;
    if (watched) luaUnwatchRun();
    if (delhook) lua_sethook(lua, NULL, 0, 0);
    if (lua_end_message) {
        // The threads the script left behind are garbage: their hooks stay.
        lua_setkillflag(lua, 0);
        lua_end_message = NULL;
    }

    if (server.lua_timedout) {
        server.lua_timedout = 0;
        blockingOperationEnds();
        unprotectClient(c);
        // Our master's commands waited while the script was busy.
        if (server.masterhost && server.master) queueClientForReprocessing(server.master);
    }
    server.in_eval = 0;
    server.lua_caller = NULL;
    server.lua_cur_script = NULL;

    // A memory error, whichever library raised it and whether or not the
    // script caught it, left garbage and grown buffers behind.
    luaResetLibraries(lua, lua_checkmemerror(lua) || err == LUA_ERRMEM);

    if (++lua_gc_count == LUA_GC_CYCLE_PERIOD) {
        lua_gc(lua, LUA_GCSTEP, LUA_GC_CYCLE_PERIOD);
        lua_gc_count = 0;
    }

    if (err) {
        const char *msg = lua_tostring(lua, -1);
        addReplyErrorFormat(c, "Error running script (call to %s): %s\n", funcname, msg ? msg : "(null)");
        lua_pop(lua, 2); // the error and the handler
    } else {
        if (ended)
            addReplyErrorFormat(c, "Error running script (call to %s): %s\n", funcname, ended);
        else if (!replied)
            luaReplyToKeldoReply(c, lua);
        lua_pop(lua, 1); // the handler
    }

    // The effects replaced the script in the stream. A MULTI is closed
    // whenever one was emitted, also when the debugger forced effects
    // replication for one command of a whole-script run.
    if (server.lua_replicate_commands) preventCommandPropagation(c);
    if (server.lua_multi_emitted) {
        execCommandPropagateExec(c->db->id);
        server.lua_multi_emitted = 0;
    }

    // A whole EVALSHA travels with its body unless the other side knows it.
    if (evalsha && !server.lua_replicate_commands) {
        if (!replicationScriptCacheExists((sds)c->argv[1]->ptr)) {
            robj *script = (robj *)dictFetchValue(server.lua_scripts, c->argv[1]->ptr);
            serverAssertWithInfo(c, NULL, script != NULL);
            replicationScriptCacheAdd((sds)c->argv[1]->ptr);
            if (server.dirty == initial_server_dirty) {
                rewriteClientCommandVector(c, 3, shared.script, shared.load, script);
            } else {
                rewriteClientCommandArgument(c, 0, shared.eval);
                rewriteClientCommandArgument(c, 1, script);
            }
            forceCommandPropagation(c, PROPAGATE_REPL | PROPAGATE_AOF);
        }
    }
}

// EVAL under the debugger: the session decides whether this process runs
// the script.
static void evalGenericCommandWithDebugging(client *c, int evalsha) {
    if (ldbStartSession(c)) {
        evalGenericCommand(c, evalsha);
        ldbEndSession(c);
    } else {
        ldbDisable(c);
    }
}

void evalCommand(client *c) {
    // EVAL skips MONITOR in call(): this feed comes before the commands the
    // script runs.
    replicationFeedMonitors(c, server.monitors, c->db->id, c->argv, c->argc);
    if (!(c->flags & CLIENT_SCRIPT_DEBUG))
        evalGenericCommand(c, 0);
    else
        evalGenericCommandWithDebugging(c, 0);
}

void evalShaCommand(client *c) {
    replicationFeedMonitors(c, server.monitors, c->db->id, c->argv, c->argc);
    if (sdslen((sds)c->argv[1]->ptr) != 40) {
        addReplyErrorObject(c, shared.noscripterr);
        return;
    }
    if (c->flags & CLIENT_SCRIPT_DEBUG) {
        addReplyError(c, "Please use EVAL instead of EVALSHA for debugging");
        return;
    }
    evalGenericCommand(c, 1);
}

// ---------------------------------------------------------------------------
// SCRIPT.

static const char *script_help[] = {
    "DEBUG (YES|SYNC|NO)",
    "    Set the debug mode for subsequent scripts executed.",
    "EXISTS <sha1> [<sha1> ...]",
    "    Return information about the existence of the scripts in the script cache.",
    "FLUSH [ASYNC|SYNC]",
    "    Flush the Lua scripts cache. Very dangerous on replicas.",
    "    When called without the optional mode argument, the behavior is determined by the",
    "    lazyfree-lazy-user-flush configuration directive. Valid modes are:",
    "    * ASYNC: Asynchronously flush the scripts cache.",
    "    * SYNC: Synchronously flush the scripts cache.",
    "KILL",
    "    Kill the currently executing Lua script.",
    "LOAD <script>",
    "    Load a script into the scripts cache without executing it.",
    NULL,
};

static void scriptFlush(client *c, int async) {
    scriptingReset(async);
    addReply(c, shared.ok);
    replicationScriptCacheFlush();
    server.dirty++; // propagated like a write
}

static void scriptKill(client *c) {
    if (server.lua_caller == NULL) {
        addReplyError(c, "-NOTBUSY No scripts in execution right now.");
    } else if (server.lua_caller->flags & CLIENT_MASTER) {
        addReplyError(c, "-UNKILLABLE The busy script was sent by a master instance in the context of "
                         "replication and cannot be killed.");
    } else if (server.lua_write_dirty) {
        addReplyError(c, "-UNKILLABLE Sorry the script already executed write commands against the dataset. "
                         "You can either wait the script termination or kill the server in a hard way using "
                         "the SHUTDOWN NOSAVE command.");
    } else {
        server.lua_kill = 1;
        addReply(c, shared.ok);
    }
}

static void scriptDebug(client *c, const char *mode) {
    if (clientHasPendingReplies(c)) {
        addReplyError(c, "SCRIPT DEBUG must be called outside a pipeline");
        return;
    }
    if (!strcasecmp(mode, "no")) {
        ldbDisable(c);
        addReply(c, shared.ok);
    } else if (!strcasecmp(mode, "yes")) {
        ldbEnable(c);
        addReply(c, shared.ok);
    } else if (!strcasecmp(mode, "sync")) {
        ldbEnable(c);
        addReply(c, shared.ok);
        c->flags |= CLIENT_SCRIPT_DEBUG_SYNC;
    } else {
        addReplyError(c, "Use SCRIPT DEBUG YES/SYNC/NO");
    }
}

void scriptCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, script_help);
    } else if (c->argc == 2 && !strcasecmp(sub, "flush")) {
        scriptFlush(c, server.lazyfree_lazy_user_flush);
    } else if (c->argc >= 2 && !strcasecmp(sub, "flush")) {
        const char *mode = (const char *)c->argv[2]->ptr;
        if (c->argc == 3 && !strcasecmp(mode, "sync")) {
            scriptFlush(c, 0);
        } else if (c->argc == 3 && !strcasecmp(mode, "async")) {
            scriptFlush(c, 1);
        } else {
            addReplyError(c, "SCRIPT FLUSH only support SYNC|ASYNC option");
        }
    } else if (c->argc >= 2 && !strcasecmp(sub, "exists")) {
        addReplyArrayLen(c, c->argc - 2);
        for (int j = 2; j < c->argc; j++) {
            if (dictFind(server.lua_scripts, c->argv[j]->ptr))
                addReply(c, shared.cone);
            else
                addReply(c, shared.czero);
        }
    } else if (c->argc == 3 && !strcasecmp(sub, "load")) {
        sds sha = luaCreateFunction(c, server.lua, c->argv[2]);
        if (sha == NULL) return; // the compile error was replied
        addReplyBulkCBuffer(c, sha, 40);
        forceCommandPropagation(c, PROPAGATE_REPL | PROPAGATE_AOF);
    } else if (c->argc == 2 && !strcasecmp(sub, "kill")) {
        scriptKill(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "debug")) {
        scriptDebug(c, (const char *)c->argv[2]->ptr);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
