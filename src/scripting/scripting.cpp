// The script interpreter: set-up, sandbox and the frozen environment.
//
// After scriptingInit a script can neither create a global nor modify any
// table that was reachable from the globals at that moment (the patched
// interpreter's read-only flag), reading an undefined global is an error,
// and only source text compiles.

#include "scripting/scripting.h"

#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "foundation/dict.h"
#include "foundation/rand.h"
#include "foundation/sds.h"
#include "scripting/lua.h"
#include "scripting/script_internal.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/lazyfree.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/objects/dicttypes.h"
#include "server/process/server.h"

// The registry slot that keeps the globals table of set-up (see
// luaRestoreGlobals).
static int globals_ref = LUA_NOREF;

// What a script may change inside the libraries, put back after every run
// (luaResetLibraries): cjson's settings and buffers, and the collector's
// settings, which collectgarbage marks as changed.
static void *cjson_config = NULL;
static int gc_settings_changed = 0;

// ---------------------------------------------------------------------------
// The globals allow list, consulted while libraries and the API install.

static const char *const kAllowLibraries[] = {"string", "cjson", "bit", "kpack", "math", "table", "struct"};
static const char *const kAllowApi[] = {"keldo", "__keldo__err__handler"};
static const char *const kAllowBuiltins[] = {
    "xpcall",   "tostring",       "getfenv",      "setmetatable", "next",  "assert",    "tonumber",
    "rawequal", "collectgarbage", "getmetatable", "rawset",       "pcall", "coroutine", "type",
    "_G",       "select",         "unpack",       "gcinfo",       "pairs", "rawget",    "loadstring",
    "ipairs",   "_VERSION",       "setfenv",      "load",         "error", "print",
};
static const char *const kAllowUndocumented[] = {"newproxy"};
static const char *const kAllowRemovedLater[] = {"debug"};
static const char *const kDenyList[] = {"dofile", "loadfile"};

template <size_t N> static bool inList(const char *const (&list)[N], const char *name) {
    for (const char *entry : list)
        if (strcmp(entry, name) == 0) return true;
    return false;
}

static bool luaGlobalsAllowed(const char *name) {
    return inList(kAllowLibraries, name) || inList(kAllowApi, name) || inList(kAllowBuiltins, name) ||
           inList(kAllowUndocumented, name) || inList(kAllowRemovedLater, name);
}

// __newindex of the globals during set-up: stores allowed names only.
static int luaNewIndexAllowList(lua_State *lua) {
    int argc = lua_gettop(lua);
    if (argc != 3) {
        serverLog(LL_WARNING, "malicious code trying to call luaNewIndexAllowList with wrong arguments");
        luaL_error(lua, "Wrong number of arguments to luaNewIndexAllowList");
    }
    if (!lua_istable(lua, -3)) luaL_error(lua, "first argument to luaNewIndexAllowList must be a table");
    if (!lua_isstring(lua, -2))
        luaL_error(lua, "Second argument to luaNewIndexAllowList must be a string or number");
    const char *name = lua_tostring(lua, -2);
    if (luaGlobalsAllowed(name)) {
        lua_rawset(lua, -3);
    } else if (!inList(kDenyList, name)) {
        serverLog(
            LL_WARNING,
            "A key '%s' was added to Lua globals which is not on the globals allow list nor listed on the "
            "deny list.",
            name);
    }
    return 0;
}

// __index of the globals after set-up: reading an undefined global fails.
static int luaProtectedTableError(lua_State *lua) {
    int argc = lua_gettop(lua);
    if (argc != 2) {
        serverLog(LL_WARNING, "malicious code trying to call luaProtectedTableError with wrong arguments");
        luaL_error(lua, "Wrong number of arguments to luaProtectedTableError");
    }
    if (!lua_isstring(lua, -1) && !lua_isnumber(lua, -1))
        luaL_error(lua, "Second argument to luaProtectedTableError must be a string or number");
    const char *name = lua_tostring(lua, -1);
    luaL_error(lua, "Script attempted to access nonexistent global variable '%s'", name);
    return 0;
}

void luaSetTableProtectionRecursively(lua_State *lua) {
    // Already read-only: a cycle or a table shared by two parents.
    if (lua_getreadonlyflag(lua, -1)) return;
    lua_setreadonlyflag(lua, -1, 1);
    lua_checkstack(lua, 2);
    lua_pushnil(lua);
    while (lua_next(lua, -2)) {
        if (lua_istable(lua, -1)) luaSetTableProtectionRecursively(lua);
        lua_pop(lua, 1); // the value; the key stays for lua_next
    }
    if (lua_getmetatable(lua, -1)) {
        luaSetTableProtectionRecursively(lua);
        lua_pop(lua, 1);
    }
}

void luaRestoreGlobals(lua_State *lua) {
    lua_rawgeti(lua, LUA_REGISTRYINDEX, globals_ref);
    lua_replace(lua, LUA_GLOBALSINDEX);
}

void luaPushSetupGlobals(lua_State *lua) { lua_rawgeti(lua, LUA_REGISTRYINDEX, globals_ref); }

void luaResetLibraries(lua_State *lua, int out_of_memory) {
    lua_cjson_reset(cjson_config, out_of_memory);
    if (gc_settings_changed) {
        lua_gc(lua, LUA_GCRESTART, 0);
        lua_gc(lua, LUA_GCSETPAUSE, LUAI_GCPAUSE);
        lua_gc(lua, LUA_GCSETSTEPMUL, LUAI_GCMUL);
        gc_settings_changed = 0;
    }
    if (out_of_memory) {
        lua_freebuffer(lua);
        lua_gc(lua, LUA_GCCOLLECT, 0);
    }
}

// ---------------------------------------------------------------------------
// Libraries.

static void luaLoadLib(lua_State *lua, const char *name, lua_CFunction opener, int keep_result = 0) {
    lua_pushcfunction(lua, opener);
    lua_pushstring(lua, name);
    lua_call(lua, 1, keep_result);
}

// The bit library reads the digit count n of bit.tohex(x, n) as a 32-bit
// integer (the low 32 bits of n + 2^52 + 2^51, n rounded and wrapped) and
// takes its absolute value by negation, which leaves -2^31 negative: the
// result length then overflows and the server crashes. A count whose image
// is -2^31 goes on as -8 (upper case, eight digits), what every other count
// below -8 already gives; other calls reach the library unchanged. The
// argument types are checked here, so that an error names bit.tohex.
static int keldo_bit_tohex(lua_State *L) {
    if (!lua_isnumber(L, 1)) luaL_typerror(L, 1, "number");
    if (!lua_isnone(L, 2) && !lua_isnumber(L, 2)) luaL_typerror(L, 2, "number");
    if (!lua_isnone(L, 2)) {
        union {
            lua_Number n;
            uint64_t bits;
        } image;
        image.n = lua_tonumber(L, 2) + 6755399441055744.0;
        if ((uint32_t)image.bits == UINT32_C(0x80000000)) {
            lua_pushnumber(L, -8);
            lua_replace(L, 2);
        }
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

static void luaGuardBitTohex(lua_State *lua) {
    lua_getglobal(lua, "bit");
    lua_getfield(lua, -1, "tohex");
    lua_pushcclosure(lua, keldo_bit_tohex, 1);
    lua_setfield(lua, -2, "tohex");
    lua_pop(lua, 1);
}

// newproxy(true) gives a userdata with a fresh metatable, the one way for a
// script to reach a finalizer (__gc): code the collector would run between
// scripts, outside any protected call and with no caller, where an error
// ends the process. The metatables newproxy hands out are read-only.
static int keldo_newproxy(lua_State *L) {
    // Checked here too, so that the error names newproxy.
    if (!lua_isnoneornil(L, 1) && !lua_isboolean(L, 1) && !lua_isuserdata(L, 1))
        luaL_argerror(L, 1, "boolean or proxy expected");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    if (lua_getmetatable(L, -1)) {
        lua_setreadonlyflag(L, -1, 1);
        lua_pop(L, 1);
    }
    return 1;
}

// Replaces the global function name by wrapper, a closure over the
// original as its one upvalue.
static void luaWrapGlobal(lua_State *lua, const char *name, lua_CFunction wrapper) {
    lua_getglobal(lua, name);
    lua_pushcclosure(lua, wrapper, 1);
    lua_setglobal(lua, name);
}

// collectgarbage as the base library has it, noting the options that change
// the collector's settings ("stop", "setpause", "setstepmul"): the next
// script starts with a running collector and the default settings again.
static int keldo_collectgarbage(lua_State *L) {
    static const char *const options[] = {"stop",  "restart",  "collect",    "count",
                                          "step",  "setpause", "setstepmul", NULL};
    enum { kStop = 0, kSetPause = 5, kSetStepMul = 6 };
    // Checked here too, so that an error names collectgarbage.
    int option = luaL_checkoption(L, 1, "collect", options);
    (void)luaL_optint(L, 2, 0);
    if (option == kStop || option == kSetPause || option == kSetStepMul) gc_settings_changed = 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

static void luaLoadLibraries(lua_State *lua) {
    luaLoadLib(lua, "", luaopen_base);
    luaWrapGlobal(lua, "newproxy", keldo_newproxy);
    luaWrapGlobal(lua, "collectgarbage", keldo_collectgarbage);
    luaLoadLib(lua, LUA_TABLIBNAME, luaopen_table);
    luaLoadLib(lua, LUA_STRLIBNAME, luaopen_string);
    luaLoadLib(lua, LUA_MATHLIBNAME, luaopen_math);
    luaLoadLib(lua, LUA_DBLIBNAME, luaopen_debug);
    // The cjson opener returns its table without setting the global.
    luaLoadLib(lua, "cjson", luaopen_cjson, 1);
    cjson_config = lua_cjson_config(lua, -1);
    lua_setglobal(lua, "cjson");
    luaLoadLib(lua, "struct", luaopen_struct);
    luaLoadLib(lua, "kpack", luaopen_kpack);
    luaLoadLib(lua, "bit", luaopen_bit);
    luaGuardBitTohex(lua);
}

// ---------------------------------------------------------------------------
// Deterministic random numbers: every run seeds the generator with 0, so a
// script sees the same sequence on every run and on every replica.

static int keldo_math_random(lua_State *L) {
    double r = (double)(keldoLrand48() % 2147483647) / 2147483647.0;
    switch (lua_gettop(L)) {
        case 0: lua_pushnumber(L, r); break;
        case 1: {
            int u = luaL_checkint(L, 1);
            luaL_argcheck(L, 1 <= u, 1, "interval is empty");
            lua_pushnumber(L, floor(r * u) + 1);
            break;
        }
        case 2: {
            int l = luaL_checkint(L, 1);
            int u = luaL_checkint(L, 2);
            luaL_argcheck(L, l <= u, 2, "interval is empty");
            lua_pushnumber(L, floor(r * ((double)u - l + 1)) + l);
            break;
        }
        default: return luaL_error(L, "wrong number of arguments");
    }
    return 1;
}

static int keldo_math_randomseed(lua_State *L) {
    keldoSrand48(luaL_checkint(L, 1));
    return 0;
}

// ---------------------------------------------------------------------------
// The keldo table: its functions (script_call.cpp, debugger.cpp) and
// constants, in this order.

static void luaRegisterKeldoApi(lua_State *lua) {
    static const struct {
        const char *name;
        lua_CFunction function; // NULL: a constant
        int value;
    } fields[] = {
        {"call", luaKeldoCallCommand, 0},
        {"pcall", luaKeldoPCallCommand, 0},
        {"log", luaLogCommand, 0},
        {"setkwp", luaSetKwpCommand, 0},
        {"LOG_DEBUG", NULL, LL_DEBUG},
        {"LOG_VERBOSE", NULL, LL_VERBOSE},
        {"LOG_NOTICE", NULL, LL_NOTICE},
        {"LOG_WARNING", NULL, LL_WARNING},
        {"sha1hex", luaKeldoSha1hexCommand, 0},
        {"error_reply", luaKeldoErrorReplyCommand, 0},
        {"status_reply", luaKeldoStatusReplyCommand, 0},
        {"replicate_commands", luaKeldoReplicateCommandsCommand, 0},
        {"set_repl", luaKeldoSetReplCommand, 0},
        {"REPL_NONE", NULL, PROPAGATE_NONE},
        {"REPL_AOF", NULL, PROPAGATE_AOF},
        {"REPL_SLAVE", NULL, PROPAGATE_REPL},
        {"REPL_REPLICA", NULL, PROPAGATE_REPL},
        {"REPL_ALL", NULL, PROPAGATE_AOF | PROPAGATE_REPL},
        {"breakpoint", luaKeldoBreakpointCommand, 0},
        {"debug", luaKeldoDebugCommand, 0},
    };

    lua_newtable(lua);
    for (auto &field : fields) {
        if (field.function)
            lua_pushcfunction(lua, field.function);
        else
            lua_pushnumber(lua, field.value);
        lua_setfield(lua, -2, field.name);
    }
    lua_setglobal(lua, "keldo");
}

// The error handler of every run: prefixes the error with the source and
// line of the script function that raised it (level 2, or 3 when level 2 is
// a C function). It keeps a private reference to the debug library, which
// scripts never see.
static const char kErrorHandler[] = "local dbg = debug\n"
                                    "debug = nil\n"
                                    "function __keldo__err__handler(err)\n"
                                    "  local i = dbg.getinfo(2,'nSl')\n"
                                    "  if i and i.what == 'C' then\n"
                                    "    i = dbg.getinfo(3,'nSl')\n"
                                    "  end\n"
                                    "  if i then\n"
                                    "    return i.source .. ':' .. i.currentline .. ': ' .. err\n"
                                    "  else\n"
                                    "    return err\n"
                                    "  end\n"
                                    "end\n";

void scriptingInit(int setup) {
    lua_State *lua = lua_open();

    if (setup) {
        server.lua_client = NULL;
        server.lua_caller = NULL;
        server.lua_cur_script = NULL;
        server.lua_timedout = 0;
        ldbInit();
    }

    // While the libraries install, the globals accept allowed names only.
    lua_pushvalue(lua, LUA_GLOBALSINDEX);
    lua_newtable(lua);
    lua_pushcfunction(lua, luaNewIndexAllowList);
    lua_setfield(lua, -2, "__newindex");
    lua_setmetatable(lua, -2);
    lua_pop(lua, 1);

    luaLoadLibraries(lua);

    server.lua_scripts = dictCreate(&scriptBodyDictType, NULL);
    server.lua_scripts_mem = 0;

    luaRegisterKeldoApi(lua);

    lua_getglobal(lua, "math");
    lua_pushcfunction(lua, keldo_math_random);
    lua_setfield(lua, -2, "random");
    lua_pushcfunction(lua, keldo_math_randomseed);
    lua_setfield(lua, -2, "randomseed");
    lua_setglobal(lua, "math");

    if (luaL_loadbuffer(lua, kErrorHandler, sizeof(kErrorHandler) - 1, "@err_handler_def") != 0 ||
        lua_pcall(lua, 0, 0, 0) != 0) {
        serverPanic("the script error handler does not load: %s", lua_tostring(lua, -1));
    }

    // One script client per process: it survives SCRIPT FLUSH.
    if (server.lua_client == NULL) {
        server.lua_client = createClient(NULL);
        server.lua_client->flags |= CLIENT_SCRIPT | CLIENT_DENY_BLOCKING;
    }

    // Freeze: undefined globals now raise, and every table reachable from
    // the globals (the globals' new metatable included) is read-only. The
    // string metatable is reachable from every string, not from the
    // globals: freeze it as well.
    lua_pushvalue(lua, LUA_GLOBALSINDEX);
    lua_newtable(lua);
    lua_pushcfunction(lua, luaProtectedTableError);
    lua_setfield(lua, -2, "__index");
    lua_setmetatable(lua, -2);
    luaSetTableProtectionRecursively(lua);
    globals_ref = luaL_ref(lua, LUA_REGISTRYINDEX);
    lua_pushliteral(lua, "");
    if (lua_getmetatable(lua, -1)) {
        luaSetTableProtectionRecursively(lua);
        lua_pop(lua, 1);
    }
    lua_pop(lua, 1);

    server.lua = lua;
}

void scriptingRelease(int async) {
    if (async)
        freeLuaScriptsAsync(server.lua_scripts);
    else
        dictRelease(server.lua_scripts);
    server.lua_scripts = NULL;
    server.lua_scripts_mem = 0;
    lua_close(server.lua);
    server.lua = NULL;
    globals_ref = LUA_NOREF;
    cjson_config = NULL;
    gc_settings_changed = 0;
}

void scriptingReset(int async) {
    scriptingRelease(async);
    scriptingInit(0);
}

size_t scriptingMemoryUsage(void) {
    if (server.lua == NULL) return 0;
    return (size_t)lua_gc(server.lua, LUA_GCCOUNT, 0) * 1024;
}
