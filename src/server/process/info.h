#pragma once
// INFO text and the server's own small commands (PING, ECHO, TIME, MONITOR).

#include <cstddef>

#include "foundation/sds.h"

// The INFO text of a selector ("default", "all", "everything", "modules" or
// one section name; NULL means "default"). Caller frees.
sds genKeldoInfoString(const char *section);
// Human form of a byte count ("1023B", "1.00K", ...) into buf (at least 32).
void bytesToHuman(char *s, size_t size, unsigned long long n);
// The text itself when it holds none of '#', ':', CR, LF; otherwise a new
// copy with those replaced by '_', returned in *tmp for the caller to free.
const char *getSafeInfoString(const char *s, size_t len, char **tmp);
// Zeroes every counter the stats section reports and restarts the
// instantaneous metrics. The peak memory is kept.
void resetServerStats(void);
