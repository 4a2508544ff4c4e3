#pragma once
// Allocation for the client library.
//
// Every block the library allocates (contexts, buffers, readers, replies,
// callback records and dictionaries, tl_ strings, address copies) goes
// through one process-wide table of five functions. It starts out holding
// the C library's functions, so the library's memory never appears in the
// server's used-memory figure. Allocation failures are returned, never fatal.

#include <cstddef>
#include <cstdint>
#include <cstring>

struct tarlinkAllocFuncs {
    void *(*mallocFn)(size_t);
    void *(*callocFn)(size_t, size_t);
    void *(*reallocFn)(void *, size_t);
    char *(*strdupFn)(const char *);
    void (*freeFn)(void *);
};

// The table in force. Meant to be set before any context exists.
extern tarlinkAllocFuncs tarlinkAllocFns;

// Copies *fns into the process-wide table and returns the previous table.
tarlinkAllocFuncs tarlinkSetAllocators(tarlinkAllocFuncs *fns);
// Restores malloc, calloc, realloc, strdup and free.
void tarlinkResetAllocators(void);

static inline void *tl_malloc(size_t size) { return tarlinkAllocFns.mallocFn(size); }

// Zeroed allocation of count * size bytes; an overflowing product fails.
static inline void *tl_calloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    return tarlinkAllocFns.callocFn(count, size);
}

static inline void *tl_realloc(void *ptr, size_t size) { return tarlinkAllocFns.reallocFn(ptr, size); }
static inline char *tl_strdup(const char *str) { return tarlinkAllocFns.strdupFn(str); }
static inline void tl_free(void *ptr) { tarlinkAllocFns.freeFn(ptr); }
