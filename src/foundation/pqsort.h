#pragma once
// Partial quicksort: sorts an array only as far as needed for one window of
// positions to hold, in order, exactly the elements a full sort would put
// there. Elements outside the window end up on the correct side of it, in no
// particular order.

#include <cstddef>

// After the call, positions lrange..rrange (inclusive, zero-based) of the
// array a of n elements of es bytes hold what a full sort by cmp would put
// there. cmp works as for qsort().
void pqsort(void *a, size_t n, size_t es, int (*cmp)(const void *, const void *), size_t lrange,
            size_t rrange);

// The worker: lrange points at the first byte of the first element of the
// window, rrange at the last byte of its last element.
void _pqsort(void *a, size_t n, size_t es, int (*cmp)(const void *, const void *), void *lrange,
             void *rrange);
