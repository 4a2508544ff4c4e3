/*
 * Reads the wall clock, which can jump when it is set.
 */
#include "foundation/clocks/ustime.h"

#include <sys/time.h>

long long ustime(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

long long mstime(void) { return ustime() / 1000; }
