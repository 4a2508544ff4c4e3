// Throws hostile cluster-bus messages at a node of a two-node cluster: every
// type, senders the node knows (its peer, itself) and does not, gossip
// sections, bodies and lengths that disagree with the header, and raw
// mutations. After each burst the node must answer PING; at the end both
// nodes must exit cleanly. Not part of the test suite: built with
// -DKELDO_FUZZ=ON, run by hand against the asan build.
//
//   FUZZ_SECONDS=120 FUZZ_SEED=7 build/asan/bus_net_fuzz

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_net.h"
#include "fuzz_random.h"
#include "support/bus_peer.h"
#include "support/cluster.h"

namespace {

using keldotest::BusGossip;
using keldotest::BusMessage;

using namespace fuzz;

// Builds random cluster-bus messages and sends them in bursts to a live pair of nodes, checking
// after each burst that both still serve clients. The fixture composes a message from the inside
// out: node names and slot maps feed the bodies and gossip entries, Encode turns the fields into
// bytes, and the bytes are then damaged further. Integers inside bodies are written high byte
// first. The choices come from the generator set up by SeedFromEnv, which therefore runs before
// anything is drawn, and the list of known names must be filled before the first message is built.
void Put32(std::string &s, uint32_t v) {
    for (int j = 3; j >= 0; j--) s += (char)(v >> (8 * j));
}

// Half the draws are small; the rest come from a table that includes the edges of 16-bit, signed
// 32-bit and unsigned 32-bit values, where length arithmetic tends to wrap.
uint32_t Length() {
    static const uint32_t kLengths[] = {0,     1,     5,          40,         2256,       4352,
                                        65535, 65536, 0x7fffffff, 0x80000000, 0xfffffff0, 0xffffffff};
    return Below(2) ? (uint32_t)Below(64) : kLengths[Below(sizeof(kLengths) / sizeof(kLengths[0]))];
}

class BusNetFuzz : public keldotest::ClusterTest {
protected:
    // Four of the seven cases give the id of a real node, so many messages get past a sender
    // lookup. The default case needs names_ to be non-empty.
    std::string Name() {
        switch (Below(7)) {
            case 0: return MyId(0);
            case 1:
            case 2: return MyId(1);
            case 3: return keldotest::FakeNodeName((int)Below(4));
            case 4: return std::string(40, '\0');
            case 5: return Bytes(40);
            default: return names_[Below(names_.size())];
        }
    }

    // A map is 2048 bytes, 16384 bits: no slot, every slot, random bits, or exactly one slot set.
    std::string Slots() {
        switch (Below(4)) {
            case 0: return std::string(2048, '\0');
            case 1: return std::string(2048, '\xff');
            case 2: return Bytes(2048);
            default: {
                std::string s(2048, '\0');
                s[Below(2048)] = (char)(1 << Below(8));
                return s;
            }
        }
    }

    std::string Body(uint16_t type) {
        std::string b;
        switch (type) {
            case 3: return Name();
            case 4: {
                uint32_t cl = Below(3) ? (uint32_t)Below(20) : Length(),
                         ml = Below(3) ? (uint32_t)Below(20) : Length();
                Put32(b, cl);
                Put32(b, ml);
                // Summed in 64 bits, since 0xffffffff + 1 would wrap to 0 in 32 bits and pass for
                // a short body.
                uint64_t whole = (uint64_t)cl + ml;
                // Two times in three the data matches the declared lengths, provided they total
                // under 100000, which also keeps huge lengths from being allocated here. Otherwise
                // 0 to 59 bytes follow, whatever was declared.
                return b + Bytes(Below(3) && whole < 100000 ? whole : Below(60));
            }
            case 7: return Bytes(8) + Name() + Slots();
            case 9: {
                uint32_t len = Below(3) ? (uint32_t)Below(30) : Length();
                b = Bytes(8);
                Put32(b, len);
                // The single byte before the data is not counted in len: a matching body with len
                // 5 has 8 + 4 + 1 + 5 = 18 bytes.
                return b + Bytes(1) + Bytes(Below(3) && len < 100000 ? len : Below(60));
            }
            default: return Below(4) ? "" : Bytes(Below(100));
        }
    }

    std::string Message() {
        BusMessage m;
        // Mostly 0 to 9. The wide draw is cut to 16 bits, so 65536 to 69999 fold back to 0 to
        // 4463.
        m.type = Below(8) ? (uint16_t)Below(10) : (uint16_t)Below(70000);
        m.sender = Name();
        m.slaveof = Below(2) ? std::string(40, '\0') : Name();
        m.myslots = Below(2) ? "" : Slots();
        // Small epochs make ties and near misses between messages likely, which full-range values
        // would hardly ever produce.
        m.current_epoch = Below(3) ? Below(5) : Next();
        m.config_epoch = Below(3) ? Below(5) : Next();
        m.offset = Next();
        m.port = (uint16_t)Next();
        m.cport = (uint16_t)Next();
        m.pport = (uint16_t)Next();
        m.flags = (uint16_t)(Below(2) ? (1 << Below(10)) : Next());
        m.state = (uint8_t)Below(3);
        m.mflags0 = (uint8_t)Next();
        m.myip = Below(2) ? "127.0.0.1" : Bytes(Below(46));
        if (m.type <= 2) {
            size_t n = Below(6);
            for (size_t j = 0; j < n; j++) {
                BusGossip g;
                g.name = Name();
                g.ping_sent = (uint32_t)Next();
                g.pong_received = (uint32_t)Next();
                g.ip = Below(2) ? "127.0.0.1" : Bytes(Below(46));
                g.port = (uint16_t)Next();
                g.cport = (uint16_t)Next();
                g.pport = (uint16_t)Next();
                g.flags = (uint16_t)(Below(2) ? (1 << Below(10)) : Next());
                m.gossip.push_back(g);
            }
        }
        m.body = Body(m.type);
        // These overrides come after the gossip and body are set, so the header can contradict
        // what follows it.
        if (Below(6) == 0) m.count = (uint16_t)Next();
        if (Below(8) == 0) m.totlen = (uint32_t)(2256 + Below(6000));
        if (Below(10) == 0) m.ver = (uint16_t)Below(3);
        std::string s = m.Encode();
        // Fields Encode always terminates, and random flips.
        if (Below(4) == 0) {
            // Fills 46 bytes with no zero among them, so a reader cannot count on a terminator
            // inside that range. Encode must have returned at least 2214 bytes.
            for (size_t j = 2168; j < 2214; j++) s[j] = 'a';
        }
        if (Below(4) == 0 && s.size() >= 2256 + 104) {
            for (size_t j = 2256 + 48; j < 2256 + 94; j++) s[j] = '1';
        }
        for (size_t k = Below(3) == 0 ? Below(4) : 0; k > 0; k--) s[Below(s.size())] = (char)Next();
        // Cutting comes last because the edits above index into the full message.
        if (Below(20) == 0) s.resize(Below(s.size()));
        return s;
    }

    std::vector<std::string> names_;
};

// A third of the time in pieces of a few bytes, else all at once.
void Push(int fd, const std::string &bytes) {
    fuzz::Push(fd, bytes, [](size_t left) { return Below(3) == 0 ? 1 + Below(16) : left; });
}

TEST_F(BusNetFuzz, Messages) {
    // A node may close the link while a message is still being written; the default action of
    // SIGPIPE would then end the test process.
    signal(SIGPIPE, SIG_IGN);
    SeedFromEnv();

    ASSERT_TRUE(StartNodes(2, {"loglevel verbose"}));
    AssignAndMeet(2);
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "ok"; }, 10000, "cluster up"));
    names_ = {MyId(0), MyId(1)};
    // PUBLISH bodies are read only when someone subscribes.
    keldotest::RawConnection subscriber;
    // The connection has to stay open for the whole campaign, so it is declared outside the loop.
    // Only node 0 gets a subscriber.
    ASSERT_TRUE(subscriber.Connect(Port(0)));
    ASSERT_TRUE(subscriber.Send("SUBSCRIBE x\r\n"));

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
    long rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        int target = Below(4) == 0 ? 1 : 0;
        keldotest::BusPeer peer;
        ASSERT_TRUE(peer.Connect(Port(target) + 10000));
        std::string last;
        // The bound is drawn again on every pass: the first message is certain, a second follows
        // with chance 5/6, a third then with 4/6, and six is the most.
        for (size_t j = 0; j < 1 + Below(6); j++) {
            last = Message();
            Push(peer.raw().fd(), last);
        }
        peer.raw().Close();
        // Both nodes are asked, not just the target, since they also talk to each other. The 10
        // second limit catches a hang as well as a crash.
        for (int i = 0; i < 2; i++) {
            keldotest::RawConnection raw;
            ASSERT_TRUE(raw.Connect(Port(i)));
            ASSERT_TRUE(raw.Send("PING\r\n"));
            ASSERT_TRUE(raw.Expect("+PONG\r\n", std::chrono::milliseconds(10000)))
                << "node " << i << " after " << keldotest::Escape(last.substr(0, 300));
        }
        rounds++;
    }
    printf("bus campaign: %ld rounds\n", rounds);
    // The undefined-behaviour sanitizer can print a report and let the process run on, so
    // answering PING does not rule one out and the output is searched too.
    for (int i = 0; i < 2; i++) {
        std::string out = keldotest::ReadFile(Server(i).path("stdout.log"));
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 20000);
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out.substr(0, 20000);
    }
}

} // namespace
