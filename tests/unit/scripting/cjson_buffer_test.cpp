// cjson's string buffers keep sizes in ints: a request past INT_MAX (a
// string of 358 MB reserves six bytes per byte when encoded, a decode
// reserves its input's length) fails with the interpreter's memory error,
// as a failed allocation does, instead of wrapping round and writing past
// the buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>

#include "scripting/lua.h"

extern "C" {
#include <strbuf.h>
}

namespace {

size_t request = 0;

// Makes a small buffer, then asks it for request more bytes.
int growBuffer(lua_State *L) {
    strbuf_t s;
    strbuf_init(&s, 0, L);
    strbuf_append_mem(&s, "ab", 2);
    strbuf_ensure_empty_length(&s, request);
    strbuf_free(&s);
    return 0;
}

// Makes a buffer of request bytes at once.
int makeBuffer(lua_State *L) {
    strbuf_t s;
    strbuf_init(&s, request, L);
    strbuf_free(&s);
    return 0;
}

TEST(CjsonBufferTest, RequestsPastTheIntLimitFailWithTheMemoryError) {
    const struct {
        lua_CFunction call;
        size_t bytes;
    } cases[] = {
        {growBuffer, (size_t)INT_MAX - 2},     // with the 2 bytes held: past the limit
        {growBuffer, (size_t)6e8 * 6 + 2},     // wrapped to a negative int
        {growBuffer, (size_t)INT_MAX * 3},     // wrapped to a positive int
        {makeBuffer, (size_t)INT_MAX},
        {makeBuffer, (size_t)UINT_MAX + 16},   // wrapped to 15
    };
    for (const auto &k : cases) {
        lua_State *L = luaL_newstate();
        request = k.bytes;
        EXPECT_EQ(lua_cpcall(L, k.call, nullptr), LUA_ERRMEM) << k.bytes;
        EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
        lua_close(L);
    }
}

} // namespace
