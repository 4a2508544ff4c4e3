#pragma once
// The memory tester: a destructive fill-and-compare RAM test run instead of
// the server ("--test-memory <megabytes>"), and a content-preserving variant
// for memory in use.
//
// The tested region is seen as two halves A and B of 64-bit words; the fills
// write the same words to both halves and the compares check A against B.
// Every region size must be a multiple of 4096 bytes.

#include <cstddef>
#include <cstdint>

// Tests megabytes of memory for passes rounds with the full-screen progress
// display, prints the verdict and exits 0; exits 1 when the memory cannot be
// allocated or an error is found.
// REQUIRES: megabytes >= 1 and megabytes * 1048576 fits in size_t.
[[noreturn]] void memtest(size_t megabytes, int passes);

// Allocates megabytes (the C library's malloc, not the accounted
// allocator), runs the interactive test and frees the memory.
void memtest_run(size_t megabytes, int passes);

// The pass loop over region[0..bytes): returns the number of errors. In
// interactive mode each step draws its progress screen and the first error
// ends the process with status 1.
unsigned long memtest_test(unsigned long *region, size_t bytes, int passes, int interactive);

// Tests memory in use chunk by chunk (at most 1 MiB, copied aside and back),
// leaving its content unchanged: returns the number of errors, 0 when bytes
// is below 8192 or not a multiple of 4096.
unsigned long memtest_preserving_test(unsigned long *region, size_t bytes, int passes);

// The steps of one pass (non-interactive use returns 1 on a mismatch).
int memtest_address_test(unsigned long *region, size_t bytes, int interactive);
void memtest_fill_random(unsigned long *region, size_t bytes, int interactive);
void memtest_fill_value(unsigned long *region, size_t bytes, unsigned long even_value,
                        unsigned long odd_value, char symbol, int interactive);
int memtest_compare(unsigned long *region, size_t bytes, int interactive);
int memtest_compare_repeat(unsigned long *region, size_t bytes, int pass, int times, int interactive);

// The random fill's xorshift64* generator: advances *state and returns the
// next word. The fill restarts it from MEMTEST_RANDOM_SEED on every pass.
#define MEMTEST_RANDOM_SEED 0xd13133de9afdb566ULL
uint64_t memtest_xorshift64star(uint64_t *state);

// The progress display (exposed for tests): rows and columns of the screen.
void memtest_set_screen(int rows, int cols);
void memtest_progress_begin(const char *title, int pass);
void memtest_progress_advance(size_t current, size_t total, char symbol);
void memtest_progress_finish(void);

// Reads "--test-memory <megabytes>" arguments: the megabytes when argv[2]
// is a whole number from 1 to the largest size whose bytes fit in size_t,
// else 0.
size_t memtestParseMegabytes(const char *arg);
