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

// cjson (built from Debian's source with our patches) and Debian's static
// bitop library.
int luaopen_cjson(lua_State *L);
int luaopen_bit(lua_State *L);
// The settings and buffers behind the cjson table at index idx (as
// luaopen_cjson returns it); lives as long as that table.
void *lua_cjson_config(lua_State *L, int idx);
// Puts every cjson setting back to its default and frees the buffer of a
// call that an error ended; with release_memory also the kept encode buffer
// (made again by the next encode). A few loads when nothing changed.
void lua_cjson_reset(void *config, int release_memory);
}
