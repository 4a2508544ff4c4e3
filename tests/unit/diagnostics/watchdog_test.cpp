// The software watchdog's period, arming and disarming, and the debug delay.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>

#include "diagnostics/debug.h"
#include "foundation/clocks/monotonic.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Milliseconds left on the real-time timer, or 0 when it is disarmed. Microseconds are truncated,
// so a timer with less than 1 ms to go also reads as 0.
long long armedMs() {
    struct itimerval it;
    getitimer(ITIMER_REAL, &it);
    return (long long)it.it_value.tv_sec * 1000 + it.it_value.tv_usec / 1000;
}

// The SA_SIGINFO flag is tested first because it decides which of sa_sigaction and sa_handler is
// meaningful; the two may share storage.
bool alarmHandlerInstalled() {
    struct sigaction act;
    sigaction(SIGALRM, NULL, &act);
    return (act.sa_flags & SA_SIGINFO) && act.sa_sigaction != NULL;
}

bool alarmIgnored() {
    struct sigaction act;
    sigaction(SIGALRM, NULL, &act);
    return !(act.sa_flags & SA_SIGINFO) && act.sa_handler == SIG_IGN;
}

class WatchdogTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = 10;
        set(server.watchdog_period, 0);
        // The watchdog leaves SIGALRM ignored when disabled; the test
        // program gets its own disposition back.
        struct sigaction previous;
        sigaction(SIGALRM, nullptr, &previous);
        onTearDown([previous] { sigaction(SIGALRM, &previous, nullptr); });
    }
    void TearDown() override {
        // Disarm before the base teardown: the default action of SIGALRM ends the process, so a
        // timer still running once the old disposition is back could kill the test program.
        disableWatchdog();
        RestoringTest::TearDown();
    }
};

TEST_F(WatchdogTest, PeriodIsRaisedToTwoTimerIntervals) {
    struct {
        // The floor is two timer intervals, 2 * 1000 / hz ms: 200 at 10 hz, 20 at 100 hz and 4 at
        // 500 hz. The 1000 ms request is above its floor of 200 and stays as asked.
        int hz, asked, armed;
    } cases[] = {{10, 50, 200}, {10, 1000, 1000}, {100, 1, 20}, {500, 3, 4}};
    for (const auto &tc : cases) {
        server.hz = tc.hz;
        enableWatchdog(tc.asked);
        EXPECT_EQ(server.watchdog_period, tc.armed) << tc.hz << " " << tc.asked;
        long long left = armedMs();
        EXPECT_LE(left, tc.armed);
        // The 50 ms allow for time passing since arming. For the 20 and 4 ms cases this bound is
        // negative, so only the upper bound checks anything there.
        EXPECT_GE(left, tc.armed - 50);
        EXPECT_TRUE(alarmHandlerInstalled());
    }
}

TEST_F(WatchdogTest, EnablingTwiceRearmsAndDisablingTwiceIsHarmless) {
    enableWatchdog(5000);
    enableWatchdog(3000);
    EXPECT_EQ(server.watchdog_period, 3000);
    EXPECT_LE(armedMs(), 3000);
    EXPECT_GT(armedMs(), 2000);
    disableWatchdog();
    EXPECT_EQ(server.watchdog_period, 0);
    EXPECT_EQ(armedMs(), 0);
    EXPECT_TRUE(alarmIgnored());
    disableWatchdog();
    EXPECT_EQ(server.watchdog_period, 0);
}

TEST(DebugDelay, SleepsAsAsked) {
    struct {
        int usec;
        int calls;
        long long min_us, max_us;
    } cases[] = {{0, 1000, 0, 20000}, {20000, 1, 20000, 500000}, {-1, 200, 200, 500000}};
    // Two hundred calls with -1 must add up to at least 200 us, an average of 1 us a call. The
    // upper limits are loose to tolerate a busy machine.
    for (const auto &tc : cases) {
        monotime start = getMonotonicUs();
        for (int j = 0; j < tc.calls; j++) debugDelay(tc.usec);
        long long took = (long long)(getMonotonicUs() - start);
        EXPECT_GE(took, tc.min_us) << tc.usec;
        EXPECT_LE(took, tc.max_us) << tc.usec;
    }
    debugDelay(INT_MIN); // no division by a negative or zero
}

} // namespace
