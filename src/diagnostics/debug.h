#pragma once
#include <cstddef>
// Diagnostics: the memory tester and the software watchdog.

// Tests megabytes of memory for passes rounds, prints the verdict, exits 0.
[[noreturn]] void memtest(size_t megabytes, int passes);
void enableWatchdog(int period);
void disableWatchdog(void);
void watchdogScheduleSignal(int period);
