// Scripts that run past lua-time-limit: other clients get BUSY (only SCRIPT
// KILL and the listed exceptions pass), SCRIPT KILL ends a script that has
// not written, whatever it runs (a loop that catches errors, an error
// handler, a coroutine, a long pattern match, table move or JSON coding in
// C, the conversion of its result into the reply), and refuses one that
// wrote, which SHUTDOWN NOSAVE still ends; the server serves normally again
// afterwards.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using std::chrono::milliseconds;

const char *kBusy = "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.";

std::string Req(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class ScriptBusyTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer({"lua-time-limit 100"}));
        c_ = Connect();
        ASSERT_TRUE(c_);
    }

    std::string Run(const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c_.get(), args).get());
    }

    // Starts a script on its own connection and waits (bounded) until the
    // server answers BUSY. The arguments may be tens of megabytes.
    std::unique_ptr<keldotest::RawConnection> StartBusy(const std::string &body,
                                                        const std::vector<std::string> &args = {}) {
        auto runner = Raw();
        std::vector<std::string> eval = {"EVAL", body, "0"};
        eval.insert(eval.end(), args.begin(), args.end());
        if (!runner) return nullptr;
        ::testing::AssertionResult sent = runner->Send(Req(eval), keldotest::kBulkTimeout);
        if (!sent) {
            ADD_FAILURE() << sent.message();
            return nullptr;
        }
        if (keldotest::WaitUntil([&] { return Run({"PING"}) == kBusy; }, keldotest::kBulkTimeout))
            return runner;
        ADD_FAILURE() << "the script never became busy";
        return nullptr;
    }

    // The error reply the runner receives, as one line.
    static std::string ReadReply(keldotest::RawConnection *runner) {
        std::string line;
        EXPECT_TRUE(runner->ReadLine(&line));
        return line;
    }

    keldotest::ContextPtr c_;
};

TEST_F(ScriptBusyTest, KillEndsALoopingScript) {
    auto runner = StartBusy("while true do end");
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"GET", "k"}), kBusy);
    EXPECT_EQ(Run({"SCRIPT", "EXISTS", "x"}), kBusy);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    EXPECT_EQ(ReadReply(runner.get()), "-ERR Error running script (call to "
                                       "f_694a5fe1ddb97a4c6a1bf299d9537c7d3d0f84e7): @user_script:1: Script "
                                       "killed by user with SCRIPT KILL...\r\n");
    EXPECT_EQ(Run({"PING"}), "+PONG");
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "-NOTBUSY No scripts in execution right now.");
    // The runner's connection works on.
    ASSERT_TRUE(runner->Send(Req({"PING"})));
    EXPECT_TRUE(runner->Expect("+PONG\r\n"));
}

TEST_F(ScriptBusyTest, KillReachesALoopThatCatchesErrors) {
    auto runner = StartBusy("local i = 0\n"
                            "while true do\n"
                            "  pcall(function() while true do i = i + 1 end end)\n"
                            "end\n");
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    std::string reply = ReadReply(runner.get());
    EXPECT_NE(reply.find("Script killed by user with SCRIPT KILL..."), std::string::npos) << reply;
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

TEST_F(ScriptBusyTest, AScriptThatWroteCannotBeKilled) {
    // Busy for one to two seconds of the server clock, after a write.
    auto runner = StartBusy("keldo.call('SET', 'x', '1')\n"
                            "local t0 = tonumber(keldo.call('TIME')[1])\n"
                            "while tonumber(keldo.call('TIME')[1]) < t0 + 2 do end\n"
                            "return 7\n");
    ASSERT_TRUE(runner);
    EXPECT_EQ(
        Run({"SCRIPT", "KILL"}),
        "-UNKILLABLE Sorry the script already executed write commands against the dataset. You can either "
        "wait the script termination or kill the server in a hard way using the SHUTDOWN NOSAVE command.");
    EXPECT_EQ(Run({"GET", "x"}), kBusy);
    EXPECT_EQ(ReadReply(runner.get()), ":7\r\n");
    EXPECT_EQ(Run({"GET", "x"}), "\"1\"");
}

// A table shared 10^5 times by a table shared 100 times: 10^8 leaves, from
// about 1,100 steps of the script.
const std::string kSharedShape = "local a = {} for i = 1, 1000 do a[i] = 0.1 end "
                                 "local b = {} for i = 1, 1000 do b[i] = a end "
                                 "local c = {} for i = 1, 100 do c[i] = b end ";

// The conversion of a result into the reply used to run after the script's
// limit had ended: seconds without BUSY or SCRIPT KILL, then gigabytes
// queued for the caller.
TEST_F(ScriptBusyTest, KillEndsTheConversionOfALongResult) {
    auto runner = StartBusy(kSharedShape + "return c");
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"GET", "k"}), kBusy);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    // The kill error alone (no position: the script's code had ended), and
    // nothing of the partial reply before or after it.
    EXPECT_EQ(ReadReply(runner.get()), "-ERR Error running script (call to "
                                       "f_60ab3cd52b22b51709af26be1581cf49a9e44c6f): Script killed by user "
                                       "with SCRIPT KILL...\r\n");
    ASSERT_TRUE(runner->Send(Req({"PING"})));
    EXPECT_TRUE(runner->Expect("+PONG\r\n"));
    EXPECT_EQ(Run({"PING"}), "+PONG");
    EXPECT_EQ(Run({"EVAL", "return 1", "0"}), ":1");
}

// Replies that the kill took back were never sent: they count nowhere. A
// result of 20,000 references to a table of 1,000 errors used to add up to
// the 2 * 10^7 error replies converted before the kill to the statistics.
TEST_F(ScriptBusyTest, KilledConversionCountsNoErrors) {
    auto runner = StartBusy("local e = {} for i = 1, 1000 do e[i] = {err = 'MYERR lost'} end "
                            "local t = {} for i = 1, 20000 do t[i] = e end return t");
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    std::string reply = ReadReply(runner.get());
    EXPECT_NE(reply.find("Script killed by user with SCRIPT KILL..."), std::string::npos) << reply;
    // One BUSY (StartBusy's) and the killed error.
    std::string info = keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "all"}).get());
    EXPECT_EQ(keldotest::InfoField(info, "total_error_replies"), 2) << info;
    EXPECT_EQ(info.find("errorstat_MYERR"), std::string::npos) << info;
    EXPECT_NE(info.find("errorstat_BUSY:count=1\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("errorstat_ERR:count=1\r\n"), std::string::npos) << info;
    // A conversion that is kept counts its errors.
    EXPECT_EQ(Run({"EVAL", "return {{err = 'MYERR a'}, {err = 'MYERR b'}}", "0"}), "[-MYERR a, -MYERR b]");
    info = keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "all"}).get());
    EXPECT_EQ(keldotest::InfoField(info, "total_error_replies"), 4) << info;
    EXPECT_NE(info.find("errorstat_MYERR:count=2\r\n"), std::string::npos) << info;
}

// cjson.decode of a long argument: 2^22 pairs of one object (24 MB).
TEST_F(ScriptBusyTest, KillEndsTheDecodingOfALongArgument) {
    std::string pairs = "\"a\":1,";
    for (int i = 0; i < 22; i++) pairs += pairs;
    const std::string json = "{" + pairs + "\"a\":1}";
    auto runner = StartBusy("return #cjson.decode(ARGV[1])", {json});
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    std::string reply = ReadReply(runner.get());
    EXPECT_NE(reply.find(": @user_script:1: Script killed by user with SCRIPT KILL..."), std::string::npos)
        << reply;
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

// After a write SCRIPT KILL is refused, whatever runs; SHUTDOWN NOSAVE still
// ends the server (it used to wait for the long work in C to end).
struct WroteShape {
    const char *name;
    std::string body; // runs after a write
    std::string arg;  // ARGV[1], when not empty
};

void PrintTo(const WroteShape &shape, std::ostream *os) { *os << shape.name; }

class ScriptThatWroteTest : public ScriptBusyTest, public ::testing::WithParamInterface<WroteShape> {};

TEST_P(ScriptThatWroteTest, OnlyShutdownNosaveEndsIt) {
    std::vector<std::string> args;
    if (!GetParam().arg.empty()) args.push_back(GetParam().arg);
    auto runner = StartBusy("keldo.call('SET', 'x', '1') " + GetParam().body, args);
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}).rfind("-UNKILLABLE Sorry the script already executed write commands", 0), 0u);
    EXPECT_EQ(Run({"GET", "x"}), kBusy);
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(Req({"SHUTDOWN", "NOSAVE"})));
    EXPECT_TRUE(raw->ExpectClosed());
    int status = server().KillAndWait(0);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << keldotest::DescribeWaitStatus(status);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScriptThatWroteTest,
    ::testing::Values(
        WroteShape{"LongMatch", "return string.find(string.rep('a', 24), string.rep('a*', 24) .. 'b')"},
        WroteShape{"LongClass", "return string.find(string.rep('b', 100000), '[' .. string.rep('a', 100000) .. ']')"},
        WroteShape{"JsonEncode", kSharedShape + "return #cjson.encode(c)"},
        WroteShape{"ResultConversion", kSharedShape + "return c"},
        // Instructions slow in proportion to their 16 MB operand, from the
        // first one on (no set-up in the script).
        WroteShape{"LongStringCompare",
                   "local a = ARGV[1] local n = 0 "
                   "for i = 1, 30000 do if a < a then n = n + 1 end end return n",
                   std::string(1 << 24, 'x')},
        WroteShape{"LongStringArithmetic",
                   "local a = ARGV[1] local n = 0 for i = 1, 3000 do n = n + (a + 0) end return n",
                   std::string(1 << 24, ' ') + "1"}),
    [](const ::testing::TestParamInfo<WroteShape> &info) { return std::string(info.param.name); });

// Every shape of a script that does not end by itself: SCRIPT KILL ends it.
// The kill error used to start the script's own error handler with hooks
// off (where its loop never ended and the server answered nothing), to be
// caught for good by coroutine.resume, or never to be raised at all while
// the interpreter's C code ran (no BUSY either).
struct LoopingShape {
    const char *name;
    const char *body; // one line, so the error names line 1
};

void PrintTo(const LoopingShape &shape, std::ostream *os) { *os << shape.name; }

class ScriptKillTest : public ScriptBusyTest, public ::testing::WithParamInterface<LoopingShape> {};

TEST_P(ScriptKillTest, KillEndsTheScript) {
    auto runner = StartBusy(GetParam().body);
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    std::string reply = ReadReply(runner.get());
    EXPECT_EQ(reply.rfind("-ERR Error running script (call to f_", 0), 0u) << reply;
    const std::string end = ": @user_script:1: Script killed by user with SCRIPT KILL...\r\n";
    EXPECT_TRUE(reply.size() > end.size() && reply.compare(reply.size() - end.size(), end.size(), end) == 0)
        << reply;
    EXPECT_EQ(Run({"PING"}), "+PONG");
    EXPECT_EQ(Run({"EVAL", "return 1", "0"}), ":1");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScriptKillTest,
    ::testing::Values(
        LoopingShape{"XpcallHandler", "xpcall(function() error('x') end, function() while true do end end)"},
        LoopingShape{"HandlerThatCatches", "xpcall(function() error('x') end, function() "
                                           "while true do pcall(function() while true do end end) end end)"},
        LoopingShape{"HandlerInACoroutine", "coroutine.wrap(function() xpcall(function() error('x') end, "
                                            "function() while true do end end) end)()"},
        LoopingShape{"CoroutineCaughtByResume",
                     "coroutine.resume(coroutine.create(function() while true do end end)) return 'ran on'"},
        LoopingShape{"NewCoroutinesInALoop",
                     "while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
        LoopingShape{"BacktrackingMatch", "return string.find(string.rep('a', 24), string.rep('a*', 24) .. 'b')"},
        LoopingShape{"LazyMatch", "return string.find(string.rep('a', 3000), '.-.-.-.-b')"},
        // The length operator finds a border of 5 * 2^27 by doubling: as
        // many moves for 33 elements.
        // Long character classes, read whole at every step of the matcher.
        LoopingShape{"LongClassInFind",
                     "return string.find(string.rep('b', 100000), '[' .. string.rep('a', 100000) .. ']')"},
        LoopingShape{"FrontierInGsub",
                     "return string.gsub(string.rep('b', 100000), '%f[' .. string.rep('a', 100000) .. ']', '')"},
        LoopingShape{"RepeatedLongClass",
                     "return string.find(string.rep('b', 100000), '[' .. string.rep('a', 100000) .. 'b]*c')"},
        LoopingShape{"NegatedClassInGmatch", "for w in string.gmatch(string.rep('b', 100000), "
                                             "'[^' .. string.rep('a', 100000) .. ']') do end"},
        // JSON encoding of a table shared 10^5 times (400 MB of text).
        LoopingShape{"JsonEncodeSharedTable",
                     "local a = {} for i = 1, 1000 do a[i] = 0.1 end local b = {} for i = 1, 1000 do b[i] = a end "
                     "local c = {} for i = 1, 100 do c[i] = b end return #cjson.encode(c)"},
        LoopingShape{"TableInsertMoves", "local src = {'return {1, 2, 3, 4'} "
                                         "for k = 0, 27 do src[#src + 1] = ', [' .. 5 * 2 ^ k .. '] = 1' end "
                                         "local t = loadstring(table.concat(src) .. '}')() "
                                         "table.insert(t, 1, 'x')"},
        // Copies of a 1 MB string, one instruction each.
        LoopingShape{"LongStringCopies", "local s = string.rep('x', 2 ^ 20) while true do local t = s:upper() end"}),
    [](const ::testing::TestParamInfo<LoopingShape> &info) { return std::string(info.param.name); });

} // namespace
