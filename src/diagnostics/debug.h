#pragma once
// Diagnostics: the software watchdog, the debug delay, the digests and DEBUG.

#include <cstddef>

// The watchdog reports, with a stack trace, a main thread that did not come
// back to the periodic timer within the period. enableWatchdog installs the
// SIGALRM handler (once), raises the period to at least two timer intervals,
// arms the timer and stores the period in server.watchdog_period.
void enableWatchdog(int period);
// Stops the timer and ignores SIGALRM; nothing when the watchdog is off.
void disableWatchdog(void);
// Arms a one-shot alarm period milliseconds from now, replacing a pending one.
void watchdogScheduleSignal(int period);
// Slows saving and loading key by key: usec > 0 sleeps usec microseconds;
// usec = -n sleeps one microsecond once in n calls on average; 0 nothing.
void debugDelay(int usec);
