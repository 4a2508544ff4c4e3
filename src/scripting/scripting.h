#pragma once
// Scripting: the one Lua interpreter of the server, its set-up and sandbox,
// and the entry points the server core calls.

#include <cstddef>
#include <sys/types.h>

#include "foundation/sds.h"

struct client;
struct keldoObject;
struct lua_State;

// Builds a new interpreter state into server.lua: the permitted libraries,
// the keldo table, deterministic math.random, the error handler, the script
// client (once per process) and, last, the frozen global environment.
// setup is 1 at server start (it also resets the run state) and 0 when
// SCRIPT FLUSH rebuilds the state.
void scriptingInit(int setup);

// Releases the script cache (lazily when async) and closes the state;
// scriptingReset then builds a fresh one with scriptingInit(0).
void scriptingRelease(int async);
void scriptingReset(int async);

// Puts the globals table of set-up back as the thread's environment, undoing
// a script's setfenv(0, t). Called before every compile and every run.
void luaRestoreGlobals(lua_State *lua);

// Marks the table on top of the stack read-only, with every table reachable
// from it through values and metatables (keys are not followed).
void luaSetTableProtectionRecursively(lua_State *lua);

// The script modules, opened by luaLoadLibraries.
int luaopen_struct(lua_State *L);
int luaopen_kpack(lua_State *L);

// The 40 lowercase hexadecimal digits of the SHA1 of the data, and a NUL,
// into digest (41 bytes).
void sha1hex(char *digest, const char *data, size_t len);

// Adds a script body to the cache (compiled once, registered under its
// SHA1) and returns the cache's key for it (owned by the cache), or NULL
// when the body does not compile; with a client the compile error is
// replied to it. REQUIRES: body is a string object with an sds payload.
sds luaCreateFunction(struct client *c, struct lua_State *lua, struct keldoObject *body);

// Starts the thread that keeps the script time limit whatever one step of a
// script costs (once, on the main thread, with the server's other threads).
void scriptingStartWatcher(void);

// Forked debugging sessions: killed at shutdown, reaped by the timer.
void ldbKillForkedSessions(void);
int ldbPendingChildren(void);
// 1 when pid was a debugging child (now forgotten).
int ldbRemoveChild(pid_t pid);
// The interpreter's memory in bytes (INFO, the memory report): its
// collector's count in KiB times 1024.
size_t scriptingMemoryUsage(void);
