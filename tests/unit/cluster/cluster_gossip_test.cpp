// Gossip sections on a cluster state of their own (no server running): who
// may file failure reports, when a report quorum turns PFAIL into FAIL, and
// which pong times gossip may move.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster/cluster_internal.h"
#include "unit/cluster/cluster_state_fixture.h"

namespace {

using namespace clustermsg;

using clustertest::nameOf;

class ClusterGossipTest : public clustertest::ClusterStateTest {
protected:
    void SetUp() override {
        ClusterStateTest::SetUp();
        // Five masters serving slots (quorum 3): myself, a, b, c and the
        // failing one, f.
        myself = Add('m', CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER, 0);
        a_ = Add('a', CLUSTER_NODE_MASTER, 1);
        b_ = Add('b', CLUSTER_NODE_MASTER, 2);
        c_ = Add('c', CLUSTER_NODE_MASTER, 3);
        f_ = Add('f', CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL, 4);
        r_ = Add('r', CLUSTER_NODE_SLAVE, -1);
        r_->slaveof = a_;
        clusterNodeAddReplica(a_, r_);
        CLUSTER_STATE->size = 5;
    }
    // A PING from `from` (as its outgoing link would carry it) with one
    // gossip entry about `about`.
    void Gossip(clusterNode *from, clusterNode *about, uint16_t flags, uint32_t pong_seconds = 0) {
        std::vector<unsigned char> msg(kHeaderSize + kGossipSize, 0);
        clusterPut16(msg.data() + kCount, 1);
        memcpy(msg.data() + kSender, from->name, CLUSTER_NAMELEN);
        unsigned char *g = msg.data() + kHeaderSize;
        memcpy(g + kGNodename, about->name, CLUSTER_NAMELEN);
        clusterPut32(g + kGPongReceived, pong_seconds);
        memcpy(g + kGIp, "127.0.0.1", 9);
        clusterPut16(g + kGPort, 7000);
        clusterPut16(g + kGCport, 17000);
        clusterPut16(g + kGFlags, flags);
        clusterLink link = {};
        link.node = from;
        clusterProcessGossipSection(msg.data(), &link);
    }

    clusterNode *a_ = nullptr, *b_ = nullptr, *c_ = nullptr, *f_ = nullptr, *r_ = nullptr;
};

TEST_F(ClusterGossipTest, OnlyMastersFileReportsAndNeverAboutMyself) {
    Gossip(r_, f_, CLUSTER_NODE_PFAIL);
    EXPECT_EQ(clusterNodeFailureReportsCount(f_), 0) << "a replica's gossip";
    Gossip(a_, myself, CLUSTER_NODE_PFAIL);
    EXPECT_EQ(clusterNodeFailureReportsCount(myself), 0) << "gossip about myself";
    Gossip(a_, f_, CLUSTER_NODE_FAIL);
    EXPECT_EQ(clusterNodeFailureReportsCount(f_), 1);
    Gossip(a_, f_, CLUSTER_NODE_PFAIL); // refreshed, not a second report
    EXPECT_EQ(clusterNodeFailureReportsCount(f_), 1);
    // The same master seeing it healthy withdraws its report.
    Gossip(a_, f_, CLUSTER_NODE_MASTER);
    EXPECT_EQ(clusterNodeFailureReportsCount(f_), 0);
    EXPECT_TRUE(f_->flags & CLUSTER_NODE_PFAIL);
}

TEST_F(ClusterGossipTest, TwoReportsMakeAQuorumOnlyWithAMasterThatCounts) {
    struct Case {
        bool myself_master;
        bool fails;
    } cases[] = {{true, true}, {false, false}};
    for (const Case &k : cases) {
        if (!k.myself_master) {
            // myself turns into a replica of c: its own view no longer counts.
            clusterDelNodeSlots(myself);
            myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
            myself->slaveof = c_;
            clusterNodeAddReplica(c_, myself);
            f_->flags = CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL;
            clusterNodeDelFailureReport(f_, a_);
            clusterNodeDelFailureReport(f_, b_);
            CLUSTER_STATE->size = 4;
        }
        Gossip(a_, f_, CLUSTER_NODE_PFAIL);
        EXPECT_FALSE(f_->flags & CLUSTER_NODE_FAIL) << "one report, myself master " << k.myself_master;
        Gossip(b_, f_, CLUSTER_NODE_PFAIL);
        EXPECT_EQ((f_->flags & CLUSTER_NODE_FAIL) != 0, k.fails) << "myself master " << k.myself_master;
        EXPECT_EQ((f_->flags & CLUSTER_NODE_PFAIL) != 0, !k.fails);
    }
}

TEST_F(ClusterGossipTest, PongTimesFromTheFutureAreNotTaken) {
    long long now_s = server.mstime / 1000;
    struct Case {
        long long pong_s;
        bool taken;
    } cases[] = {
        {now_s + 2, false}, // more than 500 ms ahead
        {now_s - 5, true},
        {now_s - 10, false}, // older than what is known
    };
    for (const Case &k : cases) {
        long long before = b_->pong_received;
        Gossip(a_, b_, CLUSTER_NODE_MASTER, (uint32_t)k.pong_s);
        EXPECT_EQ(b_->pong_received, k.taken ? k.pong_s * 1000 : before) << k.pong_s - now_s;
    }
    // Not while a PING to it is pending.
    b_->ping_sent = server.mstime;
    Gossip(a_, b_, CLUSTER_NODE_MASTER, (uint32_t)(now_s - 1));
    EXPECT_EQ(b_->pong_received, (now_s - 5) * 1000);
}

} // namespace
