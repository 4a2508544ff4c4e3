// The script debugger is not built yet: SCRIPT DEBUG arms a client, and its
// next EVAL answers that the debugger is not available; keldo.breakpoint()
// returns false and keldo.debug() does nothing. The debugger replaces this
// file.

#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/net/reply.h"

ldbState ldb;

void ldbInit(void) {
    ldb.logs = listCreate();
    ldb.children = listCreate();
    ldb.input_buffer = sdsempty();
    ldb.maxlen = LDB_MAX_LEN_DEFAULT;
}

void ldbEnable(client *c) { c->flags |= CLIENT_SCRIPT_DEBUG; }

void ldbDisable(client *c) { c->flags &= ~(CLIENT_SCRIPT_DEBUG | CLIENT_SCRIPT_DEBUG_SYNC); }

void ldbLog(sds entry) { sdsfree(entry); }

void ldbLogCommand(robj **argv, int argc) {
    (void)argv;
    (void)argc;
}

void ldbLogKeldoReply(char *reply) { (void)reply; }

int ldbStartSession(client *c) {
    addReplyError(c, "the script debugger is not available yet");
    return 0;
}

void ldbEndSession(client *c) { (void)c; }

void luaLdbLineHook(lua_State *lua, lua_Debug *ar) {
    (void)lua;
    (void)ar;
}

int ldbRemoveChild(pid_t pid) {
    (void)pid;
    return 0;
}

int ldbPendingChildren(void) { return 0; }

void ldbKillForkedSessions(void) {}

int luaKeldoBreakpointCommand(lua_State *lua) {
    lua_pushboolean(lua, 0);
    return 1;
}

int luaKeldoDebugCommand(lua_State *lua) {
    (void)lua;
    return 0;
}
