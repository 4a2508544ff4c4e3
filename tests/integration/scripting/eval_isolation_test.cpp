// What a script leaves behind for the next one: running out of memory
// (inside the interpreter or inside cjson) fails only that script, and its
// garbage goes at once; the settings a script gives cjson and the collector
// go back to their defaults after it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::Show;

// 40 MB of strings, then a table whose hash part (20 MB at 2^19 keys) the
// interpreter cannot allocate.
const char *kInterpreterOutOfMemory = "local s = string.rep('x', 1000):rep(1000) "
                                      "local t = {} for i = 1, 40 do t[i] = s .. i end "
                                      "local big = {} for i = 1, 1e7 do big[-i] = true end";

class EvalIsolationTest : public keldotest::ConnectedServerTest {
protected:
    // The reply of a script that failed for lack of memory.
    std::string OutOfMemory(const std::string &body) {
        std::string r = Run({"SCRIPT", "LOAD", body});
        return "-ERR Error running script (call to f_" + (r.size() == 42 ? r.substr(1, 40) : "?") +
               "): not enough memory";
    }
    long long LuaMemory() {
        return keldotest::InfoField(keldotest::ReplyText(keldotest::Command(c_.get(), "INFO memory")),
                                    "used_memory_lua");
    }
};

// A server whose allocations of more than 16 MB fail, with no limit on the
// total: the interpreter and cjson then meet a failed allocation at once.
// That is AddressSanitizer's per-allocation limit (the integration tests run
// in that build; an address-space limit does not fit its shadow memory).
// The scripts build tens of megabytes first: the connection waits for them
// as for any command of that size.
class EvalOutOfMemoryTest : public EvalIsolationTest {
protected:
    void SetUp() override {
#if !defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "needs AddressSanitizer's allocation limit";
#else
        const char *inherited = getenv("ASAN_OPTIONS");
        keldotest::ServerOptions options;
        options.env = {std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                       ":allocator_may_return_null=1:max_allocation_size_mb=16"};
        ASSERT_TRUE(StartServer(options));
        c_ = keldotest::ConnectContext(server().port(), 2, keldotest::kBulkTimeout);
        ASSERT_TRUE(c_ != nullptr);
#endif
    }
};

// cjson's buffers used to end the process ("Out of memory", exit status 255)
// when they could not grow.
TEST_F(EvalOutOfMemoryTest, FailsOnlyTheScript) {
    // 3 MB of control characters encode to 18 MB.
    const std::string big = "(function() local b = ('\\1'):rep(1000):rep(1000) return b .. b .. b end)()";
    const std::vector<std::string> scripts = {
        "return #cjson.encode(" + big + ")",                                   // the kept buffer
        "cjson.encode_keep_buffer(false) return #cjson.encode(" + big + ")",   // a private one
        "return #cjson.encode({1, {2, " + big + "}})",                         // deep inside a value
        kInterpreterOutOfMemory,
    };
    for (const std::string &body : scripts) {
        EXPECT_EQ(Run({"EVAL", body, "0"}), OutOfMemory(body)) << body;
        EXPECT_EQ(Run({"PING"}), "+PONG");
        EXPECT_EQ(Run({"EVAL", "return cjson.encode({1, 'a'})", "0"}), "\"[1,\\\"a\\\"]\"");
    }
    // Caught inside the script, which goes on; so does cjson.
    EXPECT_EQ(Run({"EVAL", "local ok, err = pcall(cjson.encode, " + big + ") return {err, cjson.encode({2})}", "0"}),
              "[\"not enough memory\", \"[2]\"]");
}

// The 40 MB of strings a failed script left used to stay until the collector
// came round to them, dozens of scripts later.
TEST_F(EvalOutOfMemoryTest, GarbageGoesAtOnce) {
    long long before = LuaMemory();
    ASSERT_GT(before, 0);
    ASSERT_EQ(Run({"EVAL", kInterpreterOutOfMemory, "0"}), OutOfMemory(kInterpreterOutOfMemory));
    EXPECT_LT(LuaMemory(), before + 20 * 1024 * 1024);
}

// After a memory error, whichever library raised it and whether or not the
// script caught it, the memory is back before the next script: the
// interpreter's buffer for building strings used to keep the size of the
// longest string and halve only at each full collection, kpack's error was
// not taken for a memory error (its garbage and its buffer stayed until
// the collector came round to them), and a caught error left everything
// behind.
TEST_F(EvalOutOfMemoryTest, EveryMemoryErrorGivesTheMemoryBack) {
    const std::string doubling = "local s = 'x' while true do s = s .. s end";
    const struct {
        std::string body;
        bool fails; // else it returns false
    } cases[] = {
        {doubling, true},
        // 20 MB of strings to pack: kpack's buffer cannot grow to hold them.
        {"local s = string.rep('x', 1000) local t = {} for i = 1, 20000 do t[i] = s .. i end "
         "return #kpack.pack(t)",
         true},
        {"local b = ('\\1'):rep(1000):rep(1000) return #cjson.encode(b .. b .. b)", true},
        {"return (pcall(function() " + doubling + " end))", false},
    };
    for (const auto &k : cases) {
        std::string expected = k.fails ? OutOfMemory(k.body) : "(nil)";
        long long before = LuaMemory();
        ASSERT_GT(before, 0);
        EXPECT_EQ(Run({"EVAL", k.body, "0"}), expected) << k.body;
        EXPECT_LT(LuaMemory(), before + 1024 * 1024) << k.body;
        EXPECT_EQ(Run({"EVAL", "return #kpack.pack(string.rep('x', 100))", "0"}), ":102");
    }
}

// Each case: a script that changes a setting, and a probe whose reply shows
// the default. The probe must give the same reply before and after.
TEST_F(EvalIsolationTest, EveryScriptStartsWithTheDefaults) {
    const std::string nested = "string.rep('[', 1100) .. string.rep(']', 1100)";
    const struct {
        std::string change, probe, reply;
    } cases[] = {
        {"cjson.encode_number_precision(1)", "return cjson.encode(3.14159)", "\"3.14159\""},
        {"cjson.encode_max_depth(1)", "return cjson.encode({{1}})", "\"[[1]]\""},
        {"cjson.decode_max_depth(2000)", "return (pcall(cjson.decode, " + nested + "))", "(nil)"},
        {"cjson.encode_sparse_array(true)", "return (pcall(cjson.encode, {[1] = 1, [20] = 2}))", "(nil)"},
        {"cjson.encode_keep_buffer(false)", "return tostring(cjson.encode_keep_buffer())", "\"true\""},
        {"cjson.encode_invalid_numbers(true)", "return (pcall(cjson.encode, math.huge))", "(nil)"},
        {"cjson.decode_invalid_numbers(false)", "return (pcall(cjson.decode, '0x10'))", ":1"},
        // 200,000 tables of garbage: a running collector keeps up with them.
        {"collectgarbage('stop')",
         "local c = collectgarbage('count') for i = 1, 200000 do local t = {i} end "
         "return collectgarbage('count') - c < 4096",
         ":1"},
        {"collectgarbage('setpause', 1000)", "return collectgarbage('setpause', 200)", ":200"},
        {"collectgarbage('setstepmul', 1000)", "return collectgarbage('setstepmul', 200)", ":200"},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(Run({"EVAL", k.probe, "0"}), k.reply) << k.probe;
        EXPECT_EQ(Run({"EVAL", k.change + " return 1", "0"}), ":1") << k.change;
        EXPECT_EQ(Run({"EVAL", k.probe, "0"}), k.reply) << "after " << k.change;
    }
}

// A script that gave its own function another environment used to find it
// again on its next run.
TEST_F(EvalIsolationTest, EveryRunStartsInTheGlobals) {
    const std::string body = "setfenv(1, {}) return 1";
    EXPECT_EQ(Run({"EVAL", body, "0"}), ":1");
    EXPECT_EQ(Run({"EVAL", body, "0"}), ":1");
}

} // namespace
