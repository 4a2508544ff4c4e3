// Background jobs and lazy freeing: job order, pending counts, the fsync
// status, the free-effort threshold and the background free counters.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "foundation/dict.h"
#include "foundation/quicklist.h"
#include "foundation/sds.h"
#include "server/bio.h"
#include "server/dicttypes.h"
#include "server/lazyfree.h"
#include "server/object.h"
#include "server/server.h"
#include "server/sharedobjects.h"

namespace {

// The job threads live for the whole test program.
void startBioOnce() {
    // Fixtures call this before each test, but the threads must be started only once. The flag has
    // no lock, so only the main test thread may call it.
    static bool started = false;
    if (!started) {
        bioInit();
        started = true;
    }
}

// Waits (bounded) until the lazy-free queue is drained.
void drainLazyFree() {
    // Ends as soon as the pending count reaches 0. The limit of 5000 steps keeps a stuck job from
    // hanging the program, and the assertion below then reports it.
    for (int i = 0; i < 5000 && bioPendingJobsOfType(BIO_LAZY_FREE) != 0; i++) bioWaitStepOfType(BIO_LAZY_FREE);
    ASSERT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 0u);
}

// Gives each test a private database record with a key table and an expire table, apart from
// server.db. Counters and job queues are shared by the whole process, so tests compare counter
// differences and drain the queue before they look.
class LazyfreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.hz = CONFIG_DEFAULT_HZ;
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        server.cluster_enabled = 0;
        server.set_max_intset_entries = 512;
        createSharedObjects();
        startBioOnce();
        db.dict = dictCreate(&keyspaceDictType, NULL);
        db.expires = dictCreate(&expireDictType, NULL);
        db.id = 0;
    }
    void TearDown() override {
        // Jobs still queued would otherwise run into the next test and disturb its pending and
        // freed counts.
        drainLazyFree();
        dictRelease(db.dict);
        dictRelease(db.expires);
    }

    // A set in the hash-table encoding with n members.
    static robj *bigSet(int n) {
        robj *o = createSetObject();
        // Adding straight to the table bypasses the set commands, so even a small n stays in the
        // table encoding. The names m0 to m(n-1) are distinct, so the size is exactly n, which the
        // threshold tests depend on.
        for (int i = 0; i < n; i++) dictAdd((dict *)o->ptr, sdscatprintf(sdsempty(), "m%d", i), NULL);
        return o;
    }

    void addKey(const char *name, robj *val) {
        sds k = sdsnew(name);
        // On success the table owns both the name and the caller's reference to val. A duplicate
        // name would fail here.
        ASSERT_EQ(dictAdd(db.dict, k, val), DICT_OK);
    }

    keyspaceDb db{};
};

// Atomic because the job thread writes these while the test thread reads them.
std::atomic<int> order_seen{0};
std::atomic<int> order_ok{1};

// The argument is the job's sequence number carried in a pointer. Job 5 must find that exactly 5
// jobs ran before it; any other count clears order_ok, and no later job sets it again.
void orderJob(void *args[]) {
    int expected = (int)(long)args[0];
    if (order_seen.load() != expected) order_ok = 0;
    order_seen++;
}

TEST_F(LazyfreeTest, JobsRunInOrderAndPendingCountDrops) {
    order_seen = 0;
    order_ok = 1;
    // The 1 is the number of arguments that follow. The number i travels as the pointer value
    // itself, so nothing is allocated for it.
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
    // F_GETFD only asks about the descriptor, so a failure with EBADF shows that the job closed
    // it. The write end stays with the test.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    close(fds[1]);
}

TEST_F(LazyfreeTest, FsyncOfAClosedDescriptorIsNotADiskError) {
    // Starts from a good status, so an error left by an earlier job cannot be mistaken for the
    // result of this one.
    server.aof_bio_fsync_status = C_OK;
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd); // fsync now fails with EBADF
    bioCreateFsyncJob(fd);
    for (int i = 0; i < 5000 && bioPendingJobsOfType(BIO_AOF_FSYNC); i++) bioWaitStepOfType(BIO_AOF_FSYNC);
    EXPECT_EQ(server.aof_bio_fsync_status.load(), C_OK);
}

TEST_F(LazyfreeTest, FreeEffortByTypeAndEncoding) {
    robj *str = createStringObject(std::string(1000, 'x').c_str(), 1000);
    // Effort counts pieces to free, not bytes: 1000 characters are still one piece, while each
    // member of a table set counts, giving 65 below.
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, str), 1u);
    decrRefCount(str);

    robj *set = bigSet(65);
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, set), 65u);
    decrRefCount(set);

    robj *hash = createHashObject(); // compact encoding
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, hash), 1u);
    decrRefCount(hash);

    robj *list = createQuicklistObject();
    quicklist *ql = (quicklist *)list->ptr;
    // len is the number of quicklist nodes, not of elements, as a node is what gets freed in one
    // go.
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, list), ql->len);
    decrRefCount(list);
}

TEST_F(LazyfreeTest, DeleteQueuesOnlyValuesAboveTheThreshold) {
    // The limit is strict: 64 members are freed by the caller, 65 go to the background thread.
    struct Case {
        int members;
        bool background;
    } cases[] = {{64, false}, {65, true}, {1000, true}};
    for (const Case &tc : cases) {
        size_t freed_before = lazyfreeGetFreedObjectsCount();
        addKey("k", bigSet(tc.members));
        robj *key = createStringObject("k", 1);
        EXPECT_EQ(dbAsyncDelete(&db, key), 1);
        EXPECT_EQ(dictSize(db.dict), 0u);
        drainLazyFree();
        // One queued value adds 1 however many members it has. A value freed by the caller leaves
        // the counter alone, so 64 members give 0.
        EXPECT_EQ(lazyfreeGetFreedObjectsCount() - freed_before, tc.background ? 1u : 0u) << tc.members;
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), 0u);
        EXPECT_EQ(dbAsyncDelete(&db, key), 0); // gone
        decrRefCount(key);
    }
}

TEST_F(LazyfreeTest, DeleteRemovesTheExpireEntryToo) {
    addKey("k", bigSet(100));
    sds name = sdsnew("k");
    dictEntry *de = dictFind(db.dict, name);
    sdsfree(name);
    ASSERT_NE(de, nullptr);
    // The expire entry reuses the key string of the main table instead of a copy. Only one of the
    // tables may free that string, so deletion has to remove the expire entry while the key is
    // still valid.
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
    // With 200 members the effort is well above the limit, but the count is 2. The call only gives
    // up one reference, leaving 1 for the other holder.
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
    // Kept only to compare addresses. After the call the old table belongs to the background job
    // and must not be read.
    dict *old = db.dict;
    size_t freed_before = lazyfreeGetFreedObjectsCount();
    emptyDbAsync(&db);
    EXPECT_NE(db.dict, old);
    EXPECT_EQ(dictSize(db.dict), 0u);
    drainLazyFree();
    // The counter grows by the number of keys, 10, and not by one for the table that was handed
    // over.
    EXPECT_EQ(lazyfreeGetFreedObjectsCount() - freed_before, 10u);
    EXPECT_EQ(lazyfreeGetPendingObjectsCount(), 0u);
}

TEST_F(LazyfreeTest, SmallScriptDictIsFreedAtOnce) {
    dict *d = dictCreate(&sdsTempSetDictType, NULL); // frees nothing per entry
    size_t freed_before = lazyfreeGetFreedObjectsCount();
    freeLuaScriptsAsync(d);
    // Checked without draining first: an empty table is below the limit, so it was freed within
    // the call. The callee took ownership, so the test does not release d.
    EXPECT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 0u);
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed_before);
}

} // namespace
