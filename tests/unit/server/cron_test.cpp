// The timer's helpers: dynamic hz, run_with_period, instantaneous metrics,
// the fork routine and the reaping of children.

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/clocks/monotonic.h"
#include "persistence/ksf.h"
#include "server/process/cron.h"
#include "server/net/networking.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Drives the cron helpers directly, one at a time, with the timer itself not running. A test
// writes the global server fields a helper reads (hz, cronloops, unixtime, child_type), calls it
// and checks the fields it changed. The fixture starts with no child and with the child info pipe
// closed, so a fork begins from a clean state. The client steps work on clients made without a
// connection, which the test itself frees. Most expected values can be worked out by hand from the
// inputs, while the fork test uses real child processes and polls for their end.
class CronTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        set(server.child_type, CHILD_TYPE_NONE);
        keep(server.child_info_pipe);
        server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
    }
};

TEST_F(CronTest, DynamicHzGrowsWithClients) {
    // The results fit doubling hz while clients / hz is above 200, with a cap of 500. With 10 hz,
    // 2000 clients give exactly 200 and nothing changes, but 2010 give 201 and hz becomes 20. For
    // 10000 clients the steps are 1000, 500, 250 and 125 per run, so it stops at 80. Starting from
    // 300, 70000 clients give 233, and the doubled 600 is cut to 500.
    struct {
        int config_hz;
        unsigned long clients;
        int hz;
    } cases[] = {
        {10, 0, 10},        {10, 2000, 10},    {10, 2010, 20},      {10, 10000, 80},
        {10, 1000000, 500}, {300, 70000, 500}, {500, 1000000, 500}, {1, 201, 2},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(computeDynamicHz(tc.config_hz, tc.clients), tc.hz) << tc.config_hz << " " << tc.clients;
}

TEST_F(CronTest, RunWithPeriod) {
    auto runs = [](int ms, int loops) {
        int n = 0;
        // The loop variable is server.cronloops itself, because run_with_period decides from that
        // counter and server.hz whether this turn is due.
        for (server.cronloops = 0; server.cronloops < loops; server.cronloops++) { run_with_period(ms) n++; }
        return n;
    };
    // At 10 hz a turn lasts 100 ms, so a 100 ms period is due on every turn, 1000 ms on every
    // 10th, and 5000 ms on every 50th, which in 100 turns means turns 0 and 50.
    server.hz = 10;
    EXPECT_EQ(runs(100, 100), 100);
    EXPECT_EQ(runs(1000, 100), 10);
    EXPECT_EQ(runs(5000, 100), 2);
    // A turn is now 2 ms, so the same 100 ms period is due only on every 50th turn.
    server.hz = 500;
    EXPECT_EQ(runs(100, 100), 2);
    server.cronloops = 0;
}

TEST_F(CronTest, InstantaneousMetricIsTheMeanOfSamples) {
    // The whole metrics array is saved, since the test overwrites one of its entries through a
    // reference.
    keep(server.inst_metric);
    instMetric &m = server.inst_metric[STATS_METRIC_COMMAND];
    memset(&m, 0, sizeof(m));
    for (int j = 0; j < STATS_METRIC_SAMPLES; j++) m.samples[j] = 160;
    EXPECT_EQ(getInstantaneousMetric(STATS_METRIC_COMMAND), 160);
    // A sample taken in the same millisecond as the last counts 0.
    m.last_sample_time = (long long)(getMonotonicUs() / 1000) + 100000;
    // The last sample time lies 100 seconds ahead of the clock, so no time has passed as far as
    // the helper can tell. The rate stored is 0, yet the index and the last count still advance,
    // so the next sample measures from 1000.
    trackInstantaneousMetric(STATS_METRIC_COMMAND, 1000);
    EXPECT_EQ(m.samples[0], 0);
    EXPECT_EQ(m.idx, 1);
    EXPECT_EQ(m.last_sample_count, 1000);
    // One of the 16 samples went from 160 to 0, so the mean is 15 * 160 / 16 = 150.
    EXPECT_EQ(getInstantaneousMetric(STATS_METRIC_COMMAND), 150);
    m.last_sample_time = (long long)(getMonotonicUs() / 1000) - 1000;
    m.last_sample_count = 0;
    trackInstantaneousMetric(STATS_METRIC_COMMAND, 500);
    // 500 operations in 1000 ms give 500 per second. Time spent between setting the field and
    // sampling only lowers the rate, and the bound of 450 leaves room for about 111 ms of delay.
    EXPECT_GE(m.samples[1], 450);
    EXPECT_LE(m.samples[1], 500);
}

TEST_F(CronTest, ExitStatusDecoding) {
    struct {
        // A raw wait status: the exit code sits in the second byte and a terminating signal in the
        // low bits, so 3 << 8 is a normal exit with code 3 and a bare SIGKILL is a death by
        // signal.
        int statloc;
        int exitcode, bysignal;
    } cases[] = {
        {0, 0, 0},                                      // exit 0
        {3 << 8, 3, 0},                                 // exit 3
        {SERVER_CHILD_NOERROR_RETVAL << 8, 1, SIGUSR1}, // stopped by its parent
        {SIGKILL, -1, SIGKILL},                         // killed
    };
    for (const auto &tc : cases) {
        int exitcode, bysignal;
        decodeChildExitStatus(tc.statloc, &exitcode, &bysignal);
        EXPECT_EQ(exitcode, tc.exitcode) << tc.statloc;
        EXPECT_EQ(bysignal, tc.bysignal) << tc.statloc;
    }
}

TEST_F(CronTest, ForkedChildIsReaped) {
    set(server.stat_total_forks, 0);
    // The handler that runs when the snapshot child ends may change these fields, so they are
    // saved before the first fork.
    keep(server.lastbgsave_status);
    keep(server.ksf_child_type);
    keep(server.lastsave);
    keep(server.ksf_save_time_last);
    keep(server.ksf_save_time_start);
    // Two rounds, one child that succeeds and one that fails. The second can fork only because the
    // first was reaped and child_type went back to CHILD_TYPE_NONE.
    for (int code : {0, 3}) {
        server.ksf_child_type = KSF_CHILD_TYPE_DISK; // as a background save sets it
        int pid = keldoFork(CHILD_TYPE_KSF);
        // The child leaves with _exit, so it runs no exit handlers and does not flush stdio
        // buffers copied from the test process, which would print their contents twice.
        if (pid == 0) _exit(code);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(hasActiveChildProcess());
        EXPECT_EQ(server.child_type, CHILD_TYPE_KSF);
        // An exclusive child already runs.
        EXPECT_EQ(keldoFork(CHILD_TYPE_AOF), -1);
        // The child ends at its own pace, so one check could come too early. At most 500 waits of
        // 10 ms bound the loop to about 5 seconds instead of hanging the run.
        for (int tries = 0; tries < 500 && hasActiveChildProcess(); tries++) {
            checkChildrenDone();
            if (hasActiveChildProcess()) usleep(10000);
        }
        EXPECT_FALSE(hasActiveChildProcess());
        EXPECT_EQ(server.child_type, CHILD_TYPE_NONE);
        // The snapshot's done handler saw the outcome.
        EXPECT_EQ(server.lastbgsave_status, code == 0 ? C_OK : C_ERR);
    }
    // Only the two successful forks count; the refused AOF forks left the counter alone.
    EXPECT_EQ(server.stat_total_forks, 2);
}

// ---------------------------------------------------------------------------
// Client cron steps.

TEST_F(CronTest, QueryBufferShrinksWhenMostlyUnusedOrIdle) {
    set(server.unixtime, (time_t)100000);
    struct {
        const char *name;
        size_t alloc, len, peak;
        time_t idle;
        bool shrinks;
    } cases[] = {
        {"small buffer", 20000, 10, 0, 10, false},
        {"big, peak far below its size", 100000, 10, 0, 0, true},
        {"big, peak near its size, busy", 100000, 10, 90000, 0, false},
        {"big, peak near its size, idle", 100000, 10, 90000, 3, true},
        {"big, idle, little free room", 100000, 98000, 99000, 3, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        client *c = createClient(nullptr);
        // Sets the allocation to the exact size of the case. The text added next fits into it, so
        // the buffer does not grow, which the assertion below confirms before the step is tried.
        c->querybuf = sdsResize(c->querybuf, tc.alloc, 0);
        c->querybuf = sdscatlen(c->querybuf, std::string(tc.len, 'q').data(), tc.len);
        ASSERT_EQ(sdsalloc(c->querybuf), tc.alloc);
        c->querybuf_peak = tc.peak;
        c->lastinteraction = server.unixtime - tc.idle;
        EXPECT_EQ(clientsCronResizeQueryBuffer(c), 0);
        if (tc.shrinks)
            EXPECT_LE(sdsalloc(c->querybuf), tc.len + 4096);
        else
            EXPECT_EQ(sdsalloc(c->querybuf), tc.alloc);
        EXPECT_EQ(sdslen(c->querybuf), tc.len); // the bytes stay
        // The peak starts afresh after a run in all five cases, whether or not the buffer shrank.
        EXPECT_EQ(c->querybuf_peak, 0u);
        freeClient(c);
    }
}

// Input piling up unparsed keeps the room reads gave it through runs with
// no read in between, and while its client is idle: dropping it had the
// next read copy the whole buffer again, at every run, so a slow sender's
// pile cost its length times the runs.
TEST_F(CronTest, QueryBufferOfPiledUpInputKeepsItsRoom) {
    server.unixtime = 100000;
    for (time_t idle : {0, 3}) {
        SCOPED_TRACE(idle);
        client *c = createClient(nullptr);
        // 50000 bytes stay free behind the 100000 pending ones, so there is room worth giving back
        // and only the pending input speaks against it.
        c->querybuf = sdsResize(c->querybuf, 150000, 0);
        c->querybuf = sdscatlen(c->querybuf, std::string(100000, 'q').data(), 100000);
        c->querybuf_peak = 100000;
        c->lastinteraction = server.unixtime - idle;
        // The test above expects a run to zero the peak, so from the second run on the step can no
        // longer rely on the 100000 recorded here.
        for (int run = 0; run < 3; run++) {
            EXPECT_EQ(clientsCronResizeQueryBuffer(c), 0);
            EXPECT_EQ(sdsalloc(c->querybuf), 150000u) << "run " << run;
        }
        freeClient(c);
    }
}

TEST_F(CronTest, ClientMemoryIsCountedUnderItsCurrentClass) {
    size_t *by_class = server.stat_clients_type_memory;
    // Totals are compared with these starting values, since other clients may already be counted
    // in them.
    size_t normal0 = by_class[CLIENT_TYPE_NORMAL], pubsub0 = by_class[CLIENT_TYPE_PUBSUB];
    client *c = createClient(nullptr);
    c->querybuf = sdsMakeRoomFor(c->querybuf, 50000);

    EXPECT_EQ(clientsCronTrackClientsMemUsage(c), 0);
    size_t mem = c->client_cron_last_memory_usage;
    EXPECT_GE(mem, zmalloc_size(c) + 50000);
    EXPECT_EQ(by_class[CLIENT_TYPE_NORMAL], normal0 + mem);

    // A class change moves the whole amount.
    c->flags |= CLIENT_PUBSUB;
    clientsCronTrackClientsMemUsage(c);
    EXPECT_EQ(by_class[CLIENT_TYPE_NORMAL], normal0);
    EXPECT_EQ(by_class[CLIENT_TYPE_PUBSUB], pubsub0 + c->client_cron_last_memory_usage);

    // The recent peaks see the input buffer.
    memset(server.clients_peak_mem_input, 0, sizeof(server.clients_peak_mem_input));
    memset(server.clients_peak_mem_output, 0, sizeof(server.clients_peak_mem_output));
    clientsCronTrackExpansiveClients(c, 3);
    // Both start at values the checks below would refuse, so the test fails if either one is not
    // written.
    size_t in = 0, out = 1;
    getExpansiveClientsInfo(&in, &out);
    EXPECT_GE(in, (size_t)50000);
    EXPECT_EQ(out, 0u);

    // Freeing the client takes its contribution away.
    c->flags &= ~CLIENT_PUBSUB;
    // The flag was cleared with no tracking run since, so the amount still stands under the
    // pub/sub class. Freeing must subtract from the class last recorded, not from the one the
    // flags now give; otherwise pub/sub would stay too high and normal would drop too low.
    freeClient(c);
    EXPECT_EQ(by_class[CLIENT_TYPE_PUBSUB], pubsub0);
    EXPECT_EQ(by_class[CLIENT_TYPE_NORMAL], normal0);
}

// During a long blocking operation the cron catches up with the runs it
// missed, one timer period at a time.
TEST_F(CronTest, WhileBlockedCronCatchesUpMissedRuns) {
    server.hz = 10;
    server.blocking_op_nesting = 0;
    blockingOperationStarts();
    long long start = server.blocked_last_cron;
    ASSERT_NE(start, 0);
    blockingOperationStarts(); // nested: the start time stays
    EXPECT_EQ(server.blocked_last_cron, start);

    long long loops = server.cronloops;
    server.mstime = start + 350;
    // At 10 hz a period is 100 ms. Runs are due at start, +100, +200 and +300, which makes four,
    // and the next due time becomes start + 400, still ahead of the clock at start + 350.
    whileBlockedCron();
    EXPECT_EQ(server.cronloops, loops + 4);
    EXPECT_EQ(server.blocked_last_cron, start + 400);
    whileBlockedCron(); // not due yet
    EXPECT_EQ(server.cronloops, loops + 4);

    // Ends only the inner level, so the due time stays; the outer end is what resets it to 0.
    blockingOperationEnds();
    EXPECT_EQ(server.blocked_last_cron, start + 400);
    blockingOperationEnds();
    EXPECT_EQ(server.blocked_last_cron, 0);
    EXPECT_EQ(server.blocking_op_nesting, 0);
}

TEST_F(CronTest, ChildTypeNames) {
    EXPECT_STREQ(strChildType(CHILD_TYPE_KSF), "KSF");
    EXPECT_STREQ(strChildType(CHILD_TYPE_AOF), "AOF");
    EXPECT_STREQ(strChildType(CHILD_TYPE_LDB), "LDB");
    EXPECT_STREQ(strChildType(CHILD_TYPE_MODULE), "MODULE");
    // 9 stands for a type with no name of its own.
    EXPECT_STREQ(strChildType(9), "Unknown");
    EXPECT_TRUE(isMutuallyExclusiveChildType(CHILD_TYPE_MODULE));
    // Unlike the snapshot child above, which kept an AOF child from starting, this type does not
    // claim the single exclusive slot.
    EXPECT_FALSE(isMutuallyExclusiveChildType(CHILD_TYPE_LDB));
}

} // namespace
