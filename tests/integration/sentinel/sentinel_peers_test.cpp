// Hostile peers: hellos whose epochs or ports are out of range, hellos that
// name an address nobody can use, INFO replies whose replica lines carry no
// port, and one INFO reply that lists thousands of new replicas.
#include <algorithm>

#include "integration/sentinel/sentinel_fixture.h"
#include "support/fake_instance.h"

namespace {

using namespace sentineltest;

class SentinelPeersTest : public SentinelTest {
protected:
    // The eight fields of a hello from the sentinel `id` at 127.0.0.1:26999
    // about mymaster at 127.0.0.1:6379, current epoch 5, configuration
    // epoch 0.
    static std::vector<std::string> Hello(const std::string &id) {
        return {"127.0.0.1", "26999", id, "5", "mymaster", "127.0.0.1", "6379", "0"};
    }
    static std::string Join(const std::vector<std::string> &fields) {
        std::string s;
        for (size_t i = 0; i < fields.size(); i++) s += (i ? "," : "") + fields[i];
        return s;
    }
    std::string Publish(const ContextPtr &c, const std::vector<std::string> &fields) {
        return Show(Command(c.get(), "PUBLISH %s %s", "__sentinel__:hello", Join(fields).c_str()).get());
    }
    static size_t Count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
};

// A hello whose epochs are not whole numbers below 2^63, or whose ports are
// not ports, is ignored whole: no sender is learned, no epoch is taken over
// and the master stays where it is. The largest epoch is taken, saved and
// loaded again, and a failover that would need a higher one is refused.
TEST_F(SentinelPeersTest, HelloWithNumbersOutOfRangeIsIgnoredWhole) {
    ServerProcess *s = StartSentinel({MonitorLine("mymaster", 6379)});
    ASSERT_TRUE(s);
    ContextPtr c = ConnectContext(s->port());
    ASSERT_TRUE(c);
    const std::string id(40, 'b');
    struct Case {
        size_t field; // 1-based, as the hello format counts them
        std::string value;
    } cases[] = {
        {4, "-1"},
        {4, "18446744073709551615"},
        {4, "9223372036854775808"},
        {4, "5x"},
        {4, ""},
        {4, "05"},
        {8, "-1"},
        {8, "18446744073709551615"},
        {8, "9223372036854775808"},
        {8, "x"},
        {2, "abc"},
        {2, "0"},
        {2, "65536"},
        {2, "4294967297"},
        {2, "-1"},
        {2, ""},
        {7, "zz"},
        {7, "0"},
        {7, "70000"},
        {7, "4294967297"},
        {7, "6390x"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> fields = Hello(id);
        fields[k.field - 1] = k.value;
        // A newer configuration epoch would move the master to field 6:7.
        if (k.field == 7) fields[7] = "3";
        SCOPED_TRACE(Join(fields));
        EXPECT_EQ(Publish(c, fields), ":1");
        EXPECT_EQ(Show(Command(c.get(), "SENTINEL SENTINELS mymaster").get()), "[]");
        Fields master = ToFields(Command(c.get(), "SENTINEL MASTER mymaster").get());
        EXPECT_EQ(master["config-epoch"], "0");
        EXPECT_EQ(master["port"], "6379");
    }
    std::string conf = Conf(s);
    EXPECT_NE(conf.find("sentinel current-epoch 0\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("sentinel monitor mymaster 127.0.0.1 6379 2\n"), std::string::npos) << conf;
    std::string log = ReadFile(s->path("keldo.log"));
    EXPECT_EQ(log.find("+new-epoch"), std::string::npos) << log;
    EXPECT_EQ(log.find("+switch-master"), std::string::npos) << log;

    const std::string max = "9223372036854775807";
    std::vector<std::string> fields = Hello(id);
    fields[3] = max;
    fields[7] = max;
    EXPECT_EQ(Publish(c, fields), ":1");
    EXPECT_EQ(ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get()).size(), 1u);
    EXPECT_EQ(ToFields(Command(c.get(), "SENTINEL MASTER mymaster").get())["config-epoch"], max);
    EXPECT_NE(Conf(s).find("sentinel current-epoch " + max + "\n"), std::string::npos) << Conf(s);
    EXPECT_EQ(Show(Command(c.get(), "SENTINEL FAILOVER mymaster").get()),
              "-ERR The current epoch is at its limit: no new failover can start");
    EXPECT_EQ(Show(Command(c.get(), "SENTINEL FLUSHCONFIG").get()), "+OK");
    EXPECT_NE(Conf(s).find("sentinel config-epoch mymaster " + max + "\n"), std::string::npos) << Conf(s);
    c.reset();

    ASSERT_TRUE(s->Restart());
    EXPECT_EQ(ToFields(Ask(s, "SENTINEL MASTER mymaster").get())["config-epoch"], max);
    EXPECT_EQ(Show(Ask(s, "SENTINEL FAILOVER mymaster").get()),
              "-ERR The current epoch is at its limit: no new failover can start");
}

// A newer configuration that names a master address nobody can use is not
// taken over: the master, its configuration epoch and the events stay as
// they were. Likewise a known sentinel is not dropped for a sender address
// nobody can use.
TEST_F(SentinelPeersTest, HelloWithUnusableAddressChangesNothing) {
    ServerProcess *s = StartSentinel({MonitorLine("mymaster", 6379)});
    ASSERT_TRUE(s);
    ContextPtr c = ConnectContext(s->port());
    ASSERT_TRUE(c);
    const std::string id(40, 'b');
    EXPECT_EQ(Publish(c, Hello(id)), ":1");
    ASSERT_EQ(ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get()).size(), 1u);

    std::vector<std::string> moved = Hello(id);
    moved[5] = "no.such.host";
    moved[6] = "6390";
    moved[7] = "3";
    EXPECT_EQ(Publish(c, moved), ":1");
    Fields master = ToFields(Command(c.get(), "SENTINEL MASTER mymaster").get());
    EXPECT_EQ(master["config-epoch"], "0");
    EXPECT_EQ(master["ip"], "127.0.0.1");
    EXPECT_EQ(master["port"], "6379");

    std::vector<std::string> away = Hello(id);
    away[0] = "no.such.host";
    EXPECT_EQ(Publish(c, away), ":1");
    auto others = ToFieldList(Command(c.get(), "SENTINEL SENTINELS mymaster").get());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]["runid"], id);
    EXPECT_EQ(others[0]["port"], "26999");

    std::string log = ReadFile(s->path("keldo.log"));
    EXPECT_EQ(log.find("+switch-master"), std::string::npos) << log;
    EXPECT_EQ(log.find("+config-update-from"), std::string::npos) << log;
    EXPECT_EQ(log.find("+sentinel-address-switch"), std::string::npos) << log;

    // The same hello with an address that can be used moves the master.
    moved[5] = "127.0.0.1";
    EXPECT_EQ(Publish(c, moved), ":1");
    EXPECT_EQ(Show(Command(c.get(), "SENTINEL GET-MASTER-ADDR-BY-NAME mymaster").get()),
              "[\"127.0.0.1\", \"6390\"]");
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"),
                                           "+switch-master mymaster 127.0.0.1 6379 127.0.0.1 6390"));
}

// Replica lines whose port is not a whole number in 1..65535 are skipped,
// and a replica's master port that is not a port is taken as unknown (0).
TEST_F(SentinelPeersTest, InfoPortsThatAreNotPortsAreSkipped) {
    keldotest::FakeInstance fake;
    ASSERT_TRUE(fake.Start());
    keldotest::FakeInstance replica;
    ASSERT_TRUE(replica.Start());
    replica.SetInfo("# Replication\r\nrole:slave\r\nmaster_host:127.0.0.1\r\nmaster_port:" +
                    std::to_string(4294967296LL + fake.port()) + "\r\nmaster_link_status:up\r\n");
    std::string info = "# Replication\r\nrole:master\r\n";
    const char *bad[] = {"abc", "0", "4294967297", "65536", "12x", "-1", ""};
    int n = 0;
    for (const char *port : bad)
        info +=
            "slave" + std::to_string(n++) + ":ip=127.0.0.1,port=" + port + ",state=online,offset=0,lag=0\r\n";
    info += "slave" + std::to_string(n++) + ":127.0.0.2,abc,online\r\n";
    info += "slave" + std::to_string(n++) + ":127.0.0.3,4294967298,online\r\n";
    info += "slave" + std::to_string(n++) + ":ip=127.0.0.1,port=" + std::to_string(replica.port()) +
            ",state=online,offset=0,lag=0\r\n";
    fake.SetInfo(info);

    ServerProcess *s = StartSentinel({MonitorLine("mymaster", fake.port())});
    ASSERT_TRUE(s);
    std::vector<Fields> replicas;
    EXPECT_TRUE(WaitUntil([&] {
        replicas = ToFieldList(Ask(s, "SENTINEL REPLICAS mymaster").get());
        return !replicas.empty() && replicas[0]["master-link-status"] == "ok";
    }));
    ASSERT_EQ(replicas.size(), 1u) << Show(Ask(s, "SENTINEL REPLICAS mymaster").get());
    EXPECT_EQ(replicas[0]["name"], "127.0.0.1:" + std::to_string(replica.port()));
    EXPECT_EQ(replicas[0]["master-port"], "0");
    std::string conf = Conf(s);
    EXPECT_EQ(Count(conf, "sentinel known-replica "), 1u) << conf;
}

// One INFO reply that lists 5,000 new replicas: they are all learned and
// saved together, and the sentinel answers PING throughout. All it writes
// meanwhile (the configuration, its log, its replies) comes to a few times
// the configuration it saved: saving the configuration once per new replica
// wrote some 2,500 times that, and kept PING waiting for tens of seconds.
TEST_F(SentinelPeersTest, ManyNewReplicasInOneInfoReply) {
    const int kReplicas = 5000;
    keldotest::FakeInstance fake;
    ASSERT_TRUE(fake.Start());
    // IPv6 replicas of a sentinel whose connections leave from 127.0.0.1:
    // every connection it tries to them fails before any packet is sent.
    std::string info = "# Replication\r\nrole:master\r\n";
    for (int i = 0; i < kReplicas; i++)
        info += "slave" + std::to_string(i) + ":ip=::1,port=" + std::to_string(i + 1) +
                ",state=online,offset=0,lag=0\r\n";
    fake.SetInfo(info);

    ServerProcess *s = StartSentinel({MonitorLine("mymaster", fake.port())});
    ASSERT_TRUE(s);
    // A PING waits for the one save, whose file reaches the disk first.
    ContextPtr ping = ConnectContext(s->port(), 2, keldotest::kWaitBound);
    ASSERT_TRUE(ping);
    int unanswered = 0;
    auto ping_once = [&] {
        if (Show(Command(ping.get(), "PING").get()) != "+PONG") unanswered++;
    };
    std::string conf;
    EXPECT_TRUE(WaitUntil([&] {
        ping_once();
        conf = Conf(s);
        return Count(conf, "sentinel known-replica ") == (size_t)kReplicas;
    })) << Count(conf, "sentinel known-replica ");
    EXPECT_NE(conf.find("sentinel known-replica mymaster ::1 5000\n"), std::string::npos);
    // The replicas' own links are tried for a while after.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        ping_once();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ToFields(Ask(s, "SENTINEL MASTER mymaster").get())["num-slaves"], std::to_string(kReplicas));
    EXPECT_EQ(unanswered, 0);
    long long written = keldotest::WrittenBytes(s->pid());
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 20 * (long long)conf.size()) << "bytes written for a configuration of " << conf.size();
}

} // namespace
