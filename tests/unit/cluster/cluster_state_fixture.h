#pragma once
// A cluster state of the test's own (no server running). The server fields
// the cluster code reads are saved and put back; warnings go to standard
// error, where a test can capture them; the node timeout is 1000 ms.

#include <gtest/gtest.h>

#include <string>

#include "cluster/cluster_internal.h"

namespace clustertest {

// A node name of CLUSTER_NAMELEN times c.
inline std::string nameOf(char c) { return std::string(CLUSTER_NAMELEN, c); }

class ClusterStateTest : public ::testing::Test {
public:
    void SetUp() override {
        saved_cluster_ = server.cluster;
        saved_logfile_ = server.logfile;
        saved_verbosity_ = server.verbosity;
        saved_timeout_ = server.cluster_node_timeout;
        server.logfile = nullptr; // standard error
        server.verbosity = LL_WARNING;
        server.cluster_node_timeout = 1000;
        updateCachedTime(0);
        server.cluster = clusterCreateState();
    }
    void TearDown() override {
        clusterFreeState(CLUSTER_STATE);
        server.cluster = saved_cluster_;
        server.logfile = saved_logfile_;
        server.verbosity = saved_verbosity_;
        server.cluster_node_timeout = saved_timeout_;
    }
    // A node named after c, added to the state, serving slot when >= 0.
    clusterNode *Add(char c, int flags, int slot = -1) {
        clusterNode *n = createClusterNode(nameOf(c).data(), flags);
        clusterAddNode(n);
        if (slot >= 0) clusterAddSlot(n, slot);
        return n;
    }

private:
    void *saved_cluster_ = nullptr;
    char *saved_logfile_ = nullptr;
    int saved_verbosity_ = 0;
    long long saved_timeout_ = 0;
};

} // namespace clustertest
