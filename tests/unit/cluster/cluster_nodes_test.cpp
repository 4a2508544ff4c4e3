// The node table, the slot map, node description lines and the nodes file's
// save and load, on a cluster state of their own (no server running).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster_internal.h"
#include "foundation/zmalloc.h"

namespace {

// Builds small clusters by hand and checks the slot map, the MIGRATE_TO flag, the epochs, the node
// lines and the round trip through the nodes file. ClusterStateTest puts a fresh state with one
// master, myself, into server.cluster and restores the old pointer afterwards; NodesFileRoundTrip
// adds a temporary directory and points the server's config file into it. The tests call the node
// and slot functions directly, then read the state or the generated text.
std::string nameOf(char c) { return std::string(CLUSTER_NAMELEN, c); }

class ClusterStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = server.cluster;
        // Has to be in place before the node is added, since clusterAddNode works on the current
        // state.
        server.cluster = clusterCreateState();
        myself = createClusterNode(nameOf('m').data(), CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
        clusterAddNode(myself);
    }
    void TearDown() override {
        // Frees the test's state while server.cluster still points to it; the saved pointer goes
        // back only afterwards.
        clusterFreeState(CLUSTER_STATE);
        server.cluster = saved_;
    }
    clusterNode *Add(char c, int flags) {
        // The temporary string lives until the end of this statement, long enough for the call to
        // read the name.
        clusterNode *n = createClusterNode(nameOf(c).data(), flags);
        clusterAddNode(n);
        return n;
    }
    void *saved_ = nullptr;
};

// Gives node a every kind of reference checked here (slots, a migrating and an importing mark, a
// report it made) and expects none to survive its deletion.
TEST_F(ClusterStateTest, DeletingANodeUnbindsItsSlotsAndMarks) {
    clusterNode *a = Add('a', CLUSTER_NODE_MASTER);
    clusterNode *b = Add('b', CLUSTER_NODE_MASTER);
    ASSERT_EQ(clusterAddSlot(a, 10), C_OK);
    ASSERT_EQ(clusterAddSlot(a, 11), C_OK);
    // A slot has one owner: the second claim fails and slot 10 stays with a.
    EXPECT_EQ(clusterAddSlot(b, 10), C_ERR); // owned
    CLUSTER_STATE->migrating_slots_to[5] = a;
    CLUSTER_STATE->importing_slots_from[6] = a;
    // The node reported on comes first and the reporter second, so this is a's report about b.
    clusterNodeAddFailureReport(b, a);
    EXPECT_EQ(a->numslots, 2);

    clusterDelNode(a);
    EXPECT_EQ(clusterLookupNode(nameOf('a').data()), nullptr);
    EXPECT_EQ(CLUSTER_STATE->slots[10], nullptr);
    EXPECT_EQ(CLUSTER_STATE->slots[11], nullptr);
    EXPECT_EQ(CLUSTER_STATE->migrating_slots_to[5], nullptr);
    EXPECT_EQ(CLUSTER_STATE->importing_slots_from[6], nullptr);
    EXPECT_EQ(listLength(b->fail_reports), 0u); // reports the deleted node made are gone
    // Deleting the node already unbound slot 10, and unbinding a free slot is an error.
    EXPECT_EQ(clusterDelSlot(10), C_ERR);
}

// MIGRATE_TO reaches a master in two ways: by gaining a replica, or by taking its first slot while
// some master has one.
TEST_F(ClusterStateTest, MigrateToFollowsReplicas) {
    clusterNode *a = Add('a', CLUSTER_NODE_MASTER);
    clusterNode *b = Add('b', CLUSTER_NODE_MASTER);
    clusterNode *r = Add('r', CLUSTER_NODE_SLAVE);
    // No master has a replica: a first slot does not set MIGRATE_TO.
    clusterAddSlot(a, 1);
    EXPECT_FALSE(a->flags & CLUSTER_NODE_MIGRATE_TO);

    ASSERT_EQ(clusterNodeAddReplica(a, r), C_OK);
    r->slaveof = a;
    EXPECT_EQ(clusterNodeAddReplica(a, r), C_ERR); // twice: refused, unchanged
    EXPECT_EQ(a->numslaves, 1);
    EXPECT_TRUE(a->flags & CLUSTER_NODE_MIGRATE_TO);
    // Now some master has a replica: b's first slot sets it on b.
    clusterAddSlot(b, 2);
    EXPECT_TRUE(b->flags & CLUSTER_NODE_MIGRATE_TO);

    EXPECT_EQ(clusterNodeRemoveReplica(a, r), C_OK);
    // r was the only replica, so losing it clears the flag.
    EXPECT_FALSE(a->flags & CLUSTER_NODE_MIGRATE_TO);
    EXPECT_EQ(clusterNodeRemoveReplica(a, r), C_ERR);
    // Leaves r without a pointer to a master that no longer lists it.
    r->slaveof = nullptr;
}

TEST_F(ClusterStateTest, MaxEpochNeverBelowCurrentEpoch) {
    Add('a', CLUSTER_NODE_MASTER);
    CLUSTER_STATE->currentEpoch = 7;
    // The result is the larger of currentEpoch and the nodes' config epochs: 7 here, then 9 once
    // a's config epoch passes it.
    EXPECT_EQ(clusterGetMaxEpoch(), 7u);
    clusterLookupNode(nameOf('a').data())->configEpoch = 9;
    EXPECT_EQ(clusterGetMaxEpoch(), 9u);
}

TEST_F(ClusterStateTest, NodeLinesShowRunsFlagsAndMarks) {
    clusterNode *a = Add('a', CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL | CLUSTER_NODE_NOFAILOVER);
    clusterNode *r = Add('r', CLUSTER_NODE_SLAVE | CLUSTER_NODE_FAIL);
    strcpy(a->ip, "::1");
    a->port = 7000;
    a->cport = 17000;
    a->configEpoch = 4;
    r->slaveof = a;
    clusterNodeAddReplica(a, r);
    // Consecutive slots print as a run and single ones alone: 0-2, 5 and 16383. The last slot of
    // the map also checks that a run ending there is written.
    for (int s : {0, 1, 2, 5, 16383}) clusterAddSlot(myself, s);
    for (int s = 100; s < 200; s++) clusterAddSlot(a, s);
    CLUSTER_STATE->migrating_slots_to[1] = a;
    // Slot 300 is not owned by myself, yet its mark shows on myself's line; a's line below carries
    // no marks.
    CLUSTER_STATE->importing_slots_from[300] = a;
    Add('h', CLUSTER_NODE_HANDSHAKE);

    sds all = clusterGenNodesDescription(0, 0);
    // The first argument is a mask of flags to leave out: 0 lists every node, HANDSHAKE drops h.
    sds saved = clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE, 0);
    std::string text(all, sdslen(all)), file(saved, sdslen(saved));
    sdsfree(all);
    sdsfree(saved);
    const std::string A = nameOf('a'), M = nameOf('m');
    EXPECT_NE(text.find(M + " :0@0 myself,master - 0 0 0 connected 0-2 5 16383 [1->-" + A + "] [300-<-" + A +
                        "]\n"),
              std::string::npos)
        << text;
    // PFAIL prints as "fail?" and FAIL as "fail".
    EXPECT_NE(text.find(A + " ::1:7000@17000 master,fail?,nofailover - 0 0 4 disconnected 100-199\n"),
              std::string::npos)
        << text;
    // A replica shows its master's epoch.
    EXPECT_NE(text.find(nameOf('r') + " :0@0 slave,fail " + A + " 0 0 4 disconnected\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(nameOf('h') + " :0@0 handshake - "), std::string::npos);
    EXPECT_EQ(file.find(nameOf('h')), std::string::npos); // the file leaves handshakes out
    // A single description has no newline at its end; the full listing adds one per node.
    sds one = clusterGenNodeDescription(a, 0);
    EXPECT_EQ(std::string(one, sdslen(one)),
              A + " ::1:7000@17000 master,fail?,nofailover - 0 0 4 disconnected 100-199");
    sdsfree(one);
    // Takes over the empty string and returns the result, so the returned pointer is the one to
    // free.
    sds none = representClusterNodeFlags(sdsempty(), 0);
    EXPECT_STREQ(none, "noflags");
    sdsfree(none);
}

class NodesFileRoundTrip : public ClusterStateTest {
protected:
    void SetUp() override {
        ClusterStateTest::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/keldo-nodesfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_file_ = server.cluster_configfile;
        // A zmalloc copy, since the path string is a temporary and TearDown releases the field
        // with zfree.
        server.cluster_configfile = zstrdup((dir_ + "/nodes.conf").c_str());
    }
    void TearDown() override {
        zfree(server.cluster_configfile);
        server.cluster_configfile = saved_file_;
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing.
        std::filesystem::remove_all(dir_, ec);
        ClusterStateTest::TearDown();
    }
    std::string Read() {
        std::ifstream in(dir_ + "/nodes.conf", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
    char *saved_file_ = nullptr;
};

TEST_F(NodesFileRoundTrip, SaveThenLoadGivesTheSameLinesAndShrinksInPlace) {
    clusterNode *a = Add('a', CLUSTER_NODE_MASTER);
    // The address itself contains colons, so loading "::1:7000@17001" has to take the port from
    // behind the last one.
    strcpy(a->ip, "::1");
    a->port = 7000;
    // Not the port plus 10000, so a load that derived the bus port instead of reading it would
    // show up in the comparison.
    a->cport = 17001;
    a->configEpoch = 3;
    clusterNode *r = Add('r', CLUSTER_NODE_SLAVE);
    strcpy(r->ip, "10.0.0.2");
    r->port = 7002;
    r->cport = 17002;
    r->slaveof = a;
    clusterNodeAddReplica(a, r);
    for (int s = 0; s < 8192; s++) clusterAddSlot(myself, s);
    for (int s = 8192; s < 16384; s++) clusterAddSlot(a, s);
    CLUSTER_STATE->importing_slots_from[3] = a;
    CLUSTER_STATE->currentEpoch = 5;
    CLUSTER_STATE->lastVoteEpoch = 2;
    ASSERT_EQ(clusterSaveConfig(1), C_OK);
    std::string first = Read();
    EXPECT_NE(first.find("vars currentEpoch 5 lastVoteEpoch 2\n"), std::string::npos);

    // Load into a fresh state: the same lines come back.
    sds before = clusterGenNodesDescription(0, 0);
    // Copied out so that the expected text outlives the state it was made from.
    std::string expected(before, sdslen(before));
    sdsfree(before);
    // From here a and r are dangling; later steps look the nodes up by name.
    clusterFreeState(CLUSTER_STATE);
    server.cluster = clusterCreateState();
    // myself is not created by hand this time: its own line in the file has to bring it back.
    ASSERT_EQ(clusterLoadConfig(server.cluster_configfile), C_OK);
    sds after = clusterGenNodesDescription(0, 0);
    std::string got(after, sdslen(after));
    sdsfree(after);
    // Line order follows the table; compare as sets of lines.
    auto sorted = [](const std::string &s) {
        std::istringstream in(s);
        std::vector<std::string> v;
        std::string l;
        while (std::getline(in, l)) v.push_back(l);
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(got), sorted(expected));
    EXPECT_EQ(CLUSTER_STATE->currentEpoch, 5u);
    EXPECT_EQ(CLUSTER_STATE->lastVoteEpoch, 2u);

    // A smaller picture overwrites the longer file exactly.
    clusterDelNode(clusterLookupNode(nameOf('r').data()));
    // Takes slots 8192-16383 and the importing mark on slot 3 with it, which leaves myself with
    // the single run 0-8191.
    clusterDelNode(clusterLookupNode(nameOf('a').data()));
    ASSERT_EQ(clusterSaveConfig(0), C_OK);
    std::string small = Read();
    EXPECT_LT(small.size(), first.size());
    // Compares the whole content, so any bytes left over from the longer file would fail the test.
    EXPECT_EQ(small,
              nameOf('m') +
                  " :0@0 myself,master - 0 0 0 connected 0-8191\nvars currentEpoch 5 lastVoteEpoch 2\n");
}

TEST_F(NodesFileRoundTrip, MissingAndEmptyFilesAreNoConfiguration) {
    EXPECT_EQ(clusterLoadConfig((dir_ + "/absent.conf").c_str()), C_ERR);
    // Opening and closing the stream leaves a file of zero bytes.
    std::ofstream(dir_ + "/empty.conf").close();
    EXPECT_EQ(clusterLoadConfig((dir_ + "/empty.conf").c_str()), C_ERR);
}

} // namespace
