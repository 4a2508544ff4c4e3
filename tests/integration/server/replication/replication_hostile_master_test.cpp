// What a master sends that it never should: blocking commands and role
// changes on its link must not block, crash or detach the replica, which
// goes on applying the stream.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::EncodeCommand;
using keldotest::Show;

namespace {

class ReplicationHostileMasterTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
        ASSERT_NE(master_.port(), 0);
    }

    keldotest::ContextPtr c_;
    keldotest::PeerListener master_;
};

TEST_F(ReplicationHostileMasterTest, BlockingAndRoleCommandsOnTheMasterLinkAreHarmless) {
    std::string info = keldotest::ReplyText(Cmd(c_, "INFO replication"));
    std::string myid = keldotest::InfoText(info, "master_replid");
    long long offset = keldotest::InfoField(info, "master_repl_offset");
    std::string port = std::to_string(master_.port());
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");

    // The handshake, continuing the replica's own history.
    ASSERT_TRUE(master_.Accept());
    EXPECT_TRUE(master_.Expect(EncodeCommand({"PING"})));
    ASSERT_TRUE(master_.Send("+PONG\r\n"));
    EXPECT_TRUE(
        master_.Expect(EncodeCommand({"REPLCONF", "listening-port", std::to_string(server().port())}) +
                       EncodeCommand({"REPLCONF", "capa", "eof", "capa", "psync2"})));
    ASSERT_TRUE(master_.Send("+OK\r\n+OK\r\n"));
    EXPECT_TRUE(master_.Expect(EncodeCommand({"PSYNC", myid, std::to_string(offset + 1)})));
    ASSERT_TRUE(master_.Send("+CONTINUE " + myid + "\r\n"));

    const std::vector<std::vector<std::string>> blocking = {
        {"BLPOP", "l", "0"},
        {"BRPOP", "l", "1"},
        {"BLMOVE", "l", "m", "LEFT", "RIGHT", "0"},
        {"BRPOPLPUSH", "l", "m", "0"},
        {"BZPOPMIN", "z", "0"},
        {"BZPOPMAX", "z", "0"},
        {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"},
        {"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"},
    };
    std::string stream = EncodeCommand({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
    for (const auto &cmd : blocking) stream += EncodeCommand(cmd);
    // Nor may the link turn the replica into a master (it would free
    // itself mid-command) or point it elsewhere.
    stream += EncodeCommand({"REPLICAOF", "NO", "ONE"}) + EncodeCommand({"SLAVEOF", "127.0.0.1", "1"});
    stream += EncodeCommand({"SET", "after", "applied"});
    ASSERT_TRUE(master_.Send(stream));

    EXPECT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c_, "GET after").get()) == "\"applied\""; }));
    info = keldotest::ReplyText(Cmd(c_, "INFO clients"));
    EXPECT_EQ(keldotest::InfoField(info, "blocked_clients"), 0);
    info = keldotest::ReplyText(Cmd(c_, "INFO replication"));
    EXPECT_EQ(keldotest::InfoText(info, "role"), "slave");
    EXPECT_EQ(keldotest::InfoText(info, "master_port"), port);
    EXPECT_EQ(keldotest::InfoText(info, "master_link_status"), "up");
}

} // namespace
