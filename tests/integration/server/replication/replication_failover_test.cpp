// FAILOVER against raw fake replicas: argument errors, the write pause while
// waiting for the replica, every way out of it unpausing writes (abort,
// timeout, the target or the last replica going away), and a successful
// hand-over where the old master asks its target PSYNC ... FAILOVER.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::InfoField;
using keldotest::RawConnection;
using keldotest::Show;

namespace {

class ReplicationFailoverTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
    }
    std::string Info() { return keldotest::ReplyText(Cmd(c_, "INFO replication")); }
    std::string State() { return keldotest::InfoText(Info(), "master_failover_state"); }

    // Waits (bounded) for INFO's failover state to read state.
    bool WaitState(const std::string &state) {
        return keldotest::WaitUntil([&] { return State() == state; });
    }

    // A fake replica online through a partial resynchronisation, announcing
    // listening port port. The history starts with one write so that the
    // replica has something left to acknowledge.
    std::unique_ptr<RawConnection> OnlineReplica(int port) {
        if (replid_.empty()) {
            auto first = Raw();
            if (!first) return nullptr;
            EXPECT_TRUE(first->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
            // A snapshot cannot be produced here or the full resync proceeds:
            // either way the history (id and backlog) now exists.
            first->ReadAvailable(std::chrono::milliseconds(200));
            first.reset();
            EXPECT_EQ(Show(Cmd(c_, "SET seed 1").get()), "+OK");
            replid_ = keldotest::InfoText(Info(), "master_replid");
        }
        long long offset = InfoField(Info(), "master_repl_offset");
        auto r = Raw();
        if (!r) return r;
        EXPECT_TRUE(r->Send(keldotest::EncodeCommand(
            {"REPLCONF", "listening-port", std::to_string(port), "capa", "psync2"})));
        EXPECT_TRUE(r->Expect("+OK\r\n"));
        EXPECT_TRUE(r->Send(keldotest::EncodeCommand({"PSYNC", replid_, std::to_string(offset + 1)})));
        EXPECT_TRUE(r->Expect("+CONTINUE " + replid_ + "\r\n"));
        return r;
    }

    // Acknowledges the master's current offset until the failover moves on.
    bool AckUntilFailingOver(RawConnection *r) {
        return keldotest::WaitUntil(
            [&] {
                long long offset = InfoField(Info(), "master_repl_offset");
                r->Send(keldotest::EncodeCommand({"REPLCONF", "ACK", std::to_string(offset)}));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return State() != "waiting-for-sync";
            },
            keldotest::kWaitBound, std::chrono::milliseconds(0));
    }

    keldotest::ContextPtr c_;
    std::string replid_;
};

TEST_F(ReplicationFailoverTest, ArgumentAndStateErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    } before[] = {
        {{"FAILOVER", "TIMEOUT", "0"}, "-ERR FAILOVER timeout must be greater than 0"},
        {{"FAILOVER", "TIMEOUT", "-5"}, "-ERR FAILOVER timeout must be greater than 0"},
        {{"FAILOVER", "TIMEOUT", "x"}, "-ERR value is not an integer or out of range"},
        {{"FAILOVER", "TIMEOUT", "100", "TIMEOUT", "200"}, "-ERR syntax error"},
        {{"FAILOVER", "TO", "127.0.0.1"}, "-ERR syntax error"},
        {{"FAILOVER", "TO", "127.0.0.1", "x"}, "-ERR value is not an integer or out of range"},
        {{"FAILOVER", "TO", "127.0.0.1", "-1"}, "-ERR value is out of range, value must between 0 and 65535"},
        {{"FAILOVER", "TO", "127.0.0.1", "65536"},
         "-ERR value is out of range, value must between 0 and 65535"},
        {{"FAILOVER", "FORCE", "FORCE"}, "-ERR syntax error"},
        {{"FAILOVER", "ABORT", "NOW"}, "-ERR syntax error"},
        {{"FAILOVER", "ABORT"}, "-ERR No failover in progress."},
        // No replica is checked before the force rule and the target.
        {{"FAILOVER"}, "-ERR FAILOVER requires connected replicas."},
        {{"FAILOVER", "FORCE"}, "-ERR FAILOVER requires connected replicas."},
        {{"FAILOVER", "TO", "127.0.0.1", "1"}, "-ERR FAILOVER requires connected replicas."},
    };
    for (auto &k : before)
        EXPECT_EQ(Show(keldotest::CommandArgv(c_.get(), k.args).get()), k.reply) << k.args.size();

    auto r = OnlineReplica(7001);
    ASSERT_TRUE(r);
    struct Case with[] = {
        {{"FAILOVER", "FORCE"},
         "-ERR FAILOVER with force option requires both a timeout and target HOST and IP."},
        {{"FAILOVER", "TO", "127.0.0.1", "7001", "FORCE"},
         "-ERR FAILOVER with force option requires both a timeout and target HOST and IP."},
        {{"FAILOVER", "TIMEOUT", "10", "FORCE"},
         "-ERR FAILOVER with force option requires both a timeout and target HOST and IP."},
        {{"FAILOVER", "TO", "127.0.0.1", "7002"}, "-ERR FAILOVER target HOST and PORT is not a replica."},
        // 2^32 + 7001 does not wrap onto the replica's port.
        {{"FAILOVER", "TO", "127.0.0.1", "4294974297"},
         "-ERR value is out of range, value must between 0 and 65535"},
        {{"FAILOVER", "TO", "10.0.0.1", "7001"}, "-ERR FAILOVER target HOST and PORT is not a replica."},
    };
    for (auto &k : with)
        EXPECT_EQ(Show(keldotest::CommandArgv(c_.get(), k.args).get()), k.reply) << k.args.size();
    EXPECT_EQ(State(), "no-failover");

    // While one runs: a second one, REPLICAOF and a new replica are refused.
    EXPECT_EQ(Show(Cmd(c_, "FAILOVER TO 127.0.0.1 7001").get()), "+OK");
    EXPECT_EQ(State(), "waiting-for-sync");
    EXPECT_EQ(Show(Cmd(c_, "FAILOVER").get()), "-ERR FAILOVER already in progress.");
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 1").get()), "-ERR REPLICAOF not allowed while failing over.");
    auto other = Raw();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
    EXPECT_TRUE(other->Expect("-NOMASTERLINK Can't SYNC while failing over\r\n"));
    EXPECT_EQ(Show(Cmd(c_, "FAILOVER ABORT").get()), "+OK");
    EXPECT_EQ(State(), "no-failover");

    // A replica still waiting for its snapshot is no target.
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET repl-diskless-sync yes").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET repl-diskless-sync-delay 5").get()), "+OK");
    auto waiting = Raw();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(
        waiting->Send(keldotest::EncodeCommand({"REPLCONF", "listening-port", "7005", "capa", "eof"})));
    EXPECT_TRUE(waiting->Expect("+OK\r\n"));
    ASSERT_TRUE(waiting->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
    EXPECT_TRUE(keldotest::WaitUntil(
        [&] { return Info().find("port=7005,state=wait_bgsave") != std::string::npos; }));
    EXPECT_EQ(Show(Cmd(c_, "FAILOVER TO 127.0.0.1 7005").get()),
              "-ERR FAILOVER target replica is not online.");
}

// A timeout whose deadline lies past the end of the clock's range is refused
// at its argument, and nothing changes; one whose deadline fits, however
// far, waits for the replica as asked, with FORCE too.
TEST_F(ReplicationFailoverTest, TimeoutPastTheClockIsRefused) {
    auto r = OnlineReplica(7001);
    ASSERT_TRUE(r);
    const long long day = 86400000;
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const std::string fits = std::to_string(LLONG_MAX - now - day);
    const std::string past = std::to_string(LLONG_MAX - now + day);
    const std::string refused = "-ERR FAILOVER timeout is out of range";
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {{"FAILOVER", "TIMEOUT", "9223372036854775807"}, refused},
        {{"FAILOVER", "TIMEOUT", past}, refused},
        {{"FAILOVER", "TO", "127.0.0.1", "7001", "FORCE", "TIMEOUT", "9223372036854775807"}, refused},
        {{"FAILOVER", "TIMEOUT", past, "TO", "127.0.0.1", "7001", "FORCE"}, refused},
        {{"FAILOVER", "TIMEOUT", "9223372036854775808"}, "-ERR value is not an integer or out of range"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.args.back());
        EXPECT_EQ(Show(keldotest::CommandArgv(c_.get(), k.args).get()), k.reply);
        EXPECT_EQ(State(), "no-failover");
        EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "+OK"); // writes are not paused
    }

    for (auto &args : std::vector<std::vector<std::string>>{
             {"FAILOVER", "TIMEOUT", fits},
             {"FAILOVER", "TO", "127.0.0.1", "7001", "FORCE", "TIMEOUT", fits},
         }) {
        SCOPED_TRACE(args.size());
        EXPECT_EQ(Show(keldotest::CommandArgv(c_.get(), args).get()), "+OK");
        // Several passes of the failover's checks: the deadline is not taken
        // for one already reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(State(), "waiting-for-sync");
        EXPECT_EQ(keldotest::InfoText(Info(), "role"), "master");
        EXPECT_EQ(Show(Cmd(c_, "FAILOVER ABORT").get()), "+OK");
        EXPECT_EQ(State(), "no-failover");
    }
}

// Writes wait while the failover waits; each way of ending it lets them run.
TEST_F(ReplicationFailoverTest, EveryEndUnpausesWrites) {
    enum End { kAbort, kTimeout, kTargetGone, kLastReplicaGone };
    struct Case {
        End end;
        std::string failover;
    } cases[] = {
        {kAbort, "FAILOVER"},
        {kTimeout, "FAILOVER TIMEOUT 300"},
        {kTargetGone, "FAILOVER TO 127.0.0.1 7001"},
        {kLastReplicaGone, "FAILOVER"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.failover + " end " + std::to_string((int)k.end));
        auto r = OnlineReplica(7001);
        ASSERT_TRUE(r);
        EXPECT_EQ(Show(Cmd(c_, k.failover.c_str()).get()), "+OK");

        auto writer = Raw();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(
            writer->Send(keldotest::EncodeCommand({"INCR", "n"}) + keldotest::EncodeCommand({"GET", "n"})));
        // Reads are not paused, the write ahead of them is.
        EXPECT_EQ(writer->ReadAvailable(std::chrono::milliseconds(200)), "");
        EXPECT_EQ(Show(Cmd(c_, "GET seed").get()), "\"1\"");

        switch (k.end) {
            case kAbort: EXPECT_EQ(Show(Cmd(c_, "FAILOVER ABORT").get()), "+OK"); break;
            case kTimeout: break;
            case kTargetGone:
            case kLastReplicaGone: r.reset(); break;
        }
        std::string line;
        ASSERT_TRUE(writer->ReadLine(&line));
        EXPECT_EQ(line.substr(0, 1), ":");
        EXPECT_TRUE(WaitState("no-failover"));
        EXPECT_EQ(keldotest::InfoText(Info(), "role"), "master");
    }
}

// The replica acknowledges the whole stream: the master becomes its replica
// and asks it to take over with PSYNC <its id> <offset + 1> FAILOVER; once the
// target accepts, the failover ends and the paused write meets a replica.
TEST_F(ReplicationFailoverTest, SyncedTargetIsAskedToTakeOver) {
    keldotest::PeerListener target;
    ASSERT_NE(target.port(), 0);
    auto r = OnlineReplica(target.port());
    ASSERT_TRUE(r);
    std::string port = std::to_string(target.port());
    EXPECT_EQ(Show(Cmd(c_, "FAILOVER TO 127.0.0.1 %s", port.c_str()).get()), "+OK");
    auto writer = Raw();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Send(keldotest::EncodeCommand({"SET", "late", "1"})));
    EXPECT_EQ(writer->ReadAvailable(std::chrono::milliseconds(100)), "");

    ASSERT_TRUE(AckUntilFailingOver(r.get()));
    EXPECT_EQ(State(), "failover-in-progress");
    std::string info = Info();
    std::string myid = keldotest::InfoText(info, "master_replid");
    long long offset = InfoField(info, "master_repl_offset");
    EXPECT_EQ(keldotest::InfoText(info, "role"), "slave");

    ASSERT_TRUE(target.Accept());
    EXPECT_TRUE(target.Expect(keldotest::EncodeCommand({"PING"})));
    ASSERT_TRUE(target.Send("+PONG\r\n"));
    EXPECT_TRUE(target.Expect(
        keldotest::EncodeCommand({"REPLCONF", "listening-port", std::to_string(server().port())}) +
        keldotest::EncodeCommand({"REPLCONF", "capa", "eof", "capa", "psync2"})));
    ASSERT_TRUE(target.Send("+OK\r\n+OK\r\n"));
    EXPECT_TRUE(
        target.Expect(keldotest::EncodeCommand({"PSYNC", myid, std::to_string(offset + 1), "FAILOVER"})));
    std::string newid(40, 'b');
    ASSERT_TRUE(target.Send("+CONTINUE " + newid + "\r\n"));

    EXPECT_TRUE(WaitState("no-failover"));
    EXPECT_TRUE(writer->Expect("-READONLY You can't write against a read only replica.\r\n"));
    EXPECT_EQ(Show(Cmd(c_, "ROLE").get()),
              "[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :" + std::to_string(offset) + "]");
}

// A target that refuses the PSYNC ends the failover with this server a
// master again.
TEST_F(ReplicationFailoverTest, RejectedPsyncMakesAMasterAgain) {
    keldotest::PeerListener target;
    ASSERT_NE(target.port(), 0);
    auto r = OnlineReplica(target.port());
    ASSERT_TRUE(r);
    EXPECT_EQ(Show(Cmd(c_, "FAILOVER").get()), "+OK");
    ASSERT_TRUE(AckUntilFailingOver(r.get()));
    ASSERT_TRUE(target.Accept());
    EXPECT_TRUE(target.Expect(keldotest::EncodeCommand({"PING"})));
    ASSERT_TRUE(target.Send("+PONG\r\n+OK\r\n+OK\r\n-ERR PSYNC FAILOVER replid must match my replid.\r\n"));
    EXPECT_TRUE(WaitState("no-failover"));
    EXPECT_EQ(keldotest::InfoText(Info(), "role"), "master");
    EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "+OK");
}

} // namespace
