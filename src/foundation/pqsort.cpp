// Partial quicksort: Bentley-McIlroy three-way quicksort ("Engineering a
// Sort Function", 1993) that only descends into partitions overlapping the
// requested window.

#include "foundation/pqsort.h"

#include <cstdint>

typedef int cmp_t(const void *, const void *);

namespace {

// How elements are swapped, chosen once per call: 0 one long, 1 longs in a
// loop, 2 bytes.
enum SwapType { SWAP_ONE_WORD = 0, SWAP_WORDS = 1, SWAP_BYTES = 2 };

inline int swapTypeOf(const char *a, size_t es) {
    if ((uintptr_t)a % sizeof(long) != 0 || es % sizeof(long) != 0) return SWAP_BYTES;
    return es == sizeof(long) ? SWAP_ONE_WORD : SWAP_WORDS;
}

inline void swapfunc(char *a, char *b, size_t n, int swaptype) {
    if (swaptype <= SWAP_WORDS) {
        long *pi = (long *)a, *pj = (long *)b;
        for (size_t i = n / sizeof(long); i > 0; i--) {
            long t = *pi;
            *pi++ = *pj;
            *pj++ = t;
        }
    } else {
        for (size_t i = n; i > 0; i--) {
            char t = *a;
            *a++ = *b;
            *b++ = t;
        }
    }
}

inline void swap(char *a, char *b, size_t es, int swaptype) {
    if (swaptype == SWAP_ONE_WORD) {
        long t = *(long *)a;
        *(long *)a = *(long *)b;
        *(long *)b = t;
    } else {
        swapfunc(a, b, es, swaptype);
    }
}

inline void vecswap(char *a, char *b, size_t n, int swaptype) {
    if (n > 0) swapfunc(a, b, n, swaptype);
}

inline char *med3(char *a, char *b, char *c, cmp_t *cmp) {
    return cmp(a, b) < 0 ? (cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a))
                         : (cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c));
}

inline size_t minsz(size_t a, size_t b) { return a < b ? a : b; }

// True when the byte span [first, last] contains part of [lrange, rrange].
inline bool overlaps(const char *first, const char *last, const char *lrange, const char *rrange) {
    uintptr_t f = (uintptr_t)first, l = (uintptr_t)last, lo = (uintptr_t)lrange, hi = (uintptr_t)rrange;
    return !((lo < f && hi < f) || (lo > l && hi > l));
}

} // namespace

void _pqsort(void *base, size_t n, size_t es, cmp_t *cmp, void *lrange, void *rrange) {
    char *a = (char *)base;
    const char *lo = (const char *)lrange, *hi = (const char *)rrange;
    // a only ever moves by whole elements: the swap type found for it here
    // holds for every partition.
    const int swaptype = swapTypeOf(a, es);

    for (;;) {
        // Small arrays: insertion sort.
        if (n < 7) {
            for (char *pm = a + es; pm < a + n * es; pm += es)
                for (char *pl = pm; pl > a && cmp(pl - es, pl) > 0; pl -= es) swap(pl, pl - es, es, swaptype);
            return;
        }

        // Pivot: middle element, median of three above 7 elements, median of
        // three medians above 40.
        char *pm = a + (n / 2) * es;
        if (n > 7) {
            char *pl = a;
            char *pn = a + (n - 1) * es;
            if (n > 40) {
                size_t d = (n / 8) * es;
                pl = med3(pl, pl + d, pl + 2 * d, cmp);
                pm = med3(pm - d, pm, pm + d, cmp);
                pn = med3(pn - 2 * d, pn - d, pn, cmp);
            }
            pm = med3(pl, pm, pn, cmp);
        }
        swap(a, pm, es, swaptype);

        // Partition: equal elements collect at both ends (a+es..pa and
        // pd..end), smaller ones after pa, greater ones before pd.
        char *pa, *pb, *pc, *pd;
        pa = pb = a + es;
        pc = pd = a + (n - 1) * es;
        for (;;) {
            int r;
            while (pb <= pc && (r = cmp(pb, a)) <= 0) {
                if (r == 0) {
                    swap(pa, pb, es, swaptype);
                    pa += es;
                }
                pb += es;
            }
            while (pb <= pc && (r = cmp(pc, a)) >= 0) {
                if (r == 0) {
                    swap(pc, pd, es, swaptype);
                    pd -= es;
                }
                pc -= es;
            }
            if (pb > pc) break;
            swap(pb, pc, es, swaptype);
            pb += es;
            pc -= es;
        }

        // Bring the equal blocks to the middle: smaller | equal | greater.
        char *pn = a + n * es;
        size_t r = minsz(pa - a, pb - pa);
        vecswap(a, pb - r, r, swaptype);
        r = minsz(pd - pc, pn - pd - es);
        vecswap(pb, pn - r, r, swaptype);

        size_t leftBytes = pb - pa, rightBytes = pd - pc;
        char *left = a, *right = pn - rightBytes;
        bool doLeft = leftBytes > es && overlaps(left, left + leftBytes - 1, lo, hi);
        bool doRight = rightBytes > es && overlaps(right, right + rightBytes - 1, lo, hi);

        // Recurse into the smaller part and continue with the larger one, so
        // the stack never holds more than log2(n) frames.
        if (doLeft && doRight) {
            if (leftBytes <= rightBytes) {
                _pqsort(left, leftBytes / es, es, cmp, lrange, rrange);
                a = right;
                n = rightBytes / es;
            } else {
                _pqsort(right, rightBytes / es, es, cmp, lrange, rrange);
                a = left;
                n = leftBytes / es;
            }
        } else if (doLeft) {
            a = left;
            n = leftBytes / es;
        } else if (doRight) {
            a = right;
            n = rightBytes / es;
        } else {
            return;
        }
    }
}

void pqsort(void *a, size_t n, size_t es, cmp_t *cmp, size_t lrange, size_t rrange) {
    _pqsort(a, n, es, cmp, ((char *)a) + (lrange * es), ((char *)a) + ((rrange + 1) * es) - 1);
}
