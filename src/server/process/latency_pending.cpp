// The latency monitor is not built yet: it keeps no samples, and LATENCY
// answers "not available yet" (command_stubs.cpp). Its real code replaces
// this file.

#include "server/process/latency.h"

void latencyMonitorInit(void) {}

void latencyAddSample(const char *event, long long latency) {
    (void)event;
    (void)latency;
}
