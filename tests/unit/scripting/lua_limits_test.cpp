// The interpreter's limits on work a script hands to its C libraries:
// pattern recursion is bounded, table.insert takes positions 1..n+1 only,
// int arguments beyond the range of int do not wrap around, and long
// library loops (the interpreter's and kpack's) and compiling run the count
// hook (the server's time limit) as instructions do.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scripting/lua.h"
#include "server/process/server.h"
#include "unit/scripting/lua_fixture.h"

namespace {

using keldotest::LuaTest;

// A table whose length operator answers 5 * 2^last (a border found by
// doubling) while it holds last + 5 elements: moving its elements one by
// one is long work for a short script.
std::string SparseTable(int last) {
    std::string code = "local t = {1, 2, 3, 4";
    for (int k = 0; k <= last; k++) code += ", [" + std::to_string(5L << k) + "] = 1";
    return code + "} ";
}

// Deep patterns used to overflow the C stack (the process died).
TEST_F(LuaTest, DeepPatternsFailInsteadOfOverflowingTheStack) {
    const char *complex = "pattern too complex";
    check({
        {"return #(string.match(string.rep('a', 1000000), string.rep('a?', 1000000)) or '')", complex},
        {"return string.gsub(string.rep('a', 1000000), string.rep('a?', 1000000), 'x')", complex},
        {"return string.find(string.rep('a', 500000), string.rep('a?', 500000))", complex},
        {"return string.gmatch(string.rep('a', 500000), string.rep('a*', 500000))()", complex},
        // Long patterns that stay within the bound match as before.
        {"return #string.match(string.rep('a', 4000), string.rep('a?', 4000))", "ok:4000"},
        {"return (string.find(string.rep('ab', 1000), string.rep('a+b', 1000) .. '$'))", "ok:1"},
    });
}

// A position below 1 moved elements one by one down to it (2^31 moves for
// -2^31); like later versions of the language, only 1..n+1 is taken.
TEST_F(LuaTest, TableInsertTakesPositionsOneToLengthPlusOne) {
    const char *bounds = "bad argument #2 to 'insert' (position out of bounds)";
    check({
        {"local t = {1, 2, 3} table.insert(t, 1, 'x') return table.concat(t, ',')", "ok:x,1,2,3"},
        {"local t = {1, 2, 3} table.insert(t, 4, 'x') return table.concat(t, ',')", "ok:1,2,3,x"},
        {"local t = {1, 2, 3} table.insert(t, 'x') return table.concat(t, ',')", "ok:1,2,3,x"},
        {"local t = {} table.insert(t, 1, 'x') return t[1]", "ok:x"},
        {"table.insert({1, 2, 3}, 0, 'x')", bounds},
        {"table.insert({1, 2, 3}, 5, 'x')", bounds},
        {"table.insert({}, -2^31, 'x')", bounds},
        // Positions beyond an int used to wrap around: 2^32 + 2 was 2.
        {"table.insert({1}, 4294967298, 'x')", bounds},
        {"table.insert({1, 2, 3}, 4294967297, 'x')", bounds},
        {"table.insert({1, 2, 3}, -4294967295, 'x')", bounds},
        {"table.insert({1}, 2^70, 'x')", bounds},
        {"table.insert({1}, -2^70, 'x')", bounds},
        {"table.insert({1}, 0/0, 'x')", bounds},
        // A fraction is cut, as before.
        {"local t = {1, 2, 3} table.insert(t, 2.9, 'x') return table.concat(t, ',')", "ok:1,x,2,3"},
    });
}

// Numbers beyond an int that an int argument (a position, a count, a level,
// a base) took modulo 2^32 and so silently meant a small one: they now stand
// for the nearest end of the int range, and positions beyond the range of
// the interpreter's integers for the nearest end of that.
TEST_F(LuaTest, ArgumentsBeyondAnIntDoNotWrapAround) {
    check({
        {"local t = {1, 2, 3} local v = table.remove(t, 4294967297) return tostring(v) .. table.concat(t, ',')",
         "ok:nil1,2,3"},
        {"local t = {1, 2, 3} local v = table.remove(t, -4294967294) return tostring(v) .. table.concat(t, ',')",
         "ok:nil1,2,3"},
        {"local t = {1, 2, 3} local v = table.remove(t, 2.5) return v .. table.concat(t, ',')", "ok:21,3"},
        {"return table.concat({1, 2, 3}, ',', 1, 4294967298)", "at index 4 in table for 'concat'"},
        {"return table.concat({1, 2, 3}, ',', 4294967297)", "ok:"},
        {"return select('#', unpack({1, 2, 3}, 4294967297))", "ok:0"},
        {"return unpack({1, 2, 3}, 1, 4294967298)", "too many results to unpack"},
        {"return select('#', select(4294967297, 'a', 'b'))", "ok:0"},
        {"return select(-4294967295, 'a', 'b')", "index out of range"},
        {"return string.char(4294967361)", "invalid value"},
        {"return string.gsub('aaa', 'a', 'b', 4294967296)", "ok:bbb"},
        {"return math.ldexp(1, 4294967297) == math.huge", "ok:true"},
        {"return tonumber('10', 4294967298)", "base out of range"},
        {"return getfenv(4294967297)", "invalid level"},
        {"local v = math.random(2^32) return v >= 1", "ok:true"},
        // Beyond the interpreter's integers (2^63): the conversion was
        // undefined and gave -2^63 for either sign.
        {"return string.sub('hello', 2^70)", "ok:"},
        {"return string.sub('hello', 2, 2^70)", "ok:ello"},
        {"return string.sub('hello', -2^70, 2)", "ok:he"},
        {"return select('#', string.byte('hello', 2, 2^70))", "ok:4"},
        {"return tostring(string.find('abc', 'a', 2^70))", "ok:nil"},
        {"return struct.unpack('b', 'a', 2^70)", "data string too short"},
    });
}

// Looped 2^31 times over nothing.
TEST_F(LuaTest, RepeatingTheEmptyStringIsImmediate) {
    auto start = std::chrono::steady_clock::now();
    check({{"return string.rep('', 2^31 - 1)", "ok:"}, {"return string.rep('', -1)", "ok:"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The server's time limit is a count hook: long work in C must reach it.
// Each chunk runs few instructions and much C work; the hook raises.
class LuaHookTest : public LuaTest {
protected:
    static void Raise(lua_State *L, lua_Debug *) {
        lua_pushstring(L, "hooked");
        lua_error(L);
    }
    void SetUp() override {
        LuaTest::SetUp();
        lua_sethook(server.lua, Raise, LUA_MASKCOUNT, 1000);
    }
    void TearDown() override {
        lua_sethook(server.lua, nullptr, 0, 0);
        LuaTest::TearDown();
    }
    // Runs code with the whole count ahead of it (the count left by the
    // chunk before does not carry over).
    static std::string runCounted(const std::string &code) {
        lua_sethook(server.lua, Raise, LUA_MASKCOUNT, 1000);
        return run(code);
    }
};

TEST_F(LuaHookTest, LongLibraryLoopsRunTheCountHook) {
    const std::string sparse = SparseTable(14);
    const std::string longClass = "local a = 'a' for i = 1, 17 do a = a .. a end ";
    const std::string s16k = "local s = string.rep(string.rep('abcdefgh', 32), 64) ";
    const std::string cases[] = {
        // Backtracking pattern matches, by every entry point.
        "return string.find(string.rep('a', 12), string.rep('a*', 12) .. 'b')",
        "return string.match(string.rep('a', 100), '.-.-.-.-b')",
        "return string.gsub(string.rep('a', 12), string.rep('a*', 12) .. 'b', '')",
        "return string.gmatch(string.rep('a', 12), string.rep('a*', 12) .. 'b')()",
        // Long scans inside one step: balance, back-reference, plain find.
        "return string.find(string.rep('(', 5000), '%b()')",
        "return string.find(string.rep('a', 2000), '(a*)%1b')",
        "return string.find(string.rep('a', 100000), string.rep('a', 5000) .. 'b', 1, true)",
        "return #string.rep('abc', 100000)",
        // Table moves and sorts.
        sparse + "table.insert(t, 1, 'x')",
        sparse + "return table.remove(t, 1)",
        "local t = {string.byte(string.rep('a', 2000), 1, -1)} table.sort(t)",
        "local s = string.rep('a', 100000) table.sort({s, s, s})",
        // MessagePack: a table shared by many encodes once per reference,
        // and a header announces the element count.
        "local t = {} for i = 1, 3 do local u = {} for j = 1, 20 do u[j] = t end t = u end "
        "return #kpack.pack(t)",
        "return #kpack.unpack(string.char(0xdc, 0x0f, 0xa0) .. string.rep(string.rep(string.char(0xc0), 100), 40))",
        // A long character class is read whole at every step of the
        // matcher (the class of 2^17 bytes is built by a few doublings,
        // which cost no more than their instructions).
        longClass + "return string.find(string.rep('b', 100), '[' .. a .. ']')",
        longClass + "return string.gsub(string.rep('b', 100), '%f[' .. a .. ']', '')",
        longClass + "return string.find(string.rep('b', 10), '[' .. a .. 'b]*c')",
        longClass + "for w in string.gmatch(string.rep('b', 100), '[^' .. a .. ']') do end",
        // Every match of gsub copies the replacement (128 KB here).
        longClass + "return #string.gsub(string.rep('b', 100), 'b', a)",
        longClass + "return #string.gsub(string.rep('b', 100), 'b', {b = a})",
        // JSON: a shared table encodes once per reference; every token and
        // every byte of input (whitespace too) is read.
        "local a = {} for i = 1, 20 do a[i] = 1 end local b = {} for i = 1, 10 do b[i] = a end "
        "local c = {} for i = 1, 10 do c[i] = b end return #cjson.encode(c)",
        "local s = '1,' for i = 1, 11 do s = s .. s end return #cjson.decode('[' .. s .. '1]')",
        "local w = ' ' for i = 1, 17 do w = w .. w end return cjson.decode(w .. '1')",
        // A copy of a long string is one call (one instruction) but counts
        // its bytes: a few copies of 16 KB, built for about 350 units.
        s16k + "for i = 1, 8 do local t = s .. s end",
        s16k + "for i = 1, 8 do local t = s:upper() end",
        s16k + "for i = 1, 8 do local t = s:lower() end",
        s16k + "for i = 1, 8 do local t = s:reverse() end",
        s16k + "for i = 1, 8 do local t = s:sub(2) end",
        s16k + "for i = 1, 8 do local t = string.format('%s', s) end",
        s16k + "for i = 1, 8 do local t = string.format('%q', s) end",
        s16k + "for i = 1, 8 do local t = table.concat({s, s}) end",
        s16k + "for i = 1, 16 do local t = string.byte(s, 1, 7000) end",
        s16k + "local b = {string.byte(s, 1, 7000)} for i = 1, 16 do local t = string.char(unpack(b)) end",
    };
    for (const std::string &code : cases) {
        std::string got = runCounted(code);
        EXPECT_NE(got.find("hooked"), std::string::npos) << code << " -> " << got;
    }
    // Short work stays below the count; copies of strings up to 64 bytes
    // cost their instructions only.
    const Case shortWork[] = {
        {"return string.find('abcabc', 'c', 4)", "ok:6"},
        {"return #string.rep('ab', 100)", "ok:200"},
        {"local s = string.rep('ab', 32) local n = 0 for i = 1, 25 do "
         "n = n + #(s:upper() .. s:sub(2) .. string.format('%s', s) .. table.concat({s, s})) end return n",
         "ok:7975"},
    };
    for (const Case &tc : shortWork) EXPECT_EQ(runCounted(tc.code), tc.want) << tc.code;
}

// A count beyond an int is a huge count, not the count modulo 2^32 (which
// was 1 here): the long work it asks for reaches the hook.
TEST_F(LuaHookTest, RepeatCountsBeyondAnIntStayHuge) {
    EXPECT_NE(run("return string.rep('ab', 4294967297)").find("hooked"), std::string::npos);
}

// Compiling counts the source as the compiler reads it, not once per token:
// a reader whose 1 MB pieces continue one comment (a token that never ends)
// reaches the hook inside its first piece, before it is called again. The
// piece is made before the hook is set: making it costs more than the count.
TEST_F(LuaHookTest, CompilingReachesTheHookInsideEachPieceOfSource) {
    lua_State *L = server.lua;
    luaRestoreGlobals(L);
    int base = lua_gettop(L);
    const std::string code = "local piece = ... local calls = 0 "
                             "local f, e = load(function() calls = calls + 1 return piece end) "
                             "return tostring(e) .. ' after ' .. calls .. ' call(s)'";
    ASSERT_EQ(luaL_loadbuffer(L, code.data(), code.size(), "@user_script"), 0);
    const std::string piece(1 << 20, '-');
    lua_pushlstring(L, piece.data(), piece.size());
    lua_sethook(L, Raise, LUA_MASKCOUNT, 1000);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0) << lua_tostring(L, -1);
    EXPECT_STREQ(lua_tostring(L, -1), "hooked after 1 call(s)");
    lua_settop(L, base);
}

} // namespace
