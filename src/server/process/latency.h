#pragma once
// The latency monitor: code paths that may stall the main thread record, per
// named event, one sample per second (the largest latency of that second) for
// the last 160 seconds in which the event happened, and the all-time maximum.
// LATENCY lists the samples, draws them and writes a report with advice.
//
// Invariants:
//  1. A series' ring slot with time 0 is empty; idx is the slot the next
//     sample takes, so (idx + 159) % 160 is the latest one.
//  2. Two samples of one event never share a second.
//
// Main thread only.

#include <cstdint>
#include <ctime>

#include "foundation/sds.h"
#include "server/process/server.h"

struct dict;
typedef struct client client;

#define LATENCY_TS_LEN 160

typedef struct latencySample {
    int32_t time;     // unix seconds
    uint32_t latency; // milliseconds
} latencySample;

typedef struct latencyTimeSeries {
    int idx;
    uint32_t max; // largest latency ever recorded for the event
    latencySample samples[LATENCY_TS_LEN];
} latencyTimeSeries;

typedef struct latencyStats {
    uint32_t all_time_high;
    uint32_t avg;
    uint32_t min;
    uint32_t max;
    uint32_t mad; // mean absolute deviation
    uint32_t samples;
    time_t period; // seconds from the oldest sample to now
} latencyStats;

// Event name (C string) -> latencyTimeSeries.
extern struct dict *latency_events;

// Creates the empty event table. Called by initServer.
void latencyMonitorInit(void);
// Records a sample of latency ms for the event at the current second.
void latencyAddSample(const char *event, long long latency);
// The same at a given unix second.
void latencyAddSampleAt(const char *event, long long latency, time_t now);
// Removes the event named (ignoring case), or every event for NULL; returns
// how many were removed.
int latencyResetEvent(const char *event_to_reset);
void analyzeLatencyForEvent(const char *event, latencyStats *ls);
// The LATENCY DOCTOR text. Caller frees.
sds createLatencyReport(void);
// The LATENCY GRAPH text of one event. Caller frees.
sds latencyCommandGenSparkline(const char *event, latencyTimeSeries *ts);

void latencyCommand(client *c);

// Records a sample when the monitor is on and the latency reaches its
// threshold; the latency expression is evaluated once.
#define latencyAddSampleIfNeeded(event, var)                                                                 \
    do {                                                                                                     \
        long long latency_sample_ = (var);                                                                   \
        if (server.latency_monitor_threshold && latency_sample_ >= server.latency_monitor_threshold)         \
            latencyAddSample((event), latency_sample_);                                                      \
    } while (0)
