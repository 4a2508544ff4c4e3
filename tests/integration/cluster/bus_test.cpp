// The cluster bus against a fake peer: the PONG layout, statistics, framing
// errors, malformed messages, and what a peer's gossip and header may change.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_peer.h"
#include "support/peer_listener.h"
#include "support/cluster.h"

namespace {

using keldotest::BusGossip;
using keldotest::BusMessage;
using keldotest::BusPeer;
using keldotest::FakeNodeName;
using keldotest::ReadFile;

constexpr uint16_t kMaster = 1, kSlave = 2, kPfail = 4, kMyself = 16, kHandshake = 32, kNoaddr = 64;

class BusTest : public keldotest::ClusterTest {
protected:
    int BusPort() { return Port(0) + 10000; }
    // MEET from fake node x announcing fake_port, then the node's handshake
    // PING read on listener and the PONG that completes it: *meet is the MEET
    // sent, *conn the link the node opened.
    void Handshake(BusPeer &peer, keldotest::BusListener &listener, int fake_port, const std::string &x,
                   BusMessage *meet, int *conn);
    std::string Log() { return ReadFile(Server(0).path("keldo.log")); }

    BusMessage Ping(const std::string &sender, uint16_t type = 0) {
        BusMessage m;
        m.type = type;
        m.sender = sender;
        m.port = 7000;
        m.cport = 17000;
        m.flags = kMaster;
        return m;
    }
};

TEST_F(BusTest, PingFromAnUnknownSenderGetsAPong) {
    ASSERT_TRUE(StartNodes(1));
    std::string id = MyId(0);
    BusPeer peer;
    ASSERT_TRUE(peer.Connect(BusPort()));
    ASSERT_TRUE(peer.Send(Ping(FakeNodeName(1)).Encode()));

    BusMessage pong;
    std::string bytes;
    ASSERT_TRUE(peer.ReadMessage(&pong, &bytes));
    // The first 16 bytes: signature, length, version, port, type, count.
    EXPECT_EQ(bytes.substr(0, 4), "KCmb");
    EXPECT_EQ(pong.totlen, bytes.size());
    EXPECT_EQ(pong.totlen, 2256u + 104u * pong.count);
    EXPECT_EQ(pong.ver, 1);
    EXPECT_EQ(pong.port, Port(0));
    EXPECT_EQ(pong.type, 1);
    EXPECT_EQ(pong.count, 0); // it knows no other node
    EXPECT_EQ(pong.sender, id);
    EXPECT_EQ(pong.slaveof, std::string(40, '\0'));
    EXPECT_EQ(pong.myip, "");
    EXPECT_EQ(pong.cport, Port(0) + 10000);
    EXPECT_EQ(pong.pport, 0);
    EXPECT_EQ(pong.flags, kMyself | kMaster);
    EXPECT_EQ(pong.state, 1); // a fresh node's state is fail
    EXPECT_EQ(pong.current_epoch, 0u);
    EXPECT_EQ(pong.config_epoch, 0u);
    EXPECT_EQ(pong.myslots, std::string(2048, '\0'));

    // The node is not added: a PING introduces nobody.
    EXPECT_EQ(InfoNumber(0, "cluster_known_nodes"), 1);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_ping_received"), 1);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_received"), 1);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_pong_sent"), 1);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_sent"), 1);

    // The address of the local end of the link became the node's address.
    EXPECT_NE(Text(0, {"CLUSTER", "NODES"}).find(" 127.0.0.1:" + std::to_string(Port(0))), std::string::npos);
}

TEST_F(BusTest, BadFramesCloseTheLink) {
    ASSERT_TRUE(StartNodes(1));
    auto header = [](const std::string &sig, uint32_t totlen, uint16_t type) {
        BusMessage m;
        m.sig = sig;
        m.totlen = totlen;
        m.type = type;
        m.sender = FakeNodeName(3);
        return m.Encode();
    };
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"wrong signature", header("KCmx", 2256, 0)},
        {"length below a header", header("KCmb", 2255, 0).substr(0, 8)},
        {"PING longer than 65535 entries", header("KCmb", 2256 + 104 * 65535 + 104, 0).substr(0, 16)},
        // Beyond 8704 bytes the buffer grows only for a known sender.
        {"long PING from an unknown sender",
         header("KCmb", 2256 + 104 * 100, 0) + std::string(4352 - 2256, '\0')},
        {"long message of an unknown type", header("KCmb", 100000, 12) + std::string(4352 - 2256, '\0')},
    };
    for (const Case &k : cases) {
        BusPeer peer;
        ASSERT_TRUE(peer.Connect(BusPort()));
        ASSERT_TRUE(peer.Send(k.bytes)) << k.what;
        EXPECT_TRUE(peer.raw().ExpectClosed()) << k.what;
    }
    std::string log = Log();
    size_t n = 0;
    for (size_t p = 0;
         (p = log.find("Bad message length or signature received from Cluster bus.", p)) != std::string::npos;
         p++)
        n++;
    EXPECT_EQ(n, sizeof(cases) / sizeof(cases[0])) << log;
    EXPECT_EQ(MyId(0).size(), 40u); // still serving
}

TEST_F(BusTest, MalformedMessagesAreIgnoredAndTheLinkStays) {
    ASSERT_TRUE(StartNodes(1));
    BusPeer peer;
    ASSERT_TRUE(peer.Connect(BusPort()));
    // A PING one byte longer than its entries, a wrong version, and a type
    // nobody knows: counted (below type 10) and dropped.
    BusMessage extra = Ping(FakeNodeName(1));
    extra.body = "x";
    BusMessage version = Ping(FakeNodeName(1));
    version.ver = 2;
    BusMessage unknown = Ping(FakeNodeName(1), 12);
    ASSERT_TRUE(peer.Send(extra.Encode() + version.Encode() + unknown.Encode()));
    // A good PING after them is answered on the same link.
    ASSERT_TRUE(peer.Send(Ping(FakeNodeName(1)).Encode()));
    BusMessage pong;
    ASSERT_TRUE(peer.ReadMessage(&pong));
    EXPECT_EQ(pong.type, 1);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_ping_received"), 3);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_received"), 3);
    EXPECT_NE(Log().find("Received unknown packet type: 12"), std::string::npos);
}

// Every type with a fixed length, sent shorter and longer than that length
// (up to one byte past the largest fixed-size message, from a sender the
// node does not know): each is counted under its type and dropped, and the
// link carries on.
TEST_F(BusTest, MessagesOfAWrongLengthForTheirTypeAreCountedAndDropped) {
    ASSERT_TRUE(StartNodes(1));
    struct Type {
        uint16_t type;
        const char *name;
        size_t length;
    } types[] = {
        {3, "fail", 2296},   {5, "auth-req", 2256}, {6, "auth-ack", 2256},
        {7, "update", 4352}, {8, "mfstart", 2256},
    };
    BusPeer peer;
    ASSERT_TRUE(peer.Connect(BusPort()));
    for (const Type &t : types) {
        std::vector<size_t> lengths = {t.length + 1, t.length + 104};
        if (t.length > 2256) lengths.insert(lengths.end(), {2256, t.length - 1});
        std::string bytes;
        for (size_t len : lengths) {
            BusMessage m = Ping(FakeNodeName(1), t.type);
            m.body = std::string(len - 2256, 'x');
            bytes += m.Encode();
        }
        ASSERT_TRUE(peer.Send(bytes)) << t.name;
        // A good PING after them is answered on the same link.
        ASSERT_TRUE(peer.Send(Ping(FakeNodeName(1)).Encode())) << t.name;
        BusMessage pong;
        ASSERT_TRUE(peer.ReadMessage(&pong)) << t.name;
        EXPECT_EQ(pong.type, 1) << t.name;
        EXPECT_EQ(InfoNumber(0, std::string("cluster_stats_messages_") + t.name + "_received"),
                  (long long)lengths.size())
            << t.name;
    }
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_ping_received"),
              (long long)(sizeof(types) / sizeof(types[0])));
    EXPECT_EQ(Log().find("Bad message length or signature received from Cluster bus."), std::string::npos);
    // Nothing was applied: no FAIL, UPDATE or vote came from them.
    EXPECT_EQ(InfoNumber(0, "cluster_known_nodes"), 1);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_auth-ack_sent"), -1);
}

bool sendAll(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

void BusTest::Handshake(BusPeer &peer, keldotest::BusListener &listener, int fake_port, const std::string &x,
                        BusMessage *meet, int *conn) {
    ASSERT_TRUE(peer.Connect(BusPort()));
    *meet = Ping(x, 2);
    meet->port = (uint16_t)fake_port;
    meet->cport = (uint16_t)(fake_port + 10000);
    ASSERT_TRUE(peer.Send(meet->Encode()));
    BusMessage reply;
    ASSERT_TRUE(peer.ReadMessage(&reply));
    *conn = listener.Accept(5000);
    ASSERT_NE(*conn, -1) << DumpViews();
    std::string bytes;
    ASSERT_TRUE(keldotest::ReadBusMessage(*conn, &bytes, 5000));
    BusMessage pong = *meet;
    pong.type = 1;
    ASSERT_TRUE(sendAll(*conn, pong.Encode()));
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(0, x).rfind("master", 0) == 0; }, "handshake completes"));
}

// From a known node, messages longer than any peer may send unasked: a type
// nobody knows and an UPDATE far too long are read whole and dropped; the
// link carries on.
TEST_F(BusTest, LongMessagesOfAKnownNodeWithoutALengthRuleAreDropped) {
    ASSERT_TRUE(StartNodes(1));
    keldotest::ClusterPort fake_port;
    ASSERT_NE(fake_port.port(), 0);
    keldotest::BusListener listener(fake_port.port() + 10000);
    ASSERT_TRUE(listener.ok());
    BusPeer peer;
    BusMessage meet;
    int conn = -1;
    ASSERT_NO_FATAL_FAILURE(Handshake(peer, listener, fake_port.port(), FakeNodeName(21), &meet, &conn));
    BusMessage unknown = meet, update = meet, ping = meet;
    unknown.type = 12;
    unknown.body = std::string(20000, 'x');
    update.type = 7;
    update.body = std::string(10000, 'x');
    ping.type = 0;
    ASSERT_TRUE(peer.Send(unknown.Encode() + update.Encode() + ping.Encode()));
    BusMessage pong;
    ASSERT_TRUE(peer.ReadMessage(&pong));
    EXPECT_EQ(pong.type, 1);
    EXPECT_EQ(InfoNumber(0, "cluster_stats_messages_update_received"), 1);
    EXPECT_NE(Log().find("Received unknown packet type: 12"), std::string::npos);
    EXPECT_EQ(Log().find("Bad message length or signature received from Cluster bus."), std::string::npos);
    close(conn);
}

TEST_F(BusTest, GossipAndHeadersCannotPlantFlagsOrSelfMastership) {
    ASSERT_TRUE(StartNodes(1));
    keldotest::ClusterPort fake_port;
    ASSERT_NE(fake_port.port(), 0);
    keldotest::BusListener listener(fake_port.port() + 10000);
    ASSERT_TRUE(listener.ok());
    const std::string x = FakeNodeName(11), y = FakeNodeName(12), z = FakeNodeName(13);

    // MEET: the node creates a handshake record for the fake peer and
    // connects to its bus port.
    BusPeer peer;
    ASSERT_TRUE(peer.Connect(BusPort()));
    BusMessage meet = Ping(x, 2);
    meet.port = (uint16_t)fake_port.port();
    meet.cport = (uint16_t)(fake_port.port() + 10000);
    ASSERT_TRUE(peer.Send(meet.Encode()));
    BusMessage reply;
    ASSERT_TRUE(peer.ReadMessage(&reply));
    EXPECT_EQ(reply.type, 1);

    int conn = listener.Accept(5000);
    ASSERT_NE(conn, -1) << DumpViews();
    std::string bytes;
    ASSERT_TRUE(keldotest::ReadBusMessage(conn, &bytes, 5000));
    BusMessage ping;
    ASSERT_TRUE(BusMessage::Parse(bytes, &ping));
    EXPECT_EQ(ping.type, 0); // the handshake's first PING

    // The PONG completes the handshake: the peer is known by its name.
    BusMessage pong = Ping(x, 1);
    pong.port = meet.port;
    pong.cport = meet.cport;
    ASSERT_TRUE(sendAll(conn, pong.Encode()));
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(0, x).rfind("master", 0) == 0; }, "handshake completes"));

    // Its PING carries gossip that claims a second "myself", a handshake node
    // and an address-less one.
    BusMessage gossip = Ping(x, 0);
    gossip.port = meet.port;
    gossip.cport = meet.cport;
    BusGossip g1;
    g1.name = y;
    g1.ip = "127.0.0.1";
    g1.port = 7100;
    g1.cport = 17100;
    g1.flags = kMyself | kMaster | kHandshake | kPfail;
    BusGossip g2 = g1;
    g2.name = z;
    g2.flags = kSlave | kHandshake;
    BusGossip g3 = g1;
    g3.name = FakeNodeName(14);
    g3.flags = kMaster | kNoaddr;
    gossip.gossip = {g1, g2, g3};
    ASSERT_TRUE(peer.Send(gossip.Encode()));
    ASSERT_TRUE(peer.ReadMessage(&reply));
    EXPECT_EQ(reply.type, 1);

    ASSERT_TRUE(WaitUntil([&] { return !FlagsOf(0, z).empty(); }, "gossip creates the nodes"));
    EXPECT_EQ(FlagsOf(0, y), "master,fail?");
    EXPECT_EQ(FlagsOf(0, z), "slave");
    EXPECT_EQ(FlagsOf(0, FakeNodeName(14)), ""); // address-less entries add nobody

    // A header naming the sender as its own master changes nothing.
    BusMessage selfish = Ping(x, 0);
    selfish.port = meet.port;
    selfish.cport = meet.cport;
    selfish.slaveof = x;
    ASSERT_TRUE(peer.Send(selfish.Encode()));
    ASSERT_TRUE(peer.ReadMessage(&reply));
    EXPECT_EQ(FlagsOf(0, x).rfind("master", 0), 0u);
    EXPECT_EQ(Text(0, {"CLUSTER", "NODES"}).find(x + " " + x), std::string::npos);

    // The saved file still loads: exactly one myself line.
    EXPECT_EQ(Run(0, {"CLUSTER", "SAVECONFIG"}), "+OK");
    std::string file = ReadFile(Server(0).path("nodes.conf"));
    EXPECT_EQ(file.find("myself"), file.rfind("myself")) << file;
    ASSERT_TRUE(Restart(0));
    EXPECT_EQ(FlagsOf(0, MyId(0)), "myself,master");
    EXPECT_FALSE(FlagsOf(0, y).empty());
}

} // namespace

TEST_F(BusTest, NewerSlotClaimsWinAndOlderOnesGetAnUpdate) {
    ASSERT_TRUE(StartNodes(1));
    EXPECT_EQ(Run(0, {"CLUSTER", "ADDSLOTS", "5", "6"}), "+OK");
    EXPECT_EQ(Run(0, {"CLUSTER", "BUMPEPOCH"}), "+BUMPED 1");
    const std::string me = MyId(0);
    keldotest::ClusterPort fake_port;
    ASSERT_NE(fake_port.port(), 0);
    keldotest::BusListener listener(fake_port.port() + 10000);
    ASSERT_TRUE(listener.ok());
    const std::string x = FakeNodeName(31);

    BusPeer peer;
    BusMessage meet;
    int conn = -1;
    ASSERT_NO_FATAL_FAILURE(Handshake(peer, listener, fake_port.port(), x, &meet, &conn));
    BusMessage reply;
    std::string bytes;

    auto claim = [&](int slot, uint64_t epoch) {
        BusMessage m = meet;
        m.type = 0;
        m.config_epoch = epoch;
        m.current_epoch = epoch;
        m.myslots = std::string(2048, '\0');
        m.myslots[slot / 8] = (char)(1 << (slot & 7));
        return m.Encode();
    };
    // A claim with a newer epoch moves the slot.
    ASSERT_TRUE(peer.Send(claim(5, 10)));
    ASSERT_TRUE(peer.ReadMessage(&reply));
    std::string nodes = Text(0, {"CLUSTER", "NODES"});
    EXPECT_NE(nodes.find(" 10 connected 5\n"), std::string::npos) << nodes;
    EXPECT_NE(nodes.find("myself,master - 0 0 1 connected 6\n"), std::string::npos) << nodes;
    EXPECT_EQ(InfoNumber(0, "cluster_current_epoch"), 10);

    // A claim with an older epoch changes nothing and the claimant gets an
    // UPDATE about the owner on the node's own link to it.
    ASSERT_TRUE(peer.Send(claim(6, 0)));
    ASSERT_TRUE(peer.ReadMessage(&reply));
    BusMessage update;
    bool got = false;
    for (int i = 0; i < 20 && !got; i++) {
        if (!keldotest::ReadBusMessage(conn, &bytes, 5000)) break;
        ASSERT_TRUE(BusMessage::Parse(bytes, &update));
        got = update.type == 7;
    }
    ASSERT_TRUE(got) << DumpViews();
    EXPECT_EQ(bytes.size(), 4352u);
    EXPECT_EQ(update.sender, me);
    // Body: configEpoch (8), node name (40), slots (2048).
    std::string body = bytes.substr(2256);
    EXPECT_EQ(body.substr(0, 8), std::string("\0\0\0\0\0\0\0\1", 8));
    EXPECT_EQ(body.substr(8, 40), me);
    EXPECT_EQ((uint8_t)body[48], 1 << 6);
    EXPECT_NE(Text(0, {"CLUSTER", "NODES"}).find("myself,master - 0 0 1 connected 6\n"), std::string::npos);
}

// A slot lost to a newer claim while a script runs past its time limit: the
// script sees the slot's keys until it ends (a script sees only its own
// writes); they are deleted right after.
TEST_F(BusTest, KeysOfASlotLostDuringABusyScriptAreDeletedAfterIt) {
    ASSERT_TRUE(StartNodes(1, {"lua-time-limit 50", "cluster-require-full-coverage no"}));
    int lost = std::stoi(Run(0, {"CLUSTER", "KEYSLOT", "mine"}).substr(1));
    int kept = std::stoi(Run(0, {"CLUSTER", "KEYSLOT", "other"}).substr(1));
    ASSERT_NE(lost, kept);
    EXPECT_EQ(Run(0, {"CLUSTER", "ADDSLOTS", std::to_string(lost), std::to_string(kept)}), "+OK");
    EXPECT_EQ(Run(0, {"CLUSTER", "BUMPEPOCH"}), "+BUMPED 1");
    ASSERT_TRUE(WaitUntil([&] { return Run(0, {"SET", "mine", "1"}) == "+OK"; }, "the node serves"));
    EXPECT_EQ(Run(0, {"SET", "other", "1"}), "+OK");
    keldotest::ClusterPort fake_port;
    ASSERT_NE(fake_port.port(), 0);
    keldotest::BusListener listener(fake_port.port() + 10000);
    ASSERT_TRUE(listener.ok());
    BusPeer peer;
    BusMessage meet;
    int conn = -1;
    ASSERT_NO_FATAL_FAILURE(Handshake(peer, listener, fake_port.port(), FakeNodeName(51), &meet, &conn));

    // The script reports the smallest DBSIZE it saw until 200 ms after the
    // slot moved.
    keldotest::RawConnection runner;
    ASSERT_TRUE(runner.Connect(Port(0)));
    const std::string script = "local function ms() local t = keldo.call('TIME') "
                               "return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) end "
                               "local start, moved, least = ms(), nil, keldo.call('DBSIZE') "
                               "while not (moved and ms() - moved > 200) and ms() - start < 15000 do "
                               "  for i = 1, 20000 do end "
                               "  least = math.min(least, keldo.call('DBSIZE')) "
                               "  if not moved and string.find(keldo.call('CLUSTER', 'NODES'), ' 10 "
                               "connected ' .. ARGV[1] .. '\\n', 1, "
                               "true) then moved = ms() end "
                               "end "
                               "return {least, moved and 1 or 0}";
    ASSERT_TRUE(runner.Send(keldotest::EncodeCommand({"EVAL", script, "0", std::to_string(lost)})));
    ASSERT_TRUE(WaitUntil([&] { return Run(0, {"PING"}).rfind("-BUSY", 0) == 0; }, "the script is busy"));

    BusMessage claim = meet;
    claim.type = 0;
    claim.config_epoch = claim.current_epoch = 10;
    claim.myslots = std::string(2048, '\0');
    claim.myslots[lost / 8] = (char)(1 << (lost & 7));
    ASSERT_TRUE(peer.Send(claim.Encode()));
    BusMessage pong;
    ASSERT_TRUE(peer.ReadMessage(&pong)); // answered from inside the script
    EXPECT_TRUE(runner.Expect("*2\r\n:2\r\n:1\r\n", std::chrono::milliseconds(20000)));

    EXPECT_EQ(Run(0, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(lost)}), ":0");
    EXPECT_EQ(Run(0, {"DBSIZE"}), ":1");
    EXPECT_EQ(Run(0, {"GET", "other"}), "\"1\"");
    std::string nodes = Text(0, {"CLUSTER", "NODES"});
    EXPECT_NE(nodes.find(" 10 connected " + std::to_string(lost) + "\n"), std::string::npos) << nodes;
}

// A failed node that describes itself with another address in the gossip
// of a message on the link being read: the link must survive its own
// processing.
TEST_F(BusTest, GossipAboutTheSenderOnItsOwnLinkKeepsTheLink) {
    ASSERT_TRUE(StartNodes(1));
    EXPECT_EQ(Run(0, {"CLUSTER", "ADDSLOTS", "6"}), "+OK");
    keldotest::ClusterPort fake_port;
    ASSERT_NE(fake_port.port(), 0);
    keldotest::BusListener listener(fake_port.port() + 10000);
    ASSERT_TRUE(listener.ok());
    const std::string x = FakeNodeName(41);

    BusPeer peer;
    BusMessage meet;
    int conn = -1;
    ASSERT_NO_FATAL_FAILURE(Handshake(peer, listener, fake_port.port(), x, &meet, &conn));
    BusMessage reply;
    BusMessage pong = meet;
    pong.type = 1;

    // The peer serves slot 5, then is declared failed.
    BusMessage ping = meet;
    ping.type = 0;
    ping.config_epoch = 1;
    ping.myslots = std::string(2048, '\0');
    ping.myslots[0] = (char)(1 << 5);
    ASSERT_TRUE(peer.Send(ping.Encode()));
    ASSERT_TRUE(peer.ReadMessage(&reply));
    BusMessage fail = meet;
    fail.type = 3;
    fail.body = x;
    ASSERT_TRUE(peer.Send(fail.Encode()));
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(0, x) == "master,fail"; }, "the peer is failed"));

    // On the node's own link to it, a PONG whose gossip gives the peer
    // another address.
    BusMessage self = pong;
    self.myslots = ping.myslots;
    self.config_epoch = 1;
    BusGossip g;
    g.name = x;
    g.ip = "127.0.0.2";
    g.port = 7777;
    g.cport = 17777;
    g.flags = kMaster;
    self.gossip = {g};
    ASSERT_TRUE(sendAll(conn, self.Encode()));
    // The node still serves and the peer is still failed (a master with
    // slots stays failed for twice the node timeout).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(MyId(0).size(), 40u);
    EXPECT_EQ(FlagsOf(0, x), "master,fail");
}

namespace {

// A local IPv4 address other than loopback ("" when the machine has none).
std::string outsideAddress() {
    struct ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return "";
    std::string found;
    for (struct ifaddrs *i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        auto *sin = (struct sockaddr_in *)i->ifa_addr;
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf)) && strncmp(buf, "127.", 4) != 0) {
            found = buf;
            break;
        }
    }
    freeifaddrs(ifs);
    return found;
}

// Connects to ip:port, sends a PING and reads the reply: true for a PONG,
// false when the link was closed without one.
bool pingFrom(const std::string &ip, int port, const std::string &sender) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return false;
    }
    BusMessage m;
    m.sender = sender;
    m.port = 7000;
    m.cport = 17000;
    m.flags = kMaster;
    std::string reply;
    bool ok = sendAll(fd, m.Encode()) && keldotest::ReadBusMessage(fd, &reply, 5000) && reply.size() >= 14 &&
              reply[13] == 1;
    close(fd);
    return ok;
}

class BusProtectedModeTest : public keldotest::ClusterTest {};

TEST_F(BusProtectedModeTest, OutsidePeersAreRefusedWithoutBindOrPassword) {
    std::string outside = outsideAddress();
    if (outside.empty()) GTEST_SKIP() << "no address other than loopback on this machine";
    int open_node = 0, guarded = 0, with_password = 0;
    ASSERT_TRUE(StartNode({"protected-mode no"}, 800, &open_node, false));
    ASSERT_TRUE(StartNode({"loglevel verbose"}, 800, &guarded, false));
    ASSERT_TRUE(StartNode({"requirepass secret"}, 800, &with_password, false));

    EXPECT_TRUE(pingFrom("127.0.0.1", Port(guarded) + 10000, FakeNodeName(21)));
    EXPECT_FALSE(pingFrom(outside, Port(guarded) + 10000, FakeNodeName(22)));
    EXPECT_TRUE(pingFrom(outside, Port(open_node) + 10000, FakeNodeName(23)));
    EXPECT_TRUE(pingFrom(outside, Port(with_password) + 10000, FakeNodeName(24)));
    EXPECT_NE(
        ReadFile(Server(guarded).path("keldo.log")).find("Refused cluster bus connection from " + outside),
        std::string::npos);
}

} // namespace
