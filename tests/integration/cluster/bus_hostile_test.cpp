// Names and addresses a bus peer sends that the nodes file could not hold:
// they are skipped, so the node always restarts from the file it saved.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/bus_peer.h"
#include "support/cluster.h"

namespace {

using keldotest::BusGossip;
using keldotest::BusMessage;
using keldotest::BusPeer;
using keldotest::FakeNodeName;

// Plays a single cluster peer over two connections: peer_ dials the node's bus port, and listener_
// accepts the link the node opens in return. Each test completes this exchange through Handshake,
// sends a name or address that would break a line of the nodes file, and waits for the node's view
// to settle. It then saves, restarts and checks the view again, so a bad value that reached the
// file would show.
constexpr uint16_t kMaster = 1;

class BusHostileTest : public keldotest::ClusterTest {
protected:
    // The listener's port derives from the reserved one, 7000 giving 17000, and it must be open
    // before a MEET makes the node connect back.
    void SetUp() override {
        ASSERT_NE(fake_port_.port(), 0);
        listener_ = std::make_unique<keldotest::BusListener>(fake_port_.port() + 10000);
        ASSERT_TRUE(listener_->ok());
        ASSERT_TRUE(StartNodes(1));
    }

    BusMessage Header(const std::string &sender, uint16_t type) {
        BusMessage m;
        m.type = type;
        m.sender = sender;
        m.port = (uint16_t)fake_port_.port();
        // The node dials the port announced here, so it must equal the listener's; the sum fits 16
        // bits for ports up to 55535.
        m.cport = (uint16_t)(fake_port_.port() + 10000);
        m.flags = kMaster;
        return m;
    }

    // MEET from the fake node, then the PONG on the link the node opens,
    // which names the fake node `name`.
    void Handshake(const std::string &name) {
        ASSERT_TRUE(peer_.Connect(Port(0) + 10000));
        ASSERT_TRUE(peer_.Send(Header(FakeNodeName(1), 2).Encode()));
        BusMessage reply;
        // Takes the answer to the MEET off the link, so that a later read on peer_ gets the answer
        // to a later message.
        ASSERT_TRUE(peer_.ReadMessage(&reply));
        ASSERT_TRUE(listener_->AcceptPing()) << DumpViews();
        ASSERT_TRUE(listener_->Send(Header(name, 1).Encode()));
    }

    // The node saves its view and restarts from it.
    void SaveAndRestart() {
        EXPECT_EQ(Run(0, {"CLUSTER", "SAVECONFIG"}), "+OK");
        ASSERT_TRUE(Restart(0));
    }

    keldotest::ClusterPort fake_port_;
    std::unique_ptr<keldotest::BusListener> listener_;
    BusPeer peer_;
};

TEST_F(BusHostileTest, AHandshakeReplyWithABadNameIsDropped) {
    // 9 bytes plus 31 make 40, the full length of a node name, so only the space and the newline
    // make it bad.
    const std::string bad = "bad name\n" + std::string(31, 'x');
    Handshake(bad);
    ASSERT_TRUE(WaitUntil(
        [&] {
            // A count of 1 means that the node knows only itself.
            return !Text(0, {"CLUSTER", "NODES"}).empty() && InfoNumber(0, "cluster_known_nodes") == 1;
        },
        "the handshake node goes"));
    EXPECT_EQ(Text(0, {"CLUSTER", "NODES"}).find("bad name"), std::string::npos);
    SaveAndRestart();
    EXPECT_EQ(InfoNumber(0, "cluster_known_nodes"), 1);
}

TEST_F(BusHostileTest, GossipAndAddressesTheFileCannotHoldAreSkipped) {
    const std::string x = FakeNodeName(2);
    Handshake(x);
    // Searching backwards from position 0 can match only at the start, so this accepts "master"
    // with other flags after it.
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(0, x).rfind("master", 0) == 0; }, "handshake completes"));

    BusMessage ping = Header(x, 0);
    ping.myip = "10.0.0.1 \"x"; // not an address: the peer's own address stands
    BusGossip good;
    good.name = FakeNodeName(3);
    good.ip = "127.0.0.1";
    good.port = 7100;
    good.cport = 17100;
    good.flags = kMaster;
    BusGossip bad_name = good;
    bad_name.name = std::string(20, 'a') + "\"quoted\" name\r\n ";
    BusGossip bad_ip = good;
    bad_ip.name = FakeNodeName(4);
    bad_ip.ip = "127.0.0.1 x";
    // The good entry comes last, so once it appears the two bad ones ahead of it have had their
    // chance to be added.
    ping.gossip = {bad_name, bad_ip, good};
    ASSERT_TRUE(peer_.Send(ping.Encode()));
    BusMessage reply;
    ASSERT_TRUE(peer_.ReadMessage(&reply));

    ASSERT_TRUE(WaitUntil([&] { return !FlagsOf(0, good.name).empty(); }, "gossip adds the good node"));
    EXPECT_EQ(FlagsOf(0, bad_ip.name), "");
    std::string nodes = Text(0, {"CLUSTER", "NODES"});
    EXPECT_EQ(nodes.find("quoted"), std::string::npos) << nodes;
    EXPECT_EQ(nodes.find("10.0.0.1"), std::string::npos) << nodes;
    EXPECT_NE(nodes.find(x + " 127.0.0.1:" + std::to_string(fake_port_.port())), std::string::npos) << nodes;

    SaveAndRestart();
    EXPECT_EQ(FlagsOf(0, x).rfind("master", 0), 0u);
    EXPECT_FALSE(FlagsOf(0, good.name).empty());
}

} // namespace
