// The functions of the keldo table: keldo.call and keldo.pcall, which run a
// command through the script client after the checks a script's command
// must pass, and the smaller helpers (log, setkwp, sha1hex, error_reply,
// status_reply, replicate_commands, set_repl).
//
// Every function here is called by the interpreter and may raise: no C++
// object with a destructor lives in these frames.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cluster/cluster.h"
#include "foundation/rand.h"
#include "foundation/hashing/sha1.h"
#include "modules/module.h"
#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/acl/acl.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/commands/multi.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

// Argument objects of the first positions are kept between calls and
// reused when their text has room, so a loop of short commands allocates
// almost nothing.
#define LUA_CMD_OBJCACHE_SIZE 32
#define LUA_CMD_OBJCACHE_MAX_LEN 64

// Invariants:
//  1. `objects[j]` is NULL or a string object with reference count 1 whose
//     text has `objects_alloc[j]` bytes of room.
//  2. `inuse` is 1 exactly while luaKeldoGenericCommand runs.
static struct {
    robj **argv; // the argument array handed to the script client
    int argv_size;
    robj *objects[LUA_CMD_OBJCACHE_SIZE];
    size_t objects_alloc[LUA_CMD_OBJCACHE_SIZE];
    int inuse;
} argv_cache;

// ---------------------------------------------------------------------------
// keldo.call and keldo.pcall.

// The argument at the stack index as a string object for the command, or
// NULL when it is neither a string nor a number. position selects the
// cached object to reuse.
static robj *luaArgToObject(lua_State *lua, int idx, int position) {
    char dbuf[64];
    const char *s;
    size_t len;
    if (lua_type(lua, idx) == LUA_TNUMBER) {
        // 17 significant digits: whole numbers below 10^17 print without
        // fraction or exponent, and no precision is lost.
        len = (size_t)snprintf(dbuf, sizeof(dbuf), "%.17g", (double)lua_tonumber(lua, idx));
        s = dbuf;
    } else if (lua_type(lua, idx) == LUA_TSTRING) {
        s = lua_tolstring(lua, idx, &len);
    } else {
        return NULL;
    }
    if (position < LUA_CMD_OBJCACHE_SIZE && argv_cache.objects[position] &&
        argv_cache.objects_alloc[position] >= len) {
        robj *o = argv_cache.objects[position];
        argv_cache.objects[position] = NULL;
        sds text = (sds)o->ptr;
        memcpy(text, s, len);
        text[len] = '\0';
        sdssetlen(text, len);
        return o;
    }
    return createStringObject(s, len);
}

// Keeps the small unshared argument objects for the next call and releases
// the others; forgets the argument array when a command replaced it.
static void luaReleaseArguments(client *c) {
    for (int j = 0; j < c->argc; j++) {
        robj *o = c->argv[j];
        if (o == NULL) continue;
        if (j < LUA_CMD_OBJCACHE_SIZE && o->refcount == 1 && o->type == OBJ_STRING &&
            (o->encoding == OBJ_ENCODING_RAW || o->encoding == OBJ_ENCODING_EMBSTR) &&
            sdslen((sds)o->ptr) <= LUA_CMD_OBJCACHE_MAX_LEN) {
            if (argv_cache.objects[j]) decrRefCount(argv_cache.objects[j]);
            argv_cache.objects[j] = o;
            argv_cache.objects_alloc[j] = sdsalloc((sds)o->ptr);
        } else {
            decrRefCount(o);
        }
    }
    if (c->argv != argv_cache.argv) {
        // A rewrite gave the client a new array (and freed ours).
        zfree(c->argv);
        argv_cache.argv = NULL;
        argv_cache.argv_size = 0;
    } else {
        // Ours, possibly reallocated in place to another size (a rewrite
        // past the last argument): its room is what the client knows.
        argv_cache.argv_size = c->argv_cap;
    }
    c->argv = NULL;
    c->argv_cap = 0;
    c->argc = 0;
    c->user = NULL;
}

// Sorts the array table on top of the stack with table.sort; 0, or -1 with
// the error message pushed above the table.
static int luaSortArray(lua_State *lua) {
    luaPushSetupGlobals(lua);
    lua_getfield(lua, -1, "table");
    lua_getfield(lua, -1, "sort");
    lua_pushvalue(lua, -4);
    int err = lua_pcall(lua, 1, 0, 0);
    if (err) {
        lua_replace(lua, -3); // the message over the globals table
        lua_pop(lua, 1);
        return -1;
    }
    lua_pop(lua, 2);
    return 0;
}

// The reply text of the script client's last command: in place in the
// static buffer when it fits there, else a new sds (*owned) gathering the
// buffer and the reply blocks. The client's output is empty afterwards.
static char *takeReplyText(client *c, sds *owned) {
    char *reply;
    if (listLength(c->reply) == 0 && (size_t)c->bufpos < sizeof(c->buf)) {
        c->buf[c->bufpos] = '\0';
        reply = c->buf;
        *owned = NULL;
    } else {
        sds s = sdsnewlen(c->buf, (size_t)c->bufpos);
        while (listLength(c->reply)) {
            clientReplyBlock *b = (clientReplyBlock *)listNodeValue(listFirst(c->reply));
            if (b) s = sdscatlen(s, b->buf, b->used);
            listDelNode(c->reply, listFirst(c->reply));
        }
        reply = s;
        *owned = s;
    }
    c->bufpos = 0;
    c->reply_bytes = 0;
    return reply;
}

// The checks every write command of a script passes; the error text or
// NULL. *to_free gets an sds the caller frees after using the text.
static const char *luaWriteDenied(sds *to_free) {
    int deny_write_type = writeCommandsDeniedByDiskError();
    *to_free = NULL;
    if (server.lua_random_dirty && !server.lua_replicate_commands) {
        return "Write commands not allowed after non deterministic commands. Call "
               "keldo.replicate_commands() at the start of your script in order to switch to single "
               "commands replication mode.";
    }
    if (server.masterhost && server.repl_slave_ro && !server.loading &&
        !(server.lua_caller->flags & CLIENT_MASTER)) {
        return (const char *)shared.roslaveerr->ptr;
    }
    if (deny_write_type == DISK_ERROR_TYPE_KSF) return (const char *)shared.bgsaveerr->ptr;
    if (deny_write_type == DISK_ERROR_TYPE_AOF) {
        *to_free = sdscatprintf(sdsempty(), "-MISCONF Errors writing to the AOF file: %s\r\n",
                                strerror(server.aof_last_write_errno));
        return *to_free;
    }
    if (server.masterhost == NULL && server.repl_min_slaves_max_lag && server.repl_min_slaves_to_write &&
        server.repl_good_slaves_count < server.repl_min_slaves_to_write) {
        return (const char *)shared.noreplicaserr->ptr;
    }
    return NULL;
}

static const char *aclDeniedText(int code) {
    switch (code) {
        case ACL_DENIED_CHANNEL:
            return "The user executing the script can't publish to the channel mentioned in the command";
        case ACL_DENIED_KEY:
            return "The user executing the script can't access at least one of the keys mentioned in the "
                   "command arguments";
        case ACL_DENIED_CMD: return "The user executing the script can't run this command or subcommand";
        default: return "The user executing the script is lacking the permissions for the command";
    }
}

// The refusal of a command by the cluster routing, or NULL when this node
// serves it.
static const char *luaClusterDenied(client *c) {
    if (!server.cluster_enabled || server.loading || (server.lua_caller->flags & CLIENT_MASTER)) return NULL;
    c->flags &= ~(CLIENT_READONLY | CLIENT_ASKING);
    c->flags |= server.lua_caller->flags & (CLIENT_READONLY | CLIENT_ASKING);
    int hashslot = 0, error_code = CLUSTER_REDIR_NONE;
    struct clusterNode *n = getNodeByQuery(c, c->cmd, c->argv, c->argc, &hashslot, &error_code);
    struct clusterNode *myself = server.cluster ? *(struct clusterNode **)server.cluster : NULL;
    if (n != NULL && n == myself) return NULL;
    if (error_code == CLUSTER_REDIR_DOWN_RO_STATE)
        return "Lua script attempted to execute a write command while the cluster is down and readonly";
    if (error_code == CLUSTER_REDIR_DOWN_STATE)
        return "Lua script attempted to execute a command while the cluster is down";
    return "Lua script attempted to access a non local key in a cluster node";
}

// Everything of a command call up to running it: the error text of the
// first check that fails, or NULL when the command may run.
static const char *luaCheckCommand(client *c, struct keldoCommand **cmdp, sds *to_free) {
    *to_free = NULL;
    *cmdp = NULL;
    // A command filter may have removed every argument.
    if (c->argc == 0) return "Unknown Keldo command called from Lua script";
    struct keldoCommand *cmd = sdsEncodedObject(c->argv[0]) ? lookupCommand((sds)c->argv[0]->ptr) : NULL;
    *cmdp = cmd;
    if (cmd == NULL) return "Unknown Keldo command called from Lua script";
    if (!commandArityAccepts(cmd, c->argc))
        return "Wrong number of args calling Keldo command From Lua script";
    c->cmd = c->lastcmd = cmd;
    if (cmd->flags & CMD_NOSCRIPT) return "This Keldo command is not allowed from scripts";

    int acl_errpos = 0;
    int acl_retval = ACLCheckAllPerm(c, &acl_errpos);
    if (acl_retval != ACL_OK) {
        addACLLogEntry(c, acl_retval, acl_errpos, NULL);
        return aclDeniedText(acl_retval);
    }

    if (cmd->flags & CMD_WRITE) {
        const char *denied = luaWriteDenied(to_free);
        if (denied) return denied;
    }

    // Once the script wrote, the memory limit no longer stops it: a script
    // must not be left half applied.
    if (server.maxmemory && !server.loading && !server.masterhost && !server.lua_write_dirty &&
        server.lua_oom && (cmd->flags & CMD_DENYOOM)) {
        return (const char *)shared.oomerr->ptr;
    }

    if (cmd->flags & CMD_RANDOM) server.lua_random_dirty = 1;
    if (cmd->flags & CMD_WRITE) server.lua_write_dirty = 1;

    return luaClusterDenied(c);
}

static int luaKeldoGenericCommand(lua_State *lua, int raise_error) {
    int argc = lua_gettop(lua);
    client *c = server.lua_client;

    // Only a running script has a caller to act for.
    if (server.lua_caller == NULL) {
        luaPushError(lua, "keldo.call() and keldo.pcall() can only be used by a running script");
        return raise_error ? luaRaiseError(lua) : 1;
    }

    if (argv_cache.inuse) {
        const char *recursion = "luaKeldoGenericCommand() recursive call detected. Are you doing funny stuff "
                                "with Lua debug hooks?";
        serverLog(LL_WARNING, "%s", recursion);
        luaPushError(lua, recursion);
        return 1;
    }
    argv_cache.inuse = 1;

    if (argc == 0) {
        luaPushError(lua, "Please specify at least one argument for keldo.call()");
        argv_cache.inuse = 0;
        return raise_error ? luaRaiseError(lua) : 1;
    }

    if (argv_cache.argv_size < argc) {
        argv_cache.argv = (robj **)zrealloc(argv_cache.argv, sizeof(robj *) * (size_t)argc);
        argv_cache.argv_size = argc;
    }
    for (int j = 0; j < argc; j++) {
        robj *o = luaArgToObject(lua, j + 1, j);
        if (o == NULL) {
            while (j--) decrRefCount(argv_cache.argv[j]);
            luaPushError(lua, "Lua keldo() command arguments must be strings or integers");
            argv_cache.inuse = 0;
            return raise_error ? luaRaiseError(lua) : 1;
        }
        argv_cache.argv[j] = o;
    }
    lua_pop(lua, argc);

    c->argv = argv_cache.argv;
    c->argv_cap = argv_cache.argv_size;
    c->argc = argc;
    c->user = server.lua_caller->user;

    // A filter may replace the argument vector.
    moduleCallCommandFilters(c);

    if (ldb.active && ldb.step) ldbLogCommand(c->argv, c->argc);

    struct keldoCommand *cmd = NULL;
    sds error_text = NULL;
    sds reply_owned = NULL;
    int sort_failed = 0;
    const char *denied = luaCheckCommand(c, &cmd, &error_text);
    if (denied) {
        luaPushError(lua, denied);
    } else {
        // Effects replication wraps the script's writes in MULTI ... EXEC.
        if (server.lua_replicate_commands && !server.lua_multi_emitted &&
            !(server.lua_caller->flags & CLIENT_MULTI) && server.lua_write_dirty &&
            server.lua_repl != PROPAGATE_NONE) {
            execCommandPropagateMulti(server.lua_caller->db->id);
            server.lua_multi_emitted = 1;
            c->flags |= CLIENT_MULTI;
        }

        int call_flags = CMD_CALL_SLOWLOG | CMD_CALL_STATS;
        if (server.lua_replicate_commands) {
            if (server.lua_repl & PROPAGATE_AOF) call_flags |= CMD_CALL_PROPAGATE_AOF;
            if (server.lua_repl & PROPAGATE_REPL) call_flags |= CMD_CALL_PROPAGATE_REPL;
        }
        call(c, call_flags);
        serverAssert((c->flags & CLIENT_BLOCKED) == 0);

        char *reply = takeReplyText(c, &reply_owned);
        if (raise_error && reply[0] != '-') raise_error = 0;
        kwpToLuaType(lua, reply);
        if (ldb.active && ldb.step) ldbLogKeldoReply(reply);

        if ((cmd->flags & CMD_SORT_FOR_SCRIPT) && !server.lua_replicate_commands && reply[0] == '*' &&
            reply[1] != '-') {
            sort_failed = luaSortArray(lua) != 0;
        }
    }

    sdsfree(error_text);
    sdsfree(reply_owned);
    luaReleaseArguments(c);
    argv_cache.inuse = 0;

    if (sort_failed) return lua_error(lua);
    if (raise_error) return luaRaiseError(lua);
    return 1;
}

int luaKeldoCallCommand(lua_State *lua) { return luaKeldoGenericCommand(lua, 1); }
int luaKeldoPCallCommand(lua_State *lua) { return luaKeldoGenericCommand(lua, 0); }

// ---------------------------------------------------------------------------
// The helpers.

int luaLogCommand(lua_State *lua) {
    int argc = lua_gettop(lua);
    if (argc < 2) {
        luaPushError(lua, "keldo.log() requires two arguments or more.");
        return luaRaiseError(lua);
    }
    if (!lua_isnumber(lua, 1)) {
        luaPushError(lua, "First argument must be a number (log level).");
        return luaRaiseError(lua);
    }
    lua_Number level_number = lua_tonumber(lua, 1);
    if (!(level_number > -1 && level_number < LL_WARNING + 1)) {
        luaPushError(lua, "Invalid debug level.");
        return luaRaiseError(lua);
    }
    int level = (int)level_number;
    if (level < server.verbosity) return 0;

    sds log = sdsempty();
    for (int j = 1; j < argc; j++) {
        size_t len;
        const char *s = lua_tolstring(lua, j + 1, &len);
        if (s == NULL) continue;
        if (j != 1) log = sdscatlen(log, " ", 1);
        log = sdscatlen(log, s, len);
    }
    // One script call, one log line: no forged lines.
    sdsmapchars(log, "\r\n", "  ", 2);
    serverLogRaw(level, log);
    sdsfree(log);
    return 0;
}

int luaSetKwpCommand(lua_State *lua) {
    if (lua_gettop(lua) != 1) {
        luaPushError(lua, "keldo.setkwp() requires one argument.");
        return luaRaiseError(lua);
    }
    // Truncated toward zero: 2 or 3.
    lua_Number version = lua_tonumber(lua, -1);
    if (!(version >= 2 && version < 4)) {
        luaPushError(lua, "KWP version must be 2 or 3.");
        return luaRaiseError(lua);
    }
    server.lua_client->kwp = (int)version;
    return 0;
}

int luaKeldoSha1hexCommand(lua_State *lua) {
    if (lua_gettop(lua) != 1) return luaL_error(lua, "wrong number of arguments");
    char digest[41];
    size_t len = 0;
    const char *s = lua_tolstring(lua, 1, &len);
    if (s == NULL) {
        s = "";
        len = 0;
    }
    luaSha1hex(lua, digest, s, len);
    lua_pushstring(lua, digest);
    return 1;
}

// {field = the single string argument}, or the error table.
static int luaKeldoReturnSingleFieldTable(lua_State *lua, const char *field) {
    if (lua_gettop(lua) != 1 || lua_type(lua, -1) != LUA_TSTRING) {
        luaPushError(lua, "wrong number or type of arguments");
        return 1;
    }
    lua_newtable(lua);
    lua_pushstring(lua, field);
    lua_pushvalue(lua, -3);
    lua_settable(lua, -3);
    return 1;
}

int luaKeldoErrorReplyCommand(lua_State *lua) { return luaKeldoReturnSingleFieldTable(lua, "err"); }
int luaKeldoStatusReplyCommand(lua_State *lua) { return luaKeldoReturnSingleFieldTable(lua, "ok"); }

int luaKeldoReplicateCommandsCommand(lua_State *lua) {
    if (server.lua_write_dirty) {
        lua_pushboolean(lua, 0);
    } else {
        server.lua_replicate_commands = 1;
        // The script now replicates its effects, so it may be random.
        keldoSrand48(rand());
        lua_pushboolean(lua, 1);
    }
    return 1;
}

int luaKeldoSetReplCommand(lua_State *lua) {
    if (!server.lua_replicate_commands) {
        luaPushError(lua, "You can set the replication behavior only after turning on single commands "
                          "replication with keldo.replicate_commands().");
        return luaRaiseError(lua);
    }
    if (lua_gettop(lua) != 1) {
        luaPushError(lua, "keldo.set_repl() requires one argument.");
        return luaRaiseError(lua);
    }
    lua_Number flags = lua_tonumber(lua, -1);
    // Truncated toward zero: REPL_NONE to REPL_ALL.
    if (!(flags > PROPAGATE_NONE - 1 && flags < (PROPAGATE_AOF | PROPAGATE_REPL) + 1)) {
        luaPushError(lua, "Invalid replication flags. Use REPL_AOF, REPL_REPLICA, REPL_ALL or REPL_NONE.");
        return luaRaiseError(lua);
    }
    server.lua_repl = (int)flags;
    return 0;
}
