// Moving a slot between two masters: SETSLOT states, ASK and TRYAGAIN
// redirections, ASKING, clients blocked on a moved slot, and the routing
// flags commands, transactions, and waiting clients when a slot or the
// cluster goes down.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/cluster.h"
#include "support/fixture.h"
#include "support/peer_listener.h"
#include "support/raw.h"

namespace {

// "foo" and every "{foo}..." key hash to this slot; AssignAndMeet(2) gives it
// to node 1.
const std::string kSlot = "12182";

class SlotMigrationTest : public keldotest::ClusterTest {
protected:
    bool AllOk() {
        for (int i = 0; i < Count(); i++)
            if (State(i) != "ok" || InfoNumber(i, "cluster_known_nodes") != Count()) return false;
        return true;
    }
    std::string Addr(int i) { return "127.0.0.1:" + std::to_string(Port(i)); }
};

TEST_F(SlotMigrationTest, SetSlotRefusals) {
    ASSERT_TRUE(StartNodes(2));
    AssignAndMeet(2);
    ASSERT_TRUE(WaitUntil([&] { return AllOk(); }, "two masters ok"));
    std::string id0 = MyId(0), id1 = MyId(1);
    const std::string usage = "-ERR Invalid CLUSTER SETSLOT action or number of arguments. Try CLUSTER HELP";
    struct Case {
        int node;
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {0, {"16384", "STABLE"}, "-ERR Invalid or out of range slot"},
        {0, {"5", "STABLE", "EXTRA"}, usage},
        {0, {"5", "MIGRATING"}, usage},
        {0, {"5", "SIDEWAYS", id1}, usage},
        {0, {kSlot, "MIGRATING", id1}, "-ERR I'm not the owner of hash slot 12182"},
        {1, {kSlot, "IMPORTING", id0}, "-ERR I'm already the owner of hash slot 12182"},
        {0, {"5", "MIGRATING", "abc"}, "-ERR I don't know about node abc"},
        {0, {kSlot, "IMPORTING", "abc"}, "-ERR I don't know about node abc"},
        {0, {"5", "NODE", "abc"}, "-ERR Unknown node abc"},
    };
    for (const auto &k : cases) {
        std::vector<std::string> args = {"CLUSTER", "SETSLOT"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        EXPECT_EQ(Run(k.node, args), k.reply) << k.node << " " << k.args[0] << " " << k.args[1];
    }
    // The owner keeps a slot that still holds keys.
    EXPECT_EQ(Run(1, {"SET", "foo", "v"}), "+OK");
    EXPECT_EQ(
        Run(1, {"CLUSTER", "SETSLOT", kSlot, "NODE", id0}),
        "-ERR Can't assign hashslot 12182 to a different node while I still hold keys for this hash slot.");
    EXPECT_EQ(Run(1, {"GET", "foo"}), "\"v\"");
}

TEST_F(SlotMigrationTest, MovingASlotRedirectsAndUnblocks) {
    ASSERT_TRUE(StartNodes(2));
    AssignAndMeet(2);
    ASSERT_TRUE(WaitUntil([&] { return AllOk(); }, "two masters ok"));
    std::string id0 = MyId(0), id1 = MyId(1);
    EXPECT_EQ(Run(1, {"SET", "foo", "v"}), "+OK");

    // A client waits on a key of the slot on its owner.
    keldotest::RawConnection blocked;
    ASSERT_TRUE(blocked.Connect(Port(1)));
    ASSERT_TRUE(blocked.Send("*3\r\n$5\r\nBLPOP\r\n$9\r\n{foo}list\r\n$1\r\n0\r\n"));
    // It must be blocked before the slot starts migrating, or its BLPOP is
    // answered with ASK for the missing key.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Text(1, {"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
        },
        "BLPOP blocked"));

    EXPECT_EQ(Run(0, {"CLUSTER", "SETSLOT", kSlot, "IMPORTING", id1}), "+OK");
    EXPECT_EQ(Run(1, {"CLUSTER", "SETSLOT", kSlot, "MIGRATING", id0}), "+OK");
    EXPECT_NE(Text(1, {"CLUSTER", "NODES"}).find("[12182->-" + id0 + "]"), std::string::npos);
    EXPECT_NE(Text(0, {"CLUSTER", "NODES"}).find("[12182-<-" + id1 + "]"), std::string::npos);

    // Source: present keys are served, a missing one is asked of the target.
    EXPECT_EQ(Run(1, {"GET", "foo"}), "\"v\"");
    EXPECT_EQ(Run(1, {"GET", "{foo}x"}), "-ASK 12182 " + Addr(0));
    // Target: MOVED without ASKING; ASKING covers exactly the next command.
    EXPECT_EQ(Run(0, {"GET", "{foo}x"}), "-MOVED 12182 " + Addr(1));
    EXPECT_EQ(Run(0, {"ASKING"}), "+OK");
    EXPECT_EQ(Run(0, {"SET", "{foo}x", "w"}), "+OK");
    EXPECT_EQ(Run(0, {"GET", "{foo}x"}), "-MOVED 12182 " + Addr(1));
    EXPECT_EQ(Run(0, {"ASKING"}), "+OK");
    EXPECT_EQ(Run(0, {"MGET", "{foo}x", "foo"}), "-TRYAGAIN Multiple keys request during rehashing of slot");
    EXPECT_EQ(Run(0, {"ASKING"}), "+OK");
    EXPECT_EQ(Run(0, {"MGET", "{foo}x", "{foo}x"}), "[\"w\", \"w\"]");

    // The last key moves to the target (RESTORE-ASKING reaches the importing
    // slot); both sides hand the slot to node 0.
    EXPECT_EQ(Run(1, {"MIGRATE", "127.0.0.1", std::to_string(Port(0)), "foo", "0", "1000"}), "+OK");
    EXPECT_EQ(Run(1, {"GET", "foo"}), "-ASK 12182 " + Addr(0));
    EXPECT_EQ(Run(0, {"ASKING"}), "+OK");
    EXPECT_EQ(Run(0, {"GET", "foo"}), "\"v\"");
    EXPECT_EQ(Run(0, {"CLUSTER", "SETSLOT", kSlot, "NODE", id0}), "+OK");
    EXPECT_EQ(Run(1, {"CLUSTER", "SETSLOT", kSlot, "NODE", id0}), "+OK");
    EXPECT_EQ(Text(1, {"CLUSTER", "NODES"}).find("[12182"), std::string::npos);
    EXPECT_EQ(Text(0, {"CLUSTER", "NODES"}).find("[12182"), std::string::npos);
    EXPECT_EQ(Run(0, {"GET", "{foo}x"}), "\"w\"");
    EXPECT_EQ(Run(1, {"GET", "{foo}x"}), "-MOVED 12182 " + Addr(0));

    // The waiting client learns where its key went.
    EXPECT_TRUE(blocked.Expect("-MOVED 12182 " + Addr(0) + "\r\n"));
    // Node 0 took a new epoch for the imported slot; node 1 agrees on the owner.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Run(1, {"CLUSTER", "COUNTKEYSINSLOT", kSlot}) == ":0" && AllOk();
        },
        "settled"));
}

// A transaction is routed as a whole at EXEC, a queued command on an unbound
// slot aborts it, and clients waiting on keys learn when their slot loses its
// owner or the whole cluster goes down.
TEST_F(SlotMigrationTest, TransactionsAndWaitingClientsFollowTheSlotMap) {
    ASSERT_TRUE(StartNodes(1, {"cluster-require-full-coverage no"}));
    AssignAndMeet(1);
    ASSERT_TRUE(WaitUntil([&] { return AllOk(); }, "one master ok"));
    const std::string crossslot = "-CROSSSLOT Keys in request don't hash to the same slot\r\n";

    keldotest::RawConnection tx;
    ASSERT_TRUE(tx.Connect(Port(0)));
    // foo (12182) and bar (5061) in one transaction.
    ASSERT_TRUE(tx.Send(keldotest::EncodeCommand({"MULTI"}) + keldotest::EncodeCommand({"SET", "foo", "1"}) +
                        keldotest::EncodeCommand({"SET", "bar", "2"}) + keldotest::EncodeCommand({"EXEC"})));
    EXPECT_TRUE(tx.Expect("+OK\r\n+QUEUED\r\n+QUEUED\r\n" + crossslot));
    ASSERT_TRUE(tx.Send(keldotest::EncodeCommand({"MULTI"}) + keldotest::EncodeCommand({"SET", "foo", "1"}) +
                        keldotest::EncodeCommand({"GET", "{foo}x"}) + keldotest::EncodeCommand({"EXEC"})));
    EXPECT_TRUE(tx.Expect("+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n$-1\r\n"));
    EXPECT_EQ(Run(0, {"DEL", "foo"}), ":1");

    // Two clients wait: one on a key of slot 12182, one on bar.
    keldotest::RawConnection onFoo, onBar;
    ASSERT_TRUE(onFoo.Connect(Port(0)));
    ASSERT_TRUE(onBar.Connect(Port(0)));
    ASSERT_TRUE(onFoo.Send(keldotest::EncodeCommand({"BLPOP", "{foo}list", "0"})));
    ASSERT_TRUE(onBar.Send(keldotest::EncodeCommand({"BZPOPMIN", "bar", "0"})));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Text(0, {"INFO", "clients"}).find("blocked_clients:2") != std::string::npos;
        },
        "two clients blocked"));

    // The slot loses its owner; without full coverage the cluster stays ok.
    EXPECT_EQ(Run(0, {"CLUSTER", "DELSLOTS", kSlot}), "+OK");
    EXPECT_TRUE(onFoo.Expect("-CLUSTERDOWN Hash slot not served\r\n"));
    EXPECT_EQ(onBar.ReadAvailable(std::chrono::milliseconds(300)), "");
    ASSERT_TRUE(tx.Send(keldotest::EncodeCommand({"MULTI"}) + keldotest::EncodeCommand({"GET", "foo"}) +
                        keldotest::EncodeCommand({"EXEC"})));
    EXPECT_TRUE(tx.Expect("+OK\r\n-CLUSTERDOWN Hash slot not served\r\n"
                          "-EXECABORT Transaction discarded because of previous errors.\r\n"));

    // With full coverage required, one more unbound slot takes the cluster
    // down and the other waiting client hears of it.
    EXPECT_EQ(Run(0, {"CONFIG", "SET", "cluster-require-full-coverage", "yes"}), "+OK");
    EXPECT_EQ(Run(0, {"CLUSTER", "DELSLOTS", "0"}), "+OK");
    EXPECT_TRUE(onBar.Expect("-CLUSTERDOWN The cluster is down\r\n"));
    EXPECT_EQ(State(0), "fail");
}

TEST_F(SlotMigrationTest, ReadsWhileDown) {
    ASSERT_TRUE(StartNodes(1, {"cluster-allow-reads-when-down yes"}));
    // One slot of 16384 served: the state is fail.
    EXPECT_EQ(Run(0, {"CLUSTER", "ADDSLOTS", kSlot}), "+OK");
    EXPECT_EQ(State(0), "fail");
    EXPECT_EQ(Run(0, {"GET", "foo"}), "(nil)");
    EXPECT_EQ(Run(0, {"SET", "foo", "v"}), "-CLUSTERDOWN The cluster is down and only accepts read commands");
    EXPECT_EQ(Run(0, {"CONFIG", "SET", "cluster-allow-reads-when-down", "no"}), "+OK");
    EXPECT_EQ(Run(0, {"GET", "foo"}), "-CLUSTERDOWN The cluster is down");
}

TEST_F(SlotMigrationTest, RoutingFlagCommands) {
    ASSERT_TRUE(StartNodes(1));
    EXPECT_EQ(Run(0, {"READONLY"}), "+OK");
    EXPECT_EQ(Run(0, {"READWRITE"}), "+OK");
    EXPECT_EQ(Run(0, {"ASKING"}), "+OK");
}

class RoutingFlagsWithoutClusterTest : public keldotest::ConnectedServerTest {};

TEST_F(RoutingFlagsWithoutClusterTest, OnlyReadwriteAnswers) {
    Check({
        {{"ASKING"}, "-ERR This instance has cluster support disabled"},
        {{"READONLY"}, "-ERR This instance has cluster support disabled"},
        {{"READWRITE"}, "+OK"},
    });
}

} // namespace
