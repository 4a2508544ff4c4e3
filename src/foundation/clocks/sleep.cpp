// Sleeping for a span of the monotonic clock.

#include "foundation/clocks/sleep.h"

#include <cerrno>
#include <ctime>

void sleepMicroseconds(long long usec, const volatile sig_atomic_t *stop) {
    if (usec <= 0 || (stop && *stop)) return;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += (time_t)(usec / 1000000);
    until.tv_nsec += (long)(usec % 1000000) * 1000;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    // An absolute end: an interrupted sleep sleeps again until the same end.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        if (stop && *stop) return;
    }
}
