// The order of replicas for promotion and the quorum reachability count,
// on the process-wide sentinel state without a running server.
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sentinel/sentinel_int.h"
#include "server/objects/dicttypes.h"
#include "tarlink/alloc.h"
#include "unit/server_fixture.h"

namespace {

// Client-library allocators that fail once a budget of allocations is spent
// (a negative budget never fails).
int allocations_left = -1;
bool spend() {
    if (allocations_left == 0) return false;
    if (allocations_left > 0) allocations_left--;
    return true;
}
void *budgetMalloc(size_t n) { return spend() ? malloc(n) : nullptr; }
void *budgetCalloc(size_t c, size_t n) { return spend() ? calloc(c, n) : nullptr; }
void *budgetRealloc(void *p, size_t n) { return spend() ? realloc(p, n) : nullptr; }
char *budgetStrdup(const char *s) { return spend() ? strdup(s) : nullptr; }

class SentinelSelectionTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        set(sentinel.masters, dictCreate(&instancesDictType, NULL));
        server.verbosity = LL_WARNING + 1; // quiet
        master_ = sentinelInstanceCreate("mymaster", SEI_MASTER, "127.0.0.1", 6379, 2, NULL);
        ASSERT_TRUE(master_);
    }
    void TearDown() override {
        dictRelease(sentinel.masters);
        RestoringTest::TearDown();
    }
    // Replicas are named by their address, sentinels by their run id.
    sentinelInstance *Add(int flags, int port) {
        std::string runid(40, (char)('a' + port % 26));
        return sentinelInstanceCreate(flags & SEI_SENTINEL ? runid.c_str() : NULL, flags, "127.0.0.1", port,
                                      0, master_);
    }
    sentinelInstance *master_ = nullptr;
};

TEST_F(SentinelSelectionTest, PromotionOrder) {
    struct Case {
        int priority;
        unsigned long long offset;
        const char *runid;
    };
    // Each pair: the first sorts before the second.
    struct {
        Case a, b;
    } cases[] = {
        {{10, 0, NULL}, {100, 999, "a"}},           // lower priority first
        {{100, 5000000000ULL, "z"}, {100, 1, "a"}}, // then the larger offset (unsigned)
        {{100, 7, "ABC"}, {100, 7, "abd"}},         // then the smaller run id, ignoring case
        {{100, 7, "zzz"}, {100, 7, NULL}},          // a run id before none
    };
    int port = 7000;
    for (const auto &k : cases) {
        sentinelInstance *a = Add(SEI_SLAVE, port++), *b = Add(SEI_SLAVE, port++);
        ASSERT_TRUE(a && b);
        a->slave_priority = k.a.priority;
        b->slave_priority = k.b.priority;
        a->slave_repl_offset = k.a.offset;
        b->slave_repl_offset = k.b.offset;
        a->runid = k.a.runid ? sdsnew(k.a.runid) : NULL;
        b->runid = k.b.runid ? sdsnew(k.b.runid) : NULL;
        EXPECT_LT(compareSlavesForPromotion(&a, &b), 0) << k.a.priority << " " << k.a.offset;
        EXPECT_GT(compareSlavesForPromotion(&b, &a), 0) << k.a.priority << " " << k.a.offset;
    }
    sentinelInstance *x = Add(SEI_SLAVE, port++), *y = Add(SEI_SLAVE, port++);
    EXPECT_EQ(compareSlavesForPromotion(&x, &y), 0);
}

// Five voters (four other sentinels), two of them down: three usable.
TEST_F(SentinelSelectionTest, QuorumReachable) {
    std::vector<sentinelInstance *> others;
    for (int i = 0; i < 4; i++) {
        others.push_back(Add(SEI_SENTINEL, 26379 + i));
        ASSERT_TRUE(others.back());
    }
    others[0]->flags |= SEI_S_DOWN;
    others[1]->flags |= SEI_O_DOWN;
    struct {
        int quorum, bits;
    } cases[] = {{2, SENTINEL_ISQR_OK}, {3, SENTINEL_ISQR_OK}, {4, SENTINEL_ISQR_NOQUORUM}};
    for (const auto &k : cases) {
        master_->quorum = k.quorum;
        int usable = -1;
        EXPECT_EQ(sentinelIsQuorumReachable(master_, &usable), k.bits) << k.quorum;
        EXPECT_EQ(usable, 3);
    }
    // A third one down loses the majority as well.
    others[2]->flags |= SEI_S_DOWN;
    master_->quorum = 4;
    int usable = -1;
    EXPECT_EQ(sentinelIsQuorumReachable(master_, &usable), SENTINEL_ISQR_NOQUORUM | SENTINEL_ISQR_NOAUTH);
    EXPECT_EQ(usable, 2);
}

} // namespace

namespace {

// A switch to an address that no longer resolves is tried again once a
// second, not on every tick (each try resolves the host), and announces
// nothing: no "+switch-master" (whose notification script would be queued)
// for a move that did not happen.
TEST_F(SentinelSelectionTest, FailedSwitchRetriedOnceASecond) {
    set(server.pubsub_channels, dictCreate(&objectKeyListDictType, NULL));
    set(server.pubsub_patterns, dictCreate(&objectKeyListDictType, NULL));
    set(sentinel.scripts_queue, listCreate());
    set(sentinel.resolve_hostnames, 1);
    server.hz = CONFIG_DEFAULT_HZ; // object creation reads the clock rate
    sentinelInstance *promoted =
        sentinelInstanceCreate(NULL, SEI_SLAVE, "no-such-host.invalid", 7000, 0, master_);
    ASSERT_TRUE(promoted);
    master_->notification_script = sdsnew("/bin/true");
    master_->promoted_slave = promoted;
    master_->flags |= SEI_FAILOVER_IN_PROGRESS;
    master_->failover_state = SENTINEL_FAILOVER_STATE_UPDATE_CONFIG;

    sentinelFailoverSwitchToPromotedSlave(master_);
    long long first_try = master_->last_switch_attempt_time;
    EXPECT_NE(first_try, 0);
    for (int tick = 0; tick < 5; tick++) sentinelFailoverSwitchToPromotedSlave(master_);
    EXPECT_EQ(master_->last_switch_attempt_time, first_try);
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_UPDATE_CONFIG);
    master_->last_switch_attempt_time -= 1001; // a second later
    sentinelFailoverSwitchToPromotedSlave(master_);
    EXPECT_GE(master_->last_switch_attempt_time, first_try); // tried again
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_UPDATE_CONFIG);
    EXPECT_EQ(master_->addr->port, 6379);
    EXPECT_EQ(listLength(sentinel.scripts_queue), 0u);

    listIter li;
    listNode *ln;
    listRewind(sentinel.scripts_queue, &li);
    while ((ln = listNext(&li)) != NULL) {
        auto *sj = (sentinelScriptJob *)ln->value;
        for (int j = 0; sj->argv[j]; j++) sdsfree(sj->argv[j]);
        zfree(sj->argv);
        zfree(sj);
    }
    listRelease(sentinel.scripts_queue);
    dictRelease(server.pubsub_channels);
    dictRelease(server.pubsub_patterns);
}

// The promotion queues MULTI, SLAVEOF, CONFIG REWRITE, two CLIENT KILLs and
// EXEC on the command connection. When queueing stops partway (here the
// client library runs out of memory), the connection is closed: an open
// transaction would answer every later command of it with "+QUEUED".
TEST_F(SentinelSelectionTest, PromotionQueueingFailurePartwayClosesTheConnection) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(listener, -1);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(bind(listener, (struct sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    ASSERT_EQ(getsockname(listener, (struct sockaddr *)&sa, &len), 0);

    instanceLink *link = master_->link;
    int partway = 0, complete = 0;
    for (int budget = 0; budget < 200 && !complete; budget++) {
        keldoAsyncContext *ac = keldoAsyncConnect("127.0.0.1", ntohs(sa.sin_port));
        ASSERT_TRUE(ac != nullptr && ac->err == 0);
        link->cc = ac;
        link->disconnected = 0;
        link->pending_commands = 0;
        tarlinkAllocFuncs budgeted = {budgetMalloc, budgetCalloc, budgetRealloc, budgetStrdup, free};
        allocations_left = budget;
        tarlinkSetAllocators(&budgeted);
        int ret = sentinelSendSlaveOf(master_, NULL);
        tarlinkResetAllocators();
        allocations_left = -1;
        if (ret == 0) {
            EXPECT_EQ(link->pending_commands, 6);
            complete = 1;
        } else if (link->cc == NULL) {
            partway++;
            EXPECT_EQ(link->disconnected, 1);
            EXPECT_EQ(link->pending_commands, 0);
            continue; // closed and freed by the sentinel
        } else {
            EXPECT_EQ(link->pending_commands, 0) << "a failure after MULTI kept the connection";
        }
        link->cc = NULL;
        keldoAsyncFree(ac);
    }
    EXPECT_EQ(complete, 1);
    EXPECT_GT(partway, 0);
    link->disconnected = 1;
    close(listener);
}

} // namespace
