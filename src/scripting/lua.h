#pragma once
// The interpreter's C API as the scripting code uses it: our patched Lua 5.1
// (read-only tables, source-only loading) with C linkage.
//
// Lua raises errors with longjmp: no C++ object with a destructor may be
// alive in a frame that calls an API function that can raise.

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

// Debian's static cjson and bitop libraries.
int luaopen_cjson(lua_State *L);
int luaopen_bit(lua_State *L);
}
