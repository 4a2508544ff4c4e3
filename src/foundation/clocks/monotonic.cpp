/*
 * Reads the monotonic clock through a function pointer that starts at a selecting stub. The first
 * reading or monotonicInit call checks the clock, stores its description and replaces the pointer,
 * so later readings go straight to the POSIX reader.
 */
#include "foundation/clocks/monotonic.h"

#include <assert.h>
#include <time.h>

static char monotonic_info_string[32];

static monotime getMonotonicUs_posix(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (monotime)ts.tv_sec * 1000000 + (monotime)ts.tv_nsec / 1000;
}

static void monotonicInit_posix(void) {
    struct timespec ts;
    int rc = clock_gettime(CLOCK_MONOTONIC, &ts);
    assert(rc == 0);
    (void)rc;
    static const char desc[] = "POSIX clock_gettime";
    static_assert(sizeof(desc) <= sizeof(monotonic_info_string));
    // sizeof counts the terminating NUL, so it is copied too.
    for (unsigned i = 0; i < sizeof(desc); i++) monotonic_info_string[i] = desc[i];
    getMonotonicUs = getMonotonicUs_posix;
}

// Until a clock is selected, the first reading selects it, so that early
// callers never jump through a null pointer.
static monotime getMonotonicUs_unselected(void) {
    monotonicInit();
    return getMonotonicUs();
}

monotime (*getMonotonicUs)(void) = getMonotonicUs_unselected;

const char *monotonicInit(void) {
    // Once the pointer has moved off the stub, initialisation is skipped.
    if (getMonotonicUs == getMonotonicUs_unselected) monotonicInit_posix();
    return monotonic_info_string;
}

const char *monotonicInfoString(void) { return monotonic_info_string; }

int getMonotonicClockType(void) { return getMonotonicUs == getMonotonicUs_posix ? 0 : 1; }
