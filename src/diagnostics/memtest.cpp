// The memory tester (see memtest.h).

#include "diagnostics/memtest.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/util.h"

// memtest_progress_begin reads these at each step, so a new size takes effect from the next step.
static int ws_rows = 20, ws_cols = 80;
static size_t progress_printed; // progress characters printed in this step
static size_t progress_full;    // characters that fill the screen for one step

// Keeps the compiler from merging a fill with the compare after it: the
// compare must read what memory holds, not what the compiler remembers.
#define MEMTEST_BARRIER() __asm__ __volatile__("" ::: "memory")

// Words per 4096-byte stride.
static const size_t kStrideWords = 4096 / sizeof(unsigned long);

void memtest_set_screen(int rows, int cols) {
    ws_rows = rows;
    ws_cols = cols;
}

// On a 20 x 80 screen the dots fill rows 1 to 18 and the two text lines rows 19 and 20. The title
// then replaces row 1, which leaves 17 rows, or 1360 dots, for the symbols to overwrite.
void memtest_progress_begin(const char *title, int pass) {
    printf("\033[H\033[2J"); // cursor home, clear screen
    for (int j = 0; j < ws_cols * (ws_rows - 2); j++) putchar('.');
    printf("Please keep the test running several minutes per GB of memory.\n");
    printf("Also check http://www.memtest86.com/ and http://pyropus.ca/software/memtester/");
    printf("\33[H\33[2K"); // cursor home, erase line
    printf("%s [%d]\n", title, pass);
    progress_printed = 0;
    progress_full = (size_t)ws_cols * (size_t)(ws_rows - 3);
    fflush(stdout);
}

// Prints only the symbols missing up to the scaled position: with progress_full at 1360, half way
// gives a target of 680. A position behind the last one prints nothing. total must not be 0.
void memtest_progress_advance(size_t current, size_t total, char symbol) {
    size_t target = (size_t)((uint64_t)current * (uint64_t)progress_full / (uint64_t)total);
    while (progress_printed < target) {
        putchar(symbol);
        progress_printed++;
    }
    fflush(stdout);
}

void memtest_progress_finish(void) {
    printf("\033[H\033[2J");
    fflush(stdout);
}

// The state must not be 0, since shifts and XORs would keep it 0 for ever. The unmultiplied x is
// what gets stored; the multiplication shapes the returned word alone.
uint64_t memtest_xorshift64star(uint64_t *state) {
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545f4914f6cdd1dULL;
}

// Stores each word's own address in it and checks the region in a second loop. Writing everything
// first matters: if two addresses reach the same cell, the later write has replaced the earlier
// one by the time it is read. Stops at the first mismatch, so the result is 0 or 1.
int memtest_address_test(unsigned long *l, size_t bytes, int interactive) {
    size_t words = bytes / sizeof(*l);
    for (size_t j = 0; j < words; j++) {
        l[j] = (unsigned long)&l[j];
        // Runs once every 65536 words. Writing takes the first half of the bar and checking the
        // second, hence words * 2.
        if (interactive && !(j & 0xffff)) memtest_progress_advance(j, words * 2, 'A');
    }
    MEMTEST_BARRIER();
    for (size_t j = 0; j < words; j++) {
        if (l[j] != (unsigned long)&l[j]) {
            if (interactive) {
                printf("\n*** MEMORY ADDRESSING ERROR: %p contains %lu\n", (void *)&l[j], l[j]);
                exit(1);
            }
            return 1;
        }
        if (interactive && !(j & 0xffff)) memtest_progress_advance(j + words, words * 2, 'A');
    }
    return 0;
}

// Calls fill(word offset, stride index, A word, B word) in the order that
// puts consecutive writes on different pages: every stride of the half at
// one word offset, then the next offset.
template <typename Fill>
static void walkStrides(unsigned long *l, size_t bytes, char symbol, int interactive, Fill fill) {
    assert((bytes & 4095) == 0);
    size_t half_words = bytes / 2 / sizeof(*l);
    size_t strides = half_words / kStrideWords;
    // For 1 MiB, half_words is 65536 and strides 128: offset 0 of pages 0 to 127 comes first, then
    // offset 1. The loops cover the half completely only when it is a whole number of pages.
    for (size_t off = 0; off < kStrideWords; off++) {
        for (size_t s = 0; s < strides; s++) {
            unsigned long *a = l + off + s * kStrideWords;
            fill(off, a, a + half_words);
            if (interactive && !(s & 0xffff)) memtest_progress_advance(off * strides + s, half_words, symbol);
        }
    }
}

void memtest_fill_random(unsigned long *l, size_t bytes, int interactive) {
    uint64_t state = MEMTEST_RANDOM_SEED;
    walkStrides(l, bytes, 'R', interactive, [&state](size_t, unsigned long *a, unsigned long *b) {
        // Drawn once per pair: a second draw would give B a different word and make the compare
        // fail.
        unsigned long v = (unsigned long)memtest_xorshift64star(&state);
        *a = v;
        *b = v;
    });
}

void memtest_fill_value(unsigned long *l, size_t bytes, unsigned long even_value, unsigned long odd_value,
                        char symbol, int interactive) {
    walkStrides(l, bytes, symbol, interactive, [=](size_t off, unsigned long *a, unsigned long *b) {
        // A stride holds an even number of words, so the parity of off is also that of the word's
        // index, and the two values alternate through the whole half.
        unsigned long v = (off & 1) ? odd_value : even_value;
        *a = v;
        *b = v;
    });
}

int memtest_compare(unsigned long *l, size_t bytes, int interactive) {
    assert((bytes & 4095) == 0);
    size_t half_words = bytes / 2 / sizeof(*l);
    unsigned long *a = l, *b = l + half_words;
    for (size_t j = 0; j < half_words; j++) {
        if (a[j] != b[j]) {
            if (interactive) {
                printf("\n*** MEMORY ERROR DETECTED: %p != %p (%lu vs %lu)\n", (void *)&a[j], (void *)&b[j],
                       a[j], b[j]);
                exit(1);
            }
            return 1;
        }
        if (interactive && !(j & 0xffff)) memtest_progress_advance(j, half_words, '=');
    }
    return 0;
}

// Each round adds at most 1, so times = 4 gives 0 to 4. The barrier stands inside the loop so that
// each round reads memory again.
int memtest_compare_repeat(unsigned long *l, size_t bytes, int pass, int times, int interactive) {
    int errors = 0;
    for (int j = 0; j < times; j++) {
        if (interactive) memtest_progress_begin("Compare", pass);
        MEMTEST_BARRIER();
        errors += memtest_compare(l, bytes, interactive);
        if (interactive) memtest_progress_finish();
    }
    return errors;
}

// A pass adds at most 13 errors: 1 from the address test and 4 from each of the three fills.
unsigned long memtest_test(unsigned long *m, size_t bytes, int passes, int interactive) {
    unsigned long errors = 0;
    for (int pass = 1; pass <= passes; pass++) {
        if (interactive) memtest_progress_begin("Addressing test", pass);
        errors += memtest_address_test(m, bytes, interactive);
        if (interactive) memtest_progress_finish();

        if (interactive) memtest_progress_begin("Random fill", pass);
        memtest_fill_random(m, bytes, interactive);
        if (interactive) memtest_progress_finish();
        errors += memtest_compare_repeat(m, bytes, pass, 4, interactive);

        if (interactive) memtest_progress_begin("Solid fill", pass);
        memtest_fill_value(m, bytes, 0, (unsigned long)-1, 'S', interactive);
        if (interactive) memtest_progress_finish();
        errors += memtest_compare_repeat(m, bytes, pass, 4, interactive);

        if (interactive) memtest_progress_begin("Checkerboard fill", pass);
        memtest_fill_value(m, bytes, 0xaaaaaaaaaaaaaaaaUL, 0x5555555555555555UL, 'C', interactive);
        if (interactive) memtest_progress_finish();
        errors += memtest_compare_repeat(m, bytes, pass, 4, interactive);
    }
    return errors;
}

// Keeps each chunk at an even number of pages. With 12288 bytes the first chunk is cut from three
// pages to two; one page then remains and is tested together with the one before it. A failed
// backup allocation also returns 0, so 0 does not prove that a test ran.
unsigned long memtest_preserving_test(unsigned long *m, size_t bytes, int passes) {
    const size_t kChunk = 1024 * 1024;
    if (bytes < 8192 || (bytes & 4095) != 0) return 0;
    unsigned long *backup = (unsigned long *)malloc(kChunk);
    if (backup == NULL) return 0;
    unsigned long errors = 0;
    unsigned char *p = (unsigned char *)m, *end = p + bytes;
    while (p < end) {
        size_t len = (size_t)(end - p);
        if (len > kChunk) len = kChunk;
        if (len == 4096) {
            // One page left: test the last two pages, overlapping the
            // previous chunk by one.
            p -= 4096;
            len = 8192;
        } else if ((len / 4096) & 1) {
            len -= 4096; // both halves must stay page-aligned
        }
        memcpy(backup, p, len);
        // interactive is 0 so that an error returns here instead of ending the process before the
        // copy back. Nothing else may write to the chunk meanwhile, as the restore would undo it.
        errors += memtest_test((unsigned long *)p, len, passes, 0);
        memcpy(p, backup, len);
        p += len;
    }
    free(backup);
    return errors;
}

void memtest_run(size_t megabytes, int passes) {
    size_t bytes = megabytes * 1048576;
    unsigned long *m = (unsigned long *)malloc(bytes);
    if (m == NULL) {
        fprintf(stderr, "Unable to allocate %zu megabytes: %s", megabytes, strerror(errno));
        exit(1);
    }
    // The count can be dropped: interactive mode exits at the first error.
    memtest_test(m, bytes, passes, 1);
    free(m);
}

void memtest(size_t megabytes, int passes) {
    struct winsize w;
    // The ioctl fails when standard output is not a terminal. Fewer than 4 rows would leave none
    // for the symbols, as progress_full uses ws_rows - 3.
    if (ioctl(1, TIOCGWINSZ, &w) == -1 || w.ws_row < 4 || w.ws_col == 0) {
        ws_rows = 20;
        ws_cols = 80;
    } else {
        ws_rows = w.ws_row;
        ws_cols = w.ws_col;
    }
    memtest_run(megabytes, passes);
    printf("\nYour memory passed this test.\n");
    printf("Please if you are still in doubt use the following two tools:\n");
    printf("1) memtest86: http://www.memtest86.com/\n");
    printf("2) memtester: http://pyropus.ca/software/memtester/\n");
    exit(0);
}

size_t memtestParseMegabytes(const char *arg) {
    unsigned long long mb;
    // With a 64-bit size_t the limit is 17592186044415; one more would wrap the byte count to 0.
    if (!string2ull(arg, &mb) || mb == 0 || mb > SIZE_MAX / 1048576) return 0;
    return (size_t)mb;
}
