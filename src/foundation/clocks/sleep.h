#pragma once
// Sleeping for a span of the monotonic clock.

#include <csignal>

// Sleeps `usec` microseconds; nothing for 0 or less. The end is fixed on the
// monotonic clock when the call starts, so a signal handler that runs
// meanwhile (the script watcher's, say) does not shorten the sleep: it goes
// on for what is left. With `stop`, a handler that set *stop ends the sleep
// early (the shutdown request's flag, for a sleep a shutdown should cut).
void sleepMicroseconds(long long usec, const volatile sig_atomic_t *stop = nullptr);
