// Workloads that run the server's threads against each other and the main
// thread: threaded I/O with clients closing mid-request and mid-reply,
// background jobs and lazy freeing, module threads taking thread-safe
// contexts while their clients go away, a replica link, and the script
// time limit's watcher interrupting a busy script. Each passes when
// the server answers right and exits cleanly; the tsan build also runs them
// under ThreadSanitizer, where any report fails the test (tests/tsan.supp
// holds the reports that are by design).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using keldotest::EncodeCommand;
using keldotest::InfoField;
using keldotest::Show;

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

// How long a wait for an INFO field may take.
constexpr std::chrono::milliseconds kInfoBound(20000);

class ThreadsTest : public keldotest::ServerTest {};

// Module threads make thread-safe contexts from the handles of blocked
// clients while the main thread frees those clients (closed connections,
// CLIENT KILL): a context knows its client's id and database without the
// lock, and making it reads nothing the main thread writes.
TEST_F(ThreadsTest, ModuleThreadContextsWhileClientsGoAway) {
    ASSERT_TRUE(StartServer({"save \"\"", "io-threads 4", "io-threads-do-reads yes"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_EQ(Show(Cmd(c, "MODULE LOAD %s", modulePath("blocker").c_str()).get()), "+OK");

    // The context's client carries the blocked client's id and database.
    {
        auto raw = Raw();
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->Send(EncodeCommand({"SELECT", "3"}) + EncodeCommand({"CLIENT", "ID"})));
        std::string ok, id;
        ASSERT_TRUE(raw->ReadLine(&ok));
        ASSERT_TRUE(raw->ReadLine(&id));
        ASSERT_TRUE(raw->Send(EncodeCommand({"blocker.ctxid", "0"})));
        EXPECT_TRUE(raw->Expect("*2\r\n" + id + ":3\r\n"));
    }

    const int kRounds = 6, kClients = 24;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::unique_ptr<keldotest::RawConnection>> conns;
        std::vector<std::string> ids;
        for (int i = 0; i < kClients; i++) {
            conns.push_back(Raw());
            ASSERT_TRUE(conns.back());
            std::string id;
            ASSERT_TRUE(conns.back()->Send(EncodeCommand({"CLIENT", "ID"})));
            ASSERT_TRUE(conns.back()->ReadLine(&id));
            ids.push_back(id);
            // The thread takes its context at once, or a little later.
            ASSERT_TRUE(conns.back()->Send(EncodeCommand({"blocker.ctxid", std::to_string(i % 4)})));
        }
        // The default user changes (and stays open) while contexts are made.
        EXPECT_EQ(Show(Cmd(c, "ACL SETUSER default on nopass").get()), "+OK");
        // A third go away by closing, a third are killed, a third wait.
        for (int i = 0; i < kClients; i += 3) conns[i]->Close();
        for (int i = 1; i < kClients; i += 3)
            Cmd(c, "CLIENT KILL ID %s", ids[i].substr(1, ids[i].size() - 3).c_str());
        for (int i = 2; i < kClients; i += 3)
            EXPECT_TRUE(conns[i]->Expect("*2\r\n" + ids[i] + ":0\r\n")) << "client " << i;
        EXPECT_EQ(keldotest::WaitInfoField(c.get(), "all", "blocked_clients", 0, kInfoBound), 0);
    }
    EXPECT_EQ(Show(Cmd(c, "PING").get()), "+PONG");
}

// I/O threads read and write for many clients at once while clients leave
// in the middle of a request and in the middle of a long reply.
TEST_F(ThreadsTest, ThreadedIOWithClientsClosingMidRequestAndMidReply) {
    ASSERT_TRUE(StartServer({"save \"\"", "io-threads 4", "io-threads-do-reads yes"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    std::string big(256 * 1024, 'x');
    ASSERT_EQ(Show(keldotest::CommandArgv(c.get(), {"SET", "big", big}).get()), "+OK");

    const int kRounds = 4, kClients = 30, kCommands = 60;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::unique_ptr<keldotest::RawConnection>> conns;
        for (int i = 0; i < kClients; i++) {
            conns.push_back(Raw());
            ASSERT_TRUE(conns.back());
        }
        for (int i = 0; i < kClients; i++) {
            std::string batch;
            std::string key = "k" + std::to_string(i);
            switch (i % 3) {
            case 0: // a full pipeline, read back below
                for (int j = 0; j < kCommands; j++)
                    batch += EncodeCommand({"SET", key, std::to_string(j)}) + EncodeCommand({"GET", key});
                break;
            case 1: // a pipeline that stops in the middle of a request
                for (int j = 0; j < kCommands; j++) batch += EncodeCommand({"INCR", key});
                batch += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$10\r\nabc";
                break;
            default: // long replies nobody reads
                for (int j = 0; j < 8; j++) batch += EncodeCommand({"GET", "big"});
                break;
            }
            ASSERT_TRUE(conns[i]->Send(batch));
        }
        for (int i = 1; i < kClients; i += 3) conns[i]->Close();
        for (int i = 2; i < kClients; i += 3) conns[i]->Close();
        for (int i = 0; i < kClients; i += 3) {
            std::string want;
            for (int j = 0; j < kCommands; j++) {
                std::string v = std::to_string(j);
                want += "+OK\r\n$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
            }
            EXPECT_TRUE(conns[i]->Expect(want)) << "client " << i;
        }
    }
    EXPECT_EQ(Show(Cmd(c, "GET k0").get()), "\"" + std::to_string(kCommands - 1) + "\"");
    EXPECT_GT(keldotest::WaitInfoField(c.get(), "all", "connected_clients", 1, kInfoBound), 0);
}

// Lazy freeing on every path, the append-only file's background fsync and
// close, and a rewrite, while commands keep coming.
TEST_F(ThreadsTest, BackgroundJobsAndLazyFreeing) {
    ASSERT_TRUE(StartServer({"save \"\"", "appendonly yes", "appendfsync everysec", "lazyfree-lazy-eviction yes",
                             "lazyfree-lazy-expire yes", "lazyfree-lazy-server-del yes",
                             "lazyfree-lazy-user-del yes", "lazyfree-lazy-user-flush yes"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    auto fill = [&](const std::string &key) {
        // Sets large enough to be freed by the background thread.
        std::vector<std::string> args = {"SADD", key};
        for (int j = 0; j < 200; j++) args.push_back("m" + std::to_string(j));
        return Show(keldotest::CommandArgv(c.get(), args).get()) == ":200";
    };
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 20; i++) ASSERT_TRUE(fill("s" + std::to_string(i)));
        EXPECT_EQ(Show(Cmd(c, "UNLINK s0 s1 s2").get()), ":3");
        EXPECT_EQ(Show(Cmd(c, "DEL s3 s4").get()), ":2");
        EXPECT_EQ(Show(Cmd(c, "SET s5 plain").get()), "+OK"); // overwrites a set
        EXPECT_EQ(Show(Cmd(c, "PEXPIRE s6 1").get()), ":1");
        EXPECT_EQ(Show(Cmd(c, "RENAME s7 s8").get()), "+OK");
        if (round == 2) {
            EXPECT_EQ(Show(Cmd(c, "BGREWRITEAOF").get()).rfind("+Background append only file rewriting", 0), 0u);
        }
        EXPECT_EQ(Show(Cmd(c, round % 2 ? "FLUSHDB ASYNC" : "FLUSHALL").get()), "+OK");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(keldotest::WaitInfoField(c.get(), "all", "lazyfree_pending_objects", 0, kInfoBound), 0);
    EXPECT_EQ(keldotest::WaitInfoField(c.get(), "all", "aof_rewrite_in_progress", 0, kInfoBound), 0);
    EXPECT_EQ(Show(Cmd(c, "DBSIZE").get()), ":0");
}

// The watcher thread learns of every script run and interrupts the main
// thread while one runs past the limit: short runs, then a busy one whose
// slow instructions (comparing 16 MB strings) leave the count hook seconds
// apart, so its BUSY replies come from the watcher's interruptions; SCRIPT
// KILL ends it.
TEST_F(ThreadsTest, ScriptTimeLimitWatcher) {
    ASSERT_TRUE(StartServer({"save \"\"", "lua-time-limit 100"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    for (int i = 0; i < 50; i++) ASSERT_EQ(Show(Cmd(c, "EVAL %s 0", "return 1").get()), ":1");
    auto runner = Raw();
    ASSERT_TRUE(runner);
    ASSERT_TRUE(runner->Send(
        EncodeCommand({"EVAL", "local a = string.rep('x', 2^24) while true do local b = a < a end", "0"})));
    // Every PING of a second is answered within two seconds.
    auto other = Raw();
    ASSERT_TRUE(other);
    std::string line;
    for (int i = 0; i < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(other->Send(EncodeCommand({"PING"})));
        ASSERT_TRUE(other->ReadLine(&line, std::chrono::milliseconds(2000))) << "PING " << i;
        ASSERT_EQ(
            line,
            "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n");
    }
    ASSERT_TRUE(other->Send(EncodeCommand({"SCRIPT", "KILL"})));
    EXPECT_TRUE(other->Expect("+OK\r\n"));
    ASSERT_TRUE(runner->ReadLine(&line, std::chrono::milliseconds(10000)));
    EXPECT_NE(line.find("Script killed by user with SCRIPT KILL..."), std::string::npos) << line;
    EXPECT_EQ(Show(Cmd(c, "EVAL %s 0", "return 2").get()), ":2");
}

// A replica follows a master under writes, loses its link and resumes it.
TEST_F(ThreadsTest, ReplicaLinkUnderWrites) {
    ASSERT_TRUE(StartServer({"save \"\"", "repl-diskless-sync yes", "repl-diskless-sync-delay 0"}));
    keldotest::ServerProcess replica;
    keldotest::ServerOptions ro;
    ro.config = {"save \"\"", "replica-lazy-flush yes", "io-threads 2"};
    ASSERT_TRUE(replica.Start(ro));
    auto m = Connect();
    auto r = keldotest::ConnectContext(replica.port());
    ASSERT_TRUE(m);
    ASSERT_TRUE(r);
    for (int i = 0; i < 200; i++) Cmd(m, "SET k%d v%d", i, i);
    ASSERT_EQ(Show(keldotest::Command(r.get(), "REPLICAOF 127.0.0.1 %d", server().port()).get()), "+OK");
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 300; i++) Cmd(m, "INCR n");
        if (round == 1) keldotest::Command(r.get(), "CLIENT KILL TYPE master");
        long long offset = InfoField(keldotest::ReplyText(Cmd(m, "INFO replication").get()), "master_repl_offset");
        EXPECT_EQ(keldotest::WaitInfoField(r.get(), "all", "slave_repl_offset", offset, kInfoBound), offset)
            << "round " << round;
    }
    EXPECT_EQ(Show(keldotest::Command(r.get(), "GET n").get()), "\"900\"");
    EXPECT_EQ(Show(keldotest::Command(r.get(), "DBSIZE").get()), ":201");
    r.reset();
    replica.Cleanup();
}

} // namespace
