// The master side of replication against raw fake replicas: the handshake
// replies, PSYNC answered from the backlog ("+CONTINUE" with and without the
// id), the stream with SELECT, REPLCONF errors, ROLE and WAIT.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::InfoField;
using keldotest::RawConnection;
using keldotest::Show;

namespace {

class ReplicationMasterTest : public keldotest::ServerTest {
protected:
    std::string Info() { return keldotest::ReplyText(Cmd(c_, "INFO all")); }

    // A fake replica through the handshake, with the capabilities given.
    std::unique_ptr<RawConnection> Handshake(const std::vector<std::string> &capas) {
        auto r = Raw();
        if (!r) return r;
        EXPECT_TRUE(r->Send(keldotest::EncodeCommand({"PING"})));
        EXPECT_TRUE(r->Expect("+PONG\r\n"));
        EXPECT_TRUE(r->Send(keldotest::EncodeCommand({"REPLCONF", "listening-port", "7001"})));
        EXPECT_TRUE(r->Expect("+OK\r\n"));
        std::vector<std::string> capa = {"REPLCONF"};
        for (auto &c : capas) {
            capa.push_back("capa");
            capa.push_back(c);
        }
        if (capa.size() > 1) {
            EXPECT_TRUE(r->Send(keldotest::EncodeCommand(capa)));
            EXPECT_TRUE(r->Expect("+OK\r\n"));
        }
        return r;
    }

    // Reads "+FULLRESYNC <id> <offset>" and the snapshot after it ("$<n>"
    // and n bytes of a KSF file), skipping keep-alive newlines. Returns the
    // id; offset receives the offset.
    std::string FullSync(RawConnection *r, long long *offset = nullptr) {
        std::string line;
        EXPECT_TRUE(r->ReadLine(&line));
        EXPECT_EQ(line.substr(0, 12), "+FULLRESYNC ") << keldotest::Escape(line);
        if (line.size() < 56) return "";
        std::string id = line.substr(12, 40);
        if (offset) *offset = std::stoll(line.substr(53));
        EXPECT_TRUE(r->ReadLine(&line, std::chrono::milliseconds(10000)));
        size_t dollar = line.find('$');
        EXPECT_EQ(line.find_first_not_of('\n'), dollar) << keldotest::Escape(line);
        if (dollar == std::string::npos) return id;
        long long size = std::stoll(line.substr(dollar + 1));
        std::string payload;
        EXPECT_TRUE(r->ReadExact((size_t)size, &payload));
        EXPECT_EQ(payload.substr(0, 9), "KELDO0009");
        return id;
    }

    void SetUp() override {
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
    }

    keldotest::ContextPtr c_;
};

TEST_F(ReplicationMasterTest, FullResyncRequestStartsAHistoryAndPartialResyncContinuesIt) {
    std::string before = Info();
    EXPECT_EQ(InfoField(before, "repl_backlog_active"), 0);

    // A full resynchronisation starts a history: a new id and the backlog.
    auto r = Handshake({"eof", "psync2"});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
    long long synced_at = -1;
    std::string fullid = FullSync(r.get(), &synced_at);
    EXPECT_EQ(synced_at, 0);
    r.reset();

    std::string info = Info();
    std::string replid = keldotest::InfoText(info, "master_replid");
    EXPECT_EQ(replid, fullid);
    EXPECT_NE(replid, keldotest::InfoText(before, "master_replid"));
    EXPECT_EQ(keldotest::InfoText(info, "master_replid2"), std::string(40, '0'));
    EXPECT_EQ(InfoField(info, "repl_backlog_active"), 1);
    EXPECT_EQ(InfoField(info, "sync_full"), 1);
    EXPECT_EQ(InfoField(info, "sync_partial_err"), 0); // "?" is not a failed partial
    long long offset = InfoField(info, "master_repl_offset");

    EXPECT_EQ(Show(Cmd(c_, "SELECT 12").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "SET k 123").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "SELECT 0").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "DEL k").get()), ":0"); // no change: not propagated
    EXPECT_EQ(Show(Cmd(c_, "SET a b").get()), "+OK");
    const std::string stream =
        "*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n" + keldotest::EncodeCommand({"SET", "k", "123"}) +
        "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + keldotest::EncodeCommand({"SET", "a", "b"});
    EXPECT_EQ(InfoField(Info(), "master_repl_offset"), offset + (long long)stream.size());

    // With psync2: the id, then the backlog from the offset asked for, then
    // the live stream.
    auto p2 = Handshake({"eof", "psync2"});
    ASSERT_TRUE(p2);
    ASSERT_TRUE(p2->Send(keldotest::EncodeCommand({"PSYNC", replid, std::to_string(offset + 1)})));
    EXPECT_TRUE(p2->Expect("+CONTINUE " + replid + "\r\n" + stream));
    EXPECT_EQ(Show(Cmd(c_, "INCR n").get()), ":1");
    EXPECT_TRUE(p2->Expect(keldotest::EncodeCommand({"INCR", "n"})));

    // Without psync2: exactly "+CONTINUE", here from the middle of the
    // history (the id is compared ignoring case).
    std::string upper = replid;
    for (auto &ch : upper) ch = (char)toupper((unsigned char)ch);
    auto p1 = Handshake({"eof"});
    ASSERT_TRUE(p1);
    // An announced address with a line break must not forge INFO lines.
    ASSERT_TRUE(p1->Send(keldotest::EncodeCommand({"REPLCONF", "ip-address", "10.0.0.1\r\nevil:1"})));
    EXPECT_TRUE(p1->Expect("+OK\r\n"));
    long long from = offset + 1 + (long long)stream.size();
    ASSERT_TRUE(p1->Send(keldotest::EncodeCommand({"PSYNC", upper, std::to_string(from)})));
    EXPECT_TRUE(p1->Expect("+CONTINUE\r\n" + keldotest::EncodeCommand({"INCR", "n"})));
    // Asking for the next offset gets nothing more.
    EXPECT_EQ(p1->ReadAvailable(std::chrono::milliseconds(100)), "");

    info = Info();
    EXPECT_EQ(InfoField(info, "sync_partial_ok"), 2);
    EXPECT_EQ(InfoField(info, "connected_slaves"), 2);
    EXPECT_NE(info.find("slave0:ip=127.0.0.1,port=7001,state=online"), std::string::npos) << info;
    EXPECT_NE(info.find("slave1:ip=10.0.0.1evil:1,port=7001,state=online"), std::string::npos) << info;
    EXPECT_EQ(info.find("\nevil"), std::string::npos) << info;
}

TEST_F(ReplicationMasterTest, PartialResyncRefusals) {
    auto first = Handshake({"eof", "psync2"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
    FullSync(first.get());
    first.reset();
    std::string info = Info();
    std::string replid = keldotest::InfoText(info, "master_replid");
    long long offset = InfoField(info, "master_repl_offset");

    struct Case {
        std::string id;
        long long offset;
    } cases[] = {
        {std::string(40, 'f'), offset + 1}, // unknown id
        {replid, offset + 2},               // beyond the stream
        {replid, offset - 16385},           // before the backlog
    };
    long long errors = 0;
    for (auto &k : cases) {
        auto r = Handshake({"psync2"});
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"PSYNC", k.id, std::to_string(k.offset)})));
        EXPECT_EQ(FullSync(r.get()), replid) << k.id << " " << k.offset;
        EXPECT_EQ(InfoField(Info(), "sync_partial_err"), ++errors);
    }

    // An offset that is not a number.
    auto r = Raw();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"PSYNC", replid, "x"})));
    EXPECT_TRUE(r->Expect("-ERR value is not an integer or out of range\r\n"));
    // Replies still queued when SYNC runs.
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"PING"}) + keldotest::EncodeCommand({"SYNC"})));
    EXPECT_TRUE(r->Expect("+PONG\r\n-ERR SYNC and PSYNC are invalid with pending output\r\n"));
}

TEST_F(ReplicationMasterTest, BacklogWithoutReplicasExpiresAndTheHistoryWithIt) {
    auto r = Handshake({"eof", "psync2"});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
    std::string old = FullSync(r.get());
    EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "+OK");
    long long offset = InfoField(Info(), "master_repl_offset");
    r.reset();
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET repl-backlog-ttl 1").get()), "+OK");

    // Freed by the replication timer once nobody was connected for more
    // than a second.
    std::string info;
    EXPECT_TRUE(keldotest::WaitUntil([&] { return InfoField(info = Info(), "repl_backlog_active") == 0; }));
    ASSERT_EQ(InfoField(info, "repl_backlog_active"), 0) << info;
    EXPECT_EQ(InfoField(info, "connected_slaves"), 0);
    std::string fresh = keldotest::InfoText(info, "master_replid");
    EXPECT_NE(fresh, old);
    EXPECT_EQ(keldotest::InfoText(info, "master_replid2"), std::string(40, '0'));
    EXPECT_NE(
        server().LogTail().find("Replication backlog freed after 1 seconds without connected replicas."),
        std::string::npos);

    // Nothing of the old history can be continued; the new backlog starts
    // yet another history.
    auto late = Handshake({"eof", "psync2"});
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->Send(keldotest::EncodeCommand({"PSYNC", old, std::to_string(offset + 1)})));
    std::string next = FullSync(late.get());
    EXPECT_NE(next, old);
    EXPECT_EQ(next, keldotest::InfoText(Info(), "master_replid"));
    EXPECT_EQ(InfoField(Info(), "sync_partial_err"), 1);
}

TEST_F(ReplicationMasterTest, ReplconfOptionsAndErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {{"REPLCONF"}, "+OK\r\n"},
        {{"REPLCONF", "listening-port"}, "-ERR syntax error\r\n"},
        {{"REPLCONF", "listening-port", "x"}, "-ERR value is not an integer or out of range\r\n"},
        // The port a failover would follow: a real one.
        {{"REPLCONF", "listening-port", "-1"},
         "-ERR value is out of range, value must between 0 and 65535\r\n"},
        {{"REPLCONF", "listening-port", "65536"},
         "-ERR value is out of range, value must between 0 and 65535\r\n"},
        {{"REPLCONF", "listening-port", "65535"}, "+OK\r\n"},
        {{"REPLCONF", "nosuch", "1"}, "-ERR Unrecognized REPLCONF option: nosuch\r\n"},
        {{"REPLCONF", "capa", "eof", "capa", "whatever"}, "+OK\r\n"},
        {{"REPLCONF", "ksf-only", "2"}, "-ERR value is out of range, value must between 0 and 1\r\n"},
        {{"REPLCONF", "ksf-only", "1"}, "+OK\r\n"},
        {{"REPLCONF", "ip-address", std::string(255, 'a')}, "+OK\r\n"},
        {{"REPLCONF", "ip-address", std::string(256, 'a')},
         "-ERR REPLCONF ip-address provided by replica instance is too long: 256 bytes\r\n"},
    };
    auto r = Raw();
    ASSERT_TRUE(r);
    for (auto &k : cases) {
        ASSERT_TRUE(r->Send(keldotest::EncodeCommand(k.args)));
        EXPECT_TRUE(r->Expect(k.reply)) << k.args.size() << " " << k.args[k.args.size() - 1];
    }
    // ACK from a client that is not a replica, and GETACK on a master: no
    // reply at all.
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"REPLCONF", "ack", "10"}) +
                        keldotest::EncodeCommand({"REPLCONF", "getack", "*"}) +
                        keldotest::EncodeCommand({"PING"})));
    EXPECT_TRUE(r->Expect("+PONG\r\n"));
}

TEST_F(ReplicationMasterTest, RoleAndWaitWithAnAcknowledgingReplica) {
    EXPECT_EQ(Show(Cmd(c_, "ROLE").get()), "[\"master\", :0, []]");
    EXPECT_EQ(Show(Cmd(c_, "WAIT 0 0").get()), ":0");
    EXPECT_EQ(Show(Cmd(c_, "WAIT 1 x").get()), "-ERR timeout is not an integer or out of range");

    auto first = Handshake({"psync2"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
    FullSync(first.get());
    first.reset();
    std::string info = Info();
    std::string replid = keldotest::InfoText(info, "master_replid");
    long long offset = InfoField(info, "master_repl_offset");

    auto r = Handshake({"psync2"});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"PSYNC", replid, std::to_string(offset + 1)})));
    EXPECT_TRUE(r->Expect("+CONTINUE " + replid + "\r\n"));

    EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "+OK");
    std::string set = "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + keldotest::EncodeCommand({"SET", "k", "v"});
    EXPECT_TRUE(r->Expect(set));
    long long after_set = offset + (long long)set.size();

    // Not acknowledged within the timeout: 0.
    EXPECT_EQ(Show(Cmd(c_, "WAIT 1 100").get()), ":0");
    std::string getack = keldotest::EncodeCommand({"REPLCONF", "GETACK", "*"});
    EXPECT_TRUE(r->Expect(getack));

    // A WAIT blocks until the replica acknowledges the client's write.
    auto waiter = Raw();
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(waiter->Send(keldotest::EncodeCommand({"SET", "k", "w"})));
    EXPECT_TRUE(waiter->Expect("+OK\r\n"));
    std::string set2 = keldotest::EncodeCommand({"SET", "k", "w"});
    EXPECT_TRUE(r->Expect(set2));
    long long after_set2 = after_set + (long long)getack.size() + (long long)set2.size();
    ASSERT_TRUE(waiter->Send(keldotest::EncodeCommand({"WAIT", "1", "5000"})));
    EXPECT_TRUE(r->Expect(getack));
    EXPECT_EQ(waiter->ReadAvailable(std::chrono::milliseconds(100)), "");
    // An older offset does not satisfy it.
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"REPLCONF", "ACK", std::to_string(after_set)})));
    EXPECT_EQ(waiter->ReadAvailable(std::chrono::milliseconds(100)), "");
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"REPLCONF", "ACK", std::to_string(after_set2)})));
    EXPECT_TRUE(waiter->Expect(":1\r\n"));

    // ROLE lists the replica with its acknowledged offset.
    EXPECT_EQ(Show(Cmd(c_, "ROLE").get()),
              "[\"master\", :" + std::to_string(after_set2 + (long long)getack.size()) +
                  ", [[\"127.0.0.1\", \"7001\", \"" + std::to_string(after_set2) + "\"]]]");
    // Inside MULTI, WAIT never blocks (the last GETACK is not acknowledged).
    EXPECT_EQ(Show(Cmd(c_, "MULTI").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "WAIT 5 0").get()), "+QUEUED");
    EXPECT_EQ(Show(Cmd(c_, "EXEC").get()), "[:0]");
}

} // namespace
