// Random generators and clocks.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/clocks/localtime.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/mt19937-64.h"
#include "foundation/rand.h"
#include "foundation/clocks/ustime.h"

namespace {

TEST(Mt19937, UnseededStartsLikeSeed5489) {
    // Only a process nobody seeded the generator in shows it: the
    // threadsafe death-test style runs the statement in a new run of this
    // program that runs this test alone, whatever ran here before.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsigned long long first = genrand64_int64();
            fprintf(stderr, "first value %llu\n", first);
            _exit(first == 14514284786278117030ULL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
    init_genrand64(5489);
    EXPECT_EQ(genrand64_int64(), 14514284786278117030ULL);
    // Past the first regeneration of the 312 words the sequence still repeats.
    init_genrand64(12345);
    unsigned long long a[1000];
    for (auto &v : a) v = genrand64_int64();
    init_genrand64(12345);
    for (auto v : a) EXPECT_EQ(genrand64_int64(), v);
}

TEST(Lrand48, MatchesTheDrand48Family) {
    // Same constants and output bits as the C library's lrand48.
    for (int32_t seed : {0, 1, 12345, -1, INT32_MAX}) {
        keldoSrand48(seed);
        srand48(seed);
        for (int i = 0; i < 1000; i++) {
            int32_t v = keldoLrand48();
            ASSERT_EQ(v, (int32_t)lrand48()) << "seed " << seed << " step " << i;
            ASSERT_GE(v, 0);
        }
    }
    keldoSrand48(0);
    int32_t first = keldoLrand48();
    keldoSrand48(0);
    EXPECT_EQ(keldoLrand48(), first);
}

TEST(Clock, MstimeIsUstimeInMilliseconds) {
    long long us = ustime();
    long long ms = mstime();
    long long us2 = ustime();
    EXPECT_GE(ms, us / 1000);
    EXPECT_LE(ms, us2 / 1000);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_LE(us2 / 1000000, (long long)tv.tv_sec);
}

TEST(Clock, MonotonicClock) {
    // A reading before selection selects the clock itself.
    monotime t0 = getMonotonicUs();
    EXPECT_STREQ(monotonicInit(), "POSIX clock_gettime");
    EXPECT_STREQ(monotonicInit(), "POSIX clock_gettime");
    EXPECT_STREQ(monotonicInfoString(), "POSIX clock_gettime");
    EXPECT_EQ(getMonotonicClockType(), 0);
    struct timespec ts = {0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    monotime t1 = getMonotonicUs();
    EXPECT_GE(t1 - t0, 2000u);
    EXPECT_LT(t1 - t0, 10u * 1000 * 1000);
}

void expectSameTm(const struct tm &a, const struct tm &b, time_t t) {
    EXPECT_EQ(a.tm_year, b.tm_year) << t;
    EXPECT_EQ(a.tm_mon, b.tm_mon) << t;
    EXPECT_EQ(a.tm_mday, b.tm_mday) << t;
    EXPECT_EQ(a.tm_hour, b.tm_hour) << t;
    EXPECT_EQ(a.tm_min, b.tm_min) << t;
    EXPECT_EQ(a.tm_sec, b.tm_sec) << t;
    EXPECT_EQ(a.tm_wday, b.tm_wday) << t;
    EXPECT_EQ(a.tm_yday, b.tm_yday) << t;
}

TEST(NolocksLocaltime, EdgeDates) {
    struct Case {
        time_t t;
        int year, mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 0},
        {951782400, 100, 1, 29, 0, 0, 0, 2, 59},       // 29 February 2000
        {1609459199, 120, 11, 31, 23, 59, 59, 4, 365}, // last second of leap 2020
        {4107542400LL, 200, 2, 1, 0, 0, 0, 1, 59},     // 1 March 2100 (not leap)
    };
    for (const Case &c : cases) {
        struct tm tm;
        nolocks_localtime(&tm, c.t, 0, 0);
        EXPECT_EQ(tm.tm_year, c.year) << c.t;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
        EXPECT_EQ(tm.tm_min, c.min) << c.t;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.t;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
        EXPECT_EQ(tm.tm_isdst, 0);
    }
}

TEST(NolocksLocaltime, SweepMatchesGmtime) {
    // Every ~11 days plus an odd number of seconds, 1970 .. 2110, so month
    // ends, leap days and the century years 2000 and 2100 are crossed.
    for (time_t t = 0; t < 4418064000LL; t += 86400 * 11 + 3917) {
        struct tm mine, ref;
        nolocks_localtime(&mine, t, 0, 0);
        gmtime_r(&t, &ref);
        expectSameTm(mine, ref, t);
    }
    // Each day around the leap days of 2000, 2004 and 2100.
    for (time_t base : {(time_t)951696000, (time_t)1078012800, (time_t)4107456000LL}) {
        for (time_t t = base - 5 * 86400; t < base + 5 * 86400; t += 3601) {
            struct tm mine, ref;
            nolocks_localtime(&mine, t, 0, 0);
            gmtime_r(&t, &ref);
            expectSameTm(mine, ref, t);
        }
    }
}

TEST(NolocksLocaltime, ZoneFromTzsetMatchesLocaltime) {
    // The zone comes from tzset() and the C library's timezone/daylight
    // globals; with fixed-offset zones localtime_r must agree.
    const char *saved = getenv("TZ");
    std::string savedTz = saved ? saved : "";
    for (const char *zone : {"UTC0", "EST5", "JST-9", "NPT-5:45"}) {
        setenv("TZ", zone, 1);
        tzset();
        ASSERT_EQ(daylight, 0) << zone;
        for (time_t t = 86400; t < 2000000000; t += 86400 * 37 + 1234) {
            struct tm mine, ref;
            nolocks_localtime(&mine, t, timezone, 0);
            localtime_r(&t, &ref);
            expectSameTm(mine, ref, t);
        }
    }
    // Daylight saving adds one hour.
    struct tm a, b;
    nolocks_localtime(&a, 1000000, 0, 0);
    nolocks_localtime(&b, 1000000, 0, 1);
    EXPECT_EQ((b.tm_hour - a.tm_hour + 24) % 24, 1);
    EXPECT_EQ(b.tm_isdst, 1);
    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
