// Sentinels at work: their connections to masters, replicas discovered from
// INFO, hello messages that make sentinels of one master know each other,
// and connections shared between masters watched by the same sentinels.
#include <regex>

#include "integration/sentinel/sentinel_fixture.h"
#include "support/fake_instance.h"

namespace {

using namespace sentineltest;

class SentinelLinksTest : public SentinelTest {};

std::string MyId(ServerProcess *s) {
    ContextPtr c = ConnectContext(s->port());
    if (!c) return "";
    return keldotest::ReplyText(Command(c.get(), "SENTINEL MYID"));
}

TEST_F(SentinelLinksTest, MasterSeesTheTwoNamedConnections) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    ServerProcess *s = StartSentinel({MonitorLine("mymaster", m->port())});
    ASSERT_TRUE(s);
    std::string id = MyId(s);
    ASSERT_EQ(id.size(), 40u);
    std::string prefix = "sentinel-" + id.substr(0, 8);
    std::string list;
    EXPECT_TRUE(WaitUntil([&] {
        list = keldotest::ReplyText(Ask(m, "CLIENT LIST"));
        return list.find("name=" + prefix + "-cmd ") != std::string::npos &&
               list.find("name=" + prefix + "-pubsub ") != std::string::npos;
    })) << list;
    // The pub/sub connection listens to the hello channel.
    EXPECT_NE(list.find("name=" + prefix + "-pubsub age"), std::string::npos);

    Fields master;
    EXPECT_TRUE(WaitUntil([&] {
        master = ToFields(Ask(s, "SENTINEL MASTER mymaster").get());
        return master["flags"] == "master" && master["runid"].size() == 40;
    })) << master["flags"];
    EXPECT_EQ(master["role-reported"], "master");
    EXPECT_EQ(master["link-refcount"], "1");
}

// Wildcard listening addresses name no source address for the sentinel's
// own connections; a leading "-" (optional address) is not part of it.
TEST_F(SentinelLinksTest, WildcardBindStillConnects) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    for (const char *bind : {"bind * -::*", "bind -127.0.0.1"}) {
        ServerProcess *s = StartSentinel({bind, MonitorLine("mymaster", m->port())});
        ASSERT_TRUE(s);
        std::string prefix = "name=sentinel-" + MyId(s).substr(0, 8) + "-cmd ";
        EXPECT_TRUE(WaitUntil([&] {
            return keldotest::ReplyText(Ask(m, "CLIENT LIST")).find(prefix) != std::string::npos;
        })) << bind;
    }
}

// The fake master lists a replica in its INFO; the sentinel creates it,
// announces it and writes it back.
TEST_F(SentinelLinksTest, ReplicasFromInfoAreLearnedAndSaved) {
    keldotest::FakeInstance fake;
    ASSERT_TRUE(fake.Start());
    keldotest::FakeInstance replica;
    ASSERT_TRUE(replica.Start());
    replica.SetInfo(
        "# Replication\r\nrole:slave\r\nmaster_host:127.0.0.1\r\nmaster_port:" + std::to_string(fake.port()) +
        "\r\nmaster_link_status:up\r\nslave_repl_offset:1234\r\nslave_priority:42\r\n" +
        "master_link_down_since_seconds:99999999999999999999\r\n");
    fake.SetInfo("# Server\r\nrun_id:" + std::string(40, 'a') + "\r\n# Replication\r\nrole:master\r\n" +
                 "connected_slaves:2\r\nslave0:ip=127.0.0.1,port=" + std::to_string(replica.port()) +
                 ",state=online,offset=0,lag=0\r\n" + "slave1:ip=127.0.0.1,state=online\r\n");

    ServerProcess *s = StartSentinel({MonitorLine("mymaster", fake.port())});
    ASSERT_TRUE(s);
    std::vector<Fields> replicas;
    EXPECT_TRUE(WaitUntil([&] {
        replicas = ToFieldList(Ask(s, "SENTINEL REPLICAS mymaster").get());
        return replicas.size() == 1 && replicas[0]["master-link-status"] == "ok";
    }));
    ASSERT_EQ(replicas.size(), 1u);
    std::string name = "127.0.0.1:" + std::to_string(replica.port());
    EXPECT_EQ(replicas[0]["name"], name);
    EXPECT_EQ(replicas[0]["flags"], "slave");
    EXPECT_EQ(replicas[0]["master-port"], std::to_string(fake.port()));
    EXPECT_EQ(replicas[0]["slave-priority"], "42");
    EXPECT_EQ(replicas[0]["slave-repl-offset"], "1234");
    // A peer's absurd number saturates.
    EXPECT_EQ(replicas[0]["master-link-down-time"], "9223372036854775807");
    EXPECT_TRUE(keldotest::WaitForFileText(
        s->path("keldo.log"), "+slave slave " + name + " 127.0.0.1 " + std::to_string(replica.port()) +
                                  " @ mymaster 127.0.0.1 " + std::to_string(fake.port())));
    EXPECT_NE(
        Conf(s).find("sentinel known-replica mymaster 127.0.0.1 " + std::to_string(replica.port()) + "\n"),
        std::string::npos)
        << Conf(s);
    // The replica is sent the same periodic commands.
    EXPECT_TRUE(replica.WaitForCommand({"CLIENT", "SETNAME"}));
    EXPECT_TRUE(replica.WaitForCommand({"SUBSCRIBE", "__sentinel__:hello"}));

    std::string info = keldotest::ReplyText(Ask(s, "INFO sentinel"));
    EXPECT_NE(info.find("master0:name=mymaster,status=ok,address=127.0.0.1:" + std::to_string(fake.port()) +
                        ",slaves=1,sentinels=1\r\n"),
              std::string::npos)
        << info;

    // INFO-CACHE holds the master's and the replica's last INFO.
    ReplyPtr cache = Ask(s, "SENTINEL INFO-CACHE mymaster");
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->elements, 2u);
    EXPECT_EQ(std::string(cache->element[0]->str), "mymaster");
    ASSERT_EQ(cache->element[1]->elements, 2u);
    EXPECT_NE(std::string(cache->element[1]->element[0]->element[1]->str).find("role:master"),
              std::string::npos);

    // RESET forgets the replicas until the next INFO.
    EXPECT_EQ(Show(Ask(s, "SENTINEL RESET my*").get()), ":1");
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "+reset-master master mymaster"));
}

// A replica that is not announced is counted but not listed; its next INFO
// (1 s later while its master link is down) announces it and resets the
// link-down time for want of the line; the master's next INFO (10 s later)
// adds no second replica, and its changed run id is one reboot.
TEST_F(SentinelLinksTest, InfoRepliesOverTime) {
    keldotest::FakeInstance fake;
    ASSERT_TRUE(fake.Start());
    keldotest::FakeInstance replica;
    ASSERT_TRUE(replica.Start());
    const std::string replicaInfo =
        "# Replication\r\nrole:slave\r\nmaster_host:127.0.0.1\r\nmaster_port:" + std::to_string(fake.port()) +
        "\r\nmaster_link_status:up\r\n";
    replica.SetInfo(replicaInfo + "replica_announced:0\r\nmaster_link_down_since_seconds:5\r\n");
    auto masterInfo = [&](char id) {
        return "# Server\r\nrun_id:" + std::string(40, id) + "\r\n# Replication\r\nrole:master\r\n" +
               "slave0:ip=127.0.0.1,port=" + std::to_string(replica.port()) +
               ",state=online,offset=0,lag=0\r\n";
    };
    fake.SetInfo(masterInfo('a'));

    ServerProcess *s = StartSentinel({MonitorLine("mymaster", fake.port())});
    ASSERT_TRUE(s);
    // Before its own INFO a replica counts as announced.
    EXPECT_TRUE(WaitUntil([&] {
        return ToFields(Ask(s, "SENTINEL MASTER mymaster").get())["num-slaves"] == "1" &&
               ToFieldList(Ask(s, "SENTINEL REPLICAS mymaster").get()).empty();
    }));

    replica.SetInfo(replicaInfo + "replica_announced:1\r\n");
    fake.SetInfo(masterInfo('b'));
    std::vector<Fields> replicas;
    EXPECT_TRUE(WaitUntil(
        [&] {
            replicas = ToFieldList(Ask(s, "SENTINEL REPLICAS mymaster").get());
            return replicas.size() == 1;
        },
        std::chrono::milliseconds(15000)));
    ASSERT_EQ(replicas.size(), 1u);
    EXPECT_EQ(replicas[0]["master-link-down-time"], "0");
    const std::string master = "master mymaster 127.0.0.1 " + std::to_string(fake.port());
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "+reboot " + master,
                                           std::chrono::milliseconds(15000)));
    std::string log = ReadFile(s->path("keldo.log"));
    auto occurrences = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(occurrences("+reboot "), 1u) << log;
    EXPECT_EQ(occurrences("+slave slave "), 1u) << log;
}

TEST_F(SentinelLinksTest, ThreeSentinelsOfOneMasterFindEachOther) {
    ServerProcess *m = StartMaster();
    ASSERT_TRUE(m);
    std::vector<ServerProcess *> sentinels;
    for (int i = 0; i < 3; i++) {
        ServerProcess *s = StartSentinel({MonitorLine("mymaster", m->port())});
        ASSERT_TRUE(s);
        sentinels.push_back(s);
    }
    std::vector<std::string> ids;
    for (auto *s : sentinels) ids.push_back(MyId(s));

    for (size_t i = 0; i < sentinels.size(); i++) {
        std::vector<Fields> others;
        EXPECT_TRUE(WaitUntil([&] {
            others = ToFieldList(Ask(sentinels[i], "SENTINEL SENTINELS mymaster").get());
            return others.size() == 2;
        })) << "sentinel "
            << i << " knows " << others.size();
        for (auto &o : others) {
            EXPECT_NE(o["runid"], ids[i]);
            EXPECT_EQ(o["name"], o["runid"]);
            EXPECT_EQ(o["ip"], "127.0.0.1");
        }
        // Each other sentinel is saved with its address and id.
        std::string conf = Conf(sentinels[i]);
        for (size_t j = 0; j < sentinels.size(); j++) {
            if (j == i) continue;
            EXPECT_NE(conf.find("sentinel known-sentinel mymaster 127.0.0.1 " +
                                std::to_string(sentinels[j]->port()) + " " + ids[j]),
                      std::string::npos)
                << conf;
        }
        std::string info = keldotest::ReplyText(Ask(sentinels[i], "INFO sentinel"));
        EXPECT_NE(info.find(",sentinels=3\r\n"), std::string::npos) << info;
    }
}

// Two masters watched by the same two sentinels: one link to the other
// sentinel, shared by its two instances.
TEST_F(SentinelLinksTest, SentinelsOfTwoMastersShareTheirLinks) {
    ServerProcess *m1 = StartMaster();
    ServerProcess *m2 = StartMaster();
    ASSERT_TRUE(m1 && m2);
    std::vector<std::string> config = {MonitorLine("one", m1->port()), MonitorLine("two", m2->port())};
    ServerProcess *a = StartSentinel(config);
    ServerProcess *b = StartSentinel(config);
    ASSERT_TRUE(a && b);
    for (const char *name : {"one", "two"}) {
        std::vector<Fields> others;
        EXPECT_TRUE(WaitUntil([&] {
            others = ToFieldList(Ask(a, "SENTINEL SENTINELS %s", name).get());
            return others.size() == 1 && others[0]["link-refcount"] == "2";
        })) << name
            << " " << (others.empty() ? "none" : others[0]["link-refcount"]);
    }
    // Restarted, the sentinel loads both known-sentinel lines and shares
    // the link again at once.
    ASSERT_TRUE(a->Restart());
    auto others = ToFieldList(Ask(a, "SENTINEL SENTINELS one").get());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]["link-refcount"], "2");
}

// Hellos also arrive through PUBLISH straight to the sentinel.
TEST_F(SentinelLinksTest, HelloThroughPublishCreatesTheSender) {
    ServerProcess *s = StartSentinel({MonitorLine("mymaster", 6379)});
    ASSERT_TRUE(s);
    ContextPtr c = ConnectContext(s->port());
    ASSERT_TRUE(c);
    std::string other = std::string(40, 'b');
    struct Case {
        std::string payload;
        size_t known;
    } cases[] = {
        {"127.0.0.1,26999," + other + ",5,mymaster,127.0.0.1,6379", 0},     // 7 fields
        {"127.0.0.1,26999," + other + ",5,mymaster,127.0.0.1,6379,0,x", 0}, // 9 fields
        {"127.0.0.1,26999," + other + ",5,unknown,127.0.0.1,6379,0", 0},    // not monitored
        {"127.0.0.1,26999," + other + ",5,mymaster,127.0.0.1,6379,0", 1},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(Show(Command(c.get(), "PUBLISH %s %s", "__sentinel__:hello", k.payload.c_str()).get()),
                  ":1");
        auto others = ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get());
        EXPECT_EQ(others.size(), k.known) << k.payload;
    }
    std::vector<Fields> others = ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]["runid"], other);
    EXPECT_EQ(others[0]["port"], "26999");
    EXPECT_EQ(others[0]["voted-leader"], "?");
    // The sender's epoch 5 became ours.
    EXPECT_NE(Conf(s).find("sentinel current-epoch 5"), std::string::npos);

    // The same id from a new address replaces the old entry.
    EXPECT_EQ(Show(Command(c.get(), "PUBLISH %s %s", "__sentinel__:hello",
                           ("127.0.0.1,26998," + other + ",5,mymaster,127.0.0.1,6379,0").c_str())
                       .get()),
              ":1");
    others = ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]["port"], "26998");
    EXPECT_TRUE(
        keldotest::WaitForFileText(s->path("keldo.log"), "+sentinel-address-switch master mymaster "
                                                         "127.0.0.1 6379 ip 127.0.0.1 port 26998 for " +
                                                             other));
    // A new id on that address: the old entry is declared invalid (port 0).
    std::string third = std::string(40, 'c');
    EXPECT_EQ(Show(Command(c.get(), "PUBLISH %s %s", "__sentinel__:hello",
                           ("127.0.0.1,26998," + third + ",5,mymaster,127.0.0.1,6379,0").c_str())
                       .get()),
              ":1");
    others = ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get());
    ASSERT_EQ(others.size(), 2u);
    std::map<std::string, std::string> portById;
    for (auto &o : others) portById[o["runid"]] = o["port"];
    EXPECT_EQ(portById[other], "0");
    EXPECT_EQ(portById[third], "26998");
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "+sentinel-invalid-addr sentinel " + other));
    // It is saved with port 0 and loads again as it was.
    EXPECT_NE(Conf(s).find("sentinel known-sentinel mymaster 127.0.0.1 0 " + other + "\n"), std::string::npos)
        << Conf(s);
    c.reset();
    ASSERT_TRUE(s->Restart());
    c = ConnectContext(s->port());
    ASSERT_TRUE(c);
    others = ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get());
    ASSERT_EQ(others.size(), 2u);
    portById.clear();
    for (auto &o : others) portById[o["runid"]] = o["port"];
    EXPECT_EQ(portById[other], "0");

    // A newer configuration epoch moves the master.
    EXPECT_EQ(Show(Command(c.get(), "PUBLISH %s %s", "__sentinel__:hello",
                           ("127.0.0.1,26999," + other + ",5,mymaster,127.0.0.1,6390,3").c_str())
                       .get()),
              ":1");
    EXPECT_EQ(Show(Command(c.get(), "SENTINEL GET-MASTER-ADDR-BY-NAME mymaster").get()),
              "[\"127.0.0.1\", \"6390\"]");
    auto replicas = ToFieldList(Command(c.get(), "SENTINEL REPLICAS mymaster").get());
    ASSERT_EQ(replicas.size(), 1u);
    EXPECT_EQ(replicas[0]["name"], "127.0.0.1:6379");
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"),
                                           "+switch-master mymaster 127.0.0.1 6379 127.0.0.1 6390"));
}

} // namespace
