// The software watchdog.

#include <cstddef>

#include "diagnostics/debug.h"
#include "server/process/server.h"

void enableWatchdog(int period) {
    int min_period = (1000 / server.hz) * 2;
    if (period < min_period) period = min_period;
    server.watchdog_period = period;
}

void disableWatchdog(void) { server.watchdog_period = 0; }

void watchdogScheduleSignal(int period) { (void)period; }
