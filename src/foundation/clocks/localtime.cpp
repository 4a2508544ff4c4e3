/*
 * Converts seconds to calendar fields by arithmetic alone. The zone and daylight shifts come
 * first, then the split into days and seconds; whole years from 1970 and then whole months are
 * subtracted until the remaining days fit.
 */
#include "foundation/clocks/localtime.h"

static int is_leap_year(time_t year) {
    if (year % 4) return 0;
    if (year % 100) return 1;
    return (year % 400) == 0;
}

void nolocks_localtime(struct tm *tmp, time_t t, time_t tz, int dst) {
    const time_t secs_min = 60;
    const time_t secs_hour = 3600;
    const time_t secs_day = 3600 * 24;

    t -= tz;
    t += 3600 * dst;
    time_t days = t / secs_day;
    time_t seconds = t % secs_day;

    tmp->tm_isdst = dst;
    tmp->tm_hour = (int)(seconds / secs_hour);
    tmp->tm_min = (int)((seconds % secs_hour) / secs_min);
    tmp->tm_sec = (int)((seconds % secs_hour) % secs_min);
    // 1 January 1970 was a Thursday.
    tmp->tm_wday = (int)((days + 4) % 7);

    time_t year = 1970;
    while (1) {
        time_t days_this_year = 365 + is_leap_year(year);
        if (days_this_year > days) break;
        days -= days_this_year;
        year++;
    }
    tmp->tm_yday = (int)days;

    int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    mdays[1] += is_leap_year(year);
    tmp->tm_mon = 0;
    // Day 59 of 1970 loses 31 and 28, leaving 0 in month 2: 1 March.
    while (days >= mdays[tmp->tm_mon]) {
        days -= mdays[tmp->tm_mon];
        tmp->tm_mon++;
    }
    tmp->tm_mday = (int)(days + 1);
    tmp->tm_year = (int)(year - 1900);
}
