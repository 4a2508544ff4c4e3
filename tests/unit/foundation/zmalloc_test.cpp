/*
 * Checks that the allocator's used-memory counter follows each allocation, resize and free, also
 * when blocks cross threads, and covers the edge cases of zero sizes and null pointers. Tests take
 * the counter's value first and compare against it, since other code may already hold memory.
 */
#include "foundation/zmalloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(Zmalloc, CounterReturnsToStartAfterEveryBlockIsFreed) {
    size_t start = zmalloc_used_memory();
    std::vector<void *> blocks;
    for (size_t sz : {0, 1, 7, 8, 100, 4096, 1 << 20}) blocks.push_back(zmalloc(sz));
    blocks.push_back(zcalloc(33));
    blocks.push_back(zstrdup("hello"));
    void *r = zmalloc(10);
    // Growing must take the old block off the counter and add the new one, or the final comparison
    // with start fails.
    r = zrealloc(r, 5000);
    blocks.push_back(r);
    EXPECT_GT(zmalloc_used_memory(), start);
    for (void *p : blocks) zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Zmalloc, ZeroRequestGivesAtLeastEightUsableBytes) {
    size_t start = zmalloc_used_memory(), usable = 0;
    void *p = zmalloc_usable(0, &usable);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(usable, 8u);
    // The counter moves by the usable size of the block, not by the 0 bytes requested.
    EXPECT_EQ(zmalloc_used_memory() - start, usable);
    zfree(p);
}

// Blocks change threads both ways, and more threads allocate than there are
// private counters (the later ones share one): the figure is still exact,
// while the threads run and after they are gone.
TEST(Zmalloc, BlocksFreedOnOtherThreadsAreCountedExactly) {
    size_t start = zmalloc_used_memory();
    std::vector<void *> from_threads;
    for (int round = 0; round < 300; round++) {
        void *mine = zmalloc(100 + round);
        void *theirs = nullptr;
        std::thread t([&] {
            theirs = zmalloc(5000);
            zfree(mine); // allocated on the main thread
            void *tmp = zcalloc(64);
            tmp = zrealloc(tmp, 3000);
            zfree(tmp);
        });
        // Joining first makes it safe to read the pointer the thread stored in theirs.
        t.join();
        from_threads.push_back(theirs);
    }
    size_t held = 0;
    // Sums real block sizes, because 5000 requested bytes may occupy more.
    for (void *p : from_threads) held += zmalloc_size(p);
    EXPECT_EQ(zmalloc_used_memory() - start, held);
    for (void *p : from_threads) zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

static size_t oom_calls = 0;
// Returns instead of ending the process, so the test can assert that no call was reported as out
// of memory.
static void countingOom(size_t) { oom_calls++; }

TEST(Zmalloc, ReallocEdges) {
    zmalloc_set_oom_handler(countingOom);
    size_t start = zmalloc_used_memory();
    void *p = zrealloc(nullptr, 0); // allocates 8 bytes
    ASSERT_NE(p, nullptr);
    EXPECT_GE(zmalloc_size(p), 8u);
    EXPECT_EQ(zrealloc(p, 0), nullptr); // frees, not a failure
    EXPECT_EQ(oom_calls, 0u);
    EXPECT_EQ(zmalloc_used_memory(), start);
    zfree(nullptr);
    EXPECT_EQ(zmalloc_used_memory(), start);
    // The handler is shared by the whole process, so the default is put back for later tests.
    zmalloc_set_oom_handler(zmalloc_default_oom);
}

TEST(Zmalloc, CallocZeroes) {
    unsigned char *p = static_cast<unsigned char *>(zcalloc(64));
    for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
    zfree(p);
}

TEST(Zmalloc, ProcessFigures) {
    EXPECT_GT(zmalloc_get_rss(), 0u);
    EXPECT_GT(zmalloc_get_memory_size(), 0u);
    EXPECT_EQ(zmalloc_get_smap_bytes_by_field("Nonsense:", -1), 0u);
    // Nonzero starting values prove that the call below writes all three outputs.
    size_t a = 1, b = 1, c = 1;
    EXPECT_EQ(zmalloc_get_allocator_info(&a, &b, &c), 1);
    EXPECT_EQ(a + b + c, 0u);
}

} // namespace
