#pragma once
// The monotonic microsecond clock used for timers and elapsed-time
// measurements. Only differences between two readings are meaningful.

#include <cstdint>

typedef uint64_t monotime;

// Current monotonic time in microseconds. Selected by monotonicInit(); a call
// made before that selects the clock itself on first use.
extern monotime (*getMonotonicUs)(void);

// Selects the clock once (later calls return at once) and returns its
// description. A clock that cannot be read aborts the process.
const char *monotonicInit(void);

// The description of the selected clock ("POSIX clock_gettime").
const char *monotonicInfoString(void);

// 0 when the POSIX clock is selected, 1 otherwise.
int getMonotonicClockType(void);
