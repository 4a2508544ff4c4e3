// Module commands that block their client: answered from module threads,
// through thread-safe contexts, on time-out, refused inside MULTI and
// scripts; unloading while blocked; the module global lock.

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

class ModuleBlockingAofTest : public keldotest::ServerTest {};

class ModuleBlockingTest : public keldotest::ConnectedServerTest {
protected:
    void SetUp() override {
        ConnectedServerTest::SetUp();
        ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("blocker")}), "+OK");
    }
    // Waits (bounded) until INFO counts want blocked clients.
    void WaitBlocked(long long want) {
        EXPECT_EQ(keldotest::WaitInfoField(c_.get(), "clients", "blocked_clients", want), want);
    }
    // Waits (bounded) until the module counts want data freed.
    void WaitFreed(const std::string &want) {
        EXPECT_TRUE(keldotest::WaitUntil([&] { return Run({"blocker.freed"}) == want; }));
    }
};

TEST_F(ModuleBlockingTest, ThreadsAnswerBlockedClients) {
    // Several clients blocked at once, each answered by its own thread.
    std::vector<keldotest::ContextPtr> clients;
    for (int i = 0; i < 5; i++) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back());
        ASSERT_EQ(keldoAppendCommand(clients.back().get(), "blocker.block %d v%d", 50 + 10 * i, i), KELDO_OK);
    }
    for (int i = 0; i < 5; i++) {
        void *reply = nullptr;
        ASSERT_EQ(keldoGetReply(clients[i].get(), &reply), KELDO_OK);
        keldotest::ReplyPtr r((keldoReply *)reply);
        EXPECT_EQ(Show(r.get()), "\"v" + std::to_string(i) + "\"");
    }
    // A thread that makes its own context replies through it, under the
    // lock the main thread gives up while it waits for events.
    EXPECT_EQ(Run({"blocker.threadctx", "20"}), "+from-thread");
    EXPECT_EQ(Run({"blocker.threadctx", "0"}), "+from-thread");
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

// The reply callback of a blocked write command writes and propagates:
// when its thread unblocks it while writes are paused, the reply waits for
// the end of the pause, past the command's deadline and CLIENT UNBLOCK. A
// command that is not a write is answered meanwhile.
TEST_F(ModuleBlockingTest, WriteRepliesWaitForThePauseToEnd) {
    auto writer = Raw();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Send(aofRecord({"CLIENT", "ID"})));
    std::string line;
    ASSERT_TRUE(writer->ReadLine(&line));
    std::string id = line.substr(1, line.find_first_of("\r\n") - 1);
    // Unblocked by its thread after 1 s, well after the pause below (at
    // 300 ms a busy machine let the thread come first); its deadline is at
    // 2 s, and passes before the test looks.
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer->Send(aofRecord({"blocker.incrlater", "1000", "2000", "n"})));
    EXPECT_EQ(Run({"CLIENT", "PAUSE", "100000", "WRITE"}), "+OK");
    EXPECT_EQ(Run({"blocker.block", "350", "read"}), "\"read\"");
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(2200));
    EXPECT_EQ(writer->ReadAvailable(std::chrono::milliseconds(100)), "");
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", id}), ":0");
    EXPECT_EQ(Run({"GET", "n"}), "(nil)");
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    EXPECT_TRUE(writer->Expect(":1\r\n"));
    EXPECT_EQ(Run({"GET", "n"}), "\"1\"");
    EXPECT_EQ(writer->ReadAvailable(std::chrono::milliseconds(100)), "");
}

TEST_F(ModuleBlockingTest, TimeOutRunsTheTimeOutCallback) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"blocker.timeout", "100"}), "+timedout");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    // The handle was given back: nothing blocks an unload.
    EXPECT_EQ(Run({"MODULE", "UNLOAD", "blocker"}), "+OK");
}

TEST_F(ModuleBlockingTest, BlockingInsideTransactionsAndScripts) {
    Check({
        {{"MULTI"}, "+OK"},
        {{"blocker.block", "10", "x"}, "+QUEUED"},
        {{"EXEC"}, "[-ERR Blocking module command called from transaction]"},
        {{"EVAL", "return keldo.pcall('blocker.block', '10', 'y')", "0"},
         "-ERR Blocking module command called from Lua script"},
    });
    // The handles are finished without a client: their data is freed as
    // for a disconnected client, and the module can go.
    WaitFreed(":2");
    EXPECT_EQ(Run({"MODULE", "UNLOAD", "blocker"}), "+OK");
}

// A blocking module command run through KeldoModule_Call: its fake client
// may not block, so the command is refused as inside a script, the handle
// is finished without a client, and the server goes on.
TEST_F(ModuleBlockingTest, BlockingThroughAModuleCall) {
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("calls")}), "+OK");
    const std::string refused = "-ERR Blocking module command called from a client that may not block";
    Check({
        {{"calls.run", "blocker.block", "10", "x"}, refused},
        {{"calls.run", "blocker.onkeys", "k", "0", "100000"}, refused},
        {{"PING"}, "+PONG"},
        // Nobody waits on the key.
        {{"blocker.signal", "k"}, "+OK"},
        // Inside a script or a transaction the texts name them.
        {{"EVAL", "return keldo.pcall('calls.run', 'blocker.block', '10', 'y')", "0"},
         "-ERR Blocking module command called from Lua script"},
        {{"MULTI"}, "+OK"},
        {{"calls.run", "blocker.block", "10", "z"}, "+QUEUED"},
        {{"EXEC"}, "[-ERR Blocking module command called from transaction]"},
    });
    EXPECT_NE(Run({"INFO", "clients"}).find("blocked_clients:0"), std::string::npos);
    // The key-blocked handle is given back by its owner; the thread-answered
    // ones free their data as for a disconnected client.
    EXPECT_EQ(Run({"blocker.unblockkeyed"}), ":0");
    WaitFreed(":4");
    EXPECT_EQ(Run({"MODULE", "UNLOAD", "blocker"}), "+OK");
}

// The client that replays the append-only file may not block either: a
// blocking module command found there is refused and loading goes on.
TEST_F(ModuleBlockingAofTest, BlockingCommandInTheAppendOnlyFile) {
    keldotest::ServerOptions options;
    options.config = {"appendonly yes", "loadmodule " + modulePath("blocker")};
    ASSERT_TRUE(StartServer(options));
    ASSERT_TRUE(server().Stop());
    keldotest::WriteFile(server().path("appendonly.aof"),
                         aofRecord({"blocker.block", "10", "x"}) + aofRecord({"SET", "k", "v"}));
    ASSERT_TRUE(server().Start(options)) << server().LogTail();
    auto c = Connect();
    ASSERT_TRUE(c);
    // The port opens before the file is loaded: wait out -LOADING.
    EXPECT_TRUE(keldotest::WaitLoaded(c.get()));
    EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"GET", "k"}).get()), "\"v\"");
    EXPECT_TRUE(keldotest::WaitUntil(
        [&] { return Show(keldotest::CommandArgv(c.get(), {"blocker.freed"}).get()) == ":1"; }));
}

TEST_F(ModuleBlockingTest, UnloadWhileBlockedAndDisconnection) {
    auto held = Connect();
    ASSERT_TRUE(held);
    ASSERT_EQ(keldoAppendCommand(held.get(), "blocker.hold"), KELDO_OK);
    ASSERT_EQ(keldoBufferWrite(held.get(), nullptr), KELDO_OK);
    WaitBlocked(1);
    EXPECT_EQ(
        Run({"MODULE", "UNLOAD", "blocker"}),
        "-ERR Error unloading module: the module has blocked clients. Please wait them unblocked and try "
        "again");
    // The client goes away; the module's later unblock frees its data as
    // disconnected.
    held.reset();
    WaitBlocked(0);
    EXPECT_EQ(Run({"blocker.release"}), ":0");
    WaitFreed(":1");
    EXPECT_EQ(Run({"blocker.disconnects"}), ":1");
    EXPECT_EQ(Run({"MODULE", "UNLOAD", "blocker"}), "+OK");
}

// A time-out too far away to add to the clock never comes: the client stays
// blocked until CLIENT UNBLOCK times it out.
TEST_F(ModuleBlockingTest, TimeOutBeyondTheClockNeverFires) {
    auto blocked = Connect();
    ASSERT_TRUE(blocked);
    auto id = Cmd(blocked, "CLIENT ID");
    ASSERT_TRUE(id);
    ASSERT_EQ(keldoAppendCommand(blocked.get(), "blocker.timeout 9223372036854775807"), KELDO_OK);
    ASSERT_EQ(keldoBufferWrite(blocked.get(), nullptr), KELDO_OK);
    WaitBlocked(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(Run({"INFO", "clients"}).find("blocked_clients:1"), std::string::npos);
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", Show(id.get()).substr(1), "TIMEOUT"}), ":1");
    void *reply = nullptr;
    ASSERT_EQ(keldoGetReply(blocked.get(), &reply), KELDO_OK);
    keldotest::ReplyPtr r((keldoReply *)reply);
    EXPECT_EQ(Show(r.get()), "+timedout");
}

TEST_F(ModuleBlockingTest, HeldClientAnsweredByAnotherClient) {
    auto held = Connect();
    ASSERT_TRUE(held);
    ASSERT_EQ(keldoAppendCommand(held.get(), "blocker.hold"), KELDO_OK);
    ASSERT_EQ(keldoBufferWrite(held.get(), nullptr), KELDO_OK);
    WaitBlocked(1);
    EXPECT_EQ(Run({"blocker.release"}), ":0");
    void *reply = nullptr;
    ASSERT_EQ(keldoGetReply(held.get(), &reply), KELDO_OK);
    keldotest::ReplyPtr r((keldoReply *)reply);
    EXPECT_EQ(Show(r.get()), "\"released\"");
    // Answered, not disconnected.
    EXPECT_EQ(Run({"blocker.disconnects"}), ":0");
}

TEST_F(ModuleBlockingTest, BlockedOnKeys) {
    auto waiter = Connect();
    ASSERT_TRUE(waiter);
    // The first signal is refused by the reply callback: still blocked.
    ASSERT_EQ(keldoAppendCommand(waiter.get(), "blocker.onkeys k 1 0"), KELDO_OK);
    ASSERT_EQ(keldoBufferWrite(waiter.get(), nullptr), KELDO_OK);
    WaitBlocked(1);
    Check({{{"SET", "k", "v"}, "+OK"}, {{"blocker.signal", "k"}, "+OK"}});
    EXPECT_NE(Run({"INFO", "clients"}).find("blocked_clients:1"), std::string::npos);
    // Without a time-out callback the module cannot unblock it.
    EXPECT_EQ(Run({"blocker.unblockkeyed"}), ":1");
    EXPECT_EQ(Run({"blocker.signal", "k"}), "+OK");
    void *reply = nullptr;
    ASSERT_EQ(keldoGetReply(waiter.get(), &reply), KELDO_OK);
    keldotest::ReplyPtr r((keldoReply *)reply);
    EXPECT_EQ(Show(r.get()), "\"ready:k\"");

    // With a time-out callback: it answers on time-out, and UnblockClient
    // runs it at once.
    EXPECT_EQ(Run({"blocker.onkeys", "k", "5", "50"}), "+keytimeout");
    ASSERT_EQ(keldoAppendCommand(waiter.get(), "blocker.onkeys k 5 100000"), KELDO_OK);
    ASSERT_EQ(keldoBufferWrite(waiter.get(), nullptr), KELDO_OK);
    WaitBlocked(1);
    EXPECT_EQ(Run({"blocker.unblockkeyed"}), ":0");
    ASSERT_EQ(keldoGetReply(waiter.get(), &reply), KELDO_OK);
    keldotest::ReplyPtr r2((keldoReply *)reply);
    EXPECT_EQ(Show(r2.get()), "+keytimeout");
    WaitBlocked(0);
    EXPECT_EQ(Run({"MODULE", "UNLOAD", "blocker"}), "+OK");
}

TEST_F(ModuleBlockingTest, TryLockWhileACommandRuns) {
    // The main thread holds the lock while it runs a module command.
    EXPECT_EQ(Run({"blocker.trylock"}), "[:1, :1]");
    // While the main thread waits for events it does not hold the lock.
    EXPECT_EQ(Run({"blocker.trylater", "100"}), "\"locked\"");
}

} // namespace
