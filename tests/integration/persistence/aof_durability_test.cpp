// Kill -9 under write load, then restart from the append-only file: with
// appendfsync always no acknowledged write is lost; with everysec the loss
// is bounded to about two seconds of writes. The trial counts are kept small
// so that the suite stays short.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

using Clock = std::chrono::steady_clock;

class AofDurabilityTest : public keldotest::ServerTest {
protected:
    // One trial: INCR counter until the server is killed after `load`;
    // returns the acknowledged values with the time of each reply.
    std::vector<std::pair<Clock::time_point, long long>> LoadAndKill(std::chrono::milliseconds load) {
        std::vector<std::pair<Clock::time_point, long long>> acked;
        keldotest::ContextPtr c = Connect();
        if (!c) return acked;
        WaitLoaded(c);
        std::thread killer([&] {
            std::this_thread::sleep_for(load);
            int status = server().KillAndWait(SIGKILL);
            EXPECT_TRUE(WIFSIGNALED(status)) << keldotest::DescribeWaitStatus(status);
        });
        while (true) {
            keldoReply *r = (keldoReply *)keldoContextCommand(c.get(), "INCR counter");
            if (r == nullptr) break; // the server is gone
            if (r->type == KELDO_REPLY_INTEGER) acked.push_back({Clock::now(), r->integer});
            freeReplyObject(r);
        }
        killer.join();
        return acked;
    }

    void WaitLoaded(const keldotest::ContextPtr &c) { EXPECT_TRUE(keldotest::WaitLoaded(c.get())); }

    // Starts again after a kill and reads the counter the file gives.
    long long Recovered() {
        EXPECT_TRUE(server().Start(options_));
        keldotest::ContextPtr c = Connect();
        if (!c) return -1;
        WaitLoaded(c);
        keldotest::ReplyPtr r = keldotest::Command(c.get(), "GET counter");
        if (!r || r->type == KELDO_REPLY_NIL) return 0;
        return std::stoll(std::string(r->str, r->len));
    }

    keldotest::ServerOptions options_;
};

} // namespace

TEST_F(AofDurabilityTest, AlwaysLosesNoAcknowledgedWrite) {
    options_.config = {"appendonly yes", "appendfsync always", "save \"\""};
    ASSERT_TRUE(StartServer(options_));
    std::mt19937 rng(12345);
    long long last_acked = 0;
    for (int trial = 0; trial < 25; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        auto acked = LoadAndKill(std::chrono::milliseconds(20 + rng() % 150));
        if (!acked.empty()) last_acked = acked.back().second;
        long long got = Recovered();
        // Every acknowledged INCR is there; at most the one in flight more.
        EXPECT_GE(got, last_acked);
        EXPECT_LE(got, last_acked + 1);
        last_acked = got;
    }
    EXPECT_GT(last_acked, 0); // the trials did write
}

TEST_F(AofDurabilityTest, EverysecLosesAtMostAboutTwoSeconds) {
    options_.config = {"appendonly yes", "appendfsync everysec", "save \"\""};
    ASSERT_TRUE(StartServer(options_));
    long long last_acked = 0;
    for (int trial = 0; trial < 2; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        auto acked = LoadAndKill(std::chrono::milliseconds(3000));
        Clock::time_point killed = Clock::now();
        long long got = Recovered();
        // Whatever was acknowledged more than 2.5 s before the kill is there.
        long long old_enough = last_acked;
        for (auto &[when, value] : acked)
            if (killed - when > std::chrono::milliseconds(2500)) old_enough = value;
        if (!acked.empty()) { EXPECT_LE(got, acked.back().second + 1); }
        EXPECT_GE(got, old_enough);
        last_acked = got;
    }
    EXPECT_GT(last_acked, 0);
}
