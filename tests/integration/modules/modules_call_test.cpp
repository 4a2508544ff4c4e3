// Calling commands from modules against a running server: the test module
// "calls" checks Call's results and replies itself; the test checks what
// reaches clients and the append-only file.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

std::string aofRecord(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class ModuleCallTest : public keldotest::ConnectedServerTest {
protected:
    void SetUp() override {
        ConnectedServerTest::SetUp();
        ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("calls")}), "+OK");
    }
};

class ModuleCallAofTest : public keldotest::ServerTest {};

} // namespace

// A module called by a script cannot run what the script itself may not:
// another script, or SCRIPT FLUSH under the running one.
TEST_F(ModuleCallTest, CommandsScriptsMayNotRunAreRefusedInsideScripts) {
    const std::string refused = "-ERR This Keldo command is not allowed from scripts";
    Check({
        {{"EVAL", "return keldo.pcall('calls.run', 'EVAL', 'return 1', '0')", "0"}, refused},
        {{"EVAL", "return keldo.pcall('calls.run', 'SCRIPT', 'FLUSH')", "0"}, refused},
        {{"EVAL", "return keldo.pcall('calls.run', 'PING')", "0"}, "+PONG"},
        {{"PING"}, "+PONG"},
        // Outside a script the module runs them.
        {{"calls.run", "EVAL", "return 1", "0"}, ":1"},
        {{"calls.run", "SCRIPT", "FLUSH"}, "+OK"},
    });
}

// CLIENT PAUSE through a module's replicated call takes effect after the
// module's command: the EXEC that closes what the command propagated still
// goes out, and the pause then holds writes until CLIENT UNPAUSE.
TEST_F(ModuleCallTest, PauseThroughAReplicatedCallTakesEffectAfterTheCommand) {
    EXPECT_EQ(Run({"calls.runrepl", "CLIENT", "PAUSE", "100000", "WRITE"}), "+OK");
    auto writer = Raw();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Send(aofRecord({"SET", "k", "v"})));
    EXPECT_EQ(writer->ReadAvailable(std::chrono::milliseconds(100)), "");
    EXPECT_EQ(Run({"GET", "k"}), "(nil)");
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    EXPECT_TRUE(writer->Expect("+OK\r\n"));
}

// CLIENT KILL run by a module for the very client whose command calls it:
// that client gets the reply and is closed afterwards, not freed under the
// running command.
TEST_F(ModuleCallTest, ClientKillOfTheCallerClosesItAfterTheReply) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(aofRecord({"CLIENT", "ID"})));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    ASSERT_EQ(line.front(), ':') << line;
    std::string id = line.substr(1, line.size() - 3);
    ASSERT_TRUE(raw->Send(aofRecord({"calls.run", "CLIENT", "KILL", "ID", id})));
    EXPECT_TRUE(raw->Expect(":1\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    Check({{{"calls.run", "CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no"}, ":1"}});
    c_ = Connect();
    Check({{{"PING"}, "+PONG"}});
}

// Key handles held open while a command run through Call replaces or
// deletes their keys follow the keys (ASan reports any read of a freed
// value); the server is fine afterwards.
TEST_F(ModuleCallTest, OpenKeysFollowKeysChangedByCalls) {
    Check({
        {{"calls.stalekeys"}, "+OK"},
        {{"calls.stalekeys"}, "+OK"},
        {{"DBSIZE"}, ":0"},
        {{"PING"}, "+PONG"},
    });
}

// Iterations of key handles whose sorted set or stream a command run
// through Call changes in place (ZADD, ZREM, XADD, XDEL, XTRIM, SWAPDB,
// FLUSHDB), or through another handle on the key, end as if stopped instead
// of reading memory the change freed (ASan reports any such read);
// iterations over other keys go on.
TEST_F(ModuleCallTest, IterationsEndWhenCallsChangeTheirValuesInPlace) {
    Check({
        {{"calls.inplace"}, "+OK"},
        {{"calls.inplace"}, "+OK"},
        {{"DBSIZE"}, ":0"},
    });
}

// An entry added through a key handle still wakes the clients blocked on
// the stream when a Call changed the stream before the handle closed.
TEST_F(ModuleCallTest, StreamAddThroughAHandleWakesReadersAfterACallOnTheStream) {
    ASSERT_EQ(Run({"XADD", "calls:wake", "1-1", "f", "v"}), "\"1-1\"");
    auto reader = Raw();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Send(aofRecord({"XREAD", "BLOCK", "5000", "STREAMS", "calls:wake", "$"})));
    ASSERT_TRUE(keldotest::WaitUntil([&] {
        return Run({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
    }));
    ASSERT_EQ(Run({"calls.streamwake"}), "+OK");
    // The reply is the new entry, not the time-out's null array.
    EXPECT_TRUE(reader->Expect("*1\r\n*2\r\n$10\r\ncalls:wake\r\n"));
}

TEST_F(ModuleCallTest, ResultsRepliesAndCommandKeys) {
    Check({
        {{"calls.check"}, "+OK"},
        {{"calls.run", "RPUSH", "l", "a", "b"}, ":2"},
        {{"calls.run", "LRANGE", "l", "0", "-1"}, "[\"a\", \"b\"]"},
        {{"calls.run", "GET", "missing"}, "(nil)"},
        {{"calls.run", "HSET", "l", "f", "v"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"calls.run", "GET"}, "-ERR call failed"},
        {{"calls.run", "SELECT", "3"}, "+OK"},
        {{"LLEN", "l"}, ":2"},
    });
}

// A module cannot be unloaded while its code runs: from inside its own
// command the unload is refused with the reply for any other refusal.
TEST_F(ModuleCallTest, UnloadWhileItsCodeRunsIsRefused) {
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    Check({
        {{"calls.run", "MODULE", "UNLOAD", "calls"}, "-ERR Error unloading module: operation not possible."},
        {{"calls.run", "MODULE", "UNLOAD", "basics"}, "+OK"},
        {{"calls.run", "PING"}, "+PONG"},
    });
}

// With "!" the called command reaches the append-only file inside
// MULTI/EXEC; without it nothing is written.
TEST_F(ModuleCallAofTest, ReplicatedCallsInTheAppendOnlyFile) {
    ASSERT_TRUE(StartServer({"appendonly yes", "appendfsync always"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    auto run = [&](const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c.get(), args).get());
    };
    ASSERT_EQ(run({"MODULE", "LOAD", modulePath("calls")}), "+OK");
    std::string path = server().path("appendonly.aof");
    EXPECT_EQ(run({"calls.run", "SET", "a", "1"}), "+OK");
    EXPECT_EQ(keldotest::ReadFile(path), "");
    EXPECT_EQ(run({"calls.runrepl", "SET", "b", "2"}), "+OK");
    std::string expected = aofRecord({"SELECT", "0"}) + aofRecord({"MULTI"}) + aofRecord({"SET", "b", "2"}) +
                           aofRecord({"EXEC"});
    EXPECT_EQ(keldotest::ReadFile(path), expected);
    // The replicated Call goes out when it runs; what the command replicated
    // before and after it, when the command is done.
    EXPECT_EQ(run({"calls.replcall"}), "+OK");
    expected += aofRecord({"MULTI"}) + aofRecord({"INCR", "calls:n"}) + aofRecord({"SET", "calls:a", "1"}) +
                aofRecord({"SET", "calls:b", "1"}) + aofRecord({"EXEC"});
    EXPECT_EQ(keldotest::ReadFile(path), expected);
}
