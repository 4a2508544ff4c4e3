// Intset: sorted array of fixed-width integers (layout in intset.h).
#include "foundation/encodings/intset.h"

#include <cstdlib>
#include <cstring>

#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "intset blobs are little-endian and read with plain copies");

// Members are read and written through memcpy: blobs taken from a snapshot
// need not be aligned.
static int64_t _intsetGetEncoded(const intset *is, uint32_t pos, uint8_t enc) {
    if (enc == INTSET_ENC_INT64) {
        int64_t v64;
        memcpy(&v64, (const int64_t *)is->contents + pos, sizeof(v64));
        return v64;
    } else if (enc == INTSET_ENC_INT32) {
        int32_t v32;
        memcpy(&v32, (const int32_t *)is->contents + pos, sizeof(v32));
        return v32;
    } else {
        int16_t v16;
        memcpy(&v16, (const int16_t *)is->contents + pos, sizeof(v16));
        return v16;
    }
}

static int64_t _intsetGet(const intset *is, uint32_t pos) { return _intsetGetEncoded(is, pos, is->encoding); }

static void _intsetSet(intset *is, uint32_t pos, int64_t value) {
    uint32_t enc = is->encoding;
    if (enc == INTSET_ENC_INT64) {
        int64_t v64 = value;
        memcpy((int64_t *)is->contents + pos, &v64, sizeof(v64));
    } else if (enc == INTSET_ENC_INT32) {
        int32_t v32 = (int32_t)value;
        memcpy((int32_t *)is->contents + pos, &v32, sizeof(v32));
    } else {
        int16_t v16 = (int16_t)value;
        memcpy((int16_t *)is->contents + pos, &v16, sizeof(v16));
    }
}

// Width in bytes that value needs.
static uint8_t _intsetValueEncoding(int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX) return INTSET_ENC_INT64;
    if (v < INT16_MIN || v > INT16_MAX) return INTSET_ENC_INT32;
    return INTSET_ENC_INT16;
}

intset *intsetNew(void) {
    intset *is = (intset *)zmalloc(sizeof(intset));
    is->encoding = INTSET_ENC_INT16;
    is->length = 0;
    return is;
}

static intset *intsetResize(intset *is, uint32_t len) {
    uint64_t size = (uint64_t)len * is->encoding;
    serverAssert(size <= SIZE_MAX - sizeof(intset));
    return (intset *)zrealloc(is, sizeof(intset) + size);
}

// Looks value up. Returns 1 and its position when present; else 0 and the
// position where it would be inserted.
static uint8_t intsetSearch(intset *is, int64_t value, uint32_t *pos) {
    int64_t min = 0, max = (int64_t)is->length - 1, mid = -1;
    int64_t cur = -1;

    if (is->length == 0) {
        if (pos) *pos = 0;
        return 0;
    }
    // Values beyond either end need no bisection.
    if (value > _intsetGet(is, (uint32_t)max)) {
        if (pos) *pos = is->length;
        return 0;
    } else if (value < _intsetGet(is, 0)) {
        if (pos) *pos = 0;
        return 0;
    }

    while (max >= min) {
        mid = (int64_t)(((uint64_t)min + (uint64_t)max) >> 1);
        cur = _intsetGet(is, (uint32_t)mid);
        if (value > cur) {
            min = mid + 1;
        } else if (value < cur) {
            max = mid - 1;
        } else {
            break;
        }
    }

    if (value == cur) {
        if (pos) *pos = (uint32_t)mid;
        return 1;
    }
    if (pos) *pos = (uint32_t)min;
    return 0;
}

// Widens the set to the encoding value needs and adds value, which is then
// below every member (negative) or above every member (positive).
static intset *intsetUpgradeAndAdd(intset *is, int64_t value) {
    uint8_t curenc = (uint8_t)is->encoding;
    uint8_t newenc = _intsetValueEncoding(value);
    uint32_t length = is->length;
    uint32_t prepend = value < 0 ? 1 : 0;

    is->encoding = newenc;
    is = intsetResize(is, is->length + 1);

    // From the back so no member is overwritten before it is moved.
    while (length--) _intsetSet(is, length + prepend, _intsetGetEncoded(is, length, curenc));

    if (prepend)
        _intsetSet(is, 0, value);
    else
        _intsetSet(is, is->length, value);
    is->length = is->length + 1;
    return is;
}

// Moves the members from position `from` to the end so they start at `to`.
static void intsetMoveTail(intset *is, uint32_t from, uint32_t to) {
    size_t enc = is->encoding;
    size_t bytes = (size_t)(is->length - from) * enc;
    memmove(is->contents + (size_t)to * enc, is->contents + (size_t)from * enc, bytes);
}

intset *intsetAdd(intset *is, int64_t value, uint8_t *success) {
    uint8_t valenc = _intsetValueEncoding(value);
    uint32_t pos;
    if (success) *success = 1;

    if (valenc > is->encoding) return intsetUpgradeAndAdd(is, value);

    if (intsetSearch(is, value, &pos)) {
        if (success) *success = 0;
        return is;
    }
    is = intsetResize(is, is->length + 1);
    if (pos < is->length) intsetMoveTail(is, pos, pos + 1);
    _intsetSet(is, pos, value);
    is->length = is->length + 1;
    return is;
}

intset *intsetRemove(intset *is, int64_t value, uint8_t *success) {
    uint8_t valenc = _intsetValueEncoding(value);
    uint32_t pos;
    if (success) *success = 0;

    if (valenc <= is->encoding && intsetSearch(is, value, &pos)) {
        uint32_t len = is->length;
        if (success) *success = 1;
        if (pos < (len - 1)) intsetMoveTail(is, pos + 1, pos);
        is = intsetResize(is, len - 1);
        is->length = len - 1;
    }
    return is;
}

uint8_t intsetFind(intset *is, int64_t value) {
    uint8_t valenc = _intsetValueEncoding(value);
    return valenc <= is->encoding && intsetSearch(is, value, NULL);
}

int64_t intsetRandom(intset *is) {
    uint32_t len = is->length;
    serverAssert(len);
    return _intsetGet(is, (uint32_t)rand() % len);
}

uint8_t intsetGet(intset *is, uint32_t pos, int64_t *value) {
    if (pos < is->length) {
        *value = _intsetGet(is, pos);
        return 1;
    }
    return 0;
}

uint32_t intsetLen(const intset *is) { return is->length; }

size_t intsetBlobLen(intset *is) { return sizeof(intset) + (size_t)is->length * is->encoding; }

// Blob read here (little-endian):
//   OFFSET  SIZE               DESCRIPTION
//   0       4                  encoding: 2, 4 or 8
//   4       4                  length: number of members, never 0 in a blob
//   8       encoding*length    members, strictly ascending; nothing follows
int intsetValidateIntegrity(const unsigned char *p, size_t size, int deep) {
    uint32_t encoding, length;

    // The header itself must be there before it is read.
    if (size < sizeof(intset)) return 0;
    memcpy(&encoding, p, sizeof(encoding));
    memcpy(&length, p + 4, sizeof(length));

    if (encoding != INTSET_ENC_INT64 && encoding != INTSET_ENC_INT32 && encoding != INTSET_ENC_INT16)
        return 0;

    // 64-bit arithmetic: encoding * length fits, no overflow.
    if (sizeof(intset) + (uint64_t)encoding * length != (uint64_t)size) return 0;

    // A set with no members is never stored as a blob.
    if (length == 0) return 0;

    if (!deep) return 1;

    const intset *is = (const intset *)p;
    int64_t prev = _intsetGetEncoded(is, 0, (uint8_t)encoding);
    for (uint32_t i = 1; i < length; i++) {
        int64_t cur = _intsetGetEncoded(is, i, (uint8_t)encoding);
        if (cur <= prev) return 0;
        prev = cur;
    }
    return 1;
}
