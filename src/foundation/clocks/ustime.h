#pragma once
// Wall-clock time since the epoch.

// Microseconds: seconds x 1,000,000 + microseconds of the time of day.
long long ustime(void);
// Milliseconds: ustime() / 1000.
long long mstime(void);
