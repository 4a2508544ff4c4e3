// Cluster nodes joined over the bus: reaching the ok state, failure
// detection of a silent master and its return, epoch collisions, and the
// CLUSTER subcommands.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster.h"
#include "support/fixture.h"
#include "support/raw.h"

namespace {

using keldotest::ReadFile;

// Shared by the tests in which several nodes have to agree. AllOk is a single snapshot, so the
// tests poll it through WaitUntil until the nodes converge.
class ClusterJoinTest : public keldotest::ClusterTest {
protected:
    // Asks every node, not just one, because each holds its own view and may lag behind the
    // others. The master count comes from the caller, while the known-nodes check uses Count(), so
    // one node that knows too few or too many others makes the result false.
    bool AllOk(int masters) {
        for (int i = 0; i < Count(); i++) {
            if (State(i) != "ok") return false;
            if (InfoNumber(i, "cluster_size") != masters) return false;
            if (InfoNumber(i, "cluster_slots_ok") != 16384) return false;
            if (InfoNumber(i, "cluster_known_nodes") != Count()) return false;
        }
        return true;
    }
};

TEST_F(ClusterJoinTest, ThreeMastersReachOkAndGetDistinctEpochs) {
    ASSERT_TRUE(StartNodes(3));
    AssignAndMeet(3);
    ASSERT_TRUE(WaitUntil([&] { return AllOk(3); }, "three masters ok"));

    // Every node sees the same three masters with their slot ranges, and
    // epoch collisions left every master with its own epoch.
    std::vector<long long> epochs;
    for (int i = 0; i < 3; i++) epochs.push_back(InfoNumber(i, "cluster_my_epoch"));
    // Each poll reads the epochs afresh; without the clear, new values would be appended and
    // indexes 0 to 2 would stay stale. All three pairs are compared because inequality does not
    // carry over: 1, 2, 1 passes the first two tests and fails the third.
    ASSERT_TRUE(WaitUntil(
        [&] {
            epochs.clear();
            for (int i = 0; i < 3; i++) epochs.push_back(InfoNumber(i, "cluster_my_epoch"));
            return epochs[0] != epochs[1] && epochs[1] != epochs[2] && epochs[0] != epochs[2];
        },
        "distinct epochs"));
    // Node 1 is asked about the ranges of nodes 0 and 2, so the answer depends on what it learned
    // from them. The ranges checked hold 5461 and 5462 slots, leaving 5461 to 10921 for node 1.
    std::string slots = Run(1, {"CLUSTER", "SLOTS"});
    EXPECT_NE(
        slots.find("[:0, :5460, [\"127.0.0.1\", :" + std::to_string(Port(0)) + ", \"" + MyId(0) + "\"]]"),
        std::string::npos)
        << slots;
    EXPECT_NE(slots.find("[:10922, :16383, [\"127.0.0.1\", :" + std::to_string(Port(2))), std::string::npos)
        << slots;

    // Keys are served by the slot's owner; others redirect.
    std::string key = "foo"; // slot 12182: node 2
    // Slot 12182 lies within 10922 to 16383, so node 2 accepts the write and node 0 must answer
    // with a redirect to node 2's port.
    EXPECT_EQ(Run(2, {"SET", key, "bar"}), "+OK");
    EXPECT_EQ(Run(2, {"GET", key}), "\"bar\"");
    EXPECT_EQ(Run(0, {"GET", key}), "-MOVED 12182 127.0.0.1:" + std::to_string(Port(2)));
    // Key "a" hashes to slot 15495, which node 2 owns, and "b" to 3300, which it does not. The
    // reply is the cross-slot error, not a redirect for "b".
    EXPECT_EQ(Run(2, {"MSET", "a", "1", "b", "2"}), "-CROSSSLOT Keys in request don't hash to the same slot");
    EXPECT_EQ(Run(2, {"CLUSTER", "COUNTKEYSINSLOT", "12182"}), ":1");
    EXPECT_EQ(Run(2, {"CLUSTER", "GETKEYSINSLOT", "12182", "10"}), "[\"foo\"]");

    // PUBLISH reaches subscribers on every node over the bus.
    keldotest::RawConnection sub;
    // The subscriber sits on node 1 and the publisher on node 0, so the message has to cross the
    // bus. The subscribe confirmation is awaited first, since a message published before it could
    // be missed.
    ASSERT_TRUE(sub.Connect(Port(1)));
    ASSERT_TRUE(sub.Send("*2\r\n$9\r\nSUBSCRIBE\r\n$2\r\nch\r\n"));
    EXPECT_TRUE(sub.Expect("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"));
    // The reply counts only node 0's own subscribers, hence 0 even though the client on node 1
    // receives the message.
    EXPECT_EQ(Run(0, {"PUBLISH", "ch", "hello"}), ":0");
    EXPECT_TRUE(sub.Expect("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nhello\r\n"));
    EXPECT_GE(InfoNumber(1, "cluster_stats_messages_publish_received"), 1);

    // The nodes file of every node lists the three nodes.
    for (int i = 0; i < 3; i++) {
        std::string file = ReadFile(Server(i).path("nodes.conf"));
        for (int j = 0; j < 3; j++) EXPECT_NE(file.find(MyId(j)), std::string::npos) << file;
    }
}

TEST_F(ClusterJoinTest, SilentMasterFailsAndComesBack) {
    const int timeout = 600;
    // A node timeout of 600 ms keeps the waits for failure and recovery short.
    ASSERT_TRUE(StartNodes(3, {}, timeout));
    AssignAndMeet(3);
    ASSERT_TRUE(WaitUntil([&] { return AllOk(3); }, "three masters ok"));
    // The name is fetched while node 2 still runs, because a stopped process cannot answer.
    std::string silent = MyId(2);

    // The process is paused, not ended, and the same pid is resumed below. Until then queries may
    // go only to nodes 0 and 1, which is why the loops stop at 2 and AllOk is not used.
    guard_.Stop(Server(2).pid());
    bool saw_pfail = false;
    // The flags are compared as a whole: "master,fail?" is only a suspicion and does not end the
    // wait, "master,fail" does.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < 2; i++) {
                std::string f = FlagsOf(i, silent);
                if (f.find("fail?") != std::string::npos) saw_pfail = true;
            }
            return FlagsOf(0, silent) == "master,fail" && FlagsOf(1, silent) == "master,fail";
        },
        "the silent master is failed on both others"));
    // FAIL comes only from PFAIL: at least one node marked it after its
    // possible-failure state reached the quorum.
    std::string logs =
        ReadFile(Server(0).path("keldo.log")) + ReadFile(Server(1).path("keldo.log"));
    // Either survivor may be the one that reaches the quorum, so the two logs are searched as one
    // text.
    EXPECT_NE(logs.find("Marking node " + silent + " as failing (quorum reached)."), std::string::npos)
        << logs;
    (void)saw_pfail;
    // The cluster state is polled separately, as it need not change at the same moment as the
    // node's flags.
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "fail" && State(1) == "fail"; }, "state fail"));
    EXPECT_GT(InfoNumber(0, "cluster_slots_fail"), 0);
    EXPECT_GT(Run(0, {"CLUSTER", "COUNT-FAILURE-REPORTS", silent}).size(), 0u);

    guard_.Resume(Server(2).pid());
    // A master with slots loses FAIL only after twice the node timeout since
    // it failed, once it answers again.
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(0, silent) == "master" && FlagsOf(1, silent) == "master"; },
                          "the master is back"));
    // Read again because the earlier copy was taken before the node was resumed and cannot hold
    // the recovery line.
    logs = ReadFile(Server(0).path("keldo.log")) + ReadFile(Server(1).path("keldo.log"));
    EXPECT_NE(logs.find("Clear FAIL state for node " + silent +
                        ": is reachable again and nobody is serving its slots after some time."),
              std::string::npos);
    // AllOk asks node 2 as well, so the returned node must also see the whole cluster again.
    ASSERT_TRUE(WaitUntil([&] { return AllOk(3); }, "ok again"));
}

TEST_F(ClusterJoinTest, EpochCollisionMovesOnlyTheSmallerName) {
    ASSERT_TRUE(StartNodes(2));
    // Both epochs are set before the nodes meet, so the collision exists from the first contact.
    // The command is refused once a node's epoch is non-zero.
    EXPECT_EQ(Run(0, {"CLUSTER", "SET-CONFIG-EPOCH", "5"}), "+OK");
    EXPECT_EQ(Run(1, {"CLUSTER", "SET-CONFIG-EPOCH", "5"}), "+OK");
    // Which node has the smaller name is known only at run time, so the test works out the index
    // and reaches the other node as 1 - smaller.
    int smaller = MyId(0) < MyId(1) ? 0 : 1;
    EXPECT_EQ(Run(0, {"CLUSTER", "MEET", "127.0.0.1", std::to_string(Port(1))}), "+OK");
    // The new epoch is one above the highest known: 5 + 1 = 6.
    ASSERT_TRUE(WaitUntil([&] { return InfoNumber(smaller, "cluster_my_epoch") == 6; },
                          "the smaller name takes a new epoch"));
    EXPECT_EQ(InfoNumber(1 - smaller, "cluster_my_epoch"), 5);
    // The other node learns 6 as the cluster's current epoch but keeps 5 as its own. Its own epoch
    // is checked before and after this wait, since learning the higher value must not change it.
    ASSERT_TRUE(
        WaitUntil([&] { return InfoNumber(1 - smaller, "cluster_current_epoch") == 6; }, "epoch spreads"));
    EXPECT_EQ(InfoNumber(1 - smaller, "cluster_my_epoch"), 5);
}

TEST_F(ClusterJoinTest, ForgottenNodeIsNotReaddedByGossip) {
    ASSERT_TRUE(StartNodes(3));
    AssignAndMeet(3);
    ASSERT_TRUE(WaitUntil([&] { return AllOk(3); }, "three masters ok"));
    std::string gone = MyId(2);
    // Only node 0 is told to forget, so node 1 still knows the node. The error on the second call
    // shows that the first removed it at once.
    EXPECT_EQ(Run(0, {"CLUSTER", "FORGET", gone}), "+OK");
    EXPECT_EQ(Run(0, {"CLUSTER", "FORGET", gone}), "-ERR Unknown node " + gone);
    // Node 1 keeps gossiping about it, yet node 0 does not learn it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Absence cannot be polled for, so the test sleeps for a fixed time and then looks. Empty
    // flags mean node 0 has no entry for that name; the two nodes left are itself and node 1.
    EXPECT_EQ(FlagsOf(0, gone), "");
    EXPECT_EQ(InfoNumber(0, "cluster_known_nodes"), 2);
}

class ClusterCommandTest : public keldotest::ClusterTest {};

// The checks run in order against one node and build on each other's slots and epochs, so moving
// or adding one can change later replies.
TEST_F(ClusterCommandTest, SubcommandsOnOneNode) {
    ASSERT_TRUE(StartNodes(1));
    std::string id = MyId(0);
    // Compares the whole reply and, on failure, prints the command's words, because every mismatch
    // is reported from this same line.
    auto check = [&](const std::vector<std::string> &args, const std::string &reply) {
        std::string cmd;
        for (auto &a : args) cmd += a + " ";
        EXPECT_EQ(Run(0, args), reply) << cmd;
    };
    // A fresh node lists no per-type lines. (Its size is 1 until its first
    // state update after 2 s.)
    std::string info = Text(0, {"CLUSTER", "INFO"});
    info = std::regex_replace(info, std::regex("cluster_size:[01]"), "cluster_size:N");
    EXPECT_EQ(
        info,
        "cluster_state:fail\r\ncluster_slots_assigned:0\r\ncluster_slots_ok:0\r\ncluster_slots_pfail:0\r\n"
        "cluster_slots_fail:0\r\ncluster_known_nodes:1\r\ncluster_size:N\r\ncluster_current_epoch:0\r\n"
        "cluster_my_epoch:0\r\ncluster_stats_messages_sent:0\r\ncluster_stats_messages_received:0\r\n");
    check({"CLUSTER", "ADDSLOTS", "1", "2", "1"}, "-ERR Slot 1 specified multiple times");
    // A refused ADDSLOTS assigns nothing, not even slot 2, which was valid and listed before the
    // repeated 1.
    EXPECT_EQ(InfoNumber(0, "cluster_slots_assigned"), 0);
    check({"CLUSTER", "ADDSLOTS", "16384"}, "-ERR Invalid or out of range slot");
    check({"CLUSTER", "ADDSLOTS", "5", "x"}, "-ERR Invalid or out of range slot");
    check({"CLUSTER", "ADDSLOTS", "-1"}, "-ERR Invalid or out of range slot");
    check({"CLUSTER", "ADDSLOTS", "1", "2", "3"}, "+OK");
    check({"CLUSTER", "ADDSLOTS", "4", "3"}, "-ERR Slot 3 is already busy");
    check({"CLUSTER", "DELSLOTS", "2", "7"}, "-ERR Slot 7 is already unassigned");
    check({"CLUSTER", "DELSLOTS", "2"}, "+OK");
    // Slots 1, 2 and 3 were added and 2 was removed, which leaves two. Slot 4 from the refused
    // ADDSLOTS is not counted, and the refused DELSLOTS took nothing away.
    EXPECT_EQ(InfoNumber(0, "cluster_slots_assigned"), 2);
    // The gap at slot 2 splits the range, so 1 and 3 are listed separately, here and in CLUSTER
    // SLOTS.
    EXPECT_NE(Text(0, {"CLUSTER", "NODES"}).find("connected 1 3\n"), std::string::npos);
    check({"CLUSTER", "SLOTS"}, "[[:1, :1, [\"\", :" + std::to_string(Port(0)) + ", \"" + id +
                                    "\"]], [:3, :3, [\"\", :" + std::to_string(Port(0)) + ", \"" + id +
                                    "\"]]]");

    // The first bump raises the epoch from 0 to 1; the second finds nothing to raise. The next
    // check relies on the epoch now being non-zero.
    check({"CLUSTER", "BUMPEPOCH"}, "+BUMPED 1");
    check({"CLUSTER", "BUMPEPOCH"}, "+STILL 1");
    check({"CLUSTER", "SET-CONFIG-EPOCH", "3"}, "-ERR Node config epoch is already non-zero");
    // The epoch is already 1, yet the error is about the value, so a negative number is rejected
    // before the non-zero test.
    check({"CLUSTER", "SET-CONFIG-EPOCH", "-3"}, "-ERR Invalid config epoch specified: -3");
    check({"CLUSTER", "SET-CONFIG-EPOCH", "x"}, "-ERR value is not an integer or out of range");

    // Only the text between the braces is hashed, so "foo{bar}" and "bar" share a slot.
    check({"CLUSTER", "KEYSLOT", "foo{bar}"}, ":5061");
    check({"CLUSTER", "KEYSLOT", "bar"}, ":5061");
    // Valid slots end at 16383. A number beyond that and a word that is not a number give
    // different errors.
    check({"CLUSTER", "COUNTKEYSINSLOT", "16384"}, "-ERR Invalid slot");
    check({"CLUSTER", "COUNTKEYSINSLOT", "x"}, "-ERR value is not an integer or out of range");
    check({"CLUSTER", "GETKEYSINSLOT", "0", "0"}, "[]");
    check({"CLUSTER", "GETKEYSINSLOT", "0", "-1"}, "-ERR Invalid slot or number of keys");

    check({"CLUSTER", "MEET", "127.0.0.1", "x"}, "-ERR Invalid TCP base port specified: x");
    check({"CLUSTER", "MEET", "127.0.0.1", "7000", "y"}, "-ERR Invalid TCP bus port specified: y");
    // 70000 parses as a number but exceeds the highest port, 65535, so the address error appears
    // instead of the port error for "x".
    check({"CLUSTER", "MEET", "127.0.0.1", "70000"}, "-ERR Invalid node address specified: 127.0.0.1:70000");
    check({"CLUSTER", "MEET", "not-an-ip", "7000"}, "-ERR Invalid node address specified: not-an-ip:7000");
    check({"CLUSTER", "FORGET", "abc"}, "-ERR Unknown node abc");
    check({"CLUSTER", "FORGET", id}, "-ERR I tried hard but I can't forget myself...");
    check({"CLUSTER", "COUNT-FAILURE-REPORTS", id}, ":0");
    check({"CLUSTER", "MYID", "x"},
          "-ERR Unknown subcommand or wrong number of arguments for 'MYID'. Try CLUSTER HELP.");
    check({"CLUSTER", "NOPE"},
          "-ERR Unknown subcommand or wrong number of arguments for 'NOPE'. Try CLUSTER HELP.");
    check({"CLUSTER", "RESET", "MAYBE"}, "-ERR syntax error");
    check({"CLUSTER", "SAVECONFIG"}, "+OK");
    std::string help = Run(0, {"CLUSTER", "HELP"});
    EXPECT_NE(help.find("+ADDSLOTS <slot> [<slot> ...], +    Assign slots to current node., +BUMPEPOCH,"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("+    start, end, master and replicas IP addresses, ports and ids,"),
              std::string::npos);

    // Two MEETs of one address start one handshake.
    check({"CLUSTER", "MEET", "127.0.0.1", "7"}, "+OK");
    check({"CLUSTER", "MEET", "127.0.0.1", "7"}, "+OK");
    // The node itself plus one handshake; a second handshake would make it 3.
    EXPECT_EQ(InfoNumber(0, "cluster_known_nodes"), 2);
    // It never answers: gone after max(node timeout, 1000) ms.
    ASSERT_TRUE(WaitUntil([&] { return InfoNumber(0, "cluster_known_nodes") == 1; }, "handshake dropped"));

    // RESET HARD: a new name and epoch 0; with keys a master refuses.
    check({"CLUSTER", "ADDSLOTS", "12182"}, "+OK");
    // Accepted because the node holds no keys. It drops slots 1 and 3 from earlier along with
    // 12182.
    check({"CLUSTER", "FLUSHSLOTS"}, "+OK");
    check({"CLUSTER", "RESET", "HARD"}, "+OK");
    EXPECT_NE(MyId(0), id);
    // BUMPEPOCH had raised the epoch to 1, so 0 shows that the hard reset cleared it.
    EXPECT_EQ(InfoNumber(0, "cluster_my_epoch"), 0);
    EXPECT_EQ(InfoNumber(0, "cluster_current_epoch"), 0);
    EXPECT_EQ(InfoNumber(0, "cluster_slots_assigned"), 0);
}

TEST_F(ClusterCommandTest, OneNodeServesAllSlots) {
    ASSERT_TRUE(StartNodes(1));
    EXPECT_EQ(Run(0, {"GET", "k"}), "-CLUSTERDOWN Hash slot not served");
    // All 16384 slots go into one command, because the node serves keys only once the cluster
    // state is ok.
    std::vector<std::string> args = {"CLUSTER", "ADDSLOTS"};
    for (int s = 0; s < 16384; s++) args.push_back(std::to_string(s));
    EXPECT_EQ(Run(0, args), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "ok"; }, "state ok"));
    EXPECT_EQ(Run(0, {"SET", "k", "v"}), "+OK");
    EXPECT_EQ(Run(0, {"GET", "k"}), "\"v\"");
    // The stored key "k" is what blocks both FLUSHSLOTS and RESET, so these checks must follow the
    // SET.
    EXPECT_EQ(Run(0, {"CLUSTER", "FLUSHSLOTS"}), "-ERR DB must be empty to perform CLUSTER FLUSHSLOTS.");
    EXPECT_EQ(Run(0, {"CLUSTER", "RESET"}),
              "-ERR CLUSTER RESET can't be called with master nodes containing keys");
    EXPECT_EQ(Run(0, {"SELECT", "1"}), "-ERR SELECT is not allowed in cluster mode");
}

class NoClusterTest : public keldotest::ConnectedServerTest {};

// Even HELP is refused, so the cluster-mode test comes before the subcommand is looked at.
TEST_F(NoClusterTest, ClusterCommandIsDisabled) {
    Check({
        {{"CLUSTER", "INFO"}, "-ERR This instance has cluster support disabled"},
        {{"CLUSTER", "NODES"}, "-ERR This instance has cluster support disabled"},
        {{"CLUSTER", "HELP"}, "-ERR This instance has cluster support disabled"},
    });
}

} // namespace
