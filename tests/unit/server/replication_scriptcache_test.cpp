// The replica script cache: lookups ignore case, and the 10001st distinct
// digest evicts the oldest one.

#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/sds.h"
#include "persistence/replication.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Pads n with zeros to 40 lowercase hex digits, so 10 ends in "a" and different numbers give
// different digests. The caller frees the string.
sds digest(int n) { return sdscatprintf(sdsempty(), "%040x", n); }

// A cache of the test's own, released at tear-down.
class ReplicationScriptCacheTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keep(server.repl_scriptcache_dict);
        keep(server.repl_scriptcache_fifo);
        keep(server.repl_scriptcache_size);
        replicationScriptCacheInit();
    }
    void TearDown() override {
        // The dict and list made by SetUp are released while server still points at them, before
        // the base class tears down.
        dictRelease(server.repl_scriptcache_dict);
        listRelease(server.repl_scriptcache_fifo);
        RestoringTest::TearDown();
    }
};

TEST_F(ReplicationScriptCacheTest, EvictsTheOldestBeyondItsCapacity) {
    // Fills the cache to its capacity without evicting anything. Each string is freed straight
    // after the add, so later lookups rely on the cache having its own copy.
    for (int j = 0; j < 10000; j++) {
        sds d = digest(j);
        replicationScriptCacheAdd(d);
        sdsfree(d);
    }
    sds first = digest(0);
    sds upper = sdsnew("000000000000000000000000000000000000000A"); // 10, any case
    EXPECT_TRUE(replicationScriptCacheExists(first));
    EXPECT_TRUE(replicationScriptCacheExists(upper));

    sds extra = digest(10000);
    // One entry too many pushes out digest 0, the first added, while digest 10 stays.
    replicationScriptCacheAdd(extra);
    EXPECT_FALSE(replicationScriptCacheExists(first));
    EXPECT_TRUE(replicationScriptCacheExists(extra));
    EXPECT_TRUE(replicationScriptCacheExists(upper));

    replicationScriptCacheFlush();
    EXPECT_FALSE(replicationScriptCacheExists(extra));
    sdsfree(first);
    sdsfree(upper);
    sdsfree(extra);
}

} // namespace
