// Module messages over the cluster bus and the module node queries, between
// two nodes that both load the test module "busmodule".

#include <gtest/gtest.h>

#include <string>

#include "support/cluster.h"

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

class ModuleMessagesTest : public keldotest::ClusterTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartNodes(2, {"loadmodule " + modulePath("busmodule")}));
        AssignAndMeet(2);
        ASSERT_TRUE(WaitUntil([&] { return State(0) == "ok" && State(1) == "ok"; }, "cluster ok"));
        id0_ = MyId(0);
        id1_ = MyId(1);
    }

    std::string Bulk(const std::string &s) { return "\"" + s + "\""; }

    std::string id0_, id1_;
};

} // namespace

TEST_F(ModuleMessagesTest, NodeQueriesSeeTheNodeTable) {
    EXPECT_EQ(Run(0, {"busmodule.myid"}), Bulk(id0_));
    EXPECT_EQ(Run(1, {"busmodule.myid"}), Bulk(id1_));
    EXPECT_EQ(Run(0, {"busmodule.size"}), ":2");
    std::string nodes = Run(0, {"busmodule.nodes"});
    EXPECT_TRUE(nodes == "[" + Bulk(id0_) + ", " + Bulk(id1_) + "]" ||
                nodes == "[" + Bulk(id1_) + ", " + Bulk(id0_) + "]")
        << nodes;
    // Masters: no master id; flags MASTER (2), plus MYSELF (1) for the own node.
    EXPECT_EQ(Run(0, {"busmodule.info", id1_}),
              "[\"127.0.0.1\", \"-\", :" + std::to_string(Port(1)) + ", :2]");
    EXPECT_EQ(Run(0, {"busmodule.info", id0_}),
              "[\"127.0.0.1\", \"-\", :" + std::to_string(Port(0)) + ", :3]");
    EXPECT_EQ(Run(0, {"busmodule.info", std::string(40, 'f')}), "-ERR no such node");
}

TEST_F(ModuleMessagesTest, MessagesReachTheReceiverOfTheirType) {
    // Links may still be coming up: retry the first message.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Run(0, {"busmodule.send", id1_, "1", "hello"}) == "+OK";
        },
        "link to node 1"));
    ASSERT_TRUE(WaitUntil([&] { return Run(1, {"busmodule.received"}) != "[]"; }, "first message"));
    // Type 3 has no receiver: dropped. A broadcast reaches node 0 (and not
    // node 1 itself).
    EXPECT_EQ(Run(0, {"busmodule.send", id1_, "3", "nobody"}), "+OK");
    EXPECT_EQ(Run(0, {"busmodule.send", id1_, "2", std::string("bin\0ary", 7)}), "+OK");
    EXPECT_EQ(Run(1, {"busmodule.send", "*", "1", "all"}), "+OK");
    std::string want1 = "[" + Bulk(id0_ + ":1:hello") + ", " + Bulk(id0_ + ":2:bin\\x00ary") + "]";
    std::string want0 = "[" + Bulk(id1_ + ":1:all") + "]";
    EXPECT_TRUE(WaitUntil(
        [&] { return Run(1, {"busmodule.received"}) == want1 && Run(0, {"busmodule.received"}) == want0; },
        "later messages"));
    EXPECT_EQ(Run(1, {"busmodule.received"}), want1);
    EXPECT_EQ(Run(0, {"busmodule.received"}), want0);
    // An unknown target is an error.
    EXPECT_EQ(Run(0, {"busmodule.send", std::string(40, 'f'), "1", "x"}), "-ERR send failed");
}
