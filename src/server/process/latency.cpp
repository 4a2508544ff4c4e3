// The latency monitor and LATENCY.

#include "server/process/latency.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/dict.h"
#include "foundation/zmalloc.h"
#include "server/process/sparkline.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/dicttypes.h"
#include "server/process/server.h"

// Keeps, for each event name, a fixed ring of per-second worst latencies plus an all-time maximum,
// and builds the LATENCY replies from them. Samples enter through latencyAddSampleAt, which
// creates an event's series on first use; the statistics, graph, history and doctor code then read
// the rings straight from this shared table. In a ring, idx is the next slot to write, and a slot
// whose time is 0 is empty. Recording tolerates a missing table, but the reading and reset code
// does not check for one, so latencyMonitorInit must come first.
dict *latency_events = NULL;

// Width of the rendered graph in characters, used also for the dashed rule above it so that the
// two line up.
#define LATENCY_GRAPH_COLS 80
#define LATENCY_GRAPH_ROWS 4

void latencyMonitorInit(void) { latency_events = dictCreate(&latencyEventsDictType, NULL); }

// Folds one measurement, in milliseconds, into the event's ring. A negative latency is recorded as
// 0 and one beyond 32 bits is pinned to UINT32_MAX. The time comes from the caller, and samples
// are expected in time order, since a new one is compared with the newest slot alone.
void latencyAddSampleAt(const char *event, long long latency, time_t now) {
    // Before latencyMonitorInit there is no table to record into.
    if (latency_events == NULL) return;
    // The ring stores 32-bit milliseconds.
    uint32_t ms = latency < 0 ? 0 : (latency > (long long)UINT32_MAX ? UINT32_MAX : (uint32_t)latency);
    latencyTimeSeries *ts = (latencyTimeSeries *)dictFetchValue(latency_events, event);
    if (ts == NULL) {
        // Zeroed memory is a valid empty series: idx starts at slot 0, max at 0, and each slot has
        // time 0, which the readers skip as unused.
        ts = (latencyTimeSeries *)zcalloc(sizeof(*ts));
        // The key is a copy of the name, so the caller's string need not outlive this call.
        dictAdd(latency_events, zstrdup(event), ts);
    }
    // Raised before the same-second check returns, so the all-time high covers merged samples too
    // and survives after the ring has overwritten the spike itself.
    if (ms > ts->max) ts->max = ms;

    // One sample per second: the largest latency of that second.
    int prev = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
    // When idx is 0, prev wraps to the last slot. In a new series that slot has time 0, which does
    // not match a real clock time, so the first sample falls through and gets its own slot.
    // Samples of 30, 50 and 20 ms in one second leave a single slot holding 50.
    if (ts->samples[prev].time == (int32_t)now) {
        if (ms > ts->samples[prev].latency) ts->samples[prev].latency = ms;
        return;
    }
    ts->samples[ts->idx].time = (int32_t)now;
    ts->samples[ts->idx].latency = ms;
    // Once the ring has filled, the slot idx moves to holds the oldest sample, which the next new
    // second overwrites. Readers that want time order therefore start at idx.
    ts->idx = (ts->idx + 1) % LATENCY_TS_LEN;
}

void latencyAddSample(const char *event, long long latency) {
    latencyAddSampleAt(event, latency, time(NULL));
}

// Walks the whole table, so that NULL (match everything) and a name compared without regard to
// case share one path. Returns how many events were removed, 0 if none matched. The all-time
// maximum goes with the series, so a later sample of that event starts from scratch.
int latencyResetEvent(const char *event_to_reset) {
    int resets = 0;
    // A safe iterator is needed because the loop deletes the entry it is standing on.
    dictIterator *di = dictGetSafeIterator(latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        const char *event = (const char *)dictGetKey(de);
        if (event_to_reset == NULL || strcasecmp(event, event_to_reset) == 0) {
            // event points at the entry's own key, so it is not used again after this delete.
            dictDelete(latency_events, event);
            resets++;
        }
    }
    dictReleaseIterator(di);
    return resets;
}

// Computes the statistics in two passes: the first finds the range, sum and oldest time, the
// second needs the finished average to measure the deviation. Samples of 10, 20 and 60 ms give an
// average of 30, distances of 20, 10 and 30, and so a mad of 20. Slot order does not matter here,
// so both passes simply start at slot 0.
void analyzeLatencyForEvent(const char *event, latencyStats *ls) {
    latencyTimeSeries *ts = (latencyTimeSeries *)dictFetchValue(latency_events, event);
    // Cleared before the lookup result is tested, so an unknown event yields all zeros rather than
    // whatever the caller's struct held.
    memset(ls, 0, sizeof(*ls));
    if (ts == NULL) return;
    // This may exceed ls->max, which covers just the samples still in the ring.
    ls->all_time_high = ts->max;

    uint64_t sum = 0;
    int32_t oldest = 0;
    ls->min = UINT32_MAX;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        const latencySample *s = &ts->samples[j];
        if (s->time == 0) continue;
        ls->samples++;
        if (ls->samples == 1) {
            ls->min = ls->max = s->latency;
        } else {
            if (s->latency < ls->min) ls->min = s->latency;
            if (s->latency > ls->max) ls->max = s->latency;
        }
        // Here 0 means that no time has been seen yet; it cannot be confused with a sample's time
        // because slots with time 0 were skipped above.
        if (oldest == 0 || s->time < oldest) oldest = s->time;
        sum += s->latency;
    }
    // Puts back the UINT32_MAX starting value of min and leaves before the divisions by the sample
    // count.
    if (ls->samples == 0) {
        ls->min = 0;
        return;
    }
    // The sum is 64 bits wide, so adding 32-bit samples does not overflow it. The division drops
    // the fraction: 10 and 15 average to 12.
    ls->avg = (uint32_t)(sum / ls->samples);
    // Seconds from the oldest sample still in the ring until now, not until the newest sample, so
    // the period keeps growing while an event is quiet.
    ls->period = time(NULL) - oldest;
    // If everything was recorded within the current second the difference is 0; it is raised to 1
    // so that rates derived from the period are not zero.
    if (ls->period == 0) ls->period = 1;

    uint64_t dev = 0;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        const latencySample *s = &ts->samples[j];
        if (s->time == 0) continue;
        // Takes the smaller value from the larger, since dev is unsigned and a negative difference
        // would wrap.
        dev += ls->avg > s->latency ? ls->avg - s->latency : s->latency - ls->avg;
    }
    ls->mad = (uint32_t)(dev / ls->samples);
}

// ---------------------------------------------------------------------------
// LATENCY DOCTOR.

#define LATENCY_DOCS_URL "https://keldo.io/topics/latency-monitor"
#define SLOWLOG_DOCS_URL "https://keldo.io/commands/slowlog"

// The advice a report may give, in the order it prints them.
enum latencyAdvice {
    // The values index the advise array in createLatencyReport, so they must run from 0 without
    // gaps.
    ADVISE_BETTER_VM,
    ADVISE_SLOWLOG_ENABLED,
    ADVISE_SLOWLOG_TUNING,
    ADVISE_SLOWLOG_INSPECT,
    ADVISE_SCHEDULER,
    ADVISE_LOCAL_DISK,
    ADVISE_SSD,
    ADVISE_DISK_CONTENTION,
    ADVISE_NO_APPENDFSYNC,
    ADVISE_RELAX_FSYNC_POLICY,
    ADVISE_WRITE_LOAD_INFO,
    ADVISE_HZ,
    ADVISE_LARGE_OBJECTS,
    ADVISE_MASS_EVICTION,
    ADVISE_HUGEPAGES,
    // Not an advice but the number of them: it sizes the flag array and bounds the printing loop,
    // so new entries go above it.
    ADVISE_max,
};

// Each event's advice and how much it adds to the advice count.
struct eventAdvice {
    // Matched exactly, case included. "command" and "fork" are handled in createLatencyReport
    // before the table is searched, so a row for either would not be reached.
    const char *event;
    // Can be larger than nadvice. The report tests the total against zero and does not print it.
    int count;
    enum latencyAdvice advice[3];
    // How many entries of advice are in use. The unused ones are zero, which is also the value of
    // ADVISE_BETTER_VM, so the array cannot be read without this length.
    int nadvice;
};

// The order of rows has no effect on the report, because advice is printed in enum order. An event
// with no row here is still listed, but brings no advice.
static const eventAdvice eventAdviceTable[] = {
    {"fast-command", 1, {ADVISE_SCHEDULER}, 1},
    {"aof-write-pending-fsync", 4, {ADVISE_LOCAL_DISK, ADVISE_DISK_CONTENTION, ADVISE_SSD}, 3},
    {"aof-write-active-child", 3, {ADVISE_SSD, ADVISE_NO_APPENDFSYNC}, 2},
    {"aof-write-alone", 3, {ADVISE_LOCAL_DISK, ADVISE_SSD}, 2},
    {"aof-fsync-always", 1, {ADVISE_RELAX_FSYNC_POLICY}, 1},
    {"aof-fstat", 2, {ADVISE_LOCAL_DISK, ADVISE_DISK_CONTENTION}, 2},
    {"ksf-unlink-temp-file", 2, {ADVISE_LOCAL_DISK, ADVISE_DISK_CONTENTION}, 2},
    {"aof-rewrite-diff-write", 4, {ADVISE_WRITE_LOAD_INFO, ADVISE_LOCAL_DISK, ADVISE_SSD}, 3},
    {"aof-rename", 4, {ADVISE_WRITE_LOAD_INFO, ADVISE_LOCAL_DISK, ADVISE_SSD}, 3},
    {"expire-cycle", 2, {ADVISE_HZ, ADVISE_LARGE_OBJECTS}, 2},
    {"eviction-del", 1, {ADVISE_LARGE_OBJECTS}, 1},
    {"eviction-cycle", 1, {ADVISE_MASS_EVICTION}, 1},
};

// Appends the text of one advice and returns the report. Appending may move the string, so the
// caller must go on with the returned pointer and drop the old one. Some cases return the report
// unchanged when the current configuration already follows the advice.
static sds catAdvice(sds report, enum latencyAdvice a) {
    // The monitor's threshold is in milliseconds and slowlog-log-slower-than in microseconds, so a
    // threshold of 100 is suggested as 100000.
    unsigned long long threshold_us = (unsigned long long)server.latency_monitor_threshold * 1000;
    switch (a) {
        case ADVISE_BETTER_VM:
            return sdscat(
                report,
                "- If you are using a virtual machine, consider upgrading it with a faster one using a "
                "hypervisior that provides less latency during fork() calls. Xen is known to have "
                "poor fork() performance. Even in the context of the same VM provider, certain kinds "
                "of instances can execute fork faster than others.\n");
        case ADVISE_SLOWLOG_ENABLED:
            return sdscatprintf(
                report,
                "- There are latency issues with potentially slow commands you are using. Try to "
                "enable the Slow Log Keldo feature using the command 'CONFIG SET "
                "slowlog-log-slower-than %llu'. If the Slow log is disabled Keldo is not able to log "
                "slow commands execution for you.\n",
                threshold_us);
        case ADVISE_SLOWLOG_TUNING:
            return sdscatprintf(
                report,
                "- Your current Slow Log configuration only logs events that are slower than your "
                "configured latency monitor threshold. Please use 'CONFIG SET "
                "slowlog-log-slower-than %llu'.\n",
                threshold_us);
        case ADVISE_SLOWLOG_INSPECT:
            return sdscat(
                report, "- Check your Slow Log to understand what are the commands you are running which "
                        "are too slow to execute. Please check " SLOWLOG_DOCS_URL " for more information.\n");
        case ADVISE_SCHEDULER:
            return sdscat(
                report,
                "- The system is slow to execute Keldo code paths not containing system calls. This usually "
                "means "
                "the system does not provide Keldo CPU time to run for long periods. You should try to:\n"
                "  1) Lower the system load.\n"
                "  2) Use a computer / VM just for Keldo if you are running other software in the same "
                "system.\n"
                "  3) Check if you have a \"noisy neighbour\" problem.\n"
                "  4) Check with 'keldo-cli --intrinsic-latency 100' what is the intrinsic latency in your "
                "system.\n"
                "  5) Check if the problem is allocator-related by recompiling Keldo with MALLOC=libc, if "
                "you are "
                "using Jemalloc. However this may create fragmentation problems.\n");
        case ADVISE_LOCAL_DISK:
            return sdscat(report,
                          "- It is strongly advised to use local disks for persistence, especially if you "
                          "are using AOF. Remote disks provided by platform-as-a-service providers are known "
                          "to be slow.\n");
        case ADVISE_SSD:
            // This advice has two paragraphs; the first result must be stored back because the
            // append may have moved the string.
            report = sdscat(report,
                            "- SSD disks are able to reduce fsync latency, and total time needed for "
                            "snapshotting and AOF log rewriting (resulting in smaller memory usage and "
                            "smaller final AOF rewrite buffer flushes). With extremely high write load SSD "
                            "disks can be a good option. However Keldo should perform reasonably with high "
                            "load using normal disks. Use this advice as a last resort.\n");
            return sdscat(report,
                          "- Mounting ext3/4 filesystems with data=writeback can provide a performance boost "
                          "compared to data=ordered, however this mode of operation provides less "
                          "guarantees, and sometimes it can happen that after a hard crash the AOF file will "
                          "have a half-written command at the end and will require to be repaired before "
                          "Keldo restarts.\n");
        case ADVISE_DISK_CONTENTION:
            return sdscat(report,
                          "- Try to lower the disk contention. This is often caused by other disk intensive "
                          "processes running in the same computer (including other Keldo instances).\n");
        case ADVISE_NO_APPENDFSYNC:
            return sdscat(report,
                          "- Assuming from the point of view of data safety this is viable in your "
                          "environment, you could try to enable the 'no-appendfsync-on-rewrite' option, so "
                          "that fsync will not be performed while there is a child rewriting the AOF file or "
                          "producing an KSF file (the moment where there is high disk contention).\n");
        case ADVISE_RELAX_FSYNC_POLICY:
            // Samples can have been recorded under an earlier setting, so the policy in force now
            // decides whether the advice applies.
            if (server.aof_fsync != AOF_FSYNC_ALWAYS) return report;
            return sdscat(report,
                          "- Your fsync policy is set to 'always'. It is very hard to get good performances "
                          "with such a setup, if possible try to relax the fsync policy to 'onesec'.\n");
        case ADVISE_WRITE_LOAD_INFO:
            return sdscat(
                report, "- Latency during the AOF atomic rename operation or when the final difference is "
                        "flushed to the AOF file at the end of the rewrite, sometimes is caused by very "
                        "high write load, causing the AOF buffer to get very large. If possible try to send "
                        "less commands to accomplish the same work, or use Lua scripts to group multiple "
                        "operations into a single EVALSHA call.\n");
        case ADVISE_HZ:
            // The text recommends 100, so there is nothing to suggest when hz is already there or
            // higher.
            if (server.hz >= 100) return report;
            return sdscat(report,
                          "- In order to make the Keldo keys expiring process more incremental, try to set "
                          "the 'hz' configuration parameter to 100 using 'CONFIG SET hz 100'.\n");
        case ADVISE_LARGE_OBJECTS:
            return sdscat(report,
                          "- Deleting, expiring or evicting (because of maxmemory policy) large objects is a "
                          "blocking operation. If you have very large objects that are often deleted, "
                          "expired, or evicted, try to fragment those objects into multiple smaller "
                          "objects.\n");
        case ADVISE_MASS_EVICTION:
            return sdscat(report,
                          "- Sudden changes to the 'maxmemory' setting via 'CONFIG SET', or allocation of "
                          "large objects via sets or sorted sets intersections, STORE option of SORT, Keldo "
                          "Cluster large keys migrations (RESTORE command), may create sudden memory "
                          "pressure forcing the server to block trying to evict keys. \n");
        case ADVISE_HUGEPAGES:
            return sdscat(report,
                          "- I detected a non zero amount of anonymous huge pages used by your process. This "
                          "creates very serious latency events in different conditions, especially when "
                          "Keldo is persisting on disk. To disable THP support use the command 'echo never > "
                          "/sys/kernel/mm/transparent_hugepage/enabled', make sure to also add it into "
                          "/etc/rc.local so that the command will be executed again after a reboot. Note "
                          "that even if you have already disabled THP, you still need to restart the Keldo "
                          "process to get rid of the huge pages already created.\n");
        // Listed so that the switch names each enumerator without a default, which lets a compiler
        // warn when a new advice has no case.
        case ADVISE_max: break;
    }
    return report;
}

// Each limit belongs to the better band: exactly 10 is "poor", 25 is "good" and 100 is
// "excellent". The limit of 25 matches the one in createLatencyReport, so "terrible" and "poor"
// are the ratings that also bring the virtual machine advice.
static const char *forkRateQuality(double rate) {
    if (rate < 10) return "terrible";
    if (rate < 25) return "poor";
    if (rate < 100) return "good";
    return "excellent";
}

// Builds the DOCTOR text in two stages. The walk over the events writes one numbered line for each
// and sets flags for the advice it calls for; the flagged advice is then printed after the list.
// The caller frees the returned string.
sds createLatencyReport(void) {
    sds report = sdsempty();
    // Flags rather than a list, so an advice that several events ask for is printed once.
    int advise[ADVISE_max] = {0};
    int advices = 0;

    // A zero threshold alone is not enough for this answer: events recorded before monitoring was
    // switched off are still in the table and still get a report.
    if (dictSize(latency_events) == 0 && server.latency_monitor_threshold == 0) {
        return sdscat(report,
                      "I'm sorry, Ruko, I can't do that. Latency monitoring is disabled in this Keldo "
                      "instance. You may use \"CONFIG SET latency-monitor-threshold <milliseconds>.\" in "
                      "order to enable it. If we weren't in a deep space mission I'd suggest to take a "
                      "look at " LATENCY_DOCS_URL ".\n");
    }

    int eventnum = 0;
    dictIterator *di = dictGetIterator(latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        const char *event = (const char *)dictGetKey(de);
        latencyStats ls;
        analyzeLatencyForEvent(event, &ls);
        // The greeting goes out before the first event alone. The increment also makes eventnum
        // the 1-based number printed on the line below.
        if (eventnum++ == 0) {
            report =
                sdscat(report, "Ruko, I have observed latency spikes in this Keldo instance. You don't mind "
                               "talking about it, do you Ruko?\n\n");
        }
        // Average seconds per recorded sample: 20 samples over 300 seconds print as 15.00. The
        // test avoids dividing by zero.
        double per_sample = ls.samples ? (double)ls.period / ls.samples : 0.0;
        report =
            sdscatprintf(report,
                         "%d. %s: %d latency spikes (average %lums, mean deviation %lums, period %.2f sec). "
                         "Worst all time event %lums.",
                         eventnum, event, (int)ls.samples, (unsigned long)ls.avg, (unsigned long)ls.mad,
                         per_sample, (unsigned long)ls.all_time_high);

        if (!strcmp(event, "command")) {
            advise[ADVISE_SLOWLOG_INSPECT] = 1;
            advise[ADVISE_LARGE_OBJECTS] = 1;
            advices += 2;
            // A negative setting means the slow log is off, so it is tested first. Otherwise the
            // microsecond setting is brought to milliseconds: with a threshold of 100 and a slow
            // log limit of 200000, 100 is below 200, and commands taking between 100 and 200 ms
            // would count as spikes yet be absent from the slow log.
            if (server.slowlog_log_slower_than < 0) {
                advise[ADVISE_SLOWLOG_ENABLED] = 1;
                advices++;
            } else if (server.latency_monitor_threshold < server.slowlog_log_slower_than / 1000) {
                advise[ADVISE_SLOWLOG_TUNING] = 1;
                advices++;
            }
        } else if (!strcmp(event, "fork")) {
            double rate = server.stat_fork_rate;
            // Added to the event's line, which is still open; the newline comes after all the
            // branches.
            report = sdscatprintf(report, " Fork rate is %.2f GB/sec (%s).", rate, forkRateQuality(rate));
            if (rate < 25) {
                advise[ADVISE_BETTER_VM] = 1;
                advices++;
            }
        } else {
            for (const eventAdvice &ea : eventAdviceTable) {
                if (strcmp(event, ea.event) != 0) continue;
                // Several rows can set the same flag, which is why flags are set to 1 and not
                // counted.
                for (int j = 0; j < ea.nadvice; j++) advise[ea.advice[j]] = 1;
                advices += ea.count;
                break;
            }
        }
        report = sdscatlen(report, "\n", 1);
    }
    dictReleaseIterator(di);

    // The process's anonymous huge pages would add one more advice; this
    // platform's memory-map query has no such figure, so none is counted.

    if (eventnum == 0 && advices == 0) {
        // Reached when monitoring is enabled but the table is empty.
        report =
            sdscat(report, "Ruko, no latency spike was observed during the lifetime of this Keldo instance, "
                           "not in the slightest bit. I honestly think you ought to sit down calmly, take a "
                           "stress pill, and think things over.\n");
    } else if (eventnum > 0 && advices == 0) {
        // Reached when each logged event either has no row in the table or is a fork with a rate
        // of at least 25 GB/sec.
        report =
            sdscat(report, "\nWhile there are latency events logged, I'm not able to suggest any easy fix. "
                           "Please use the Keldo community to get some help, providing this report in your "
                           "help request.\n");
    } else {
        report = sdscat(report, "\nI have a few advices for you:\n\n");
        // Runs in enum order, so the sequence of advice does not depend on the order in which the
        // dict returned the events.
        for (int a = 0; a < ADVISE_max; a++)
            if (advise[a]) report = catAdvice(report, (enum latencyAdvice)a);
    }
    return report;
}

// ---------------------------------------------------------------------------
// LATENCY GRAPH and the other subcommands.

sds latencyCommandGenSparkline(const char *event, latencyTimeSeries *ts) {
    // Feeds the ring's samples to the sparkline, each labelled with its age, and returns the graph
    // under a header line. The caller frees the returned string.
    struct sequence *seq = createSparklineSequence();
    uint32_t min = 0, max = 0;
    time_t now = time(NULL);
    int count = 0;

    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        // Starting at idx gives the samples from oldest to newest. In a ring that is not yet full,
        // with idx at 3, the walk meets the empty slots from 3 up first, skips them, and then
        // wraps to 0, 1 and 2.
        const latencySample *s = &ts->samples[(ts->idx + j) % LATENCY_TS_LEN];
        if (s->time == 0) continue;
        if (count++ == 0) {
            min = max = s->latency;
        } else {
            if (s->latency < min) min = s->latency;
            if (s->latency > max) max = s->latency;
        }
        // The label is the sample's age.
        char buf[64];
        // Ages are cut down to whole units: 59 seconds give "59s", 150 give "2m", 7200 give "2h"
        // and 172800 give "2d".
        long long elapsed = (long long)(now - s->time);
        if (elapsed < 60)
            snprintf(buf, sizeof(buf), "%llds", elapsed);
        else if (elapsed < 3600)
            snprintf(buf, sizeof(buf), "%lldm", elapsed / 60);
        else if (elapsed < 86400)
            snprintf(buf, sizeof(buf), "%lldh", elapsed / 3600);
        else
            snprintf(buf, sizeof(buf), "%lldd", elapsed / 86400);
        sparklineSequenceAddSample(seq, s->latency, buf);
    }

    // High and low describe the samples drawn, while the all-time figure may come from one that
    // has already left the ring.
    sds graph = sdscatprintf(sdsempty(), "%s - high %lu ms, low %lu ms (all time high %lu ms)\n", event,
                             (unsigned long)max, (unsigned long)min, (unsigned long)ts->max);
    for (int j = 0; j < LATENCY_GRAPH_COLS; j++) graph = sdscatlen(graph, "-", 1);
    graph = sdscatlen(graph, "\n", 1);
    graph = sparklineRender(graph, seq, LATENCY_GRAPH_COLS, LATENCY_GRAPH_ROWS, SPARKLINE_FILL);
    // Released after rendering, which is the last use of the samples.
    freeSparklineSequence(seq);
    return graph;
}

// Replies with one [time, latency] pair for each used slot, oldest first. The number of used slots
// is known only after the walk, so the outer array length is reserved here and filled in at the
// end.
static void latencyReplyHistory(client *c, latencyTimeSeries *ts) {
    void *replylen = addReplyDeferredLen(c);
    long samples = 0;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        const latencySample *s = &ts->samples[(ts->idx + j) % LATENCY_TS_LEN];
        if (s->time == 0) continue;
        addReplyArrayLen(c, 2);
        addReplyLongLong(c, s->time);
        addReplyLongLong(c, s->latency);
        samples++;
    }
    setDeferredArrayLen(c, replylen, samples);
}

static void latencyReplyLatest(client *c) {
    // The length can be sent up front because nothing in the loop adds or removes events, so the
    // walk yields exactly this many entries.
    addReplyArrayLen(c, (long)dictSize(latency_events));
    dictIterator *di = dictGetIterator(latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        const char *event = (const char *)dictGetKey(de);
        latencyTimeSeries *ts = (latencyTimeSeries *)dictGetVal(de);
        // The slot before idx holds the newest sample, with 0 wrapping to the last slot. It is
        // filled for events stored by latencyAddSampleAt, since that function writes a sample
        // right after creating a series.
        int last = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
        addReplyArrayLen(c, 4);
        addReplyBulkCString(c, event);
        addReplyLongLong(c, ts->samples[last].time);
        addReplyLongLong(c, ts->samples[last].latency);
        addReplyLongLong(c, ts->max);
    }
    dictReleaseIterator(di);
}

// LATENCY HISTORY <event> | LATEST | GRAPH <event> | DOCTOR | RESET [<event> ...] | HELP
void latencyCommand(client *c) {
    // Read without checking argc, so the command must be dispatched with at least one argument
    // after its name.
    const char *sub = (const char *)c->argv[1]->ptr;
    // Each branch tests the argument count together with the name, so a known subcommand with the
    // wrong number of arguments ends up at the syntax error below.
    if (!strcasecmp(sub, "history") && c->argc == 3) {
        // An unknown event gives an empty array here, whereas GRAPH answers it with an error.
        latencyTimeSeries *ts = (latencyTimeSeries *)dictFetchValue(latency_events, c->argv[2]->ptr);
        if (ts == NULL)
            addReplyArrayLen(c, 0);
        else
            latencyReplyHistory(c, ts);
    } else if (!strcasecmp(sub, "graph") && c->argc == 3) {
        const char *event = (const char *)c->argv[2]->ptr;
        latencyTimeSeries *ts = (latencyTimeSeries *)dictFetchValue(latency_events, event);
        if (ts == NULL) {
            addReplyErrorFormat(c, "No samples available for event '%s'", event);
            return;
        }
        sds graph = latencyCommandGenSparkline(event, ts);
        addReplyVerbatim(c, graph, sdslen(graph), "txt");
        sdsfree(graph);
    } else if (!strcasecmp(sub, "latest") && c->argc == 2) {
        latencyReplyLatest(c);
    } else if (!strcasecmp(sub, "doctor") && c->argc == 2) {
        sds report = createLatencyReport();
        addReplyVerbatim(c, report, sdslen(report), "txt");
        sdsfree(report);
    } else if (!strcasecmp(sub, "reset") && c->argc >= 2) {
        if (c->argc == 2) {
            addReplyLongLong(c, latencyResetEvent(NULL));
        } else {
            int resets = 0;
            // Adds up the removals over all the names given. A name listed twice counts once,
            // because the second pass no longer finds the event.
            for (int j = 2; j < c->argc; j++) resets += latencyResetEvent((const char *)c->argv[j]->ptr);
            addReplyLongLong(c, resets);
        }
    } else if (!strcasecmp(sub, "help") && c->argc == 2) {
        // Usage lines alternate with indented descriptions, and the closing NULL marks the end
        // since no length is passed.
        const char *help[] = {
            "DOCTOR",
            "    Return a human readable latency analysis report.",
            "GRAPH <event>",
            "    Return an ASCII latency graph for the <event> class.",
            "HISTORY <event>",
            "    Return time-latency samples for the <event> class.",
            "LATEST",
            "    Return the latest latency samples for all events.",
            "RESET [<event> ...]",
            "    Reset latency data of one or more <event> classes.",
            "    (default: reset all data for all event classes)",
            NULL,
        };
        addReplyHelp(c, help);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
