// The script debugger over a raw connection: forked (YES) and synchronous
// (SYNC) sessions from the first stop to "<endsession>", the commands
// (breakpoints, print, eval, keldo, maxlen, list, help), the stops at
// keldo.breakpoint() and after the time limit, and the protocol errors that
// end a session; signals handled while a session waits do not end it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/debugger_session.h"
#include "support/fixture.h"
#include "support/peer_listener.h"
#include "support/signals.h"

namespace {

using keldotest::RawConnection;
using std::chrono::milliseconds;
using Lines = keldotest::DebugLog;
using keldotest::EncodeCommand;

class ScriptDebuggerTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer({"lua-time-limit 300"}));
        c_ = Connect();
        ASSERT_TRUE(c_);
    }

    std::string Run(const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c_.get(), args).get());
    }

    // A connection armed with SCRIPT DEBUG mode that sent the EVAL; the
    // first array of the session goes to *first.
    std::unique_ptr<RawConnection> Session(const std::string &mode, const std::vector<std::string> &eval,
                                           Lines *first) {
        return keldotest::StartDebugSession(Raw(), mode, eval, first);
    }

    static Lines ReadLog(RawConnection *raw, milliseconds wait = keldotest::kWaitBound) {
        return keldotest::ReadDebugLog(raw, wait);
    }

    // Sends a debugger command and returns the log it produced.
    static Lines Cmd(RawConnection *raw, const std::vector<std::string> &args) {
        return keldotest::DebugCommand(raw, args);
    }

    keldotest::ContextPtr c_;
};

const char *kTwoLines = "keldo.call('SET', 'dbg', '1')\nreturn 'done'";

TEST_F(ScriptDebuggerTest, ForkedSessionLeavesTheDatasetAlone) {
    Lines first;
    auto raw = Session("YES", {"EVAL", kTwoLines, "0"}, &first);
    ASSERT_TRUE(raw);
    EXPECT_EQ(first,
              (Lines{"* Stopped at 1, stop reason = step over", "-> 1   keldo.call('SET', 'dbg', '1')"}));
    EXPECT_EQ(Cmd(raw.get(), {"s"}),
              (Lines{"<keldo> SET dbg 1", "<reply> \"+OK\"", "* Stopped at 2, stop reason = step over",
                     "-> 2   return 'done'"}));
    EXPECT_EQ(Cmd(raw.get(), {"s"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(raw->Expect("$4\r\ndone\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    // The child wrote into its own copy.
    EXPECT_EQ(Run({"GET", "dbg"}), "(nil)");
}

TEST_F(ScriptDebuggerTest, SyncSessionKeepsWritesAndClosesTheConnection) {
    Lines first;
    auto raw = Session("SYNC", {"EVAL", kTwoLines, "0"}, &first);
    ASSERT_TRUE(raw);
    EXPECT_EQ(first[0], "* Stopped at 1, stop reason = step over");
    EXPECT_EQ(Cmd(raw.get(), {"c"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(raw->Expect("$4\r\ndone\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    EXPECT_EQ(Run({"GET", "dbg"}), "\"1\"");

    // Abort keeps what was written before it.
    raw = Session("SYNC", {"EVAL", "keldo.call('SET', 'a', '1')\nkeldo.call('SET', 'b', '1')", "0"}, &first);
    ASSERT_TRUE(raw);
    Cmd(raw.get(), {"n"});
    EXPECT_EQ(Cmd(raw.get(), {"a"}), (Lines{"<endsession>"}));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    EXPECT_NE(line.find("script aborted for user request"), std::string::npos) << line;
    EXPECT_EQ(Run({"MGET", "a", "b"}), "[\"1\", (nil)]");
}

// Signals the server handles while a synchronous session waits for its
// client (its socket has a receive time-out, so they interrupt the read) do
// not end the session.
TEST_F(ScriptDebuggerTest, SyncSessionWaitsThroughSignals) {
    Lines first;
    auto raw = Session("SYNC", {"EVAL", kTwoLines, "0"}, &first);
    ASSERT_TRUE(raw);
    EXPECT_EQ(first.at(0), "* Stopped at 1, stop reason = step over");
    {
        keldotest::MainThreadSignals storm(server().pid());
        EXPECT_TRUE(keldotest::WaitUntil([&] { return storm.Sent() > 20; }));
    }
    EXPECT_EQ(Cmd(raw.get(), {"s"}),
              (Lines{"<keldo> SET dbg 1", "<reply> \"+OK\"", "* Stopped at 2, stop reason = step over",
                     "-> 2   return 'done'"}));
    EXPECT_EQ(Cmd(raw.get(), {"c"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(raw->Expect("$4\r\ndone\r\n"));
}

// Among the signals, a shutdown request still ends a synchronous session's
// wait for its client: the script runs to its end and the server exits.
TEST_F(ScriptDebuggerTest, ShutdownRequestEndsASyncSessionsWait) {
    Lines first;
    auto raw = Session("SYNC", {"EVAL", kTwoLines, "0"}, &first);
    ASSERT_TRUE(raw);
    EXPECT_EQ(first.at(0), "* Stopped at 1, stop reason = step over");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server().Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000));
}

TEST_F(ScriptDebuggerTest, Commands) {
    Lines first;
    auto raw = Session(
        "YES",
        {"EVAL", "local t = {KEYS[1], x = {1}}\nlocal big = string.rep('x', 1000)\nreturn #big", "1", "k1"},
        &first);
    ASSERT_TRUE(raw);
    RawConnection *r = raw.get();
    struct Step {
        std::vector<std::string> cmd;
        Lines log;
    } steps[] = {
        {{"b", "3"}, {"   2   local big = string.rep('x', 1000)", "  #3   return #big"}},
        {{"b", "3"}, {"Wrong line number."}},
        {{"b", "9"}, {"Wrong line number."}},
        {{"b", "x"}, {"Invalid argument:'x'"}},
        {{"b"}, {"1 breakpoints set:", "  #3   return #big"}},
        {{"b", "-3"}, {"Breakpoint removed."}},
        {{"b", "-3"}, {"No breakpoint in the specified line."}},
        {{"b", "-9223372036854775808"}, {"No breakpoint in the specified line."}},
        {{"b", "0"}, {"All breakpoints removed."}},
        {{"b"}, {"No breakpoints set. Use 'b <line>' to add one."}},
        {{"p", "KEYS"}, {"<value> {\"k1\"}"}},
        {{"p", "nope"}, {"No such variable."}},
        {{"p"}, {"No local variables in the current context."}},
        {{"e", "1", "+", "1"}, {"<retval> 2"}},
        {{"e", "local z = 5"}, {"<retval> nil"}},
        {{"e", "error('boom')"}, {"<error> ldb_eval:1: boom"}},
        {{"e", "t"}, {"<error> ldb_eval:1: Script attempted to access nonexistent global variable 't'"}},
        {{"k"}, {"<error> Unknown Keldo Lua debugger command or wrong number of arguments."}},
        {{"k", "DEL", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
         {"<keldo> DEL a b c d e f g h i ... (1 more)", "<reply> 0"}},
        {{"k", "GET", "nokey"}, {"<keldo> GET nokey", "<reply> NULL"}},
        {{"k", "NOPE"}, {"<keldo> NOPE", "<error> Unknown Keldo command called from Lua script"}},
        {{"l", "2", "0"}, {"   2   local big = string.rep('x', 1000)"}},
        {{"w"},
         {"-> 1   local t = {KEYS[1], x = {1}}", "   2   local big = string.rep('x', 1000)",
          "   3   return #big"}},
        {{"t"}, {"In top level:", "-> 1   local t = {KEYS[1], x = {1}}"}},
        {{"zz"}, {"<error> Unknown Keldo Lua debugger command or wrong number of arguments."}},
        {{"n"}, {"* Stopped at 2, stop reason = step over", "-> 2   local big = string.rep('x', 1000)"}},
        {{"p"}, {"<value> t = {[1]=\"k1\"; [\"x\"]={1}}"}},
        {{"n"}, {"* Stopped at 3, stop reason = step over", "-> 3   return #big"}},
    };
    for (const Step &st : steps) {
        std::string cmd;
        for (auto &a : st.cmd) cmd += a + " ";
        EXPECT_EQ(Cmd(r, st.cmd), st.log) << cmd;
    }

    // Values are trimmed to maxlen (256 by default), with one hint.
    Lines big = Cmd(r, {"p", "big"});
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0], "<value> \"" + std::string(256 - 9, 'x') + " ...");
    EXPECT_EQ(big[1], "<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming.");
    EXPECT_EQ(Cmd(r, {"p", "big"}).size(), 1u);
    EXPECT_EQ(Cmd(r, {"m", "10"}), (Lines{"<value> replies are truncated at 60 bytes."}));
    EXPECT_EQ(Cmd(r, {"p", "big"})[0].size(), 64u);
    EXPECT_EQ(Cmd(r, {"m", "0"}), (Lines{"<value> replies are unlimited."}));
    EXPECT_EQ(Cmd(r, {"p", "big"})[0].size(), 8u + 1002u);
    EXPECT_EQ(Cmd(r, {"m"}), (Lines{"<value> replies are unlimited."}));

    Lines help = Cmd(r, {"h"});
    ASSERT_EQ(help.size(), 30u);
    EXPECT_EQ(help[0], "Keldo Lua debugger help:");
    EXPECT_EQ(help[20], "[k]eldo <cmd>        Execute a Keldo command.");
    EXPECT_EQ(help[25], "");
    EXPECT_EQ(help[29], "                     next line of code.");

    EXPECT_EQ(Cmd(r, {"c"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(r->Expect(":1000\r\n"));
}

TEST_F(ScriptDebuggerTest, BreakpointsKeldoBreakpointAndDebugLines) {
    Lines first;
    auto raw =
        Session("YES",
                {"EVAL",
                 "local a = 1\nlocal b = 2\nlocal c = 3\nkeldo.debug('at', a, {b})\nkeldo.breakpoint()\n"
                 "local d = 4\nreturn d",
                 "0"},
                &first);
    ASSERT_TRUE(raw);
    RawConnection *r = raw.get();
    // Of three breakpoints, the middle one is removed; the others stop.
    Cmd(r, {"b", "2", "3", "7"});
    EXPECT_EQ(Cmd(r, {"b", "-3"}), (Lines{"Breakpoint removed."}));
    EXPECT_EQ(Cmd(r, {"b"}), (Lines{"2 breakpoints set:", "  #2   local b = 2", "  #7   return d"}));
    EXPECT_EQ(Cmd(r, {"c"}), (Lines{"* Stopped at 2, stop reason = break point", "->#2   local b = 2"}));
    EXPECT_EQ(Cmd(r, {"c"}),
              (Lines{"<debug> line 4: \"at\", 1, {2}",
                     "* Stopped at 6, stop reason = keldo.breakpoint() called", "-> 6   local d = 4"}));
    EXPECT_EQ(Cmd(r, {"c"}), (Lines{"* Stopped at 7, stop reason = break point", "->#7   return d"}));
    EXPECT_EQ(Cmd(r, {"c"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(r->Expect(":4\r\n"));
}

// An endless loop stops at the time limit, and abort ends it, also a loop
// in an error handler, where the abort used to start the handler again
// with hooks off (a synchronous session then held the server for ever).
TEST_F(ScriptDebuggerTest, EndlessLoopStopsAtTheTimeLimit) {
    struct Case {
        const char *mode, *body, *line2;
    } cases[] = {
        {"YES", "local i = 0\nwhile true do i = i + 1 end", "while true do i = i + 1 end"},
        {"SYNC", "xpcall(function() error('x') end,\nfunction() while true do end end)\nreturn 1",
         "function() while true do end end)"},
    };
    for (const Case &tc : cases) {
        Lines first;
        auto raw = Session(tc.mode, {"EVAL", tc.body, "0"}, &first);
        ASSERT_TRUE(raw);
        RawConnection *r = raw.get();
        EXPECT_EQ(Cmd(r, {"c"}), (Lines{"* Stopped at 2, stop reason = timeout reached, infinite loop?",
                                        std::string("-> 2   ") + tc.line2}));
        EXPECT_EQ(Cmd(r, {"abort"}), (Lines{"<endsession>"}));
        std::string line;
        ASSERT_TRUE(r->ReadLine(&line));
        EXPECT_EQ(line.rfind("-ERR Error running script", 0), 0u) << line;
        EXPECT_NE(line.find("script aborted for user request"), std::string::npos) << line;
        EXPECT_EQ(Run({"PING"}), "+PONG");
    }
}

// A client that goes away while the script is stopped: the script runs on
// without stops, except after a timeout stop, where it is ended (it would
// otherwise loop unattended and hold a synchronous server for ever).
TEST_F(ScriptDebuggerTest, ClientLeavingWhileStopped) {
    Lines first;
    auto raw = Session(
        "SYNC", {"EVAL", "keldo.call('set', 'left', '1')\nkeldo.call('set', 'after', '2')", "0"}, &first);
    ASSERT_TRUE(raw);
    EXPECT_EQ(first.at(0), "* Stopped at 1, stop reason = step over");
    raw.reset();
    auto other = Raw();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send(EncodeCommand({"GET", "after"})));
    EXPECT_TRUE(other->Expect("$1\r\n2\r\n", milliseconds(10000)));

    raw = Session("SYNC", {"EVAL", "local i = 0\nwhile true do i = i + 1 end", "0"}, &first);
    ASSERT_TRUE(raw);
    EXPECT_EQ(Cmd(raw.get(), {"c"}), (Lines{"* Stopped at 2, stop reason = timeout reached, infinite loop?",
                                            "-> 2   while true do i = i + 1 end"}));
    raw.reset();
    ASSERT_TRUE(other->Send(EncodeCommand({"PING"})));
    EXPECT_TRUE(other->Expect("+PONG\r\n", milliseconds(10000)));
    EXPECT_NE(server().LogTail().find("Keldo synchronous debugging eval session ended"), std::string::npos);
}

TEST_F(ScriptDebuggerTest, ProtocolErrorsEndTheScript) {
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {"*0\r\n", "protocol error"},
        {"*1\r\n$0\r\n\r\n", "protocol error"},
        {"*1025\r\n", "protocol error"},
        {"*1\r\n$1025\r\n", "protocol error"},
        {"*1\r\nx\r\n", "protocol error"},
        // A request header that never ends. The session reads it 1 KB at a
        // time and looks for a whole request in all it holds after each
        // read: on a busy machine the megabyte takes longer than the usual
        // bounds.
        {"*" + std::string((1 << 20) + 1, '1'), "max client buffer reached"},
    };
    for (const Case &tc : cases) {
        Lines first;
        auto raw = Session("YES", {"EVAL", "return 1", "0"}, &first);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->Send(tc.bytes, keldotest::kBulkTimeout));
        EXPECT_EQ(ReadLog(raw.get(), keldotest::kBulkTimeout), (Lines{"<endsession>"})) << tc.error;
        std::string line;
        ASSERT_TRUE(raw->ReadLine(&line));
        EXPECT_NE(line.find(": " + tc.error + "\r\n"), std::string::npos) << line;
    }
}

// A synchronous session talks to the client of its EVAL, also after
// another client armed the debugger, ran its own (forked) session and went
// away: the session used to read and write that client's freed connection.
TEST_F(ScriptDebuggerTest, ASyncSessionIsTheEvalClientsAfterAnotherArmedTheDebugger) {
    auto mine = Raw();
    ASSERT_TRUE(mine);
    ASSERT_TRUE(mine->Send(EncodeCommand({"SCRIPT", "DEBUG", "SYNC"})));
    ASSERT_TRUE(mine->Expect("+OK\r\n"));
    Lines first;
    auto other = Session("YES", {"EVAL", "return 'theirs'", "0"}, &first);
    ASSERT_TRUE(other);
    EXPECT_EQ(Cmd(other.get(), {"c"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(other->Expect("$6\r\ntheirs\r\n"));
    EXPECT_TRUE(other->ExpectClosed());
    // A command served after the other EVAL: the server has freed its
    // client on the way (right after the fork).
    EXPECT_EQ(Run({"PING"}), "+PONG");

    ASSERT_TRUE(mine->Send(EncodeCommand({"EVAL", kTwoLines, "0"})));
    EXPECT_EQ(ReadLog(mine.get()),
              (Lines{"* Stopped at 1, stop reason = step over", "-> 1   keldo.call('SET', 'dbg', '1')"}));
    EXPECT_EQ(Cmd(mine.get(), {"c"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(mine->Expect("$4\r\ndone\r\n"));
    EXPECT_EQ(Run({"GET", "dbg"}), "\"1\"");
}

TEST_F(ScriptDebuggerTest, ArmingRules) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Not inside a pipeline.
    ASSERT_TRUE(raw->Send(EncodeCommand({"PING"}) + EncodeCommand({"SCRIPT", "DEBUG", "YES"})));
    EXPECT_TRUE(raw->Expect("+PONG\r\n-ERR SCRIPT DEBUG must be called outside a pipeline\r\n"));
    ASSERT_TRUE(raw->Send(EncodeCommand({"SCRIPT", "DEBUG", "YES"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    ASSERT_TRUE(raw->Send(EncodeCommand({"EVALSHA", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"})));
    EXPECT_TRUE(raw->Expect("-ERR Please use EVAL instead of EVALSHA for debugging\r\n"));
    ASSERT_TRUE(raw->Send(EncodeCommand({"SCRIPT", "DEBUG", "NO"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    ASSERT_TRUE(raw->Send(EncodeCommand({"EVAL", "return 1", "0"})));
    EXPECT_TRUE(raw->Expect(":1\r\n"));
}

} // namespace
