// Sentinel addresses, instances, shared links and the script queue, on the
// process-wide sentinel state without a running server.
#include <cerrno>
#include <string>

#include "sentinel/sentinel_int.h"
#include "unit/server_fixture.h"

namespace {

// Exercises the sentinel's address helpers, the creation and lookup of instances, link sharing and
// the script queue by calling the functions directly. SetUp gives the global sentinel state an
// empty master dictionary and an empty job list, so each test sees only what it adds. Replicas and
// sentinels are created under a master, and tests leave these instances to the release of the
// master dictionary in TearDown. Addresses and shown texts belong to the test, which frees them
// itself.
class SentinelInstancesTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        set(sentinel.masters, dictCreate(&instancesDictType, NULL));
        set(sentinel.scripts_queue, listCreate());
        set(sentinel.resolve_hostnames, 0);
        set(sentinel.announce_hostnames, 0);
        server.verbosity = LL_WARNING + 1; // quiet
    }
    void TearDown() override {
        dictRelease(sentinel.masters);
        listIter li;
        listNode *ln;
        listRewind(sentinel.scripts_queue, &li);
        // The list was created without a free method, so listRelease() would drop only the nodes.
        // Each job is freed by hand here, and the walk over argv relies on its closing null
        // pointer.
        while ((ln = listNext(&li)) != NULL) {
            auto *sj = (sentinelScriptJob *)ln->value;
            for (int j = 0; sj->argv[j]; j++) sdsfree(sj->argv[j]);
            zfree(sj->argv);
            zfree(sj);
        }
        listRelease(sentinel.scripts_queue);
        RestoringTest::TearDown();
    }
    sentinelInstance *Master(const char *name, int port) {
        // A master has no parent, hence the final NULL. A refused creation gives a null pointer,
        // which the tests below count on.
        return sentinelInstanceCreate(name, SEI_MASTER, "127.0.0.1", port, 2, NULL);
    }
};

TEST_F(SentinelInstancesTest, Addresses) {
    sentinelAddr *a = sentinelAddrCreate("127.0.0.1", 6379, 0);
    sentinelAddr *b = sentinelAddrCreate("127.0.0.1", 6379, 0);
    sentinelAddr *c = sentinelAddrCreate("127.0.0.1", 6380, 0);
    sentinelAddr *v6 = sentinelAddrCreate("::1", 7000, 0);
    ASSERT_TRUE(a && b && c && v6);
    EXPECT_TRUE(sentinelAddrSame(a, b));
    EXPECT_FALSE(sentinelAddrSame(a, c));
    EXPECT_TRUE(sentinelAddrMatchesHost(a, "127.0.0.1"));
    EXPECT_FALSE(sentinelAddrMatchesHost(a, "127.0.0.2"));
    sds text = sentinelAddrShownText(a);
    EXPECT_EQ(std::string(text), "127.0.0.1:6379");
    sdsfree(text);
    // An IPv6 address is shown in brackets, since its own colons would otherwise run into the one
    // before the port.
    text = sentinelAddrShownText(v6);
    EXPECT_EQ(std::string(text), "[::1]:7000");
    sdsfree(text);

    struct {
        const char *host;
        int port;
        int err;
    } bad[] = {{"127.0.0.1", 65536, EINVAL}, {"127.0.0.1", -1, EINVAL}, {"not-an-ip", 1, ENOENT}};
    for (auto &k : bad) {
        // Cleared on every round so that the code left by the previous case cannot satisfy the
        // check. 65536 is one past the largest port and gives EINVAL; a host that is no IP address
        // gives ENOENT, as SetUp turned host name resolution off.
        errno = 0;
        EXPECT_EQ(sentinelAddrCreate(k.host, k.port, 1), nullptr) << k.host << ":" << k.port;
        EXPECT_EQ(errno, k.err) << k.host << ":" << k.port;
    }
    for (sentinelAddr *x : {a, b, c, v6}) sentinelAddrRelease(x);
}

TEST_F(SentinelInstancesTest, CreationErrorsAndLookups) {
    sentinelInstance *m = Master("mymaster", 6379);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sentinelFindMaster("mymaster"), m);
    EXPECT_EQ(sentinelFindMaster("MYMASTER"), nullptr);

    EXPECT_EQ(Master("mymaster", 6380), nullptr);
    // The function gets only the kind of instance, so the reason comes from state the failed
    // creation left behind. Ask for the text right after the failure, before another call can
    // change it.
    EXPECT_STREQ(sentinelCreateErrorText(SEI_MASTER), "Duplicate master name.");
    EXPECT_EQ(Master("other", 70000), nullptr);
    EXPECT_STREQ(sentinelCreateErrorText(SEI_MASTER), "Invalid port number.");

    // A replica is created without a name and gets host:port as its name, which is why a second
    // one at the same address is refused as a duplicate below.
    sentinelInstance *r = sentinelInstanceCreate(NULL, SEI_SLAVE, "127.0.0.1", 7000, 2, m);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "127.0.0.1:7000");
    EXPECT_EQ(r->down_after_period, m->down_after_period);
    EXPECT_EQ(sentinelInstanceCreate(NULL, SEI_SLAVE, "127.0.0.1", 7000, 2, m), nullptr);
    EXPECT_STREQ(sentinelCreateErrorText(SEI_SLAVE), "Duplicate hostname and port for replica.");
    EXPECT_EQ(sentinelFindReplica(m, "127.0.0.1", 7000), r);
    EXPECT_EQ(sentinelFindReplica(m, "127.0.0.1", 7001), nullptr);

    std::string id1(40, '1'), id2(40, '2');
    sentinelInstance *s1 = sentinelInstanceCreate(id1.c_str(), SEI_SENTINEL, "127.0.0.1", 26379, 2, m);
    sentinelInstance *s2 = sentinelInstanceCreate(id2.c_str(), SEI_SENTINEL, "127.0.0.1", 26380, 2, m);
    ASSERT_TRUE(s1 && s2);
    // Creation takes the id as the instance's name but does not fill in runid, so it is set by
    // hand before the lookups by run id.
    s1->runid = sdsnew(id1.c_str());
    s2->runid = sdsnew(id2.c_str());
    // Port 1 is used by no other sentinel here, so only the repeated id can be the cause of the
    // refusal.
    EXPECT_EQ(sentinelInstanceCreate(id1.c_str(), SEI_SENTINEL, "127.0.0.1", 1, 2, m), nullptr);
    EXPECT_STREQ(sentinelCreateErrorText(SEI_SENTINEL), "Duplicate runid for sentinel.");
    // Both address and run id must match when both are given.
    EXPECT_EQ(sentinelFindInstance(m->sentinels, "127.0.0.1", 26379, id1.c_str()), s1);
    // Port 26380 belongs to s2 and id1 to s1, so no single instance fits both. A NULL run id or a
    // NULL host, as in the next two lookups, leaves that part out of the comparison.
    EXPECT_EQ(sentinelFindInstance(m->sentinels, "127.0.0.1", 26380, id1.c_str()), nullptr);
    EXPECT_EQ(sentinelFindInstance(m->sentinels, "127.0.0.1", 26380, NULL), s2);
    EXPECT_EQ(sentinelFindInstance(m->sentinels, NULL, 0, id2.c_str()), s2);
    EXPECT_EQ(sentinelRemoveSentinelsByRunid(m, id1.c_str()), 1);
    // A NULL run id matches nobody, so s2 stays and the size below is 1. s1 was freed by the
    // removal before and must not be used any more.
    EXPECT_EQ(sentinelRemoveSentinelsByRunid(m, NULL), 0);
    EXPECT_EQ(dictSize(m->sentinels), 1u);
}

TEST_F(SentinelInstancesTest, MasterNames) {
    struct {
        std::string name;
        int ok;
    } cases[] = {{"mymaster", 1}, {"my-master_2.x", 1}, {"a,b", 0}, {"a b", 0},
                 {"a\rb", 0},     {"a\nb", 0},          {",", 0}};
    for (auto &k : cases) EXPECT_EQ(sentinelValidMasterName(k.name.data(), k.name.size()), k.ok) << k.name;
}

// The same remote sentinel under two masters: one link, counted twice;
// releasing one instance keeps the link for the other.
TEST_F(SentinelInstancesTest, LinksAreSharedByRunId) {
    sentinelInstance *m1 = Master("one", 6379);
    sentinelInstance *m2 = Master("two", 6380);
    std::string id(40, 'e');
    sentinelInstance *a = sentinelInstanceCreate(id.c_str(), SEI_SENTINEL, "127.0.0.1", 26379, 2, m1);
    sentinelInstance *b = sentinelInstanceCreate(id.c_str(), SEI_SENTINEL, "127.0.0.1", 26379, 2, m2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sentinelTryConnectionSharing(a), -1); // no run id yet
    a->runid = sdsnew(id.c_str());
    b->runid = sdsnew(id.c_str());
    // Sharing looks for an instance with the same run id under another master, so both ids have to
    // be set first. After it a and b point to one link with a count of 2.
    EXPECT_EQ(sentinelTryConnectionSharing(a), 0);
    EXPECT_EQ(a->link, b->link);
    EXPECT_EQ(a->link->refcount, 2);
    EXPECT_EQ(sentinelTryConnectionSharing(b), -1); // already shared
    sds key = sdsnew("one");
    // Deleting master one also frees its sentinel a, which gives up its hold on the link: the
    // count goes from 2 to 1. From here on m1 and a are dangling and only b may be used.
    dictDelete(sentinel.masters, key);
    sdsfree(key);
    EXPECT_EQ(b->link->refcount, 1);
}

TEST_F(SentinelInstancesTest, ScriptQueueDropsTheOldestWaitingJob) {
    for (int i = 0; i < SENTINEL_SCRIPT_MAX_QUEUE; i++)
        sentinelScheduleScript("/bin/true", std::to_string(i).c_str(), NULL);
    ASSERT_EQ(listLength(sentinel.scripts_queue), (unsigned long)SENTINEL_SCRIPT_MAX_QUEUE);
    // The oldest job runs: the next oldest waiting one goes instead.
    auto *first = (sentinelScriptJob *)listFirst(sentinel.scripts_queue)->value;
    first->flags |= SENTINEL_SCRIPT_RUNNING;
    sentinelScheduleScript("/bin/true", "new", NULL);
    EXPECT_EQ(listLength(sentinel.scripts_queue), (unsigned long)SENTINEL_SCRIPT_MAX_QUEUE);
    EXPECT_EQ(listFirst(sentinel.scripts_queue)->value, first);
    auto *second = (sentinelScriptJob *)listFirst(sentinel.scripts_queue)->next->value;
    // The jobs were numbered from 0. Job 0 is marked as running and is passed over, job 1 is
    // dropped to make room, so job 2 now follows job 0.
    EXPECT_STREQ(second->argv[1], "2");
    auto *last = (sentinelScriptJob *)listLast(sentinel.scripts_queue)->value;
    EXPECT_STREQ(last->argv[0], "/bin/true");
    EXPECT_STREQ(last->argv[1], "new");
    EXPECT_EQ(last->argv[2], nullptr);
    first->flags = 0;
}

TEST_F(SentinelInstancesTest, RetryDelaysDouble) {
    long long expected[] = {30000, 60000, 120000, 240000, 480000, 960000, 1920000, 3840000, 7680000};
    // The delay is 30000 * 2^(n-1), with attempts counted from 1: n = 1 gives 30000, n = 9 gives
    // 30000 * 256 = 7680000.
    for (int n = 1; n <= 9; n++) EXPECT_EQ(sentinelScriptRetryDelay(n), expected[n - 1]) << n;
}

} // namespace
