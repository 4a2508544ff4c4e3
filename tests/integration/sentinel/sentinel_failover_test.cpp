// Sentinels acting: votes, quorum checks, forced and elected failovers,
// crash simulation, and the run-time SET and CONFIG subcommands.
#include <signal.h>
#include <sys/wait.h>

#include "integration/sentinel/sentinel_fixture.h"

namespace {

using namespace sentineltest;

std::string Text(const ReplyPtr &r) { return keldotest::ReplyText(r); }

// The period after which the tests that stop an instance see it down.
const int kStopSeenAfterMs = 2000;

class SentinelFailoverTest : public SentinelTest {
protected:
    // An instance is judged down after down_after_ms without a valid reply
    // to the sentinel's PING. An instance of this build on a busy machine
    // may take a good part of a second to answer: the default is long
    // enough that only an instance the test stops is judged down, for the
    // tests in which nothing fails; the tests that stop one pass a shorter
    // period, still far longer than such a delay, to see the failure soon.
    std::vector<std::string> Watch(int port, int quorum = 2, int down_after_ms = 30000) {
        return {MonitorLine("mymaster", port, quorum),
                "sentinel down-after-milliseconds mymaster " + std::to_string(down_after_ms),
                "sentinel failover-timeout mymaster 10000"};
    }

    ServerProcess *StartReplica(int master_port, int priority) {
        return StartMaster({"replicaof 127.0.0.1 " + std::to_string(master_port),
                            "replica-priority " + std::to_string(priority)});
    }

    // Waits until the master has n synced replicas, so that the first INFO
    // a sentinel reads lists them all.
    bool WaitForReplicas(ServerProcess *m, int n) {
        return WaitUntil(
            [&] { return keldotest::InfoField(Text(Ask(m, "INFO replication")), "connected_slaves") == n; });
    }

    // Waits until the sentinel knows `replicas` replicas and `others` other
    // sentinels of mymaster.
    bool WaitForView(ServerProcess *s, size_t replicas, size_t others) {
        return WaitUntil([&] {
            Fields m = ToFields(Ask(s, "SENTINEL MASTER mymaster").get());
            return m["num-slaves"] == std::to_string(replicas) &&
                   m["num-other-sentinels"] == std::to_string(others);
        });
    }

    int AddrPort(ServerProcess *s) {
        ReplyPtr r = Ask(s, "SENTINEL GET-MASTER-ADDR-BY-NAME mymaster");
        if (!r || r->type != KELDO_REPLY_ARRAY || r->elements != 2) return -1;
        return atoi(r->element[1]->str);
    }
};

// One vote per epoch: the first requester of an epoch gets it, a later one
// of the same epoch gets the first back, a newer epoch moves it.
TEST_F(SentinelFailoverTest, VotesOncePerEpoch) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    ServerProcess *s = StartSentinel(Watch(m->port()));
    ASSERT_TRUE(s);
    std::string port = std::to_string(m->port());
    const std::string a(40, 'a'), b(40, 'b');
    struct {
        const char *epoch;
        std::string runid, leader;
        long long leader_epoch;
    } cases[] = {{"5", a, a, 5}, {"5", b, a, 5}, {"6", b, b, 6}, {"4", a, b, 6}, {"6", "*", "*", 0}};
    for (const auto &k : cases) {
        ReplyPtr r = Ask(s, "SENTINEL IS-MASTER-DOWN-BY-ADDR 127.0.0.1 %s %s %s", port.c_str(), k.epoch,
                         k.runid.c_str());
        ASSERT_TRUE(r && r->type == KELDO_REPLY_ARRAY && r->elements == 3) << Show(r.get());
        EXPECT_EQ(r->element[0]->integer, 0);
        EXPECT_EQ(std::string(r->element[1]->str), k.leader) << k.epoch << " " << k.runid;
        EXPECT_EQ(r->element[2]->integer, k.leader_epoch) << k.epoch << " " << k.runid;
    }
    // The vote is saved with the configuration.
    EXPECT_NE(Conf(s).find("sentinel leader-epoch mymaster 6"), std::string::npos) << Conf(s);

    // An epoch that would wrap the current one is refused and changes nothing.
    for (const char *epoch : {"-1", "9223372036854775808", "18446744073709551615"}) {
        ReplyPtr r =
            Ask(s, "SENTINEL IS-MASTER-DOWN-BY-ADDR 127.0.0.1 %s %s %s", port.c_str(), epoch, a.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(Show(r.get()), "-ERR value is not an integer or out of range") << epoch;
    }
    ReplyPtr r = Ask(s, "SENTINEL IS-MASTER-DOWN-BY-ADDR 127.0.0.1 %s 6 %s", port.c_str(), a.c_str());
    ASSERT_TRUE(r && r->type == KELDO_REPLY_ARRAY && r->elements == 3);
    EXPECT_EQ(std::string(r->element[1]->str), b);
}

TEST_F(SentinelFailoverTest, ForcedFailoverRefusals) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    ServerProcess *zero = StartReplica(m->port(), 0);
    ASSERT_TRUE(zero);
    ServerProcess *r = StartReplica(m->port(), 0);
    ASSERT_TRUE(r);
    ASSERT_TRUE(WaitForReplicas(m, 2));
    ServerProcess *s = StartSentinel(Watch(m->port()));
    ASSERT_TRUE(s);
    EXPECT_EQ(Show(Ask(s, "SENTINEL FAILOVER nosuch").get()), "-ERR No such master with that name");
    ASSERT_TRUE(WaitForView(s, 2, 0));
    // A replica of priority 0 is never promoted.
    EXPECT_EQ(Text(Ask(s, "SENTINEL FAILOVER mymaster")), "NOGOODSLAVE No suitable replica to promote");

    // A new priority reaches the sentinel with the INFO that follows a reset.
    {
        ContextPtr c = ConnectContext(r->port());
        ASSERT_TRUE(c);
        EXPECT_EQ(Show(Command(c.get(), "CONFIG SET replica-priority 100").get()), "+OK");
    }
    EXPECT_EQ(Show(Ask(s, "SENTINEL RESET mymaster").get()), ":1");
    ASSERT_TRUE(WaitForView(s, 2, 0));
    ReplyPtr ok;
    EXPECT_TRUE(WaitUntil([&] {
        ok = Ask(s, "SENTINEL FAILOVER mymaster");
        return Text(ok) == "OK";
    })) << Show(ok.get());
    EXPECT_EQ(Text(Ask(s, "SENTINEL FAILOVER mymaster")), "INPROG Failover already in progress");
    // The forced failover needs no election and promotes the other replica.
    EXPECT_TRUE(WaitUntil([&] { return AddrPort(s) == r->port(); })) << s->LogTail();
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "+switch-master mymaster"));
}

TEST_F(SentinelFailoverTest, CrashAfterElectionExitsWith99) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    ServerProcess *r = StartReplica(m->port(), 100);
    ASSERT_TRUE(r);
    ASSERT_TRUE(WaitForReplicas(m, 1));
    ServerProcess *s = StartSentinel(Watch(m->port()));
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitForView(s, 1, 0));
    EXPECT_EQ(Text(Ask(s, "SENTINEL SIMULATE-FAILURE crash-after-election")), "OK");
    // The sentinel may crash before it sends its OK (the election runs on
    // its timer, which can come before the reply leaves): then the
    // connection closes without a reply.
    std::string reply;
    EXPECT_TRUE(WaitUntil([&] {
        keldotest::RawConnection raw;
        if (!raw.Connect(s->port())) return true; // already gone
        reply.clear();
        if (!raw.Send(keldotest::EncodeCommand({"SENTINEL", "FAILOVER", "mymaster"}))) return false;
        return (raw.ReadLine(&reply, keldotest::kWaitBound) && reply == "+OK\r\n") || raw.peer_closed();
    })) << reply;
    int status = s->KillAndWait(0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 99);
    EXPECT_NE(s->LogTail().find("Sentinel CRASH because of SENTINEL simulate-failure"), std::string::npos);
}

TEST_F(SentinelFailoverTest, QuorumReachability) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    std::vector<ServerProcess *> s;
    for (int i = 0; i < 3; i++) {
        s.push_back(StartSentinel(Watch(m->port(), 2, kStopSeenAfterMs)));
        ASSERT_TRUE(s.back());
    }
    ASSERT_TRUE(WaitForView(s[0], 0, 2));
    EXPECT_EQ(Text(Ask(s[0], "SENTINEL CKQUORUM mymaster")),
              "OK 3 usable Sentinels. Quorum and failover authorization can be reached");
    ASSERT_EQ(kill(s[1]->pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(s[2]->pid(), SIGSTOP), 0);
    std::string reply;
    EXPECT_TRUE(WaitUntil([&] {
        reply = Text(Ask(s[0], "SENTINEL CKQUORUM mymaster"));
        return reply.rfind("NOQUORUM", 0) == 0;
    })) << reply;
    EXPECT_EQ(
        reply,
        "NOQUORUM 1 usable Sentinels. Not enough available Sentinels to reach the specified quorum for this "
        "master. Not enough available Sentinels to reach the majority and authorize a failover");
    kill(s[1]->pid(), SIGCONT);
    kill(s[2]->pid(), SIGCONT);
}

// A stopped master: the sentinels agree it is down, elect a leader, which
// promotes the replica of the better priority and moves the other one; all
// three end with the new address, and the old master, back, is turned into
// a replica.
TEST_F(SentinelFailoverTest, ElectedFailoverOfAStoppedMaster) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    ServerProcess *r100 = StartReplica(m->port(), 100);
    ASSERT_TRUE(r100);
    ServerProcess *r10 = StartReplica(m->port(), 10);
    ASSERT_TRUE(r10);
    ASSERT_TRUE(WaitForReplicas(m, 2));
    std::vector<ServerProcess *> s;
    for (int i = 0; i < 3; i++) {
        s.push_back(StartSentinel(Watch(m->port(), 2, kStopSeenAfterMs)));
        ASSERT_TRUE(s.back());
    }
    for (ServerProcess *p : s) ASSERT_TRUE(WaitForView(p, 2, 2)) << p->LogTail();

    ASSERT_EQ(kill(m->pid(), SIGSTOP), 0);
    for (ServerProcess *p : s)
        EXPECT_TRUE(WaitUntil([&] { return AddrPort(p) == r10->port(); })) << p->LogTail();

    // The leader's log holds the whole sequence in order.
    const char *sequence[] = {"+sdown master mymaster", "+odown master mymaster", "#quorum ",
                              "+try-failover",          "+elected-leader",        "+selected-slave",
                              "+promoted-slave",        "+slave-reconf-done",     "+failover-end ",
                              "+switch-master"};
    int leaders = 0;
    for (ServerProcess *p : s) {
        std::string log = ReadFile(p->path("keldo.log"));
        if (log.find("+elected-leader") == std::string::npos) continue;
        leaders++;
        // The leader may still be finishing while the others already
        // switched from its hellos.
        EXPECT_TRUE(
            keldotest::WaitForFileText(p->path("keldo.log"), "+switch-master", keldotest::kWaitBound, &log));
        size_t at = 0;
        for (const char *event : sequence) {
            size_t next = log.find(event, at);
            EXPECT_NE(next, std::string::npos) << event << "\n" << log.substr(at);
            if (next != std::string::npos) at = next;
        }
        EXPECT_NE(log.find("+selected-slave slave 127.0.0.1:" + std::to_string(r10->port())),
                  std::string::npos);
    }
    EXPECT_EQ(leaders, 1);
    // The other replica follows the new master.
    EXPECT_TRUE(WaitUntil([&] {
        return Text(Ask(r100, "INFO replication")).find("master_port:" + std::to_string(r10->port())) !=
               std::string::npos;
    }));

    ASSERT_EQ(kill(m->pid(), SIGCONT), 0);
    bool converted = WaitUntil([&] {
        for (ServerProcess *p : s)
            if (ReadFile(p->path("keldo.log"))
                    .find("+convert-to-slave slave 127.0.0.1:" + std::to_string(m->port())) !=
                std::string::npos)
                return true;
        return false;
    });
    EXPECT_TRUE(converted);
}

TEST_F(SentinelFailoverTest, SetAndConfig) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    ServerProcess *s = StartSentinel(Watch(m->port()));
    ASSERT_TRUE(s);

    struct {
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {{"quorum", "1"}, "-ERR No such master with that name"},
        {{}, "+OK"},
        {{"quorum", "0"}, "-ERR Invalid argument '0' for SENTINEL SET 'quorum'"},
        {{"quorum"}, "-ERR Unknown option or number of arguments for SENTINEL SET 'quorum'"},
        {{"nosuch", "1"}, "-ERR Unknown option or number of arguments for SENTINEL SET 'nosuch'"},
        {{"parallel-syncs", "3", "down-after-milliseconds", "x"},
         "-ERR Invalid argument 'x' for SENTINEL SET 'down-after-milliseconds'"},
        {{"notification-script", ""},
         "-ERR Reconfiguration of scripts path is denied for security reasons. Check the "
         "deny-scripts-reconfig "
         "configuration directive in your Sentinel configuration"},
        {{"rename-command", "CONFIG", ""}, "-ERR Invalid argument '' for SENTINEL SET 'rename-command'"},
        {{"quorum", "3", "auth-pass", "secret"}, "+OK"},
    };
    ContextPtr c = ConnectContext(s->port());
    ASSERT_TRUE(c);
    for (const auto &k : cases) {
        std::vector<std::string> argv = {"SENTINEL", "SET", &k == &cases[0] ? "nosuch" : "mymaster"};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), argv).get()), k.reply)
            << argv.size() << " " << k.reply;
    }
    struct {
        const char *command;
        const char *reply;
    } config_cases[] = {
        {"SENTINEL CONFIG GET",
         "-ERR Only SENTINEL CONFIG GET <option> / SET <option> <value> are supported."},
        {"SENTINEL CONFIG SET announce-port 65536",
         "-ERR Invalid value '65536' to SENTINEL CONFIG SET 'announce-port'"},
        {"SENTINEL CONFIG SET announce-port -1",
         "-ERR Invalid value '-1' to SENTINEL CONFIG SET 'announce-port'"},
        {"SENTINEL CONFIG SET resolve-hostnames maybe",
         "-ERR Invalid value 'maybe' to SENTINEL CONFIG SET 'resolve-hostnames'"},
        {"SENTINEL CONFIG SET nosuch 1", "-ERR Invalid argument 'nosuch' to SENTINEL CONFIG SET"},
        {"SENTINEL CONFIG SET announce-port 7000", "+OK"},
        {"SENTINEL CONFIG SET sentinel-pass pw", "+OK"},
    };
    for (const auto &k : config_cases)
        EXPECT_EQ(Show(Command(c.get(), k.command).get()), k.reply) << k.command;
    Fields master = ToFields(Ask(s, "SENTINEL MASTER mymaster").get());
    EXPECT_EQ(master["quorum"], "3");
    // The option before the failing one stays applied.
    EXPECT_EQ(master["parallel-syncs"], "3");
    std::string log = ReadFile(s->path("keldo.log"));
    EXPECT_NE(log.find("+set master mymaster 127.0.0.1 " + std::to_string(m->port()) + " auth-pass ******"),
              std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);

    ReplyPtr all = Ask(s, "SENTINEL CONFIG GET *");
    ASSERT_TRUE(all);
    Fields conf = ToFields(all.get());
    EXPECT_EQ(conf.size(), 6u) << Show(all.get());
    EXPECT_EQ(conf["announce-port"], "7000");
    EXPECT_EQ(conf["sentinel-pass"], "******");
    EXPECT_EQ(ToFields(Ask(s, "SENTINEL CONFIG GET announce-*").get()).size(), 3u);
}

// A password with a space and a newline survives the rewrite and a restart
// exactly, and cannot inject a directive.
TEST_F(SentinelFailoverTest, AuthPassSurvivesRestart) {
    const std::string pass = "a b\nsentinel monitor evil 127.0.0.1 1 1";
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    ServerProcess *s = StartSentinel(Watch(m->port()));
    ASSERT_TRUE(s);
    {
        ContextPtr c = ConnectContext(s->port());
        ASSERT_TRUE(c);
        ReplyPtr r = Command(c.get(), "SENTINEL SET mymaster auth-pass %s", pass.c_str());
        EXPECT_EQ(Text(r), "OK");
    }
    {
        ContextPtr c = ConnectContext(m->port());
        ASSERT_TRUE(c);
        EXPECT_EQ(Text(Command(c.get(), "CONFIG SET requirepass %s", pass.c_str())), "OK");
    }
    ASSERT_TRUE(s->Restart());
    EXPECT_EQ(Show(Ask(s, "SENTINEL MASTER evil").get()), "-ERR No such master with that name");
    // The restarted sentinel authenticates with the password and reads INFO.
    Fields master;
    EXPECT_TRUE(WaitUntil([&] {
        master = ToFields(Ask(s, "SENTINEL MASTER mymaster").get());
        return master["runid"].size() == 40 && master["role-reported"] == "master";
    })) << s->LogTail();
}

} // namespace
