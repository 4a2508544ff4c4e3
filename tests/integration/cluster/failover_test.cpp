// Replicas in cluster mode: CLUSTER REPLICATE, REPLICAS and reads on a
// replica.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/cluster.h"
#include "support/raw.h"

namespace {

using keldotest::ReadFile;

class FailoverTest : public keldotest::ClusterTest {
protected:
    std::string Log(int i) { return ReadFile(Server(i).path("keldo.log")); }
    bool LogHas(int i, const std::string &text) { return Log(i).find(text) != std::string::npos; }

    // The fields of node i's own line in its CLUSTER NODES.
    std::vector<std::string> MyselfFields(int i) {
        std::istringstream nodes(Text(i, {"CLUSTER", "NODES"}));
        std::string line;
        while (std::getline(nodes, line)) {
            if (line.find(" myself,") == std::string::npos) continue;
            std::istringstream in(line);
            std::vector<std::string> fields;
            std::string f;
            while (in >> f) fields.push_back(f);
            return fields;
        }
        return {};
    }
    // "myself,slave <master id>" or "myself,master".
    std::string Role(int i) {
        std::vector<std::string> f = MyselfFields(i);
        if (f.size() < 4) return "";
        return f[3] == "-" ? f[2] : f[2] + " " + f[3];
    }
    // The slot ranges of node i's own line ("" when none).
    std::string MySlots(int i) {
        std::vector<std::string> f = MyselfFields(i);
        std::string out;
        for (size_t k = 8; k < f.size(); k++) out += (out.empty() ? "" : " ") + f[k];
        return out;
    }
    bool LinkUp(int i) {
        return keldotest::InfoText(Text(i, {"INFO", "replication"}), "master_link_status") == "up";
    }
    bool AllOk() {
        for (int i = 0; i < Count(); i++)
            if (State(i) != "ok" || InfoNumber(i, "cluster_known_nodes") != Count()) return false;
        return true;
    }
    // Starts n nodes, gives the slots to the first `masters` and makes each
    // (replica, master) pair replicate; waits for links and the ok state.
    ::testing::AssertionResult Build(int n, int masters, const std::vector<std::pair<int, int>> &pairs,
                                     int node_timeout_ms, const std::vector<std::string> &extra = {}) {
        ::testing::AssertionResult started = StartNodes(n, extra, node_timeout_ms);
        if (!started) return started;
        AssignAndMeet(masters);
        ::testing::AssertionResult known = WaitUntil(
            [&] {
                for (int i = 0; i < Count(); i++) {
                    if (InfoNumber(i, "cluster_known_nodes") != Count()) return false;
                    if (Text(i, {"CLUSTER", "NODES"}).find("handshake") != std::string::npos) return false;
                }
                return true;
            },
            15000, "every node knows every other");
        if (!known) return known;
        for (auto [r, m] : pairs) {
            std::string reply = Run(r, {"CLUSTER", "REPLICATE", MyId(m)});
            if (reply != "+OK") return ::testing::AssertionFailure() << "REPLICATE: " << reply;
        }
        return WaitUntil(
            [&] {
                for (auto [r, m] : pairs) {
                    if (!LinkUp(r) || Role(r) != "myself,slave " + MyId(m)) return false;
                    // Every other node knows the role too.
                    for (int i = 0; i < Count(); i++)
                        if (i != r && FlagsOf(i, MyId(r)).rfind("slave", 0) != 0) return false;
                }
                return AllOk();
            },
            20000, "replicas linked and the cluster ok");
    }
    // A key whose slot lies in [lo, hi].
    std::string KeyInSlots(int lo, int hi) {
        for (int k = 0;; k++) {
            std::string key = "key:" + std::to_string(k);
            long long slot = std::stoll(Run(0, {"CLUSTER", "KEYSLOT", key}).substr(1));
            if (slot >= lo && slot <= hi) return key;
        }
    }
};

TEST_F(FailoverTest, ReplicateReplicasAndReadsOnTheReplica) {
    ASSERT_TRUE(Build(3, 1, {}, 800));
    const std::string id0 = MyId(0), id1 = MyId(1), id2 = MyId(2);

    struct Case {
        int node;
        std::string target;
        std::string reply;
    } refusals[] = {
        {0, id0, "-ERR Can't replicate myself"},
        {0, id1, "-ERR To set a master the node must be empty and without assigned slots."},
        {1, std::string(40, 'f'), "-ERR Unknown node " + std::string(40, 'f')},
    };
    for (const Case &k : refusals)
        EXPECT_EQ(Run(k.node, {"CLUSTER", "REPLICATE", k.target}), k.reply) << k.target;

    ASSERT_EQ(Run(1, {"CLUSTER", "REPLICATE", id0}), "+OK");
    EXPECT_EQ(Role(1), "myself,slave " + id0);
    // The others learn the new role from its messages.
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(2, id1) == "slave" && FlagsOf(0, id1) == "slave"; }, 10000,
                          "the replica is known as one"));
    EXPECT_EQ(Run(2, {"CLUSTER", "REPLICATE", id1}), "-ERR I can only replicate a master, not a replica.");
    std::string replicas = Run(0, {"CLUSTER", "REPLICAS", id0});
    EXPECT_EQ(replicas.rfind("[\"" + id1 + " 127.0.0.1:" + std::to_string(Port(1)), 0), 0u) << replicas;
    EXPECT_NE(replicas.find(" slave " + id0 + " "), std::string::npos) << replicas;
    EXPECT_EQ(Run(0, {"CLUSTER", "SLAVES", id0}), replicas);
    EXPECT_EQ(Run(0, {"CLUSTER", "REPLICAS", id2}), "[]");
    EXPECT_EQ(Run(0, {"CLUSTER", "SLAVES", id1}), "-ERR The specified node is not a master");
    EXPECT_EQ(Run(0, {"CLUSTER", "REPLICAS", "nobody"}), "-ERR Unknown node nobody");

    // Reads on the replica with READONLY; writes always go to the master.
    ASSERT_TRUE(WaitUntil([&] { return LinkUp(1); }, 10000, "replication link up"));
    EXPECT_EQ(Run(0, {"SET", "foo", "bar"}), "+OK"); // slot 12182
    const std::string moved = "-MOVED 12182 127.0.0.1:" + std::to_string(Port(0));
    EXPECT_EQ(Run(1, {"GET", "foo"}), moved);
    EXPECT_EQ(Run(1, {"READONLY"}), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return Run(1, {"GET", "foo"}) == "\"bar\""; }, 10000, "the replica reads"));
    EXPECT_EQ(Run(1, {"SET", "foo", "x"}), moved);
    EXPECT_EQ(Run(1, {"READWRITE"}), "+OK");
    EXPECT_EQ(Run(1, {"GET", "foo"}), moved);

    // The role survives in the nodes file.
    EXPECT_NE(ReadFile(Server(1).path("nodes.conf")).find("myself,slave " + id0), std::string::npos);
}

} // namespace
