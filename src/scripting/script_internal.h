#pragma once
// What the scripting files share among themselves: the conversions between
// replies and interpreter values, the functions of the keldo table, the run
// of one script, and the debugger's state and logging.
//
// Lua raises errors with longjmp: every function here that calls into the
// interpreter is C-style code with no C++ object alive across such a call.
//
// Main thread only (a forked debugging child runs the same code in its own
// process).

#include <cstddef>

#include "foundation/adlist.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/sds.h"
#include "scripting/lua.h"
#include "server/net/client.h"
#include "server/objects/object.h"

// ---------------------------------------------------------------------------
// Conversions (script_convert.cpp).

// Pushes the value of one complete reply in the KWP wire text (as the server
// produced it, NUL-terminated) and returns the position just after it.
// Panics when the interpreter stack cannot grow.
char *kwpToLuaType(lua_State *lua, char *reply);
// Appends the reply for the value on top of the stack to c's output, in c's
// protocol, and pops the value.
void luaReplyToKeldoReply(client *c, lua_State *lua);
// The same under a time limit: the work is counted (one unit per value and
// per 64 bytes of a string, an error or a status text) and check runs every
// period units; when it returns nonzero the conversion stops, whatever it
// added to c's output is taken back (the error replies' counts included),
// and 0 is returned. The value is popped either way; 1 when the
// whole reply was added.
int luaReplyToKeldoReplyInTime(client *c, lua_State *lua, int (*check)(void), long period);
// Pushes a new error table {err = "<source>: <line>: <msg>"} (the position
// of the script code that called into the API, when known).
void luaPushError(lua_State *lua, const char *msg);
// Raises the err field of the error table on top of the stack. Never
// returns.
int luaRaiseError(lua_State *lua);

// ---------------------------------------------------------------------------
// The keldo table (script_call.cpp, and the debugger's two functions).

int luaKeldoCallCommand(lua_State *lua);
int luaKeldoPCallCommand(lua_State *lua);
int luaLogCommand(lua_State *lua);
int luaSetKwpCommand(lua_State *lua);
int luaKeldoSha1hexCommand(lua_State *lua);
// sha1hex for a script: the hashing counts against lua's count hook (one
// unit per 64 bytes), whose hook may raise from here.
void luaSha1hex(lua_State *lua, char *digest, const char *data, size_t len);
int luaKeldoErrorReplyCommand(lua_State *lua);
int luaKeldoStatusReplyCommand(lua_State *lua);
int luaKeldoReplicateCommandsCommand(lua_State *lua);
int luaKeldoSetReplCommand(lua_State *lua);
int luaKeldoBreakpointCommand(lua_State *lua);
int luaKeldoDebugCommand(lua_State *lua);

// ---------------------------------------------------------------------------
// Set-up (scripting.cpp).

// Pushes the globals table of set-up (where KEYS and ARGV live), whatever
// environment the running script gave its thread.
void luaPushSetupGlobals(lua_State *lua);
// After a run: puts back what a script may change inside the libraries
// (cjson's settings, the collector stopped or retuned), so that every script
// starts with the defaults. After a run that met a memory error
// (out_of_memory), whichever library raised it, its garbage (kpack's buffer
// included), the interpreter's string-building buffer and cjson's kept
// buffer go at once. Costs a few loads when the script changed nothing.
void luaResetLibraries(lua_State *lua, int out_of_memory);

// ---------------------------------------------------------------------------
// Script runs (eval.cpp).

// Runs EVAL (evalsha 0) or EVALSHA (1) for c, whose argument vector is the
// command.
void evalGenericCommand(client *c, int evalsha);
// Ends the running script from a hook: raises msg (with the script's
// position) now, and again at every later instruction of every thread of
// the script until the run returns; meanwhile the script's error handlers
// do not run. msg must live until the run returns. Never returns.
int luaEndRunningScript(lua_State *lua, const char *msg);
// The message of the run being ended (luaEndRunningScript), NULL while the
// run goes on.
const char *luaRunEndMessage(void);

// Instructions between two calls of the time-limit hook (the hook of
// debugging runs too).
#define LUA_HOOK_INSTRUCTIONS 100000

// The time limit's watcher (script_watcher.cpp). From luaWatchRun until
// luaUnwatchRun, once the run started at `start` is limit_ms past it and
// then periodically, the thread of lua that runs at that moment gets hook
// as a count hook of count 1: the hook runs at its next instruction (or
// charge), and should put the usual count back. Both are cheap stores; call
// luaWatchRun after installing the run's hook and luaUnwatchRun before
// removing it.
void luaWatchRun(lua_State *lua, lua_Hook hook, monotime start, long long limit_ms);
void luaUnwatchRun(void);

// ---------------------------------------------------------------------------
// The debugger (debugger.cpp, debugger_commands.cpp).

#define LDB_BREAKPOINTS_MAX 64
#define LDB_MAX_LEN_DEFAULT 256

// One per process.
//
// Invariants:
//  1. `active` is set exactly between ldbStartSession returning 1 and
//     ldbEndSession; `source_lines` is non-NULL exactly then.
//  2. `breakpoints[0..breakpoint_count)` are distinct lines of the script,
//     in the order they were added.
typedef struct ldbState {
    struct connection *conn; // the debugging client's connection
    int active;              // a debugging run is in progress
    int forked;              // ... in a forked child
    list *logs;              // sds lines waiting to be sent
    list *children;          // pids of forked debugging children
    int breakpoints[LDB_BREAKPOINTS_MAX];
    int breakpoint_count;
    int step;         // stop before the next line
    int script_break; // keldo.breakpoint() asked for a stop
    sds *source_lines;
    int line_count;
    int current_line;
    sds input_buffer; // bytes received and not yet parsed
    size_t maxlen;    // trimming length of logged values, 0 = none
    int maxlen_hint_sent;
    int eval_depth;        // code of the eval command is running (nested evals count)
    int stopped_in_c_code; // the innermost stop is inside a C function
} ldbState;

extern ldbState ldb;

void ldbInit(void);
// Appends a line to the logs; the list takes entry.
void ldbLog(sds entry);
// The same after cutting the line to maxlen (with a one-time hint).
void ldbLogWithMaxLen(sds entry);
// Sends every pending log line as one array of status lines.
void ldbSendLogs(void);
// Logs a command run by the script while stepping: "<keldo> arg ...".
void ldbLogCommand(robj **argv, int argc);
// Logs "<reply> " and the human form of a reply in wire text.
void ldbLogKeldoReply(char *reply);
// Logs one source line with its markers.
void ldbLogSourceLine(int line);
// The interpreter hook of debugging runs.
void luaLdbLineHook(lua_State *lua, lua_Debug *ar);
// The check of the conversion of a debugging run's result into the reply
// (luaReplyToKeldoReplyInTime): past the run's time limit the conversion
// ends once the debugging client has gone, or, in the server, once a
// shutdown is requested; nobody could resume it. 1 to end it.
int ldbReplyCheck(void);
// The error of a debugging run that nobody is left to attend past its time
// limit.
#define LDB_ABANDONED_MESSAGE "timeout during Lua debugging with client closing connection"
// The time limit of a debugging run (ms): lua-time-limit, or 5000 when it
// is 0.
long long ldbTimeLimitMs(void);
// Starts the time limit of the run's code afresh from now (its start time
// and the watcher's deadline): at the start of the run and whenever the
// code goes on after a stop.
void ldbWatchFromNow(lua_State *lua);
// The command loop at a stop: 0 when a command resumed the script, -1 when
// the client went away. Raises on protocol errors and abort.
int ldbRepl(lua_State *lua);
// Runs one debugger command (argv[0] is its word) and sends the logs: 1
// when it resumes the script, -1 for abort, else 0.
int ldbCommand(lua_State *lua, sds *argv, int argc);
// The bound of each read of a synchronous session (ms); a test may lower it.
extern long long ldbSyncReadTimeoutMs;
// Appends the human form of the value at the stack index.
sds ldbCatStackValue(sds s, lua_State *lua, int idx);
// Starts and ends a debugging run of c's EVAL (see scripting.h).
int ldbStartSession(client *c);
void ldbEndSession(client *c);
void ldbEnable(client *c);
void ldbDisable(client *c);
