// The software watchdog and the debug delay.

#include <csignal>
#include <cstdlib>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include "diagnostics/debug.h"
#include "foundation/clocks/sleep.h"
#include "server/process/crashreport.h"
#include "server/process/server.h"

// Arms a one-shot real-time timer whose SIGALRM logs a stack trace of the code it interrupted; a
// separate helper slows callers with short sleeps. Enabling and disabling share
// server.watchdog_period, where zero means off, so the handler is installed only on the change
// from off to on. Scheduling touches the timer alone and leaves that field as it is.
static void watchdogAlarmHandler(int sig, siginfo_t *info, void *secret) {
    (void)sig;
    (void)info;
    serverLogFromHandler(LL_WARNING, "\n--- WATCHDOG TIMER EXPIRED ---");
    logStackTrace(getInstructionPointer((ucontext_t *)secret), 1);
    serverLogFromHandler(LL_WARNING, "--------\n");
}

void watchdogScheduleSignal(int period) {
    struct itimerval it;
    it.it_value.tv_sec = period / 1000;
    // The remainder keeps tv_usec below one million: 1500 ms becomes 1 s and 500000 us.
    it.it_value.tv_usec = (period % 1000) * 1000;
    it.it_interval.tv_sec = 0;
    it.it_interval.tv_usec = 0;
    setitimer(ITIMER_REAL, &it, NULL);
}

void enableWatchdog(int period) {
    if (server.watchdog_period == 0) {
        struct sigaction act;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_SIGINFO;
        act.sa_sigaction = watchdogAlarmHandler;
        sigaction(SIGALRM, &act, NULL);
    }
    // With hz at 10 the floor is 200 ms, so a period of 50 becomes 200.
    int min_period = (1000 / server.hz) * 2;
    if (period < min_period) period = min_period;
    watchdogScheduleSignal(period);
    server.watchdog_period = period;
}

void disableWatchdog(void) {
    if (server.watchdog_period == 0) return;
    struct itimerval it;
    it.it_value.tv_sec = it.it_value.tv_usec = 0;
    it.it_interval.tv_sec = it.it_interval.tv_usec = 0;
    setitimer(ITIMER_REAL, &it, NULL);

    // The timer stops first; ignoring the signal, rather than restoring its default action, keeps
    // a late SIGALRM from ending the process.
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &act, NULL);
    server.watchdog_period = 0;
}

void debugDelay(int usec) {
    if (usec > 0) {
        sleepMicroseconds(usec);
    } else if (usec < 0) {
        // -n: one key in n, on average, pays one microsecond. Unsigned
        // negation keeps INT_MIN defined.
        unsigned int n = 0u - (unsigned int)usec;
        if ((unsigned int)rand() % n == 0) sleepMicroseconds(1);
    }
}
