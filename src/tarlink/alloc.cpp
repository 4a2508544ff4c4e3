// The client library's process-wide allocator table.
#include "tarlink/alloc.h"

#include <cstdlib>
#include <cstring>

// One global table of allocation functions, replaced or restored as a whole.
tarlinkAllocFuncs tarlinkAllocFns = {malloc, calloc, realloc, strdup, free};

tarlinkAllocFuncs tarlinkSetAllocators(tarlinkAllocFuncs *fns) {
    // Copied before the overwrite, so the caller can reinstate it.
    tarlinkAllocFuncs previous = tarlinkAllocFns;
    tarlinkAllocFns = *fns;
    return previous;
}

void tarlinkResetAllocators(void) { tarlinkAllocFns = {malloc, calloc, realloc, strdup, free}; }
