// Votes, replica ranks and the rate-limited failover refusals, on a cluster
// state of their own (no server running): each decision is read from the
// warning lines it logs.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "cluster/cluster_internal.h"
#include "unit/cluster/cluster_state_fixture.h"

namespace {

using namespace clustermsg;

using clustertest::nameOf;

// Runs the vote decision, the replica rank and the refusal log against a small hand-built cluster,
// and checks the log text plus a few state fields. SetUp makes the voter (myself, slots 0-9, epoch
// 5), a failed master (slot 100, epoch 3) and its replica; Request fills the header that Decide
// passes to the vote, and Denied builds the matching refusal text. The tests change the shared
// cluster state freely, so the case table has to rebuild it with TearDown and SetUp between cases.
class ClusterVoteTest : public clustertest::ClusterStateTest {
public: // the case table reaches in
    void SetUp() override {
        ClusterStateTest::SetUp();
        myself = Add('m', CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
        // Higher than the 3 that the requests carry as config epoch, so a request that also claims
        // one of slots 0-9 is refused as stale.
        myself->configEpoch = 5;
        for (int s = 0; s < 10; s++) clusterAddSlot(myself, s);
        master_ = Add('a', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL);
        master_->configEpoch = 3;
        clusterAddSlot(master_, 100);
        replica_ = Add('r', CLUSTER_NODE_SLAVE);
        replica_->slaveof = master_;
        // The link is kept in two places, the replica's slaveof and the master's replica list, and
        // both are set by hand.
        clusterNodeAddReplica(master_, replica_);
        // With 10 here, a request for epoch 9 is too old and one for epoch 10 can win the vote.
        CLUSTER_STATE->currentEpoch = 10;
    }
    // The replica's request: its epoch, its master's epoch and slot 100.
    void Request(uint64_t current_epoch, uint64_t config_epoch, bool forceack) {
        // Clears whatever an earlier request left, so that slot 100 is the one slot claimed and
        // FORCEACK is off unless asked for.
        memset(request_, 0, sizeof(request_));
        clusterPut64(request_ + kCurrentEpoch, current_epoch);
        clusterPut64(request_ + kConfigEpoch, config_epoch);
        // The owner of slot 100 has epoch 3, which is not above the usual request's config epoch
        // of 3, so this slot does not block a grant.
        bitmapSetBit(request_ + kMyslots, 100);
        if (forceack) request_[kMflags] = CLUSTERMSG_FLAG0_FORCEACK;
    }
    // What deciding on the request logs.
    std::string Decide() {
        ::testing::internal::CaptureStderr();
        clusterSendFailoverAuthIfNeeded(replica_, request_);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string Denied(const std::string &why) {
        return "Failover auth denied to " + nameOf('r') + ": " + why;
    }

    // Both point into the cluster state that SetUp creates; a copy taken before a rebuild must not
    // be used after it.
    clusterNode *master_ = nullptr;
    clusterNode *replica_ = nullptr;
    unsigned char request_[kHeaderSize];
};

// Starts each case from a request that would be granted and changes what the case is about, so the
// logged reason can be tied to that change.
TEST_F(ClusterVoteTest, RefusalsInOrderAndTheGrant) {
    struct Case {
        const char *what;
        // The lambdas capture nothing and get the fixture as an argument, which is why its members
        // are public.
        std::function<void(ClusterVoteTest *)> setup;
        std::string logged; // the start of the line's text; "" for silence
    } cases[] = {
        {"a replica never votes",
         [](ClusterVoteTest *t) { myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE; }, ""},
        {"a master without slots never votes", [](ClusterVoteTest *t) { clusterDelNodeSlots(myself); }, ""},
        {"an older epoch", [](ClusterVoteTest *t) { t->Request(9, 3, false); },
         "denied: reqEpoch (9) < curEpoch(10)"},
        {"a second vote in one epoch", [](ClusterVoteTest *t) { CLUSTER_STATE->lastVoteEpoch = 10; },
         "denied: already voted for epoch 10"},
        {"a master asking", [](ClusterVoteTest *t) { clusterSetNodeAsMaster(t->replica_); },
         "denied: it is a master node"},
        {"an unknown master",
         [](ClusterVoteTest *t) {
             // Both halves of the link go, so the replica has no master and the master no longer
             // lists it.
             clusterNodeRemoveReplica(t->master_, t->replica_);
             t->replica_->slaveof = nullptr;
         },
         "denied: I don't know its master"},
        {"a master that is up", [](ClusterVoteTest *t) { t->master_->flags &= ~CLUSTER_NODE_FAIL; },
         "denied: its master is up"},
        {"a master voted about just now", [](ClusterVoteTest *t) { t->master_->voted_time = mstime() - 100; },
         "denied: can't vote about this master before 1"}, // 1900 ms less the time taken
        {"a slot of a newer epoch",
         [](ClusterVoteTest *t) {
             t->Request(10, 3, false);
             // Slot 100 stays claimed as well; the refusal comes from slot 4, whose owner's epoch
             // 5 is above the request's 3.
             bitmapSetBit(t->request_ + kMyslots, 4); // ours, epoch 5
         },
         "denied: slot 4 epoch (5) > reqEpoch (3)"},
        {"granted", [](ClusterVoteTest *t) {}, "Failover auth granted to " + nameOf('r') + " for epoch 10\n"},
        {"granted with FORCEACK for a master that is up",
         [](ClusterVoteTest *t) {
             // The same state is refused in the "a master that is up" case; the FORCEACK flag
             // alone makes the difference.
             t->master_->flags &= ~CLUSTER_NODE_FAIL;
             t->Request(10, 3, true);
         },
         "Failover auth granted to " + nameOf('r') + " for epoch 10\n"},
    };
    for (const Case &k : cases) {
        // The framework has already run SetUp once, so each pass tears down first; the SetUp of
        // the last pass is matched by the framework's own TearDown.
        TearDown();
        SetUp();
        // Comes before the case's setup, which may overwrite the request with one of its own.
        Request(10, 3, false);
        k.setup(this);
        std::string log = Decide();
        if (k.logged.empty()) {
            EXPECT_EQ(log, "") << k.what;
            continue;
        }
        // rfind at position 0 is a prefix test. "denied: " has 8 characters, so "denied: it is a
        // master node" becomes the full refusal for r, ending in "it is a master node".
        std::string expected = k.logged.rfind("denied: ", 0) == 0 ? Denied(k.logged.substr(8)) : k.logged;
        // The " # " in front ties the match to the start of the message; its end stays open, which
        // lets "before 1" match a varying number of milliseconds.
        EXPECT_NE(log.find(" # " + expected), std::string::npos) << k.what << ": " << log;
        bool granted = k.logged.rfind("Failover auth granted", 0) == 0;
        // The first newline is also the last character, so exactly one line was logged.
        EXPECT_EQ(log.find("\n"), log.size() - 1) << k.what << ": one line";
        if (granted) {
            // A grant records its epoch, the same field that makes the "already voted" case
            // refuse.
            EXPECT_EQ(CLUSTER_STATE->lastVoteEpoch, 10u) << k.what;
            EXPECT_GT(master_->voted_time, mstime() - 1000) << k.what;
        }
    }
}

TEST_F(ClusterVoteTest, OneVotePerMasterWithinTwiceTheNodeTimeout) {
    Request(10, 3, false);
    EXPECT_NE(Decide().find("Failover auth granted to"), std::string::npos);
    // A sibling asks in a later epoch: refused for the same master...
    clusterNode *sibling = Add('s', CLUSTER_NODE_SLAVE);
    sibling->slaveof = master_;
    clusterNodeAddReplica(master_, sibling);
    // Moves past epoch 10, where the vote is already spent, so that the refusal below can only
    // come from the time limit on this master.
    CLUSTER_STATE->currentEpoch = 11;
    Request(11, 3, false);
    ::testing::internal::CaptureStderr();
    // Called directly because Decide asks on behalf of replica_.
    clusterSendFailoverAuthIfNeeded(sibling, request_);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failover auth denied to " + nameOf('s') + ": can't vote about this master before "),
              std::string::npos)
        << log;
    // A refusal does not use up the vote: epoch 11 is still free for the next request.
    EXPECT_EQ(CLUSTER_STATE->lastVoteEpoch, 10u);
    // ...but a replica of another failed master gets the vote.
    clusterNode *other = Add('b', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL);
    clusterNode *other_replica = Add('t', CLUSTER_NODE_SLAVE);
    other_replica->slaveof = other;
    clusterNodeAddReplica(other, other_replica);
    // Drops the claim on slot 100, which belongs to the first master; the epochs 11 and 3 stay in
    // the header.
    memset(request_ + kMyslots, 0, kSlotsBytes);
    ::testing::internal::CaptureStderr();
    clusterSendFailoverAuthIfNeeded(other_replica, request_);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failover auth granted to " + nameOf('t') + " for epoch 11"), std::string::npos)
        << log;
}

TEST_F(ClusterVoteTest, RankCountsSiblingsThatAreAheadAndMayFailOver) {
    // myself becomes a replica of the failed master; it has processed
    // nothing (offset 0).
    clusterDelNodeSlots(myself);
    myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
    myself->slaveof = master_;
    clusterNodeAddReplica(master_, myself);
    EXPECT_EQ(clusterGetReplicaRank(), 0);
    replica_->repl_offset = 10;
    // Offset 10 against myself's 0 puts one sibling ahead, hence rank 1.
    EXPECT_EQ(clusterGetReplicaRank(), 1);
    clusterNode *behind = Add('s', CLUSTER_NODE_SLAVE);
    behind->slaveof = master_;
    clusterNodeAddReplica(master_, behind);
    // A sibling that is not ahead leaves the rank alone.
    EXPECT_EQ(clusterGetReplicaRank(), 1);
    clusterNode *nofailover = Add('n', CLUSTER_NODE_SLAVE | CLUSTER_NODE_NOFAILOVER);
    nofailover->slaveof = master_;
    nofailover->repl_offset = 50;
    clusterNodeAddReplica(master_, nofailover);
    // Offset 50 is the highest, yet a NOFAILOVER replica will not compete and is not counted.
    EXPECT_EQ(clusterGetReplicaRank(), 1);
    myself->slaveof = nullptr;
    EXPECT_EQ(clusterGetReplicaRank(), 0);
    // Restored so that the pointer agrees with master_'s replica list again before TearDown.
    myself->slaveof = master_;
}

TEST_F(ClusterVoteTest, CantFailoverReasonsAreLoggedOncePerReason) {
    clusterDelNodeSlots(myself);
    myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
    myself->slaveof = master_;
    clusterNodeAddReplica(master_, myself);
    auto logged = [](int reason) {
        ::testing::internal::CaptureStderr();
        clusterLogCantFailover(reason);
        return ::testing::internal::GetCapturedStderr();
    };
    // The master failed long ago: reasons are worth a line, once each.
    master_->fail_time = mstime() - 10000;
    EXPECT_NE(
        logged(2).find("Currently unable to failover: Waiting the delay before I can start a new failover."),
        std::string::npos);
    // The reason equals the remembered one, so nothing is logged; a different code, as below, gets
    // its line.
    EXPECT_EQ(logged(2), "");
    EXPECT_NE(
        logged(4).find("Currently unable to failover: Waiting for votes, but majority still not reached."),
        std::string::npos);
    EXPECT_NE(logged(3).find("Currently unable to failover: Failover attempt expired."), std::string::npos);
    EXPECT_NE(logged(9).find("Currently unable to failover: Unknown reason code."), std::string::npos);
    EXPECT_NE(
        logged(1).find("Currently unable to failover: Disconnected from master for longer than allowed. "
                       "Please check the 'cluster-replica-validity-factor' configuration option."),
        std::string::npos);
    // Just failed (within the node timeout + 5 s): silent, but remembered.
    master_->fail_time = mstime() - 100;
    // The failure is 100 ms old, inside the quiet 1000 + 5000 ms, while the 10000 ms above were
    // outside it. The last reason was 1, so this silence is not due to a repeat.
    EXPECT_EQ(logged(2), "");
    EXPECT_EQ(CLUSTER_STATE->cant_failover_reason, 2);
}

} // namespace
