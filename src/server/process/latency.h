#pragma once
// The latency monitor: samples of slow events, kept per event name.

#include "server/process/server.h"

// Creates the empty event table at start-up.
void latencyMonitorInit(void);
// Records one sample of the event, latency in milliseconds.
void latencyAddSample(const char *event, long long latency);

// The sample of an event when the monitor's threshold is set and reached;
// the latency expression is evaluated once.
#define latencyAddSampleIfNeeded(event, var)                                                                 \
    do {                                                                                                     \
        long long latency_sample_ = (var);                                                                   \
        if (server.latency_monitor_threshold && latency_sample_ >= server.latency_monitor_threshold)         \
            latencyAddSample((event), latency_sample_);                                                      \
    } while (0)
