// Conversions between replies and script values: every reply kind of the
// wire text into an interpreter value (the stack grows by exactly one and
// the whole reply is consumed, also for the protocol-3 kinds that have no
// script form of their own), and every script value into the reply of each
// protocol.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/sds.h"
#include "scripting/lua.h"
#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/net/reply.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

std::string esc(const std::string &bytes) {
    std::string out;
    for (unsigned char ch : bytes) {
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else if (ch < 32 || ch > 126) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        } else
            out += (char)ch;
    }
    return out;
}

// A stable text of the value at the stack index: strings quoted, tables as
// {key=value,...} with the keys sorted.
std::string render(lua_State *L, int idx) {
    if (idx < 0) idx = lua_gettop(L) + idx + 1;
    switch (lua_type(L, idx)) {
        case LUA_TNIL: return "nil";
        case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
        case LUA_TNUMBER: {
            char buf[64];
            snprintf(buf, sizeof(buf), "%.17g", (double)lua_tonumber(L, idx));
            return buf;
        }
        case LUA_TSTRING: {
            size_t len;
            const char *s = lua_tolstring(L, idx, &len);
            return "\"" + std::string(s, len) + "\"";
        }
        case LUA_TTABLE: {
            std::vector<std::pair<std::string, std::string>> pairs;
            lua_pushnil(L);
            while (lua_next(L, idx)) {
                std::string key =
                    lua_type(L, -2) == LUA_TSTRING ? std::string(lua_tostring(L, -2)) : render(L, -2);
                pairs.emplace_back(key, render(L, -1));
                lua_pop(L, 1);
            }
            std::sort(pairs.begin(), pairs.end());
            std::string out = "{";
            for (size_t j = 0; j < pairs.size(); j++) {
                if (j) out += ",";
                out += pairs[j].first + "=" + pairs[j].second;
            }
            return out + "}";
        }
        default: return "?";
    }
}

class ScriptConvertTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        keldotest::ensureServerLists();
        if (server.lua == nullptr) scriptingInit(1);
        L = server.lua;
        caller_ = keldotest::replyClient();
        keldotest::replyClear(caller_);
    }

    // Converts the reply text; the value's rendering, and a failure when
    // the text was not consumed exactly or the stack did not grow by one.
    std::string toLua(const std::string &reply) {
        std::string text = reply; // NUL-terminated copy the converter may read
        int top = lua_gettop(L);
        char *end = kwpToLuaType(L, text.data());
        EXPECT_EQ((size_t)(end - text.data()), text.size()) << esc(reply);
        EXPECT_EQ(lua_gettop(L), top + 1) << esc(reply);
        std::string out = render(L, -1);
        lua_settop(L, top);
        return out;
    }

    // Runs a chunk that returns one value and converts it for a caller of
    // the protocol; the script client speaks script_kwp.
    std::string toReply(const std::string &code, int caller_kwp, int script_kwp = 2) {
        luaRestoreGlobals(L);
        EXPECT_EQ(luaL_loadbuffer(L, code.data(), code.size(), "@user_script"), 0) << code;
        EXPECT_EQ(lua_pcall(L, 0, 1, 0), 0) << code;
        keldotest::replyClear(caller_);
        caller_->kwp = caller_kwp;
        server.lua_client->kwp = script_kwp;
        int top = lua_gettop(L);
        luaReplyToKeldoReply(caller_, L);
        EXPECT_EQ(lua_gettop(L), top - 1) << code;
        server.lua_client->kwp = 2;
        caller_->kwp = 2;
        std::string out = keldotest::replyOutput(caller_);
        keldotest::replyClear(caller_);
        return out;
    }

    lua_State *L = nullptr;
    client *caller_ = nullptr;
};

TEST_F(ScriptConvertTest, ReplyKindsBecomeValues) {
    std::string long_double = "," + std::string(5121, '1') + "\r\n";
    struct Case {
        std::string reply, value;
    } cases[] = {
        {":5\r\n", "5"},
        {":-12\r\n", "-12"},
        {std::string("$3\r\na\0c\r\n", 9), std::string("\"a\0c\"", 5)},
        {"$0\r\n\r\n", "\"\""},
        {"$-1\r\n", "false"},
        {"+OK\r\n", "{ok=\"OK\"}"},
        {"-ERR bad thing\r\n", "{err=\"ERR bad thing\"}"},
        {"*2\r\n:1\r\n$1\r\na\r\n", "{1=1,2=\"a\"}"},
        {"*-1\r\n", "false"},
        {"*0\r\n", "{}"},
        {"*2\r\n*1\r\n:1\r\n+x\r\n", "{1={1=1},2={ok=\"x\"}}"},
        // A protocol-3 null inside an array leaves a hole.
        {"*3\r\n:1\r\n_\r\n:3\r\n", "{1=1,3=3}"},
        {"%2\r\n$1\r\nk\r\n:1\r\n$1\r\nj\r\n#t\r\n", "{map={j=true,k=1}}"},
        {"~2\r\n$1\r\na\r\n$1\r\nb\r\n", "{set={a=true,b=true}}"},
        {"_\r\n", "nil"},
        {"#t\r\n", "true"},
        {"#f\r\n", "false"},
        {",3.5\r\n", "{double=3.5}"},
        {",-inf\r\n", "{double=-inf}"},
        {long_double, "{double=0}"},
        // The kinds without a script form of their own.
        {"=8\r\ntxt:abcd\r\n", "\"abcd\""},
        {"(123456789012345678901234567890\r\n", "\"123456789012345678901234567890\""},
        {"!7\r\nERR x y\r\n", "{err=\"ERR x y\"}"},
        {">2\r\n$7\r\nmessage\r\n:1\r\n", "{1=\"message\",2=1}"},
        {"|1\r\n+key\r\n:1\r\n:7\r\n", "7"},
        {"*4\r\n=7\r\ntxt:abc\r\n(12\r\n|1\r\n+a\r\n+b\r\n:3\r\n:4\r\n", "{1=\"abc\",2=\"12\",3=3,4=4}"},
        {"?what\r\n", "nil"},
    };
    for (const Case &tc : cases) EXPECT_EQ(toLua(tc.reply), tc.value) << esc(tc.reply);
}

TEST_F(ScriptConvertTest, ValuesBecomeReplies) {
    struct Case {
        const char *code;
        int caller_kwp, script_kwp;
        std::string reply;
    } cases[] = {
        {"return 'x'", 2, 2, "$1\r\nx\r\n"},
        {"return 3.7", 2, 2, ":3\r\n"},
        {"return -2.5", 2, 2, ":-2\r\n"},
        {"return 1e300", 2, 2, ":9223372036854775807\r\n"},
        {"return -1e300", 2, 2, ":-9223372036854775808\r\n"},
        {"return 0/0", 2, 2, ":0\r\n"},
        {"return '3.7'", 2, 2, "$3\r\n3.7\r\n"},
        {"return true", 2, 2, ":1\r\n"},
        {"return false", 2, 2, "$-1\r\n"},
        {"return false", 3, 2, "_\r\n"},
        {"return true", 3, 3, "#t\r\n"},
        {"return false", 2, 3, ":0\r\n"},
        {"return nil", 2, 2, "$-1\r\n"},
        {"return print", 3, 2, "_\r\n"},
        {"return {err = 'MYCODE something'}", 2, 2, "-MYCODE something\r\n"},
        {"return {err = 'a\\r\\nb'}", 2, 2, "-a  b\r\n"},
        {"return {ok = 'a\\r\\nb'}", 2, 2, "+a  b\r\n"},
        {"return {err = 5, ok = 'fine'}", 2, 2, "+fine\r\n"},
        {"return {double = 3.5}", 3, 2, ",3.5\r\n"},
        {"return {double = 3.5}", 2, 2, "$3\r\n3.5\r\n"},
        {"return {map = {a = 1}}", 3, 2, "%1\r\n$1\r\na\r\n:1\r\n"},
        {"return {map = {a = 1}}", 2, 2, "*2\r\n$1\r\na\r\n:1\r\n"},
        {"return {set = {a = true}}", 3, 2, "~1\r\n$1\r\na\r\n"},
        {"return {1, 2, nil, 4}", 2, 2, "*2\r\n:1\r\n:2\r\n"},
        {"return {1, {ok = 'x'}, {'y'}}", 2, 2, "*3\r\n:1\r\n+x\r\n*1\r\n$1\r\ny\r\n"},
        {"return {}", 2, 2, "*0\r\n"},
        // Fields are read raw: a metatable changes nothing.
        {"return setmetatable({}, {__index = function() return 'x' end})", 2, 2, "*0\r\n"},
    };
    for (const Case &tc : cases)
        EXPECT_EQ(toReply(tc.code, tc.caller_kwp, tc.script_kwp), tc.reply)
            << tc.code << " caller " << tc.caller_kwp << " script " << tc.script_kwp;
}

TEST_F(ScriptConvertTest, MapRepliesRoundTrip) {
    std::string text = "%1\r\n$1\r\nk\r\n$1\r\nv\r\n";
    int top = lua_gettop(L);
    kwpToLuaType(L, text.data());
    caller_->kwp = 3;
    luaReplyToKeldoReply(caller_, L);
    caller_->kwp = 2;
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(keldotest::replyOutput(caller_), text);
}

TEST_F(ScriptConvertTest, DeepTablesEndInTheStackLimitError) {
    std::string reply = toReply("local t = {} local cur = t for i = 1, 10000 do cur[1] = {} cur = cur[1] end "
                                "return t",
                                2);
    EXPECT_NE(reply.find("-ERR reached lua stack limit\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(0, 8), "*1\r\n*1\r\n");
}

TEST_F(ScriptConvertTest, ErrorTablesNameTheCallingLine) {
    luaRestoreGlobals(L);
    std::string code = "local x = 1\nreturn keldo.error_reply(5)";
    ASSERT_EQ(luaL_loadbuffer(L, code.data(), code.size(), "@user_script"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(render(L, -1), "{err=\"@user_script: 2: wrong number or type of arguments\"}");
    lua_pop(L, 1);
}

// The conversion of a result under the time limit: the check runs as the
// work goes on, and a check that asks to stop takes back everything the
// conversion had added, whatever the caller's output held before (its
// static buffer, reply blocks, the last one partly used); the value is
// popped either way. Unstopped, the reply is byte for byte the plain one.
int checks_until_stop = 0; // the check that asks to stop; 0: none does
int checks_run = 0;
int StopAtCheck() { return ++checks_run == checks_until_stop; }

TEST_F(ScriptConvertTest, AStoppedConversionLeavesNothingBehind) {
    // 1,000 rows, each an array, a map with a deferred length, a double,
    // an error and a string.
    const std::string code = "local t = {} for i = 1, 1000 do "
                             "t[i] = {i, {map = {k = i}}, {double = i / 2}, {err = 'E ' .. i}, 'row'} end "
                             "return t";
    luaRestoreGlobals(L);
    ASSERT_EQ(luaL_loadbuffer(L, code.data(), code.size(), "@user_script"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    int top = lua_gettop(L);

    caller_->kwp = 3;
    lua_pushvalue(L, -1);
    luaReplyToKeldoReply(caller_, L);
    const std::string whole = keldotest::replyOutput(caller_);
    keldotest::replyClear(caller_);

    const std::string before[] = {"", "+small\r\n", "$20000\r\n" + std::string(20000, 'x') + "\r\n"};
    for (const std::string &prefix : before) {
        for (int stop_at : {1, 3, 0}) {
            keldotest::replyClear(caller_);
            if (!prefix.empty()) addReplyProto(caller_, prefix.data(), prefix.size());
            size_t bytes_before = caller_->reply_bytes;
            checks_until_stop = stop_at;
            checks_run = 0;
            lua_pushvalue(L, -1);
            int done = luaReplyToKeldoReplyInTime(caller_, L, StopAtCheck, 100);
            EXPECT_EQ(lua_gettop(L), top);
            if (stop_at == 0) {
                EXPECT_GT(checks_run, 50) << "the work is not counted";
                EXPECT_EQ(done, 1);
                EXPECT_TRUE(keldotest::replyOutput(caller_) == prefix + whole);
            } else {
                EXPECT_EQ(done, 0) << stop_at;
                EXPECT_EQ(checks_run, stop_at);
                EXPECT_TRUE(keldotest::replyOutput(caller_) == prefix) << prefix.size() << " " << stop_at;
                EXPECT_EQ(caller_->reply_bytes, bytes_before);
                // The output goes on where the mark was.
                addReplyProto(caller_, "+next\r\n", 7);
                EXPECT_TRUE(keldotest::replyOutput(caller_) == prefix + "+next\r\n");
            }
        }
    }
    caller_->kwp = 2;
    keldotest::replyClear(caller_);
    lua_settop(L, top - 1);
}

} // namespace
