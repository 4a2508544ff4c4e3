// Expiry end to end: the EXPIRE family with its limits, TTL/PTTL rounding
// and special values, PERSIST, TOUCH, and active expiry removing keys that
// no client touches.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::Show;

class ExpireTest : public keldotest::ConnectedServerTest {};

TEST_F(ExpireTest, ExpireFamilyLimitsAndDeletes) {
    Check({
        {{"EXPIRE", "missing", "10"}, ":0"},
        {{"SET", "k", "v"}, "+OK"},
        {{"EXPIRE", "k", "abc"}, "-ERR value is not an integer or out of range"},
        {{"EXPIRE", "k", "9223372036854776"}, "-ERR invalid expire time in expire"},
        {{"EXPIRE", "k", "-9223372036854776"}, "-ERR invalid expire time in expire"},
        {{"EXPIREAT", "k", "9223372036854776"}, "-ERR invalid expire time in expireat"},
        {{"PEXPIRE", "k", "9223372036854775807"}, "-ERR invalid expire time in pexpire"},
        {{"EXISTS", "k"}, ":1"},
        {{"PEXPIREAT", "k", "9223372036854775806"}, ":1"},
        {{"PERSIST", "k"}, ":1"},
        {{"PERSIST", "k"}, ":0"},
        {{"PERSIST", "missing"}, ":0"},
        // A time already past deletes the key on a master.
        {{"EXPIRE", "k", "0"}, ":1"},
        {{"EXISTS", "k"}, ":0"},
        {{"SET", "k", "v"}, "+OK"},
        {{"EXPIRE", "k", "-5"}, ":1"},
        {{"EXISTS", "k"}, ":0"},
        {{"SET", "k", "v"}, "+OK"},
        {{"PEXPIREAT", "k", "1"}, ":1"},
        {{"EXISTS", "k"}, ":0"},
    });
}

TEST_F(ExpireTest, TtlRoundingAndSpecialValues) {
    Check({
        {{"TTL", "missing"}, ":-2"},
        {{"PTTL", "missing"}, ":-2"},
        {{"SET", "k", "v"}, "+OK"},
        {{"TTL", "k"}, ":-1"},
        {{"PTTL", "k"}, ":-1"},
        {{"SET", "c", "v", "EX", "100"}, "+OK"},
        {{"TTL", "c"}, ":100"},
    });
    // TTL rounds the remaining milliseconds to the nearest second. The pair
    // of commands is retried when the machine was too slow to tell.
    // slack: how long the SET and TTL pair may take for the answer to hold
    // (1520 ms left rounds up to 2 only while at least 1500 ms remain).
    struct Rounding {
        std::string px, ttl;
        int slack_ms;
    };
    for (const Rounding &k : std::vector<Rounding>{{"1800", ":2", 250},
                                                   {"1200", ":1", 150},
                                                   {"1499", ":1", 900},
                                                   {"1520", ":2", 18},
                                                   {"400", ":0", 300}}) {
        std::string got;
        for (int attempt = 0; attempt < 5; attempt++) {
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(Run({"SET", "r", "v", "PX", k.px}), "+OK");
            got = Run({"TTL", "r"});
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(k.slack_ms)) break;
        }
        EXPECT_EQ(got, k.ttl) << "PX " << k.px;
    }

    std::string pttl = Run({"PTTL", "c"});
    ASSERT_EQ(pttl.substr(0, 1), ":");
    long long ms = std::stoll(pttl.substr(1));
    EXPECT_GT(ms, 98000);
    EXPECT_LE(ms, 100000);
}

TEST_F(ExpireTest, TouchCountsEveryNamedKey) {
    Check({
        {{"SET", "k", "v"}, "+OK"},
        {{"TOUCH", "k", "k", "missing"}, ":2"},
    });
}

TEST_F(ExpireTest, ActiveExpiryRemovesUntouchedKeys) {
    const int N = 10000;
    for (int base = 0; base < N; base += 500) {
        // A pipeline of SET ... PX 50, read back in one go.
        for (int j = base; j < base + 500; j++) {
            std::string key = "vol:" + std::to_string(j);
            ASSERT_EQ(keldoAppendCommand(c_.get(), "SET %s v PX 50", key.c_str()), 0);
        }
        for (int j = base; j < base + 500; j++) {
            void *reply = nullptr;
            ASSERT_EQ(keldoGetReply(c_.get(), &reply), 0);
            EXPECT_EQ(Show((keldoReply *)reply), "+OK");
            freeReplyObject(reply);
        }
    }
    ASSERT_EQ(Run({"SET", "stays", "v"}), "+OK");

    // No client touches the keys: only the active cycle can remove them.
    std::string dbsize;
    keldotest::WaitUntil([&] { return (dbsize = Run({"DBSIZE"})) == ":1"; }, keldotest::kWaitBound,
                         std::chrono::milliseconds(100));
    EXPECT_EQ(dbsize, ":1");
    std::string info = Run({"INFO", "stats"});
    EXPECT_NE(info.find("expired_keys:10000"), std::string::npos) << info;
}

TEST_F(ExpireTest, RandomkeyEndsWhileWritesArePausedAndEveryKeyIsExpired) {
    // The keys expire only once the pause has begun, so neither the active
    // cycle nor a lookup can have removed any of them before.
    for (int j = 0; j < 20; j++) ASSERT_EQ(Run({"SET", "k" + std::to_string(j), "v", "PX", "300"}), "+OK");
    std::string paused = Run({"CLIENT", "PAUSE", "5000", "WRITE"});
    if (paused != "+OK") GTEST_SKIP() << "client pause not available: " << paused;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The keys are logically expired but may not be deleted during the
    // pause: RANDOMKEY must still answer (with one of them), reads see no
    // key, and nothing is removed.
    std::string r = Run({"RANDOMKEY"});
    EXPECT_EQ(r.substr(0, 2), "\"k") << r;
    EXPECT_EQ(Run({"GET", "k0"}), "(nil)");
    EXPECT_EQ(Run({"DBSIZE"}), ":20");
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
}

} // namespace
