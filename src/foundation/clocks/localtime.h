#pragma once
// Seconds since the epoch to broken-down local time without locks, time-zone
// files or allocation: safe in signal handlers and any thread. The caller
// supplies the zone, obtained once at start-up (tzset(), then the C library's
// `timezone` and `daylight`).

#include <time.h>

// Fills *tmp for t (seconds since the epoch, from 1970 on). tz is the zone's
// offset in seconds, positive west of Greenwich; dst (0 or 1) adds one hour
// and is copied to tm_isdst.
void nolocks_localtime(struct tm *tmp, time_t t, time_t tz, int dst);
