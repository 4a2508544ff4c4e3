// The numbers a sentinel reads from its peers (hellos, INFO replies, vote
// replies), from its configuration file and from clients: ports, epochs and
// quorums. Each is a whole decimal number in its range or it is refused;
// nothing is truncated, wrapped or taken from the leading digits.

#include <climits>

#include "foundation/util.h"
#include "sentinel/sentinel_int.h"

int sentinelParsePort(const char *s, size_t len, int min, int *port) {
    long long v;
    if (!string2ll(s, len, &v) || v < min || v > 65535) return 0;
    *port = (int)v;
    return 1;
}

int sentinelParseEpoch(const char *s, size_t len, uint64_t *epoch) {
    long long v;
    if (!string2ll(s, len, &v) || v < 0) return 0;
    *epoch = (uint64_t)v;
    return 1;
}

int sentinelParsePositiveInt(const char *s, size_t len, int *out) {
    long long v;
    if (!string2ll(s, len, &v) || v <= 0 || v > INT_MAX) return 0;
    *out = (int)v;
    return 1;
}
