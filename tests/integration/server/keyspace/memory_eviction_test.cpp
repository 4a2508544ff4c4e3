// Memory limit, eviction policies and lazy freeing against a running server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fixture.h"

using keldotest::Show;

namespace {

// Each test starts its own server with the policy it needs, sets the limit over the connection
// with CONFIG SET, and judges the outcome from replies and INFO counters. Limits are either 1
// byte, which the server always exceeds, or relative to the current used_memory, because the
// baseline differs between builds and allocators. Tests that set a limit put it back to 0, meaning
// no limit, at the end.
class MemoryEvictionTest : public keldotest::ServerTest {
protected:
    // A numeric field of INFO, -1 when missing.
    long long info(const keldotest::ContextPtr &c, const std::string &field) {
        auto r = Cmd(c, "INFO");
        // A failed or non-string reply also gives -1, so a check that a counter equals 0 cannot
        // pass on a missing answer.
        if (!r || r->type != KELDO_REPLY_STRING) return -1;
        return keldotest::InfoField(keldotest::ReplyText(r), field);
    }
    void setLimitAbove(const keldotest::ContextPtr &c, long long extra) {
        long long used = info(c, "used_memory");
        // Stops before any limit is set when used_memory could not be read, since -1 + extra would
        // be a meaningless limit.
        ASSERT_GT(used, 0);
        EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory %lld", used + extra).get()), "+OK");
    }
};

TEST_F(MemoryEvictionTest, NoevictionRefusesWritesOnly) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    for (int i = 0; i < 20; i++) EXPECT_EQ(Show(Cmd(c, "SET k%d %s", i, "value").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "new", "v").get()),
              "-OOM command not allowed when used memory > 'maxmemory'.");
    EXPECT_EQ(Show(Cmd(c, "GET k1").get()), "\"value\"");
    // DEL is accepted over the limit because it can only release memory.
    EXPECT_EQ(Show(Cmd(c, "DEL k1").get()), ":1");
    EXPECT_EQ(info(c, "evicted_keys"), 0);
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 0").get()), "+OK");
    // The same SET that was refused now succeeds, so the limit alone caused the refusal.
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "new", "v").get()), "+OK");
}

TEST_F(MemoryEvictionTest, VolatilePolicyWithoutVolatileKeys) {
    ASSERT_TRUE(StartServer({"maxmemory-policy volatile-lru"}));
    auto c = Connect();
    // None of these keys has a TTL, so volatile-lru finds nothing it may evict and has to refuse
    // the write as noeviction does.
    for (int i = 0; i < 20; i++) EXPECT_EQ(Show(Cmd(c, "SET k%d %s", i, "value").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "new", "v").get()),
              "-OOM command not allowed when used memory > 'maxmemory'.");
    EXPECT_EQ(info(c, "evicted_keys"), 0);
    // Exactly 20 shows both that no key was dropped and that the refused "new" was not stored.
    EXPECT_EQ(Show(Cmd(c, "DBSIZE").get()), ":20");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 0").get()), "+OK");
}

TEST_F(MemoryEvictionTest, AllkeysLruKeepsRecentlyReadKeys) {
    ASSERT_TRUE(StartServer({"maxmemory-policy allkeys-lru", "maxmemory-samples 10"}));
    auto c = Connect();
    std::string value(1000, 'x');
    // The fresh values carry 800 * 1000 bytes against 200,000 bytes of room, so about 600 KB or
    // more must be evicted. The 1500 cold keys can cover that without any hot key being needed.
    const int hot = 100, cold = 1500, fresh = 800;
    for (int i = 0; i < hot; i++) ASSERT_EQ(Show(Cmd(c, "SET hot:%d %s", i, value.c_str()).get()), "+OK");
    for (int i = 0; i < cold; i++) ASSERT_EQ(Show(Cmd(c, "SET cold:%d %s", i, value.c_str()).get()), "+OK");
    // Leave room for only part of what follows.
    setLimitAbove(c, 200 * 1000);
    long long limit = 0;
    {
        // The helper keeps its computed limit to itself, so it is read back here; element 0 of the
        // reply is the parameter name and element 1 its value.
        auto r = Cmd(c, "CONFIG GET maxmemory");
        ASSERT_NE(r, nullptr);
        limit = std::stoll(std::string(r->element[1]->str, r->element[1]->len));
    }
    // Let the untouched keys age (the access clock counts seconds), then
    // read the hot keys and keep writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (int i = 0; i < hot; i++) ASSERT_EQ(Show(Cmd(c, "GET hot:%d", i).get()), "\"" + value + "\"");
    for (int i = 0; i < fresh; i++) {
        ASSERT_EQ(Show(Cmd(c, "SET fresh:%d %s", i, value.c_str()).get()), "+OK");
        // Rereading the hot keys every 50 writes keeps their access stamps as recent as those of
        // the fresh keys.
        if (i % 50 == 0) {
            for (int h = 0; h < hot; h++) Cmd(c, "GET hot:%d", h);
        }
    }
    EXPECT_GT(info(c, "evicted_keys"), 0);
    long long used = info(c, "used_memory");
    EXPECT_LE(used, limit + 64 * 1024) << "used " << used << " limit " << limit;
    // The lower bound catches eviction that runs far past the limit instead of stopping near it.
    EXPECT_GE(used, limit - 512 * 1024) << "used " << used << " limit " << limit;
    int hot_left = 0, cold_left = 0;
    for (int i = 0; i < hot; i++) hot_left += Show(Cmd(c, "EXISTS hot:%d", i).get()) == ":1";
    for (int i = 0; i < cold; i++) cold_left += Show(Cmd(c, "EXISTS cold:%d", i).get()) == ":1";
    // LRU eviction picks from samples and is approximate, so up to 5 of the 100 hot keys may be
    // lost.
    EXPECT_GE(hot_left, hot * 95 / 100) << "cold left " << cold_left;
    EXPECT_LT(cold_left, cold);
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 0").get()), "+OK");
}

TEST_F(MemoryEvictionTest, LoweringTheLimitEvictsAtOnceAndTheTimerFinishes) {
    // Tenacity 0: every call stops after 16 keys and the continuation timer
    // carries on between requests.
    ASSERT_TRUE(StartServer({"maxmemory-policy allkeys-random", "maxmemory-eviction-tenacity 0"}));
    auto c = Connect();
    std::string value(1000, 'x');
    for (int i = 0; i < 2000; i++) ASSERT_EQ(Show(Cmd(c, "SET k%d %s", i, value.c_str()).get()), "+OK");
    long long used = info(c, "used_memory");
    long long limit = used - 1000 * 1000;
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory %lld", limit).get()), "+OK");
    // Only a lower bound, as the timer may already have evicted more than the first 16 keys by the
    // time INFO answers.
    EXPECT_GE(info(c, "evicted_keys"), 16);
    // INFO's own reply is part of what it measures: allow a little above.
    const long long slack = 16 * 1024;
    keldotest::WaitUntil([&] { return info(c, "used_memory") <= limit + slack; });
    EXPECT_LE(info(c, "used_memory"), limit + slack);
    // With fewer than 800 evictions, each key would have to release over 1200 bytes to get there,
    // more than a 1000-byte value and its overhead should take.
    EXPECT_GE(info(c, "evicted_keys"), 800); // about 1 MB of 1 KB values
    EXPECT_NE(server().LogTail().find("WARNING: the new maxmemory value set via CONFIG SET"),
              std::string::npos);
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 0").get()), "+OK");
}

TEST_F(MemoryEvictionTest, LazyFreeCounters) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    std::string big(100000, 'b');
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "big", big.c_str()).get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "UNLINK big").get()), ":1");
    EXPECT_EQ(info(c, "lazyfreed_objects"), 0); // a string is freed at once
    for (int i = 0; i < 100; i++) ASSERT_EQ(Show(Cmd(c, "SET k%d %s", i, "v").get()), "+OK");
    // "big" is already unlinked, so the database holds exactly the 100 small keys and the counter
    // must end at 100.
    EXPECT_EQ(Show(Cmd(c, "FLUSHALL ASYNC").get()), "+OK");
    long long freed = -1;
    keldotest::WaitUntil([&] { return (freed = info(c, "lazyfreed_objects")) == 100; });
    EXPECT_EQ(freed, 100);
    EXPECT_EQ(info(c, "lazyfree_pending_objects"), 0);
    EXPECT_EQ(Show(Cmd(c, "CONFIG RESETSTAT").get()), "+OK");
    EXPECT_EQ(info(c, "lazyfreed_objects"), 0);
}

TEST_F(MemoryEvictionTest, LazyUserFlushChoosesTheBackgroundFree) {
    // Whole databases handed to the lazy-free thread count every key in
    // lazyfreed_objects; a synchronous flush counts nothing.
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    // An explicit SYNC or ASYNC, in either letter case, overrides lazyfree-lazy-user-flush; the
    // setting decides only for a bare FLUSHALL or FLUSHDB.
    struct Case {
        const char *lazy_user_flush;
        const char *flush;
        long long counted; // of the 50 keys
    } cases[] = {
        {"no", "FLUSHALL", 0},        {"yes", "FLUSHALL", 50},     {"yes", "FLUSHALL SYNC", 0},
        {"no", "FLUSHALL ASYNC", 50}, {"no", "FLUSHDB", 0},        {"yes", "FLUSHDB", 50},
        {"yes", "FLUSHDB sync", 0},   {"no", "flushdb async", 50},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.lazy_user_flush) + " " + tc.flush);
        EXPECT_EQ(Show(Cmd(c, "CONFIG SET lazyfree-lazy-user-flush %s", tc.lazy_user_flush).get()), "+OK");
        // Zeroes the counter so that each case counts only its own 50 keys. This relies on the
        // previous case having waited until nothing was pending, or late frees would be added
        // here.
        EXPECT_EQ(Show(Cmd(c, "CONFIG RESETSTAT").get()), "+OK");
        for (int i = 0; i < 50; i++) ASSERT_EQ(Show(Cmd(c, "SET k%d %s", i, "v").get()), "+OK");
        EXPECT_EQ(Show(Cmd(c, tc.flush).get()), "+OK");
        // The keyspace is empty as soon as the flush replies, even when the memory is still being
        // freed in the background.
        EXPECT_EQ(Show(Cmd(c, "DBSIZE").get()), ":0");
        long long freed = -1;
        keldotest::WaitUntil([&] {
            freed = info(c, "lazyfreed_objects");
            return freed == tc.counted && info(c, "lazyfree_pending_objects") == 0;
        });
        EXPECT_EQ(freed, tc.counted);
        EXPECT_EQ(info(c, "lazyfree_pending_objects"), 0);
    }
}

} // namespace
