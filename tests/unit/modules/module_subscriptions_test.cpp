// Module subscriptions from the server side, without loading a library:
// command filters that skip their own module's calls, cluster message
// receivers (replacement, removal, unload, the shared client's database),
// keyspace scans whose callbacks delete keys, and the loading-progress
// figures.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "foundation/io/ae.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"

namespace {

KeldoModule *newModule(const char *name) {
    KeldoModuleCtx ctx;
    moduleInitContext(&ctx);
    moduleApiSetModuleAttribs(&ctx, name, 1, 1);
    return ctx.module;
}

void freeModule(KeldoModule *m) {
    listRelease(m->types);
    listRelease(m->usedby);
    listRelease(m->using_);
    listRelease(m->filters);
    sdsfree(m->name);
    zfree(m);
}

class ModuleSubscriptionsTest : public keldotest::ServerTest {
protected:
    ModuleSubscriptionsTest() : ServerTest(2) {}

    void SetUp() override {
        ServerTest::SetUp();
        if (!modules) moduleInitModulesSystem();
        if (!moduleReusedClient) moduleCreateReusedClient();
        moduleReusedClient->db = &server.db[0];
        a_ = newModule("first");
        b_ = newModule("second");
    }

    void TearDown() override {
        moduleUnregisterFilters(a_);
        moduleUnregisterFilters(b_);
        moduleUnregisterClusterReceivers(a_);
        moduleUnregisterClusterReceivers(b_);
        moduleUnsubscribeAllServerEvents(a_);
        freeModule(a_);
        freeModule(b_);
        moduleReusedClient->db = NULL;
        ServerTest::TearDown();
    }

    KeldoModuleCtx Context(KeldoModule *m) {
        KeldoModuleCtx ctx;
        moduleInitContext(&ctx);
        ctx.module = m;
        ctx.client = moduleReusedClient;
        return ctx;
    }

    KeldoModule *a_ = nullptr, *b_ = nullptr;
};

// ---------------------------------------------------------------------------
// Filters.

std::vector<std::string> filterCalls;

void plainFilter(KeldoModuleCommandFilterCtx *fctx) {
    filterCalls.push_back("plain");
    // Past the end is refused; at the end appends.
    robj *extra = createStringObject("x", 1);
    EXPECT_EQ(moduleApiCommandFilterArgInsert(fctx, moduleApiCommandFilterArgsCount(fctx) + 1, extra),
              KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiCommandFilterArgInsert(fctx, moduleApiCommandFilterArgsCount(fctx), extra),
              KELDOMODULE_OK);
}

void noSelfFilter(KeldoModuleCommandFilterCtx *) { filterCalls.push_back("noself"); }

TEST_F(ModuleSubscriptionsTest, NoSelfFilterSkipsItsOwnModulesCalls) {
    KeldoModuleCtx ctx = Context(a_);
    KeldoModuleCommandFilter *noself =
        moduleApiRegisterCommandFilter(&ctx, noSelfFilter, KELDOMODULE_CMDFILTER_NOSELF);
    KeldoModuleCtx bctx = Context(b_);
    moduleApiRegisterCommandFilter(&bctx, plainFilter, 0);

    client *c = createClient(NULL);
    c->argc = 1;
    c->argv = (robj **)zmalloc(sizeof(robj *));
    c->argv[0] = createStringObject("ping", 4);

    struct {
        int a_in_call, b_in_call;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 0, {"noself", "plain"}}, // a client's command
        {1, 0, {"plain"}},           // a command the filter's own module runs
        {0, 1, {"noself", "plain"}}, // another module's call
    };
    int argc = 1;
    for (auto &k : cases) {
        filterCalls.clear();
        a_->in_call = k.a_in_call;
        b_->in_call = k.b_in_call;
        moduleCallCommandFilters(c);
        EXPECT_EQ(filterCalls, k.calls);
        EXPECT_EQ(c->argc, ++argc);
    }
    a_->in_call = b_->in_call = 0;

    // Unregistering: not by another module; then once.
    EXPECT_EQ(moduleApiUnregisterCommandFilter(&bctx, noself), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiUnregisterCommandFilter(&ctx, noself), KELDOMODULE_OK);
    EXPECT_EQ(listLength(a_->filters), 0u);
    EXPECT_EQ(moduleUnregisterFilters(b_), 1);
    freeClient(c);
}

// ---------------------------------------------------------------------------
// Cluster receivers.

std::vector<std::string> received;

void receiverA(KeldoModuleCtx *ctx, const char *sender, uint8_t type, const unsigned char *payload,
               uint32_t len) {
    received.push_back(std::string("A:") + ctx->module->name + ":" + std::string(sender, 3) + ":" +
                       std::to_string(type) + ":" + std::string((const char *)payload, len) + ":db" +
                       std::to_string(ctx->client->db->id));
    // A callback that moves its client to another database.
    selectDb(ctx->client, 1);
}

void receiverB(KeldoModuleCtx *ctx, const char *, uint8_t, const unsigned char *, uint32_t) {
    received.push_back(std::string("B:") + ctx->module->name);
}

TEST_F(ModuleSubscriptionsTest, ClusterReceiversReplaceEachOtherAndGoAtUnload) {
    KeldoModuleCtx actx = Context(a_), bctx = Context(b_);
    const unsigned char payload[] = "hi";

    // Outside cluster mode nothing registers.
    moduleApiRegisterClusterMessageReceiver(&actx, 1, receiverA);
    moduleCallClusterReceivers("nodeid", 0, 1, payload, 2);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(moduleApiSendClusterMessage(&actx, NULL, 1, payload, 2), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiGetClusterNodesList(&actx, NULL), nullptr);

    server.cluster_enabled = 1;
    moduleApiRegisterClusterMessageReceiver(&actx, 1, receiverA);
    moduleCallClusterReceivers("nodeid", 0, 1, payload, 2);
    moduleCallClusterReceivers("nodeid", 0, 2, payload, 2); // no receiver of type 2
    moduleCallClusterReceivers("nodeid", 7, 1, payload, 2); // no module with that id
    EXPECT_EQ(received, std::vector<std::string>{"A:first:nod:1:hi:db0"});
    // The shared client is back on the database it was on.
    EXPECT_EQ(moduleReusedClient->db->id, 0);

    // Names that are not 9 type-name characters share id 0: the second
    // module's receiver replaces the first one's.
    received.clear();
    moduleApiRegisterClusterMessageReceiver(&bctx, 1, receiverB);
    moduleCallClusterReceivers("nodeid", 0, 1, payload, 2);
    EXPECT_EQ(received, std::vector<std::string>{"B:second"});

    // A NULL callback removes; unloading removes.
    received.clear();
    moduleApiRegisterClusterMessageReceiver(&bctx, 1, NULL);
    moduleCallClusterReceivers("nodeid", 0, 1, payload, 2);
    moduleApiRegisterClusterMessageReceiver(&actx, 3, receiverA);
    moduleUnregisterClusterReceivers(a_);
    moduleCallClusterReceivers("nodeid", 0, 3, payload, 2);
    EXPECT_TRUE(received.empty());
}

// ---------------------------------------------------------------------------
// Keyspace scans.

struct ScanState {
    std::multiset<std::string> seen;
    keyspaceDb *db;
};

void scanDeleting(KeldoModuleCtx *, KeldoModuleString *name, KeldoModuleKey *, void *privdata) {
    ScanState *st = (ScanState *)privdata;
    st->seen.insert(std::string((const char *)name->ptr, sdslen((sds)name->ptr)));
    // The callback deletes the key it was given.
    dbDelete(st->db, name);
}

TEST_F(ModuleSubscriptionsTest, ScanEndsOnAnEmptyDatabaseAndSurvivesDeletingCallbacks) {
    KeldoModuleCtx ctx = Context(a_);
    ScanState st{{}, &server.db[0]};
    KeldoModuleScanCursor *cursor = moduleApiScanCursorCreate();
    errno = EINVAL;
    EXPECT_EQ(moduleApiScan(&ctx, cursor, scanDeleting, &st), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(moduleApiScan(&ctx, cursor, scanDeleting, &st), 0);
    EXPECT_EQ(errno, ENOENT);

    for (int j = 0; j < 200; j++) {
        std::string k = "key:" + std::to_string(j);
        robj *key = createStringObject(k.data(), k.size());
        dbAdd(&server.db[0], key, createStringObject("v", 1));
        decrRefCount(key);
    }
    moduleApiScanCursorRestart(cursor);
    int steps = 0;
    while (moduleApiScan(&ctx, cursor, scanDeleting, &st) && steps < 10000) steps++;
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(dictSize(server.db[0].dict), 0u);
    std::set<std::string> unique(st.seen.begin(), st.seen.end());
    EXPECT_EQ(unique.size(), 200u);
    EXPECT_EQ(st.seen.size(), 200u); // a deleted key is not reported again
    moduleApiScanCursorDestroy(cursor);
    moduleFreeContext(&ctx);
}

// ---------------------------------------------------------------------------
// Timers.

std::vector<intptr_t> timerOrder;

void recordTimer(KeldoModuleCtx *, void *data) { timerOrder.push_back((intptr_t)data); }

TEST_F(ModuleSubscriptionsTest, TimersCreatedTogetherHaveDistinctIdsAndFireInCreationOrder) {
    aeEventLoop *el = aeCreateEventLoop(64);
    set(server.el, el);
    KeldoModuleCtx actx = Context(a_), bctx = Context(b_);

    // Many timers in a tight loop: several fall in the same microsecond and
    // move to the next free one.
    std::vector<KeldoModuleTimerID> ids;
    for (intptr_t j = 0; j < 200; j++) ids.push_back(moduleApiCreateTimer(&actx, 1, recordTimer, (void *)j));
    std::set<KeldoModuleTimerID> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    void *data = nullptr;
    EXPECT_EQ(moduleApiGetTimerInfo(&bctx, ids[0], NULL, &data), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiStopTimer(&bctx, ids[0], &data), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiStopTimer(&actx, ids[199], &data), KELDOMODULE_OK);
    EXPECT_EQ((intptr_t)data, 199);

    timerOrder.clear();
    for (int i = 0; i < 200 && timerOrder.size() < 199; i++) aeProcessEvents(el, AE_TIME_EVENTS);
    ASSERT_EQ(timerOrder.size(), 199u);
    for (intptr_t j = 0; j < 199; j++) EXPECT_EQ(timerOrder[j], j);

    // A period beyond the clock's range is far away, not in the past: the
    // timer does not fire, and it reads as due in centuries.
    for (long long period : {LLONG_MAX, LLONG_MAX / 1000 + 1, (long long)(UINT64_MAX / 4000)}) {
        KeldoModuleTimerID far = moduleApiCreateTimer(&actx, period, recordTimer, (void *)2000);
        uint64_t remaining = 0;
        EXPECT_EQ(moduleApiGetTimerInfo(&actx, far, &remaining, NULL), KELDOMODULE_OK);
        EXPECT_GT(remaining, 1000ULL * 3600 * 24 * 365 * 100) << period;
    }
    timerOrder.clear();
    for (int i = 0; i < 5; i++) aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_TRUE(timerOrder.empty());
    // A near timer fires; the far ones then keep the event-loop timer armed
    // for the longest wait it takes, not for a wrapped-round delay.
    moduleApiCreateTimer(&actx, 0, recordTimer, (void *)3000);
    for (int i = 0; i < 50 && timerOrder.empty(); i++) aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    ASSERT_EQ(timerOrder, std::vector<intptr_t>{3000});
    monotime now = getMonotonicUs();
    int armed = 0;
    for (aeTimeEvent *te = el->timeEventHead; te; te = te->next) {
        if (te->id == AE_DELETED_EVENT_ID) continue;
        armed++;
        EXPECT_GT(te->when, now + (monotime)(INT_MAX - 60000) * 1000);
    }
    EXPECT_EQ(armed, 1);

    // An unloaded module's timers are gone.
    moduleApiCreateTimer(&actx, 0, recordTimer, (void *)1000);
    moduleUnregisterTimers(a_);
    timerOrder.clear();
    for (int i = 0; i < 20; i++) aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_TRUE(timerOrder.empty());
    aeDeleteEventLoop(el);
}

// ---------------------------------------------------------------------------
// Loading progress.

std::vector<int> progress;

void onProgress(KeldoModuleCtx *, KeldoModuleEvent, uint64_t, void *data) {
    progress.push_back(((KeldoModuleLoadingProgress *)data)->progress);
}

std::vector<std::string> fired;
KeldoModule *toUnsubscribe = nullptr;

void unsubscribingListener(KeldoModuleCtx *ctx, KeldoModuleEvent, uint64_t, void *) {
    fired.push_back(ctx->module->name);
    // As when a hook unloads another module while the event is delivered.
    if (toUnsubscribe) moduleUnsubscribeAllServerEvents(toUnsubscribe);
    toUnsubscribe = nullptr;
}

TEST_F(ModuleSubscriptionsTest, ListenersRemovedWhileAnEventFires) {
    KeldoModuleCtx actx = Context(a_), bctx = Context(b_);
    KeldoModuleEvent e = {KELDOMODULE_EVENT_SHUTDOWN, 1};
    ASSERT_EQ(moduleApiSubscribeToServerEvent(&actx, e, unsubscribingListener), KELDOMODULE_OK);
    ASSERT_EQ(moduleApiSubscribeToServerEvent(&bctx, e, unsubscribingListener), KELDOMODULE_OK);
    toUnsubscribe = b_;
    moduleFireServerEvent(KELDOMODULE_EVENT_SHUTDOWN, 0, NULL);
    EXPECT_EQ(fired, std::vector<std::string>{"first"});
    fired.clear();
    moduleFireServerEvent(KELDOMODULE_EVENT_SHUTDOWN, 0, NULL);
    EXPECT_EQ(fired, std::vector<std::string>{"first"});
    EXPECT_EQ(a_->in_hook, 0);
}

TEST_F(ModuleSubscriptionsTest, LoadingProgressIsLimitedToHzAndScaledTo1024) {
    KeldoModuleCtx ctx = Context(a_);
    KeldoModuleEvent e = {KELDOMODULE_EVENT_LOADING_PROGRESS, 1};
    ASSERT_EQ(moduleApiSubscribeToServerEvent(&ctx, e, onProgress), KELDOMODULE_OK);
    server.hz = 10;
    server.ustime = 4000000000000000LL;
    set(server.loading_total_bytes, 1000);
    set(server.loading_loaded_bytes, 250);
    processModuleLoadingProgressEvent(0);
    processModuleLoadingProgressEvent(0); // within 1/hz of the last one
    server.ustime += 100000;
    server.loading_total_bytes = 0;
    processModuleLoadingProgressEvent(1);
    EXPECT_EQ(progress, (std::vector<int>{256, -1}));
    server.loading_loaded_bytes = 0;
}

} // namespace
