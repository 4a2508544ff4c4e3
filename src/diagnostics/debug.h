#pragma once
#include <cstddef>
// Diagnostics: the software watchdog.
void enableWatchdog(int period);
void disableWatchdog(void);
void watchdogScheduleSignal(int period);
