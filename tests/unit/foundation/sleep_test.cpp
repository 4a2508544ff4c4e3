#include "foundation/clocks/sleep.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "foundation/clocks/monotonic.h"
#include "unit/signal_storm.h"

namespace {

long long elapsedMsSince(monotime start) { return (long long)((getMonotonicUs() - start) / 1000); }

// nanosleep and usleep end at the first signal handler, SA_RESTART or not;
// the sleep goes on for what is left.
TEST(SleepMicroseconds, SignalHandlersDoNotShortenIt) {
    long long took;
    int delivered;
    {
        keldotest::SignalStorm storm;
        monotime start = getMonotonicUs();
        sleepMicroseconds(300000);
        took = elapsedMsSince(start);
        delivered = storm.Delivered();
    }
    EXPECT_GT(delivered, 10);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 3000);
}

// A handler that sets the stop flag (a shutdown request's) ends the sleep;
// the others' signals before it do not.
volatile sig_atomic_t stop_flag = 0;
void setStopFlag(int) { stop_flag = 1; }

TEST(SleepMicroseconds, EndsWhenAHandlerSetsTheStopFlag) {
    stop_flag = 0;
    struct sigaction act, previous;
    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    act.sa_handler = setStopFlag;
    sigaction(SIGUSR2, &act, &previous);
    pthread_t self = pthread_self();
    long long took;
    int delivered;
    {
        keldotest::SignalStorm storm;
        monotime start = getMonotonicUs();
        // The stop flag comes 200 ms into the sleep, once more than 10 of the
        // storm's signals have reached it (on a busy machine 200 ms may not
        // hold 10 of them); a bound of 10 s ends the wait for them.
        std::thread sender([&storm, self, start] {
            while ((storm.Delivered() <= 10 || elapsedMsSince(start) < 200) && elapsedMsSince(start) < 10000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pthread_kill(self, SIGUSR2);
        });
        sleepMicroseconds(30000000, &stop_flag);
        took = elapsedMsSince(start);
        delivered = storm.Delivered();
        sender.join();
    }
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_GT(delivered, 10);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 10000);
    // Already set: no sleep at all.
    monotime start = getMonotonicUs();
    sleepMicroseconds(30000000, &stop_flag);
    EXPECT_LT(elapsedMsSince(start), 100);
}

TEST(SleepMicroseconds, NothingForZeroOrLess) {
    monotime start = getMonotonicUs();
    sleepMicroseconds(0);
    sleepMicroseconds(-5000000);
    EXPECT_LT(elapsedMsSince(start), 100);
}

} // namespace
