// Replicas in cluster mode: CLUSTER REPLICATE, REPLICAS and reads on a
// replica; automatic failover of a stopped master with replica ranking;
// manual failover (plain under write load, FORCE, TAKEOVER, timed out); the
// once-per-master vote; replica migration to an orphaned master; a replica
// that was given a slot.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster.h"
#include "support/raw.h"

namespace {

using keldotest::ReadFile;

// The node timeout of the tests that stop a node to see it fail over: a
// node of this build on a busy machine can be slow to answer for a good part
// of a second, which at 500 ms made a healthy master fail over.
const int kStopSeenAfterMs = 2000;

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
            "every node knows every other");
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
            "replicas linked and the cluster ok");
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
    EXPECT_EQ(Run(0, {"CLUSTER", "FAILOVER"}), "-ERR You should send CLUSTER FAILOVER to a replica");

    ASSERT_EQ(Run(1, {"CLUSTER", "REPLICATE", id0}), "+OK");
    EXPECT_EQ(Role(1), "myself,slave " + id0);
    EXPECT_EQ(Run(1, {"CLUSTER", "FAILOVER", "NOW"}), "-ERR syntax error");
    // The others learn the new role from its messages.
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(2, id1) == "slave" && FlagsOf(0, id1) == "slave"; },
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
    ASSERT_TRUE(WaitUntil([&] { return LinkUp(1); }, "replication link up"));
    EXPECT_EQ(Run(0, {"SET", "foo", "bar"}), "+OK"); // slot 12182
    const std::string moved = "-MOVED 12182 127.0.0.1:" + std::to_string(Port(0));
    EXPECT_EQ(Run(1, {"GET", "foo"}), moved);
    EXPECT_EQ(Run(1, {"READONLY"}), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return Run(1, {"GET", "foo"}) == "\"bar\""; }, "the replica reads"));
    EXPECT_EQ(Run(1, {"SET", "foo", "x"}), moved);
    EXPECT_EQ(Run(1, {"READWRITE"}), "+OK");
    EXPECT_EQ(Run(1, {"GET", "foo"}), moved);

    // The role survives in the nodes file.
    EXPECT_NE(ReadFile(Server(1).path("nodes.conf")).find("myself,slave " + id0), std::string::npos);
}

// A replica given a slot with ADDSLOTS lets it go when it follows a master
// again (CLUSTER REPLICATE here; replica migration and UPDATE messages take
// the same road) instead of stopping on the check that a replica serves none.
TEST_F(FailoverTest, ReplicaHoldingASlotFollowsAMasterAgain) {
    ASSERT_TRUE(Build(2, 1, {{1, 0}}, 800, {"cluster-require-full-coverage no"}));
    const std::string id0 = MyId(0);
    // In the replica's own view slot 0 changes hands to itself.
    EXPECT_EQ(Run(1, {"CLUSTER", "DELSLOTS", "0"}), "+OK");
    EXPECT_EQ(Run(1, {"CLUSTER", "ADDSLOTS", "0"}), "+OK");
    EXPECT_EQ(MySlots(1), "0");

    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(Run(1, {"CLUSTER", "REPLICATE", id0}), "+OK") << round;
        EXPECT_EQ(Run(1, {"PING"}), "+PONG");
        EXPECT_EQ(Role(1), "myself,slave " + id0);
        EXPECT_EQ(MySlots(1), "") << Text(1, {"CLUSTER", "NODES"});
    }
    // The master's next claim gives the slot back to it, and the replica's
    // file agrees after a restart.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Run(1, {"GET", "{06S}"}).rfind("-MOVED 0 ", 0) == 0;
        },
        "slot 0 owned by the master again"));
    ASSERT_TRUE(Restart(1));
    EXPECT_EQ(Role(1), "myself,slave " + id0);
    EXPECT_EQ(MySlots(1), "");
}

// Three masters, two replicas of the first; one replica falls behind.
TEST_F(FailoverTest, StoppedMasterIsReplacedByTheMostUpToDateReplica) {
    ASSERT_TRUE(Build(5, 3, {{3, 0}, {4, 0}}, kStopSeenAfterMs));
    const std::string id0 = MyId(0), id3 = MyId(3), id4 = MyId(4);
    const std::string key = KeyInSlots(0, 5460);

    // Node 4 stops and loses its replication link; node 3 gets the write.
    std::string clients = Text(4, {"CLIENT", "LIST", "TYPE", "master"});
    size_t p = clients.find("laddr=");
    ASSERT_NE(p, std::string::npos) << clients;
    std::string laddr = clients.substr(p + 6, clients.find(' ', p) - p - 6);
    guard_.Stop(Server(4).pid());
    EXPECT_EQ(Run(0, {"CLIENT", "KILL", "ADDR", laddr}), ":1");
    EXPECT_EQ(Run(0, {"SET", key, "v1"}), "+OK");
    EXPECT_EQ(Run(0, {"WAIT", "1", "5000"}), ":1");

    auto stopped_at = std::chrono::steady_clock::now();
    guard_.Stop(Server(0).pid());
    guard_.Resume(Server(4).pid());
    ASSERT_TRUE(WaitUntil(
        [&] { return Role(3) == "myself,master" && LogHas(3, "Failover election won: I'm the new master."); },
        "node 3 wins the election"));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at,
              std::chrono::milliseconds(10 * kStopSeenAfterMs));
    EXPECT_EQ(MySlots(3), "0-5460");
    EXPECT_TRUE(LogHas(3, "(rank #0, offset ")) << Log(3);
    std::string log4 = Log(4);
    EXPECT_EQ(log4.find("Failover election won"), std::string::npos) << log4;
    // The lagging one ranks behind, from the start or once it hears of its
    // sibling's offset.
    EXPECT_TRUE(log4.find("(rank #1, offset ") != std::string::npos ||
                log4.find("Replica rank updated to #1, added 1000 milliseconds of delay.") !=
                    std::string::npos)
        << log4;
    EXPECT_TRUE(LogHas(1, "Failover auth granted to " + id3) || LogHas(2, "Failover auth granted to " + id3));
    EXPECT_EQ(Run(3, {"GET", key}), "\"v1\"");

    // The sibling follows the winner while the old master is away (once the
    // old master has given its slots up, the sibling no longer sees them
    // taken from its master and would stay chained behind it).
    ASSERT_TRUE(WaitUntil([&] { return Role(4) == "myself,slave " + id3; }, "the sibling follows"));

    // The old master comes back as a replica of the winner, without slots.
    guard_.Resume(Server(0).pid());
    ASSERT_TRUE(WaitUntil([&] { return Role(0) == "myself,slave " + id3; }, "the old master follows"));
    EXPECT_EQ(MySlots(0), "");
    ASSERT_TRUE(WaitUntil([&] { return LinkUp(0); }, "the old master replicates"));
}

TEST_F(FailoverTest, ManualFailoverUnderWriteLoadLosesNoAcknowledgedWrite) {
    ASSERT_TRUE(Build(2, 1, {{1, 0}}, 800));
    const std::string id0 = MyId(0), id1 = MyId(1);

    std::atomic<bool> stop{false};
    std::atomic<int> acked{0};
    std::string last_error;
    std::thread writer([&] {
        keldotest::ContextPtr c = keldotest::ConnectContext(Port(0));
        if (!c) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; !stop && std::chrono::steady_clock::now() < deadline; i++) {
            keldotest::ReplyPtr r =
                keldotest::CommandArgv(c.get(), {"SET", "k:" + std::to_string(i), std::to_string(i)});
            std::string shown = keldotest::Show(r.get());
            if (shown != "+OK") {
                last_error = shown;
                return;
            }
            acked = i + 1;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return acked > 200; }, "writes flow"));
    EXPECT_EQ(Run(1, {"CLUSTER", "FAILOVER"}), "+OK");
    bool swapped = WaitUntil([&] { return Role(1) == "myself,master" && Role(0) == "myself,slave " + id1; },
                             "the roles swap");
    stop = true;
    writer.join();
    ASSERT_TRUE(swapped);
    // The write held back by the pause was redirected, not run on the old
    // master.
    EXPECT_EQ(last_error.rfind("-MOVED ", 0), 0u) << last_error;
    EXPECT_TRUE(LogHas(1, "Manual failover user request accepted.")) << Log(1);
    EXPECT_TRUE(LogHas(0, "Manual failover requested by replica " + id1 + ".")) << Log(0);
    EXPECT_TRUE(LogHas(1, "Received replication offset for paused master manual failover: ")) << Log(1);
    EXPECT_TRUE(LogHas(1, "All master replication stream processed, manual failover can start.")) << Log(1);
    EXPECT_TRUE(LogHas(1, "Failover election won: I'm the new master.")) << Log(1);
    EXPECT_EQ(MySlots(1), "0-16383");

    int n = acked;
    ASSERT_GT(n, 200);
    for (int i = 0; i < n; i++) {
        std::string got = Run(1, {"GET", "k:" + std::to_string(i)});
        ASSERT_EQ(got, "\"" + std::to_string(i) + "\"") << "acknowledged write k:" << i << " lost";
    }
}

TEST_F(FailoverTest, ReplicaWithoutFailoverNeedsForceForAFailedMaster) {
    ASSERT_TRUE(StartNodes(3, {}, kStopSeenAfterMs));
    int r = -1;
    ASSERT_TRUE(StartNode({"cluster-replica-no-failover yes"}, kStopSeenAfterMs, &r));
    AssignAndMeet(3);
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(r, MyId(0)) == "master"; }, "joined"));
    const std::string id0 = MyId(0), idr = MyId(r);
    ASSERT_EQ(Run(r, {"CLUSTER", "REPLICATE", id0}), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return LinkUp(r) && AllOk() && FlagsOf(1, idr) == "slave,nofailover"; },
                          "replica linked"));

    guard_.Stop(Server(0).pid());
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(r, id0) == "master,fail"; }, "the master fails"));
    EXPECT_EQ(Run(r, {"CLUSTER", "FAILOVER"}),
              "-ERR Master is down or failed, please use CLUSTER FAILOVER FORCE");
    // No election of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(LogHas(r, "Starting a failover election")) << Log(r);
    EXPECT_EQ(Role(r), "myself,slave,nofailover " + id0);

    EXPECT_EQ(Run(r, {"CLUSTER", "FAILOVER", "FORCE"}), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return Role(r) == "myself,master,nofailover"; }, "FORCE wins"));
    EXPECT_TRUE(LogHas(r, "Forced failover user request accepted.")) << Log(r);
    EXPECT_TRUE(LogHas(r, "Start of election delayed for 0 milliseconds (rank #0, offset ")) << Log(r);
    EXPECT_EQ(MySlots(r), "0-5460");
    guard_.Resume(Server(0).pid());
    ASSERT_TRUE(WaitUntil([&] { return Role(0) == "myself,slave " + idr; }, "old master follows"));
}

TEST_F(FailoverTest, TakeoverNeedsNoMajority) {
    ASSERT_TRUE(Build(3, 2, {{2, 0}}, kStopSeenAfterMs));
    const std::string id0 = MyId(0), id2 = MyId(2);
    long long master_epoch = InfoNumber(0, "cluster_my_epoch");
    guard_.Stop(Server(1).pid()); // one of two masters: no majority to vote

    EXPECT_EQ(Run(2, {"CLUSTER", "FAILOVER", "TAKEOVER"}), "+OK");
    EXPECT_EQ(Role(2), "myself,master");
    EXPECT_EQ(MySlots(2), "0-8191");
    // An epoch newer than the old master's wins the slots without votes.
    EXPECT_GT(InfoNumber(2, "cluster_my_epoch"), master_epoch);
    EXPECT_TRUE(LogHas(2, "Taking over the master (user request).")) << Log(2);
    ASSERT_TRUE(WaitUntil([&] { return Role(0) == "myself,slave " + id2; }, "the master follows"));
    EXPECT_EQ(MySlots(0), "");
    EXPECT_TRUE(LogHas(0, "Configuration change detected. Reconfiguring myself as a replica of " + id2))
        << Log(0);
}

TEST_F(FailoverTest, ManualFailoverOfALaggingReplicaTimesOut) {
    // The full sync to the replica waits, so it never reaches the master's
    // offset. Replication PINGs would come every second.
    ASSERT_TRUE(StartNodes(
        2, {"repl-diskless-sync yes", "repl-diskless-sync-delay 60", "repl-ping-replica-period 1"}, 800));
    AssignAndMeet(1);
    ASSERT_TRUE(WaitUntil([&] { return AllOk(); }, "joined"));
    const std::string id0 = MyId(0), id1 = MyId(1);
    ASSERT_EQ(Run(1, {"CLUSTER", "REPLICATE", id0}), "+OK");
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string info = Text(0, {"INFO", "replication"});
            return FlagsOf(0, id1) == "slave" &&
                   keldotest::InfoText(info, "slave0").find("state=wait_bgsave") != std::string::npos;
        },
        "the replica waits for its sync"));
    EXPECT_EQ(Run(0, {"SET", "a", "1"}), "+OK");

    EXPECT_EQ(Run(1, {"CLUSTER", "FAILOVER"}), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return LogHas(0, "Manual failover requested by replica " + id1 + "."); },
                          "the master pauses"));
    keldotest::RawConnection writer;
    ASSERT_TRUE(writer.Connect(Port(0)));
    auto offset = [&] {
        return keldotest::InfoField(Text(0, {"INFO", "replication"}), "master_repl_offset");
    };
    long long paused_offset = offset();
    ASSERT_TRUE(writer.Send("*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n"));
    EXPECT_EQ(writer.ReadAvailable(std::chrono::milliseconds(1500)), "") << "the write waits";
    EXPECT_EQ(Run(0, {"GET", "a"}), "\"1\""); // reads go on
    // No PING moved the offset the replica has to reach.
    EXPECT_EQ(offset(), paused_offset);

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer.Expect("+OK\r\n", std::chrono::milliseconds(10000)));
    EXPECT_TRUE(LogHas(0, "Manual failover timed out.")) << Log(0);
    // Released when the manual failover ends, long before the pause would.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(8000));
    ASSERT_TRUE(WaitUntil([&] { return LogHas(1, "Manual failover timed out."); }, "the replica gives up"));
    EXPECT_FALSE(LogHas(1, "Starting a failover election")) << Log(1);
    EXPECT_EQ(Role(1), "myself,slave " + id0);
    EXPECT_EQ(Run(0, {"SET", "c", "3"}), "+OK");
}

// Two masters (one stopped) and two replicas of the first: the first
// request gets the master's vote but no majority; the sibling's request,
// in a later epoch, is refused for the same master.
TEST_F(FailoverTest, SecondVoteForTheSameMasterIsRefused) {
    ASSERT_TRUE(Build(4, 2, {{2, 0}, {3, 0}}, 2000));
    const std::string id2 = MyId(2), id3 = MyId(3);
    guard_.Stop(Server(1).pid());

    EXPECT_EQ(Run(2, {"CLUSTER", "FAILOVER", "FORCE"}), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return LogHas(0, "Failover auth granted to " + id2 + " for epoch "); },
                          "the master votes"))
        << Log(0) << Log(2);
    long long epoch = InfoNumber(0, "cluster_current_epoch");
    ASSERT_TRUE(WaitUntil([&] { return InfoNumber(3, "cluster_current_epoch") >= epoch; },
                          "the sibling sees the epoch"));
    EXPECT_EQ(Run(3, {"CLUSTER", "FAILOVER", "FORCE"}), "+OK");
    ASSERT_TRUE(WaitUntil(
        [&] {
            return LogHas(0, "Failover auth denied to " + id3 + ": can't vote about this master before ");
        },
        "the second vote is refused"))
        << Log(0) << Log(3);
    EXPECT_FALSE(LogHas(0, "Failover auth granted to " + id3)) << Log(0);
    EXPECT_EQ(Role(2), "myself,slave " + MyId(0)); // one vote of two needed
}

// The node timeout takes any value up to 2^63 - 1, and every period made
// from it (twice it, it plus 5 seconds, it times the validity factor) is
// held at the end of the clock instead of overflowing: such a period only
// means "never". Under the longest timeout a failed master comes back and a
// replica asks for votes: every node stays up, the master stays failed and
// no master votes.
TEST_F(FailoverTest, LongestNodeTimeoutMeansNever) {
    ASSERT_TRUE(Build(4, 3, {{3, 0}}, 800));
    const std::string id0 = MyId(0), id1 = MyId(1), id3 = MyId(3);
    const std::string longest = "9223372036854775807";
    guard_.Stop(Server(1).pid());
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i : {0, 2, 3})
                if (FlagsOf(i, id1) != "master,fail") return false;
            return true;
        },
        "node 1 fails"));
    for (int i : {0, 2, 3}) EXPECT_EQ(Run(i, {"CONFIG", "SET", "cluster-node-timeout", longest}), "+OK");
    guard_.Resume(Server(1).pid());
    EXPECT_EQ(Run(1, {"CONFIG", "SET", "cluster-node-timeout", longest}), "+OK");

    EXPECT_EQ(Run(3, {"CLUSTER", "FAILOVER", "FORCE"}), "+OK");
    const std::string denied = "Failover auth denied to " + id3 + ": can't vote about this master before ";
    ASSERT_TRUE(WaitUntil([&] { return LogHas(0, denied) && LogHas(2, denied); }, "the votes are refused"))
        << Log(0) << Log(2);
    // A second more of the replica's election and of node 1 reachable again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(FlagsOf(0, id1), "master,fail");
    EXPECT_EQ(Role(3), "myself,slave " + id0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Run(i, {"CONFIG", "GET", "cluster-node-timeout"}),
                  "[\"cluster-node-timeout\", \"" + longest + "\"]");
}

// A master busy in a script past its time limit still serves the bus, and
// votes: the vote leaves only once its nodes file holds it, so that a
// restart cannot vote a second time in the epoch. The replica wins only
// with both masters' votes, so when it has taken over the busy master's
// vote had reached it.
TEST_F(FailoverTest, AVoteGivenDuringABusyScriptIsSavedBeforeItLeaves) {
    ASSERT_TRUE(Build(3, 2, {{2, 1}}, 2000, {"lua-time-limit 100"}));
    const std::string id2 = MyId(2);
    const std::string spin =
        "local function now() local t = keldo.call('TIME') return t[1] * 1000 + math.floor(t[2] / 1000) end "
        "local t0 = now() while now() - t0 < 8000 do end";
    keldotest::RawConnection runner;
    ASSERT_TRUE(runner.Connect(Port(0)));
    ASSERT_TRUE(runner.Send("*3\r\n$4\r\nEVAL\r\n$" + std::to_string(spin.size()) + "\r\n" + spin +
                            "\r\n$1\r\n0\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return Run(0, {"PING"}).rfind("-BUSY", 0) == 0; }, "node 0 busy"));

    EXPECT_EQ(Run(2, {"CLUSTER", "FAILOVER", "FORCE"}), "+OK");
    ASSERT_TRUE(WaitUntil([&] { return Role(2) == "myself,master"; }, "the replica takes over"))
        << Log(0) << Log(2);
    // Read at once: node 0's script still runs.
    std::string nodes = ReadFile(Server(0).path("nodes.conf"));
    EXPECT_EQ(Run(0, {"PING"}).rfind("-BUSY", 0), 0u) << "the script ended before the check";
    std::string log = Log(0);
    std::string granted = "Failover auth granted to " + id2 + " for epoch ";
    size_t at = log.find(granted);
    ASSERT_NE(at, std::string::npos) << log;
    std::string epoch = log.substr(at + granted.size(), log.find('\n', at) - at - granted.size());
    EXPECT_NE(nodes.find("lastVoteEpoch " + epoch + "\n"), std::string::npos) << nodes;
    EXPECT_EQ(Run(0, {"SCRIPT", "KILL"}), "+OK");
}

// Two masters; the first has two replicas, the second's only replica
// stops: one of the first's replicas moves over.
TEST_F(FailoverTest, ReplicaMigratesToAnOrphanedMaster) {
    ASSERT_TRUE(Build(5, 2, {{2, 0}, {3, 0}, {4, 1}}, kStopSeenAfterMs));
    const std::string id1 = MyId(1), id4 = MyId(4);
    int mover = MyId(2) < MyId(3) ? 2 : 3;
    guard_.Stop(Server(4).pid());
    ASSERT_TRUE(WaitUntil([&] { return FlagsOf(mover, id4) == "slave,fail"; }, "the replica fails"));
    ASSERT_TRUE(WaitUntil([&] { return Role(mover) == "myself,slave " + id1; }, "migration"));
    EXPECT_TRUE(LogHas(mover, "Migrating to orphaned master " + id1)) << Log(mover);
    EXPECT_EQ(Role(5 - mover), "myself,slave " + MyId(0));
    ASSERT_TRUE(WaitUntil([&] { return LinkUp(mover); }, "the moved replica syncs"));
}

} // namespace
