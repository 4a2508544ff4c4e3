// Transactions against a running server: queueing and EXEC results, the
// errors of MULTI, EXEC, DISCARD and WATCH, check-and-set failures (null
// array in both protocols), EXECABORT, and watched keys that expire, are
// flushed or were already expired when watched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "support/files.h"
#include "support/fixture.h"

namespace {

using keldotest::milliseconds;
using keldotest::Show;

std::string Req(std::initializer_list<std::string> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class MultiTest : public keldotest::ConnectedServerTest {};

TEST_F(MultiTest, QueuedCommandsRunInOrderAtExec) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(Req({"MULTI"}) + Req({"SET", "k", "1"}) + Req({"INCR", "k"}) + Req({"GET", "k"}) +
                          Req({"INCR", "s"}) + Req({"APPEND", "s", "x"}) + Req({"INCR", "s"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n"));
    // Nothing ran yet.
    EXPECT_EQ(Run({"EXISTS", "k"}), ":0");
    // A command failing at run time does not stop the others.
    ASSERT_TRUE(raw->Send(Req({"EXEC"})));
    EXPECT_TRUE(raw->Expect("*6\r\n+OK\r\n:2\r\n$1\r\n2\r\n:1\r\n:2\r\n"
                            "-ERR value is not an integer or out of range\r\n"));
    EXPECT_EQ(Run({"GET", "k"}), "\"2\"");
    // An empty transaction.
    ASSERT_TRUE(raw->Send(Req({"MULTI"}) + Req({"EXEC"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n*0\r\n"));
}

TEST_F(MultiTest, StateErrors) {
    Check({
        {{"EXEC"}, "-ERR EXEC without MULTI"},
        {{"DISCARD"}, "-ERR DISCARD without MULTI"},
        {{"MULTI"}, "+OK"},
        {{"MULTI"}, "-ERR MULTI calls can not be nested"},
        // WATCH inside MULTI is refused but does not fail the transaction.
        {{"WATCH", "k"}, "-ERR WATCH inside MULTI is not allowed"},
        {{"SET", "k", "v"}, "+QUEUED"},
        {{"EXEC"}, "[+OK]"},
        {{"MULTI"}, "+OK"},
        {{"SET", "k", "w"}, "+QUEUED"},
        {{"DISCARD"}, "+OK"},
        {{"GET", "k"}, "\"v\""},
    });
}

TEST_F(MultiTest, RefusedCommandAbortsExecBeforeDirtyCas) {
    auto other = Connect();
    Check({
        {{"WATCH", "k"}, "+OK"},
        {{"MULTI"}, "+OK"},
        {{"SET", "k"}, "-ERR wrong number of arguments for 'set' command"},
        {{"NOSUCHCMD"}, "-ERR unknown command `NOSUCHCMD`, with args beginning with: "},
        {{"SET", "k", "mine"}, "+QUEUED"},
    });
    EXPECT_EQ(Show(Cmd(other, "SET k theirs").get()), "+OK");
    EXPECT_EQ(Run({"EXEC"}), "-EXECABORT Transaction discarded because of previous errors.");
    EXPECT_EQ(Run({"GET", "k"}), "\"theirs\"");
    // The transaction is gone.
    EXPECT_EQ(Run({"EXEC"}), "-ERR EXEC without MULTI");
}

TEST_F(MultiTest, WatchedKeyChangedByAnotherClientFailsExec) {
    auto other = Connect();
    for (int proto : {2, 3}) {
        SCOPED_TRACE(proto);
        auto raw = Raw();
        ASSERT_TRUE(raw);
        if (proto == 3) {
            ASSERT_TRUE(raw->Send(Req({"HELLO", "3"})));
            std::string line;
            ASSERT_TRUE(raw->ReadLine(&line));
            raw->ReadAvailable(milliseconds(100));
        }
        ASSERT_TRUE(raw->Send(Req({"WATCH", "k", "k2"})));
        EXPECT_TRUE(raw->Expect("+OK\r\n"));
        EXPECT_EQ(Show(Cmd(other, "SET k theirs%d", proto).get()), "+OK");
        ASSERT_TRUE(raw->Send(Req({"MULTI"}) + Req({"SET", "k", "mine"}) + Req({"EXEC"})));
        EXPECT_TRUE(raw->Expect(std::string("+OK\r\n+QUEUED\r\n") + (proto == 2 ? "*-1\r\n" : "_\r\n")));
        EXPECT_EQ(Run({"GET", "k"}), "\"theirs" + std::to_string(proto) + "\"");
        // The watch ended with the EXEC: the next transaction runs.
        ASSERT_TRUE(raw->Send(Req({"MULTI"}) + Req({"SET", "k", "mine"}) + Req({"EXEC"})));
        EXPECT_TRUE(raw->Expect("+OK\r\n+QUEUED\r\n*1\r\n+OK\r\n"));
    }
}

TEST_F(MultiTest, UnwatchAndDiscardForgetWatches) {
    auto other = Connect();
    Check({{{"WATCH", "k"}, "+OK"}});
    EXPECT_EQ(Show(Cmd(other, "SET k 1").get()), "+OK");
    Check({
        {{"UNWATCH"}, "+OK"},
        {{"MULTI"}, "+OK"},
        {{"EXEC"}, "[]"},
        {{"WATCH", "k"}, "+OK"},
        {{"MULTI"}, "+OK"},
        {{"DISCARD"}, "+OK"},
    });
    EXPECT_EQ(Show(Cmd(other, "SET k 2").get()), "+OK");
    Check({{{"MULTI"}, "+OK"}, {{"INCR", "k"}, "+QUEUED"}, {{"EXEC"}, "[:3]"}});
}

TEST_F(MultiTest, FlushTouchesOnlyWatchedKeysThatExist) {
    auto other = Connect();
    // A watched key that never existed and still does not is untouched.
    Check({{{"WATCH", "missing"}, "+OK"}});
    EXPECT_EQ(Show(Cmd(other, "FLUSHALL").get()), "+OK");
    Check({{{"MULTI"}, "+OK"}, {{"EXEC"}, "[]"}});

    EXPECT_EQ(Show(Cmd(other, "SET present 1").get()), "+OK");
    Check({{{"WATCH", "present"}, "+OK"}});
    EXPECT_EQ(Show(Cmd(other, "FLUSHDB").get()), "+OK");
    Check({{{"MULTI"}, "+OK"}, {{"EXEC"}, "(nil)"}});

    // SWAPDB brings a key in under a watched name.
    EXPECT_EQ(Show(Cmd(other, "SELECT 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(other, "SET w 1").get()), "+OK");
    Check({{{"WATCH", "w"}, "+OK"}});
    EXPECT_EQ(Show(Cmd(other, "SWAPDB 0 1").get()), "+OK");
    Check({{{"MULTI"}, "+OK"}, {{"EXEC"}, "(nil)"}});
}

// The key is watched in the same read as it is set, not after its 200 ms
// passed (with the WATCH a round trip later, a busy machine let the key
// expire first); the transaction comes after they passed.
TEST_F(MultiTest, WatchedKeyExpiringBeforeExecFailsIt) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(Req({"SET", "k", "v", "PX", "200"}) + Req({"WATCH", "k"})));
    ASSERT_TRUE(raw->Expect("+OK\r\n+OK\r\n"));
    usleep(250000);
    ASSERT_TRUE(raw->Send(Req({"MULTI"}) + Req({"SET", "z", "1"}) + Req({"EXEC"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n+QUEUED\r\n*-1\r\n"));
    EXPECT_EQ(Run({"EXISTS", "z"}), ":0");
}

// Regression: a key already past its TTL when watched used to fail every
// EXEC (its expiry was read as a change), so a client retrying its
// transaction looped until some other client touched the key.
TEST_F(MultiTest, KeyAlreadyExpiredWhenWatchedDoesNotFailExec) {
    auto other = Connect();
    // While clients are paused for writes no expired key is removed, so the
    // key stays in the database past its TTL.
    EXPECT_EQ(Show(Cmd(other, "SET k v PX 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(other, "CLIENT PAUSE 100000 WRITE").get()), "+OK");
    usleep(20000);
    Check({
        {{"WATCH", "k"}, "+OK"},
        {{"MULTI"}, "+OK"},
        {{"GET", "k"}, "+QUEUED"},
        {{"EXEC"}, "[(nil)]"},
        {{"WATCH", "k"}, "+OK"},
    });
    EXPECT_EQ(Show(Cmd(other, "CLIENT UNPAUSE").get()), "+OK");
    // The removal of the expired key is no change either.
    EXPECT_EQ(Show(Cmd(other, "GET k").get()), "(nil)");
    EXPECT_EQ(Show(Cmd(other, "DBSIZE").get()), ":0");
    Check({{{"MULTI"}, "+OK"}, {{"SET", "z", "1"}, "+QUEUED"}, {{"EXEC"}, "[+OK]"}});

    // A real write of the key after the watch still fails the EXEC.
    EXPECT_EQ(Show(Cmd(other, "SET e v PX 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(other, "CLIENT PAUSE 100000 WRITE").get()), "+OK");
    usleep(20000);
    Check({{{"WATCH", "e"}, "+OK"}});
    EXPECT_EQ(Show(Cmd(other, "CLIENT UNPAUSE").get()), "+OK");
    EXPECT_EQ(Show(Cmd(other, "SET e new").get()), "+OK");
    Check({{{"MULTI"}, "+OK"}, {{"SET", "z", "2"}, "+QUEUED"}, {{"EXEC"}, "(nil)"}});
    EXPECT_EQ(Run({"GET", "z"}), "\"1\"");
}

TEST_F(MultiTest, TransactionStateShowsInClientList) {
    auto other = Connect();
    Check({{{"WATCH", "k"}, "+OK"}, {{"MULTI"}, "+OK"}, {{"PING"}, "+QUEUED"}});
    std::string list = keldotest::ReplyText(Cmd(other, "CLIENT LIST"));
    EXPECT_NE(list.find("flags=x db=0 sub=0 psub=0 multi=1 "), std::string::npos) << list;
    EXPECT_EQ(Show(Cmd(other, "SET k 1").get()), "+OK");
    list = keldotest::ReplyText(Cmd(other, "CLIENT LIST"));
    EXPECT_NE(list.find("flags=xd db=0 sub=0 psub=0 multi=1 "), std::string::npos) << list;
    Check({{{"EXEC"}, "(nil)"}});
}

TEST_F(MultiTest, BlockingPopInsideExecAnswersAtOnce) {
    for (int proto : {2, 3}) {
        SCOPED_TRACE(proto);
        auto raw = Raw();
        ASSERT_TRUE(raw);
        if (proto == 3) {
            ASSERT_TRUE(raw->Send(Req({"HELLO", "3"})));
            std::string line;
            ASSERT_TRUE(raw->ReadLine(&line));
            raw->ReadAvailable(milliseconds(100));
        }
        ASSERT_TRUE(raw->Send(Req({"MULTI"}) + Req({"BLPOP", "empty", "0"}) + Req({"RPUSH", "l", "a"}) +
                              Req({"BRPOP", "l", "empty", "0"}) + Req({"EXEC"})));
        EXPECT_TRUE(raw->Expect("+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n*3\r\n" +
                                std::string(proto == 2 ? "*-1\r\n" : "_\r\n") +
                                ":1\r\n*2\r\n$1\r\nl\r\n$1\r\na\r\n"));
        // The connection may block again afterwards.
        ASSERT_TRUE(raw->Send(Req({"BLPOP", "later", "0"})));
        EXPECT_EQ(raw->ReadAvailable(milliseconds(150)), "");
        EXPECT_EQ(Run({"RPUSH", "later", "x"}), ":1");
        EXPECT_TRUE(raw->Expect("*2\r\n$5\r\nlater\r\n$1\r\nx\r\n"));
    }
}

// A queued command may change the data without propagating itself (a
// consumer-group read of a consumer without pending entries). Unless some
// command went out after a MULTI, the EXEC must not go out either: the file
// and the replicas would get a lone EXEC, which fails there.
class MultiAofTest : public keldotest::ServerTest {};

TEST_F(MultiAofTest, OnlyAPropagatedMultiIsClosedByExec) {
    ASSERT_TRUE(StartServer({"appendonly yes", "appendfsync always"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    auto run = [&](const std::string &command) { return Show(Cmd(c, command.c_str()).get()); };
    ASSERT_EQ(run("XADD s 1-1 f v"), "\"1-1\"");
    ASSERT_EQ(run("XGROUP CREATE s g $"), "+OK");
    ASSERT_EQ(run("XGROUP CREATECONSUMER s g old"), ":1");
    std::string path = server().path("appendonly.aof");
    size_t before = keldotest::ReadFile(path).size();

    // Read-only and non-propagating commands alone: nothing is written.
    ASSERT_EQ(run("MULTI"), "+OK");
    ASSERT_EQ(run("XREADGROUP GROUP g old STREAMS s 0"), "+QUEUED");
    ASSERT_EQ(run("GET nothing"), "+QUEUED");
    ASSERT_EQ(run("EXEC"), "[[[\"s\", []]], (nil)]");
    EXPECT_EQ(keldotest::ReadFile(path).substr(before), "");

    // A read that creates its consumer goes out as the creation, inside the
    // transaction.
    ASSERT_EQ(run("MULTI"), "+OK");
    ASSERT_EQ(run("XREADGROUP GROUP g new STREAMS s 0"), "+QUEUED");
    ASSERT_EQ(run("EXEC"), "[[[\"s\", []]]]");
    EXPECT_EQ(keldotest::ReadFile(path).substr(before),
              Req({"MULTI"}) + Req({"XGROUP", "CREATECONSUMER", "s", "g", "new"}) + Req({"EXEC"}));

    // The consumers survive a restart from the file.
    c.reset();
    ASSERT_TRUE(server().Restart());
    c = Connect();
    ASSERT_TRUE(c);
    EXPECT_TRUE(keldotest::WaitLoaded(c.get()));
    std::string consumers = run("XINFO CONSUMERS s g");
    EXPECT_NE(consumers.find("\"old\""), std::string::npos) << consumers;
    EXPECT_NE(consumers.find("\"new\""), std::string::npos) << consumers;
}

} // namespace
