// The timed rehash slice measures elapsed time on the monotonic clock: a
// wall clock that jumps (NTP step, operator change) must not cut it short.
// This program replaces gettimeofday() with a clock that jumps one hour
// forward on every reading.

#include <gtest/gtest.h>

#include <sys/time.h>

#include "foundation/dict.h"

static time_t jumping_now = 1700000000;

extern "C" int gettimeofday(struct timeval *tv, void *) {
    jumping_now += 3600;
    tv->tv_sec = jumping_now;
    tv->tv_usec = 0;
    return 0;
}

namespace {

uint64_t intHash(const void *key) {
    uintptr_t v = (uintptr_t)key;
    return dictGenHashFunction(&v, sizeof(v));
}
dictType intType = {intHash, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(DictRehashClock, WallClockJumpsDoNotCutTheSliceShort) {
    // The replacement is in effect for this program.
    struct timeval a, b;
    gettimeofday(&a, nullptr);
    gettimeofday(&b, nullptr);
    ASSERT_EQ(b.tv_sec - a.tv_sec, 3600);

    dict *d = dictCreate(&intType, nullptr);
    ASSERT_EQ(dictExpand(d, 8192), DICT_OK);
    for (uintptr_t i = 1; i <= 8000; i++) ASSERT_EQ(dictAdd(d, (void *)i, nullptr), DICT_OK);
    ASSERT_EQ(dictExpand(d, 65536), DICT_OK);
    ASSERT_TRUE(dictIsRehashing(d));
    // About 50 slices of 100 buckets are needed; a generous budget covers
    // them all whatever the wall clock does.
    int n = dictRehashMilliseconds(d, 60000);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_GT(n, 1000); // a wall-clock measure would stop after 100
    EXPECT_EQ(d->ht[0].size, 65536u);
    dictRelease(d);
}

} // namespace
