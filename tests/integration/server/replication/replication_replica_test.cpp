// The replica side of replication against a fake master the test plays on a
// listening socket: REPLICAOF, the handshake, a partial resynchronisation
// with a new id, the applied stream, GETACK, READONLY, ROLE and turning back
// into a master.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::InfoField;
using keldotest::Show;

namespace {

class ReplicationReplicaTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
        ASSERT_NE(master_.port(), 0);
    }
    std::string Info() { return keldotest::ReplyText(Cmd(c_, "INFO all")); }
    std::string Role() { return Show(Cmd(c_, "ROLE").get()); }

    // Answers the handshake up to the PSYNC, which must ask for psync.
    void Handshake(const std::string &psync) {
        ASSERT_TRUE(master_.Accept());
        EXPECT_TRUE(master_.Expect(keldotest::EncodeCommand({"PING"})));
        ASSERT_TRUE(master_.Send("+PONG\r\n"));
        EXPECT_TRUE(master_.Expect(
            keldotest::EncodeCommand({"REPLCONF", "listening-port", std::to_string(server().port())}) +
            keldotest::EncodeCommand({"REPLCONF", "capa", "eof", "capa", "psync2"})));
        ASSERT_TRUE(master_.Send("+OK\r\n+OK\r\n"));
        EXPECT_TRUE(master_.Expect(psync));
    }

    // REPLICAOF the fake master, which answers "+FULLRESYNC <id> 100" and an
    // empty snapshot; returns once the link is up.
    void FullSyncWithAnEmptySnapshot(const std::string &id) {
        std::string port = std::to_string(master_.port());
        std::string myid = keldotest::InfoText(Info(), "master_replid");
        EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
        Handshake(keldotest::EncodeCommand({"PSYNC", myid, "1"}));
        const std::string ksf = std::string("KELDO0009\xff", 10) + std::string(8, '\0');
        ASSERT_TRUE(master_.Send("+FULLRESYNC " + id + " 100\r\n$" + std::to_string(ksf.size()) + "\r\n" + ksf));
        EXPECT_TRUE(keldotest::WaitUntil([&] { return keldotest::InfoText(Info(), "master_link_status") == "up"; }));
        ASSERT_EQ(keldotest::InfoText(Info(), "master_link_status"), "up");
    }

    keldotest::ContextPtr c_;
    keldotest::PeerListener master_;
};

// A port outside 0..65535 (also one that would wrap into it) is refused
// before anything changes, so CONFIG REWRITE never writes a replicaof line
// the next start would refuse.
TEST_F(ReplicationReplicaTest, ReplicaofRefusesPortsOutsideTheRange) {
    for (const char *cmd : {"REPLICAOF", "SLAVEOF"}) {
        for (const char *port : {"-1", "65536", "99999999999", "4294967296", "-4294967296"}) {
            EXPECT_EQ(Show(keldotest::CommandArgv(c_.get(), {cmd, "127.0.0.1", port}).get()),
                      "-ERR value is out of range, value must between 0 and 65535")
                << cmd << " " << port;
        }
    }
    EXPECT_EQ(Role(), "[\"master\", :0, []]");
    EXPECT_EQ(Show(Cmd(c_, "CONFIG GET replicaof").get()), "[\"replicaof\", \"\"]");
    EXPECT_EQ(Show(Cmd(c_, "CONFIG REWRITE").get()), "+OK");
    std::string conf = keldotest::ReadFile(server().path("keldo.conf"));
    EXPECT_EQ(conf.find("replicaof"), std::string::npos) << conf;
}

TEST_F(ReplicationReplicaTest, PartialResyncWithTheOwnHistoryThenTheStream) {
    EXPECT_EQ(Show(Cmd(c_, "SET before 1").get()), "+OK");
    std::string info = Info();
    std::string myid = keldotest::InfoText(info, "master_replid");
    long long myoffset = InfoField(info, "master_repl_offset");
    std::string port = std::to_string(master_.port());

    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "SLAVEOF LOCALHOST x").get()), "-ERR value is not an integer or out of range");
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()),
              "+OK Already connected to specified master");
    // Not connected yet: no master client, offset -1.
    std::string role = Role();
    EXPECT_TRUE(role == "[\"slave\", \"127.0.0.1\", :" + port + ", \"connecting\", :-1]" ||
                role == "[\"slave\", \"127.0.0.1\", :" + port + ", \"handshake\", :-1]")
        << role;
    EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "-READONLY You can't write against a read only replica.");
    EXPECT_EQ(Show(Cmd(c_, "WAIT 0 0").get()).rfind("-ERR WAIT cannot be used with replica instances.", 0),
              0u);

    // A master that was a master first asks to continue its own history.
    Handshake(keldotest::EncodeCommand({"PSYNC", myid, std::to_string(myoffset + 1)}));
    std::string newid(40, 'a');
    ASSERT_TRUE(master_.Send("+CONTINUE " + newid + "\r\n"));

    // Commands of the stream are applied without replies.
    std::string stream =
        "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + keldotest::EncodeCommand({"SET", "k", "from-master"});
    ASSERT_TRUE(master_.Send(stream));
    EXPECT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c_, "GET k").get()) == "\"from-master\""; }));
    long long offset = myoffset + (long long)stream.size();
    EXPECT_EQ(Role(),
              "[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :" + std::to_string(offset) + "]");
    info = Info();
    EXPECT_EQ(keldotest::InfoText(info, "master_replid"), newid);
    EXPECT_EQ(keldotest::InfoText(info, "master_replid2"), myid);
    EXPECT_EQ(InfoField(info, "second_repl_offset"), myoffset + 1);
    EXPECT_EQ(keldotest::InfoText(info, "master_link_status"), "up");

    // GETACK is answered with the offset applied before it; the periodic
    // acknowledgement then covers the GETACK too.
    std::string getack = keldotest::EncodeCommand({"REPLCONF", "GETACK", "*"});
    ASSERT_TRUE(master_.Send(getack));
    EXPECT_TRUE(master_.Expect(keldotest::EncodeCommand({"REPLCONF", "ACK", std::to_string(offset)})));
    offset += (long long)getack.size();
    std::string ack = keldotest::EncodeCommand({"REPLCONF", "ACK", std::to_string(offset)});
    bool acked = false;
    for (int j = 0; j < 3 && !acked; j++) acked = master_.Expect(ack, 1500);
    EXPECT_TRUE(acked);

    // A broken link keeps the master cached: the reconnection continues
    // from the next offset under the new id.
    master_.Drop();
    Handshake(keldotest::EncodeCommand({"PSYNC", newid, std::to_string(offset + 1)}));
    ASSERT_TRUE(master_.Send("+CONTINUE " + newid + "\r\n"));
    std::string more = keldotest::EncodeCommand({"SET", "k2", "again"});
    ASSERT_TRUE(master_.Send(more));
    EXPECT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c_, "GET k2").get()) == "\"again\""; }));
    offset += (long long)more.size();
    EXPECT_EQ(keldotest::InfoText(Info(), "master_replid2"), myid); // the same id: nothing shifted

    // Back to a master: the history stays valid under the id it had.
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
    EXPECT_EQ(Role(), "[\"master\", :" + std::to_string(offset) + ", []]");
    info = Info();
    EXPECT_EQ(keldotest::InfoText(info, "master_replid2"), newid);
    EXPECT_EQ(InfoField(info, "second_repl_offset"), offset + 1);
    std::string promoted = keldotest::InfoText(info, "master_replid");

    // A replica of the old master continues under the old id up to the
    // offset where it stopped being valid, and no further.
    auto follower = Raw();
    ASSERT_TRUE(follower);
    ASSERT_TRUE(follower->Send(keldotest::EncodeCommand({"REPLCONF", "capa", "psync2"})));
    EXPECT_TRUE(follower->Expect("+OK\r\n"));
    ASSERT_TRUE(follower->Send(keldotest::EncodeCommand({"PSYNC", newid, std::to_string(offset + 1)})));
    EXPECT_TRUE(follower->Expect("+CONTINUE " + promoted + "\r\n"));
    auto late = Raw();
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->Send(keldotest::EncodeCommand({"PSYNC", newid, std::to_string(offset + 2)})));
    EXPECT_TRUE(late->Expect("+FULLRESYNC " + promoted + " "));
    EXPECT_EQ(InfoField(Info(), "sync_partial_err"), 1);

    EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "+OK");
    EXPECT_TRUE(
        follower->Expect("*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + keldotest::EncodeCommand({"SET", "k", "v"})));
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
}

TEST_F(ReplicationReplicaTest, ContinueWithoutAnythingToContinueIsRefused) {
    std::string port = std::to_string(master_.port());
    std::string myid = keldotest::InfoText(Info(), "master_replid");
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");

    // A full resynchronisation drops the cached master; a master that then
    // sends an error instead of the snapshot is left and tried again.
    Handshake(keldotest::EncodeCommand({"PSYNC", myid, "1"}));
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'b') + " 100\r\n\n-ERR no snapshot today\r\n"));

    // Now there is nothing to continue: "+CONTINUE" to "PSYNC ? -1" must not
    // be taken as a live link.
    Handshake(keldotest::EncodeCommand({"PSYNC", "?", "-1"}));
    ASSERT_TRUE(master_.Send("+CONTINUE " + std::string(40, 'c') + "\r\n"));
    EXPECT_EQ(Show(Cmd(c_, "PING").get()), "+PONG");
    std::string role = Role();
    EXPECT_EQ(role.find("connected"), std::string::npos) << role;
    EXPECT_EQ(keldotest::InfoText(Info(), "master_link_status"), "down");
}

TEST_F(ReplicationReplicaTest, HandshakeToleratesAuthRequestsCapaErrorsAndKeepAlives) {
    std::string port = std::to_string(master_.port());
    std::string myid = keldotest::InfoText(Info(), "master_replid");
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET masterauth sekret").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");

    // A master that wants a password answers PING with NOAUTH: the replica
    // goes on and authenticates first; an error to "REPLCONF capa" is only
    // logged.
    ASSERT_TRUE(master_.Accept());
    EXPECT_TRUE(master_.Expect(keldotest::EncodeCommand({"PING"})));
    ASSERT_TRUE(master_.Send("-NOAUTH Authentication required.\r\n"));
    EXPECT_TRUE(master_.Expect(
        keldotest::EncodeCommand({"AUTH", "sekret"}) +
        keldotest::EncodeCommand({"REPLCONF", "listening-port", std::to_string(server().port())}) +
        keldotest::EncodeCommand({"REPLCONF", "capa", "eof", "capa", "psync2"})));
    ASSERT_TRUE(master_.Send("+OK\r\n+OK\r\n-ERR Unrecognized REPLCONF option: capa\r\n"));
    EXPECT_TRUE(master_.Expect(keldotest::EncodeCommand({"PSYNC", myid, "1"})));

    // Empty lines before "+FULLRESYNC" and keep-alive newlines before the
    // size line are skipped. The snapshot: an empty KSF with no checksum.
    const std::string ksf = std::string("KELDO0009\xff", 10) + std::string(8, '\0');
    std::string masterid(40, 'b');
    ASSERT_TRUE(master_.Send("\r\n\r\n+FULLRESYNC " + masterid + " 100\r\n\n\n$" +
                             std::to_string(ksf.size()) + "\r\n" + ksf));
    std::string stream = keldotest::EncodeCommand({"SET", "k", "v"});
    ASSERT_TRUE(master_.Send(stream));
    EXPECT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c_, "GET k").get()) == "\"v\""; }));
    std::string info = Info();
    EXPECT_EQ(keldotest::InfoText(info, "master_replid"), masterid);
    EXPECT_EQ(InfoField(info, "master_repl_offset"), 100 + (long long)stream.size());
    EXPECT_EQ(keldotest::InfoText(info, "master_link_status"), "up");
    std::string log = server().LogTail();
    EXPECT_NE(log.find("Master replied to PING, replication can continue..."), std::string::npos) << log;
    EXPECT_NE(log.find("(Non critical) Master does not understand REPLCONF capa: -ERR Unrecognized REPLCONF "
                       "option: capa"),
              std::string::npos)
        << log;
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
}

TEST_F(ReplicationReplicaTest, ContinueWithANewIdDropsSubReplicasAndWithTheSameIdKeepsThem) {
    const std::string a(40, 'a'), b(40, 'b');
    ASSERT_NO_FATAL_FAILURE(FullSyncWithAnEmptySnapshot(a));

    // A sub-replica synchronised from this replica, online.
    auto sub = Raw();
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->Send(keldotest::EncodeCommand({"REPLCONF", "capa", "eof", "capa", "psync2"})));
    EXPECT_TRUE(sub->Expect("+OK\r\n"));
    ASSERT_TRUE(sub->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
    EXPECT_TRUE(sub->Expect("+FULLRESYNC " + a + " 100\r\n"));
    bool online = false;
    for (int j = 0; j < 500 && !online; j++) {
        sub->ReadAvailable(std::chrono::milliseconds(10)); // the snapshot
        online = Info().find(",state=online,") != std::string::npos;
    }
    ASSERT_TRUE(online) << Info();
    sub->ReadAvailable(std::chrono::milliseconds(100));
    // Reads from the sub-replica until want arrived (bounded).
    auto received = [&](const std::string &want) {
        std::string got;
        for (int j = 0; j < 50 && got.find(want) == std::string::npos; j++)
            got += sub->ReadAvailable(std::chrono::milliseconds(100));
        return got.find(want) != std::string::npos;
    };

    // The same id after a broken link: the sub-replica stays and receives
    // what the master sends.
    master_.Drop();
    Handshake(keldotest::EncodeCommand({"PSYNC", a, "101"}));
    ASSERT_TRUE(master_.Send("+CONTINUE " + a + "\r\n"));
    std::string set = keldotest::EncodeCommand({"SET", "x", "1"});
    ASSERT_TRUE(master_.Send(set));
    EXPECT_TRUE(received(set));
    long long offset = 100 + (long long)set.size();

    // A new id: the old one becomes the secondary, and the sub-replica is
    // dropped so that it resynchronises with the new history.
    master_.Drop();
    Handshake(keldotest::EncodeCommand({"PSYNC", a, std::to_string(offset + 1)}));
    ASSERT_TRUE(master_.Send("+CONTINUE " + b + "\r\n"));
    EXPECT_TRUE(sub->ExpectClosed());
    std::string now = Info();
    EXPECT_EQ(keldotest::InfoText(now, "master_replid"), b);
    EXPECT_EQ(keldotest::InfoText(now, "master_replid2"), a);
    EXPECT_EQ(InfoField(now, "second_repl_offset"), offset + 1);
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
}

// A master that asks its own replica for a SYNC on the replication link is
// refused: the link never becomes a sub-replica, so a later "+CONTINUE" with
// a new id (which drops the sub-replicas) cannot free the cached master that
// the partial resynchronisation brings back.
TEST_F(ReplicationReplicaTest, SyncFromTheMasterLinkIsRefused) {
    const std::string a(40, 'a'), b(40, 'b');
    ASSERT_NO_FATAL_FAILURE(FullSyncWithAnEmptySnapshot(a));

    for (const auto &sync : {std::vector<std::string>{"SYNC"}, std::vector<std::string>{"PSYNC", "?", "-1"}}) {
        std::string stream = keldotest::EncodeCommand(sync) + keldotest::EncodeCommand({"SET", "k", sync[0]});
        ASSERT_TRUE(master_.Send(stream));
        EXPECT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c_, "GET k").get()) == "\"" + sync[0] + "\""; }));
        EXPECT_EQ(InfoField(Info(), "connected_slaves"), 0);
    }
    long long offset = InfoField(Info(), "master_repl_offset");

    // The link breaks; the master is cached, then continues with a new id.
    master_.Drop();
    Handshake(keldotest::EncodeCommand({"PSYNC", a, std::to_string(offset + 1)}));
    ASSERT_TRUE(master_.Send("+CONTINUE " + b + "\r\n" + keldotest::EncodeCommand({"SET", "after", "continue"})));
    EXPECT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c_, "GET after").get()) == "\"continue\""; }));
    std::string info = Info();
    EXPECT_EQ(keldotest::InfoText(info, "master_link_status"), "up");
    EXPECT_EQ(keldotest::InfoText(info, "master_replid"), b);
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
}

} // namespace
