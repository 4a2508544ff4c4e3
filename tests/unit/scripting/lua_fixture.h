#pragma once
// Runs script chunks in the server's interpreter as EVAL would (fresh
// globals, generator seeded with 0, the run's error handler), for the unit
// tests of the sandbox and the interpreter's limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rand.h"
#include "scripting/lua.h"
#include "scripting/scripting.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace keldotest {

class LuaTest : public RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        ensureServerLists();
        if (server.lua == nullptr) scriptingInit(1);
    }

    // Runs code as a script does (fresh globals, seed 0, the error
    // handler): "ok:" and the first result as text, or "err:" and the
    // message.
    static std::string run(const std::string &code) {
        lua_State *L = server.lua;
        luaRestoreGlobals(L);
        keldoSrand48(0);
        int base = lua_gettop(L);
        lua_getglobal(L, "__keldo__err__handler");
        std::string out;
        if (luaL_loadbuffer(L, code.data(), code.size(), "@user_script") != 0) {
            out = std::string("err:") + lua_tostring(L, -1);
        } else if (lua_pcall(L, 0, 1, base + 1) != 0) {
            out = std::string("err:") + lua_tostring(L, -1);
        } else {
            size_t len = 0;
            if (lua_isnil(L, -1)) {
                out = "ok:nil";
            } else if (lua_isboolean(L, -1)) {
                out = lua_toboolean(L, -1) ? "ok:true" : "ok:false";
            } else {
                const char *s = lua_tolstring(L, -1, &len);
                out = s ? "ok:" + std::string(s, len) : "ok:?";
            }
        }
        lua_settop(L, base);
        return out;
    }

    struct Case {
        const char *code;
        const char *want; // exact "ok:..." or a substring of "err:..."
    };
    static void check(const std::vector<Case> &cases) {
        for (auto &tc : cases) {
            std::string got = run(tc.code);
            std::string want = tc.want;
            if (want.rfind("ok:", 0) == 0)
                EXPECT_EQ(got, want) << tc.code;
            else
                EXPECT_TRUE(got.rfind("err:", 0) == 0 && got.find(want) != std::string::npos)
                    << tc.code << " -> " << got;
        }
    }
};

} // namespace keldotest
