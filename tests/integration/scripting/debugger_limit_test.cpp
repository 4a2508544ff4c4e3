// The time limit of debugging runs reaches every piece of code the run
// executes, wherever it was compiled: chunks of loadstring and load, the
// debugger's own eval, functions that library functions call back, and
// library functions themselves. Past the limit the run stops at the prompt
// as it does on the script's own lines, and it ends when its client has
// gone, in the server (SYNC) and in a forked child (YES). Stepping and
// breakpoints still stop only on the script's own lines.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/debugger_session.h"
#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using keldotest::DebugCommand;
using keldotest::RawConnection;
using std::chrono::milliseconds;
using Lines = keldotest::DebugLog;

const char *const kTimeoutStop = "* Stopped at 1, stop reason = timeout reached, infinite loop?";

class DebuggerTimeLimitTest : public keldotest::ServerTest {
protected:
    void SetUp() override { ASSERT_TRUE(StartServer({"lua-time-limit 300"})); }

    std::unique_ptr<RawConnection> Session(const std::string &mode, const std::string &body, Lines *first) {
        return keldotest::StartDebugSession(Raw(), mode, {"EVAL", body, "0"}, first);
    }

    // Runs check on a session of body in each mode, in the server (SYNC)
    // and in a forked child (YES), stopped before its first line.
    void InEachMode(const std::string &body,
                    const std::function<void(std::unique_ptr<RawConnection>)> &check) {
        for (const char *mode : {"SYNC", "YES"}) {
            SCOPED_TRACE(mode);
            Lines first;
            auto raw = Session(mode, body, &first);
            ASSERT_TRUE(raw);
            check(std::move(raw));
        }
    }

    // Other clients are served again: the run has ended, or was never
    // holding the server.
    void ExpectServed() {
        auto other = Raw();
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->Send(keldotest::EncodeCommand({"PING"})));
        EXPECT_TRUE(other->Expect("+PONG\r\n", milliseconds(20000)));
    }

    // The client of a session past its limit leaves: the run ends, in the
    // server (others are served again) or in its child (which exits).
    void Leave(std::unique_ptr<RawConnection> raw) {
        raw.reset();
        ExpectServed();
        EXPECT_TRUE(NoChildLeft());
    }

    // Waits, bounded, until the server has no child left: a forked run has
    // ended.
    ::testing::AssertionResult NoChildLeft() {
        if (keldotest::WaitUntil([&] { return keldotest::ChildrenOf(server().pid()).empty(); }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "a debugging child is still running";
    }
};

// Code that runs outside the script's own lines, started with a command
// at the first stop: each loops for ever and must stop at the time limit,
// at the script's line that ran it.
struct OutsideCode {
    const char *name;
    const char *body;
    std::vector<std::string> start; // the debugger command that runs it
};

const OutsideCode kOutside[] = {
    {"the debugger's eval", "return 1", {"e", "while true do end"}},
    {"a loadstring chunk", "local f = loadstring('while true do end') f()", {"c"}},
    {"a load chunk",
     "local done = false local f = load(function() if done then return nil end done = true "
     "return 'while true do end' end) f()",
     {"c"}},
    {"a chunk as a gsub callback", "string.gsub('a', 'a', loadstring('while true do end'))", {"c"}},
    {"a chunk as a sort comparator", "table.sort({3, 2, 1}, loadstring('while true do end'))", {"c"}},
};

std::string SourceLine(const char *body) {
    std::string line = body;
    return "-> 1   " + line.substr(0, line.find('\n'));
}

// Past the limit the run stops; the client then leaves and the run ends,
// in the server and in a forked child.
TEST_F(DebuggerTimeLimitTest, CodeOutsideTheScriptStopsAtTheLimitAndEndsWhenTheClientHasGone) {
    for (const char *mode : {"SYNC", "YES"}) {
        for (const OutsideCode &tc : kOutside) {
            SCOPED_TRACE(std::string(mode) + ": " + tc.name);
            Lines first;
            auto raw = Session(mode, tc.body, &first);
            ASSERT_TRUE(raw);
            EXPECT_EQ(first.at(0), "* Stopped at 1, stop reason = step over");
            EXPECT_EQ(DebugCommand(raw.get(), tc.start), (Lines{kTimeoutStop, SourceLine(tc.body)}));
            Leave(std::move(raw));
        }
    }
    // Once per run, in the server.
    std::string log = keldotest::ReadFile(server().path("keldo.log"));
    size_t ended = 0;
    for (size_t at = 0;
         (at = log.find("Keldo synchronous debugging eval session ended", at)) != std::string::npos; at++)
        ended++;
    EXPECT_EQ(ended, sizeof(kOutside) / sizeof(kOutside[0]));
}

// At a stop in code the debugger's eval runs, the prompt works as at any
// other: commands, eval again, continue (the loop goes on and stops again)
// and abort, which ends the whole run.
TEST_F(DebuggerTimeLimitTest, AStopInEvaluatedCodeIsAPrompt) {
    InEachMode("keldo.call('set', 'k', 'v')\nreturn 1", [&](std::unique_ptr<RawConnection> raw) {
        RawConnection *r = raw.get();
        EXPECT_EQ(DebugCommand(r, {"e", "local i = 0 while true do i = i + 1 end"}),
                  (Lines{kTimeoutStop, "-> 1   keldo.call('set', 'k', 'v')"}));
        EXPECT_EQ(DebugCommand(r, {"e", "1", "+", "1"}), (Lines{"<retval> 2"}));
        EXPECT_EQ(DebugCommand(r, {"k", "GET", "k"}), (Lines{"<keldo> GET k", "<reply> NULL"}));
        EXPECT_EQ(DebugCommand(r, {"c"}), (Lines{kTimeoutStop, "-> 1   keldo.call('set', 'k', 'v')"}));
        Lines aborted = DebugCommand(r, {"a"});
        ASSERT_EQ(aborted.size(), 1u);
        EXPECT_NE(aborted[0].find("script aborted for user request"), std::string::npos) << aborted[0];
        EXPECT_EQ(keldotest::ReadDebugLog(r), (Lines{"<endsession>"}));
        std::string line;
        ASSERT_TRUE(r->ReadLine(&line));
        EXPECT_EQ(line.rfind("-ERR Error running script", 0), 0u) << line;
        EXPECT_NE(line.find("script aborted for user request"), std::string::npos) << line;
        EXPECT_TRUE(r->ExpectClosed());
        ExpectServed();
    });
}

// A library function that runs past the limit stops inside it. Code cannot
// run there (it could re-enter the library's own state); everything else
// can, and the run goes on or ends from there.
TEST_F(DebuggerTimeLimitTest, ALibraryFunctionPastTheLimitStopsInsideIt) {
    const std::string body = "return string.find(string.rep('a', 3000), 'a-a-a-a-b')";
    InEachMode(body, [&](std::unique_ptr<RawConnection> raw) {
        RawConnection *r = raw.get();
        EXPECT_EQ(DebugCommand(r, {"c"}), (Lines{kTimeoutStop, "-> 1   " + body}));
        EXPECT_EQ(DebugCommand(r, {"e", "1"}),
                  (Lines{"<error> Can't run code while stopped inside a library function."}));
        EXPECT_EQ(DebugCommand(r, {"k", "PING"}), (Lines{"<keldo> PING", "<reply> \"+PONG\""}));
        EXPECT_EQ(DebugCommand(r, {"c"}), (Lines{kTimeoutStop, "-> 1   " + body}));
        Leave(std::move(raw));
    });
}

// The conversion of a run's result into the reply counts against the limit
// too: a result whose tables share each other stands for more values than
// any reply could hold. Past the limit it ends once the client has gone.
TEST_F(DebuggerTimeLimitTest, AResultConvertedPastTheLimitEndsWhenTheClientHasGone) {
    const std::string body = "local t = {1} for i = 1, 40 do t = {t, t} end return t";
    InEachMode(body, [&](std::unique_ptr<RawConnection> raw) {
        ASSERT_TRUE(raw->Send(keldotest::EncodeCommand({"c"})));
        Leave(std::move(raw));
    });
    // A result within the limit is the reply, as ever.
    Lines first;
    auto raw = Session("SYNC", "local t = {1} for i = 1, 2 do t = {t, t} end return t", &first);
    ASSERT_TRUE(raw);
    EXPECT_EQ(DebugCommand(raw.get(), {"c"}), (Lines{"<endsession>"}));
    EXPECT_TRUE(raw->Expect("*2\r\n*2\r\n*1\r\n:1\r\n*1\r\n:1\r\n*2\r\n*1\r\n:1\r\n*1\r\n:1\r\n"));
}

// A shutdown request ends a synchronous run past its limit whose client
// stays connected but silent: one that loops in code outside the script,
// and one whose result is being converted.
TEST_F(DebuggerTimeLimitTest, ShutdownRequestEndsARunPastTheLimit) {
    for (const char *body : {"local f = loadstring('while true do end') f()",
                             "local t = {1} for i = 1, 40 do t = {t, t} end return t"}) {
        SCOPED_TRACE(body);
        if (!server().running()) { ASSERT_TRUE(server().Start()); }
        Lines first;
        auto raw = Session("SYNC", body, &first);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->Send(keldotest::EncodeCommand({"c"})));
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(server().Stop());
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(15000));
    }
}

// Stepping and breakpoints keep their meaning: the lines of a chunk the
// script compiles are not the script's lines.
TEST_F(DebuggerTimeLimitTest, SteppingAndBreakpointsStopOnlyOnTheScriptsLines) {
    const char *body = "local f = loadstring('local a = 1\\nlocal b = 2\\nreturn a + b')\n"
                       "local x = f()\n"
                       "return x";
    InEachMode(body, [&](std::unique_ptr<RawConnection> raw) {
        RawConnection *r = raw.get();
        EXPECT_EQ(DebugCommand(r, {"s"}),
                  (Lines{"* Stopped at 2, stop reason = step over", "-> 2   local x = f()"}));
        EXPECT_EQ(DebugCommand(r, {"b", "3"}), (Lines{"-> 2   local x = f()", "  #3   return x"}));
        EXPECT_EQ(DebugCommand(r, {"c"}),
                  (Lines{"* Stopped at 3, stop reason = break point", "->#3   return x"}));
        EXPECT_EQ(DebugCommand(r, {"c"}), (Lines{"<endsession>"}));
        EXPECT_TRUE(r->Expect(":3\r\n"));
    });
}

} // namespace
