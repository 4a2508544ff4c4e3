// The latency monitor: the per-event ring, the analysis, the sparkline
// renderer, the DOCTOR texts and the LATENCY subcommands.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "server/process/latency.h"
#include "server/process/sparkline.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

// Feeds the latency monitor samples at chosen times and reads them back through the LATENCY
// command, the analysis function and the report builders. Samples land in the global
// latency_events, so SetUp and TearDown both empty it, and SetUp also fixes the server settings on
// which the DOCTOR advice depends. latency() runs one subcommand on a capturing client and returns
// the raw reply, while take() turns a returned sds into a std::string. The sparkline test uses
// sequences of its own and records no events.
class LatencyTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = 10;
        keldotest::ensureServerLists();
        // Created only when absent, so an event table left by an earlier test is emptied below
        // rather than replaced.
        if (latency_events == nullptr) latencyMonitorInit();
        latencyResetEvent(NULL);
        // A threshold of 0 means monitoring is disabled. Tests can still record, because
        // latencyAddSampleAt stores a sample without looking at the threshold.
        server.latency_monitor_threshold = 0;
        // In microseconds, so 10 ms: above the 5 ms monitor threshold that the DOCTOR test sets,
        // which brings out the slow log tuning advice.
        server.slowlog_log_slower_than = 10000;
        server.aof_fsync = AOF_FSYNC_NO;
        set(server.stat_fork_rate, 0);
    }
    void TearDown() override {
        latencyResetEvent(NULL);
        RestoringTest::TearDown();
    }

    // Runs LATENCY with the arguments on the capturing client; the reply in
    // KWP2 bytes.
    std::string latency(const std::vector<std::string> &args) {
        client *c = keldotest::replyClient();
        // Cleared before each run; otherwise the reply would start with the output of the previous
        // one.
        keldotest::replyClear(c);
        std::vector<std::string> argv = {"latency"};
        argv.insert(argv.end(), args.begin(), args.end());
        keldotest::setClientArgs(c, argv);
        latencyCommand(c);
        return keldotest::replyOutput(c);
    }

    // Takes ownership of s: it is freed here and must not be used afterwards.
    static std::string take(sds s) {
        std::string out(s, sdslen(s));
        sdsfree(s);
        return out;
    }
};

// Samples within one second share a slot that can only rise: 5 becomes 9, and 7 changes nothing.
// The next second opens a new slot with 3, while the all-time maximum stays 9.
TEST_F(LatencyTest, OneSamplePerSecondKeepsTheLargest) {
    time_t t = 1700000000;
    latencyAddSampleAt("command", 5, t);
    latencyAddSampleAt("command", 9, t);
    latencyAddSampleAt("command", 7, t);
    latencyAddSampleAt("command", 3, t + 1);
    EXPECT_EQ(latency({"HISTORY", "command"}),
              "*2\r\n*2\r\n:1700000000\r\n:9\r\n*2\r\n:1700000001\r\n:3\r\n");
    // LATEST: name, time and latency of the newest sample, all-time max.
    EXPECT_EQ(latency({"LATEST"}), "*1\r\n*4\r\n$7\r\ncommand\r\n:1700000001\r\n:3\r\n:9\r\n");
}

TEST_F(LatencyTest, TheRingKeepsTheLast160SecondsWithSamples) {
    // The loop below adds 161 samples two seconds apart to a ring of 160 slots, so exactly the
    // first one, latency 1 at t, is overwritten.
    time_t t = 1700000000;
    // Seconds with gaps: the ring counts seconds with samples, not wall time.
    for (int j = 0; j < 161; j++) latencyAddSampleAt("fork", j + 1, t + 2 * j);
    std::string history = latency({"HISTORY", "fork"});
    EXPECT_EQ(history.substr(0, 6), "*160\r\n");
    // Oldest first: the first sample went, the second is now the oldest.
    EXPECT_EQ(history.substr(6, 26), "*2\r\n:1700000002\r\n:2\r\n*2\r\n:");
    // The newest sample has j = 160, hence time t + 2 x 160 and latency 161.
    std::string last = "*2\r\n:" + std::to_string(t + 320) + "\r\n:161\r\n";
    EXPECT_EQ(history.substr(history.size() - last.size()), last);

    latencyStats ls;
    analyzeLatencyForEvent("fork", &ls);
    EXPECT_EQ(ls.samples, 160u);
    EXPECT_EQ(ls.min, 2u);
    EXPECT_EQ(ls.max, 161u);
    EXPECT_EQ(ls.all_time_high, 161u);
    // Integer division: 163 / 2 is 81. Around it, the distances 79 to 1 below sum to 3160 and 1 to
    // 80 above to 3240, so the mean deviation is 6400 / 160 = 40.
    EXPECT_EQ(ls.avg, (2u + 161u) / 2);
    EXPECT_EQ(ls.mad, 40u); // mean of |81 - k| for k = 2..161
}

TEST_F(LatencyTest, AnalysisOfAnUnknownEventIsAllZero) {
    latencyStats ls;
    // ls is uninitialised here, so the zeros must be written by the function even when the event
    // does not exist.
    analyzeLatencyForEvent("nothing", &ls);
    EXPECT_EQ(ls.all_time_high, 0u);
    EXPECT_EQ(ls.samples, 0u);
    EXPECT_EQ(ls.period, 0);
}

TEST_F(LatencyTest, ResetByNameIgnoresCaseAndCountsWhatWent) {
    latencyAddSampleAt("command", 1, 100);
    latencyAddSampleAt("fork", 1, 100);
    latencyAddSampleAt("expire-cycle", 1, 100);
    EXPECT_EQ(latency({"RESET", "nosuch"}), ":0\r\n");
    // The reply counts series actually removed. The second "fork" finds nothing left, so three
    // names give 2.
    EXPECT_EQ(latency({"RESET", "FORK", "fork", "Command"}), ":2\r\n");
    // Without names everything goes, and only expire-cycle is still there to count.
    EXPECT_EQ(latency({"RESET"}), ":1\r\n");
    EXPECT_EQ(latency({"LATEST"}), "*0\r\n");
    // An unknown event gives an empty array here, whereas GRAPH answers with an error.
    EXPECT_EQ(latency({"HISTORY", "fork"}), "*0\r\n");
}

TEST_F(LatencyTest, SubcommandsCheckTheirArgumentCount) {
    client *c = keldotest::replyClient();
    // Known subcommands with a wrong argument count and an unknown one must all end in the same
    // error.
    const std::vector<std::vector<std::string>> bad = {{"LATEST", "x"}, {"HISTORY"},   {"GRAPH"},
                                                       {"DOCTOR", "x"}, {"HELP", "x"}, {"NOSUCH"}};
    for (const auto &args : bad) {
        latency(args);
        // rfind with position 0 is a prefix test; the remainder of the line varies with the
        // subcommand and is not compared.
        EXPECT_EQ(keldotest::replyLastLine(c).rfind(
                      "-ERR Unknown subcommand or wrong number of arguments for '", 0),
                  0u)
            << args[0];
    }
    // The argument count is right here, so the missing event gets an error of its own.
    EXPECT_EQ(latency({"GRAPH", "command"}), "-ERR No samples available for event 'command'\r\n");
    std::string help = latency({"help"});
    EXPECT_EQ(help.substr(0, 5), "*14\r\n");
    EXPECT_NE(help.find("+    (default: reset all data for all event classes)\r\n"), std::string::npos);
}

TEST_F(LatencyTest, SparklineRowsAndVerticalLabels) {
    struct sequence *seq = createSparklineSequence();
    sparklineSequenceAddSample(seq, 1, "a");
    sparklineSequenceAddSample(seq, 2, "bc");
    sparklineSequenceAddSample(seq, 3, "");
    // Only non-empty labels count, so the third sample's "" adds nothing.
    EXPECT_EQ(seq->labels, 2);
    // The smallest value sits on the lowest mark, the middle one at the bottom of the upper row
    // and the largest at its top. FILL draws bars under the marks. After a blank row the labels
    // run downwards, one character per row, so "bc" needs two.
    EXPECT_EQ(take(sparklineRenderRange(sdsempty(), seq, 2, 0, 3, SPARKLINE_FILL)), " _#\n"
                                                                                    "_||\n"
                                                                                    "   \n"
                                                                                    "ab \n"
                                                                                    " c \n");
    // Without FILL the cells below a mark stay blank, and the top mark is a backquote instead of
    // #.
    EXPECT_EQ(take(sparklineRenderRange(sdsempty(), seq, 2, 0, 3, 0)), " _`\n"
                                                                       "_  \n"
                                                                       "   \n"
                                                                       "ab \n"
                                                                       " c \n");
    // Chunks of at most `columns` samples, a newline between them.
    EXPECT_EQ(take(sparklineRender(sdsempty(), seq, 2, 1, 0)), "_-\n  \nab\n c\n\n`\n \n");
    freeSparklineSequence(seq);

    // Equal values and no labels: one row of minimum marks, nothing else.
    seq = createSparklineSequence();
    // Maximum and minimum are equal, so there is no range to scale by; the values must still come
    // out as the lowest mark.
    for (int j = 0; j < 4; j++) sparklineSequenceAddSample(seq, 5, NULL);
    EXPECT_EQ(take(sparklineRender(sdsempty(), seq, 80, 1, SPARKLINE_FILL)), "____\n");
    freeSparklineSequence(seq);

    // Latencies near the 32-bit limit still land on the top step.
    seq = createSparklineSequence();
    sparklineSequenceAddSample(seq, 0, NULL);
    // Multiplying this value by the number of steps exceeds 32 bits, so scaling has to use a wider
    // type for the bar to fill all four rows.
    sparklineSequenceAddSample(seq, 4294967295.0, NULL);
    EXPECT_EQ(take(sparklineRender(sdsempty(), seq, 80, 4, SPARKLINE_FILL)), " #\n |\n |\n_|\n");
    freeSparklineSequence(seq);
}

TEST_F(LatencyTest, GraphHeaderAndAgeLabels) {
    time_t now = time(NULL);
    // Labels show age in the largest fitting unit, rounded down: 7200 seconds is 2h, 90 seconds is
    // 1m, and the sample added without a time is 0s.
    latencyAddSampleAt("command", 20, now - 7200);
    latencyAddSampleAt("command", 10, now - 90);
    latencyAddSample("command", 30);
    latencyTimeSeries *ts = (latencyTimeSeries *)dictFetchValue(latency_events, "command");
    ASSERT_NE(ts, nullptr);
    std::string graph = take(latencyCommandGenSparkline("command", ts));
    std::string head =
        "command - high 30 ms, low 10 ms (all time high 30 ms)\n" + std::string(80, '-') + "\n";
    // ASSERT, because the row split below starts at head.size() and makes sense only if the header
    // matched.
    ASSERT_EQ(graph.substr(0, head.size()), head);
    std::vector<std::string> rows;
    for (size_t p = head.size(), e; (e = graph.find('\n', p)) != std::string::npos; p = e + 1)
        rows.push_back(graph.substr(p, e - p));
    // Four graph rows, a blank row, then the labels "2h", "1m", "0s".
    ASSERT_EQ(rows.size(), 7u) << graph;
    EXPECT_EQ(rows[4], "   ");
    EXPECT_EQ(rows[5], "210");
    EXPECT_EQ(rows[6], "hms");
}

TEST_F(LatencyTest, DoctorTexts) {
    std::string disabled = take(createLatencyReport());
    // Only the beginning is compared, as more text follows it; the check after this one covers the
    // final newline.
    EXPECT_EQ(
        disabled.rfind("I'm sorry, Ruko, I can't do that. Latency monitoring is disabled in this Keldo "
                       "instance. You may use \"CONFIG SET latency-monitor-threshold <milliseconds>.\" in "
                       "order to enable it. If we weren't in a deep space mission I'd suggest to take a look "
                       "at ",
                       0),
        0u);
    EXPECT_EQ(disabled.back(), '\n');

    // Any threshold above 0 enables the monitor, and with no events recorded the report changes to
    // the all-quiet text.
    server.latency_monitor_threshold = 5;
    EXPECT_EQ(
        take(createLatencyReport()),
        "Ruko, no latency spike was observed during the lifetime of this Keldo instance, not in the "
        "slightest bit. I honestly think you ought to sit down calmly, take a stress pill, and think things "
        "over.\n");

    // An event without advice.
    latencyAddSampleAt("while-blocked-cron", 8, time(NULL));
    // With one sample, average and worst are both 8 and the deviation is 0, while the period is
    // reported as 1.00 rather than 0.
    std::string report = take(createLatencyReport());
    EXPECT_EQ(report,
              "Ruko, I have observed latency spikes in this Keldo instance. You don't mind talking about "
              "it, do you Ruko?\n\n"
              "1. while-blocked-cron: 1 latency spikes (average 8ms, mean deviation 0ms, period 1.00 "
              "sec). Worst all time event 8ms.\n"
              "\nWhile there are latency events logged, I'm not able to suggest any easy fix. Please use "
              "the Keldo community to get some help, providing this report in your help request.\n");

    // "command" with a slow log threshold above the monitor's: inspection,
    // tuning and large objects, in the table's order; "fork" with its rate.
    latencyResetEvent(NULL);
    // The slow log limit of 10 ms would miss spikes between 5 and 10 ms, so the advice is to lower
    // it to the monitor's 5 ms, written as 5000 microseconds.
    latencyAddSampleAt("command", 12, time(NULL));
    server.stat_fork_rate = 12.5;
    latencyAddSampleAt("fork", 40, time(NULL));
    report = take(createLatencyReport());
    EXPECT_NE(report.find(" Fork rate is 12.50 GB/sec (poor).\n"), std::string::npos) << report;
    size_t vm = report.find("- If you are using a virtual machine");
    size_t tuning = report.find("Please use 'CONFIG SET slowlog-log-slower-than 5000'.\n");
    size_t inspect = report.find("- Check your Slow Log to understand");
    size_t large = report.find("- Deleting, expiring or evicting");
    EXPECT_NE(report.find("\nI have a few advices for you:\n\n"), std::string::npos);
    EXPECT_NE(vm, std::string::npos);
    EXPECT_LT(vm, tuning);
    EXPECT_LT(tuning, inspect);
    EXPECT_LT(inspect, large);
    // npos is the largest size_t, so a missing last text would pass the comparison above and needs
    // this check. An earlier missing text already fails the comparison that follows it.
    EXPECT_NE(large, std::string::npos);

    // The hz advice only below 100, the fsync advice only with "always".
    latencyResetEvent(NULL);
    latencyAddSampleAt("expire-cycle", 3, time(NULL));
    latencyAddSampleAt("aof-fsync-always", 3, time(NULL));
    // The same two events are reported twice, first with settings that suppress both pieces of
    // advice, then with settings that call for them, so the difference comes from the settings
    // alone.
    server.hz = 100;
    report = take(createLatencyReport());
    EXPECT_EQ(report.find("'hz'"), std::string::npos);
    EXPECT_EQ(report.find("fsync policy is set to 'always'"), std::string::npos);
    server.hz = 10;
    server.aof_fsync = AOF_FSYNC_ALWAYS;
    report = take(createLatencyReport());
    EXPECT_NE(report.find("'CONFIG SET hz 100'"), std::string::npos);
    EXPECT_NE(report.find("fsync policy is set to 'always'"), std::string::npos);
}

} // namespace
