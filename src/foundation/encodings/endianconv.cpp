/*
 * Byte-swaps integers in memory by way of a local copy, unconditionally, unlike the no-op ifbe
 * macros.
 */
#include "foundation/encodings/endianconv.h"

#include <cstring>

void memrev16(void *p) {
    uint16_t v;
    // Dereferencing p as a uint16_t instead would be undefined behaviour at an odd address.
    memcpy(&v, p, sizeof(v));
    v = intrev16(v);
    memcpy(p, &v, sizeof(v));
}

void memrev32(void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    v = intrev32(v);
    memcpy(p, &v, sizeof(v));
}

void memrev64(void *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    v = intrev64(v);
    memcpy(p, &v, sizeof(v));
}
