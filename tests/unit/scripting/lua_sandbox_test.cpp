// The script interpreter's sandbox, its deterministic random numbers and the
// struct and kpack modules, run as script chunks in the server's interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/lua.h"
#include "scripting/scripting.h"
#include "server/process/server.h"
#include "unit/scripting/lua_fixture.h"

namespace {

using keldotest::LuaTest;

// rawset skips metamethods, so a __newindex guard on _G would miss it, and it has to be refused
// like a plain assignment. The list also writes through table.insert, through the metatable that
// strings share and through the metatable of _G, because each is another route to shared state.
TEST_F(LuaTest, FrozenEnvironment) {
    const char *ro = "Attempt to modify a readonly table";
    check({
        {"x = 1", ro},
        {"local x = 1 return x", "ok:1"},
        {"rawset(_G, 'a', 1)", ro},
        {"setmetatable(_G, {})", ro},
        {"table.insert(string, 1)", ro},
        {"getmetatable('').__index = {}", ro},
        {"keldo.call = nil", ro},
        {"math.pi = 3", ro},
        {"cjson.encode = nil", ro},
        {"local m = getmetatable(_G) m.y = 1", ro},
        {"return y", "Script attempted to access nonexistent global variable 'y'"},
        {"return tostring(rawget(_G, 'io')) .. tostring(rawget(_G, 'os')) .. tostring(rawget(_G, 'package')) "
         ".. "
         "tostring(rawget(_G, 'require')) .. tostring(rawget(_G, 'loadfile')) .. tostring(rawget(_G, "
         "'dofile')) .. "
         "tostring(rawget(_G, 'debug'))",
         "ok:nilnilnilnilnilnilnil"},
        {"return type(print) .. type(newproxy) .. type(loadstring) .. type(load)",
         "ok:functionfunctionfunctionfunction"},
        // Tables made by a script are its own to change.
        {"local t = {} t.a = 1 setmetatable(t, {}) return t.a", "ok:1"},
        // Errors name the script's position.
        {"local x = nil\nerror('boom')", "user_script:2: boom"},
    });
}

// loadstring reports a refused chunk by returning nil and a message, not by raising, so the dumped
// function shows up as "ok:nil". The second case shows that source text still loads through the
// same function.
TEST_F(LuaTest, PrecompiledChunksAreRefused) {
    check({{"local f = loadstring(string.dump(function() return 1 end)) return tostring(f)", "ok:nil"},
           {"return loadstring('return 7')()", "ok:7"}});
    // ESC followed by "Lua" is the signature of a binary chunk, and 0x51 is the version byte of
    // Lua 5.1. This goes straight to luaL_loadbuffer in run, the path of the script body itself
    // and not of loadstring.
    std::string bytecode = "\x1bLua\x51";
    EXPECT_EQ(run(bytecode).rfind("err:", 0), 0u);
}

// setfenv(0, t) replaces the global table of the thread, and later chunks compiled on that thread
// take it as their environment. The cases depend on their order: the first swaps in an empty
// table, and the next two need luaRestoreGlobals at the start of run to have undone it. Were the
// empty table still there, type(keldo) would give "ok:nil" and x = 1 would succeed.
TEST_F(LuaTest, SetfenvOnTheThreadDoesNotLeakIntoLaterScripts) {
    check({{"setfenv(0, {}) return 1", "ok:1"},
           {"return type(keldo)", "ok:table"},
           {"x = 1", "Attempt to modify a readonly table"}});
}

// run seeds the generator with 0 before each chunk, so equal chunks must draw equal numbers,
// whatever ran before them.
TEST_F(LuaTest, DeterministicRandom) {
    std::string first = run("return math.random()");
    EXPECT_EQ(run("return math.random()"), first);
    EXPECT_EQ(run("math.randomseed(5) return math.random()"), run("math.randomseed(5) return math.random()"));
    // Both bounds are inclusive. A single argument m means the interval 1..m, so math.random(0)
    // asks for 1..0 and is as empty as 5..1.
    check({
        {"local v = math.random(10) return v >= 1 and v <= 10", "ok:true"},
        {"local v = math.random(3, 4) return v == 3 or v == 4", "ok:true"},
        {"return math.random(0)", "interval is empty"},
        {"return math.random(5, 1)", "interval is empty"},
        {"return math.random(1, 2, 3)", "wrong number of arguments"},
    });
}

TEST_F(LuaTest, LibrariesAndTheKeldoTable) {
    // The bit case adds 3 (7 and 3) to 16 (1 shifted left by 4), giving 19.
    check({
        {"return keldo.LOG_WARNING", "ok:3"},
        {"return keldo.REPL_SLAVE == keldo.REPL_REPLICA and keldo.REPL_REPLICA == 2", "ok:true"},
        {"return cjson.encode({1, 2, 'x'})", "ok:[1,2,\"x\"]"},
        {"return cjson.decode('{\"a\":[5]}').a[1]", "ok:5"},
        {"return bit.band(7, 3) + bit.lshift(1, 4)", "ok:19"},
        {"return bit.tohex(255)", "ok:000000ff"},
    });
}

// A range wider than the interpreter's stack is refused, also when its
// element count overflows an int.
TEST_F(LuaTest, UnpackRefusesRangesBeyondTheStack) {
    // The element count is last - first + 1. For 1..2147483647 it still fits an int; starting at 0
    // makes it 2^31, one too many; the full int range makes it 2^32, which is 0 modulo 2^32 and
    // would pass for an empty range. An empty range such as 3..2 is valid and returns nothing.
    check({
        {"return select('#', unpack({1, 2, 3}, 2, 3))", "ok:2"},
        {"return select('#', unpack({1, 2, 3}, 3, 2))", "ok:0"},
        {"return unpack({1, 2, 3}, 1, 2147483647)", "too many results to unpack"},
        {"return unpack({1, 2, 3}, 0, 2147483647)", "too many results to unpack"},
        {"return unpack({1, 2, 3}, -2147483648, 2147483647)", "too many results to unpack"},
        {"return unpack({1, 2, 3}, -2147483647, 1)", "too many results to unpack"},
    });
}

TEST_F(LuaTest, FlushKeepsTheScriptClient) {
    // The pointer is taken before the reset, since the test is about the client's identity and not
    // its contents.
    client *before = server.lua_client;
    scriptingReset(0);
    EXPECT_EQ(server.lua_client, before);
    // run reads server.lua on every call, so these chunks use the interpreter as the reset left
    // it: the globals must be read-only and the keldo table filled again.
    check({{"x = 1", "Attempt to modify a readonly table"}, {"return keldo.LOG_NOTICE", "ok:2"}});
}

TEST_F(LuaTest, Struct) {
    // Backslashes are doubled so that Lua, not C++, decodes the escapes: a raw NUL would cut the
    // chunk short, as Case holds a C string. unpack returns the next position after the values, so
    // two bytes read from position 1 give 3. With '!4' the int after one byte is padded to offset
    // 4, making 8 bytes; without it, 'bi' takes 5. On unpacking, 'c0' takes its length from the
    // value before it: the byte 3 selects xyz and leaves position 5.
    check({
        {"return struct.pack('<h', 1) == '\\1\\0'", "ok:true"},
        {"return struct.pack('>h', 1) == '\\0\\1'", "ok:true"},
        {"local a, b = struct.unpack('<h', '\\1\\0') return a .. ',' .. b", "ok:1,3"},
        {"return #struct.pack('!4bi', 1, 2)", "ok:8"},
        {"return struct.pack('!4bi', 1, 2) == '\\1\\0\\0\\0\\2\\0\\0\\0'", "ok:true"},
        {"return struct.size('!4bi')", "ok:8"},
        {"return struct.size('bi')", "ok:5"},
        {"return struct.pack('c3', 'ab')", "string too short"},
        {"return struct.pack('c0', 'abcd')", "ok:abcd"},
        {"return struct.pack('c2', 'abcd')", "ok:ab"},
        {"local s, p = struct.unpack('bc0', '\\3xyz') return s .. ',' .. p", "ok:xyz,5"},
        {"return struct.unpack('c0', 'abc')", "format 'c0' needs a previous size"},
        {"return struct.unpack('s', 'abc')", "unfinished string in data"},
        {"local s, p = struct.unpack('s', 'ab\\0c') return s .. ',' .. p", "ok:ab,4"},
        {"return struct.unpack('b', 'a', 0)", "offset must be 1 or greater"},
        {"return struct.unpack('b', 'a', 3)", "data string too short"},
        {"return struct.unpack('i4', 'ab')", "data string too short"},
        {"return struct.size('s')", "option 's' has no fixed size"},
        {"return struct.size('c0')", "option 'c0' has no fixed size"},
        {"return struct.size('z')", "ok:0"},
        {"return struct.pack('z', 1)", "invalid format option 'z'"},
        {"return struct.size('i33')", "integral size 33 is larger than limit of 32"},
        {"return struct.size('i99999999999')", "integral size overflow"},
        {"return struct.pack('!3b', 1)", "alignment 3 is not a power of 2"},
        {"return struct.unpack('<i2', struct.pack('<i2', -2))", "ok:-2"},
        {"return struct.unpack('>I3', struct.pack('>I3', 70000))", "ok:70000"},
        {"return struct.unpack('<d', struct.pack('<d', 1.5))", "ok:1.5"},
        {"return struct.unpack('>f', struct.pack('>f', 0.25))", "ok:0.25"},
        {"return #struct.pack('i12', -1)", "ok:12"},
        {"return struct.unpack('i12', struct.pack('i12', -1))", "ok:-1"},
        {"return struct.unpack('B', struct.pack('B', 1e300))", "ok:255"},
    });
}

// Finalizers would run script code between scripts, outside a protected
// call and with no caller: newproxy's metatables are read-only, and the
// command API refuses to run without a script run.
TEST_F(LuaTest, NoScriptCodeRunsFromTheCollector) {
    // newproxy(true) makes a new metatable, newproxy() none, and newproxy(p) shares that of p. The
    // last two cases differ in form because keldo.call raises its error, while keldo.pcall returns
    // a table whose err field holds the text, so that want is an exact "ok:" string with the
    // position included.
    check({
        {"return type(newproxy(true))", "ok:userdata"},
        {"return getmetatable(newproxy()) == nil", "ok:true"},
        {"return newproxy(5)", "bad argument #1 to 'newproxy' (boolean or proxy expected)"},
        {"local p = newproxy(true) return getmetatable(newproxy(p)) == getmetatable(p)", "ok:true"},
        {"getmetatable(newproxy(true)).__gc = function() end", "Attempt to modify a readonly table"},
        {"rawset(getmetatable(newproxy(true)), '__gc', print)", "Attempt to modify a readonly table"},
        {"setmetatable(getmetatable(newproxy(true)), {})", "Attempt to modify a readonly table"},
        // These chunks run with no EVAL caller.
        {"return keldo.call('ping')", "keldo.call() and keldo.pcall() can only be used by a running script"},
        {"return keldo.pcall('ping').err",
         "ok:@user_script: 1: keldo.call() and keldo.pcall() can only be used by a running script"},
    });
}

TEST_F(LuaTest, BitTohexCounts) {
    // The magnitude of the count is the number of digits, at most 8, keeping the low ones, and a
    // negative count selects upper case. Counts are reduced modulo 2^32 first, so 2^31 and -2^31 +
    // 3 * 2^32 both become -2^31 and print in upper case. That value has no positive counterpart
    // in an int, so negating it overflows. An explicit nil is an error, unlike a count left out,
    // which means 8.
    check({
        {"return bit.tohex(255)", "ok:000000ff"},
        {"return bit.tohex(255, 2)", "ok:ff"},
        {"return bit.tohex(255, -4)", "ok:00FF"},
        {"return bit.tohex(-1, 12)", "ok:ffffffff"},
        {"return bit.tohex(-1, -12)", "ok:FFFFFFFF"},
        {"return bit.tohex(255, 0)", "ok:"},
        {"return bit.tohex(255, '3')", "ok:0ff"},
        // Counts whose 32-bit image is -2^31 used to crash the server.
        {"return bit.tohex(255, -2^31)", "ok:000000FF"},
        {"return bit.tohex(255, 2^31)", "ok:000000FF"},
        {"return bit.tohex(255, -2^31 + 2^32 * 3)", "ok:000000FF"},
        {"return bit.tohex(255, '-2147483648')", "ok:000000FF"},
        {"return bit.tohex(255, -2^31 + 1)", "ok:000000FF"},
        {"return bit.tohex('x')", "bad argument #1 to 'tohex' (number expected, got string)"},
        {"return bit.tohex(1, nil)", "bad argument #2 to 'tohex' (number expected, got nil)"},
        {"return bit.tohex()", "bad argument #1 to 'tohex' (number expected, got no value)"},
        {"bit.tohex = nil", "Attempt to modify a readonly table"},
    });
}

// The integers sit on the edges of the encodings: 127 fits in one byte, 128 needs the cc form, -32
// is the last one-byte negative. 0.5 is exact in single precision and takes 5 bytes, 0.1 is not
// and takes 9. A table with a hole becomes a map. Lua's escapes are decimal, so '\\221' is dd, an
// array header, here announcing 2^32 - 1 elements with one byte left. unpack_one and unpack_limit
// return the next zero-based offset first, or -1 at the end of input; a limit of 0 returns every
// value and no offset.
TEST_F(LuaTest, Kpack) {
    // First byte of each encoding, as hex.
    check({
        {"local out = {} for _, v in ipairs({127, 128, 256, 65536, 2^32, -32, -33, -129, -32769, -2^31 - 1}) "
         "do "
         "out[#out + 1] = string.format('%02x', kpack.pack(v):byte(1)) end return table.concat(out, ' ')",
         "ok:7f cc cd ce cf e0 d0 d1 d2 d3"},
        {"local s = kpack.pack(0.5) return string.format('%02x %d', s:byte(1), #s)", "ok:ca 5"},
        {"local s = kpack.pack(0.1) return string.format('%02x %d', s:byte(1), #s)", "ok:cb 9"},
        {"return string.format('%02x', kpack.pack({[1] = 'a', [3] = 'b'}):byte(1))", "ok:82"},
        {"return kpack.pack({}) == '\\144'", "ok:true"},
        {"return kpack.pack(nil, true, false) == '\\192\\195\\194'", "ok:true"},
        {"return kpack.pack('abc') == '\\163abc'", "ok:true"},
        {"return kpack.pack()", "MessagePack pack needs input."},
        // 17 levels: the table at level 16 is written as nil.
        {"local t = {} local inner = t for i = 1, 16 do inner[1] = {} inner = inner[1] end "
         "local s = kpack.pack(t) return #s .. ' ' .. string.format('%02x', s:byte(#s))",
         "ok:17 c0"},
        {"local a, b, c = kpack.unpack(kpack.pack(1, 'x', {5, 6})) return a .. b .. c[2]", "ok:1x6"},
        {"local t = kpack.unpack(kpack.pack({a = 1, b = {c = true}})) return tostring(t.b.c) .. t.a",
         "ok:true1"},
        {"return kpack.unpack('\\193')", "Bad data format in input."},
        {"return kpack.unpack('\\205\\1')", "Missing bytes in input."},
        {"return kpack.unpack('\\219\\0\\0\\0\\9ab')", "Missing bytes in input."},
        {"return kpack.unpack('\\221\\255\\255\\255\\255\\1')", "Missing bytes in input."},
        {"return kpack.unpack('\\207\\255\\255\\255\\255\\255\\255\\255\\255')", "ok:-1"},
        {"return kpack.unpack(5)", "string expected"},
        {"local s = kpack.pack(1, 2, 3) local o, v = kpack.unpack_one(s) return o .. ',' .. v", "ok:1,1"},
        {"local s = kpack.pack(1, 2, 3) local o, v = kpack.unpack_one(s, 2) return o .. ',' .. v", "ok:-1,3"},
        {"local s = kpack.pack(1, 2, 3) local o, a, b = kpack.unpack_limit(s, 2) return o .. a .. b",
         "ok:212"},
        {"local s = kpack.pack(1, 2, 3) return select('#', kpack.unpack_limit(s, 0))", "ok:3"},
        {"local s = kpack.pack(1, 2) local o, v = kpack.unpack_one(s, 2) return tostring(o) .. tostring(v)",
         "ok:-1nil"},
        {"return kpack.unpack_one('\\1', 5)", "Start offset 5 greater than input length 1."},
        {"return kpack.unpack_one('\\1', -1)", "Invalid request to unpack with offset of -1 and limit of 1."},
        {"return kpack._NAME", "ok:kpack"},
        {"kpack.pack = nil", "Attempt to modify a readonly table"},
    });
}

} // namespace
