// Background jobs and lazy freeing: job order, pending counts, the fsync
// status, the free-effort threshold and the background free counters.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/dict.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/process/bio.h"
#include "server/commands/commands.h"
#include "server/objects/dicttypes.h"
#include "server/keyspace/lazyfree.h"
#include "server/net/request.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

// Waits (bounded) until the lazy-free queue is drained.
void drainLazyFree() {
    // One wait step need not empty the queue, so the count is read again after each; after 5000
    // steps the loop gives up and the assertion reports what is left.
    for (int i = 0; i < 5000 && bioPendingJobsOfType(BIO_LAZY_FREE) != 0; i++)
        bioWaitStepOfType(BIO_LAZY_FREE);
    ASSERT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 0u);
}

// Gives each test one empty database and running background threads. Tests that queue work drain
// it before reading the freed counter, because that counter moves on another thread.
class LazyfreeTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        server.cluster_enabled = 0;
        server.set_max_intset_entries = 512;
        createSharedObjects();
        keldotest::startBioOnce();
        keldotest::initTestDbs(&db, 1);
    }
    void TearDown() override {
        // Must come before the database is released and the base class tears down: a queued job
        // could otherwise still be freeing memory or updating counters then.
        drainLazyFree();
        keldotest::releaseTestDbs(&db, 1);
        RestoringTest::TearDown();
    }

    // A set in the hash-table encoding with n members.
    static robj *bigSet(int n) {
        robj *o = createSetObject();
        // The names m0 to m(n-1) are distinct, so the set holds exactly n members, and n is what
        // the effort checks compare against. The table takes over each member string.
        for (int i = 0; i < n; i++) dictAdd((dict *)o->ptr, sdscatprintf(sdsempty(), "m%d", i), NULL);
        return o;
    }

    void addKey(const char *name, robj *val) {
        sds k = sdsnew(name);
        // The table takes over both the key string and the caller's reference to val, so tests
        // don't release a value after adding it. Adding a name twice fails here.
        ASSERT_EQ(dictAdd(db.dict, k, val), DICT_OK);
    }

    keyspaceDb db{};
};

// Number of order jobs run so far. It is written by the background thread and read by the test,
// hence atomic.
std::atomic<int> order_seen{0};
// Drops to 0 at the first job that runs out of turn and stays there until the test resets it.
std::atomic<int> order_ok{1};

// Each job carries its index in args[0], which must equal the number of jobs finished before it:
// job 3 has to find order_seen at 3.
void orderJob(void *args[]) {
    int expected = (int)(long)args[0];
    if (order_seen.load() != expected) order_ok = 0;
    order_seen++;
}

TEST_F(LazyfreeTest, JobsRunInOrderAndPendingCountDrops) {
    order_seen = 0;
    order_ok = 1;
    // The index travels inside the pointer argument itself, so there is nothing to allocate or
    // free per job.
    for (long i = 0; i < 200; i++) bioCreateLazyFreeJob(orderJob, 1, (void *)i);
    drainLazyFree();
    EXPECT_EQ(order_seen.load(), 200);
    EXPECT_EQ(order_ok.load(), 1);
    EXPECT_EQ(bioWaitStepOfType(BIO_LAZY_FREE), 0u); // nothing pending: returns at once
}

TEST_F(LazyfreeTest, CloseJobClosesTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bioCreateCloseJob(fds[0]);
    for (int i = 0; i < 5000 && bioPendingJobsOfType(BIO_CLOSE_FILE); i++) bioWaitStepOfType(BIO_CLOSE_FILE);
    // F_GETFD fails with EBADF only on a number that is not open, which shows the close has
    // happened. This relies on nothing else opening a descriptor in between, since the number
    // could be reused.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    close(fds[1]);
}

TEST_F(LazyfreeTest, FsyncOfAClosedDescriptorIsNotADiskError) {
    // Starts from C_OK so that an error stored by the job would show up in the final check.
    server.aof_bio_fsync_status = C_OK;
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd); // fsync now fails with EBADF
    bioCreateFsyncJob(fd);
    for (int i = 0; i < 5000 && bioPendingJobsOfType(BIO_AOF_FSYNC); i++) bioWaitStepOfType(BIO_AOF_FSYNC);
    EXPECT_EQ(server.aof_bio_fsync_status.load(), C_OK);
}

TEST_F(LazyfreeTest, FreeEffortByTypeAndEncoding) {
    // The effort of a string is 1 however many bytes it has.
    robj *str = createStringObject(std::string(1000, 'x').c_str(), 1000);
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, str), 1u);
    decrRefCount(str);

    // A set in the hash-table encoding costs one unit per member.
    robj *set = bigSet(65);
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, set), 65u);
    decrRefCount(set);

    robj *hash = createHashObject(); // compact encoding
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, hash), 1u);
    decrRefCount(hash);

    // For a list the effort is the quicklist's own len field, compared here on a list nothing was
    // pushed to.
    robj *list = createQuicklistObject();
    quicklist *ql = (quicklist *)list->ptr;
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, list), ql->len);
    decrRefCount(list);
}

TEST_F(LazyfreeTest, DeleteQueuesOnlyValuesAboveTheThreshold) {
    struct Case {
        int members;
        // 64 and 65 sit on either side of the limit: an effort of 64 is still freed by the caller,
        // 65 goes to the queue.
        bool background;
    } cases[] = {{64, false}, {65, true}, {1000, true}};
    for (const Case &tc : cases) {
        // The counter runs on from case to case, so only the difference is checked.
        size_t freed_before = lazyfreeGetFreedObjectsCount();
        addKey("k", bigSet(tc.members));
        robj *key = createStringObject("k", 1);
        EXPECT_EQ(dbAsyncDelete(&db, key), 1);
        EXPECT_EQ(dictSize(db.dict), 0u);
        drainLazyFree();
        // A queued set counts as one freed object whatever its size, so 1000 members still give 1.
        // A value freed by the caller is not counted at all.
        EXPECT_EQ(lazyfreeGetFreedObjectsCount() - freed_before, tc.background ? 1u : 0u) << tc.members;
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), 0u);
        EXPECT_EQ(dbAsyncDelete(&db, key), 0); // gone
        decrRefCount(key);
    }
}

// UNLINK and DEL through their command handlers while the lazy-free thread
// is held by a gate job, so that what happens on the main thread and what is
// left to the background thread can be told apart.
class LazyfreeCommandTest : public LazyfreeTest {
protected:
    void SetUp() override {
        LazyfreeTest::SetUp();
        keldotest::ensureServerLists();
        keldotest::ensureCommandTable();
        set(server.masterhost, nullptr);
        // Off by default, so DEL frees its value on the calling thread unless a case turns the
        // option on.
        server.lazyfree_lazy_user_del = 0;
        set(server.db, &db);
        // Matches the single database that server.db points to, so the handlers and the test look
        // at the same tables.
        server.dbnum = 1;
        c = createClient(nullptr);
        c->flags |= CLIENT_MODULE;
        c->db = &db;
    }
    void TearDown() override {
        // A test that stops early can leave the gate closed. It has to open before the base class
        // drains the queue, or the drain would sit behind the gate job until its time limit.
        gate_open = 1;
        freeClient(c);
        LazyfreeTest::TearDown();
    }
    // Runs one command on the fixture's client and returns the raw reply. The first argument must
    // name a known command, because the handler is reached through c->cmd. Old reply data is
    // cleared first so that only this command's output is returned.
    std::string run(const std::vector<std::string> &args) {
        keldotest::replyClear(c);
        robj **argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++) argv[j] = createStringObject(args[j].data(), args[j].size());
        replaceClientCommandVector(c, (int)args.size(), argv);
        c->cmd->proc(c);
        return keldotest::replyOutput(c);
    }
    // Holds the lazy-free thread until gate_open is set (bounded: 10 s).
    static void gateJob(void *args[]) {
        (void)args;
        // 10000 sleeps of 1000 microseconds give the 10 seconds.
        for (int i = 0; i < 10000 && !gate_open.load(); i++) usleep(1000);
    }
    static std::atomic<int> gate_open;

    client *c = nullptr;
};

// Starts open, so a gate job holds the thread only after a test has closed the gate.
std::atomic<int> LazyfreeCommandTest::gate_open{1};

TEST_F(LazyfreeCommandTest, UnlinkOfABigSetIsFreedByTheBackgroundThread) {
    struct Case {
        const char *cmd;
        int members; // 0: a 100000-byte string (effort 1)
        int lazy_user_del;
        bool background;
    } cases[] = {
        {"UNLINK", 64, 0, false}, {"UNLINK", 65, 0, true}, {"UNLINK", 1000, 0, true}, {"UNLINK", 0, 0, false},
        {"DEL", 1000, 0, false},  {"DEL", 1000, 1, true},  {"DEL", 64, 1, false},
    };
    // The command's own argument objects are allocated inside the measured
    // span; they are small next to any value here.
    const long long kSlack = 512;
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.cmd) + " members=" + std::to_string(tc.members) +
                     " lazy-user-del=" + std::to_string(tc.lazy_user_del));
        server.lazyfree_lazy_user_del = tc.lazy_user_del;
        // Memory is measured around building the value alone; the key and its table entry are
        // added later and stay out of value_size.
        size_t before_value = zmalloc_used_memory();
        robj *val =
            tc.members ? bigSet(tc.members) : createStringObject(std::string(100000, 's').c_str(), 100000);
        size_t value_size = zmalloc_used_memory() - before_value;
        addKey("big", val);
        ASSERT_EQ(lazyfreeGetFreeEffort(NULL, val), tc.members > 1 ? (unsigned long)tc.members : 1ul);

        // Closed before the job is queued; otherwise the thread could run through the open gate
        // and free the value too early.
        gate_open = 0;
        bioCreateLazyFreeJob(gateJob, 0);
        // The baselines are taken with the gate job already queued, so the differences below come
        // from the command alone.
        size_t pending_before = lazyfreeGetPendingObjectsCount();
        size_t freed_before = lazyfreeGetFreedObjectsCount();
        size_t used_before = zmalloc_used_memory();

        EXPECT_EQ(run({tc.cmd, "big"}), ":1\r\n");
        EXPECT_EQ(dictSize(db.dict), 0u);
        // Signed arithmetic, since memory in use may also have grown, and an unsigned difference
        // would wrap around.
        long long released_now = (long long)used_before - (long long)zmalloc_used_memory();
        if (tc.background) {
            // Only the key and its entry went; the value waits for the thread.
            EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending_before + 1);
            // The gate job still counts as pending while it runs, so the total is that job plus
            // the queued value.
            EXPECT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 2u);
            EXPECT_LT(released_now, (long long)value_size / 2);
        } else {
            EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending_before);
            // Only the gate job: the value was freed inside the command.
            EXPECT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 1u);
            EXPECT_GE(released_now + kSlack, (long long)value_size);
        }
        // Holds for both outcomes: a queued value has not been freed yet, and one freed directly
        // is never counted.
        EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed_before);

        gate_open = 1;
        drainLazyFree();
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending_before);
        EXPECT_EQ(lazyfreeGetFreedObjectsCount() - freed_before, tc.background ? 1u : 0u);
        // Once the queue is drained, both paths must have given back the whole value.
        EXPECT_GE((long long)used_before - (long long)zmalloc_used_memory() + kSlack, (long long)value_size);
    }
}

TEST_F(LazyfreeTest, DeleteRemovesTheExpireEntryToo) {
    addKey("k", bigSet(100));
    sds name = sdsnew("k");
    dictEntry *de = dictFind(db.dict, name);
    sdsfree(name);
    ASSERT_NE(de, nullptr);
    // The expires table is given the very key string the main table holds, not a copy. Deleting
    // must therefore drop this entry as well, or it would point at a freed string.
    dictEntry *ee = dictAddRaw(db.expires, dictGetKey(de), NULL);
    ASSERT_NE(ee, nullptr);
    dictSetSignedIntegerVal(ee, 123);
    robj *key = createStringObject("k", 1);
    EXPECT_EQ(dbAsyncDelete(&db, key), 1);
    EXPECT_EQ(dictSize(db.expires), 0u);
    decrRefCount(key);
}

TEST_F(LazyfreeTest, SharedValueIsNeverFreedInTheBackground) {
    robj *set = bigSet(200);
    incrRefCount(set); // a second holder
    size_t freed_before = lazyfreeGetFreedObjectsCount();
    // With two references this only drops one, leaving the count at 1 and queueing nothing.
    freeObjAsync(NULL, set);
    drainLazyFree();
    EXPECT_EQ(set->refcount, 1);
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed_before);
    freeObjAsync(NULL, set); // now the last reference: background
    drainLazyFree();
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed_before + 1);
}

TEST_F(LazyfreeTest, EmptyDbAsyncSwapsDictsAndCountsEveryKey) {
    for (int i = 0; i < 10; i++) {
        char name[16];
        snprintf(name, sizeof(name), "key%d", i);
        addKey(name, createStringObject("v", 1));
    }
    // Kept only to compare addresses. It must not be followed after the call, since the background
    // thread may free the table at any moment.
    dict *old = db.dict;
    size_t freed_before = lazyfreeGetFreedObjectsCount();
    emptyDbAsync(&db);
    EXPECT_NE(db.dict, old);
    EXPECT_EQ(dictSize(db.dict), 0u);
    drainLazyFree();
    // Emptying counts every key, so ten keys add 10, whereas a single big set adds 1.
    EXPECT_EQ(lazyfreeGetFreedObjectsCount() - freed_before, 10u);
    EXPECT_EQ(lazyfreeGetPendingObjectsCount(), 0u);
}

TEST_F(LazyfreeTest, SmallScriptDictIsFreedAtOnce) {
    dict *d = dictCreate(&sdsTempSetDictType, NULL); // frees nothing per entry
    size_t freed_before = lazyfreeGetFreedObjectsCount();
    freeLuaScriptsAsync(d);
    // An empty table is below the threshold, so it is released on the calling thread, with no job
    // and no change to the counter.
    EXPECT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 0u);
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed_before);
}

// Runs in a child process of its own (the threads are gone afterwards).
void killThenQueue() {
    alarm(10); // a hang ends the child with SIGALRM instead of the test run
    bioCreateLazyFreeJob([](void **) {}, 0);
    for (int i = 0; i < 5000 && bioPendingJobsOfType(BIO_LAZY_FREE); i++) bioWaitStepOfType(BIO_LAZY_FREE);
    usleep(20 * 1000); // every thread back in its wait for jobs
    bioKillThreads();
    // The killed threads must not have left a queue locked: the main
    // thread can still queue work and read the counts.
    bioCreateLazyFreeJob([](void **) {}, 0);
    bioCreateCloseJob(-1);
    bioCreateFsyncJob(-1);
    // The first job was drained before the kill and no thread is left to take new ones, so each
    // queue must hold exactly the one job just added.
    int ok = bioPendingJobsOfType(BIO_LAZY_FREE) == 1 && bioPendingJobsOfType(BIO_CLOSE_FILE) == 1 &&
             bioPendingJobsOfType(BIO_AOF_FSYNC) == 1;
    // _exit leaves at once, without running exit handlers or static destructors in a process whose
    // threads were killed. Code 3 marks wrong counts.
    _exit(ok ? 0 : 3);
}

TEST_F(LazyfreeTest, KilledThreadsLeaveTheQueuesUsable) {
    // In GoogleTest's threadsafe style the child runs the test binary again up to the death test,
    // so SetUp starts real threads there. After a plain fork only the calling thread would exist
    // in the child.
    threadsafeDeathTests();
    EXPECT_EXIT(killThenQueue(), ::testing::ExitedWithCode(0), "");
}

} // namespace
